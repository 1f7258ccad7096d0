// The modem's system layer: the operation table, the device-interrupt bits the modem raises through MHCCIF
// (start, exception, host-state acknowledgements, the two handshake requests), the host-state sequence, the
// reset-unit interrupt and the PCIe-state callback through which power management stops and restarts the
// state machine.
#include "ccci_modem.h"

#include "ccci_fsm.h"
#include "ccci_port.h"
#include "ipc_context.h"
#include "ipc_trace.h"
#include "ipc_upcalls.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"

// Turns the modem's signals into FSM requests and handshake work, and drives the host states.
// Doorbell bits gather in one flags word under irq_lock: the doorbell callback and the
// interrupt-flags operation fill it and clear the requests they serve, while the host-state
// sequence polls it for acknowledgements. The reset unit has its own path, from the interrupt
// routine through a timer to a handler that reports events by reason. ccci_md_ops_install has to
// run first, since it creates the lock; the started, handshake-done and pre-stop flags change by
// interlocked operations instead.
#define MD_TRACE(level, fmt, ...) CCCI_TRACE(level, "md", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// An address in the device's own space; ccci_md_rgu_irq_ack converts it to an offset in BAR2.
constexpr u64 kRguStatusAddr = 0x1000790C;
// Registering and unregistering the doorbell callback must name the same entry.
constexpr int kIrqCbEntry = 2;
// Together with the 10 ms step below this allows roughly 500 polls for one acknowledgement.
constexpr u32 kStatusWaitTotalMs = 5000;
constexpr u32 kStatusWaitMs = 10;

// Holds irq_lock for a scope. The lock must exist, and as a WDF spin lock raises the IRQL to
// DISPATCH_LEVEL, nothing inside the scope may sleep or wait.
class irq_guard {
public:
    explicit irq_guard(ccci_md_private* p) : lock_(p->irq_lock) { WdfSpinLockAcquire(lock_); }
    ~irq_guard() { WdfSpinLockRelease(lock_); }
    irq_guard(const irq_guard&) = delete;
    irq_guard& operator=(const irq_guard&) = delete;

private:
    WDFSPINLOCK lock_;
};

// The modem's device-interrupt status, masked to its bits, OR-ed into the flags word (lock held).
u32 collect_bits(ccci_modem* md) {
    const u32 status = ccci_hif_get_irq_flags(md->index, CCCI_HIF_MHCCIF) & CCCI_MD_IRQ_BITS;
    // Just the newly seen bits are traced. With 0x4 already in the word and a status of 0x24,
    // fresh is 0x20 and the word becomes 0x24.
    const u32 fresh = status & ~md->private_data->irq_flags;
    md->private_data->irq_flags |= status;
    if (fresh)
        MD_TRACE(TRACE_LEVEL_INFORMATION, "device bits 0x%x new, word 0x%x", fresh,
                 md->private_data->irq_flags);
    return md->private_data->irq_flags;
}

void indicate(const char* text) {
    ccci_fsm_indicate(text);
}

// A failure is traced and not returned, so the host-state sequence carries on regardless.
void engines_host_state(ccci_modem* md, u32 state) {
    const int r = ccci_hif_set_state(
        md->index, CCCI_SLOT_MASK_MD | CCCI_SLOT_MASK_SAP | CCCI_SLOT_MASK_DPMAIF, (int)state);
    if (r != 0)
        MD_TRACE(TRACE_LEVEL_ERROR, "host state %u: the engines report %d", state, r);
}

// The vector stays masked until rgu_armed is 1, so the first interrupt let through takes the timer
// path in ccci_md_rgu_isr and is not logged as unarmed.
void arm_rgu(zel_pci_dev_context* ctx) {
    zel_pci_set_vector_mask(ctx, ZEL_VECTOR_RGU, 1);
    zel_pci_set_vector_bit(ctx, ZEL_VECTOR_RGU);
    InterlockedExchange(&ctx->rgu_armed, 1);
    zel_pci_set_vector_mask(ctx, ZEL_VECTOR_RGU, 0);
}

