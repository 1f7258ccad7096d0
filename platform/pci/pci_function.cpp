#include "pci/pci_function.h"

#include <cstdio>

#include "kernel/processors.h"

namespace model::pci {

namespace {

void CheckIrql(uint8_t maxIrql, const char* rule, const char* call) {
    uint8_t irql = CurrentIrql();
    if (irql > maxIrql) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "%s at IRQL %u (max %u)", call, irql, maxIrql);
        Violation(rule, detail);
    }
}

size_t Index(Interface which) {
    return static_cast<size_t>(which);
}

} // namespace

// ---- root port ----

RootPort::RootPort(const RootPortOptions& o) {
    cfg_.SetHeader(o.vendorId, o.deviceId, 0x01, 0x060400, 0x01);
    cfg_.SetWritable(0x18, 0xFFFFFF, 3); // bus numbers
    uint32_t linkCap = 0x00000043u | (static_cast<uint32_t>(o.aspmSupport & 3) << 10) | (1u << 18);
    pcie_ = cfg_.AddPcieCapability(4, 0x00008001, linkCap, 0x1043, o.ltrSupported);
    if (o.l1ssSupport != 0)
        l1ss_ = cfg_.AddL1ssCapability((o.l1ssSupport & 0xFu) | 0x10u | (0x28u << 8), 0);
}

uint32_t RootPort::ReadConfig(uint32_t offset, uint8_t* dst, uint32_t length) {
    std::lock_guard<std::mutex> g(mu_);
    return cfg_.Read(offset, dst, length);
}

uint32_t RootPort::WriteConfig(uint32_t offset, const uint8_t* src, uint32_t length) {
    std::lock_guard<std::mutex> g(mu_);
    return cfg_.Write(offset, src, length);
}

uint32_t RootPort::Get(uint32_t offset, unsigned width) {
    std::lock_guard<std::mutex> g(mu_);
    return cfg_.Get(offset, width);
}

// ---- function ----

uint32_t PciFunction::ReadLimit::Apply(uint32_t length) {
    if (times == 0)
        return length;
    if (times > 0)
        times--;
    return length < maxBytes ? length : maxBytes;
}

PciFunction::PciFunction(Endpoint& device, Endpoint* rootPort) : device_(device), rootPort_(rootPort) {
    for (size_t i = 0; i < kInterfaceCount; i++)
        slots_[i] = Slot{this, static_cast<Interface>(i)};
}

PciFunction::~PciFunction() {
    std::list<std::unique_ptr<Thread>> threads;
    {
        std::lock_guard<std::mutex> g(mu_);
        threads.swap(completions_);
    }
    for (auto& t : threads)
        t->Join();
}

void PciFunction::FailQuery(Interface which, NTSTATUS status) {
    std::lock_guard<std::mutex> g(mu_);
    queryFailure_[Index(which)] = status;
}

void PciFunction::LimitBusReads(uint32_t maxBytes, int times) {
    std::lock_guard<std::mutex> g(mu_);
    busLimit_ = ReadLimit{maxBytes, times};
}

void PciFunction::LimitRootPortReads(uint32_t maxBytes, int times) {
    std::lock_guard<std::mutex> g(mu_);
    rootLimit_ = ReadLimit{maxBytes, times};
}

void PciFunction::SetResetBehaviour(const ResetBehaviour& behaviour) {
    std::lock_guard<std::mutex> g(mu_);
    resetBehaviour_ = behaviour;
}

int PciFunction::References(Interface which) const {
    std::lock_guard<std::mutex> g(mu_);
    return references_[Index(which)];
}

std::vector<ResetRecord> PciFunction::Resets() const {
    std::lock_guard<std::mutex> g(mu_);
    return resets_;
}

int PciFunction::ResetCount(DEVICE_RESET_TYPE type) const {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& r : resets_)
        n += r.type == type ? 1 : 0;
    return n;
}

int PciFunction::CompletedResets() const {
    auto lk = Lock();
    return completed_;
}

bool PciFunction::WaitCompletedResets(int count, Ticks deadline) {
    auto lk = Lock();
    return Wait(
        lk, [&] { return completed_ >= count; }, deadline);
}

