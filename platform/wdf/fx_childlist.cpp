// Dynamic child lists and their PDOs: descriptions compared byte for byte (or by the driver's compare),
// reported present or missing, scans, the PnP manager's work of creating, starting, ejecting and removing
// the child devices on a worker of its own, and the PDO's identity from its device init.
#include <algorithm>
#include <cstring>

#include "kernel/kernel_model.h"
#include "wdf/fx_io.h"

namespace fx {

namespace {

// One child of the list, shared by children, iteration snapshots and the worker's local
// references, so it can outlive its place in the list. It starts Pending; CreatePdo makes it
// Present, a missing report or an eject makes it Missing, and RemovePdo then takes it out or, on a
// refused eject, turns it back to Present.
struct Child {
    std::vector<uint8_t> id;
    std::vector<uint8_t> addr;
    enum class Status : uint8_t { Pending, Present, Missing } status = Status::Pending;
    Device* pdo = nullptr;
    // Chooses how a Missing child goes: through query-remove and RemoveDevice when set, otherwise
    // as a surprise removal, unless the list is closing.
    bool ejectRequested = false;
    bool reported = true; // in the scan under way
    bool gone = false;    // removed from the list
};
using ChildRef = std::shared_ptr<Child>;

std::function<void(WDFDEVICE, bool)>& FunctionDriver() { // under the scheduler lock
    static auto* f = new std::function<void(WDFDEVICE, bool)>;
    return *f;
}

// The API calls change descriptions and status under the scheduler lock and then Kick; Process, on
// the work item, compares each status with pdo and does the creating and removing. The create and
// scan callbacks and the PnP steps run with the lock released, so the list has to be read afresh
// after each of them.
class ChildList : public Object {
public:
    explicit ChildList(Driver* d) : Object(Kind::ChildList, d) {
        work.fn = [this] { Process(); };
    }
    bool FrameworkOwned() const override { return true; }
    bool PassiveDispose() const override { return true; }
    void Rundown() override;

    Device* device = nullptr;
    WDF_CHILD_LIST_CONFIG config{};
    std::vector<ChildRef> children;                          // under the scheduler lock
    // Keyed by the address of the driver's iterator, so one structure has to serve an iteration
    // from begin to end.
    std::map<const void*, std::vector<ChildRef>> iterations; // snapshots by iterator
    // While set, newly added descriptions do not wake the worker; WdfChildListEndScan does that
    // once for the whole scan.
    bool scanning = false;
    // Set by Rundown and not cleared: from then on the add call fails and Process starts no
    // further creation.
    bool closing = false;
    bool scanned = false;    // the driver's scan ran once the device started
    bool processing = false; // one worker does the PnP work at a time
    bool again = false;
    model::DeferredCall work;

