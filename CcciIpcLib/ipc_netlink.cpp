// Modem-state indications: text indications become the library's modem state, and state changes reach the
// MBB side as events, in the order they happened, on passive-level work; the modem-init watchdog.
#include <string.h>

#include "ipc_context.h"
#include "ipc_trace.h"

namespace {

// Turns text indications from the modem into a stored state and into queued records that are
// delivered one at a time at passive level. IpcNetlinkIndicate matches the name, indicate_state
// moves ctx->ModemState and pushes a record under the queue lock, and state_queue_drain pops
// records for deliver, which sets the idle time-out or runs the handler that calls EvtModemState.
// A state change outside D0 queues no event but sets IndicationPending, which
// IpcNetlinkResumePending later turns into one. IpcStateQueueInit has to run before the first
// push, and after IpcStateQueueClose new records are dropped.
constexpr ULONG kIdleLongMs = 7'200'000;
constexpr ULONG kIdleNormalMs = 5'000;
constexpr ULONG kCrashWatchdogMs = 10'000;

volatile LONG g_brom_dl_flag; // set on the modem-state path, read on others

// The length has to count the terminator: "RESET" matches with length 6, not 5. The length is
// compared first, so the name is not read past its end.
bool is_indication(const char* name, ULONG length, const char* keyword) {
    size_t n = strlen(keyword);
    return length == n + 1 && memcmp(name, keyword, n) == 0 && name[n] == '\0';
}

// The event code that reports a state.
IPC_EVT_MODEM_STATE event_of_state(LONG state) {
    switch (state) {
    case IPC_MODEM_STATE_NOT_READY:
        return IPC_EVT_MODEM_NOT_READY;
    case IPC_MODEM_STATE_ROM_READY:
        return IPC_EVT_MODEM_ROM_READY;
    case IPC_MODEM_STATE_READY:
        return IPC_EVT_MODEM_READY;
    case IPC_MODEM_STATE_CRASH:
        return IPC_EVT_MODEM_CRASH;
    case IPC_MODEM_STATE_CD_READY:
        return IPC_EVT_MODEM_CD_READY;
    case IPC_MODEM_STATE_RESET:
        return IPC_EVT_MODEM_PLATFORM_RESET;
    case IPC_MODEM_STATE_WARM_RESET:
        return IPC_EVT_MODEM_FUNCTION_RESET;
    // Any other value is reported as link down, so each state yields an event.
    default:
        return IPC_EVT_MODEM_LINK_DOWN;
    }
}

// The pointer is read once, so the one tested is the one called. Without a callback the event is
// dropped, not kept for later.
void call_callback(IPC_CONTEXT* ctx, IPC_EVT_MODEM_STATE code) {
    PFN_IPC_EVT_MODEM_STATE callback = ctx->EvtModemState;
    if (!callback) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "no modem-state callback for event %d", (int)code);
        return;
    }
    IPC_TRACE(TRACE_LEVEL_INFORMATION, "event %d", (int)code);
    callback(ctx->Device, code);
}

// Runs on the drain with the queue lock free. The record's value is a time-out in milliseconds for
// an idle record and an event code otherwise.
void deliver(IPC_CONTEXT* ctx, const IPC_STATE_WORK& work) {
    if (work.kind == IPC_STATE_WORK_IDLE) {
        AssignSettings_S0Idle(ctx->Device, (ULONG)work.value);
        return;
    }
    switch (work.value) {
    case IPC_EVT_MODEM_NOT_READY:
        IpcNetlinkNotReady(ctx);
        break;
    case IPC_EVT_MODEM_ROM_READY:
        IpcNetlinkRomReady(ctx);
        break;
    case IPC_EVT_MODEM_READY:
        IpcNetlinkModemReady(ctx);
        break;
    case IPC_EVT_MODEM_CRASH:
        IpcNetlinkCrash(ctx);
        break;
    case IPC_EVT_MODEM_CD_READY:
        IpcNetlinkCoreDumpReady(ctx);
        break;
    case IPC_EVT_MODEM_PLATFORM_RESET:
        IpcNetlinkReset(ctx);
        break;
    case IPC_EVT_MODEM_FUNCTION_RESET:
        IpcNetlinkWarmReset(ctx);
        break;
    // A minidump request is no modem state, so it goes straight to the callback and leaves the
    // watchdog as it is.
    case IPC_EVT_MODEM_SET_MINIDUMP:
        call_callback(ctx, IPC_EVT_MODEM_SET_MINIDUMP);
        break;
    default:
        IpcNetlinkDefault(ctx);
        break;
    }
}

