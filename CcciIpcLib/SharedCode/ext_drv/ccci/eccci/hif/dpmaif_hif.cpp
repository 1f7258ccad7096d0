// DPMAIF lifecycle: probe and removal, software init and uninit, start on the handshake, stop, the modem
// states the ccmni layer forwards, and suspend and resume as a PM entity.
#include "ccci_hif_dpmaif.h"
#include "../ccmni.h"
#include "ipc_trace.h"
#include "ipc_upcalls.h"

namespace {

int pm_noop(zel_pci_dev_context*, void*) {
    return 0;
}

// Waits for a queued or running callback of the work item to end. WdfWorkItemFlush may be called
// at PASSIVE_LEVEL only, so above it nothing is waited for and the callback may still be running
// on return. A null item is accepted because teardown and stop also meet contexts whose items were
// not all created.
void flush_at_passive(WDFWORKITEM work) {
    if (!work)
        return;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        DbgPrint("workitem is not allowed in IRQL[%d]\n", KeGetCurrentIrql());
        return;
    }
    WdfWorkItemFlush(work);
}

// Each read is paced by a microsecond, so the bound is a second of time however fast the processor: a DPC
// still walking the rings is waited for instead of having them cleared under it.
void wait_idle(volatile LONG* in_use, const char* what, u32 queue) {
    u32 i = 0;
    while (ReadAcquire(in_use) != 0 && i < DPMAIF_POLL_LIMIT) {
        KeStallExecutionProcessor(1);
        i++;
    }
    // Running out of polls is traced and nothing more: the callers get no result and go on with
    // their stop.
    if (i == DPMAIF_POLL_LIMIT)
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "%s queue %u stays in use", what, queue);
}

// The buffers of a BAT ring's table, freed by its last user.
void drop_ring_user(dpmaif_bat_ring* ring) {
    // InterlockedDecrement returns the new count. With two users the first call leaves 1 and
    // returns, and the second reaches 0 and frees the buffers. A ring without a table has nothing
    // to free, and its count stays untouched.
    if (!ring->table || InterlockedDecrement(&ring->users) > 0)
        return;
    // The whole table is walked, not just the entries between the release and write indices,
    // because records keep their buffers when a reset sets the indices back to 0.
    for (u32 i = 0; i < ring->table_size; i++) {
        dpmaif_bat_entry_record& r = ring->table[i];
        if (!r.buffer)
            continue;
        if (ring->fragment) {
            kfree(r.buffer, DPMAIF_POOL_TAG);
        } else {
            // A normal entry holds an sk_buff that can still carry the fragments of its last
            // packet. They are separate allocations, so they are freed before it.
            auto* skb = static_cast<sk_buff*>(r.buffer);
            dpmaif_skb_drop_frags(skb);
            dev_kfree_skb(skb, DPMAIF_POOL_TAG);
        }
        r.buffer = nullptr;
    }
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "%s ring buffers freed", ring->fragment ? "fragment" : "normal");
}

// Must follow drop_ring_user: the table holds the pointers through which the ring's buffers are
// freed.
void free_ring_memory(dpmaif_bat_ring* ring) {
    if (ring->consumed)
        kfree(ring->consumed, DPMAIF_POOL_TAG);
    if (ring->table)
        kfree(ring->table, DPMAIF_POOL_TAG);
    ring->consumed = nullptr;
    ring->table = nullptr;
}

