// The driver, its device and I/O queues, resource lists, and the PnP entry points of the model's interface.
#include <map>
#include <new>

#include "kernel/kernel_model.h"
#include "wdf/fx_internal.h"
#include "wdf/fx_io.h"
#include "wdf/wdf_model.h"

namespace fx {

namespace {

constexpr ULONG kDefaultDriverTag = model::PoolTag("FxDr");

// Maps each WDM driver object to its framework driver. The map is allocated once and not freed, so
// it stays usable while other statics are being destroyed at exit.
std::map<PDRIVER_OBJECT, Driver*>& DriverObjects() { // under the scheduler lock
    static auto* m = new std::map<PDRIVER_OBJECT, Driver*>;
    return *m;
}

class ResList : public Object {
public:
    explicit ResList(Driver* d) : Object(Kind::ResList, d) {}
    bool FrameworkOwned() const override { return true; }
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> entries;
};

} // namespace

// The base gets a null driver because none exists yet; the constructor then points the field at
// the object itself, so code that reads an object's driver field also works on a driver.
Driver::Driver() : Object(Kind::Driver, nullptr) {
    driver = this;
}

Device::Device(Driver* d) : Object(Kind::Device, d) {}
Device::~Device() = default;

// Copies the descriptors into a new list attached under the device. Returns null when Attach
// fails, so the caller must test the result; PrepareHardware does so for its two lists together.
Object* NewResList(Device* dev, const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& resources) {
    auto* list = new ResList(dev->driver);
    list->entries = resources;
    if (!NT_SUCCESS(Attach(list, dev, nullptr, "resource list")))
        return nullptr;
    return list;
}

// The cast is unchecked, so the caller must already know that the object is a resource list. The
// WDF getters establish this with a Lookup for that kind. The reference lasts as long as the list.
const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& ResListEntries(Object* list) {
    return static_cast<ResList*>(list)->entries;
}

// Takes a snapshot under the scheduler lock, so a caller can run driver callbacks on the results
// after the lock is dropped. The order is that of the parent's child list; children no longer live
// are left out.
std::vector<Object*> ChildrenOfKind(Object* parent, Kind kind) {
    std::vector<Object*> out;
    auto lk = model::Lock();
    for (Object* c : parent->children)
        if (c->kind == kind && c->state == State::Live)
            out.push_back(c);
    return out;
}

} // namespace fx

using namespace fx;

// ---- Driver ----

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver) {
    (void)RegistryPath;
    // The checks run before anything is allocated, so a rejected call leaves neither an object nor
    // a map entry behind.
    if (!CheckIrql(PASSIVE_LEVEL, "WdfDriverCreate"))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (DriverObject == nullptr || DriverConfig == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG))
        return STATUS_INFO_LENGTH_MISMATCH;
    NTSTATUS st = ValidateAttributes(DriverAttributes, "WdfDriverCreate");
    if (!NT_SUCCESS(st))
        return st;
    // The driver is the root of its object tree, and is attached below with no parent, so
    // attributes that name one are refused.
    if (DriverAttributes != nullptr && DriverAttributes->ParentObject != nullptr)
        return STATUS_INVALID_PARAMETER;
    {
        auto lk = model::Lock();
        // One driver object can hold one framework driver. A second call with the same object
        // fails until UnloadDriver or FreeDriverObject erases the entry.
        if (DriverObjects().count(DriverObject) != 0)
            return STATUS_INVALID_DEVICE_STATE;
    }
    // The qualified name is needed because the parameter called Driver hides the type.
    auto* drv = new fx::Driver;
    drv->config = *DriverConfig;
    drv->wdm = DriverObject;
    // A zero tag in the config selects the default one. Common buffers are later allocated under
    // this tag, and so show up under it in the pool report.
    drv->tag = DriverConfig->DriverPoolTag != 0 ? DriverConfig->DriverPoolTag : kDefaultDriverTag;
    // Records how many allocations each tag and memory kind already has, as the baseline that
    // UnloadDriver subtracts. Without it, pool that was outstanding before the load would be
    // blamed on this driver.
    for (const model::PoolUsage& u : model::PoolOutstanding())
        drv->poolAtLoad[{u.tag, static_cast<int>(u.kind)}] = u.count;
    st = Attach(drv, nullptr, DriverAttributes, "WdfDriverCreate");
    if (!NT_SUCCESS(st))
        return st;
    {
        auto lk = model::Lock();
        // Registered only after Attach has succeeded, so a failed create leaves the driver object
        // free for another try.
        DriverObjects()[DriverObject] = drv;
    }
    SetCurrentDriver(drv);
    if (Driver != nullptr)
        *Driver = drv->As<WDFDRIVER>();
    return STATUS_SUCCESS;
}

