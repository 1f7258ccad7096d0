#include "pnp/pnp.h"

#include <memory>
#include <vector>

#include "pci_bus.h"
#include "registry/registry_model.h"

namespace model::pnp {

namespace {

// The key under which a device node hangs on its device init and device.
const int kNodeKey = 0;

struct NodeRef {
    DeviceNode* node;
};

constexpr UCHAR kMessageLevel = 5;

} // namespace

void BuildResources(const modem::Resources& granted, wdf::Resources* raw, wdf::Resources* translated) {
    raw->clear();
    translated->clear();
    for (const modem::MemoryResource& m : granted.memory) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
        d.Type = CmResourceTypeMemory;
        d.ShareDisposition = CmResourceShareDeviceExclusive;
        d.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
        d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(m.base);
        d.u.Memory.Length = static_cast<ULONG>(m.length);
        raw->push_back(d);
        translated->push_back(d);
    }
    const auto messages = static_cast<USHORT>(granted.interrupts.size());
    for (const modem::InterruptResource& irq : granted.interrupts) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR r{};
        CM_PARTIAL_RESOURCE_DESCRIPTOR t{};
        r.Type = t.Type = CmResourceTypeInterrupt;
        if (irq.message) {
            r.ShareDisposition = t.ShareDisposition = CmResourceShareDeviceExclusive;
            r.Flags = t.Flags = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE;
            r.u.MessageInterrupt.Raw.MessageCount = messages;
            r.u.MessageInterrupt.Raw.Vector = irq.id;
            r.u.MessageInterrupt.Raw.Affinity = ~0ULL;
            t.u.MessageInterrupt.Translated.Level = kMessageLevel;
            t.u.MessageInterrupt.Translated.Vector = irq.id;
            t.u.MessageInterrupt.Translated.Affinity = ~0ULL;
        } else {
            r.ShareDisposition = t.ShareDisposition = CmResourceShareShared;
            r.Flags = t.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
            r.u.Interrupt.Level = t.u.Interrupt.Level = kMessageLevel;
            r.u.Interrupt.Vector = t.u.Interrupt.Vector = irq.id;
            r.u.Interrupt.Affinity = t.u.Interrupt.Affinity = ~0ULL;
        }
        raw->push_back(r);
        translated->push_back(t);
    }
}

// One PnP operation at a time, as the PnP manager runs a device's requests; waits are platform waits.
class DeviceNode::Serial {
public:
    explicit Serial(DeviceNode& node) : node_(node) {
        auto lk = Lock();
        // Taken inside the try: the scheduler may try several waiters before any of them runs.
        Wait(lk, [&] {
            if (node_.busy_)
                return false;
            node_.busy_ = true;
            return true;
        });
        node_.handover_.fetch_add(1, std::memory_order_acq_rel);
    }
    ~Serial() {
        node_.handover_.fetch_add(1, std::memory_order_acq_rel);
        auto lk = Lock();
        node_.busy_ = false;
        Notify(lk);
    }
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;

private:
    DeviceNode& node_;
};

namespace {

POWER_ACTION SystemAction(PowerAction action) {
    switch (action) {
    case PowerAction::Sleep:
        return PowerActionSleep;
    case PowerAction::Hibernate:
        return PowerActionHibernate;
    case PowerAction::Shutdown:
        return PowerActionShutdown;
    case PowerAction::None:
        break;
    }
    return PowerActionNone;
}

constexpr int kMaxFailedRebuildsInARow = 3;
constexpr Ticks kD3hotRecovery = 10 * kTicksPerMs; // D3hot to D0 before the function may be accessed

} // namespace

