// Pieces the NetAdapterCx model's files share: the adapter and packet-queue objects and the OS's state of a
// queue.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "netadapter/netadapter_model.h"
#include "wdf/fx_internal.h"

namespace model::netadapter {

struct Adapter;

// The OS's state of one packet queue: its rings and extensions (framework memory), what it gave the driver
// and what it got back.
class Queue {
public:
    Queue(Adapter* adapter, bool tx, uint32_t packetElements, uint32_t fragmentElements)
        : adapter(adapter), tx(tx), elements(packetElements), fragmentElements(fragmentElements) {}
    ~Queue();

    Adapter* adapter;
    const bool tx;
    const uint32_t elements;         // of the packet ring
    const uint32_t fragmentElements; // of the fragment ring: the client's hint, not the packet ring's size
    fx::Object* object = nullptr;    // the NETPACKETQUEUE while it lives
    NET_PACKET_QUEUE_CONFIG config{};
    NET_RING* packets = nullptr;
    NET_RING* fragments = nullptr;
    NET_RING_COLLECTION collection{};
    // Extension element arrays (null: not enabled on this queue).
    NET_FRAGMENT_VIRTUAL_ADDRESS* va = nullptr;
    NET_FRAGMENT_LOGICAL_ADDRESS* logical = nullptr;
    NET_FRAGMENT_RETURN_CONTEXT* returnContext = nullptr;
    std::atomic<size_t> notifications{0};
    // Notification (under the scheduler lock): armed from the OS's EvtSetNotificationEnabled(TRUE) until the
    // driver notifies once or the disabling call returns; woken by that notification. While armed and not
    // woken, the OS's loop does not advance the queue unless it has new packets for it.
    bool armed = false;
    bool woken = false;
    size_t stalls = 0;                   // turns of the loop that found the queue waiting for its driver
    UINT32 lastEnd = 0, lastFragEnd = 0; // EndIndex of both rings at the last advance
    bool started = false;
    bool cancelled = false;
    bool busy = false; // a callback of this queue runs (under the scheduler lock)
    // An OS step on the queue runs (under the scheduler lock): the OS's steps and the queue's teardown on a
    // removal take turns, as they run in the queue's one execution context.
    bool osStep = false;

    // Transmit: one buffer per fragment element, and what the OS put in each packet.
    uint8_t* arena = nullptr;
    size_t bufferSize = 0, backfill = 0;
    struct Shadow {
        UINT32 fragmentIndex = 0;
        UINT16 fragmentCount = 0;
        uint32_t offset = 0;           // of the first fragment's payload; later fragments start at 0
        std::vector<uint8_t> payload;  // all fragments' bytes, in order
        std::vector<uint32_t> lengths; // of each fragment
        bool registered = false;
    };
    std::vector<Shadow> shadow; // by packet index
    size_t returned = 0;

    // Receive: buffers lent to the OS, the held ones, the packets read back.
    std::unordered_set<NET_FRAGMENT_RETURN_CONTEXT_HANDLE> lent;
    std::vector<NET_FRAGMENT_RETURN_CONTEXT_HANDLE> held;
    std::vector<RxPacket> received;
    bool hold = false;

    bool AllocateRings(); // framework memory; false on failure
    void FreeRings();
    uint32_t Given() const { return NetRingGetRangeCount(packets, packets->BeginIndex, packets->EndIndex); }
    uint32_t FragmentsGiven() const {
        return NetRingGetRangeCount(fragments, fragments->BeginIndex, fragments->EndIndex);
    }
};

struct Adapter : fx::Object {
    explicit Adapter(fx::Driver* d) : fx::Object(fx::Kind::NetAdapter, d) {}
    bool PassiveDispose() const override { return true; }
    void Release() override;

    fx::Device* device = nullptr;
    NET_ADAPTER_DATAPATH_CALLBACKS callbacks{};
    std::map<const void*, std::shared_ptr<void>> data;
    Declared declared;
    void* startRecord = nullptr; // what the framework allocates for a started adapter
};

struct QueueObject : fx::Object {
    QueueObject(fx::Driver* d, std::shared_ptr<Queue> q)
        : fx::Object(fx::Kind::NetPacketQueue, d), queue(std::move(q)) {}
    bool PassiveDispose() const override { return true; }
    void Rundown() override; // the OS's shutdown of the queue: cancel, drain, stop
    void Release() override;
    std::shared_ptr<Queue> queue;
};

// The queue-create inits the framework hands the client's create callbacks.
struct QueueInit {
    Adapter* adapter = nullptr;
    std::shared_ptr<Queue> queue;
    ULONG queueId = 0;
    bool created = false;
};

Adapter* LookupAdapter(NETADAPTER adapter, const char* api);
Queue* LookupQueue(NETPACKETQUEUE queue, bool tx, const char* api);

// The OS's steps on a queue (os_datapath.cpp), each alone on its queue while an OsStep lives (null: none).
class OsStep {
public:
    explicit OsStep(Queue* q);
    ~OsStep();
    OsStep(const OsStep&) = delete;
    OsStep& operator=(const OsStep&) = delete;

private:
    Queue* q_;
};
void ShutdownQueue(Queue& q);

} // namespace model::netadapter

struct NETTXQUEUE_INIT : model::netadapter::QueueInit {};
struct NETRXQUEUE_INIT : model::netadapter::QueueInit {};
struct NETADAPTER_INIT {
    fx::Device* device = nullptr;
    NET_ADAPTER_DATAPATH_CALLBACKS callbacks{};
    std::map<const void*, std::shared_ptr<void>> data;
};
