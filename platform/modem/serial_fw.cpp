/*
 * Interprets AT command lines and streams NMEA sentences, both over CCCI packets. The constructor
 * hooks one handler to each of the two host channels. AT packets are collected into lines and
 * answered from within the handler, while the first GNSS packet starts a thread that sends one
 * epoch per period. Both directions share SendToHost, which frames the payload and queues it on a
 * CLDMA engine. The line buffer, logs, counters and flags are touched under the scheduler lock,
 * which is let go before a packet is sent.
 */
#include "modem/serial_fw.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace model::modem {

namespace {

constexpr unsigned kSapHif = 0;
constexpr unsigned kMdHif = 1;
constexpr uint16_t kAtHostChannel = 0x200C;
constexpr uint16_t kAtModemChannel = 0x200A;
constexpr unsigned kAtQueue = 5;
constexpr uint16_t kGnssHostChannel = 0x1005;
constexpr uint16_t kGnssModemChannel = 0x1004;
constexpr unsigned kGnssQueue = 0;
constexpr size_t kCcciHeader = 16;
constexpr uint16_t kSeqCheck = 0x8000;
constexpr size_t kMaxLine = 512; // longer command lines are answered with ERROR

const char kOk[] = "\r\nOK\r\n";
const char kError[] = "\r\nERROR\r\n";

// Drops spaces as well as folding case, so "at e1" compares equal to "ATE1" and a line of spaces
// alone becomes empty.
std::string Upper(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ' ')
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Frames a body for the wire: "AT" has checksum 0x41 ^ 0x54 = 0x15 and becomes "$AT*15" with CR
// LF.
std::string Sentence(const std::string& body) {
    char sum[8];
    std::snprintf(sum, sizeof sum, "*%02X\r\n", SerialFirmware::Checksum(body));
    return "$" + body + sum;
}

} // namespace

SerialFirmware::SerialFirmware(Modem& modem, HandshakeFirmware& firmware, SerialOptions options)
    : modem_(modem), firmware_(firmware), options_(options), echo_(options.echo) {
    firmware_.SetChannelHandler(kMdHif, kAtHostChannel,
                                [this](const std::vector<uint8_t>& p) { AtPacket(p); });
    firmware_.SetChannelHandler(kSapHif, kGnssHostChannel,
                                [this](const std::vector<uint8_t>& p) { GnssPacket(p); });
}

// The handlers capture this, so they are taken out first. Setting stop_ then ends the streamer's
// wait, and the join keeps the members alive until its thread has finished.
SerialFirmware::~SerialFirmware() {
    firmware_.SetChannelHandler(kMdHif, kAtHostChannel, nullptr);
    firmware_.SetChannelHandler(kSapHif, kGnssHostChannel, nullptr);
    {
        auto lk = Lock();
        stop_ = true;
        Notify(lk);
    }
    if (streamer_.Started())
        streamer_.Join();
}

uint8_t SerialFirmware::Checksum(const std::string& body) {
    uint8_t x = 0;
    for (char c : body)
        x ^= static_cast<uint8_t>(c);
    return x;
}

// The header carries the total length at byte 4, header included (22 for the 6-byte OK answer),
// the channel at byte 8 and the sequence field at byte 10; the rest stays zero.
void SerialFirmware::SendToHost(unsigned hif, unsigned queue, uint16_t channel, uint16_t* sequence,
                                const std::string& s) {
    std::vector<uint8_t> packet(kCcciHeader);
    uint16_t seq = 0;
    {
        auto lk = Lock();
        seq = (*sequence)++;
    }
    const uint32_t length = static_cast<uint32_t>(kCcciHeader + s.size());
    std::memcpy(packet.data() + 4, &length, 4);
    std::memcpy(packet.data() + 8, &channel, 2);
    // The number has 15 bits beneath the check bit: a counter of 0x7FFF gives 0xFFFF, and the
    // next, 0x8000, gives 0x8000, number 0 again.
    const uint16_t field = static_cast<uint16_t>((seq & 0x7FFF) | kSeqCheck);
    std::memcpy(packet.data() + 10, &field, 2);
    packet.insert(packet.end(), s.begin(), s.end());
    modem_.Cldma().Engine(hif).Send(queue, std::move(packet));
}

