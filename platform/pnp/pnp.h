// The PnP and power manager, first layer: a device node for a driver on a modem's PCI function. It builds
// the raw and translated resource lists from what the modem was granted, adds the driver's device, and runs
// its life through the KMDF model: prepare hardware, D0 entry (interrupts connected), D0 exit with a target
// state and a system power action, release hardware, removal. It is the bus below the function driver, so
// the driver's interface queries (WdfFdoQueryForInterface) reach the PCI function's interfaces.
#pragma once

#include "modem/modem.h"
#include "pci/pci_function.h"
#include "wdf/wdf_model.h"

namespace model::pnp {

// The system power action behind a D0 exit: none for a runtime-idle power-down in S0.
enum class PowerAction { None, Sleep, Hibernate, Shutdown };

// Raw and translated resources of a grant: memory BARs first, then the interrupts. Messages are latched
// message interrupts (one descriptor each), a line is level-sensitive and shared; an interrupt's translated
// vector is its model::InterruptId.
void BuildResources(const modem::Resources& granted, wdf::Resources* raw, wdf::Resources* translated);

class DeviceNode {
public:
    DeviceNode(modem::Modem& modem, pci::PciFunction& function);
    ~DeviceNode(); // removes a device still present
    DeviceNode(const DeviceNode&) = delete;
    DeviceNode& operator=(const DeviceNode&) = delete;

    NTSTATUS Add(WDFDRIVER driver);
    // Prepare hardware, then D0 entry from D3Final. A failing D0 entry releases the hardware again.
    NTSTATUS Start();
    // D0 exit to `target` (D3 or D3Final) for `action`, and D0 entry from where the last exit went.
    NTSTATUS PowerDown(WDF_POWER_DEVICE_STATE target, PowerAction action);
    NTSTATUS PowerUp();
    // D0 exit to D3Final when in D0, then release hardware.
    NTSTATUS Stop();
    // Stop when started, then the device and its children go.
    void Remove();

    WDFDEVICE Device() const { return device_; }
    bool Started() const { return started_; }
    bool InD0() const { return inD0_; }
    PowerAction Action() const { return action_; }
    modem::Modem& Modem() { return modem_; }
    pci::PciFunction& Function() { return function_; }

    // The node a framework device belongs to, or null.
    static DeviceNode* Of(WDFDEVICE device);

private:
    modem::Modem& modem_;
    pci::PciFunction& function_;
    WDFDEVICE device_ = nullptr;
    bool started_ = false;
    bool inD0_ = false;
    WDF_POWER_DEVICE_STATE lastTarget_ = WdfPowerDeviceD3Final;
    PowerAction action_ = PowerAction::None;
};

} // namespace model::pnp
