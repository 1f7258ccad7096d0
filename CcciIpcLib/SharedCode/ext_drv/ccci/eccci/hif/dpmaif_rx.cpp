// DPMAIF receive path: the PIT walk with its sequence check, packets assembled from BAT buffers, chains by
// channel handed to ccmni, PIT release and BAT refill, and the queue's DPC, work item and delivery thread.
#include "ccci_hif_dpmaif.h"
#include "../ccmni.h"
#include "ipc_trace.h"

namespace {

// Walks a queue's PIT ring from the read index to the device's write index and turns its entries
// into packets. An interrupt, DPC or work item enters through rxq_body, which lets one walker in;
// rxq_walk calls dpmaif_rx_data_collect, and its result decides between another DPC, the work
// item, or unmasking the done interrupt. Below that, dpmaif_rx_start checks an entry's sequence,
// claims its buffer from the normal or fragment ring and passes finished packets to ccmni in
// chains of one channel. The packet in progress lives in rxq->pkt, so it survives the end of a
// walk. A claimed buffer has to end in a packet or be freed.
constexpr int kWalkBadEntry = -7;
// The entry at the read index is not (yet) the expected one: the waiting for it is done at passive level.
constexpr int kWalkSeqWait = -3;

dpmaif_rx_queue* rxq_of(WDFOBJECT object) {
    return static_cast<dpmaif_rx_queue*>(GetWwanObjContext(object)->owner);
}

// The buffer id has 16 bits: the low 13 come from dw0 and the top 3 from dw3. A low part of 5 with
// a high part of 1 gives 8192 + 5 = 8197. The value comes from the device and can exceed the ring
// size.
u32 pit_bid(const dpmaif_pit_entry& e) {
    return (((e.dw3 >> 8) & 0x7) << 13) | ((e.dw0 >> 3) & 0x1FFF);
}

// A packet that will not be delivered: its fragments are freed and its buffer goes back to the pool.
void return_packet(sk_buff* skb) {
    // Fragments are dropped for the whole chain first, because the buffers go back to the pool to
    // be used again.
    for (sk_buff* p = skb; p; p = p->chain_next)
        dpmaif_skb_drop_frags(p);
    skb_free_chain_to_pool(skb);
}

void record_history(dpmaif_rx_queue* rxq, const sk_buff* skb) {
    dpmaif_traffic_history& h = rxq->owner->history;
    const u32 q = rxq->index;
    dpmaif_history_record& r = h.rx[q][h.rx_next[q] % DPMAIF_HISTORY_RECORDS];
    RtlZeroMemory(&r, sizeof r);
    // The copy is bounded by the room left in the buffer and not by the packet length, so a short
    // packet's record can hold bytes from behind its payload. What does not fit stays zero.
    const u64 room = skb->end - static_cast<u64>(skb->data - skb->head);
    RtlCopyMemory(r.words, skb->data, room < sizeof r.words ? room : sizeof r.words);
    r.timestamp = KeQueryInterruptTime();
    h.rx_next[q] = (h.rx_next[q] + 1) % DPMAIF_HISTORY_RECORDS;
}

u64 pit_addr(const dpmaif_pit_entry& e) {
    return e.dw1 | (static_cast<u64>(e.dw2) << 32);
}

// A buffer taken from the normal ring that no packet will carry goes back to its pool.
void return_buffer(void* buffer) {
    auto* skb = static_cast<sk_buff*>(buffer);
    // A leftover link from earlier use would make return_packet free other packets along with this
    // one.
    skb->chain_next = nullptr;
    return_packet(skb);
}

} // namespace

