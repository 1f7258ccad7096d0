// NetAdapterCx's client side: adapter inits and adapters, their declared capabilities and start, the packet
// queues the client creates in its create-queue callbacks, their rings, extensions and notifications.
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/kernel_model.h"
#include "netadapter/na_internal.h"

namespace model::netadapter {

namespace {

// Builds adapters and packet queues from init objects and checks each client call against the
// model's rules, reporting most breaches through model::Violation. An adapter init collects
// callbacks and data, NetAdapterCreate turns it into an Adapter, capabilities are then declared,
// and NetAdapterStart refuses until link layer, MTU and datapath are set. Queues take a similar
// path: CreateQueue allocates the rings of the Queue held by a QueueInit and wraps it in a
// QueueObject, whose Rundown shuts the queue down and whose Release frees the rings. The armed and
// woken flags, guarded by the model lock, pair each driver notification with one enable.
constexpr ULONG kRingTag = model::PoolTag("NxRg");
constexpr ULONG kAdapterTag = model::PoolTag("NxAd");

// Compares up to the first difference or the end of a. The last comparison decides: for "ab"
// against "abc" the loop stops at a's terminator, which differs from 'c', so a mere prefix does
// not match. A null name matches nothing.
bool Same(PCWSTR a, const char16_t* b) {
    if (a == nullptr)
        return false;
    while (*a != 0 && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

// Returns null on failure, and AllocateRings tests for that only after trying all its allocations.
// The tag has to be the one Free passes, since a pool block is freed under the tag it was
// allocated with.
template <class T> T* AllocateArray(uint32_t n) {
    return static_cast<T*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(T) * n, kRingTag));
}

// The elements follow the ring header in one block, so a single Free releases both.
// ExAllocatePool2 zeroes the block, so the ring's indices start at 0 without being set here.
NET_RING* AllocateRing(uint32_t n, USHORT stride) {
    // Widening n first makes the product size_t. In 32 bits, a large element count times the
    // stride could wrap and yield a block that is too small.
    const size_t bytes = offsetof(NET_RING, Buffer) + static_cast<size_t>(n) * stride;
    auto* r = static_cast<NET_RING*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, kRingTag));
    if (r == nullptr)
        return nullptr;
    r->ElementStride = stride;
    r->NumberOfElements = n;
    // The mask wraps an index only if n is a power of two: 256 elements give mask 255, and 256 &
    // 255 is 0 again. The caller that picks the element counts has to ensure this.
    r->ElementIndexMask = n - 1;
    return r;
}

// Takes the pointer by reference and clears it, so a second call on the same field does nothing.
// FreeRings relies on this, as it runs from several places.
template <class T> void Free(T*& p) {
    if (p != nullptr)
        ExFreePoolWithTag(p, kRingTag);
    p = nullptr;
}

bool CheckPassive(const char* api) {
    return fx::CheckIrql(PASSIVE_LEVEL, api);
}

