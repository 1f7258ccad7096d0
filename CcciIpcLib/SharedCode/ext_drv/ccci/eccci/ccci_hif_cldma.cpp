// The CLDMA engine: HIF object, rings, queue control, PM entity, send, TX completion, RX collection,
// interrupt work and dumps.
#include "ccci_hif_cldma.h"

#include <initializer_list>

#include "ccci_core.h"
#include "ccci_fsm.h"
#include "ccci_modem.h"
#include "ccci_port.h"
#include "ipc_trace.h"

// Moves packets between host buffers and the device over eight TX and eight RX rings of
// descriptors (GPDs) for one HIF object. A send fills the next free GPD, passes it to the device
// with the HWO bit and starts or resumes the hardware queue; a timer later walks up from the TX
// cursor, frees the sent packets and returns their budget. The interrupt work masks a queue and
// arms that timer or the RX work item, which hands packets to the port layer, refills the ring and
// unmasks the queue once it is drained. The queue lock guards cursors and budget, the HIF lock
// guards the active bits and the rings flag, and where both are held the queue lock is taken
// first. The order of life is create, init, a ring mode switch that allocates the rings, then
// start; the engine has to be stopped before its rings are freed.
#define CLDMA_TRACE(level, fmt, ...)                                                                         \
    DoTraceLevelMessage(level, TRACE_FLAG_CLDMA, "cldma: " fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr ULONG kResourceCaller = 0x10;
// The count is compared for equality, so a long run of full-queue sends dumps once, at the 1000th,
// and not again until send_busy has gone back to 0 and climbed anew.
constexpr int kSendBusyDump = 1000;
// How long a second collector waits for collect_busy before it gives up with result 0, which asks
// for another pass.
constexpr ULONG kCollectWaitMs = 1000;
// Reads of the current RX address for one GPD. With a 1-us stall between reads, the collector
// spends about 99 us at most in stalls before it treats the GPD as not arrived.
constexpr int kCurPolls = 100;
constexpr ULONG kRefusalSleepMs = 10;
constexpr ULONG kStopWaitMs = 10000;
constexpr ULONG kStopPollMs = 10;
// The stall blocks its processor, so the limit is 10 ms here against the 10 s of a wait that can
// sleep.
constexpr ULONG kStopWaitRaisedMs = 10; // stalled in 10-us steps
// With a look every 200 ms, a queue reset checks about 50 times for rings before it gives up.
constexpr ULONG kRingWaitTotalMs = 10000;
constexpr ULONG kRingWaitMs = 200;
constexpr u32 kDefaultLen = 16;
constexpr u32 kBootTxLen = 64;
// A buffer size has to fit in 16 bits, because rx_arm stores it in the upper half of word 0 and
// masks off anything above 65535.
constexpr u32 kLargeBuf = 64528;

// Ring geometry of the current allocation (both engines share it).
struct ring_tables {
    int tx_len[CCCI_CLDMA_QUEUE_COUNT];
    int rx_len[CCCI_CLDMA_QUEUE_COUNT];
    int rx_buf[CCCI_CLDMA_QUEUE_COUNT];
    // Nonzero sends the packets of this RX queue to ccci_port_recv_queue_skb by queue number; zero
    // sends them to ccci_port_recv_dispatch.
    int raw[CCCI_CLDMA_QUEUE_COUNT];
};
// Scratch geometry, rewritten and read back under g_ring_lock by every ring allocation. Without
// that lock, two engines allocating for different modes could build rings from a mix of both
// tables. Existing rings keep their own copies of length and buffer size.
ring_tables g_tables;
WDFWAITLOCK g_ring_lock;
// Counts the engines whose init has taken a share of g_ring_lock; the last destroy deletes the
// lock. It is a plain counter, so init and destroy of the two engines must not run at the same
// time.
LONG g_ring_lock_users;
// Indexed by HIF id. Create accepts only the two CLDMA ids, so the other entries stay null and
// object_of refuses them like an id out of range.
cldma_hif_context* g_objects[CCCI_HIF_ID_COUNT];

bool is_engine(u32 hif_id) {
    return hif_id == CCCI_HIF_CLDMA_SAP || hif_id == CCCI_HIF_CLDMA_MD;
}

// Common guard of the entry points: null for a modem other than 0, an id out of range, or an
// object not created or already destroyed. It takes no lock and no reference, so the pointer it
// returns does not keep the object alive.
cldma_hif_context* object_of(u8 md_id, u32 hif_id, const char* op) {
    cldma_hif_context* hif = md_id == 0 && hif_id < CCCI_HIF_ID_COUNT ? g_objects[hif_id] : nullptr;
    if (!hif)
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "%s: no object (md %u, hif %u)", op, md_id, hif_id);
    return hif;
}

// Rebuilds the geometry for one mode; the caller holds g_ring_lock. Modes 0 and 3 give every ring
// 16 GPDs and 3584-byte RX buffers, and mode 1 enlarges only the buffers of RX queue 7. Mode 2
// gives TX queue 0 64 GPDs, and gives queues 0 and 1 2048-byte RX buffers and raw delivery.
void cldma_config_ring_mode(u32 mode) {
    if (mode > 3) {
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "ring mode %u: tables kept", mode);
        return;
    }
    g_tables = {};
    for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
        g_tables.tx_len[q] = kDefaultLen;
        g_tables.rx_len[q] = kDefaultLen;
        g_tables.rx_buf[q] = CCCI_CLDMA_MAX_PKT_LEN;
    }
    if (mode == 1)
        g_tables.rx_buf[7] = kLargeBuf;
    if (mode == CCCI_RING_MODE_BOOT) {
        g_tables.tx_len[0] = kBootTxLen;
        for (u32 q : {0u, 1u}) {
            g_tables.rx_buf[q] = CCCI_CLDMA_BOOT_PKT_LEN;
            g_tables.raw[q] = 1;
        }
    }
    ccci_hif_set_queue_max_len(mode);
}

// Steps back with wrap-around: in a ring of 16, the entry before index 0 is index 15. Applied to
// next_free it yields the GPD filled last.
cldma_request* prev_of(cldma_ring* ring, cldma_request* req) {
    return req == ring->reqs ? ring->reqs + ring->length - 1 : req - 1;
}

u32 gpd_word0(const cldma_gpd* gpd) {
    // The acquire read pairs with the device's hand-back: once HWO reads clear, the length and
    // data read afterwards are not older than that flag.
    return static_cast<u32>(ReadAcquire(&gpd->word0));
}

// The host owns word 0 whenever it writes it.
void gpd_set_word0(cldma_gpd* gpd, u32 value) {
    // The release write makes the address and length stored earlier visible before the ownership
    // bit. With a plain store the device could take a GPD whose fields are still old.
    WriteRelease(&gpd->word0, static_cast<LONG>(value));
}

// Replaces byte 0 and keeps the upper 24 bits, so the buffer size of an RX GPD and the host mark
// survive. For example 0x0E000001 with flags 0x80 becomes 0x0E000080.
void gpd_set_flags(cldma_gpd* gpd, u8 flags) {
    gpd_set_word0(gpd, (gpd_word0(gpd) & ~0xFFu) | flags);
}

// The host mark is a 16-bit value at offset 1: byte 1 is the mark and byte 2 is 0.
void gpd_set_host_mark(cldma_gpd* gpd, u32 mark) {
    // Bytes 1 and 2 are cleared before the mark goes in, while the flags and the top byte stay:
    // mark 2 turns 0x0E000180 into 0x0E000280.
    gpd_set_word0(gpd, (gpd_word0(gpd) & 0xFF0000FFu) | (mark << 8));
}

// Splits a 64-bit address over two words, high half first: 0x123456000 is stored as 0x1 and
// 0x23456000. The host must own the GPD here, since the two halves are not written as one. Address
// 0 is what the resets and the collector leave in a GPD without a packet.
void gpd_set_data(cldma_gpd* gpd, dma_addr_t addr) {
    gpd->data_hi = static_cast<u32>(addr >> 32);
    KeMemoryBarrier();
    gpd->data_lo = static_cast<u32>(addr);
    KeMemoryBarrier();
}

dma_addr_t data_addr_of(sk_buff* skb) {
    // Only the address of the first byte is looked up, so the whole buffer has to be physically
    // contiguous. No mapping is created, hence completion has none to undo.
    return static_cast<dma_addr_t>(MmGetPhysicalAddress(skb->data).QuadPart);
}

// The tail is an offset from head, not a pointer, so an empty packet has its tail at the data
// offset. The headroom before data is kept.
void skb_empty(sk_buff* skb) {
    skb->len = 0;
    skb->tail = static_cast<u64>(skb->data - skb->head);
}

// Arms an RX GPD with the request's buffer: fields first, ownership last.
void rx_arm(cldma_ring* ring, cldma_request* req) {
    cldma_gpd* gpd = req->gpd;
    skb_empty(req->skb);
    req->data_addr = data_addr_of(req->skb);
    gpd_set_data(gpd, req->data_addr);
    // The device reports the received byte count in this field and cldma_rx_collect reads it, so
    // the count of the previous packet is wiped.
    gpd->length = 0;
    KeMemoryBarrier();
    // The whole word is rewritten in one store. A 3584-byte buffer (0xE00) gives 0x0E000000 plus
    // the two flags, which also clears an old host mark. From this store on the device may write
    // to the buffer.
    gpd_set_word0(gpd, (static_cast<u32>(ring->buf_size & 0xFFFF) << 16) | CLDMA_GPD_IOC | CLDMA_GPD_HWO);
}

sk_buff* rx_buffer(cldma_ring* ring, u8 may_wait) {
    return ccci_bm_alloc_skb(ring->buf_size, 1, may_wait, CLDMA_SKB_TAG);
}

// Gives every request from the refill cursor on that has no buffer a new one; false when a buffer could not
// be had (those requests stay host-owned with data address 0, which the engine never uses).
bool rx_refill(cldma_queue* q, u8 may_wait) {
    cldma_ring* ring = q->ring;
    // Requests without a buffer lie in one run from the refill cursor, so the first one that has a
    // buffer ends the work. The count bounds the loop to one lap when the whole ring was empty.
    for (int n = 0; n < ring->length && !q->refill->skb; n++) {
        // The buffer is allocated before the spin lock is taken, because an allocation that may
        // wait must not run at the raised IRQL a spin lock brings. The slot can be filled
        // meanwhile, so it is tested again under the lock.
        sk_buff* skb = rx_buffer(ring, may_wait);
        if (!skb) {
            CLDMA_TRACE(TRACE_LEVEL_ERROR, "hif %u RX queue %u: no %d-byte buffer", q->hif_id, q->index,
                        ring->buf_size);
            return false;
        }
        WdfSpinLockAcquire(q->lock);
        if (q->refill->skb) { // another pass got there first
            WdfSpinLockRelease(q->lock);
            ccci_port_free_skb(skb);
            break;
        }
        q->refill->skb = skb;
        rx_arm(ring, q->refill);
        q->refill = q->refill->next;
        WdfSpinLockRelease(q->lock);
    }
    return true;
}

} // namespace

// Copes with a half-built ring: requests, packets and GPD memory are each released only if
// present, and the pointers are cleared so a second call does nothing. The engine must no longer
// walk the ring, because both the GPDs and the buffers they point to go away.
void cldma_free_ring(cldma_ring* ring) {
    if (ring->reqs) {
        for (int i = 0; i < ring->length; i++) {
            if (ring->reqs[i].skb)
                ccci_port_free_skb(ring->reqs[i].skb);
        }
        kfree(ring->reqs, CLDMA_RING_TAG);
    }
    // With a common buffer, gpds points into memory owned by the WDF object, so deleting that
    // object releases it and kfree must not be used. Only the fallback block came from the pool.
    if (ring->gpd_buffer)
        WdfObjectDelete(ring->gpd_buffer);
    else if (ring->gpds)
        kfree(ring->gpds, CLDMA_RING_TAG);
    ring->reqs = nullptr;
    ring->gpds = nullptr;
    ring->gpd_buffer = nullptr;
    ring->closed = 0;
}

