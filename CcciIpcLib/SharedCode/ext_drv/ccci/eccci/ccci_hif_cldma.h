// The CLDMA engine: the HIF object of each CLDMA engine (HIF 0 SAP, HIF 1 MD) with eight TX and eight RX
// queues, each a ring of GPDs in DMA memory pointing at packet buffers; ring modes; queue start, stop and
// reset; sending, TX completion, RX collection, the interrupt work; the PM entity; dumps.
#pragma once

#include "ccci_hif.h"
#include "cldma_reg.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"

struct ccci_modem;
struct cldma_hif_context;
struct cldma_queue;

constexpr ULONG CLDMA_HIF_TAG = 0x684C4443;  // "CDLh"
constexpr ULONG CLDMA_RING_TAG = 0x724C4443; // "CDLr"
constexpr ULONG CLDMA_SKB_TAG = 0x734C4443;  // "CDLs"

constexpr u8 CLDMA_GPD_HWO = 0x01;
constexpr u8 CLDMA_GPD_IOC = 0x80;
constexpr u8 CLDMA_RING_MODE_NONE = 0xFF;
constexpr u32 CLDMA_DIR_TX = 1;
constexpr u32 CLDMA_DIR_RX = 0;
constexpr int CLDMA_ERR_BAD_QUEUE = -321;
constexpr u32 CLDMA_DUMP_FLAG = 0x80000;
constexpr u32 CLDMA_BUF_MARK = 0xFECDBA89;

// General Packet Descriptor, shared with the device. Word 0 holds flags (bits 0-7), the host mark (8-15) and
// the RX buffer size (16-31); it carries the ownership bit, so it is read with acquire and written with
// release ordering.
struct cldma_gpd {
    volatile LONG word0;
    u32 next_hi;
    u32 next_lo;
    u32 data_hi;
    u32 data_lo;
    u16 length;
    u16 reserved;
};
static_assert(sizeof(cldma_gpd) == 24);

struct cldma_request {
    cldma_gpd* gpd;
    dma_addr_t gpd_addr;
    sk_buff* skb;
    dma_addr_t data_addr;
    cldma_request* next; // ring order
    u8 ioc_saved;        // TX: bit 7 set when bit 0 holds the IOC bit to restore on completion
};

struct cldma_ring {
    cldma_request* reqs; // one block of `length` requests
    int length;
    int buf_size;
    int kind;
    int (*fill)(cldma_queue* queue, cldma_request* req, sk_buff* skb, u8 flags);
    int (*collect)(cldma_queue* queue, int budget, int blocking);
    int (*done)(cldma_queue* queue);
    WDFCOMMONBUFFER gpd_buffer; // the ring's GPDs; null when they came from pool
    cldma_gpd* gpds;
    dma_addr_t gpd_addr;
    u8 closed; // every GPD links to the next and the last back to the first
};

struct cldma_queue {
    u8 index;
    ccci_modem* md;
    cldma_ring* ring;
    cldma_request* cursor;
    int budget; // TX: free GPDs; RX: the collect budget
    cldma_request* refill;
    cldma_request* next_free;
    int raw;
    KEVENT free_event;
    WDFSPINLOCK lock;
    WDFWORKITEM work;
    WDFTIMER timer;
    u8 hif_id;
    int dir;
    volatile LONG busy_count;
    volatile LONG collect_busy;
    cldma_hif_context* hif;
};

struct cldma_hif_context {
    cldma_queue txq[CCCI_CLDMA_QUEUE_COUNT];
    cldma_queue rxq[CCCI_CLDMA_QUEUE_COUNT];
    u16 tx_active;
    u16 rx_active;
    u16 tx_started;
    volatile LONG irq_enabled;
    WDFSPINLOCK lock;
    u8 md_id;
    u8 hif_id;
    u8 ring_mode;
    volatile LONG send_busy;
    cldma_ring tx_ring[CCCI_CLDMA_QUEUE_COUNT];
    cldma_ring rx_ring[CCCI_CLDMA_QUEUE_COUNT];
    zel_pci_pm_entity pm;
    const ccci_hif_ops* ops;
    cldma_hw_context* hw;
    ccci_hif_driver* drv;
    u8 rings_allocated;
    u32 ring_generation;   // under the HIF lock: counts ring releases, so a kick knows its GPD's ring still
                           // stands
    volatile LONG senders; // sends inside `cldma_hif_send_skb`
    volatile LONG closing; // destroy has begun: no new send enters
    u8 pm_registered;
    u8 ring_lock_held; // this object counts as a user of the shared ring-allocation lock
};

