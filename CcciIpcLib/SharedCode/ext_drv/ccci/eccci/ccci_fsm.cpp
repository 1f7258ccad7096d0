// FSM core: context, command and event queues, fsm_main_thread, modem state and notifiers.
#include "ccci_fsm.h"

#include "ccci_modem.h"
#include "ccci_port.h"
#include "ipc_context.h"
#include "ipc_trace.h"
#include "skbuff.h"
#include "ccci_core.h"

// One thread runs the modem's state machine: other code queues commands, and fsm_main_thread takes
// them off one at a time and runs their handlers to the end. Events travel on a second list, from
// which code picks entries by id. A command that is waited for is shared by the waiter and the
// handler through a reference count, and the last to let go frees it. Changes of modem state go
// out through ccci_fsm_set_md_state to the ports first and then to the registered notifiers.
// ccci_fsm_init publishes the context before the thread starts, and ccci_fsm_uninit frees it after
// the thread has been stopped.
#define FSM_TRACE(level, fmt, ...) CCCI_TRACE(level, "CCCI_FSM", fmt __VA_OPT__(, ) __VA_ARGS__)

volatile LONG g_ccci_brom_flag;
int g_ccci_start_retry;

namespace {

ccci_fsm_context* g_fsm[1];

// Holds a WDF spin lock for a scope.
class spin_guard {
public:
    // The scope runs at DISPATCH_LEVEL, so it must not block, and it must not take the same lock
    // again, since these locks are not recursive.
    explicit spin_guard(WDFSPINLOCK lock) : lock_(lock) { WdfSpinLockAcquire(lock_); }
    ~spin_guard() { WdfSpinLockRelease(lock_); }
    spin_guard(const spin_guard&) = delete;
    spin_guard& operator=(const spin_guard&) = delete;

private:
    WDFSPINLOCK lock_;
};

// The states are written by the FSM thread and read lock-free by everyone else.
int load_state(const volatile LONG* p) {
    return ReadAcquire(p);
}

POOL_FLAGS pool_at_irql() {
    // Commands and events may be queued at DISPATCH_LEVEL and are linked under spin locks, so
    // their memory must not be pageable.
    return POOL_FLAG_NON_PAGED;
}

void free_command(ccci_fsm_command* cmd) {
    ExFreePoolWithTag(cmd, CCCI_FSM_POOL_TAG);
}

// Drops one reference under the completion lock; the last holder frees the command.
void put_command(ccci_fsm_context* ctx, ccci_fsm_command* cmd) {
    bool last;
    {
        spin_guard g(ctx->complete_lock);
        last = --cmd->refs == 0;
    }
    // The free happens outside the lock. The lock lives in the context, not in the command, so it
    // outlasts the command, and the count reaches zero for one caller alone.
    if (last)
        free_command(cmd);
}

void free_context(ccci_fsm_context* ctx) {
    // The context is zeroed at creation, so a lock that was not created is null here and a
    // half-built context can be freed too.
    if (ctx->event_lock)
        WdfObjectDelete(ctx->event_lock);
    if (ctx->command_lock)
        WdfObjectDelete(ctx->command_lock);
    if (ctx->complete_lock)
        WdfObjectDelete(ctx->complete_lock);
    if (ctx->notifier_lock)
        WdfObjectDelete(ctx->notifier_lock);
    ExFreePoolWithTag(ctx, CCCI_FSM_POOL_TAG);
}

void run_command(ccci_fsm_context* ctx, ccci_fsm_command* cmd) {
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "command %d", cmd->id);
    // The queue's reference goes to the handler together with the command: nothing here touches
    // cmd after the call, and ccci_fsm_finish_command is what drops that reference.
    switch (cmd->id) {
    case CCCI_CMD_START:
        ccci_fsm_routine_start(ctx, cmd);
        break;
    case CCCI_CMD_HANDSHAKE:
        ccci_fsm_routine_handshake(ctx, cmd);
        break;
    case CCCI_CMD_READY:
        ccci_fsm_routine_ready(ctx, cmd);
        break;
    case CCCI_CMD_EXCEPTION:
        // The exception type travels in the upper 16 bits of the flags, where ccci_fsm_request
        // puts it; the low bits hold flags such as the wait flag.
        ccci_fsm_routine_exception(ctx, cmd, cmd->flags >> 16);
        break;
    case CCCI_CMD_PRE_STOP:
        ccci_fsm_routine_pre_stop(ctx, cmd);
        break;
    case CCCI_CMD_STOP:
        ccci_fsm_routine_stop(ctx, cmd);
        break;
    default:
        FSM_TRACE(TRACE_LEVEL_ERROR, "command %d has no handler", cmd->id);
        // An unknown command is finished with -1 so that a waiter is released. The queues are then
        // emptied, which also fails the commands queued behind it.
        ccci_fsm_finish_command(ctx, cmd, -1);
        ccci_fsm_flush_queues(ctx);
        break;
    }
}

