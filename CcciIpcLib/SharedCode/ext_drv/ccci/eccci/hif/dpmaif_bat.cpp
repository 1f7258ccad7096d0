// DPMAIF buffer rings: the normal and fragment BAT, their buffer tables and consumed masks, the
// receive-buffer pool that feeds the normal BAT, and the reload work item.
#include "ccci_hif_dpmaif.h"
#include "ipc_trace.h"

namespace {

dpmaif_hif_context* owner_of(WDFWORKITEM work) {
    return static_cast<dpmaif_hif_context*>(GetWwanObjContext(work)->owner);
}

WDFSPINLOCK mask_lock(dpmaif_hif_context* ctx, const dpmaif_bat_ring* ring) {
    return ring->fragment ? ctx->frag_mask_lock : ctx->bat_mask_lock;
}

void write_entry(dpmaif_bat_ring* ring, u32 slot, u64 phys) {
    u32* e = reinterpret_cast<u32*>(ring->ring + 8ull * slot);
    e[0] = static_cast<u32>(phys);
    e[1] = static_cast<u32>(phys >> 32);
}

constexpr ULONGLONG kRefillRetryMs = 10;
// Pool buffers a fill takes off the free list in one lock hold.
constexpr u32 kPoolBatch = 64;

// Pooled buffers taken for a fill, chained by chain_next.
struct pool_batch {
    sk_buff* head = nullptr;
    skb_pool_node* next() {
        sk_buff* skb = head;
        head = skb->chain_next;
        skb->chain_next = nullptr;
        return &skb->pool_link;
    }
};

// A pooled buffer taken for a new packet. One that carried fragments comes back with them: they were its last
// packet's.
void reuse(sk_buff* skb) {
    dpmaif_skb_drop_frags(skb);
    skb->len = 0;
}

// Takes off the pool, in one hold of its lock, a buffer for each entry without one among the next
// kPoolBatch from entry `i` of the `count` being filled (as many as the pool has). A request the pool
// cannot serve is left to dpmaif_pool_get_buf, which counts the miss and allocates.
void pool_take(dpmaif_hif_context* ctx, const dpmaif_bat_ring* ring, u32 i, u32 count, pool_batch* batch) {
    dpmaif_rx_buf_pool* pool = &ctx->pool;
    if (ring->buf_size > pool->buf_size)
        return;
    u32 want = 0;
    for (u32 j = i; j < count && j < i + kPoolBatch; j++)
        want += ring->table[(ring->wr_idx + j) % ring->count].buffer ? 0 : 1;
    sk_buff** tail = &batch->head;
    WdfSpinLockAcquire(pool->lock);
    const u32 had = pool->count;
    for (u32 got = 0; got < want;) {
        skb_pool_node* node = dpmaif_pool_dequeue(pool);
        if (!node)
            break;
        if (!node->skb)
            continue;
        *tail = node->skb;
        tail = &node->skb->chain_next;
        got++;
    }
    *tail = nullptr;
    const bool emptied = had != 0 && pool->count == 0;
    WdfSpinLockRelease(pool->lock);
    if (emptied)
        DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "pool emptied");
    for (sk_buff* skb = batch->head; skb; skb = skb->chain_next)
        reuse(skb);
}

// Entries from `from` to `to` in ring order.
u32 ahead(u32 from, u32 to, u32 n) {
    return (to + n - from) % n;
}

// Under the mask lock: whether the device has read entry `bid` (it lies from the release index up to the
// device's read index), reading that index again when the last one seen does not cover it.
bool device_read(dpmaif_hif_context* ctx, dpmaif_bat_ring* ring, u32 bid) {
    const u32 n = ring->count;
    if (ahead(ring->rel_idx, bid, n) < ahead(ring->rel_idx, ring->dev_rd, n))
        return true;
    const u32 e =
        ring->fragment ? drv_dpmaif_dl_get_frag_bat_rd_idx(&ctx->hw) : drv_dpmaif_dl_get_bat_rd_idx(&ctx->hw);
    // A read index beyond the entries lent is not believed.
    if (e >= n || ahead(ring->rel_idx, e, n) > ahead(ring->rel_idx, ring->wr_idx, n))
        return false;
    ring->dev_rd = static_cast<u16>(e);
    return ahead(ring->rel_idx, bid, n) < ahead(ring->rel_idx, e, n);
}

