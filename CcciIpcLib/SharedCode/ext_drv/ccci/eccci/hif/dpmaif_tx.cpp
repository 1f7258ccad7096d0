// DPMAIF transmit path: runs queued per TX queue, the push thread that turns them into DRBs and rings the
// UL doorbell, the tx-done timer that releases consumed DRBs and completes the sent packets, and the stall
// watch.
#include <cstddef>

#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "ccci_hif_dpmaif.h"
#include "../ccmni.h"
#include "ipc_trace.h"
#include "ipc_upcalls.h"

static_assert(offsetof(sk_buff, flags) - offsetof(sk_buff, ip_summed) >= sizeof(dpmaif_tx_packet_record));
static_assert(offsetof(sk_buff, ip_summed) % alignof(dpmaif_tx_packet_record) == 0);

namespace {

// Queues the push thread serves; the ccmni layer sends on these only.
constexpr u32 kServedQueues = 2;
constexpr u64 kStallTicks = 100000000; // 10 s in 100-ns units
constexpr u32 kStallVisits = 1000000;

const char kWarmReset[] = "WARM_RESET";
constexpr LONGLONG kNoRoomRetryMs = 10;
constexpr LONGLONG kResetRetryMs = 100;

dpmaif_tx_packet_record* record_of(sk_buff* skb) {
    return reinterpret_cast<dpmaif_tx_packet_record*>(&skb->ip_summed);
}

void warm_reset() {
    IpcNetlinkIndicate(kWarmReset, sizeof kWarmReset);
}

u32 ring_distance(u32 from, u32 to, u32 count) {
    return to >= from ? to - from : to + count - from;
}

// Takes a queued run off its list; its first packet's receive fields are its own again.
sk_buff* unlink_run(dpmaif_tx_queue* txq, dpmaif_tx_packet_record* rec) {
    sk_buff* skb = rec->skb;
    WdfSpinLockAcquire(txq->list_lock);
    RemoveEntryList(&rec->link);
    txq->queued--;
    WdfSpinLockRelease(txq->list_lock);
    RtlZeroMemory(rec, sizeof *rec);
    return skb;
}

// The cache lines of an sk_buff that the fill reads.
void prefetch_lines(const sk_buff* skb) {
    const auto* b = reinterpret_cast<const char*>(skb);
    __builtin_prefetch(b);
    __builtin_prefetch(b + offsetof(sk_buff, data));
    __builtin_prefetch(b + offsetof(sk_buff, chain_next));
    __builtin_prefetch(b + offsetof(sk_buff, tx_slot));
}

void write_drb(dpmaif_tx_queue* txq, u32 idx, u32 dw0, u32 dw1, u32 dw2) {
    dpmaif_drb_entry* d = &txq->drb[idx];
    d->dw1 = dw1;
    d->dw2 = dw2;
    d->dw3 = 0;
    d->dw0 = dw0;
}

bool stalled(dpmaif_hif_context* ctx, dpmaif_tx_queue* txq) {
    dpmaif_stall_record& s = ctx->stall;
    WdfSpinLockAcquire(txq->drb_lock); // the tx-done timer moves the read index
    const u16 r = txq->hw_rd_idx;
    const u16 w = txq->wr_idx;
    WdfSpinLockRelease(txq->drb_lock);
    if (r != s.last_rd) {
        s.last_rd = r;
        s.visits = 0;
        return false;
    }
    LARGE_INTEGER now;
    KeQueryTickCount(&now);
    if (s.visits == 0) {
        s.wr_at_first = w;
        s.visits = 1;
        s.start_tick = static_cast<u64>(now.QuadPart);
    } else {
        const u32 c = s.visits++;
        if (c >= kStallVisits)
            return true;
    }
    if (w == s.wr_at_first)
        return false;
    const u64 elapsed = (static_cast<u64>(now.QuadPart) - s.start_tick) * KeQueryTimeIncrement();
    return elapsed >= kStallTicks;
}

// Picks the next served queue with packets, alternating 1 and 0; -1 when none can be pushed now.
int choose_queue(dpmaif_hif_context* ctx) {
    for (u32 tries = 0; tries < kServedQueues; tries++) {
        const u32 q = (ctx->alternation % 2 == 0) ? 1 : 0;
        dpmaif_tx_queue* txq = &ctx->txq[q];
        if (!ReadAcquire(&txq->active))
            return -1;
        ctx->alternation++;
        WdfSpinLockAcquire(txq->list_lock);
        const bool empty = IsListEmpty(&txq->list);
        WdfSpinLockRelease(txq->list_lock);
        if (!empty)
            return static_cast<int>(q);
    }
    return -1;
}

bool any_pushable(dpmaif_hif_context* ctx) {
    for (u32 q = 0; q < kServedQueues; q++) {
        dpmaif_tx_queue* txq = &ctx->txq[q];
        WdfSpinLockAcquire(txq->list_lock);
        const bool ready = ReadAcquire(&txq->active) && !IsListEmpty(&txq->list);
        WdfSpinLockRelease(txq->list_lock);
        if (ready)
            return true;
    }
    return false;
}

// Completes every run still queued on a queue, unsent; how many.
u32 complete_queued(dpmaif_tx_queue* txq) {
    u32 n = 0;
    while (txq->list_lock) {
        WdfSpinLockAcquire(txq->list_lock);
        dpmaif_tx_packet_record* rec =
            IsListEmpty(&txq->list) ? nullptr
                                    : CONTAINING_RECORD(txq->list.Flink, dpmaif_tx_packet_record, link);
        WdfSpinLockRelease(txq->list_lock);
        if (!rec)
            break;
        WwanTx_IndicateCompletions(unlink_run(txq, rec));
        n++;
    }
    return n;
}

// A stopped engine pushes nothing until its next start, and its stop gave back what its rings held: the
// runs still queued, and those sent since, go back too (the transmit queue above returns packets in ring
// order, so one held run would hold back every later packet). Only the push thread takes runs off a list
// while the engine lives.
void complete_queued_runs(dpmaif_hif_context* ctx) {
    u32 n = 0;
    for (u32 q = 0; q < DPMAIF_TXQ_NUM; q++)
        n += complete_queued(&ctx->txq[q]);
    if (n != 0)
        DPMAIF_TRACE(TRACE_LEVEL_WARNING, "stopped: %u queued runs completed unsent", n);
}

bool all_waiting_lack_room(dpmaif_hif_context* ctx) {
    for (u32 q = 0; q < kServedQueues; q++) {
        dpmaif_tx_queue* txq = &ctx->txq[q];
        WdfSpinLockAcquire(txq->list_lock);
        const bool waiting = !IsListEmpty(&txq->list);
        WdfSpinLockRelease(txq->list_lock);
        if (waiting && !ReadAcquire(&txq->no_room))
            return false;
    }
    return true;
}

} // namespace