void end_push_thread(dpmaif_hif_context* ctx) {
    if (!ctx->push_thread)
        return;
    // The flag is set before the event, so that the thread woken by the event finds the request to
    // end.
    InterlockedExchange(&ctx->push_stop, 1);
    KeSetEvent(&ctx->push_event, 0, FALSE);
    if (ctx->push_thread_object) {
        // There is no timeout: this returns when the thread has exited, so it must not be called
        // from the push thread itself. The object reference taken in software init and the handle
        // are separate, and each is given back.
        KeWaitForSingleObject(ctx->push_thread_object, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(ctx->push_thread_object);
        ctx->push_thread_object = nullptr;
    }
    ZwClose(ctx->push_thread);
    ctx->push_thread = nullptr;
}

// Waiting for a running timer callback is allowed at PASSIVE_LEVEL only. At a higher level the
// timer is cancelled, but a callback already under way may outlast this call.
void stop_refill_retry(dpmaif_hif_context* ctx) {
    if (ctx->bat_retry_timer)
        WdfTimerStop(ctx->bat_retry_timer, KeGetCurrentIrql() == PASSIVE_LEVEL);
}

// Everything software init made; safe on a partly initialised context.
void release_all(dpmaif_hif_context* ctx) {
    // What runs on its own ends before what it uses: the push thread, the retry timer and the dump
    // and reload items go first, then the queues and rings, then the pool, and last the mask
    // locks.
    InterlockedExchange(&ctx->push_stop, 1);
    end_push_thread(ctx);
    stop_refill_retry(ctx);
    if (ctx->dump_work) {
        flush_at_passive(ctx->dump_work);
        WdfObjectDelete(ctx->dump_work);
        ctx->dump_work = nullptr;
    }
    if (ctx->bat_retry_timer) {
        WdfObjectDelete(ctx->bat_retry_timer);
        // Cleared before the reload item is flushed. A reload that comes up short asks for another
        // retry, and dpmaif_bat_refill_later does nothing once this pointer is null.
        ctx->bat_retry_timer = nullptr;
    }
    if (ctx->bat_reload_work) {
        flush_at_passive(ctx->bat_reload_work);
        WdfObjectDelete(ctx->bat_reload_work);
        ctx->bat_reload_work = nullptr;
    }
    for (u32 q = 0; q < DPMAIF_TXQ_NUM; q++)
        dpmaif_txq_uninit(&ctx->txq[q]);
    for (u32 q = 0; q < DPMAIF_RXQ_NUM; q++) {
        dpmaif_rx_queue* rxq = &ctx->rxq[q];
        dpmaif_rxq_uninit(rxq);
        // Null for a queue that software init did not get to, which then has no share in the rings
        // to give up. The normal and fragment rings are shared by the receive queues, so each
        // queue drops one use of both.
        if (rxq->bat) {
            drop_ring_user(rxq->bat);
            drop_ring_user(rxq->frag);
            rxq->bat = rxq->frag = nullptr;
        }
    }
    free_ring_memory(&ctx->bat);
    free_ring_memory(&ctx->frag);
    if (ctx->pool_refill_work) {
        // Flushed before the pool is emptied, since a refill still running would add buffers to
        // the list behind the loop below.
        flush_at_passive(ctx->pool_refill_work);
        WdfObjectDelete(ctx->pool_refill_work);
        ctx->pool_refill_work = nullptr;
    }
    // The lock also tells whether the pool was set up: software init creates it after initialising
    // the free list, so with a lock present the list can be walked.
    if (ctx->pool.lock) {
        for (;;) {
            WdfSpinLockAcquire(ctx->pool.lock);
            skb_pool_node* node = dpmaif_pool_dequeue(&ctx->pool);
            WdfSpinLockRelease(ctx->pool.lock);
            if (!node)
                break;
            dpmaif_skb_drop_frags(node->skb);
            dev_kfree_skb(node->skb, DPMAIF_POOL_TAG);
        }
        WdfObjectDelete(ctx->pool.lock);
        ctx->pool.lock = nullptr;
    }
    if (ctx->bat_mask_lock)
        WdfObjectDelete(ctx->bat_mask_lock);
    if (ctx->frag_mask_lock)
        WdfObjectDelete(ctx->frag_mask_lock);
    ctx->bat_mask_lock = ctx->frag_mask_lock = nullptr;
}

} // namespace

