#include "pnp/rig.h"

#include "kernel/kernel_model.h"

namespace model::pnp {

Rig::Rig(const modem::Options& options, const pci::RootPortOptions& root)
    : modem_(std::make_unique<modem::Modem>(options)), root_(std::make_unique<pci::RootPort>(root)),
      function_(std::make_unique<pci::PciFunction>(*modem_, root_.get())),
      node_(std::make_unique<DeviceNode>(*modem_, *function_)) {
    standin::Clear();
}

Rig::~Rig() {
    Finish();
}

NTSTATUS Rig::Start() {
    driver_ = standin::Load();
    if (!driver_)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS st = node_->Add(driver_);
    return NT_SUCCESS(st) ? node_->Start() : st;
}

void Rig::Finish() {
    if (node_)
        node_->Remove();
    if (driver_)
        standin::Unload(driver_);
    driver_ = nullptr;
}

std::string Leftovers() {
    std::string left = PoolReport();
    size_t objects = wdf::LiveObjects();
    if (objects != 0)
        left += std::to_string(objects) + " framework objects alive\n";
    return left;
}

} // namespace model::pnp
