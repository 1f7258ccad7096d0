// The ccmni network interfaces: outgoing chains classified onto the data path's queues and sent in runs,
// incoming chains stamped and handed up, and the md states the data path acts on.
#include "ccmni.h"

#include <string.h>

#include "ipc_net.h"
#include "ipc_trace.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "hif/ccci_hif_dpmaif.h"

// The calling function's name is always the first argument, so every format string here starts
// with it. __VA_OPT__ drops the comma when a message has no arguments of its own.
#define CCMNI_TRACE(level, fmt, ...)                                                                         \
    DoTraceLevelMessage(level, TRACE_FLAG_CCMNI, "CCMNI: %s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)

// Wider data paths need more interface slots and adapter links.
static_assert(CCMNI_INTERFACE_COUNT <= CCMNI_MAX_INTERFACES && CCMNI_MAX_INTERFACES == IPC_NET_MAX_ADAPTERS);

// Initialised by position, so the three handlers must stay in the member order of net_device_ops.
const net_device_ops ccmni_netdev_ops = {ccmni_open, ccmni_close, ccmni_start_xmit};

namespace {

// The interface record lives in the private area allocated together with its net device, so it is
// gone once free_netdev has run. A null device gives a null record, which the entry points check
// for.
ccmni_interface* interface_of(const net_device* dev) {
    return dev ? static_cast<ccmni_interface*>(dev->priv) : nullptr;
}

constexpr u16 kEtherIpv4 = 0x0008; // 0x0800 in network byte order
constexpr u16 kEtherIpv6 = 0xDD86; // 0x86DD in network byte order
constexpr u8 kIpProtoTcp = 6;
constexpr u8 kTcpFinSynRst = 0x07;
// Result of ccmni_start_xmit when not a single run was handed to the data path.
constexpr int kDroppedFirst = -2;

// Interlocked, so that adders running at the same time lose no counts. A zero amount skips the bus
// operation.
void add_stat(u64* counter, u64 n) {
    if (n)
        InterlockedExchangeAdd64(reinterpret_cast<volatile LONG64*>(counter), static_cast<LONG64>(n));
}

u32 be16(const u8* p) {
    return (static_cast<u32>(p[0]) << 8) | p[1];
}

// The device does not start at the beginning of its allocation: alloc_distance is the number of
// bytes before it, and the pool wants the original address back.
void free_netdev(net_device* dev) {
    if (dev)
        kfree(reinterpret_cast<u8*>(dev) - dev->alloc_distance, CCMNI_POOL_TAG);
}

void set_name(net_device* dev, u32 index) {
    static constexpr char kPrefix[] = "ccmni";
    // Ten digits hold the largest u32, 4294967295.
    char digits[10];
    u32 n = 0;
    // The digits come out lowest first and are written back in reverse: 12 is stored as '2', '1'
    // and gives "ccmni12". The test at the end of the loop makes index 0 produce one digit instead
    // of an empty number.
    do {
        digits[n++] = static_cast<char>('0' + index % 10);
        index /= 10;
    } while (index != 0);
    size_t at = 0;
    for (; kPrefix[at] != '\0'; at++)
        dev->name[at] = kPrefix[at];
    // Stops one short of IFNAMSIZ, so that the terminator below still fits.
    while (n != 0 && at + 1 < IFNAMSIZ)
        dev->name[at++] = digits[--n];
    dev->name[at] = '\0';
}

// A TCP segment that only acknowledges: no SYN, FIN or RST and no payload. The headers come from the caller,
// so each field read is bounded by the packet first.
bool is_pure_ack(const sk_buff* skb) {
    // Only the linear part can be read through skb->data; a packet whose headers lie in fragments
    // is treated as ordinary traffic.
    const u32 linear = skb_headlen(skb);
    if (linear == 0)
        return false;
    const u8* d = skb->data;
    u32 total;
    u32 offset;
    switch (d[0] >> 4) {
    case 6: {
        if (linear < 40)
            return false;
        // The IPv6 length field leaves out the fixed 40-byte header, while the IPv4 one below
        // counts its header. After this, total means the whole IP packet in both cases.
        total = be16(d + 4) + 40;
        u8 next = d[6];
        // Walks past the extension headers: next goes in as the type of the first header after the
        // fixed one and comes out as the type of the header found at the returned offset.
        const int at = ipv6_skip_exthdr(skb, 40, &next, nullptr);
        if (at < 0 || next != kIpProtoTcp)
            return false;
        offset = static_cast<u32>(at);
        break;
    }
    case 4:
        if (linear < 20 || d[9] != kIpProtoTcp)
            return false;
        // The low nibble counts 32-bit words, so 5 means 20 bytes. Anything less is no valid IPv4
        // header and is refused below.
        offset = (d[0] & 0x0F) * 4u;
        total = be16(d + 2);
        if (offset < 20)
            return false;
        break;
    default:
        return false;
    }
    // The claimed length must fit the packet, and TCP bytes 12 and 13 (header length and flags)
    // must be in the linear part, hence offset + 14. The offset > total test also keeps the
    // subtraction at the end from wrapping.
    if (total > skb->len || offset > total || offset + 14 > linear)
        return false;
    if (d[offset + 13] & kTcpFinSynRst)
        return false;
    // No payload means that the TCP header fills the rest of the packet. With total 52, offset 20
    // and byte 12 equal to 0x80, the header is 8 * 4 = 32 bytes and 52 - 20 = 32, so it is a pure
    // acknowledgement. With 100 bytes of payload, total is 152 and 132 differs from 32.
    return (d[offset + 12] >> 4) * 4u == total - offset;
}

// Neighbouring packets for the same queue, linked through chain_next. The bytes are added up
// before the headers are pushed, so they count IP data only.
struct tx_run {
    sk_buff* head = nullptr;
    sk_buff* tail = nullptr;
    u32 queue = 0;
    u64 bytes = 0;
};

// Sums for one ccmni_start_xmit call, kept on the stack so that the shared statistics are touched
// once per call and not once per packet.
struct tx_totals {
    u64 packets = 0;
    u64 bytes = 0;
    u64 dropped = 0;
};

void push_header(sk_buff* skb, u32 ifindex) {
    // Taken before skb_push, which itself grows skb->len; read afterwards, the header would be
    // counted twice.
    const u32 length = skb->len + CCMNI_HEADER_SIZE;
    u8* h = skb_push(skb, CCMNI_HEADER_SIZE);
    const u16 zero16 = 0;
    const u32 zero32 = 0;
    memcpy(h, &ifindex, 4);
    memcpy(h + 4, &length, 4);
    memcpy(h + 8, &zero16, 2);
    memcpy(h + 12, &zero32, 4);
}

// Hands a run to the data path. A refused run stays ours and goes back to the NetAdapter path.
void send_run(ccmni_interface* iface, tx_run* run, IPC_NET_TX_CONTEXT* tx, tx_totals* totals) {
    // Each packet gets its header just before the handover; ccmni_start_xmit has already checked
    // that the headroom is there.
    net_device* dev = iface->dev;
    for (sk_buff* p = run->head; p; p = p->chain_next)
        push_header(p, static_cast<u32>(dev->ifindex));
    tx->refused = nullptr;
    const int r = dpmaif_tx_send_skb(iface->md_id, iface->instance->dpmaif, run->queue, run->head, 0, tx);
    if (r == 0) {
        totals->packets += tx->run_packets;
        totals->bytes += run->bytes;
    } else {
        // The data path keeps nothing it fails, named or not.
        sk_buff* refused = tx->refused ? tx->refused : run->head;
        // The count goes two ways: into the caller's record and, through the totals, into the
        // device statistics.
        const u32 n = IpcNetCompleteSkbChain(refused);
        tx->dropped += static_cast<s32>(n);
        totals->dropped += n;
        CCMNI_TRACE(TRACE_LEVEL_WARNING, "%s: queue %u refused %u packets (%d)", dev->name, run->queue, n, r);
    }
    *run = {};
    // These counters describe one run at a time. Left standing, they would make the next run look
    // larger than it is.
    tx->run_packets = 0;
    tx->run_frags = 0;
}

// The store is a separate allocation holding the lock handle, so both are released. Empty stores
// and a second call are harmless because the pointer is cleared.
void free_lock_store(ccmni_interface* iface) {
    if (!iface->lock_store)
        return;
    if (*iface->lock_store)
        WdfObjectDelete(*iface->lock_store);
    kfree(iface->lock_store, CCMNI_POOL_TAG);
    iface->lock_store = nullptr;
}

// Takes interface i out of the bridge and frees it.
void destroy_interface(ccmni_instance* instance, u32 i) {
    ccmni_interface* iface = instance->interfaces[i];
    if (!iface)
        return;
    net_device* dev = iface->dev;
    free_lock_store(iface);
    // The bridge has to let go of the device before its memory is freed.
    IpcNetRemove(dev);
    free_netdev(dev);
    instance->interfaces[i] = nullptr;
}

// The data path goes first: its receive DPCs and threads deliver into the interface records.
void destroy_instance(ccmni_instance* instance, zel_pci_dev_context* pcie) {
    dpmaif_hif_remove(instance->md_id, instance);
    // Empty slots are skipped, so this also clears up an instance whose interfaces were only
    // partly created.
    for (u32 i = CCMNI_MAX_INTERFACES; i-- > 0;)
        destroy_interface(instance, i);
    if (pcie->ccmni == instance)
        pcie->ccmni = nullptr;
    kfree(instance, CCMNI_POOL_TAG);
}

// Builds interface i completely or not at all: each failure releases what was made here and leaves
// the slot null, so destroy_instance will not remove a device from the bridge that was never
// added.
int create_interface(ccmni_instance* instance, u32 i) {
    net_device* dev = alloc_netdev(CCMNI_PRIV_SIZE, "", 0, nullptr, CCMNI_POOL_TAG);
    if (!dev) {
        CCMNI_TRACE(TRACE_LEVEL_ERROR, "interface %u: no net device", i);
        return -ENOMEM;
    }
    // Asks for room in front of the data for the header that push_header adds; ccmni_start_xmit
    // drops packets that come without it.
    dev->needed_headroom = static_cast<u16>(dev->needed_headroom + CCMNI_HEADER_SIZE);
    dev->mtu = CCMNI_MTU;
    dev->ifindex = static_cast<s32>(i);
    dev->netdev_ops = &ccmni_netdev_ops;
    set_name(dev, i);
    ccmni_interface* iface = interface_of(dev);
    iface->index = i;
    iface->instance = instance;
    iface->dev = dev;
    iface->md_id = instance->md_id;
    iface->lock_store = static_cast<WDFSPINLOCK*>(kzalloc(sizeof(WDFSPINLOCK), 0, CCMNI_POOL_TAG));
    NTSTATUS status = iface->lock_store ? WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, iface->lock_store)
                                        : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        CCMNI_TRACE(TRACE_LEVEL_ERROR, "%s: no lock (0x%08x)", dev->name, static_cast<unsigned>(status));
        // Makes sure free_lock_store sees no handle and frees only the memory, since no lock was
        // created.
        if (iface->lock_store)
            *iface->lock_store = nullptr;
        free_lock_store(iface);
        free_netdev(dev);
        return -ENOMEM;
    }
    InterlockedExchange(&iface->usage, 0);
    dev->stats = {};
    instance->interfaces[i] = iface;
    const int r = IpcNetAdd(dev);
    if (r != 0) {
        CCMNI_TRACE(TRACE_LEVEL_ERROR, "%s: not registered with the bridge (%d)", dev->name, r);
        free_lock_store(iface);
        free_netdev(dev);
        instance->interfaces[i] = nullptr;
        return r;
    }
    return 0;
}

