// FSM handlers: START and the boot stages, HANDSHAKE, READY, EXCEPTION, PRE_STOP and STOP, and the two
// timers.
#include <modem_brom.h>

#include "ccci_fsm.h"
#include "ccci_modem.h"
#include "ccci_port.h"
#include "ccci_core.h"
#include "ipc_context.h"
#include "ipc_trace.h"
#include "ipc_upcalls.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"

// __VA_OPT__ adds the comma only when arguments follow, so a call with nothing but a format string
// still compiles.
#define FSM_TRACE(level, fmt, ...) CCCI_TRACE(level, "CCCI_FSM", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// The boot port's slot in two forms: the HIF init, stop and start calls take a bit mask, the
// ring-mode call takes an index. A change to one needs the matching change to the other.
constexpr u32 kBootPortSlotMask = CCCI_SLOT_MASK_SAP;
constexpr u32 kBootPortSlot = 1;

ccci_modem* modem_of(ccci_fsm_context* ctx) {
    return ccci_md_get((u8)ctx->md_id);
}

// Null when the modem or its PCIe context is absent, so callers test one pointer instead of the
// whole chain.
pci_dev* pdev_of(ccci_modem* md) {
    return md && md->pcie ? md->pcie->pdev : nullptr;
}

// A handler that finds no modem object completes its command with -1.
bool need_modem(ccci_fsm_context* ctx, ccci_fsm_command* cmd, ccci_modem* md, const char* who) {
    if (md)
        return true;
    FSM_TRACE(TRACE_LEVEL_ERROR, "%s: no modem object", who);
    ccci_fsm_finish_command(ctx, cmd, -1);
    return false;
}

// The state being left is saved before it is overwritten; in the reverse order prev_state would
// just repeat the new state.
void set_state(ccci_fsm_context* ctx, int state) {
    ctx->prev_state = ctx->state;
    InterlockedExchange(&ctx->state, state);
}

// Creates the timer on first use and keeps it for later stages. The polling flag is raised before
// the timer starts, because a callback that finds it clear returns without re-arming and polling
// would end after one tick.
void start_poll_timer(ccci_fsm_context* ctx) {
    if (!ctx->poll_timer &&
        !NT_SUCCESS(win_create_timer_ex(&ctx->poll_timer, ccci_fsm_boot_poll_timer, FALSE))) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "no boot-status poll timer");
        ctx->poll_timer = nullptr;
        return;
    }
    InterlockedExchange(&ctx->polling, 1);
    WdfTimerStart(ctx->poll_timer, WDF_REL_TIMEOUT_IN_MS(CCCI_BOOT_POLL_MS));
}

// A missing port or ops table is traced and skipped, and a port without the wanted op is skipped
// quietly, so callers go on in either case.
void call_port_op(int md_id, const char* name, bool enable) {
    ccci_port* port = ccci_port_get_by_name(md_id, name);
    if (!port || !port->ops) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "no port %s", name);
        return;
    }
    auto op = enable ? port->ops->enable : port->ops->disable;
    if (op)
        op(port);
}

// The handshake work items set these flags on their own threads.
LONG hk_done(const ccci_modem* md, int core) {
    return ReadAcquire(&md->hk[core].done);
}

// Only a core whose handshake is both unfinished and still in progress gets an abandon event. With
// MD done and SAP running, just CCCI_EVT_SAP_HK_ABANDON is queued; a core that never began is only
// traced.
void queue_abandon_events(ccci_fsm_context* ctx, ccci_modem* md) {
    static constexpr int kAbandon[2] = {CCCI_EVT_MD_HK_ABANDON, CCCI_EVT_SAP_HK_ABANDON};
    for (int core = 0; core < 2; core++) {
        if (hk_done(md, core))
            continue;
        FSM_TRACE(TRACE_LEVEL_ERROR, "core %d handshake not done", core);
        if (ReadAcquire(&md->hk[core].in_progress))
            ccci_fsm_append_event(ctx, kAbandon[core], nullptr, 0);
    }
}

