// DPMAIF host interface: the data-path engine's context with its buffer rings (normal and fragment BAT, the
// receive-buffer pool), receive queues (PIT rings), transmit queues (DRB rings), push thread, interrupts,
// dumps and assertions, and its lifecycle across handshake, exception, stop, suspend, resume and removal.
#pragma once

#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "ccci_hw_driver/dpmaif_drv.h"
#include "skbuff.h"

struct ccmni_instance;

constexpr ULONG DPMAIF_POOL_TAG = 0x64504D41;

constexpr u32 DPMAIF_BAT_COUNT = 8192;
constexpr u32 DPMAIF_FRAG_COUNT = 4814;
constexpr u32 DPMAIF_BUF_SIZE = 3584;
constexpr u32 DPMAIF_FRAG_SIZE = 128;
constexpr u32 DPMAIF_PIT_COUNT = 16384;
constexpr u32 DPMAIF_DRB_COUNT = 6144;
constexpr u32 DPMAIF_TXQ_MAX_QUEUED = 3072;
constexpr u32 DPMAIF_RELOAD_MIN = 30;
constexpr u32 DPMAIF_PIT_RELEASE_MIN = 60;
constexpr u32 DPMAIF_NOTIFY_EVERY = 128;
constexpr u32 DPMAIF_SEQ_MAX = 251;
constexpr u32 DPMAIF_CH_HEADER = 4;
constexpr u32 DPMAIF_CCMNI_HEADER = 16;
constexpr u32 DPMAIF_HISTORY_QUEUES = 16;
constexpr u32 DPMAIF_HISTORY_RECORDS = 16;

// Results of this module (module numbers of the CCCI core).
constexpr int DPMAIF_ERR_NO_CONTEXT = -309;
constexpr int DPMAIF_ERR_QUEUE = -321;
constexpr int DPMAIF_ERR_STOPPED = -322;

enum dpmaif_state : s32 { DPMAIF_STATE_CREATED = 0, DPMAIF_STATE_STOPPED = 1, DPMAIF_STATE_STARTED = 2 };

// ---- buffer rings ----
struct dpmaif_bat_entry_record {
    void* buffer; // normal: the sk_buff; fragment: the 128-byte buffer
    u64 phys;
    u32 offset;
    u32 length;
};

struct dpmaif_bat_ring {
    u8* ring;
    u64 ring_dma;
    u32 count;
    u16 wr_idx;
    u16 hw_rd_snapshot;
    u16 rel_idx;
    dpmaif_bat_entry_record* table;
    u32 table_size;
    u32 buf_size;
    u8* consumed;
    volatile LONG users;
    bool fragment;
    u16 dev_rd; // the hardware read index as the receive path last read it (under the mask lock)
};

// ---- receive ----
struct dpmaif_pit_entry {
    u32 dw0;
    u32 dw1;
    u32 dw2;
    u32 dw3;
};
static_assert(sizeof(dpmaif_pit_entry) == 16);

struct dpmaif_rx_pkt_state {
    u32 msg_seen;
    sk_buff* skb;
    u32 channel;
    u32 checksum;
    s32 drop;
    s32 error;
};

struct dpmaif_hif_context;

struct dpmaif_rx_queue {
    u8 index;
    volatile LONG active; // read by the DPCs, work items and push thread that stop clears it against
    u16 budget;
    dpmaif_pit_entry* pit;
    u64 pit_dma;
    u32 pit_count;
    // The walker's indices and counts: written by it only, read by the dumps beside it.
    volatile ULONG rd_idx;
    volatile ULONG hw_wr_snapshot;
    volatile ULONG rel_idx;
    dpmaif_bat_ring* bat;
    dpmaif_bat_ring* frag;
    KEVENT delivery_event;
    sk_buff_head delivery_queue;
    HANDLE delivery_thread;
    PVOID delivery_thread_object;
    WDFDPC dpc;
    WDFWORKITEM work;
    volatile LONG in_use;
    u32 invalid_bid_count;
    dpmaif_hif_context* owner;
    volatile ULONG expected_seq;
    volatile ULONG walked;
    volatile LONG last_irq_cpu; // written by the interrupt DPC, read by the delivery thread
    s32 delivery_cpu;
    u32 seq_fail_count;
    dpmaif_rx_pkt_state pkt;
};

// ---- transmit ----
struct dpmaif_drb_entry {
    u32 dw0;
    u32 dw1;
    u32 dw2;
    u32 dw3;
};
static_assert(sizeof(dpmaif_drb_entry) == 16);

struct dpmaif_drb_buf_record {
    sk_buff* skb;
    u64 phys;
    u16 length;
    u16 flags;
};

