// Inside the Win32 model: kernel objects, the handle table and the process state they share. Everything here
// is guarded by the scheduler lock unless stated.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cfgmgr32.h"
#include "win32/win32_model.h"

namespace model::win32 {

enum class Kind { Event, Thread, File, Console, Heap };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
};
using ObjectRef = std::shared_ptr<Object>;

struct EventObj : Object {
    EventObj() : Object(Kind::Event) {}
    bool manual = true;
    bool signaled = false;
    std::string name;
};

struct ThreadObj : Object {
    ThreadObj() : Object(Kind::Thread) {}
    DWORD tid = 0;
    bool finished = false;
};

struct DeviceNode;

struct FileObj : Object {
    FileObj() : Object(Kind::File) {}
    uint64_t id = 0;
    std::shared_ptr<DeviceNode> device;
    bool overlapped = false;
    bool signaled = false; // the file object's own event: set when a request without an event completes
    int handles = 0;
    std::vector<IrpRef> pending;
};

struct ConsoleObj : Object {
    explicit ConsoleObj(DWORD w) : Object(Kind::Console), which(w) {}
    DWORD which; // STD_INPUT_HANDLE, STD_OUTPUT_HANDLE or STD_ERROR_HANDLE
};

struct DeviceNode {
    DeviceId id = 0;
    DeviceInfo info;
    bool present = false;
    bool everPresent = false;
    bool forgotten = false;
};

// The I/O manager's part of a request.
struct IrpPrivate {
    std::shared_ptr<FileObj> file;
    void* userOut = nullptr;
    OVERLAPPED* ov = nullptr;
    std::shared_ptr<EventObj> event; // the OVERLAPPED's event, if any
    DWORD tid = 0;                   // issuing thread
    bool async = false;              // overlapped request on an overlapped handle
    bool inDispatch = false;         // the driver's dispatch routine is still running
};

struct Process {
    std::vector<ObjectRef> handles; // slot i is handle value (i + 1) * 4
    std::vector<size_t> freeSlots;
    std::map<std::string, std::weak_ptr<EventObj>> namedEvents;
    HANDLE stdHandles[3] = {};
    uint64_t nextFileId = 1;
    uint64_t nextIrpSeq = 1;
    std::vector<std::weak_ptr<FileObj>> files; // files with requests, for thread-exit cancellation
    std::vector<std::shared_ptr<DeviceNode>> devices;
    DeviceId nextDeviceId = 1;
    HostConfig host;
    FaultRule threadFault, allocFault, cmFault;
};

Process& P(); // never destroyed

HANDLE InsertHandle(ObjectRef obj);
ObjectRef LookupHandle(HANDLE h);
template <class T> std::shared_ptr<T> Lookup(HANDLE h, Kind k) {
    ObjectRef o = LookupHandle(h);
    if (!o || o->kind != k)
        return nullptr;
    return std::static_pointer_cast<T>(o);
}
bool RemoveHandle(HANDLE h);

// Signalled state of a waitable object; Consume takes it (auto-reset events).
bool IsSignaled(const Object& o);
void Consume(Object& o);

// Thread-exit cancellation of the requests the thread issued (io.cpp).
void CancelThreadIo(DWORD tid, model::SchedLock& lk);
// Closing a file handle (io.cpp).
void CloseFile(const std::shared_ptr<FileObj>& f, model::SchedLock& lk);

void SetLastErrorValue(DWORD e);

} // namespace model::win32
