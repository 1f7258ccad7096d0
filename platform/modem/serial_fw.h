// The modem firmware's serial functions behind the COM ports: the AT command interpreter on the MD core's AT
// channel (host 0x200C, modem 0x200A, RX queue 5) and the GNSS receiver on the SAP core's GNSS channel (host
// 0x1005, modem 0x1004, RX queue 0). The AT side takes command lines ended by a carriage return, echoes what
// it takes while echo is on (ATE1 / ATE0, off by default) and answers each line with a V.250 result code; the
// GNSS side starts streaming NMEA sentences at its set rate once the host has written to its channel (the
// host's first write is what opens the port), one epoch (GGA, RMC) per packet, each sentence with its
// checksum.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/vclock.h"
#include "modem/handshake.h"

namespace model::modem {

struct SerialOptions {
    bool echo = false;                  // V.250 echo at start-up
    Ticks gnssPeriod = kTicksPerSecond; // one epoch per period
    uint32_t gnssEpochs = 0;            // epochs to stream, 0: until the firmware goes
};

class SerialFirmware {
public:
    SerialFirmware(Modem& modem, HandshakeFirmware& firmware, SerialOptions options = {});
    ~SerialFirmware();
    SerialFirmware(const SerialFirmware&) = delete;
    SerialFirmware& operator=(const SerialFirmware&) = delete;

    // The command lines the AT side took, without their carriage return, in order.
    std::vector<std::string> Commands();
    bool WaitCommands(size_t count, Ticks deadline);
    // Every byte the host wrote on the AT channel, and every byte the AT side sent to the host, in order.
    std::string AtReceived();
    std::string AtSent();
    // What the host wrote on the GNSS channel, and the sentences streamed so far, in order.
    std::string GnssReceived();
    std::vector<std::string> Sentences();
    bool WaitSentences(size_t count, Ticks deadline);
    // Forgets the commands, bytes and sentences kept so far (the line being typed stays).
    void Forget();

    // The NMEA checksum of a sentence's body (between '$' and '*').
    static uint8_t Checksum(const std::string& body);

private:
    void AtPacket(const std::vector<uint8_t>& packet);
    std::string Answer(const std::string& line);
    void GnssPacket(const std::vector<uint8_t>& packet);
    void Stream();
    std::vector<std::string> Epoch(uint32_t n);
    void SendToHost(unsigned hif, unsigned queue, uint16_t channel, uint16_t* sequence, const std::string& s);

    Modem& modem_;
    HandshakeFirmware& firmware_;
    const SerialOptions options_;
    Thread streamer_;
    // Under the scheduler lock.
    bool echo_;
    std::string line_;
    bool overlong_ = false;
    std::vector<std::string> commands_;
    std::string atReceived_;
    std::string atSent_;
    uint16_t atSequence_ = 0;
    std::string gnssReceived_;
    bool streaming_ = false;
    bool stop_ = false;
    std::vector<std::string> sentences_;
    uint16_t gnssSequence_ = 0;
};

} // namespace model::modem
