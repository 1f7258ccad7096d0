/*
 * Emulates a packet data engine that a driver reaches through 32-bit registers and descriptor
 * rings in its own memory. Read and Write keep the register state under mu_, and a doorbell write
 * runs Command and wakes the worker thread in Main. ServeUl pulls packets off the transmit rings
 * and passes them to Network, which may queue an answer in dl_. ServeDl copies queued packets into
 * receive buffers and publishes entries describing them. Both copy shared state under mu_, do bus
 * access unlocked, and commit only if epoch_ shows no Reset in between. The driver must program
 * ring registers before the command that latches them.
 */
#include "modem/dpmaif.h"

#include <algorithm>
#include <cstring>

namespace model::modem {

namespace {

namespace r {
constexpr uint32_t kUlStart = 0x10014000;
constexpr uint32_t kUlQueueCtrl = 0x1001401C;
constexpr uint32_t kUlMaskState = 0x10014080;
constexpr uint32_t kUlUnmask = 0x10014084;
constexpr uint32_t kUlMask = 0x10014088;
constexpr uint32_t kDlMaskState = 0x10014090;
constexpr uint32_t kDlUnmask = 0x10014094;
constexpr uint32_t kDlMask = 0x10014098;
constexpr uint32_t kUlStatus = 0x1022D088;
constexpr uint32_t kUlAddDrb = 0x1022D0B0;
constexpr uint32_t kDlCmd = 0x1022D100;
constexpr uint32_t kBatAdd = 0x1022D104;
constexpr uint32_t kBatBaseLo = 0x1022D108;
constexpr uint32_t kBatCfg = 0x1022D10C;
constexpr uint32_t kBatBaseHi = 0x1022D150;
constexpr uint32_t kDlStatus = 0x1022D1B4;
constexpr uint32_t kUlIntStatus = 0x1022D400;
constexpr uint32_t kDlIntStatus = 0x1022D450;
constexpr uint32_t kStartStrobe = 0x1022D490;
constexpr uint32_t kInfraStrobe = 0x1022D494;
constexpr uint32_t kPitCmd = 0x1022D900;
constexpr uint32_t kPitRelease = 0x1022D910;
constexpr uint32_t kPitBaseLo = 0x1022D914;
constexpr uint32_t kPitCount = 0x1022D918;
constexpr uint32_t kPitBaseHi = 0x1022D924;
constexpr uint32_t kDlParamC08 = 0x1022DC08;
constexpr uint32_t kDlParamC10 = 0x1022DC10;
constexpr uint32_t kFragRd = 0x1022DC78;
constexpr uint32_t kPitWr = 0x1022DCA4;
constexpr uint32_t kBatRd = 0x1022DCD8;
constexpr uint32_t kBatWr = 0x1022DCDC;
// Base low, size and base high of a transmit ring sit together in a 16-byte block per queue, so
// queue 2 has its base at this address plus 32. Read indices and doorbells are packed 4 bytes
// apart instead.
constexpr uint32_t kDrbBaseLo = 0x1022DD10;
constexpr uint32_t kDrbSize = 0x1022DD14;
constexpr uint32_t kDrbBaseHi = 0x1022DD18;
constexpr uint32_t kDrbRd = 0x1022DD70;
} // namespace r

// Bit 31 of a command register: writing it set runs the command. The same bit marks a dropped
// packet in a receive header entry.
constexpr uint32_t kBusy = 0x80000000;
constexpr size_t kLogLimit = 1 << 20;
// Caps the entries one ServeUl call takes, so a long ring cannot hold up the other queues; the
// remainder is served on the next pass.
constexpr uint32_t kDrbBatch = 512;
// Sequence numbers run from 0 to 250, which lets them fit the low 8 bits of an entry's last word.
constexpr uint32_t kSeqCount = 251;

// The first range covers five transmit doorbells, one per 4-byte step.
bool IsCommand(uint32_t a) {
    return (a >= r::kUlAddDrb && a < r::kUlAddDrb + 20) || a == r::kDlCmd || a == r::kBatAdd ||
           a == r::kPitCmd || a == r::kPitRelease;
}

// Entries from one ring index forward to another, across the wrap: from 6 to 2 in a ring of 8
// gives (2 + 8 - 6) % 8 = 4. Equal indices give 0, so a completely full ring would look empty. A
// count of 0 is caught before the modulo.
uint32_t Distance(uint32_t from, uint32_t to, uint32_t count) {
    return count == 0 ? 0 : (to + count - from) % count;
}

uint16_t Checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (p[i] << 8) | p[i + 1];
    if (n & 1)
        sum += p[n - 1] << 8;
    // Folds the carries back in until 16 bits remain; one round may not do, as 0x2FFFF gives
    // 0x10001 and then 0x0002.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The echo reply to an IPv4 ICMP echo request, or empty.
std::vector<uint8_t> EchoReply(const std::vector<uint8_t>& in) {
    if (in.size() < 28 || (in[0] >> 4) != 4 || in[9] != 1)
        return {};
    // The header length is given in 32-bit words, so a first byte of 0x45 means 5 * 4 = 20 bytes.
    // Options make it longer, hence the second size check before the ICMP type is read.
    const size_t ihl = (in[0] & 0xF) * 4u;
    if (ihl < 20 || in.size() < ihl + 8 || in[ihl] != 8)
        return {};
    std::vector<uint8_t> out = in;
    std::swap_ranges(out.begin() + 12, out.begin() + 16, out.begin() + 16);
    out[8] = 64;
    // Both checksum fields must be zero while their sums are computed, or the old value would be
    // counted in.
    out[10] = out[11] = 0;
    uint16_t c = Checksum(out.data(), ihl);
    out[10] = static_cast<uint8_t>(c >> 8);
    out[11] = static_cast<uint8_t>(c);
    out[ihl] = 0;
    out[ihl + 2] = out[ihl + 3] = 0;
    c = Checksum(out.data() + ihl, out.size() - ihl);
    out[ihl + 2] = static_cast<uint8_t>(c >> 8);
    out[ihl + 3] = static_cast<uint8_t>(c);
    return out;
}

// Datagram `n` the network originates: IPv4 UDP from a host of the network (10.0.0.1) to the session's
// address (10.0.0.2), `size` bytes in all, its payload counting from n. A size below the headers keeps what
// fits of them.
void OriginatedDatagram(std::vector<uint8_t>& out, uint32_t size, uint64_t n) {
    // The UDP checksum stays 0, which in IPv4 means none was computed. For a size below 20 the UDP
    // length wraps, but those bytes are then cut off by the copy below.
    uint8_t h[28] = {0x45,
                     0,
                     static_cast<uint8_t>(size >> 8),
                     static_cast<uint8_t>(size),
                     static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n),
                     0,
                     0,
                     64,
                     17,
                     0,
                     0,
                     10,
                     0,
                     0,
                     1,
                     10,
                     0,
                     0,
                     2,
                     0x9C,
                     0x40,
                     0x9C,
                     0x41,
                     static_cast<uint8_t>((size - 20) >> 8),
                     static_cast<uint8_t>(size - 20),
                     0,
                     0};
    const uint16_t c = Checksum(h, 20);
    h[10] = static_cast<uint8_t>(c >> 8);
    h[11] = static_cast<uint8_t>(c);
    out.resize(size);
    const uint32_t headers = std::min<uint32_t>(size, sizeof h);
    std::memcpy(out.data(), h, headers);
    // Twice the 256-byte pattern, so a copy of up to 256 bytes can start at any phase: the
    // furthest is 255 + 256 = 511. Full chunks of 256 leave the phase unchanged for the next one.
    static const std::array<uint8_t, 512> ramp = [] {
        std::array<uint8_t, 512> r{};
        for (size_t i = 0; i < r.size(); i++)
            r[i] = static_cast<uint8_t>(i);
        return r;
    }();
    for (uint32_t i = headers; i < size;) {
        const uint32_t k = std::min<uint32_t>(size - i, 256);
        std::memcpy(out.data() + i, ramp.data() + ((n + i) & 0xFF), k);
        i += k;
    }
}

} // namespace