// The subsystem vendor id changes when the firmware replaces the boot ROM.
void check_ssvid(ccci_modem* md) {
    pci_dev* pdev = pdev_of(md);
    if (!pdev || !pdev->bus_if.GetBusData)
        return;
    USHORT ssvid = 0;
    // Reads the two bytes at configuration offset 0x2C. A short read leaves the saved id alone, so
    // a failed access is not taken for a change.
    const ULONG got = pdev->bus_if.GetBusData(pdev->bus_if.Context, PCI_WHICHSPACE_CONFIG, &ssvid, 0x2C, 2);
    if (got != 2)
        return;
    if (ssvid != pdev->subsystem_vendor) {
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "subsystem vendor 0x%04x -> 0x%04x", pdev->subsystem_vendor,
                  ssvid);
        // Saving the new id makes each change count once: the next START that reads the same value
        // takes the unchanged path.
        pdev->subsystem_vendor = ssvid;
        ccci_fsm_indicate("SSVID_RESET_DELAY");
    } else {
        FSM_TRACE(TRACE_LEVEL_VERBOSE, "subsystem vendor 0x%04x unchanged", ssvid);
    }
}

// A target state of 4 or more counts only while idle_suspend is clear, so an idle suspend does not
// cut an exception wait short. Without a PCI device the answer is false.
bool power_going(ccci_modem* md) {
    pci_dev* pdev = pdev_of(md);
    return pdev && ReadULongAcquire(&pdev->target_power_state) >= 4 &&
           ReadBooleanAcquire(&pdev->idle_suspend) == 0;
}

// The crash handler goes on after event and timeout, but gives up with -1 on terminate and power.
enum class wait_end { event, timeout, terminate, power };

// Waits in 20-ms steps for event `id` anywhere in the queue, dropping each `drop` event it finds.
wait_end wait_exception_event(ccci_fsm_context* ctx, ccci_modem* md, int id, int drop, u32 ms) {
    const ULONGLONG deadline = ms_deadline(ms);
    for (u32 step = 0; !ms_deadline_passed(deadline); step++) {
        // Termination and power-down are tested before the queue in each step, so they win even
        // when the wanted event is already there, and are noticed about one sleep after they
        // happen.
        if (IpcShouldTerminateThreads(nullptr))
            return wait_end::terminate;
        if (power_going(md))
            return wait_end::power;
        // A drop id of 0 means that nothing is discarded. Otherwise the queue is emptied of that
        // id before the wanted one is looked for.
        if (drop) {
            while (ccci_fsm_event* evt = ccci_fsm_take_event(ctx, drop)) {
                FSM_TRACE(TRACE_LEVEL_INFORMATION, "event %d dropped while waiting for %d", drop, id);
                ccci_fsm_free_event(evt);
            }
        }
        if (ccci_fsm_event* evt = ccci_fsm_take_event(ctx, id)) {
            ccci_fsm_free_event(evt);
            return wait_end::event;
        }
        // Step 0 is left out, then a trace comes every 500 steps, about every 10 seconds. A
        // 45-second wait has at most about 2250 steps, so it traces at steps 500, 1000, 1500 and
        // 2000.
        if (step && step % 500 == 0)
            FSM_TRACE(TRACE_LEVEL_INFORMATION, "waiting for event %d: step %u", id, step);
        msleep(20);
    }
    return wait_end::timeout;
}

} // namespace

void ccci_fsm_stop_poll_timer(ccci_fsm_context* ctx) {
    // Clearing the flag first keeps a callback that has not yet tested it from re-arming. The
    // stops wait for a running callback, so this must not be called from the timer callback
    // itself, which would wait for its own end.
    InterlockedExchange(&ctx->polling, 0);
    if (ctx->poll_timer) {
        // A callback running now may have re-started the timer before it saw the flag: stop it again.
        WdfTimerStop(ctx->poll_timer, TRUE);
        WdfTimerStop(ctx->poll_timer, TRUE);
    }
    // Reset only once no callback can be counting, so the next polling run starts from 0.
    InterlockedExchange(&ctx->poll_count, 0);
}

