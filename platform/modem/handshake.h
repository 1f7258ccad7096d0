// The modem firmware's side of the handshake on each core's control channel: it requests the handshake
// (MHCCIF device bits 16 for the MD core, 15 for the SAP core), answers HS1 with HS2 (the core's feature
// bytes, its runtime feature entries with the port enumeration, the magic words) and takes HS3. Each core can
// be a bad peer: a required entry answered with another type, fewer entries, a bad magic, no answer at all,
// feature types of its choice, an enumeration or a control length that runs past what it sent. Each core
// checks the HS3 it takes against the features it offered: a core that gets a wrong HS3 is not ready and
// serves none of its other channels until the next HS1.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "modem/modem.h"

namespace model::modem {

struct CoreHandshake {
    bool request = true;      // raise the handshake request bit
    bool answer = true;       // answer HS1 with HS2
    uint8_t requiredType = 2; // support type of the entry the host asks for (MD entry 0, SAP entry 1)
    unsigned entries = 64;    // feature entries in HS2
    bool badMagic = false;    // the trailing magic word of HS2 is wrong
    std::array<uint8_t, 64> featureBytes{}; // the core's feature bytes (support type and version)
    std::vector<uint32_t> ports; // port enumeration entries: channel in bits 0-14, enable in bit 15
    uint16_t enumCountExtra = 0; // the enumeration claims this many entries more than it carries
    uint32_t lengthExtra = 0;    // the control part claims this many payload bytes more than sent
    Ticks answerDelay = 0;       // the core takes this long to answer HS1 (its engine waits meanwhile)
};

// The MD core's side of the exception flow when it crashes.
struct CrashOptions {
    std::vector<uint8_t> record = std::vector<uint8_t>(300, 0xEE); // the record behind EREC's control part
    // EXCP goes out as soon as the host stops the MD engine's receive side for host state 3 (the message
    // waits in the engine while the host resets its RX rings); otherwise once the host rang host state 3.
    bool duringRxReset = false;
    Ticks gap = kTicksPerMs; // between the core's messages
    bool end = true;         // message 8 ends the core's part
};

struct HandshakeOptions {
    CoreHandshake md;  // HIF 1, channels 0x2001 / 0x2000
    CoreHandshake sap; // HIF 0, channels 0x1001 / 0x1000
    // The request bits in two writes, this far apart (0: both in one write), the SAP core's first or the
    // MD core's.
    Ticks requestGap = 0;
    bool sapRequestsFirst = false;
};

class HandshakeFirmware {
public:
    HandshakeFirmware(Modem& modem, HandshakeOptions options = {});
    ~HandshakeFirmware();
    HandshakeFirmware(const HandshakeFirmware&) = delete;
    HandshakeFirmware& operator=(const HandshakeFirmware&) = delete;

    // Raises the request bits the options ask for (the firmware has come up).
    void Request();

    // A control message from the MD core on its control channel (0x2000): id, extra value and data.
    void SendControl(uint32_t id, uint32_t extra, const std::vector<uint8_t>& data = {});
    // The MD core crashes: it raises the exception bit (MHCCIF device bit 1).
    void RaiseException();
    // The MD core crashes and runs its part of the exception flow on its own, on a thread of its own: the
    // exception bit; once the host has reached host state 3, EXCP ("EXCP" as its extra value); after the
    // host's answer (message 4), EREC with the record, then message 8. It gives up (sends no more) when the
    // host does not get there within 30 s, or answers nothing within 10 s.
    void Crash(CrashOptions options = {});
    // The core has sent its part (or given up).
    bool WaitCrashDone(Ticks deadline);
    // The reset unit resets the modem with a reason (boot-status bits 26-27) and raises its interrupt (MAC
    // vector 6): the engines are back at their reset state with nothing queued, and the firmware starts over
    // (no core ready, a crash flow under way ends).
    void ResetUnit(uint32_t reason);

    // Control messages the host sent to a core (0 SAP, 1 MD), by message id.
    std::vector<std::vector<uint8_t>> Messages(unsigned hif, uint32_t id);
    bool WaitMessages(unsigned hif, uint32_t id, size_t count, Ticks deadline);
    // Forgets the control messages kept so far (Messages starts empty again).
    void ForgetMessages();

    // A core (0 SAP, 1 MD) took an HS3 that answers what it offered since its last HS1; HS3s it refused.
    bool Ready(unsigned hif);
    uint64_t Hs3Refused(unsigned hif);
    // Why the last HS3 a core refused was wrong (empty: none refused).
    std::string Hs3Fault(unsigned hif);

    // Packets the host sends on another channel of a core go to its handler (the firmware's other functions).
    // A handler replaced or removed is no longer running when this returns (bar the caller's own call).
    using ChannelHandler = std::function<void(const std::vector<uint8_t>& packet)>;
    void SetChannelHandler(unsigned hif, uint16_t channel, ChannelHandler handler);

    static std::vector<uint8_t> BuildHs2(const CoreHandshake& core, unsigned side, uint16_t channel);

    // Empty when an HS3 answers a core's feature bytes as the protocol says (the host's own support being
    // its own), else what is wrong.
    static std::string CheckHs3(const CoreHandshake& core, const std::vector<uint8_t>& bytes);

private:
    void Receive(unsigned hif, const std::vector<uint8_t>& bytes);

    Modem& modem_;
    HandshakeOptions options_;
    struct Message {
        unsigned hif;
        uint32_t id;
        std::vector<uint8_t> bytes;
    };
    std::vector<Message> messages_; // under the scheduler lock
    struct Handler {
        unsigned hif;
        uint16_t channel;
        ChannelHandler handler;
    };
    std::vector<Handler> handlers_; // under the scheduler lock
    int handlerCalls_ = 0;          // handlers running (under the scheduler lock)
    struct CoreState {
        bool ready = false;
        bool refused = false; // the last HS3 was wrong: the core serves nothing else
        uint64_t refusals = 0;
        std::string fault;
    };
    std::array<CoreState, 2> cores_{}; // under the scheduler lock
    void CrashFlow(CrashOptions options);
    bool crashStop_ = false; // under the scheduler lock
    bool crashDone_ = true;  // under the scheduler lock
    Thread crash_;
};

} // namespace model::modem