// Shared by the transmit and receive create calls. Validation comes before any allocation, so the
// early returns have nothing to undo, and *out stays null unless the whole call succeeds.
NTSTATUS CreateQueue(QueueInit* init, PWDF_OBJECT_ATTRIBUTES attrs, const NET_PACKET_QUEUE_CONFIG* config,
                     NETPACKETQUEUE* out, const char* api) {
    *out = nullptr;
    if (!CheckPassive(api))
        return STATUS_INVALID_DEVICE_STATE;
    // The init is good for one successful create. The created flag, set at the very end, is what
    // makes a second attempt fail.
    if (init == nullptr || init->queue == nullptr || init->created) {
        model::Violation("NetAdapterCx: queue init used twice or outside its create callback", api);
        return STATUS_INVALID_PARAMETER;
    }
    if (config == nullptr || config->Size != sizeof(NET_PACKET_QUEUE_CONFIG) ||
        config->EvtAdvance == nullptr || config->EvtCancel == nullptr ||
        config->EvtSetNotificationEnabled == nullptr) {
        model::Violation(
            "NetAdapterCx: packet queue config without Advance, Cancel or SetNotificationEnabled", api);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS st = fx::ValidateAttributes(attrs, api);
    if (!NT_SUCCESS(st))
        return st;
    Queue& q = *init->queue;
    // The rings must exist before the object is attached, because a client that holds the handle
    // may ask for its ring collection at once. AllocateRings cleans up after itself on failure.
    if (!q.AllocateRings())
        return STATUS_INSUFFICIENT_RESOURCES;
    // The object shares ownership of the Queue with the init, so the reference q stays valid even
    // if the object is deleted.
    auto* obj = new QueueObject(init->adapter->driver, init->queue);
    st = fx::Attach(obj, init->adapter, attrs, api); // deletes the object on failure
    if (!NT_SUCCESS(st)) {
        // Deleting the object does not destroy the Queue, which the init still holds, so its ring
        // memory is given back here.
        q.FreeRings();
        return st;
    }
    q.config = *config;
    q.object = obj;
    // Set only on success: after a failed allocation or attach the same init can be passed again.
    init->created = true;
    *out = obj->As<NETPACKETQUEUE>();
    return STATUS_SUCCESS;
}

// Looks up the element array behind a named extension and describes it in ext. Type, name and
// version must all match, and an array this queue never allocated is null, so a return context
// asked of a transmit queue comes back not enabled.
void GetExtension(Queue* q, const NET_EXTENSION_QUERY* query, NET_EXTENSION* ext) {
    // Clearing first means each early return and each unknown extension leaves Enabled false, with
    // no stale pointer in Reserved. The caller must pass a non-null ext.
    std::memset(ext, 0, sizeof *ext);
    if (q == nullptr || query == nullptr)
        return;
    void* base = nullptr;
    size_t stride = 0;
    if (query->Type == NetExtensionTypeFragment &&
        Same(query->Name, NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME) && query->Version == 1) {
        base = q->va;
        stride = sizeof(NET_FRAGMENT_VIRTUAL_ADDRESS);
    } else if (query->Type == NetExtensionTypeFragment &&
               Same(query->Name, NET_FRAGMENT_EXTENSION_LOGICAL_ADDRESS_NAME) && query->Version == 1) {
        base = q->logical;
        stride = sizeof(NET_FRAGMENT_LOGICAL_ADDRESS);
    } else if (query->Type == NetExtensionTypeFragment &&
               Same(query->Name, NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_NAME) && query->Version == 1) {
        base = q->returnContext;
        stride = sizeof(NET_FRAGMENT_RETURN_CONTEXT);
    }
    // No offload is declared through this model: the checksum extension, like any other, is not enabled.
    if (base != nullptr) {
        // Reserved carries the array's base and the size of one element, the latter stored as a
        // pointer-sized integer. Whoever reads these slots depends on this order.
        ext->Reserved[0] = base;
        ext->Reserved[1] = reinterpret_cast<PVOID>(stride);
        ext->Enabled = TRUE;
    }
}

} // namespace

Queue::~Queue() {
    FreeRings();
}

// Allocates everything first and checks once; pieces that succeeded are released together if
// another failed. The arena's size is rounded up to whole 4096-byte units because aligned_alloc
// wants a multiple of its alignment: 3 buffers of 2048 bytes are 6144, rounded to 8192.
bool Queue::AllocateRings() {
    packets = AllocateRing(elements, sizeof(NET_PACKET));
    fragments = AllocateRing(fragmentElements, sizeof(NET_FRAGMENT));
    va = AllocateArray<NET_FRAGMENT_VIRTUAL_ADDRESS>(fragmentElements);
    bool ok = packets && fragments && va;
    if (tx) {
        // Transmit buffers are mapped for the device's DMA enabler: their logical addresses go with them.
        logical = AllocateArray<NET_FRAGMENT_LOGICAL_ADDRESS>(fragmentElements);
        // The OS's own packet memory, a buffer per fragment element: the device sees a buffer only while the
        // driver holds its packet.
        arena = static_cast<uint8_t*>(
            std::aligned_alloc(4096, (bufferSize * fragmentElements + 4095) & ~size_t{4095}));
        // One entry per packet element, not per fragment, since the shadow is indexed by packet.
        // The entries start out unregistered, so FreeRings skips those the OS never filled.
        shadow.assign(elements, {});
        ok = ok && logical && arena;
    } else {
        // Only receive queues get return contexts, and only transmit queues get logical addresses
        // and an arena. GetExtension reads the null pointers as extensions that are not enabled.
        returnContext = AllocateArray<NET_FRAGMENT_RETURN_CONTEXT>(fragmentElements);
        ok = ok && returnContext;
    }
    if (!ok) {
        FreeRings();
        return false;
    }
    // The collection is what the client sees, so it is filled only once all allocations have
    // succeeded.
    collection.Rings[NetRingTypePacket] = packets;
    collection.Rings[NetRingTypeFragment] = fragments;
    return true;
}