// Each START handles one sample of the boot status. The stage handler may arm the poll timer,
// which queues another START when the status moves, and so the boot advances one command at a time
// until stage 4 queues HANDSHAKE.
void ccci_fsm_routine_start(ccci_fsm_context* ctx, ccci_fsm_command* cmd) {
    ccci_modem* md = modem_of(ctx);
    if (!need_modem(ctx, cmd, md, "START"))
        return;
    // The full register is kept for the boot ROM sub-stage. Comparison and last_boot_status use
    // the low 16 bits, so a change in the upper half alone does not count as a new status.
    const u32 reg = (u32)ccci_plat_read_status(md);
    const u32 s = reg & 0xFFFF;
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "START: boot status 0x%04x, last 0x%04x", s, ctx->last_boot_status);
    // The command is finished before the clean-up and is not touched again. RESET is indicated
    // only if no reset is running yet, and the lost-link value is recorded so that the poll timer
    // does not see it as a change.
    if (s == CCCI_BOOT_LINK_LOST) {
        ccci_fsm_finish_command(ctx, cmd, -1);
        if (CCCI_BOOT_STAGE(ctx->last_boot_status) != 0)
            ccci_fsm_stop_poll_timer(ctx);
        if (!IpcIsResetInProgress())
            ccci_fsm_indicate("RESET");
        WriteULongRelease(&ctx->last_boot_status, CCCI_BOOT_LINK_LOST);
        return;
    }
    // A range test that relies on the numeric order of the state constants. STARTING has to lie
    // outside the range, because the STARTs queued during boot arrive in that state.
    if (ctx->state >= CCCI_FSM_HANDSHAKE && ctx->state <= CCCI_FSM_STOPPING) {
        FSM_TRACE(TRACE_LEVEL_WARNING, "START refused in FSM state %d", ctx->state);
        ccci_fsm_finish_command(ctx, cmd, -1);
        return;
    }
    set_state(ctx, CCCI_FSM_STARTING);
    if (pci_dev* pdev = pdev_of(md)) {
        // A removal that has begun ends the wait: the function record may go before the modem object.
        PVOID objects[2] = {&pdev->d0_event, &md->pcie->remove_event};
        LARGE_INTEGER due;
        due.QuadPart = WDF_REL_TIMEOUT_IN_SEC(60);
        // Index 0 is the D0 event, so STATUS_WAIT_0 means the device is powered. A removal or the
        // 60-second limit gives another status, which is traced before START goes on.
        const NTSTATUS waited =
            KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &due, nullptr);
        if (waited != STATUS_WAIT_0)
            FSM_TRACE(TRACE_LEVEL_WARNING, "START: no D0 (wait 0x%08x)", (unsigned)waited);
    }
    ccci_md_irq_flags(md, 0);
    // On a restart the port configuration is left as it is here; boot ROM sub-stage 4 puts an
    // overlay on it instead, and HANDSHAKE takes that off.
    if (!ReadAcquire(&ctx->restart))
        ccci_port_switch_cfg(ctx->md_id, 1);

    // An unchanged status means that this stage has been handled already, so its set-up is not
    // repeated. The command still completes with 1.
    if (s == ctx->last_boot_status) {
        if (s != 0) {
            g_ccci_start_retry = 0;
        } else if (g_ccci_start_retry++ < CCCI_START_RETRY_MAX) {
            // Only a status that stays 0 is retried. The counter is tested before it is
            // incremented, so values 0 to CCCI_START_RETRY_MAX - 1 each pause 100 ms and queue
            // another START; the next one traces the error and resets the counter.
            msleep(100);
            ccci_fsm_append_command(ctx, CCCI_CMD_START, 0);
        } else {
            FSM_TRACE(TRACE_LEVEL_ERROR, "START: boot status stays 0 after %d retries", CCCI_START_RETRY_MAX);
            g_ccci_start_retry = 0;
        }
        ccci_fsm_finish_command(ctx, cmd, 1);
        return;
    }
    // Done before the stage is dispatched, so a changed id is indicated ahead of whatever the
    // stage itself indicates.
    if (CCCI_BOOT_STAGE(s) != 0)
        check_ssvid(md);
    switch (CCCI_BOOT_STAGE(s)) {
    case 0:
        // This status is stored as the last one below. If it is 0, the queued START finds it
        // unchanged and enters the retry path with its 100-ms pauses.
        ccci_fsm_append_command(ctx, CCCI_CMD_START, 0);
        break;
    case 1:
    case 2:
        ccci_fsm_brom_stage(ctx, reg);
        break;
    case 3:
        // Stages 3 and 4 are past the boot ROM, so its flag is cleared and polling is stopped
        // before the new stage is set up; otherwise the poll limit could still indicate RESET.
        InterlockedExchange(&g_ccci_brom_flag, 0);
        ccci_fsm_stop_poll_timer(ctx);
        ccci_fsm_dump_stage(ctx, s);
        break;
    case 4:
        InterlockedExchange(&g_ccci_brom_flag, 0);
        ccci_fsm_stop_poll_timer(ctx);
        // The masks cover slots 0 to 2 and then slot 3. ccci_hif_hw_init passes over slots without
        // a CLDMA HIF, so with the default slot table only slots 0 and 1 are initialised.
        ccci_hif_hw_init(md->index, 7);
        ccci_hif_hw_init(md->index, 8);
        // A boot error from 3 to 14 is only reported; the handshake is queued all the same.
        if (CCCI_BOOT_ERROR(s) >= 3 && CCCI_BOOT_ERROR(s) <= 14)
            FSM_TRACE(TRACE_LEVEL_ERROR, "START: boot error %u", CCCI_BOOT_ERROR(s));
        ccci_fsm_append_command(ctx, CCCI_CMD_HANDSHAKE, 0);
        break;
    default:
        FSM_TRACE(TRACE_LEVEL_ERROR, "START: invalid boot stage %u", CCCI_BOOT_STAGE(s));
        break;
    }
    g_ccci_start_retry = 0;
    // Stored last, with release semantics to pair with the timer's acquire read. A poll during
    // this handler may still see the old value and queue one more START, which then finds the
    // status unchanged and does nothing new.
    WriteULongRelease(&ctx->last_boot_status, s);
    ccci_fsm_finish_command(ctx, cmd, 1);
}

