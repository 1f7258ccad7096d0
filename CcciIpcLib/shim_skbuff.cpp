// Socket buffers: allocation and release, field operations, fragments, IPv6 extension headers, queues, and
// the return of receive buffers to their pool.
#include "skbuff.h"

#include "ipc_upcalls.h"
#include "tarvex_trace.h"

namespace {

// align must be a power of two for the mask to work.
constexpr u64 AlignUp(u64 value, u64 align) {
    return (value + align - 1) & ~(align - 1);
}

// Frees a data buffer by where its size says it came from.
void FreeData(sk_buff* skb, ULONG tag) {
    // Together with the reset to null below, this makes a second call on the same record harmless.
    if (skb->head == nullptr)
        return;
    // end decides the release call, so it must stay on the same side of SHIM_POOL_BUFFER_MAX as
    // the rounded size dev_alloc_skb used. Passing buf_size to skb_reinit keeps that true.
    if (skb->end <= SHIM_POOL_BUFFER_MAX)
        kfree(skb->head, tag);
    else
        MmFreeContiguousMemory(skb->head);
    skb->head = nullptr;
}

} // namespace

sk_buff* dev_alloc_skb(u32 size, ULONG tag) {
    // Rounded in 64 bits so the limit check can see the overflow: with an alignment of 64, size
    // 0xFFFFFFF0 becomes 0x100000000, which buf_size could not hold.
    const u64 rounded = AlignUp(size, SHIM_BUFFER_ALIGN);
    if (rounded > 0xFFFFFFFFull) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SKB, "size %u too large", size);
        return nullptr;
    }
    // Zeroing matters beyond tidiness: magic 0 marks the record as no transmit wrapper, and a null
    // pool_link marks it as never pooled.
    auto* skb = static_cast<sk_buff*>(kzalloc(sizeof(sk_buff), 0, tag));
    if (skb == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SKB, "no record: size %u rounded %llu", size,
                static_cast<unsigned long long>(rounded));
        return nullptr;
    }
    void* buf =
        rounded <= SHIM_POOL_BUFFER_MAX ? kzalloc(rounded, 0, tag) : kmalloc(rounded, GFP_CONTIGUOUS, tag);
    if (buf == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SKB, "no data buffer: size %u rounded %llu", size,
                static_cast<unsigned long long>(rounded));
        kfree(skb, tag);
        return nullptr;
    }
    // One reference each for the record and its data; dev_kfree_skb drops both.
    skb->users = 1;
    skb->dataref = 1;
    skb->head = static_cast<u8*>(buf);
    skb->data = skb->head;
    skb->tail = 0;
    skb->end = rounded;
    skb->buf_size = static_cast<u32>(rounded);
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "%p size %u rounded %u", skb, size, skb->buf_size);
    return skb;
}

void dev_kfree_skb(sk_buff* skb, ULONG tag) {
    if (skb == nullptr)
        return;
    // Tested before the counters are touched, because a wrapper's memory is not the pool's and
    // must not reach kfree.
    if (skb->magic == SKB_TX_WRAPPER_MAGIC) {
        // A transmit wrapper lives in its NetAdapter packet's buffer: freeing it completes the packet.
        skb->chain_next = nullptr;
        TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "wrapper %p completes", skb);
        WwanTx_IndicateCompletions(skb);
        return;
    }
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "%p users %d dataref %d", skb, ReadAcquire(&skb->users),
            ReadAcquire(&skb->dataref));
    // Data and record are counted separately, so either can outlive the other's last reference.
    // The data goes first: FreeData reads the record, which this caller's own users reference
    // still keeps alive.
    if (InterlockedDecrement(&skb->dataref) == 0)
        FreeData(skb, tag);
    if (InterlockedDecrement(&skb->users) == 0)
        kfree(skb, tag);
}

// Ignores both reference counts and the wrapper magic, so the caller must be the sole owner of an
// ordinary buffer. Despite the name, FreeData still picks pool or contiguous release by size.
void free_contiguous_skb(sk_buff* skb, ULONG tag) {
    if (skb == nullptr)
        return;
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "%p end %llu", skb,
            static_cast<unsigned long long>(skb->end));
    FreeData(skb, tag);
    kfree(skb, tag);
}

