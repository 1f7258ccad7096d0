// The PCI bus driver's side of one function: the interfaces a function driver queries (pci_bus.h), over the
// device behind the function (an Endpoint) and the root port above it. Faults are injected here: a failing
// query per interface, short configuration reads and writes. Every configuration write of the host is
// recorded, and the link between the root port and the device checks the host's link power programming as
// the PCI Express rules state them. Resets and re-enumeration are recorded; a function-level reset with a
// completion routine is completed on a model thread after a delay, as the bus driver does.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/vclock.h"
#include "pci/config_space.h"
#include "pci_bus.h"

namespace model::pci {

// The function's hardware as the bus reaches it. Implementations serialise their own state.
class Endpoint {
public:
    virtual ~Endpoint() = default;
    // Configuration space; the return is the number of bytes transferred.
    virtual uint32_t ReadConfig(uint32_t offset, uint8_t* dst, uint32_t length) = 0;
    virtual uint32_t WriteConfig(uint32_t offset, const uint8_t* src, uint32_t length) = 0;
    // MSI-X table: size 0 when the function has none.
    virtual uint32_t MsixTableSize() { return 0; }
    virtual bool MsixSetMessage(uint32_t entry, uint32_t message) {
        (void)entry;
        (void)message;
        return false;
    }
    virtual bool MsixSetMasked(uint32_t entry, bool masked) {
        (void)entry;
        (void)masked;
        return false;
    }
    virtual bool MsixGetEntry(uint32_t entry, uint32_t* message, bool* masked) {
        (void)entry;
        (void)message;
        (void)masked;
        return false;
    }
};

// A PCI Express root port: type 1 header, PCI Express capability (root port), optional L1 PM substates.
// Retrain Link (link control bit 5) reads 0; Link Training (link status bit 11) stays set while the link
// retrains.
struct RootPortOptions {
    uint16_t vendorId = 0x1DEE;
    uint16_t deviceId = 0x0B10;
    uint8_t aspmSupport = 3;   // link capabilities bits 10-11: 1 L0s, 2 L1, 3 both
    uint8_t l1ssSupport = 0xF; // L1 PM substates capabilities bits 0-3; 0: no such capability
    bool ltrSupported = true;  // device capabilities 2 bit 11
};

class RootPort : public Endpoint {
public:
    explicit RootPort(const RootPortOptions& options = {});
    uint32_t ReadConfig(uint32_t offset, uint8_t* dst, uint32_t length) override;
    uint32_t WriteConfig(uint32_t offset, const uint8_t* src, uint32_t length) override;
    uint32_t Get(uint32_t offset, unsigned width);
    uint8_t PcieOffset() const { return pcie_; }
    uint16_t L1ssOffset() const { return l1ss_; }
    int Retrains();

    static constexpr Ticks kTrainingTime = 20 * 10; // 20 us

private:
    void UpdateTrainingLocked();

    std::mutex mu_;
    ConfigSpace cfg_;
    uint8_t pcie_ = 0;
    uint16_t l1ss_ = 0;
    Ticks trainingUntil_ = 0;
    int retrains_ = 0;
};

enum class Interface { Bus, RootPort, MsixTable, DeviceReset, Reenumerate };
constexpr size_t kInterfaceCount = 5;

// What the bus driver asks of the PnP manager: the device's stack is torn down and built again.
enum class PnpRequest { PlatformReset, Reenumerate };

// The two configuration spaces a function driver reaches: its device's (bus interface) and the root port's.
enum class Space { Device, RootPort };
enum class Access { Read, Write };

// One configuration write of the host, as it was issued, with the byte count the bus returned.
struct ConfigWrite {
    Space space;
    uint32_t offset;
    std::vector<uint8_t> bytes;
    uint32_t transferred;
    Ticks at;
    uint32_t Value() const; // the first four bytes, little-endian
};

struct ResetRecord {
    DEVICE_RESET_TYPE type;
    ULONG flags;
    bool withCompletion;
    Ticks at;
};

struct ResetBehaviour {
    ULONG supportedTypes = (1u << FunctionLevelDeviceReset) | (1u << PlatformLevelDeviceReset);
    NTSTATUS status = STATUS_SUCCESS;           // what DeviceReset returns for a supported type
    NTSTATUS completionStatus = STATUS_SUCCESS; // passed to the completion routine
    Ticks completionDelay = kTicksPerMs;
    uint8_t completionIrql = 0;  // IRQL the completion routine runs at
    bool loseCompletion = false; // the function is reset, but the completion routine is never called
    // SurpriseRemoveAndReenumerateSelf returns (and the request counts and reaches PnP) only this much later.
    Ticks reenumerateTime = 0;
};

class LinkRules;

class PciFunction {
public:
    explicit PciFunction(Endpoint& device, Endpoint* rootPort = nullptr);
    ~PciFunction(); // waits for outstanding reset completions
    PciFunction(const PciFunction&) = delete;
    PciFunction& operator=(const PciFunction&) = delete;

    Endpoint& Device() { return device_; }
    Endpoint* RootPortEndpoint() { return rootPort_; }

