/*
 * Models the bus driver's side of a PCI function: Query hands out interfaces whose static
 * callbacks find their way back through a slot context. Configuration callbacks meet in Transfer,
 * which applies injected short transfers, logs writes and has the link rules checked. Resets save
 * the configuration, trigger the reset, wait and restore, either inside the call or on a thread
 * that later calls the driver back. mu_ guards settings, counts and records, linkMu_ serialises
 * checked writes and configMu_ guards the saved configuration. The completed-reset count is kept
 * under the kernel-wide Lock instead, because waiters sleep on it. The root port's own registers
 * and link training are modelled here too.
 */
#include "pci/pci_function.h"

#include <cstdio>

#include "kernel/processors.h"
#include "pci/link_rules.h"

namespace model::pci {

namespace {

// Reports a call made above maxIrql but does not refuse it; the caller carries on with its work.
void CheckIrql(uint8_t maxIrql, const char* rule, const char* call) {
    uint8_t irql = CurrentIrql();
    if (irql > maxIrql) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "%s at IRQL %u (max %u)", call, irql, maxIrql);
        Violation(rule, detail);
    }
}

// The result indexes slots_, references_ and queryFailure_, so the enumerators must run from 0
// without gaps up to kInterfaceCount.
size_t Index(Interface which) {
    return static_cast<size_t>(which);
}

} // namespace

// ---- root port ----

RootPort::RootPort(const RootPortOptions& o) {
    cfg_.SetHeader(o.vendorId, o.deviceId, 0x01, 0x060400, 0x01);
    cfg_.SetWritable(0x18, 0xFFFFFF, 3); // bus numbers
    // The support bits land where LinkRules::Read later looks for them. With aspmSupport 3 the
    // word is 0x43 | 0xC00 | 0x40000 = 0x40C43.
    uint32_t linkCap = 0x00000043u | (static_cast<uint32_t>(o.aspmSupport & 3) << 10) | (1u << 18);
    pcie_ = cfg_.AddPcieCapability(4, 0x00008001, linkCap, 0x1043, o.ltrSupported);
    // The capability is added only when some substate is supported, so a host walking the list
    // finds none otherwise. Support 0xF gives a capabilities word of 0x281F.
    if (o.l1ssSupport != 0)
        l1ss_ = cfg_.AddL1ssCapability((o.l1ssSupport & 0xFu) | 0x10u | (0x28u << 8), 0);
}

// Ends a finished training lazily: no timer runs, so each register access calls this first, with
// mu_ held. A trainingUntil_ of 0 means the link is not training.
void RootPort::UpdateTrainingLocked() {
    if (trainingUntil_ != 0 && Now() >= trainingUntil_) {
        trainingUntil_ = 0;
        cfg_.Set(pcie_ + kPcieLinkSta, cfg_.Get16(pcie_ + kPcieLinkSta) & ~kLinkStaTraining, 2);
    }
}

uint32_t RootPort::ReadConfig(uint32_t offset, uint8_t* dst, uint32_t length) {
    std::lock_guard<std::mutex> g(mu_);
    UpdateTrainingLocked();
    return cfg_.Read(offset, dst, length);
}

uint32_t RootPort::WriteConfig(uint32_t offset, const uint8_t* src, uint32_t length) {
    std::lock_guard<std::mutex> g(mu_);
    UpdateTrainingLocked();
    uint32_t n = cfg_.Write(offset, src, length);
    const uint32_t control = pcie_ + kPcieLinkCtl;
    // The first comparison keeps control - offset from wrapping. Using n rather than length
    // ignores bytes that were not transferred. Only the register's low byte matters, as the
    // retrain bit lies there.
    if (control >= offset && control - offset < n && (src[control - offset] & kLinkCtlRetrain)) {
        // Retrain Link always reads 0; the link trains for a while.
        cfg_.Set(control, cfg_.Get16(control) & ~kLinkCtlRetrain, 2);
        // Set bypasses the write masks, which is how a status bit the host cannot write gets
        // changed: 0x1043 becomes 0x1843.
        cfg_.Set(pcie_ + kPcieLinkSta, cfg_.Get16(pcie_ + kPcieLinkSta) | kLinkStaTraining, 2);
        // A second request during training starts the full time again and counts as another
        // retrain.
        trainingUntil_ = Now() + kTrainingTime;
        retrains_++;
    }
    return n;
}