Dpmaif::Dpmaif(Bus bus) : bus_(std::move(bus)) {
    thread_.Start("modem-dpmaif", [this] { Main(); });
}

Dpmaif::~Dpmaif() {
    {
        // stop_ changes under the lock that Main's wait uses, so the wake-up cannot slip between
        // its check and its sleep. The join then keeps the members alive until the thread has left
        // them.
        auto lk = Lock();
        stop_ = true;
        Notify(lk);
    }
    thread_.Join();
}

bool Dpmaif::Decodes(uint64_t a) {
    return (a >= 0x10001000 && a < 0x10002000) || (a >= 0x10014000 && a < 0x10015000) ||
           (a >= 0x1022C000 && a < 0x1022F000);
}

// Looks up without inserting, so a register not yet written reads 0 and leaves no entry behind.
// Callers hold mu_.
uint32_t Dpmaif::Plain(uint32_t a) const {
    auto it = regs_.find(a);
    return it == regs_.end() ? 0 : it->second;
}

uint32_t Dpmaif::Read(uint64_t deviceAddr) {
    const auto a = static_cast<uint32_t>(deviceAddr);
    std::lock_guard<std::mutex> g(mu_);
    accesses_++;
    // Commands finish inside Write, so the busy bit reads clear at once unless a stuckBusy fault
    // holds it.
    if (IsCommand(a))
        return (Plain(a) & ~kBusy) | (faults_.stuckBusy.count(a) ? kBusy : 0);
    if (a >= r::kPitWr && a < r::kPitWr + 64 && (a - r::kPitWr) % 32 == 0) {
        const Pit& p = pit_[(a - r::kPitWr) / 32];
        return faults_.pitWriteBeyond ? p.count + 5 : p.wr;
    }
    if (a >= r::kDrbRd && a < r::kDrbRd + 20) {
        const Ul& u = ul_[(a - r::kDrbRd) / 4];
        const uint32_t rd = u.entries ? (u.rd + faults_.drbReadAhead) % u.entries : u.rd;
        // The index is reported in 32-bit words, four to an entry, in the upper half: entry 3
        // reads as 0x000C0000. A link that is down reads as all ones there.
        return faults_.linkDown ? 0xFFFF0000u : (rd * 4) << 16;
    }
    switch (a) {
    case r::kUlMaskState:
        return ulMask_;
    case r::kDlMaskState:
        return dlMask_;
    case r::kUlIntStatus:
        return ulStatus_;
    case r::kDlIntStatus:
        return dlStatus_;
    case r::kStartStrobe:
    case r::kInfraStrobe:
        // Bit 0 of a strobe clears itself, so a driver polling for completion sees it done on the
        // first read.
        return Plain(a) & ~1u;
    case r::kUlStatus:
        return Plain(a) | (1u << 11);
    case r::kDlStatus:
        return Plain(a) | (1u << 23);
    case r::kFragRd:
        return frag_.rd;
    case r::kBatRd:
        return bat_.rd;
    case r::kBatWr:
        return bat_.wr;
    default:
        return Plain(a);
    }
}