VOID fsm_main_thread(PVOID context) {
    auto* ctx = static_cast<ccci_fsm_context*>(context);
    LARGE_INTEGER first = {};
    bool terminating = false;
    for (;;) {
        if (IpcShouldTerminateThreads(nullptr)) {
            LARGE_INTEGER now;
            KeQueryTickCount(&now);
            if (!terminating) {
                terminating = true;
                first = now;
            }
            // The product is in units of 100 ns, so the grace period is about 51 ms. With a tick
            // of 156250 units, three ticks give 468750 and the loop goes on; four give 625000 and
            // it ends. Commands still queued are run in the meantime.
            if ((now.QuadPart - first.QuadPart) * (LONGLONG)KeQueryTimeIncrement() > 509'999)
                break;
        }
        bool empty;
        {
            spin_guard g(ctx->command_lock);
            empty = IsListEmpty(&ctx->commands);
        }
        if (empty && !terminating) {
            PVOID objects[2] = {&ctx->command_event, IpcGetTerminateThreadsEvent()};
            LONG index = -1;
            if (win_wait_multiple(2, objects, &index) != 0)
                continue;
            // The event stays set until cleared, and the list is looked at again after the clear.
            // Senders link the command before they set the event, so one that arrives around the
            // clear is either found in the list or sets the event anew.
            if (index == 0)
                KeClearEvent(&ctx->command_event);
            else
                FSM_TRACE(TRACE_LEVEL_INFORMATION, "terminate event in fsm_main_thread");
            continue;
        }
        ccci_fsm_command* cmd = nullptr;
        {
            spin_guard g(ctx->command_lock);
            if (!IsListEmpty(&ctx->commands))
                cmd = CONTAINING_RECORD(RemoveHeadList(&ctx->commands), ccci_fsm_command, link);
        }
        if (!cmd) {
            if (terminating)
                msleep(10); // let the grace period run out
            continue;
        }
        run_command(ctx, cmd);
    }
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "fsm_main_thread exits");
}

} // namespace

int ccci_fsm_init(int md_id) {
    if (md_id != 0) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "init: modem %d", md_id);
        return -106;
    }
    auto* ctx = static_cast<ccci_fsm_context*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ccci_fsm_context), CCCI_FSM_POOL_TAG));
    if (!ctx) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "init: no memory");
        return -ENOMEM;
    }
    RtlZeroMemory(ctx, sizeof(*ctx));
    ctx->md_id = md_id;
    InitializeListHead(&ctx->commands);
    InitializeListHead(&ctx->events);
    InitializeListHead(&ctx->notifiers);
    KeInitializeEvent(&ctx->command_event, NotificationEvent, FALSE);
    KeInitializeEvent(&ctx->event_event, NotificationEvent, FALSE);
    KeInitializeEvent(&ctx->wake_event, NotificationEvent, FALSE);
    // An auto-reset event that starts out set works as a mutex for notifier walks: a successful
    // wait takes it and KeSetEvent gives it back. Unlike a spin lock, it can be held while
    // callbacks run.
    KeInitializeEvent(&ctx->notifier_walk, SynchronizationEvent, TRUE);
    WDFSPINLOCK* locks[] = {&ctx->event_lock, &ctx->command_lock, &ctx->complete_lock, &ctx->notifier_lock};
    for (WDFSPINLOCK* lock : locks) {
        if (!NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, lock))) {
            FSM_TRACE(TRACE_LEVEL_ERROR, "init: no lock");
            free_context(ctx);
            return -ENOMEM;
        }
    }
    if (ccci_fsm_ee_init(ctx) != 0) {
        ccci_fsm_ee_uninit(ctx);
        free_context(ctx);
        return -ENOMEM;
    }
    // Without its node the monitor has no reader; the modem works on.
    if (const int r = ccci_fsm_monitor_init(ctx); r != 0)
        FSM_TRACE(TRACE_LEVEL_ERROR, "init: monitor node: %d", r);
    // The context must be findable before the thread exists, because handlers reach code such as
    // ccci_fsm_notifier_call that looks it up by modem number.
    g_fsm[0] = ctx;
    const NTSTATUS status = win_create_thread(&ctx->thread, fsm_main_thread, ctx);
    if (!NT_SUCCESS(status)) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "init: no thread 0x%08x", (unsigned)status);
        g_fsm[0] = nullptr;
        ccci_fsm_monitor_uninit(ctx);
        ccci_fsm_ee_uninit(ctx);
        free_context(ctx);
        return -ENOMEM;
    }
    if (!NT_SUCCESS(ObReferenceObjectByHandle(ctx->thread, SYNCHRONIZE, nullptr, KernelMode,
                                              &ctx->thread_object, nullptr))) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "init: thread object not referenced");
        ctx->thread_object = nullptr;
    }
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "FSM of modem %d created", md_id);
    return 0;
}

