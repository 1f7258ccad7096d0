/*
 * Keeps a function's configuration bytes beside two per-bit masks; host writes pass through the
 * masks, while the device side changes the bytes directly. The builders fill in the header and
 * append capabilities, each one linked from the capability added before it, so the order of the
 * Add calls is the order of the lists. The Find walks follow those links, on a space built here or
 * on one filled by Load.
 */
#include "pci/config_space.h"

namespace model::pci {

namespace {

// Stores value low byte first. Width must be at most 4, because shifting a 32-bit value by 32 or
// more is undefined. Two bytes at 0xFFF store the low byte and drop the other.
void SetBytes(std::array<uint8_t, kConfigSize>& bytes, uint32_t offset, uint32_t value, unsigned width) {
    for (unsigned i = 0; i < width && offset + i < kConfigSize; i++)
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

uint32_t ConfigSpace::Read(uint32_t offset, uint8_t* dst, uint32_t length) const {
    if (offset >= kConfigSize)
        return 0;
    // Comparing with the room left avoids the sum offset + length, which could wrap. Offset 0xFFC
    // with length 8 gives n = 4.
    uint32_t n = length < kConfigSize - offset ? length : kConfigSize - offset;
    for (uint32_t i = 0; i < n; i++)
        dst[i] = data_[offset + i];
    return n;
}

// Read-only bits ignore what the host sends, yet their bytes still count as transferred, so the
// return value does not show whether anything changed.
uint32_t ConfigSpace::Write(uint32_t offset, const uint8_t* src, uint32_t length) {
    if (offset >= kConfigSize)
        return 0;
    uint32_t n = length < kConfigSize - offset ? length : kConfigSize - offset;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t at = offset + i;
        uint8_t keep = static_cast<uint8_t>(data_[at] & ~writable_[at]);
        uint8_t written = static_cast<uint8_t>(src[i] & writable_[at]);
        uint8_t cleared = static_cast<uint8_t>(src[i] & w1c_[at]);
        // Clearing is applied last. With data 0x10, no writable bits and a clear mask of 0xF9,
        // writing 0x10 leaves 0, while writing 0 leaves 0x10.
        data_[at] = static_cast<uint8_t>((keep | written) & ~cleared);
    }
    return n;
}

void ConfigSpace::Load(const uint8_t* bytes, uint32_t length) {
    for (uint32_t i = 0; i < length && i < kConfigSize; i++)
        data_[i] = bytes[i];
}

uint32_t ConfigSpace::Get(uint32_t offset, unsigned width) const {
    uint32_t v = 0;
    for (unsigned i = 0; i < width && offset + i < kConfigSize; i++)
        v |= static_cast<uint32_t>(data_[offset + i]) << (8 * i);
    return v;
}

void ConfigSpace::Set(uint32_t offset, uint32_t value, unsigned width) {
    SetBytes(data_, offset, value, width);
}

void ConfigSpace::SetWritable(uint32_t offset, uint32_t mask, unsigned width) {
    SetBytes(writable_, offset, mask, width);
}

void ConfigSpace::SetWriteOneToClear(uint32_t offset, uint32_t mask, unsigned width) {
    SetBytes(w1c_, offset, mask, width);
}

void ConfigSpace::SetHeader(uint16_t vendor, uint16_t device, uint8_t revision, uint32_t classCode,
                            uint8_t headerType) {
    Set(kCfgVendor, vendor, 2);
    Set(kCfgDevice, device, 2);
    Set(kCfgRevision, revision, 1);
    Set(kCfgRevision + 1, classCode, 3);
    Set(kCfgHeaderType, headerType, 1);
    // Memory space, bus master, SERR, INTx disable; status error bits clear on write.
    SetWritable(kCfgCommand, 0x0546, 2);
    SetWriteOneToClear(kCfgStatus, 0xF900, 2);
    SetWritable(0x0C, 0xFF, 1); // cache line size
    SetWritable(kCfgInterruptLine, 0xFF, 1);
}

void ConfigSpace::SetMemoryBar64(unsigned index, uint64_t base, uint64_t size) {
    uint32_t at = kCfgBar0 + 4 * index;
    // Size must be a power of two for this to give one solid run of address bits. For 0x4000 the
    // low writable mask is 0xFFFFC000, so a host that writes all ones reads back 0xFFFFC004 and
    // can work out the size.
    uint64_t addrMask = ~(size - 1);
    Set(at, static_cast<uint32_t>(base & addrMask & ~0xFull) | 0x4, 4); // 64-bit, non-prefetchable
    Set(at + 4, static_cast<uint32_t>(base >> 32), 4);
    SetWritable(at, static_cast<uint32_t>(addrMask & ~0xFull), 4);
    SetWritable(at + 4, static_cast<uint32_t>(addrMask >> 32), 4);
}

uint8_t ConfigSpace::AddCapability(uint8_t id, uint8_t length) {
    // Capabilities start on 4-byte boundaries because the walks drop the low two bits of each
    // link. If the last one ended at 0x4E, the next starts at 0x50.
    uint32_t at = (nextCap_ + 3) & ~3u;
    if (length < 2 || at + length > kExtendedBase)
        return 0;
    Set(at, id, 1);
    Set(at + 1, 0, 1);
    // The first capability hangs off the header's pointer; later ones are written into the
    // next-pointer byte of their predecessor, whose own next byte was 0 until now.
    if (lastCap_ == 0)
        Set(kCfgCapPtr, at, 1);
    else
        Set(lastCap_ + 1u, at, 1);
    Set(kCfgStatus, Get16(kCfgStatus) | 0x0010, 2); // capabilities list
    lastCap_ = static_cast<uint8_t>(at);
    nextCap_ = at + length;
    return lastCap_;
}

uint16_t ConfigSpace::AddExtendedCapability(uint16_t id, uint8_t version, uint16_t length) {
    uint32_t at = (nextExt_ + 3) & ~3u;
    if (length < 4 || at + length > kConfigSize)
        return 0;
    Set(at, id | (static_cast<uint32_t>(version & 0xF) << 16), 4);
    // The predecessor keeps its id and version in the low 20 bits and gets the new offset in the
    // top 12: 0x110 becomes 0x11000000.
    if (lastExt_ != 0)
        Set(lastExt_, (Get32(lastExt_) & 0x000FFFFF) | (at << 20), 4);
    lastExt_ = static_cast<uint16_t>(at);
    nextExt_ = at + length;
    return lastExt_;
}

uint8_t ConfigSpace::AddPcieCapability(uint8_t portType, uint32_t devCap, uint32_t linkCap,
                                       uint16_t linkStatus, bool ltr) {
    uint8_t at = AddCapability(kCapPcie, kPcieCapLength);
    // Nothing needs undoing here, since AddCapability changes no bytes before it returns 0.
    if (at == 0)
        return 0;
    Set(at + kPcieCaps, 0x0002u | (static_cast<uint32_t>(portType & 0xF) << 4), 2);
    Set(at + kPcieDevCap, devCap, 4);
    SetWritable(at + kPcieDevCtl, 0x7FFF, 2);
    SetWriteOneToClear(at + kPcieDevSta, 0x000F, 2);
    Set(at + kPcieLinkCap, linkCap, 4);
    SetWritable(at + kPcieLinkCtl, 0x0FFB, 2); // ASPM, common clock, clock PM and the rest of the controls
    Set(at + kPcieLinkSta, linkStatus, 2);
    Set(at + kPcieDevCap2, ltr ? 0x0000081Fu : 0x0000001Fu, 4); // bit 11: LTR mechanism
    SetWritable(at + kPcieDevCtl2, 0x041F, 2);
    return at;
}

uint16_t ConfigSpace::AddL1ssCapability(uint32_t caps, uint32_t control2) {
    uint16_t at = AddExtendedCapability(kExtCapL1ss, 1, 0x10);
    if (at == 0)
        return 0;
    Set(at + 4, caps, 4);
    SetWritable(at + 8, 0xE3FFFF0F, 4); // enables, LTR_L1.2 threshold value and scale
    Set(at + 12, control2, 4);
    SetWritable(at + 12, 0xFB, 1); // T_POWER_ON scale and value
    return at;
}

uint8_t ConfigSpace::FindCapability(uint8_t id) const {
    if ((Get16(kCfgStatus) & 0x0010) == 0)
        return 0;
    uint32_t at = Get8(kCfgCapPtr) & ~3u;
    // From 0x40 to 0x100 there are 48 aligned positions, so a longer walk must be going round a
    // loop. A next pointer of 0 fails the range test and ends the walk.
    for (int steps = 0; at >= 0x40 && at < kExtendedBase && steps < 48; steps++) {
        if (Get8(at) == id)
            return static_cast<uint8_t>(at);
        at = Get8(at + 1) & ~3u;
    }
    return 0;
}

uint16_t ConfigSpace::FindExtendedCapability(uint16_t id) const {
    uint32_t at = kExtendedBase;
    for (int steps = 0; at >= kExtendedBase && at + 4 <= kConfigSize && steps < 960; steps++) {
        uint32_t header = Get32(at);
        // Zero means an empty extended list, and all ones is what a missing function reads as. The
        // step limit below 960 likewise equals the number of aligned positions from 0x100 to the
        // end.
        if (header == 0 || header == 0xFFFFFFFF)
            return 0;
        if ((header & 0xFFFF) == id)
            return static_cast<uint16_t>(at);
        at = (header >> 20) & ~3u;
    }
    return 0;
}

} // namespace model::pci
