// The KMDF model's own interface, for the PnP model, the class-extension models and tests: load a driver,
// add its device, run the device's PnP and power callbacks in the framework's order, remove and unload.
// Every entry point runs at PASSIVE_LEVEL on the caller's (the PnP manager's) thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/vclock.h"

#include "wdf.h"

namespace model::wdf {

using Resources = std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>;

// A driver object for DriverEntry (opaque to the driver image); freed with FreeDriverObject after unload.
PDRIVER_OBJECT NewDriverObject();
void FreeDriverObject(PDRIVER_OBJECT driverObject);
// The framework driver WdfDriverCreate made for the driver object, or null.
WDFDRIVER DriverOf(PDRIVER_OBJECT driverObject);

// Device add: builds a device init, lets `configureInit` (a class extension) add to it, calls
// EvtDriverDeviceAdd and returns its status. A device created by a failing device add is deleted again.
NTSTATUS AddDevice(WDFDRIVER driver, WDFDEVICE* device,
                   const std::function<void(PWDFDEVICE_INIT)>& configureInit = {});

// Start: resource lists are built from the descriptors (interrupt vectors carry model::InterruptId) and
// EvtDevicePrepareHardware runs; interrupts created without descriptors get theirs here, in creation order.
// Release hardware is due afterwards even when prepare hardware failed, as the framework calls it then too.
NTSTATUS PrepareHardware(WDFDEVICE device, const Resources& raw, const Resources& translated);
// Power up: EvtDeviceD0Entry, interrupts connected and EvtInterruptEnable,
// EvtDeviceD0EntryPostInterruptsEnabled, the DMA enablers' fill/enable/self-managed-I/O-start, then
// EvtDeviceSelfManagedIoInit (first time) or EvtDeviceSelfManagedIoRestart. A failing step undoes the ones
// before it and its status is returned.
NTSTATUS D0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState);
// Power down, the reverse: self-managed I/O suspend, the DMA enablers' stop/disable/flush,
// EvtDeviceD0ExitPreInterruptsDisabled, EvtInterruptDisable and disconnect, EvtDeviceD0Exit.
NTSTATUS D0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState);
// EvtDeviceReleaseHardware with the translated list; interrupts created in prepare hardware go afterwards.
NTSTATUS ReleaseHardware(WDFDEVICE device);
// Surprise removal notification (EvtDeviceSurpriseRemoval).
void SurpriseRemoval(WDFDEVICE device);
// The framework's surprise-removal path: EvtDeviceSurpriseRemoval, then power-down to D3Final when in D0,
// release hardware and removal as RemoveDevice does.
void SurpriseRemoveDevice(WDFDEVICE device);
// The system power action WdfDeviceGetSystemPowerAction reports for the transition the PnP model starts.
void SetSystemPowerAction(WDFDEVICE device, POWER_ACTION action);
// Removal: self-managed I/O flush and cleanup, then the device and all its children are deleted (children's
// cleanup before the device's).
void RemoveDevice(WDFDEVICE device);
// The first part of a removal, before the device leaves D0 and releases its hardware: its children go and the
// class extensions stop calling the driver. RemoveDevice starts with it too.
void BeginRemoval(WDFDEVICE device);

// Unload: EvtDriverUnload, then the driver object and whatever is still parented by it are deleted. What the
// driver left behind is a violation: framework objects of the driver still alive, and, when it was the last
// driver loaded, pool allocations outstanding beyond those at its load.
void UnloadDriver(WDFDRIVER driver);

bool DeviceInD0(WDFDEVICE device);
// The device's removal began as a surprise removal (the hardware is gone).
bool SurpriseRemoved(WDFDEVICE device);
// Prepare hardware got as far as the driver's callback (the framework's own allocations did not fail), so
// release hardware is due.
bool HardwareAssigned(WDFDEVICE device);

// Data a class-extension model attaches to a device init (by a key of its own) and finds on the device.
void SetInitExtension(PWDFDEVICE_INIT init, const void* key, std::shared_ptr<void> data);
std::shared_ptr<void> InitExtension(PWDFDEVICE_INIT init, const void* key);
std::shared_ptr<void> DeviceExtension(WDFDEVICE device, const void* key);
// A class extension's part of BeginRemoval: the extension stops calling the driver and waits for the calls it
// has running.
void AddRemovalHook(WDFDEVICE device, std::function<void()> hook);

// Holds a thread where it fetches an object's context, to open a window between two threads: the next
// lookup of the context type named `context` made on the thread named `thread` waits there until
// ReleaseContextLookup. WaitContextLookupHeld tells whether a thread got there within `timeout`.
void HoldContextLookup(const std::string& thread, const std::string& context);
bool WaitContextLookupHeld(Ticks timeout);
void ReleaseContextLookup();