void ccci_fsm_stop_thread(int md_id) {
    ccci_fsm_context* ctx = ccci_fsm_find(md_id);
    if (!ctx || !ctx->thread)
        return;
    ccci_fsm_stop_poll_timer(ctx);
    UCHAR stop = 1;
    IpcShouldTerminateThreads(&stop);
    // The three events are set so that a handler blocked on one of them wakes up; the thread can
    // leave its loop only after the handler returns.
    KeSetEvent(&ctx->event_event, 0, FALSE);
    KeSetEvent(&ctx->command_event, 0, FALSE);
    KeSetEvent(&ctx->wake_event, 0, FALSE);
    msleep(100);
    // The signal is repeated because an event that was cleared in the meantime would not wake a
    // wait begun after that.
    KeSetEvent(&ctx->event_event, 0, FALSE);
    // A handler may still be running (a long wait, a retry sleep): the context stays until it has left.
    if (ctx->thread_object) {
        KeWaitForSingleObject(ctx->thread_object, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(ctx->thread_object);
    }
    ZwClose(ctx->thread);
    // Clearing the handle makes a second call return early, so ccci_fsm_uninit can follow an
    // explicit ccci_fsm_stop_thread.
    ctx->thread = nullptr;
    ctx->thread_object = nullptr;
}

int ccci_fsm_uninit(int md_id) {
    ccci_fsm_context* ctx = ccci_fsm_find(md_id);
    if (!ctx)
        return 0;
    ccci_fsm_stop_thread(md_id);
    if (ctx->hs_timer) {
        // The TRUE argument waits for a timer callback in progress, so this must run at
        // PASSIVE_LEVEL and the callback is over before the context goes.
        WdfTimerStop(ctx->hs_timer, TRUE);
        WdfObjectDelete(ctx->hs_timer);
        ctx->hs_timer = nullptr;
    }
    if (ctx->poll_timer) {
        WdfObjectDelete(ctx->poll_timer);
        ctx->poll_timer = nullptr;
    }
    ccci_fsm_monitor_uninit(ctx);
    ccci_fsm_ee_uninit(ctx);
    // Commands that arrived too late for the thread are finished here with -1, and leftover events
    // are freed.
    ccci_fsm_flush_queues(ctx);
    g_fsm[0] = nullptr;
    free_context(ctx);
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "FSM of modem %d freed", md_id);
    return 0;
}

int ccci_fsm_reset(int md_id) {
    ccci_fsm_context* ctx = ccci_fsm_find(md_id);
    if (!ctx) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "reset: no FSM for modem %d", md_id);
        return -EINVAL;
    }
    // Waiters of queued commands get -1. The reset leaves md_state, the restart flag and the
    // registered notifiers as they are.
    ccci_fsm_flush_queues(ctx);
    ctx->prev_state = 0;
    InterlockedExchange(&ctx->state, CCCI_FSM_STOPPED);
    InterlockedExchange(&ctx->hs_abort, 0);
    InterlockedExchange(&ctx->exception, 0);
    ctx->last_boot_status = 0;
    ccci_fsm_ee_reset(ctx);
    ccci_fsm_monitor_reset(ctx);
    return 0;
}