// One atomic step of a lifecycle flag, traced when it changed.
void flag_step(volatile LONG* flag, LONG from, LONG to, const char* what) {
    if (InterlockedCompareExchange(flag, to, from) == from)
        MD_TRACE(TRACE_LEVEL_INFORMATION, "%s %ld -> %ld", what, (long)from, (long)to);
}

} // namespace

void ccci_md_set_started(ccci_modem* md) {
    flag_step(&md->private_data->started, 0, 1, "started");
}

void ccci_md_clear_started(ccci_modem* md) {
    flag_step(&md->private_data->started, 1, 0, "started");
}

void ccci_md_clear_hs_done(ccci_modem* md) {
    flag_step(&md->hs_done, 1, 0, "handshake done");
}

// Lets one pre-stop through again by zeroing the count that ccci_md_ops_install set to 1, and
// clears the start still owed since ccci_md_reset_state.
int ccci_md_start_op(ccci_modem* md) {
    md->start_pending &= ~CCCI_MD_START_PENDING;
    InterlockedExchange(&md->pre_stop_count, 0);
    ccci_md_set_started(md);
    ccci_plat_trace_start();
    ccci_hif_start(md->index, CCCI_SLOT_MASK_DPMAIF);
    return 0;
}

// The mode is only traced. Of the engines just the MD slot is stopped here.
int ccci_md_stop_op(ccci_modem* md, u32 mode) {
    MD_TRACE(TRACE_LEVEL_INFORMATION, "stop: mode %u", mode);
    ccci_hif_stop(md->index, CCCI_SLOT_MASK_MD);
    ccci_md_clear_started(md);
    return 0;
}

int ccci_md_dump_op(ccci_modem* md, u32 flags, u32, u32 value) {
    static constexpr struct {
        u32 flag, mask, dump;
    } kDumps[] = {
        {0x20000, 1, 0x80000}, {0x40000, 4, 0x80000}, {0x2000, 1, 0x200000}, {0x100000, 4, 0x200000}};
    // The rows are tested independently, so several flags give several dumps: 0x22000 matches the
    // first and third rows and dumps mask 1 with 0x80000 and then with 0x200000.
    for (const auto& d : kDumps)
        if (flags & d.flag)
            ccci_hif_dump_status(md->index, d.mask, d.dump, value, 0);
    return static_cast<int>(value);
}

// Polls the flags word and relies on the doorbell callback to fill it. The bit is not cleared, so
// one that arrived before the call succeeds at once. Returns 0 when seen and -1 after 5 seconds.
int ccci_md_wait_status_bit(ccci_modem* md, u32 bit) {
    const ULONGLONG deadline = ms_deadline(kStatusWaitTotalMs);
    for (;;) {
        u32 word = 0; // without the lock the interrupt callback records nothing
        if (md->private_data->irq_lock) {
            // The guard lives in the inner block so that the lock is released before msleep below.
            irq_guard g(md->private_data);
            word = md->private_data->irq_flags;
        }
        if (word & bit) {
            MD_TRACE(TRACE_LEVEL_INFORMATION, "device bit 0x%x seen", bit);
            return 0;
        }
        // Tested after the word is read, so a bit that arrives during the last sleep still counts.
        if (ms_deadline_passed(deadline))
            return -1;
        msleep(kStatusWaitMs);
    }
}

void ccci_md_set_host_state(ccci_modem* md, u32 state) {
    switch (state) {
    case 0:
        // The engines change state before the device is told, so the host side is ready when the
        // device reacts.
        engines_host_state(md, 0);
        ccci_hif_send_host_state(md->index, CCCI_HIF_MHCCIF, 0);
        break;
    // Nothing is sent for state 2; ccci_md_host_state_ops still waits for the device's own
    // acknowledgement bit.
    case 2:
        break;
    case 3:
        msleep(2000);
        // The receive sequence numbers restart before the engines enter state 3 and the device
        // hears of it, so traffic in the new state is not checked against old numbers.
        ccci_port_reset_rx_seq(md->index);
        engines_host_state(md, 3);
        ccci_hif_send_host_state(md->index, CCCI_HIF_MHCCIF, 3);
        break;
    case 5:
        // The last state: no message goes to the device and no acknowledgement is awaited.
        // ccci_md_reset_state clears the mark.
        md->host_state5 = 1;
        ccci_hif_set_state(md->index, CCCI_SLOT_MASK_MD | CCCI_SLOT_MASK_SAP | CCCI_SLOT_MASK_DPMAIF, 5);
        break;
    default:
        break;
    }
}

