// Programs one ATR entry of the modem's MAC through BAR0, as the driver does.
#pragma once

#include <cstdint>

#include "modem/modem.h"

namespace model::modem::test {

inline void ProgramAtr(Modem& modem, unsigned window, unsigned entry, uint64_t src, uint64_t dst,
                       unsigned sizeCode) {
    auto w0 = [&](uint32_t off, uint32_t v) { modem.Bar(0).MmioWrite(off, v, 4); };
    const uint32_t at = mac::kAtrBase + (window * 8 + entry) * 32;
    w0(at + 4, static_cast<uint32_t>(src >> 32));
    w0(at + 8, static_cast<uint32_t>(dst) & ~0xFFFu);
    w0(at + 12, static_cast<uint32_t>(dst >> 32));
    w0(at + 16, 4);
    w0(at, (sizeCode * 2 + 1) | (static_cast<uint32_t>(src) & ~0xFFFu));
}

} // namespace model::modem::test