    // Fault injection.
    void FailQuery(Interface which, NTSTATUS status); // STATUS_SUCCESS lets the query succeed again
    // The next `times` reads (-1: all) transfer at most maxBytes.
    void LimitBusReads(uint32_t maxBytes, int times = -1);
    void LimitRootPortReads(uint32_t maxBytes, int times = -1);
    // The next `times` accesses (-1: all) of one kind to one space that begin at `offset` transfer at most
    // maxBytes (a short write changes only the bytes it transferred).
    void ShortAccess(Space space, Access access, uint32_t offset, uint32_t maxBytes, int times = -1);
    void SetResetBehaviour(const ResetBehaviour& behaviour);

    // Observation.
    int References(Interface which) const; // references the interface holds now
    std::vector<ResetRecord> Resets() const;
    int ResetCount(DEVICE_RESET_TYPE type) const;
    int CompletedResets() const;
    bool WaitCompletedResets(int count, Ticks deadline);
    int Reenumerations() const;
    std::vector<ConfigWrite> ConfigWrites() const;
    void ClearConfigWrites();

    NTSTATUS Query(const GUID& type, INTERFACE* out, USHORT size, USHORT version);

    // The bus driver's own use of the function, as the platform's PCI driver does it: save the configuration
    // before a power-down or reset and write it back afterwards (the command register last), and a
    // function-level reset (initiate, wait the 100 ms the function may take, restore).
    // Start: each memory BAR (64-bit, slots 0, 2, 4) at its assigned base, MSI-X or MSI (`messages` of them)
    // enabled when messages were granted, then memory decoding and bus mastering. Stop: decoding off.
    void Enable(const std::vector<uint64_t>& barBases, unsigned messages);
    void Disable();
    // Device power state through the PM capability (0 D0, 3 D3hot), with PME enabled or not; entering D0
    // clears PME status.
    void SetPowerState(unsigned state, bool pmeEnable);
    void SaveConfig();
    void RestoreConfig();
    void FunctionLevelReset();
    // The PnP manager takes the platform-level resets and re-enumeration requests (none: only recorded).
    void SetPnpSink(std::function<void(PnpRequest)> sink);

private:
    struct Slot {
        PciFunction* fn;
        Interface which;
    };
    struct ReadLimit {
        uint32_t maxBytes = 0;
        int times = 0;
        uint32_t Apply(uint32_t length);
    };
    struct AccessRule {
        Space space;
        Access access;
        uint32_t offset;
        ReadLimit limit;
    };

    static Slot& SlotOf(PVOID context) { return *static_cast<Slot*>(context); }
    static VOID Reference(PVOID context);
    static VOID Dereference(PVOID context);
    static BOOLEAN TranslateBusAddress(PVOID, PHYSICAL_ADDRESS, ULONG, PULONG, PPHYSICAL_ADDRESS);
    static PVOID GetDmaAdapter(PVOID, PVOID, PULONG);
    static ULONG GetBusData(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length);
    static ULONG SetBusData(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length);
    static ULONG ReadRootPort(PVOID context, PVOID buffer, ULONG offset, ULONG length);
    static ULONG WriteRootPort(PVOID context, PVOID buffer, ULONG offset, ULONG length);
    static NTSTATUS MsixSetEntry(PVOID context, ULONG entry, ULONG message);
    static NTSTATUS MsixMask(PVOID context, ULONG entry);
    static NTSTATUS MsixUnmask(PVOID context, ULONG entry);
    static NTSTATUS MsixGetEntry(PVOID context, ULONG entry, PULONG message, PBOOLEAN masked);
    static NTSTATUS MsixGetSize(PVOID context, PULONG size);
    static NTSTATUS DeviceReset(PVOID context, DEVICE_RESET_TYPE type, ULONG flags, PVOID parameters);
    static VOID Reenumerate(PVOID context);

    // A configuration access of either space: reads with a limit, writes without one.
    uint16_t Read16(uint32_t offset);
    void Write16(uint32_t offset, uint16_t value);
    void Write32(uint32_t offset, uint32_t value);
    // A configuration access of the host through an interface: limits, the write record and the link checks.
    ULONG Transfer(Space space, Access access, const char* call, PVOID buffer, ULONG offset, ULONG length);
    NTSTATUS MsixMaskEntry(ULONG entry, bool masked);
    void CompleteLater(PDEVICE_RESET_COMPLETION completion, PVOID completionContext,
                       const ResetBehaviour& how);

    Endpoint& device_;
    Endpoint* rootPort_;
    std::array<Slot, kInterfaceCount> slots_;

    mutable std::mutex mu_; // injection settings and records; never held while calling out
    std::array<NTSTATUS, kInterfaceCount> queryFailure_{};
    ReadLimit busLimit_;
    ReadLimit rootLimit_;
    ResetBehaviour resetBehaviour_;
    std::vector<ResetRecord> resets_;
    std::vector<AccessRule> accessRules_;
    std::vector<ConfigWrite> writes_;
    std::list<std::unique_ptr<Thread>> completions_;
    std::array<int, kInterfaceCount> references_{};
    int reenumerations_ = 0;

    int completed_ = 0; // under the scheduler lock: tests wait for it

    std::mutex configMu_; // the saved configuration
    std::vector<uint8_t> saved_;
    std::function<void(PnpRequest)> pnpSink_; // under mu_

    std::mutex linkMu_; // host writes, one at a time, against the link's rules
    std::unique_ptr<LinkRules> link_;
};

// Entry for the framework model's WdfFdoQueryForInterface.
NTSTATUS QueryInterface(PciFunction& function, const GUID& type, INTERFACE* out, USHORT size, USHORT version);

} // namespace model::pci