// Under the mask lock: marks entry `bid` consumed; true when it already was.
bool mark_locked(dpmaif_bat_ring* ring, u32 bid) {
    const bool twice = ring->consumed[bid] == 1;
    ring->consumed[bid] = 1;
    return twice;
}

// Once the mask lock is left: a second consumption of one entry is a non-fatal dump.
void report_twice(dpmaif_hif_context* ctx, const dpmaif_bat_ring* ring, u32 bid) {
    DPMAIF_TRACE(TRACE_LEVEL_ERROR, "%s entry %u consumed twice", ring->fragment ? "fragment" : "normal",
                 bid);
    dpmaif_dump_and_log(ctx, DPMAIF_SOURCE_FILE, __func__, __LINE__);
}

// Under the mask lock: takes the record's buffer and marks the entry consumed, in the same hold (the claim
// and the mark are one step for the reload, which reads both under this lock). True when the entry already
// was marked.
bool take(dpmaif_bat_ring* ring, u32 bid, dpmaif_bat_entry_record* out) {
    *out = ring->table[bid];
    ring->table[bid].buffer = nullptr;
    return mark_locked(ring, bid);
}

u32 consumed_run(dpmaif_hif_context* ctx, dpmaif_bat_ring* ring) {
    u32 k = 0;
    u32 i = ring->rel_idx;
    WDFSPINLOCK lock = mask_lock(ctx, ring);
    // One hold for the run: the marks are bytes, and a lock per entry costs more than the scan.
    WdfSpinLockAcquire(lock);
    while (k < ring->count && ring->consumed[i] == 1) {
        k++;
        i = (i + 1) % ring->count;
    }
    WdfSpinLockRelease(lock);
    return k;
}

void set_mask(dpmaif_rx_queue* rxq, dpmaif_bat_ring* ring, u32 bid) {
    dpmaif_hif_context* ctx = rxq->owner;
    WDFSPINLOCK lock = mask_lock(ctx, ring);
    WdfSpinLockAcquire(lock);
    const bool twice = mark_locked(ring, bid);
    WdfSpinLockRelease(lock);
    if (twice)
        report_twice(ctx, ring, bid);
}

int release(dpmaif_rx_queue* rxq, dpmaif_bat_ring* ring, u32 count) {
    dpmaif_hif_context* ctx = rxq->owner;
    if (!ReadAcquire(&rxq->active))
        return -1;
    const u32 n = ring->count;
    if (count == 0 || count >= n) {
        dpmaif_dump_and_log(ctx, DPMAIF_SOURCE_FILE, __func__, __LINE__);
        return -1;
    }
    const u32 e =
        ring->fragment ? drv_dpmaif_dl_get_frag_bat_rd_idx(&ctx->hw) : drv_dpmaif_dl_get_bat_rd_idx(&ctx->hw);
    ring->hw_rd_snapshot = static_cast<u16>(e);
    const u32 r = ring->rel_idx;
    u32 f = r + count;
    bool ok;
    if (r == ring->wr_idx)
        ok = false;
    else if (r < e)
        ok = f <= e;
    else if (r == e)
        ok = true;
    else if (f < n)
        ok = true;
    else {
        f -= n;
        ok = f <= e;
    }
    if (!ok) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "%s release of %u refused: release %u write %u hardware read %u",
                     ring->fragment ? "fragment" : "normal", count, r, ring->wr_idx, e);
        dpmaif_dump_and_log(ctx, DPMAIF_SOURCE_FILE, __func__, __LINE__);
        return -1;
    }
    WDFSPINLOCK lock = mask_lock(ctx, ring);
    WdfSpinLockAcquire(lock);
    for (u32 i = 0, s = r; i < count; i++, s = (s + 1) % n)
        ring->consumed[s] = 0;
    ring->rel_idx = static_cast<u16>(f % n); // the receive path reads it under the lock
    WdfSpinLockRelease(lock);
    return static_cast<int>(count);
}