namespace {

// The ring's GPDs in one block of device-visible memory, linked into a closed ring.
int alloc_gpds(cldma_hif_context* hif, cldma_ring* ring) {
    // A failure return leaves in the ring what was already allocated. The cleanup in
    // cldma_alloc_rings releases it through cldma_free_ring.
    const size_t bytes = sizeof(cldma_gpd) * static_cast<size_t>(ring->length);
    ring->reqs = static_cast<cldma_request*>(
        kzalloc(sizeof(cldma_request) * static_cast<size_t>(ring->length), GFP_KERNEL, CLDMA_RING_TAG));
    if (!ring->reqs)
        return -1;
    pci_dev* pdev = hif->drv ? hif->drv->pdev : nullptr;
    // With a DMA enabler the device gets the logical addresses of a common buffer. Without one the
    // block comes from contiguous pool and its physical address is used. Either way gpd_addr is
    // the address the device sees and gpds the one the host uses.
    if (pdev && pdev->dev.dma_enabler) {
        if (!NT_SUCCESS(WdfCommonBufferCreate(pdev->dev.dma_enabler, bytes, WDF_NO_OBJECT_ATTRIBUTES,
                                              &ring->gpd_buffer))) {
            ring->gpd_buffer = nullptr;
            return -1;
        }
        ring->gpds = static_cast<cldma_gpd*>(WdfCommonBufferGetAlignedVirtualAddress(ring->gpd_buffer));
        ring->gpd_addr =
            static_cast<dma_addr_t>(WdfCommonBufferGetAlignedLogicalAddress(ring->gpd_buffer).QuadPart);
    } else {
        ring->gpds = static_cast<cldma_gpd*>(kzalloc(bytes, GFP_CONTIGUOUS, CLDMA_RING_TAG));
        if (!ring->gpds)
            return -1;
        ring->gpd_addr = static_cast<dma_addr_t>(MmGetPhysicalAddress(ring->gpds).QuadPart);
    }
    RtlZeroMemory(ring->gpds, bytes);
    for (int i = 0; i < ring->length; i++) {
        cldma_request* req = &ring->reqs[i];
        req->gpd = &ring->gpds[i];
        req->gpd_addr = ring->gpd_addr + sizeof(cldma_gpd) * static_cast<u64>(i);
        // The remainder closes the circle: in a ring of 16, request 15 is followed by request 0.
        req->next = &ring->reqs[(i + 1) % ring->length];
    }
    // The links need a second pass, because GPD i stores the device address of GPD i + 1, which
    // the first pass sets only when it reaches that entry.
    for (int i = 0; i < ring->length; i++) {
        cldma_request* req = &ring->reqs[i];
        req->gpd->next_hi = static_cast<u32>(req->next->gpd_addr >> 32);
        KeMemoryBarrier();
        req->gpd->next_lo = static_cast<u32>(req->next->gpd_addr);
        KeMemoryBarrier();
    }
    return 0;
}

} // namespace

int cldma_alloc_tx_ring(cldma_hif_context* hif, cldma_ring* ring) {
    if (alloc_gpds(hif, ring) != 0)
        return -1;
    // A TX GPD starts with IOC set and HWO clear, so it belongs to the host and an engine that
    // reaches it finds nothing to send.
    for (int i = 0; i < ring->length; i++)
        gpd_set_word0(ring->reqs[i].gpd, CLDMA_GPD_IOC);
    ring->closed = 1;
    return 0;
}

// Gives every GPD a buffer and hands it to the device, so a ring that returns 0 can receive as
// soon as its queue starts. On failure the buffers placed so far stay in the ring for the caller
// to free. The allocations may wait, so this needs a level where sleeping is allowed.
int cldma_alloc_rx_ring(cldma_hif_context* hif, cldma_ring* ring) {
    if (alloc_gpds(hif, ring) != 0)
        return -1;
    for (int i = 0; i < ring->length; i++) {
        cldma_request* req = &ring->reqs[i];
        req->skb = rx_buffer(ring, 1);
        if (!req->skb)
            return -1;
        rx_arm(ring, req);
    }
    ring->closed = 1;
    CLDMA_TRACE(TRACE_LEVEL_VERBOSE, "hif %u RX ring of %d at 0x%llx, %d-byte buffers", hif->hif_id,
                ring->length, static_cast<unsigned long long>(ring->gpd_addr), ring->buf_size);
    return 0;
}

// The queue starts at the first GPD of its own ring (queue q uses ring q in its direction).
void cldma_queue_set_ring_addr(cldma_queue* q) {
    cldma_ring* ring = q->dir == CLDMA_DIR_TX ? &q->hif->tx_ring[q->index] : &q->hif->rx_ring[q->index];
    q->ring = ring;
    q->cursor = ring->reqs;
    q->refill = ring->reqs;
    q->next_free = ring->reqs;
    // For TX this is the number of free GPDs, so a new queue starts with the whole ring. For RX it
    // stays at the ring length and is the budget cldma_rx_work passes to a collect pass.
    q->budget = ring->length;
}

namespace {

// Resets only the ring state and the back pointers. The lock, timer, work item, event and
// collect_busy are left alone, which lets cldma_hif_sw_reset use it on a queue that was set up
// earlier without losing those objects.
void queue_clear(cldma_hif_context* hif, cldma_queue* q, u32 index, int dir) {
    q->index = static_cast<u8>(index);
    q->md = ccci_md_get(hif->md_id);
    q->hif_id = hif->hif_id;
    q->dir = dir;
    q->ring = nullptr;
    q->cursor = q->refill = q->next_free = nullptr;
    q->budget = 0;
    q->raw = 0;
    q->busy_count = 0;
    q->hif = hif;
}

// The active bits must be clear before this runs, or a callback could be armed again behind the
// wait. At PASSIVE_LEVEL it waits for a running timer callback and for the RX work, so it must not
// be called from either of them: it would wait for itself. At a raised level it only cancels the
// timer.
void stop_deferred(cldma_hif_context* hif) {
    const bool passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
    for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
        if (hif->txq[q].timer)
            WdfTimerStop(hif->txq[q].timer, passive ? TRUE : FALSE);
        if (!hif->rxq[q].work)
            continue;
        if (passive)
            WdfWorkItemFlush(hif->rxq[q].work);
        else
            DbgPrint("workitem is not allowed in IRQL[%d]\n", KeGetCurrentIrql());
    }
}

void irq_enable(cldma_hif_context* hif, bool on) {
    // The exchange lets the driver call through only on a real change of state. A soft reset that
    // disables the interrupt and then calls stop_engine, which disables it again, therefore masks
    // it once.
    if (on ? InterlockedCompareExchange(&hif->irq_enabled, 1, 0) == 0
           : InterlockedCompareExchange(&hif->irq_enabled, 0, 1) == 1) {
        if (on)
            hif->drv->unmask_irq(hif->drv);
        else
            hif->drv->mask_irq(hif->drv);
    }
}

// Resets no hardware itself. It dumps the registers and queue 0, ends a pending handshake wait so
// that the FSM does not sit it out, and sends an indication.
void warm_reset(ccci_modem* md, cldma_hif_context* hif, const char* why) {
    CLDMA_TRACE(TRACE_LEVEL_ERROR, "hif %u: %s: warm reset", hif->hif_id, why);
    cldma_hif_dump_status(hif->md_id, hif->hif_id, CLDMA_DUMP_FLAG, 0, 0);
    if (ccci_fsm_context* fsm = ccci_fsm_find(md ? md->index : 0))
        ccci_fsm_abort_handshake_wait(fsm);
    // The length covers the ten characters and the terminating zero.
    IpcNetlinkIndicate("WARM_RESET", 11);
}

int stop_engine(cldma_hif_context* hif);

// Reports a full TX queue (state 3, from a send) or a returned GPD (state 2, from cldma_tx_done)
// to the ports, if the modem's flags ask for it. Both callers drop the queue lock first, so the
// port layer is not entered with it held.
void notify_tx_state(cldma_queue* q, u32 state) {
    u32* flags = ccci_md_get_flags(q->hif->md_id);
    if (flags && (*flags & CCCI_MD_FLAG_TXQ_NOTIFY))
        ccci_port_queue_state_notify(q->hif->md_id, q->hif_id, q->index, 1, state);
}

// A queue's TX-done poll is armed only while the queue is active: a stop clears that under the lock, then
// waits for the poll that runs, which must not arm another over the rings the stop may free.
BOOLEAN arm_tx_done(cldma_hif_context* hif, cldma_queue* q) {
    WdfSpinLockAcquire(hif->lock);
    // A due time of 0 lets the timer expire at once. The result is TRUE when the timer was already
    // queued, and FALSE when it was newly queued or the queue is stopped; cldma_irq_work passes
    // the last such value on.
    const BOOLEAN queued = (hif->tx_active & (1u << q->index)) != 0 ? WdfTimerStart(q->timer, 0) : FALSE;
    WdfSpinLockRelease(hif->lock);
    return queued;
}

// RX collection is queued only for an active queue, under the HIF lock: a stop clears the bit under it and
// then flushes the work, so no collect is queued behind the flush against rings about to go.
void queue_rx_work(cldma_hif_context* hif, cldma_queue* q) {
    WdfSpinLockAcquire(hif->lock);
    if (q->work && (hif->rx_active & (1u << q->index)))
        WdfWorkItemEnqueue(q->work);
    WdfSpinLockRelease(hif->lock);
}

bool rings_ready(cldma_queue* q, const char* op) {
    // The answer is a snapshot, as the lock is dropped before returning. The timer and work
    // callbacks can rely on it because a stop at PASSIVE_LEVEL waits for them before the rings are
    // freed.
    bool ready = q && q->md && q->hif;
    if (ready) {
        WdfSpinLockAcquire(q->hif->lock);
        ready = q->hif->rings_allocated && q->ring;
        WdfSpinLockRelease(q->hif->lock);
    }
    if (!ready)
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "%s: no modem, object or rings", op);
    return ready;
}

// Releases every sender waiting for a free GPD; each looks at its queue again and leaves when the queue is
// no longer active. Set under the queue lock: a sender that saw its queue active clears the event under it.
void wake_senders(cldma_hif_context* hif) {
    for (cldma_queue& q : hif->txq) {
        // A queue without a lock was not fully set up by init, so its event may not be initialized
        // either.
        if (!q.lock)
            continue;
        WdfSpinLockAcquire(q.lock);
        KeSetEvent(&q.free_event, 0, FALSE);
        WdfSpinLockRelease(q.lock);
    }
}

// Polls the queue-status registers until the queues asked for read stopped (a stop takes effect once the
// fetches in flight end): 0, or -35 after the time-out or when the device reads all ones.
int wait_stopped(cldma_hif_context* hif, u32 tx_queues, u32 rx_queues) {
    u32 tx = 0, rx = 0;
    // Above passive level (a removal there) the poll stalls briefly instead of sleeping.
    const bool passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
    const ULONGLONG deadline = ms_deadline(passive ? kStopWaitMs : kStopWaitRaisedMs);
    for (;;) {
        // A direction with an empty mask is not read and counts as stopped. cldma_suspend passes
        // 0xFF and 0, so it waits for TX while RX still runs.
        tx = tx_queues ? cldma_hw_queue_status(hif->drv, CLDMA_ALL_QUEUES, 0) : 0;
        rx = rx_queues ? cldma_hw_queue_status(hif->drv, CLDMA_ALL_QUEUES, 1) : 0;
        // A PCI device that no longer answers reads as all ones, and polling on would only use up
        // the time-out.
        if (tx == 0xFFFFFFFF || rx == 0xFFFFFFFF)
            break;
        if ((tx & tx_queues) == 0 && (rx & rx_queues) == 0)
            return 0;
        if (ms_deadline_passed(deadline))
            break;
        if (passive)
            msleep(kStopPollMs);
        else
            udelay(10);
    }
    CLDMA_TRACE(TRACE_LEVEL_ERROR, "hif %u: queues still run: TX 0x%x RX 0x%x", hif->hif_id, tx, rx);
    return -35;
}

} // namespace

// ---- object ----

