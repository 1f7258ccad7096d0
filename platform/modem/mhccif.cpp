/*
 * Doorbells take two host writes here: the first leaves a bit in raised_, the second moves it to
 * rung_ and hands the channel back to the caller, which does the ringing.
 */
#include "modem/mhccif.h"

namespace model::modem {

using namespace mhccif;

uint32_t Mhccif::HostRead(uint32_t offset) const {
    switch (offset) {
    case kStatus:
        return status_;
    case kMaskState:
        return mask_;
    case kPmRequest:
        return pmRequest_;
    default:
        return 0;
    }
}

std::optional<unsigned> Mhccif::HostWrite(uint32_t offset, uint32_t value) {
    switch (offset) {
    case kRaise:
        raised_ |= value;
        return std::nullopt;
    case kChannel:
        // The range test comes first because shifting by 32 or more is undefined. After bit 3 is
        // raised, writing 3 returns 3 and uses the bit up.
        if (value >= kChannels || (raised_ & (1u << value)) == 0) {
            unmatched_++;
            return std::nullopt;
        }
        raised_ &= ~(1u << value);
        rung_ |= 1u << value;
        return value;
    case kAck:
        status_ &= ~value;
        return std::nullopt;
    case kMaskSet:
        mask_ |= value;
        return std::nullopt;
    case kMaskClear:
        mask_ &= ~value;
        return std::nullopt;
    case kPmRequest:
        pmRequest_ = value;
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

uint32_t Mhccif::DeviceBlockRead(uint32_t offset) const {
    return offset == kStatus ? rung_ : 0;
}

} // namespace model::modem
