// The configuration manager: device interface lists, notification registrations delivered on the
// configuration manager's own thread, and the PnP side that makes devices arrive and go.
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include "win32/state.h"

namespace model::win32 {

namespace {

// One callback and the filter it was registered with. The filter type decides which field counts:
// `cls` for interfaces, `device` for handles, `instance` for device instances. The list in `Cm`
// and each queued delivery share ownership, so a delivery can still read the registration after it
// leaves the list.
struct Registration {
    uint64_t id = 0;
    CM_NOTIFY_FILTER_TYPE type = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    DWORD flags = 0;
    GUID cls{};
    DeviceId device = 0;
    std::u16string instance;
    PVOID ctx = nullptr;
    PCM_NOTIFY_CALLBACK cb = nullptr;
    // Cleared under the lock by CM_Unregister_Notification before it waits. Broadcast and the
    // delivery thread both test it, so no new callback starts once it is false.
    bool active = true;
};
using RegRef = std::shared_ptr<Registration>;

// Callbacks of one step of a removal, whose answers decide the next.
struct Batch {
    // Goes up when a delivery is queued and down when its callback returns or the delivery is
    // dropped. Send waits for zero, so a path that loses a delivery without counting it down would
    // hang the removal.
    int pending = 0;
    bool vetoed = false;
};

// The event data is built when the delivery is queued and travels with it, so later changes to the
// device do not alter what the callback sees.
struct Delivery {
    RegRef reg;
    CM_NOTIFY_ACTION action;
    std::vector<uint64_t> data; // CM_NOTIFY_EVENT_DATA, 8-aligned
    // The byte count passed to the callback; `data` may be longer because it is rounded up to
    // whole 8-byte words.
    DWORD size = 0;
    // Null for arrivals, where nobody waits for the answers.
    std::shared_ptr<Batch> batch;
};

// State shared between the API calls, the removal steps and the delivery thread; the scheduler
// lock guards it.
struct Cm {
    std::vector<RegRef> regs;
    std::deque<Delivery> queue;
    uint64_t nextId = 1;
    // Set just while a callback runs with the lock released. It is how unregistering knows that it
    // must wait, or that it is being called from inside that very callback.
    const Registration* delivering = nullptr;
    ThreadRec* thread = nullptr;
};

// Allocated once and not freed, because the detached delivery thread goes on using it until the
// process ends.
Cm& M() {
    static Cm* m = new Cm;
    return *m;
}

// A made-up value that is compared and not dereferenced: id 1 gives 0x10010, id 2 gives 0x10020.
// Ids are not reused, so a stale handle does not match a later registration.
HCMNOTIFICATION ToHandle(const Registration& r) {
    return reinterpret_cast<HCMNOTIFICATION>(static_cast<uintptr_t>(0x10000 + r.id * 16));
}

// Widens byte by byte without decoding, so the text has to be ASCII.
std::u16string Utf16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// The casts matter: std::tolower is undefined for negative values, which a plain char can hold.
bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Returns null for an unknown id. Forgotten nodes stay in the list and are still found, so callers
// test `forgotten` themselves.
std::shared_ptr<DeviceNode> Node(DeviceId id) {
    for (auto& d : P().devices)
        if (d->id == id)
            return d;
    return nullptr;
}

// Delivers the queue one entry at a time, in the order queued, with the lock released around the
// callback so that it can call back into the API.
void CmThreadBody() {
    Cm& m = M();
    auto lk = Lock();
    for (;;) {
        Wait(lk, [&m] { return !m.queue.empty(); });
        Delivery d = std::move(m.queue.front());
        m.queue.pop_front();
        DWORD rc = ERROR_SUCCESS;
        RunLast(lk, kRankCallbacks); // what the last callback set going runs first
        // Tested after RunLast, since other threads can run during that wait and unregister this
        // entry. It has already left the queue, so unregistering cannot remove it there.
        if (d.reg->active) {
            m.delivering = d.reg.get();
            lk.unlock();
            rc = d.reg->cb(ToHandle(*d.reg), d.reg->ctx, d.action,
                           reinterpret_cast<PCM_NOTIFY_EVENT_DATA>(d.data.data()), d.size);
            lk.lock();
            m.delivering = nullptr;
        }
        // Counted down even when the callback was skipped; `rc` is then still ERROR_SUCCESS and
        // casts no veto.
        if (d.batch) {
            d.batch->pending--;
            if (rc != ERROR_SUCCESS)
                d.batch->vetoed = true;
        }
        // Wakes a removal step waiting for its batch as well as an unregister waiting for
        // `delivering` to change.
        Notify(lk);
    }
}

// Caller does not hold the lock (starting a model thread takes it).
void StartCmThread() {
    static std::once_flag once;
    // Every successful registration comes through here, but one thread is started. Concurrent
    // callers block until the first has finished, so `thread` is set when any of them returns.
    std::call_once(once, [] {
        Thread t;
        t.Start("cm-notify", CmThreadBody);
        ThreadRec* rec = t.Rec();
        t.Detach(); // serves the process to its end
        auto lk = Lock();
        M().thread = rec;
    });
}

// Never smaller than the whole structure, and rounded up to 8-byte words: if 61 bytes are needed
// and that exceeds the structure, (61 + 7) / 8 gives 8 words, 64 bytes. The zero fill leaves unset
// fields at 0.
std::vector<uint64_t> Buffer(size_t bytes) {
    return std::vector<uint64_t>((std::max(bytes, sizeof(CM_NOTIFY_EVENT_DATA)) + 7) / 8, 0);
}

// Needs the lock held. It does not wake the delivery thread; the caller calls Notify once its
// whole broadcast is queued.
void Enqueue(const RegRef& r, CM_NOTIFY_ACTION action, const DeviceNode& dev,
             const std::shared_ptr<Batch>& batch) {
    Delivery d;
    d.reg = r;
    d.action = action;
    d.batch = batch;
    if (r->type == CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE) {
        std::u16string link = Utf16(dev.info.path);
        // The structure ends in a variable-length string, so the size runs from its offset to the
        // terminator: a path of 10 characters adds (10 + 1) * 2 = 22 bytes.
        size_t bytes = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink) + (link.size() + 1) * 2;
        d.data = Buffer(bytes);
        auto* ev = reinterpret_cast<CM_NOTIFY_EVENT_DATA*>(d.data.data());
        ev->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
        ev->u.DeviceInterface.ClassGuid = dev.info.interfaceClass;
        std::memcpy(ev->u.DeviceInterface.SymbolicLink, link.c_str(), (link.size() + 1) * 2);
        d.size = static_cast<DWORD>(bytes);
    } else if (r->type == CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE) {
        d.data = Buffer(sizeof(CM_NOTIFY_EVENT_DATA));
        auto* ev = reinterpret_cast<CM_NOTIFY_EVENT_DATA*>(d.data.data());
        ev->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
        // Says that no name text comes with the event.
        ev->u.DeviceHandle.NameOffset = -1;
        d.size = sizeof(CM_NOTIFY_EVENT_DATA);
    } else {
        std::u16string inst = Utf16(dev.info.instanceId);
        size_t bytes = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInstance.InstanceId) + (inst.size() + 1) * 2;
        d.data = Buffer(bytes);
        auto* ev = reinterpret_cast<CM_NOTIFY_EVENT_DATA*>(d.data.data());
        ev->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE;
        std::memcpy(ev->u.DeviceInstance.InstanceId, inst.c_str(), (inst.size() + 1) * 2);
        d.size = static_cast<DWORD>(bytes);
    }
    // Counted before the lock is released, so Send cannot see zero while a delivery of its step is
    // still queued.
    if (batch)
        batch->pending++;
    M().queue.push_back(std::move(d));
}