// Builds the context and leaves it stopped with its interrupts disabled. Returns 0, or a negative
// value after undoing everything and clearing instance->dpmaif again.
int dpmaif_hif_probe(u32 md_id, ccmni_instance* instance) {
    if (!instance) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no ccmni instance");
        return -1;
    }
    auto* ctx = static_cast<dpmaif_hif_context*>(kzalloc(sizeof(dpmaif_hif_context), 0, DPMAIF_POOL_TAG));
    if (!ctx) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no context");
        return -1;
    }
    // Stored before the setup is complete. Until the end of the probe `initialised` stays 0, and
    // start and stop refuse such a context.
    instance->dpmaif = ctx;
    ctx->initialised = 0;
    ctx->ccmni = instance;
    ctx->pcie = instance->owner;
    ctx->md_id = md_id;
    // Tests a single bit of the capability word: 15 (0xF) lacks 0x10 and gives 0, while 0x1F gives
    // 1.
    ctx->rx_mode = (static_cast<u32>(ccmni_get_capability(instance)) & CCMNI_CAP_RX_MODE) ? 1 : 0;
    // The flag lives outside the context, so a value raised under an earlier context would
    // otherwise carry over to this one.
    InterlockedExchange(&g_dpmaif_assert_flag, 0);
    // Stays -1 when the instance has no owner, which sends the probe down the failure path without
    // touching PM or interrupts.
    int r = -1;
    if (ctx->pcie) {
        ctx->window = {ctx->pcie->bar2_dev_base, ctx->pcie->bar2};
        drv_dpmaif_hw_set_base(&ctx->hw, &ctx->window);
        ctx->res_caller = 2;
        ctx->pm = {};
        InitializeListHead(&ctx->pm.link);
        ctx->pm.suspend = dpmaif_suspend;
        ctx->pm.suspend_late = pm_noop;
        ctx->pm.resume_early = pm_noop;
        ctx->pm.resume = dpmaif_resume;
        ctx->pm.id = 3;
        // Suspend and resume get their context back through this pointer, so the entity must be
        // unregistered before the context is freed.
        ctx->pm.data = ctx;
        if (zel_pci_pm_entity_register(ctx->pcie, &ctx->pm) < 0)
            DPMAIF_TRACE(TRACE_LEVEL_ERROR, "PM entity not registered");
        r = dpmaif_request_irq(ctx);
    }
    if (r >= 0) {
        InterlockedExchange(&ctx->irq_enabled, 1);
        // Interrupts stay off from here until dpmaif_hif_start has filled the rings and programmed
        // the hardware.
        dpmaif_disable_irq(ctx);
        r = dpmaif_sw_init(md_id, ctx);
    }
    if (r < 0) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "probe failed: %d", r);
        if (ctx->pcie) {
            // Interrupts and PM callbacks are cut off first, because both lead into the context
            // that is released and freed below.
            for (u32 q = 0; q < DPMAIF_RXQ_NUM; q++)
                zel_pci_set_vector_mask(ctx->pcie, ctx->irq[q].vector, 1);
            dpmaif_free_irq(ctx);
            zel_pci_pm_entity_unregister(ctx->pcie, &ctx->pm);
        }
        release_all(ctx);
        kfree(ctx, DPMAIF_POOL_TAG);
        instance->dpmaif = nullptr;
        return r;
    }
    // Set last. Removal also reads it, to decide between the full teardown and merely freeing the
    // context.
    ctx->initialised = 1;
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "probed");
    return 0;
}