// Runs inside START, which has already found the modem object, and takes the full register rather
// than the 16-bit status. Sub-stages 0 to 4 arm the poll timer to catch the next change.
void ccci_fsm_brom_stage(ccci_fsm_context* ctx, u32 status) {
    ccci_modem* md = modem_of(ctx);
    const u32 sub = CCCI_BROM_SUBSTAGE(status);
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "boot ROM sub-stage %u", sub);
    switch (sub) {
    case 0:
        FSM_TRACE(TRACE_LEVEL_WARNING, "boot ROM sub-stage 0");
        [[fallthrough]];
    case 1:
    case 2:
        call_port_op(ctx->md_id, "brom_download", false);
        start_poll_timer(ctx);
        break;
    case 3:
        InterlockedExchange(&g_ccci_brom_flag, 0);
        // The request is written before polling starts. While the register shows sub-stage 3 the
        // timer does not count its polls, so this stage has no poll limit.
        ccci_fsm_write_host_request(md, 2);
        start_poll_timer(ctx);
        break;
    case 4: {
        const USHORT dl = IpcGetBromDLFlag();
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "boot ROM download flag %u", dl);
        InterlockedExchange(&g_ccci_brom_flag, 1);
        // The slot is stopped before its ring mode and port configuration change, and started
        // again only afterwards, so no traffic runs through a half-changed set-up.
        ccci_hif_hw_init(md->index, kBootPortSlotMask);
        ccci_hif_stop(md->index, kBootPortSlotMask);
        ccci_hif_set_ring_mode(md->index, kBootPortSlot, CCCI_RING_MODE_BOOT);
        if (ReadAcquire(&ctx->restart)) {
            // On a restart the boot configuration is laid over the existing one, and the overlay
            // flag tells HANDSHAKE to remove it rather than switch configurations.
            ccci_port_set_cfg_mode(ctx->md_id, 1);
            ctx->overlay = 1;
        } else {
            ccci_port_switch_cfg(ctx->md_id, 1);
        }
        ccci_port* port = ccci_port_get_by_name(ctx->md_id, "brom_download");
        if (!port)
            FSM_TRACE(TRACE_LEVEL_ERROR, "no port brom_download");
        // With the download flag set, the port is enabled before the queues start and ROM_READY is
        // indicated. With it clear, the driver sends the start sequence itself, which needs the
        // queues running first.
        if (dl) {
            if (port && port->ops && port->ops->enable)
                port->ops->enable(port);
            ccci_hif_start(md->index, kBootPortSlotMask);
            ccci_fsm_indicate("MDM_COLD_BOOT_COMPLETED");
            ccci_fsm_indicate("ROM_READY");
        } else {
            ccci_hif_start(md->index, kBootPortSlotMask);
            for (u8 byte : MODEM_BROM_START_SEQUENCE) {
                // The sequence stops at the first byte that cannot be sent, since later bytes
                // would arrive out of place. Polling still starts, so a boot ROM that makes no
                // progress ends in RESET through the poll limit.
                if (!port || ccci_fsm_send_brom_byte(port, byte) != 0) {
                    FSM_TRACE(TRACE_LEVEL_ERROR, "boot ROM start byte 0x%02x not sent", byte);
                    break;
                }
            }
        }
        start_poll_timer(ctx);
        break;
    }
    case 7:
        ccci_fsm_write_host_request(md, 1);
        break;
    default:
        FSM_TRACE(TRACE_LEVEL_ERROR, "boot ROM sub-stage %u", sub);
        break;
    }
}

