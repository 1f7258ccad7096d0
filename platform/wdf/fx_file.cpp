// A framework device in the I/O manager: its stack (the device below, a driver above), the Irps it takes
// (file objects, requests for its queues), device interfaces with reference strings and the target-device
// notifications of the files opened on it.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "kernel/kernel_model.h"
#include "wdf/fx_io.h"

namespace fx {

namespace {

// Holds a bare device pointer without a reference; IoDeviceRemoved erases the device's records so
// that none outlives it.
struct InterfaceRec {
    Device* dev;
    Interface itf;
};
std::vector<InterfaceRec>& Registered() { // under the scheduler lock
    // Allocated once and not deleted, so the list can still be used while other statics are
    // destroyed at process exit.
    static auto* v = new std::vector<InterfaceRec>;
    return *v;
}

struct NotifyRec {
    Device* dev;
    model::wdf::RemovalNotify notify;
    bool askedOk = false;
};
std::map<uint64_t, NotifyRec>& Notifies() { // under the scheduler lock
    static auto* m = new std::map<uint64_t, NotifyRec>;
    return *m;
}

int gNextInstance = 0; // under the scheduler lock

std::string LinkFor(const std::string& instance, const GUID& cls, const std::u16string& ref) {
    std::string path = instance;
    std::replace(path.begin(), path.end(), '\\', '#');
    std::string link = "\\??\\" + path + "#" + GuidText(cls);
    if (!ref.empty())
        link += "\\" + Narrow(ref);
    return link;
}

bool SameText(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal takes its length from a alone and would read
    // past a shorter b. The casts are there because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

void FileCallback(Device* dev, FileObject* f, PFN_WDF_FILE_CLOSE fn, const char* what) {
    // A driver may leave any of its file callbacks unset, which is not an error. The null lock
    // means the call is not serialised.
    if (fn != nullptr)
        RunCallback(dev, nullptr, what, [&] { fn(f->As<WDFFILEOBJECT>()); });
}

FileObject* FileOf(Device* dev, uint64_t id) {
    auto lk = model::Lock();
    auto& files = IoOf(dev).files;
    auto it = files.find(id);
    return it != files.end() ? it->second : nullptr;
}

void CreateFile(Device* dev, const IrpRef& irp) {
    DeviceIo& io = IoOf(dev);
    auto* f = new FileObject(dev->driver);
    f->device = dev;
    f->id = irp->file;
    NTSTATUS st = Attach(f, dev, io.fileAttrsSet ? &io.fileAttrs : nullptr, "file object");
    if (!NT_SUCCESS(st)) {
        model::wdf::CompleteIrp(irp, st, 0);
        return;
    }
    {
        auto lk = model::Lock();
        // Entered under the opener's file id, which is how FileOf finds the object again for later
        // reads, writes, cleanup and close.
        io.files[f->id] = f;
    }
    // With no create callback the open succeeds at once, and the file object stays in the map
    // until its close.
    if (!io.fileConfigSet || io.fileConfig.EvtDeviceFileCreate == nullptr) {
        model::wdf::CompleteIrp(irp, STATUS_SUCCESS, 0);
        return;
    }
    // A failed create takes the file object away again before the opener hears of it.
    auto prev = std::move(irp->onComplete);
    // The completion handler that was there before is kept in prev and called last, so whoever set
    // it finds the map entry gone and the file object deleted if the create failed. A successful
    // create skips the removal and goes straight to prev.
    irp->onComplete = [dev, f, prev](model::wdf::Irp& i) {
        if (!NT_SUCCESS(i.status)) {
            {
                auto lk = model::Lock();
                IoOf(dev).files.erase(f->id);
            }
            Delete(f);
        }
        if (prev)
            prev(i);
    };
    Request* r = NewIncoming(dev, irp);
    if (r == nullptr) {
        // The handler installed above is already in place, so this failure also takes the file
        // object away.
        model::wdf::CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    {
        auto lk = model::Lock();
        // The create request goes straight to the callback without passing through a queue, so it
        // is marked here as held by the driver. The driver may complete it inside the callback or
        // later.
        r->where = Request::Where::Driver;
        r->file = f;
    }
    RunCallback(dev, nullptr, "EvtDeviceFileCreate", [&] {
        io.fileConfig.EvtDeviceFileCreate(dev->As<WDFDEVICE>(), r->As<WDFREQUEST>(), f->As<WDFFILEOBJECT>());
    });
}

} // namespace

DeviceIo& IoOf(Device* dev) {
    // The record is made on first use, so callers need not test for null. IoDeviceRemoved looks at
    // dev->io itself instead, so that rundown does not create one.
    if (dev->io == nullptr)
        dev->io = std::make_shared<DeviceIo>();
    return *dev->io;
}

std::u16string Wide(PCUNICODE_STRING s) {
    if (s == nullptr || s->Buffer == nullptr)
        return {};
    // Length counts bytes, not characters: a Length of 10 yields 5 units. The buffer need not end
    // in a null.
    return std::u16string(s->Buffer, s->Length / sizeof(char16_t));
}

std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::string GuidText(const GUID& g) {
    // The text takes 38 characters, 36 for digits and dashes and 2 for the braces; with the
    // terminator that is 39 of the 40 bytes.
    char buf[40];
    snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

void Endpoint::Dispatch(const IrpRef& irp) {
    // The device stays while an Irp is dispatched to it, as the I/O manager's reference keeps it: a removal
    // meanwhile runs down its objects, and the last of the references frees them.
    struct Held {
        Object* obj = nullptr;
        // Runs on every way out of Dispatch. Members of one declaration are destroyed in reverse,
        // so the queue's reference is dropped before the device's.
        ~Held() {
            if (obj != nullptr)
                Dereference(obj);
        }
    } heldDevice, heldQueue;
    Device* d;
    {
        auto lk = model::Lock();
        d = dev;
        if (d != nullptr) {
            // The pointer is read and the reference taken under the same lock IoDeviceRemoved uses
            // to clear it, so a removal comes either before, and the Irp fails, or after, and the
            // device stays until this function returns.
            d->refs++;
            heldDevice.obj = d;
        }
    }
    if (d == nullptr) {
        model::wdf::CompleteIrp(irp, STATUS_NO_SUCH_DEVICE, 0);
        return;
    }
    DeviceIo& io = IoOf(d);
    switch (irp->type) {
    case IoType::Create:
        CreateFile(d, irp);
        return;
    case IoType::Cleanup:
    case IoType::Close: {
        FileObject* f = FileOf(d, irp->file);
        // The file's requests are flushed from the queues before the driver hears of the cleanup.
        if (f != nullptr && irp->type == IoType::Cleanup)
            QueuesFlushFile(d, f);
        if (f != nullptr && io.fileConfigSet)
            FileCallback(d, f,
                         irp->type == IoType::Cleanup ? io.fileConfig.EvtFileCleanup
                                                      : io.fileConfig.EvtFileClose,
                         irp->type == IoType::Cleanup ? "EvtFileCleanup" : "EvtFileClose");
        if (f != nullptr && irp->type == IoType::Close) {
            {
                auto lk = model::Lock();
                // Out of the map first, then deleted, so a lookup by id can no longer return an
                // object that is going away.
                io.files.erase(f->id);
            }
            Delete(f);
        }
        // Cleanup and close succeed even for a file id that is not known here, and they are not
        // passed to the lower device.
        model::wdf::CompleteIrp(irp, STATUS_SUCCESS, 0);
        return;
    }
    default:
        break;
    }
    WDF_REQUEST_TYPE type = irp->type == IoType::Read            ? WdfRequestTypeRead
                            : irp->type == IoType::Write         ? WdfRequestTypeWrite
                            : irp->type == IoType::DeviceControl ? WdfRequestTypeDeviceControl
                                                                 : WdfRequestTypeDeviceControlInternal;
    Queue* q;
    {
        auto lk = model::Lock();
        auto it = io.dispatch.find(type);
        // A queue set for this request type wins over the default queue. If reads have their own
        // queue and writes do not, a read goes to it and a write to the default one.
        q = it != io.dispatch.end() ? it->second : io.defaultQueue;
        if (q != nullptr) {
            q->refs++;
            heldQueue.obj = q;
        }
    }
    if (q == nullptr) {
        // No queue takes it: a function device passes it down, a bus's child fails it.
        if (io.pdo == nullptr && io.lower != nullptr) {
            io.lower->Dispatch(irp);
            return;
        }
        model::wdf::CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }
    Request* r = NewIncoming(d, irp);
    if (r == nullptr) {
        model::wdf::CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    // Null if the Irp's file id has no file object on this device.
    r->file = FileOf(d, irp->file);
    Enqueue(q, r);
}

void IoDeviceCreated(Device* dev, PWDFDEVICE_INIT init) {
    DeviceIo& io = IoOf(dev);
    io.endpoint = std::make_shared<Endpoint>(dev);
    io.deviceObject.device = dev;
    io.physicalObject.device = dev;
    io.physicalObject.physical = true;
    if (init->io != nullptr) {
        InitIo& in = *init->io;
        io.lower = in.lower;
        io.deviceType = in.deviceType;
        io.fileConfigSet = in.fileConfigSet;
        io.fileConfig = in.fileConfig;
        io.fileAttrsSet = in.fileAttrsSet;
        io.fileAttrs = in.fileAttrs;
        // A child shares the init record instead of copying it, which keeps its ids available
        // after the init itself is gone.
        if (in.pdo)
            io.pdo = init->io;
    }
    auto lk = model::Lock();
    // A child with a device id is named after it, so ids "BUS\DEV" and "0" give "BUS\DEV\0".
    // Others get a number that starts at 1 and is not reused, which keeps their interface links
    // apart.
    if (io.pdo != nullptr && !io.pdo->deviceId.empty())
        io.instanceId = Narrow(io.pdo->deviceId) + "\\" + Narrow(io.pdo->instanceId);
    else
        io.instanceId = "MODEL\\DEVICE\\" + std::to_string(++gNextInstance);
    if (io.pdo != nullptr)
        io.deviceObject.physical = true;
}

void IoDeviceStarted(Device* dev) {
    auto lk = model::Lock();
    DeviceIo& io = IoOf(dev);
    io.started = true;
    // Interfaces registered before the start were left disabled; they come up now unless the
    // driver has switched them off in the meantime.
    for (InterfaceRec& r : Registered())
        if (r.dev == dev && r.itf.wanted)
            r.itf.enabled = true;
    // The lock is released first, as the call goes out to the child list code with no need for it.
    lk.unlock();
    ChildListDeviceStarted(dev);
}

void IoDeviceRemoved(Device* dev) {
    std::vector<uint64_t> notifies;
    auto lk = model::Lock();
    if (dev->io == nullptr)
        return;
    DeviceIo& io = *dev->io;
    io.started = false;
    // Others may hold the endpoint longer than the device lives. With the pointer cleared,
    // Dispatch on it fails with STATUS_NO_SUCH_DEVICE and StackTop returns null.
    if (io.endpoint != nullptr)
        io.endpoint->dev = nullptr;
    auto& v = Registered();
    v.erase(std::remove_if(v.begin(), v.end(), [dev](const InterfaceRec& r) { return r.dev == dev; }),
            v.end());
    for (auto it = Notifies().begin(); it != Notifies().end();)
        it = it->second.dev == dev ? Notifies().erase(it) : std::next(it);
    model::Notify(lk);
}

void Device::Rundown() {
    IoDeviceRemoved(this);
}

} // namespace fx

using namespace fx;

VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes) {
    if (DeviceInit == nullptr || FileObjectConfig == nullptr ||
        FileObjectConfig->Size != sizeof(WDF_FILEOBJECT_CONFIG)) {
        model::Violation("KMDF: bad parameter", "WdfDeviceInitSetFileObjectConfig");
        return;
    }
    if (DeviceInit->io == nullptr)
        DeviceInit->io = std::make_shared<InitIo>();
    DeviceInit->io->fileConfigSet = true;
    // Copied by value into the init record; IoDeviceCreated copies it on to the device.
    DeviceInit->io->fileConfig = *FileObjectConfig;
    if (FileObjectAttributes != nullptr) {
        DeviceInit->io->fileAttrsSet = true;
        DeviceInit->io->fileAttrs = *FileObjectAttributes;
    }
}

VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, DEVICE_TYPE DeviceType) {
    if (DeviceInit == nullptr)
        return;
    if (DeviceInit->io == nullptr)
        DeviceInit->io = std::make_shared<InitIo>();
    DeviceInit->io->deviceType = DeviceType;
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject) {
    auto* f = LookupAs<fx::FileObject>(FileObject, Kind::FileObject, "WdfFileObjectGetDevice");
    return f != nullptr ? f->device->As<WDFDEVICE>() : nullptr;
}

PUNICODE_STRING WdfFileObjectGetFileName(WDFFILEOBJECT FileObject) {
    auto* f = LookupAs<fx::FileObject>(FileObject, Kind::FileObject, "WdfFileObjectGetFileName");
    if (f == nullptr)
        return nullptr;
    // The string points into the file object's own name, so it is good for as long as that object
    // exists and must not be freed by the caller. Length is in bytes: a name of 5 characters gives
    // 10.
    f->nameString.Buffer = f->name.data();
    f->nameString.Length = static_cast<USHORT>(f->name.size() * sizeof(char16_t));
    f->nameString.MaximumLength = f->nameString.Length;
    return &f->nameString;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString) {
    if (!CheckIrql(PASSIVE_LEVEL, "WdfDeviceCreateDeviceInterface"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDeviceCreateDeviceInterface");
    if (dev == nullptr)
        return STATUS_INVALID_HANDLE;
    if (InterfaceClassGUID == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The registration's record, as IoRegisterDeviceInterface allocates one.
    void* rec = ExAllocatePool2(POOL_FLAG_PAGED, 64, model::PoolTag("FxDi"));
    if (rec == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    ExFreePoolWithTag(rec, model::PoolTag("FxDi"));
    std::u16string ref = Wide(ReferenceString);
    auto lk = model::Lock();
    DeviceIo& io = IoOf(dev);
    // Device, class and reference string together identify an interface; the same class may be
    // registered again under another reference. A repeat succeeds and leaves the state as it was.
    for (const auto& r : Registered())
        if (r.dev == dev && r.itf.cls == *InterfaceClassGUID && r.itf.reference == ref)
            return STATUS_SUCCESS; // registered already
    Interface itf;
    itf.cls = *InterfaceClassGUID;
    itf.reference = ref;
    itf.link = LinkFor(io.instanceId, itf.cls, ref);
    // Before the device starts the interface stays disabled, and IoDeviceStarted turns it on.
    itf.enabled = io.started;
    Registered().push_back({dev, itf});
    return STATUS_SUCCESS;
}

VOID WdfDeviceSetDeviceInterfaceState(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                      PCUNICODE_STRING ReferenceString, BOOLEAN IsInterfaceEnabled) {
    if (!CheckIrql(PASSIVE_LEVEL, "WdfDeviceSetDeviceInterfaceState"))
        return;
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDeviceSetDeviceInterfaceState");
    if (dev == nullptr || InterfaceClassGUID == nullptr)
        return;
    std::u16string ref = Wide(ReferenceString);
    auto lk = model::Lock();
    for (auto& r : Registered())
        if (r.dev == dev && r.itf.cls == *InterfaceClassGUID && r.itf.reference == ref) {
            // The driver's wish is kept apart from the actual state, so a call made before the
            // start is remembered: switched off early, the interface stays off when the device
            // starts.
            r.itf.wanted = IsInterfaceEnabled != FALSE;
            r.itf.enabled = r.itf.wanted && IoOf(dev).started;
        }
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device) {
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDeviceWdmGetDeviceObject");
    return dev != nullptr ? &IoOf(dev).deviceObject : nullptr;
}

PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device) {
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDeviceWdmGetPhysicalDevice");
    if (dev == nullptr)
        return nullptr;
    DeviceIo& io = IoOf(dev);
    // Both objects point back to the same device, so either one works as the filter in
    // IoGetDeviceInterfaces.
    return io.pdo != nullptr ? &io.deviceObject : &io.physicalObject;
}

NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject,
                               ULONG Flags, PZZWSTR* SymbolicLinkList) {
    if (!CheckIrql(PASSIVE_LEVEL, "IoGetDeviceInterfaces"))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (InterfaceClassGuid == nullptr || SymbolicLinkList == nullptr)
        return STATUS_INVALID_PARAMETER;
    *SymbolicLinkList = nullptr;
    std::u16string list;
    {
        auto lk = model::Lock();
        for (const auto& r : Registered()) {
            if (!(r.itf.cls == *InterfaceClassGuid))
                continue;
            // A null device object asks for the interfaces of all devices.
            if (PhysicalDeviceObject != nullptr && r.dev != PhysicalDeviceObject->device)
                continue;
            if (!r.itf.enabled && (Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE) == 0)
                continue;
            list += Widen(r.itf.link);
            list += u'\0';
        }
    }
    // The extra null ends the list. Links of 3 and 4 characters give 3+1+4+1+1 = 10 units; with no
    // match the list is a single null, and the call still succeeds.
    list += u'\0';
    // Allocated after the lock is released. The block passes to the caller, who has to free it to
    // the pool.
    auto* out = static_cast<WCHAR*>(
        ExAllocatePool2(POOL_FLAG_PAGED, list.size() * sizeof(WCHAR), model::PoolTag("IoGi")));
    if (out == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(out, list.data(), list.size() * sizeof(WCHAR));
    *SymbolicLinkList = out;
    return STATUS_SUCCESS;
}

// ---- The model's interface ----

namespace model::wdf {

void SetInitLowerDevice(PWDFDEVICE_INIT init, std::shared_ptr<IoDevice> lower) {
    if (init->io == nullptr)
        init->io = std::make_shared<fx::InitIo>();
    init->io->lower = std::move(lower);
}

void AttachUpper(WDFDEVICE device, std::shared_ptr<IoDevice> upper) {
    auto* dev = LookupAs<fx::Device>(device, Kind::Device, "AttachUpper");
    if (dev == nullptr)
        return;
    auto lk = Lock();
    // A null upper detaches the driver above, which is how DetachUpper uses this.
    IoOf(dev).upper = std::move(upper);
}

void DetachUpper(WDFDEVICE device) {
    AttachUpper(device, nullptr);
}

std::shared_ptr<IoDevice> StackTop(WDFDEVICE device) {
    auto* dev = LookupAs<fx::Device>(device, Kind::Device, "StackTop");
    if (dev == nullptr)
        return nullptr;
    auto lk = Lock();
    DeviceIo& io = IoOf(dev);
    // Checked ahead of upper, so a removed device has no stack top even while a driver is still
    // attached above it.
    if (io.endpoint == nullptr || io.endpoint->dev == nullptr)
        return nullptr;
    if (io.upper != nullptr)
        return io.upper;
    return io.endpoint;
}

std::shared_ptr<IoDevice> FrameworkDevice(WDFDEVICE device) {
    auto* dev = LookupAs<fx::Device>(device, Kind::Device, "FrameworkDevice");
    if (dev == nullptr)
        return nullptr;
    auto lk = Lock();
    // Goes past any upper driver. The endpoint is returned after removal too, and then fails what
    // is dispatched to it.
    return IoOf(dev).endpoint;
}

std::vector<InterfaceInfo> Interfaces() {
    std::vector<InterfaceInfo> out;
    auto lk = Lock();
    for (const auto& r : Registered())
        out.push_back({r.itf.cls, r.itf.reference, r.itf.link, r.dev->As<WDFDEVICE>(), r.itf.enabled});
    return out;
}

std::string RegisterInterface(WDFDEVICE device, const GUID& interfaceClass, const std::u16string& reference) {
    auto* dev = LookupAs<fx::Device>(device, Kind::Device, "RegisterInterface");
    if (dev == nullptr)
        return {};
    auto lk = Lock();
    DeviceIo& io = IoOf(dev);
    for (auto& r : Registered())
        if (r.dev == dev && r.itf.cls == interfaceClass && r.itf.reference == reference) {
            // Unlike WdfDeviceCreateDeviceInterface, this enables the interface at once, whether
            // or not the device has started.
            r.itf.enabled = true;
            return r.itf.link;
        }
    Interface itf;
    itf.cls = interfaceClass;
    itf.reference = reference;
    itf.link = LinkFor(io.instanceId, interfaceClass, reference);
    itf.enabled = true;
    Registered().push_back({dev, itf});
    return itf.link;
}

void SetInterfaceEnabled(const std::string& link, bool enabled) {
    auto lk = Lock();
    for (auto& r : Registered())
        if (SameText(r.itf.link, link))
            r.itf.enabled = enabled;
}

WDFDEVICE DeviceOfLink(const std::string& link) {
    auto lk = Lock();
    for (const auto& r : Registered())
        if (r.itf.enabled && SameText(r.itf.link, link))
            return r.dev->As<WDFDEVICE>();
    return nullptr;
}

uint64_t RegisterRemovalNotify(WDFDEVICE device, RemovalNotify notify) {
    static uint64_t next = 0;
    auto* dev = LookupAs<fx::Device>(device, Kind::Device, "RegisterRemovalNotify");
    if (dev == nullptr)
        return 0;
    auto lk = Lock();
    // Counted up before use, so the first id is 1 and 0 is free to mean failure.
    uint64_t id = ++next;
    Notifies()[id] = {dev, std::move(notify)};
    return id;
}

void UnregisterRemovalNotify(uint64_t id) {
    auto lk = Lock();
    Notifies().erase(id);
}

namespace {

std::vector<std::pair<uint64_t, RemovalNotify>> NotifiesOf(WDFDEVICE device) {
    // Returns copies so that the callbacks can run without the scheduler lock and may register or
    // unregister while the caller walks the list. The map is ordered by id, so they come in order
    // of registration.
    std::vector<std::pair<uint64_t, RemovalNotify>> out;
    auto lk = Lock();
    for (const auto& [id, rec] : Notifies())
        if (rec.dev->As<WDFDEVICE>() == device)
            out.push_back({id, rec.notify});
    return out;
}

} // namespace

bool QueryRemove(WDFDEVICE device) {
    if (!CheckIrql(PASSIVE_LEVEL, "QueryRemove"))
        return false;
    std::vector<std::pair<uint64_t, RemovalNotify>> asked;
    for (auto& [id, n] : NotifiesOf(device)) {
        // A registration without a query callback counts as agreeing.
        NTSTATUS st = n.queryRemove ? n.queryRemove() : STATUS_SUCCESS;
        if (!NT_SUCCESS(st)) {
            // The first refusal ends the query. If the second of three refuses, the first is told
            // the removal is off, the third was not asked, and the second gets no cancel for its
            // own refusal.
            for (auto& [aid, an] : asked)
                if (an.removeCanceled)
                    an.removeCanceled();
            return false;
        }
        asked.push_back({id, n});
    }
    return true;
}

void CancelRemove(WDFDEVICE device) {
    for (auto& [id, n] : NotifiesOf(device))
        if (n.removeCanceled)
            n.removeCanceled();
}

void CompleteRemove(WDFDEVICE device) {
    for (auto& [id, n] : NotifiesOf(device)) {
        // Unregistered before its callback runs, so a second completion cannot reach it again. The
        // callback itself lives on in the copy.
        UnregisterRemovalNotify(id);
        if (n.removeComplete)
            n.removeComplete();
    }
}

} // namespace model::wdf