    // The driver's compare, when set, decides alone. Otherwise the sizes have to match before the
    // bytes are compared, which keeps memcmp within both descriptions. The comparison covers the
    // header and any padding, so padding bytes that differ make two descriptions different.
    bool Equal(const std::vector<uint8_t>& a, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER b) {
        if (config.EvtChildListIdentificationDescriptionCompare != nullptr)
            return config.EvtChildListIdentificationDescriptionCompare(
                       As<WDFCHILDLIST>(),
                       reinterpret_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(
                           const_cast<uint8_t*>(a.data())),
                       b) != FALSE;
        return a.size() == b->IdentificationDescriptionSize && memcmp(a.data(), b, a.size()) == 0;
    }
    ChildRef Find(PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER id) { // under the lock
        for (const ChildRef& c : children)
            if (!c->gone && Equal(c->id, id))
                return c;
        return nullptr;
    }
    void Kick() {
        if (model::CurrentIrql() <= DISPATCH_LEVEL)
            model::QueueWork(&work);
    }
    void Process();
    void CreatePdo(const ChildRef& c);
    void RemovePdo(const ChildRef& c, bool eject);
};

// The function driver of a child loads once it started and unloads before it goes.
void CallFunctionDriver(WDFDEVICE pdo, bool arriving) {
    std::function<void(WDFDEVICE, bool)> loader;
    {
        // The loader is copied under the lock and called after its release, so it may use
        // functions that take the lock themselves.
        auto lk = model::Lock();
        loader = FunctionDriver();
    }
    if (loader)
        loader(pdo, arriving);
}

// The PnP manager's side of a child: start after creation, the function driver loaded on it.
void StartPdo(Device* pdo) {
    // Hardware comes first, then D0, then the function driver. If either power step fails, the
    // child stays in the list as CreatePdo left it and the loader is not called.
    WDFDEVICE h = pdo->As<WDFDEVICE>();
    if (!NT_SUCCESS(model::wdf::PrepareHardware(h, {}, {})))
        return;
    if (!NT_SUCCESS(model::wdf::D0Entry(h, WdfPowerDeviceD3Final)))
        return;
    CallFunctionDriver(h, true);
}

void ChildList::CreatePdo(const ChildRef& c) {
    WDFDEVICE_INIT init;
    init.driver = driver;
    init.io = std::make_shared<InitIo>();
    // PdoInit demands this flag before the WdfPdoInit calls accept the init, and ReenumerateChild
    // finds its way back to the list through parentList.
    init.io->pdo = true;
    init.io->parentList = this;
    // The driver gets a copy, since the callback takes a pointer it can write through and c->id is
    // what Find compares.
    std::vector<uint8_t> id = c->id;
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    RunCallback(this, nullptr, "EvtChildListCreateDevice", [&] {
        st = config.EvtChildListCreateDevice(
            As<WDFCHILDLIST>(), reinterpret_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(id.data()),
            &init);
    });
    if (!NT_SUCCESS(st) || init.created == nullptr) {
        if (init.created != nullptr)
            DeleteNow(init.created);
        // The framework drops a child whose creation failed.
        auto lk = model::Lock();
        // Here c must be a reference held outside children, as next in Process is: std::remove
        // shifts the elements, and a reference to one of them would change while it is being
        // compared.
        c->gone = true;
        children.erase(std::remove(children.begin(), children.end(), c), children.end());
        return;
    }
    {
        auto lk = model::Lock();
        // Parent, pdo and status are set in one locked step before the start, so code that runs
        // during StartPdo already finds a Present child with its parent.
        IoOf(init.created).parent = device;
        c->pdo = init.created;
        c->status = Child::Status::Present;
        model::Notify(lk);
    }
    StartPdo(init.created);
}

// Ejection asks the stack first (query-remove); a refusal keeps the child. A child reported missing without
// an ejection goes as a surprise removal.
void ChildList::RemovePdo(const ChildRef& c, bool eject) {
    WDFDEVICE h = c->pdo->As<WDFDEVICE>();
    // The stack is asked with the lock released. A refusal undoes both marks of the eject, the
    // flag and the Missing status, so the child is no longer picked for that request.
    if (eject && !model::wdf::QueryRemove(h)) {
        auto lk = model::Lock();
        c->ejectRequested = false;
        if (c->status == Child::Status::Missing)
            c->status = Child::Status::Present;
        return;
    }
    // The function driver unloads first, while its PDO is still there, and the device itself goes
    // last. Only then is pdo cleared, so Rundown, which waits for every pdo to be null, does not
    // return in the middle of a removal.
    CallFunctionDriver(h, false);
    model::wdf::CompleteRemove(h);
    if (eject)
        model::wdf::RemoveDevice(h);
    else
        model::wdf::SurpriseRemoveDevice(h);
    auto lk = model::Lock();
    c->pdo = nullptr;
    c->gone = true;
    children.erase(std::remove(children.begin(), children.end(), c), children.end());
    model::Notify(lk);
}

// Picks one piece of work per round under the lock, does it with the lock released and looks again
// from the start, as the list may have changed meanwhile. With A Missing but still having its PDO
// and B Pending, round one removes A, round two creates B, and round three finds nothing and ends.
void ChildList::Process() {
    {
        auto lk = model::Lock();
        if (processing) {
            again = true; // the running one goes round once more
            return;
        }
        processing = true;
        again = false;
    }
    for (;;) {
        ChildRef next;
        bool create = false, eject = false, scan = false;
        {
            auto lk = model::Lock();
            // Until the device has started, scanned stays false, so an early kick does not use up
            // the one scan and the kick from ChildListDeviceStarted finds it still due. The flag
            // is set before the callback runs, so the scan is not repeated.
            if (!scanned && IoOf(device).started && config.EvtChildListScanForChildren != nullptr) {
                scanned = true;
                scan = true;
            }
            for (const ChildRef& c : children) {
                if (scan)
                    break;
                // A closing list leaves Pending children where they are: they have no PDO, and
                // Rundown waits only for those that do.
                if (c->status == Child::Status::Pending && c->pdo == nullptr && !closing) {
                    next = c;
                    create = true;
                    break;
                }
                if (c->pdo != nullptr && (c->status == Child::Status::Missing || closing)) {
                    next = c;
                    // A closing list treats its children as ejected, so RemovePdo asks first and
                    // ends with RemoveDevice, even for a child that was merely reported missing.
                    eject = c->ejectRequested || closing;
                    break;
                }
                // Reported missing before a PDO was made: there is nothing to stop, and the entry
                // is simply dropped below.
                if (c->status == Child::Status::Missing && c->pdo == nullptr) {
                    next = c;
                    break;
                }
            }
        }
        if (scan) {
            RunCallback(this, nullptr, "EvtChildListScanForChildren",
                        [&] { config.EvtChildListScanForChildren(As<WDFCHILDLIST>()); });
            continue;
        }
        if (next == nullptr) {
            auto lk = model::Lock();
            // A Process call that arrived during this run has only set this flag and returned. It
            // is tested under the same lock that clears processing, so a request cannot slip in
            // between and be lost.
            if (again) {
                again = false;
                continue;
            }
            processing = false;
            model::Notify(lk);
            return;
        }
        if (create) {
            CreatePdo(next);
        } else if (next->pdo != nullptr) {
            RemovePdo(next, eject);
        } else {
            auto lk = model::Lock();
            next->gone = true;
            children.erase(std::remove(children.begin(), children.end(), next), children.end());
        }
    }
}

void ChildList::Rundown() {
    {
        auto lk = model::Lock();
        // Set before the work is queued, so the run that follows already sees each child with a
        // PDO as due for removal.
        closing = true;
    }
    // Queued directly, since Kick drops the request above DISPATCH_LEVEL and the wait below has no
    // time limit.
    model::QueueWork(&work);
    auto lk = model::Lock();
    model::Wait(
        lk,
        [this] {
            // The worker is checked as well as the PDOs, because a run can still be using this
            // list after the last PDO has gone.
            if (work.queued || work.runningCount != 0 || processing)
                return false;
            for (const ChildRef& c : children)
                if (c->pdo != nullptr)
                    return false;
            return true;
        },
        model::kForever, "a child list's devices to go", this);
    lk.unlock();
    model::SyncAcquire(&work);
}

ChildList* ListFrom(WDFCHILDLIST h, const char* api) {
    return LookupAs<ChildList>(h, Kind::ChildList, api);
}

InitIo* PdoInit(PWDFDEVICE_INIT init, const char* api) {
    // CreatePdo sets the pdo flag, so these calls work on the init that EvtChildListCreateDevice
    // receives; an init without io or without the flag is refused.
    if (init == nullptr || init->io == nullptr || !init->io->pdo) {
        model::Violation("KMDF: PDO init function on a device init that is not a PDO's", api);
        return nullptr;
    }
    return init->io.get();
}

// The member pointer picks which InitIo string is set, so the device ID and the instance ID share
// their checks. A second call replaces the earlier text.
NTSTATUS SetString(PWDFDEVICE_INIT init, PCUNICODE_STRING s, std::u16string InitIo::*field, const char* api) {
    if (!CheckIrql(PASSIVE_LEVEL, api))
        return STATUS_INVALID_DEVICE_REQUEST;
    InitIo* in = PdoInit(init, api);
    if (in == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (s == nullptr || s->Buffer == nullptr || s->Length == 0)
        return STATUS_INVALID_PARAMETER;
    in->*field = Wide(s);
    return STATUS_SUCCESS;
}

// Appends where SetString replaces, so the IDs keep the order of the calls and repeats are kept.
NTSTATUS AddString(PWDFDEVICE_INIT init, PCUNICODE_STRING s, std::vector<std::u16string> InitIo::*field,
                   const char* api) {
    if (!CheckIrql(PASSIVE_LEVEL, api))
        return STATUS_INVALID_DEVICE_REQUEST;
    InitIo* in = PdoInit(init, api);
    if (in == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (s == nullptr || s->Buffer == nullptr || s->Length == 0)
        return STATUS_INVALID_PARAMETER;
    (in->*field).push_back(Wide(s));
    return STATUS_SUCCESS;
}

} // namespace

// The default child list of a bus device, from its init.
NTSTATUS ChildListCreated(Device* dev, PWDFDEVICE_INIT init) {
    // A device whose init asked for no child list is not an error; it gets none, and the two
    // functions below then do nothing.
    if (init->io == nullptr || !init->io->childListSet)
        return STATUS_SUCCESS;
    auto* l = new ChildList(dev->driver);
    l->device = dev;
    l->config = init->io->childList;
    NTSTATUS st =
        Attach(l, dev, init->io->childAttrsSet ? &init->io->childAttrs : nullptr, "default child list");
    if (!NT_SUCCESS(st))
        return st;
    auto lk = model::Lock();
    IoOf(dev).childList = l;
    return STATUS_SUCCESS;
}

// The bus device started: the list scans for its children once.
void ChildListDeviceStarted(Device* dev) {
    ChildList* l;
    {
        auto lk = model::Lock();
        l = static_cast<ChildList*>(IoOf(dev).childList);
    }
    if (l != nullptr)
        l->Kick();
}

// Before a bus device goes its children go.
void ChildListRemoveChildren(Device* dev) {
    ChildList* l;
    {
        auto lk = model::Lock();
        l = dev->io != nullptr ? static_cast<ChildList*>(dev->io->childList) : nullptr;
    }
    if (l != nullptr)
        l->Rundown();
}

} // namespace fx

using namespace fx;

VOID WdfFdoInitSetDefaultChildListConfig(PWDFDEVICE_INIT DeviceInit, PWDF_CHILD_LIST_CONFIG Config,
                                         PWDF_OBJECT_ATTRIBUTES DefaultChildListAttributes) {
    if (DeviceInit == nullptr || Config == nullptr || Config->Size != sizeof(WDF_CHILD_LIST_CONFIG) ||
        Config->EvtChildListCreateDevice == nullptr ||
        Config->IdentificationDescriptionSize < sizeof(WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER)) {
        model::Violation("KMDF: bad parameter", "WdfFdoInitSetDefaultChildListConfig");
        return;
    }
    if (DeviceInit->io == nullptr)
        DeviceInit->io = std::make_shared<InitIo>();
    DeviceInit->io->childListSet = true;
    // Config and attributes are copied as structures, so the driver may build both on its stack;
    // ChildListCreated reads the copies later, when the device exists.
    DeviceInit->io->childList = *Config;
    if (DefaultChildListAttributes != nullptr) {
        DeviceInit->io->childAttrsSet = true;
        DeviceInit->io->childAttrs = *DefaultChildListAttributes;
    }
}

WDFCHILDLIST WdfFdoGetDefaultChildList(WDFDEVICE Fdo) {
    auto* dev = LookupAs<fx::Device>(Fdo, Kind::Device, "WdfFdoGetDefaultChildList");
    if (dev == nullptr)
        return nullptr;
    auto lk = model::Lock();
    Object* l = IoOf(dev).childList;
    return l != nullptr ? l->As<WDFCHILDLIST>() : nullptr;
}

WDFDEVICE WdfChildListGetDevice(WDFCHILDLIST ChildList) {
    auto* l = ListFrom(ChildList, "WdfChildListGetDevice");
    return l != nullptr ? l->device->As<WDFDEVICE>() : nullptr;
}

NTSTATUS WdfChildListAddOrUpdateChildDescriptionAsPresent(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription,
    PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER AddressDescription) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfChildListAddOrUpdateChildDescriptionAsPresent"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* l = ListFrom(ChildList, "WdfChildListAddOrUpdateChildDescriptionAsPresent");
    if (l == nullptr)
        return STATUS_INVALID_HANDLE;
    // Both sizes have to equal the configured ones, because the size field in the header decides
    // how many bytes are copied from the driver below.
    if (IdentificationDescription == nullptr ||
        IdentificationDescription->IdentificationDescriptionSize != l->config.IdentificationDescriptionSize)
        return STATUS_INVALID_PARAMETER;
    if (AddressDescription != nullptr &&
        AddressDescription->AddressDescriptionSize != l->config.AddressDescriptionSize)
        return STATUS_INVALID_PARAMETER;
    // The framework keeps its own copy of each description.
    void* copy =
        ExAllocatePool2(POOL_FLAG_NON_PAGED, IdentificationDescription->IdentificationDescriptionSize,
                        model::PoolTag("FxCl"));
    if (copy == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The pool block only shows whether the allocation succeeds and is given back at once; the
    // lasting copy is c->id. A failed allocation thus reaches the driver as
    // STATUS_INSUFFICIENT_RESOURCES before the list is touched.
    ExFreePoolWithTag(copy, model::PoolTag("FxCl"));
    {
        auto lk = model::Lock();
        if (l->closing)
            return STATUS_INVALID_DEVICE_STATE;
        ChildRef c = l->Find(IdentificationDescription);
        if (c != nullptr) {
            // Marking it here keeps a known child through the scan under way, even when the call
            // answers STATUS_OBJECT_NAME_EXISTS.
            c->reported = true;
            if (c->status != Child::Status::Missing)
                return STATUS_OBJECT_NAME_EXISTS;
            // The child came back before the worker had removed it: with its PDO still there it is
            // Present again, without one it waits for creation.
            c->status = c->pdo != nullptr ? Child::Status::Present : Child::Status::Pending;
            return STATUS_SUCCESS;
        }
        c = std::make_shared<Child>();
        auto* b = reinterpret_cast<const uint8_t*>(IdentificationDescription);
        c->id.assign(b, b + IdentificationDescription->IdentificationDescriptionSize);
        if (AddressDescription != nullptr) {
            auto* a = reinterpret_cast<const uint8_t*>(AddressDescription);
            c->addr.assign(a, a + AddressDescription->AddressDescriptionSize);
        }
        l->children.push_back(c);
        if (l->scanning)
            return STATUS_SUCCESS; // the end of the scan reports it
    }
    l->Kick();
    return STATUS_SUCCESS;
}

NTSTATUS WdfChildListUpdateChildDescriptionAsMissing(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfChildListUpdateChildDescriptionAsMissing"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* l = ListFrom(ChildList, "WdfChildListUpdateChildDescriptionAsMissing");
    if (l == nullptr)
        return STATUS_INVALID_HANDLE;
    if (IdentificationDescription == nullptr)
        return STATUS_INVALID_PARAMETER;
    {
        auto lk = model::Lock();
        ChildRef c = l->Find(IdentificationDescription);
        if (c == nullptr)
            return STATUS_NO_SUCH_DEVICE;
        // ejectRequested is left alone, so a child without a pending eject request goes as a
        // surprise removal.
        c->status = Child::Status::Missing;
    }
    l->Kick();
    return STATUS_SUCCESS;
}

VOID WdfChildListUpdateAllChildDescriptionsAsPresent(WDFCHILDLIST ChildList) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfChildListUpdateAllChildDescriptionsAsPresent"))
        return;
    auto* l = ListFrom(ChildList, "WdfChildListUpdateAllChildDescriptionsAsPresent");
    if (l == nullptr)
        return;
    auto lk = model::Lock();
    for (const ChildRef& c : l->children) {
        c->reported = true;
        // A child with an eject requested stays Missing, so this call does not cancel the
        // ejection.
        if (c->status == Child::Status::Missing && !c->ejectRequested)
            c->status = c->pdo != nullptr ? Child::Status::Present : Child::Status::Pending;
    }
}

VOID WdfChildListBeginScan(WDFCHILDLIST ChildList) {
    auto* l = ListFrom(ChildList, "WdfChildListBeginScan");
    if (l == nullptr)
        return;
    auto lk = model::Lock();
    l->scanning = true;
    // Each child starts the scan unreported, and WdfChildListEndScan makes those still unreported
    // Missing: with A, B and C listed and only A and C added again, B goes.
    for (const ChildRef& c : l->children)
        c->reported = false;
}

VOID WdfChildListEndScan(WDFCHILDLIST ChildList) {
    auto* l = ListFrom(ChildList, "WdfChildListEndScan");
    if (l == nullptr)
        return;
    {
        auto lk = model::Lock();
        l->scanning = false;
        for (const ChildRef& c : l->children)
            if (!c->reported)
                c->status = Child::Status::Missing;
    }
    l->Kick();
}

BOOLEAN
WdfChildListRequestChildEject(WDFCHILDLIST ChildList,
                              PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfChildListRequestChildEject"))
        return FALSE;
    auto* l = ListFrom(ChildList, "WdfChildListRequestChildEject");
    if (l == nullptr || IdentificationDescription == nullptr)
        return FALSE;
    {
        auto lk = model::Lock();
        ChildRef c = l->Find(IdentificationDescription);
        if (c == nullptr || c->pdo == nullptr)
            return FALSE;
        // Flag and status change under one lock; otherwise the worker could see the Missing child
        // without the flag and remove it as a surprise.
        c->ejectRequested = true;
        c->status = Child::Status::Missing; // the PnP manager removes it once the stack agrees
    }
    l->Kick();
    return TRUE;
}

VOID WdfChildListBeginIteration(WDFCHILDLIST ChildList, PWDF_CHILD_LIST_ITERATOR Iterator) {
    auto* l = ListFrom(ChildList, "WdfChildListBeginIteration");
    if (l == nullptr || Iterator == nullptr || Iterator->Size != sizeof(WDF_CHILD_LIST_ITERATOR))
        return;
    auto lk = model::Lock();
    // The snapshot holds references of its own, so children that are added or dropped during the
    // iteration do not shift the cursor. Flags may combine several kinds, and a child is taken
    // when its kind is among them.
    std::vector<ChildRef> snap;
    for (const ChildRef& c : l->children) {
        ULONG kind = c->status == Child::Status::Missing   ? WdfRetrieveMissingChildren
                     : c->status == Child::Status::Present ? WdfRetrievePresentChildren
                                                           : WdfRetrievePendingChildren;
        if ((Iterator->Flags & kind) != 0)
            snap.push_back(c);
    }
    l->iterations[Iterator] = std::move(snap);
    Iterator->Reserved[0] = nullptr; // the cursor
}

NTSTATUS WdfChildListRetrieveNextDevice(WDFCHILDLIST ChildList, PWDF_CHILD_LIST_ITERATOR Iterator,
                                        WDFDEVICE* Device, PWDF_CHILD_RETRIEVE_INFO Info) {
    if (Device != nullptr)
        *Device = nullptr;
    auto* l = ListFrom(ChildList, "WdfChildListRetrieveNextDevice");
    if (l == nullptr || Iterator == nullptr || Device == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto lk = model::Lock();
    auto it = l->iterations.find(Iterator);
    if (it == l->iterations.end()) {
        lk.unlock();
        model::Violation("KMDF: child list iteration not begun", "WdfChildListRetrieveNextDevice");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The cursor is the index of the next entry, stored as a pointer. With two children the first
    // calls read 0 and 1, and the third finds 2 >= 2 and returns STATUS_NO_MORE_ENTRIES.
    auto pos = reinterpret_cast<uintptr_t>(Iterator->Reserved[0]);
    if (pos >= it->second.size())
        return STATUS_NO_MORE_ENTRIES;
    ChildRef c = it->second[pos];
    Iterator->Reserved[0] = reinterpret_cast<PVOID>(pos + 1);
    *Device = c->pdo != nullptr ? c->pdo->As<WDFDEVICE>() : nullptr;
    if (Info != nullptr) {
        // Status follows pdo as it is now, not as it was when the snapshot was taken, so a child
        // that was Pending then can come back with a device. Without a PDO the call still
        // succeeds, with a null device.
        Info->Status =
            c->pdo != nullptr ? WdfChildListRetrieveDeviceSuccess : WdfChildListRetrieveDeviceNotYetCreated;
        // The caller sets the size in its buffer's header beforehand; on a mismatch nothing is
        // copied and the call still succeeds.
        if (Info->IdentificationDescription != nullptr &&
            Info->IdentificationDescription->IdentificationDescriptionSize == c->id.size())
            memcpy(Info->IdentificationDescription, c->id.data(), c->id.size());
    }
    return STATUS_SUCCESS;
}

VOID WdfChildListEndIteration(WDFCHILDLIST ChildList, PWDF_CHILD_LIST_ITERATOR Iterator) {
    auto* l = ListFrom(ChildList, "WdfChildListEndIteration");
    if (l == nullptr)
        return;
    auto lk = model::Lock();
    l->iterations.erase(Iterator);
}

NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceID) {
    return SetString(DeviceInit, DeviceID, &InitIo::deviceId, "WdfPdoInitAssignDeviceID");
}

NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING InstanceID) {
    return SetString(DeviceInit, InstanceID, &InitIo::instanceId, "WdfPdoInitAssignInstanceID");
}

NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING HardwareID) {
    return AddString(DeviceInit, HardwareID, &InitIo::hardwareIds, "WdfPdoInitAddHardwareID");
}