// Like the boot ROM stage, this relies on START having found the modem object. It arms no poll
// timer, and START has stopped any earlier polling.
void ccci_fsm_dump_stage(ccci_fsm_context* ctx, u32 status) {
    ccci_modem* md = modem_of(ctx);
    const u32 sub = CCCI_DUMP_SUBSTAGE(status);
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "dump sub-stage %u", sub);
    switch (sub) {
    case 0:
        FSM_TRACE(TRACE_LEVEL_WARNING, "dump sub-stage 0");
        break;
    case 1:
        if (md->pcie)
            FSM_TRACE(TRACE_LEVEL_INFORMATION, "MAC interrupt bits 25 %u 30 %u",
                      zel_pci_mac_irq_test(md->pcie->bar0, 25), zel_pci_mac_irq_test(md->pcie->bar0, 30));
        // Same order as boot ROM sub-stage 4: stop, change ring mode and ports, enable the port,
        // then start. The port is ready before data can arrive, and CD_READY is indicated once the
        // queues have been started.
        ccci_hif_hw_init(md->index, kBootPortSlotMask);
        ccci_hif_stop(md->index, kBootPortSlotMask);
        ccci_hif_set_ring_mode(md->index, kBootPortSlot, CCCI_RING_MODE_BOOT);
        ccci_port_switch_cfg(ctx->md_id, 1);
        call_port_op(ctx->md_id, "ttyDUMP", true);
        ccci_hif_start(md->index, kBootPortSlotMask);
        ccci_fsm_indicate("MDM_COLD_BOOT_COMPLETED");
        ccci_fsm_indicate("CD_READY");
        ctx->dump_stage = 1;
        break;
    case 7:
        break;
    default:
        FSM_TRACE(TRACE_LEVEL_ERROR, "dump sub-stage %u", sub);
        break;
    }
}

void ccci_fsm_boot_poll_timer(WDFTIMER* timer) {
    ccci_fsm_context* ctx = ccci_fsm_find(0);
    // The address is compared with the context's own timer field, so a callback for another timer
    // is ignored.
    if (!ctx || timer != &ctx->poll_timer)
        return;
    ccci_modem* md = modem_of(ctx);
    const u32 reg = (u32)ccci_plat_read_status(md);
    // The last boot status is the FSM thread's; the timer only compares with it.
    if ((reg & 0xFFFF) != ReadULongAcquire(&ctx->last_boot_status))
        ccci_fsm_append_command(ctx, CCCI_CMD_START, 0);
    // The compare-exchange of 0 with 0 is an atomic read. Returning here is what ends polling,
    // since the timer runs again only when the last line re-arms it.
    if (IpcIsResetInProgress() || !InterlockedCompareExchange(&ctx->polling, 0, 0))
        return;
    if (CCCI_BROM_SUBSTAGE(reg) != 3) {
        // The increment returns the new value, so subtracting 1 gives the polls counted before
        // this one. With a limit of N, counts 0 to N pass and the next poll gives up. The count
        // runs on across sub-stage changes.
        const LONG before = InterlockedIncrement(&ctx->poll_count) - 1;
        if (before > CCCI_BOOT_POLL_MAX) {
            FSM_TRACE(TRACE_LEVEL_ERROR, "boot ROM made no progress in %d polls", before);
            InterlockedExchange(&ctx->poll_count, 0);
            InterlockedExchange(&ctx->polling, 0);
            ccci_fsm_indicate("RESET");
            return;
        }
    }
    WdfTimerStart(*timer, WDF_REL_TIMEOUT_IN_MS(CCCI_BOOT_POLL_MS));
}

// The timer finds its FSM context through the owner pointer given at creation. It only ends the
// wait; the HANDSHAKE handler then deals with the time-out in its own thread.
void ccci_fsm_handshake_timeout(WDFTIMER timer) {
    auto* ctx = static_cast<ccci_fsm_context*>(GetWwanObjContext(timer)->owner);
    FSM_TRACE(TRACE_LEVEL_ERROR, "handshake timed out");
    ccci_fsm_abort_handshake_wait(ctx);
}