int PciFunction::Reenumerations() const {
    std::lock_guard<std::mutex> g(mu_);
    return reenumerations_;
}

NTSTATUS PciFunction::Query(const GUID& type, INTERFACE* out, USHORT size, USHORT version) {
    struct Known {
        const GUID& guid;
        Interface which;
        size_t size;
        USHORT version;
    };
    const Known known[] = {
        {GUID_BUS_INTERFACE_STANDARD, Interface::Bus, sizeof(BUS_INTERFACE_STANDARD),
         PCI_BUS_INTERFACE_STANDARD_VERSION},
        {GUID_PCI_EXPRESS_ROOT_PORT_INTERFACE, Interface::RootPort, sizeof(PCI_EXPRESS_ROOT_PORT_INTERFACE),
         PCI_EXPRESS_ROOT_PORT_INTERFACE_VERSION},
        {GUID_MSIX_TABLE_CONFIG_INTERFACE, Interface::MsixTable, sizeof(PCI_MSIX_TABLE_CONFIG_INTERFACE),
         PCI_MSIX_TABLE_CONFIG_INTERFACE_VERSION},
        {GUID_DEVICE_RESET_INTERFACE_STANDARD, Interface::DeviceReset,
         sizeof(DEVICE_RESET_INTERFACE_STANDARD), DEVICE_RESET_INTERFACE_VERSION},
        {GUID_REENUMERATE_SELF_INTERFACE_STANDARD, Interface::Reenumerate,
         sizeof(REENUMERATE_SELF_INTERFACE_STANDARD), REENUMERATE_SELF_INTERFACE_VERSION},
    };
    CheckIrql(kPassiveLevel, "pci-query-irql", "QueryInterface");
    const Known* k = nullptr;
    for (const auto& entry : known)
        if (entry.guid == type)
            k = &entry;
    if (k == nullptr)
        return STATUS_NOT_SUPPORTED;
    if (out == nullptr || size < k->size)
        return STATUS_INVALID_PARAMETER;
    if (version != k->version)
        return STATUS_NOT_SUPPORTED;
    {
        std::lock_guard<std::mutex> g(mu_);
        NTSTATUS injected = queryFailure_[Index(k->which)];
        if (!NT_SUCCESS(injected))
            return injected;
    }
    if (k->which == Interface::RootPort && rootPort_ == nullptr)
        return STATUS_NOT_SUPPORTED;
    if (k->which == Interface::MsixTable && device_.MsixTableSize() == 0)
        return STATUS_NOT_SUPPORTED;

    out->Size = static_cast<USHORT>(k->size);
    out->Version = k->version;
    out->Context = &slots_[Index(k->which)];
    out->InterfaceReference = &PciFunction::Reference;
    out->InterfaceDereference = &PciFunction::Dereference;
    switch (k->which) {
    case Interface::Bus: {
        auto* bus = static_cast<BUS_INTERFACE_STANDARD*>(out);
        bus->TranslateBusAddress = &PciFunction::TranslateBusAddress;
        bus->GetDmaAdapter = &PciFunction::GetDmaAdapter;
        bus->SetBusData = &PciFunction::SetBusData;
        bus->GetBusData = &PciFunction::GetBusData;
        break;
    }
    case Interface::RootPort: {
        auto* rp = static_cast<PCI_EXPRESS_ROOT_PORT_INTERFACE*>(out);
        rp->ReadConfigSpace = &PciFunction::ReadRootPort;
        rp->WriteConfigSpace = &PciFunction::WriteRootPort;
        break;
    }
    case Interface::MsixTable: {
        auto* mx = static_cast<PCI_MSIX_TABLE_CONFIG_INTERFACE*>(out);
        mx->SetTableEntry = &PciFunction::MsixSetEntry;
        mx->MaskTableEntry = &PciFunction::MsixMask;
        mx->UnmaskTableEntry = &PciFunction::MsixUnmask;
        mx->GetTableEntry = &PciFunction::MsixGetEntry;
        mx->GetTableSize = &PciFunction::MsixGetSize;
        break;
    }
    case Interface::DeviceReset: {
        auto* dr = static_cast<DEVICE_RESET_INTERFACE_STANDARD*>(out);
        dr->DeviceReset = &PciFunction::DeviceReset;
        {
            std::lock_guard<std::mutex> g(mu_);
            dr->SupportedResetTypes = resetBehaviour_.supportedTypes;
        }
        for (auto& r : dr->Reserved)
            r = nullptr;
        break;
    }
    case Interface::Reenumerate: {
        auto* re = static_cast<REENUMERATE_SELF_INTERFACE_STANDARD*>(out);
        re->SurpriseRemoveAndReenumerateSelf = &PciFunction::Reenumerate;
        break;
    }
    }
    Reference(out->Context); // the bus driver hands the interface out referenced
    return STATUS_SUCCESS;
}