NTSTATUS WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING CompatibleID) {
    return AddString(DeviceInit, CompatibleID, &InitIo::compatibleIds, "WdfPdoInitAddCompatibleID");
}

NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceDescription,
                                 PCUNICODE_STRING DeviceLocation, LCID LocaleId) {
    if (!CheckIrql(PASSIVE_LEVEL, "WdfPdoInitAddDeviceText"))
        return STATUS_INVALID_DEVICE_REQUEST;
    InitIo* in = PdoInit(DeviceInit, "WdfPdoInitAddDeviceText");
    if (in == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (DeviceDescription == nullptr || DeviceLocation == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Each call adds an entry, so a device can carry texts for several locales.
    in->texts.push_back({Wide(DeviceDescription), Wide(DeviceLocation), LocaleId});
    return STATUS_SUCCESS;
}

VOID WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT DeviceInit, LCID LocaleId) {
    if (InitIo* in = PdoInit(DeviceInit, "WdfPdoInitSetDefaultLocale"))
        in->defaultLocale = LocaleId;
}

VOID WdfPdoInitAllowForwardingRequestToParent(PWDFDEVICE_INIT DeviceInit) {
    if (InitIo* in = PdoInit(DeviceInit, "WdfPdoInitAllowForwardingRequestToParent"))
        in->forwardToParent = true;
}

WDFDEVICE WdfPdoGetParent(WDFDEVICE Device) {
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfPdoGetParent");
    if (dev == nullptr)
        return nullptr;
    auto lk = model::Lock();
    fx::Device* p = IoOf(dev).parent;
    return p != nullptr ? p->As<WDFDEVICE>() : nullptr;
}

// ---- The model's interface ----

namespace model::wdf {

void SetFunctionDriver(std::function<void(WDFDEVICE pdo, bool arriving)> loader) {
    auto lk = Lock();
    // Takes effect for later arrivals and removals; a call already under way keeps the copy it
    // took.
    FunctionDriver() = std::move(loader);
}

std::vector<ChildInfo> Children(WDFDEVICE parent) {
    std::vector<ChildInfo> out;
    auto* dev = LookupAs<fx::Device>(parent, Kind::Device, "Children");
    if (dev == nullptr)
        return out;
    auto lk = Lock();
    auto* l = static_cast<ChildList*>(IoOf(dev).childList);
    if (l == nullptr)
        return out;
    for (const ChildRef& c : l->children) {
        // A child still waiting for its PDO is left out, so the result can be shorter than the
        // list.
        if (c->pdo == nullptr || c->gone)
            continue;
        ChildInfo info;
        info.pdo = c->pdo->As<WDFDEVICE>();
        info.identification = c->id;
        DeviceIo& io = IoOf(c->pdo);
        if (io.pdo != nullptr) {
            info.deviceId = io.pdo->deviceId;
            info.instanceId = io.pdo->instanceId;
            info.hardwareIds = io.pdo->hardwareIds;
            info.compatibleIds = io.pdo->compatibleIds;
            for (const auto& t : io.pdo->texts)
                info.texts.push_back({t.description, t.location, t.locale});
            info.defaultLocale = io.pdo->defaultLocale;
            info.forwardToParent = io.pdo->forwardToParent;
        }
        info.deviceType = io.deviceType;
        out.push_back(std::move(info));
    }
    return out;
}

bool ReenumerateChild(WDFDEVICE pdo) {
    auto* dev = LookupAs<fx::Device>(pdo, Kind::Device, "ReenumerateChild");
    if (dev == nullptr || !CheckIrql(PASSIVE_LEVEL, "ReenumerateChild"))
        return false;
    ChildList* l = nullptr;
    ChildRef child;
    {
        auto lk = Lock();
        DeviceIo& io = IoOf(dev);
        if (io.pdo != nullptr)
            l = static_cast<ChildList*>(io.pdo->parentList);
        // Only a PDO still linked in its list qualifies. The reference taken here keeps the entry
        // alive after RemovePdo has erased it from children.
        if (l != nullptr)
            for (const ChildRef& c : l->children)
                if (c->pdo == dev)
                    child = c;
    }
    if (child == nullptr)
        return false;
    // Stays TRUE when the driver set no callback, so re-enumeration is then allowed.
    BOOLEAN again = TRUE;
    if (l->config.EvtChildListDeviceReenumerated != nullptr) {
        auto* addr = child->addr.empty()
                         ? nullptr
                         : reinterpret_cast<PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER>(child->addr.data());
        RunCallback(l, nullptr, "EvtChildListDeviceReenumerated", [&] {
            // The same address description is passed as the old and the new one. The copies below
            // are taken after the callback, so whatever the driver wrote into it goes to the new
            // child.
            again = l->config.EvtChildListDeviceReenumerated(l->As<WDFCHILDLIST>(), pdo, addr, addr);
        });
    }
    // The old device goes as if it left the bus; an allowed re-enumeration brings the description back.
    std::vector<uint8_t> id = child->id, addr = child->addr;
    l->RemovePdo(child, false);
    if (again) {
        // RemovePdo has marked the old entry gone, so a fresh one is needed; it starts Pending,
        // and the worker makes a new PDO from the same description.
        auto c = std::make_shared<Child>();
        c->id = id;
        c->addr = addr;
        {
            auto lk = Lock();
            l->children.push_back(c);
        }
        l->Kick();
    }
    // False at this point means the old device was removed and nothing takes its place.
    return again != FALSE;
}

bool WaitChildListIdle(WDFDEVICE parent, Ticks timeout) {
    auto* dev = LookupAs<fx::Device>(parent, Kind::Device, "WaitChildListIdle");
    if (dev == nullptr)
        return false;
    ChildList* l;
    {
        auto lk = Lock();
        l = static_cast<ChildList*>(IoOf(dev).childList);
    }
    if (l == nullptr)
        return true;
    auto lk = Lock();
    // All three conditions are needed: a run that is only queued has not set processing yet, and
    // one that is returning may have cleared it already.
    bool ok = Wait(
        lk, [l] { return !l->work.queued && l->work.runningCount == 0 && !l->processing; }, Now() + timeout,
        "the child list's PnP work", l);
    lk.unlock();
    SyncAcquire(&l->work);
    return ok;
}

} // namespace model::wdf