ccci_fsm_context* ccci_fsm_find(int md_id) {
    // Modem 0 is the one modem supported. The pointer carries no reference, so it must not be kept
    // beyond ccci_fsm_uninit.
    return md_id == 0 ? g_fsm[0] : nullptr;
}

int ccci_fsm_get_state(int md_id) {
    ccci_fsm_context* ctx = ccci_fsm_find(md_id);
    // Without a context the modem counts as stopped, so callers need no separate check before init
    // or after uninit.
    return ctx ? load_state(&ctx->state) : CCCI_FSM_STOPPED;
}

int ccci_fsm_get_md_state(int md_id) {
    ccci_fsm_context* ctx = ccci_fsm_find(md_id);
    return ctx ? load_state(&ctx->md_state) : CCCI_MD_STATE_NONE;
}

int ccci_fsm_get_user_state(int md_id) {
    ccci_fsm_context* ctx = ccci_fsm_find(md_id);
    if (!ctx)
        return 0;
    const int md_state = load_state(&ctx->md_state);
    // Several modem states fold into one user state: 2, 3 and 6 all read as 1, while 4, the ready
    // state, reads as 2. A state without a mapping is logged and reads as 0.
    switch (md_state) {
    case 0:
    case 7:
        return 0;
    case 2:
    case 3:
    case 6:
        return 1;
    case 4:
        return 2;
    case 5:
        return 3;
    default:
        FSM_TRACE(TRACE_LEVEL_ERROR, "user state of modem state %d", md_state);
        return 0;
    }
}

int ccci_fsm_append_command(ccci_fsm_context* ctx, int id, u32 flags) {
    if (!ctx || id < 1 || id > CCCI_CMD_MAX) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "command %d refused", id);
        return -106;
    }
    auto* cmd = static_cast<ccci_fsm_command*>(
        ExAllocatePool2(pool_at_irql(), sizeof(ccci_fsm_command), CCCI_FSM_POOL_TAG));
    if (!cmd) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "command %d: no memory", id);
        return -104;
    }
    RtlZeroMemory(cmd, sizeof(*cmd));
    // Blocking is not allowed at DISPATCH_LEVEL, so the wait flag is dropped there. The 0 returned
    // then means the command was queued, not that it succeeded.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL)
        flags &= ~CCCI_CMD_FLAG_WAIT;
    const bool wait = (flags & CCCI_CMD_FLAG_WAIT) != 0;
    cmd->id = id;
    cmd->flags = flags;
    // One reference belongs to the queue and later the handler, the second to the waiter below.
    // The count must be final before the command is linked, because the thread may take it at
    // once.
    cmd->refs = wait ? 2 : 1;
    KeInitializeEvent(&cmd->done, NotificationEvent, FALSE);
    {
        spin_guard g(ctx->command_lock);
        InsertTailList(&ctx->commands, &cmd->link);
    }
    // The trace uses the local id and flags: without a waiter the thread may already have run and
    // freed the command.
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "queued command %d flags 0x%x from %p", id, flags, _ReturnAddress());
    KeSetEvent(&ctx->command_event, 0, FALSE);
    if (!wait)
        return 0;
    int result = -1;
    // Once the library is going the thread may have left: the caller stops waiting and lets go of its share.
    PVOID objects[2] = {&cmd->done, IpcGetTerminateThreadsEvent()};
    const int failed = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                                nullptr) != STATUS_WAIT_0;
    {
        spin_guard g(ctx->complete_lock);
        // The completed flag is checked even after an early end of the wait, since the handler may
        // have finished just then. If it has not, the result stays -1.
        if (cmd->completed)
            result = cmd->result;
    }
    if (failed)
        FSM_TRACE(TRACE_LEVEL_WARNING, "wait for command %d ended early", id);
    // The handler side may still hold the command: whoever lets go last frees it.
    put_command(ctx, cmd);
    // Handlers report success as 1, which callers see as 0; other results, and a wait that ended
    // early, become -1.
    return result == 1 ? 0 : -1;
}