// Stops at the first step that fails and returns a negative value without undoing the earlier
// ones. The caller must then run release_all, which copes with whatever part was made.
int dpmaif_sw_init(u32, dpmaif_hif_context* ctx) {
    if (!ctx) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no context");
        return -1;
    }
    if (dpmaif_bat_ring_init(ctx, &ctx->bat, 0) < 0 ||
        !NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &ctx->bat_mask_lock))) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "normal BAT");
        return -1;
    }
    if (dpmaif_bat_ring_init(ctx, &ctx->frag, 1) < 0 ||
        !NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &ctx->frag_mask_lock))) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "fragment BAT");
        return -1;
    }
    for (u32 q = 0; q < DPMAIF_RXQ_NUM; q++) {
        // Index and owner are set before the queue's init, which receives nothing but the queue
        // and has to reach the context through it.
        ctx->rxq[q].index = static_cast<u8>(q);
        ctx->rxq[q].owner = ctx;
        if (dpmaif_rxq_init(&ctx->rxq[q]) < 0)
            return -1;
    }
    for (u32 q = 0; q < DPMAIF_TXQ_NUM; q++) {
        ctx->txq[q].index = static_cast<u8>(q);
        ctx->txq[q].owner = ctx;
        if (dpmaif_txq_init(&ctx->txq[q]) < 0)
            return -1;
    }
    // Initialised before the thread is created, as the thread gets the context and may run at
    // once. A notification event stays signalled until it is reset.
    KeInitializeEvent(&ctx->push_event, NotificationEvent, FALSE);
    if (!NT_SUCCESS(win_create_thread(&ctx->push_thread, dpmaif_tx_hw_push_thread, ctx))) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no push thread");
        return -1;
    }
    if (!NT_SUCCESS(ObReferenceObjectByHandle(ctx->push_thread, SYNCHRONIZE, nullptr, KernelMode,
                                              &ctx->push_thread_object, nullptr)))
        ctx->push_thread_object = nullptr;
    ctx->pool_classes = 1;
    dpmaif_rx_buf_pool* pool = &ctx->pool;
    InitializeListHead(&pool->free_list);
    pool->count = 0;
    pool->buf_size = DPMAIF_BUF_SIZE;
    pool->miss_count = 0;
    // Divides a total of 29,884,416 bytes by the buffer size plus 64. With buffers of 1984 bytes
    // that would be 29,884,416 / 2048 = 14,592 buffers, and the refill work would then act once
    // fewer than 2918 (a fifth) are left.
    pool->max = 0x1C80000 / (pool->buf_size + 64);
    if (!NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &pool->lock)) ||
        !NT_SUCCESS(workitem_init(&ctx->pool_refill_work, dpmaif_pool_refill_work, ctx, 0))) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no pool lock or refill work item");
        return -1;
    }
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "pool of %u buffers of %u bytes", pool->max, pool->buf_size);
    // The refill routine clears this flag when it ends, so it is set here as for a queued run. The
    // routine is called directly to have the pool filled before init returns. Starting from 0
    // buffers it tries for `max`; allocations that fail are skipped, and init goes on with a
    // smaller pool.
    InterlockedExchange(&pool->refill_busy, 1);
    dpmaif_pool_refill_work(ctx->pool_refill_work);
    if (!NT_SUCCESS(workitem_init(&ctx->bat_reload_work, dpmaif_bat_reload_work, ctx, 0))) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no BAT reload work item");
        return -1;
    }
    if (!NT_SUCCESS(workitem_init(&ctx->dump_work, dpmaif_dump_work, ctx, 0))) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no dump work item");
        return -1;
    }
    // The timer comes last because its callback enqueues the reload work item, which must exist by
    // then.
    return dpmaif_bat_retry_init(ctx);
}

void dpmaif_sw_uninit(u32, dpmaif_hif_context* ctx) {
    if (!ctx) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no context");
        return;
    }
    const UCHAR terminate = 1;
    IpcShouldTerminateThreads(&terminate);
    // Every thread that reaches into the context has ended before it is torn down.
    release_all(ctx);
}