void* cldma_hif_create(u8 md_id, u32 hif_id, zel_pci_dev_context* ctx) {
    if (md_id != 0 || !is_engine(hif_id) || !ctx) {
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "create: md %u hif %u", md_id, hif_id);
        return nullptr;
    }
    auto* hif =
        static_cast<cldma_hif_context*>(kzalloc(sizeof(cldma_hif_context), GFP_KERNEL, CLDMA_HIF_TAG));
    auto* drv = static_cast<ccci_hif_driver*>(kzalloc(88, GFP_KERNEL, CCCI_HIF_DRV_TAG));
    // The block has a fixed size, so the build has to fail if the structure outgrows it instead of
    // letting writes run past its end.
    static_assert(sizeof(ccci_hif_driver) <= 88);
    if (!hif || !drv) {
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "create: hif %u: no memory", hif_id);
        if (hif)
            kfree(hif, CLDMA_HIF_TAG);
        if (drv)
            kfree(drv, CCCI_HIF_DRV_TAG);
        return nullptr;
    }
    drv->hif_id = static_cast<u8>(hif_id);
    drv->pcie = ctx;
    hif->drv = drv;
    hif->hif_id = static_cast<u8>(hif_id);
    // The object is entered before the hardware context, lock and windows exist, because the
    // failure path below uses cldma_hif_destroy, which finds the object through this table.
    g_objects[hif_id] = hif;
    ccci_hif_set_driver(md_id, hif_id, drv);
    ccci_hif_register_object(md_id, hif_id, hif, &cldma_hif_ops);
    hif->hw = cldma_hw_create(drv);
    if (!NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &drv->lock)) || !hif->hw ||
        ccci_hif_drv_map_regs(drv) != 0) {
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "create: hif %u: no lock, hardware context or windows", hif_id);
        cldma_hif_destroy(md_id, hif_id);
        return nullptr;
    }
    // The return value is the hardware context, not the HIF object; the object is reached through
    // the registry.
    return hif->hw;
}

// Needs a successful create and does not undo its own steps on failure: it returns -1 and leaves
// what exists to cldma_hif_destroy, which tests each pointer before releasing it. The interrupt is
// requested last, when the locks, timers and work items its handler uses are in place.
int cldma_hif_init(u8 md_id, u32 hif_id) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif)
        return -1;
    hif->md_id = md_id;
    hif->ops = &cldma_hif_ops;
    hif->tx_active = hif->rx_active = 0;
    hif->rings_allocated = 0;
    hif->ring_mode = CLDMA_RING_MODE_NONE;
    hif->send_busy = 0;
    // A failed PM registration does not fail the init. The flag records it, so that destroy
    // unregisters only an entity that was entered.
    if (cldma_pm_register(hif) == 0)
        hif->pm_registered = 1;
    if (!hif->lock && !NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &hif->lock))) {
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "init: hif %u: no lock", hif_id);
        return -1;
    }
    // The flag keeps the user count at one per engine, so a repeated init does not hold the shared
    // lock beyond that engine's destroy.
    if (!hif->ring_lock_held) {
        if (!g_ring_lock && !NT_SUCCESS(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &g_ring_lock))) {
            CLDMA_TRACE(TRACE_LEVEL_ERROR, "init: no ring lock");
            g_ring_lock = nullptr;
            return -1;
        }
        g_ring_lock_users++;
        hif->ring_lock_held = 1;
    }
    for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
        cldma_queue* tq = &hif->txq[q];
        queue_clear(hif, tq, q, CLDMA_DIR_TX);
        // A notification event stays set until a sender clears it, so one signal releases all
        // senders waiting on the queue and not just the first.
        KeInitializeEvent(&tq->free_event, NotificationEvent, FALSE);
        if (!NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &tq->lock)) ||
            !NT_SUCCESS(win_create_timer_ctx(&tq->timer, cldma_tx_done_work, FALSE, tq))) {
            CLDMA_TRACE(TRACE_LEVEL_ERROR, "init: hif %u TX queue %u: no lock or timer", hif_id, q);
            return -1;
        }
        cldma_queue* rq = &hif->rxq[q];
        queue_clear(hif, rq, q, CLDMA_DIR_RX);
        if (!NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &rq->lock)) ||
            !NT_SUCCESS(workitem_init(&rq->work, cldma_rx_work, rq, q))) {
            CLDMA_TRACE(TRACE_LEVEL_ERROR, "init: hif %u RX queue %u: no lock or work item", hif_id, q);
            return -1;
        }
    }
    ccci_modem* md = ccci_md_get(md_id);
    // The exception buffer belongs to the modem, so the first engine to initialize allocates it
    // and a later one finds it present.
    if (md && !md->exc_buf) {
        md->exc_buf = static_cast<u8*>(kzalloc(CCCI_MD_EXC_BUF_SIZE, GFP_KERNEL, CLDMA_HIF_TAG));
        if (!md->exc_buf) {
            CLDMA_TRACE(TRACE_LEVEL_ERROR, "init: no exception buffer");
            return -1;
        }
        md->exc_buf_len = CCCI_MD_EXC_BUF_SIZE;
    }
    // Masking the line and setting the flag to 0 puts both in the same state before the handler is
    // attached. irq_enable acts on changes only, so cldma_hif_start would skip the unmask if the
    // flag began as 1.
    hif->drv->mask_irq(hif->drv);
    InterlockedExchange(&hif->irq_enabled, 0);
    return hif->drv->request_irq(hif->drv, cldma_irq_work, hif);
}

int cldma_hif_hw_init(u8 md_id, u32 hif_id) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif)
        return -1;
    // The last argument chooses the direction, 1 for RX and 0 for TX, as in the other hardware
    // calls here. Masking and then acknowledging drops statuses left from an earlier run, so they
    // do not show up as new work after the unmask.
    cldma_hw_mask_all_int(hif->drv, 1);
    cldma_hw_mask_all_int(hif->drv, 0);
    cldma_hw_ack_rx_int(hif->drv, 0xFFFF);
    cldma_hw_ack_tx_int(hif->drv, 0xFFFF);
    cldma_hw_init(hif->drv);
    return 0;
}

void cldma_hif_destroy(u8 md_id, u32 hif_id) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif)
        return;
    // Out of the registry first: a dispatcher running meanwhile finds no object.
    InterlockedExchange(&hif->closing, 1);
    g_objects[hif_id] = nullptr;
    ccci_hif_unregister_object(md_id, hif_id);
    // Without the HIF lock, init did not get far enough to run the engine, and stop_engine could
    // not take the lock.
    if (hif->lock)
        stop_engine(hif);
    // The interrupt goes before the queues, because its handler arms their timers and work items
    // and takes their locks.
    cldma_hw_free_irq(hif->drv);
    // The senders the stop released leave before their queues and events go.
    const bool passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
    while (ReadAcquire(&hif->senders) != 0) {
        if (passive)
            msleep(1);
        else
            udelay(10);
    }
    cldma_free_rings(hif);
    if (hif->pm_registered)
        cldma_pm_unregister(hif);
    for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
        // The timer and the work item were created under a parent object, and deleting that parent
        // deletes them too. Both go before the queue locks, which their callbacks take.
        if (hif->txq[q].timer)
            WdfObjectDelete(WdfTimerGetParentObject(hif->txq[q].timer));
        if (hif->rxq[q].work)
            WdfObjectDelete(WdfWorkItemGetParentObject(hif->rxq[q].work));
        for (cldma_queue* q2 : {&hif->txq[q], &hif->rxq[q]})
            if (q2->lock)
                WdfObjectDelete(q2->lock);
    }
    if (hif->lock)
        WdfObjectDelete(hif->lock);
    // Only an engine that was counted gives its share back, so a destroy after an early init
    // failure leaves the other engine's lock in place.
    if (hif->ring_lock_held && --g_ring_lock_users == 0 && g_ring_lock) {
        WdfObjectDelete(g_ring_lock);
        g_ring_lock = nullptr;
    }
    kfree(hif, CLDMA_HIF_TAG);
    ccci_modem* md = ccci_md_get(md_id);
    if (md && md->exc_buf) {
        kfree(md->exc_buf, CLDMA_HIF_TAG);
        md->exc_buf = nullptr;
        md->exc_buf_len = 0;
        CLDMA_TRACE(TRACE_LEVEL_INFORMATION, "exception buffer freed");
    }
    ccci_hif_drv_free(md_id, hif_id);
}

// ---- rings ----

void cldma_switch_ring_mode(u8 md_id, u32 hif_id, u32 mode) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    // Asking for the current mode does nothing, which keeps a repeated request from tearing down
    // live rings. After a soft reset the mode is CLDMA_RING_MODE_NONE, so even the earlier mode
    // builds new rings. This function does not start the engine again; cldma_hif_start has to
    // follow.
    if (!hif || hif->ring_mode == mode)
        return;
    hif->ring_mode = static_cast<u8>(mode);
    // A running engine would go on walking the rings about to be freed: it is stopped first.
    if (hif->rings_allocated)
        stop_engine(hif);
    cldma_free_rings(hif);
    if (cldma_alloc_rings(md_id, hif_id) != 0)
        hif->ring_mode = CLDMA_RING_MODE_NONE; // the next switch tries again
}

int cldma_alloc_rings(u8 md_id, u32 hif_id) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif)
        return -1;
    if (hif->rings_allocated) {
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "hif %u: rings already allocated", hif_id);
        return -1;
    }
    // A wait lock, unlike the spin locks, lets its holder sleep, which the waiting buffer
    // allocations need. It stays held until the lengths and raw flags have been copied out of
    // g_tables.
    WdfWaitLockAcquire(g_ring_lock, nullptr);
    cldma_config_ring_mode(hif->ring_mode == CLDMA_RING_MODE_NONE ? 0 : hif->ring_mode);
    int failed = 0;
    for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT && !failed; q++) {
        cldma_ring* ring = &hif->tx_ring[q];
        *ring = {};
        ring->length = g_tables.tx_len[q];
        ring->fill = cldma_tx_fill_gpd;
        ring->collect = cldma_rx_collect;
        ring->done = cldma_tx_done;
        failed = cldma_alloc_tx_ring(hif, ring);
    }
    for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT && !failed; q++) {
        cldma_ring* ring = &hif->rx_ring[q];
        *ring = {};
        ring->length = g_tables.rx_len[q];
        ring->buf_size = g_tables.rx_buf[q];
        ring->fill = cldma_tx_fill_gpd;
        ring->collect = cldma_rx_collect;
        ring->done = cldma_tx_done;
        failed = cldma_alloc_rx_ring(hif, ring);
    }
    if (failed) {
        // A partial ring is never given to the engine.
        for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
            cldma_free_ring(&hif->tx_ring[q]);
            cldma_free_ring(&hif->rx_ring[q]);
        }
        WdfWaitLockRelease(g_ring_lock);
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "hif %u: ring allocation failed", hif_id);
        return -1;
    }
    for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
        cldma_queue_set_ring_addr(&hif->txq[q]);
        hif->txq[q].raw = g_tables.raw[q];
    }
    for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
        cldma_queue_set_ring_addr(&hif->rxq[q]);
        hif->rxq[q].raw = g_tables.raw[q];
    }
    WdfWaitLockRelease(g_ring_lock);
    // The flag is set last, after every queue points at its ring. Sends, the start and the
    // callbacks test it under this lock, so they see either no rings or complete ones.
    WdfSpinLockAcquire(hif->lock);
    hif->rings_allocated = 1;
    WdfSpinLockRelease(hif->lock);
    CLDMA_TRACE(TRACE_LEVEL_INFORMATION, "hif %u: rings allocated for mode %u", hif_id, hif->ring_mode);
    return 0;
}

// Releases the rings but stops nothing: the caller must have stopped the engine and its deferred
// work. The flag goes first so that new users turn away, then the queue locks are passed through
// once, then the memory goes.
void cldma_free_rings(cldma_hif_context* hif) {
    if (!hif || !hif->rings_allocated)
        return;
    WdfSpinLockAcquire(hif->lock);
    hif->rings_allocated = 0;
    // Tells apart two sets of rings. A sender that filled a GPD at generation 4 and then waited
    // for the device could find new rings and an active queue at generation 5. The changed number
    // stops it from kicking the new ring for a packet that went with the old one.
    hif->ring_generation++;
    WdfSpinLockRelease(hif->lock);
    // A fill or collect step that saw the rings still there ends before they go.
    for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
        for (cldma_queue* q2 : {&hif->txq[q], &hif->rxq[q]}) {
            if (q2->lock) {
                WdfSpinLockAcquire(q2->lock);
                WdfSpinLockRelease(q2->lock);
            }
        }
    }
    for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
        cldma_free_ring(&hif->tx_ring[q]);
        cldma_free_ring(&hif->rx_ring[q]);
        hif->txq[q].ring = hif->rxq[q].ring = nullptr;
        hif->txq[q].cursor = hif->txq[q].next_free = nullptr;
        hif->rxq[q].cursor = hif->rxq[q].refill = nullptr;
    }
}