// The one drain of the state queue: delivers the records in order at passive level, then ends.
void state_queue_drain(PVOID payload) {
    IPC_CONTEXT* ctx = static_cast<IPC_CONTEXT*>(payload);
    IPC_STATE_QUEUE& q = ctx->StateQueue;
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&q.lock, &irql);
        // The empty test, the clearing of draining and the setting of idle share one hold of the
        // lock. A push therefore either lands before the test and is delivered by this drain, or
        // finds draining FALSE and starts a new one.
        if (q.count == 0) {
            q.draining = FALSE;
            KeSetEvent(&q.idle, 0, FALSE);
            KeReleaseSpinLock(&q.lock, irql);
            return;
        }
        // Copied out under the lock, because the slot may be overwritten once head has moved on.
        IPC_STATE_WORK work = q.items[q.head];
        q.head = (q.head + 1) % IPC_STATE_QUEUE_DEPTH;
        q.count--;
        KeReleaseSpinLock(&q.lock, irql);
        // Delivered after the release: holding a spin lock means DISPATCH_LEVEL, and a handler
        // that led to another push would deadlock on it.
        deliver(ctx, work);
    }
}

// Appends a record; the caller holds the queue lock. Starts a drain when none is queued or running.
void state_queue_push_locked(IPC_CONTEXT* ctx, UCHAR kind, LONG value) {
    IPC_STATE_QUEUE& q = ctx->StateQueue;
    if (q.closed) {
        IPC_TRACE(TRACE_LEVEL_WARNING, "library closing: record %u/%d dropped", kind, (int)value);
        return;
    }
    // When the queue is full the newest record is lost; those already queued keep their place and
    // order.
    if (q.count == IPC_STATE_QUEUE_DEPTH) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "state queue full: record %u/%d dropped", kind, (int)value);
        return;
    }
    // The first free slot lies count places after head, wrapping round: with a depth of 8, head 6
    // and count 3 give slot 1.
    q.items[(q.head + q.count) % IPC_STATE_QUEUE_DEPTH] = {kind, value};
    q.count++;
    if (q.draining)
        return;
    NTSTATUS status = QueueCallback(ctx->Device, state_queue_drain, ctx, sizeof(ctx), TRUE, 0);
    if (!NT_SUCCESS(status)) {
        // The record stays queued; the next indication starts the drain again.
        IPC_TRACE(TRACE_LEVEL_ERROR, "state work not queued 0x%08x", (unsigned)status);
        return;
    }
    // Setting this after the queueing is no race: a drain that starts at once on another processor
    // waits for the lock the caller holds. Clearing idle makes IpcStateQueueClose wait for that
    // drain.
    q.draining = TRUE;
    KeClearEvent(&q.idle);
}

// Holds the queue lock, and so DISPATCH_LEVEL, until the end of the scope. The lock is not
// recursive, so a second guard for the same context must not be nested inside. A copy would
// release twice, hence no copying.
class StateQueueLock {
public:
    explicit StateQueueLock(IPC_CONTEXT* ctx) : q_(ctx->StateQueue) { KeAcquireSpinLock(&q_.lock, &irql_); }
    ~StateQueueLock() { KeReleaseSpinLock(&q_.lock, irql_); }
    StateQueueLock(const StateQueueLock&) = delete;
    StateQueueLock& operator=(const StateQueueLock&) = delete;

private:
    IPC_STATE_QUEUE& q_;
    KIRQL irql_;
};

// Also false while there is no PCI device, so a state change from that time is kept as pending.
bool in_d0(IPC_CONTEXT* ctx) {
    // Written by the power callbacks while indications arrive on other threads.
    return ctx->PciDev &&
           ReadAcquire(reinterpret_cast<volatile LONG*>(&ctx->PciDev->current_power_state)) == IPC_POWER_D0;
}

