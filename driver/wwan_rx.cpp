// The receive packet queue: received packets wait per queue until NetAdapterCx advances it, then each
// packet's receive buffer is lent to the OS as the fragment of a posted packet, without a copy, and comes
// back through EvtAdapterReturnRxBuffer to its pool.
#include "ipc_context.h"
#include "tarvex_trace.h"
#include "wwan_adapter.h"
#include "wwan_calls.h"

#define RX_TRACE(level, fmt, ...) TraceFn(level, TRACE_FLAG_RX, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr USHORT kEtherIpv4 = 0x0008; // ETH_P_IP as stored in network order
// skb->protocol is compared without a byte swap: on a little-endian machine the wire bytes 86 DD
// load as 0xDD86.
constexpr USHORT kEtherIpv6 = 0xDD86;
constexpr UCHAR kIpProtoTcp = 6;
constexpr UCHAR kIpProtoUdp = 17;

// Counts only what WwanRx_IndicatePackets sends back to the pool, for want of a started queue or
// of room in the ring. Packets refused by the drain or dropped at cancel are not added.
volatile LONG64 g_rx_dropped;
// Grows at each advance by the packets that found no posted slot, so a packet that waits through
// two advances is counted twice.
volatile LONG64 g_rx_backlog;

// Chooses between PendingRing and PendingList. Both the indicating and the draining side ask it,
// so the value must hold while packets are pending: those put in one container are not found
// through the other.
bool RingMode() {
    return g_MbbRxPerfOn != 0;
}

MBB_DEVICE_CONTEXT* DeviceContext() {
    WDFDEVICE device = IpcGetWdfDevice(nullptr);
    return device != nullptr ? MbbGetDeviceContext(device) : nullptr;
}

// The started receive queue of a session, its lock taken; none when the session has no started queue. At
// DISPATCH_LEVEL. The session-table lock keeps the adapter and its queue alive until the queue's lock is
// held; the queue's destruction takes that lock after withdrawing the queue.
NETPACKETQUEUE_CONTEXT* AcquireSessionQueue(MBB_DEVICE_CONTEXT* dev, u32 session) {
    if (dev == nullptr || session >= MBB_SESSION_SLOTS)
        return nullptr;
    KeAcquireSpinLockAtDpcLevel(&dev->SessionTableLock);
    const MBB_SESSION_SLOT& slot = dev->SessionTable[session];
    NETPACKETQUEUE_CONTEXT* q = slot.in_use && slot.adapter != nullptr ? slot.adapter->ReceiveQueue : nullptr;
    if (q != nullptr) {
        // Lock order is the session table first, then the queue. The state is tested under the
        // queue's lock because EvtQueueCancel_Rx changes it under that lock: after the cancel
        // releases it, no later call here returns the queue.
        WdfSpinLockAcquire(q->PendingList.lock);
        if (ReadAcquire(&q->ReceiveState) != WWAN_RX_STARTED) {
            WdfSpinLockRelease(q->PendingList.lock);
            q = nullptr;
        }
    }
    KeReleaseSpinLockFromDpcLevel(&dev->SessionTableLock);
    return q;
}

// The exchange makes the notification one-shot: the first caller after arming reads 1 and
// notifies, later ones read 0 until EvtQueueSetNotificationEnabled_Rx arms the queue again.
VOID NotifyRx(NETPACKETQUEUE_CONTEXT* q) {
    if (InterlockedExchange(&q->NotificationEnabled, 0) != 0)
        NetRxQueueNotifyMoreReceivedPacketsAvailable(q->Queue);
}

NETPACKETQUEUE_CONTEXT* QueueOf(NETPACKETQUEUE queue) {
    return MbbGetQueueContext(queue);
}

// A packet can be lent when it lies whole in its buffer's linear part.
bool Lendable(const sk_buff* skb, u32* room) {
    // end is an offset from head, so the room is what remains after data. With data 64 bytes past
    // head and end at 2048, room is 1984: a len of 1984 passes and 1985 does not. The test against
    // used keeps the unsigned subtraction from wrapping to a huge room.
    const u64 used = static_cast<u64>(skb->data - skb->head);
    *room = skb->end > used ? static_cast<u32>(skb->end - used) : 0;
    return skb->data_len == 0 && skb->nr_frags == 0 && skb->len <= *room;
}