constexpr u16 DRB_REC_MSG = 1u << 13;
constexpr u16 DRB_REC_FRAG = 1u << 14;
constexpr u16 DRB_REC_LAST = 1u << 15;

// The caller's transmit record, copied into each queued run.
struct IPC_NET_TX_CONTEXT {
    u32 caller;
    s32 dropped;
    u32 run_packets;
    u32 run_frags;
    sk_buff* refused;
};
static_assert(sizeof(IPC_NET_TX_CONTEXT) == 24 || sizeof(IPC_NET_TX_CONTEXT) == 32);

// Lives in the first sk_buff of a queued run, over its receive-only fields.
struct dpmaif_tx_packet_record {
    LIST_ENTRY link;
    u32 queue;
    u32 needed;
    sk_buff* skb;
    IPC_NET_TX_CONTEXT tx_ctx;
};

struct dpmaif_tx_queue {
    u8 index;
    volatile LONG active;
    volatile LONG free_drb;
    dpmaif_drb_entry* drb;
    u64 drb_dma;
    u32 count;
    u16 wr_idx;
    u16 hw_rd_idx;
    u16 rel_idx;
    dpmaif_drb_buf_record* table;
    WDFTIMER done_timer;
    WDFSPINLOCK drb_lock;
    volatile LONG in_use;
    dpmaif_hif_context* owner;
    WDFSPINLOCK list_lock;
    LIST_ENTRY list;
    u32 queued;
    u32 max_queued;
    volatile LONG send_count;
    volatile LONG no_room; // read by the tx-done release, which wakes the push thread when it makes room
};

// ---- interrupts and history ----
struct dpmaif_irq_record {
    dpmaif_hif_context* ctx;
    u8 vector;
    u8 queue;
};

struct dpmaif_history_record {
    u32 words[4];
    u64 timestamp;
    u32 dropped;
    u32 reserved;
};

struct dpmaif_traffic_history {
    dpmaif_history_record tx[DPMAIF_HISTORY_QUEUES][DPMAIF_HISTORY_RECORDS];
    dpmaif_history_record rx[DPMAIF_HISTORY_QUEUES][DPMAIF_HISTORY_RECORDS];
    u32 tx_next[DPMAIF_HISTORY_QUEUES];
    u32 rx_next[DPMAIF_HISTORY_QUEUES];
};

// The transmit stall watch of the push thread (one for all queues).
struct dpmaif_stall_record {
    u16 last_rd;
    u16 wr_at_first;
    u32 visits;
    u64 start_tick;
};

struct dpmaif_hif_context {
    zel_pci_dev_context* pcie;
    ccmni_instance* ccmni;
    u32 rx_mode;
    volatile LONG state;
    dpmaif_tx_queue txq[DPMAIF_TXQ_NUM];
    dpmaif_rx_queue rxq[DPMAIF_RXQ_NUM];
    u8 vectors[DPMAIF_RXQ_NUM];
    dpmaif_irq_record irq[DPMAIF_RXQ_NUM];
    WDFSPINLOCK bat_mask_lock;
    dpmaif_bat_ring bat;
    WDFSPINLOCK frag_mask_lock;
    dpmaif_bat_ring frag;
    WDFWORKITEM bat_reload_work;
    WDFTIMER bat_retry_timer; // a refill that came short is tried again, walks or not
    WDFWORKITEM dump_work;    // dumps asked for above passive level
    volatile LONG dump_pending;
    u32 md_id;
    dpmaif_traffic_history history;
    u64 rx_last_run[DPMAIF_RXQ_NUM];
    u64 rx_dpc_runs[DPMAIF_RXQ_NUM];
    volatile LONG irq_enabled;
    dpmaif_window window;
    dpmaif_hw_info hw;
    dpmaif_rx_buf_pool pool;
    WDFWORKITEM pool_refill_work;
    u32 pool_classes;
    s32 initialised;
    s32 res_caller;
    zel_pci_pm_entity pm;
    KEVENT push_event;
    HANDLE push_thread;
    PVOID push_thread_object;
    u8 alternation;
    volatile LONG push_stop; // the context's threads end
    s32 doorbell_failed;
    dpmaif_stall_record stall;
};

// The driver-wide assertion flag: 1 once the modem was forced to assert (until the next probe).
extern volatile LONG g_dpmaif_assert_flag;
bool dpmaif_asserted();