void dpmaif_set_drb_skb_record(dpmaif_hif_context* ctx, u8 queue, u32 idx, sk_buff* skb, bool msg, bool frag,
                               bool last, u64 phys, u32 len) {
    dpmaif_tx_queue* txq = &ctx->txq[queue];
    dpmaif_drb_buf_record& r = txq->table[idx];
    r = {skb, phys, static_cast<u16>(len),
         static_cast<u16>((idx & 0x1FFF) | (msg ? DRB_REC_MSG : 0) | (frag ? DRB_REC_FRAG : 0) |
                          (last ? DRB_REC_LAST : 0))};
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "queue %u DRB %u: packet %p flags 0x%04x length %u", queue, idx,
                 skb, r.flags, len);
}

u32 dpmaif_txq_avail_drb_cnt(dpmaif_tx_queue* txq) {
    WdfSpinLockAcquire(txq->drb_lock);
    const u32 n = dpmaif_ring_free(txq->wr_idx, txq->rel_idx, txq->count);
    WdfSpinLockRelease(txq->drb_lock);
    return n;
}

int dpmaif_tx_send_skb(u32, dpmaif_hif_context* ctx, u32 queue, sk_buff* skb, u32, IPC_NET_TX_CONTEXT* tx) {
    if (!ctx) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no context");
        dpmaif_dump_and_log(nullptr, DPMAIF_SOURCE_FILE, __func__, __LINE__);
        if (tx)
            tx->refused = skb;
        return DPMAIF_ERR_NO_CONTEXT;
    }
    // Only the served queues are ever pushed: a run on another queue would never complete.
    if (queue >= kServedQueues || !skb || !tx) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u (%u served), packet %p, record %p", queue, kServedQueues,
                     skb, tx);
        if (queue >= DPMAIF_TXQ_NUM)
            dpmaif_dump_and_log(ctx, DPMAIF_SOURCE_FILE, __func__, __LINE__);
        if (tx)
            tx->refused = skb;
        return DPMAIF_ERR_QUEUE;
    }
    dpmaif_tx_queue* txq = &ctx->txq[queue];
    const u32 needed = tx->run_frags + 2 * tx->run_packets;
    const u32 k = static_cast<u32>(InterlockedIncrement(&txq->send_count) - 1);
    const u32 room = k % 5 == 0 ? dpmaif_txq_avail_drb_cnt(txq) : 1;
    WdfSpinLockAcquire(txq->list_lock);
    if (txq->queued < txq->max_queued && room != 0) {
        dpmaif_tx_packet_record* rec = record_of(skb);
        InitializeListHead(&rec->link);
        rec->queue = queue;
        rec->needed = needed;
        rec->skb = skb;
        rec->tx_ctx = *tx;
        InsertTailList(&txq->list, &rec->link);
        txq->queued++;
        WdfSpinLockRelease(txq->list_lock);
        KeSetEvent(&ctx->push_event, 0, FALSE);
        return 0;
    }
    WdfSpinLockRelease(txq->list_lock);
    if (ctx->ccmni && (static_cast<u32>(ccmni_get_capability(ctx->ccmni)) & CCMNI_CAP_TRACE_HOOK))
        dpmaif_queue_trace_hook(ctx, 3, 1, queue);
    DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u full: packet %p chain %d packets %u", queue, skb,
                 skb->chain_next != nullptr, tx->run_packets);
    tx->refused = skb;
    KeSetEvent(&ctx->push_event, 0, FALSE);
    return -EBUSY;
}