// Walks states 0, 2 and 3, waiting for the matching bit after each, then enters 5. A missing
// acknowledgement is traced and the next state is still taken, so with no answer at all the three
// waits of 5 s and the 2 s sleep in state 3 hold the caller for about 17 s. The caller must be
// allowed to sleep.
int ccci_md_host_state_ops(ccci_modem* md) {
    static constexpr struct {
        u32 state, bit;
    } kSteps[] = {{0, CCCI_MD_BIT_HS0_ACK}, {2, CCCI_MD_BIT_HS2_ACK}, {3, CCCI_MD_BIT_HS3_ACK}};
    for (const auto& s : kSteps) {
        ccci_md_set_host_state(md, s.state);
        if (ccci_md_wait_status_bit(md, s.bit) != 0)
            MD_TRACE(TRACE_LEVEL_ERROR, "host state %u: device bit 0x%x not seen in 5 s", s.state, s.bit);
    }
    ccci_md_set_host_state(md, 5);
    return 0;
}

// Opens or closes doorbells for a phase: type 0 opens the start bit, type 1 closes it and serves
// or opens the handshake requests, type 2 closes those. The status read at the top is only for the
// trace.
int ccci_md_irq_flags_op(ccci_modem* md, int type) {
    zel_pci_dev_context* pcie = md->pcie;
    ULONG raw = 0;
    if (!pcie || !mhccif_read_status_reg(pcie, &raw))
        MD_TRACE(TRACE_LEVEL_ERROR, "interrupt flags: status unreadable");
    else
        MD_TRACE(TRACE_LEVEL_INFORMATION, "interrupt flags type %d: status 0x%x mask 0x%x", type, raw,
                 mhccif_get_mask(pcie));
    switch (type) {
    case 0:
        ccci_hif_mhccif_set_mask(md, CCCI_MD_BIT_START, 0);
        break;
    case 1: {
        ccci_hif_mhccif_set_mask(md, CCCI_MD_BIT_START, 1);
        ccci_fsm_context* fsm = ccci_fsm_find(md->index);
        {
            // The doorbell callback takes the same lock, so a pending bit is served by one of the
            // two and not by both.
            irq_guard g(md->private_data);
            // A reference, so the tests below see the bits that collect_bits merges in on the next
            // line.
            u32& word = md->private_data->irq_flags;
            collect_bits(md);
            if (word & CCCI_MD_BIT_EXCEPTION) {
                if (fsm)
                    InterlockedExchange(&fsm->exception, 1);
                // An exception overrides the handshake: requests that came with it are dropped and
                // not queued.
                word &= ~(CCCI_MD_BIT_EXCEPTION | CCCI_MD_BIT_SAP_HK | CCCI_MD_BIT_MD_HK);
            } else if (fsm && InterlockedCompareExchange(&fsm->exception, 0, 0)) {
                word &= ~(CCCI_MD_BIT_SAP_HK | CCCI_MD_BIT_MD_HK);
            } else {
                static constexpr struct {
                    u32 bit;
                    int side;
                } kReq[] = {{CCCI_MD_BIT_SAP_HK, CCCI_HK_SAP}, {CCCI_MD_BIT_MD_HK, CCCI_HK_MD}};
                // A request already pending is queued, cleared, acknowledged and then masked
                // against a repeat. One that has not come yet is unmasked, so the doorbell
                // callback can take it later.
                for (const auto& r : kReq) {
                    if (word & r.bit) {
                        ccci_md_queue_hk_work(md, r.side);
                        word &= ~r.bit;
                        if (pcie)
                            mhccif_ack_irq(pcie, r.bit);
                        ccci_hif_mhccif_set_mask(md, r.bit, 1);
                    } else {
                        ccci_hif_mhccif_set_mask(md, r.bit, 0);
                    }
                }
            }
        }
        // 0x1E is the exception bit and the three host-state acknowledgements: 0x2 + 0x4 + 0x8 +
        // 0x10.
        ccci_hif_mhccif_set_mask(md, 0x1E, 0);
        break;
    }
    case 2:
        ccci_hif_mhccif_set_mask(md, CCCI_MD_BIT_SAP_HK | CCCI_MD_BIT_MD_HK, 1);
        break;
    default:
        break;
    }
    return 0;
}