// Returns 0 when started, -1 when refused (no context, not initialised or already started), and 2
// when a BAT could not be filled. After a 2 the queues are inactive again and the state is
// unchanged, so start may be called again.
int dpmaif_hif_start(u32, dpmaif_hif_context* ctx) {
    if (!ctx || !ctx->initialised) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no context or not initialised");
        return -1;
    }
    if (ReadAcquire(&ctx->state) == DPMAIF_STATE_STARTED) {
        DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "already started");
        return -1;
    }
    dpmaif_hw_ring_params p = {};
    for (u32 q = 0; q < DPMAIF_RXQ_NUM; q++) {
        dpmaif_rx_queue* rxq = &ctx->rxq[q]; // its index is set once by software init: its threads read it
        // Must precede the fill: dpmaif_bat_wr_idx_add refuses an inactive queue with -8.
        InterlockedExchange(&rxq->active, 1);
        rxq->budget = static_cast<u16>(ctx->bat.count - 1);
        rxq->invalid_bid_count = 0;
        // Every receive queue is given the same normal and fragment ring; the PIT ring alone is
        // its own.
        p.bat_base[q] = ctx->bat.ring_dma;
        p.bat_count[q] = ctx->bat.count;
        p.pit_base[q] = rxq->pit_dma;
        p.pit_count[q] = rxq->pit_count;
        p.frag_base[q] = ctx->frag.ring_dma;
        p.frag_count[q] = ctx->frag.count;
    }
    // A mark left at 1 would make the reload count a freshly lent entry as consumed.
    RtlZeroMemory(ctx->bat.consumed, ctx->bat.count);
    // One entry stays empty, so that equal write and release indices mean an empty ring: with 8
    // entries 7 are filled, the write index becomes 7 and dpmaif_ring_free gives 0. The last
    // argument holds back the doorbell, as the hardware is not set up yet. A partial normal fill
    // returns 0 and is accepted; a partial fragment fill returns an error and is not.
    const bool normal = dpmaif_alloc_rx_buf(ctx, &ctx->bat, 0, ctx->bat.count - 1, 1, 1) == 0;
    if (!normal || dpmaif_alloc_rx_frag_buf(ctx, &ctx->frag, 0, ctx->frag.count - 1, 1, 1) != 0) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "%s BAT not filled", normal ? "fragment" : "normal");
        // Nothing was announced: the rings start empty again (their records keep the buffers filled), so
        // that the next start can fill them.
        for (u32 q = 0; q < DPMAIF_RXQ_NUM; q++)
            InterlockedExchange(&ctx->rxq[q].active, 0);
        // With 8 entries, a filled normal ring would keep its write index at 7, and the next
        // start's request for 7 would find no room and get -8. At index 0 the same request passes
        // and reuses the kept buffers.
        ctx->bat.wr_idx = ctx->bat.rel_idx = ctx->bat.hw_rd_snapshot = ctx->bat.dev_rd = 0;
        ctx->frag.wr_idx = ctx->frag.rel_idx = ctx->frag.hw_rd_snapshot = ctx->frag.dev_rd = 0;
        return 2;
    }
    // The transmit queues become active only after both BATs are filled, so the failure return
    // above has none to deactivate.
    for (u32 q = 0; q < DPMAIF_TXQ_NUM; q++) {
        p.drb_base[q] = ctx->txq[q].drb_dma;
        p.drb_count[q] = ctx->txq[q].count;
        InterlockedExchange(&ctx->txq[q].active, 1);
    }
    // The ring bases and sizes go in before the counts below, which refer to entries of those
    // rings.
    drv_dpmaif_hw_init(&ctx->hw, &p);
    // A partial fill is announced as what it is: the entries filled, never the whole ring.
    drv_dpmaif_dl_add_bat_cnt(&ctx->hw, 0, ctx->bat.wr_idx);
    drv_dpmaif_dl_add_frag_bat_cnt(&ctx->hw, 0, ctx->frag.wr_idx);
    // Status left from before is cleared ahead of enabling the interrupts, so that it does not
    // raise one at once.
    drv_dpmaif_clear_ul_int_status(&ctx->hw);
    drv_dpmaif_clear_dl_int_status(&ctx->hw);
    InterlockedExchange(&ctx->state, DPMAIF_STATE_STARTED);
    dpmaif_enable_irq(ctx);
    KeSetEvent(&ctx->push_event, 0, FALSE);
    // What a partial fill left out is made up once memory allows, traffic or not.
    if (dpmaif_ring_free(ctx->bat.wr_idx, ctx->bat.rel_idx, ctx->bat.count) != 0 ||
        dpmaif_ring_free(ctx->frag.wr_idx, ctx->frag.rel_idx, ctx->frag.count) != 0)
        dpmaif_bat_refill_later(ctx);
    return 0;
}