extern const ccci_hif_ops cldma_hif_ops;
extern const ccci_hif_engine cldma_hif_engine;

void* cldma_hif_create(u8 md_id, u32 hif_id, zel_pci_dev_context* ctx);
int cldma_hif_init(u8 md_id, u32 hif_id);
int cldma_hif_hw_init(u8 md_id, u32 hif_id);
void cldma_hif_destroy(u8 md_id, u32 hif_id);
void cldma_switch_ring_mode(u8 md_id, u32 hif_id, u32 mode);
int cldma_alloc_rings(u8 md_id, u32 hif_id);
void cldma_free_rings(cldma_hif_context* hif);
int cldma_alloc_tx_ring(cldma_hif_context* hif, cldma_ring* ring);
int cldma_alloc_rx_ring(cldma_hif_context* hif, cldma_ring* ring);
void cldma_free_ring(cldma_ring* ring);
void cldma_queue_set_ring_addr(cldma_queue* queue);
int cldma_set_state(u8 md_id, u32 hif_id, int host_state);
int cldma_hif_start(u8 md_id, u32 hif_id);
int cldma_hif_stop(u8 md_id, u32 hif_id);
int cldma_hif_start_queue(u8 md_id, u32 hif_id, u32 queue, u32 dir);
int cldma_hif_stop_queue(u8 md_id, u32 hif_id, u32 queue, u32 dir);
int cldma_queue_reset(u8 md_id, u32 hif_id, u32 dir);
int cldma_hif_reset_queues(u8 md_id, u32 hif_id);
void cldma_hif_reset_op(u8 md_id, u32 hif_id, u32 mode);
int cldma_hif_sw_reset(u8 md_id, u32 hif_id);
int cldma_hif_reset_restart(u8 md_id, u32 hif_id);
int cldma_hif_queue_counter(u8 md_id, u32 hif_id, u32 queue);
int cldma_get_tx_free_count(u8 md_id, u32 hif_id, u32 queue);
int cldma_pm_register(cldma_hif_context* hif);
void cldma_pm_unregister(cldma_hif_context* hif);
int cldma_suspend(zel_pci_dev_context* ctx, void* data);
int cldma_suspend_late(zel_pci_dev_context* ctx, void* data);
int cldma_resume_early(zel_pci_dev_context* ctx, void* data);
int cldma_resume(zel_pci_dev_context* ctx, void* data);

int cldma_hif_send_skb(u8 md_id, u32 hif_id, u32 queue, sk_buff* skb, u8 from_pool, u8 may_wait);
int cldma_tx_fill_gpd(cldma_queue* queue, cldma_request* req, sk_buff* skb, u8 flags);
void cldma_tx_queue_start_or_resume(cldma_hif_context* hif, u32 queue);
int cldma_tx_done(cldma_queue* queue);
void cldma_tx_done_work(WDFTIMER timer);
void cldma_tx_queue_empty_handler(cldma_queue* queue);
int cldma_rx_collect(cldma_queue* queue, int budget, int blocking);
void cldma_rx_work(WDFWORKITEM work);
int cldma_irq_work(void* data);
int cldma_hif_dump_status(u8 md_id, u32 hif_id, u32 flags, u32 reserved, u32 queue);
void cldma_dump_queue(cldma_hif_context* hif, u32 queue);
void cldma_dump_queues_history(cldma_hif_context* hif);
void cldma_dump_queue_history(cldma_hif_context* hif, u32 queue);
void cldma_dump_irq_regs(cldma_hif_context* hif);