void ccci_fsm_finish_command(ccci_fsm_context* ctx, ccci_fsm_command* cmd, int result) {
    if (!ctx || !cmd)
        return;
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "command %d done: %d", cmd->id, result);
    if (cmd->flags & CCCI_CMD_FLAG_WAIT) {
        // The result is stored before the event wakes the waiter. This scope has to close before
        // put_command, which takes the same lock.
        spin_guard g(ctx->complete_lock);
        cmd->result = result;
        cmd->completed = 1;
        KeSetEvent(&cmd->done, 0, FALSE);
    }
    put_command(ctx, cmd);
}

int ccci_fsm_append_event(ccci_fsm_context* ctx, int id, const void* data, u32 length) {
    if (!ctx || id < 1 || id > CCCI_EVT_MAX) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "event %d refused", id);
        return -106;
    }
    if (length && !data)
        length = 0;
    // Header and payload share one allocation, so a single free releases both, and the sender's
    // data can go away after the copy.
    const size_t size = offsetof(ccci_fsm_event, data) + (size_t)length;
    auto* evt = static_cast<ccci_fsm_event*>(ExAllocatePool2(pool_at_irql(), size, CCCI_FSM_POOL_TAG));
    if (!evt) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "event %d: no memory (%u bytes)", id, length);
        return -104;
    }
    evt->id = id;
    evt->length = length;
    if (length)
        RtlCopyMemory(evt->data, data, length);
    {
        spin_guard g(ctx->event_lock);
        InsertTailList(&ctx->events, &evt->link);
    }
    KeSetEvent(&ctx->event_event, 0, FALSE);
    // Once linked, the event may be taken and freed by another thread, so the trace reads the
    // arguments instead of evt.
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "queued event %d (%u bytes) from %p", id, length, _ReturnAddress());
    return 0;
}

void ccci_fsm_free_event(ccci_fsm_event* event) {
    if (event)
        ExFreePoolWithTag(event, CCCI_FSM_POOL_TAG);
}

ccci_fsm_event* ccci_fsm_take_event(ccci_fsm_context* ctx, int id) {
    if (!ctx)
        return nullptr;
    spin_guard g(ctx->event_lock);
    for (LIST_ENTRY* e = ctx->events.Flink; e != &ctx->events; e = e->Flink) {
        auto* evt = CONTAINING_RECORD(e, ccci_fsm_event, link);
        if (evt->id == id) {
            // The search starts at the head, so the oldest event with this id is taken. It now
            // belongs to the caller, who frees it with ccci_fsm_free_event.
            RemoveEntryList(e);
            return evt;
        }
    }
    return nullptr;
}

bool ccci_fsm_event_queued(ccci_fsm_context* ctx, int id) {
    if (!ctx)
        return false;
    spin_guard g(ctx->event_lock);
    // The answer holds only for the moment of the lock: another thread may take the event before
    // the caller acts on it.
    for (LIST_ENTRY* e = ctx->events.Flink; e != &ctx->events; e = e->Flink)
        if (CONTAINING_RECORD(e, ccci_fsm_event, link)->id == id)
            return true;
    return false;
}

void ccci_fsm_clear_event(ccci_fsm_context* ctx, int id) {
    while (ccci_fsm_event* evt = ccci_fsm_take_event(ctx, id)) {
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "dropped event %d", id);
        ccci_fsm_free_event(evt);
    }
}

void ccci_fsm_finish_event(ccci_fsm_context* ctx, ccci_fsm_event* event) {
    if (!ctx || !event)
        return;
    {
        spin_guard g(ctx->event_lock);
        // The event must still be in the list. One obtained from ccci_fsm_take_event is already
        // unlinked and goes to ccci_fsm_free_event instead.
        RemoveEntryList(&event->link);
    }
    ccci_fsm_free_event(event);
}

