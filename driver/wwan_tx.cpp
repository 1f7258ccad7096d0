// The transmit packet queue: each packet the OS gives becomes a transmit wrapper, an sk_buff built in the
// backfill in front of the packet's payload in its own buffer, and goes to the library's net link of the
// adapter's session. Freeing the wrapper marks the packet done; the drain returns done packets in ring order.
#include <cstddef>

#include "ipc_upcalls.h"
#include "tarvex_trace.h"
#include "wwan_adapter.h"
#include "wwan_calls.h"

#define TX_TRACE(level, fmt, ...) TraceFn(level, TRACE_FLAG_TX, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

NETPACKETQUEUE_CONTEXT* QueueOf(NETPACKETQUEUE queue) {
    return MbbGetQueueContext(queue);
}

ULONG Backfill(const NETPACKETQUEUE_CONTEXT* q) {
    const IPC_NET_BUFFER_CONFIG& n = q->AdapterContext->DeviceContext->NetBufferNumbers;
    return n.skb_header_size + n.headroom;
}

VOID NotifyTx(NETPACKETQUEUE_CONTEXT* q) {
    if (InterlockedExchange(&q->NotificationEnabled, 0) != 0)
        NetTxQueueNotifyMoreCompletedPacketsAvailable(q->Queue);
}

// A completion pass is done with the queue: nothing of it is touched after the count drops.
VOID EndPass(NETPACKETQUEUE_CONTEXT* q) {
    NotifyTx(q);
    InterlockedDecrement(&q->CompletionPasses);
}

// The fragment index after a packet's fragments.
UINT32 AfterFragments(const NET_RING* fr, const NET_PACKET* packet) {
    return NetRingAdvanceIndex(fr, packet->FragmentIndex, packet->FragmentCount);
}

// Ignore and Scratch are the two low bits of the 16-bit unit after the layout, which with the record's tail
// padding fills the packet's last 32-bit word. Completions mark the done bit there with an interlocked OR and
// the drain reads the word with acquire: the two run at once on different processors.
static_assert(sizeof(NET_PACKET) == 16 && offsetof(NET_PACKET, Layout) + sizeof(NET_PACKET_LAYOUT) == 12);
constexpr LONG kPacketIgnore = 0x1;
constexpr LONG kPacketDone = 0x2;

LONG volatile* PacketFlags(NET_PACKET* packet) {
    return reinterpret_cast<LONG volatile*>(reinterpret_cast<UCHAR*>(packet) + 12);
}

VOID MarkDone(NET_PACKET* packet) {
    InterlockedOr(PacketFlags(packet), kPacketDone);
}

VOID EvtQueueAdvance_Tx_Drain(NETPACKETQUEUE_CONTEXT* q) {
    NET_RING* pr = q->PacketRing;
    NET_RING* fr = q->FragmentRing;
    UINT32 pi = pr->BeginIndex;
    UINT32 fb = fr->BeginIndex;
    u32 returned = 0;
    while (pi != pr->NextIndex) {
        NET_PACKET* packet = NetRingGetPacketAtIndex(pr, pi);
        const LONG flags = ReadAcquire(PacketFlags(packet)); // one read of what the completion side writes
        if ((flags & kPacketIgnore) == 0) {
            if ((flags & kPacketDone) == 0)
                break;
            if (packet->FragmentCount != 0)
                fb = AfterFragments(fr, packet);
        }
        pi = NetRingIncrementIndex(pr, pi);
        returned++;
    }
    fr->BeginIndex = fb;
    pr->BeginIndex = pi;
    TX_TRACE(TRACE_LEVEL_VERBOSE, "queue %p: %u returned", q, returned);
}