// Sends `action` to every active registration that watches `dev` with a filter of `type`.
void Broadcast(CM_NOTIFY_FILTER_TYPE type, CM_NOTIFY_ACTION action, const DeviceNode& dev,
               const std::shared_ptr<Batch>& batch) {
    // Holding the lock throughout keeps the list stable; callbacks are queued in registration
    // order.
    for (const RegRef& r : M().regs) {
        if (!r->active || r->type != type)
            continue;
        bool match = false;
        switch (type) {
        case CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE:
            match = (r->flags & CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES) != 0 ||
                    IsEqualGUID(r->cls, dev.info.interfaceClass);
            break;
        case CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE:
            // Compares devices, not handles: a registration made through one handle hears about
            // the device whichever handle is open on it.
            match = r->device == dev.id;
            break;
        default:
            match = (r->flags & CM_NOTIFY_FILTER_FLAG_ALL_DEVICE_INSTANCES) != 0 ||
                    r->instance == Utf16(dev.info.instanceId);
            break;
        }
        if (match)
            Enqueue(r, action, dev, batch);
    }
}

// Lists devices that are present and, with CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES, also those
// that were present once. Forgotten devices are left out either way.
std::vector<std::string> InterfacePaths(const GUID& cls, const char* deviceId, ULONG flags) {
    std::vector<std::string> out;
    for (auto& d : P().devices) {
        if (d->forgotten || !IsEqualGUID(d->info.interfaceClass, cls))
            continue;
        if (!(d->present || ((flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) != 0 && d->everPresent)))
            continue;
        // A null or empty id means no restriction to one device instance.
        if (deviceId != nullptr && deviceId[0] != '\0' && !SameText(d->info.instanceId, deviceId))
            continue;
        out.push_back(d->info.path);
    }
    return out;
}