// Adapts the notifier's untyped argument, which ccmni_init sets to the instance. The result is
// dropped here, as a failure has been traced already.
void notifier_callback(int md_state, void* data) {
    ccmni_md_state_notify(md_state, static_cast<ccmni_instance*>(data));
}

} // namespace

int ccmni_init(u32 md_id, zel_pci_dev_context* pcie) {
    if (!pcie) {
        CCMNI_TRACE(TRACE_LEVEL_ERROR, "no PCIe context");
        return -EINVAL;
    }
    auto* instance = static_cast<ccmni_instance*>(kzalloc(sizeof(ccmni_instance), 0, CCMNI_POOL_TAG));
    if (!instance) {
        CCMNI_TRACE(TRACE_LEVEL_ERROR, "no instance");
        return -ENOMEM;
    }
    pcie->ccmni = instance;
    instance->md_id = md_id;
    instance->owner = pcie;
    instance->capability = CCMNI_CAPABILITY;
    // Until the probe succeeds there is nothing to remove from the data path, so this failure
    // frees the instance directly. Later failures go through destroy_instance.
    int r = dpmaif_hif_probe(md_id, instance);
    if (r < 0) {
        CCMNI_TRACE(TRACE_LEVEL_ERROR, "data path probe gave %d", r);
        pcie->ccmni = nullptr;
        kfree(instance, CCMNI_POOL_TAG);
        return r;
    }
    for (u32 i = 0; i < CCMNI_INTERFACE_COUNT; i++) {
        r = create_interface(instance, i);
        if (r != 0) {
            destroy_instance(instance, pcie);
            return r;
        }
        instance->interface_count = i + 1;
    }
    // Registration comes last, so a state change finds all interfaces in place, and a failed
    // registration leaves nothing to unregister.
    InitializeListHead(&instance->notifier.link);
    instance->notifier.callback = notifier_callback;
    instance->notifier.data = instance;
    r = ccci_fsm_notifier_register(static_cast<int>(md_id), &instance->notifier);
    if (r < 0) {
        CCMNI_TRACE(TRACE_LEVEL_ERROR, "notifier registration gave %d", r);
        destroy_instance(instance, pcie);
        return r;
    }
    CCMNI_TRACE(TRACE_LEVEL_INFORMATION, "%u interfaces", instance->interface_count);
    return 0;
}