// ---- Device ----

VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
    // The function returns no status, so bad arguments are reported as violations and the
    // callbacks set earlier stay as they were.
    if (DeviceInit == nullptr || PnpPowerEventCallbacks == nullptr) {
        model::Violation("KMDF: bad parameter",
                         "WdfDeviceInitSetPnpPowerEventCallbacks with a null argument");
        return;
    }
    if (PnpPowerEventCallbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)) {
        model::Violation("KMDF: bad parameter", "WDF_PNPPOWER_EVENT_CALLBACKS of the wrong size");
        return;
    }
    // The whole table is copied, so a second call replaces the first one entirely instead of
    // merging with it. WdfDeviceCreate copies it again into the device, so a change made after
    // that has no effect on the device.
    DeviceInit->pnp = *PnpPowerEventCallbacks;
}

// Turns the init structure into a device: copies its settings, attaches the device under the
// driver, then sets up its lock, I/O state and child list. The handle is written and the caller's
// init pointer cleared only on full success; on failure the caller still holds the init.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                         WDFDEVICE* Device) {
    if (!CheckIrql(PASSIVE_LEVEL, "WdfDeviceCreate"))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (DeviceInit == nullptr || *DeviceInit == nullptr || Device == nullptr)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS st = ValidateAttributes(DeviceAttributes, "WdfDeviceCreate");
    if (!NT_SUCCESS(st))
        return st;
    if (DeviceAttributes != nullptr && DeviceAttributes->ParentObject != nullptr)
        return STATUS_INVALID_PARAMETER;
    // Kept in a local because the caller's pointer is set to null at the end, while the structure
    // itself is still needed.
    PWDFDEVICE_INIT init = *DeviceInit;
    auto* dev = new fx::Device(init->driver);
    dev->pnp = init->pnp;
    dev->powerPolicy = init->powerPolicy;
    dev->config = init->config;
    if (init->io != nullptr) {
        // Kept as device add configured them, for tests to read.
        dev->config.childListSet = init->io->childListSet;
        dev->config.childList = init->io->childList;
        dev->config.childListAttributes = init->io->childAttrsSet;
        dev->config.fileObjectSet = init->io->fileConfigSet;
        dev->config.fileObject = init->io->fileConfig;
        if (init->io->fileAttrsSet) {
            dev->config.fileExecutionLevel = init->io->fileAttrs.ExecutionLevel;
            dev->config.fileSyncScope = init->io->fileAttrs.SynchronizationScope;
        }
    }
    dev->driverKey = init->config.driverKey;
    dev->stackSecurity = init->config.stackSecurity;
    // Extensions stored on the init with SetInitExtension reach the device through this copy, and
    // DeviceExtension finds them under the same keys. One added to the init after this point does
    // not reach the device.
    dev->extensions = init->extensions;
    st = Attach(dev, init->driver, DeviceAttributes, "WdfDeviceCreate");
    if (!NT_SUCCESS(st))
        return st;
    // Created after Attach, which was handed the attributes, since the kind of lock depends on the
    // device's passive-level setting. Queues with device scope borrow this lock, so it must exist
    // before the driver can create a queue.
    dev->ownLock = std::make_unique<SyncLock>(dev->passiveLevel);
    IoDeviceCreated(dev, init);
    st = ChildListCreated(dev, init);
    if (!NT_SUCCESS(st)) {
        // The device is already attached by now, so it has to be taken down through DeleteNow and
        // not with a plain delete.
        DeleteNow(dev);
        return st;
    }
    // This is how AddDevice learns of the new device: the driver's own pointer is cleared just
    // below, but the structure it pointed to belongs to AddDevice, which reads this field after
    // the callback.
    init->created = dev;
    *DeviceInit = nullptr;
    *Device = dev->As<WDFDEVICE>();
    return STATUS_SUCCESS;
}