void Dpmaif::Write(uint64_t deviceAddr, uint32_t value) {
    const auto a = static_cast<uint32_t>(deviceAddr);
    std::lock_guard<std::mutex> g(mu_);
    accesses_++;
    // Past the limit writes still take effect but are no longer recorded.
    if (log_.size() < kLogLimit)
        log_.push_back({a, value});
    switch (a) {
    case r::kUlUnmask:
        // Mask and unmask registers act only on the bits written as 1, so a driver can change one
        // queue without reading the mask first. The status registers below clear in the same way.
        ulMask_ &= ~value;
        return;
    case r::kUlMask:
        ulMask_ |= value;
        return;
    case r::kDlUnmask:
        dlMask_ &= ~value;
        return;
    case r::kDlMask:
        dlMask_ |= value;
        return;
    case r::kUlIntStatus:
        ulStatus_ &= ~value;
        return;
    case r::kDlIntStatus:
        dlStatus_ &= ~value;
        return;
    case r::kUlMaskState:
    case r::kDlMaskState:
        return;
    default:
        break;
    }
    if (IsCommand(a)) {
        regs_[a] = value & ~kBusy;
        // With a stuckBusy fault the command is swallowed, not postponed: lifting the fault later
        // does not run it.
        if ((value & kBusy) && !faults_.stuckBusy.count(a))
            Command(a, value);
        return;
    }
    regs_[a] = value;
    // A transmit ring programmed anew (its base written) is read from its first entry again.
    if (a >= r::kDrbBaseLo && a < r::kDrbBaseLo + 16 * ul_.size() && (a - r::kDrbBaseLo) % 16 == 0)
        ul_[(a - r::kDrbBaseLo) / 16] = Ul{};
    // ServeUl checks both of these registers before it serves a queue, so changing either can free
    // entries that were already pending.
    if (a == r::kUlQueueCtrl || a == r::kUlStart)
        Kick();
}