// Changed means this very call stored the new state; Refused means the state was RESET and another
// one was asked for.
enum class StateChange { Changed, Same, Refused };

// Moves the state to `to` unless it is already there or the library is in RESET; the MBB side may write
// RESET or WARM_RESET at any time, so the move is a compare-exchange.
StateChange change_state(IPC_CONTEXT* ctx, LONG to) {
    for (;;) {
        LONG from = ReadAcquire(&ctx->ModemState);
        // Tested before RESET, so that a repeated RESET comes back as Same and not as Refused.
        if (from == to)
            return StateChange::Same;
        if (from == IPC_MODEM_STATE_RESET)
            return StateChange::Refused;
        // A failed exchange means another writer came first. If RESET is written while READY is
        // being moved to CRASH, the next round reads RESET and refuses.
        if (InterlockedCompareExchange(&ctx->ModemState, to, from) == from)
            return StateChange::Changed;
    }
}

struct StateIndication {
    const char* name;
    LONG state;
    bool long_idle;  // lengthen the idle time-out before the change
    bool stop_watch; // stop the watchdog
};

// Names are matched whole, so the order of the rows does not matter. ROM_READY is the one row that
// leaves a running watchdog on.
constexpr StateIndication kStateIndications[] = {
    {"MDM_NOT_READY", IPC_MODEM_STATE_NOT_READY, false, true},
    {"ROM_READY", IPC_MODEM_STATE_ROM_READY, true, false},
    {"MDM_READY", IPC_MODEM_STATE_READY, false, true},
    {"RESET", IPC_MODEM_STATE_RESET, true, true},
    {"WARM_RESET", IPC_MODEM_STATE_WARM_RESET, true, true},
    {"CRASH", IPC_MODEM_STATE_CRASH, true, true},
    {"CD_READY", IPC_MODEM_STATE_CD_READY, true, true},
};

// The lock is held from the state change to the push, so indications on different threads queue
// their events in the order in which they changed the state.
void indicate_state(IPC_CONTEXT* ctx, const StateIndication& ind) {
    StateQueueLock lock(ctx);
    // Pushed ahead of the event, so the longer time-out is applied before the MBB side hears of
    // the state. A repeated indication does not push it again.
    if (ind.long_idle && ReadAcquire(&ctx->ModemState) != ind.state)
        state_queue_push_locked(ctx, IPC_STATE_WORK_IDLE, kIdleLongMs);
    StateChange change = change_state(ctx, ind.state);
    if (change == StateChange::Refused) {
        IPC_TRACE(TRACE_LEVEL_INFORMATION, "in RESET: %s ignored", ind.name);
        return;
    }
    if (change == StateChange::Same) {
        if (ind.state == IPC_MODEM_STATE_READY) {
            // The state machine reports ready again: the MBB side hears ready again, never another state.
            IPC_TRACE(TRACE_LEVEL_INFORMATION, "MDM_READY again");
            state_queue_push_locked(ctx, IPC_STATE_WORK_EVENT, IPC_EVT_MODEM_READY);
        } else if (ind.state == IPC_MODEM_STATE_ROM_READY) {
            IPC_TRACE(TRACE_LEVEL_ERROR, "ROM_READY again");
        }
        return;
    }
    IPC_TRACE(TRACE_LEVEL_INFORMATION, "state %d (%s)", (int)ind.state, ind.name);
    // Stopped at once and not when the event is delivered. For CRASH the handler then arms a fresh
    // 10-second watchdog.
    if (ind.stop_watch)
        IpcModemWatchdogStop(ctx);
    if (in_d0(ctx)) {
        ctx->IndicationPending = 0;
        // The state is read again because the MBB side may have written RESET or WARM_RESET since
        // the exchange.
        state_queue_push_locked(ctx, IPC_STATE_WORK_EVENT, event_of_state(ReadAcquire(&ctx->ModemState)));
    } else {
        // A flag is enough: several changes outside D0 collapse into one event for the state found
        // at resume.
        ctx->IndicationPending = 1;
    }
}

} // namespace