// The uninit slot is a stub because ccci_md_ops_release takes back what init and the installation
// created. Callers test a slot for null before using it, and the reserved slots stay null.
extern const ccci_modem_ops ccci_md_ops = {
    .init = ccci_md_create_hk_work,
    .uninit = return_zero_stub,
    .start = ccci_md_start_op,
    .pre_stop = md_pre_stop,
    .stop = ccci_md_stop_op,
    .reserved5 = {},
    .exception_data = ccci_md_exception_data,
    .host_states = ccci_md_host_state_ops,
    .reserved11 = nullptr,
    .dump = ccci_md_dump_op,
    .reserved13 = nullptr,
    .irq_flags = ccci_md_irq_flags_op,
};

// Needs BAR2 mapped and its device base known. The status goes before the vector bit, with a
// barrier between them to keep that order.
void ccci_md_rgu_irq_ack(zel_pci_dev_context* ctx) {
    // The offset is the device address less the base that BAR2 maps: a base of 0x10000000 would
    // give 0x790C.
    volatile UCHAR* reg = ctx->bar2 + (kRguStatusAddr - ctx->bar2_dev_base);
    const ULONG value = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(reg));
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(reg), value);
    KeMemoryBarrier();
    zel_pci_set_vector_bit(ctx, ZEL_VECTOR_RGU);
}

// Runs as the vector's handler and leaves the real work to a timer, because the handler proper
// reports to the FSM and must not run here.
int ccci_md_rgu_isr(void* data) {
    auto* ctx = static_cast<zel_pci_dev_context*>(data);
    if (!ctx)
        return -EINVAL;
    // Acknowledged before the modem is looked up, so the interrupt does not stay raised while
    // there is no modem.
    ccci_md_rgu_irq_ack(ctx);
    ccci_modem* md = ctx->modem;
    if (!md)
        return 1;
    if (InterlockedCompareExchange(&ctx->rgu_armed, 0, 0)) {
        InterlockedExchange(&md->rgu_irq, 1);
        // Masked until the vector is armed again, so one reset does not start the timer over and
        // over.
        zel_pci_set_vector_mask(ctx, ZEL_VECTOR_RGU, 1);
        if (md->rgu_timer)
            WdfTimerStart(md->rgu_timer, 0);
    } else {
        InterlockedExchange(&md->rgu_irq_suspended, 1);
        MD_TRACE(TRACE_LEVEL_WARNING, "reset-unit interrupt while not armed");
    }
    return 1;
}