void ccmni_uninit(u32 md_id, zel_pci_dev_context* pcie) {
    ccmni_instance* instance = pcie ? static_cast<ccmni_instance*>(pcie->ccmni) : nullptr;
    if (!instance) {
        CCMNI_TRACE(TRACE_LEVEL_ERROR, "modem %u: context %p without instance", md_id, pcie);
        return;
    }
    // The notifier is embedded in the instance, so it must leave the list before the instance is
    // freed.
    const int r = ccci_fsm_notifier_unregister(static_cast<int>(md_id), &instance->notifier);
    if (r < 0)
        CCMNI_TRACE(TRACE_LEVEL_ERROR, "notifier unregistration gave %d", r);
    // Closed interfaces take no more deliveries.
    for (ccmni_interface* iface : instance->interfaces)
        if (iface)
            ccmni_close(iface->dev);
    destroy_instance(instance, pcie);
}

int ccmni_get_capability(ccmni_instance* instance) {
    if (!instance) {
        CCMNI_TRACE(TRACE_LEVEL_ERROR, "no instance");
        return -EINVAL;
    }
    return static_cast<int>(instance->capability);
}

int ccmni_md_state_notify(int md_state, ccmni_instance* instance) {
    if (!instance) {
        CCMNI_TRACE(TRACE_LEVEL_ERROR, "state %d without instance", md_state);
        return -1;
    }
    // Every state is recorded, but only the four below are passed on to the data path; the others
    // return 0.
    InterlockedExchange(&instance->md_state, md_state);
    switch (md_state) {
    case CCCI_MD_STATE_WAIT_HS1:
    case CCCI_MD_STATE_EXCEPTION:
    case CCCI_MD_STATE_WAIT_STOP:
    case CCCI_MD_STATE_STOPPED: {
        const int r = dpmaif_md_state_notify(instance->md_id, instance->dpmaif, md_state);
        if (r < 0)
            CCMNI_TRACE(TRACE_LEVEL_ERROR, "state %d: data path gave %d", md_state, r);
        return r;
    }
    default:
        return 0;
    }
}

