// The PnP and power manager, first layer: a device node for a driver on a modem's PCI function. It builds
// the raw and translated resource lists from what the modem was granted, adds the driver's device, and runs
// its life through the KMDF model: prepare hardware, D0 entry (interrupts connected), D0 exit with a target
// state and a system power action, release hardware, removal, surprise removal. Below the function driver it
// is the bus as well: it programs the function at start, saves and restores its configuration around power
// states (D3hot for idle, D3cold once the platform cuts power for a system sleep), answers PME by powering
// the device up, and takes the bus driver's requests to tear the device's stack down and build it again
// (platform-level reset, re-enumerate-self) on a PnP thread of its own, with a fresh device each time.
#pragma once

#include <atomic>
#include <deque>
#include <string>

#include "ihv/lower_driver.h"
#include "kernel/vclock.h"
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
    // The bus programs the function, then prepare hardware and D0 entry from D3Final. A failing D0 entry
    // releases the hardware again.
    NTSTATUS Start();
    // D0 exit to `target` (D3 or D3Final) for `action`, and D0 entry from where the last exit went.
    NTSTATUS PowerDown(WDF_POWER_DEVICE_STATE target, PowerAction action);
    NTSTATUS PowerUp();
    // The framework's idle timer: when S0 idle is enabled and the device has been in D0 for its idle
    // time-out, wake is armed from S0 and the device goes to D3 with no system power action. False when idle
    // is not due.
    bool IdleOut();
    // D0 exit to D3Final when in D0, then release hardware.
    NTSTATUS Stop();
    // Stop when started, then the device and its children go.
    void Remove();
    // The device left the bus (unplugged, its link gone): the framework's surprise-removal path.
    void SurpriseRemove();

    // The device object of the current generation (null once removed); generations count the devices added.
    WDFDEVICE Device() const;
    int Generation() const;
    // Waits until `generation` devices were added and the PnP thread has nothing left to do.
    bool WaitGeneration(int generation, Ticks deadline);
    // While held, the PnP thread starts none of its queued work (resets, re-enumerations, failed devices):
    // the OS acts on them when it chooses, and a test looks at the device before it does.
    void HoldWork(bool hold);
    // Device adds and starts of the PnP thread (after a reset or re-enumeration) that failed.
    int FailedRebuilds() const;
    bool Started() const { return started_; }
    // The lower vendor driver in the device's stack, below the function driver (its default I/O target);
    // it stays the same across the device's rebuilds.
    ihv::LowerDriver& LowerDriver() { return *lower_; }
    bool InD0() const { return inD0_; }
    modem::Modem& Modem() { return modem_; }
    // The device instance's PnP driver key in the registry model: the same for every device added for this
    // modem's slot, across removals, re-adds and rebuilt machines.
    const std::u16string& DriverKey() const { return driverKey_; }
    // The device's Security property (an SDDL, as the driver package's INF sets it; empty: everyone may
    // open), applied to the stack of every device added from now on.
    void SetSecurity(const std::u16string& sddl) { security_ = sddl; }
    // Whether the bus reports wake from S0 for the devices it adds from now on (default yes).
    void SetCanWakeFromS0(bool canWake) { canWakeFromS0_ = canWake; }
    pci::PciFunction& Function() { return function_; }

    // The node a framework device belongs to, or null.
    static DeviceNode* Of(WDFDEVICE device);
    // A device its driver reported failed: torn down and, with restart, added again as after a
    // re-enumeration.
    void RequestRestart(bool restart);
    int FailedDevices() const;

private:
    enum class Work { PlatformReset, Reenumerate, Wake, Fail };
    // A request and the device generation it came from: a device's request outlives it in the queue, and
    // the device's leaving answers it.
    struct Request {
        Work work;
        int generation;
    };
    class Serial;

    NTSTATUS AddLocked();
    NTSTATUS StartLocked();
    NTSTATUS PowerDownLocked(WDF_POWER_DEVICE_STATE target, PowerAction action);
    NTSTATUS PowerUpLocked();
    NTSTATUS StopLocked();
    void RemoveLocked(bool surprise);
    void Post(Work work);
    void PnpThread();
    // The bus driver's part.
    void BusStart();
    void BusPowerDown(WDF_POWER_DEVICE_STATE target, PowerAction action);
    void BusPowerUp();

    modem::Modem& modem_;
    pci::PciFunction& function_;
    WDFDRIVER driver_ = nullptr;
    WDFDEVICE device_ = nullptr;
    std::atomic<bool> started_{false}; // read by tests while the PnP thread works
    std::atomic<bool> inD0_{false};
    bool coldPower_ = false; // the platform cut main power at the last power-down
    WDF_POWER_DEVICE_STATE lastTarget_ = WdfPowerDeviceD3Final;
    PowerAction action_ = PowerAction::None;
    bool wokeByPme_ = false;
    std::u16string driverKey_;
    bool canWakeFromS0_ = true;
    std::u16string security_;

    // Under the scheduler lock.
    bool busy_ = false; // a PnP operation runs
    // Each operation takes it over from the one before (the scheduler's lock orders nothing between them).
    std::atomic<uint64_t> handover_{0};
    bool stop_ = false;
    bool held_ = false;
    int generation_ = 0;
    int failedRebuilds_ = 0;
    int failedInARow_ = 0; // rebuilds whose start failed since the last that started
    int failedDevices_ = 0;
    std::deque<Request> work_;
    Thread thread_;
    std::shared_ptr<ihv::LowerDriver> lower_ = std::make_shared<ihv::LowerDriver>();
};

} // namespace model::pnp