void ccci_fsm_routine_handshake(ccci_fsm_context* ctx, ccci_fsm_command* cmd) {
    ccci_modem* md = modem_of(ctx);
    if (!need_modem(ctx, cmd, md, "HANDSHAKE"))
        return;
    if (ctx->state != CCCI_FSM_STARTING) {
        FSM_TRACE(TRACE_LEVEL_WARNING, "HANDSHAKE refused in FSM state %d", ctx->state);
        ccci_fsm_finish_command(ctx, cmd, -1);
        return;
    }
    // Undoes whichever set-up the boot used: the overlay when a restart laid one, otherwise a full
    // switch back to configuration 0.
    if (ReadAcquire(&ctx->restart) && ctx->overlay) {
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "HANDSHAKE: overlay removed");
        ccci_port_set_cfg_mode(ctx->md_id, 0);
        ctx->overlay = 0;
    } else {
        ccci_port_switch_cfg(ctx->md_id, 0);
    }
    ctx->prev_state = CCCI_FSM_STARTING;
    InterlockedExchange(&ctx->state, CCCI_FSM_HANDSHAKE);
    const int started = ccci_md_start(md->index);
    if (started != 0) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "HANDSHAKE: modem start gave %d", started);
        ccci_fsm_finish_command(ctx, cmd, -1);
        return;
    }
    ccci_fsm_set_md_state(ctx, CCCI_MD_STATE_WAIT_HS1);
    ccci_md_irq_flags(md, 1);
    if (!ctx->hs_timer &&
        !NT_SUCCESS(win_create_timer_ctx(&ctx->hs_timer, ccci_fsm_handshake_timeout, FALSE, ctx))) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "HANDSHAKE: no timer");
        ctx->hs_timer = nullptr;
        // Nothing would bound the wait below (a removal waits for it): ended as a time-out at once.
        InterlockedExchange(&ctx->hs_abort, 1);
    }
    if (ctx->hs_timer)
        WdfTimerStart(ctx->hs_timer, WDF_REL_TIMEOUT_IN_SEC(CCCI_HS_TIMEOUT_S));
    // Every wake re-tests all the reasons to stop, so a wake for anything else just waits again.
    // The loop ends when both cores are done, on an abort, on an exception or at library shutdown.
    while (!(hk_done(md, CCCI_HK_MD) && hk_done(md, CCCI_HK_SAP)) &&
           !InterlockedCompareExchange(&ctx->hs_abort, 0, 0) &&
           !InterlockedCompareExchange(&ctx->exception, 0, 0) && !IpcShouldTerminateThreads(nullptr))
        win_wait_interruptible(&ctx->wake_event);
    // FALSE means that a callback already running is not waited for.
    if (ctx->hs_timer)
        WdfTimerStop(ctx->hs_timer, FALSE);
    if (IpcShouldTerminateThreads(nullptr) && !InterlockedCompareExchange(&ctx->hs_abort, 0, 0)) {
        FSM_TRACE(TRACE_LEVEL_WARNING, "HANDSHAKE: the library is going");
        ccci_fsm_finish_command(ctx, cmd, -1);
        return;
    }

    // The abort is tested before success, so a time-out wins even if both cores finished in the
    // meantime. The exception handler gets a null command, which leaves this handler to complete
    // its own exactly once, with -1.
    if (InterlockedCompareExchange(&ctx->hs_abort, 0, 0)) {
        queue_abandon_events(ctx, md);
        ccci_fsm_routine_exception(ctx, nullptr, CCCI_EXC_TYPE_HS_TIMEOUT);
        ccci_fsm_finish_command(ctx, cmd, -1);
        return;
    }
    // Both conditions are tested again because the loop can also end through an exception, and an
    // exception outweighs two finished handshakes.
    if (!InterlockedCompareExchange(&ctx->exception, 0, 0) && hk_done(md, CCCI_HK_MD) &&
        hk_done(md, CCCI_HK_SAP)) {
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "HANDSHAKE: MD done %d, SAP done %d", hk_done(md, 0),
                  hk_done(md, 1));
        if (md->pcie)
            zel_pci_pm_init_late(md->pcie);
        // A restart may go on to READY only when MbbCx is initialised; otherwise RESET is
        // indicated unless one is running. The command completes with 1 either way, as the
        // handshake itself succeeded.
        if (!ReadAcquire(&ctx->restart) || IpcIsMbbCxInitialized()) {
            ccci_fsm_append_command(ctx, CCCI_CMD_READY, 0);
        } else {
            FSM_TRACE(TRACE_LEVEL_ERROR, "HANDSHAKE: restarted without MbbCx");
            if (!IpcIsResetInProgress())
                ccci_fsm_indicate("RESET");
        }
        ccci_fsm_finish_command(ctx, cmd, 1);
        return;
    }
    FSM_TRACE(TRACE_LEVEL_ERROR, "HANDSHAKE: ended by an exception");
    // The state stays HANDSHAKE, which the EXCEPTION handler accepts, so the exception that ended
    // the wait can still be processed.
    queue_abandon_events(ctx, md);
    ccci_hif_set_ring_mode(md->index, 0, 1);
    ccci_hif_set_ring_mode(md->index, 1, 0);
    ccci_fsm_finish_command(ctx, cmd, -1);
}