// Takes the oldest pending packet, or null when there is none. In list mode the caller must hold
// PendingList.lock. In ring mode no lock is taken here, so there may be only one consumer at a
// time, and slots are handed over through RingCount.
sk_buff* TakePending(NETPACKETQUEUE_CONTEXT* q) {
    if (!RingMode())
        return __skb_dequeue(&q->PendingList);
    if (ReadAcquire(&q->RingCount) == 0)
        return nullptr;
    sk_buff* skb = q->PendingRing[q->RingReadIndex];
    q->PendingRing[q->RingReadIndex] = nullptr;
    q->RingReadIndex = (q->RingReadIndex + 1) % WWAN_RX_PENDING_RING_SIZE;
    // The count drops only after the slot is emptied and the index moved; until then the
    // indicating side still counts the slot as taken and cannot write over it.
    InterlockedDecrement(&q->RingCount);
    return skb;
}

VOID ChecksumRx(NETPACKETQUEUE_CONTEXT* q, NET_PACKET* packet, sk_buff* skb) {
    UCHAR proto = 0;
    // The protocol number is byte 9 of the IPv4 header, so at least 10 bytes must be there. data
    // points at the IP header itself, as there is no layer 2 header.
    if (skb->protocol == kEtherIpv4 && skb->len > 9) {
        proto = skb->data[9];
    } else if (skb->protocol == kEtherIpv6 && skb->len >= 40) {
        // Byte 6 of the fixed 40-byte IPv6 header names what follows it. The walk over extension
        // headers starts at offset 40 and leaves the upper-layer protocol in next; a negative
        // result gives 0, which keeps the layer 4 type unspecified.
        u8 next = skb->data[6];
        u16 frag = 0;
        proto = ipv6_skip_exthdr(skb, 40, &next, &frag) >= 0 ? next : 0;
    }
    if (proto == kIpProtoTcp)
        packet->Layout.Layer4Type = NetPacketLayer4TypeTcp;
    else if (proto == kIpProtoUdp)
        packet->Layout.Layer4Type = NetPacketLayer4TypeUdp;
    RX_TRACE(TRACE_LEVEL_INFORMATION, "queue %p protocol 0x%04x upper layer %u", q, skb->protocol, proto);
}

// Fills slots that earlier calls of EvtQueueAdvance_Rx_Post took over, and gives them back to the
// OS by moving both BeginIndex values. Each packet uses one fragment, so the loop ends when either
// range or the pending packets run out.
VOID EvtQueueAdvance_Rx_Drain(NETPACKETQUEUE_CONTEXT* q) {
    NET_RING* pr = q->PacketRing;
    NET_RING* fr = q->FragmentRing;
    const u32 avail = NetRingGetRangeCount(pr, pr->BeginIndex, pr->NextIndex);
    const bool list = !RingMode();
    if (list)
        WdfSpinLockAcquire(q->PendingList.lock);
    const u32 pending = list ? q->PendingList.qlen : static_cast<u32>(ReadAcquire(&q->RingCount));
    // With 10 packets pending and 4 slots the backlog is 6; with 3 pending it is 0, where a plain
    // unsigned subtraction would wrap.
    const u32 backlog = pending > avail ? pending - avail : 0;
    InterlockedExchangeAdd64(&g_rx_backlog, backlog);
    u32 filled = 0, refused = 0;
    if (pending != 0 && fr->BeginIndex != fr->NextIndex) {
        UINT32 pi = pr->BeginIndex;
        UINT32 fi = fr->BeginIndex;
        while (fi != fr->NextIndex && pi != pr->NextIndex) {
            sk_buff* skb = TakePending(q);
            if (skb == nullptr)
                break;
            u32 room;
            if (!Lendable(skb, &room)) {
                // A fragment must lie inside its buffer: the modem's length is not taken on trust.
                RX_TRACE(TRACE_LEVEL_ERROR, "packet %p: len %u data_len %u room %u: dropped", skb, skb->len,
                         skb->data_len, room);
                skb->chain_next = nullptr;
                skb_free_chain_to_pool(skb);
                refused++;
                // Neither index has moved, so the next pending packet gets the slot this one would
                // have used.
                continue;
            }
            NET_PACKET* packet = NetRingGetPacketAtIndex(pr, pi);
            packet->FragmentIndex = fi;
            packet->FragmentCount = 1;
            NET_FRAGMENT* fragment = NetRingGetFragmentAtIndex(fr, fi);
            NetExtensionGetFragmentVirtualAddress(&q->VirtualAddressExtension, fi)->VirtualAddress =
                skb->data;
            fragment->ValidLength = skb->len;
            // The virtual address is skb->data and not the buffer's head, so the capacity is
            // counted from data too and the offset stays 0.
            fragment->Capacity = room;
            fragment->Offset = 0;
            // The handle is the only link back to the packet once it is lent. From here the buffer
            // must not be freed or reused until EvtAdapterReturnRxBuffer receives this same
            // pointer.
            NetExtensionGetFragmentReturnContext(&q->ReturnContextExtension, fi)->Handle =
                reinterpret_cast<NET_FRAGMENT_RETURN_CONTEXT_HANDLE>(skb);
            packet->Layout.Layer2HeaderLength = 0;
            packet->Layout.Layer2Type = NetPacketLayer2TypeNull;
            packet->Layout.Layer3Type = NetPacketLayer3TypeUnspecified;
            // Ring elements are reused and ChecksumRx writes this field only for TCP and UDP, so
            // without the reset an earlier packet's type would remain.
            packet->Layout.Layer4Type = NetPacketLayer4TypeUnspecified;
            if (q->ChecksumExtension.Enabled)
                ChecksumRx(q, packet, skb);
            pi = NetRingIncrementIndex(pr, pi);
            fi = NetRingIncrementIndex(fr, fi);
            filled++;
        }
        fr->BeginIndex = fi;
        pr->BeginIndex = pi;
    }
    if (list)
        WdfSpinLockRelease(q->PendingList.lock);
    RX_TRACE(TRACE_LEVEL_VERBOSE, "avail %u pending %u filled %u backlog %u refused %u", avail, pending,
             filled, backlog, refused);
}