// Turns a claimed normal buffer into the packet's first part. It owns the buffer from here on: on
// success the buffer moves to st->skb, on failure it has already been returned and the caller must
// not touch it.
int dpmaif_rx_set_data_to_skb(dpmaif_rx_queue* rxq, const dpmaif_pit_entry& e, dpmaif_rx_pkt_state* st,
                              const dpmaif_bat_entry_record& rec) {
    dpmaif_hif_context* ctx = rxq->owner;
    const u32 bid = pit_bid(e);
    sk_buff* skb = static_cast<sk_buff*>(rec.buffer);
    const u32 len = e.dw0 >> 16;
    // The subtraction uses the low 32 bits and wraps, so an address below the buffer gives a huge
    // offset that the range check refuses.
    const u32 off = e.dw1 - static_cast<u32>(rec.phys);
    // The recorded address is that of the buffer's head; the channel word goes in front of the payload.
    if (off < DPMAIF_CH_HEADER || off > rec.length || len > rec.length - off) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u read %u bid %u: payload %u at offset %u outside %u bytes",
                     rxq->index, rxq->rd_idx, bid, len, off, rec.length);
        // The two preceding entries are traced only where they can be reached without wrapping
        // round the ring start.
        if (rxq->rd_idx > 2) {
            const dpmaif_pit_entry& a = rxq->pit[rxq->rd_idx - 2];
            const dpmaif_pit_entry& b = rxq->pit[rxq->rd_idx - 1];
            DPMAIF_TRACE(TRACE_LEVEL_ERROR,
                         "queue %u: entries before %08x %08x %08x %08x, %08x %08x %08x %08x, "
                         "this one %08x",
                         rxq->index, a.dw0, a.dw1, a.dw2, a.dw3, b.dw0, b.dw1, b.dw2, b.dw3, e.dw0);
        }
        return_buffer(skb);
        if (!dpmaif_asserted())
            dpmaif_force_assert(ctx, DPMAIF_SOURCE_FILE, "dpmaif_rx_set_data_to_skb", __LINE__);
        return kWalkBadEntry;
    }
    // Pool buffers are used again, so fragments, data pointer and lengths of an earlier packet are
    // reset before the payload's offset and length are applied.
    dpmaif_skb_drop_frags(skb);
    skb->data = skb->head;
    skb->len = 0;
    skb->tail = 0;
    skb_reserve(skb, off);
    ccci_trace_skb(skb, __func__, __LINE__);
    skb_put(skb, len);
    st->skb = skb;
    return 0;
}

// Attaches the fragment buffer of a claimed entry to the packet in progress; one the device describes outside
// its buffer (or beyond the packet's fragment slots) is freed instead.
int dpmaif_rx_set_frag_to_skb(dpmaif_rx_queue* rxq, const dpmaif_pit_entry& e, dpmaif_rx_pkt_state* st,
                              const dpmaif_bat_entry_record& rec) {
    // Needs a packet in progress; dpmaif_rx_start calls this path only when st->skb is set.
    sk_buff* skb = st->skb;
    const u32 len = e.dw0 >> 16;
    const u32 off = e.dw1 + rec.offset - static_cast<u32>(rec.phys);
    if (off > rec.length || len > rec.length - off || skb->nr_frags >= MAX_SKB_FRAGS) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "fragment bid %u: %u bytes at %u outside %u, %u fragments",
                     pit_bid(e), len, off, rec.length, skb->nr_frags);
        rxq->invalid_bid_count++;
        // The entry is already claimed, so nobody else would free the buffer. After a successful
        // skb_add_rx_frag the packet owns it instead.
        kfree(rec.buffer, DPMAIF_POOL_TAG);
        return kWalkBadEntry;
    }
    skb_add_rx_frag(skb, skb->nr_frags, rec.buffer, off, len, rec.length);
    return 0;
}

int dpmaif_rx_skb_done(dpmaif_rx_queue* rxq, dpmaif_rx_pkt_state* st) {
    sk_buff* skb = st->skb;
    if (st->drop) {
        DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "queue %u: dropped packet", rxq->index);
        return_packet(skb);
        // Cleared so that dpmaif_rx_start, which reads st->skb after this call, finds no packet to
        // deliver.
        st->skb = nullptr;
        return 0;
    }
    skb->ip_summed = static_cast<u8>(st->checksum);
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "queue %u: packet %p channel %u checksum %u", rxq->index, skb,
                 st->channel, st->checksum);
    u8* word = skb_push(skb, DPMAIF_CH_HEADER);
    // The channel's low five bits replace those of byte 3 and its top three bits are kept: 0xE5
    // with channel 3 becomes 0xE3. The room for this word was checked when the payload offset was
    // accepted.
    word[3] = static_cast<u8>((word[3] & 0xE0) | (st->channel & 0x1F));
    // Recorded after the push, so a history record begins with the channel word.
    record_history(rxq, skb);
    return 0;
}

namespace {

int bat_cur_bid_check(dpmaif_rx_queue* rxq, const dpmaif_pit_entry& e, dpmaif_rx_pkt_state* st) {
    const u32 bid = pit_bid(e);
    dpmaif_bat_entry_record rec;
    // Only an entry the device has read and not yet returned: a buffer it still owns is never lent on.
    if (dpmaif_bat_claim(rxq, rxq->bat, bid, &rec)) {
        DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "queue %u read %u bid %u buffer %p", rxq->index, rxq->rd_idx,
                     bid, rec.buffer);
        const int r = dpmaif_rx_set_data_to_skb(rxq, e, st, rec);
        if (r < 0)
            DPMAIF_TRACE(TRACE_LEVEL_ERROR, "bid %u: %d", bid, r);
        return r;
    }
    rxq->invalid_bid_count++;
    // An id that cannot be claimed from the normal ring raises the assertion, unlike a bad
    // fragment id, which only costs the packet it belongs to.
    if (!dpmaif_asserted())
        dpmaif_force_assert(rxq->owner, DPMAIF_SOURCE_FILE, "bat_cur_bid_check", __LINE__);
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "invalid bid %u", bid);
    return kWalkBadEntry;
}