// Framework objects alive (not yet destroyed), of every driver.
size_t LiveObjects();
// The live framework objects by kind and parent kind, one line each ("2 Timer (parent Device)").
std::string ObjectReport();

// ---- The I/O manager: requests between device stacks ----
//
// An Irp is what travels between stacks: the framework builds one for each request it sends down or to a
// remote target, the user-mode side for each call, and a framework device turns the ones it receives into
// WDFREQUESTs for its queues. Buffers are buffered I/O: one system buffer of max(input, output) bytes with
// the input copied in; `information` bytes of it go back to the sender's output on completion.
enum class IoType { Create, Cleanup, Close, Read, Write, DeviceControl, InternalDeviceControl };
const char* IoTypeName(IoType type);

// Who opens a device from user mode, by the groups of the caller's token.
enum class Caller { User, Administrator, System };

struct Irp {
    IoType type = IoType::DeviceControl;
    // The requestor: a kernel component unless a user-mode handle sent it, then its opener's token.
    bool userMode = false;
    Caller caller = Caller::System;
    ULONG code = 0;    // IOCTL code
    size_t inLen = 0;  // bytes of input at the start of buffer (a write's length)
    size_t outLen = 0; // bytes the sender takes back (a read's length)
    std::vector<uint8_t> buffer;
    uint64_t file = 0; // the file object the request travels on (0: none)
    // Set by CompleteIrp.
    NTSTATUS status = STATUS_PENDING;
    size_t information = 0;
    bool completed = false;
    bool cancelled = false;
    // Runs once on the completing thread, at its IRQL, without the scheduler lock.
    std::function<void(Irp&)> onComplete;
    // Under the scheduler lock: the receiver's cancel routine while it holds the request cancelably.
    std::function<void()> cancelRoutine;
};
using IrpRef = std::shared_ptr<Irp>;

// A device that takes Irps: a framework device, the lower vendor driver model, an upper driver model.
class IoDevice {
public:
    virtual ~IoDevice() = default;
    // Takes the Irp and completes it now or later (CompleteIrp), from any thread.
    virtual void Dispatch(const IrpRef& irp) = 0;
};

IrpRef NewIrp(IoType type, ULONG code, const void* in, size_t inLen, size_t outLen);
// Completes the Irp once; a second completion is a violation.
void CompleteIrp(const IrpRef& irp, NTSTATUS status, size_t information);
// Marks it cancelled and runs the cancel routine when one is set.
void CancelIrp(const IrpRef& irp);
// The receiver holds the Irp cancelably: false when it was cancelled already (the routine is not kept).
bool SetCancelRoutine(const IrpRef& irp, std::function<void()> routine);
// True when the routine was taken away before it could run.
bool ClearCancelRoutine(const IrpRef& irp);
// Sends and waits for completion (a platform wait); past `deadline` the Irp is cancelled and waited for, and
// STATUS_IO_TIMEOUT is returned.
NTSTATUS SendAndWait(IoDevice& device, const IrpRef& irp, Ticks deadline = kForever);

// The device below a framework device in its stack (the default I/O target sends to it), set at device add.
void SetInitLowerDevice(PWDFDEVICE_INIT init, std::shared_ptr<IoDevice> lower);
// A driver outside the framework above a framework device (a function driver on a child PDO): I/O sent to
// the device's stack reaches it first; `below` is what it passes requests down to.
void AttachUpper(WDFDEVICE device, std::shared_ptr<IoDevice> upper);
void DetachUpper(WDFDEVICE device);
// The top of the stack: the attached upper driver, else the framework device itself; null when gone.
std::shared_ptr<IoDevice> StackTop(WDFDEVICE device);
std::shared_ptr<IoDevice> FrameworkDevice(WDFDEVICE device);

// Device interfaces on the machine.
struct InterfaceInfo {
    GUID interfaceClass{};
    std::u16string reference;
    std::string link;           // the symbolic link ("\??\...#{class}\reference")
    WDFDEVICE device = nullptr; // the framework device of the stack that owns it
    bool enabled = false;
};
std::vector<InterfaceInfo> Interfaces();
// Registers (and enables) an interface on the stack of `device` for a driver outside the framework.
std::string RegisterInterface(WDFDEVICE device, const GUID& interfaceClass, const std::u16string& reference);
void SetInterfaceEnabled(const std::string& link, bool enabled);
// The stack behind an enabled interface's symbolic link (compared without case), or null.
WDFDEVICE DeviceOfLink(const std::string& link);

// Target-device notifications of a file opened on a stack (remote I/O targets register them).
struct RemovalNotify {
    std::function<NTSTATUS()> queryRemove;
    std::function<void()> removeCanceled;
    std::function<void()> removeComplete;
};
uint64_t RegisterRemovalNotify(WDFDEVICE device, RemovalNotify notify);
void UnregisterRemovalNotify(uint64_t id);
// The PnP manager's query-remove of a stack: every registered opener is asked (PASSIVE_LEVEL); one that
// refuses makes the others hear remove-canceled and returns false. Cancel and complete follow.
bool QueryRemove(WDFDEVICE device);
void CancelRemove(WDFDEVICE device);
void CompleteRemove(WDFDEVICE device);