int dpmaif_tx_fill_drb(dpmaif_hif_context* ctx, dpmaif_tx_packet_record* rec, IPC_NET_TX_CONTEXT* copy) {
    if (!rec->skb) {
        copy->refused = nullptr;
        return DPMAIF_ERR_NO_CONTEXT;
    }
    if (rec->queue >= DPMAIF_TXQ_NUM) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u", rec->queue);
        return DPMAIF_ERR_QUEUE;
    }
    dpmaif_tx_queue* txq = &ctx->txq[rec->queue];
    InterlockedIncrement(&txq->in_use); // a count: senders run on several threads
    KeMemoryBarrier();
    int result = 0;
    if (!ReadAcquire(&txq->active) || ReadAcquire(&ctx->state) != DPMAIF_STATE_STARTED) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u not active or context not started", rec->queue);
        result = DPMAIF_ERR_STOPPED;
    } else {
        // The push thread is the only writer of DRBs and of the write index: the run's DRBs and records go
        // in beyond the write index, which moves past them all at once. The device reads none of them before
        // the doorbell, and the release, reading the records of DRBs the device has read, takes the lock
        // after the write index moved.
        WdfSpinLockAcquire(txq->drb_lock);
        u32 m = txq->wr_idx;
        WdfSpinLockRelease(txq->drb_lock);
        for (sk_buff* p = rec->skb; p; p = p->chain_next) {
            // The lines read of the next packet, and then of what it points at, are asked for a packet
            // ahead: the packets of a run come cold.
            sk_buff* next = p->chain_next;
            __builtin_prefetch(p->tx_slot);
            if (next)
                prefetch_lines(next);
            const u32 n = p->nr_frags;
            if (n)
                DPMAIF_TRACE(TRACE_LEVEL_ERROR, "packet %p has %u fragments", p, n);
            const u8 channel = p->data[0];
            skb_pull(p, DPMAIF_CCMNI_HEADER);
            p->flags |= SKB_FLAG_HEADER_PULLED;
            write_drb(txq, m, 1u | 4u | (p->len << 16), (static_cast<u32>(channel) << 16) | (1u << 29), 0);
            dpmaif_set_drb_skb_record(ctx, txq->index, m, p, true, false, false, 0, 0);
            if (next) {
                __builtin_prefetch(next->data);
                __builtin_prefetch(next->tx_slot);
            }
            for (u32 j = 0; j <= n; j++) {
                m = (m + 1) % txq->count;
                const u8* data =
                    j == 0 ? p->data : static_cast<u8*>(p->frags[j - 1].page) + p->frags[j - 1].page_offset;
                const u32 len = j == 0 ? skb_headlen(p) : p->frags[j - 1].size;
                // A NetAdapter packet's buffer is already mapped: its slot holds the logical address.
                u64 phys = j == 0 ? WwanTx_DataLogicalAddress(p, data, len) : 0;
                if (phys == 0)
                    phys = static_cast<u64>(MmGetPhysicalAddress(const_cast<u8*>(data)).QuadPart);
                write_drb(txq, m, (j < n ? 4u : 0u) | (len << 16), static_cast<u32>(phys),
                          static_cast<u32>(phys >> 32));
                dpmaif_set_drb_skb_record(ctx, txq->index, m, p, false, j > 0, j == n, phys, len);
            }
            m = (m + 1) % txq->count;
        }
        WdfSpinLockAcquire(txq->drb_lock);
        txq->wr_idx = static_cast<u16>(m);
        WdfSpinLockRelease(txq->drb_lock);
        InterlockedExchangeAdd(&txq->free_drb, -static_cast<LONG>(rec->needed));
    }
    InterlockedDecrement(&txq->in_use);
    if (result < 0) {
        copy->refused = rec->skb;
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "fill of %p: %d", rec->skb, result);
    }
    return result;
}