// A fragment entry that no packet takes: its entry is reclaimed all the same (found by its id or, for an id
// that names no entry the device read, by the address it wrote to), so the fragment ring keeps moving.
void drop_fragment(dpmaif_rx_queue* rxq, const dpmaif_pit_entry& e) {
    dpmaif_bat_entry_record rec;
    // The address search is tried only when the id fails. If neither finds an entry nothing was
    // claimed, so there is nothing to free.
    if (!dpmaif_bat_claim(rxq, rxq->frag, pit_bid(e), &rec) &&
        dpmaif_bat_claim_by_address(rxq, rxq->frag, pit_addr(e), &rec) < 0) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: fragment bid %u at %llx is no entry the device read",
                     rxq->index, pit_bid(e), static_cast<unsigned long long>(pit_addr(e)));
        return;
    }
    kfree(rec.buffer, DPMAIF_POOL_TAG);
}

int frag_bat_cur_bid_check(dpmaif_rx_queue* rxq, const dpmaif_pit_entry& e, dpmaif_rx_pkt_state* st) {
    const u32 bid = pit_bid(e);
    dpmaif_bat_entry_record rec;
    if (bid >= rxq->frag->count || !dpmaif_bat_claim(rxq, rxq->frag, bid, &rec)) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "fragment bid %u out of range or not the device's", bid);
        rxq->invalid_bid_count++;
        drop_fragment(rxq, e);
        return kWalkBadEntry;
    }
    const int r = dpmaif_rx_set_frag_to_skb(rxq, e, st, rec);
    if (r < 0)
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "fragment bid %u: %d", bid, r);
    return r;
}

// A singly linked run of packets for one channel. An empty chain has a null head, and the tail
// makes appending independent of its length.
struct rx_chain {
    sk_buff* head = nullptr;
    sk_buff* tail = nullptr;
    u32 count = 0;
    u32 channel = 0;
};

void append(rx_chain* chain, sk_buff* skb, u32 channel) {
    // Removes the channel word again, so ccmni gets the bare payload and the channel as a separate
    // argument.
    skb_pull(skb, DPMAIF_CH_HEADER);
    skb->chain_next = nullptr;
    if (chain->tail)
        chain->tail->chain_next = skb;
    else
        chain->head = skb;
    chain->tail = skb;
    chain->count++;
    chain->channel = channel;
}

void deliver(dpmaif_rx_queue* rxq, rx_chain* chain) {
    if (!chain->head)
        return;
    // The packets belong to ccmni after this call. The chain is then reset, so the caller can go
    // on filling it; an empty chain is ignored, which lets callers flush without checking.
    ccmni_rx_callback(rxq->owner->ccmni, chain->channel, chain->head, 0, chain->count);
    *chain = {};
}

// One walk of the queue, and what follows from how it ended; true when it handed the walk to the work item.
bool rxq_walk(dpmaif_rx_queue* rxq, bool in_dpc) {
    dpmaif_hif_context* ctx = rxq->owner;
    if (in_dpc)
        ctx->rx_dpc_runs[rxq->index]++;
    // An inactive queue is left without touching its interrupt state.
    if (!ReadAcquire(&rxq->active)) {
        DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "queue %u not active", rxq->index);
        return false;
    }
    ctx->rx_last_run[rxq->index] = KeQueryInterruptTime();
    const int r = dpmaif_rx_data_collect(ctx, rxq->index, rxq->budget, 0);
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "queue %u collect %d", rxq->index, r);
    if (dpmaif_asserted()) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: asserted, done interrupt stays masked", rxq->index);
    } else if (r == 0) {
        WdfDpcEnqueue(rxq->dpc);
        drv_dpmaif_clear_dl_int_status2(&ctx->hw);
    } else if (r == 2 || r == 3) {
        if (r == 3)
            dpmaif_dump_and_log(ctx, DPMAIF_SOURCE_FILE, in_dpc ? "dpmaif_rxq_tasklet" : "dpmaif_rxq_work",
                                __LINE__);
        WdfWorkItemEnqueue(rxq->work);
        drv_dpmaif_clear_dl_int_status2(&ctx->hw);
        return true;
    } else {
        // The ring was walked to its end. The old status is cleared before unmasking, so that it
        // does not raise the interrupt once more.
        drv_dpmaif_clear_dl_int_status2(&ctx->hw);
        drv_dpmaif_unmask_dlq_int(&ctx->hw, rxq->index);
    }
    return false;
}