// ---- engine and queue control ----

int cldma_set_state(u8 md_id, u32 hif_id, int host_state) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif)
        return -1;
    // Host state 0 stops TX and takes its packets back, state 3 stops the whole engine, resets the
    // hardware and re-arms RX, and state 5 sets the hardware up and starts it. Any other value
    // changes nothing and returns 0.
    int result = 0;
    switch (host_state) {
    case 0:
        // The dump comes first, because the TX reset below wipes the GPDs it prints.
        cldma_hif_dump_status(md_id, hif_id, CLDMA_DUMP_FLAG, 0, 0);
        cldma_hif_stop_queue(md_id, hif_id, CLDMA_ALL_QUEUES, CLDMA_DIR_TX);
        // The engine may still fetch a GPD until its queues read stopped: the buffers stay until then.
        if (wait_stopped(hif, 0xFF, 0) != 0)
            CLDMA_TRACE(TRACE_LEVEL_ERROR, "hif %u host state 0: TX reset after a stop that did not end",
                        hif_id);
        result = cldma_queue_reset(md_id, hif_id, CLDMA_DIR_TX);
        break;
    case 3:
        cldma_hif_stop_queue(md_id, hif_id, CLDMA_ALL_QUEUES, CLDMA_DIR_RX);
        cldma_hif_stop(md_id, hif_id);
        // The RX GPDs are handed to the device again only after the stop and the reset. Re-armed
        // earlier, they could be filled by the run that is ending.
        cldma_hw_reset(hif->drv);
        result = cldma_queue_reset(md_id, hif_id, CLDMA_DIR_RX);
        CLDMA_TRACE(TRACE_LEVEL_INFORMATION, "hif %u: host state 3 (%d)", hif_id, result);
        break;
    case 5:
        cldma_hw_init(hif->drv);
        cldma_hif_start(md_id, hif_id);
        break;
    default:
        break;
    }
    return result;
}

// Starts the RX queues at once but only loads the TX start addresses; a TX queue is started by its
// first send. Without rings it touches no hardware and still returns 0.
int cldma_hif_start(u8 md_id, u32 hif_id) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif)
        return -1;
    WdfSpinLockAcquire(hif->lock);
    if (hif->rings_allocated) {
        irq_enable(hif, true);
        for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
            // The address comes from the cursor and not from the head of the ring, so a stop and
            // start goes on at the oldest request not yet completed and keeps the hardware in step
            // with the host.
            if (hif->txq[q].ring)
                cldma_hw_set_start_addr(hif->drv, q, hif->txq[q].cursor->gpd_addr, 0);
        }
        for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
            if (hif->rxq[q].ring)
                cldma_hw_set_start_addr(hif->drv, q, hif->rxq[q].cursor->gpd_addr, 1);
        }
        cldma_hw_start_queue(hif->drv, CLDMA_ALL_QUEUES, 1);
        cldma_hw_unmask_all_int(hif->drv);
        // The bits are set after the unmask but under the same lock. An interrupt that arrives in
        // between waits for the lock in arm_tx_done or queue_rx_work and then finds its queue
        // active.
        hif->tx_active |= 0xFF;
        hif->rx_active |= 0xFF;
        // With no bit set, the first send on each queue issues a start, which uses the address
        // loaded above, and not a resume.
        hif->tx_started = 0;
    }
    WdfSpinLockRelease(hif->lock);
    CLDMA_TRACE(TRACE_LEVEL_INFORMATION, "hif %u started (rings %u)", hif_id, hif->rings_allocated);
    return 0;
}

int cldma_hif_stop(u8 md_id, u32 hif_id) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif)
        return -EINVAL;
    return stop_engine(hif);
}

namespace {

int stop_engine(cldma_hif_context* hif) {
    WdfSpinLockAcquire(hif->lock);
    // The active bits are cleared before the hardware is told to stop, all in one hold of the
    // lock. A callback therefore cannot arm another pass, nor a sender hand over another GPD, once
    // the stop has begun.
    hif->rx_active = 0;
    cldma_hw_stop_queue(hif->drv, CLDMA_ALL_QUEUES, 1);
    hif->tx_active = 0;
    cldma_hw_stop_queue(hif->drv, CLDMA_ALL_QUEUES, 0);
    hif->tx_started = 0;
    irq_enable(hif, false);
    cldma_hw_mask_all_int(hif->drv, 1);
    cldma_hw_mask_all_int(hif->drv, 0);
    // Statuses raised before the mask took effect are cleared, so the next start does not meet
    // completions of this run.
    cldma_hw_ack_tx_int(hif->drv, 0xFFFF);
    cldma_hw_ack_rx_int(hif->drv, 0xFFFF);
    const bool rings = hif->rings_allocated != 0;
    WdfSpinLockRelease(hif->lock);
    // Done after the HIF lock is released, because wake_senders takes queue locks and those come
    // first in the lock order.
    wake_senders(hif);
    if (rings)
        stop_deferred(hif);
    return wait_stopped(hif, 0xFFFFFFFF, 0xFFFFFFFF);
}

} // namespace

// Stops one queue or all eight in one direction. It returns without waiting for the hardware, so a
// caller that goes on to rewrite the ring has to wait first, as cldma_set_state does with
// wait_stopped. Stopping TX also wakes blocked senders, which then find the queue inactive and
// return -EBUSY.
int cldma_hif_stop_queue(u8 md_id, u32 hif_id, u32 queue, u32 dir) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif)
        return -1;
    const int rx = dir == CLDMA_DIR_RX;
    WdfSpinLockAcquire(hif->lock);
    cldma_hw_mask_queue_empty_irq(hif->drv, queue, rx);
    cldma_hw_mask_queue_done_irq(hif->drv, queue, rx);
    const u16 bits = static_cast<u16>(queue == CLDMA_ALL_QUEUES ? 0xFF : 1u << (queue & 7));
    if (rx)
        hif->rx_active &= static_cast<u16>(~bits);
    else
        hif->tx_active &= static_cast<u16>(~bits);
    cldma_hw_stop_queue(hif->drv, queue, rx);
    WdfSpinLockRelease(hif->lock);
    if (!rx)
        wake_senders(hif);
    return 0;
}

int cldma_hif_start_queue(u8 md_id, u32 hif_id, u32 queue, u32 dir) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif)
        return -1;
    if (queue >= CCCI_CLDMA_QUEUE_COUNT)
        return CLDMA_ERR_BAD_QUEUE;
    // A TX queue needs no start here; cldma_tx_queue_start_or_resume starts it with its first
    // packet.
    if (dir != CLDMA_DIR_RX)
        return 0;
    cldma_queue* q = &hif->rxq[queue];
    if (!q->ring)
        return -1;
    WdfSpinLockAcquire(q->lock);
    // The cursor goes back to the first request because the hardware is pointed at that same GPD
    // below; the two must agree. Packets not yet collected are discarded, as their buffers are
    // armed again. The queue must be stopped at this point.
    q->cursor = q->refill = q->ring->reqs;
    for (int i = 0; i < q->ring->length; i++) {
        cldma_request* req = &q->ring->reqs[i];
        if (req->skb) // a request without a buffer stays host-owned until the refill gives it one
            rx_arm(q->ring, req);
    }
    WdfSpinLockRelease(q->lock);
    rx_refill(q, 1);
    const int state = ccci_fsm_get_md_state(md_id);
    WdfSpinLockAcquire(hif->lock);
    // In these three modem states the ring is armed but the hardware queue is neither started nor
    // unmasked, and the call still returns 0.
    if (state != CCCI_MD_STATE_NONE && state != CCCI_MD_STATE_WAIT_STOP && state != CCCI_MD_STATE_STOPPED) {
        cldma_hw_set_start_addr(hif->drv, queue, q->ring->reqs->gpd_addr, 1);
        cldma_hw_start_queue(hif->drv, queue, 1);
        cldma_hw_unmask_queue_empty_irq(hif->drv, queue, 1);
        cldma_hw_unmask_queue_done_irq(hif->drv, queue, 1);
        hif->rx_active |= static_cast<u16>(1u << queue);
    }
    WdfSpinLockRelease(hif->lock);
    return 0;
}

// Puts all eight queues of one direction back to the start of their rings. The hardware must have
// stopped, since ownership is rewritten without asking the device. With no rings it waits up to 10
// s at PASSIVE_LEVEL, gives up at once above it, and returns 0 if there are still none.
int cldma_queue_reset(u8 md_id, u32 hif_id, u32 dir) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif)
        return -1;
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        const ULONGLONG deadline = ms_deadline(kRingWaitTotalMs);
        while (!hif->rings_allocated && !ms_deadline_passed(deadline)) {
            CLDMA_TRACE(TRACE_LEVEL_WARNING, "hif %u: queue reset waits for rings", hif_id);
            msleep(kRingWaitMs);
        }
    }
    if (!hif->rings_allocated)
        return 0;
    int result = 0;
    for (u32 i = 0; i < CCCI_CLDMA_QUEUE_COUNT; i++) {
        if (dir == CLDMA_DIR_TX) {
            cldma_queue* q = &hif->txq[i];
            sk_buff* chain = nullptr;
            WdfSpinLockAcquire(q->lock);
            // Both TX pointers meet at the first request and the budget is the whole ring, which
            // describes an empty queue. That only holds because the loop takes every packet out in
            // the same hold of the lock.
            q->cursor = q->next_free = q->ring->reqs;
            q->budget = q->ring->length;
            for (int r = 0; r < q->ring->length; r++) {
                cldma_request* req = &q->ring->reqs[r];
                gpd_set_flags(req->gpd, static_cast<u8>(gpd_word0(req->gpd) & ~CLDMA_GPD_HWO));
                gpd_set_data(req->gpd, 0);
                req->gpd->length = 0;
                req->data_addr = 0;
                if (req->skb) {
                    // Packets are linked through their next field and freed after the lock is
                    // released, so the port layer's free is not called under a spin lock and the
                    // hold stays short.
                    req->skb->next = chain;
                    chain = req->skb;
                    req->skb = nullptr;
                }
            }
            WdfSpinLockRelease(q->lock);
            while (chain) {
                sk_buff* next = chain->next;
                ccci_port_free_skb(chain);
                chain = next;
            }
        } else {
            cldma_queue* q = &hif->rxq[i];
            WdfSpinLockAcquire(q->lock);
            q->cursor = q->refill = q->ring->reqs;
            for (int r = 0; r < q->ring->length; r++) {
                cldma_request* req = &q->ring->reqs[r];
                if (req->skb)
                    rx_arm(q->ring, req);
            }
            WdfSpinLockRelease(q->lock);
            if (!rx_refill(q, 1))
                result = -ENOMEM; // those GPDs stay host-owned; the reset is reported as failed
        }
    }
    return result;
}

// Stops all TX queues but only RX queues 0 to 3; RX queues 4 to 7 go on receiving. Rings, cursors
// and packets are left as they are, and there is no wait for the hardware to read stopped.
int cldma_hif_reset_queues(u8 md_id, u32 hif_id) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif)
        return -1;
    WdfSpinLockAcquire(hif->lock);
    hif->tx_active = 0;
    cldma_hw_stop_queue(hif->drv, CLDMA_ALL_QUEUES, 0);
    cldma_hw_mask_all_int(hif->drv, 0);
    for (u32 q = 0; q < 4; q++) {
        cldma_hw_stop_queue(hif->drv, q, 1);
        cldma_hw_mask_queue_done_irq(hif->drv, q, 1);
        cldma_hw_mask_queue_empty_irq(hif->drv, q, 1);
    }
    WdfSpinLockRelease(hif->lock);
    return 0;
}

