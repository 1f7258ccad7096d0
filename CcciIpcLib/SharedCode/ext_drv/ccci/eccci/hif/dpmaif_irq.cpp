// DPMAIF interrupts, dumps and assertions: the per-vector handler and event dispatcher, the switch that
// masks both vectors, the diagnostic dumps with the traffic history, and the forced modem assertion.
#include "ccci_hif_dpmaif.h"
#include "../ccmni.h"
#include "ipc_trace.h"

// Turns a hardware vector into work: dpmaif_isr masks its vector around dpmaif_irq_cb, which reads
// the pending events for the record's queue and then starts TX done timers, walks an RX queue
// within the same call, or dumps. The flag below is shared by every context; dpmaif_force_assert
// moves it from 0 to 1, and the receive walk polls it to stop. Dumps asked for above passive level
// are left as bits in dump_pending for dpmaif_dump_work, otherwise they run in the caller. The
// dumps read live indices without a lock, so the values in one trace need not belong to the same
// instant.
volatile LONG g_dpmaif_assert_flag = 0;

bool dpmaif_asserted() {
    return ReadAcquire(&g_dpmaif_assert_flag) == 1;
}

namespace {

// A mask of 1 masks and 0 unmasks. A vector that fails is traced and the loop goes on, so callers
// learn nothing of the failure and irq_enabled keeps its new value.
void set_vectors(dpmaif_hif_context* ctx, int mask) {
    for (u32 q = 0; q < DPMAIF_RXQ_NUM; q++)
        if (zel_pci_set_vector_mask(ctx->pcie, ctx->irq[q].vector, mask) < 0)
            DPMAIF_TRACE(TRACE_LEVEL_ERROR, "RX queue %u vector %u mask %d failed", q, ctx->irq[q].vector,
                         mask);
}

void dump_ring(const char* name, const dpmaif_bat_ring& r) {
    DPMAIF_TRACE(TRACE_LEVEL_ERROR,
                 "%s BAT 0x%llx entry 8 count %u write %u hardware read %u release %u table %p 24 %u", name,
                 static_cast<unsigned long long>(r.ring_dma), r.count, r.wr_idx, r.hw_rd_snapshot, r.rel_idx,
                 r.table, r.table_size);
}

} // namespace

// Returns the first registration error but still tries the remaining vector, so one queue can be
// served while the other's vector stays masked. The records passed to the handler live inside ctx,
// which therefore has to outlive the registration.
int dpmaif_request_irq(dpmaif_hif_context* ctx) {
    ctx->vectors[0] = ZEL_VECTOR_DPMAIF_RXQ0;
    ctx->vectors[1] = ZEL_VECTOR_DPMAIF_RXQ1;
    int result = 0;
    for (u32 q = 0; q < DPMAIF_RXQ_NUM; q++) {
        dpmaif_irq_record* rec = &ctx->irq[q];
        *rec = {ctx, ctx->vectors[q], static_cast<u8>(q)};
        // Masked before the handler is registered and unmasked only after success, so the vector
        // cannot fire into a half-built registration.
        zel_pci_set_vector_mask(ctx->pcie, rec->vector, 1);
        const int r = zel_pci_register_vector_isr(ctx->pcie, rec->vector, dpmaif_isr, rec);
        if (r < 0) {
            // One vector without its handler leaves a receive queue and the UL events unserved.
            DPMAIF_TRACE(TRACE_LEVEL_ERROR, "vector %u: %d", rec->vector, r);
            if (result == 0)
                result = r;
            continue;
        }
        zel_pci_set_vector_bit(ctx->pcie, rec->vector);
        zel_pci_set_vector_mask(ctx->pcie, rec->vector, 0);
    }
    return result;
}

void dpmaif_free_irq(dpmaif_hif_context* ctx) {
    for (u32 q = 0; q < DPMAIF_RXQ_NUM; q++) {
        // A record that was never filled in for this context is skipped. The record is not cleared
        // here, so a second call would unregister the same vector again.
        if (ctx->irq[q].ctx == ctx)
            zel_pci_unregister_vector_isr(ctx->pcie, ctx->irq[q].vector);
    }
}