// Lifecycle.
int dpmaif_hif_probe(u32 md_id, ccmni_instance* instance);
void dpmaif_hif_remove(u32 md_id, ccmni_instance* instance);
int dpmaif_md_state_notify(u32 md_id, dpmaif_hif_context* ctx, int md_state);
int dpmaif_sw_init(u32 md_id, dpmaif_hif_context* ctx);
void dpmaif_sw_uninit(u32 md_id, dpmaif_hif_context* ctx);
int dpmaif_hif_start(u32 md_id, dpmaif_hif_context* ctx);
int dpmaif_hif_stop(u32 md_id, dpmaif_hif_context* ctx);
void dpmaif_tx_stop(u32 md_id, dpmaif_hif_context* ctx);
void dpmaif_rx_stop(u32 md_id, dpmaif_hif_context* ctx);
int dpmaif_txq_reset(dpmaif_hif_context* ctx);
int dpmaif_rxq_reset(dpmaif_rx_queue* rxq);
int dpmaif_suspend(zel_pci_dev_context* pcie, void* ctx);
int dpmaif_resume(zel_pci_dev_context* pcie, void* ctx);
int dpmaif_pm_unregister(dpmaif_hif_context* ctx);
void dpmaif_free_queued_skbs(sk_buff_head* queue);

// Buffer rings.
int dpmaif_bat_ring_init(dpmaif_hif_context* ctx, dpmaif_bat_ring* ring, int fragment);
int dpmaif_alloc_rx_buf(dpmaif_hif_context* ctx, dpmaif_bat_ring* ring, u8 queue, u32 count, u32 flags,
                        int no_doorbell);
int dpmaif_alloc_rx_frag_buf(dpmaif_hif_context* ctx, dpmaif_bat_ring* ring, u8 queue, u32 count, u32 flags,
                             int no_doorbell);
skb_pool_node* dpmaif_pool_get_buf(dpmaif_hif_context* ctx, u32 size, u32 flags);
skb_pool_node* dpmaif_pool_dequeue(dpmaif_rx_buf_pool* pool);
skb_pool_node* dpmaif_pool_node_init(dpmaif_hif_context* ctx, sk_buff* skb, dpmaif_rx_buf_pool* pool);
void dpmaif_pool_refill_work(WDFWORKITEM work);
int dpmaif_bat_wr_idx_add(dpmaif_hif_context* ctx, u8 queue, u32 count);
u32 dpmaif_chk_avail_pkt_bat_cnt(dpmaif_rx_queue* rxq);
u32 dpmaif_chk_avail_frag_bat_cnt(dpmaif_rx_queue* rxq);
int dpmaif_rel_dl_bat_entry(dpmaif_rx_queue* rxq, u32 count);
int dpmaif_rel_dl_frag_bat_entry(dpmaif_rx_queue* rxq, u32 count);
int dpmaif_pkt_bat_reload(dpmaif_rx_queue* rxq, u32 flags);
int dpmaif_frag_bat_reload(dpmaif_rx_queue* rxq, u32 flags);
void dpmaif_set_pkt_bat_mask(dpmaif_rx_queue* rxq, u32 bid);
void dpmaif_set_frag_bat_mask(dpmaif_rx_queue* rxq, u32 bid);
void dpmaif_bat_reload_work(WDFWORKITEM work);
// Takes entry `bid` of a ring for a received packet: only an entry the device has read and whose record
// still holds its buffer. Marks it consumed and hands out the record; false leaves the ring as it was.
bool dpmaif_bat_claim(dpmaif_rx_queue* rxq, dpmaif_bat_ring* ring, u32 bid, dpmaif_bat_entry_record* out);
// The same for the entry the device has read whose buffer holds the device address `addr`; -1 when none.
int dpmaif_bat_claim_by_address(dpmaif_rx_queue* rxq, dpmaif_bat_ring* ring, u64 addr,
                                dpmaif_bat_entry_record* out);
// Arms the retry of a refill that came short (memory or buffers ran out).
void dpmaif_bat_refill_later(dpmaif_hif_context* ctx);
int dpmaif_bat_retry_init(dpmaif_hif_context* ctx);
u32 dpmaif_ring_free(u32 wr, u32 rel, u32 count);
// Frees the fragment buffers a receive buffer still carries.
void dpmaif_skb_drop_frags(sk_buff* skb);

// Receive.
int dpmaif_rxq_init(dpmaif_rx_queue* rxq);
int dpmaif_rxq_pit_init(dpmaif_rx_queue* rxq);
void dpmaif_rxq_uninit(dpmaif_rx_queue* rxq);
void dpmaif_rxq_schedule(dpmaif_hif_context* ctx, u32 bits);
void dpmaif_rxq_tasklet(WDFDPC dpc);
void dpmaif_rxq_work(WDFWORKITEM work);
int dpmaif_rx_data_collect(dpmaif_hif_context* ctx, u8 queue, u32 budget, int unlimited);
int dpmaif_rx_start(dpmaif_rx_queue* rxq, u32 n, int unlimited);
int dpmaif_check_pit_seq(dpmaif_rx_queue* rxq, const dpmaif_pit_entry* entry);
// The payload of a claimed BAT entry into the packet state: its buffer becomes the packet, or the fragment
// is attached to the packet in progress; 0, or -7 for a payload the device placed outside its buffer.
int dpmaif_rx_set_data_to_skb(dpmaif_rx_queue* rxq, const dpmaif_pit_entry& entry, dpmaif_rx_pkt_state* state,
                              const dpmaif_bat_entry_record& record);
