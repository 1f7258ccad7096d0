/*
 * Bytes from the host enter through a channel handler, are joined into whole messages, recorded,
 * checked, and then answered through the same Send that outside callers use. Options, records, the
 * reassembly buffer and both sequence counters are shared under the scheduler lock. It is held for
 * short scopes and released before a message is handled or passed to the CLDMA engine. A COMMAND's
 * answer is sent before the indication that reports its effect.
 */
#include "modem/mbim_fw.h"

#include <cstring>

namespace model::modem {

namespace {

constexpr uint16_t kHostChannel = 0x20D1;
constexpr uint16_t kModemChannel = 0x20D0;
constexpr uint16_t kZipcModemChannel = 0x20CE; // the ZIPC channel shares the MBIM channel's RX queue 2
constexpr unsigned kMdHif = 1;
constexpr unsigned kQueue = 2;
constexpr size_t kCcciHeader = 16;
constexpr uint16_t kSeqCheck = 0x8000;
constexpr uint32_t kNoDeviceSupport = 9;

bool IsBasicConnect(const mbim::Bytes& m) {
    // The UUID sits at bytes 20 to 35, behind the 12-byte message header and the 8-byte fragment
    // header. The size test must come first, or the compare would read past a short message.
    const mbim::Uuid bc = mbim::BasicConnect();
    return m.size() >= 36 && std::memcmp(m.data() + 20, bc.data(), bc.size()) == 0;
}

// Pads a COMMAND_DONE's information to make the whole message `length` bytes.
void Pad(mbim::Bytes& m, uint32_t length) {
    if (mbim::Word(m, 0) != mbim::kCommandDone || length <= m.size())
        return;
    // MessageLength at 4 and the information length at 44 must grow together, or the message would
    // contradict itself. A 48-byte answer without information padded to 4096 gets 4096 at 4 and
    // 4048 at 44.
    const uint32_t extra = length - static_cast<uint32_t>(m.size());
    m.resize(length, 0);
    mbim::SetWord(m, 4, length);
    mbim::SetWord(m, 44, mbim::Word(m, 44) + extra);
}

} // namespace

MbimFirmware::MbimFirmware(Modem& modem, HandshakeFirmware& firmware, MbimOptions options)
    : modem_(modem), firmware_(firmware), options_(std::move(options)) {
    firmware_.SetChannelHandler(kMdHif, kHostChannel, [this](const std::vector<uint8_t>& p) { Packet(p); });
}

MbimFirmware::~MbimFirmware() {
    // The handler holds a pointer to this object, so it has to be taken out before the members go.
    firmware_.SetChannelHandler(kMdHif, kHostChannel, nullptr);
}

void MbimFirmware::SetOptions(MbimOptions options) {
    auto lk = Lock();
    options_ = std::move(options);
}

void MbimFirmware::Send(const mbim::Bytes& message) {
    uint16_t seq = 0;
    {
        // Number and record are taken in one lock scope, so sent_ follows sequence order. The
        // message is recorded before it reaches the engine.
        auto lk = Lock();
        seq = sequence_++;
        sent_.push_back(message);
        Notify(lk);
    }
    SendOn(kModemChannel, seq, message);
}

void MbimFirmware::SendZipc(const mbim::Bytes& message) {
    uint16_t seq = 0;
    {
        // ZIPC counts its own sequence, so its traffic leaves no gaps in the MBIM channel's
        // numbers. Nothing is added to sent_.
        auto lk = Lock();
        seq = zipcSequence_++;
    }
    SendOn(kZipcModemChannel, seq, message);
}

void MbimFirmware::SendOn(uint16_t channel, uint16_t seq, const mbim::Bytes& message) {
    std::vector<uint8_t> packet(kCcciHeader);
    // The length counts the header too: a 16-byte message gives 32. Header bytes not written below
    // stay zero from the vector's construction.
    const uint32_t length = static_cast<uint32_t>(kCcciHeader + message.size());
    std::memcpy(packet.data() + 4, &length, 4);
    std::memcpy(packet.data() + 8, &channel, 2);
    // Only 15 bits carry the number and the top bit is always set, so counter values 0x7FFF,
    // 0x8000 and 0x8001 go out as 0xFFFF, 0x8000 and 0x8001.
    const uint16_t s = static_cast<uint16_t>((seq & 0x7FFF) | kSeqCheck);
    std::memcpy(packet.data() + 10, &s, 2);
    packet.insert(packet.end(), message.begin(), message.end());
    modem_.Cldma().Engine(kMdHif).Send(kQueue, std::move(packet));
}

// The longest message the function takes. A longer MessageLength is garbage: waiting for its bytes would
// hold every later message, and the bytes, for ever.
constexpr uint32_t kMaxMessage = 64 * 1024;

// The host's writes come in pieces of at most one packet, each behind its own CCCI header; the MBIM
// header's MessageLength says where a message ends.
void MbimFirmware::Packet(const std::vector<uint8_t>& packet) {
    if (packet.size() <= kCcciHeader)
        return;
    // Whole messages are collected under the lock and handled after it is released, because Handle
    // takes the lock itself.
    std::vector<mbim::Bytes> whole;
    {
        auto lk = Lock();
        partial_.insert(partial_.end(), packet.begin() + kCcciHeader, packet.end());
        // Eight bytes are needed to see MessageLength. If a 2500-byte message arrives as 2048 and
        // 452 bytes, the first call stops with 2048 buffered and the second completes it.
        while (partial_.size() >= 8) {
            const uint32_t length = mbim::Word(partial_, 4);
            // A length of 0 would erase nothing and loop for ever. Clearing also drops whatever
            // followed the bad header, since no message boundary is known any more; messages
            // already cut out are still handled.
            if (length < 12 || length > kMaxMessage) {
                invalid_.push_back("MessageLength " + std::to_string(length));
                partial_.clear();
                break;
            }
            if (partial_.size() < length)
                break;
            whole.emplace_back(partial_.begin(), partial_.begin() + length);
            partial_.erase(partial_.begin(), partial_.begin() + length);
        }
    }
    for (const mbim::Bytes& m : whole)
        Handle(m);
}

void MbimFirmware::Handle(const mbim::Bytes& message) {
    std::optional<std::string> why = mbim::Invalid(message);
    bool answer = false;
    {
        auto lk = Lock();
        // Invalid messages are recorded as well, so they count towards WaitReceived.
        received_.push_back(message);
        if (why)
            invalid_.push_back(*why);
        answer = options_.answer;
        Notify(lk);
    }
    if (why || !answer)
        return;
    std::optional<mbim::Bytes> indication;
    std::optional<mbim::Bytes> done = AnswerTo(message, &indication);
    if (done)
        Send(*done);
    if (indication)
        Send(*indication);
}

std::optional<mbim::Bytes> MbimFirmware::AnswerTo(const mbim::Bytes& m,
                                                  std::optional<mbim::Bytes>* indication) {
    const uint32_t tid = mbim::Word(m, 8);
    MbimOptions o;
    {
        // Copying the options and clearing oversizeLength in one scope lets a single call see the
        // request.
        auto lk = Lock();
        o = options_;
        options_.oversizeLength = 0;
    }
    mbim::Bytes done;
    switch (mbim::Word(m, 0)) {
    case mbim::kOpen:
        return mbim::OpenDone(tid);
    case mbim::kClose:
        return mbim::CloseDone(tid);
    case mbim::kCommand:
        break;
    default:
        return std::nullopt;
    }
    const uint32_t cid = mbim::Word(m, 36);
    const uint32_t type = mbim::Word(m, 40);
    // The size test keeps Word from returning 0 for missing fields, which would read as a
    // deactivation of session 0. A shorter CONNECT set gets the "no device support" answer.
    if (IsBasicConnect(m) && cid == mbim::kCidDeviceCaps && type == mbim::kQuery) {
        done = mbim::DeviceCapsDone(tid, o.maxSessions, "860000000000001", "QMDM 1.0");
    } else if (IsBasicConnect(m) && cid == mbim::kCidConnect && type == mbim::kSet && m.size() >= 56) {
        const uint32_t session = mbim::Word(m, 48);
        const bool activate = mbim::Word(m, 52) == 1;
        MbimAnswer a;
        // A session without an entry keeps the defaults, status 0 and activated. One configured
        // with status 16 gets that status and no indication.
        if (auto it = o.connect.find(session); it != o.connect.end())
            a = it->second;
        const uint32_t state = activate ? a.state : mbim::kDeactivated;
        done = mbim::ConnectDone(tid, session, a.status, state);
        if (o.indicateConnect && a.status == 0)
            *indication = mbim::ConnectIndication(session, state);
    } else {
        const mbim::Uuid service = [&] {
            mbim::Uuid u{}; // a command too short to name its service (a fragment) answers for none
            if (m.size() >= 20 + u.size())
                std::memcpy(u.data(), m.data() + 20, u.size());
            return u;
        }();
        done = mbim::CommandDone(tid, service, cid, kNoDeviceSupport);
    }
    if (o.oversizeLength)
        Pad(done, o.oversizeLength);
    return done;
}

std::vector<mbim::Bytes> MbimFirmware::Received() {
    auto lk = Lock();
    return received_;
}

bool MbimFirmware::WaitReceived(size_t count, Ticks deadline) {
    auto lk = Lock();
    // The count runs from the last Forget. Handle's Notify follows each recorded message, so the
    // condition is looked at again then.
    return Wait(
        lk, [&] { return received_.size() >= count; }, deadline);
}

void MbimFirmware::Forget() {
    // partial_ and the sequence counters are left alone, so a half-received message still
    // completes and numbering goes on.
    auto lk = Lock();
    received_.clear();
    invalid_.clear();
    sent_.clear();
}

std::vector<std::string> MbimFirmware::Invalid() {
    auto lk = Lock();
    return invalid_;
}

std::vector<mbim::Bytes> MbimFirmware::Sent() {
    auto lk = Lock();
    return sent_;
}

} // namespace model::modem