uint32_t RootPort::Get(uint32_t offset, unsigned width) {
    std::lock_guard<std::mutex> g(mu_);
    UpdateTrainingLocked();
    return cfg_.Get(offset, width);
}

int RootPort::Retrains() {
    std::lock_guard<std::mutex> g(mu_);
    return retrains_;
}

// Joins up to four logged bytes, low byte first; bytes 06 01 give 0x0106. Longer writes are cut to
// their first four bytes.
uint32_t ConfigWrite::Value() const {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes.size() && i < 4; i++)
        v |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return v;
}

// ---- function ----

uint32_t PciFunction::ReadLimit::Apply(uint32_t length) {
    // Zero means no limit is active, a positive count is used up call by call, and a negative
    // count never runs out. With maxBytes 2 and times 1, a 4-byte access gets 2 bytes and the next
    // one gets 4.
    if (times == 0)
        return length;
    if (times > 0)
        times--;
    return length < maxBytes ? length : maxBytes;
}

// A null rootPort is allowed: the root port interface is then refused and the link rules are not
// checked.
PciFunction::PciFunction(Endpoint& device, Endpoint* rootPort)
    : device_(device), rootPort_(rootPort), link_(std::make_unique<LinkRules>()) {
    // Drivers hold the addresses of these slots as contexts, so the object must stay in place and
    // outlive every interface it has handed out.
    for (size_t i = 0; i < kInterfaceCount; i++)
        slots_[i] = Slot{this, static_cast<Interface>(i)};
}

PciFunction::~PciFunction() {
    // The threads are taken out under the lock but joined after it is released, since a driver's
    // completion routine may call back into code that needs mu_. Joining also keeps this object
    // alive until they have stopped using it.
    std::list<std::unique_ptr<Thread>> threads;
    {
        std::lock_guard<std::mutex> g(mu_);
        threads.swap(completions_);
    }
    for (auto& t : threads)
        t->Join();
}

// The failure stays in force for each later query of that interface until a success status is set
// in its place.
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

// Rules match the exact starting offset of an access. They add up rather than replace one another,
// and a used-up rule stays in the list without effect.
void PciFunction::ShortAccess(Space space, Access access, uint32_t offset, uint32_t maxBytes, int times) {
    std::lock_guard<std::mutex> g(mu_);
    accessRules_.push_back(AccessRule{space, access, offset, ReadLimit{maxBytes, times}});
}

std::vector<ConfigWrite> PciFunction::ConfigWrites() const {
    std::lock_guard<std::mutex> g(mu_);
    return writes_;
}

void PciFunction::ClearConfigWrites() {
    std::lock_guard<std::mutex> g(mu_);
    writes_.clear();
}

// A reset already under way keeps the copy it took at its start.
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

// Counts requests that passed validation, including those then failed with the configured status.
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

// The count is a running total since construction, not a number of further resets, so a caller
// waiting for one more must add to the current value.
bool PciFunction::WaitCompletedResets(int count, Ticks deadline) {
    auto lk = Lock();
    return Wait(
        lk, [&] { return completed_ >= count; }, deadline);
}

int PciFunction::Reenumerations() const {
    std::lock_guard<std::mutex> g(mu_);
    return reenumerations_;
}