// ---- Child devices of bus drivers ----

// Loads the function driver of each child PDO once it has started (arriving) and unloads it before the
// child goes: an upper driver model attaches itself and registers its interfaces here.
void SetFunctionDriver(std::function<void(WDFDEVICE pdo, bool arriving)> loader);

struct ChildInfo {
    WDFDEVICE pdo = nullptr;
    std::vector<uint8_t> identification; // the description as the list keeps it
    std::u16string deviceId, instanceId;
    std::vector<std::u16string> hardwareIds, compatibleIds;
    struct Text {
        std::u16string description, location;
        ULONG locale;
    };
    std::vector<Text> texts;
    ULONG defaultLocale = 0;
    ULONG deviceType = 0;
    bool forwardToParent = false;
};
// The children the default child list of `parent` has created, in the order they were reported.
std::vector<ChildInfo> Children(WDFDEVICE parent);
// A child asks to be enumerated again: EvtChildListDeviceReenumerated decides; the old device goes either way
// and, when allowed, a new one is created for the same description. False when refused or not a child.
bool ReenumerateChild(WDFDEVICE pdo);
// Waits until the child list's PnP work (creating, starting, ejecting children) is done.
bool WaitChildListIdle(WDFDEVICE parent, Ticks timeout = 60 * kTicksPerSecond);

// Whether the stack's security (the device's Security property, applied to every device object of its PnP
// stack; none: everyone) lets the caller open the device. An SDDL the driver gave an unnamed device object
// (WdfDeviceInitAssignSDDLString) has no effect. Only allow entries are read: a caller in a group an entry
// names is granted.
bool OpenAllowed(WDFDEVICE device, Caller caller);
// What the PnP manager gives a device init from the device's Security property (an SDDL; empty: none).
void SetInitStackSecurity(PWDFDEVICE_INIT init, const std::u16string& sddl);
// The token of a caller, as a create's security context carries it.
PACCESS_TOKEN TokenOf(Caller caller);

// ---- The device's configuration and power policy (fx_pnp_power.cpp, fx_registry.cpp) ----

// What the PnP manager gives a device init: the instance's driver key, whether the bus can signal wake in S0
// (else an S0-idle assignment that wants to wake fails with STATUS_POWER_STATE_INVALID).
void SetInitDriverKey(PWDFDEVICE_INIT init, const std::u16string& key);
void SetInitCanWakeFromS0(PWDFDEVICE_INIT init, bool canWake);
// The PnP manager heard the device's driver report it failed (WdfDeviceSetFailed).
void NoteDeviceFailed(WDFDEVICE device, WDF_DEVICE_FAILED_ACTION action);

// Power policy around a power-down: arms wake (S0: when the idle settings can wake from S0; Sx: when Sx wake
// is not disabled) through EvtDeviceArmWakeFromS0/Sx, and after the power-up disarms (and, when the device
// woke the system or itself, reports the wake as triggered).
NTSTATUS ArmWake(WDFDEVICE device, bool fromSx);
void DisarmWake(WDFDEVICE device, bool triggered);
// The device is in D0 with S0 idle enabled and has been idle for its idle time-out: no request in a
// power-managed queue, and none arrived or left, no idle policy was assigned and no D0 entry came, for that
// long. A time-out given as a hint (SystemManagedIdleTimeoutWithHint) is the least idle time the power
// framework waits; it may wait longer (IdleOut is the system's choice of when).
bool IdleDue(WDFDEVICE device);

struct IdleAssignment {
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings;
    uint8_t irql;
    NTSTATUS status;
};
struct PowerRecord {
    bool capsSet = false;
    WDF_DEVICE_POWER_CAPABILITIES caps{};
    std::vector<IdleAssignment> idle; // every WdfDeviceAssignS0IdleSettings, in order
    bool wakeSet = false;
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake{};
    std::vector<WDF_DEVICE_FAILED_ACTION> failed;
    std::vector<std::pair<GUID, std::u16string>> interfaces;
    WDF_POWER_POLICY_EVENT_CALLBACKS powerPolicy{};
    bool childListSet = false;
    WDF_CHILD_LIST_CONFIG childList{};
    bool fileObjectSet = false;
    WDF_FILEOBJECT_CONFIG fileObject{};
    WDF_EXECUTION_LEVEL fileExecutionLevel = WdfExecutionLevelInvalid;
    WDF_SYNCHRONIZATION_SCOPE fileSyncScope = WdfSynchronizationScopeInvalid;
};
PowerRecord Power(WDFDEVICE device);

} // namespace model::wdf
