// The buffer manager: socket buffers of four size classes, three of them kept ready in pools that refill
// work items top up.
#include "ccci_core.h"
#include "ipc_trace.h"

// Requests for socket buffers are met from one of three locked queues or by a fresh allocation.
// ccci_bm_init fills the queues and creates their refill work items before it raises g_bm_ready.
// ccci_bm_pool_get then takes from the head and starts the work item when a queue runs low, while
// ccci_bm_pool_put appends, or frees the buffer if it cannot be kept. The queue's spin lock also
// guards the counters and refill_enabled, which lets ccci_bm_uninit shut refilling down before it
// empties the queues and deletes the locks.
#define BM_TRACE(level, fmt, ...) CCCI_TRACE(level, "CCCI_BM", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr u32 kSmallCapacity = 64;
constexpr u32 kMidCapacity = 256;
constexpr u32 kLargeCapacity = 50;
constexpr int kFreshAttempts = 21;

ccci_bm_pool g_small;
ccci_bm_pool g_mid;
ccci_bm_pool g_large;
// Set while the pools serve: after uninit nothing refills them and no caller waits for them.
volatile LONG g_bm_ready;

ccci_bm_pool* pool_of_size(int size) {
    if (size <= CCCI_BM_SMALL_SIZE)
        return &g_small;
    // A request for 1500 bytes takes a 3584-byte buffer here, because the 1516-byte class has no
    // pool; allocated fresh, the same request gets 1516 bytes through class_size.
    return size <= CCCI_BM_MID_SIZE ? &g_mid : &g_large;
}

int class_size(int size) {
    if (size <= CCCI_BM_SMALL_SIZE)
        return CCCI_BM_SMALL_SIZE;
    if (size <= CCCI_BM_NET_SIZE)
        return CCCI_BM_NET_SIZE;
    return size <= CCCI_BM_MID_SIZE ? CCCI_BM_MID_SIZE : CCCI_BM_LARGE_SIZE;
}

// Every buffer the manager hands out carries the tag of its size class, pooled or fresh, so that a release
// never depends on the caller naming the right one.
ULONG class_tag(u64 end) {
    // The argument is the aligned end of the buffer, not the requested size, so the small limit is
    // 64 rather than 16. Allocation and release must arrive at the same tag, which is why both
    // compute it here.
    if (end <= 64)
        return CCCI_BM_SMALL_TAG;
    return end <= CCCI_BM_MID_SIZE ? CCCI_BM_MID_TAG : CCCI_BM_LARGE_TAG;
}

bool bm_ready() {
    return ReadAcquire(&g_bm_ready) != 0;
}

bool pool_full(ccci_bm_pool* pool) {
    WdfSpinLockAcquire(pool->queue.lock);
    bool full = pool->queue.qlen >= pool->capacity;
    WdfSpinLockRelease(pool->queue.lock);
    return full;
}

void refill_work(WDFWORKITEM work) {
    WWAN_OBJ_CONTEXT* obj = GetWwanObjContext(work);
    ccci_bm_pool* pool = static_cast<ccci_bm_pool*>(obj->owner);
    // Readiness is read again before each buffer, so ccci_bm_uninit can cut a long refill short.
    // The allocation runs without the queue lock, so takers are not held up by it.
    while (bm_ready() && !pool_full(pool)) {
        sk_buff* skb = ccci_bm_alloc_sized_skb((int)pool->buf_size, obj->value);
        if (!skb) {
            BM_TRACE(TRACE_LEVEL_ERROR, "refill of the %u-byte pool stopped below %u", pool->buf_size,
                     pool->capacity);
            return;
        }
        if (skb_queue_tail(&pool->queue, skb) != 0) {
            ccci_bm_free_skb(skb, obj->value);
            return;
        }
    }
}

void drain(ccci_bm_pool* pool) {
    // A zeroed pool has no lock and no initialised list to walk, so cleanup may call this for
    // pools that were not set up.
    if (!pool->queue.lock)
        return;
    for (sk_buff* skb = skb_dequeue(&pool->queue); skb; skb = skb_dequeue(&pool->queue))
        ccci_bm_free_skb(skb, pool->tag);
}

void flush_refill(ccci_bm_pool* pool) {
    if (!pool->refill)
        return;
    KIRQL irql = KeGetCurrentIrql();
    if (irql == PASSIVE_LEVEL)
        WdfWorkItemFlush(pool->refill);
    else
        DbgPrint("workitem is not allowed in IRQL[%d]\n", irql);
}

} // namespace