void Dpmaif::Command(uint32_t a, uint32_t v) {
    if (a >= r::kUlAddDrb && a < r::kUlAddDrb + 20) {
        const unsigned q = (a - r::kUlAddDrb) / 4;
        Ul& u = ul_[q];
        const uint32_t off = 16 * q;
        // Base and size are latched afresh on each doorbell, while pending accumulates. Sizes and
        // counts are in 32-bit words: a doorbell value of 8 adds two 16-byte entries.
        u.base = Plain(r::kDrbBaseLo + off) | (uint64_t(Plain(r::kDrbBaseHi + off)) << 32);
        u.entries = (Plain(r::kDrbSize + off) & 0xFFFF) / 4;
        u.pending += (v & 0xFFFF) / 4;
    } else if (a == r::kDlCmd) {
        const uint64_t base = Plain(r::kBatBaseLo) | (uint64_t(Plain(r::kBatBaseHi)) << 32);
        const uint32_t cfg = Plain(r::kBatCfg);
        // Both buffer rings are latched from the same base and size registers, so one ring's
        // command must be issued before the registers are reused for the other. The prefetched
        // indices go with the old ring.
        if (v == 0x80000001) {
            bat_ = {base, cfg & 0xFFFF, 0, 0};
            batCache_.clear();
        } else if (v == 0x80010001)
            frag_ = {base, cfg & 0xFFFF, 0, 0};
        else if (v == 0x80000000)
            dlEnabled_ = (cfg & (1u << 16)) != 0;
    } else if (a == r::kBatAdd) {
        const uint32_t n = v & 0xFFFF;
        // Bit 16 picks the fragment ring over the normal one. The write index wraps, so adding 4
        // at index 6 of 8 gives 2; a ring not yet set up ignores the request, which avoids a
        // modulo by zero.
        if (v & (1u << 16)) {
            if (frag_.count)
                frag_.wr = (frag_.wr + n) % frag_.count;
        } else if (!faults_.batWriteStuck && bat_.count) {
            bat_.wr = (bat_.wr + n) % bat_.count;
        }
    } else if (a == r::kPitCmd) {
        Pit& p = pit_[(v >> 16) & 1];
        // Clearing first restarts the indices, the sequence number and the written and released
        // totals together; ServeDl's free-space sum depends on those two totals matching.
        p = {};
        p.base = Plain(r::kPitBaseLo) | (uint64_t(Plain(r::kPitBaseHi)) << 32);
        p.count = Plain(r::kPitCount) & 0x3FFFF;
    } else if (a == r::kPitRelease) {
        Pit& p = pit_[((v >> 20) & 0x7FF) & 1];
        p.released += v & 0x3FFFF;
        stats_.pitReleased += v & 0x3FFFF;
    }
    // Added buffers or released entries may unblock a packet that ServeDl had to leave queued.
    Kick();
}

// Usually called with mu_ held, which fixes the lock order as mu_ first and Lock() second. Code
// holding Lock() must therefore not take mu_.
void Dpmaif::Kick() {
    // Work already announced and not yet taken up: the engine looks again before it waits, as hardware
    // works through every doorbell rung while it was busy, so it needs no further wake-up.
    if (work_.exchange(true))
        return;
    auto lk = Lock();
    Notify(lk);
}

std::array<bool, 2> Dpmaif::Lines() {
    std::lock_guard<std::mutex> g(mu_);
    const bool ul = (ulStatus_ & ~ulMask_ & 0x1F) != 0;
    const bool dl0 = (dlStatus_ & 0x2000) && !(dlMask_ & 0x100);
    const bool dl1 = (dlStatus_ & 0x4000) && !(dlMask_ & 0x200);
    return {ul || dl0, dl1};
}

void Dpmaif::Main() {
    auto lk = Lock();
    while (!stop_) {
        Wait(
            lk, WaitKeys{{this}, 1}, [&] { return stop_ || work_.load() || Now() >= nextOrigin_.load(); },
            nextOrigin_.load());
        if (stop_)
            break;
        // Cleared before looking for work, so a Kick arriving during the pass sets it again and
        // causes another pass. Clearing it afterwards would lose that request.
        work_.store(false);
        // The serving code takes mu_, and Kick takes this lock while mu_ is held, so keeping it
        // here could deadlock.
        lk.unlock();
        bool progress = false;
        {
            std::lock_guard<std::mutex> g(mu_);
            Ticks next = kForever;
            const Ticks now = Now();
            for (auto& o : origins_) {
                // Bursts of up to 64 packets: the network hands over what is due in one go.
                while (o.left > 0 && o.next <= now + 63 * o.interval) {
                    Packet p;
                    p.channel = o.channel;
                    p.queue = rxQueues_[o.channel & 0xFF];
                    OriginatedDatagram(p.bytes, o.sizes.empty() ? 64 : o.sizes[o.n % o.sizes.size()], o.n);
                    dl_.push_back(std::move(p));
                    o.n++;
                    o.left--;
                    o.next += o.interval;
                    progress = true;
                }
                if (o.left > 0)
                    next = std::min(next, o.next);
            }
            std::erase_if(origins_, [](const Origin& o) { return o.left == 0; });
            // With no stream left this is kForever, so only a Kick or a stop ends the wait.
            nextOrigin_.store(next);
        }
        for (unsigned q = 0; q < ul_.size(); q++)
            progress |= ServeUl(q);
        // A burst of packets raises the line once, as the engine's interrupt moderation does.
        bool delivered = false;
        // The bound returns control to the transmit queues after 256 packets even if more are
        // waiting.
        for (int i = 0; i < 256 && ServeDl(); i++)
            delivered = true;
        if (delivered)
            bus_.linesChanged();
        progress |= delivered;
        // Any progress forces one more pass, so the thread sleeps only after a pass that found
        // nothing it could do.
        if (progress)
            work_.store(true);
        lk.lock();
        // Wakes WaitUl and WaitDl, whose counters advanced during the pass without this lock.
        Notify(lk);
    }
}