// 1 when `count` entries may be filled; else the fill's result (0 for a count it ignores, -8 for no room).
int fill_check(const dpmaif_bat_ring* ring, u32 count) {
    if (count == 0 || count > ring->count) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "count %u", count);
        return 0;
    }
    if (dpmaif_ring_free(ring->wr_idx, ring->rel_idx, ring->count) < count) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no room for %u: write %u release %u", count, ring->wr_idx,
                     ring->rel_idx);
        return -8;
    }
    return 1;
}

using fill_fn = int (*)(dpmaif_hif_context*, dpmaif_bat_ring*, u8, u32, u32, int);

// Reclaims the consumed run at the release index once it is long enough, and refills every entry that is
// missing: those just released and those an earlier fill could not fill. A fill that comes short is tried
// again later, so that a ring drained while memory ran out fills up once memory is back.
int reload(dpmaif_rx_queue* rxq, dpmaif_bat_ring* ring, u32 flags, fill_fn fill) {
    dpmaif_hif_context* ctx = rxq->owner;
    const u32 k = consumed_run(ctx, ring);
    int r = 0;
    if (k >= DPMAIF_RELOAD_MIN) {
        r = release(rxq, ring, k);
        if (r <= 0) {
            DPMAIF_TRACE(TRACE_LEVEL_ERROR, "release of %u: %d", k, r);
            return r;
        }
    }
    const u32 missing = dpmaif_ring_free(ring->wr_idx, ring->rel_idx, ring->count);
    if (missing == 0 || !ReadAcquire(&rxq->active))
        return r;
    const int a = fill(ctx, ring, rxq->index, missing, flags, 0);
    if (dpmaif_ring_free(ring->wr_idx, ring->rel_idx, ring->count) != 0)
        dpmaif_bat_refill_later(ctx);
    if (a < 0) {
        DoTraceLevelMessage(ring->fragment ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_DPMAIF,
                            "HIF-DPMAIF: %s refill of %u: %d", ring->fragment ? "fragment" : "normal",
                            missing, a);
        return a;
    }
    return r;
}

VOID retry_refill(WDFTIMER timer) {
    auto* ctx = static_cast<dpmaif_hif_context*>(GetWwanObjContext(timer)->owner);
    if (ReadAcquire(&ctx->state) == DPMAIF_STATE_STARTED && !dpmaif_asserted())
        WdfWorkItemEnqueue(ctx->bat_reload_work);
}

} // namespace

u32 dpmaif_ring_free(u32 wr, u32 rel, u32 count) {
    return wr < rel ? rel - wr - 1 : count - wr + rel - 1;
}

void dpmaif_skb_drop_frags(sk_buff* skb) {
    for (u32 i = 0; i < skb->nr_frags && i < MAX_SKB_FRAGS; i++) {
        if (skb->frags[i].page)
            kfree(skb->frags[i].page, DPMAIF_POOL_TAG);
        skb->frags[i] = {};
    }
    skb->nr_frags = 0;
    skb->data_len = 0;
}

int dpmaif_bat_ring_init(dpmaif_hif_context* ctx, dpmaif_bat_ring* ring, int fragment) {
    ring->fragment = fragment != 0;
    ring->count = fragment ? DPMAIF_FRAG_COUNT : DPMAIF_BAT_COUNT;
    ring->table_size = ring->count;
    ring->buf_size = fragment ? DPMAIF_FRAG_SIZE : DPMAIF_BUF_SIZE;
    ring->wr_idx = ring->rel_idx = ring->hw_rd_snapshot = 0;
    pci_dev* pdev = ctx->pcie ? ctx->pcie->pdev : nullptr;
    ring->ring =
        static_cast<u8*>(dma_alloc_coherent(pdev, 8ull * ring->count, &ring->ring_dma, 0, DPMAIF_POOL_TAG));
    ring->table = static_cast<dpmaif_bat_entry_record*>(
        kzalloc(sizeof(dpmaif_bat_entry_record) * ring->count, 0, DPMAIF_POOL_TAG));
    if (ring->ring)
        ring->consumed = static_cast<u8*>(kzalloc(ring->count, 0, DPMAIF_POOL_TAG));
    if (!ring->ring || !ring->table || !ring->consumed) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "fragment %d: no ring, table or mask", fragment);
        return -EACCES;
    }
    RtlZeroMemory(ring->ring, 8ull * ring->count);
    ring->users = 0;
    return 0;
}

