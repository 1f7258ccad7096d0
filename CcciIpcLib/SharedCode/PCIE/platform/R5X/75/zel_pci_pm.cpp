// PCI power management of the modem: the counted resource lock that keeps the device awake, the PM entities,
// the sleep and resume request protocol over MHCCIF, and the PCI driver's power operations.
#include "zel_pcie.h"
#include "ipc_trace.h"
#include "ipc_upcalls.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_modem.h"

namespace {

// Lets the device sleep while no sender needs it and carries it through suspend and resume.
// Senders take a counted lock: the first one sets a host-awake bit and rings a doorbell if the
// device is asleep, and the last release starts a timer that clears the bit. Suspend and resume
// walk the registered entities around a request to the device, whose acknowledgements
// zel_pci_pm_signal turns into events. The lock touches hardware only while both sleep_protocol
// and res_lock_enable are set; the first stays off from init until the late init.
constexpr ULONG kAwakeBits = 0x1F;
constexpr ULONG kAwakePollUs = 100;
// At one poll per 100 us this allows 100 reads of the awake register.
constexpr ULONG kAwakeLimitUs = 10'000;
// Applies to each acknowledgement, so a device that answers neither of a pair costs 3 seconds.
constexpr ULONG kAckWaitMs = 1500;
constexpr ULONG kResourceWaitMs = 1500;
constexpr ULONG kDelayedUnlockMs = 100;
constexpr ULONG kHostAwakeBit = 0x80;
// The low 16 bits of both request codes are zero, which leaves room for the sequence number.
constexpr ULONG kRequestSuspend = 0x53550000;
constexpr ULONG kRequestResume = 0x52450000;
constexpr ULONG kNoFailedEntity = 255;

zel_pci_dev_context* timer_owner(WDFTIMER timer) {
    return static_cast<zel_pci_dev_context*>(GetWwanObjContext(timer)->owner);
}

// A null context counts as not capable, so the entry points that begin with this test also accept
// null.
bool capable(const zel_pci_dev_context* ctx) {
    return ctx && (ctx->cap_flags & ZEL_CAP_SLEEP_PROTOCOL);
}

// Both flags are needed: the first says the handshake with the device is done, the second drops to
// 0 while a full suspend runs.
bool protocol_on(const zel_pci_dev_context* ctx) {
    return ReadAcquire(&ctx->sleep_protocol) > 0 && ReadAcquire(&ctx->res_lock_enable) != 0;
}

void resume_state_timer_cb(WDFTIMER timer) {
    zel_pci_dev_context* ctx = timer_owner(timer);
    PM_TRACE(TRACE_LEVEL_INFORMATION, "resume state 0x%08x", zel_read32(ctx->bar0, REG_RESUME_STATE));
}

void unlock_timer_cb(WDFTIMER timer) {
    zel_pci_dev_context* ctx = timer_owner(timer);
    WdfSpinLockAcquire(ctx->res_lock);
    // The count is tested again under the lock, because a sender may have taken the resource after
    // the timer expired. Clearing the bit then would let the device sleep under that sender.
    if (ctx->res_lock_count == 0)
        __zel_dev_pci_resource_unlock(ctx);
    WdfSpinLockRelease(ctx->res_lock);
}

bool wait_event_ms(PKEVENT event, ULONG ms) {
    LARGE_INTEGER timeout;
    // A negative timeout is relative and counts 100 ns units: 1500 ms becomes -15,000,000. The
    // wait blocks, so callers must run below DISPATCH_LEVEL.
    timeout.QuadPart = -(LONGLONG)ms * 10'000;
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

// The wait's result is ignored: after 10 ms without an answer the caller carries on, with only a
// trace left behind.
void forbid_sleep_and_wake(zel_pci_dev_context* ctx) {
    zel_write32(ctx->bar0, REG_SLEEP_FORBID, 2);
    zel_pci_wait_device_awake(ctx);
}

// A timeout is traced and not returned, so a silent device delays suspend or resume but does not
// fail it by itself.
void wait_ack(zel_pci_dev_context* ctx, zel_pm_event event, const char* what) {
    if (!wait_event_ms(&ctx->pm_events[event], kAckWaitMs))
        PM_TRACE(TRACE_LEVEL_ERROR, "%s acknowledgement timed out", what);
}

// Calls `fn` on the entities in registration order with entity_lock held. `fn` returns false to
// stop the walk and leaves its result in the second argument. It must not register or unregister
// entities, since those functions take the same lock.
template <typename Fn> int for_each_entity(zel_pci_dev_context* ctx, Fn&& fn) {
    WdfWaitLockAcquire(ctx->entity_lock, nullptr);
    int result = 0;
    for (LIST_ENTRY* e = ctx->pm_entities.Flink; e != &ctx->pm_entities; e = e->Flink) {
        zel_pci_pm_entity* entity = CONTAINING_RECORD(e, zel_pci_pm_entity, link);
        if (!fn(entity, result))
            break;
    }
    WdfWaitLockRelease(ctx->entity_lock);
    return result;
}

// The caller holds entity_lock. Entities match by id, not by address.
bool entity_listed(zel_pci_dev_context* ctx, ULONG id) {
    for (LIST_ENTRY* e = ctx->pm_entities.Flink; e != &ctx->pm_entities; e = e->Flink)
        if (CONTAINING_RECORD(e, zel_pci_pm_entity, link)->id == id)
            return true;
    return false;
}

// Undoes a partial suspend from the head of the list up to, but not including, the failed entity:
// with A, B, C and a failure in B, only A is resumed. The failed entity gets no call, so its
// suspend must leave it running when it returns an error.
void resume_entities_before(zel_pci_dev_context* ctx, zel_pci_pm_entity* failed) {
    for_each_entity(ctx, [&](zel_pci_pm_entity* entity, int&) {
        if (entity == failed)
            return false;
        if (entity->resume)
            entity->resume(ctx, entity->data);
        return true;
    });
}

void call_state_callback(zel_pci_dev_context* ctx, int state) {
    if (ctx->state_cb)
        ctx->state_cb(state, ctx->state_cb_data);
    else
        PM_TRACE(TRACE_LEVEL_ERROR, "no PCIe state callback for state %d", state);
}

// Runs in a fixed order: wake the device, stop new wake requests, silence the reset unit, suspend
// the entities, exchange the request with the device, run the late callbacks, then drop the
// host-awake bit. With the protocol off it returns -EFAULT and has changed nothing.
int zel_pci_pm_full_suspend(zel_pci_dev_context* ctx) {
    if (ReadAcquire(&ctx->sleep_protocol) <= 0) {
        PM_TRACE(TRACE_LEVEL_INFORMATION, "suspend with the sleep protocol off");
        return -EFAULT;
    }
    // Sleep stays forbidden for the whole sequence; the REG_SLEEP_ALLOW write near the end lifts
    // this after success and failure alike.
    forbid_sleep_and_wake(ctx);
    // The enable count is a state, not a tally: set, so that no path can leave it below 0 or above 1.
    InterlockedExchange(&ctx->res_lock_enable, 0);
    // Masked before the flag drops, so that no new reset-unit interrupt arrives while the entities
    // are being stopped.
    zel_pci_set_vector_mask(ctx, ZEL_VECTOR_RGU, 1);
    InterlockedExchange(&ctx->rgu_armed, 0);

    ULONG failed_id = kNoFailedEntity;
    zel_pci_pm_entity* failed = nullptr;
    int result = for_each_entity(ctx, [&](zel_pci_pm_entity* entity, int& r) {
        if (!entity->suspend)
            return true;
        r = entity->suspend(ctx, entity->data);
        if (r == 0)
            return true;
        failed = entity;
        failed_id = entity->id;
        return false;
    });
    if (failed) {
        PM_TRACE(TRACE_LEVEL_ERROR, "entity %u suspend failed %d", failed_id, result);
        resume_entities_before(ctx, failed);
    } else {
        // These events stay set until cleared. An acknowledgement left from an earlier cycle would
        // satisfy the waits below at once, so both are cleared before the request goes out.
        KeClearEvent(&ctx->pm_events[ZEL_PM_EVT_SUSPEND_ACK1]);
        KeClearEvent(&ctx->pm_events[ZEL_PM_EVT_SUSPEND_ACK2]);
        // During a reset the request is skipped, which also avoids two timeouts of 1.5 seconds.
        // The late callbacks still run and the suspend can still succeed.
        if ((ctx->modem && ReadAcquire(&ctx->modem->rgu_irq)) || IpcIsResetInProgress()) {
            PM_TRACE(TRACE_LEVEL_ERROR, "modem reset or reset in progress: no suspend request");
        } else {
            // The request word is written before the doorbells ring, so the device finds it in
            // place when it looks.
            zel_pci_pm_send_request(ctx, kRequestSuspend);
            mhccif_raise_channel(ctx, MHCCIF_H2D_SUSPEND1);
            mhccif_raise_channel(ctx, MHCCIF_H2D_SUSPEND2);
            wait_ack(ctx, ZEL_PM_EVT_SUSPEND_ACK1, "first suspend");
            wait_ack(ctx, ZEL_PM_EVT_SUSPEND_ACK2, "second suspend");
        }
        result = for_each_entity(ctx, [&](zel_pci_pm_entity* entity, int& r) {
            if (!entity->suspend_late)
                return true;
            r = entity->suspend_late(ctx, entity->data);
            if (r == 0)
                return true;
            failed_id = entity->id;
            return false;
        });
        // An immediate unlock replaces the delayed one, so the host-awake bit drops before the
        // power goes. If a sender still holds the resource, the bit stays set.
        WdfTimerStop(ctx->unlock_timer, FALSE);
        PM_TRACE(TRACE_LEVEL_INFORMATION, "resource lock count %d", (int)ReadAcquire(&ctx->res_lock_count));
        WdfSpinLockAcquire(ctx->res_lock);
        if (ctx->res_lock_count == 0)
            __zel_dev_pci_resource_unlock(ctx);
        WdfSpinLockRelease(ctx->res_lock);
    }
    zel_write32(ctx->bar0, REG_SLEEP_ALLOW, 2);
    if (result != 0) {
        PM_TRACE(TRACE_LEVEL_ERROR, "suspend failed at entity %u: %d", failed_id, result);
        InterlockedExchange(&ctx->res_lock_enable, 1);
        // The device stays in D0: its reset-unit interrupts must be served again, not only unmasked.
        InterlockedExchange(&ctx->rgu_armed, 1);
        // Unmasked only after the flag is set, so the first interrupt let through finds the
        // handler armed.
        zel_pci_set_vector_mask(ctx, ZEL_VECTOR_RGU, 0);
    }
    PM_TRACE(TRACE_LEVEL_INFORMATION, "suspend result %d", result);
    return result;
}

// Suspend path for a device that is not going idle: no entity callbacks and no request to the
// device. It reports the modem as gone, and the matching resume is the cold one.
int zel_pci_pm_suspend_not_ready(zel_pci_dev_context* ctx) {
    call_state_callback(ctx, 0);
    WdfTimerStop(ctx->unlock_timer, FALSE);
    IPC_CONTEXT* ipc = ctx->pdev->dev.ipc;
    if (ipc)
        WriteUShortRelease(&ipc->ColdBootFlag, 2);
    static constexpr char kNotReady[] = "MDM_NOT_READY";
    // The size includes the terminating null: 14 bytes for these 13 characters.
    IpcNetlinkIndicate(kNotReady, sizeof(kNotReady));
    return 0;
}

void reinit_warm(zel_pci_dev_context* ctx) {
    zel_pci_mac_atr_init(ctx->pdev);
    zel_pci_mac_reinit_irq(ctx);
}

// The resume state picks the path. States 1 and 2 go straight to the handshake, and 4 does so
// after the MAC is set up again. State 3 returns early without a handshake, as does 5 after the
// same MAC setup. Any other value means the modem lost its state. With the protocol off, only the
// common tail runs.
int zel_pci_pm_warm_resume(zel_pci_dev_context* ctx) {
    int result = 0;
    if (ReadAcquire(&ctx->sleep_protocol) > 0) {
        ULONG state = zel_dev_pci_check_resume_reg_state(ctx);
        PM_TRACE(TRACE_LEVEL_INFORMATION, "resume state %u PM status 0x%08x ATR0 0x%08x", state,
                 zel_read32(ctx->bar0, REG_PM_STATUS), zel_read32(ctx->bar0, REG_ATR_BASE));
        if (state == 4 || state == 5)
            reinit_warm(ctx);
        if (state == 3 || state == 5) {
            // The protocol stays off until zel_pci_pm_init_late switches it on again, so until
            // then lock calls only count.
            InterlockedExchange(&ctx->sleep_protocol, 0);
            InterlockedExchange(&ctx->rgu_armed, 1);
            zel_pci_set_vector_mask(ctx, ZEL_VECTOR_RGU, 0);
            // 0x3E is bits 1 to 5, the low part of MHCCIF_D2H_MODEM_BITS, which includes the
            // exception bit.
            mhccif_unmask_bits(ctx, 0x3E);
            return 0;
        }
        // The state is unsigned: 0 fails the first test, and the all-ones value of a lost link
        // fails the second.
        if (state < 1 || state > 5) {
            PM_TRACE(TRACE_LEVEL_ERROR, "resume state %u: the modem lost its state", state);
            ccci_fsm_indicate("CRASH");
            ccci_fsm_indicate("WARM_RESET");
            call_state_callback(ctx, 0);
            ccci_md_rgu_irq_ack(ctx);
            InterlockedExchange(&ctx->sleep_protocol, 0);
            // A due time of 0 makes the callback run as soon as it can; it reads the state
            // register once more for the trace.
            WdfTimerStart(ctx->resume_state_timer, 0);
            return 0;
        }
        forbid_sleep_and_wake(ctx);
        // Early callbacks run before the device is asked to resume. An error is traced and the
        // walk goes on, so one entity can't keep the others from resuming.
        for_each_entity(ctx, [&](zel_pci_pm_entity* entity, int& r) {
            if (entity->resume_early && (r = entity->resume_early(ctx, entity->data)) != 0)
                PM_TRACE(TRACE_LEVEL_ERROR, "entity %u early resume %d", entity->id, r);
            return true;
        });
        KeClearEvent(&ctx->pm_events[ZEL_PM_EVT_RESUME_ACK1]);
        KeClearEvent(&ctx->pm_events[ZEL_PM_EVT_RESUME_ACK2]);
        zel_pci_pm_send_request(ctx, kRequestResume);
        mhccif_raise_channel(ctx, MHCCIF_H2D_RESUME1);
        mhccif_raise_channel(ctx, MHCCIF_H2D_RESUME2);
        wait_ack(ctx, ZEL_PM_EVT_RESUME_ACK1, "first resume");
        wait_ack(ctx, ZEL_PM_EVT_RESUME_ACK2, "second resume");
        result = for_each_entity(ctx, [&](zel_pci_pm_entity* entity, int& r) {
            if (entity->resume && (r = entity->resume(ctx, entity->data)) != 0)
                PM_TRACE(TRACE_LEVEL_ERROR, "entity %u resume %d", entity->id, r);
            return true;
        });
        // The reset unit is served again only after the entities have had their resume calls.
        InterlockedExchange(&ctx->rgu_armed, 1);
        zel_pci_set_vector_mask(ctx, ZEL_VECTOR_RGU, 0);
    }
    zel_write32(ctx->bar0, REG_SLEEP_ALLOW, 2);
    // Comes after the sleep permission: from here a sender has to wake the device through the
    // lock, provided the protocol is on.
    InterlockedExchange(&ctx->res_lock_enable, 1);
    PM_TRACE(TRACE_LEVEL_INFORMATION, "warm resume %d", result);
    return result;
}

int zel_pci_pm_cold_resume(zel_pci_dev_context* ctx) {
    static constexpr char kStarted[] = "MDM_COLD_BOOT_STARTED";
    static constexpr char kNotReady[] = "MDM_NOT_READY";
    IpcNetlinkIndicate(kStarted, sizeof(kStarted));
    IpcNetlinkIndicate(kNotReady, sizeof(kNotReady));
    PM_TRACE(TRACE_LEVEL_INFORMATION, "cold resume: state 0x%08x PM status 0x%08x ATR0 0x%08x",
             zel_read32(ctx->bar0, REG_RESUME_STATE), zel_read32(ctx->bar0, REG_PM_STATUS),
             zel_read32(ctx->bar0, REG_ATR_BASE));
    // Address translation and interrupts are set up first, because what follows talks to the
    // device through them.
    reinit_warm(ctx);
    mhccif_init(ctx);
    // With the protocol at 0 the enable flag below has no effect yet; lock calls only count until
    // the late init.
    InterlockedExchange(&ctx->sleep_protocol, 0);
    InterlockedExchange(&ctx->res_lock_enable, 1);
    forbid_sleep_and_wake(ctx);
    ccci_md_rgu_irq_ack(ctx);
    // The upper layer hears of the new state only after the wake attempt and the reset-unit
    // acknowledgement.
    call_state_callback(ctx, 1);
    zel_write32(ctx->bar0, REG_SLEEP_ALLOW, 2);
    return 0;
}

} // namespace

// Turns device status bits into events. One status word can set several: 0x2800 sets both suspend
// acknowledgements. Bits outside the table are ignored.
void zel_pci_pm_signal(zel_pci_dev_context* ctx, ULONG status) {
    static constexpr struct {
        ULONG bit;
        zel_pm_event event;
    } kEvents[] = {
        {MHCCIF_D2H_AWAKE, ZEL_PM_EVT_AWAKE},
        {MHCCIF_D2H_SUSPEND_ACK1, ZEL_PM_EVT_SUSPEND_ACK1},
        {MHCCIF_D2H_RESUME_ACK1, ZEL_PM_EVT_RESUME_ACK1},
        {MHCCIF_D2H_SUSPEND_ACK2, ZEL_PM_EVT_SUSPEND_ACK2},
        {MHCCIF_D2H_RESUME_ACK2, ZEL_PM_EVT_RESUME_ACK2},
    };
    for (const auto& e : kEvents)
        if (status & e.bit)
            KeSetEvent(&ctx->pm_events[e.event], 0, FALSE);
}

int zel_pci_pm_init(zel_pci_dev_context* ctx) {
    InitializeListHead(&ctx->pm_entities);
    // Notification events stay signalled, so an acknowledgement that arrives before the wait
    // begins is not lost, and several waiters are released by one signal.
    for (KEVENT& event : ctx->pm_events)
        KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeInitializeEvent(&ctx->remove_event, NotificationEvent, FALSE);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The locks and timers are children of the WDF device, which deletes them with itself. Neither
    // the failure path nor the deinit therefore deletes them.
    attributes.ParentObject = ctx->pdev->dev.ipc->Device;
    NTSTATUS status = WdfSpinLockCreate(&attributes, &ctx->res_lock);
    if (NT_SUCCESS(status))
        status = WdfWaitLockCreate(&attributes, &ctx->entity_lock);
    if (NT_SUCCESS(status))
        status = win_create_timer_ctx(&ctx->resume_state_timer, resume_state_timer_cb, FALSE, ctx);
    if (NT_SUCCESS(status))
        status = win_create_timer_ctx(&ctx->unlock_timer, unlock_timer_cb, FALSE, ctx);
    if (!NT_SUCCESS(status)) {
        PM_TRACE(TRACE_LEVEL_ERROR, "PM objects not created 0x%08x", (unsigned)status);
        return -ENOMEM;
    }
    ctx->res_lock_count = 0;
    ctx->sleep_protocol = 0;
    ctx->res_lock_enable = 1;
    ctx->req_seq = 0;
    forbid_sleep_and_wake(ctx);
    return 0;
}

int zel_pci_pm_deinit(zel_pci_dev_context* ctx) {
    // WdfTimerStop may wait for a running callback only at PASSIVE_LEVEL; at a higher level the
    // timers are stopped without waiting.
    BOOLEAN wait = KeGetCurrentIrql() == PASSIVE_LEVEL;
    // A timer handle is null when init failed before creating it.
    if (ctx->resume_state_timer)
        WdfTimerStop(ctx->resume_state_timer, wait);
    if (ctx->unlock_timer)
        WdfTimerStop(ctx->unlock_timer, wait);
    return 0;
}

int zel_pci_pm_init_late(zel_pci_dev_context* ctx) {
    if (!capable(ctx))
        return 0;
    // The acknowledgement bits are opened before the protocol goes on; otherwise the first sender
    // could wait for an awake bit that is still masked.
    mhccif_unmask_bits(ctx, MHCCIF_D2H_PM_BITS);
    zel_write32(ctx->bar0, REG_SLEEP_ALLOW, 2);
    // A warm resume in state 3 or 5 left the lock disabled: once the device may sleep again, senders must
    // wake it, so the handshake turns both on.
    InterlockedExchange(&ctx->res_lock_enable, 1);
    InterlockedExchange(&ctx->sleep_protocol, 1);
    return 0;
}

int zel_pci_pm_force_awake(zel_pci_dev_context* ctx) {
    if (!capable(ctx))
        return 0;
    zel_write32(ctx->bar0, REG_SLEEP_FORBID, 2);
    const int result = zel_pci_wait_device_awake(ctx);
    // The protocol goes off even if the device did not wake, so later lock calls only count and no
    // longer ask it to wake. The wait's result goes to the caller.
    InterlockedExchange(&ctx->sleep_protocol, 0);
    PM_TRACE(TRACE_LEVEL_INFORMATION, "forced awake: %d", result);
    return result;
}

// Delays first and then reads, so the shortest success takes 100 us and a failure takes 10 ms plus
// the reads. Success needs all five awake bits: 0x1F passes, 0x1E does not.
int zel_pci_wait_device_awake(zel_pci_dev_context* ctx) {
    ULONG value = 0;
    for (ULONG waited = kAwakePollUs; waited <= kAwakeLimitUs; waited += kAwakePollUs) {
        udelay(kAwakePollUs);
        value = zel_read32(ctx->bar0, REG_DEVICE_AWAKE);
        if ((value & kAwakeBits) == kAwakeBits) {
            PM_TRACE(TRACE_LEVEL_VERBOSE, "device awake after %u us", waited);
            return 0;
        }
    }
    PM_TRACE(TRACE_LEVEL_ERROR, "device not awake after %u us (0x%08x)", kAwakeLimitUs, value);
    return -138;
}

ULONG zel_dev_pci_check_resume_reg_state(zel_pci_dev_context* ctx) {
    return zel_read32(ctx->bar0, REG_RESUME_STATE);
}

void zel_pci_pm_send_request(zel_pci_dev_context* ctx, ULONG code) {
    // The counter is cut to 16 bits so that it can't spill into the code: a resume request with
    // sequence 5 is sent as 0x52450005, and 0xFFFF is followed by 0.
    ULONG seq = (ULONG)InterlockedIncrement(&ctx->req_seq) & 0xFFFF;
    zel_write32(ctx->mhccif_host, MHCCIF_PM_REQUEST, code | seq);
    PM_TRACE(TRACE_LEVEL_INFORMATION, "PM request 0x%08x sequence %u", code, seq);
}

void zel_pci_pm_trace_status(zel_pci_dev_context* ctx) {
    ULONG s = zel_read32(ctx->bar0, REG_PM_STATUS);
    PM_TRACE(TRACE_LEVEL_INFORMATION, "PM status 0x%08x: b4 %u b5 %u b6 %u b7 %u b12 %u b13 %u", s,
             (s >> 4) & 1, (s >> 5) & 1, (s >> 6) & 1, (s >> 7) & 1, (s >> 12) & 1, (s >> 13) & 1);
}

// Links the caller's own structure into the list, so it must stay allocated until it is
// unregistered. A second entity with the same id is refused with -114.
int zel_pci_pm_entity_register(zel_pci_dev_context* ctx, zel_pci_pm_entity* entity) {
    WdfWaitLockAcquire(ctx->entity_lock, nullptr);
    int result = 0;
    if (entity_listed(ctx, entity->id)) {
        PM_TRACE(TRACE_LEVEL_ERROR, "entity %u already registered", entity->id);
        result = -114;
    } else {
        // Appended at the tail: registration order is the order of both the suspend and the resume
        // walks.
        InsertTailList(&ctx->pm_entities, &entity->link);
    }
    WdfWaitLockRelease(ctx->entity_lock);
    return result;
}

int zel_pci_pm_entity_unregister(zel_pci_dev_context* ctx, zel_pci_pm_entity* entity) {
    WdfWaitLockAcquire(ctx->entity_lock, nullptr);
    int result = 0;
    if (!entity_listed(ctx, entity->id)) {
        PM_TRACE(TRACE_LEVEL_ERROR, "entity %u not registered", entity->id);
        result = -114;
    } else {
        // The lookup goes by id but the removal by address, so the caller must pass the same
        // structure it registered.
        RemoveEntryList(&entity->link);
    }
    WdfWaitLockRelease(ctx->entity_lock);
    return result;
}

// Returns 1 when this call took the count from 0 to 1 with the protocol on, and 0 otherwise.
// Neither value means the device is awake: a sender calls zel_dev_pci_resource_wait before it
// touches the device, and pairs the lock with one release.
int __zel_dev_pci_resource_lock(zel_pci_dev_context* ctx, ULONG caller) {
    if (!capable(ctx))
        return 0;
    PM_TRACE(TRACE_LEVEL_VERBOSE, "lock by %u, count %d, from %p", caller,
             (int)ReadAcquire(&ctx->res_lock_count), _ReturnAddress());
    if (!protocol_on(ctx)) {
        // Counting goes on with the protocol off, so that a lock taken now still balances with its
        // release after the protocol is switched on.
        InterlockedIncrement(&ctx->res_lock_count);
        KeSetEvent(&ctx->pm_events[ZEL_PM_EVT_AWAKE], 0, FALSE);
        return 0;
    }
    WdfSpinLockAcquire(ctx->res_lock);
    // Only the first holder touches the hardware. The spin lock keeps the unlock timer from
    // clearing the host-awake bit between this count and the write below.
    if (InterlockedIncrement(&ctx->res_lock_count) != 1) {
        WdfSpinLockRelease(ctx->res_lock);
        return 0;
    }
    // Cleared before the device is asked; clearing afterwards could wipe out its answer and leave
    // the waiters to time out.
    KeClearEvent(&ctx->pm_events[ZEL_PM_EVT_AWAKE]);
    zel_write32(ctx->bar0, REG_HOST_AWAKE, zel_read32(ctx->bar0, REG_HOST_AWAKE) | kHostAwakeBit);
    // A device that is already awake needs no doorbell, so the event is set here in its place.
    if ((zel_read32(ctx->bar0, REG_DEVICE_AWAKE) & kAwakeBits) == kAwakeBits) {
        WdfSpinLockRelease(ctx->res_lock);
        KeSetEvent(&ctx->pm_events[ZEL_PM_EVT_AWAKE], 0, FALSE);
        return 1;
    }
    // The answer arrives as MHCCIF_D2H_AWAKE and sets the event through zel_pci_pm_signal.
    mhccif_raise_channel(ctx, MHCCIF_H2D_RESOURCE_LOCK);
    WdfSpinLockRelease(ctx->res_lock);
    PM_TRACE(TRACE_LEVEL_VERBOSE, "wake request %d", (int)ctx->req_seq);
    return 1;
}

// Blocks for up to 1500 ms, so it must not be called with a spin lock held. A timeout is only
// traced, and the caller learns nothing of it.
void zel_dev_pci_resource_wait(zel_pci_dev_context* ctx, ULONG caller) {
    if (!capable(ctx))
        return;
    if (!wait_event_ms(&ctx->pm_events[ZEL_PM_EVT_AWAKE], kResourceWaitMs))
        PM_TRACE(TRACE_LEVEL_ERROR, "caller %u: no awake acknowledgement", caller);
}

int zel_dev_pci_resource_release(zel_pci_dev_context* ctx, ULONG caller) {
    if (!capable(ctx))
        return 0;
    PM_TRACE(TRACE_LEVEL_VERBOSE, "release by %u, count %d, from %p", caller,
             (int)ReadAcquire(&ctx->res_lock_count), _ReturnAddress());
    if (!protocol_on(ctx)) {
        if (InterlockedDecrement(&ctx->res_lock_count) > 0)
            KeSetEvent(&ctx->pm_events[ZEL_PM_EVT_AWAKE], 0, FALSE);
        return 0;
    }
    WdfSpinLockAcquire(ctx->res_lock);
    if (InterlockedDecrement(&ctx->res_lock_count) == 0) {
        // Restarting the timer gives a full 100 ms from the latest release. A sender that returns
        // within that time keeps the device awake, since the callback tests the count again.
        WdfTimerStop(ctx->unlock_timer, FALSE);
        WdfTimerStart(ctx->unlock_timer, WDF_REL_TIMEOUT_IN_MS(kDelayedUnlockMs));
    }
    WdfSpinLockRelease(ctx->res_lock);
    return 0;
}

// Clears bit 7 and writes the other bits back as read. The caller holds res_lock and has found the
// count at 0, or a concurrent lock could lose its bit.
void __zel_dev_pci_resource_unlock(zel_pci_dev_context* ctx) {
    zel_write32(ctx->bar0, REG_HOST_AWAKE, zel_read32(ctx->bar0, REG_HOST_AWAKE) & ~kHostAwakeBit);
}

int zel_pci_pm_suspend(pci_dev* pdev) {
    zel_pci_dev_context* ctx = zel_pci_get_context(pdev);
    if (!capable(ctx))
        return 0;
    const ULONG state = ReadULongAcquire(&pdev->current_power_state);
    if (state != IPC_POWER_D0) {
        PM_TRACE(TRACE_LEVEL_ERROR, "suspend while in power state %u", state);
        return 0;
    }
    zel_pci_pm_trace_status(ctx);
    if (pdev->target_power_state == IPC_POWER_D3_FINAL) {
        // The result is dropped, so a failed handshake does not hold up the final power-down.
        zel_pci_pm_full_suspend(ctx);
        return 0;
    }
    // The same flag selects the path in zel_pci_pm_resume: a suspend with the handshake is met by
    // a warm resume, one without it by a cold resume.
    return pdev->idle_suspend ? zel_pci_pm_full_suspend(ctx) : zel_pci_pm_suspend_not_ready(ctx);
}

int zel_pci_pm_resume(pci_dev* pdev) {
    zel_pci_dev_context* ctx = zel_pci_get_context(pdev);
    if (!ctx) {
        PM_TRACE(TRACE_LEVEL_ERROR, "resume without a device context");
        return -1;
    }
    if (!capable(ctx))
        return 0;
    // The gate opens before either resume path, because the device's acknowledgements arrive by
    // interrupt.
    zel_pci_mac_irq_gate(ctx->bar0, 1);
    // After a final power-down there is no suspended state to restore, so neither path runs.
    if (pdev->previous_power_state == IPC_POWER_D3_FINAL)
        return 0;
    zel_pci_pm_trace_status(ctx);
    return pdev->idle_suspend ? zel_pci_pm_warm_resume(ctx) : zel_pci_pm_cold_resume(ctx);
}

int zel_pci_pm_resume_noirq(pci_dev* pdev) {
    zel_pci_dev_context* ctx = zel_pci_get_context(pdev);
    if (!ctx) {
        PM_TRACE(TRACE_LEVEL_ERROR, "no-interrupt resume without a device context");
        return 0;
    }
    // Writes 0 to the gate that zel_pci_pm_resume later sets to 1 ahead of its handshake.
    zel_pci_mac_irq_gate(ctx->bar0, 0);
    return 0;
}