// Takes up to a batch of entries from transmit ring q, working on a copy of its state so that bus
// reads happen without mu_. Returns whether any entry was consumed, which is what keeps Main
// going.
bool Dpmaif::ServeUl(unsigned q) {
    Ul u;
    uint64_t epoch;
    bool writeBack;
    {
        std::lock_guard<std::mutex> g(mu_);
        const uint32_t ctrl = Plain(r::kUlQueueCtrl);
        Ul& s = ul_[q];
        // Queue q is enabled by bit q + 8 of the control register, so queue 2 needs bit 10.
        // Entries held back here stay pending.
        if (s.pending == 0 || s.entries == 0 || !(ctrl & (1u << (q + 8))) || Plain(r::kUlStart) != 1 ||
            faults_.ulStall || faults_.linkDown)
            return false;
        u = s;
        epoch = epoch_;
        writeBack = faults_.drbWriteBack;
    }
    std::vector<Packet> done;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(u.pending, kDrbBatch));
    uint32_t taken = 0;
    uint64_t malformed = 0;
    for (; taken < n; taken++) {
        const uint64_t at = u.base + 16ull * u.rd;
        uint32_t d[4];
        // The first word is read with acquire ordering ahead of the other three, so they are at
        // least as recent as it. If the read fails, the entry is not consumed and is tried again
        // on a later pass.
        if (!bus_.readAcquire32(at, &d[0]) || !bus_.read(at + 4, &d[1], 12))
            break;
        if (writeBack && !bus_.writeRelease32(at, 0))
            break;
        const uint32_t len = d[0] >> 16;
        // Type 1 opens a packet and carries its total length and channel: a first word of
        // 0x05DC0001 announces 1500 bytes. Other types are payload pieces, with the address in
        // words 1 and 2 and bit 2 set while more pieces follow.
        if ((d[0] & 3) == 1) {
            // A new header before the last piece abandons the unfinished packet.
            if (u.inPacket)
                malformed++;
            u.inPacket = true;
            u.length = len;
            u.channel = (d[1] >> 16) & 0xFF;
            u.partial.clear();
        } else if (u.inPacket) {
            const uint64_t addr = d[1] | (uint64_t(d[2]) << 32);
            const size_t old = u.partial.size();
            u.partial.resize(old + len);
            if (len && !bus_.read(addr, u.partial.data() + old, len))
                break;
            if (!(d[0] & 4)) {
                // A total that differs from the announced length is counted, but the packet is
                // still sent on.
                if (u.partial.size() != u.length)
                    malformed++;
                done.push_back(Packet{u.channel, std::move(u.partial)});
                u.partial = {};
                u.inPacket = false;
            }
        } else {
            malformed++;
        }
        u.rd = (u.rd + 1) % u.entries;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        if (epoch != epoch_)
            return false; // reset meanwhile: what was read is gone with it
        Ul& s = ul_[q];
        s.rd = u.rd;
        // Subtracted, not assigned, because doorbells may have raised pending while the lock was
        // free.
        s.pending -= std::min<uint64_t>(s.pending, taken);
        // An unfinished packet is kept with the queue, so its pieces may span batches and
        // doorbells.
        s.partial = std::move(u.partial);
        s.inPacket = u.inPacket;
        s.channel = u.channel;
        s.length = u.length;
        stats_.ulMalformed += malformed;
        if (taken)
            ulStatus_ |= 1u << q;
        for (auto& p : done) {
            stats_.ulPackets++;
            stats_.ulBytes += p.bytes.size();
            stats_.ulPerChannel[p.channel & 0xFF]++;
        }
    }
    // Called with mu_ released, since Lines() takes that mutex and it is not recursive.
    if (taken)
        bus_.linesChanged();
    const Tap tap = TapNow();
    for (auto& p : done) {
        if (tap)
            tap(false, p.channel, p.bytes);
        Network(p.channel, std::move(p.bytes));
    }
    // Counted after Network has run, so once WaitUl sees the number, captures and queued replies
    // are in place.
    ulDone_.fetch_add(done.size());
    return taken > 0;
}