// Takes over the packets and fragments the OS has newly added, between NextIndex and EndIndex, as
// empty pairs for the drain. No buffer is attached yet. If one ring runs out first, the rest of
// the other waits for a later advance.
VOID EvtQueueAdvance_Rx_Post(NETPACKETQUEUE_CONTEXT* q) {
    NET_RING* pr = q->PacketRing;
    NET_RING* fr = q->FragmentRing;
    UINT32 pi = pr->NextIndex;
    UINT32 fi = fr->NextIndex;
    while (pi != pr->EndIndex && fi != fr->EndIndex) {
        NET_PACKET* packet = NetRingGetPacketAtIndex(pr, pi);
        packet->Ignore = 0;
        packet->Scratch = 0;
        // Slots are indexed by packet ring index, so a wrapped index reuses its own entry. The 0
        // and the null stand for the logical address and the transmit wrapper, which receive does
        // not fill in.
        q->Slots[pi] = {pi, fi, packet, NetRingGetFragmentAtIndex(fr, fi), 0, nullptr, q};
        pi = NetRingIncrementIndex(pr, pi);
        fi = NetRingIncrementIndex(fr, fi);
    }
    fr->NextIndex = fi;
    pr->NextIndex = pi;
}

// Returns every packet the queue holds, marked to be ignored, posted and unposted ones alike, and every
// fragment with them: the OS may have posted more fragments than packets.
u32 WwanRx_FlushNetCxQueue(NETPACKETQUEUE_CONTEXT* q) {
    NET_RING* pr = q->PacketRing;
    NET_RING* fr = q->FragmentRing;
    UINT32 pi = pr->BeginIndex;
    u32 n = 0;
    while (pi != pr->EndIndex) {
        NetRingGetPacketAtIndex(pr, pi)->Ignore = 1;
        pi = NetRingIncrementIndex(pr, pi);
        n++;
    }
    // Moving BeginIndex up to EndIndex gives back the posted and the unposted range in one step,
    // and afterwards the queue owns no element of either ring.
    fr->NextIndex = fr->BeginIndex = fr->EndIndex;
    pr->NextIndex = pr->BeginIndex = pi;
    return n;
}

VOID EvtQueueStart_Rx(NETPACKETQUEUE queue) {
    NETPACKETQUEUE_CONTEXT* q = QueueOf(queue);
    InterlockedOr(&q->AdapterContext->AdapterFlags, WWAN_ADAPTER_FLAG_RX_STARTED);
    // From this exchange on AcquireSessionQueue accepts the queue, so packets can already be
    // queued when IpcDpmaifDLQMask is called.
    InterlockedExchange(&q->ReceiveState, WWAN_RX_STARTED);
    IpcDpmaifDLQMask(0);
    RX_TRACE(TRACE_LEVEL_INFORMATION, "queue %p started", q);
}