void ccci_fsm_flush_queues(ccci_fsm_context* ctx) {
    if (!ctx)
        return;
    for (;;) {
        ccci_fsm_command* cmd = nullptr;
        {
            // The lock is held for one removal at a time, because finishing a command takes the
            // completion lock and wakes its waiter. Commands queued while the loop runs are
            // flushed as well.
            spin_guard g(ctx->command_lock);
            if (!IsListEmpty(&ctx->commands))
                cmd = CONTAINING_RECORD(RemoveHeadList(&ctx->commands), ccci_fsm_command, link);
        }
        if (!cmd)
            break;
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "flushed command %d", cmd->id);
        ccci_fsm_finish_command(ctx, cmd, -1);
    }
    for (;;) {
        ccci_fsm_event* evt = nullptr;
        {
            spin_guard g(ctx->event_lock);
            if (!IsListEmpty(&ctx->events))
                evt = CONTAINING_RECORD(RemoveHeadList(&ctx->events), ccci_fsm_event, link);
        }
        if (!evt)
            break;
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "flushed event %d", evt->id);
        ccci_fsm_free_event(evt);
    }
}

int ccci_fsm_set_md_state(ccci_fsm_context* ctx, int md_state) {
    if (!ctx)
        return 0;
    const int old = ctx->md_state;
    // Ready is accepted only from the second handshake wait, so a late ready report cannot revive
    // a modem that has since stopped. The refusal also returns 0, so the caller cannot tell it
    // from success.
    if (md_state == CCCI_MD_STATE_READY && old != CCCI_MD_STATE_WAIT_HS2) {
        FSM_TRACE(TRACE_LEVEL_WARNING, "modem state %d -> 4 refused", old);
        return 0;
    }
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "modem state %d -> %d", old, md_state);
    // The new state is stored before anyone is told, so a callback that reads it back sees the
    // value it was called with. During a restart the ports miss the ready state, but the notifiers
    // still get it.
    InterlockedExchange(&ctx->md_state, md_state);
    if (ReadAcquire(&ctx->restart) && md_state == CCCI_MD_STATE_READY)
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "restart: ports not told of READY");
    else
        ccci_port_md_state_notify(ctx->md_id, md_state);
    ccci_fsm_notifier_call(ctx->md_id, md_state);
    return 0;
}

int ccci_fsm_notifier_register(int md_id, ccci_fsm_notifier* record) {
    ccci_fsm_context* ctx = ccci_fsm_find(md_id);
    if (!ctx || !record) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "notifier register: modem %d record %p", md_id, record);
        return -EINVAL;
    }
    spin_guard g(ctx->notifier_lock);
    // The caller's record itself is linked, not a copy. It must stay allocated until it is
    // unregistered and must not be added twice, which would corrupt the list.
    InsertTailList(&ctx->notifiers, &record->link);
    return 0;
}

int ccci_fsm_notifier_unregister(int md_id, ccci_fsm_notifier* record) {
    ccci_fsm_context* ctx = ccci_fsm_find(md_id);
    if (!ctx || !record) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "notifier unregister: modem %d record %p", md_id, record);
        return -EINVAL;
    }
    bool in_callback;
    {
        spin_guard g(ctx->notifier_lock);
        // A walk about to visit this record goes on with the one after it.
        if (ctx->walk_next == &record->link)
            ctx->walk_next = record->link.Flink;
        RemoveEntryList(&record->link);
        // Linked to itself, the record can be unregistered a second time without disturbing the
        // list.
        InitializeListHead(&record->link);
        in_callback = ctx->walk_current == record && ctx->walk_thread != KeGetCurrentThread();
    }
    // The owner frees what the callback uses once this returns: a callback running on another thread ends
    // first (one that unregisters itself goes on).
    if (in_callback) {
        // Taking the walk event waits for the whole walk, not just this callback, and it must be
        // set again for the next walker. On the walking thread itself this wait would not end,
        // hence the thread check above.
        KeWaitForSingleObject(&ctx->notifier_walk, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(&ctx->notifier_walk, 0, FALSE);
    }
    return 0;
}