ccci_bm_pool* ccci_bm_small_pool() {
    return &g_small;
}
ccci_bm_pool* ccci_bm_mid_pool() {
    return &g_mid;
}
ccci_bm_pool* ccci_bm_large_pool() {
    return &g_large;
}

int ccci_bm_pool_init(ccci_bm_pool* pool, u32 buf_size, u32 capacity, u8 prefill, ULONG tag) {
    pool->magic = CCCI_BM_POOL_MAGIC;
    pool->queue_magic = CCCI_BM_QUEUE_MAGIC;
    pool->capacity = capacity;
    pool->buf_size = buf_size;
    pool->tag = tag;
    pool->put_mark = 0;
    if (skb_queue_head_init(&pool->queue) != 0) {
        BM_TRACE(TRACE_LEVEL_ERROR, "pool of %u-byte buffers has no lock", buf_size);
        return -ENOMEM;
    }
    pool->refill_enabled = prefill ? 1 : 0;
    if (!prefill)
        return 0;
    for (u32 i = 0; i < capacity; i++) {
        sk_buff* skb = ccci_bm_alloc_sized_skb((int)buf_size, tag);
        // The append takes no lock, so nothing else may use the pool yet. A failed allocation is
        // skipped: a pool that starts short still counts as initialised.
        if (skb)
            __skb_queue_tail(&pool->queue, skb);
    }
    if (pool->queue.qlen < capacity)
        BM_TRACE(TRACE_LEVEL_WARNING, "pool of %u-byte buffers starts with %u of %u", buf_size,
                 pool->queue.qlen, capacity);
    return 0;
}

int ccci_bm_init() {
    struct {
        ccci_bm_pool* pool;
        u32 size;
        u32 capacity;
        ULONG tag;
    } const pools[] = {
        {&g_large, CCCI_BM_LARGE_SIZE, kLargeCapacity, CCCI_BM_LARGE_TAG},
        {&g_mid, CCCI_BM_MID_SIZE, kMidCapacity, CCCI_BM_MID_TAG},
        {&g_small, CCCI_BM_SMALL_SIZE, kSmallCapacity, CCCI_BM_SMALL_TAG},
    };
    // Zeroing all three first lets the failure path below tell a pool that was set up from one
    // that was not reached, by its null lock.
    for (auto& p : pools)
        *p.pool = {};
    int result = 0;
    for (auto& p : pools)
        if (result == 0)
            result = ccci_bm_pool_init(p.pool, p.size, p.capacity, 1, p.tag);
    for (auto& p : pools) {
        if (result != 0)
            break;
        NTSTATUS status = workitem_init(&p.pool->refill, refill_work, p.pool, p.tag);
        if (!NT_SUCCESS(status)) {
            BM_TRACE(TRACE_LEVEL_ERROR, "refill work of the %u-byte pool not created 0x%08x", p.size,
                     (unsigned)status);
            p.pool->refill = nullptr;
            result = -ENOMEM;
        }
    }
    if (result != 0) {
        for (auto& p : pools) {
            p.pool->refill_enabled = 0;
            drain(p.pool);
        }
        return result;
    }
    // Raised last, because ccci_bm_pool_get may start a refill as soon as it reads this as set,
    // and by now the three work items exist.
    InterlockedExchange(&g_bm_ready, 1);
    return 0;
}

void ccci_bm_uninit() {
    InterlockedExchange(&g_bm_ready, 0);
    ccci_bm_pool* const pools[] = {&g_large, &g_mid, &g_small};
    for (ccci_bm_pool* pool : pools) {
        if (pool->queue.lock) {
            // ccci_bm_pool_get tests refill_enabled and enqueues the work item within one hold of
            // this lock. Once the flag is cleared under it, no later take can enqueue, so the
            // flush that follows waits for the last refill.
            WdfSpinLockAcquire(pool->queue.lock);
            pool->refill_enabled = 0;
            WdfSpinLockRelease(pool->queue.lock);
        }
        flush_refill(pool);
    }
    // The records outlive the device their work items belong to: nothing of this run stays behind.
    for (ccci_bm_pool* pool : pools) {
        // Draining comes after the flush: a refill still running would append buffers behind it
        // and use the lock deleted next.
        drain(pool);
        if (pool->queue.lock)
            WdfObjectDelete(pool->queue.lock); // parented by the driver: it would outlive the device
        *pool = {};
    }
}