// One walker per queue at any time. The in-use count holds the walker and the requests that came while it
// ran (the interrupt DPC, the re-queued DPC, the work item): the walker walks again until none is left, so a
// request is never lost and never walks beside it. A DPC whose walk went to the work item (an entry to wait
// for at passive level) leaves the requests to it, queued again: walking again at dispatch level would only
// hand the same entry over again, for as long as the work item keeps arriving while the DPC walks.
void rxq_body(dpmaif_rx_queue* rxq, bool in_dpc) {
    if (InterlockedIncrement(&rxq->in_use) != 1)
        return;
    for (;;) {
        const bool handed_over = rxq_walk(rxq, in_dpc);
        // If the count is still 1 nobody else asked, and it drops to 0. If a DPC raised it to 2
        // meanwhile, the exchange fails and the walker goes round again.
        if (InterlockedCompareExchange(&rxq->in_use, 0, 1) == 1)
            return;
        if (in_dpc && handed_over) {
            // The count is released before the work item is queued; otherwise the work item could
            // find it taken and return without walking.
            InterlockedExchange(&rxq->in_use, 0);
            WdfWorkItemEnqueue(rxq->work);
            return;
        }
        // Folds any number of waiting requests into one more walk: a count of 4 becomes 1.
        // Requests that arrive before this line are covered, because the next walk reads the write
        // index afresh.
        InterlockedExchange(&rxq->in_use, 1);
    }
}

} // namespace

int dpmaif_rxq_pit_init(dpmaif_rx_queue* rxq) {
    dpmaif_hif_context* ctx = rxq->owner;
    rxq->pit_count = DPMAIF_PIT_COUNT;
    // While the queue is active the read index equals the release index plus walked, modulo the
    // ring size. All three therefore start from 0 together, along with the expected sequence
    // number.
    WriteULongNoFence(&rxq->rd_idx, 0);
    WriteULongNoFence(&rxq->rel_idx, 0);
    WriteULongNoFence(&rxq->hw_wr_snapshot, 0);
    WriteULongNoFence(&rxq->expected_seq, 0);
    WriteULongNoFence(&rxq->walked, 0);
    rxq->seq_fail_count = 0;
    // -1 matches no processor: no interrupt has been seen yet and the delivery thread still has to
    // choose where to run.
    rxq->last_irq_cpu = -1;
    rxq->delivery_cpu = -1;
    RtlZeroMemory(&rxq->pkt, sizeof rxq->pkt);
    pci_dev* pdev = ctx->pcie ? ctx->pcie->pdev : nullptr;
    rxq->pit = static_cast<dpmaif_pit_entry*>(dma_alloc_coherent(
        pdev, sizeof(dpmaif_pit_entry) * DPMAIF_PIT_COUNT, &rxq->pit_dma, 0, DPMAIF_POOL_TAG));
    if (!rxq->pit)
        return -EFAULT;
    RtlZeroMemory(rxq->pit, sizeof(dpmaif_pit_entry) * DPMAIF_PIT_COUNT);
    rxq->bat = &ctx->bat;
    rxq->frag = &ctx->frag;
    // The queue counts as a user of both shared rings only once its own PIT exists, so a failed
    // allocation leaves no count to undo.
    InterlockedIncrement(&ctx->bat.users);
    InterlockedIncrement(&ctx->frag.users);
    return 0;
}

// Only a PIT failure is returned. A missing work item or DPC is traced and the queue still counts
// as initialised.
int dpmaif_rxq_init(dpmaif_rx_queue* rxq) {
    const int r = dpmaif_rxq_pit_init(rxq);
    if (r < 0) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: PIT %d", rxq->index, r);
        return r;
    }
    if (!NT_SUCCESS(workitem_init(&rxq->work, dpmaif_rxq_work, rxq, rxq->index)))
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: no work item", rxq->index);
    // In any other mode the queue gets the PIT and the work item but no DPC, delivery queue or
    // thread.
    if (rxq->owner->rx_mode != 0)
        return 0;
    if (!NT_SUCCESS(_tasklet_init(&rxq->dpc, dpmaif_rxq_tasklet, rxq, rxq->index)))
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: no DPC", rxq->index);
    KeInitializeEvent(&rxq->delivery_event, NotificationEvent, FALSE);
    skb_queue_head_init(&rxq->delivery_queue);
    // The handle is turned into an object reference because dpmaif_rxq_uninit waits on the object.
    // Without the reference that wait is skipped.
    if (NT_SUCCESS(win_create_thread(&rxq->delivery_thread, dpmaif_rx_push_thread, rxq)) &&
        !NT_SUCCESS(ObReferenceObjectByHandle(rxq->delivery_thread, SYNCHRONIZE, nullptr, KernelMode,
                                              &rxq->delivery_thread_object, nullptr)))
        rxq->delivery_thread_object = nullptr;
    return 0;
}