// Safe to repeat: pointers are nulled and registered flags cleared as it goes. Failed creates,
// QueueObject::Release and the destructor all end up here, sometimes for the same queue.
void Queue::FreeRings() {
    for (Shadow& s : shadow)
        if (s.registered) {
            // Registered buffers are withdrawn before the arena is freed, while their addresses
            // still mean something. Fragment indices wrap in the ring: with 8 elements, a packet
            // of 3 fragments starting at 6 covers buffers 6, 7 and 0.
            for (UINT16 k = 0; k < s.fragmentCount; k++)
                model::UnregisterHostMemory(
                    arena + static_cast<size_t>((s.fragmentIndex + k) & (fragmentElements - 1)) * bufferSize);
            s.registered = false;
        }
    Free(packets);
    Free(fragments);
    Free(va);
    Free(logical);
    Free(returnContext);
    std::free(arena);
    arena = nullptr;
    collection = {};
}

// Frees with kAdapterTag, the tag NetAdapterStart allocates under. An adapter that never started
// has a null record and nothing to free.
void Adapter::Release() {
    if (startRecord != nullptr)
        ExFreePoolWithTag(startRecord, kAdapterTag);
    startRecord = nullptr;
}

// Stops traffic on the queue while its rings still exist; the memory goes later, in Release.
void QueueObject::Rundown() {
    ShutdownQueue(*queue);
}

void QueueObject::Release() {
    // Holds the queue's OS turn for the whole function, so no other OS step can be using the rings
    // while they are freed.
    OsStep step(queue.get());
    queue->FreeRings();
    // Clears the back pointer because the Queue may outlive this object through another
    // shared_ptr.
    queue->object = nullptr;
}

Adapter* LookupAdapter(NETADAPTER adapter, const char* api) {
    return fx::LookupAs<Adapter>(adapter, fx::Kind::NetAdapter, api);
}

// Returns null after a failed lookup or a direction mismatch. The mismatch is reported here, so
// callers only need to test for null.
Queue* LookupQueue(NETPACKETQUEUE queue, bool tx, const char* api) {
    auto* obj = fx::LookupAs<QueueObject>(queue, fx::Kind::NetPacketQueue, api);
    if (obj == nullptr)
        return nullptr;
    // Transmit and receive queues share one handle type and one object kind, so only the tx flag
    // tells them apart.
    if (obj->queue->tx != tx) {
        model::Violation("NetAdapterCx: a receive queue passed as a transmit queue or the other way", api);
        return nullptr;
    }
    return obj->queue.get();
}

// The caller owns the result and must give it up exactly once, either to FreeAdapterInit or to
// NetAdapterCreate, which deletes it itself.
NETADAPTER_INIT* AllocateAdapterInit(WDFDEVICE device) {
    auto* dev = fx::LookupAs<fx::Device>(device, fx::Kind::Device, "NetAdapterInitAllocate");
    if (dev == nullptr)
        return nullptr;
    auto* init = new NETADAPTER_INIT;
    init->device = dev;
    return init;
}

void FreeAdapterInit(NETADAPTER_INIT* init) {
    delete init;
}

