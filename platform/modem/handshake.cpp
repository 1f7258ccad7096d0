/*
 * Plays the modem's side of the handshake for two cores: it raises their request bits, builds the
 * reply to each core's first message and judges the answer that follows. Host packets enter
 * through the callback set on each engine. Those on a core's control channel are kept in a message
 * list and move that core's ready and refused state, while others go to registered handlers. The
 * crash sequence runs on its own thread and follows the host by counting entries in the same list.
 * The list, handlers and core states share the scheduler lock, which is dropped before handlers
 * run or messages are sent.
 */
#include "modem/handshake.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

namespace model::modem {

namespace {

constexpr uint32_t kMagic = 0x49434343;
constexpr uint32_t kEnumHead = 0x5A5A5A5A;
constexpr uint32_t kEnumTail = 0xA5A5A5A5;
constexpr uint32_t kMdRequest = 0x10000;
constexpr uint32_t kSapRequest = 0x8000;

// Appends the low byte first whatever the host's byte order, so 0x10000 becomes 00 00 01 00.
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; i++)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Yields 0 when fewer than four bytes remain at the offset, so a caller that must tell a short
// message from a zero word checks the size first. The copy allows unaligned offsets.
uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
    uint32_t x = 0;
    if (at + 4 <= v.size())
        std::memcpy(&x, v.data() + at, 4);
    return x;
}

// Lets SetChannelHandler discount the calls its own thread is inside; without it, a handler that
// replaces a handler would wait for itself to return.
thread_local int tlHandlerCalls = 0; // channel handlers the current thread is inside

} // namespace

// The receive callbacks go in before the request bits are raised, so a host that reacts at once
// already finds a receiver. With a request gap set, construction blocks for that long.
HandshakeFirmware::HandshakeFirmware(Modem& modem, HandshakeOptions options)
    : modem_(modem), options_(std::move(options)) {
    for (unsigned hif : {0u, 1u})
        modem_.Cldma().Engine(hif).SetFirmware(
            [this, hif](unsigned, const std::vector<uint8_t>& bytes) { Receive(hif, bytes); });
    Request();
}

HandshakeFirmware::~HandshakeFirmware() {
    {
        // The flag is set in a scope of its own because the crash thread takes the same lock
        // before it ends; joining with the lock held would deadlock.
        auto lk = Lock();
        crashStop_ = true;
        Notify(lk);
    }
    if (crash_.Started())
        crash_.Join();
    for (unsigned hif : {0u, 1u})
        modem_.Cldma().Engine(hif).SetFirmware(nullptr);
}

void HandshakeFirmware::Request() {
    const uint32_t md = options_.md.request ? kMdRequest : 0;
    const uint32_t sap = options_.sap.request ? kSapRequest : 0;
    if (!options_.requestGap) {
        if (md | sap)
            modem_.RaiseToHost(md | sap);
        return;
    }
    // Each core comes up on its own time: one bit, then after the gap the other.
    const uint32_t first = options_.sapRequestsFirst ? sap : md;
    const uint32_t second = options_.sapRequestsFirst ? md : sap;
    if (first)
        modem_.RaiseToHost(first);
    // The gap passes even when the first core makes no request, so the second core's bit is late
    // either way.
    SleepFor(options_.requestGap);
    if (second)
        modem_.RaiseToHost(second);
}

// Lays out a 28-byte header, a magic word, 64 feature bytes, a second magic word and the entries,
// each with an 8-byte head. With 64 entries and no ports the payload is 72 + 512 + 12 = 596 bytes
// and the message 624.
std::vector<uint8_t> HandshakeFirmware::BuildHs2(const CoreHandshake& core, unsigned side, uint16_t channel) {
    std::vector<uint8_t> payload;
    Put32(payload, kMagic);
    payload.insert(payload.end(), core.featureBytes.begin(), core.featureBytes.end());
    Put32(payload, core.badMagic ? 0x12345678 : kMagic);
    // The entry count is capped at the 64 feature ids. If it does not reach `side`, the port
    // enumeration is left out altogether.
    for (unsigned i = 0; i < core.entries && i < 64; i++) {
        std::vector<uint8_t> data;
        uint8_t support = 0;
        if (i == side) {
            support = core.requiredType;
            Put32(data, kEnumHead);
            // Only the claimed count grows by the extra; the entry's data length stays true. Three
            // ports with an extra of 2 claim 5 but carry 12 + 12 = 24 bytes.
            const uint16_t count = static_cast<uint16_t>(core.ports.size() + core.enumCountExtra);
            data.push_back(static_cast<uint8_t>(count));
            data.push_back(static_cast<uint8_t>(count >> 8));
            data.push_back(0);
            data.push_back(0);
            Put32(data, kEnumTail);
            for (uint32_t p : core.ports)
                Put32(data, p);
        }
        payload.push_back(static_cast<uint8_t>(i));
        payload.push_back(support);
        payload.push_back(0);
        payload.push_back(0);
        Put32(payload, static_cast<uint32_t>(data.size()));
        payload.insert(payload.end(), data.begin(), data.end());
    }
    std::vector<uint8_t> msg;
    Put32(msg, 0);
    Put32(msg, static_cast<uint32_t>(28 + payload.size()));
    msg.push_back(static_cast<uint8_t>(channel));
    msg.push_back(static_cast<uint8_t>(channel >> 8));
    msg.push_back(0);
    msg.push_back(0);
    Put32(msg, 0);
    Put32(msg, 1); // HS2
    Put32(msg, 0);
    // The extra goes into this inner length alone, while the header's total length above still
    // matches the bytes sent.
    Put32(msg, static_cast<uint32_t>(payload.size()) + core.lengthExtra);
    msg.insert(msg.end(), payload.begin(), payload.end());
    return msg;
}