sk_buff* ccci_bm_pool_get(ccci_bm_pool* pool) {
    if (!pool->queue.lock)
        return nullptr;
    WdfSpinLockAcquire(pool->queue.lock);
    sk_buff* skb = __skb_dequeue(&pool->queue);
    if (skb) {
        // The distance from a full pool, measured after the take: with capacity 64 and 20 buffers
        // left, 44 are out. The refill threshold is a third of the capacity, 21 here, so this take
        // also asks for a refill.
        u32 out = pool->capacity - pool->queue.qlen;
        if (out > pool->out_mark)
            pool->out_mark = out;
        pool->takes++;
    }
    // An empty take asks for a refill too: a refill that ended early is started again by the next caller.
    if (pool->refill_enabled && pool->refill && bm_ready() && pool->queue.qlen < pool->capacity / 3)
        WdfWorkItemEnqueue(pool->refill);
    WdfSpinLockRelease(pool->queue.lock);
    return skb;
}

void ccci_bm_pool_put(ccci_bm_pool* pool, sk_buff* skb, ULONG tag) {
    if (!skb)
        return;
    bool kept = false;
    if (pool->queue.lock) {
        WdfSpinLockAcquire(pool->queue.lock);
        // The buffer belongs to the pool from here on, or is freed below; either way the caller
        // must not touch it again. Refills append directly, so puts counts returned buffers alone.
        if (pool->queue.qlen < pool->capacity) {
            pool->puts++;
            __skb_queue_tail(&pool->queue, skb);
            if (pool->queue.qlen > pool->put_mark)
                pool->put_mark = pool->queue.qlen;
            kept = true;
        }
        WdfSpinLockRelease(pool->queue.lock);
    }
    if (!kept) {
        BM_TRACE(TRACE_LEVEL_WARNING, "pool of %u-byte buffers full: buffer released", pool->buf_size);
        ccci_bm_free_skb(skb, tag);
    }
}

sk_buff* ccci_bm_alloc_sized_skb(int size, ULONG) {
    if (size <= 0 || size > CCCI_BM_LARGE_SIZE)
        return nullptr;
    // Rounding up to the class size first gives the buffers of one class the same length, whatever
    // size was asked for.
    const u32 bytes = (u32)class_size(size);
    sk_buff* skb =
        dev_alloc_skb(bytes, class_tag((bytes + SHIM_BUFFER_ALIGN - 1) & ~(u64)(SHIM_BUFFER_ALIGN - 1)));
    if (!skb)
        BM_TRACE(TRACE_LEVEL_ERROR, "no memory for %d bytes (from %p)", size, _ReturnAddress());
    return skb;
}

sk_buff* ccci_bm_alloc_skb(int size, u8 from_pool, u8 may_wait, ULONG tag) {
    if (size > CCCI_BM_LARGE_SIZE || size <= 0)
        return nullptr;
    if (from_pool) {
        ccci_bm_pool* pool = pool_of_size(size);
        // With 100 ms sleeps and a limit of 2000 ms, a waiting caller makes roughly twenty
        // attempts. It must be allowed to sleep; with may_wait clear the first empty take returns
        // null at once.
        const ULONGLONG deadline = ms_deadline(CCCI_BM_WAIT_TOTAL_MS);
        for (ULONG attempt = 1;; attempt++) {
            sk_buff* skb = ccci_bm_pool_get(pool);
            if (skb || !may_wait)
                return skb;
            // The wait is bounded: a pool that nothing refills must not hold its caller (and the locks it
            // holds) for ever.
            if (!bm_ready() || ms_deadline_passed(deadline)) {
                BM_TRACE(TRACE_LEVEL_ERROR, "caller %p: no %d-byte buffer after %u attempts",
                         _ReturnAddress(), size, attempt);
                return nullptr;
            }
            BM_TRACE(TRACE_LEVEL_ERROR, "caller %p: %d-byte pool empty, attempt %u", _ReturnAddress(), size,
                     attempt);
            msleep(CCCI_BM_WAIT_STEP_MS);
        }
    }
    // This path does not sleep between tries, so it also suits callers that may not wait; they get
    // up to 21 tries in a row.
    int attempts = may_wait ? 1 : kFreshAttempts;
    for (int i = 0; i < attempts; i++) {
        sk_buff* skb = ccci_bm_alloc_sized_skb(size, tag);
        if (skb)
            return skb;
    }
    return nullptr;
}

void ccci_bm_free_skb(sk_buff* skb, ULONG tag) {
    if (!skb) {
        BM_TRACE(TRACE_LEVEL_ERROR, "null buffer freed (from %p, tag 0x%08x)", _ReturnAddress(),
                 (unsigned)tag);
        return;
    }
    // The tag is worked out from the buffer itself; the caller's tag serves the trace above and
    // nothing else.
    dev_kfree_skb(skb, class_tag(skb->end));
}