int dpmaif_rx_set_frag_to_skb(dpmaif_rx_queue* rxq, const dpmaif_pit_entry& entry, dpmaif_rx_pkt_state* state,
                              const dpmaif_bat_entry_record& record);
// The packet's last entry was walked: a dropped packet goes back to its pool, any other gets its checksum
// result and channel word.
int dpmaif_rx_skb_done(dpmaif_rx_queue* rxq, dpmaif_rx_pkt_state* state);
int dpmaif_rx_notify_hw(dpmaif_rx_queue* rxq, u32 flags);
int dpmaif_rx_release_pit(dpmaif_rx_queue* rxq, u32 count);
void dpmaif_unmask_dlq_intr(dpmaif_hif_context* ctx);
VOID dpmaif_rx_push_thread(PVOID rxq);

// Transmit.
int dpmaif_tx_send_skb(u32 md_id, dpmaif_hif_context* ctx, u32 queue, sk_buff* skb, u32 reserved,
                       IPC_NET_TX_CONTEXT* tx_ctx);
u32 dpmaif_txq_avail_drb_cnt(dpmaif_tx_queue* txq);
VOID dpmaif_tx_hw_push_thread(PVOID ctx);
int dpmaif_tx_push_queue(dpmaif_tx_queue* txq);
int dpmaif_tx_fill_drb(dpmaif_hif_context* ctx, dpmaif_tx_packet_record* record, IPC_NET_TX_CONTEXT* copy);
// The host's own record of DRB `index`: what the release goes by, whatever the device wrote into the ring.
void dpmaif_set_drb_skb_record(dpmaif_hif_context* ctx, u8 queue, u32 index, sk_buff* skb, bool msg,
                               bool frag, bool last, u64 phys, u32 length);
void dpmaif_tx_done(WDFTIMER timer);
int dpmaif_tx_release_done(dpmaif_hif_context* ctx, u8 queue, u32 budget);
u32 dpmaif_txq_update_drb_rd_idx(dpmaif_hif_context* ctx, u8 queue);
u32 dpmaif_release_tx_buffer(dpmaif_hif_context* ctx, u8 queue, u32 count);
int dpmaif_txq_init(dpmaif_tx_queue* txq);
void dpmaif_txq_uninit(dpmaif_tx_queue* txq);

// Interrupts, dumps, assertions.
int dpmaif_request_irq(dpmaif_hif_context* ctx);
// On return no vector handler runs, or will run, on the context.
void dpmaif_free_irq(dpmaif_hif_context* ctx);
int dpmaif_isr(void* record);
void dpmaif_irq_cb(dpmaif_irq_record* record);
void dpmaif_enable_irq(dpmaif_hif_context* ctx);
void dpmaif_disable_irq(dpmaif_hif_context* ctx);
void dpmaif_dump_work(WDFWORKITEM work);
int dpmaif_dump_and_log(dpmaif_hif_context* ctx, const char* file, const char* function, int line);
void dpmaif_force_assert(dpmaif_hif_context* ctx, const char* file, const char* function, int line);
int dpmaif_hif_dump_status(dpmaif_hif_context* ctx, u32 flags, int queue);
int dpmaif_dump_rxq(dpmaif_hif_context* ctx, u32 count, int all);
int dpmaif_dump_txq(dpmaif_hif_context* ctx, u32 count, int all);
int dpmaif_dump_rxq_pit(dpmaif_hif_context* ctx);
int dpmaif_dump_bat_table(dpmaif_hif_context* ctx);
void ccci_dump_traffic_history(u32 md_id, const dpmaif_traffic_history* history, int all, int tx_count,
                               int rx_count);
void ccci_dump_traffic_record(u32 md_id, const dpmaif_history_record* record);
int dpmaif_queue_trace_hook(dpmaif_hif_context* ctx, int event, int tx, u32 queue);

#define DPMAIF_TRACE(level, fmt, ...)                                                                        \
    DoTraceLevelMessage(level, TRACE_FLAG_DPMAIF, "HIF-DPMAIF: %s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)
constexpr const char* DPMAIF_SOURCE_FILE = "ccci_hif_dpmaif_r57";