void HandshakeFirmware::Receive(unsigned hif, const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 16)
        return;
    const uint16_t channel = static_cast<uint16_t>(Get32(bytes, 8) & 0xFFFF);
    const uint16_t expected = hif == 1 ? 0x2001 : 0x1001;
    if (channel != expected) {
        ChannelHandler handler;
        {
            auto lk = Lock();
            if (cores_[hif].refused)
                return; // still in its handshake: nothing else is served
            // The handler is copied out so that it can run after the lock is released.
            for (const Handler& h : handlers_)
                if (h.hif == hif && h.channel == channel)
                    handler = h.handler;
            if (!handler)
                return;
            // Counted before the lock is dropped, so a replacement that takes the lock next sees
            // this call and waits for it.
            handlerCalls_++;
        }
        tlHandlerCalls++;
        handler(bytes);
        tlHandlerCalls--;
        SyncRelease(&handlerCalls_); // ordered before a removal that waited for it
        auto lk = Lock();
        handlerCalls_--;
        Notify(lk);
        return;
    }
    if (bytes.size() < 28)
        return;
    const uint32_t id = Get32(bytes, 16);
    const CoreHandshake& core = hif == 1 ? options_.md : options_.sap;
    // An HS3 is judged before the lock is taken, as the check needs only the message and the
    // options.
    const std::string fault = id == 2 ? CheckHs3(core, bytes) : std::string();
    {
        auto lk = Lock();
        // The message and the state it causes change under one lock, so whoever sees an HS3 in the
        // list also sees its verdict in Ready. A new HS1 clears the flags but keeps the refusal
        // count and the last fault.
        messages_.push_back(Message{hif, id, bytes});
        CoreState& state = cores_[hif];
        if (id == 0) {
            state.ready = false; // a new handshake
            state.refused = false;
        } else if (id == 2) {
            state.ready = fault.empty();
            state.refused = !fault.empty();
            if (!fault.empty()) {
                state.refusals++;
                state.fault = fault;
            }
        }
        Notify(lk);
    }
    // The delay runs on the calling thread without the lock, after the message was recorded, so
    // waiters see the HS1 before its reply goes out.
    if (id == 0 && core.answer && core.answerDelay)
        SleepFor(core.answerDelay);
    // The reply channel is one below the receiving one: 0x2001 is answered on 0x2000 and 0x1001 on
    // 0x1000.
    if (id == 0 && core.answer)
        modem_.Cldma().Engine(hif).Send(
            0, BuildHs2(core, hif == 1 ? 0 : 1, static_cast<uint16_t>(expected - 1)));
}