// Reports a reset according to the reason in the boot status and to how far the FSM had come.
// Returns -1 without a modem or FSM, otherwise 0.
int ccci_md_rgu_handler(zel_pci_dev_context* ctx) {
    ccci_modem* md = ctx ? ctx->modem : nullptr;
    ccci_fsm_context* fsm = md ? ccci_fsm_find(md->index) : nullptr;
    if (!fsm) {
        MD_TRACE(TRACE_LEVEL_ERROR, "reset unit: no modem or FSM");
        return -1;
    }
    const u32 status = (u32)ccci_plat_read_status(md);
    // The reason is bits 26 and 27: a status of 0x08000000 gives 2, and an all-ones read gives 3,
    // which falls to the default case.
    const u32 reason = (status >> 26) & 3;
    const int state = ccci_fsm_get_state(md->index);
    MD_TRACE(TRACE_LEVEL_INFORMATION, "reset unit: boot status 0x%08x reason %u FSM state %d", status, reason,
             state);
    // Relies on the numeric order of the FSM states: those up to the handshake count as not ready.
    const bool before_ready = state <= CCCI_FSM_HANDSHAKE;
    switch (reason) {
    case 1:
        // A dump in progress counts like a ready modem, so the reset is reported at once even if
        // the state is still early.
        if (!before_ready || fsm->dump_stage) {
            indicate("RESET");
        } else {
            // The FSM may be waiting for a handshake that this reset has made pointless; the wait
            // is ended before the event goes out.
            ccci_fsm_abort_handshake_wait(fsm);
            indicate("RGU_RESET_DELAY");
        }
        break;
    case 2:
        indicate("CRASH");
        if (!before_ready) {
            indicate("WARM_RESET");
        } else {
            ccci_fsm_abort_handshake_wait(fsm);
            indicate("RGU_RESET_DELAY");
        }
        break;
    default:
        // Reasons 0 and 3 matter just while the modem is not ready; later they are only traced.
        if (before_ready) {
            ccci_fsm_abort_handshake_wait(fsm);
            indicate("RGU_RESET_DELAY");
        }
        MD_TRACE(TRACE_LEVEL_INFORMATION, "reset unit: reason %u", reason);
        break;
    }
    return 0;
}

VOID ccci_md_rgu_work(WDFTIMER timer) {
    auto* md = static_cast<ccci_modem*>(GetWwanObjContext(timer)->owner);
    if (IpcIsResetInProgress()) {
        MD_TRACE(TRACE_LEVEL_INFORMATION, "reset unit: a reset is in progress");
        return;
    }
    zel_pci_dev_context* ctx = md->pcie;
    if (!ctx)
        return;
    LARGE_INTEGER due;
    due.QuadPart = WDF_REL_TIMEOUT_IN_MS(10);
    // Serves two ends: it delays the handler by 10 ms and gives up at once if the device is being
    // removed. It blocks, so the timer has to run at passive level.
    if (KeWaitForSingleObject(&ctx->remove_event, Executive, KernelMode, FALSE, &due) == STATUS_WAIT_0)
        return;
    MD_TRACE(TRACE_LEVEL_INFORMATION, "reset unit handled: %d", ccci_md_rgu_handler(ctx));
}

// Runs at probe and again at re-init. The lock is created the first time and kept, and a failure
// shows as a null irq_lock, which the probe checks.
void ccci_md_ops_install(ccci_modem* md) {
    md->ops = &ccci_md_ops;
    if (md->private_data) {
        if (!md->private_data->irq_lock &&
            !NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &md->private_data->irq_lock))) {
            MD_TRACE(TRACE_LEVEL_ERROR, "no device-interrupt lock");
            md->private_data->irq_lock = nullptr;
        }
        if (md->private_data->irq_lock) {
            // A re-init runs while the device interrupt may come.
            irq_guard g(md->private_data);
            md->private_data->irq_flags = 0;
        } else {
            md->private_data->irq_flags = 0;
        }
        InterlockedExchange(&md->private_data->started, 1);
    }
    // Starting at 1 makes md_pre_stop refuse to run until ccci_md_start_op has set the count to 0.
    InterlockedExchange(&md->pre_stop_count, 1);
    InterlockedExchange(&md->hs_done, 1);
}

// Call it once the interrupts are unregistered, or the reset unit could restart the timer being
// deleted. The timer and lock pointers are nulled, so a second call skips them.
void ccci_md_ops_release(ccci_modem* md) {
    if (md->rgu_timer) {
        // TRUE waits for a running ccci_md_rgu_work to finish, since that work uses the modem; the
        // caller must be at passive level.
        WdfTimerStop(md->rgu_timer, TRUE);
        WdfObjectDelete(md->rgu_timer);
        md->rgu_timer = nullptr;
    }
    ccci_md_destroy_hk_work(md);
    if (md->private_data && md->private_data->irq_lock) {
        WdfObjectDelete(md->private_data->irq_lock);
        md->private_data->irq_lock = nullptr;
    }
}