skb_pool_node* dpmaif_pool_dequeue(dpmaif_rx_buf_pool* pool) {
    if (IsListEmpty(&pool->free_list))
        return nullptr;
    LIST_ENTRY* e = RemoveHeadList(&pool->free_list);
    pool->count--;
    InitializeListHead(e);
    return CONTAINING_RECORD(e, skb_pool_node, link);
}

skb_pool_node* dpmaif_pool_node_init(dpmaif_hif_context*, sk_buff* skb, dpmaif_rx_buf_pool* pool) {
    skb_pool_node* node = &skb->pool_link;
    node->phys = static_cast<u64>(MmGetPhysicalAddress(skb->data).QuadPart);
    InitializeListHead(&node->link);
    node->skb = skb;
    node->room = static_cast<u32>(skb->end - (skb->data - skb->head));
    skb->pool = pool;
    return node;
}

skb_pool_node* dpmaif_pool_get_buf(dpmaif_hif_context* ctx, u32 size, u32) {
    dpmaif_rx_buf_pool* pool = &ctx->pool;
    const bool classed = size <= pool->buf_size;
    if (classed) {
        WdfSpinLockAcquire(pool->lock);
        skb_pool_node* node = dpmaif_pool_dequeue(pool);
        if (!node) {
            pool->miss_count++;
            DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "pool empty, %u misses", pool->miss_count);
        } else if (pool->count == 0) {
            DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "pool emptied");
        }
        WdfSpinLockRelease(pool->lock);
        if (node && node->skb) {
            reuse(node->skb);
            return node;
        }
    }
    sk_buff* skb = dev_alloc_skb(classed ? pool->buf_size : size, DPMAIF_POOL_TAG);
    if (!skb)
        return nullptr;
    skb_pool_node* node = dpmaif_pool_node_init(ctx, skb, classed ? pool : nullptr);
    if (!node) {
        dev_kfree_skb(skb, DPMAIF_POOL_TAG);
        return nullptr;
    }
    return node;
}

void dpmaif_pool_refill_work(WDFWORKITEM work) {
    dpmaif_hif_context* ctx = owner_of(work);
    dpmaif_rx_buf_pool* pool = &ctx->pool;
    WdfSpinLockAcquire(pool->lock);
    const u32 count = pool->count;
    const u32 max = pool->max;
    WdfSpinLockRelease(pool->lock);
    u32 added = 0;
    if (count < max / 5) {
        for (u32 i = 0; i < max - count; i++) {
            sk_buff* skb = dev_alloc_skb(pool->buf_size, DPMAIF_POOL_TAG);
            if (!skb) {
                DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no buffer at %u", i);
                continue;
            }
            skb_pool_node* node = dpmaif_pool_node_init(ctx, skb, pool);
            WdfSpinLockAcquire(pool->lock);
            InsertTailList(&pool->free_list, &node->link);
            pool->count++;
            WdfSpinLockRelease(pool->lock);
            added++;
        }
    }
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "pool %u, added %u", count, added);
    InterlockedExchange(&pool->refill_busy, 0);
}

int dpmaif_bat_wr_idx_add(dpmaif_hif_context* ctx, u8 queue, u32 count) {
    dpmaif_bat_ring* ring = &ctx->bat;
    if (queue >= DPMAIF_RXQ_NUM || !ReadAcquire(&ctx->rxq[queue].active) || count >= ring->count) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u count %u refused", queue, count);
        return -8;
    }
    const u32 w = ring->wr_idx;
    const u32 r = ring->rel_idx;
    u32 h = w + count;
    bool ok = true;
    if (w < r) {
        ok = h < r;
    } else if (h >= ring->count) {
        h -= ring->count;
        ok = h < r;
    }
    if (!ok) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "write %u + %u passes release %u", w, count, r);
        return -8;
    }
    WdfSpinLockAcquire(ctx->bat_mask_lock); // the receive path bounds buffer ids by it
    ring->wr_idx = static_cast<u16>(h);
    WdfSpinLockRelease(ctx->bat_mask_lock);
    return 0;
}