// The key is compared by address. Setting the same key again replaces the earlier value, and
// NetAdapterCreate moves the whole map to the adapter, where AdapterData finds it under the same
// key.
void SetInitData(NETADAPTER_INIT* init, const void* key, std::shared_ptr<void> data) {
    init->data[key] = std::move(data);
}

// Returns a share of the data, so a caller that keeps it can go on using it after the adapter is
// gone. An unknown key and a bad handle both give null.
std::shared_ptr<void> AdapterData(NETADAPTER adapter, const void* key) {
    Adapter* a = LookupAdapter(adapter, "AdapterData");
    if (a == nullptr)
        return nullptr;
    auto it = a->data.find(key);
    return it != a->data.end() ? it->second : nullptr;
}

// Returns a copy, so later declarations do not show in it. A bad handle gives a default Declared.
Declared DeclaredOf(NETADAPTER adapter) {
    Adapter* a = LookupAdapter(adapter, "DeclaredOf");
    return a != nullptr ? a->declared : Declared{};
}

std::vector<NETADAPTER> AdaptersOf(WDFDEVICE device) {
    std::vector<NETADAPTER> out;
    auto* dev = fx::LookupAs<fx::Device>(device, fx::Kind::Device, "AdaptersOf");
    if (dev == nullptr)
        return out;
    // The child list is walked under the model lock, and children of other kinds or no longer live
    // are skipped. The handles are collected into a vector and used after the lock is released, so
    // an adapter may be deleted in between.
    auto lk = model::Lock();
    for (fx::Object* c : dev->children)
        if (c->kind == fx::Kind::NetAdapter && c->state == fx::State::Live)
            out.push_back(c->As<NETADAPTER>());
    return out;
}

void DeleteAdapter(NETADAPTER adapter) {
    Adapter* a = LookupAdapter(adapter, "DeleteAdapter");
    if (a != nullptr)
        fx::DeleteNow(a);
}

} // namespace model::netadapter

using namespace model::netadapter;

// Copies the record, so the caller's may go out of scope. Whether the create-queue callbacks are
// present is tested later, in NetAdapterCreate.
VOID NetAdapterInitSetDatapathCallbacks(NETADAPTER_INIT* AdapterInit,
                                        const NET_ADAPTER_DATAPATH_CALLBACKS* DatapathCallbacks) {
    if (AdapterInit == nullptr || DatapathCallbacks == nullptr ||
        DatapathCallbacks->Size != sizeof(NET_ADAPTER_DATAPATH_CALLBACKS)) {
        model::Violation("NetAdapterCx: bad datapath callbacks", "NetAdapterInitSetDatapathCallbacks");
        return;
    }
    AdapterInit->callbacks = *DatapathCallbacks;
}