// Mode 0 resets the host side, which frees the rings; mode 1 resets only the hardware and leaves
// the rings alone. Other modes do nothing.
void cldma_hif_reset_op(u8 md_id, u32 hif_id, u32 mode) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif)
        return;
    if (mode == 0)
        cldma_hif_sw_reset(md_id, hif_id);
    else if (mode == 1)
        cldma_hw_reset(hif->drv);
}

// Takes the object back to the state before its rings existed. Locks, timers and work items stay,
// so a ring mode switch followed by a start brings it up again without another init.
int cldma_hif_sw_reset(u8 md_id, u32 hif_id) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif)
        return -1;
    WdfSpinLockAcquire(hif->lock);
    hif->md_id = md_id;
    hif->tx_active = hif->rx_active = 0;
    hif->ring_mode = CLDMA_RING_MODE_NONE;
    irq_enable(hif, false);
    // The flag is read under the lock but acted on after the release, because stop_engine takes
    // the same spin lock, which cannot be taken twice by one thread.
    const bool rings = hif->rings_allocated != 0;
    WdfSpinLockRelease(hif->lock);
    // An engine still walking the rings is stopped before they go.
    if (rings)
        stop_engine(hif);
    wake_senders(hif);
    stop_deferred(hif);
    cldma_free_rings(hif);
    WdfSpinLockAcquire(hif->lock);
    for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
        queue_clear(hif, &hif->txq[q], q, CLDMA_DIR_TX);
        queue_clear(hif, &hif->rxq[q], q, CLDMA_DIR_RX);
    }
    WdfSpinLockRelease(hif->lock);
    InterlockedExchange(&hif->send_busy, 0);
    return 0;
}

int cldma_hif_reset_restart(u8 md_id, u32 hif_id) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif)
        return -1;
    cldma_hif_sw_reset(md_id, hif_id);
    cldma_hw_reset(hif->drv);
    cldma_hif_start(md_id, hif_id);
    return 0;
}

namespace {

// The TX-done timer gives GPDs back under the queue's lock.
int tx_budget(cldma_queue* q) {
    WdfSpinLockAcquire(q->lock);
    const int free = q->budget;
    WdfSpinLockRelease(q->lock);
    return free;
}

} // namespace

int cldma_hif_queue_counter(u8 md_id, u32 hif_id, u32 queue) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif)
        return -1;
    if (queue >= CCCI_CLDMA_QUEUE_COUNT)
        return CLDMA_ERR_BAD_QUEUE;
    return tx_budget(&hif->txq[queue]);
}

int cldma_get_tx_free_count(u8 md_id, u32 hif_id, u32 queue) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif || queue >= CCCI_CLDMA_QUEUE_COUNT)
        return -1;
    const int free = tx_budget(&hif->txq[queue]);
    // While this flag is set the result is yes or no: 1 only when more than 63 GPDs are free,
    // which in ring mode 2 means that the 64-entry ring of queue 0 is completely empty. 64 free
    // gives 1 and 63 gives 0. The exchange of 0 for 0 serves as an atomic read.
    if (InterlockedCompareExchange(&g_ccci_brom_flag, 0, 0))
        return free > 63 ? 1 : 0;
    return free;
}

// ---- PM entity ----

namespace {

// The oldest GPD the device still owns, from the TX cursor on (caller holds the queue lock); none when every
// GPD given to the device came back.
cldma_request* tx_first_owned(cldma_queue* q) {
    if (!q->ring || !q->cursor)
        return nullptr;
    cldma_request* req = q->cursor;
    // Length minus budget is the number of GPDs not yet reclaimed: 16 with a budget of 13 looks at
    // three. Those already sent but not yet taken back by the timer have HWO clear and are passed
    // over.
    for (int n = q->ring->length - q->budget; n > 0; n--, req = req->next) {
        if (req->skb && (gpd_word0(req->gpd) & CLDMA_GPD_HWO))
            return req;
    }
    return nullptr;
}

// Where each TX queue goes on after a sleep: its oldest device-owned GPD, or the next free one; `owned`
// gets a bit for each queue that still has GPDs to send.
void tx_resume_points(cldma_hif_context* hif, dma_addr_t (&addr)[CCCI_CLDMA_QUEUE_COUNT], u16* owned) {
    *owned = 0;
    for (u32 i = 0; i < CCCI_CLDMA_QUEUE_COUNT; i++) {
        cldma_queue* q = &hif->txq[i];
        addr[i] = 0;
        if (!q->lock)
            continue;
        // The queue lock comes before the HIF lock in the lock order, so the resume functions
        // collect these addresses before they take the HIF lock.
        WdfSpinLockAcquire(q->lock);
        cldma_request* req = tx_first_owned(q);
        if (req)
            *owned |= static_cast<u16>(1u << i);
        else
            req = q->next_free;
        // An address of 0 marks a queue without a ring, and cldma_resume_early leaves the start
        // address of such a queue alone.
        addr[i] = req ? req->gpd_addr : 0;
        WdfSpinLockRelease(q->lock);
    }
}

} // namespace

int cldma_pm_register(cldma_hif_context* hif) {
    if (!hif || !hif->drv || !hif->drv->pcie)
        return -1;
    // The entity is part of the HIF object and carries a pointer to it, so it has to be
    // unregistered before the object is freed.
    hif->pm.suspend = cldma_suspend;
    hif->pm.suspend_late = cldma_suspend_late;
    hif->pm.resume_early = cldma_resume_early;
    hif->pm.resume = cldma_resume;
    hif->pm.id = hif->hif_id == CCCI_HIF_CLDMA_MD ? 1 : 2;
    hif->pm.data = hif;
    return zel_pci_pm_entity_register(hif->drv->pcie, &hif->pm);
}

void cldma_pm_unregister(cldma_hif_context* hif) {
    if (hif && hif->drv && hif->drv->pcie)
        zel_pci_pm_entity_unregister(hif->drv->pcie, &hif->pm);
    hif->pm_registered = 0;
}

// First half of the sleep: only TX stops, and RX runs on until cldma_suspend_late, so packets can
// still arrive in between. With tx_active clear a new send returns -EBUSY. GPDs already handed
// over keep their packets and their HWO bit, which is how the resume finds them.
int cldma_suspend(zel_pci_dev_context* ctx, void* data) {
    auto* hif = static_cast<cldma_hif_context*>(data);
    CLDMA_TRACE(TRACE_LEVEL_INFORMATION, "hif %u suspend", hif->hif_id);
    if (hif->hif_id == CCCI_HIF_CLDMA_MD)
        mhccif_mask_bits(ctx, MHCCIF_D2H_MODEM_BITS);
    WdfSpinLockAcquire(hif->lock);
    cldma_hw_mask_all_int(hif->drv, 0);
    hif->tx_active = 0;
    cldma_hw_stop_queue(hif->drv, CLDMA_ALL_QUEUES, 0);
    hif->tx_started = 0;
    WdfSpinLockRelease(hif->lock);
    // A fetch the engine had begun ends before the device sleeps; what it still owns goes after the resume.
    wait_stopped(hif, 0xFF, 0);
    return 0;
}

// Second half of the sleep: RX stops and the interrupt is masked. Clearing the active bits keeps
// queue_rx_work from queueing another collect pass while the device is down.
int cldma_suspend_late(zel_pci_dev_context*, void* data) {
    auto* hif = static_cast<cldma_hif_context*>(data);
    CLDMA_TRACE(TRACE_LEVEL_INFORMATION, "hif %u late suspend", hif->hif_id);
    WdfSpinLockAcquire(hif->lock);
    cldma_hw_mask_all_int(hif->drv, 1);
    hif->rx_active &= 0xFF00;
    cldma_hw_stop_queue(hif->drv, CLDMA_ALL_QUEUES, 1);
    cldma_hw_save_tx_start_addrs(hif->drv);
    cldma_hw_set_ctrl8b4_bit0(hif->drv);
    irq_enable(hif, false);
    WdfSpinLockRelease(hif->lock);
    return 0;
}

// First half of the wake-up: restores the registers, loads the start addresses of both directions
// and starts RX. The TX queues are only pointed at their GPDs here; cldma_resume starts them.
int cldma_resume_early(zel_pci_dev_context*, void* data) {
    auto* hif = static_cast<cldma_hif_context*>(data);
    // TX goes on at the oldest GPD the device still owns: those queued before the sleep are neither lost nor
    // sent twice.
    dma_addr_t tx[CCCI_CLDMA_QUEUE_COUNT];
    u16 owned = 0;
    tx_resume_points(hif, tx, &owned);
    WdfSpinLockAcquire(hif->lock);
    cldma_hw_restore_config(hif->drv);
    for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
        if (tx[q])
            cldma_hw_set_start_addr(hif->drv, q, tx[q], 0);
        // RX goes on at the next request to be collected, so a packet is expected where the device
        // will put it.
        if (hif->rxq[q].cursor)
            cldma_hw_set_start_addr(hif->drv, q, hif->rxq[q].cursor->gpd_addr, 1);
    }
    irq_enable(hif, true);
    cldma_hw_start_queue(hif->drv, CLDMA_ALL_QUEUES, 1);
    hif->rx_active |= 0xFF;
    cldma_hw_unmask_queue_empty_irq(hif->drv, CLDMA_ALL_QUEUES, 1);
    cldma_hw_unmask_queue_done_irq(hif->drv, CLDMA_ALL_QUEUES, 1);
    WdfSpinLockRelease(hif->lock);
    CLDMA_TRACE(TRACE_LEVEL_INFORMATION, "hif %u early resume", hif->hif_id);
    return 0;
}

int cldma_resume(zel_pci_dev_context* ctx, void* data) {
    auto* hif = static_cast<cldma_hif_context*>(data);
    dma_addr_t tx[CCCI_CLDMA_QUEUE_COUNT];
    u16 owned = 0;
    // Only the owned bits are used here, since cldma_resume_early has already loaded the
    // addresses.
    tx_resume_points(hif, tx, &owned);
    WdfSpinLockAcquire(hif->lock);
    hif->tx_active |= 0xFF;
    cldma_hw_unmask_queue_done_irq(hif->drv, CLDMA_ALL_QUEUES, 0);
    cldma_hw_unmask_queue_empty_irq(hif->drv, CLDMA_ALL_QUEUES, 0);
    // A queue with GPDs queued before the sleep starts at once (its start address points at the oldest).
    for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
        if (owned & (1u << q)) {
            cldma_hw_start_queue(hif->drv, q, 0);
            // A queue started here is marked so that its next send resumes it. The others stay
            // unmarked, because tx_started was cleared on suspend, and get a full start with their
            // first packet.
            hif->tx_started |= static_cast<u16>(1u << q);
        }
    }
    WdfSpinLockRelease(hif->lock);
    if (hif->hif_id == CCCI_HIF_CLDMA_MD)
        mhccif_unmask_bits(ctx, MHCCIF_D2H_MODEM_BITS);
    CLDMA_TRACE(TRACE_LEVEL_INFORMATION, "hif %u resume", hif->hif_id);
    return 0;
}

// ---- send and TX completion ----

