// Socket buffers: the library's packet and control buffer, its locked queue, and the receive-buffer pool as
// buffers return to it.
#pragma once

#include "linux_shim.h"

constexpr u32 SKB_TX_WRAPPER_MAGIC = 0x600DF00D;
constexpr u32 MAX_SKB_FRAGS = 17;
constexpr u32 SKB_HEADER_SIZE = 480; // the record as a transmit wrapper's backfill reserves it

struct sk_buff;
struct dpmaif_rx_buf_pool;

struct skb_frag {
    void* page; // virtual address
    u32 page_offset;
    u32 size;
};

// A buffer's node in its receive-buffer pool.
struct skb_pool_node {
    LIST_ENTRY link;
    sk_buff* skb;
    u32 room; // from data to the end of the data buffer
    u64 phys; // physical address of data
};

struct sk_buff {
    sk_buff* next;
    sk_buff* prev;
    u32 magic;
    u8 nr_frags;
    volatile LONG dataref; // references to the data buffer
    skb_frag frags[MAX_SKB_FRAGS];
    u8 tx_csum_l3;
    u8 tx_csum_l4;
    sk_buff* chain_next;
    void* tx_slot;
    u8 ip_summed;
    u32 session;
    u32 buf_size;
    dpmaif_rx_buf_pool* pool;
    skb_pool_node pool_link;
    u8 flags;
    u8 tx_queue;
    u32 len;
    u32 data_len;
    u32 priority;
    u16 protocol;
    u64 tail; // offset from head
    u64 end;  // size of the data buffer
    u8* head;
    u8* data;
    u64 truesize;
    volatile LONG users; // references to the record
    u8 reserved[16];
};
static_assert(sizeof(sk_buff) == SKB_HEADER_SIZE);

constexpr u8 SKB_FLAG_PURE_ACK = 0x1;
constexpr u8 SKB_FLAG_HEADER_PULLED = 0x2;

// Locked queue. An empty queue's ends point at the head itself.
struct sk_buff_head {
    sk_buff* next;
    sk_buff* prev;
    u32 qlen;
    WDFSPINLOCK lock;
};

// The receive-buffer pool of the data path (one size class).
struct dpmaif_rx_buf_pool {
    LIST_ENTRY free_list; // of skb_pool_node
    u32 count;
    WDFSPINLOCK lock;
    u32 buf_size;
    u32 max;
    u32 miss_count;
    volatile LONG refill_busy;
};

// Freeing a transmit wrapper completes its packet (WwanTx_IndicateCompletions) and frees nothing.
sk_buff* dev_alloc_skb(u32 size, ULONG tag);
void dev_kfree_skb(sk_buff* skb, ULONG tag);
void free_contiguous_skb(sk_buff* skb, ULONG tag);
void skb_reinit(sk_buff* skb, u32 size);

// Field operations; none checks room, callers guarantee it.
u8* skb_put(sk_buff* skb, u32 n);
u8* skb_push(sk_buff* skb, u32 n);
u8* skb_pull(sk_buff* skb, u32 n);
void skb_reserve(sk_buff* skb, u32 n);
void skb_set_tail_pointer(sk_buff* skb, u32 n);
u8* skb_trim(sk_buff* skb, u32 n);
u32 skb_headlen(const sk_buff* skb);
u32 skb_frag_size(const skb_frag* frag);
void skb_add_rx_frag(sk_buff* skb, u32 i, void* page, u32 offset, u32 size, u32 truesize);

// Offset of the upper-layer header behind the IPv6 extension headers, or -1.
int ipv6_skip_exthdr(const sk_buff* skb, int start, u8* nexthdrp, u16* frag_offp);

// Queues. skb_queue_head_init returns 0 or -ENOMEM (no lock: the locked operations refuse the queue).
int skb_queue_head_init(sk_buff_head* list);
bool skb_queue_empty(const sk_buff_head* list);
sk_buff* skb_peek(const sk_buff_head* list);
void __skb_queue_tail(sk_buff_head* list, sk_buff* skb);
sk_buff* __skb_dequeue(sk_buff_head* list);
// 0, or -EINVAL when the queue has no lock; the buffer then stays with the caller.
int skb_queue_tail(sk_buff_head* list, sk_buff* skb);
sk_buff* skb_dequeue(sk_buff_head* list);

// Returns every buffer of a chain (chain_next) that has a pool to its pool; counts all of them.
u32 skb_free_chain_to_pool(sk_buff* skb);