// Closes the queue to new indications only. Packets already pending are not freed here;
// WwanRx_DropQueuedPacketsPendingIndicationToNetCx does that at cancel or destruction.
VOID EvtQueueStop_Rx(NETPACKETQUEUE queue) {
    NETPACKETQUEUE_CONTEXT* q = QueueOf(queue);
    InterlockedExchange(&q->ReceiveState, WWAN_RX_STOPPED);
    RX_TRACE(TRACE_LEVEL_INFORMATION, "queue %p stopped", q);
}

VOID EvtQueueAdvance_Rx(NETPACKETQUEUE queue) {
    NETPACKETQUEUE_CONTEXT* q = QueueOf(queue);
    NET_RING* pr = q->PacketRing;
    // Kept because the drain moves BeginIndex; the range from the old to the new value is what
    // this call returned.
    const UINT32 begin = pr->BeginIndex;
    RX_TRACE(TRACE_LEVEL_VERBOSE, "%u new", NetRingGetRangeCount(pr, pr->NextIndex, pr->EndIndex));
    // The drain runs before the post, so slots taken over in this call are filled by a later
    // advance at the earliest. The first call has nothing posted and returns no packets.
    EvtQueueAdvance_Rx_Drain(q);
    EvtQueueAdvance_Rx_Post(q);
    RX_TRACE(TRACE_LEVEL_VERBOSE, "%u returned", NetRingGetRangeCount(pr, begin, pr->BeginIndex));
}

// Disabling waits in KeFlushQueuedDpcs, which needs PASSIVE_LEVEL, so that path must not be
// entered with a spin lock held.
VOID EvtQueueSetNotificationEnabled_Rx(NETPACKETQUEUE queue, BOOLEAN enabled) {
    NETPACKETQUEUE_CONTEXT* q = QueueOf(queue);
    InterlockedExchange(&q->NotificationEnabled, enabled ? 1 : 0);
    if (!enabled)
        KeFlushQueuedDpcs(); // no indication that still saw the flag set runs past here
}

VOID EvtQueueCancel_Rx(NETPACKETQUEUE queue) {
    NETPACKETQUEUE_CONTEXT* q = QueueOf(queue);
    // Taking the lock waits for an indication that is still queueing; those that come later see
    // the changed state and leave the queue alone. Packets already lent to the OS are not affected
    // and return through EvtAdapterReturnRxBuffer.
    WdfSpinLockAcquire(q->PendingList.lock);
    InterlockedAnd(&q->AdapterContext->AdapterFlags, ~WWAN_ADAPTER_FLAG_RX_STARTED);
    InterlockedExchange(&q->ReceiveState, WWAN_RX_CANCELLING);
    WdfSpinLockRelease(q->PendingList.lock);
    const u32 flushed = WwanRx_FlushNetCxQueue(q);
    InterlockedExchange(&q->ReceiveState, WWAN_RX_CANCELLED);
    RX_TRACE(TRACE_LEVEL_INFORMATION, "queue %p: %u packets returned", q, flushed);
    // Comes after the state change, so nothing can be queued behind it, and outside the lock,
    // because in list mode it takes the same non-recursive lock itself.
    WwanRx_DropQueuedPacketsPendingIndicationToNetCx(q);
}

} // namespace

// Empties the pending container into a private chain under the lock and frees the chain after
// releasing it. In ring mode it takes no lock, so the caller must make sure that no indication or
// drain runs on the queue.
VOID WwanRx_DropQueuedPacketsPendingIndicationToNetCx(NETPACKETQUEUE_CONTEXT* q) {
    sk_buff* chain = nullptr;
    sk_buff** tail = &chain;
    const bool list = !RingMode();
    if (list) {
        // A null lock means the list was never set up, so it holds no packets.
        if (q->PendingList.lock == nullptr)
            return;
        WdfSpinLockAcquire(q->PendingList.lock);
    }
    for (sk_buff* skb = TakePending(q); skb != nullptr; skb = TakePending(q)) {
        skb->chain_next = nullptr;
        *tail = skb;
        // tail points at the link to fill next, first chain itself and then the last packet's
        // chain_next, which keeps the order without a special case for the first packet.
        tail = &skb->chain_next;
    }
    if (list)
        WdfSpinLockRelease(q->PendingList.lock);
    const u32 n = chain != nullptr ? skb_free_chain_to_pool(chain) : 0;
    RX_TRACE(TRACE_LEVEL_INFORMATION, "queue %p: %u pending packets dropped", q, n);
}

