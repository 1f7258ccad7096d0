// The KMDF model's object core: every framework object is an fx::Object in a parent/child tree. A handle is
// the object's address; the registry knows which addresses are live objects.
//
// Locking: TreeMu (a leaf lock: nothing else is taken while it is held) guards the registry, the tree, the
// reference counts, the object states and the context lists. Callback and dispatcher state (queued calls,
// lock owners, timer arming) lives under the scheduler lock, model::Lock(). No callback ever runs under
// either lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kernel/processors.h"
#include "kernel/vclock.h"
#include "wdf.h"

namespace fx {

enum class Kind : uint8_t {
    Driver,
    Device,
    Queue,
    Timer,
    WorkItem,
    Dpc,
    SpinLock,
    WaitLock,
    Memory,
    DmaEnabler,
    CommonBuffer,
    Interrupt,
    ResList,
    // Class-extension objects (NetAdapterCx).
    NetAdapter,
    NetPacketQueue,
    Request,
    IoTarget,
    FileObject,
    ChildList,
    Key,
};
const char* KindName(Kind k);

// Lifecycle: Live -> Deleting (marked, teardown pending) -> Disposing (children, rundown and cleanup running)
// -> Disposed (only references keep it) -> destroyed (gone from the registry).
enum class State : uint8_t { Live, Deleting, Disposing, Disposed };

struct Context {
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = nullptr; // null: callbacks only
    void* data = nullptr;
    bool ownBlock = false; // data is its own pool block (else it lies in the object's block)
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
};

class Driver;
class Device;
class Request;
struct DeviceIo; // fx_io.h
struct InitIo;

// A mutex of the model's own (wait locks, passive callback locks, interrupt locks): ownership under the
// scheduler lock, waiting through model::Wait. Returns false on time-out.
class ModelMutex {
public:
    ModelMutex() = default;
    ModelMutex(const ModelMutex&) = delete;
    ModelMutex& operator=(const ModelMutex&) = delete;
    ~ModelMutex();
    bool Acquire(const char* what, model::Ticks deadline = model::kForever);
    void Release(const char* what);
    bool OwnedByCaller() const;

private:
    const void* owner_ = nullptr; // the holder thread's identity
};

// A callback lock: a spin lock (callbacks at DISPATCH_LEVEL) or a passive mutex (callbacks at PASSIVE_LEVEL).
class SyncLock {
public:
    explicit SyncLock(bool passive);
    bool Passive() const { return passive_; }
    void Acquire();
    void Release();

private:
    bool passive_;
    KSPIN_LOCK spin_ = 0;
    KIRQL oldIrql_ = 0;
    ModelMutex mutex_; // passive kind
};

class Object {
public:
    Object(Kind kind, Driver* driver);
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    WDFOBJECT Handle() { return reinterpret_cast<WDFOBJECT>(this); }
    template <class H> H As() { return reinterpret_cast<H>(this); }

    // Teardown steps. Rundown stops the object's callbacks and waits for running ones (at PASSIVE_LEVEL for
    // objects whose PassiveDispose() is true); Release frees what the object owns when it is destroyed.
    virtual bool PassiveDispose() const { return false; }
    virtual void Rundown() {}
    virtual void Release() {}
    // The lock this object gives the callbacks serialised with it (devices and queues with a scope).
    virtual SyncLock* CallbackLock() { return nullptr; }
    // Objects the driver may not delete itself.
    virtual bool FrameworkOwned() const { return false; }