void ccci_fsm_routine_ready(ccci_fsm_context* ctx, ccci_fsm_command* cmd) {
    ccci_modem* md = modem_of(ctx);
    if (!need_modem(ctx, cmd, md, "READY"))
        return;
    if (ctx->state != CCCI_FSM_HANDSHAKE) {
        FSM_TRACE(TRACE_LEVEL_WARNING, "READY refused in FSM state %d", ctx->state);
        ccci_fsm_finish_command(ctx, cmd, -1);
        return;
    }
    ctx->prev_state = CCCI_FSM_HANDSHAKE;
    InterlockedExchange(&ctx->state, CCCI_FSM_READY);
    ccci_fsm_set_md_state(ctx, CCCI_MD_STATE_READY);
    // Cleared only now because START, boot ROM sub-stage 4 and HANDSHAKE all choose their port
    // set-up by this flag.
    InterlockedExchange(&ctx->restart, 0);
    ccci_fsm_indicate("MDM_COLD_BOOT_COMPLETED");
    ccci_fsm_indicate("MDM_READY");
    ccci_md_irq_flags(md, 2);
    ccci_fsm_finish_command(ctx, cmd, 1);
}

void ccci_fsm_routine_exception(ccci_fsm_context* ctx, ccci_fsm_command* cmd, u32 type) {
    ccci_modem* md = modem_of(ctx);
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "EXCEPTION type %u from %p", type, _ReturnAddress());
    // Posted before any check, so a refused exception reaches the monitor too.
    ccci_fsm_monitor_post(ctx->md_id, 0xFAF50006, 0);
    if (!md) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "EXCEPTION: no modem object");
        ccci_fsm_finish_command(ctx, cmd, -1);
        return;
    }
    // Only HANDSHAKE and READY can enter EXCEPTION, so a second exception during the first is
    // refused.
    if (ctx->state != CCCI_FSM_HANDSHAKE && ctx->state != CCCI_FSM_READY) {
        FSM_TRACE(TRACE_LEVEL_WARNING, "EXCEPTION refused in FSM state %d", ctx->state);
        // The flag was raised for this exception; left set it would end the next handshake at once.
        if (type == CCCI_EXC_TYPE_MD_CRASH)
            InterlockedExchange(&ctx->exception, 0);
        ccci_fsm_finish_command(ctx, cmd, -1);
        return;
    }
    set_state(ctx, CCCI_FSM_EXCEPTION);
    if (type == CCCI_EXC_TYPE_HS_TIMEOUT || type == CCCI_EXC_TYPE_MD_EXCEPTION)
        FSM_TRACE(TRACE_LEVEL_ERROR, "handshake time-out: MD done %d, SAP done %d", hk_done(md, 0),
                  hk_done(md, 1));
    if (type == CCCI_EXC_TYPE_HS_TIMEOUT) {
        ccci_hif_dump_status(md->index, 3, 0x80000, 0, 0);
        if (md->pcie)
            zel_pci_dump_bar(md->pcie, 0);
    } else if (type == CCCI_EXC_TYPE_MD_EXCEPTION) {
        ccci_fsm_set_md_state(ctx, CCCI_MD_STATE_EXCEPTION);
    } else if (type == CCCI_EXC_TYPE_MD_CRASH) {
        ccci_fsm_set_md_state(ctx, CCCI_MD_STATE_EXCEPTION);
        ccci_fsm_indicate("CRASH");
        // The device is forced awake before the long waits. If it is already powering down, the
        // record exchange is skipped and the command fails.
        if (md->pcie)
            zel_pci_pm_force_awake(md->pcie);
        if (power_going(md)) {
            FSM_TRACE(TRACE_LEVEL_WARNING, "EXCEPTION: the device is powering down");
            ccci_fsm_finish_command(ctx, cmd, -1);
            return;
        }
        ccci_md_host_state_sequence(md->index, 10000);
        // Waits up to 10 seconds for the record and discards CCCI_EVT_EXCP events meanwhile. A
        // time-out does not end the handling: stage 1 follows either way.
        wait_end end = wait_exception_event(ctx, md, CCCI_EVT_EREC, CCCI_EVT_EXCP, 10000);
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "EXCEPTION: first wait ended (%s)",
                  end == wait_end::event ? "record" : "time-out");
        if (end == wait_end::terminate || end == wait_end::power) {
            ccci_fsm_finish_command(ctx, cmd, -1);
            return;
        }
        ccci_fsm_ee_stage(ctx, 1);
        end = wait_exception_event(ctx, md, CCCI_EVT_EXC_MSG8, 0, 45000);
        if (end == wait_end::terminate || end == wait_end::power) {
            ccci_fsm_finish_command(ctx, cmd, -1);
            return;
        }
        // The log ports are enabled only if the message came within 45 seconds; stage 2 is entered
        // after a time-out as well.
        if (end == wait_end::event) {
            call_port_op(ctx->md_id, "ttyCMdLog", true);
            call_port_op(ctx->md_id, "ttyCMdKalv", true);
        }
        ccci_fsm_ee_stage(ctx, 2);
        if (ccci_fsm_ee_wait(ctx, 120) < 0)
            ccci_fsm_indicate("RESET");
    }
    // The command is null when HANDSHAKE calls this after a time-out.
    if (cmd)
        ccci_fsm_finish_command(ctx, cmd, 1);
}