// The packet's payload with the backfill in front of it, when the OS left that room and the payload lies in
// its buffer; null otherwise.
UCHAR* BackfillRegion(const NETPACKETQUEUE_CONTEXT* q, UINT32 fragmentIndex, const NET_FRAGMENT* fragment,
                      ULONG* length) {
    const ULONG backfill = Backfill(q);
    auto* va = static_cast<UCHAR*>(
        NetExtensionGetFragmentVirtualAddress(&q->VirtualAddressExtension, fragmentIndex)->VirtualAddress);
    if (va == nullptr || fragment->Offset < backfill ||
        fragment->Offset + fragment->ValidLength > fragment->Capacity)
        return nullptr;
    *length = static_cast<ULONG>(fragment->ValidLength) + backfill;
    return va + fragment->Offset - backfill;
}

VOID EvtQueueAdvance_Tx_Post(NETPACKETQUEUE_CONTEXT* q) {
    NETADAPTER_INSTANCE_CONTEXT* adapter = q->AdapterContext;
    MBB_DEVICE_CONTEXT* dev = adapter->DeviceContext;
    NET_RING* pr = q->PacketRing;
    NET_RING* fr = q->FragmentRing;
    UINT32 pi = pr->NextIndex;
    UINT32 fi = fr->NextIndex;
    u32 posted = 0, dropped = 0;
    while (pi != pr->EndIndex) {
        NET_PACKET* packet = NetRingGetPacketAtIndex(pr, pi);
        const UINT32 at = pi;
        pi = NetRingIncrementIndex(pr, pi);
        if (packet->Ignore) {
            MarkDone(packet);
            pr->NextIndex = pi;
            continue;
        }
        const bool ready = ReadAcquire(&dev->DeviceState) == MBB_DEVICE_STATE_READY &&
                           (ReadAcquire(&dev->DeviceFlags) & MBB_DEVICE_FLAG_SURPRISE_REMOVED) == 0;
        sk_buff* wrapper = nullptr;
        if (packet->FragmentCount != 1) {
            // One fragment per packet is what the adapter declared; anything else is not sent.
            TX_TRACE(TRACE_LEVEL_ERROR, "packet %u has %u fragments: dropped", at, packet->FragmentCount);
        } else if (ready) {
            NET_FRAGMENT* fragment = NetRingGetFragmentAtIndex(fr, packet->FragmentIndex);
            ULONG length = 0;
            UCHAR* region = BackfillRegion(q, packet->FragmentIndex, fragment, &length);
            POSTED_PACKET_SLOT& slot = q->Slots[at];
            slot = {at,
                    packet->FragmentIndex,
                    packet,
                    fragment,
                    NetExtensionGetFragmentLogicalAddress(&q->LogicalAddressExtension, packet->FragmentIndex)
                        ->LogicalAddress,
                    nullptr,
                    q};
            wrapper = region != nullptr ? WwanTx_BuildSkbInBackfill(region, length, q) : nullptr;
            if (wrapper != nullptr) {
                wrapper->chain_next = nullptr;
                slot.Wrapper = wrapper;
                wrapper->tx_slot = &slot;
            } else {
                TX_TRACE(TRACE_LEVEL_ERROR, "packet %u: offset %u length %u: no room for its wrapper", at,
                         static_cast<unsigned>(fragment->Offset),
                         static_cast<unsigned>(fragment->ValidLength));
            }
        }
        if (packet->FragmentCount != 0)
            fi = AfterFragments(fr, packet);
        fr->NextIndex = fi;
        pr->NextIndex = pi;
        if (wrapper == nullptr) {
            MarkDone(packet);
            dropped++;
            continue;
        }
        posted++;
        IpcNetPostWrite(wrapper, &dev->NetPortBinding, adapter->SessionId, 1);
    }
    TX_TRACE(TRACE_LEVEL_VERBOSE, "queue %p: %u posted, %u completed unsent", q, posted, dropped);
}

VOID EvtQueueStart_Tx(NETPACKETQUEUE queue) {
    InterlockedOr(&QueueOf(queue)->AdapterContext->AdapterFlags, WWAN_ADAPTER_FLAG_TX_STARTED);
}