// Walks the 8-byte entries in rising id order, then checks the padding, then looks for features
// left out. It returns the first fault found.
std::string HandshakeFirmware::CheckHs3(const CoreHandshake& core, const std::vector<uint8_t>& bytes) {
    char why[96];
    if (bytes.size() < 28 || Get32(bytes, 4) != bytes.size())
        return "CCCI length " + std::to_string(Get32(bytes, 4)) + " of " + std::to_string(bytes.size());
    // The area must be 512 bytes, which makes the only accepted message size 540.
    const uint32_t area = Get32(bytes, 24);
    // Every feature is accounted 8 bytes (the host sends no data with its answers).
    if (area != 64 * 8 || area != bytes.size() - 28)
        return "body length " + std::to_string(area);
    // What the host owes feature i: present with a fixed answer, absent (answered type 2), or either (the
    // answer hangs on the host's own support: type 2 absent, type 1 present).
    enum class Owe { Present, Absent, Either };
    auto owed = [&](unsigned i, uint8_t* answer) {
        // The low four bits choose the case. An offered 0x10 must come back as 0x10, 0x11 must be
        // answered 0, 0x12 must have no entry, and 0x13 may be left out or answered with type 1.
        const uint8_t d = core.featureBytes[i];
        switch (d & 0xF) {
        case 0:
            *answer = d;
            return Owe::Present;
        case 2:
            return Owe::Absent;
        case 3:
        case 4:
            return Owe::Either;
        default:
            *answer = 0;
            return Owe::Present;
        }
    };
    std::array<bool, 64> seen{};
    size_t at = 28;
    int last = -1;
    for (; at + 8 <= bytes.size(); at += 8) {
        const uint8_t id = bytes[at], support = bytes[at + 1];
        const bool zero = Get32(bytes, at) == 0 && Get32(bytes, at + 4) == 0;
        // An all-zero entry is feature 0 answered 0 only in the first place; anywhere else the area ends.
        uint8_t first = 0;
        // If feature 0 was offered as 0x10, a zero first entry ends the walk here and the last
        // loop reports feature 0 as not answered.
        if (zero && !(last == -1 && owed(0, &first) == Owe::Present && first == 0))
            break;
        // Ids must strictly rise, which also refuses duplicates.
        if (id >= 64 || static_cast<int>(id) <= last) {
            std::snprintf(why, sizeof why, "entry at %zu: feature %u after %d", at, id, last);
            return why;
        }
        if (bytes[at + 2] || bytes[at + 3] || Get32(bytes, at + 4)) {
            std::snprintf(why, sizeof why, "entry for feature %u: reserved or data length set", id);
            return why;
        }
        uint8_t answer = 0;
        const Owe owe = owed(id, &answer);
        // For an either-way feature only the low four bits count, so 0x21 passes and 0x12 is
        // refused.
        if (owe == Owe::Absent || (owe == Owe::Present && support != answer) ||
            (owe == Owe::Either && (support & 0xF) != 1)) {
            std::snprintf(why, sizeof why, "feature %u (offered 0x%02x) answered 0x%02x", id,
                          core.featureBytes[id], support);
            return why;
        }
        seen[id] = true;
        last = id;
    }
    // After an early end `at` still points at the zero entry, so everything from there on must be
    // zero.
    for (; at < bytes.size(); at++)
        if (bytes[at]) {
            std::snprintf(why, sizeof why, "byte %zu past the entries is 0x%02x", at, bytes[at]);
            return why;
        }
    for (unsigned i = 0; i < 64; i++) {
        uint8_t answer;
        if (!seen[i] && owed(i, &answer) == Owe::Present) {
            std::snprintf(why, sizeof why, "feature %u (offered 0x%02x) not answered", i,
                          core.featureBytes[i]);
            return why;
        }
    }
    return {};
}

bool HandshakeFirmware::Ready(unsigned hif) {
    auto lk = Lock();
    return hif < 2 && cores_[hif].ready;
}

uint64_t HandshakeFirmware::Hs3Refused(unsigned hif) {
    auto lk = Lock();
    return hif < 2 ? cores_[hif].refusals : 0;
}

std::string HandshakeFirmware::Hs3Fault(unsigned hif) {
    auto lk = Lock();
    return hif < 2 ? cores_[hif].fault : std::string();
}

// Uses the same 28-byte header as BuildHs2; the bytes 0x00 0x20 are channel 0x2000, low byte
// first.
void HandshakeFirmware::SendControl(uint32_t id, uint32_t extra, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> msg;
    Put32(msg, 0);
    Put32(msg, static_cast<uint32_t>(28 + data.size()));
    msg.push_back(0x00);
    msg.push_back(0x20);
    msg.push_back(0);
    msg.push_back(0);
    Put32(msg, 0);
    Put32(msg, id);
    Put32(msg, extra);
    Put32(msg, static_cast<uint32_t>(data.size()));
    msg.insert(msg.end(), data.begin(), data.end());
    modem_.Cldma().Engine(1).Send(0, std::move(msg));
}

void HandshakeFirmware::RaiseException() {
    modem_.RaiseToHost(0x2);
}

// Blocks until an earlier crash flow has ended. The done flag is cleared before the thread starts,
// so a wait right after this call cannot see the previous flow's result.
void HandshakeFirmware::Crash(CrashOptions options) {
    if (crash_.Started())
        crash_.Join();
    {
        auto lk = Lock();
        crashDone_ = false;
    }
    crash_.Start("modem-md-crash", [this, options = std::move(options)]() mutable { CrashFlow(options); });
}