void dpmaif_tx_stop(u32, dpmaif_hif_context* ctx) {
    if (!ctx) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no context");
        return;
    }
    for (u32 q = 0; q < DPMAIF_TXQ_NUM; q++) {
        dpmaif_tx_queue* txq = &ctx->txq[q];
        if (txq->drb_lock) { // the tx-done timer moves the indices meanwhile
            WdfSpinLockAcquire(txq->drb_lock);
            const u32 w = txq->wr_idx, r = txq->hw_rd_idx, rel = txq->rel_idx;
            WdfSpinLockRelease(txq->drb_lock);
            DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "queue %u: write %u read %u release %u free %d", q, w, r,
                         rel, static_cast<int>(ReadAcquire(&txq->free_drb)));
        }
        // The order matters: were the in-use flag read first, a user could enter just after the
        // check and still find the queue active.
        InterlockedExchange(&txq->active, 0);
        KeMemoryBarrier();
        wait_idle(&txq->in_use, "TX", q);
    }
}

void dpmaif_rx_stop(u32, dpmaif_hif_context* ctx) {
    if (!ctx) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no context");
        return;
    }
    for (u32 q = 0; q < DPMAIF_RXQ_NUM; q++) {
        dpmaif_rx_queue* rxq = &ctx->rxq[q];
        // Cleared first, as for TX: a DPC that starts after the in-use flag was seen idle then finds the
        // queue inactive instead of walking the rings that the reset clears next.
        InterlockedExchange(&rxq->active, 0);
        KeMemoryBarrier();
        // Above PASSIVE_LEVEL this does not wait, and the in-use poll that follows is the
        // remaining wait.
        flush_at_passive(rxq->work);
        wait_idle(&rxq->in_use, "RX", q);
    }
}

// Expects the transmit queues to be stopped. It gives back the packets still held, then returns
// rings, tables and indices to their empty state.
int dpmaif_txq_reset(dpmaif_hif_context* ctx) {
    if (!ctx) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no context");
        return -1;
    }
    for (u32 q = 0; q < DPMAIF_TXQ_NUM; q++) {
        dpmaif_tx_queue* txq = &ctx->txq[q];
        if (!txq->drb)
            continue;
        InterlockedExchange(&txq->active, 0);
        // Stopped before the table is walked, because the timer moves the indices and would work
        // on the same records.
        WdfTimerStop(txq->done_timer, KeGetCurrentIrql() == PASSIVE_LEVEL);
        DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "queue %u reset", q);
        for (u32 i = 0; i < txq->count; i++) {
            dpmaif_drb_buf_record& r = txq->table[i];
            // Completed in a reset too: the transmit queue leaves the packets the library holds to it, and
            // nothing else would give them back.
            if (r.skb && (r.flags & DRB_REC_LAST)) {
                // A packet can span several records, and the one flagged as last completes it, so
                // it is given back once. The link is cut so that the completion covers this packet
                // alone and not others chained behind it.
                r.skb->chain_next = nullptr;
                WwanTx_IndicateCompletions(r.skb);
            }
            r.skb = nullptr;
        }
        RtlZeroMemory(txq->drb, sizeof(dpmaif_drb_entry) * txq->count);
        RtlZeroMemory(txq->table, sizeof(dpmaif_drb_buf_record) * txq->count);
        WdfSpinLockAcquire(txq->drb_lock);
        // Indices and free count change in one lock hold, since they describe the same state: all
        // three at 0 means that the full count is free.
        txq->wr_idx = txq->hw_rd_idx = txq->rel_idx = 0;
        txq->free_drb = static_cast<LONG>(txq->count);
        WdfSpinLockRelease(txq->drb_lock);
    }
    return 0;
}