int dpmaif_tx_push_queue(dpmaif_tx_queue* txq) {
    dpmaif_hif_context* ctx = txq->owner;
    u32 room = dpmaif_txq_avail_drb_cnt(txq);
    int result = 0;
    int rc = -11;
    for (u32 t = 0; t < 5; t++) {
        WdfSpinLockAcquire(txq->list_lock);
        dpmaif_tx_packet_record* rec =
            IsListEmpty(&txq->list) ? nullptr
                                    : CONTAINING_RECORD(txq->list.Flink, dpmaif_tx_packet_record, link);
        WdfSpinLockRelease(txq->list_lock);
        if (!rec) {
            rc = 0;
            break;
        }
        if (room < rec->needed) {
            room = dpmaif_txq_avail_drb_cnt(txq);
            rc = -11;
            continue;
        }
        const u32 needed = rec->needed;
        rc = dpmaif_tx_fill_drb(ctx, rec, &rec->tx_ctx);
        sk_buff* run = unlink_run(txq, rec);
        if (rc < 0) {
            // Nothing of the run reached the ring: every packet of it is completed, none is left behind.
            DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "queue %u: run %p completed unsent: %d", txq->index, run,
                         rc);
            WwanTx_IndicateCompletions(run);
            break;
        }
        room -= needed;
        result += static_cast<int>(needed);
    }
    if (result <= 0) {
        if (rc == -11)
            InterlockedExchange(&txq->no_room, 1);
        return rc;
    }
    InterlockedExchange(&txq->no_room, 0);
    return result;
}

// Waits for the next send, resume or release, or for `ms` (0: without time-out).
static void wait_push(dpmaif_hif_context* ctx, LONGLONG ms) {
    if (ms == 0) {
        win_wait_interruptible(&ctx->push_event);
        return;
    }
    LARGE_INTEGER due;
    due.QuadPart = -ms * 10000;
    KeWaitForSingleObject(&ctx->push_event, Executive, KernelMode, FALSE, &due);
    KeClearEvent(&ctx->push_event);
}

