// What crossed the modem boundary, as a pcapng file: the MBIM messages on the modem's MBIM channels (handed
// to Wireshark's MBIM dissector through an exported-PDU interface) and the IP packets of the data path (raw
// IP).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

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

    bool Open(const std::string& path); // writes the section header and the two interfaces
    void Attach(model::modem::Modem& modem);
    void Detach();
    void Close();

    // One packet seen at the boundary; toHost: from the modem.
    void Mbim(bool toHost, const uint8_t* data, size_t length);
    void Ip(bool toHost, const uint8_t* data, size_t length);
    CaptureCounts Counts();

private:
    void Packet(uint32_t interface, bool toHost, const std::vector<uint8_t>& data);
    void Tap(bool toHost, const std::vector<uint8_t>& ccci);

    std::mutex mu_;
    FILE* file_ = nullptr;
    CaptureCounts counts_;
    model::modem::Modem* modem_ = nullptr;
};

} // namespace sim
