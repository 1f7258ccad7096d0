/*
 * Decodes the link power fields of both ends and judges one host write by comparing their state
 * before and after it. Read takes a full snapshot of an end, and Check reports each broken rule
 * through Violation without altering either end. Between calls it remembers the clock settings of
 * the last training, so writes must be passed in the order they happened.
 */
#include "pci/link_rules.h"

#include <cstdio>
#include <vector>

#include "kernel/vclock.h"

namespace model::pci {

namespace {

constexpr uint16_t kAspmMask = 0x0003;
constexpr uint16_t kAspmL1 = 0x0002;
constexpr uint16_t kCommonClock = 0x0040;
constexpr uint16_t kRetrain = 0x0020;
constexpr uint32_t kAspmL1ssEnables = 0x0000000C; // ASPM L1.2 and L1.1

const char* Name(Space s) {
    return s == Space::Device ? "device" : "root port";
}

template <typename... Args> void Report(const char* rule, const char* fmt, Args... args) {
    char detail[192];
    std::snprintf(detail, sizeof detail, fmt, args...);
    Violation(rule, detail);
}

} // namespace

std::optional<LinkEnd> LinkRules::Read(Endpoint* endpoint) {
    if (endpoint == nullptr)
        return std::nullopt;
    // The buffer starts as all ones, and anything short of a complete read is refused, so the
    // fields below never come from a partly filled copy.
    std::vector<uint8_t> bytes(kConfigSize, 0xFF);
    if (endpoint->ReadConfig(0, bytes.data(), kConfigSize) != kConfigSize)
        return std::nullopt;
    ConfigSpace cfg;
    cfg.Load(bytes.data(), kConfigSize);
    const uint32_t pcie = cfg.FindCapability(kCapPcie);
    if (cfg.Get16(kCfgVendor) == 0xFFFF || pcie == 0)
        return std::nullopt;
    LinkEnd end;
    end.aspmSupport = static_cast<uint8_t>((cfg.Get32(pcie + kPcieLinkCap) >> 10) & 3);
    end.control = cfg.Get16(pcie + kPcieLinkCtl);
    end.controlOffset = pcie + kPcieLinkCtl;
    // Without this capability l1ssControl1 stays 0 before and after, so the substates rule cannot
    // fire for that end.
    if (uint16_t l1ss = cfg.FindExtendedCapability(kExtCapL1ss); l1ss != 0)
        end.l1ssControl1 = cfg.Get32(l1ss + 8u);
    return end;
}

void LinkRules::Check(Space written, uint32_t offset, const uint8_t* bytes, uint32_t length,
                      const LinkEnd& devBefore, const LinkEnd& rootBefore, const LinkEnd& devAfter,
                      const LinkEnd& rootAfter) {
    const uint32_t rootLinkControlOffset = rootBefore.controlOffset;
    // The first write seen supplies the baseline: the link is taken to have trained with the clock
    // settings in force just before it.
    if (!trained_) {
        trained_ = true;
        devClock_ = devBefore.control & kCommonClock;
        rootClock_ = rootBefore.control & kCommonClock;
    }
    const LinkEnd& before = written == Space::Device ? devBefore : rootBefore;
    const LinkEnd& after = written == Space::Device ? devAfter : rootAfter;
    const uint8_t both = devAfter.aspmSupport & rootAfter.aspmSupport;

    // Only bits going from 0 to 1 count, so clearing or rewriting an enabled state is not judged.
    // Going from 0 to 2 when both ends share only 1 leaves 2 & ~1 = 2, which is reported.
    const uint16_t newlyEnabled = static_cast<uint16_t>(after.control & ~before.control & kAspmMask);
    if (newlyEnabled & ~both)
        Report("pci-aspm-unsupported", "ASPM control 0x%x enabled on the %s; both ends support 0x%x",
               after.control & kAspmMask, Name(written), both);
    // Requiring a change in an L1 bit catches both wrong orders, device enabled first and root
    // port disabled first, without repeating the report on later unrelated writes.
    if ((devAfter.control & kAspmL1) && !(rootAfter.control & kAspmL1) &&
        ((devAfter.control ^ devBefore.control) & kAspmL1 ||
         (rootAfter.control ^ rootBefore.control) & kAspmL1))
        Report("pci-aspm-order",
               "ASPM L1 on in the device (control 0x%x) while off in the root port above it (0x%x)",
               devAfter.control, rootAfter.control);
    // The state before the write decides, because L1 must already be off when the enables change.
    if ((after.l1ssControl1 ^ before.l1ssControl1) & kAspmL1ssEnables &&
        ((devBefore.control & kAspmL1) || (rootBefore.control & kAspmL1)))
        Report("pci-l1ss-with-aspm-l1", "L1 PM substates enables changed to 0x%x while ASPM L1 is on (0x%x)",
               after.l1ssControl1 & 0xF, (devBefore.control | rootBefore.control) & kAspmMask);

    // A retrain of the link takes the common clock settings both ends have now.
    if (written == Space::RootPort && rootLinkControlOffset >= offset &&
        rootLinkControlOffset - offset < length && (bytes[rootLinkControlOffset - offset] & kRetrain)) {
        // The request is looked for in the written bytes because the root port clears the bit as
        // it handles the write, so rootAfter would not show it.
        devClock_ = devAfter.control & kCommonClock;
        rootClock_ = rootAfter.control & kCommonClock;
    }
    // This compares with the last training, not the last write: a clock bit that was changed and
    // then put back needs no retrain.
    const bool untrained =
        (devAfter.control & kCommonClock) != devClock_ || (rootAfter.control & kCommonClock) != rootClock_;
    if (newlyEnabled && untrained)
        Report(
            "pci-common-clock-not-retrained",
            "ASPM enabled (control 0x%x) after a common clock change the link was not retrained for (0x%x)",
            after.control, devAfter.control & kCommonClock);
}

} // namespace model::pci