// Applies the channel's mode to one sent packet. Replies are queued without a Kick, because Main
// calls ServeDl after ServeUl in the same pass.
void Dpmaif::Network(unsigned channel, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> g(mu_);
    if (capture_)
        captured_.push_back(Packet{channel, bytes});
    switch (modes_[channel & 0xFF]) {
    case Mode::Echo:
        dl_.push_back(Packet{channel, std::move(bytes), false, rxQueues_[channel & 0xFF]});
        break;
    case Mode::IcmpReply: {
        auto reply = EchoReply(bytes);
        if (!reply.empty())
            dl_.push_back(Packet{channel, std::move(reply), false, rxQueues_[channel & 0xFF]});
        break;
    }
    case Mode::Drop:
        stats_.ulDropped++;
        break;
    case Mode::Count:
        break;
    }
}

// Delivers the packet at the head of dl_, or returns false and leaves it there when the engine is
// disabled, resources are short or a bus access fails. The ring positions are advanced in local
// copies and published together at the end, so a failed attempt can be repeated from the same
// place.
bool Dpmaif::ServeDl() {
    Packet p;
    Ring bat, frag;
    Pit pit;
    uint32_t offset, normalCap, fragSize, fragsNeeded;
    int64_t number;
    Faults f;
    uint64_t epoch;
    std::deque<uint32_t> cache;
    uint32_t lastBid;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!dlEnabled_ || dl_.empty() || faults_.dlStall)
            return false;
        epoch = epoch_;
        p = dl_.front();
        const unsigned q = p.queue & 1;
        bat = bat_;
        frag = frag_;
        pit = pit_[q];
        f = faults_;
        offset = f.payloadOffset;
        // Buffer sizes are in units of 128 bytes: a field of 28 means 3584.
        const uint32_t bufSize = ((Plain(r::kDlParamC08) >> 8) & 0x1FF) * 128;
        fragSize = ((Plain(r::kDlParamC10) >> 8) & 0x1FF) * 128;
        normalCap = bufSize > offset ? bufSize - offset : 0;
        if (f.fragmentAbove && f.fragmentAbove < normalCap)
            normalCap = f.fragmentAbove;
        const uint32_t len = static_cast<uint32_t>(p.bytes.size());
        const uint32_t rest = len > normalCap ? len - normalCap : 0;
        // Rounds up. With 4000 bytes and a normal capacity of 3584, 416 remain, and 128-byte
        // fragments then need (416 + 127) / 128 = 4.
        fragsNeeded = fragSize ? (rest + fragSize - 1) / fragSize : 0;
        const uint64_t inFlight = pit.written - pit.released;
        // A packet needs a header entry, a normal buffer entry and one entry per fragment. One
        // slot of the entry ring stays free, so a ring of 8 holds at most 7 unreleased entries and
        // its write index cannot catch up with the oldest of them.
        if (bat.count == 0 || pit.count == 0 || (rest && (fragSize == 0 || frag.count == 0)) ||
            (batCache_.empty() && Distance(bat.rd, bat.wr, bat.count) < 1) ||
            Distance(frag.rd, frag.wr, frag.count) < fragsNeeded ||
            inFlight + 2 + fragsNeeded > pit.count - 1)
            return false;
        // Counts delivered packets from 0 and is not restarted by Reset; the numbered faults are
        // matched against it.
        number = static_cast<int64_t>(dlNumber_);
        cache = batCache_;
        lastBid = lastBid_;
    }
    // The engine reads BAT entries ahead, several at a time, and may use them in any order.
    if (cache.empty()) {
        const uint32_t take =
            std::min(std::max<uint32_t>(f.batPrefetch, 1), Distance(bat.rd, bat.wr, bat.count));
        // Pushed to the front and taken from the front, so a prefetch of 4 at index 0 is used as
        // 3, 2, 1, 0. The read index moves past all four at once.
        for (uint32_t i = 0; i < take; i++)
            cache.push_front((bat.rd + i) % bat.count);
        bat.rd = (bat.rd + take) % bat.count;
    }
    const uint32_t len = static_cast<uint32_t>(p.bytes.size());
    const uint32_t first = std::min(len, normalCap);
    std::vector<std::array<uint32_t, 4>> entries;
    auto seq = [&](bool gap) {
        if (gap)
            pit.seq = (pit.seq + 1) % kSeqCount;
        const uint32_t s = pit.seq;
        pit.seq = (pit.seq + 1) % kSeqCount;
        return s;
    };
    entries.push_back(
        {1u | (uint32_t(p.checksum & 3) << 2) | ((p.channel & 0xFF) << 16) | (p.drop ? kBusy : 0), 0, 0,
         seq(number == f.seqGapAt)});
    // A faulty engine may take the entry at its read index, one it has not read, and leave the one it had.
    const bool ahead = number == f.bidAheadAt;
    const uint32_t bid = ahead ? bat.rd : cache.front();
    if (!ahead)
        cache.pop_front();
    uint32_t ent[2];
    if (!bus_.read(bat.base + 8ull * bid, ent, 8))
        return false;
    uint64_t phys = ent[0] | (uint64_t(ent[1]) << 32);
    // The payload goes out before the entries that point to it, so a host that sees an entry finds
    // its data in place.
    if (first && !bus_.write(phys + offset, p.bytes.data(), first))
        return false;
    uint32_t sentBid = bid;
    if (number == f.invalidBidAt)
        sentBid = bat.count + 5;
    else if (number == f.duplicateBidAt)
        sentBid = lastBid;
    const uint64_t at = phys + offset;
    const bool more = (fragsNeeded && number != f.lastBeforeFragsAt) || number == f.normalMoreAt;
    const uint32_t sentLen = number == f.normalOverrunAt ? normalCap + offset + 64 : first;
    // Bit 1 says more entries follow, and the length fills the upper half. The buffer index is
    // split: its low 13 bits go here and the next three into bits 8 to 10 of the last word. Index
    // 8195 is stored as 3 here and 1 there.
    entries.push_back({(more ? 2u : 0u) | ((sentBid & 0x1FFF) << 3) | (sentLen << 16), uint32_t(at),
                       uint32_t(at >> 32), 0});
    entries.back()[3] = seq(false) | (((sentBid >> 13) & 7) << 8);
    uint32_t done = first;
    uint32_t fr = frag.rd;
    for (uint32_t i = 0; i < fragsNeeded; i++) {
        const uint32_t piece = std::min(fragSize, len - done);
        if (!bus_.read(frag.base + 8ull * fr, ent, 8))
            return false;
        const uint64_t fphys = ent[0] | (uint64_t(ent[1]) << 32);
        if (!bus_.write(fphys, p.bytes.data() + done, piece))
            return false;
        const uint32_t fbid = number == f.invalidFragBidAt ? frag.count + 3 : fr;
        const uint32_t flen = number == f.fragOverrunAt ? fragSize + 72 : piece;
        // Bit 2 marks a fragment buffer, and bit 1 is set on each fragment but the last.
        entries.push_back({(i + 1 < fragsNeeded ? 2u : 0u) | 4u | ((fbid & 0x1FFF) << 3) | (flen << 16),
                           uint32_t(fphys), uint32_t(fphys >> 32), 0});
        entries.back()[3] = seq(false) | (((fbid >> 13) & 7) << 8);
        done += piece;
        fr = (fr + 1) % frag.count;
    }
    const uint32_t start = pit.wr;
    const uint32_t w = (start + static_cast<uint32_t>(entries.size())) % pit.count;
    auto writeEntries = [&] {
        uint32_t at = start;
        for (const auto& e : entries) {
            const uint64_t ea = pit.base + 16ull * at;
            // The last word, which holds the sequence number, is written with release ordering
            // after the other three, so a reader that acquires a new number also sees the rest of
            // the entry.
            if (!bus_.write(ea, e.data(), 12) || !bus_.writeRelease32(ea + 12, e[3]))
                return false;
            at = (at + 1) % pit.count;
        }
        return true;
    };
    const bool early = number == f.pitWriteEarlyAt;
    if (!early && !writeEntries())
        return false;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Reset has emptied dl_ and the rings, so committing would pop a packet that is gone and
        // restore stale indices.
        if (epoch != epoch_)
            return false;
        const unsigned q = p.queue & 1;
        // Only the engine's own positions are stored back; write indices and release counts may
        // have moved meanwhile through driver commands. New packets join at the back, so the head
        // is still the one delivered.
        bat_.rd = bat.rd;
        batCache_ = std::move(cache);
        lastBid_ = bid;
        frag_.rd = fr;
        pit_[q].wr = w;
        pit_[q].written += entries.size();
        pit_[q].seq = pit.seq;
        dl_.pop_front();
        dlNumber_++;
        dlStatus_ |= 0x2000u << q;
        stats_.dlPackets++;
        stats_.dlPerQueue[q]++;
        stats_.dlBytes += len;
    }
    if (early) {
        // The host may walk the published index before the entries land: it sees what the ring held.
        bus_.linesChanged();
        SleepFor(5000); // 500 us
        {
            std::lock_guard<std::mutex> g(mu_);
            // The ring was dropped by a reset during the sleep, so the late entries must not be
            // written to its old address.
            if (epoch != epoch_)
                return true;
        }
        writeEntries();
    }
    if (const Tap tap = TapNow())
        tap(true, p.channel, p.bytes);
    dlDone_.fetch_add(1);
    return true;
}