POWER_ACTION WdfDeviceGetSystemPowerAction(WDFDEVICE Device) {
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDeviceGetSystemPowerAction");
    if (dev == nullptr)
        return PowerActionNone;
    // The lock pairs with the one in SetSystemPowerAction, which may change the value from another
    // thread.
    auto lk = model::Lock();
    return dev->systemAction;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device) {
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDeviceGetDriver");
    return dev != nullptr ? dev->driver->As<WDFDRIVER>() : nullptr;
}

VOID WdfDeviceSetAlignmentRequirement(WDFDEVICE Device, ULONG AlignmentRequirement) {
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDeviceSetAlignmentRequirement");
    if (dev != nullptr)
        dev->alignment = AlignmentRequirement;
}

ULONG WdfDeviceGetAlignmentRequirement(WDFDEVICE Device) {
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDeviceGetAlignmentRequirement");
    return dev != nullptr ? dev->alignment : 0;
}

// ---- Queues ----

NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                          PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfIoQueueCreate"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfIoQueueCreate");
    if (dev == nullptr)
        return STATUS_INVALID_HANDLE;
    if (Config == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (Config->Size != sizeof(WDF_IO_QUEUE_CONFIG))
        return STATUS_INFO_LENGTH_MISMATCH;
    // Both bounds are excluded: they mark the ends of the enumeration and are not dispatch types.
    if (Config->DispatchType <= WdfIoQueueDispatchInvalid || Config->DispatchType >= WdfIoQueueDispatchMax)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS st = ValidateAttributes(QueueAttributes, "WdfIoQueueCreate");
    if (!NT_SUCCESS(st))
        return st;
    // A parent may be left out or be the device itself. Either way the queue is attached under the
    // device, which the borrowed lock below relies on.
    if (QueueAttributes != nullptr && QueueAttributes->ParentObject != nullptr &&
        QueueAttributes->ParentObject != Device)
        return STATUS_INVALID_PARAMETER;
    // With device scope the queue's callbacks take the device's lock: at the device's level only.
    if (InheritsScope(QueueAttributes, dev) == WdfSynchronizationScopeDevice &&
        InheritsPassive(QueueAttributes, dev) != dev->passiveLevel)
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* q = new fx::Queue(dev->driver);
    q->config = *Config;
    q->device = dev;
    st = Attach(q, dev, QueueAttributes, "WdfIoQueueCreate");
    if (!NT_SUCCESS(st))
        return st;
    // Picks the lock that serialises the queue's callbacks. Queue scope gets a lock of its own,
    // made for the queue's level; device scope shares the device's, so callbacks of all such
    // queues exclude one another. With any other scope no lock is set here. The scope is read from
    // the queue after Attach, not from the raw attributes.
    if (q->scope == WdfSynchronizationScopeQueue) {
        q->ownLock = std::make_unique<SyncLock>(q->passiveLevel);
        q->lock = q->ownLock.get();
    } else if (q->scope == WdfSynchronizationScopeDevice) {
        // A borrowed pointer: the device keeps ownership, and the queue must not outlive it.
        q->lock = dev->ownLock.get();
    }
    st = QueueCreated(q);
    if (!NT_SUCCESS(st)) {
        // Attach has succeeded, so the queue is removed through DeleteNow, and the caller's handle
        // is left unwritten.
        DeleteNow(q);
        return st;
    }
    if (Queue != nullptr)
        *Queue = q->As<WDFQUEUE>();
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) {
    auto* q = LookupAs<fx::Queue>(Queue, Kind::Queue, "WdfIoQueueGetDevice");
    return q != nullptr ? q->device->As<WDFDEVICE>() : nullptr;
}

// ---- Resource lists ----