int ccci_fsm_notifier_call(int md_id, int md_state) {
    ccci_fsm_context* ctx = ccci_fsm_find(md_id);
    if (!ctx || md_state < 0 || md_state >= CCCI_MD_STATE_COUNT)
        return -EINVAL;
    // Callbacks run without the lock and may register or unregister records, themselves included.
    KeWaitForSingleObject(&ctx->notifier_walk, Executive, KernelMode, FALSE, nullptr);
    WdfSpinLockAcquire(ctx->notifier_lock);
    for (LIST_ENTRY* e = ctx->notifiers.Flink; e != &ctx->notifiers; e = ctx->walk_next) {
        auto* n = CONTAINING_RECORD(e, ccci_fsm_notifier, link);
        // The next record is noted before the callback, because this one may be unlinked and freed
        // during it. A record added by a callback is still visited in this walk unless the current
        // record was the last.
        ctx->walk_next = e->Flink;
        ctx->walk_current = n;
        ctx->walk_thread = KeGetCurrentThread();
        WdfSpinLockRelease(ctx->notifier_lock);
        if (n->callback)
            n->callback(md_state, n->data);
        WdfSpinLockAcquire(ctx->notifier_lock);
        ctx->walk_current = nullptr;
    }
    ctx->walk_next = nullptr;
    WdfSpinLockRelease(ctx->notifier_lock);
    KeSetEvent(&ctx->notifier_walk, 0, FALSE);
    return 0;
}

int ccci_fsm_request(int md_id, int type) {
    ccci_fsm_context* ctx = ccci_fsm_find(md_id);
    if (!ctx)
        return -106;
    if (type == 2) {
        ccci_fsm_append_command(ctx, CCCI_CMD_START, 0);
    } else if (type == 1) {
        // The exception command has to wait for the handler now running, so the flag and the wake
        // event go first to reach a handler that is waiting. Failure to queue the command is not
        // reported to the caller.
        InterlockedExchange(&ctx->exception, 1);
        KeSetEvent(&ctx->wake_event, 0, FALSE);
        ccci_fsm_ee_stage(ctx, 0);
        ccci_fsm_append_command(ctx, CCCI_CMD_EXCEPTION, CCCI_EXC_TYPE_MD_CRASH << 16);
    }
    return 0;
}

int ccci_fsm_recv_ctrl_msg(int md_id, u32 msg_id, sk_buff* skb) {
    ccci_fsm_context* ctx = ccci_fsm_find(md_id);
    if (!skb || !ctx) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "control message %u: packet %p", msg_id, skb);
        ccci_port_free_skb(skb);
        return -106;
    }
    // The exception code gets these four message ids but not the packet itself, which is freed
    // below and must not be kept.
    if (msg_id == 4 || msg_id == 5 || msg_id == 6 || msg_id == 8)
        ccci_fsm_ee_ctrl_msg(ctx, msg_id, skb);
    else
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "control message %u", msg_id);
    ccci_port_free_skb(skb);
    return 0;
}

void ccci_fsm_enter_stopped(ccci_fsm_context* ctx, zel_pci_dev_context* pcie) {
    if (!ctx || !pcie) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "enter stopped: context %p device %p", ctx, pcie);
        return;
    }
    // The old state is saved before it is overwritten. Ports and notifiers then hear of the stop
    // before ccci_md_reinit is called.
    ctx->prev_state = ctx->state;
    InterlockedExchange(&ctx->state, CCCI_FSM_STOPPED);
    ccci_fsm_set_md_state(ctx, CCCI_MD_STATE_STOPPED);
    ccci_md_reinit(pcie);
}

void ccci_fsm_write_host_request(ccci_modem* md, u32 request) {
    const u32 status = (u32)ccci_plat_read_status(md);
    // The low 16 bits are kept, bits 16 to 27 are cleared and the request fills the top four:
    // status 0x12345678 with request 3 becomes 0x30005678. A request above 15 would lose its upper
    // bits.
    const u32 value = (status & 0xFFFF) | (request << 28);
    ccci_plat_write_status(md, value);
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "host request %u: 0x%08x -> 0x%08x", request, status, value);
}

void ccci_fsm_abort_handshake_wait(ccci_fsm_context* ctx) {
    if (!ctx)
        return;
    // The flag is set before the event, so a waiter that wakes finds the reason already there.
    InterlockedExchange(&ctx->hs_abort, 1);
    KeSetEvent(&ctx->wake_event, 0, FALSE);
}

void ccci_fsm_indicate(const char* text) {
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "indicate \"%s\"", text);
    // The length includes the terminating zero, so the receiver gets a complete string.
    IpcNetlinkIndicate(text, (ULONG)strlen(text) + 1);
}