// Ends the queue's delivery thread and deletes its objects; the terminate flag is already set.
void dpmaif_rxq_uninit(dpmaif_rx_queue* rxq) {
    if (rxq->dpc) {
        // Cancelling with TRUE waits for a DPC that is already running, so the object is not
        // deleted under it.
        WdfDpcCancel(rxq->dpc, TRUE);
        WdfObjectDelete(rxq->dpc);
        rxq->dpc = nullptr;
    }
    if (rxq->work) {
        if (KeGetCurrentIrql() == PASSIVE_LEVEL)
            WdfWorkItemFlush(rxq->work);
        WdfObjectDelete(rxq->work);
        rxq->work = nullptr;
    }
    if (rxq->delivery_thread) {
        KeSetEvent(&rxq->delivery_event, 0, FALSE);
        if (rxq->delivery_thread_object) {
            // The wait has no timeout: it needs passive level and ends only if the thread sees its
            // stop condition after the event wakes it.
            KeWaitForSingleObject(rxq->delivery_thread_object, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(rxq->delivery_thread_object);
            rxq->delivery_thread_object = nullptr;
        }
        ZwClose(rxq->delivery_thread);
        rxq->delivery_thread = nullptr;
    }
    // Done after the thread has ended, because the thread takes packets from this queue and uses
    // its lock.
    dpmaif_free_queued_skbs(&rxq->delivery_queue);
    if (rxq->delivery_queue.lock) {
        WdfObjectDelete(rxq->delivery_queue.lock);
        rxq->delivery_queue.lock = nullptr;
    }
}

void dpmaif_rxq_schedule(dpmaif_hif_context* ctx, u32 bits) {
    // The lowest set bit picks the queue: 0x2 gives queue 1 and 0x3 gives queue 0. A value of 0
    // gives -1 and is refused.
    const int q = ffs(static_cast<int>(bits)) - 1;
    if (q != 0 && q != 1) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no RX queue in 0x%x", bits);
        return;
    }
    rxq_body(&ctx->rxq[q], true);
    // Remembered for the delivery thread, which avoids the processor that took the queue's last
    // interrupt.
    InterlockedExchange(&ctx->rxq[q].last_irq_cpu, static_cast<LONG>(KeGetCurrentProcessorNumber()));
}

void dpmaif_rxq_tasklet(WDFDPC dpc) {
    rxq_body(rxq_of(dpc), true);
}

void dpmaif_rxq_work(WDFWORKITEM work) {
    rxq_body(rxq_of(work), false);
}

// Returns 1 when the walk is over (ring empty, queue inactive, asserted or a bad write index), 0
// when entries are left for another DPC, 2 when the work item should retry, and 3 when it should
// retry after a dump.
int dpmaif_rx_data_collect(dpmaif_hif_context* ctx, u8 q, u32 budget, int unlimited) {
    dpmaif_rx_queue* rxq = &ctx->rxq[q & 1];
    while (ReadAcquire(&rxq->active)) {
        const u32 w = drv_dpmaif_dl_get_pit_wr_idx(&ctx->hw, rxq->index);
        // An index outside the ring would yield a pending count that does not describe real
        // entries, so the walk ends with an assertion.
        if (w >= rxq->pit_count) {
            DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: PIT write index %u beyond %u", rxq->index, w,
                         rxq->pit_count);
            if (!dpmaif_asserted())
                dpmaif_force_assert(ctx, DPMAIF_SOURCE_FILE, __func__, __LINE__);
            return 1;
        }
        // Entries between read and write index, across the wrap: write 5 and read 1000 in a ring
        // of 1024 gives 5 + 1024 - 1000 = 29. Equal indices mean empty.
        u32 pending = w >= rxq->rd_idx ? w - rxq->rd_idx : w + rxq->pit_count - rxq->rd_idx;
        // Stored before the walk, because dpmaif_rx_release_pit checks its releases against this
        // snapshot.
        WriteULongNoFence(&rxq->hw_wr_snapshot, w);
        if (pending == 0)
            break;
        const u32 n = pending <= budget || unlimited ? pending : budget;
        if (dpmaif_asserted()) {
            DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: asserted", rxq->index);
            return 1;
        }
        const int c = dpmaif_rx_start(rxq, n, unlimited);
        if (c == kWalkSeqWait) {
            DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "queue %u: entry %u awaited at passive level", rxq->index,
                         rxq->rd_idx);
            return 2;
        }
        // Errors from -5 to -10, such as kWalkBadEntry, fall through to result 3 below; the others
        // give 2.
        if (c < -10 || (c >= -4 && c <= -1)) {
            DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: walk %d", rxq->index, c);
            return 2;
        }
        if (c < 0) {
            DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: walk %d", rxq->index, c);
            return 3;
        }
        // With a budget of 64 and 100 pending, 64 entries are walked and 0 is returned. When
        // everything pending was walked, the loop reads the write index again for entries that
        // arrived meanwhile.
        if (static_cast<u32>(c) < pending)
            return 0;
    }
    return 1;
}

