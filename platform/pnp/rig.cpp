/*
 * Builds a simulated machine from the hardware up (modem, root port, PCI function, device node)
 * and takes the driver through its life on it. Start goes through Add and Add through Load, so one
 * call is enough, and the first failing status ends the chain and is returned. Finish undoes this
 * in reverse: the device goes while its driver is still loaded, then the driver.
 */
#include "pnp/rig.h"

#include "kernel/kernel_model.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace model::pnp {

namespace {

// The Tarvex package's INF gives the device (and so every device object of its stack) this Security
// property: the system and administrators have all access, nobody else opens it.
constexpr char16_t kTarvexSecurity[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

} // namespace

Rig::Rig(const modem::Options& options, const pci::RootPortOptions& root)
    : modem_(std::make_unique<modem::Modem>(options)), root_(std::make_unique<pci::RootPort>(root)),
      function_(std::make_unique<pci::PciFunction>(*modem_, root_.get())),
      node_(std::make_unique<DeviceNode>(*modem_, *function_)) {
    node_->SetSecurity(kTarvexSecurity);
}

Rig::~Rig() {
    Finish();
}

NTSTATUS LoadTarvex(PDRIVER_OBJECT* object, WDFDRIVER* driver) {
    PDRIVER_OBJECT o = wdf::NewDriverObject();
    UNICODE_STRING path =
        RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tarvex(R57)");
    NTSTATUS st = DriverEntry(o, &path);
    WDFDRIVER d = NT_SUCCESS(st) ? wdf::DriverOf(o) : nullptr;
    // A DriverEntry that succeeds without creating a framework driver counts as a failure too. The
    // outputs are written only on success, so the caller has nothing to free otherwise.
    if (d == nullptr) {
        wdf::FreeDriverObject(o);
        return NT_SUCCESS(st) ? STATUS_UNSUCCESSFUL : st;
    }
    *object = o;
    *driver = d;
    return STATUS_SUCCESS;
}

void UnloadTarvex(PDRIVER_OBJECT object, WDFDRIVER driver) {
    wdf::UnloadDriver(driver);
    wdf::FreeDriverObject(object);
}

NTSTATUS Rig::Load() {
    if (driver_)
        return STATUS_SUCCESS;
    return LoadTarvex(&driverObject_, &driver_);
}

NTSTATUS Rig::Add() {
    NTSTATUS st = Load();
    return NT_SUCCESS(st) ? node_->Add(driver_) : st;
}

NTSTATUS Rig::Start() {
    NTSTATUS st = Add();
    return NT_SUCCESS(st) ? node_->Start() : st;
}

void Rig::Finish() {
    if (node_)
        node_->Remove();
    if (driver_)
        UnloadTarvex(driverObject_, driver_);
    // Cleared so that the destructor's call after an explicit Finish does not unload twice, and a
    // later Load runs DriverEntry again.
    driver_ = nullptr;
    driverObject_ = nullptr;
}

std::string Leftovers() {
    std::string left = PoolReport();
    size_t objects = wdf::LiveObjects();
    if (objects != 0)
        left += std::to_string(objects) + " framework objects alive\n";
    return left;
}

} // namespace model::pnp