int ccmni_open(net_device* dev) {
    ccmni_interface* iface = interface_of(dev);
    if (!iface || !iface->instance) {
        CCMNI_TRACE(TRACE_LEVEL_ERROR, "net device %p without instance", dev);
        return -1;
    }
    // Opens are counted, and ccmni_rx_callback delivers only while the count is above zero.
    InterlockedIncrement(&iface->usage);
    return 0;
}

int ccmni_close(net_device* dev) {
    ccmni_interface* iface = interface_of(dev);
    if (!iface || !iface->instance)
        return -1;
    // The compare-exchange retries when another thread changed the count in between, so it never
    // falls below zero: from 1 one close gives 0, and a further close finds 0, changes nothing and
    // still succeeds.
    for (;;) {
        const LONG usage = ReadAcquire(&iface->usage);
        if (usage <= 0) {
            CCMNI_TRACE(TRACE_LEVEL_INFORMATION, "%s not open", dev->name);
            return 0;
        }
        if (InterlockedCompareExchange(&iface->usage, usage - 1, usage) == usage)
            return 0;
    }
}

// Takes over the whole chain and splits it into runs without changing the packet order. Normal,
// normal, ack, normal becomes three runs of two, one and one packets. Packets that are dropped or
// refused are completed here and counted in tx->dropped.
int ccmni_start_xmit(sk_buff* first, net_device* dev, IPC_NET_TX_CONTEXT* tx) {
    ccmni_interface* iface = interface_of(dev);
    if (!iface || !iface->instance || !tx) {
        CCMNI_TRACE(TRACE_LEVEL_ERROR, "net device %p record %p: chain completed", dev, tx);
        IpcNetCompleteSkbChain(first);
        return kDroppedFirst;
    }
    const bool classify = (iface->instance->capability & CCMNI_CAP_PURE_ACK) != 0;
    tx->refused = nullptr;
    tx->run_packets = 0;
    tx->run_frags = 0;
    tx_run run;
    tx_totals totals;
    bool sent = false;
    for (sk_buff* p = first; p;) {
        // Read first, because p may be completed below, and its link is cleared so that completing
        // or sending it does not drag the rest of the chain along.
        sk_buff* next = p->chain_next;
        p->chain_next = nullptr;
        ccci_trace_skb(p, __func__, __LINE__);
        const u32 headroom = static_cast<u32>(p->data - p->head);
        if (p->len > dev->mtu || headroom < CCMNI_HEADER_SIZE) {
            // Only the bad packet goes back; the ones around it are still sent. Completed, it is gone.
            CCMNI_TRACE(TRACE_LEVEL_ERROR, "%s: dropped length %u (MTU %u) headroom %u", dev->name, p->len,
                        dev->mtu, headroom);
            const u32 n = IpcNetCompleteSkbChain(p);
            tx->dropped += static_cast<s32>(n);
            totals.dropped += n;
            p = next;
            continue;
        }
        const bool ack = classify && is_pure_ack(p);
        // The bit is rewritten either way, so a value left from earlier use cannot mark an
        // ordinary packet.
        p->flags = static_cast<u8>((p->flags & ~SKB_FLAG_PURE_ACK) | (ack ? SKB_FLAG_PURE_ACK : 0));
        const u32 queue = ack ? CCMNI_TXQ_PURE_ACK : CCMNI_TXQ_NORMAL;
        p->tx_queue = static_cast<u8>(queue);
        // A queue change closes the current run. This must come before p is counted, because
        // send_run reports and then clears the run counters in tx. A dropped packet does not close
        // a run.
        if (run.head && queue != run.queue) {
            send_run(iface, &run, tx, &totals);
            sent = true;
        }
        if (run.head)
            run.tail->chain_next = p;
        else
            run.head = p;
        run.tail = p;
        run.queue = queue;
        run.bytes += p->len;
        tx->run_packets++;
        tx->run_frags += p->nr_frags;
        p = next;
    }
    // The last run has no queue change after it to send it.
    if (run.head) {
        send_run(iface, &run, tx, &totals);
        sent = true;
    }
    add_stat(&dev->stats.tx_packets, totals.packets);
    add_stat(&dev->stats.tx_bytes, totals.bytes);
    add_stat(&dev->stats.tx_dropped, totals.dropped);
    return sent ? 0 : kDroppedFirst;
}