// Returns 0 and moves the expected number on when the entry has arrived, otherwise -1. The number
// moves only on a match, so a retry waits for the same entry.
int dpmaif_check_pit_seq(dpmaif_rx_queue* rxq, const dpmaif_pit_entry* entry) {
    if (!entry) {
        dpmaif_dump_and_log(rxq->owner, DPMAIF_SOURCE_FILE, __func__, __LINE__);
        return -1;
    }
    u32 s = 0;
    // Above passive level the entry is read once: a DPC does not spin for it.
    const bool wait = KeGetCurrentIrql() == PASSIVE_LEVEL;
    // At passive level up to 101 reads with 20 microseconds after each, about 2 milliseconds in
    // total.
    for (u32 i = 0; i < (wait ? 101u : 1u); i++) {
        // The acquire read of the sequence word keeps the later copy of the entry from being read
        // ahead of it.
        s = static_cast<u32>(ReadAcquire(reinterpret_cast<const volatile LONG*>(&entry->dw3))) & 0xFF;
        if (s > DPMAIF_SEQ_MAX) {
            DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: sequence %u above %u", rxq->index, s, DPMAIF_SEQ_MAX);
            break;
        }
        if (s == rxq->expected_seq) {
            // Expected numbers run from 0 to DPMAIF_SEQ_MAX - 1 and then start over.
            WriteULongNoFence(&rxq->expected_seq,
                              rxq->expected_seq + 1 == DPMAIF_SEQ_MAX ? 0 : rxq->expected_seq + 1);
            rxq->seq_fail_count = 0;
            return 0;
        }
        if (wait)
            udelay(20);
    }
    if (!wait && s <= DPMAIF_SEQ_MAX)
        return -1; // not counted: the work item waits for it
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "queue %u: sequence %u, expected %u", rxq->index, s,
                 rxq->expected_seq);
    // Failures in a row are tolerated up to 499; the 500th raises the assertion and the count
    // starts again. A match in between resets it. A number above the maximum is counted at any
    // interrupt level.
    if (++rxq->seq_fail_count < 500)
        return -1;
    if (!dpmaif_asserted())
        dpmaif_force_assert(rxq->owner, DPMAIF_SOURCE_FILE, __func__, __LINE__);
    rxq->seq_fail_count = 0;
    return -1;
}