// Rewinds the buffer to empty and drops its links. len, data_len and the fragment fields keep
// their old values, and the pool node is untouched.
void skb_reinit(sk_buff* skb, u32 size) {
    skb->data = skb->head;
    skb->end = size;
    skb->tail = 0;
    skb->next = nullptr;
    skb->prev = nullptr;
    skb->chain_next = nullptr;
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "%p size %u", skb, size);
}

// Returns where the new bytes go. After skb_reserve of 64 on a fresh buffer, skb_put of 100
// returns head + 64 and leaves tail 164 and len 100.
u8* skb_put(sk_buff* skb, u32 n) {
    u8* old_tail = skb->head + skb->tail;
    skb->tail += n;
    skb->len += n;
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "%p n %u len %u", skb, n, skb->len);
    return old_tail;
}

// Grows the packet at the front, into headroom left by skb_reserve or skb_pull; tail does not
// move.
u8* skb_push(sk_buff* skb, u32 n) {
    skb->data -= n;
    skb->len += n;
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "%p n %u len %u", skb, n, skb->len);
    return skb->data;
}

u8* skb_pull(sk_buff* skb, u32 n) {
    skb->data += n;
    skb->len -= n;
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "%p n %u len %u", skb, n, skb->len);
    return skb->data;
}

// Moves data and tail together, leaving len alone, so it belongs on an empty buffer before the
// first skb_put.
void skb_reserve(sk_buff* skb, u32 n) {
    skb->data += n;
    skb->tail += n;
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "%p n %u", skb, n);
}

// n counts from data, while tail counts from head: with data at head + 64, n = 100 gives tail 164.
// len is not changed.
void skb_set_tail_pointer(sk_buff* skb, u32 n) {
    skb->tail = static_cast<u64>(skb->data + n - skb->head);
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "%p n %u", skb, n);
}

// Sets len alone; tail stays where it was, and skb_set_tail_pointer is the call that moves it.
u8* skb_trim(sk_buff* skb, u32 n) {
    skb->len = n;
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "%p len %u", skb, n);
    return skb->data;
}

// Bytes in the linear buffer, without fragments: len 1500 with data_len 1400 gives 100.
u32 skb_headlen(const sk_buff* skb) {
    return skb->len - skb->data_len;
}

u32 skb_frag_size(const skb_frag* frag) {
    return frag->size;
}

// Fragments should be added in order from index 0, since nr_frags becomes i + 1 whatever came
// before. Filling an index twice replaces the entry but adds its size to the totals again. A
// refused index changes nothing.
void skb_add_rx_frag(sk_buff* skb, u32 i, void* page, u32 offset, u32 size, u32 truesize) {
    if (i >= MAX_SKB_FRAGS) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SKB, "%p fragment index %u refused", skb, i);
        return;
    }
    skb->frags[i] = {page, offset, size};
    skb->len += size;
    skb->data_len += size;
    skb->truesize += truesize;
    skb->nr_frags = static_cast<u8>(i + 1);
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "%p frag %u size %u len %u", skb, i, size, skb->len);
}

