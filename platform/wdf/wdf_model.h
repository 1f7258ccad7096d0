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

} // namespace model::wdf
