// Fuzz target: the DPMAIF data path of a READY machine with session 0 connected: packets the modem's engine
// writes into the host's receive buffers with their PIT entries (channel, drop bit, queue, checksum bits; a
// payload offset and fragments, as the engine's faults make them), the IP headers the host reads from them,
// and packets the OS sends, whose DRBs the engine reads back. An input is a sequence of records (see
// ForEachRecord): bits 0-1 of the selector pick the kind (0: a received packet, its first two bytes the
// channel and the PIT flags; 1: a packet the OS sends; 2: the engine's faults until the input ends, from the
// first bytes; 3: a turn of the OS's rings).
#include <cstring>

#include "fuzz_machine.h"
#include "modem/dpmaif.h"

namespace {

using model::modem::Dpmaif;
using tarvex::fuzz::M;

uint16_t Word(const std::vector<uint8_t>& b, size_t at) {
    return at + 1 < b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

// The faults a record asks for until the input ends. Buffer ids past the BATs, a skipped sequence number, a
// payload that starts inside the channel word in front of it or runs past its buffer, a fragment past its
// buffer assert the receive queue, which stays stopped until the modem is reset; a packet split over more
// fragments than it may take is refused with a dump of the whole data path. They are left to the data path's
// tests: they would stop the machine, or slow it to a crawl, for every later input.
constexpr uint32_t kChannelWord = 4;
// The host's fragment buffers and how many of them one packet takes at most.
constexpr uint32_t kFragmentSize = 128, kMaxFragments = 17;

// The largest packet either way: what the OS may send (the driver's declared maximum), and the network's
// datagrams are no bigger.
size_t MaxPacket() {
    static const size_t max = model::netadapter::DeclaredOf(M().Adapter()).tx.MaximumTotalSize;
    return max;
}

Dpmaif::Faults FaultsFor(const std::vector<uint8_t>& b) {
    Dpmaif::Faults f;
    const uint8_t which = b.empty() ? 0 : b[0];
    if (which & 1)
        f.payloadOffset = kChannelWord + (b.size() > 1 ? b[1] : 0);
    if (which & 2) // low enough to split the largest packet over every fragment it may take, no lower
        f.fragmentAbove = static_cast<uint32_t>(MaxPacket()) - kMaxFragments * kFragmentSize + Word(b, 3);
    if (which & 4)
        f.drbReadAhead = b.size() > 5 ? b[5] % 8 : 1;
    return f;
}

// The OS's turn: what it sent goes back to it, the receive ring is given buffers, what came in is taken.
void Turn(model::netadapter::Datapath& net) {
    net.AdvanceTx();
    if (net.RxGiven() < 128)
        net.PostRx(128);
    net.AdvanceRx();
    net.TakeReceived();
}

// The data path must still carry the network's traffic to the host after an input: a datagram the network
// sends on session 0's channel into each receive queue, with every fault cleared, reaches the OS's stack
// within a few turns (the host may still be working through what the input queued), and nothing is left
// queued in the engine. A receive path that stopped for good is a finding: the inputs that follow it would
// test nothing.
constexpr uint16_t kProbeSize = 77;
#ifdef TARVEX_LIBFUZZER
constexpr uint64_t kAliveEvery = 16;
#else
constexpr uint64_t kAliveEvery = 1; // a corpus replayed as a test checks after each input
#endif

// An IPv4 UDP datagram of kProbeSize bytes whose identification is `id`.
std::vector<uint8_t> Probe(uint16_t id) {
    std::vector<uint8_t> d(kProbeSize, 0);
    const uint8_t h[20] = {
        0x45, 0, 0, kProbeSize, uint8_t(id >> 8), uint8_t(id), 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(d.data(), h, sizeof h);
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof h; i += 2)
        sum += d[i] << 8 | d[i + 1];
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = ~(sum + (sum >> 16)) & 0xFFFF;
    d[10] = static_cast<uint8_t>(sum >> 8);
    d[11] = static_cast<uint8_t>(sum);
    const uint16_t udp = kProbeSize - 20;
    d[20] = 0x9C, d[21] = 0x40, d[22] = 0x9C, d[23] = 0x41;
    d[24] = static_cast<uint8_t>(udp >> 8), d[25] = static_cast<uint8_t>(udp);
    return d;
}

void CheckAlive(Dpmaif& engine, model::netadapter::Datapath& net) {
    constexpr uint16_t kProbeId = 0x7EA0;
    for (unsigned q : {0u, 1u})
        engine.Deliver({0, Probe(static_cast<uint16_t>(kProbeId + q)), false, q});
    bool seen[2] = {false, false};
    for (int turn = 0; turn < 32; turn++) {
        M().Settle();
        net.AdvanceTx();
        if (net.RxGiven() < 128)
            net.PostRx(128);
        net.AdvanceRx();
        for (const auto& p : net.TakeReceived()) {
            const std::vector<uint8_t>& b = p.bytes;
            if (b.size() != kProbeSize)
                continue;
            const unsigned id = b[4] << 8 | b[5];
            if (id - kProbeId < 2)
                seen[id - kProbeId] = true;
        }
        if (seen[0] && seen[1] && engine.Statistics().dlWaiting == 0)
            return;
    }
    const auto s = engine.Statistics();
    std::fprintf(stderr, "dpmaif: queue 0 %s, queue 1 %s; %llu packets written, %llu waiting\n",
                 seen[0] ? "delivered" : "stopped", seen[1] ? "delivered" : "stopped",
                 (unsigned long long)s.dlPackets, (unsigned long long)s.dlWaiting);
    tarvex::fuzz::Fail("the network's datagram did not reach the host");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& m = M();
    Dpmaif& engine = m.Modem().DataPath();
    static const bool echo = [&] {
        engine.SetMode(0, Dpmaif::Mode::Echo); // what the OS sends comes back through the receive path
        return true;
    }();
    (void)echo;
    auto& net = m.Net();
    tarvex::fuzz::ForEachRecord(data, size, 16, [&](uint8_t selector, std::vector<uint8_t>& bytes) {
        switch (selector & 3) {
        case 0: {
            Dpmaif::Packet p;
            p.channel = bytes.empty() ? 0 : bytes[0];
            const uint8_t flags = bytes.size() > 1 ? bytes[1] : 0;
            p.drop = flags & 1;
            p.queue = (flags >> 1) & 1;
            p.checksum = static_cast<uint8_t>((flags >> 2) & 3);
            p.bytes.assign(bytes.begin() + std::min<size_t>(2, bytes.size()), bytes.end());
            if (p.bytes.size() > MaxPacket())
                p.bytes.resize(MaxPacket());
            engine.Deliver(std::move(p));
            break;
        }
        case 1:
            if (bytes.size() > MaxPacket())
                bytes.resize(MaxPacket());
            net.Send({bytes});
            break;
        case 2:
            engine.SetFaults(FaultsFor(bytes));
            break;
        case 3:
            Turn(net);
            break;
        }
    });
    m.Settle();
    Turn(net);
    engine.SetFaults({});
    static uint64_t inputs = 0;
    if (++inputs % kAliveEvery == 0)
        CheckAlive(engine, net);
    return 0;
}