int cldma_hif_send_skb(u8 md_id, u32 hif_id, u32 queue, sk_buff* skb, u8 from_pool, u8 may_wait) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif || !skb)
        return -EINVAL;
    if (queue >= CCCI_CLDMA_QUEUE_COUNT) {
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "send: hif %u queue %u", hif_id, queue);
        return CLDMA_ERR_BAD_QUEUE;
    }
    // The count goes up before closing is read, while destroy sets closing before it waits for the
    // count to reach 0. A sender thus either sees closing and leaves, or is counted and waited
    // for.
    InterlockedIncrement(&hif->senders);
    if (ReadAcquire(&hif->closing)) {
        InterlockedDecrement(&hif->senders);
        return -ENODEV;
    }
    zel_pci_dev_context* pcie = hif->drv->pcie;
    // The device is asked for early but waited for only before registers are touched, so the GPD
    // can be filled in the meantime. Every exit from the loop below reaches the matching release.
    __zel_dev_pci_resource_lock(pcie, kResourceCaller);
    u8 flags = 0;
    // A pool buffer with exactly 64 bytes of headroom may carry three words just before its data:
    // the mark at data - 12 and the flags in the low byte at data - 4. Without the mark the flags
    // stay 0 and the GPD keeps its usual IOC setting.
    if (from_pool && skb->data - skb->head == 64) {
        u32 words[3];
        memcpy(words, skb->data - sizeof words, sizeof words);
        if (words[0] == CLDMA_BUF_MARK)
            flags = static_cast<u8>(words[2]);
    }
    CLDMA_TRACE(TRACE_LEVEL_VERBOSE, "send: hif %u queue %u flags 0x%x", hif_id, queue, flags);
    cldma_queue* q = &hif->txq[queue];
    const u16 bit = static_cast<u16>(1u << queue);
    int result = 0;
    for (;;) {
        // Active, and on the rings it saw, under the queue lock: a stop, reset or destroy clears that first
        // and then wakes this sender under the same lock.
        WdfSpinLockAcquire(q->lock);
        WdfSpinLockAcquire(hif->lock);
        const bool active = (hif->tx_active & bit) && hif->rings_allocated && q->ring;
        const u32 generation = hif->ring_generation;
        WdfSpinLockRelease(hif->lock);
        if (!active) {
            WdfSpinLockRelease(q->lock);
            CLDMA_TRACE(TRACE_LEVEL_WARNING, "send: hif %u queue %u not active", hif_id, queue);
            result = -EBUSY;
            break;
        }
        if (q->budget > 0 && q->next_free && !q->next_free->skb) {
            q->budget--;
            cldma_request* req = q->next_free;
            const u32 length = skb->len; // once in the ring, a running queue may send and free it
            // The packet changes hands only when the fill succeeds. On failure the budget is put
            // back and next_free has not moved, so the ring is as before and the caller still owns
            // the packet.
            if (q->ring->fill(q, req, skb, flags) != 0) {
                q->budget++;
                WdfSpinLockRelease(q->lock);
                result = -EBUSY;
                break;
            }
            q->next_free = req->next;
            WdfSpinLockRelease(q->lock);
            CLDMA_TRACE(TRACE_LEVEL_VERBOSE, "hif %u queue %u: GPD 0x%llx filled, %u bytes", hif_id, queue,
                        static_cast<unsigned long long>(req->gpd_addr), length);
            zel_dev_pci_resource_wait(pcie, kResourceCaller);
            // A queue stopped, or rings released, while this sender waited for the device: no kick.
            WdfSpinLockAcquire(hif->lock);
            const bool kick = (hif->tx_active & bit) && hif->ring_generation == generation;
            if (kick) {
                InterlockedExchange(&hif->send_busy, 0);
                cldma_tx_queue_start_or_resume(hif, queue);
            }
            WdfSpinLockRelease(hif->lock);
            if (!kick)
                CLDMA_TRACE(TRACE_LEVEL_WARNING, "send: hif %u queue %u stopped before its kick", hif_id,
                            queue);
            // The packet counts as accepted even without a kick, because the ring holds it now.
            // cldma_tx_done, a TX queue reset or the release of the rings frees it later, so the
            // caller must not.
            result = 0;
            break;
        }
        // Cleared while the lock that showed the ring full is still held. A completion has to take
        // this lock to return budget and sets the event afterwards, so its signal cannot be wiped
        // out here.
        KeClearEvent(&q->free_event);
        WdfSpinLockRelease(q->lock);
        zel_dev_pci_resource_wait(pcie, kResourceCaller);
        CLDMA_TRACE(TRACE_LEVEL_INFORMATION, "send: hif %u queue %u full", hif_id, queue);
        notify_tx_state(q, 3);
        // A full ring with an idle hardware queue would bring no completion and a waiting sender
        // would sleep on, so the queue is resumed. If the hardware is still working, a completion
        // is on its way and only the counters change.
        if (!cldma_hw_queue_status(hif->drv, queue, 0)) {
            if (cldma_hw_queue_int_masked(hif->drv, queue, 0))
                CLDMA_TRACE(TRACE_LEVEL_INFORMATION, "send: queue %u interrupt masked", queue);
            if (InterlockedIncrement(&hif->send_busy) == kSendBusyDump) {
                CLDMA_TRACE(TRACE_LEVEL_WARNING, "send: hif %u queue %u full %d times", hif_id, queue,
                            kSendBusyDump);
                cldma_hif_dump_status(md_id, hif_id, CLDMA_DUMP_FLAG, 0, queue);
            }
            WdfSpinLockAcquire(hif->lock);
            if ((hif->tx_active & bit) && hif->ring_generation == generation)
                cldma_hw_resume_queue(hif->drv, queue, 0);
            WdfSpinLockRelease(hif->lock);
        } else {
            InterlockedIncrement(&q->busy_count);
            InterlockedExchange(&hif->send_busy, 0);
        }
        if (!may_wait) {
            result = -EBUSY;
            break;
        }
        // Waking proves nothing about the ring: another sender may have taken the GPD, or the
        // queue may have been stopped. The loop therefore starts over with all its checks. On
        // -EINTR the packet is not in the ring and remains the caller's.
        if (win_wait_interruptible(&q->free_event) != 0) {
            result = -EINTR;
            break;
        }
    }
    zel_dev_pci_resource_release(pcie, kResourceCaller);
    InterlockedDecrement(&hif->senders);
    return result;
}

// Called through ring->fill with the queue lock held, and takes the HIF lock inside it. Address,
// length and mark are written first and HWO last, because the device may fetch the GPD the moment
// that bit is set.
int cldma_tx_fill_gpd(cldma_queue* q, cldma_request* req, sk_buff* skb, u8 flags) {
    if (!q || !req || !skb || !q->hif) {
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "fill: bad arguments");
        return -1;
    }
    cldma_gpd* gpd = req->gpd;
    // Bit 7 of flags asks for an IOC setting for this packet only, and bit 0 gives it. The old
    // setting goes to bit 0 of ioc_saved, with 0x80 showing that something is saved: a flags byte
    // of 0x80 is stored as 0x81 and one of 0x00 as 0x80. cldma_tx_done puts it back.
    if (flags & 0x80) {
        const u8 current = static_cast<u8>(gpd_word0(gpd));
        req->ioc_saved = static_cast<u8>((current >> 7) | 0x80);
        gpd_set_flags(gpd, (flags & 1) ? (current | CLDMA_GPD_IOC) : (current & ~CLDMA_GPD_IOC));
    }
    req->data_addr = data_addr_of(skb);
    gpd_set_data(gpd, req->data_addr);
    gpd->length = static_cast<u16>(skb->len);
    KeMemoryBarrier();
    // Mark 1 stands for a filled GPD; cldma_tx_done changes it to 2 when it takes the packet back.
    gpd_set_host_mark(gpd, 1);
    cldma_hif_context* hif = q->hif;
    WdfSpinLockAcquire(hif->lock);
    // The active bit is tested in the same hold of the HIF lock that sets HWO. A stop clears the
    // bit under that lock, so no GPD is handed over after it.
    const bool active = (hif->tx_active & (1u << q->index)) != 0;
    if (active) {
        gpd_set_flags(gpd, static_cast<u8>(gpd_word0(gpd) | CLDMA_GPD_HWO));
        KeMemoryBarrier();
    }
    WdfSpinLockRelease(hif->lock);
    if (!active) {
        // A GPD the engine will never own keeps no packet: it would be taken for sent.
        CLDMA_TRACE(TRACE_LEVEL_WARNING, "fill: hif %u queue %u stopped", q->hif_id, q->index);
        return -EBUSY;
    }
    // Storing the packet after the hand-over is in time, since cldma_tx_done needs the queue lock,
    // still held here, before it can look at this request.
    req->skb = skb;
    return 0;
}

// The caller holds the HIF lock and has found the queue active. The choice between start and
// resume follows tx_started: a start takes the loaded start address, a resume goes on from where
// the hardware stopped.
void cldma_tx_queue_start_or_resume(cldma_hif_context* hif, u32 queue) {
    cldma_queue* q = &hif->txq[queue];
    const u16 bit = static_cast<u16>(1u << queue);
    // When the hardware has lost its start address it is set up again and pointed at the GPD
    // filled last, the one before next_free. Clearing the bit then makes the code below start the
    // queue, so that the new address is used.
    if (cldma_hw_check_tx_start_addr(hif->drv, queue) == -1) {
        CLDMA_TRACE(TRACE_LEVEL_WARNING, "hif %u queue %u: start address lost", hif->hif_id, queue);
        cldma_hw_init(hif->drv);
        cldma_hw_set_start_addr(hif->drv, queue, prev_of(q->ring, q->next_free)->gpd_addr, 0);
        hif->tx_started &= static_cast<u16>(~bit);
    }
    // A running queue needs no kick: it follows the ring links and reaches the new GPD by itself.
    if (cldma_hw_queue_status(hif->drv, queue, 0))
        return;
    CLDMA_TRACE(TRACE_LEVEL_VERBOSE, "hif %u queue %u: %s", hif->hif_id, queue,
                (hif->tx_started & bit) ? "resume" : "start");
    if (hif->tx_started & bit)
        cldma_hw_resume_queue(hif->drv, queue, 0);
    else
        cldma_hw_start_queue(hif->drv, queue, 0);
    hif->tx_started |= bit;
}

int cldma_tx_done(cldma_queue* q) {
    int count = 0;
    WdfSpinLockAcquire(q->lock);
    if (!q->cursor)
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "tx done: hif %u queue %u has no cursor", q->hif_id, q->index);
    // Requests are reclaimed strictly in ring order, ending at the first one that is empty or
    // still owned by the device. A later GPD that is already finished waits until those before it
    // are done.
    for (cldma_request* req = q->cursor; req && req->skb && !(gpd_word0(req->gpd) & CLDMA_GPD_HWO);
         req = q->cursor) {
        if (req->ioc_saved & 0x80) {
            const u8 current = static_cast<u8>(gpd_word0(req->gpd));
            gpd_set_flags(req->gpd,
                          (req->ioc_saved & 1) ? (current | CLDMA_GPD_IOC) : (current & ~CLDMA_GPD_IOC));
            req->ioc_saved = 0;
        }
        gpd_set_host_mark(req->gpd, 2);
        // Budget, packet and cursor change in one hold of the lock, so a sender that sees budget
        // also finds an empty request at next_free.
        q->budget++;
        sk_buff* skb = req->skb;
        req->skb = nullptr;
        q->cursor = req->next;
        // The lock is dropped for the notification and the free, which enter the port layer. The
        // cursor has already moved on and is read again afterwards, so senders may use the ring in
        // between.
        WdfSpinLockRelease(q->lock);
        notify_tx_state(q, 2);
        ccci_port_free_skb(skb);
        count++;
        WdfSpinLockAcquire(q->lock);
    }
    WdfSpinLockRelease(q->lock);
    if (count)
        KeSetEvent(&q->free_event, 0, FALSE);
    return count;
}

void cldma_tx_done_work(WDFTIMER timer) {
    auto* q = static_cast<cldma_queue*>(GetWwanObjContext(timer)->owner);
    if (!rings_ready(q, __func__))
        return;
    cldma_hif_context* hif = q->hif;
    if (q->ring->done(q) > 0)
        InterlockedExchange(&hif->send_busy, 0);
    const u32 done = cldma_done_bits(q->index);
    const u32 empty = cldma_empty_bits(q->index);
    // The status is read after the packets were reclaimed, so it also shows a completion that
    // arrived during that work.
    const u32 status = cldma_hw_get_int_status(hif->drv, done | empty, 0);
    CLDMA_TRACE(TRACE_LEVEL_VERBOSE, "tx done: hif %u queue %u status 0x%x", q->hif_id, q->index, status);
    if (status & empty) {
        cldma_hw_ack_tx_int(hif->drv, empty);
        cldma_tx_queue_empty_handler(q);
    }
    // The queue is still producing completions, so it stays masked and the timer runs again. Its
    // interrupts come back only after a pass that finds no done status.
    if (status & done) {
        cldma_hw_ack_tx_int(hif->drv, done);
        arm_tx_done(hif, q);
        return;
    }
    WdfSpinLockAcquire(hif->lock);
    // A stop masks the queue and clears this bit under the same lock; without the test a late
    // timer would undo that mask.
    if (hif->tx_active & (1u << q->index)) {
        cldma_hw_set_ctrl8b4_bit0(hif->drv);
        cldma_hw_unmask_queue_empty_irq(hif->drv, q->index, 0);
        cldma_hw_unmask_queue_done_irq(hif->drv, q->index, 0);
    }
    WdfSpinLockRelease(hif->lock);
}