VOID dpmaif_tx_hw_push_thread(PVOID context) {
    auto* ctx = static_cast<dpmaif_hif_context*>(context);
    KeSetBasePriorityThread(KeGetCurrentThread(), 16);
    KeSetPriorityThread(KeGetCurrentThread(), 16);
    LONGLONG backoff = 0; // a busy period that could not go on waits this long before the next
    for (;;) {
        if (ReadAcquire(&ctx->state) == DPMAIF_STATE_STOPPED)
            complete_queued_runs(ctx);
        // After a doorbell failure nothing more is pushed: the rings would only fill with DRBs the device is
        // never told of. The thread waits for its end (the reset that the failure asked for).
        if (backoff || ctx->doorbell_failed || !any_pushable(ctx) ||
            ReadAcquire(&ctx->state) != DPMAIF_STATE_STARTED)
            wait_push(ctx, ctx->doorbell_failed ? 0 : backoff);
        backoff = 0;
        if (IpcShouldTerminateThreads(nullptr) || ReadAcquire(&ctx->push_stop)) {
            DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "push thread ends");
            break;
        }
        if (ctx->doorbell_failed || !any_pushable(ctx) || ReadAcquire(&ctx->state) != DPMAIF_STATE_STARTED)
            continue;
        __zel_dev_pci_resource_lock(ctx->pcie, static_cast<ULONG>(ctx->res_caller));
        bool first = true;
        ctx->alternation = 0;
        while (any_pushable(ctx) && !IpcShouldTerminateThreads(nullptr) && !ReadAcquire(&ctx->push_stop) &&
               ReadAcquire(&ctx->state) == DPMAIF_STATE_STARTED && !ctx->doorbell_failed) {
            const int q = choose_queue(ctx);
            // No served queue can take a push now (inactive or empty): wait for the next send or resume
            // instead of spinning with the device held awake.
            if (q < 0)
                break;
            // A reset is on its way: the device is let go and the thread looks again later, so that a reset
            // that does not come leaves transmit working rather than without its thread.
            if (IpcIsResetInProgress()) {
                DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "reset in progress: push deferred");
                backoff = kResetRetryMs;
                break;
            }
            dpmaif_tx_queue* txq = &ctx->txq[q];
            if (stalled(ctx, txq)) {
                DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %d stalled: %u visits, write %u", q, ctx->stall.visits,
                             ctx->stall.wr_at_first);
                warm_reset();
            }
            const int k = dpmaif_tx_push_queue(txq);
            if (k > 0) {
                if (first)
                    zel_dev_pci_resource_wait(ctx->pcie, static_cast<ULONG>(ctx->res_caller));
                const int r =
                    drv_dpmaif_ul_add_drb_cnt(&ctx->hw, static_cast<u8>(q), 4u * static_cast<u32>(k));
                if (r < 0) {
                    DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %d doorbell of %d DRBs: %d", q, k, r);
                    if (ccci_fsm_get_md_state(0) == CCCI_MD_STATE_READY)
                        dpmaif_dump_and_log(ctx, DPMAIF_SOURCE_FILE, "dpmaif_tx_hw_push_thread", __LINE__);
                    ctx->doorbell_failed = 1;
                    warm_reset();
                }
            } else {
                DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "queue %d push %d", q, k);
                // Every waiting queue lacks ring room: the device is let go until a release makes room
                // (it wakes the thread) instead of being polled with the device held awake.
                if (all_waiting_lack_room(ctx)) {
                    backoff = kNoRoomRetryMs;
                    break;
                }
            }
            first = false;
        }
        zel_dev_pci_resource_release(ctx->pcie, static_cast<ULONG>(ctx->res_caller));
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

