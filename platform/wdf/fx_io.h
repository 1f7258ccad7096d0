// The KMDF model's I/O side: requests, the dispatching of queues, I/O targets, file objects, device
// interfaces and the device stacks they travel between. Request, queue and target state lives under the
// scheduler lock; no driver callback runs under it.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wdf/fx_internal.h"
#include "wdf/wdf_model.h"

// What a PDEVICE_OBJECT points at: the stack's identity for the driver (device object or physical device).
struct DEVICE_OBJECT {
    fx::Device* device = nullptr;
    bool physical = false;
};

namespace fx {

using model::wdf::IoType;
using model::wdf::IrpRef;

class IoTarget;
class FileObject;

class Request : public Object {
public:
    explicit Request(Driver* d) : Object(Kind::Request, d) {}
    bool FrameworkOwned() const override { return incoming; }
    void Rundown() override;

    enum class Where : uint8_t { None, InQueue, Driver, Completed };

    // Every request.
    IrpRef irp; // incoming: the Irp received; created: the Irp in flight or last completed
    NTSTATUS status = STATUS_SUCCESS;
    size_t information = 0;

    // Incoming (made by the framework for an Irp its device received).
    bool incoming = false;
    Device* device = nullptr;
    Queue* queue = nullptr; // the queue that holds it or gave it to the driver
    Where where = Where::None;
    PFN_WDF_REQUEST_CANCEL cancel = nullptr;
    bool cancelRan = false;
    bool stopNotified = false; // EvtIoStop was called for it
    bool stopAcked = false;
    FileObject* file = nullptr;
    WDFMEMORY inMemory = nullptr; // made on first retrieval
    WDFMEMORY outMemory = nullptr;
    // A create's security context: the opener's token, as the I/O manager captured it.
    ACCESS_STATE access{};
    IO_SECURITY_CONTEXT security{};

    // Created by the driver, for a target.
    IoTarget* target = nullptr; // the one it was created for (may send elsewhere)
    IoTarget* sentTo = nullptr; // while in flight
    bool formatted = false;
    IoType type = IoType::DeviceControl;
    ULONG code = 0;
    WDFMEMORY fmtIn = nullptr; // referenced while formatted
    WDFMEMORY fmtOut = nullptr;
    uint8_t* inBuf = nullptr;
    size_t inLen = 0;
    uint8_t* outBuf = nullptr;
    size_t outLen = 0;
    size_t inOffset = 0;
    size_t outOffset = 0;
    PFN_WDF_REQUEST_COMPLETION_ROUTINE completion = nullptr;
    WDFCONTEXT completionContext = nullptr;
    bool synchronous = false;
    bool done = false; // the send completed
    char waiting = 0;  // marks the hand-over of a send held by a stopped target
    WDF_REQUEST_COMPLETION_PARAMS params{};
};

// An I/O target: the device's local target (the device below it) or a remote one opened by name.
class IoTarget : public Object {
public:
    explicit IoTarget(Driver* d) : Object(Kind::IoTarget, d) {}
    bool FrameworkOwned() const override { return local; }
    bool PassiveDispose() const override { return true; }
    void Rundown() override;

