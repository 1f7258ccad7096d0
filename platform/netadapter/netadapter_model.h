// The NetAdapterCx model's own interface, for the class-extension models (MbbCx) and tests: adapter inits
// for a device, what a client declared for its adapters, and the OS's side of an adapter's data path: the
// protocol stack that creates and starts the packet queues, posts receive packets, fills transmit rings,
// takes back what the driver returns and checks every ring rule on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "netadaptercx.h"

namespace model::netadapter {

// An adapter init for a device, as a class extension hands it to its client (consumed by NetAdapterCreate).
NETADAPTER_INIT* AllocateAdapterInit(WDFDEVICE device);
void FreeAdapterInit(NETADAPTER_INIT* init); // one NetAdapterCreate never took
// Data a class extension keeps with an init and finds again on the adapter made from it.
void SetInitData(NETADAPTER_INIT* init, const void* key, std::shared_ptr<void> data);
std::shared_ptr<void> AdapterData(NETADAPTER adapter, const void* key);

// What the client declared for an adapter.
struct Declared {
    bool linkLayerSet = false;
    NET_ADAPTER_LINK_LAYER_CAPABILITIES linkLayer{};
    ULONG mtu = 0;
    bool bitmapSet = false, packetFilterSet = false, mediaChangeSet = false;
    NET_ADAPTER_WAKE_BITMAP_CAPABILITIES bitmap{};
    NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES packetFilter{};
    NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES mediaChange{};
    bool datapathSet = false;
    NET_ADAPTER_TX_CAPABILITIES tx{};
    NET_ADAPTER_RX_CAPABILITIES rx{};
    NET_ADAPTER_DMA_CAPABILITIES txDma{}; // what tx.DmaCapabilities pointed at
    bool started = false;
};
Declared DeclaredOf(NETADAPTER adapter);
// The live adapters of a device, in creation order.
std::vector<NETADAPTER> AdaptersOf(WDFDEVICE device);
// Deletes an adapter as its class extension does when its session goes (its data path is closed first).
void DeleteAdapter(NETADAPTER adapter);

// A packet the driver returned on the receive queue, as the OS read it.
struct RxPacket {
    std::vector<uint8_t> bytes;
    NET_PACKET_LAYOUT layout{};
    bool ignore = false;
    uint32_t validLength = 0, capacity = 0, offset = 0;
    NET_FRAGMENT_RETURN_CONTEXT_HANDLE returnContext = nullptr;
};

struct DatapathOptions {
    uint32_t txRing = 0; // elements of the packet ring; 0: the OS's 1024, at most the fragment ring
    uint32_t rxRing = 0;
    uint32_t txFragments = 0; // elements of the fragment ring; 0: the ring above when set, else the hint
    uint32_t rxFragments = 0;
};

class Queue;

// The OS's protocol stack bound to a started adapter. Every step runs the driver's queue callbacks on the
// caller's thread at PASSIVE_LEVEL, one at a time per queue, and checks the rings after each: an index moved
// the wrong way or past what the OS gave, EndIndex touched, a packet or fragment returned out of step, a
// receive fragment outside its buffer or lent twice, a transmit payload changed, packets never returned.
class Datapath {
public:
    // Creates the transmit queue, then the receive queue, through the client's create callbacks, and starts
    // both. Status() tells how it went.
    explicit Datapath(NETADAPTER adapter, DatapathOptions options = {});
    ~Datapath(); // Close()
    Datapath(const Datapath&) = delete;
    Datapath& operator=(const Datapath&) = delete;

    NTSTATUS Status() const { return status_; }
    NETPACKETQUEUE TxQueue() const;
    NETPACKETQUEUE RxQueue() const;

    // Transmit: the packets go into the ring (EndIndex moves) with the declared backfill in front of each
    // payload; `ignore` marks them for the driver to skip. Returns how many fitted.
    size_t Send(const std::vector<std::vector<uint8_t>>& packets, bool ignore = false);
    // A packet with less room in front of its payload than the backfill declared (an OS that breaks its own
    // rule), for the driver's bound on it.
    size_t SendWithOffset(const std::vector<uint8_t>& packet, uint32_t offset);
    // AdvanceTx and AdvanceRx are one turn of the OS's loop on the queue: the driver's EvtAdvance runs unless
    // the OS armed the queue's notification and the driver has not notified since (nor has the OS new
    // packets for it). A turn that finds nothing moving arms the notification.
    void AdvanceTx();
    // The buffers of the packets the driver holds, in ring order: the payload lies at the declared backfill.
    std::vector<uint8_t*> TxHeld() const;
    size_t TxGiven() const;    // given and not yet returned
    size_t TxReturned() const; // returned so far

    // Receive: hands `count` empty packets (and their fragments) to the driver.
    size_t PostRx(size_t count);
    void AdvanceRx();
    size_t RxGiven() const;
    // The packets returned since the last call. Their buffers go back through EvtAdapterReturnRxBuffer at
    // once, unless held.
    std::vector<RxPacket> TakeReceived();
    void HoldRxBuffers(bool hold);
    size_t ReturnRxBuffers(); // the held ones; returns how many
    size_t RxBuffersLent() const;

    // EvtSetNotificationEnabled; how often the driver notified since the queue was created; how many turns
    // found the queue waiting for its driver's notification.
    void SetNotification(bool tx, bool enabled);
    size_t Notifications(bool tx) const;
    size_t Stalls(bool tx) const;
    // A queue's ring sizes and what the driver holds of each; of the packets held, those the driver took
    // (its next index has passed them) and has not returned.
    struct Rings {
        uint32_t packets = 0, fragments = 0, packetsGiven = 0, fragmentsGiven = 0, packetsTaken = 0;
    };
    Rings RingsOf(bool tx) const;

    // EvtCancel on one queue alone; Close() then only drains and stops it.
    void Cancel(bool tx);

    // Cancel both queues, advance them until every packet is back, stop them and delete them; then return
    // every lent receive buffer. Open() creates and starts them again.
    void Close();
    NTSTATUS Open();

private:
    NETADAPTER adapter_;
    DatapathOptions options_;
    NTSTATUS status_ = STATUS_UNSUCCESSFUL;
    std::shared_ptr<Queue> tx_, rx_;
    std::vector<RxPacket> closedRx_; // what a closed receive queue returned and nobody took yet
};

} // namespace model::netadapter