VOID PciFunction::Reference(PVOID context) {
    Slot& s = SlotOf(context);
    std::lock_guard<std::mutex> g(s.fn->mu_);
    s.fn->references_[Index(s.which)]++;
}

VOID PciFunction::Dereference(PVOID context) {
    Slot& s = SlotOf(context);
    bool underflow = false;
    {
        std::lock_guard<std::mutex> g(s.fn->mu_);
        int& refs = s.fn->references_[Index(s.which)];
        if (refs == 0)
            underflow = true;
        else
            refs--;
    }
    if (underflow)
        Violation("pci-interface-dereference", "interface dereferenced more often than referenced");
}

BOOLEAN PciFunction::TranslateBusAddress(PVOID, PHYSICAL_ADDRESS, ULONG, PULONG, PPHYSICAL_ADDRESS) {
    return FALSE;
}

PVOID PciFunction::GetDmaAdapter(PVOID, PVOID, PULONG) {
    return nullptr;
}

ULONG PciFunction::Transfer(Endpoint* endpoint, ReadLimit* limit, const char* call, PVOID buffer,
                            ULONG offset, ULONG length) {
    CheckIrql(kDispatchLevel, "pci-config-irql", call);
    if (buffer == nullptr || offset >= kConfigSize)
        return 0;
    if (length > kConfigSize - offset)
        length = kConfigSize - offset;
    if (limit == nullptr)
        return endpoint->WriteConfig(offset, static_cast<const uint8_t*>(buffer), length);
    {
        std::lock_guard<std::mutex> g(mu_);
        length = limit->Apply(length);
    }
    return endpoint->ReadConfig(offset, static_cast<uint8_t*>(buffer), length);
}

ULONG PciFunction::GetBusData(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length) {
    PciFunction* fn = SlotOf(context).fn;
    if (dataType != PCI_WHICHSPACE_CONFIG)
        return 0;
    return fn->Transfer(&fn->device_, &fn->busLimit_, "GetBusData", buffer, offset, length);
}

ULONG PciFunction::SetBusData(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length) {
    PciFunction* fn = SlotOf(context).fn;
    if (dataType != PCI_WHICHSPACE_CONFIG)
        return 0;
    return fn->Transfer(&fn->device_, nullptr, "SetBusData", buffer, offset, length);
}

ULONG PciFunction::ReadRootPort(PVOID context, PVOID buffer, ULONG offset, ULONG length) {
    PciFunction* fn = SlotOf(context).fn;
    return fn->Transfer(fn->rootPort_, &fn->rootLimit_, "ReadConfigSpace", buffer, offset, length);
}

ULONG PciFunction::WriteRootPort(PVOID context, PVOID buffer, ULONG offset, ULONG length) {
    PciFunction* fn = SlotOf(context).fn;
    return fn->Transfer(fn->rootPort_, nullptr, "WriteConfigSpace", buffer, offset, length);
}