void ccci_fsm_routine_pre_stop(ccci_fsm_context* ctx, ccci_fsm_command* cmd) {
    ccci_modem* md = modem_of(ctx);
    if (!need_modem(ctx, cmd, md, "PRE_STOP"))
        return;
    // Stopped before the state check, so polling ends even when the command is refused.
    ccci_fsm_stop_poll_timer(ctx);
    if (ctx->state == CCCI_FSM_STOPPING || ctx->state == CCCI_FSM_STOPPED) {
        FSM_TRACE(TRACE_LEVEL_WARNING, "PRE_STOP refused in FSM state %d", ctx->state);
        ccci_fsm_finish_command(ctx, cmd, -1);
        return;
    }
    set_state(ctx, CCCI_FSM_STOPPING);
    ccci_fsm_set_md_state(ctx, CCCI_MD_STATE_WAIT_STOP);
    // Both slot groups are stopped before the modem is told. The channel is raised only if rgu_irq
    // is 0 and no reset is running.
    ccci_hif_stop(md->index, CCCI_SLOT_MASK_MD);
    ccci_hif_stop(md->index, CCCI_SLOT_MASK_SAP);
    if (md->rgu_irq == 0 && !IpcIsResetInProgress() && md->pcie)
        mhccif_raise_channel(md->pcie, MHCCIF_H2D_PRE_STOP);
    ccci_fsm_enter_stopped(ctx, md->pcie);
    ccci_fsm_finish_command(ctx, cmd, 1);
}

void ccci_fsm_routine_stop(ccci_fsm_context* ctx, ccci_fsm_command* cmd) {
    ccci_modem* md = modem_of(ctx);
    if (!need_modem(ctx, cmd, md, "STOP"))
        return;
    if (ctx->state == CCCI_FSM_STOPPED) {
        FSM_TRACE(TRACE_LEVEL_WARNING, "STOP refused: already stopped");
        ccci_fsm_finish_command(ctx, cmd, -1);
        return;
    }
    const u32 stage = CCCI_BOOT_STAGE(ctx->last_boot_status);
    // Only the boot ROM stages arm the poll timer, so it needs stopping only in STARTING with
    // stage 1 or 2. Unlike PRE_STOP, this handler accepts STOPPING and does not signal the modem.
    if (ctx->state == CCCI_FSM_STARTING && (stage == 1 || stage == 2)) {
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "STOP: boot-status polling ends");
        ccci_fsm_stop_poll_timer(ctx);
    }
    ccci_fsm_enter_stopped(ctx, md->pcie);
    ccci_fsm_finish_command(ctx, cmd, 1);
}

int ccci_fsm_send_brom_byte(ccci_port* port, u8 byte) {
    sk_buff* skb = ccci_bm_alloc_skb(1, 1, 1, CCCI_FSM_POOL_TAG);
    if (!skb) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "boot ROM byte: no buffer");
        return -1;
    }
    *skb_put(skb, 1) = byte;
    // A failed send leaves the buffer with this function, which frees it; after a successful one
    // it must not be touched here.
    if (ccci_port_send_skb_to_hif(port, skb, 1) != 0) {
        ccci_port_free_skb(skb);
        return -1;
    }
    return 0;
}