void IpcStateQueueInit(IPC_CONTEXT* ctx) {
    IPC_STATE_QUEUE& q = ctx->StateQueue;
    KeInitializeSpinLock(&q.lock);
    q.head = 0;
    q.count = 0;
    q.draining = FALSE;
    q.closed = FALSE;
    // Starts signalled, so a close before any drain has run does not block.
    KeInitializeEvent(&q.idle, NotificationEvent, TRUE);
}

// Once closed is set under the lock, no push can start a drain. A running drain still delivers the
// records it has before it signals idle.
void IpcStateQueueClose(IPC_CONTEXT* ctx) {
    IPC_STATE_QUEUE& q = ctx->StateQueue;
    {
        StateQueueLock lock(ctx);
        q.closed = TRUE;
    }
    // The wait comes after the scope above, because the drain needs the lock to finish and a
    // blocking wait is not allowed at DISPATCH_LEVEL.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        KeWaitForSingleObject(&q.idle, Executive, KernelMode, FALSE, nullptr);
    else
        DbgPrint("workitem is not allowed in IRQL[%d]\n", KeGetCurrentIrql());
}

void IpcNetlinkIndicate(const char* name, ULONG length) {
    IPC_CONTEXT* ctx = IpcGetIpcContext();
    if (!ctx || !name || length == 0) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "indication without context or name");
        return;
    }
    // Drops the flag indications such as RGU_RESET_DELAY as well. change_state tests again for a
    // RESET written after this point.
    if (ReadAcquire(&ctx->ModemState) == IPC_MODEM_STATE_RESET) {
        IPC_TRACE(TRACE_LEVEL_INFORMATION, "in RESET: indication ignored");
        return;
    }
    for (const StateIndication& ind : kStateIndications) {
        if (is_indication(name, length, ind.name)) {
            indicate_state(ctx, ind);
            return;
        }
    }
    if (is_indication(name, length, "CD_READY_LINK_DOWN")) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "CD_READY_LINK_DOWN");
    } else if (is_indication(name, length, "MDM_COLD_BOOT_STARTED")) {
        // The same lock serves the start and the completion of a cold boot, so their records and
        // flags do not mix. The time-out goes up to two hours and comes back to 5 seconds on
        // completion.
        StateQueueLock lock(ctx);
        if (ReadAcquire(&ctx->ModemState) == IPC_MODEM_STATE_READY)
            state_queue_push_locked(ctx, IPC_STATE_WORK_IDLE, kIdleLongMs);
        WriteUShortRelease(&ctx->MbimOpened, 0);
        WriteUShortRelease(&ctx->ColdBootFlag, 0);
    } else if (is_indication(name, length, "MDM_COLD_BOOT_COMPLETED")) {
        StateQueueLock lock(ctx);
        state_queue_push_locked(ctx, IPC_STATE_WORK_IDLE, kIdleNormalMs);
        WriteUShortRelease(&ctx->ColdBootFlag, 1);
    } else if (is_indication(name, length, "RGU_RESET_DELAY")) {
        WriteUCharRelease(&ctx->RguResetDelay, 1);
    } else if (is_indication(name, length, "SSVID_RESET_DELAY")) {
        WriteUCharRelease(&ctx->SsvidResetDelay, 1);
    } else if (is_indication(name, length, "MINIDUMP")) {
        StateQueueLock lock(ctx);
        state_queue_push_locked(ctx, IPC_STATE_WORK_EVENT, IPC_EVT_MODEM_SET_MINIDUMP);
    } else {
        // The name is bounded by its length, which need not hold a terminator.
        IPC_TRACE(TRACE_LEVEL_ERROR, "unknown indication %.*s", (int)(length < 64 ? length : 64), name);
    }
}

// Queues an event for the current state whatever the power state is, and leaves IndicationPending
// alone.
void IpcNetLinkExecute(IPC_CONTEXT* ctx) {
    StateQueueLock lock(ctx);
    state_queue_push_locked(ctx, IPC_STATE_WORK_EVENT, event_of_state(ReadAcquire(&ctx->ModemState)));
}