// Walks up to n entries. A payload error takes precedence over a release error, and without either
// the number of entries walked is returned. The local chain is flushed on each way out once the
// walk has begun, as its packets would otherwise be lost.
int dpmaif_rx_start(dpmaif_rx_queue* rxq, u32 n, int) {
    if (!rxq || !rxq->owner) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no queue or owner");
        return 0;
    }
    dpmaif_rx_pkt_state* st = &rxq->pkt;
    rx_chain chain;
    int payload_result = 0;
    int notify_result = 0;
    bool notify_failed = false;
    u32 i = 0;
    for (; i < n; i++) {
        const dpmaif_pit_entry* pe = &rxq->pit[rxq->rd_idx];
        if (dpmaif_check_pit_seq(rxq, pe) != 0) {
            DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "queue %u: walk stops at %u", rxq->index, rxq->rd_idx);
            deliver(rxq, &chain);
            // The read index stays on this entry, so the next walk begins with it. The packet in
            // progress waits in rxq->pkt.
            return kWalkSeqWait;
        }
        // The ring is shared with the device, so the fields are decoded from one local copy.
        const dpmaif_pit_entry e = *pe;
        // Bit 0 marks a message entry, which opens a packet and carries no payload. A dw0 of
        // 0x80050005 decodes to channel 5, checksum 1 and drop set.
        if (e.dw0 & 1) {
            if (st->msg_seen) {
                DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: two message entries at %u", rxq->index,
                             rxq->rd_idx);
                dpmaif_dump_and_log(rxq->owner, DPMAIF_SOURCE_FILE, __func__, __LINE__);
                // The packet in progress never got its last entry: it goes, the new one starts clean.
                if (st->skb)
                    return_packet(st->skb);
                RtlZeroMemory(st, sizeof *st);
            }
            st->msg_seen = 1;
            st->channel = (e.dw0 >> 16) & 0xFF;
            st->checksum = (e.dw0 >> 2) & 0x3;
            st->drop = (e.dw0 >> 31) & 1;
        } else {
            int r;
            // Bit 2 tells a fragment from a normal buffer. The normal buffer has to come first,
            // since fragments are attached to the packet it creates.
            if (!(e.dw0 & 4)) {
                if (st->skb) {
                    // A second normal buffer in one packet: the packet goes, and so does the buffer, whose
                    // entry is reclaimed like any other.
                    DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: second normal buffer at %u", rxq->index,
                                 rxq->rd_idx);
                    dpmaif_rx_pkt_state second = {};
                    r = bat_cur_bid_check(rxq, e, &second);
                    // On failure the buffer was already returned during the check, so only a
                    // successful claim leaves one to give back.
                    if (r == 0)
                        return_buffer(second.skb);
                    r = kWalkBadEntry;
                } else {
                    r = bat_cur_bid_check(rxq, e, st);
                }
            } else if (st->skb) {
                r = frag_bat_cur_bid_check(rxq, e, st);
            } else {
                DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u read %u: fragment bid %u without packet (%u of %u)",
                             rxq->index, rxq->rd_idx, pit_bid(e), i, n);
                dpmaif_dump_and_log(rxq->owner, DPMAIF_SOURCE_FILE, __func__, __LINE__);
                drop_fragment(rxq, e);
                r = kWalkBadEntry;
            }
            // Holds the result of the latest payload entry, so a good entry after a bad one
            // replaces the error in the return value.
            payload_result = r;
            if (r < 0) {
                // The packet is not dropped at once: its remaining entries are still walked, so
                // that their buffers are claimed as well, and it is freed at its last entry.
                st->error = 1;
                DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "queue %u: packet error %d", rxq->index, r);
                if (dpmaif_asserted()) {
                    deliver(rxq, &chain);
                    return r;
                }
            }
            // Bit 1 says that more entries of the packet follow; when it is clear, this entry ends
            // the packet.
            if (!(e.dw0 & 2)) {
                sk_buff* skb = nullptr;
                if (st->error) {
                    if (st->skb)
                        return_packet(st->skb);
                } else if (st->skb) {
                    dpmaif_rx_skb_done(rxq, st);
                    // Read after dpmaif_rx_skb_done, which clears it for a dropped packet.
                    skb = st->skb;
                }
                const u32 channel = st->channel;
                RtlZeroMemory(st, sizeof *st);
                if (skb) {
                    // ccmni takes one channel per chain, so a change of channel flushes what was
                    // collected, which also keeps the order of arrival.
                    if (chain.head && chain.channel != channel) {
                        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: channel %u -> %u", rxq->index,
                                     chain.channel, channel);
                        deliver(rxq, &chain);
                    }
                    append(&chain, skb, channel);
                }
            }
        }
        WriteULongNoFence(&rxq->walked, rxq->walked + 1);
        WriteULongNoFence(&rxq->rd_idx, (rxq->rd_idx + 1) % rxq->pit_count);
        // During a long walk buffers are refilled and entries released at intervals, so the device
        // need not wait for the walk to end.
        if (i != 0 && i % DPMAIF_NOTIFY_EVERY == 0) {
            notify_result = dpmaif_rx_notify_hw(rxq, 0);
            if (notify_result < 0) {
                notify_failed = true;
                i++;
                break;
            }
        }
    }
    deliver(rxq, &chain);
    if (!notify_failed)
        notify_result = dpmaif_rx_notify_hw(rxq, 0);
    if (payload_result == 0 && notify_result < 0)
        return notify_result;
    if (payload_result < 0)
        return payload_result;
    return static_cast<int>(i);
}