    Kind kind;
    Driver* driver;
    Object* parent = nullptr;
    std::vector<Object*> children; // creation order
    long refs = 1;                 // creation reference + WdfObjectReference + one per child
    bool creationDropped = false;  // disposed and its creation reference gone
    State state = State::Live;
    bool passiveLevel = false;                                     // effective execution level is passive
    WDF_SYNCHRONIZATION_SCOPE scope = WdfSynchronizationScopeNone; // effective
    std::vector<Context> contexts;
    void* block = nullptr; // the object's pool block (charged to the driver's tag)
};

// ---- Core (fx_object.cpp) ----

model::QuietSharedMutex& TreeMu();

// Validates a handle: a live object of the expected kind. A bad handle is a violation (null is returned).
Object* Lookup(WDFOBJECT handle, Kind kind, const char* api);
Object* LookupAny(WDFOBJECT handle, const char* api);
template <class T> T* LookupAs(WDFOBJECT handle, Kind kind, const char* api) {
    return static_cast<T*>(Lookup(handle, kind, api));
}

// Checks the caller's IRQL against the API's maximum; a violation names the API.
bool CheckIrql(KIRQL max, const char* api);

// Validates the attributes' size and levels. Null attributes are fine.
NTSTATUS ValidateAttributes(const WDF_OBJECT_ATTRIBUTES* attrs, const char* api);

// The execution level and synchronisation scope an object gets from its attributes and parent.
bool InheritsPassive(const WDF_OBJECT_ATTRIBUTES* attrs, const Object* parent);
WDF_SYNCHRONIZATION_SCOPE InheritsScope(const WDF_OBJECT_ATTRIBUTES* attrs, const Object* parent);

// Allocates the object's pool block and creation context, applies the attributes (callbacks, execution level
// inherited from the parent), links it under `parent` and registers it. On failure the object is deleted and
// the status returned.
NTSTATUS Attach(Object* obj, Object* parent, const WDF_OBJECT_ATTRIBUTES* attrs, const char* api);

// The parent named by the attributes, or `fallback` when they name none; a bad handle gives null.
Object* ParentFrom(const WDF_OBJECT_ATTRIBUTES* attrs, Object* fallback, const char* api);

// Validates the attributes and attaches the object under their parent, or under its driver when they name
// none (locks and memory objects). On failure the object is deleted.
NTSTATUS AttachDefaultParent(Object* obj, const WDF_OBJECT_ATTRIBUTES* attrs, const char* api);

// Starts deleting the object and its children (the framework's own deletions and WdfObjectDelete).
void Delete(Object* obj);
// Deletes now on the calling thread (PASSIVE_LEVEL, outside the object's callbacks).
void DeleteNow(Object* obj);
// Waits until the teardowns deferred to the framework's worker (deletions from callbacks) are done.
void FlushDeferred();
void Reference(Object* obj);
void Dereference(Object* obj);

// The driver whose objects are created without a parent.
Driver* CurrentDriver();
void SetCurrentDriver(Driver* d);
// The driver of a parentless object; none yet is a violation.
Driver* DriverForCreate(const char* api);
size_t LiveObjects();
// Objects of a driver still in the registry, one line per kind ("2 Timer"); empty when none.
std::string ObjectsOf(const Driver* driver);

// ---- Callbacks ----

// Marks that a callback of `obj` runs on this thread (nesting allowed).
class CallbackScope {
public:
    explicit CallbackScope(Object* obj);
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
};
bool InCallbackOf(const Object* obj);
// True when a callback of `root` or of one of its descendants runs on this thread.
bool InCallbackWithin(const Object* root);

// After a driver callback: the IRQL must be the one it was called at; a violation restores it.
void CheckIrqlRestored(KIRQL expected, const char* callback);

// Runs a driver callback at the current IRQL, under `lock` when given, with the IRQL checked on return.
template <class F> void RunCallback(Object* obj, SyncLock* lock, const char* what, F&& fn) {
    CallbackScope scope(obj);
    KIRQL level = model::CurrentIrql();
    if (lock != nullptr)
        lock->Acquire();
    KIRQL inner = model::CurrentIrql();
    fn();
    CheckIrqlRestored(inner, what);
    if (lock != nullptr)
        lock->Release();
    CheckIrqlRestored(level, what);
}

// The lock automatic serialisation takes for a child of `parent`: the parent device's or queue's.
SyncLock* SerializationLockOf(Object* parent);

// Converts a KMDF/kernel due time (negative relative, positive absolute system time, 100 ns) to the clock.
model::Ticks DeadlineFrom(LONGLONG due);

// ---- Objects with their own record ----

class Driver : public Object {
public:
    Driver();
    bool FrameworkOwned() const override { return true; }
    WDF_DRIVER_CONFIG config{};
    PDRIVER_OBJECT wdm = nullptr;
    ULONG tag = 0;
    std::map<std::pair<uint32_t, int>, size_t> poolAtLoad; // outstanding allocations by tag and kind
};

// What device add configured on the init beyond the PnP callbacks (recorded for the class-extension models
// and tests; the child list's and file objects' own behaviour lives with their models).
struct InitConfig {
    bool childListSet = false;
    WDF_CHILD_LIST_CONFIG childList{};
    bool childListAttributes = false;
    bool fileObjectSet = false;
    WDF_FILEOBJECT_CONFIG fileObject{};
    WDF_EXECUTION_LEVEL fileExecutionLevel = WdfExecutionLevelInvalid;
    WDF_SYNCHRONIZATION_SCOPE fileSyncScope = WdfSynchronizationScopeInvalid;
    std::u16string driverKey;
    bool canWakeFromS0 = true;
    std::u16string stackSecurity; // the device's Security property (SDDL), empty when none
};

// The device's power configuration as the driver last set it.
struct PowerConfig {
    bool capsSet = false;
    WDF_DEVICE_POWER_CAPABILITIES caps{};
    std::vector<WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS> idleAssignments; // every call, in order
    std::vector<uint8_t> idleIrqls;
    std::vector<NTSTATUS> idleResults;
    bool idleSet = false; // the last assignment succeeded
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle{};
    bool wakeSet = false;
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake{};
    bool canWakeFromS0 = true; // the bus says the device can signal wake while the system runs
    std::vector<WDF_DEVICE_FAILED_ACTION> failed;
    bool armedS0 = false;
    bool armedSx = false;
    model::Ticks d0Since = 0;
    // When the device last became idle: D0 entry, an idle policy assigned anew, or a request of a
    // power-managed queue arriving or leaving (the last one to leave is when the device went idle).
    model::Ticks idleSince = 0;
};

class Device : public Object {
public:
    explicit Device(Driver* d);
    ~Device() override;
    bool FrameworkOwned() const override { return true; }
    bool PassiveDispose() const override { return true; }
    SyncLock* CallbackLock() override {
        return scope == WdfSynchronizationScopeDevice ? ownLock.get() : nullptr;
    }
    void Rundown() override; // fx_file.cpp: the I/O side goes

    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    std::unique_ptr<SyncLock> ownLock; // the device-level lock (synchronisation scope device)
    ULONG alignment = 0;
    std::map<const void*, std::shared_ptr<void>> extensions;
    std::vector<std::function<void()>> removalHooks; // class extensions' (under the scheduler lock)
    // PnP state, driven by the PnP entry points on one thread.
    Object* rawList = nullptr;
    Object* translatedList = nullptr;
    bool resourcesAssigned = false; // prepare hardware ran; release hardware is due
    bool inD0 = false;
    bool surpriseRemoved = false; // under the scheduler lock
    bool selfManagedIoStarted = false;
    POWER_ACTION systemAction = PowerActionNone; // of the power transition in progress
    std::shared_ptr<DeviceIo> io;                // queues' dispatching, targets, files, interfaces, children
    // Power policy and configuration (fx_pnp_power.cpp).
    WDF_POWER_POLICY_EVENT_CALLBACKS powerPolicy{};
    PowerConfig power;
    InitConfig config;
    std::u16string driverKey;     // the PnP driver key of the device's instance
    std::u16string stackSecurity; // the security every device object of its stack takes (empty: everyone)
};

class Queue : public Object {
public:
    explicit Queue(Driver* d) : Object(Kind::Queue, d) {}
    bool PassiveDispose() const override { return true; }
    SyncLock* CallbackLock() override { return lock; }