// Testing, clearing and pushing under the lock that indicate_state holds means a pending change is
// reported once.
void IpcNetlinkResumePending(IPC_CONTEXT* ctx) {
    StateQueueLock lock(ctx);
    if (!ctx->IndicationPending)
        return;
    ctx->IndicationPending = 0;
    state_queue_push_locked(ctx, IPC_STATE_WORK_EVENT, event_of_state(ReadAcquire(&ctx->ModemState)));
}

void IpcNetlinkNotReady(IPC_CONTEXT* ctx) {
    IpcModemWatchdogStop(ctx);
    call_callback(ctx, IPC_EVT_MODEM_NOT_READY);
}

void IpcNetlinkRomReady(IPC_CONTEXT* ctx) {
    call_callback(ctx, IPC_EVT_MODEM_ROM_READY);
}

void IpcNetlinkModemReady(IPC_CONTEXT* ctx) {
    call_callback(ctx, IPC_EVT_MODEM_READY);
}

void IpcNetlinkCrash(IPC_CONTEXT* ctx) {
    IpcModemWatchdogStart(ctx, kCrashWatchdogMs);
    call_callback(ctx, IPC_EVT_MODEM_CRASH);
}

void IpcNetlinkCoreDumpReady(IPC_CONTEXT* ctx) {
    IpcModemWatchdogStop(ctx);
    call_callback(ctx, IPC_EVT_MODEM_CD_READY);
}

void IpcNetlinkReset(IPC_CONTEXT* ctx) {
    IpcModemWatchdogStop(ctx);
    call_callback(ctx, IPC_EVT_MODEM_PLATFORM_RESET);
}

void IpcNetlinkWarmReset(IPC_CONTEXT* ctx) {
    IpcModemWatchdogStop(ctx);
    call_callback(ctx, IPC_EVT_MODEM_FUNCTION_RESET);
}

// The list is walked under its lock for the trace, which is released before the callback runs.
void IpcNetlinkDefault(IPC_CONTEXT* ctx) {
    IpcModemWatchdogStop(ctx);
    WdfSpinLockAcquire(ctx->DeviceListLock);
    ULONG n = 0;
    for (LIST_ENTRY* e = ctx->SioDeviceList.Flink; e != &ctx->SioDeviceList; e = e->Flink)
        IPC_TRACE(TRACE_LEVEL_INFORMATION, "SIO device %u at %p", n++, (void*)e);
    WdfSpinLockRelease(ctx->DeviceListLock);
    call_callback(ctx, IPC_EVT_MODEM_LINK_DOWN);
}

void IpcModemWatchdogStart(IPC_CONTEXT* ctx, ULONG ms) {
    if (!ctx || !ctx->WatchdogTimer)
        return;
    // The flag goes from 0 to 1 for one caller; a start while armed does not extend the running
    // time-out.
    if (InterlockedCompareExchange(&ctx->WatchdogArmed, 1, 0) != 0)
        return;
    // A negative due time is relative, in units of 100 ns: 10,000 ms becomes -100,000,000.
    WdfTimerStart(ctx->WatchdogTimer, -(LONGLONG)ms * 10'000);
}

void IpcModemWatchdogStop(IPC_CONTEXT* ctx) {
    if (!ctx || !ctx->WatchdogTimer)
        return;
    if (InterlockedCompareExchange(&ctx->WatchdogArmed, 0, 1) != 1)
        return;
    // FALSE means no wait for a timer routine already running, which lets indicate_state call this
    // with the spin lock held.
    WdfTimerStop(ctx->WatchdogTimer, FALSE);
}

// Expiry is only traced: it changes no state and queues no event.
void EvtIpcModemInitWatchdog(WDFTIMER timer) {
    WDFDEVICE device = static_cast<WDFDEVICE>(WdfTimerGetParentObject(timer));
    IPC_CONTEXT* ctx = device ? IpcGetContext(device) : nullptr;
    IPC_TRACE(TRACE_LEVEL_WARNING, "modem-init watchdog expired (state %d)",
              ctx ? (int)ReadAcquire(&ctx->ModemState) : -1);
}

void IpcSetBromDLFlag(UCHAR value) {
    WriteRelease(&g_brom_dl_flag, value ? 1 : 0);
}

USHORT IpcGetBromDLFlag() {
    return static_cast<USHORT>(ReadAcquire(&g_brom_dl_flag));
}