namespace {

constexpr u8 NEXTHDR_HOP = 0;
constexpr u8 NEXTHDR_ROUTING = 43;
constexpr u8 NEXTHDR_FRAGMENT = 44;
constexpr u8 NEXTHDR_AUTH = 51;
constexpr u8 NEXTHDR_NONE = 59;
constexpr u8 NEXTHDR_DEST = 60;

// NEXTHDR_NONE counts as an extension header so that the walk enters its loop and fails there,
// instead of reporting an upper-layer header.
constexpr bool IsExtensionHeader(u8 nexthdr) {
    return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
           nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

} // namespace

// start counts from data. *nexthdrp changes only on success, whereas *frag_offp is cleared at once
// and may be set even if a later header fails. With no extension header, start comes back
// unchanged and unchecked against the data. A nonzero *frag_offp means a later fragment, so the
// returned offset does not point at the start of the upper-layer header.
int ipv6_skip_exthdr(const sk_buff* skb, int start, u8* nexthdrp, u16* frag_offp) {
    if (frag_offp != nullptr)
        *frag_offp = 0;
    if (skb == nullptr || nexthdrp == nullptr || start < 0) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SKB, "bad arguments: skb %p start %d", skb, start);
        return -1;
    }
    u8 nexthdr = *nexthdrp;
    // Signed 64-bit arithmetic lets a start beyond the linear data give a negative remainder,
    // which the length test catches.
    s64 offset = start;
    const s64 linear = skb_headlen(skb);
    while (IsExtensionHeader(nexthdr)) {
        if (nexthdr == NEXTHDR_NONE)
            return -1;
        // The packet comes from the modem: the whole header must lie inside the linear data.
        const s64 left = linear - offset;
        // Two bytes are the least needed: the next-header value and the length byte read below.
        if (left < 2) {
            TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SKB, "header %u truncated at %lld of %lld", nexthdr,
                    static_cast<long long>(offset), static_cast<long long>(linear));
            return -1;
        }
        const u8* hp = skb->data + offset;
        s64 hdrlen;
        // Each kind counts its length differently: a fragment header is fixed at 8 bytes,
        // authentication counts 4-byte units less two (4 means 24 bytes), the rest count 8-byte
        // units beyond the first (1 means 16). Each result is at least 8, so the walk always
        // advances.
        if (nexthdr == NEXTHDR_FRAGMENT)
            hdrlen = 8;
        else if (nexthdr == NEXTHDR_AUTH)
            hdrlen = (static_cast<s64>(hp[1]) + 2) * 4;
        else
            hdrlen = (static_cast<s64>(hp[1]) + 1) * 8;
        if (hdrlen > left) {
            TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SKB, "header %u of %lld bytes passes the data (%lld left)",
                    nexthdr, static_cast<long long>(hdrlen), static_cast<long long>(left));
            return -1;
        }
        // The mask drops the low three bits, which hold the more-fragments flag and reserved bits.
        // Bytes 0x05 0xA9 give 0x05A8, or 1448.
        if (nexthdr == NEXTHDR_FRAGMENT && frag_offp != nullptr)
            *frag_offp = static_cast<u16>(((hp[2] << 8) | hp[3]) & 0xFFF8); // byte offset of the fragment
        nexthdr = hp[0];
        offset += hdrlen;
    }
    // The linear length is unsigned 32-bit, so an offset could exceed what the int result can
    // hold.
    if (offset > 0x7FFFFFFF)
        return -1;
    *nexthdrp = nexthdr;
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "next header %u at %lld", nexthdr,
            static_cast<long long>(offset));
    return static_cast<int>(offset);
}

namespace {

// The queue head stands in for a buffer at both ends; it is only ever compared, never used as one.
sk_buff* Sentinel(const sk_buff_head* list) {
    // Links hold the head's own address, so an initialized queue must not be copied or moved.
    return reinterpret_cast<sk_buff*>(const_cast<sk_buff_head*>(list));
}

// Writes through the head's own field when the neighbour is the head, which spares the callers a
// special case for an empty queue.
void SetNext(sk_buff_head* list, sk_buff* at, sk_buff* value) {
    if (at == Sentinel(list))
        list->next = value;
    else
        at->next = value;
}

void SetPrev(sk_buff_head* list, sk_buff* at, sk_buff* value) {
    if (at == Sentinel(list))
        list->prev = value;
    else
        at->prev = value;
}

} // namespace

int skb_queue_head_init(sk_buff_head* list) {
    list->next = Sentinel(list);
    list->prev = Sentinel(list);
    list->qlen = 0;
    list->lock = nullptr;
    // The links are set before this, so the queue reads as empty even if creation fails. Without a
    // parent in the attributes, the framework ties the lock to the driver object's lifetime.
    const NTSTATUS status = WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &list->lock);
    if (!NT_SUCCESS(status)) {
        list->lock = nullptr;
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SKB, "queue %p: no lock, status 0x%08x", list,
                static_cast<unsigned>(status));
        return -ENOMEM;
    }
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "queue %p", list);
    return 0;
}