ULONG WdfCmResourceListGetCount(WDFCMRESLIST List) {
    Object* list = Lookup(List, Kind::ResList, "WdfCmResourceListGetCount");
    return list != nullptr ? static_cast<ULONG>(ResListEntries(list).size()) : 0;
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index) {
    Object* list = Lookup(List, Kind::ResList, "WdfCmResourceListGetDescriptor");
    if (list == nullptr)
        return nullptr;
    // The WDF signature returns a non-const pointer, hence the cast. The pointer leads straight
    // into the list's storage, so it is valid only until ReleaseHardware deletes the list.
    auto& entries = const_cast<std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>&>(ResListEntries(list));
    // An index past the end gives null, so a driver can walk the list until it gets null. With 3
    // entries, indexes 0 to 2 return a descriptor and 3 returns null.
    return Index < entries.size() ? &entries[Index] : nullptr;
}

// ---- The model's PnP entry points ----

namespace model::wdf {

namespace {

// Common entry check for the PnP calls: the right IRQL and a valid device handle. Both failures
// come back as null, so callers that return a status report STATUS_INVALID_HANDLE for either.
fx::Device* DeviceFrom(WDFDEVICE device, const char* api) {
    if (!CheckIrql(PASSIVE_LEVEL, api))
        return nullptr;
    return LookupAs<fx::Device>(device, Kind::Device, api);
}

// A PnP or power callback: PASSIVE_LEVEL, not serialised with the device's other callbacks.
template <class F> NTSTATUS Pnp(fx::Device* dev, const char* what, F&& fn) {
    NTSTATUS st = STATUS_SUCCESS;
    RunCallback(dev, nullptr, what, [&] { st = fn(); });
    return st;
}

// The power-down half shared by D0Exit and by a D0Entry that fails late. It undoes power-up in
// reverse: DMA, interrupts, the device's own exit callback, then the local target. Callback
// results are dropped, because a power-down has to run to its end.
void ExitSteps(fx::Device* dev, WDF_POWER_DEVICE_STATE target, bool interruptsConnected) {
    DisableDmaEnablers(dev);
    if (dev->pnp.EvtDeviceD0ExitPreInterruptsDisabled != nullptr)
        Pnp(dev, "EvtDeviceD0ExitPreInterruptsDisabled",
            [&] { return dev->pnp.EvtDeviceD0ExitPreInterruptsDisabled(dev->As<WDFDEVICE>(), target); });
    // False when ConnectInterrupts itself failed, as there is then nothing for this step to
    // disconnect.
    if (interruptsConnected)
        DisconnectInterrupts(dev);
    if (dev->pnp.EvtDeviceD0Exit != nullptr)
        Pnp(dev, "EvtDeviceD0Exit", [&] { return dev->pnp.EvtDeviceD0Exit(dev->As<WDFDEVICE>(), target); });
    LocalTargetStop(dev);
}

} // namespace

PDRIVER_OBJECT NewDriverObject() {
    // The image never looks inside; the storage only gives the driver object an identity.
    return reinterpret_cast<PDRIVER_OBJECT>(new (std::align_val_t(16)) unsigned char[256]());
}

void FreeDriverObject(PDRIVER_OBJECT driverObject) {
    {
        // The entry goes before the storage does. A later allocation could reuse the address, and
        // a stale entry would make WdfDriverCreate refuse the new driver object.
        auto lk = Lock();
        DriverObjects().erase(driverObject);
    }
    // Storage that came from an aligned new must be released by the aligned delete with the same
    // alignment.
    operator delete[](reinterpret_cast<unsigned char*>(driverObject), std::align_val_t(16));
}

WDFDRIVER DriverOf(PDRIVER_OBJECT driverObject) {
    auto lk = Lock();
    auto it = DriverObjects().find(driverObject);
    return it != DriverObjects().end() ? it->second->As<WDFDRIVER>() : nullptr;
}

// Runs the driver's device-add callback on an init structure that lives on this stack frame, so
// the driver must not keep the pointer. The optional configureInit hook fills in the structure
// before the driver sees it.
NTSTATUS AddDevice(WDFDRIVER driver, WDFDEVICE* device,
                   const std::function<void(PWDFDEVICE_INIT)>& configureInit) {
    if (!CheckIrql(PASSIVE_LEVEL, "AddDevice"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* drv = LookupAs<fx::Driver>(driver, Kind::Driver, "AddDevice");
    if (drv == nullptr)
        return STATUS_INVALID_HANDLE;
    WDFDEVICE_INIT init;
    init.driver = drv;
    if (configureInit)
        configureInit(&init);
    NTSTATUS st = STATUS_SUCCESS;
    if (drv->config.EvtDriverDeviceAdd != nullptr)
        RunCallback(drv, nullptr, "EvtDriverDeviceAdd",
                    [&] { st = drv->config.EvtDriverDeviceAdd(driver, &init); });
    // A driver may create its device and then fail a later step. The device is deleted here, so a
    // failed add leaves none behind and the caller gets a null handle.
    if (!NT_SUCCESS(st) && init.created != nullptr) {
        DeleteNow(init.created);
        init.created = nullptr;
    }
    if (NT_SUCCESS(st) && init.created == nullptr)
        st = STATUS_UNSUCCESSFUL; // device add succeeded without creating a device
    if (device != nullptr)
        *device = init.created != nullptr ? init.created->As<WDFDEVICE>() : nullptr;
    return st;
}

// Builds the two resource lists, hands out interrupt resources, then calls the driver. Must be
// paired with ReleaseHardware, which drops the lists, before it can run again.
NTSTATUS PrepareHardware(WDFDEVICE device, const Resources& raw, const Resources& translated) {
    fx::Device* dev = DeviceFrom(device, "PrepareHardware");
    if (dev == nullptr)
        return STATUS_INVALID_HANDLE;
    if (dev->resourcesAssigned) {
        Violation("PnP: prepare hardware twice", "release hardware has not run since the last prepare");
        return STATUS_INVALID_DEVICE_STATE;
    }
    dev->rawList = NewResList(dev, raw);
    dev->translatedList = NewResList(dev, translated);
    if (dev->rawList == nullptr || dev->translatedList == nullptr) {
        // Either creation may have failed on its own, so the one that succeeded is deleted and
        // both fields go back to null, as if prepare had not been called.
        for (Object* l : {dev->rawList, dev->translatedList})
            if (l != nullptr)
                DeleteNow(l);
        dev->rawList = dev->translatedList = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Set before the steps that can still fail. After a failure in either of them the lists stay
    // in place, and ReleaseHardware or RemoveDevice is accepted and cleans them up.
    dev->resourcesAssigned = true;
    NTSTATUS st = AssignInterruptResources(dev);
    if (!NT_SUCCESS(st))
        return st;
    if (dev->pnp.EvtDevicePrepareHardware != nullptr)
        st = Pnp(dev, "EvtDevicePrepareHardware", [&] {
            return dev->pnp.EvtDevicePrepareHardware(device, dev->rawList->As<WDFCMRESLIST>(),
                                                     dev->translatedList->As<WDFCMRESLIST>());
        });
    return st;
}

// Powers the device up in a fixed order: local target, D0 entry, interrupts, post-interrupt
// callback, DMA, self-managed I/O, and last the queues. How much is undone on failure depends on
// how far it got, and inD0 stays false unless everything succeeded.
NTSTATUS D0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState) {
    fx::Device* dev = DeviceFrom(device, "D0Entry");
    if (dev == nullptr)
        return STATUS_INVALID_HANDLE;
    if (dev->inD0 || !dev->resourcesAssigned) {
        Violation("PnP: D0 entry out of order",
                  dev->inD0 ? "the device is in D0 already" : "prepare hardware has not run");
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS st = STATUS_SUCCESS;
    LocalTargetStart(dev); // the stack below is up before the device's own D0 entry
    if (dev->pnp.EvtDeviceD0Entry != nullptr)
        st = Pnp(dev, "EvtDeviceD0Entry", [&] { return dev->pnp.EvtDeviceD0Entry(device, previousState); });
    if (!NT_SUCCESS(st)) {
        // When the driver's own D0 entry fails, its D0 exit is not called; only the local target
        // needs stopping.
        LocalTargetStop(dev);
        return st;
    }
    st = ConnectInterrupts(dev);
    if (!NT_SUCCESS(st)) {
        // From here on the driver's D0 entry has succeeded, so its D0 exit callback runs, but the
        // interrupt step is skipped.
        ExitSteps(dev, WdfPowerDeviceD3Final, false);
        return st;
    }
    if (dev->pnp.EvtDeviceD0EntryPostInterruptsEnabled != nullptr)
        st = Pnp(dev, "EvtDeviceD0EntryPostInterruptsEnabled",
                 [&] { return dev->pnp.EvtDeviceD0EntryPostInterruptsEnabled(device, previousState); });
    if (NT_SUCCESS(st))
        st = EnableDmaEnablers(dev);
    if (NT_SUCCESS(st)) {
        // Init runs on the first successful power-up and Restart on later ones. The flag is set
        // only if Init succeeds, so a failed Init is tried again at the next D0 entry; D0Exit
        // leaves the flag alone.
        if (!dev->selfManagedIoStarted) {
            if (dev->pnp.EvtDeviceSelfManagedIoInit != nullptr)
                st = Pnp(dev, "EvtDeviceSelfManagedIoInit",
                         [&] { return dev->pnp.EvtDeviceSelfManagedIoInit(device); });
            if (NT_SUCCESS(st))
                dev->selfManagedIoStarted = true;
        } else if (dev->pnp.EvtDeviceSelfManagedIoRestart != nullptr) {
            st = Pnp(dev, "EvtDeviceSelfManagedIoRestart",
                     [&] { return dev->pnp.EvtDeviceSelfManagedIoRestart(device); });
        }
    }
    if (!NT_SUCCESS(st)) {
        // Interrupts are connected by now. If enabling DMA was what failed, EnableDmaEnablers has
        // already undone its own work, and the DMA step here finds nothing enabled.
        ExitSteps(dev, WdfPowerDeviceD3Final, true);
        return st;
    }
    dev->inD0 = true;
    {
        auto lk = Lock();
        // Both times start equal, so time spent before this power-up does not count as idle.
        dev->power.d0Since = Now();
        dev->power.idleSince = dev->power.d0Since;
    }
    IoDeviceStarted(dev);
    // Queues come last, so that requests reach the driver only after its hardware, interrupts and
    // DMA are up.
    QueuesPowerUp(dev);
    return STATUS_SUCCESS;
}

NTSTATUS D0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState) {
    fx::Device* dev = DeviceFrom(device, "D0Exit");
    if (dev == nullptr)
        return STATUS_INVALID_HANDLE;
    if (!dev->inD0) {
        Violation("PnP: D0 exit out of order", "the device is not in D0");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The mirror of power-up: queues stop first, then self-managed I/O is suspended, and only then
    // is the hardware powered down.
    QueuesPowerDown(dev);
    if (dev->selfManagedIoStarted && dev->pnp.EvtDeviceSelfManagedIoSuspend != nullptr)
        Pnp(dev, "EvtDeviceSelfManagedIoSuspend",
            [&] { return dev->pnp.EvtDeviceSelfManagedIoSuspend(device); });
    ExitSteps(dev, targetState, true);
    // Cleared after the exit steps, so DeviceInD0 still answers true inside the exit callbacks.
    dev->inD0 = false;
    return STATUS_SUCCESS;
}

NTSTATUS ReleaseHardware(WDFDEVICE device) {
    fx::Device* dev = DeviceFrom(device, "ReleaseHardware");
    if (dev == nullptr)
        return STATUS_INVALID_HANDLE;
    if (!dev->resourcesAssigned || dev->inD0) {
        Violation("PnP: release hardware out of order",
                  dev->inD0 ? "the device is still in D0" : "prepare hardware has not run");
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS st = STATUS_SUCCESS;
    // A failure status from the driver is returned to the caller but does not stop the cleanup:
    // the interrupts and both lists go regardless, and prepare may then run again.
    if (dev->pnp.EvtDeviceReleaseHardware != nullptr)
        st = Pnp(dev, "EvtDeviceReleaseHardware", [&] {
            return dev->pnp.EvtDeviceReleaseHardware(device, dev->translatedList->As<WDFCMRESLIST>());
        });
    DeleteInterruptsFromPrepare(dev);
    DeleteNow(dev->rawList);
    DeleteNow(dev->translatedList);
    dev->rawList = dev->translatedList = nullptr;
    dev->resourcesAssigned = false;
    return st;
}

// Only delivers the callback. It neither marks the device as surprise-removed nor removes it;
// SurpriseRemoveDevice does both.
void SurpriseRemoval(WDFDEVICE device) {
    fx::Device* dev = DeviceFrom(device, "SurpriseRemoval");
    if (dev != nullptr && dev->pnp.EvtDeviceSurpriseRemoval != nullptr)
        Pnp(dev, "EvtDeviceSurpriseRemoval", [&] {
            dev->pnp.EvtDeviceSurpriseRemoval(device);
            return STATUS_SUCCESS;
        });
}

void SurpriseRemoveDevice(WDFDEVICE device) {
    fx::Device* dev = DeviceFrom(device, "SurpriseRemoveDevice");
    if (dev == nullptr)
        return;
    // The device is gone: the driver hears of it first, then the power-down to D3Final and the release of
    // the hardware run as for a removal, with the hardware no longer answering.
    {
        auto lk = Lock();
        // Set before the callback, so the driver's handler and the teardown after it already see
        // SurpriseRemoved return true.
        dev->surpriseRemoved = true;
    }
    if (dev->pnp.EvtDeviceSurpriseRemoval != nullptr)
        Pnp(dev, "EvtDeviceSurpriseRemoval", [&] {
            dev->pnp.EvtDeviceSurpriseRemoval(device);
            return STATUS_SUCCESS;
        });
    RemoveDevice(device);
}

void SetSystemPowerAction(WDFDEVICE device, POWER_ACTION action) {
    auto* dev = LookupAs<fx::Device>(device, Kind::Device, "SetSystemPowerAction");
    if (dev == nullptr)
        return;
    auto lk = Lock();
    dev->systemAction = action;
}

// Removes child devices and runs the removal hooks. RemoveDevice calls this too, so a caller that
// ran it earlier does not get the hooks twice.
void BeginRemoval(WDFDEVICE device) {
    fx::Device* dev = DeviceFrom(device, "BeginRemoval");
    if (dev == nullptr)
        return;
    ChildListRemoveChildren(dev); // children go before their bus
    std::vector<std::function<void()>> hooks;
    {
        auto lk = Lock();
        // Swapping empties the device's list, which makes each hook run once, and lets the hooks
        // run without the lock. A hook added by a running hook lands in the device's new list and
        // is not part of this pass.
        hooks.swap(dev->removalHooks);
    }
    for (const auto& hook : hooks)
        hook();
}

// Full teardown from whatever state the device is in: power-down and release run only if their
// counterparts are in effect. Flush comes after the power-down, and Cleanup after the hardware is
// released. The handle is dead on return.
void RemoveDevice(WDFDEVICE device) {
    fx::Device* dev = DeviceFrom(device, "RemoveDevice");
    if (dev == nullptr)
        return;
    BeginRemoval(device);
    IoDeviceRemoved(dev); // its interfaces go and new requests fail
    if (dev->inD0)
        D0Exit(device, WdfPowerDeviceD3Final);
    if (dev->selfManagedIoStarted && dev->pnp.EvtDeviceSelfManagedIoFlush != nullptr)
        Pnp(dev, "EvtDeviceSelfManagedIoFlush", [&] {
            dev->pnp.EvtDeviceSelfManagedIoFlush(device);
            return STATUS_SUCCESS;
        });
    if (dev->resourcesAssigned)
        ReleaseHardware(device);
    // Nothing above clears the flag, so a device whose self-managed I/O was once initialised gets
    // both Flush and Cleanup, even if it was already out of D0 when removal began.
    if (dev->selfManagedIoStarted && dev->pnp.EvtDeviceSelfManagedIoCleanup != nullptr)
        Pnp(dev, "EvtDeviceSelfManagedIoCleanup", [&] {
            dev->pnp.EvtDeviceSelfManagedIoCleanup(device);
            return STATUS_SUCCESS;
        });
    DeleteNow(dev);
}

void UnloadDriver(WDFDRIVER driver) {
    if (!CheckIrql(PASSIVE_LEVEL, "UnloadDriver"))
        return;
    auto* drv = LookupAs<fx::Driver>(driver, Kind::Driver, "UnloadDriver");
    if (drv == nullptr)
        return;
    if (drv->config.EvtDriverUnload != nullptr)
        RunCallback(drv, nullptr, "EvtDriverUnload", [&] { drv->config.EvtDriverUnload(driver); });
    // Both values are copied out because the driver is deleted before they are used.
    PDRIVER_OBJECT wdm = drv->wdm;
    auto poolAtLoad = drv->poolAtLoad;
    FlushDeferred(); // deletions a callback asked for finish before the driver goes
    DeleteNow(drv);
    std::string objects = fx::ObjectsOf(drv);
    bool last;
    {
        auto lk = Lock();
        DriverObjects().erase(wdm);
        // Pool usage is recorded per tag and kind, not per driver, so growth can be pinned on this
        // driver only when no other is registered.
        last = DriverObjects().empty();
    }
    // What the driver left behind is reported at unload, as Driver Verifier does: its framework objects,
    // and (once no other driver could own it) pool that was not outstanding when it loaded.
    std::string pool;
    if (last) {
        for (const model::PoolUsage& u : model::PoolOutstanding()) {
            auto it = poolAtLoad.find({u.tag, static_cast<int>(u.kind)});
            // A tag and kind missing from the baseline counts as zero. With 3 allocations at load
            // and 5 now, the report says 2; with 3 at load and 2 now, it says nothing.
            size_t before = it != poolAtLoad.end() ? it->second : 0;
            if (u.count > before)
                pool += model::PoolTagText(u.tag) + " " + model::MemoryKindName(u.kind) + " " +
                        std::to_string(u.count - before) + " allocations\n";
        }
    }
    if (!objects.empty())
        Violation("KMDF: driver unloaded with framework objects alive", objects);
    if (!pool.empty())
        Violation("pool: driver unloaded with allocations outstanding", pool);
}

bool HardwareAssigned(WDFDEVICE device) {
    auto* dev = LookupAs<fx::Device>(device, Kind::Device, "HardwareAssigned");
    return dev != nullptr && dev->resourcesAssigned;
}

bool DeviceInD0(WDFDEVICE device) {
    auto* dev = LookupAs<fx::Device>(device, Kind::Device, "DeviceInD0");
    return dev != nullptr && dev->inD0;
}

bool SurpriseRemoved(WDFDEVICE device) {
    auto* dev = LookupAs<fx::Device>(device, Kind::Device, "SurpriseRemoved");
    if (dev == nullptr)
        return false;
    auto lk = Lock();
    return dev->surpriseRemoved;
}

// Data under a key already in use is replaced. To reach the device, it must be set before
// WdfDeviceCreate runs, for instance from AddDevice's configureInit.
void SetInitExtension(PWDFDEVICE_INIT init, const void* key, std::shared_ptr<void> data) {
    init->extensions[key] = std::move(data);
}

std::shared_ptr<void> InitExtension(PWDFDEVICE_INIT init, const void* key) {
    auto it = init->extensions.find(key);
    return it != init->extensions.end() ? it->second : nullptr;
}

// Queues a function for the device's removal; hooks run in the order they were added. An invalid
// handle drops the hook without running it.
void AddRemovalHook(WDFDEVICE device, std::function<void()> hook) {
    auto* dev = LookupAs<fx::Device>(device, Kind::Device, "AddRemovalHook");
    if (dev == nullptr)
        return;
    auto lk = Lock();
    dev->removalHooks.push_back(std::move(hook));
}

std::shared_ptr<void> DeviceExtension(WDFDEVICE device, const void* key) {
    auto* dev = LookupAs<fx::Device>(device, Kind::Device, "DeviceExtension");
    if (dev == nullptr)
        return nullptr;
    auto it = dev->extensions.find(key);
    return it != dev->extensions.end() ? it->second : nullptr;
}

size_t LiveObjects() {
    // The qualification matters: an unqualified call would find this function and recurse.
    return fx::LiveObjects();
}

std::string ObjectReport() {
    return fx::ObjectsOf(nullptr);
}

} // namespace model::wdf