// Checks everything before touching out, so a refused query leaves the caller's structure as it
// was. On success the interface already carries one reference, which the caller must drop.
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
    // A larger buffer is accepted, and the size reported back is that of the known structure. The
    // casts further down rely on this check.
    if (out == nullptr || size < k->size)
        return STATUS_INVALID_PARAMETER;
    if (version != k->version)
        return STATUS_NOT_SUPPORTED;
    {
        // The injected failure comes after the argument checks, so a malformed query still gets
        // its own error. It also wins over the missing root port and empty table cases below.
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
    // The context identifies both the function and the interface, which lets one Reference and
    // Dereference pair keep separate counts for each interface.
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
            // The supported types are a snapshot for the driver; DeviceReset tests the setting in
            // force when it is called. The inner block releases mu_ before Reference takes it
            // again.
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

// An extra dereference leaves the count at 0 instead of going negative, and is reported only after
// mu_ has been released.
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

// No translation is offered: the answer is FALSE whatever the arguments, and the output parameters
// are left untouched.
BOOLEAN PciFunction::TranslateBusAddress(PVOID, PHYSICAL_ADDRESS, ULONG, PULONG, PPHYSICAL_ADDRESS) {
    return FALSE;
}

PVOID PciFunction::GetDmaAdapter(PVOID, PVOID, PULONG) {
    return nullptr;
}

// Returns the number of bytes moved; 0 covers a null buffer and an offset beyond the space.
// Rejected calls are not logged and use up none of the injected limits.
ULONG PciFunction::Transfer(Space space, Access access, const char* call, PVOID buffer, ULONG offset,
                            ULONG length) {
    CheckIrql(kDispatchLevel, "pci-config-irql", call);
    // The root port cannot be null here, because Query gives out no root port interface without
    // one.
    Endpoint* endpoint = space == Space::Device ? &device_ : rootPort_;
    if (buffer == nullptr || offset >= kConfigSize)
        return 0;
    // An access across the end is shortened: offset 0xFFE with length 8 becomes 2 bytes.
    if (length > kConfigSize - offset)
        length = kConfigSize - offset;
    // Kept from before the injected limits, so the log holds all the driver tried to write next to
    // the count that was done.
    const ULONG asked = length;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (access == Access::Read)
            length = (space == Space::Device ? busLimit_ : rootLimit_).Apply(length);
        // Each matching rule works on the length left by the one before and spends one of its
        // uses. Limits of 2 and then 1 turn a 4-byte access into 1 byte.
        for (AccessRule& rule : accessRules_)
            if (rule.space == space && rule.access == access && rule.offset == offset &&
                rule.limit.times != 0)
                length = rule.limit.Apply(length);
    }
    if (access == Access::Read)
        return endpoint->ReadConfig(offset, static_cast<uint8_t*>(buffer), length);

    const auto* src = static_cast<const uint8_t*>(buffer);
    // Held from the first snapshot to the check, so that no other driver write slips in between
    // and gets blamed on this one. It also guards the state inside link_. mu_ is taken inside it,
    // so code holding mu_ must not ask for linkMu_.
    std::lock_guard<std::mutex> serial(linkMu_);
    std::optional<LinkEnd> devBefore = LinkRules::Read(&device_);
    std::optional<LinkEnd> rootBefore = LinkRules::Read(rootPort_);
    ULONG done = endpoint->WriteConfig(offset, src, length);
    {
        std::lock_guard<std::mutex> g(mu_);
        writes_.push_back(ConfigWrite{space, offset, std::vector<uint8_t>(src, src + asked), done, Now()});
    }
    // The rules need both ends on both sides of the write. A missing root port, or a device that
    // has dropped off the bus, skips the check but not the write.
    if (devBefore && rootBefore) {
        std::optional<LinkEnd> devAfter = LinkRules::Read(&device_);
        std::optional<LinkEnd> rootAfter = LinkRules::Read(rootPort_);
        // Passing done instead of the requested length means a retrain bit in a byte that was cut
        // off does not count.
        if (devAfter && rootAfter)
            link_->Check(space, offset, src, done, *devBefore, *rootBefore, *devAfter, *rootAfter);
    }
    return done;
}

// Any space other than configuration gives 0 bytes and returns before the IRQL check in Transfer.
ULONG PciFunction::GetBusData(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length) {
    PciFunction* fn = SlotOf(context).fn;
    if (dataType != PCI_WHICHSPACE_CONFIG)
        return 0;
    return fn->Transfer(Space::Device, Access::Read, "GetBusData", buffer, offset, length);
}

ULONG PciFunction::SetBusData(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length) {
    PciFunction* fn = SlotOf(context).fn;
    if (dataType != PCI_WHICHSPACE_CONFIG)
        return 0;
    return fn->Transfer(Space::Device, Access::Write, "SetBusData", buffer, offset, length);
}