bool skb_queue_empty(const sk_buff_head* list) {
    return list->next == Sentinel(list);
}

// The buffer stays queued, and no lock is taken: without the caller holding it, another thread may
// dequeue the buffer meanwhile.
sk_buff* skb_peek(const sk_buff_head* list) {
    return skb_queue_empty(list) ? nullptr : list->next;
}

// The caller holds the lock, and skb must not be on another queue, as its links are overwritten.
void __skb_queue_tail(sk_buff_head* list, sk_buff* skb) {
    skb->next = Sentinel(list);
    skb->prev = list->prev;
    // Must come before list->prev changes, because it needs the old tail. On an empty queue that
    // is the head itself, so list->next is set.
    SetNext(list, list->prev, skb);
    list->prev = skb;
    list->qlen++;
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "queue %p skb %p qlen %u", list, skb, list->qlen);
}

sk_buff* __skb_dequeue(sk_buff_head* list) {
    if (skb_queue_empty(list))
        return nullptr;
    sk_buff* skb = list->next;
    list->next = skb->next;
    // If skb was the last one, its next is the head, and both ends point at the head again: the
    // empty state.
    SetPrev(list, skb->next, Sentinel(list));
    skb->next = nullptr;
    skb->prev = nullptr;
    list->qlen--;
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "queue %p skb %p qlen %u", list, skb, list->qlen);
    return skb;
}

int skb_queue_tail(sk_buff_head* list, sk_buff* skb) {
    if (list->lock == nullptr || skb == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SKB, "queue %p without lock refuses skb %p", list, skb);
        return -EINVAL;
    }
    WdfSpinLockAcquire(list->lock);
    __skb_queue_tail(list, skb);
    WdfSpinLockRelease(list->lock);
    return 0;
}

// A null result means either an empty queue or one whose lock was never created.
sk_buff* skb_dequeue(sk_buff_head* list) {
    if (list->lock == nullptr) {
        TraceFn(TRACE_LEVEL_WARNING, TRACE_FLAG_SKB, "queue %p has no lock", list);
        return nullptr;
    }
    WdfSpinLockAcquire(list->lock);
    sk_buff* skb = __skb_dequeue(list);
    WdfSpinLockRelease(list->lock);
    return skb;
}

u32 skb_free_chain_to_pool(sk_buff* skb) {
    u32 count = 0;
    dpmaif_rx_buf_pool* locked = nullptr; // each buffer goes back under its own pool's lock
    while (skb != nullptr) {
        // Read first, because skb_reinit clears chain_next.
        sk_buff* next = skb->chain_next;
        count++;
        dpmaif_rx_buf_pool* pool = skb->pool;
        if (pool != nullptr) {
            // The lock is held across neighbours from the same pool: a chain A, A, B takes two
            // locks, not three. Releasing the old one before taking the next means two pool locks
            // are never held together, so chain order cannot cause a deadlock.
            if (pool != locked) {
                if (locked != nullptr)
                    WdfSpinLockRelease(locked->lock);
                WdfSpinLockAcquire(pool->lock);
                locked = pool;
            }
            // A buffer taken from its pool links to itself (one never pooled, to nothing): one already on
            // the list is not inserted twice.
            const LIST_ENTRY* f = skb->pool_link.link.Flink;
            if (f != nullptr && f != &skb->pool_link.link) {
                TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SKB, "%p returned to its pool twice", skb);
            } else {
                // Restoring end to buf_size keeps FreeData's choice of release call right for the
                // buffer's later life.
                skb_reinit(skb, skb->buf_size);
                InsertTailList(&pool->free_list, &skb->pool_link.link);
                pool->count++;
            }
        }
        skb = next;
    }
    if (locked != nullptr)
        WdfSpinLockRelease(locked->lock);
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SKB, "%u buffers", count);
    return count;
}
