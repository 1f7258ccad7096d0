// The CCCI core: the "ccci_node" device class of the port and monitor nodes, and the buffer manager's
// size-class pools of socket buffers.
#pragma once

#include "skbuff.h"

constexpr ULONG CCCI_CLASS_TAG = 0x634F5245;
constexpr ULONG CCCI_BM_SMALL_TAG = 0x634F3136;
constexpr ULONG CCCI_BM_MID_TAG = 0x634F5234;
constexpr ULONG CCCI_BM_LARGE_TAG = 0x634F3634;

constexpr int CCCI_BM_SMALL_SIZE = 16;
constexpr int CCCI_BM_NET_SIZE = 1516;
constexpr int CCCI_BM_MID_SIZE = 3584;
constexpr int CCCI_BM_LARGE_SIZE = 64528;

constexpr u32 CCCI_BM_POOL_MAGIC = 0xF333F333;
constexpr u32 CCCI_BM_QUEUE_MAGIC = 0xF444F444;

// A may-wait take from an empty pool polls this often, and gives up after this many attempts.
constexpr ULONG CCCI_BM_WAIT_STEP_MS = 100;
constexpr ULONG CCCI_BM_WAIT_TOTAL_MS = 2000;

struct ccci_bm_pool {
    u32 magic;
    sk_buff_head queue;
    u32 capacity;
    WDFWORKITEM refill;
    u8 refill_enabled;
    u32 put_mark;
    u32 out_mark;
    u32 puts;
    u32 takes;
    u32 queue_magic;
    u32 buf_size;
    ULONG tag;
};

int ccci_init();
void ccci_uninit();
int ccci_node_create(const char* name, u32 major, u32 minor, ULONG tag);
int ccci_node_destroy(u32 major, u32 minor, ULONG tag);
device_class* ccci_get_class();

int ccci_bm_init();
void ccci_bm_uninit();
sk_buff* ccci_bm_alloc_skb(int size, u8 from_pool, u8 may_wait, ULONG tag);
sk_buff* ccci_bm_alloc_sized_skb(int size, ULONG tag);
void ccci_bm_free_skb(sk_buff* skb, ULONG tag);
int ccci_bm_pool_init(ccci_bm_pool* pool, u32 buf_size, u32 capacity, u8 prefill, ULONG tag);
sk_buff* ccci_bm_pool_get(ccci_bm_pool* pool);
void ccci_bm_pool_put(ccci_bm_pool* pool, sk_buff* skb, ULONG tag);
// The three pools, for their users' diagnostics.
ccci_bm_pool* ccci_bm_small_pool();
ccci_bm_pool* ccci_bm_mid_pool();
ccci_bm_pool* ccci_bm_large_pool();