// Expects the queue to be idle. Returns -1 when the PIT or BAT was not set up. The BAT rings are
// shared, so with several queues each reset clears them again, to the same result.
int dpmaif_rxq_reset(dpmaif_rx_queue* rxq) {
    if (!rxq->pit || !rxq->bat || !rxq->bat->ring)
        return -1;
    flush_at_passive(rxq->work);
    InterlockedExchange(&rxq->active, 0);
    // A difference means the device wrote entries that were not processed. The count traced below
    // wraps: with 8 entries, read 6 and write 2 give (2 + 8 - 6) % 8 = 4.
    const u32 w = ReadULongNoFence(&rxq->hw_wr_snapshot);
    if (w != rxq->rd_idx)
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: %u entries pending (read %u write %u)", rxq->index,
                     (w + rxq->pit_count - rxq->rd_idx) % rxq->pit_count, rxq->rd_idx, w);
    RtlZeroMemory(rxq->pit, sizeof(dpmaif_pit_entry) * rxq->pit_count);
    // Clears the addresses the device sees but not the buffer table: the next fill finds the
    // buffers there and writes their addresses again instead of allocating.
    RtlZeroMemory(rxq->bat->ring, 8ull * rxq->bat->count);
    RtlZeroMemory(rxq->bat->consumed, rxq->bat->count);
    // A packet in progress at the stop goes back to the pool, not into the next start's first packet.
    if (rxq->pkt.skb) {
        dpmaif_skb_drop_frags(rxq->pkt.skb);
        skb_free_chain_to_pool(rxq->pkt.skb);
    }
    RtlZeroMemory(&rxq->pkt, sizeof rxq->pkt);
    WriteULongNoFence(&rxq->rd_idx, 0);
    WriteULongNoFence(&rxq->rel_idx, 0);
    WriteULongNoFence(&rxq->hw_wr_snapshot, 0);
    WriteULongNoFence(&rxq->expected_seq, 0);
    WriteULongNoFence(&rxq->walked, 0);
    rxq->seq_fail_count = 0;
    // The device read index must go back together with the release index: with release at 0 and a
    // leftover 5, device_read would take entries 0 to 4 as already read.
    rxq->bat->wr_idx = rxq->bat->hw_rd_snapshot = rxq->bat->rel_idx = rxq->bat->dev_rd = 0;
    rxq->frag->wr_idx = rxq->frag->hw_rd_snapshot = rxq->frag->rel_idx = rxq->frag->dev_rd = 0;
    // The fragment indices start again at 0: marks left from before would release entries the device owns.
    if (rxq->frag->consumed)
        RtlZeroMemory(rxq->frag->consumed, rxq->frag->count);
    return 0;
}

// Quiets everything that touches the rings before it resets them. Returns 0, or -1 when not
// initialised or already stopped.
int dpmaif_hif_stop(u32 md_id, dpmaif_hif_context* ctx) {
    if (!ctx || !ctx->initialised) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no context or not initialised");
        return -1;
    }
    if (ReadAcquire(&ctx->state) == DPMAIF_STATE_STOPPED) {
        DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "already stopped");
        return -1;
    }
    dpmaif_disable_irq(ctx);
    // Set before the retry timer is stopped. A reload still running may start that timer again,
    // and its callback then finds the state stopped and enqueues nothing.
    InterlockedExchange(&ctx->state, DPMAIF_STATE_STOPPED);
    dpmaif_tx_stop(md_id, ctx);
    dpmaif_rx_stop(md_id, ctx);
    stop_refill_retry(ctx);
    flush_at_passive(ctx->dump_work);
    // Has to be over before the resets, because the reload moves the same indices and writes the
    // same ring entries that they clear.
    flush_at_passive(ctx->bat_reload_work);
    dpmaif_txq_reset(ctx);
    for (u32 q = 0; q < DPMAIF_RXQ_NUM; q++)
        dpmaif_rxq_reset(&ctx->rxq[q]);
    KeSetEvent(&ctx->push_event, 0, FALSE); // the push thread gives back the runs still queued
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "stopped");
    return 0;
}

// Passes on the result of the start or stop, including a start's 2. States without a case of their
// own are traced and answered with 0.
int dpmaif_md_state_notify(u32 md_id, dpmaif_hif_context* ctx, int md_state) {
    if (!ctx) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no context");
        return -1;
    }
    int r = 0;
    switch (md_state) {
    case 2:
        r = dpmaif_hif_start(md_id, ctx);
        break;
    case 5:
        // Dumped first, because the stop zeroes the rings and indices the dump would show.
        dpmaif_hif_dump_status(ctx, 4, -1);
        // The UL engine stops before the stop completes the packets its DRBs still point at.
        drv_dpmaif_ul_stop(&ctx->hw);
        r = dpmaif_hif_stop(md_id, ctx);
        break;
    case 7:
        DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "waiting for stop");
        // Halts both engines and no more: queues, state and held packets stay as they are until a
        // stop, which state 8 brings.
        drv_dpmaif_ul_stop(&ctx->hw);
        drv_dpmaif_dl_stop(&ctx->hw);
        break;
    case 8:
        r = dpmaif_hif_stop(md_id, ctx);
        break;
    default:
        break;
    }
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "md state %d: %d", md_state, r);
    return r;
}