// Returns 1 in both branches. Outside the started state no event is dispatched: the interrupt
// status is only traced, and the vector's mask is left as it was.
int dpmaif_isr(void* data) {
    auto* rec = static_cast<dpmaif_irq_record*>(data);
    dpmaif_hif_context* ctx = rec->ctx;
    if (ReadAcquire(&ctx->state) == DPMAIF_STATE_STARTED) {
        // The vector stays masked while its events are handled, because the callback may run a
        // whole receive walk before it returns.
        zel_pci_set_vector_mask(ctx->pcie, rec->vector, 1);
        dpmaif_irq_cb(rec);
        zel_pci_set_vector_mask(ctx->pcie, rec->vector, 0);
    } else {
        drv_dpmaif_trace_int_status(&ctx->hw);
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "vector %u while not started", rec->vector);
    }
    return 1;
}

void dpmaif_irq_cb(dpmaif_irq_record* rec) {
    dpmaif_hif_context* ctx = rec->ctx;
    if (!ctx) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no context");
        return;
    }
    drv_dpmaif_int_events ev = {};
    // The status is read for the record's own queue and fills ev with count pairs of type and
    // value. On failure the function leaves before the vector bit is set and nothing is
    // dispatched.
    const int n = drv_dpmaif_hw_get_interrupt_status(&ctx->hw, &ev, rec->queue);
    if (n < 0) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "status read failed");
        return;
    }
    zel_pci_set_vector_bit(ctx->pcie, rec->vector);
    for (u32 i = 0; i < ev.count; i++) {
        const u32 v = ev.value[i];
        switch (ev.type[i]) {
        case DPMAIF_EVT_UL_DONE:
            DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "UL done 0x%x", v);
            // Bit q of the value stands for TX queue q, so 0x3 starts the timers of queues 0 and
            // 1. A due time of 0 makes a timer expire at once, which moves the completion work out
            // of this handler.
            for (u32 q = 0; q < DPMAIF_TXQ_NUM; q++)
                if ((v & (1u << q)) && ctx->txq[q].done_timer)
                    WdfTimerStart(ctx->txq[q].done_timer, 0);
            break;
        case DPMAIF_EVT_UL_2:
        case DPMAIF_EVT_UL_3:
        case DPMAIF_EVT_UL_4:
            DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "UL event %u 0x%x", ev.type[i], v);
            break;
        case DPMAIF_EVT_UL_5:
            DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "UL event 5 0x%x", v);
            dpmaif_dump_and_log(ctx, DPMAIF_SOURCE_FILE, "dpmaif_irq_cb", __LINE__);
            break;
        case DPMAIF_EVT_DL_LINE0:
        case DPMAIF_EVT_DL_LINE1:
            DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "DL line event %u", ev.type[i]);
            drv_dpmaif_unmask_dlq_int2(&ctx->hw, ev.type[i] == DPMAIF_EVT_DL_LINE0 ? 0 : 1);
            break;
        case DPMAIF_EVT_DL_DONE0:
        case DPMAIF_EVT_DL_DONE1:
            DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "RX done 0x%x", v);
            // Walks the queue right here. The walk itself decides whether the queue's done
            // interrupt is unmasked again, so nothing is unmasked in this case.
            dpmaif_rxq_schedule(ctx, v);
            break;
        default:
            DPMAIF_TRACE(TRACE_LEVEL_WARNING, "event %u 0x%x", ev.type[i], v);
            break;
        }
    }
}

void dpmaif_enable_irq(dpmaif_hif_context* ctx) {
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "enable");
    // The exchange returns the old value, so only a change from 0 to 1 touches the vectors. Calls
    // are not counted: two enables are undone by one disable.
    if (InterlockedCompareExchange(&ctx->irq_enabled, 1, 0) == 1)
        return;
    set_vectors(ctx, 0);
}

void dpmaif_disable_irq(dpmaif_hif_context* ctx) {
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "disable");
    if (InterlockedCompareExchange(&ctx->irq_enabled, 0, 1) == 0)
        return;
    set_vectors(ctx, 1);
}