DeviceNode::DeviceNode(modem::Modem& modem, pci::PciFunction& function) : modem_(modem), function_(function) {
    // The instance's driver key follows where the function sits (its first BAR's window stands in for its
    // slot), so a machine built again for the same modem finds the same key.
    const auto& memory = modem_.Granted().memory;
    driverKey_ = registry::DriverKey(memory.empty() ? 0 : static_cast<int>((memory[0].base >> 24) & 0xFFF));
    function_.SetPnpSink([this](pci::PnpRequest request) {
        if (request == pci::PnpRequest::PlatformReset)
            modem_.SetMainPower(false); // the platform resets the device at once; the stack goes afterwards
        Post(request == pci::PnpRequest::PlatformReset ? Work::PlatformReset : Work::Reenumerate);
    });
    modem_.SetPmeSink([this] { Post(Work::Wake); });
    thread_.Start("pnp-manager", [this] { PnpThread(); });
}

DeviceNode::~DeviceNode() {
    function_.SetPnpSink(nullptr);
    modem_.SetPmeSink(nullptr);
    {
        auto lk = Lock();
        stop_ = true;
        Notify(lk);
    }
    thread_.Join();
    if (device_)
        Remove();
}

DeviceNode* DeviceNode::Of(WDFDEVICE device) {
    auto ref = std::static_pointer_cast<NodeRef>(wdf::DeviceExtension(device, &kNodeKey));
    return ref ? ref->node : nullptr;
}

WDFDEVICE DeviceNode::Device() const {
    auto lk = Lock();
    return device_;
}

int DeviceNode::FailedRebuilds() const {
    auto lk = Lock();
    return failedRebuilds_;
}

void DeviceNode::RequestRestart(bool restart) {
    {
        auto lk = Lock();
        failedDevices_++;
    }
    Post(restart ? Work::Reenumerate : Work::Fail);
}

int DeviceNode::FailedDevices() const {
    auto lk = Lock();
    return failedDevices_;
}

int DeviceNode::Generation() const {
    auto lk = Lock();
    return generation_;
}

bool DeviceNode::WaitGeneration(int generation, Ticks deadline) {
    auto lk = Lock();
    if (!Wait(
            lk, [&] { return generation_ >= generation && work_.empty() && !busy_; }, deadline))
        return false;
    handover_.load(std::memory_order_acquire); // after what the PnP work did
    return true;
}

void DeviceNode::HoldWork(bool hold) {
    // What the caller did while the work was held comes before that work.
    if (!hold)
        handover_.fetch_add(1, std::memory_order_release);
    auto lk = Lock();
    held_ = hold;
    Notify(lk);
}

void DeviceNode::Post(Work work) {
    auto lk = Lock();
    if (stop_)
        return;
    work_.push_back({work, generation_});
    Notify(lk);
}

void DeviceNode::PnpThread() {
    for (;;) {
        Request request;
        {
            auto lk = Lock();
            Wait(lk, [&] { return stop_ || (!work_.empty() && !held_); });
            if (stop_)
                return;
            request = work_.front();
        }
        const Work work = request.work;
        {
            Serial serial(*this);
            if (work != Work::Wake && request.generation != Generation()) {
                // Asked by a device that has since been removed and replaced (a platform reset queued
                // before it, say): that removal answered it, and its successor stays.
            } else if (work == Work::Wake) {
                // PME from D3 while idle in S0: the wait-wake completes and the device powers up.
                if (started_ && !inD0_ && action_ == PowerAction::None) {
                    wokeByPme_ = true;
                    PowerUpLocked();
                }
            } else if (work == Work::Fail) {
                RemoveLocked(true);
            } else if (device_) {
                // Torn down as after a surprise removal, then enumerated again: a new device. A device that
                // keeps failing its start is left failed rather than rebuilt for ever.
                RemoveLocked(true);
                modem_.SetMainPower(true);
                if (failedInARow_ < kMaxFailedRebuildsInARow) {
                    NTSTATUS st = AddLocked();
                    if (NT_SUCCESS(st))
                        st = StartLocked();
                    auto lk = Lock();
                    if (!NT_SUCCESS(st)) {
                        failedRebuilds_++;
                        failedInARow_++;
                    } else {
                        failedInARow_ = 0;
                    }
                }
            } else {
                modem_.SetMainPower(true);
            }
        }
        auto lk = Lock();
        work_.pop_front();
        Notify(lk);
    }
}