// Size of the multi-string in characters: each path with its terminator, plus one closing
// terminator. Paths of 3 and 5 characters need 1 + 4 + 6 = 11; an empty list needs 1.
ULONG ListChars(const std::vector<std::string>& paths) {
    size_t n = 1;
    for (const auto& p : paths)
        n += p.size() + 1;
    return static_cast<ULONG>(n);
}

} // namespace

void RunLast(model::SchedLock& lk, int rank) {
    WaitUntilOthersBlocked(lk, rank);
}

// Queues no notification, even for a device added as present. The unnamed lock parameter makes the
// caller show that it holds the lock.
DeviceId AddDevice(DeviceInfo info, bool present, model::SchedLock&) {
    auto d = std::make_shared<DeviceNode>();
    d->id = P().nextDeviceId++;
    d->info = std::move(info);
    d->present = present;
    d->everPresent = present;
    P().devices.push_back(d);
    return d->id;
}

// Queues the arrival events and returns without waiting for the callbacks. Does nothing for a
// device that is unknown, already present or forgotten.
void ArriveDevice(DeviceId id, model::SchedLock& lk) {
    auto d = Node(id);
    if (!d || d->present || d->forgotten)
        return;
    // Set before the events are queued, so a callback that lists or opens the interface finds it.
    d->present = true;
    d->everPresent = true;
    Broadcast(CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE, CM_NOTIFY_ACTION_DEVICEINSTANCEENUMERATED, *d, nullptr);
    Broadcast(CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE, CM_NOTIFY_ACTION_DEVICEINSTANCESTARTED, *d, nullptr);
    Broadcast(CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE, CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, *d, nullptr);
    Notify(lk);
}

// One step of a removal: the PnP manager goes on once every callback of the step has returned and what they
// set going has run.
bool Send(CM_NOTIFY_FILTER_TYPE type, CM_NOTIFY_ACTION action, const DeviceNode& dev, model::SchedLock& lk) {
    auto batch = std::make_shared<Batch>();
    Broadcast(type, action, dev, batch);
    Notify(lk);
    // With no matching registration nothing was queued and the count is already zero, so the step
    // does not wait for an answer.
    Wait(lk, [&batch] { return batch->pending == 0; });
    RunLast(lk, kRankScript);
    // One refusal is enough, yet the remaining callbacks of the step still run. RemoveDevice uses
    // this answer for the query step alone.
    return !batch->vetoed;
}