namespace {

// Bits that are OR-ed into dump_pending, so several requests can wait for one run of the work
// item.
constexpr LONG kDumpStatus = 1;
constexpr LONG kDumpAssert = 2;

// The dumps stall on every register range and trace thousands of lines: above passive level they go to the
// dump work item, so that a DPC does not hold its processor for them.
bool dump_later(dpmaif_hif_context* ctx, LONG what) {
    // False tells the caller to dump by itself. That includes a null context, which the dump
    // functions check for themselves.
    if (!ctx || !ctx->dump_work || KeGetCurrentIrql() == PASSIVE_LEVEL)
        return false;
    // The bit is set before the work item is queued; the other way round the work item could run,
    // find nothing pending, and the request would wait for the next one.
    InterlockedOr(&ctx->dump_pending, what);
    WdfWorkItemEnqueue(ctx->dump_work);
    return true;
}

void assert_dumps(dpmaif_hif_context* ctx) {
    dpmaif_dump_rxq_pit(ctx);
    dpmaif_dump_bat_table(ctx);
    // Flag 4 adds the registers and queue -1 the history and queue state. The modem is told last,
    // so the rings are traced before it can react to the assertion.
    dpmaif_hif_dump_status(ctx, 4, -1);
    if (ctx && ctx->pcie)
        mhccif_raise_channel_checked(ctx->pcie, MHCCIF_H2D_ASSERT);
}

} // namespace

void dpmaif_dump_work(WDFWORKITEM work) {
    auto* ctx = static_cast<dpmaif_hif_context*>(GetWwanObjContext(work)->owner);
    // Takes all waiting bits at once. A request that arrives after this exchange sets its bit
    // again and queues another run.
    const LONG what = InterlockedExchange(&ctx->dump_pending, 0);
    // The assertion dump contains the status dump, so with both bits set (value 3) only the larger
    // one runs.
    if (what & kDumpAssert)
        assert_dumps(ctx);
    else if (what & kDumpStatus)
        dpmaif_hif_dump_status(ctx, 4, -1);
}

int dpmaif_dump_and_log(dpmaif_hif_context* ctx, const char* file, const char* function, int line) {
    if (!dump_later(ctx, kDumpStatus))
        dpmaif_hif_dump_status(ctx, 4, -1);
    DPMAIF_TRACE(TRACE_LEVEL_ERROR, "HIF-DPMAIF %s %s %d", file, function, line);
    return 0;
}

void dpmaif_force_assert(dpmaif_hif_context* ctx, const char* file, const char* function, int line) {
    DPMAIF_TRACE(TRACE_LEVEL_ERROR, "HIF-DPMAIF %s %s %d: forced assertion", file, function, line);
    // Only the caller that changes the flag from 0 to 1 dumps and signals the modem; later callers
    // just trace. The flag is set before any dump, so the receive path sees the assertion even
    // while the dump still waits for its work item.
    if (InterlockedCompareExchange(&g_dpmaif_assert_flag, 1, 0) == 1) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "assertion already raised");
        return;
    }
    if (!dump_later(ctx, kDumpAssert))
        assert_dumps(ctx);
}

int dpmaif_hif_dump_status(dpmaif_hif_context* ctx, u32 flags, int queue) {
    if (!ctx) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no context");
        return 0;
    }
    if (flags & 4)
        drv_dpmaif_dump_regs(&ctx->hw);
    // Any queue value other than -1 leaves out history and queue state, so such a call traces at
    // most the registers.
    if (queue == -1) {
        // A negative count leaves a direction out: -1, 2 traces two RX queues and no TX, while the
        // later 5, -1 traces five TX queues and no RX.
        ccci_dump_traffic_history(ctx->md_id, &ctx->history, 1, -1, 2);
        dpmaif_dump_rxq(ctx, 2, 1);
        ccci_dump_traffic_history(ctx->md_id, &ctx->history, 1, 5, -1);
        dpmaif_dump_txq(ctx, 5, 1);
    }
    return 0;
}