VOID EvtQueueStop_Tx(NETPACKETQUEUE queue) {
    NETPACKETQUEUE_CONTEXT* q = QueueOf(queue);
    // The pass that returned the last packets may still be notifying the queue, whose context goes after
    // this.
    while (ReadAcquire(&q->CompletionPasses) != 0) {
        LARGE_INTEGER interval;
        interval.QuadPart = -10 * 100; // 100 us
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    TX_TRACE(TRACE_LEVEL_INFORMATION, "queue %p stopped", q);
}

VOID EvtQueueAdvance_Tx(NETPACKETQUEUE queue) {
    NETPACKETQUEUE_CONTEXT* q = QueueOf(queue);
    TX_TRACE(TRACE_LEVEL_VERBOSE, "%u new",
             NetRingGetRangeCount(q->PacketRing, q->PacketRing->NextIndex, q->PacketRing->EndIndex));
    EvtQueueAdvance_Tx_Post(q);
    EvtQueueAdvance_Tx_Drain(q);
}

VOID EvtQueueSetNotificationEnabled_Tx(NETPACKETQUEUE queue, BOOLEAN enabled) {
    InterlockedExchange(&QueueOf(queue)->NotificationEnabled, enabled ? 1 : 0);
    if (!enabled)
        KeFlushQueuedDpcs();
}

VOID EvtQueueCancel_Tx(NETPACKETQUEUE queue) {
    NETPACKETQUEUE_CONTEXT* q = QueueOf(queue);
    InterlockedAnd(&q->AdapterContext->AdapterFlags, ~WWAN_ADAPTER_FLAG_TX_STARTED);
    if (!IpcIsResetInProgress())
        return; // outstanding packets come back through their completions and the drain
    // A reset is under way: what the library never got goes back now, with its fragments. The library still
    // holds the wrappers of posted packets in their buffers; those come back as it frees them.
    NET_RING* pr = q->PacketRing;
    NET_RING* fr = q->FragmentRing;
    UINT32 pi = pr->NextIndex;
    UINT32 fi = fr->NextIndex;
    u32 n = 0;
    while (pi != pr->EndIndex) {
        NET_PACKET* packet = NetRingGetPacketAtIndex(pr, pi);
        MarkDone(packet);
        if (!packet->Ignore && packet->FragmentCount != 0)
            fi = AfterFragments(fr, packet);
        pi = NetRingIncrementIndex(pr, pi);
        n++;
    }
    fr->NextIndex = fi;
    pr->NextIndex = pi;
    EvtQueueAdvance_Tx_Drain(q);
    TX_TRACE(TRACE_LEVEL_WARNING, "queue %p: reset: %u unsent packets completed", q, n);
}

} // namespace

sk_buff* WwanTx_BuildSkbInBackfill(UCHAR* region, ULONG length, NETPACKETQUEUE_CONTEXT* queue) {
    const ULONG backfill = Backfill(queue);
    if (length < backfill || backfill < sizeof(sk_buff)) {
        TX_TRACE(TRACE_LEVEL_ERROR, "region of %u bytes below the %u-byte backfill", length, backfill);
        return nullptr;
    }
    auto* skb = reinterpret_cast<sk_buff*>(region);
    RtlZeroMemory(skb, sizeof(sk_buff));
    skb->head = region;
    skb->data = region + backfill;
    skb->end = length - backfill;
    skb->len = 0;
    skb->tail = 0;
    skb_put(skb, length - backfill);
    InterlockedExchange(&skb->users, 1);
    InterlockedExchange(&skb->dataref, 1);
    skb->magic = SKB_TX_WRAPPER_MAGIC;
    TX_TRACE(TRACE_LEVEL_VERBOSE, "wrapper %p data %p len %u", skb, skb->data, skb->len);
    return skb;
}

