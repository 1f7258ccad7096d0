#include "pnp/pnp.h"

#include <memory>

#include "pci_bus.h"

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

DeviceNode::DeviceNode(modem::Modem& modem, pci::PciFunction& function)
    : modem_(modem), function_(function) {}

DeviceNode::~DeviceNode() {
    if (device_)
        Remove();
}

DeviceNode* DeviceNode::Of(WDFDEVICE device) {
    auto ref = std::static_pointer_cast<NodeRef>(wdf::DeviceExtension(device, &kNodeKey));
    return ref ? ref->node : nullptr;
}

NTSTATUS DeviceNode::Add(WDFDRIVER driver) {
    auto ref = std::make_shared<NodeRef>(NodeRef{this});
    return wdf::AddDevice(driver, &device_,
                          [&](PWDFDEVICE_INIT init) { wdf::SetInitExtension(init, &kNodeKey, ref); });
}

NTSTATUS DeviceNode::Start() {
    wdf::Resources raw, translated;
    BuildResources(modem_.Granted(), &raw, &translated);
    NTSTATUS st = wdf::PrepareHardware(device_, raw, translated);
    if (!NT_SUCCESS(st)) {
        // The framework releases what a failed start prepared.
        wdf::ReleaseHardware(device_);
        return st;
    }
    started_ = true;
    lastTarget_ = WdfPowerDeviceD3Final;
    action_ = PowerAction::None;
    return PowerUp();
}

NTSTATUS DeviceNode::PowerUp() {
    NTSTATUS st = wdf::D0Entry(device_, lastTarget_);
    inD0_ = NT_SUCCESS(st);
    if (!inD0_ && lastTarget_ == WdfPowerDeviceD3Final) {
        wdf::ReleaseHardware(device_);
        started_ = false;
    }
    return st;
}

NTSTATUS DeviceNode::PowerDown(WDF_POWER_DEVICE_STATE target, PowerAction action) {
    action_ = action;
    lastTarget_ = target;
    NTSTATUS st = wdf::D0Exit(device_, target);
    inD0_ = false;
    return st;
}

NTSTATUS DeviceNode::Stop() {
    if (!started_)
        return STATUS_SUCCESS;
    if (inD0_)
        PowerDown(WdfPowerDeviceD3Final, PowerAction::None);
    NTSTATUS st = wdf::ReleaseHardware(device_);
    started_ = false;
    return st;
}

void DeviceNode::Remove() {
    if (!device_)
        return;
    Stop();
    wdf::RemoveDevice(device_);
    device_ = nullptr;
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