int dpmaif_dump_rxq(dpmaif_hif_context* ctx, u32 count, int all) {
    if (!ctx)
        return -1;
    u32 first = 0;
    u32 last = 0;
    // The meaning of count depends on all. With all set it is a number of queues, clamped to the
    // queue count; otherwise it is the index of a single queue. A count of 1 thus dumps queue 0 in
    // the first case and queue 1 in the second.
    if (all) {
        last = count < DPMAIF_RXQ_NUM ? count : DPMAIF_RXQ_NUM;
    } else if (count < DPMAIF_RXQ_NUM) {
        first = count;
        last = count + 1;
    } else {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "RX queue %u", count);
        return -1;
    }
    for (u32 q = first; q < last; q++) {
        const dpmaif_rx_queue& r = ctx->rxq[q];
        DPMAIF_TRACE(
            TRACE_LEVEL_ERROR, "RX queue %u at %p: PIT 0x%llx 16 %u walked %u read %u write %u release %u", q,
            &r, static_cast<unsigned long long>(r.pit_dma), r.pit_count, ReadULongNoFence(&r.walked),
            ReadULongNoFence(&r.rd_idx), ReadULongNoFence(&r.hw_wr_snapshot), ReadULongNoFence(&r.rel_idx));
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "UL enable 0x%x DL enable 0x%x mode %u",
                     static_cast<u32>(ReadNoFence(&ctx->hw.ul_int_enable)),
                     static_cast<u32>(ReadNoFence(&ctx->hw.dl_int_enable)), ctx->hw.dl_int_mode);
        // Both buffer rings belong to the context and not to a queue, so they are traced again for
        // each queue dumped.
        dump_ring("normal", ctx->bat);
        dump_ring("fragment", ctx->frag);
    }
    return 0;
}

int dpmaif_dump_txq(dpmaif_hif_context* ctx, u32 count, int all) {
    if (!ctx)
        return -1;
    u32 first = 0;
    u32 last = 0;
    // Count is read as in dpmaif_dump_rxq: a clamped number of queues when all is set, otherwise
    // one queue's index, with -1 returned when it is out of range.
    if (all) {
        last = count < DPMAIF_TXQ_NUM ? count : DPMAIF_TXQ_NUM;
    } else if (count < DPMAIF_TXQ_NUM) {
        first = count;
        last = count + 1;
    } else {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "TX queue %u", count);
        return -1;
    }
    for (u32 q = first; q < last; q++) {
        const dpmaif_tx_queue& t = ctx->txq[q];
        DPMAIF_TRACE(TRACE_LEVEL_ERROR,
                     "TX queue %u at %p: DRB 0x%llx 16 %u write %u read %u release %u table %p 24 %u", q, &t,
                     static_cast<unsigned long long>(t.drb_dma), t.count, t.wr_idx, t.hw_rd_idx, t.rel_idx,
                     t.table, t.count);
    }
    return 0;
}

int dpmaif_dump_rxq_pit(dpmaif_hif_context* ctx) {
    DPMAIF_TRACE(TRACE_LEVEL_ERROR, "%u", 60u);
    if (!ctx) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no context");
        return -1;
    }
    for (u32 q = 0; q < DPMAIF_RXQ_NUM; q++) {
        const dpmaif_rx_queue& r = ctx->rxq[q];
        // A queue whose PIT was not allocated has nothing to show.
        if (!r.pit)
            continue;
        const u32 rd = ReadULongNoFence(&r.rd_idx);
        // The window of 60 entries begins 30 before the read index, so it shows what was just
        // walked and what comes next. At read index 100 it covers 70 to 129; at 10 in a ring of
        // 1000 it starts at 980 and wraps to end at 39. The ring must hold at least 30 entries for
        // the subtraction to stay in range.
        const u32 start = rd >= 30 ? rd - 30u : rd + r.pit_count - 30u;
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "RX queue %u read %u write %u release %u expected %u walked %u", q,
                     rd, ReadULongNoFence(&r.hw_wr_snapshot), ReadULongNoFence(&r.rel_idx),
                     ReadULongNoFence(&r.expected_seq), ReadULongNoFence(&r.walked));
        for (u32 i = 0; i < 60; i++) {
            const u32 idx = (start + i) % r.pit_count;
            const dpmaif_pit_entry& e = r.pit[idx];
            DPMAIF_TRACE(TRACE_LEVEL_ERROR, "%u: %08x %08x %08x %08x", idx, e.dw0, e.dw1, e.dw2, e.dw3);
        }
    }
    return 0;
}