NTSTATUS PciFunction::MsixSetEntry(PVOID context, ULONG entry, ULONG message) {
    PciFunction* fn = SlotOf(context).fn;
    if (entry >= fn->device_.MsixTableSize())
        return STATUS_INVALID_PARAMETER;
    return fn->device_.MsixSetMessage(entry, message) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS PciFunction::MsixMaskEntry(ULONG entry, bool masked) {
    if (entry >= device_.MsixTableSize())
        return STATUS_INVALID_PARAMETER;
    return device_.MsixSetMasked(entry, masked) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS PciFunction::MsixMask(PVOID context, ULONG entry) {
    return SlotOf(context).fn->MsixMaskEntry(entry, true);
}

NTSTATUS PciFunction::MsixUnmask(PVOID context, ULONG entry) {
    return SlotOf(context).fn->MsixMaskEntry(entry, false);
}

NTSTATUS PciFunction::MsixGetEntry(PVOID context, ULONG entry, PULONG message, PBOOLEAN masked) {
    PciFunction* fn = SlotOf(context).fn;
    if (message == nullptr || masked == nullptr || entry >= fn->device_.MsixTableSize())
        return STATUS_INVALID_PARAMETER;
    uint32_t msg = 0;
    bool m = false;
    if (!fn->device_.MsixGetEntry(entry, &msg, &m))
        return STATUS_INVALID_PARAMETER;
    *message = msg;
    *masked = m ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

NTSTATUS PciFunction::MsixGetSize(PVOID context, PULONG size) {
    if (size == nullptr)
        return STATUS_INVALID_PARAMETER;
    *size = SlotOf(context).fn->device_.MsixTableSize();
    return STATUS_SUCCESS;
}

NTSTATUS PciFunction::DeviceReset(PVOID context, DEVICE_RESET_TYPE type, ULONG flags, PVOID parameters) {
    CheckIrql(kPassiveLevel, "pci-reset-irql", "DeviceReset");
    PciFunction* fn = SlotOf(context).fn;
    ResetBehaviour how;
    {
        std::lock_guard<std::mutex> g(fn->mu_);
        how = fn->resetBehaviour_;
    }
    if (type != FunctionLevelDeviceReset && type != PlatformLevelDeviceReset)
        return STATUS_INVALID_PARAMETER;
    if ((how.supportedTypes & (1u << type)) == 0)
        return STATUS_NOT_SUPPORTED;
    auto* params = static_cast<FUNCTION_LEVEL_DEVICE_RESET_PARAMETERS*>(parameters);
    bool async = type == FunctionLevelDeviceReset && params != nullptr;
    if (async && (params->Size < sizeof(FUNCTION_LEVEL_DEVICE_RESET_PARAMETERS) ||
                  params->DeviceResetCompletion == nullptr))
        return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> g(fn->mu_);
        fn->resets_.push_back(ResetRecord{type, flags, async, Now()});
    }
    if (!NT_SUCCESS(how.status))
        return how.status;
    if (!async) {
        auto lk = Lock();
        fn->completed_++;
        Notify(lk);
        return how.status;
    }
    fn->CompleteLater(params->DeviceResetCompletion, params->CompletionContext, how);
    return STATUS_PENDING;
}

void PciFunction::CompleteLater(PDEVICE_RESET_COMPLETION completion, PVOID completionContext,
                                const ResetBehaviour& how) {
    auto thread = std::make_unique<Thread>();
    Thread* t = thread.get();
    {
        std::lock_guard<std::mutex> g(mu_);
        completions_.push_back(std::move(thread));
    }
    t->Start("pci-reset-completion", [this, completion, completionContext, how] {
        SleepFor(how.completionDelay);
        SetCurrentIrql(how.completionIrql);
        completion(how.completionStatus, completionContext);
        if (CurrentIrql() != how.completionIrql) {
            char detail[96];
            std::snprintf(detail, sizeof detail, "reset completion returned at IRQL %u, entered at %u",
                          CurrentIrql(), how.completionIrql);
            Violation("irql-not-restored", detail);
        }
        SetCurrentIrql(kPassiveLevel);
        auto lk = Lock();
        completed_++;
        Notify(lk);
    });
}

VOID PciFunction::Reenumerate(PVOID context) {
    CheckIrql(kPassiveLevel, "pci-reenumerate-irql", "SurpriseRemoveAndReenumerateSelf");
    PciFunction* fn = SlotOf(context).fn;
    std::lock_guard<std::mutex> g(fn->mu_);
    fn->reenumerations_++;
}

NTSTATUS QueryInterface(PciFunction& function, const GUID& type, INTERFACE* out, USHORT size,
                        USHORT version) {
    return function.Query(type, out, size, version);
}

} // namespace model::pci