    Device* device = nullptr; // the device it belongs to
    bool local = false;
    std::shared_ptr<model::wdf::IoDevice> to; // where its requests go (null until opened)
    WDF_IO_TARGET_STATE state = WdfIoTargetClosed;
    std::vector<Request*> sent;    // in flight
    std::vector<Request*> waiting; // sent while stopped: they go when it starts
    // Remote targets.
    WDF_IO_TARGET_OPEN_PARAMS open{};
    std::u16string name;
    WDFDEVICE openedDevice = nullptr; // the stack it opened
    uint64_t file = 0;
    uint64_t notify = 0;
};

class FileObject : public Object {
public:
    explicit FileObject(Driver* d) : Object(Kind::FileObject, d) {}
    bool FrameworkOwned() const override { return true; }
    Device* device = nullptr;
    uint64_t id = 0;
    std::u16string name; // what follows the interface's link ("\\reference")
    UNICODE_STRING nameString{};
};

struct Interface {
    GUID cls{};
    std::u16string reference;
    std::string link;
    bool enabled = false;
    bool wanted = true; // the driver's state (WdfDeviceSetDeviceInterfaceState); applies once started
};

// What device init collects for the I/O side before WdfDeviceCreate.
struct InitIo {
    bool fileConfigSet = false;
    WDF_FILEOBJECT_CONFIG fileConfig{};
    bool fileAttrsSet = false;
    WDF_OBJECT_ATTRIBUTES fileAttrs{};
    DEVICE_TYPE deviceType = FILE_DEVICE_UNKNOWN;
    std::shared_ptr<model::wdf::IoDevice> lower;
    // Child list and PDO (fx_childlist.cpp).
    bool childListSet = false;
    WDF_CHILD_LIST_CONFIG childList{};
    bool childAttrsSet = false;
    WDF_OBJECT_ATTRIBUTES childAttrs{};
    bool pdo = false;
    Object* parentList = nullptr; // the child list that creates this PDO
    std::u16string deviceId, instanceId;
    std::vector<std::u16string> hardwareIds, compatibleIds;
    struct Text {
        std::u16string description, location;
        LCID locale;
    };
    std::vector<Text> texts;
    LCID defaultLocale = 0;
    bool forwardToParent = false;
};

// A framework device as the I/O manager sees it.
class Endpoint : public model::wdf::IoDevice {
public:
    explicit Endpoint(Device* d) : dev(d) {}
    void Dispatch(const IrpRef& irp) override;
    Device* dev; // null once the device is gone (under the scheduler lock)
};

struct DeviceIo {
    std::shared_ptr<Endpoint> endpoint;
    std::shared_ptr<model::wdf::IoDevice> lower; // the device below
    std::shared_ptr<model::wdf::IoDevice> upper; // a driver above (not framework)
    DEVICE_OBJECT deviceObject{};
    DEVICE_OBJECT physicalObject{};
    DEVICE_TYPE deviceType = FILE_DEVICE_UNKNOWN;
    bool fileConfigSet = false;
    WDF_FILEOBJECT_CONFIG fileConfig{};
    WDF_OBJECT_ATTRIBUTES fileAttrs{};
    bool fileAttrsSet = false;
    std::map<uint64_t, FileObject*> files;
    Queue* defaultQueue = nullptr;
    std::map<int, Queue*> dispatch; // by WDF_REQUEST_TYPE
    IoTarget* localTarget = nullptr;
    std::vector<Interface> interfaces;
    bool started = false;   // PnP start went through (interfaces enabled)
    bool poweredUp = false; // in D0: power-managed queues present
    std::string instanceId; // the device instance path
    // Child list and PDO (fx_childlist.cpp).
    Object* childList = nullptr;
    std::shared_ptr<InitIo> pdo; // the PDO's identity, null for a function device
    Device* parent = nullptr;    // a PDO's bus device
};

// ---- Between the files ----

DeviceIo& IoOf(Device* dev);
// The request's Irp arrives at the queue (or is completed at once when the queue cannot take it).
void Enqueue(Queue* q, Request* r);
// Presents what a queue can present now, on the calling thread.
void Pump(Queue* q);
// Runs the stop and purge completions once the driver owns none of the queue's requests.
void QueueIdleCheck(Queue* q);
// Registers a new queue with its device (the default queue, the list power changes walk) once it is set up;
// fails a second default queue.
NTSTATUS QueueCreated(Queue* q);
// Completes an incoming request's Irp and lets the request go.
void CompleteIncoming(Request* r, NTSTATUS status, size_t information);
// An incoming request for an Irp the device received, not yet in a queue.
Request* NewIncoming(Device* dev, const IrpRef& irp);
// The file's cleanup: its requests still waiting in the device's queues are cancelled, as the framework
// flushes them by file object.
void QueuesFlushFile(Device* dev, FileObject* file);
// Power-managed queues of the device hold or resume presentation.
// A request of `q` arrived or left: a power-managed queue's requests hold the device out of idle, and its
// idle time counts from the last of them. Caller holds the scheduler lock.
void NoteIoActivity(Queue* q);
// Whether a power-managed queue of the device holds a request (queued or with the driver).
bool PowerManagedIoPending(Device* dev);
void QueuesPowerUp(Device* dev);
void QueuesPowerDown(Device* dev);
// The I/O side of a new device, from its init.
void IoDeviceCreated(Device* dev, PWDFDEVICE_INIT init);
// Device interfaces follow the device's start and removal; the local target its power state.
void IoDeviceStarted(Device* dev);
void IoDeviceRemoved(Device* dev);
void LocalTargetStart(Device* dev);
void LocalTargetStop(Device* dev);
// Driver-created requests: format (memories referenced), hand to the target's device, and the ones a stopped
// target kept.
NTSTATUS Format(WDFIOTARGET target, WDFREQUEST request, IoType type, ULONG code, WDFMEMORY in,
                PWDFMEMORY_OFFSET inOffset, WDFMEMORY out, PWDFMEMORY_OFFSET outOffset, const char* api);
bool Launch(Request* r, IoTarget* t, bool ignoreState);
void LaunchWaiting(IoTarget* t);
// The default child list (fx_childlist.cpp): made with its bus device, scans once the device started, and
// its children go before the bus device does.
NTSTATUS ChildListCreated(Device* dev, PWDFDEVICE_INIT init);
void ChildListDeviceStarted(Device* dev);
void ChildListRemoveChildren(Device* dev);
// A wide string from a UNICODE_STRING, and back to UTF-8 for the model's names.
std::u16string Wide(PCUNICODE_STRING s);
std::string Narrow(const std::u16string& s);
std::u16string Widen(const std::string& s);
std::string GuidText(const GUID& g);

} // namespace fx