NTSTATUS DeviceNode::Add(WDFDRIVER driver) {
    Serial serial(*this);
    driver_ = driver;
    return AddLocked();
}

NTSTATUS DeviceNode::AddLocked() {
    auto ref = std::make_shared<NodeRef>(NodeRef{this});
    WDFDEVICE device = nullptr;
    NTSTATUS st = wdf::AddDevice(driver_, &device, [&](PWDFDEVICE_INIT init) {
        wdf::SetInitExtension(init, &kNodeKey, ref);
        wdf::SetInitLowerDevice(init, lower_);
        wdf::SetInitDriverKey(init, driverKey_);
        wdf::SetInitCanWakeFromS0(init, canWakeFromS0_);
        wdf::SetInitStackSecurity(init, security_);
    });
    auto lk = Lock();
    device_ = device;
    if (device)
        generation_++;
    Notify(lk);
    return st;
}

void DeviceNode::BusStart() {
    function_.SetPowerState(0, false);
    std::vector<uint64_t> bars;
    for (const modem::MemoryResource& m : modem_.Granted().memory)
        bars.push_back(m.base);
    unsigned messages = 0;
    for (const modem::InterruptResource& irq : modem_.Granted().interrupts)
        messages += irq.message ? 1 : 0;
    function_.Enable(bars, messages);
}

void DeviceNode::BusPowerDown(WDF_POWER_DEVICE_STATE target, PowerAction action) {
    function_.SaveConfig();
    // Idle in S0 is armed for wake; a system sleep, hibernation or shutdown takes main power too (D3cold).
    bool idle = action == PowerAction::None && target != WdfPowerDeviceD3Final;
    function_.SetPowerState(3, idle);
    coldPower_ = action != PowerAction::None;
    if (coldPower_)
        modem_.SetMainPower(false);
}

void DeviceNode::BusPowerUp() {
    if (coldPower_) {
        modem_.SetMainPower(true); // a fundamental reset: configuration at its reset values
        coldPower_ = false;
    } else {
        function_.SetPowerState(0, false);
        SleepFor(kD3hotRecovery);
    }
    function_.RestoreConfig();
}

NTSTATUS DeviceNode::Start() {
    Serial serial(*this);
    return StartLocked();
}

NTSTATUS DeviceNode::StartLocked() {
    if (!device_)
        return STATUS_INVALID_DEVICE_STATE;
    BusStart();
    wdf::Resources raw, translated;
    BuildResources(modem_.Granted(), &raw, &translated);
    NTSTATUS st = wdf::PrepareHardware(device_, raw, translated);
    if (!NT_SUCCESS(st)) {
        // The framework releases what a failed start prepared.
        if (wdf::HardwareAssigned(device_))
            wdf::ReleaseHardware(device_);
        return st;
    }
    started_ = true;
    lastTarget_ = WdfPowerDeviceD3Final;
    action_ = PowerAction::None;
    return PowerUpLocked();
}

NTSTATUS DeviceNode::PowerUp() {
    Serial serial(*this);
    return PowerUpLocked();
}

NTSTATUS DeviceNode::PowerUpLocked() {
    if (!started_ || inD0_)
        return STATUS_INVALID_DEVICE_STATE;
    if (lastTarget_ != WdfPowerDeviceD3Final)
        BusPowerUp();
    NTSTATUS st = wdf::D0Entry(device_, lastTarget_);
    inD0_ = NT_SUCCESS(st);
    if (inD0_ && lastTarget_ != WdfPowerDeviceD3Final)
        wdf::DisarmWake(device_, wokeByPme_);
    wokeByPme_ = false;
    wdf::SetSystemPowerAction(device_, PowerActionNone);
    if (!inD0_ && lastTarget_ == WdfPowerDeviceD3Final) {
        wdf::ReleaseHardware(device_);
        started_ = false;
    }
    return st;
}

NTSTATUS DeviceNode::PowerDown(WDF_POWER_DEVICE_STATE target, PowerAction action) {
    Serial serial(*this);
    return PowerDownLocked(target, action);
}

