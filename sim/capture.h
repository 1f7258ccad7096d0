// What crossed the driver's boundaries, as a pcapng file: the MBIM messages on the modem's MBIM channels
// (handed to Wireshark's MBIM dissector through an exported-PDU interface), the IP packets of the data path
// (raw IP), the MBIM fragments as MbbCx hands them to the driver and takes them back, and the lower driver's
// control requests (the MBIM message an IHV packet carries, with the request's code, route and target as the
// packet's comment). Directions are the driver's: inbound is into it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ihv/lower_driver.h"
#include "modem/modem.h"

namespace sim {

struct CaptureCounts {
    uint64_t mbimToModem = 0;
    uint64_t mbimFromModem = 0;
    uint64_t ipToModem = 0;
    uint64_t ipFromModem = 0;
    uint64_t ipBytesToModem = 0;
    uint64_t ipBytesFromModem = 0;
};

class Capture {
public:
    Capture() = default;
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    bool Open(const std::string& path); // writes the section header and the four interfaces
    // Taps the modem and, when given, MbbCx and the lower driver.
    void Attach(model::modem::Modem& modem, model::ihv::LowerDriver* lower = nullptr);
    void Detach();
    void Close();

    // One packet seen at the boundary; toHost: from the modem.
    void Mbim(bool toHost, const uint8_t* data, size_t length);
    void Ip(bool toHost, const uint8_t* data, size_t length);
    // A fragment at MbbCx's boundary; toMbbCx: the driver gave it to MbbCx.
    void MbbCx(bool toMbbCx, const std::vector<uint8_t>& fragment);
    // A control request to the lower driver (toLower) or a packet its read handed up.
    void Lower(bool toLower, uint32_t code, int32_t status, const std::vector<uint8_t>& bytes);
    CaptureCounts Counts();

private:
    void Packet(uint32_t interface, bool inbound, const std::vector<uint8_t>& data,
                const std::string& comment = {});
    void Tap(bool toHost, const std::vector<uint8_t>& ccci);

    std::mutex mu_;
    FILE* file_ = nullptr;
    CaptureCounts counts_;
    model::modem::Modem* modem_ = nullptr;
    model::ihv::LowerDriver* lower_ = nullptr;
};

} // namespace sim