// Returns the registers and rings to their initial state and discards packets waiting for
// delivery. Raising epoch_ makes a ServeUl or ServeDl running unlocked drop its results. Channel
// modes, receive queues, streams, faults, statistics and the log survive.
void Dpmaif::Reset() {
    std::lock_guard<std::mutex> g(mu_);
    epoch_++;
    regs_.clear();
    ulMask_ = 0xFFFFFFFF;
    dlMask_ = 0;
    ulStatus_ = dlStatus_ = 0;
    dlEnabled_ = false;
    bat_ = frag_ = Ring{};
    pit_ = {};
    ul_ = {};
    dl_.clear();
    batCache_.clear();
    lastBid_ = 0;
    Kick();
}

void Dpmaif::SetMode(unsigned channel, Mode mode) {
    std::lock_guard<std::mutex> g(mu_);
    modes_[channel & 0xFF] = mode;
}

void Dpmaif::SetRxQueue(unsigned channel, unsigned queue) {
    std::lock_guard<std::mutex> g(mu_);
    rxQueues_[channel & 0xFF] = static_cast<uint8_t>(queue & 1);
}

// The packet's own queue field selects the receive ring here; the mapping from SetRxQueue is not
// consulted.
void Dpmaif::Deliver(Packet packet) {
    std::lock_guard<std::mutex> g(mu_);
    dl_.push_back(std::move(packet));
    Kick();
}