int dpmaif_alloc_rx_buf(dpmaif_hif_context* ctx, dpmaif_bat_ring* ring, u8 queue, u32 count, u32 flags,
                        int no_doorbell) {
    if (const int r = fill_check(ring, count); r <= 0)
        return r;
    pool_batch batch;
    u32 i = 0;
    for (; i < count; i++) {
        const u32 s = (ring->wr_idx + i) % ring->count;
        dpmaif_bat_entry_record* rec = &ring->table[s];
        if (rec->buffer) {
            write_entry(ring, s, rec->phys);
            continue;
        }
        if (!batch.head)
            pool_take(ctx, ring, i, count, &batch);
        skb_pool_node* node = batch.head ? batch.next() : dpmaif_pool_get_buf(ctx, ring->buf_size, flags);
        if (!node || !node->skb) {
            DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no buffer at %u of %u", i, count);
            break;
        }
        write_entry(ring, s, node->phys);
        *rec = {node->skb, node->phys, 0, node->room};
    }
    if (batch.head)
        skb_free_chain_to_pool(batch.head); // not needed after all
    KeMemoryBarrier();
    if (i == 0)
        return -ENOMEM;
    const int r = dpmaif_bat_wr_idx_add(ctx, queue, i);
    if (r < 0) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "write index: %d", r);
        return r;
    }
    if (!no_doorbell) {
        const int d = drv_dpmaif_dl_add_bat_cnt(&ctx->hw, queue, i);
        const u32 hw_wr = drv_dpmaif_dl_get_bat_wr_idx(&ctx->hw);
        if (hw_wr != ring->wr_idx) {
            DPMAIF_TRACE(TRACE_LEVEL_ERROR, "hardware write index %u, ring %u", hw_wr, ring->wr_idx);
            if (!dpmaif_asserted())
                dpmaif_force_assert(ctx, DPMAIF_SOURCE_FILE, __func__, __LINE__);
        }
        if (d < 0)
            return d;
    }
    return 0;
}

int dpmaif_alloc_rx_frag_buf(dpmaif_hif_context* ctx, dpmaif_bat_ring* ring, u8 queue, u32 count, u32,
                             int no_doorbell) {
    if (const int r = fill_check(ring, count); r <= 0)
        return r;
    int result = 0;
    u32 i = 0;
    for (; i < count; i++) {
        const u32 s = (ring->wr_idx + i) % ring->count;
        dpmaif_bat_entry_record* rec = &ring->table[s];
        if (rec->buffer) {
            write_entry(ring, s, rec->phys);
            continue;
        }
        void* buf = netdev_alloc_frag((ring->buf_size + 63) & ~63u, DPMAIF_POOL_TAG);
        if (!buf) {
            result = -EACCES;
            break;
        }
        const u64 phys = static_cast<u64>(MmGetPhysicalAddress(buf).QuadPart);
        write_entry(ring, s, phys);
        *rec = {buf, phys, 0, DPMAIF_FRAG_SIZE};
    }
    KeMemoryBarrier();
    WdfSpinLockAcquire(ctx->frag_mask_lock);
    ring->wr_idx = static_cast<u16>((ring->wr_idx + i) % ring->count);
    WdfSpinLockRelease(ctx->frag_mask_lock);
    if (!no_doorbell && i > 0)
        drv_dpmaif_dl_add_frag_bat_cnt(&ctx->hw, queue, i);
    return result;
}

u32 dpmaif_chk_avail_pkt_bat_cnt(dpmaif_rx_queue* rxq) {
    return consumed_run(rxq->owner, rxq->bat);
}
u32 dpmaif_chk_avail_frag_bat_cnt(dpmaif_rx_queue* rxq) {
    return consumed_run(rxq->owner, rxq->frag);
}

