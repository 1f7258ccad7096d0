// A PCI function's 4096-byte configuration space: the bytes, which bits the host may write, which bits clear
// when the host writes 1, and builders for the header and the capability lists. Not locked: its owner (a
// device model) serialises access.
#pragma once

#include <array>
#include <cstdint>

namespace model::pci {

constexpr uint32_t kConfigSize = 4096;
constexpr uint32_t kExtendedBase = 0x100;

// Standard header offsets.
constexpr uint32_t kCfgVendor = 0x00;
constexpr uint32_t kCfgDevice = 0x02;
constexpr uint32_t kCfgCommand = 0x04;
constexpr uint32_t kCfgStatus = 0x06;
constexpr uint32_t kCfgRevision = 0x08;
constexpr uint32_t kCfgHeaderType = 0x0E;
constexpr uint32_t kCfgBar0 = 0x10;
constexpr uint32_t kCfgSubsystemVendor = 0x2C;
constexpr uint32_t kCfgSubsystem = 0x2E;
constexpr uint32_t kCfgCapPtr = 0x34;
constexpr uint32_t kCfgInterruptLine = 0x3C;
constexpr uint32_t kCfgInterruptPin = 0x3D;

// Capability ids.
constexpr uint8_t kCapPm = 0x01;
constexpr uint8_t kCapMsi = 0x05;
constexpr uint8_t kCapPcie = 0x10;
constexpr uint8_t kCapMsix = 0x11;
constexpr uint16_t kExtCapAer = 0x0001;
constexpr uint16_t kExtCapLtr = 0x0018;
constexpr uint16_t kExtCapL1ss = 0x001E;

// PCI Express capability register offsets.
constexpr uint32_t kPcieCaps = 0x02;
constexpr uint32_t kPcieDevCap = 0x04;
constexpr uint32_t kPcieDevCtl = 0x08;
constexpr uint32_t kPcieDevSta = 0x0A;
constexpr uint32_t kPcieLinkCap = 0x0C;
constexpr uint32_t kPcieLinkCtl = 0x10;
constexpr uint32_t kPcieLinkSta = 0x12;
constexpr uint32_t kPcieDevCap2 = 0x24;
constexpr uint32_t kPcieDevCtl2 = 0x28;
constexpr uint32_t kPcieCapLength = 0x3C;
constexpr uint16_t kLinkCtlRetrain = 0x0020; // root and downstream ports
constexpr uint16_t kLinkStaTraining = 0x0800;

class ConfigSpace {
public:
    // Host accesses: out-of-range bytes are not transferred; the return is the bytes transferred.
    uint32_t Read(uint32_t offset, uint8_t* dst, uint32_t length) const;
    uint32_t Write(uint32_t offset, const uint8_t* src, uint32_t length);

    // A copy of a space as read from a device (no masks), for walking its capabilities.
    void Load(const uint8_t* bytes, uint32_t length);

    // Device-side access, no masks. Little-endian; bytes past the end are dropped (reads give 0).
    uint32_t Get(uint32_t offset, unsigned width) const;
    void Set(uint32_t offset, uint32_t value, unsigned width);
    uint8_t Get8(uint32_t offset) const { return static_cast<uint8_t>(Get(offset, 1)); }
    uint16_t Get16(uint32_t offset) const { return static_cast<uint16_t>(Get(offset, 2)); }
    uint32_t Get32(uint32_t offset) const { return Get(offset, 4); }

    // Bits of the field the host may write, and bits the host clears by writing 1.
    void SetWritable(uint32_t offset, uint32_t mask, unsigned width);
    void SetWriteOneToClear(uint32_t offset, uint32_t mask, unsigned width);

    // Type 0 or type 1 header: identity, command/status masks, capability-list bit when capabilities follow.
    void SetHeader(uint16_t vendor, uint16_t device, uint8_t revision, uint32_t classCode,
                   uint8_t headerType);
    // A 64-bit memory BAR in slots index and index + 1: base and size (a power of two), sizing masks.
    void SetMemoryBar64(unsigned index, uint64_t base, uint64_t size);

    // Appends a capability to the standard list (from 0x40) or the extended list (from 0x100) and returns its
    // offset; 0 when it does not fit. The body is zero.
    uint8_t AddCapability(uint8_t id, uint8_t length);
    uint16_t AddExtendedCapability(uint16_t id, uint8_t version, uint16_t length);
    // PCI Express capability (version 2) of the given port type (0 endpoint, 4 root port) with writable
    // control registers, and the L1 PM substates capability with the given capabilities word.
    uint8_t AddPcieCapability(uint8_t portType, uint32_t devCap, uint32_t linkCap, uint16_t linkStatus,
                              bool ltr);
    uint16_t AddL1ssCapability(uint32_t caps, uint32_t control2);
    uint8_t LastCapability() const { return lastCap_; }
    uint16_t LastExtendedCapability() const { return lastExt_; }

    // Bounded walks for the models' own use (a malformed list ends them).
    uint8_t FindCapability(uint8_t id) const;
    uint16_t FindExtendedCapability(uint16_t id) const;

private:
    std::array<uint8_t, kConfigSize> data_{};
    std::array<uint8_t, kConfigSize> writable_{};
    std::array<uint8_t, kConfigSize> w1c_{};
    uint8_t lastCap_ = 0;
    uint32_t nextCap_ = 0x40;
    uint16_t lastExt_ = 0;
    uint32_t nextExt_ = kExtendedBase;
};

} // namespace model::pci