void HandshakeFirmware::CrashFlow(CrashOptions options) {
    constexpr uint32_t kExcp = 0x45584350, kErec = 0x45524543;
    CldmaEngine& md = modem_.Cldma().Engine(1);
    // These counts are taken before the exception is raised; a host that reacts at once would
    // otherwise be counted into the baseline and the wait would miss it.
    const uint64_t stops = md.RxStops();
    const uint64_t rung = modem_.DoorbellCount(2); // host state 3
    size_t answers;
    {
        auto lk = Lock();
        answers = 0;
        for (const auto& m : messages_)
            answers += m.hif == 1 && m.id == 4;
    }
    auto stopping = [this] {
        auto lk = Lock();
        return crashStop_;
    };
    // Waits in short steps for `reached`, leaving early when the firmware goes.
    auto await = [&](const std::function<bool(Ticks)>& reached, Ticks within) {
        // Deadlines are absolute times and the last step is clipped: with 20 ms left it waits 20
        // ms, not 50.
        const Ticks until = Now() + within;
        while (!stopping() && Now() < until)
            if (reached(std::min(until, Now() + 50 * kTicksPerMs)))
                return true;
        return false;
    };
    RaiseException();
    const bool host3 =
        options.duringRxReset
            ? await([&](Ticks d) { return md.WaitRxStops(stops + 1, d); }, 30 * kTicksPerSecond)
            : await([&](Ticks d) { return modem_.WaitDoorbell(2, rung + 1, d); }, 30 * kTicksPerSecond);
    if (host3) {
        SendControl(4, kExcp);
        if (await([&](Ticks d) { return WaitMessages(1, 4, answers + 1, d); }, 10 * kTicksPerSecond)) {
            SleepFor(options.gap);
            SendControl(6, kErec, options.record);
            if (options.end) {
                SleepFor(options.gap);
                SendControl(8, 0);
            }
        }
    }
    // Reached on every path, including a timeout or a stop, so WaitCrashDone also returns for a
    // flow that gave up.
    auto lk = Lock();
    crashDone_ = true;
    Notify(lk);
}

bool HandshakeFirmware::WaitCrashDone(Ticks deadline) {
    auto lk = Lock();
    return Wait(
        lk, [this] { return crashDone_; }, deadline);
}

// The crash thread is joined before the engines are reset, so it cannot queue a message into them
// afterwards. Clearing the stop flag lets a later Crash run. Refusal counts and faults go with the
// core states, while kept messages and handlers stay.
void HandshakeFirmware::ResetUnit(uint32_t reason) {
    {
        auto lk = Lock();
        crashStop_ = true;
        Notify(lk);
    }
    if (crash_.Started())
        crash_.Join();
    {
        auto lk = Lock();
        crashStop_ = false;
        cores_ = {};
    }
    modem_.ResetEngines();
    // Keeps the low 16 bits and clears the rest except the reason: 0x1234 with reason 2 becomes
    // 0x08001234. It is set before the interrupt is latched, so a host that responds finds the
    // reason in place.
    modem_.SetBootStatus((modem_.BootStatus() & 0xFFFF) | ((reason & 3) << 26));
    modem_.LatchSources(1u << (24 + 6));
}

void HandshakeFirmware::SetChannelHandler(unsigned hif, uint16_t channel, ChannelHandler handler) {
    auto lk = Lock();
    // The old handler's owner may be going: no call into it is still running when this returns.
    const int self = tlHandlerCalls;
    // One counter covers all channels, so this waits for calls into other handlers too. From
    // inside one handler `self` is 1, and the wait ends once only that call is left.
    Wait(
        lk, [this, self] { return handlerCalls_ <= self; }, kForever, "a channel handler to return", this);
    SyncAcquire(&handlerCalls_);
    // Removing the old entry first keeps at most one handler per core and channel; an empty
    // handler just removes it.
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it)
        if (it->hif == hif && it->channel == channel) {
            handlers_.erase(it);
            break;
        }
    if (handler)
        handlers_.push_back(Handler{hif, channel, std::move(handler)});
}

std::vector<std::vector<uint8_t>> HandshakeFirmware::Messages(unsigned hif, uint32_t id) {
    auto lk = Lock();
    std::vector<std::vector<uint8_t>> out;
    for (const auto& m : messages_)
        if (m.hif == hif && m.id == id)
            out.push_back(m.bytes);
    return out;
}

void HandshakeFirmware::ForgetMessages() {
    auto lk = Lock();
    messages_.clear();
}

// Counts all matching messages still kept, not just new ones. To wait for a fresh one, take the
// present count first and pass one more, as CrashFlow does.
bool HandshakeFirmware::WaitMessages(unsigned hif, uint32_t id, size_t count, Ticks deadline) {
    auto lk = Lock();
    return Wait(
        lk,
        [&] {
            size_t n = 0;
            for (const auto& m : messages_)
                n += m.hif == hif && m.id == id;
            return n >= count;
        },
        deadline);
}

} // namespace model::modem