// Each host write arrives behind its own CCCI header; a command line may span writes.
void SerialFirmware::AtPacket(const std::vector<uint8_t>& packet) {
    if (packet.size() <= kCcciHeader)
        return;
    std::string out;
    {
        auto lk = Lock();
        atReceived_.append(packet.begin() + kCcciHeader, packet.end());
        for (size_t i = kCcciHeader; i < packet.size(); i++) {
            const char c = static_cast<char>(packet[i]);
            // Echo comes before interpretation, so the line that turns echo off is still echoed in
            // full, and the one that turns it on is not.
            if (echo_)
                out += c;
            if (c == '\r') {
                const std::string line = line_;
                const bool overlong = overlong_;
                line_.clear();
                overlong_ = false;
                if (Upper(line).empty())
                    continue; // an empty line is not a command
                commands_.push_back(line);
                out += overlong ? kError : Answer(line);
                continue;
            }
            // Skips the line feed of a host that ends lines with CR LF; inside a line it is kept
            // as a character.
            if (c == '\n' && line_.empty())
                continue;
            // The 512th character still fits. Later ones are dropped, and the line is logged cut
            // short and answered with ERROR at its carriage return.
            if (line_.size() < kMaxLine)
                line_ += c;
            else
                overlong_ = true;
        }
        // Logged in the same locked section as the commands, so a waiter woken by WaitCommands
        // finds the answer in AtSent, though the packet may not have been sent yet.
        atSent_ += out;
        Notify(lk);
    }
    if (!out.empty())
        SendToHost(kMdHif, kAtQueue, kAtModemChannel, &atSequence_, out);
}

// Caller holds the scheduler lock.
std::string SerialFirmware::Answer(const std::string& line) {
    const std::string cmd = Upper(line);
    if (cmd == "AT")
        return kOk;
    if (cmd == "ATE" || cmd == "ATE0" || cmd == "ATE1") {
        // A bare ATE counts as ATE0.
        echo_ = cmd == "ATE1";
        return kOk;
    }
    if (cmd == "ATI")
        return std::string("\r\nQuarn Ostra\r\n") + kOk;
    return kError;
}

// A packet with nothing behind its header still starts the stream. The flag is tested and set
// under the lock, so one thread at most is started, and it is never cleared: writes after the last
// epoch do not restart it.
void SerialFirmware::GnssPacket(const std::vector<uint8_t>& packet) {
    if (packet.size() < kCcciHeader)
        return;
    bool start = false;
    {
        auto lk = Lock();
        gnssReceived_.append(packet.begin() + kCcciHeader, packet.end());
        start = !streaming_ && !stop_;
        streaming_ = true;
        Notify(lk);
    }
    if (start)
        streamer_.Start("modem-gnss", [this] { Stream(); });
}

// The clock starts at 12:00:00 and advances one second per epoch, whatever the period. Epoch 3725
// reads 130205.00; after 23:59:59 the hour returns to 12. Position and date stay constant.
std::vector<std::string> SerialFirmware::Epoch(uint32_t n) {
    char time[16];
    std::snprintf(time, sizeof time, "%02u%02u%02u.00", 12 + n / 3600 % 12, n / 60 % 60, n % 60);
    char gga[96];
    std::snprintf(gga, sizeof gga, "GPGGA,%s,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", time);
    char rmc[96];
    std::snprintf(rmc, sizeof rmc, "GPRMC,%s,A,4807.038,N,01131.000,E,022.4,084.4,161226,003.1,W", time);
    return {Sentence(gga), Sentence(rmc)};
}

void SerialFirmware::Stream() {
    for (uint32_t n = 0; options_.gnssEpochs == 0 || n < options_.gnssEpochs; n++) {
        {
            auto lk = Lock();
            // The wait comes before the epoch, so the first one goes out a full period after the
            // start. It yields true once stop_ is set, which ends the thread.
            if (Wait(
                    lk, [this] { return stop_; }, Now() + options_.gnssPeriod,
                    "the GNSS receiver's next epoch", this))
                return;
        }
        const std::vector<std::string> epoch = Epoch(n);
        std::string bytes;
        for (const std::string& s : epoch)
            bytes += s;
        {
            auto lk = Lock();
            // Recorded ahead of the send, so WaitSentences can return before the packet is queued.
            sentences_.insert(sentences_.end(), epoch.begin(), epoch.end());
            Notify(lk);
        }
        SendToHost(kSapHif, kGnssQueue, kGnssModemChannel, &gnssSequence_, bytes);
    }
}

std::vector<std::string> SerialFirmware::Commands() {
    auto lk = Lock();
    return commands_;
}

bool SerialFirmware::WaitCommands(size_t count, Ticks deadline) {
    auto lk = Lock();
    return Wait(
        lk, [&] { return commands_.size() >= count; }, deadline);
}

// The waits compare against the current size, so their counts start from zero again after this.
// Echo, sequence numbers and a running stream are unaffected.
void SerialFirmware::Forget() {
    auto lk = Lock();
    commands_.clear();
    atReceived_.clear();
    atSent_.clear();
    gnssReceived_.clear();
    sentences_.clear();
}

std::string SerialFirmware::AtReceived() {
    auto lk = Lock();
    return atReceived_;
}

std::string SerialFirmware::AtSent() {
    auto lk = Lock();
    return atSent_;
}

std::string SerialFirmware::GnssReceived() {
    auto lk = Lock();
    return gnssReceived_;
}

std::vector<std::string> SerialFirmware::Sentences() {
    auto lk = Lock();
    return sentences_;
}

bool SerialFirmware::WaitSentences(size_t count, Ticks deadline) {
    auto lk = Lock();
    return Wait(
        lk, [&] { return sentences_.size() >= count; }, deadline);
}

} // namespace model::modem