int dpmaif_dump_bat_table(dpmaif_hif_context* ctx) {
    // Only the ring pointer is tested, so table and consumed have to exist whenever the ring does.
    if (!ctx || !ctx->bat.ring) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no context");
        return -1;
    }
    const dpmaif_bat_ring& b = ctx->bat;
    DPMAIF_TRACE(TRACE_LEVEL_ERROR, "normal BAT write %u hardware read %u release %u", b.wr_idx,
                 b.hw_rd_snapshot, b.rel_idx);
    for (u32 i = 0; i < b.count; i++) {
        // An entry takes 8 bytes, read as two words and traced with the second word first. Beside
        // it stand the driver's consumed mark and its record of the buffer, which lets the two
        // views be compared.
        const u32* e = reinterpret_cast<const u32*>(b.ring + 8ull * i);
        const dpmaif_bat_entry_record& r = b.table[i];
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "%u: %u %08x %08x %p 0x%llx %u", i, b.consumed[i], e[1], e[0],
                     r.buffer, static_cast<unsigned long long>(r.phys), r.length);
    }
    DPMAIF_TRACE(TRACE_LEVEL_ERROR, "BAT table end");
    return 0;
}

void ccci_dump_traffic_record(u32, const dpmaif_history_record* r) {
    // A timestamp of 0 marks a slot that was never written.
    if (r->timestamp == 0)
        return;
    DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DPMAIF,
                        "CCCI_CORE: %s %08x %08x %08x %08x at %llu (%llu us)",
                        r->dropped ? "dropped" : "delivered", r->words[0], r->words[1], r->words[2],
                        r->words[3], static_cast<unsigned long long>(r->timestamp),
                        static_cast<unsigned long long>((r->timestamp % 1000000000ull) / 1000));
}

void ccci_dump_traffic_history(u32 md_id, const dpmaif_traffic_history* h, int, int tx_count, int rx_count) {
    // Negative counts become 0 and large ones are cut to 16: -1 gives 0, 5 stays 5, 40 gives 16.
    const u32 t = tx_count < 0 ? 0u : (tx_count < 16 ? static_cast<u32>(tx_count) : 16u);
    const u32 r = rx_count < 0 ? 0u : (rx_count < 16 ? static_cast<u32>(rx_count) : 16u);
    for (u32 q = 0; q < t; q++) {
        DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DPMAIF, "CCCI_CORE: TX queue %u next %u", q,
                            h->tx_next[q]);
        for (u32 i = 0; i < DPMAIF_HISTORY_RECORDS; i++)
            ccci_dump_traffic_record(md_id, &h->tx[q][i]);
    }
    for (u32 q = 0; q < r; q++) {
        DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DPMAIF, "CCCI_CORE: RX queue %u next %u", q,
                            h->rx_next[q]);
        // Slots come out in index order, not by age. The traced next value is the slot written
        // next, so once an RX ring has filled up its oldest record is the one at that index.
        for (u32 i = 0; i < DPMAIF_HISTORY_RECORDS; i++)
            ccci_dump_traffic_record(md_id, &h->rx[q][i]);
    }
}

// Tolerates a null context, and the result is 0 in either case, so callers have nothing to check.
int dpmaif_queue_trace_hook(dpmaif_hif_context* ctx, int event, int tx, u32 queue) {
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "%s queue %u event %d", tx ? "TX" : "RX", queue, event);
    if (ctx && ctx->ccmni)
        ccci_noop(ctx->ccmni);
    return 0;
}