// Returns true when the device is gone, including when it was not there to begin with, and false
// when a callback refused or the call came from the delivery thread.
bool RemoveDevice(DeviceId id, Removal kind, model::SchedLock& lk) {
    auto d = Node(id);
    if (!d || !d->present || d->forgotten)
        return true;
    // Each step waits for the delivery thread, so that thread would be waiting for itself.
    if (M().thread != nullptr && Current() == M().thread) {
        Violation("device removal from a notification callback", d->info.path);
        return false;
    }
    if (kind == Removal::Query) {
        if (!Send(CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE, CM_NOTIFY_ACTION_DEVICEQUERYREMOVE, *d, lk)) {
            // Goes to every handle registration on the device, including the one that refused, so
            // that those which released their handles can reopen them. The device stays present.
            Send(CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE, CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED, *d, lk);
            return false;
        }
        Send(CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE, CM_NOTIFY_ACTION_DEVICEREMOVEPENDING, *d, lk);
    }
    // Cleared before the driver and the callbacks run, so CreateFileA no longer opens the path
    // from here on. The steps below cannot be vetoed; their results are ignored.
    d->present = false;
    d->info.driver->Remove(lk);
    Send(CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE, CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, *d, lk);
    Send(CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE, CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE, *d, lk);
    Send(CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE, CM_NOTIFY_ACTION_DEVICEINSTANCEREMOVED, *d, lk);
    return true;
}

// Drops the device without queuing any notification. The node stays in the list, but ArriveDevice
// ignores it from now on.
void ForgetDevice(DeviceId id, model::SchedLock& lk) {
    auto d = Node(id);
    if (!d || d->forgotten)
        return;
    d->forgotten = true;
    d->present = false;
    d->info.driver->Remove(lk);
    Notify(lk);
}

bool DevicePresent(DeviceId id) {
    auto lk = Lock();
    auto d = Node(id);
    return d && d->present;
}

} // namespace model::win32

using namespace model::win32;
using model::Lock;