int dpmaif_rx_notify_hw(dpmaif_rx_queue* rxq, u32) {
    dpmaif_hif_context* ctx = rxq->owner;
    // The refill is queued on each call, even when too few entries were walked for a PIT release.
    if (ctx->bat_reload_work)
        WdfWorkItemEnqueue(ctx->bat_reload_work);
    // Entries are released in batches; smaller amounts stay in walked until a later call.
    if (rxq->walked < DPMAIF_PIT_RELEASE_MIN)
        return 0;
    const int r = dpmaif_rx_release_pit(rxq, static_cast<u16>(rxq->walked));
    if (r == 0) {
        // Cleared only on success, so after a failed release the same entries are offered again
        // next time.
        WriteULongNoFence(&rxq->walked, 0);
    } else {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: PIT release %d", rxq->index, r);
    }
    return r;
}

int dpmaif_rx_release_pit(dpmaif_rx_queue* rxq, u32 k) {
    if (!ReadAcquire(&rxq->active))
        return 0;
    if (k >= rxq->pit_count) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: release of %u", rxq->index, k);
        return -1;
    }
    const u32 r = rxq->rel_idx;
    const u32 w = ReadULongNoFence(&rxq->hw_wr_snapshot);
    const u32 next = r + k;
    // Looks for a release that would pass the write index, with or without a wrap. In a ring of
    // 100, release 90 plus 20 wraps to 10, which is beyond a write index of 5. The finding is only
    // traced and does not stop the release.
    if (r == w || (r < w && next > w) || (r > w && next >= rxq->pit_count && next - rxq->pit_count > w))
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "queue %u: release %u + %u against write %u", rxq->index, r, k, w);
    drv_dpmaif_dl_release_pit_cnt(&rxq->owner->hw, rxq->index, k);
    WriteULongNoFence(&rxq->rel_idx, next % rxq->pit_count);
    return 0;
}

void dpmaif_unmask_dlq_intr(dpmaif_hif_context* ctx) {
    if (!ctx) {
        DPMAIF_TRACE(TRACE_LEVEL_ERROR, "no context");
        return;
    }
    drv_dpmaif_unmask_dlq_int(&ctx->hw, 0);
    drv_dpmaif_unmask_dlq_int(&ctx->hw, 1);
}

namespace {

// The lowest processor that took neither queue's last interrupt (the current one when every one did).
ULONG delivery_processor(dpmaif_hif_context* ctx) {
    const ULONG n = KeQueryActiveProcessorCount(nullptr);
    // The bound of 64 keeps the caller's affinity shift within its mask. With the last interrupts
    // on processors 0 and 1 the answer is 2.
    for (ULONG p = 0; p < n && p < 64; p++) {
        if (static_cast<LONG>(p) != ReadAcquire(&ctx->rxq[0].last_irq_cpu) &&
            static_cast<LONG>(p) != ReadAcquire(&ctx->rxq[1].last_irq_cpu))
            return p;
    }
    return KeGetCurrentProcessorNumber();
}

} // namespace

VOID dpmaif_rx_push_thread(PVOID context) {
    auto* rxq = static_cast<dpmaif_rx_queue*>(context);
    dpmaif_hif_context* ctx = rxq->owner;
    bool pinned = false;
    KAFFINITY previous = 0;
    while (!IpcShouldTerminateThreads(nullptr) && !ReadAcquire(&ctx->push_stop)) {
        if (skb_queue_empty(&rxq->delivery_queue)) {
            dpmaif_queue_trace_hook(ctx, 1, 0, rxq->index);
            win_wait_interruptible(&rxq->delivery_event);
            continue;
        }
        // Delivery runs beside the receive interrupts, not on their processor.
        if (rxq->delivery_cpu < 0 || rxq->delivery_cpu == ReadAcquire(&rxq->last_irq_cpu)) {
            const ULONG p = delivery_processor(ctx);
            const KAFFINITY old = KeSetSystemAffinityThreadEx(static_cast<KAFFINITY>(1) << p);
            // Only the first pinning saves the old affinity; later ones would save the thread's
            // own choice and the final revert would restore that.
            if (!pinned)
                previous = old;
            pinned = true;
            rxq->delivery_cpu = static_cast<s32>(p);
        }
        rx_chain chain;
        // Queued packets must still carry their channel word: the channel is read from byte 3
        // before append strips it.
        for (sk_buff* skb = skb_dequeue(&rxq->delivery_queue); skb; skb = skb_dequeue(&rxq->delivery_queue))
            append(&chain, skb, skb->data[3] & 0x1F);
        deliver(rxq, &chain);
    }
    // Without a pinning there is no saved affinity to go back to.
    if (pinned)
        KeRevertToUserAffinityThreadEx(previous);
    DPMAIF_TRACE(TRACE_LEVEL_INFORMATION, "queue %u: delivery thread ends", rxq->index);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