    WDF_IO_QUEUE_CONFIG config{};
    Device* device = nullptr;
    std::unique_ptr<SyncLock> ownLock; // synchronisation scope queue
    SyncLock* lock = nullptr;          // own or the device's
    void Rundown() override;           // fx_queue.cpp
    // Requests (fx_queue.cpp), under the scheduler lock.
    std::vector<Request*> pending; // waiting to be presented or retrieved, in arrival order
    std::vector<Request*> owned;   // presented or retrieved, not yet completed, forwarded or requeued
    bool accepting = true;         // new requests are queued (else completed with STATUS_CANCELLED)
    bool dispatching = true;       // started (else held)
    bool powerManaged = true;
    bool listed = false; // in the device's queue list: its creation is complete
    int presenting = 0;  // threads in the queue's presentation loop (its callbacks may still run)
    std::vector<std::pair<PFN_WDF_IO_QUEUE_STATE, WDFCONTEXT>> whenIdle; // stop and purge completions
    model::DeferredCall pumpCall; // presents at PASSIVE_LEVEL for a passive queue reached at DISPATCH_LEVEL
};

// ---- Interrupts and DMA at PnP time (fx_interrupt.cpp, fx_dma.cpp) ----

NTSTATUS AssignInterruptResources(Device* dev);
NTSTATUS ConnectInterrupts(Device* dev);
void DisconnectInterrupts(Device* dev);
void DeleteInterruptsFromPrepare(Device* dev);
NTSTATUS EnableDmaEnablers(Device* dev);
void DisableDmaEnablers(Device* dev);
std::vector<Object*> ChildrenOfKind(Object* parent, Kind kind);

// Resource lists handed to prepare and release hardware.
Object* NewResList(Device* dev, const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& resources);
const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& ResListEntries(Object* list);

} // namespace fx

// The framework's device-init record: what device add configures before WdfDeviceCreate.
struct WDFDEVICE_INIT {
    fx::Driver* driver = nullptr;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    WDF_POWER_POLICY_EVENT_CALLBACKS powerPolicy{};
    fx::InitConfig config;
    std::map<const void*, std::shared_ptr<void>> extensions;
    fx::Device* created = nullptr;
    std::shared_ptr<fx::InitIo> io; // file objects, child list, PDO identity, the device below (fx_io.h)
};