ULONG64 WwanTx_DataLogicalAddress(const sk_buff* wrapper, const UCHAR* data, ULONG length) {
    const auto* slot = static_cast<const POSTED_PACKET_SLOT*>(wrapper->tx_slot);
    if (slot == nullptr || slot->Wrapper != wrapper || slot->Fragment == nullptr || slot->Queue == nullptr ||
        slot->LogicalAddress == 0)
        return 0;
    const auto* va = static_cast<const UCHAR*>(
        NetExtensionGetFragmentVirtualAddress(&slot->Queue->VirtualAddressExtension, slot->FragmentIndex)
            ->VirtualAddress);
    // The bytes must lie in the fragment's buffer, which is what the logical address maps.
    const ULONG64 capacity = slot->Fragment->Capacity;
    if (va == nullptr || data < va || static_cast<ULONG64>(data - va) > capacity ||
        length > capacity - static_cast<ULONG64>(data - va))
        return 0;
    return slot->LogicalAddress + static_cast<ULONG64>(data - va);
}

VOID WwanTx_IndicateCompletions(sk_buff* first) {
    KeMemoryBarrier();
    NETPACKETQUEUE_CONTEXT* last = nullptr;
    for (sk_buff* p = first; p != nullptr;) {
        sk_buff* next = p->chain_next;
        p->chain_next = nullptr;
        auto* slot = static_cast<POSTED_PACKET_SLOT*>(p->tx_slot);
        if (slot == nullptr) {
            TX_TRACE(TRACE_LEVEL_ERROR, "wrapper %p without a slot", p);
            p = next;
            continue;
        }
        slot->Wrapper = nullptr;
        p->tx_slot = nullptr;
        NETPACKETQUEUE_CONTEXT* q = slot->Queue;
        if (q != nullptr) {
            if (q != last)
                InterlockedIncrement(&q->CompletionPasses); // before its packets can let the queue stop
            MarkDone(slot->Packet); // the wrapper's buffer may go back to the OS from here on
            if (last != nullptr && last != q) {
                TX_TRACE(TRACE_LEVEL_WARNING, "completions of queues %p and %p in one chain", last, q);
                EndPass(last);
            }
            last = q;
        }
        p = next;
    }
    KeMemoryBarrier();
    if (last != nullptr)
        EndPass(last);
}

NTSTATUS EvtNetAdapterCreateQueue_Tx(NETADAPTER Adapter, NETTXQUEUE_INIT* TxQueueInit) {
    NETADAPTER_INSTANCE_CONTEXT* adapter = MbbGetAdapterContext(Adapter);
    const ULONG id = NetTxQueueInitGetQueueId(TxQueueInit);
    NET_PACKET_QUEUE_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    WwanQueueInitConfig(&config, &attributes, EvtQueueStart_Tx, EvtQueueStop_Tx, EvtQueueAdvance_Tx,
                        EvtQueueSetNotificationEnabled_Tx, EvtQueueCancel_Tx);
    NETPACKETQUEUE queue = nullptr;
    NTSTATUS st = NetTxQueueCreate(TxQueueInit, &attributes, &config, &queue);
    if (!NT_SUCCESS(st)) {
        TX_TRACE(TRACE_LEVEL_ERROR, "NetTxQueueCreate 0x%08x", static_cast<unsigned>(st));
        return st;
    }
    NETPACKETQUEUE_CONTEXT* q = QueueOf(queue);
    WwanQueueQueryExtensions(queue, NetTxQueueGetExtension, q);
    q->QueueId = id;
    q->Receive = 0;
    q->Queue = queue;
    q->AdapterContext = adapter;
    adapter->TransmitQueue = q;
    WwanQueueTakeRings(q, NetTxQueueGetRingCollection(queue));
    if (!q->VirtualAddressExtension.Enabled || !q->LogicalAddressExtension.Enabled) {
        TX_TRACE(TRACE_LEVEL_ERROR, "no virtual-address or logical-address extension");
        return STATUS_NOT_SUPPORTED;
    }
    return WwanQueueAllocateSlots(q, WWAN_TX_SLOT_TAG);
}
