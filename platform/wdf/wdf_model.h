// The KMDF model's own interface, for the PnP model, the class-extension models and tests: load a driver,
// add its device, run the device's PnP and power callbacks in the framework's order, remove and unload.
// Every entry point runs at PASSIVE_LEVEL on the caller's (the PnP manager's) thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Unload: EvtDriverUnload, then the driver object and whatever is still parented by it are deleted. What the
// driver left behind is a violation: framework objects of the driver still alive, and, when it was the last
// driver loaded, pool allocations outstanding beyond those at its load.
void UnloadDriver(WDFDRIVER driver);

bool DeviceInD0(WDFDEVICE device);
// Prepare hardware got as far as the driver's callback (the framework's own allocations did not fail), so
// release hardware is due.
bool HardwareAssigned(WDFDEVICE device);

// Data a class-extension model attaches to a device init (by a key of its own) and finds on the device.
void SetInitExtension(PWDFDEVICE_INIT init, const void* key, std::shared_ptr<void> data);
std::shared_ptr<void> InitExtension(PWDFDEVICE_INIT init, const void* key);
std::shared_ptr<void> DeviceExtension(WDFDEVICE device, const void* key);

// Framework objects alive (not yet destroyed), of every driver.
size_t LiveObjects();
// The live framework objects by kind and parent kind, one line each ("2 Timer (parent Device)").
std::string ObjectReport();

// ---- The device's configuration and power policy (fx_pnp_power.cpp, fx_registry.cpp, fx_iotarget.cpp) ----

// What the PnP manager gives a device init: the instance's driver key, whether the bus can signal wake in S0
// (else an S0-idle assignment that wants to wake fails with STATUS_POWER_STATE_INVALID), the driver below.
void SetInitDriverKey(PWDFDEVICE_INIT init, const std::u16string& key);
void SetInitCanWakeFromS0(PWDFDEVICE_INIT init, bool canWake);
using LowerDriver = std::function<NTSTATUS(ULONG ioctl)>;
void SetInitLowerDriver(PWDFDEVICE_INIT init, LowerDriver lower);
void SetInitNoLowerDriver(PWDFDEVICE_INIT init);
void SetLowerDriver(WDFDEVICE device, LowerDriver lower);
// The I/O control codes sent to the default I/O target, in order; purges of it.
std::vector<ULONG> LowerIoctls(WDFDEVICE device);
int LowerPurges(WDFDEVICE device);

// Power policy around a power-down: arms wake (S0: when the idle settings can wake from S0; Sx: when Sx wake
// is not disabled) through EvtDeviceArmWakeFromS0/Sx, and after the power-up disarms (and, when the device
// woke the system or itself, reports the wake as triggered).
NTSTATUS ArmWake(WDFDEVICE device, bool fromSx);
void DisarmWake(WDFDEVICE device, bool triggered);
// The device is in D0 with S0 idle enabled and has been for its idle time-out.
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