VOID WwanQueueInitConfig(NET_PACKET_QUEUE_CONFIG* config, WDF_OBJECT_ATTRIBUTES* attributes,
                         PFN_PACKET_QUEUE_START start, PFN_PACKET_QUEUE_STOP stop,
                         PFN_PACKET_QUEUE_ADVANCE advance,
                         PFN_PACKET_QUEUE_SET_NOTIFICATION_ENABLED notification,
                         PFN_PACKET_QUEUE_CANCEL cancel) {
    // The init call resets the structure, so the start and stop callbacks must be set after it.
    // The same holds for the attributes and their destroy callback.
    NET_PACKET_QUEUE_CONFIG_INIT(config, advance, notification, cancel);
    config->EvtStart = start;
    config->EvtStop = stop;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(attributes, NETPACKETQUEUE_CONTEXT);
    attributes->EvtDestroyCallback = EvtDestroyCallback_QueueContext;
}

VOID WwanQueueQueryExtension(NETPACKETQUEUE queue, WWAN_GET_EXTENSION get, PCWSTR name, ULONG version,
                             NET_EXTENSION_TYPE type, NET_EXTENSION* extension) {
    NET_EXTENSION_QUERY query;
    NET_EXTENSION_QUERY_INIT(&query, name, version, type);
    get(queue, &query, extension);
}

// Queries the extensions that both directions ask for. A missing one is not an error here: it
// shows in Enabled, which each create routine checks for those it cannot do without.
VOID WwanQueueQueryExtensions(NETPACKETQUEUE queue, WWAN_GET_EXTENSION get, NETPACKETQUEUE_CONTEXT* q) {
    WwanQueueQueryExtension(queue, get, NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME,
                            NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_VERSION_1, NetExtensionTypeFragment,
                            &q->VirtualAddressExtension);
    WwanQueueQueryExtension(queue, get, NET_FRAGMENT_EXTENSION_LOGICAL_ADDRESS_NAME,
                            NET_FRAGMENT_EXTENSION_LOGICAL_ADDRESS_VERSION_1, NetExtensionTypeFragment,
                            &q->LogicalAddressExtension);
    WwanQueueQueryExtension(queue, get, NET_PACKET_EXTENSION_CHECKSUM_NAME,
                            NET_PACKET_EXTENSION_CHECKSUM_VERSION_1, NetExtensionTypePacket,
                            &q->ChecksumExtension);
}

// QueueId and Receive must be set before this call, since the trace reads them, and
// WwanQueueAllocateSlots must come after it, since it sizes the array from PacketRing.
VOID WwanQueueTakeRings(NETPACKETQUEUE_CONTEXT* q, const NET_RING_COLLECTION* rings) {
    q->RingCollection = rings;
    q->PacketRing = NetRingCollectionGetPacketRing(rings);
    q->FragmentRing = NetRingCollectionGetFragmentRing(rings);
    TraceFn(TRACE_LEVEL_INFORMATION, q->Receive ? TRACE_FLAG_RX : TRACE_FLAG_TX,
            "%s queue %u: %u packets, %u fragments", q->Receive ? "RX" : "TX", q->QueueId,
            q->PacketRing->NumberOfElements, q->FragmentRing->NumberOfElements);
}

// Allocates one slot for each element of the packet ring. The tag must be the one
// EvtDestroyCallback_QueueContext picks from Receive when it frees the array.
NTSTATUS WwanQueueAllocateSlots(NETPACKETQUEUE_CONTEXT* q, ULONG tag) {
    const ULONG n = q->PacketRing->NumberOfElements;
    q->Slots = static_cast<POSTED_PACKET_SLOT*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(POSTED_PACKET_SLOT) * n, tag));
    if (q->Slots != nullptr)
        return STATUS_SUCCESS;
    TraceFn(TRACE_LEVEL_ERROR, q->Receive ? TRACE_FLAG_RX : TRACE_FLAG_TX, "no slots for %u packets", n);
    return STATUS_INSUFFICIENT_RESOURCES;
}

