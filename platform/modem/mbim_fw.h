// The modem firmware's MBIM function on the MD core's MBIM channel (host 0x20D1, modem 0x20D0, RX queue 2):
// it reassembles what the host writes into MBIM messages, checks each with libmbim, and answers OPEN, CLOSE,
// device caps and CONNECT as a modem would (a CONNECT set is answered per session, then indicated); other
// commands get "no device support". It can also send any message of a test's making, and as a fault a
// message longer than MbbCx's 2048-byte fragments; and send on the ZIPC channel beside it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/vclock.h"
#include "modem/handshake.h"
#include "modem/mbim_messages.h"

namespace model::modem {

struct MbimAnswer {
    uint32_t status = 0;
    uint32_t state = mbim::kActivated; // for an activation; a deactivation answers deactivated
};

struct MbimOptions {
    std::map<uint32_t, MbimAnswer> connect; // by session; the others: status 0
    bool indicateConnect = true;            // a CONNECT indication follows each answered CONNECT set
    bool answer = true;                     // false: take messages, answer nothing
    uint32_t oversizeLength = 0;            // non-zero: the next answer is padded to this many bytes
    uint32_t maxSessions = 2;
};

class MbimFirmware {
public:
    MbimFirmware(Modem& modem, HandshakeFirmware& firmware, MbimOptions options = {});
    ~MbimFirmware();
    MbimFirmware(const MbimFirmware&) = delete;
    MbimFirmware& operator=(const MbimFirmware&) = delete;

    // Sends a message to the host on the MBIM channel.
    void Send(const mbim::Bytes& message);
    // Sends a message to the host on the ZIPC channel (host 0x20CF, modem 0x20CE, RX queue 2).
    void SendZipc(const mbim::Bytes& message);
    void SetOptions(MbimOptions options);

    // The messages the host sent, whole, in order; and what libmbim could not parse among them.
    std::vector<mbim::Bytes> Received();
    bool WaitReceived(size_t count, Ticks deadline);
    std::vector<std::string> Invalid();
    std::vector<mbim::Bytes> Sent();
    // Forgets what Received, Invalid and Sent kept so far.
    void Forget();

private:
    void Packet(const std::vector<uint8_t>& packet);
    void SendOn(uint16_t channel, uint16_t seq, const mbim::Bytes& message);
    void Handle(const mbim::Bytes& message);
    std::optional<mbim::Bytes> AnswerTo(const mbim::Bytes& message, std::optional<mbim::Bytes>* indication);

    Modem& modem_;
    HandshakeFirmware& firmware_;
    // Under the scheduler lock.
    MbimOptions options_;
    mbim::Bytes partial_;
    std::vector<mbim::Bytes> received_;
    std::vector<std::string> invalid_;
    std::vector<mbim::Bytes> sent_;
    uint16_t sequence_ = 0;
    uint16_t zipcSequence_ = 0;
};

} // namespace model::modem