extern "C" {

// The size holds for this moment only. If a device arrives before the list is fetched,
// CM_Get_Device_Interface_ListA may answer CR_BUFFER_SMALL and the caller has to ask for the size
// again.
CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeA(PULONG pulLen, LPGUID InterfaceClassGuid,
                                                    DEVINSTID_A pDeviceID, ULONG ulFlags) {
    model::SchedulePoint("CM_Get_Device_Interface_List_SizeA");
    if (pulLen == nullptr || InterfaceClassGuid == nullptr)
        return CR_INVALID_POINTER;
    *pulLen = 0;
    if ((ulFlags & ~static_cast<ULONG>(CM_GET_DEVICE_INTERFACE_LIST_BITS)) != 0)
        return CR_INVALID_FLAG;
    auto lk = Lock();
    if (P().cmFault.Hit())
        return CR_FAILURE;
    *pulLen = ListChars(InterfacePaths(*InterfaceClassGuid, pDeviceID, ulFlags));
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListA(LPGUID InterfaceClassGuid, DEVINSTID_A pDeviceID,
                                               PZZSTR Buffer, ULONG BufferLen, ULONG ulFlags) {
    model::SchedulePoint("CM_Get_Device_Interface_ListA");
    if (InterfaceClassGuid == nullptr || Buffer == nullptr)
        return CR_INVALID_POINTER;
    // Even an empty list needs one terminator, and the too-small path below writes to the first
    // character.
    if (BufferLen == 0)
        return CR_INVALID_DATA;
    if ((ulFlags & ~static_cast<ULONG>(CM_GET_DEVICE_INTERFACE_LIST_BITS)) != 0)
        return CR_INVALID_FLAG;
    auto lk = Lock();
    if (P().cmFault.Hit())
        return CR_FAILURE;
    auto paths = InterfacePaths(*InterfaceClassGuid, pDeviceID, ulFlags);
    if (ListChars(paths) > BufferLen) {
        // Leaves an empty list rather than a cut-off one.
        Buffer[0] = '\0';
        return CR_BUFFER_SMALL;
    }
    char* p = Buffer;
    for (const auto& s : paths) {
        // The extra byte copies each path's own terminator; the one after the loop closes the
        // list. "AB" and "C" become AB\0C\0\0, the 6 characters that ListChars counts.
        std::memcpy(p, s.c_str(), s.size() + 1);
        p += s.size() + 1;
    }
    *p = '\0';
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Register_Notification(PCM_NOTIFY_FILTER pFilter, PVOID pContext,
                                          PCM_NOTIFY_CALLBACK pCallback, PHCMNOTIFICATION pNotifyContext) {
    model::SchedulePoint("CM_Register_Notification");
    if (pFilter == nullptr || pCallback == nullptr || pNotifyContext == nullptr)
        return CR_INVALID_POINTER;
    if (pFilter->cbSize != sizeof(CM_NOTIFY_FILTER) || pFilter->Reserved != 0)
        return CR_INVALID_DATA;
    auto r = std::make_shared<Registration>();
    r->type = pFilter->FilterType;
    r->flags = pFilter->Flags;
    r->ctx = pContext;
    r->cb = pCallback;
    auto lk = Lock();
    switch (pFilter->FilterType) {
    case CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE:
        if ((r->flags & ~static_cast<DWORD>(CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES)) != 0)
            return CR_INVALID_FLAG;
        r->cls = pFilter->u.DeviceInterface.ClassGuid;
        break;
    case CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE: {
        if (r->flags != 0)
            return CR_INVALID_FLAG;
        auto f = Lookup<FileObj>(pFilter->u.DeviceHandle.hTarget, Kind::File);
        if (!f)
            return CR_INVALID_DATA;
        // Keeps the device id and not the file object, so the registration does not keep the file
        // alive.
        r->device = f->device->id;
        break;
    }
    case CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE: {
        if ((r->flags & ~static_cast<DWORD>(CM_NOTIFY_FILTER_FLAG_ALL_DEVICE_INSTANCES)) != 0)
            return CR_INVALID_FLAG;
        const WCHAR* id = pFilter->u.DeviceInstance.InstanceId;
        size_t n = 0;
        // Bounded because the caller's array may lack a terminator; reaching MAX_DEVICE_ID_LEN
        // without finding one rejects the filter.
        while (n < MAX_DEVICE_ID_LEN && id[n] != 0)
            n++;
        if (n == MAX_DEVICE_ID_LEN)
            return CR_INVALID_DATA;
        r->instance.assign(id, n);
        break;
    }
    default:
        return CR_INVALID_DATA;
    }
    // Numbered and listed after the checks, so a rejected filter leaves no trace. The handle is
    // stored before the lock is released, so the first callback can already rely on it.
    r->id = M().nextId++;
    M().regs.push_back(r);
    *pNotifyContext = ToHandle(*r);
    lk.unlock();
    // Must follow the unlock, as starting a thread takes the lock. Events queued in between stay
    // in the queue until the thread runs.
    StartCmThread();
    return CR_SUCCESS;
}

// Once this returns CR_SUCCESS the callback is not running and will not run again, so the caller
// may free its context.
CONFIGRET WINAPI CM_Unregister_Notification(HCMNOTIFICATION NotifyContext) {
    model::SchedulePoint("CM_Unregister_Notification");
    auto lk = Lock();
    Cm& m = M();
    auto it = std::find_if(m.regs.begin(), m.regs.end(),
                           [NotifyContext](const RegRef& r) { return ToHandle(*r) == NotifyContext; });
    if (it == m.regs.end())
        return CR_INVALID_POINTER;
    RegRef r = *it;
    // Fails just for the registration whose callback is running on this thread. A callback may
    // unregister a different one, since the wait below is then already satisfied.
    if (m.delivering == r.get() && model::Current() == m.thread) {
        model::Violation("CM_Unregister_Notification from its own callback", "it would wait for itself");
        return CR_FAILURE;
    }
    r->active = false;
    for (auto q = m.queue.begin(); q != m.queue.end();) {
        if (q->reg == r) {
            // A removal step may be waiting for this delivery; it counts as answered, without a
            // veto.
            if (q->batch)
                q->batch->pending--;
            q = m.queue.erase(q);
        } else {
            ++q;
        }
    }
    // A callback in progress on the delivery thread has to return first. The lock is released
    // during the wait, so that callback can still use the API.
    model::Wait(lk, [&] { return m.delivering != r.get(); });
    // Searched again because the list may have changed during the wait, which would make `it`
    // invalid.
    m.regs.erase(std::find(m.regs.begin(), m.regs.end(), r));
    model::Notify(lk);
    return CR_SUCCESS;
}

} // extern "C"