u32 dpmaif_txq_update_drb_rd_idx(dpmaif_hif_context* ctx, u8 q) {
    dpmaif_tx_queue* txq = &ctx->txq[q];
    if (!ReadAcquire(&txq->active))
        return 0;
    const u32 v = drv_dpmaif_ul_get_drb_rd_idx(&ctx->hw, q);
    if (v == DPMAIF_DRB_RD_LINK_DOWN) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: link down", q);
        return DPMAIF_DRB_RD_LINK_DOWN;
    }
    const u32 next = v / 4;
    if (next >= txq->count) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: read index %u beyond %u", q, next, txq->count);
        return 0;
    }
    WdfSpinLockAcquire(txq->drb_lock);
    const u32 old = txq->hw_rd_idx;
    const u32 count = ring_distance(old, next, txq->count);
    // The device cannot have read DRBs the host has not written.
    const u32 outstanding = ring_distance(old, txq->wr_idx, txq->count);
    if (count > outstanding) {
        WdfSpinLockRelease(txq->drb_lock);
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: read index %u past write %u (from %u)", q, next,
                     txq->wr_idx, old);
        return 0;
    }
    txq->hw_rd_idx = static_cast<u16>(next);
    WdfSpinLockRelease(txq->drb_lock);
    return count;
}

namespace {

// Moves the release index past `released` DRBs from `start` and gives them back to the free count, in one
// lock hold for the whole release; the trace hook then sees each DRB's free count in turn.
void publish_released(dpmaif_hif_context* ctx, dpmaif_tx_queue* txq, u8 q, u32 start, u32 released) {
    if (released == 0)
        return;
    const u32 n = txq->count;
    WdfSpinLockAcquire(txq->drb_lock);
    txq->rel_idx = static_cast<u16>((start + released) % n);
    const LONG free_after =
        InterlockedExchangeAdd(&txq->free_drb, static_cast<LONG>(released)) + static_cast<LONG>(released);
    WdfSpinLockRelease(txq->drb_lock);
    if (!ctx->ccmni || !(static_cast<u32>(ccmni_get_capability(ctx->ccmni)) & CCMNI_CAP_TRACE_HOOK))
        return;
    for (u32 i = 0; i < released; i++)
        if (free_after - static_cast<LONG>(released - 1 - i) > static_cast<LONG>(n / 8))
            dpmaif_queue_trace_hook(ctx, 2, 1, q);
}

} // namespace

u32 dpmaif_release_tx_buffer(dpmaif_hif_context* ctx, u8 q, u32 count) {
    if (count == 0)
        return 0;
    dpmaif_tx_queue* txq = &ctx->txq[q];
    WdfSpinLockAcquire(txq->drb_lock);
    const u32 n = txq->count;
    const u32 start = txq->rel_idx;
    WdfSpinLockRelease(txq->drb_lock);
    u32 e = start;
    sk_buff* head = nullptr;
    sk_buff* tail = nullptr;
    u32 released = 0;
    bool inside = false; // the last DRB released is not its packet's last
    for (; released < count; released++) {
        // What a DRB is comes from the host's own record: the device can write the ring.
        const dpmaif_drb_buf_record& rec = txq->table[e];
        inside = !(rec.flags & DRB_REC_LAST);
        if (!(rec.flags & DRB_REC_MSG)) {
            if (rec.flags & DRB_REC_LAST) {
                sk_buff* skb = rec.skb;
                if (!skb) {
                    DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: last DRB %u without packet", q, e);
                    dpmaif_dump_and_log(ctx, DPMAIF_SOURCE_FILE, __func__, __LINE__);
                    publish_released(ctx, txq, q, start, released);
                    if (head)
                        WwanTx_IndicateCompletions(head);
                    return 0;
                }
                skb->chain_next = nullptr;
                if (tail)
                    tail->chain_next = skb;
                else
                    head = skb;
                tail = skb;
            }
            txq->table[e].skb = nullptr;
        }
        e = (e + 1) % n;
    }
    publish_released(ctx, txq, q, start, released);
    if (inside)
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: release ends inside a packet", q);
    if (head)
        WwanTx_IndicateCompletions(head);
    if (released && ReadAcquire(&txq->no_room))
        KeSetEvent(&ctx->push_event, 0, FALSE); // the push thread waits for room
    return released;
}

int dpmaif_tx_release_done(dpmaif_hif_context* ctx, u8 q, u32 budget) {
    const u32 c = dpmaif_txq_update_drb_rd_idx(ctx, q);
    if (c == DPMAIF_DRB_RD_LINK_DOWN) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: link lost", q);
        return 3;
    }
    dpmaif_tx_queue* txq = &ctx->txq[q];
    WdfSpinLockAcquire(txq->drb_lock);
    const u32 pending = ring_distance(txq->rel_idx, txq->hw_rd_idx, txq->count);
    WdfSpinLockRelease(txq->drb_lock);
    const u32 k = budget != 0 && budget < pending ? budget : pending;
    if (k == 0)
        return 1;
    return dpmaif_release_tx_buffer(ctx, q, k) >= pending ? 1 : 0;
}