NTSTATUS NetAdapterCreate(NETADAPTER_INIT* AdapterInit, PWDF_OBJECT_ATTRIBUTES AdapterAttributes,
                          NETADAPTER* Adapter) {
    constexpr const char* api = "NetAdapterCreate";
    *Adapter = nullptr;
    if (!fx::CheckIrql(PASSIVE_LEVEL, api) || AdapterInit == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::unique_ptr<NETADAPTER_INIT> init(AdapterInit); // consumed whatever the result
    // Both directions are required, even for a client that means to use only one.
    if (init->callbacks.EvtAdapterCreateTxQueue == nullptr ||
        init->callbacks.EvtAdapterCreateRxQueue == nullptr) {
        model::Violation("NetAdapterCx: adapter without create-queue callbacks", api);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS st = fx::ValidateAttributes(AdapterAttributes, api);
    if (!NT_SUCCESS(st))
        return st;
    // The parameter Adapter hides the type of the same name here, hence the full qualification.
    auto* a = new model::netadapter::Adapter(init->device->driver);
    a->device = init->device;
    a->callbacks = init->callbacks;
    a->data = std::move(init->data);
    // The fields are filled in before this call, since attaching makes the adapter reachable from
    // the device. After a failure the object is already deleted and must not be touched.
    st = fx::Attach(a, init->device, AdapterAttributes, api);
    if (NT_SUCCESS(st))
        *Adapter = a->As<NETADAPTER>();
    return st;
}

// Checks run from handle to state to capabilities, and started is set last, so a failed start
// leaves the adapter open for further declarations and another try.
NTSTATUS NetAdapterStart(NETADAPTER Adapter) {
    constexpr const char* api = "NetAdapterStart";
    auto* a = LookupAdapter(Adapter, api);
    if (a == nullptr || !fx::CheckIrql(PASSIVE_LEVEL, api))
        return STATUS_INVALID_PARAMETER;
    if (a->declared.started) {
        model::Violation("NetAdapterCx: adapter started twice", api);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The MTU has no set flag of its own: 0 stands for not declared, so declaring an MTU of 0 also
    // fails here.
    if (!a->declared.linkLayerSet || a->declared.mtu == 0 || !a->declared.datapathSet) {
        model::Violation("NetAdapterCx: adapter started before its link layer, MTU and datapath capabilities",
                         api);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The tag must stay equal to kAdapterTag, which Adapter::Release frees with.
    a->startRecord = ExAllocatePool2(POOL_FLAG_NON_PAGED, 512, model::PoolTag("NxAd"));
    if (a->startRecord == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    a->declared.started = true;
    return STATUS_SUCCESS;
}

// Clearing started also lets the capability setters work again. The declared values and their set
// flags are kept, and stopping an adapter that is not started changes nothing.
VOID NetAdapterStop(NETADAPTER Adapter) {
    auto* a = LookupAdapter(Adapter, "NetAdapterStop");
    if (a != nullptr)
        a->declared.started = false;
}

WDFDEVICE NetAdapterGetParentDevice(NETADAPTER Adapter) {
    auto* a = LookupAdapter(Adapter, "NetAdapterGetParentDevice");
    return a != nullptr ? a->device->As<WDFDEVICE>() : nullptr;
}

namespace {

// A null record and a wrong Size are reported alike. Size is how these structures carry their
// version, so a mismatch means the fields cannot be trusted to line up.
template <class T> bool SizeOk(const T* caps, const char* api) {
    if (caps == nullptr || caps->Size != sizeof(T)) {
        model::Violation("NetAdapterCx: capabilities of the wrong size", api);
        return false;
    }
    return true;
}

// Capabilities are declared between creation and start.
model::netadapter::Adapter* Declaring(NETADAPTER adapter, const char* api) {
    // Null means either a bad handle or a started adapter, both already reported, so the setters
    // simply return.
    auto* a = LookupAdapter(adapter, api);
    if (a != nullptr && a->declared.started) {
        model::Violation("NetAdapterCx: capabilities set on a started adapter", api);
        return nullptr;
    }
    return a;
}

} // namespace

namespace {

// Keeps one declared capability record of a not yet started adapter.
template <class T>
void Declare(NETADAPTER adapter, const T* caps, const char* api, T Declared::*field, bool Declared::*set) {
    // The two member pointers choose the record and its flag within Declared, which lets one body
    // serve several setters. The record is copied; a refused call leaves the earlier value, and a
    // repeated one replaces it.
    auto* a = Declaring(adapter, api);
    if (a != nullptr && SizeOk(caps, api)) {
        a->declared.*field = *caps;
        a->declared.*set = true;
    }
}

} // namespace

VOID NetAdapterSetLinkLayerCapabilities(NETADAPTER Adapter, const NET_ADAPTER_LINK_LAYER_CAPABILITIES* Caps) {
    Declare(Adapter, Caps, "NetAdapterSetLinkLayerCapabilities", &Declared::linkLayer,
            &Declared::linkLayerSet);
}

VOID NetAdapterSetLinkLayerMtuSize(NETADAPTER Adapter, ULONG MtuSize) {
    auto* a = Declaring(Adapter, "NetAdapterSetLinkLayerMtuSize");
    if (a != nullptr)
        a->declared.mtu = MtuSize;
}

VOID NetAdapterWakeSetBitmapCapabilities(NETADAPTER Adapter,
                                         const NET_ADAPTER_WAKE_BITMAP_CAPABILITIES* Caps) {
    Declare(Adapter, Caps, "NetAdapterWakeSetBitmapCapabilities", &Declared::bitmap, &Declared::bitmapSet);
}

VOID NetAdapterWakeSetPacketFilterCapabilities(NETADAPTER Adapter,
                                               const NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES* Caps) {
    Declare(Adapter, Caps, "NetAdapterWakeSetPacketFilterCapabilities", &Declared::packetFilter,
            &Declared::packetFilterSet);
}

VOID NetAdapterWakeSetMediaChangeCapabilities(NETADAPTER Adapter,
                                              const NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES* Caps) {
    Declare(Adapter, Caps, "NetAdapterWakeSetMediaChangeCapabilities", &Declared::mediaChange,
            &Declared::mediaChangeSet);
}

// Both records are checked before tx and rx are stored, and datapathSet comes last, so a refused
// call never marks the datapath as declared.
VOID NetAdapterSetDataPathCapabilities(NETADAPTER Adapter, const NET_ADAPTER_TX_CAPABILITIES* TxCapabilities,
                                       const NET_ADAPTER_RX_CAPABILITIES* RxCapabilities) {
    constexpr const char* api = "NetAdapterSetDataPathCapabilities";
    auto* a = Declaring(Adapter, api);
    if (a == nullptr || !SizeOk(TxCapabilities, api) || !SizeOk(RxCapabilities, api))
        return;
    const NET_ADAPTER_TX_CAPABILITIES& tx = *TxCapabilities;
    const NET_ADAPTER_RX_CAPABILITIES& rx = *RxCapabilities;
    // The DMA record matters only with this mapping mode. SizeOk also catches a null pointer, and
    // the enabler must be a live DmaEnabler handle. The contents are copied because the pointer in
    // tx is dropped below.
    if (tx.MappingRequirement == NetMemoryMappingRequirementDmaMap) {
        if (!SizeOk(tx.DmaCapabilities, api))
            return;
        if (fx::Lookup(tx.DmaCapabilities->DmaEnabler, fx::Kind::DmaEnabler, api) == nullptr)
            return;
        a->declared.txDma = *tx.DmaCapabilities;
    }
    // Zero is refused for each limit listed. The backfill may be 0 but must not exceed 1023, so
    // 1023 passes and 1024 does not.
    if (tx.MaximumNumberOfFragments == 0 || tx.MaximumTotalSize == 0 || tx.MaximumNumberOfQueues == 0 ||
        tx.PayloadBackfill > 1023 || rx.MaximumFrameSize == 0 || rx.MaximumNumberOfQueues == 0) {
        model::Violation("NetAdapterCx: datapath capabilities out of range", api);
        return;
    }
    // In this mode the buffers belong to the driver, and the callback is how it gets them back.
    if (rx.AllocationMode == NetRxFragmentBufferAllocationModeDriver &&
        rx.EvtAdapterReturnRxBuffer == nullptr) {
        model::Violation("NetAdapterCx: driver-managed receive buffers without a return callback", api);
        return;
    }
    a->declared.tx = tx;
    a->declared.tx.DmaCapabilities = nullptr; // the caller's record is not kept
    a->declared.rx = rx;
    a->declared.rx.DmaCapabilities = nullptr;
    a->declared.datapathSet = true;
}

// A null init gives 0, which is also a valid default for queueId, so the result cannot signal an
// error.
ULONG NetTxQueueInitGetQueueId(NETTXQUEUE_INIT* TxQueueInit) {
    return TxQueueInit != nullptr ? TxQueueInit->queueId : 0;
}

ULONG NetRxQueueInitGetQueueId(NETRXQUEUE_INIT* RxQueueInit) {
    return RxQueueInit != nullptr ? RxQueueInit->queueId : 0;
}

// The direction is already fixed in the Queue inside the init; this function adds only the API
// name used in reports.
NTSTATUS NetTxQueueCreate(NETTXQUEUE_INIT* TxQueueInit, PWDF_OBJECT_ATTRIBUTES TxQueueAttributes,
                          const NET_PACKET_QUEUE_CONFIG* Configuration, NETPACKETQUEUE* TxQueue) {
    return CreateQueue(TxQueueInit, TxQueueAttributes, Configuration, TxQueue, "NetTxQueueCreate");
}

NTSTATUS NetRxQueueCreate(NETRXQUEUE_INIT* RxQueueInit, PWDF_OBJECT_ATTRIBUTES RxQueueAttributes,
                          const NET_PACKET_QUEUE_CONFIG* Configuration, NETPACKETQUEUE* RxQueue) {
    return CreateQueue(RxQueueInit, RxQueueAttributes, Configuration, RxQueue, "NetRxQueueCreate");
}

// The pointer leads into the Queue itself, not to a copy. Its ring pointers are cleared when the
// queue's rings are freed, so it must not be used after the queue object is released.
const NET_RING_COLLECTION* NetTxQueueGetRingCollection(NETPACKETQUEUE TxQueue) {
    Queue* q = LookupQueue(TxQueue, true, "NetTxQueueGetRingCollection");
    return q != nullptr ? &q->collection : nullptr;
}

const NET_RING_COLLECTION* NetRxQueueGetRingCollection(NETPACKETQUEUE RxQueue) {
    Queue* q = LookupQueue(RxQueue, false, "NetRxQueueGetRingCollection");
    return q != nullptr ? &q->collection : nullptr;
}

// LookupQueue may return null for a bad handle or a receive queue; GetExtension then still clears
// Extension, so the client reads it as not enabled.
VOID NetTxQueueGetExtension(NETPACKETQUEUE TxQueue, const NET_EXTENSION_QUERY* Query,
                            NET_EXTENSION* Extension) {
    GetExtension(LookupQueue(TxQueue, true, "NetTxQueueGetExtension"), Query, Extension);
}

VOID NetRxQueueGetExtension(NETPACKETQUEUE RxQueue, const NET_EXTENSION_QUERY* Query,
                            NET_EXTENSION* Extension) {
    GetExtension(LookupQueue(RxQueue, false, "NetRxQueueGetExtension"), Query, Extension);
}

namespace {
// A notification is the driver's answer to one enable: once it came, or once the OS's disabling call
// returned, another is a fault.
void Notified(Queue* q, const char* api) {
    // The failed lookup has already been reported.
    if (q == nullptr)
        return;
    {
        auto lk = model::Lock();
        // Testing and clearing armed under one lock makes the enable count once: of two
        // notifications racing for it, the first wakes the queue and the second falls through to
        // the violation.
        if (q->armed) {
            q->armed = false;
            q->woken = true;
            q->notifications.fetch_add(1, std::memory_order_relaxed);
            model::Notify(lk);
            return;
        }
    }
    // Reached only after the inner scope has released the lock, so the report is made without
    // holding it.
    model::Violation("NetAdapterCx: notified while notification is disabled",
                     std::string(api) + " on the " + (q->tx ? "TX" : "RX") + " queue");
}
} // namespace

// The IRQL check comes before the lookup. If it fails the notification is dropped and armed stays
// set, so the queue is not woken by this call.
VOID NetTxQueueNotifyMoreCompletedPacketsAvailable(NETPACKETQUEUE TxQueue) {
    if (fx::CheckIrql(DISPATCH_LEVEL, "NetTxQueueNotifyMoreCompletedPacketsAvailable"))
        Notified(LookupQueue(TxQueue, true, "NetTxQueueNotifyMoreCompletedPacketsAvailable"),
                 "NetTxQueueNotifyMoreCompletedPacketsAvailable");
}

VOID NetRxQueueNotifyMoreReceivedPacketsAvailable(NETPACKETQUEUE RxQueue) {
    if (fx::CheckIrql(DISPATCH_LEVEL, "NetRxQueueNotifyMoreReceivedPacketsAvailable"))
        Notified(LookupQueue(RxQueue, false, "NetRxQueueNotifyMoreReceivedPacketsAvailable"),
                 "NetRxQueueNotifyMoreReceivedPacketsAvailable");
}
