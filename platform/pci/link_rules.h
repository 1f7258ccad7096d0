// The link between a root port and the device below it, as the PCI Express rules for link power bind the
// host's programming of both ends: ASPM states only where both ends support them, ASPM L1 enabled in the
// upstream component first (and disabled there last), the ASPM L1 PM substates enables changed only while
// ASPM L1 is off on both ends, and a change of Common Clock Configuration followed by a link retrain before
// any ASPM state is enabled. A broken rule is a violation naming it.
#pragma once

#include <cstdint>
#include <optional>

#include "pci/pci_function.h"

namespace model::pci {

// The link power fields of one end, read from its configuration space.
struct LinkEnd {
    uint8_t aspmSupport = 0; // link capabilities bits 10-11
    uint16_t control = 0;    // link control
    uint32_t controlOffset = 0;
    uint32_t l1ssControl1 = 0;
};

class LinkRules {
public:
    // Both ends as they are now; nullopt when an end is absent, reads all ones or has no PCI Express
    // capability.
    static std::optional<LinkEnd> Read(Endpoint* endpoint);

    // One host write to `written` (the device or the root port) of `bytes` at `offset`: the ends before and
    // after it.
    void Check(Space written, uint32_t offset, const uint8_t* bytes, uint32_t length,
               const LinkEnd& devBefore, const LinkEnd& rootBefore, const LinkEnd& devAfter,
               const LinkEnd& rootAfter);

private:
    bool trained_ = false; // the common clock settings at the last training are known
    uint16_t devClock_ = 0;
    uint16_t rootClock_ = 0;
};

} // namespace model::pci