// Unlike a stop, this resets nothing and leaves the state as it was: rings, indices and buffers
// stay in place, so resume can go on from them.
int dpmaif_suspend(zel_pci_dev_context*, void* data) {
    auto* ctx = static_cast<dpmaif_hif_context*>(data);
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "suspend");
    if (!ctx)
        return 0;
    // New transmit work is shut out before the engines halt; the receive queues are waited for
    // last, with their interrupts already off.
    dpmaif_tx_stop(ctx->md_id, ctx);
    drv_dpmaif_ul_stop(&ctx->hw);
    drv_dpmaif_dl_stop(&ctx->hw);
    dpmaif_disable_irq(ctx);
    dpmaif_rx_stop(ctx->md_id, ctx);
    return 0;
}

int dpmaif_resume(zel_pci_dev_context*, void* data) {
    auto* ctx = static_cast<dpmaif_hif_context*>(data);
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "resume");
    if (!ctx) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no context");
        return 0;
    }
    for (u32 q = 0; q < DPMAIF_TXQ_NUM; q++) {
        dpmaif_tx_queue* txq = &ctx->txq[q];
        DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "TX queue %u: write %u read %u release %u free %d", q,
                     txq->wr_idx, txq->hw_rd_idx, txq->rel_idx, static_cast<int>(txq->free_drb));
        InterlockedExchange(&txq->active, 1);
    }
    for (u32 q = 0; q < DPMAIF_RXQ_NUM; q++) {
        dpmaif_rx_queue* rxq = &ctx->rxq[q];
        DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "RX queue %u: read %u write %u release %u", q,
                     ReadULongNoFence(&rxq->rd_idx), ReadULongNoFence(&rxq->hw_wr_snapshot),
                     ReadULongNoFence(&rxq->rel_idx));
        InterlockedExchange(&rxq->active, 1);
    }
    // Set after the queues are active again, so that the woken push thread finds them so.
    KeSetEvent(&ctx->push_event, 0, FALSE);
    return 0;
}

int dpmaif_pm_unregister(dpmaif_hif_context* ctx) {
    if (!ctx)
        return -1;
    const int r = zel_pci_pm_entity_unregister(ctx->pcie, &ctx->pm);
    if (r < 0)
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "PM entity unregister: %d", r);
    return r;
}

// Empties the queue one packet at a time and frees each. A queue without a lock is taken as not
// set up and is left alone.
void dpmaif_free_queued_skbs(sk_buff_head* queue) {
    if (!queue->lock)
        return;
    for (sk_buff* skb = skb_dequeue(queue); skb; skb = skb_dequeue(queue))
        free_contiguous_skb(skb, DPMAIF_POOL_TAG);
}

void dpmaif_hif_remove(u32 md_id, ccmni_instance* instance) {
    // A failed probe has cleared this pointer already, so a removal after one ends here.
    dpmaif_hif_context* ctx = instance ? instance->dpmaif : nullptr;
    if (!ctx) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no instance or context");
        return;
    }
    if (ctx->initialised) {
        // The result is not checked: -1 for a context already stopped is no reason to keep it.
        dpmaif_hif_stop(md_id, ctx);
        // From here PM can no longer call suspend or resume with the context that is about to be
        // freed.
        dpmaif_pm_unregister(ctx);
        dpmaif_disable_irq(ctx);
        dpmaif_free_irq(ctx);
        // An interrupt DPC that was already decoding for this context has left it before it goes.
        KeFlushQueuedDpcs();
        dpmaif_sw_uninit(md_id, ctx);
        ctx->initialised = 0;
    }
    kfree(ctx, DPMAIF_POOL_TAG);
    instance->dpmaif = nullptr;
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "removed");
}