NTSTATUS DeviceNode::PowerDownLocked(WDF_POWER_DEVICE_STATE target, PowerAction action) {
    if (!inD0_)
        return STATUS_INVALID_DEVICE_STATE;
    action_ = action;
    lastTarget_ = target;
    wdf::SetSystemPowerAction(device_, SystemAction(action));
    if (target != WdfPowerDeviceD3Final)
        wdf::ArmWake(device_, action != PowerAction::None);
    NTSTATUS st = wdf::D0Exit(device_, target);
    inD0_ = false;
    BusPowerDown(target, action);
    return st;
}

bool DeviceNode::IdleOut() {
    Serial serial(*this);
    if (!started_ || !inD0_ || !device_ || !wdf::IdleDue(device_))
        return false;
    PowerDownLocked(WdfPowerDeviceD3, PowerAction::None);
    return true;
}

NTSTATUS DeviceNode::Stop() {
    Serial serial(*this);
    return StopLocked();
}

NTSTATUS DeviceNode::StopLocked() {
    if (!started_)
        return STATUS_SUCCESS;
    if (inD0_)
        PowerDownLocked(WdfPowerDeviceD3Final, PowerAction::None);
    NTSTATUS st = wdf::ReleaseHardware(device_);
    started_ = false;
    function_.Disable();
    return st;
}

void DeviceNode::Remove() {
    Serial serial(*this);
    RemoveLocked(false);
}

void DeviceNode::SurpriseRemove() {
    Serial serial(*this);
    RemoveLocked(true);
}

void DeviceNode::RemoveLocked(bool surprise) {
    if (!device_)
        return;
    WDFDEVICE device = device_;
    if (surprise) {
        // The framework's own path: the driver hears of the removal, then power-down and release as below.
        wdf::SurpriseRemoveDevice(device);
        started_ = false;
        inD0_ = false;
        function_.Disable();
    } else {
        wdf::BeginRemoval(device); // children and class extensions before the device's D0 exit and release
        StopLocked();
        wdf::RemoveDevice(device);
    }
    auto lk = Lock();
    device_ = nullptr;
    Notify(lk);
}

} // namespace model::pnp

// The bus below the function driver answers its interface queries.
NTSTATUS WdfFdoQueryForInterface(WDFDEVICE Fdo, const GUID* InterfaceType, INTERFACE* Interface, USHORT Size,
                                 USHORT Version, PVOID InterfaceSpecificData) {
    (void)InterfaceSpecificData;
    if (model::CurrentIrql() != PASSIVE_LEVEL) {
        model::Violation("IRQL: WdfFdoQueryForInterface above PASSIVE_LEVEL",
                         "interface queries are passive-only");
        return STATUS_INVALID_DEVICE_STATE;
    }
    model::pnp::DeviceNode* node = Fdo ? model::pnp::DeviceNode::Of(Fdo) : nullptr;
    if (!node || !InterfaceType || !Interface)
        return STATUS_NOT_SUPPORTED;
    return model::pci::QueryInterface(node->Function(), *InterfaceType, Interface, Size, Version);
}

// The framework reports the failure to the PnP manager, which rebuilds the device's stack when asked to.
VOID WdfDeviceSetFailed(WDFDEVICE Device, WDF_DEVICE_FAILED_ACTION FailedAction) {
    if (model::CurrentIrql() > DISPATCH_LEVEL) {
        model::Violation("IRQL: WdfDeviceSetFailed above DISPATCH_LEVEL", "WdfDeviceSetFailed");
        return;
    }
    model::pnp::DeviceNode* node = Device ? model::pnp::DeviceNode::Of(Device) : nullptr;
    if (node == nullptr) {
        model::Violation("KMDF: WdfDeviceSetFailed on an unknown device", "WdfDeviceSetFailed");
        return;
    }
    model::wdf::NoteDeviceFailed(Device, FailedAction);
    node->RequestRestart(FailedAction == WdfDeviceFailedAttemptRestart);
}