// Creates the queue and publishes it to the receive path. Failures after NetRxQueueCreate free
// nothing here: EvtDestroyCallback_QueueContext releases whatever had been set up when the queue
// object is destroyed.
NTSTATUS EvtNetAdapterCreateQueue_Rx(NETADAPTER Adapter, NETRXQUEUE_INIT* RxQueueInit) {
    NETADAPTER_INSTANCE_CONTEXT* adapter = MbbGetAdapterContext(Adapter);
    const ULONG id = NetRxQueueInitGetQueueId(RxQueueInit);
    NET_PACKET_QUEUE_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    WwanQueueInitConfig(&config, &attributes, EvtQueueStart_Rx, EvtQueueStop_Rx, EvtQueueAdvance_Rx,
                        EvtQueueSetNotificationEnabled_Rx, EvtQueueCancel_Rx);
    NETPACKETQUEUE queue = nullptr;
    NTSTATUS st = NetRxQueueCreate(RxQueueInit, &attributes, &config, &queue);
    if (!NT_SUCCESS(st)) {
        RX_TRACE(TRACE_LEVEL_ERROR, "NetRxQueueCreate 0x%08x", static_cast<unsigned>(st));
        return st;
    }
    NETPACKETQUEUE_CONTEXT* q = QueueOf(queue);
    q->QueueId = id;
    q->Receive = 1;
    q->Queue = queue;
    // Any state but WWAN_RX_STARTED makes AcquireSessionQueue refuse the queue, so it takes no
    // packets until EvtQueueStart_Rx has run.
    q->ReceiveState = WWAN_RX_CREATED;
    q->AdapterContext = adapter;
    WwanQueueTakeRings(q, NetRxQueueGetRingCollection(queue));
    st = WwanQueueAllocateSlots(q, WWAN_RX_SLOT_TAG);
    if (!NT_SUCCESS(st))
        return st;
    WwanQueueQueryExtensions(queue, NetRxQueueGetExtension, q);
    WwanQueueQueryExtension(queue, NetRxQueueGetExtension, NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_NAME,
                            NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_VERSION_1, NetExtensionTypeFragment,
                            &q->ReturnContextExtension);
    // The drain writes through both extensions for each packet without testing them, so the queue
    // cannot work without them. The checksum extension is optional and tested at each use.
    if (!q->VirtualAddressExtension.Enabled || !q->ReturnContextExtension.Enabled) {
        RX_TRACE(TRACE_LEVEL_ERROR, "no virtual-address or return-context extension");
        return STATUS_NOT_SUPPORTED;
    }
    if (skb_queue_head_init(&q->PendingList) != 0) {
        RX_TRACE(TRACE_LEVEL_ERROR, "no pending-list lock");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Published last: the receive path finds only a queue whose lock exists.
    MBB_DEVICE_CONTEXT* dev = adapter->DeviceContext;
    KIRQL old;
    KeAcquireSpinLock(&dev->SessionTableLock, &old);
    adapter->ReceiveQueue = q;
    KeReleaseSpinLock(&dev->SessionTableLock, old);
    return STATUS_SUCCESS;
}

// Ends the loan the drain began: the handle is the sk_buff pointer stored with the fragment, and
// only now may the buffer go back to its pool.
VOID EvtAdapterReturnRxBuffer(NETADAPTER Adapter, NET_FRAGMENT_RETURN_CONTEXT_HANDLE RxReturnContext) {
    auto* skb = reinterpret_cast<sk_buff*>(RxReturnContext);
    if (skb == nullptr) {
        RX_TRACE(TRACE_LEVEL_WARNING, "adapter %p: no return context", Adapter);
        return;
    }
    skb->chain_next = nullptr;
    skb_free_chain_to_pool(skb);
}

// Undoes the set-up of either kind of queue, also one left half built. For receive the order
// matters: withdraw the queue, wait for its last indication, free the pending packets, then delete
// the lock that the two steps before it use.
VOID EvtDestroyCallback_QueueContext(WDFOBJECT Object) {
    NETPACKETQUEUE_CONTEXT* q = MbbGetQueueContext(Object);
    NETADAPTER_INSTANCE_CONTEXT* adapter = q->AdapterContext;
    MBB_DEVICE_CONTEXT* dev = adapter != nullptr ? adapter->DeviceContext : nullptr;
    if (q->Receive) {
        if (dev != nullptr) {
            KIRQL old;
            KeAcquireSpinLock(&dev->SessionTableLock, &old);
            // The entry is cleared only if it still names this queue, so destroying one queue
            // cannot withdraw another published in its place.
            if (adapter->ReceiveQueue == q)
                adapter->ReceiveQueue = nullptr;
            KeReleaseSpinLock(&dev->SessionTableLock, old);
        }
        if (q->PendingList.lock != nullptr) {
            // An indication that found the queue before it was withdrawn holds this lock: wait it out.
            WdfSpinLockAcquire(q->PendingList.lock);
            WdfSpinLockRelease(q->PendingList.lock);
            WwanRx_DropQueuedPacketsPendingIndicationToNetCx(q);
            WdfObjectDelete(q->PendingList.lock);
            q->PendingList.lock = nullptr;
        }
    } else if (adapter != nullptr && adapter->TransmitQueue == q) {
        adapter->TransmitQueue = nullptr;
    }
    if (q->Slots != nullptr)
        ExFreePoolWithTag(q->Slots, q->Receive ? WWAN_RX_SLOT_TAG : WWAN_TX_SLOT_TAG);
    q->Slots = nullptr;
}

// Takes over the whole chain: each packet is either queued for its session or freed to the pool.
// first and its links must not be used by the caller afterwards.
VOID WwanRx_IndicatePackets(sk_buff* first, ULONG count) {
    if (first == nullptr)
        return;
    MBB_DEVICE_CONTEXT* dev = DeviceContext();
    KIRQL old;
    // AcquireSessionQueue takes the table lock with the DPC-level call, which does not raise the
    // IRQL itself.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const bool ring = RingMode();
    u32 session = first->session;
    NETPACKETQUEUE_CONTEXT* q = AcquireSessionQueue(dev, session);
    sk_buff* p = q != nullptr ? first : nullptr;
    sk_buff* rest = q != nullptr ? nullptr : first;
    while (p != nullptr) {
        if (p->session != session) {
            RX_TRACE(TRACE_LEVEL_ERROR, "session %u then %u in one chain", session, p->session);
            NotifyRx(q);
            // The old queue's lock is released before the next lookup, because that takes the
            // session-table lock, which comes first in the lock order. If the new session has no
            // started queue, the whole remainder is freed, whatever sessions its later packets
            // have.
            WdfSpinLockRelease(q->PendingList.lock);
            session = p->session;
            q = AcquireSessionQueue(dev, session);
            if (q == nullptr) {
                rest = p;
                break;
            }
        }
        // A full ring drops the rest of the chain: with 2 free entries and 5 packets, 2 are queued
        // and 3 go to the pool. The links from p onwards are still intact here, so rest reaches
        // them all.
        if (ring && ReadAcquire(&q->RingCount) >= static_cast<LONG>(WWAN_RX_PENDING_RING_SIZE)) {
            rest = p;
            break;
        }
        sk_buff* next = p->chain_next;
        p->chain_next = nullptr;
        if (ring) {
            q->PendingRing[q->RingWriteIndex] = p;
            q->RingWriteIndex = (q->RingWriteIndex + 1) % WWAN_RX_PENDING_RING_SIZE;
            // The count rises last, so a consumer that sees it finds the packet pointer already
            // written.
            InterlockedIncrement(&q->RingCount);
        } else {
            __skb_queue_tail(&q->PendingList, p);
        }
        p = next;
    }
    if (q != nullptr) {
        // Notifying before the release keeps the queue alive for the call, since its destruction
        // waits for this lock.
        NotifyRx(q);
        WdfSpinLockRelease(q->PendingList.lock);
    }
    const u32 dropped = rest != nullptr ? skb_free_chain_to_pool(rest) : 0;
    KeLowerIrql(old);
    // The exchange returns the value before the addition, so dropped is added again for the trace:
    // an earlier total of 100 and 5 dropped give 105.
    const LONG64 total = dropped != 0 ? InterlockedExchangeAdd64(&g_rx_dropped, dropped) + dropped
                                      : ReadAcquire64(&g_rx_dropped);
    RX_TRACE(TRACE_LEVEL_VERBOSE, "%s: %u packets, %u to the pool, %lld in all", dropped == 0 ? "qd" : "dp",
             count, dropped, static_cast<long long>(total));
}