void Dpmaif::Originate(unsigned channel, uint64_t count, uint64_t perSecond, std::vector<uint32_t> sizes) {
    std::lock_guard<std::mutex> g(mu_);
    // A rate of 0 means as fast as possible, one tick apart, and rates above the tick rate are
    // held to one tick as well.
    const Ticks interval =
        perSecond ? std::max<Ticks>(1, kTicksPerSecond / static_cast<Ticks>(perSecond)) : 1;
    origins_.push_back(Origin{channel, count, interval, Now(), std::move(sizes)});
    nextOrigin_.store(Now());
    Kick();
}

void Dpmaif::Capture(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    capture_ = on;
}

void Dpmaif::SetTap(Tap tap) {
    std::lock_guard<std::mutex> g(mu_);
    tap_ = std::move(tap);
}

// Hands out a copy so the tap runs without mu_ and may call back into this object. A tap just
// replaced by SetTap can therefore still be called for packets in progress.
Dpmaif::Tap Dpmaif::TapNow() {
    std::lock_guard<std::mutex> g(mu_);
    return tap_;
}

// Returns a copy and keeps the stored packets, as does switching capture off.
std::vector<Dpmaif::Packet> Dpmaif::Captured() {
    std::lock_guard<std::mutex> g(mu_);
    return captured_;
}

// The number is a running total since construction, which Reset does not restart, so callers wait
// for the earlier count plus what they expect.
bool Dpmaif::WaitUl(uint64_t packets, Ticks deadline) {
    auto lk = Lock();
    return Wait(
        lk, [&] { return ulDone_.load() >= packets; }, deadline);
}

bool Dpmaif::WaitDl(uint64_t packets, Ticks deadline) {
    auto lk = Lock();
    return Wait(
        lk, [&] { return dlDone_.load() >= packets; }, deadline);
}

void Dpmaif::SetFaults(const Faults& faults) {
    {
        std::lock_guard<std::mutex> g(mu_);
        faults_ = faults;
    }
    // Lifting a stall frees work that is already queued but has no doorbell left to announce it.
    Kick();
}

// Sets status bits without any packet behind them; whether a line rises still depends on the
// masks.
void Dpmaif::RaiseStatus(uint32_t ulBits, uint32_t dlBits) {
    {
        std::lock_guard<std::mutex> g(mu_);
        ulStatus_ |= ulBits;
        dlStatus_ |= dlBits;
    }
    bus_.linesChanged();
}

Dpmaif::Stats Dpmaif::Statistics() {
    std::lock_guard<std::mutex> g(mu_);
    Stats s = stats_;
    s.dlWaiting = dl_.size();
    return s;
}

std::vector<Dpmaif::RegWrite> Dpmaif::Log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

void Dpmaif::ClearLog() {
    std::lock_guard<std::mutex> g(mu_);
    log_.clear();
}

// Reads and writes both count, including writes beyond the log limit, and ClearLog leaves the
// total alone.
uint64_t Dpmaif::Accesses() {
    std::lock_guard<std::mutex> g(mu_);
    return accesses_;
}

} // namespace model::modem