void cldma_tx_queue_empty_handler(cldma_queue* q) {
    cldma_hif_context* hif = q->hif;
    // One look under the queue lock (no fill) and the HIF lock (no kick): since the stop this interrupt
    // reports, a send may have filled the next GPD and resumed the queue, and the engine may be taking that
    // GPD now. Only a queue still stopped, and still owing the GPD, shows where it stopped.
    enum class Outcome { Nothing, Resumed, Lost } outcome = Outcome::Nothing;
    dma_addr_t addr = 0;
    u64 cur = 0;
    WdfSpinLockAcquire(q->lock);
    WdfSpinLockAcquire(hif->lock);
    if ((hif->tx_active & (1u << q->index)) && q->ring && !cldma_hw_queue_status(hif->drv, q->index, 0)) {
        // The GPD filled last is the one to look at: if the device still owns it while the queue
        // is idle, the engine stopped with work pending.
        cldma_request* last = prev_of(q->ring, q->next_free);
        if ((gpd_word0(last->gpd) & CLDMA_GPD_HWO) && last->skb) {
            addr = last->gpd_addr;
            cur = cldma_hw_tx_cur_addr(hif->drv, q->index);
            // An engine waiting exactly at that GPD stopped just before it was handed over, and a
            // resume lets it go on. Any other address means host and hardware disagree about the
            // position, and a resume would not cure that.
            if (cur == addr) {
                cldma_hw_resume_queue(hif->drv, q->index, 0);
                outcome = Outcome::Resumed;
            } else {
                outcome = Outcome::Lost;
            }
        }
    }
    WdfSpinLockRelease(hif->lock);
    WdfSpinLockRelease(q->lock);
    if (outcome == Outcome::Resumed) {
        CLDMA_TRACE(TRACE_LEVEL_INFORMATION, "hif %u queue %u: resumed at 0x%llx", q->hif_id, q->index,
                    static_cast<unsigned long long>(addr));
        return;
    }
    if (outcome == Outcome::Nothing)
        return;
    CLDMA_TRACE(TRACE_LEVEL_ERROR, "hif %u queue %u: stopped at 0x%llx, filled 0x%llx", q->hif_id, q->index,
                static_cast<unsigned long long>(cur), static_cast<unsigned long long>(addr));
    ccci_modem* md = q->md;
    // The mismatch leads to a warm reset only while one of the two handshakes is in progress; at
    // other times it is only logged.
    if (md && (ReadAcquire(&md->hk[CCCI_HK_MD].in_progress) == 1 ||
               ReadAcquire(&md->hk[CCCI_HK_SAP].in_progress) == 1))
        warm_reset(md, hif, "TX queue stopped on an unexpected GPD during the handshake");
}

// ---- receive ----

int cldma_rx_collect(cldma_queue* q, int budget, int blocking) {
    // Result 1 means the pass is over and the queue may be unmasked, 0 asks for another pass, and
    // -1 reports an unusable queue. The function sleeps in several places, so it must run at
    // PASSIVE_LEVEL without a spin lock held.
    if (!q || !q->hif || !q->ring) {
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "collect: no queue, object or ring");
        return -1;
    }
    cldma_hif_context* hif = q->hif;
    const ULONGLONG busy_deadline = ms_deadline(kCollectWaitMs);
    // Admits one collector per queue, which is what allows the cursor to be read without the lock
    // further down. Every path after this has to clear the flag, through end or refuse.
    while (InterlockedCompareExchange(&q->collect_busy, 1, 0) != 0) {
        if (ms_deadline_passed(busy_deadline)) {
            CLDMA_TRACE(TRACE_LEVEL_ERROR, "collect: hif %u queue %u stays busy", q->hif_id, q->index);
            return 0;
        }
        msleep(1);
    }
    auto end = [q](int result) {
        InterlockedExchange(&q->collect_busy, 0);
        return result;
    };
    // A refusal ends the pass; the work item comes back after a pause.
    auto refuse = [q]() {
        InterlockedExchange(&q->collect_busy, 0);
        msleep(kRefusalSleepMs);
        return 0;
    };
    cldma_ring* ring = q->ring;
    int count = 0;
    // A pass that found no buffer earlier left requests to re-arm first.
    if (!rx_refill(q, static_cast<u8>(blocking)))
        return refuse();
    for (;;) {
        bool more = false;
        for (int polls = 0;;) {
            WdfSpinLockAcquire(q->lock);
            cldma_request* req = q->cursor;
            if (!req) {
                WdfSpinLockRelease(q->lock);
                CLDMA_TRACE(TRACE_LEVEL_ERROR, "collect: hif %u queue %u has no cursor", q->hif_id, q->index);
                return end(1);
            }
            // A filled request has its HWO bit clear and a buffer present. Testing HWO alone would
            // also match a request that is waiting for a refill.
            const bool filled = !(gpd_word0(req->gpd) & CLDMA_GPD_HWO) && req->skb;
            if (filled) {
                more = true;
                WdfSpinLockRelease(q->lock);
                break;
            }
            const dma_addr_t addr = req->gpd_addr;
            WdfSpinLockRelease(q->lock);
            u32 lo, hi;
            cldma_hw_rx_cur_addr(hif->drv, q->index, &lo, &hi);
            if (lo == 0xFFFFFFFF && hi == 0xFFFFFFFF) {
                CLDMA_TRACE(TRACE_LEVEL_ERROR, "collect: hif %u reads all ones", q->hif_id);
                return end(1);
            }
            // The device still owns this GPD. If the hardware's current address is this GPD,
            // nothing has arrived and the wait ends. If the hardware has moved past it, the write
            // that clears HWO may still be on its way, so the GPD is read again for up to 100
            // rounds.
            if ((static_cast<u64>(hi) << 32 | lo) == addr || ++polls >= kCurPolls)
                break;
            udelay(1);
        }
        if (more) {
            cldma_request* req = q->cursor; // only this collector moves the cursor
            sk_buff* skb = req->skb;
            if (!skb->head || !skb->data || skb->users <= 0) {
                CLDMA_TRACE(TRACE_LEVEL_ERROR, "collect: hif %u queue %u: packet without data", q->hif_id,
                            q->index);
                return end(0);
            }
            const u32 length = req->gpd->length;
            // The packet may come from a pass that a busy port refused, with its length already
            // added. Without this step a 100-byte packet would be 200 bytes long on the second
            // try.
            skb_empty(skb);
            const u64 room = skb->end - static_cast<u64>(skb->data - skb->head);
            if (length > static_cast<u32>(ring->buf_size) || length > room) {
                // The device's length is not trusted past the buffer: the packet is dropped, the buffer
                // reused.
                CLDMA_TRACE(TRACE_LEVEL_ERROR, "collect: hif %u queue %u: length %u above buffer %d",
                            q->hif_id, q->index, length, ring->buf_size);
                WdfSpinLockAcquire(q->lock);
                rx_arm(ring, req);
                // With every buffer in place, the refill cursor stands on the request being
                // collected. The dropped packet's buffer stays there, so the cursor has to be
                // moved by hand; otherwise rx_refill would find a buffer at its cursor and stop
                // while later requests go without one.
                if (q->refill == req)
                    q->refill = req->next;
                q->cursor = req->next;
                WdfSpinLockRelease(q->lock);
            } else {
                skb_put(skb, length);
                const int r = q->raw ? ccci_port_recv_queue_skb(hif->md_id, q->hif_id, q->index, skb)
                                     : ccci_port_recv_dispatch(hif->md_id, q->hif_id, skb);
                if (r == CCCI_ERR_PORT_BUSY) {
                    // The port keeps nothing: the GPD keeps the packet for the next pass.
                    CLDMA_TRACE(TRACE_LEVEL_INFORMATION, "collect: hif %u queue %u: port busy", q->hif_id,
                                q->index);
                    return refuse();
                }
                // Taken or dropped: the packet is the port layer's now, never delivered again.
                WdfSpinLockAcquire(q->lock);
                // The packet is taken out before the refill, which puts a new buffer only into a
                // request without one. Address 0 and the clear HWO bit keep the request with the
                // host until then.
                req->skb = nullptr;
                req->data_addr = 0;
                gpd_set_data(req->gpd, 0);
                q->cursor = req->next;
                WdfSpinLockRelease(q->lock);
                if (!rx_refill(q, static_cast<u8>(blocking)))
                    return refuse();
            }
            count++;
            // A blocking collector ignores the budget and goes on until the ring is drained, so
            // only a non-blocking one leaves the loop with more set.
            if (count < budget || blocking)
                continue;
        }
        // End of pass.
        WdfSpinLockAcquire(hif->lock);
        if (!(hif->rx_active & (1u << q->index))) {
            WdfSpinLockRelease(hif->lock);
            return end(1);
        }
        // An RX queue halts when it runs out of armed GPDs or meets an error. The refills above
        // have given it buffers again, so it is told to go on.
        if (!cldma_hw_queue_status(hif->drv, q->index, 1)) {
            CLDMA_TRACE(TRACE_LEVEL_VERBOSE, "collect: hif %u queue %u stopped, RX status 0x%x", q->hif_id,
                        q->index, cldma_hw_get_int_status(hif->drv, 0xFFFFFFFF, 1));
            cldma_hw_resume_queue(hif->drv, q->index, 1);
        }
        const u32 done = cldma_done_bits(q->index);
        const bool set = cldma_hw_get_int_status(hif->drv, done, 1) != 0;
        // The budget ended the pass while packets may remain. A pending done status is
        // acknowledged and answered with 0, so the caller comes back; otherwise 1 leaves the rest
        // to the next interrupt.
        if (more) { // budget used up
            if (set)
                cldma_hw_ack_rx_int(hif->drv, done);
            WdfSpinLockRelease(hif->lock);
            return end(set ? 0 : 1);
        }
        if (!set) {
            WdfSpinLockRelease(hif->lock);
            return end(1);
        }
        // Something arrived after the last look at the ring. Acknowledging it and going round
        // again keeps the packet from waiting unnoticed, since its status is now used up and would
        // raise no interrupt.
        cldma_hw_ack_rx_int(hif->drv, done);
        WdfSpinLockRelease(hif->lock);
    }
}

void cldma_rx_work(WDFWORKITEM work) {
    auto* q = static_cast<cldma_queue*>(GetWwanObjContext(work)->owner);
    if (!rings_ready(q, __func__))
        return;
    cldma_hif_context* hif = q->hif;
    const int r = q->ring->collect(q, q->budget, 1);
    WdfSpinLockAcquire(hif->lock);
    const bool active = (hif->rx_active & (1u << q->index)) != 0;
    // The interrupts come back only when the pass is complete or the queue is inactive. Otherwise
    // they stay masked and the work queues itself again, after the release, as queue_rx_work takes
    // the HIF lock itself.
    if (r == 1 || !active) {
        cldma_hw_set_ctrl8b4_bit0(hif->drv);
        cldma_hw_unmask_queue_done_irq(hif->drv, q->index, 1);
        cldma_hw_unmask_queue_empty_irq(hif->drv, q->index, 1);
    }
    WdfSpinLockRelease(hif->lock);
    if (r != 1 && active)
        queue_rx_work(hif, q);
}

// ---- interrupt work ----

namespace {

// Reads both error registers of a direction and writes each value back, which clears it.
void clear_errors(cldma_hif_context* hif, ULONG reg0, ULONG reg1, const char* dir) {
    for (ULONG reg : {reg0, reg1}) {
        const u32 v = cldma_hw_read(hif->drv, CLDMA_WINDOW_B, reg);
        cldma_hw_write(hif->drv, CLDMA_WINDOW_B, reg, v);
        KeMemoryBarrier();
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "irq: hif %u %s error 0x%x = 0x%08x", hif->hif_id, dir, reg, v);
    }
}

} // namespace