ULONG PciFunction::ReadRootPort(PVOID context, PVOID buffer, ULONG offset, ULONG length) {
    PciFunction* fn = SlotOf(context).fn;
    return fn->Transfer(Space::RootPort, Access::Read, "ReadConfigSpace", buffer, offset, length);
}

ULONG PciFunction::WriteRootPort(PVOID context, PVOID buffer, ULONG offset, ULONG length) {
    PciFunction* fn = SlotOf(context).fn;
    return fn->Transfer(Space::RootPort, Access::Write, "WriteConfigSpace", buffer, offset, length);
}

NTSTATUS PciFunction::MsixSetEntry(PVOID context, ULONG entry, ULONG message) {
    PciFunction* fn = SlotOf(context).fn;
    if (entry >= fn->device_.MsixTableSize())
        return STATUS_INVALID_PARAMETER;
    return fn->device_.MsixSetMessage(entry, message) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Serves both mask callbacks. An entry past the table and a refusal by the device give the same
// error.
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
    // Locals take the device's answer first, so the caller's outputs change only on success.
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

namespace {

// PCI Express allows a function 100 ms to finish a function-level reset before software may touch
// it again.
constexpr Ticks kFlrWait = 100 * kTicksPerMs;

// The first capability of `id` in a saved configuration, walked with a bound.
uint32_t FindSaved(const std::vector<uint8_t>& cfg, uint8_t id) {
    // The size test makes an empty vector, meaning nothing was saved, give 0 instead of being
    // indexed. It also covers at + 1 in the loop, which stays below 0x100.
    if (cfg.size() < kExtendedBase || (cfg[kCfgStatus] & 0x10) == 0)
        return 0;
    uint32_t at = cfg[kCfgCapPtr] & ~3u;
    for (int steps = 0; at >= 0x40 && at < kExtendedBase && steps < 48; steps++) {
        if (cfg[at] == id)
            return at;
        at = cfg[at + 1] & ~3u;
    }
    return 0;
}

} // namespace

uint16_t PciFunction::Read16(uint32_t offset) {
    // Prefilled with ones so that a device which does not answer reads as 0xFFFF, as on a real
    // bus.
    uint8_t b[2] = {0xFF, 0xFF};
    device_.ReadConfig(offset, b, 2);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

void PciFunction::Write16(uint32_t offset, uint16_t value) {
    const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    device_.WriteConfig(offset, b, 2);
}

// Goes out as two 16-bit writes, low half first, so the device briefly sees a mix of the old and
// new values.
void PciFunction::Write32(uint32_t offset, uint32_t value) {
    Write16(offset, static_cast<uint16_t>(value));
    Write16(offset + 2, static_cast<uint16_t>(value >> 16));
}

void PciFunction::Enable(const std::vector<uint64_t>& barBases, unsigned messages) {
    std::vector<uint8_t> cfg(kConfigSize, 0xFF);
    device_.ReadConfig(0, cfg.data(), kConfigSize);
    // Each base fills two 32-bit slots, hence the step of 8 and room for three. Base 0x1F0000000
    // puts 0xF0000000 at 0x10 and 1 at 0x14.
    for (size_t i = 0; i < barBases.size() && i < 3; i++) {
        Write32(kCfgBar0 + 8 * static_cast<uint32_t>(i), static_cast<uint32_t>(barBases[i]));
        Write32(kCfgBar0 + 8 * static_cast<uint32_t>(i) + 4, static_cast<uint32_t>(barBases[i] >> 32));
    }
    if (messages > 0) {
        // MSI-X is preferred, and plain MSI is enabled only when the function has no MSI-X
        // capability. With messages at 0 neither is touched.
        if (uint32_t msix = FindSaved(cfg, kCapMsix); msix != 0) {
            Write16(msix + 2, static_cast<uint16_t>(Read16(msix + 2) | 0x8000));
        } else if (uint32_t msi = FindSaved(cfg, kCapMsi); msi != 0) {
            unsigned log2 = 0;
            // Rounds down to a power of two, up to 32: 8 messages give log2 3, while 5 give 2,
            // which enables four.
            while ((2u << log2) <= messages && log2 < 5)
                log2++;
            Write16(msi + 2, static_cast<uint16_t>((Read16(msi + 2) & ~0x0070u) | 1u | (log2 << 4)));
        }
    }
    // Memory decoding and bus mastering come last, once the addresses and interrupts are set, so
    // the device cannot answer or issue DMA half configured.
    Write16(kCfgCommand, static_cast<uint16_t>(Read16(kCfgCommand) | 0x0006));
}

// Only the two command bits are dropped; the base addresses and interrupt enables stay in place.
void PciFunction::Disable() {
    Write16(kCfgCommand, static_cast<uint16_t>(Read16(kCfgCommand) & ~0x0006u));
}

void PciFunction::SetPowerState(unsigned state, bool pmeEnable) {
    std::vector<uint8_t> cfg(kConfigSize, 0xFF);
    device_.ReadConfig(0, cfg.data(), kConfigSize);
    uint32_t pm = FindSaved(cfg, kCapPm);
    if (pm == 0)
        return;
    // The word is built afresh, not merged with the register. State 3 with PME gives 0x0103; state
    // 0 without it gives 0x8000. A function without the capability was already left alone above.
    uint16_t pmcsr = static_cast<uint16_t>((state & 3) | (pmeEnable ? 0x0100 : 0));
    if (state == 0)
        pmcsr |= 0x8000; // PME status is cleared by writing 1
    Write16(pm + 4, pmcsr);
}

void PciFunction::SaveConfig() {
    std::vector<uint8_t> cfg(kConfigSize, 0xFF);
    // The device is read before configMu_ is taken, so the lock covers only the swap of the saved
    // copy.
    device_.ReadConfig(0, cfg.data(), kConfigSize);
    std::lock_guard<std::mutex> g(configMu_);
    saved_ = std::move(cfg);
}

void PciFunction::RestoreConfig() {
    std::vector<uint8_t> cfg;
    {
        std::lock_guard<std::mutex> g(configMu_);
        cfg = saved_;
    }
    if (cfg.size() != kConfigSize || (cfg[0] == 0xFF && cfg[1] == 0xFF))
        return; // nothing saved, or saved from a function that was not there
    // Status registers are write-one-to-clear and the power state is the bus's own: skipped. Capabilities'
    // controls (MSI, MSI-X enable) before the command register, which goes last.
    uint32_t pm = FindSaved(cfg, kCapPm);
    // Starts past the identity, command and status registers. With power management at 0x40, the
    // dword at 0x44 is left out.
    for (uint32_t at = 0x08; at < kConfigSize; at += 4) {
        if (pm != 0 && at == pm + 4)
            continue;
        device_.WriteConfig(at, &cfg[at], 4);
    }
    // Two bytes only: a 4-byte write would also send the saved status bits, and each 1 among them
    // would clear a live bit.
    device_.WriteConfig(kCfgCommand, &cfg[kCfgCommand], 2);
}

// Replaces any earlier saved configuration and blocks the calling thread for the whole wait. A
// function without a PCI Express capability is saved but not reset.
void PciFunction::FunctionLevelReset() {
    SaveConfig();
    std::vector<uint8_t> cfg;
    {
        std::lock_guard<std::mutex> g(configMu_);
        cfg = saved_;
    }
    uint32_t px = FindSaved(cfg, kCapPcie);
    if (px == 0)
        return;
    // Starting from the saved control value keeps the other control bits unchanged in the write
    // that triggers the reset.
    uint16_t control = static_cast<uint16_t>(cfg[px + kPcieDevCtl] | cfg[px + kPcieDevCtl + 1] << 8);
    control |= 0x8000; // initiate function-level reset
    device_.WriteConfig(px + kPcieDevCtl, reinterpret_cast<const uint8_t*>(&control), 2);
    SleepFor(kFlrWait);
    RestoreConfig();
}

void PciFunction::SetPnpSink(std::function<void(PnpRequest)> sink) {
    std::lock_guard<std::mutex> g(mu_);
    pnpSink_ = std::move(sink);
}

// Without parameters a function-level reset finishes before the call returns. With them it returns
// STATUS_PENDING and the result arrives through the driver's completion routine. A platform-level
// reset ignores the parameters and never pends.
NTSTATUS PciFunction::DeviceReset(PVOID context, DEVICE_RESET_TYPE type, ULONG flags, PVOID parameters) {
    CheckIrql(kPassiveLevel, "pci-reset-irql", "DeviceReset");
    PciFunction* fn = SlotOf(context).fn;
    ResetBehaviour how;
    {
        std::lock_guard<std::mutex> g(fn->mu_);
        how = fn->resetBehaviour_;
    }
    // Limiting the type first keeps the shift below in range. Platform-level has the value 1, so
    // its support bit is 0x2.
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
        // Recorded after validation but before the configured status is applied, so a reset made
        // to fail still shows in Resets.
        std::lock_guard<std::mutex> g(fn->mu_);
        fn->resets_.push_back(ResetRecord{type, flags, async, Now()});
    }
    // A configured failure ends here: no reset is done, no completion routine runs and the
    // completed count does not move.
    if (!NT_SUCCESS(how.status))
        return how.status;
    if (type == PlatformLevelDeviceReset) {
        std::function<void(PnpRequest)> sink;
        {
            std::lock_guard<std::mutex> g(fn->mu_);
            // The sink is copied out and called without mu_, because removing and adding the
            // device again may call back into this function. With no sink set, the request still
            // counts as completed.
            sink = fn->pnpSink_;
        }
        if (sink)
            sink(
                PnpRequest::PlatformReset); // the PnP manager removes the device, resets it and adds it again
    } else if (!async) {
        fn->FunctionLevelReset();
    }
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
        // The thread is stored before it starts so that the destructor can join it. It remains in
        // the list after finishing, and the list's ownership keeps t valid.
        completions_.push_back(std::move(thread));
    }
    // The settings are captured by value because the caller's copy is gone once DeviceReset
    // returns.
    t->Start("pci-reset-completion", [this, completion, completionContext, how] {
        FunctionLevelReset();
        // The reset itself has happened, but the driver hears nothing and the completed count
        // stays put, so a wait for it runs to its deadline.
        if (how.loseCompletion)
            return;
        SleepFor(how.completionDelay);
        // The routine is entered at the configured IRQL, and the check afterwards catches one that
        // raises or lowers the level without restoring it.
        SetCurrentIrql(how.completionIrql);
        completion(how.completionStatus, completionContext);
        if (CurrentIrql() != how.completionIrql) {
            char detail[96];
            std::snprintf(detail, sizeof detail, "reset completion returned at IRQL %u, entered at %u",
                          CurrentIrql(), how.completionIrql);
            Violation("irql-not-restored", detail);
        }
        // The level is brought back down before the lock is taken. The count rises only after the
        // routine has returned, so a woken waiter knows the callback is over.
        SetCurrentIrql(kPassiveLevel);
        auto lk = Lock();
        completed_++;
        Notify(lk);
    });
}

VOID PciFunction::Reenumerate(PVOID context) {
    CheckIrql(kPassiveLevel, "pci-reenumerate-irql", "SurpriseRemoveAndReenumerateSelf");
    PciFunction* fn = SlotOf(context).fn;
    Ticks takes = 0;
    {
        // Only the duration is read here, so mu_ is not held during the sleep. The sink is fetched
        // afterwards, and one installed in the meantime is the one called.
        std::lock_guard<std::mutex> g(fn->mu_);
        takes = fn->resetBehaviour_.reenumerateTime;
    }
    if (takes != 0)
        SleepFor(takes);
    std::function<void(PnpRequest)> sink;
    {
        std::lock_guard<std::mutex> g(fn->mu_);
        // Counted before the sink runs, so the sink already sees the new total, and the count
        // rises even when no sink is set.
        fn->reenumerations_++;
        sink = fn->pnpSink_;
    }
    if (sink)
        sink(PnpRequest::Reenumerate);
}

NTSTATUS QueryInterface(PciFunction& function, const GUID& type, INTERFACE* out, USHORT size,
                        USHORT version) {
    return function.Query(type, out, size, version);
}

} // namespace model::pci
