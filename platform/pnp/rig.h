// A modelled machine: a modem on a PCI function below a root port, the Tarvex driver loaded through its
// DriverEntry and its device added and started by the PnP model; and what a test ends with (everything
// removed and unloaded, so nothing stays outstanding).
#pragma once

#include <memory>
#include <string>

#include "modem/modem.h"
#include "pci/pci_function.h"
#include "pnp/pnp.h"

namespace model::pnp {

class Rig {
public:
    explicit Rig(const modem::Options& options = {}, const pci::RootPortOptions& root = {});
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    NTSTATUS Start(); // loads the driver when it is not loaded, adds the device and starts it
    NTSTATUS Load();  // DriverEntry only
    NTSTATUS Add();   // device add only (the driver loaded first)
    void Finish();    // removes the device and unloads the driver (the destructor does it too)

    modem::Modem& Modem() { return *modem_; }
    pci::PciFunction& Function() { return *function_; }
    DeviceNode& Node() { return *node_; }
    WDFDRIVER Driver() const { return driver_; }

private:
    std::unique_ptr<modem::Modem> modem_;
    std::unique_ptr<pci::RootPort> root_;
    std::unique_ptr<pci::PciFunction> function_;
    std::unique_ptr<DeviceNode> node_;
    WDFDRIVER driver_ = nullptr;
    PDRIVER_OBJECT driverObject_ = nullptr;
};

// The image's entry point, as the loader calls it.
NTSTATUS LoadTarvex(PDRIVER_OBJECT* object, WDFDRIVER* driver);
void UnloadTarvex(PDRIVER_OBJECT object, WDFDRIVER driver);

// What a finished test left behind: outstanding pool and live framework objects; empty when clean.
std::string Leftovers();

} // namespace model::pnp