int md_pre_stop(ccci_modem* md, u32 mode) {
    // Lets one call through for each start: the first takes the count from 0 to 1, the next takes
    // it to 2 and gets -102.
    if (InterlockedIncrement(&md->pre_stop_count) > 1) {
        MD_TRACE(TRACE_LEVEL_WARNING, "md_pre_stop: already run since the last start");
        return -102;
    }
    MD_TRACE(TRACE_LEVEL_INFORMATION, "md_pre_stop");
    ccci_md_clear_hs_done(md);
    if (mode == 1)
        MD_TRACE(TRACE_LEVEL_INFORMATION, "md_pre_stop: mode 1");
    MD_TRACE(TRACE_LEVEL_INFORMATION, "md_pre_stop: modem state %d", ccci_fsm_get_md_state(md->index));
    return 0;
}

// Collects the doorbell bits and serves those the current state allows. Unserved bits stay in the
// word: acknowledgements for ccci_md_wait_status_bit, handshake requests for a later
// ccci_md_irq_flags_op. The lock is held to the end, so the calls made here must not wait.
int ccci_md_mhccif_cb(void* data) {
    auto* md = static_cast<ccci_modem*>(data);
    ccci_fsm_context* fsm = md ? ccci_fsm_find(md->index) : nullptr;
    if (!fsm || !md->private_data || !md->private_data->irq_lock) {
        MD_TRACE(TRACE_LEVEL_ERROR, "device interrupt: no FSM");
        return 0;
    }
    irq_guard g(md->private_data);
    u32& word = md->private_data->irq_flags;
    collect_bits(md);
    if (word & CCCI_MD_BIT_START) {
        // Cleared whatever the state, so a start bit that comes during or after the handshake is
        // dropped, not kept for later.
        word &= ~CCCI_MD_BIT_START;
        const int state = ccci_fsm_get_state(md->index);
        if (state < CCCI_FSM_HANDSHAKE || state == CCCI_FSM_STOPPED)
            ccci_fsm_request(md->index, 2);
    }
    const int md_state = ccci_fsm_get_md_state(md->index);
    if (word & CCCI_MD_BIT_EXCEPTION) {
        // In other states the exception bit stays in the word, and while it is there the handshake
        // branch below is not reached.
        if (md_state == CCCI_MD_STATE_NONE || md_state == CCCI_MD_STATE_WAIT_HS1 ||
            md_state == CCCI_MD_STATE_WAIT_HS2 || md_state == CCCI_MD_STATE_READY) {
            word &= ~CCCI_MD_BIT_EXCEPTION;
            ccci_fsm_request(md->index, 1);
        }
    } else if (md_state == CCCI_MD_STATE_WAIT_HS1 || md_state == CCCI_MD_STATE_WAIT_HS2) {
        // The MD core's work moves the modem state to 3 at once: a SAP request arriving after it is still
        // part of this handshake.
        const u32 mask = mhccif_get_mask(md->pcie);
        MD_TRACE(TRACE_LEVEL_VERBOSE, "device interrupt: mask 0x%x", mask);
        // A masked bit is left alone: ccci_md_irq_flags_op masks a request after queueing its
        // work, so the same request is not queued twice.
        if ((word & CCCI_MD_BIT_SAP_HK) && !(mask & CCCI_MD_BIT_SAP_HK)) {
            word &= ~CCCI_MD_BIT_SAP_HK;
            ccci_md_queue_hk_work(md, CCCI_HK_SAP);
        }
        if ((word & CCCI_MD_BIT_MD_HK) && !(mask & CCCI_MD_BIT_MD_HK)) {
            word &= ~CCCI_MD_BIT_MD_HK;
            ccci_md_queue_hk_work(md, CCCI_HK_MD);
        }
    }
    return 0;
}