int cldma_irq_work(void* data) {
    auto* hif = static_cast<cldma_hif_context*>(data);
    ccci_hif_driver* drv = hif->drv;
    u32 t = cldma_hw_read(drv, CLDMA_WINDOW_B, cldma_reg::TX_INT_STATUS);
    u32 r = cldma_hw_read(drv, CLDMA_WINDOW_B, cldma_reg::RX_INT_STATUS);
    const u32 tmask = cldma_hw_read(drv, CLDMA_WINDOW_B, cldma_reg::TX_INT_MASK_STATE);
    const u32 rmask = cldma_hw_read(drv, CLDMA_WINDOW_A, cldma_reg::RX_INT_MASK_STATE);
    CLDMA_TRACE(TRACE_LEVEL_VERBOSE, "irq: hif %u TX 0x%x/0x%x RX 0x%x/0x%x", hif->hif_id, t, tmask, r,
                rmask);
    if (t == 0 && r == 0)
        return 0;
    // All ones is what a device that has dropped off the bus returns. Taken as a status it would
    // seem to report every cause on every queue at once.
    if (t == 0xFFFFFFFF || r == 0xFFFFFFFF) {
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "irq: hif %u reads all ones", hif->hif_id);
        return 0;
    }
    // Causes that are masked are already in the hands of a timer or work item, which reads and
    // acknowledges them itself. Dropping them here keeps them from being handled twice.
    t &= ~tmask;
    r &= ~rmask;
    int result = 0;
    if (t) {
        if (ReadAcquire(&hif->send_busy) && (t & 0xFF))
            InterlockedExchange(&hif->send_busy, 0);
        if (t & CLDMA_ERROR_BITS) {
            clear_errors(hif, cldma_reg::TX_ERROR0, cldma_reg::TX_ERROR1, "TX");
            warm_reset(ccci_md_get(hif->md_id), hif, "TX error");
        }
        // Acknowledged before the timers are armed: a completion after this point sets the status
        // again, and cldma_tx_done_work then sees it.
        cldma_hw_ack_tx_int(drv, t);
        for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
            if (t & cldma_done_bits(q)) {
                // The queue stays masked until its timer finds no further completions, so a busy
                // queue is polled and does not interrupt for each packet.
                cldma_hw_mask_queue_empty_irq(drv, q, 0);
                cldma_hw_mask_queue_done_irq(drv, q, 0);
                result = arm_tx_done(hif, &hif->txq[q]);
            }
            if (t & cldma_empty_bits(q))
                cldma_tx_queue_empty_handler(&hif->txq[q]);
        }
    }
    if (r) {
        // An RX error is cleared and its registers are dumped, but unlike a TX error it leads to
        // no warm reset.
        if (r & CLDMA_ERROR_BITS) {
            clear_errors(hif, cldma_reg::RX_ERROR0, cldma_reg::RX_ERROR1, "RX");
            cldma_dump_irq_regs(hif);
        }
        cldma_hw_ack_rx_int(drv, r);
        // A queue that stopped on an error is collected like a done one: the pass takes what arrived before
        // the bad message and resumes the stopped queue, so that message costs only itself.
        for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
            if (r & (cldma_done_bits(q) | cldma_empty_bits(q) | cldma_error_bits(q))) {
                cldma_hw_mask_queue_empty_irq(drv, q, 1);
                cldma_hw_mask_queue_done_irq(drv, q, 1);
                queue_rx_work(hif, &hif->rxq[q]);
            }
        }
    }
    return result;
}

// ---- dumps ----

int cldma_hif_dump_status(u8 md_id, u32 hif_id, u32 flags, u32, u32 queue) {
    cldma_hif_context* hif = object_of(md_id, hif_id, __func__);
    if (!hif)
        return -1;
    CLDMA_TRACE(TRACE_LEVEL_ERROR, "dump: hif %u rings %u flags 0x%x", hif_id, hif->rings_allocated, flags);
    // Needs both the rings and the dump flag; without either, only the line above is logged and
    // the result is still 0.
    if (!hif->rings_allocated || !(flags & CLDMA_DUMP_FLAG))
        return 0;
    // Waiting for the device may sleep, which is not allowed above PASSIVE_LEVEL, so there the
    // registers are read without that wait.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        cldma_hw_dump_regs(hif->drv);
    } else {
        zel_pci_dev_context* pcie = hif->drv->pcie;
        __zel_dev_pci_resource_lock(pcie, kResourceCaller);
        zel_dev_pci_resource_wait(pcie, kResourceCaller);
        cldma_hw_dump_regs(hif->drv);
        zel_dev_pci_resource_release(pcie, kResourceCaller);
    }
    // The value 0xFFFFFFFF stands for all queues and 0 to 7 for one; any other value gives the
    // registers only.
    if (queue == 0xFFFFFFFF) {
        cldma_dump_queues_history(hif);
        for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++)
            cldma_dump_queue(hif, q);
    } else if (queue < CCCI_CLDMA_QUEUE_COUNT) {
        cldma_dump_queue_history(hif, queue);
        cldma_dump_queue(hif, queue);
    }
    return 0;
}

namespace {

void dump_gpd(const char* dir, u32 index, const cldma_request* req) {
    const cldma_gpd* g = req->gpd;
    CLDMA_TRACE(TRACE_LEVEL_ERROR, "%s %u GPD 0x%llx: %08x %08x %08x %08x %08x %04x%04x", dir, index,
                static_cast<unsigned long long>(req->gpd_addr), gpd_word0(g), g->next_hi, g->next_lo,
                g->data_hi, g->data_lo, g->reserved, g->length);
}

} // namespace

void cldma_dump_queue(cldma_hif_context* hif, u32 queue) {
    if (queue >= CCCI_CLDMA_QUEUE_COUNT) {
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "dump: queue %u", queue);
        return;
    }
    cldma_queue* tq = &hif->txq[queue];
    cldma_queue* rq = &hif->rxq[queue];
    if (!tq->ring || !rq->ring)
        return;
    WdfSpinLockAcquire(tq->lock);
    CLDMA_TRACE(TRACE_LEVEL_ERROR, "TX queue %u: %d GPDs, cursor 0x%llx next free 0x%llx", queue,
                tq->ring->length, static_cast<unsigned long long>(tq->cursor->gpd_addr),
                static_cast<unsigned long long>(tq->next_free->gpd_addr));
    for (int i = 0; i < tq->ring->length; i++)
        dump_gpd("TX", queue, &tq->ring->reqs[i]);
    WdfSpinLockRelease(tq->lock);
    WdfSpinLockAcquire(rq->lock);
    CLDMA_TRACE(TRACE_LEVEL_ERROR, "RX queue %u: %d GPDs, cursor 0x%llx refill 0x%llx", queue,
                rq->ring->length, static_cast<unsigned long long>(rq->cursor->gpd_addr),
                static_cast<unsigned long long>(rq->refill->gpd_addr));
    for (int i = 0; i < rq->ring->length; i++) {
        const cldma_request* req = &rq->ring->reqs[i];
        dump_gpd("RX", queue, req);
        // The header is printed only for a request that has a buffer, belongs to the host and
        // reports a length between the 16 bytes copied here and the buffer size. That leaves out
        // buffers the device may be writing to.
        if (req->skb && !(gpd_word0(req->gpd) & CLDMA_GPD_HWO) && req->gpd->length >= 16 &&
            req->gpd->length <= rq->ring->buf_size) {
            u32 h[4];
            memcpy(h, req->skb->data, sizeof h);
            CLDMA_TRACE(TRACE_LEVEL_ERROR, "RX %u header %08x %08x %08x %08x", queue, h[0], h[1], h[2], h[3]);
        }
    }
    WdfSpinLockRelease(rq->lock);
}

// Reads the four positions without the queue locks, so they may belong to slightly different
// moments on a running queue. Queues without rings are skipped.
void cldma_dump_queue_history(cldma_hif_context* hif, u32 queue) {
    if (queue >= CCCI_CLDMA_QUEUE_COUNT)
        return;
    const cldma_queue* tq = &hif->txq[queue];
    const cldma_queue* rq = &hif->rxq[queue];
    if (!tq->cursor || !rq->cursor)
        return;
    CLDMA_TRACE(TRACE_LEVEL_ERROR, "hif %u queue %u: TX 0x%llx/0x%llx RX 0x%llx/0x%llx", hif->hif_id, queue,
                static_cast<unsigned long long>(tq->cursor->gpd_addr),
                static_cast<unsigned long long>(tq->next_free->gpd_addr),
                static_cast<unsigned long long>(rq->cursor->gpd_addr),
                static_cast<unsigned long long>(rq->refill->gpd_addr));
}

void cldma_dump_queues_history(cldma_hif_context* hif) {
    for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++)
        cldma_dump_queue_history(hif, q);
}

void cldma_dump_irq_regs(cldma_hif_context* hif) {
    struct reg {
        u32 which;
        ULONG off;
    };
    static constexpr reg kRegs[] = {
        {CLDMA_WINDOW_B, 0x154C}, {CLDMA_WINDOW_A, 0x14F8}, {CLDMA_WINDOW_B, 0x084},
        {CLDMA_WINDOW_B, 0x834},  {CLDMA_WINDOW_B, 0x830},  {CLDMA_WINDOW_B, 0x814},
        {CLDMA_WINDOW_B, 0x810},  {CLDMA_WINDOW_B, 0x18B4}, {CLDMA_WINDOW_B, 0x1874},
        {CLDMA_WINDOW_B, 0x1870}, {CLDMA_WINDOW_B, 0x1854}, {CLDMA_WINDOW_B, 0x1850},
        {CLDMA_WINDOW_A, 0x14F4}, {CLDMA_WINDOW_A, 0x14F0}, {CLDMA_WINDOW_A, 0x14B4},
        {CLDMA_WINDOW_A, 0x14B0}, {CLDMA_WINDOW_B, 0x080},  {CLDMA_WINDOW_B, 0x07C},
        {CLDMA_WINDOW_B, 0x040},  {CLDMA_WINDOW_B, 0x03C}};
    // Each register is read once, in table order; the window tells which of the two mappings its
    // offset belongs to, printed as A or B.
    for (const reg& r : kRegs)
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "hif %u %c 0x%04x = 0x%08x", hif->hif_id,
                    r.which == CLDMA_WINDOW_A ? 'A' : 'B', r.off, cldma_hw_read(hif->drv, r.which, r.off));
}

// ---- tables ----

namespace {

void reset_op(u8 md_id, u32 hif_id, u32 mode) {
    cldma_hif_reset_op(md_id, hif_id, mode);
}

// The third argument is used as a direction here, although the table calls it a queue: the reset
// covers all eight queues of that direction.
int queue_reset_op(u8 md_id, u32 hif_id, u32 dir) {
    return cldma_queue_reset(md_id, hif_id, dir);
}

} // namespace

// Reached through the HIF registry once create has entered the object. The two reserved entries
// are null and must not be called.
const ccci_hif_ops cldma_hif_ops = {
    .send_skb = cldma_hif_send_skb,
    .reserved1 = nullptr,
    .queue_counter = cldma_hif_queue_counter,
    .start_queue = cldma_hif_start_queue,
    .stop_queue = cldma_hif_stop_queue,
    .dump_status = cldma_hif_dump_status,
    .reserved6 = nullptr,
    .start = cldma_hif_start,
    .stop = cldma_hif_stop,
    .reset_queues = cldma_hif_reset_queues,
    .stub10 = return_zero_stub,
    .reset = reset_op,
    .queue_reset = queue_reset_op,
    .reset_restart = cldma_hif_reset_restart,
};

// The last two entries are null because this engine has no such operations, so a caller that
// handles both kinds of engine has to test them before the call.
const ccci_hif_engine cldma_hif_engine = {
    .name = "CLDMA",
    .create = cldma_hif_create,
    .destroy = cldma_hif_destroy,
    .init = cldma_hif_init,
    .hw_init = cldma_hif_hw_init,
    .set_state = cldma_set_state,
    .tx_free_count = cldma_get_tx_free_count,
    .switch_ring_mode = cldma_switch_ring_mode,
    .set_host_state = nullptr,
    .get_irq_flags = nullptr,
};