int dpmaif_rel_dl_bat_entry(dpmaif_rx_queue* rxq, u32 count) {
    return release(rxq, rxq->bat, count);
}
int dpmaif_rel_dl_frag_bat_entry(dpmaif_rx_queue* rxq, u32 count) {
    return release(rxq, rxq->frag, count);
}

void dpmaif_set_pkt_bat_mask(dpmaif_rx_queue* rxq, u32 bid) {
    set_mask(rxq, rxq->bat, bid);
}
void dpmaif_set_frag_bat_mask(dpmaif_rx_queue* rxq, u32 bid) {
    set_mask(rxq, rxq->frag, bid);
}

int dpmaif_pkt_bat_reload(dpmaif_rx_queue* rxq, u32 flags) {
    return reload(rxq, rxq->bat, flags, dpmaif_alloc_rx_buf);
}

int dpmaif_frag_bat_reload(dpmaif_rx_queue* rxq, u32 flags) {
    return reload(rxq, rxq->frag, flags, dpmaif_alloc_rx_frag_buf);
}

void dpmaif_bat_reload_work(WDFWORKITEM work) {
    dpmaif_hif_context* ctx = owner_of(work);
    if (!dpmaif_asserted()) {
        const int r = dpmaif_pkt_bat_reload(&ctx->rxq[0], 1);
        if (r < 0)
            DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "normal reload: %d", r);
        dpmaif_frag_bat_reload(&ctx->rxq[0], 1);
    }
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "normal %u/%u/%u fragment %u/%u/%u", ctx->bat.wr_idx,
                 ctx->bat.hw_rd_snapshot, ctx->bat.rel_idx, ctx->frag.wr_idx, ctx->frag.hw_rd_snapshot,
                 ctx->frag.rel_idx);
}

bool dpmaif_bat_claim(dpmaif_rx_queue* rxq, dpmaif_bat_ring* ring, u32 bid, dpmaif_bat_entry_record* out) {
    dpmaif_hif_context* ctx = rxq->owner;
    if (bid >= ring->count)
        return false;
    WDFSPINLOCK lock = mask_lock(ctx, ring);
    WdfSpinLockAcquire(lock);
    const bool ok = ring->table[bid].buffer && device_read(ctx, ring, bid);
    const bool twice = ok && take(ring, bid, out);
    WdfSpinLockRelease(lock);
    if (twice)
        report_twice(ctx, ring, bid);
    return ok;
}

int dpmaif_bat_claim_by_address(dpmaif_rx_queue* rxq, dpmaif_bat_ring* ring, u64 addr,
                                dpmaif_bat_entry_record* out) {
    dpmaif_hif_context* ctx = rxq->owner;
    const u32 n = ring->count;
    int found = -1;
    bool twice = false;
    WDFSPINLOCK lock = mask_lock(ctx, ring);
    WdfSpinLockAcquire(lock);
    device_read(ctx, ring, ring->dev_rd); // the read index as it is now
    const u32 lent = ahead(ring->rel_idx, ring->dev_rd, n);
    for (u32 i = 0, s = ring->rel_idx; i < lent; i++, s = (s + 1) % n) {
        const dpmaif_bat_entry_record& rec = ring->table[s];
        if (rec.buffer && addr - rec.phys < rec.length) {
            twice = take(ring, s, out);
            found = static_cast<int>(s);
            break;
        }
    }
    WdfSpinLockRelease(lock);
    if (twice)
        report_twice(ctx, ring, static_cast<u32>(found));
    return found;
}

void dpmaif_bat_refill_later(dpmaif_hif_context* ctx) {
    if (ctx->bat_retry_timer)
        WdfTimerStart(ctx->bat_retry_timer, WDF_REL_TIMEOUT_IN_MS(kRefillRetryMs));
}

int dpmaif_bat_retry_init(dpmaif_hif_context* ctx) {
    if (!NT_SUCCESS(win_create_timer_ctx(&ctx->bat_retry_timer, retry_refill, FALSE, ctx))) {
        ctx->bat_retry_timer = nullptr;
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no refill retry timer");
        return -1;
    }
    return 0;
}