// Hooks up the doorbells and the reset unit. A failed step sets the result and the rest still
// runs, so after an error the caller must call ccci_md_irq_uninit, as probe_undo does.
int ccci_md_irq_init(ccci_modem* md) {
    zel_pci_dev_context* ctx = md->pcie;
    if (!ctx) {
        MD_TRACE(TRACE_LEVEL_ERROR, "interrupt init: no device");
        return -1;
    }
    // Every modem bit starts masked; ccci_md_irq_flags_op opens them phase by phase.
    ccci_hif_mhccif_set_mask(md, CCCI_MD_IRQ_BITS, 1);
    int result = zel_pci_register_int_callback(ctx, kIrqCbEntry, CCCI_MD_IRQ_BITS, ccci_md_mhccif_cb, md);
    if (result != 0)
        MD_TRACE(TRACE_LEVEL_ERROR, "interrupt init: device bits not registered: %d", result);
    InterlockedExchange(&ctx->rgu_armed, 1);
    // The timer exists before the vector's handler is registered, as that handler starts it. One
    // left from an earlier call is reused.
    if (!md->rgu_timer && !NT_SUCCESS(win_create_timer_ctx(&md->rgu_timer, ccci_md_rgu_work, FALSE, md))) {
        MD_TRACE(TRACE_LEVEL_ERROR, "interrupt init: no reset-unit timer");
        md->rgu_timer = nullptr;
        result = -ENOMEM;
    }
    zel_pci_set_vector_mask(ctx, ZEL_VECTOR_RGU, 1);
    zel_pci_set_vector_bit(ctx, ZEL_VECTOR_RGU);
    if (zel_pci_register_vector_isr(ctx, ZEL_VECTOR_RGU, ccci_md_rgu_isr, ctx) != 0) {
        MD_TRACE(TRACE_LEVEL_ERROR, "interrupt init: reset-unit handler not registered");
        result = -1;
    }
    // Opened after the registration, so no interrupt arrives before there is a handler for it.
    zel_pci_set_vector_mask(ctx, ZEL_VECTOR_RGU, 0);
    return result;
}

// Has to precede the freeing of the modem, which was given to the doorbell callback as its data.
void ccci_md_irq_uninit(zel_pci_dev_context* ctx) {
    zel_pci_unregister_vector_isr(ctx, ZEL_VECTOR_RGU);
    zel_pci_unregister_int_callback(ctx, kIrqCbEntry);
}

int ccci_md_pcie_state_cb(int state, void* data) {
    auto* ctx = static_cast<zel_pci_dev_context*>(data);
    if (!ctx)
        return -EINVAL;
    ccci_fsm_context* fsm = ccci_fsm_find(0);
    switch (state) {
    case 0:
        // Waits for the stop to be carried out, so power management does not go on while the FSM
        // is still using the device. Without an FSM there is nothing to stop, and 0 lets it
        // proceed.
        return fsm ? ccci_fsm_append_command(fsm, CCCI_CMD_STOP, CCCI_CMD_FLAG_WAIT) : 0;
    case 1:
        arm_rgu(ctx);
        if (!fsm)
            return 0;
        // Set before the command is queued, so the FSM thread finds the mark when it runs the
        // start.
        InterlockedExchange(&fsm->restart, 1);
        return ccci_fsm_append_command(fsm, CCCI_CMD_START, 0);
    default:
        MD_TRACE(TRACE_LEVEL_INFORMATION, "PCIe state %d", state);
        return 0;
    }
}

// The value is ignored. It blocks for the whole sequence, and private_data is checked because the
// acknowledgement waits read the flags word there.
void ccci_md_host_state_sequence(u8 md_id, u32) {
    ccci_modem* md = ccci_md_get(md_id);
    if (!md || !md->ops || !md->ops->host_states || !md->private_data) {
        MD_TRACE(TRACE_LEVEL_ERROR, "host states: no modem %u or operation", md_id);
        return;
    }
    md->ops->host_states(md);
}