void dpmaif_tx_done(WDFTIMER timer) {
    auto* txq = static_cast<dpmaif_tx_queue*>(GetWwanObjContext(timer)->owner);
    dpmaif_hif_context* ctx = txq ? txq->owner : nullptr;
    if (!ctx) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no owner");
        return;
    }
    const u8 q = txq->index;
    const int r = dpmaif_tx_release_done(ctx, q, txq->count);
    if (r == 3) {
        dpmaif_dump_and_log(ctx, DPMAIF_SOURCE_FILE, "dpmaif_tx_done", __LINE__);
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: link lost, warm reset", q);
        warm_reset();
        return;
    }
    if (r == 0 ||
        (drv_dpmaif_ul_done_check_clear(&ctx->hw, q) && dpmaif_txq_update_drb_rd_idx(ctx, q) != 0)) {
        WdfTimerStart(txq->done_timer, 0);
        drv_dpmaif_clear_dl_int_status2(&ctx->hw);
        return;
    }
    drv_dpmaif_clear_dl_int_status2(&ctx->hw);
    drv_dpmaif_unmask_ul_queue_int(&ctx->hw, q);
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "queue %u: done", q);
}

int dpmaif_txq_init(dpmaif_tx_queue* txq) {
    dpmaif_hif_context* ctx = txq->owner;
    InitializeListHead(&txq->list);
    txq->max_queued = DPMAIF_TXQ_MAX_QUEUED;
    txq->send_count = txq->queued = 0;
    txq->no_room = 0;
    txq->count = DPMAIF_DRB_COUNT;
    txq->free_drb = DPMAIF_DRB_COUNT;
    pci_dev* pdev = ctx->pcie ? ctx->pcie->pdev : nullptr;
    bool ok = NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &txq->list_lock));
    txq->drb = static_cast<dpmaif_drb_entry*>(dma_alloc_coherent(
        pdev, sizeof(dpmaif_drb_entry) * DPMAIF_DRB_COUNT, &txq->drb_dma, 0, DPMAIF_POOL_TAG));
    txq->table = static_cast<dpmaif_drb_buf_record*>(
        kzalloc(sizeof(dpmaif_drb_buf_record) * DPMAIF_DRB_COUNT, 0, DPMAIF_POOL_TAG));
    ok = ok && txq->drb && txq->table;
    ok = ok && NT_SUCCESS(win_create_timer_ctx(&txq->done_timer, dpmaif_tx_done, TRUE, txq));
    ok = ok && NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &txq->drb_lock));
    if (!ok) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: no ring, table, timer or lock", txq->index);
        return -11;
    }
    return 0;
}

void dpmaif_txq_uninit(dpmaif_tx_queue* txq) {
    if (txq->done_timer) {
        WdfTimerStop(txq->done_timer, TRUE);
        WdfObjectDelete(txq->done_timer);
        txq->done_timer = nullptr;
    }
    // Runs still queued never reached the ring: they are completed unsent.
    complete_queued(txq);
    if (txq->table) {
        for (u32 i = 0; i < txq->count; i++) {
            dpmaif_drb_buf_record& r = txq->table[i];
            if (r.skb && (r.flags & DRB_REC_LAST)) {
                r.skb->chain_next = nullptr;
                WwanTx_IndicateCompletions(r.skb);
            }
            r.skb = nullptr;
        }
        kfree(txq->table, DPMAIF_POOL_TAG);
        txq->table = nullptr;
    }
    if (txq->drb_lock) {
        WdfObjectDelete(txq->drb_lock);
        txq->drb_lock = nullptr;
    }
    if (txq->list_lock) {
        WdfObjectDelete(txq->list_lock);
        txq->list_lock = nullptr;
    }
}