// Consumes the chain on every path: it is either freed to the pool or handed up. A missing
// interface gives 0, while a missing instance or a closed interface gives -1.
int ccmni_rx_callback(ccmni_instance* instance, u32 if_index, sk_buff* first, u32 reserved, u32 count) {
    UNREFERENCED_PARAMETER(reserved);
    if (!instance) {
        CCMNI_TRACE(TRACE_LEVEL_ERROR, "interface %u: no instance, %u packets dropped", if_index, count);
        skb_free_chain_to_pool(first);
        return -1;
    }
    // The index is the channel the modem wrote into the packet's descriptor.
    ccmni_interface* iface = if_index < CCMNI_MAX_INTERFACES ? instance->interfaces[if_index] : nullptr;
    if (!iface) {
        CCMNI_TRACE(TRACE_LEVEL_WARNING, "no interface %u: %u packets dropped", if_index, count);
        skb_free_chain_to_pool(first);
        return 0;
    }
    net_device* dev = iface->dev;
    if (ReadAcquire(&iface->usage) <= 0) {
        CCMNI_TRACE(TRACE_LEVEL_ERROR, "%s not open: %u packets dropped", dev->name, count);
        skb_free_chain_to_pool(first);
        return -1;
    }
    // With an adapter link, the session is its index taken as a signed byte and sign-extended, so
    // 0xFF becomes 0xFFFFFFFF and not 255. Without a link the interface's own index serves.
    const u32 session = dev->link
                            ? static_cast<u32>(static_cast<s32>(static_cast<s8>(dev->link->adapter_index)))
                            : iface->index;
    u64 packets = 0;
    u64 bytes = 0;
    for (sk_buff* p = first; p; p = p->chain_next) {
        // A packet with no linear data gets version 0 without its data being read. Packets of an
        // unknown version keep their protocol value and still go up with the chain.
        const u8 version = skb_headlen(p) ? static_cast<u8>(p->data[0] >> 4) : 0;
        if (version == 6)
            p->protocol = kEtherIpv6;
        else if (version == 4)
            p->protocol = kEtherIpv4;
        else
            CCMNI_TRACE(TRACE_LEVEL_ERROR, "%s: IP version %u", dev->name, version);
        ccci_trace_skb(p, __func__, __LINE__);
        p->session = session;
        packets++;
        bytes += p->len;
    }
    // The statistics come from the walk, not from count, and are settled before the handover,
    // after which the chain is no longer touched here.
    add_stat(&dev->stats.rx_packets, packets);
    add_stat(&dev->stats.rx_bytes, bytes);
    WwanRx_IndicatePackets(first, count);
    return 0;
}

void ccci_trace_skb(const sk_buff* skb, const char* caller, int line) {
    if (!skb || !caller) {
        CCMNI_TRACE(TRACE_LEVEL_ERROR, "skb %p caller %p line %d", skb, caller, line);
        return;
    }
    CCMNI_TRACE(TRACE_LEVEL_INFORMATION, "%s:%d skb %p head %p data %p tail %llu end %llu len %u data_len %u",
                caller, line, skb, skb->head, skb->data, static_cast<unsigned long long>(skb->tail),
                static_cast<unsigned long long>(skb->end), skb->len, skb->data_len);
}

void ccci_noop(ccmni_instance*) {}
