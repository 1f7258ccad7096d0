// The data-path engine against the modelled DPMAIF: the start sequence as the device sees it, the interrupt
// decode, packets both ways through the rings, the buffer rings' batching, faults and the lifecycle.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "dpmaif_fixture.h"
#include "kernel/kernel_model.h"
#include "wpp/recorder.h"

using model::modem::Dpmaif;
using RegWrite = Dpmaif::RegWrite;

namespace tarvex::test {
namespace {

constexpr uint32_t kAny = 0xA5A5A5A5; // a ring address the host chose

struct Expected {
    uint32_t address;
    uint32_t value;
};

// The start sequence at md state 2, write by write, with the model's registers at their reset values.
std::vector<Expected> GoldenStart() {
    std::vector<Expected> g = {
        {0x10001140, 0x40},       {0x10001150, 4},          {0x10001144, 0x40},
        {0x10001154, 4},          {0x1022D494, 1},          {0x1022DC0C, 0x40000000},
        {0x1022D468, 0x7F},       {0x1022D400, 0xFFFFFFFF}, {0x10014084, 0x000F000F},
        {0x10014088, 0xFFF0FFF0}, {0x1022D450, 0xFFFFFFFF}, {0x10014098, 0xFFFFF0FF},
        {0x1022D460, 0xFFFFFFFF}, {0x1001409C, 1},          {0x1001408C, 0x03000000},
        {0x1022D6F4, 0xFFFF},     {0x1022D0AC, 0x55},       {0x1022D10C, 0x00400000},
        {0x1022DC0C, 0x40002000}, {0x1022DC38, 0x8D3},      {0x1022DC20, 0x32FFFF},
        {0x10014428, 0},          {0x1022DC24, 100},        {0x1022DC28, 0x64},
        {0x1022DC28, 0x00640064}, {0x1022DC2C, 0x64},       {0x1022DC2C, 0x00640064},
        {0x1022DC30, 0x64},       {0x1022DC30, 0x00640064}, {0x1022DC34, 0x64},
        {0x1022DC34, 0x00640064}, {0x10014434, 10},         {0x1022DC00, 0x400},
        {0x1022DC08, 0x1C00},     {0x1022DC10, 0x100},      {0x1022DC08, 0x1C40},
        {0x1022DC00, 0x10400},    {0x1022DC0C, 0x40802000}, {0x1022DC40, 0xFB},
        {0x1022DC04, 3080},       {0x1022DC08, 0x7C001C40}, {0x1022DC0C, 0x40BE2000},
        {0x1022DC10, 0x103},      {0x1022DC10, 0x10000103}, {0x1022D108, kAny},
        {0x1022D150, kAny},       {0x1022D10C, 0x004012CE}, {0x1022D10C, 0x004112CE},
        {0x1022D100, 0x80010001}, {0x1022D108, kAny},       {0x1022D150, kAny},
        {0x1022D10C, 0x00412000}, {0x1022D10C, 0x00402000}, {0x1022D100, 0x80000001},
    };
    for (uint32_t q = 0; q < 2; q++) {
        const std::vector<Expected> pit = {
            {0x1022D914, kAny}, {0x1022D924, kAny},     {0x1022D918, 16384},
            {0x1022D91C, 0},    {0x1022D920, 0},        {0x1022D928, 0},
            {0x1022D92C, 0},    {0x1022D920, 1u << 20}, {0x1022D900, 0x80000001 + (q << 16)}};
        g.insert(g.end(), pit.begin(), pit.end());
    }
    g.push_back({0x1022D10C, 0x00412000});
    g.push_back({0x1022D100, 0x80000000});
    g.push_back({0x1022DC0C, 0xC0BE2000});
    uint32_t ctrl = 0;
    for (uint32_t q = 0; q < 5; q++) {
        g.push_back({0x1022DD14 + 16 * q, 6144 * 4});
        g.push_back({0x1022DD10 + 16 * q, kAny});
        g.push_back({0x1022DD18 + 16 * q, kAny});
        ctrl |= 1u << q;
        g.push_back({0x1001401C, ctrl});
        ctrl |= 1u << (q + 8);
        g.push_back({0x1001401C, ctrl});
    }
    const std::vector<Expected> tail = {
        {0x1022D490, 1},          {0x10014000, 1},          {0x10014400, 1},         {0x1022D104, 0x80001FFF},
        {0x1022D104, 0x800112CD}, {0x1022D400, 0xFFFFFFFF}, {0x1022D450, 0xFFFFFFFF}};
    g.insert(g.end(), tail.begin(), tail.end());
    return g;
}

class DpmaifTest : public DpmaifFixture {
protected:
    void wr_mask(uint8_t line) {
        ASSERT_EQ(line == 0 ? drv_dpmaif_mask_dlq0_int(&ctx_->hw) : drv_dpmaif_mask_dlq1_int(&ctx_->hw), 0);
    }
};

TEST_F(DpmaifTest, StartSequenceMatchesTheGoldenRegisterLog) {
    Engine().ClearLog();
    ASSERT_EQ(dpmaif_md_state_notify(0, ctx_, 2), 0);
    const auto log = Engine().Log();
    const auto golden = GoldenStart();
    ASSERT_EQ(log.size(), golden.size());
    for (size_t i = 0; i < golden.size(); i++) {
        SCOPED_TRACE(testing::Message() << "write " << i << " to 0x" << std::hex << golden[i].address);
        EXPECT_EQ(log[i].address, golden[i].address);
        if (golden[i].value != kAny) {
            EXPECT_EQ(log[i].value, golden[i].value);
        }
    }
    // A second md state 2 changes nothing.
    Engine().ClearLog();
    EXPECT_EQ(dpmaif_md_state_notify(0, ctx_, 2), -1);
    EXPECT_TRUE(Engine().Log().empty());
    EXPECT_EQ(ctx_->bat.wr_idx, 8191);
    EXPECT_EQ(ctx_->frag.wr_idx, 4813);
}

TEST_F(DpmaifTest, OneIpv4PacketEachWayArrivesIntact) {
    Start();
    Engine().Capture(true);
    const auto up = Ipv4(100, 7);
    ASSERT_EQ(Send(0, {TxPacket(3, up)}), 0);
    ASSERT_TRUE(Engine().WaitUl(1, model::Now() + kSecond));
    ASSERT_TRUE(WaitCompleted(1));
    auto sent = Engine().Captured();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, 3u);
    EXPECT_EQ(sent[0].bytes, up);

    const auto down = Ipv4(1400, 9);
    Engine().Deliver({1, down});
    ASSERT_TRUE(WaitReceived(1));
    auto rx = Received();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].session, 1u);
    EXPECT_EQ(rx[0].bytes, down);
}

// What the modem's network originates is IPv4 UDP from 10.0.0.1 to 10.0.0.2, its header checksum right and
// its payload counting from the datagram's number: the host takes it as IPv4.
TEST_F(DpmaifTest, OriginatedTrafficIsIpv4Udp) {
    Start();
    Engine().Originate(0, 2, 0, {1500, 64});
    ASSERT_TRUE(WaitReceived(2));
    const auto rx = Received();
    ASSERT_EQ(rx.size(), 2u);
    for (uint32_t n = 0; n < 2; n++) {
        const std::vector<uint8_t>& p = rx[n].bytes;
        const size_t size = n == 0 ? 1500 : 64;
        ASSERT_EQ(p.size(), size);
        EXPECT_EQ(p[0], 0x45);
        EXPECT_EQ(p[2] << 8 | p[3], static_cast<int>(size));
        EXPECT_EQ(p[9], 17);
        uint32_t sum = 0;
        for (size_t i = 0; i < 20; i += 2)
            sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        EXPECT_EQ(sum, 0xFFFFu) << "header checksum";
        EXPECT_EQ((std::vector<uint8_t>(p.begin() + 12, p.begin() + 20)),
                  (std::vector<uint8_t>{10, 0, 0, 1, 10, 0, 0, 2}));
        EXPECT_EQ(p[24] << 8 | p[25], static_cast<int>(size - 20)) << "UDP length";
        for (size_t i = 28; i < size; i++)
            ASSERT_EQ(p[i], static_cast<uint8_t>(n + i)) << i;
        EXPECT_EQ(rx[n].protocol, 0x0008) << "taken as IPv4";
    }
}

TEST_F(DpmaifTest, IcmpEchoIsAnsweredWithAnEchoReply) {
    Start();
    Engine().SetMode(0, Dpmaif::Mode::IcmpReply);
    auto ping = Ipv4(64, 1, 1);
    ping[20] = 8; // echo request
    ASSERT_EQ(Send(1, {TxPacket(0, ping)}), 0);
    ASSERT_TRUE(WaitReceived(1));
    const auto reply = Received()[0].bytes;
    ASSERT_EQ(reply.size(), ping.size());
    EXPECT_EQ(reply[20], 0);
    EXPECT_TRUE(std::equal(reply.begin() + 12, reply.begin() + 16, ping.begin() + 16));
    EXPECT_TRUE(std::equal(reply.begin() + 28, reply.end(), ping.begin() + 28));
}

TEST_F(DpmaifTest, ChainsByChannelLeaveInOrder) {
    Start();
    // Held back until all five are written, so that one walk sees them.
    dpmaif_disable_irq(ctx_);
    for (int i = 0; i < 5; i++)
        Engine().Deliver({static_cast<unsigned>(i < 3 ? 0 : 1), Ipv4(80, static_cast<uint8_t>(i))});
    ASSERT_TRUE(Engine().WaitDl(5, model::Now() + kSecond));
    dpmaif_enable_irq(ctx_);
    ASSERT_TRUE(WaitReceived(5));
    // One chain per channel, each handed up whole.
    EXPECT_EQ(model::wpp::CountMatching("qd: 3 packets, 0 to the pool"), 1u);
    EXPECT_EQ(model::wpp::CountMatching("qd: 2 packets, 0 to the pool"), 1u);
    const auto s0 = ReceivedOn(0);
    const auto s1 = ReceivedOn(1);
    ASSERT_EQ(s0.size(), 3u);
    ASSERT_EQ(s1.size(), 2u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ((i < 3 ? s0[i] : s1[i - 3]), Ipv4(80, static_cast<uint8_t>(i)));
}

TEST_F(DpmaifTest, FragmentsAreAssembledAndNeverReappear) {
    Dpmaif::Faults f;
    f.fragmentAbove = 200;
    Engine().SetFaults(f);
    Start();
    const auto big = Ipv4(200 + 3 * 128 + 50, 3);
    Engine().Deliver({0, big});
    // The packet comes up whole, its first 200 bytes in the buffer and the rest in four fragments; the
    // receive queue lends only a packet that lies in one buffer, so it goes back to its pool there.
    ASSERT_TRUE(Eventually(
        [&] { return ReceivedPackets() == 0 && model::wpp::Contains("len 634 data_len 434 room"); },
        kSecond));
    // Once the pool has turned over, the buffer that carried the fragments is used again: the packets built
    // on it carry none of them.
    size_t total = 0;
    for (int batch = 0; batch < 90; batch++) {
        for (int i = 0; i < 100; i++)
            Engine().Deliver({0, Ipv4(100, static_cast<uint8_t>(i))});
        total += 100;
        ASSERT_TRUE(WaitReceived(total, 5 * kSecond));
    }
    size_t seen = 0;
    for (const auto& p : Received())
        ASSERT_EQ(p.bytes.size(), 100u) << "packet " << seen++;
}

TEST_F(DpmaifTest, DropBitDiscardsOnlyItsPacket) {
    Start();
    Engine().Deliver({0, Ipv4(60, 1), true});
    Engine().Deliver({0, Ipv4(60, 2)});
    ASSERT_TRUE(WaitReceived(1));
    model::SleepFor(10 * kMs);
    ASSERT_EQ(ReceivedPackets(), 1u);
    EXPECT_EQ(Received()[0].bytes, Ipv4(60, 2));
}

TEST_F(DpmaifTest, SequenceWrapsFrom250ToZero) {
    Start();
    // 130 packets take 260 PIT entries: the sequence runs through 250 and on from 0.
    for (int i = 0; i < 130; i++)
        Engine().Deliver({0, Ipv4(64, static_cast<uint8_t>(i))});
    ASSERT_TRUE(WaitReceived(130, 5 * kSecond));
    EXPECT_EQ(ctx_->rxq[0].seq_fail_count, 0u);
    EXPECT_EQ(ctx_->rxq[0].expected_seq, 260u % 251u);
}

size_t CountWrites(const std::vector<RegWrite>& log, uint32_t address, std::optional<uint32_t> value = {}) {
    size_t n = 0;
    for (const auto& w : log)
        n += w.address == address && (!value || w.value == *value);
    return n;
}

struct DecodeCase {
    const char* name;
    uint8_t line;
    bool maskDone; // the queue's done interrupt masked before the status arrives
    uint32_t ul;
    uint32_t dl;
    std::vector<std::pair<uint32_t, uint32_t>> events;
    std::vector<RegWrite> writes; // in order, after the read-back of 0x1022D460
};

TEST_F(DpmaifTest, InterruptStatusDecodesAsTheTableSays) {
    Start();
    dpmaif_disable_irq(ctx_); // the decode runs here, not in the interrupt path
    const DecodeCase cases[] = {
        {"RX queue 0 done", 0, false, 0, 0x2000, {{17, 1}}, {{0x10014098, 0x100}, {0x1022D450, 0x2004}}},
        {"RX queue 0 done while masked", 0, true, 0, 0x2000, {}, {}},
        {"UL done of TX queues 0 and 1",
         0,
         false,
         0x3,
         0,
         {{1, 3}},
         {{0x10014088, 1}, {0x10014088, 2}, {0x1022D400, 3}}},
        {"UL bits 16 and 17, unmasked at init", 0, false, 0x30000, 0, {{4, 6}}, {{0x1022D400, 0x30000}}},
        {"line of RX queue 0", 0, false, 0, 0x100, {{14, 1}}, {{0x10014098, 0x400}, {0x1022D450, 0x104}}},
        {"RX queue 1 done", 1, false, 0, 0x4000, {{18, 2}}, {{0x10014098, 0x200}, {0x1022D450, 0x4004}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drv_dpmaif_unmask_dlq_int(&ctx_->hw, c.line);
        drv_dpmaif_unmask_ul_queue_int(&ctx_->hw, 0);
        drv_dpmaif_unmask_ul_queue_int(&ctx_->hw, 1);
        if (c.maskDone)
            wr_mask(c.line);
        Engine().RaiseStatus(c.ul, c.dl);
        const size_t from = Engine().Log().size();
        drv_dpmaif_int_events ev{};
        const int n = drv_dpmaif_hw_get_interrupt_status(&ctx_->hw, &ev, c.line);
        ASSERT_EQ(n, static_cast<int>(c.events.size()));
        for (size_t i = 0; i < c.events.size(); i++) {
            EXPECT_EQ(ev.type[i], c.events[i].first);
            EXPECT_EQ(ev.value[i], c.events[i].second);
        }
        auto w = WritesSince(from);
        ASSERT_GE(w.size(), 1u);
        EXPECT_EQ(w[0].address, 0x1022D460u); // read back and written unchanged
        w.erase(w.begin());
        EXPECT_EQ(w, c.writes);
        drv_dpmaif_clear_dl_int_status(&ctx_->hw);
        drv_dpmaif_clear_ul_int_status(&ctx_->hw);
    }
}

TEST_F(DpmaifTest, HundredthMaskedDoneDumpsEveryRegisterRange) {
    Start();
    dpmaif_disable_irq(ctx_);
    ASSERT_EQ(drv_dpmaif_mask_dlq0_int(&ctx_->hw), 0);
    drv_dpmaif_int_events ev{};
    for (int i = 0; i < 99; i++) {
        Engine().RaiseStatus(0, 0x2000);
        EXPECT_EQ(drv_dpmaif_hw_get_interrupt_status(&ctx_->hw, &ev, 0), 0);
    }
    EXPECT_FALSE(model::wpp::Contains("range 0x1022e000 length 2320"));
    EXPECT_EQ(ctx_->hw.masked_done[0], 99);
    EXPECT_EQ(drv_dpmaif_hw_get_interrupt_status(&ctx_->hw, &ev, 0), 0);
    EXPECT_EQ(model::wpp::CountMatching("range 0x1022e000 length 2320"), 1u);
}

TEST_F(DpmaifTest, RegisterRangeDumpOfTwoWordTail) {
    Start();
    model::wpp::Clear();
    drv_dpmaif_dump_reg_range(ctx_->hw.reg_base, 0x10014400, 116);
    EXPECT_EQ(model::wpp::CountMatching("HW-DPMAIF: drv_dpmaif_dump_reg_range: 0x00"), 8u);
    EXPECT_TRUE(model::wpp::Contains("0x0070: 00000000 00000000"));
}

TEST_F(DpmaifTest, BatReloadsInThirtiesAndPitReleasesInSixties) {
    Start();
    const size_t from = Engine().Log().size();
    for (int i = 0; i < 29; i++)
        Engine().Deliver({0, Ipv4(64, static_cast<uint8_t>(i))});
    ASSERT_TRUE(WaitReceived(29));
    model::SleepFor(20 * kMs);
    auto w = WritesSince(from);
    EXPECT_EQ(CountWrites(w, 0x1022D104), 0u) << "29 consumed buffers announce nothing";
    EXPECT_EQ(CountWrites(w, 0x1022D910), 0u) << "58 walked entries release nothing";
    Engine().Deliver({0, Ipv4(64, 29)});
    ASSERT_TRUE(WaitReceived(30));
    model::SleepFor(20 * kMs);
    w = WritesSince(from);
    EXPECT_EQ(CountWrites(w, 0x1022D104, 0x80000000u | 30), 1u);
    EXPECT_EQ(CountWrites(w, 0x1022D104), 1u);
    EXPECT_EQ(CountWrites(w, 0x1022D910, 0x80000000u | 60), 1u);
    EXPECT_EQ(ctx_->bat.wr_idx, (8191 + 30) % 8192);
    EXPECT_EQ(ctx_->bat.rel_idx, 30);
}

// While the OS keeps the received buffers, the pool runs dry during a refill: what it still had goes into the
// ring, every other entry gets a new buffer with a miss counted for it, and the ring is full again. The kept
// buffers go back to the pool, and the next refills take them without a miss.
TEST_F(DpmaifTest, RefillThatEmptiesThePoolAllocatesTheRestWithAMissEach) {
    Start();
    HoldReceived(true);
    const u32 pooled = ctx_->pool.count;
    const dpmaif_bat_ring& ring = ctx_->bat;
    const auto full = [&] { return dpmaif_ring_free(ring.wr_idx, ring.rel_idx, ring.count) == 0; };
    for (int i = 0; i < 120; i++)
        Engine().Deliver({0, Ipv4(64, static_cast<uint8_t>(i))});
    ASSERT_TRUE(WaitReceived(120));
    ASSERT_TRUE(Eventually(
        [&] { return ring.rel_idx >= 90 && full() && ctx_->pool.miss_count == ring.rel_idx - pooled; },
        kSecond))
        << "released " << ring.rel_idx << ", misses " << ctx_->pool.miss_count << ", pooled at first "
        << pooled;
    EXPECT_EQ(ctx_->pool.count, 0u);
    EXPECT_EQ(model::wpp::CountMatching("pool emptied"), pooled != 0 ? 1u : 0u);
    const u32 released = ring.rel_idx;
    const u32 misses = ctx_->pool.miss_count;
    ReleaseHeld();
    EXPECT_EQ(ctx_->pool.count, 120u);
    for (int i = 0; i < 60; i++)
        Engine().Deliver({0, Ipv4(64, static_cast<uint8_t>(i))});
    ASSERT_TRUE(WaitReceived(180));
    EXPECT_TRUE(Eventually([&] { return ring.rel_idx >= released + 30 && full(); }, kSecond));
    EXPECT_EQ(ctx_->pool.miss_count, misses)
        << "released " << ring.rel_idx - released << ", pool " << ctx_->pool.count << ", wr " << ring.wr_idx;
}

TEST_F(DpmaifTest, DrbLayoutAndDoorbellWordsForRunsOfOneThreeAndFive) {
    Start();
    Engine().Capture(true);
    size_t done = 0;
    for (uint32_t n : {1u, 3u, 5u}) {
        SCOPED_TRACE(n);
        const size_t from = Engine().Log().size();
        const u16 first = WrIdx(0);
        std::vector<sk_buff*> run;
        for (uint32_t i = 0; i < n; i++)
            run.push_back(TxPacket(4, Ipv4(100 + i, static_cast<uint8_t>(i))));
        std::vector<u64> phys;
        for (auto* p : run)
            phys.push_back(static_cast<u64>(MmGetPhysicalAddress(p->data + 16).QuadPart));
        ASSERT_EQ(Send(0, run), 0);
        done += n;
        ASSERT_TRUE(WaitCompleted(done));
        const auto w = WritesSince(from);
        EXPECT_EQ(CountWrites(w, 0x1022D0B0), 1u);
        EXPECT_EQ(CountWrites(w, 0x1022D0B0, 0x80000000u | (8 * n)), 1u);
        for (uint32_t i = 0; i < n; i++) {
            const dpmaif_drb_entry& m = ctx_->txq[0].drb[first + 2 * i];
            const dpmaif_drb_entry& d = ctx_->txq[0].drb[first + 2 * i + 1];
            const uint32_t len = 100 + i;
            EXPECT_EQ(m.dw0, 1u | 4u | (len << 16));
            EXPECT_EQ(m.dw1, (4u << 16) | (1u << 29));
            EXPECT_EQ(d.dw0, len << 16);
            EXPECT_EQ(d.dw1 | (u64(d.dw2) << 32), phys[i]);
        }
    }
    EXPECT_EQ(Engine().Captured().size(), 9u);
}

TEST_F(DpmaifTest, FullQueueRefusesTheNextRunAndRemovalCompletesTheQueued) {
    // Not started: the push thread leaves the runs queued.
    for (int i = 0; i < 3072; i++)
        ASSERT_EQ(Send(0, {TxPacket(0, Ipv4(40, 0))}), 0) << i;
    sk_buff* extra = TxPacket(0, Ipv4(40, 0));
    sk_buff* refused = nullptr;
    EXPECT_EQ(Send(0, {extra}, &refused), -16);
    EXPECT_EQ(refused, extra);
    dev_kfree_skb(extra, kTxTag);
    // Queues the push thread never serves refuse rather than hold a run forever.
    for (uint32_t q : {2u, 5u}) {
        sk_buff* p = TxPacket(0, Ipv4(40, 0));
        EXPECT_EQ(Send(q, {p}, &refused), -321);
        EXPECT_EQ(refused, p);
        dev_kfree_skb(p, kTxTag);
    }
    EXPECT_EQ(Completed(), 3u) << "only the refused packets, handed back by their sender";
    Remove();
    EXPECT_EQ(Completed(), 3u + 3072);
}

TEST_F(DpmaifTest, ForcedAssertionOnceThenNoReceiveWhileTransmitGoesOn) {
    Dpmaif::Faults f;
    f.invalidBidAt = 1;
    Engine().SetFaults(f);
    Start();
    Engine().Deliver({0, Ipv4(64, 0)});
    Engine().Deliver({0, Ipv4(64, 1)});
    ASSERT_TRUE(rig_->Modem().WaitDoorbell(8, 1, model::Now() + kSecond));
    ASSERT_TRUE(WaitReceived(1));
    model::SleepFor(20 * kMs);
    const size_t from = Engine().Log().size();
    for (int i = 0; i < 40; i++)
        Engine().Deliver({0, Ipv4(64, static_cast<uint8_t>(i))});
    ASSERT_EQ(Send(0, {TxPacket(0, Ipv4(64, 5))}), 0);
    ASSERT_TRUE(WaitCompleted(1));
    model::SleepFor(50 * kMs);
    EXPECT_EQ(ReceivedPackets(), 1u);
    EXPECT_EQ(rig_->Modem().DoorbellCount(8), 1u);
    const auto w = WritesSince(from);
    EXPECT_EQ(CountWrites(w, 0x10014094), 0u) << "no DL unmask";
    EXPECT_EQ(CountWrites(w, 0x1022D104), 0u) << "no BAT reload";
    EXPECT_EQ(CountWrites(w, 0x1022D0B0), 1u) << "the transmit doorbell still rings";
}

TEST_F(DpmaifTest, DeviceChosenOffsetsAndLengthsStayInsideTheirBuffers) {
    struct Case {
        const char* name;
        std::function<void(Dpmaif::Faults&)> fault;
        bool asserts;
    };
    const Case cases[] = {
        {"payload at offset 0 leaves no room for the channel word",
         [](Dpmaif::Faults& f) { f.payloadOffset = 0; }, true},
        {"fragment length past its buffer",
         [](Dpmaif::Faults& f) {
             f.fragmentAbove = 100;
             f.fragOverrunAt = 0;
         },
         false},
        {"fragment buffer id beyond its BAT",
         [](Dpmaif::Faults& f) {
             f.fragmentAbove = 100;
             f.invalidFragBidAt = 0;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetFaults(c.fault);
        Start();
        Engine().Deliver({0, Ipv4(300, 1)});
        Engine().Deliver({0, Ipv4(300, 2)});
        // The second packet, whole in its buffer and two fragments, is the only one handed up; the receive
        // queue lends only packets that lie in one buffer and gives it back to its pool.
        const char* const handedUp = "len 300 data_len 200 room";
        if (c.asserts) {
            EXPECT_TRUE(rig_->Modem().WaitDoorbell(8, 1, model::Now() + kSecond));
            model::SleepFor(20 * kMs);
            EXPECT_EQ(ReceivedPackets(), 0u);
            EXPECT_EQ(model::wpp::CountMatching(handedUp), 0u);
        } else {
            ASSERT_TRUE(Eventually([&] { return ReceivedPackets() == 0 && model::wpp::Contains(handedUp); },
                                   kSecond));
            model::SleepFor(20 * kMs);
            EXPECT_EQ(ReceivedPackets(), 0u);
            EXPECT_EQ(model::wpp::CountMatching(handedUp), 1u);
            // The bad packet was refused here, not handed up for the receive queue to drop.
            EXPECT_EQ(model::wpp::CountMatching("room"), 1u);
            EXPECT_EQ(rig_->Modem().DoorbellCount(8), 0u);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(DpmaifTest, SequenceGapStallsTheWalkUntilTheAssertion) {
    Dpmaif::Faults f;
    f.seqGapAt = 1;
    Engine().SetFaults(f);
    Start();
    Engine().Deliver({0, Ipv4(64, 0)});
    Engine().Deliver({0, Ipv4(64, 1)});
    ASSERT_TRUE(rig_->Modem().WaitDoorbell(8, 1, model::Now() + 10 * kSecond));
    EXPECT_EQ(ReceivedPackets(), 1u);
    EXPECT_EQ(rig_->Modem().DoorbellCount(8), 1u);
}

TEST_F(DpmaifTest, LinkDownAsksForWarmReset) {
    Start();
    Dpmaif::Faults f;
    f.linkDown = true;
    Engine().SetFaults(f);
    Engine().RaiseStatus(1, 0); // a UL done event, then the read position reads 0xFFFF
    EXPECT_TRUE(
        Eventually([&] { return ReadAcquire(&Ipc()->ModemState) == IPC_MODEM_STATE_WARM_RESET; }, kSecond));
    EXPECT_TRUE(model::wpp::Contains("link lost, warm reset"));
    WaitResetDone();
    EXPECT_EQ(rig_->Function().ResetCount(FunctionLevelDeviceReset), 1);
}

TEST_F(DpmaifTest, StalledDeviceAsksForWarmReset) {
    Start();
    Dpmaif::Faults f;
    f.ulStall = true;
    Engine().SetFaults(f);
    for (int i = 0; i < 14 && ReadAcquire(&Ipc()->ModemState) != IPC_MODEM_STATE_WARM_RESET; i++) {
        ASSERT_EQ(Send(0, {TxPacket(0, Ipv4(64, 0))}), 0);
        model::SleepFor(kSecond);
    }
    EXPECT_EQ(ReadAcquire(&Ipc()->ModemState), IPC_MODEM_STATE_WARM_RESET);
    EXPECT_TRUE(model::wpp::Contains("stalled"));
    WaitResetDone();
    EXPECT_EQ(rig_->Function().ResetCount(FunctionLevelDeviceReset), 1);
}

TEST_F(DpmaifTest, NeverClearingBusyBitStopsTheDoorbellsForGood) {
    Start();
    Dpmaif::Faults f;
    f.stuckBusy = {0x1022D0B0};
    Engine().SetFaults(f);
    ASSERT_EQ(Send(0, {TxPacket(0, Ipv4(64, 0))}), 0);
    EXPECT_TRUE(Eventually([&] { return ReadAcquire(&Ipc()->ModemState) == IPC_MODEM_STATE_WARM_RESET; },
                           5 * kSecond));
    Engine().SetFaults({});
    const size_t from = Engine().Log().size();
    ASSERT_EQ(Send(0, {TxPacket(0, Ipv4(64, 1))}), 0);
    model::SleepFor(100 * kMs);
    EXPECT_EQ(CountWrites(WritesSince(from), 0x1022D0B0), 0u);
    WaitResetDone();
}

// The same failure when the reset it asks for does not come (the bus refuses it): the push thread alone keeps
// the device from being rung again, and it neither fills the ring with DRBs nobody announces nor holds the
// device awake.
TEST_F(DpmaifTest, DoorbellFailureWithoutAResetPushesNothingMore) {
    Start();
    model::pci::ResetBehaviour refuse;
    refuse.status = STATUS_UNSUCCESSFUL;
    rig_->Function().SetResetBehaviour(refuse);
    Dpmaif::Faults f;
    f.stuckBusy = {0x1022D0B0};
    Engine().SetFaults(f);
    ASSERT_EQ(Send(0, {TxPacket(0, Ipv4(64, 0))}), 0);
    ASSERT_TRUE(
        Eventually([&] { return rig_->Function().ResetCount(FunctionLevelDeviceReset) == 1; }, 5 * kSecond));
    ASSERT_TRUE(Eventually([] { return !IpcIsResetInProgress(); }, kSecond));
    Engine().SetFaults({});
    const u16 written = WrIdx(0);
    const size_t from = Engine().Log().size();
    const uint64_t accesses = Engine().Accesses();
    for (int i = 1; i < 5; i++)
        ASSERT_EQ(Send(i % 2, {TxPacket(0, Ipv4(64, static_cast<uint8_t>(i)))}), 0);
    model::SleepFor(500 * kMs);
    EXPECT_EQ(CountWrites(WritesSince(from), 0x1022D0B0), 0u);
    EXPECT_EQ(CountWrites(WritesSince(from), 0x1022D0B4), 0u);
    EXPECT_EQ(WrIdx(0), written);
    EXPECT_EQ(WrIdx(1), 0u);
    EXPECT_EQ(ReadAcquire(&Pcie()->res_lock_count), 0);
    EXPECT_LT(Engine().Accesses() - accesses, 20u);
    EXPECT_EQ(Engine().Statistics().ulPackets, 0u);
}

TEST_F(DpmaifTest, ExceptionDumpsWithReadsOnlyAndStops) {
    Start();
    Engine().ClearLog();
    model::wpp::Clear();
    EXPECT_EQ(dpmaif_md_state_notify(0, ctx_, 5), 0);
    // The dump only reads; the one write stops the UL engine before the stop completes what it held.
    EXPECT_EQ(Engine().Log(), (std::vector<RegWrite>{{0x1001401C, 0x101F}}));
    EXPECT_EQ(model::wpp::CountMatching("drv_dpmaif_dump_regs: range 0x"), 17u);
    EXPECT_EQ(ctx_->state, DPMAIF_STATE_STOPPED);
    // md state 2 again starts it once more.
    EXPECT_EQ(dpmaif_md_state_notify(0, ctx_, 2), 0);
    OpenDl();
    Engine().Deliver({0, Ipv4(64, 0)});
    EXPECT_TRUE(WaitReceived(1));
}

// A stop (an exception, or the modem stopped) gives back every run the engine still holds, those the push
// thread had not taken yet (here: queued while suspended) and those sent to the engine once it was stopped;
// nothing else would (the transmit queue above returns its packets in ring order, so one held packet holds
// back every later one), and none of them reaches the device.
TEST_F(DpmaifTest, StopCompletesQueuedRunsAndThoseSentAfterIt) {
    for (int state : {5, 8}) {
        SCOPED_TRACE(state);
        const size_t before = Completed();
        Start();
        ASSERT_EQ(ctx_->pm.suspend(Pcie(), ctx_->pm.data), 0);
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(Send(i % 2, {TxPacket(0, Ipv4(64, static_cast<uint8_t>(i)))}), 0);
        ASSERT_EQ(dpmaif_md_state_notify(0, ctx_, state), 0);
        EXPECT_TRUE(WaitCompleted(before + 4)) << Completed() - before;
        ASSERT_EQ(Send(0, {TxPacket(0, Ipv4(64, 4)), TxPacket(0, Ipv4(64, 5))}), 0);
        EXPECT_TRUE(WaitCompleted(before + 6)) << Completed() - before;
        EXPECT_EQ(Engine().Statistics().ulPackets, 0u);
        ASSERT_EQ(ctx_->pm.resume(Pcie(), ctx_->pm.data), 0);
    }
}

TEST_F(DpmaifTest, WaitingForStopOnlyStopsTheHardware) {
    Start();
    Engine().ClearLog();
    EXPECT_EQ(dpmaif_md_state_notify(0, ctx_, 7), 0);
    const auto w = Engine().Log();
    EXPECT_EQ(
        w, (std::vector<RegWrite>{{0x1001401C, 0x101F}, {0x1022D10C, 0x00402000}, {0x1022D100, 0x80000000}}));
    EXPECT_EQ(ctx_->state, DPMAIF_STATE_STARTED);
    EXPECT_EQ(ReadAcquire(&ctx_->txq[0].active), 1);
    EXPECT_EQ(ReadAcquire(&ctx_->rxq[0].active), 1);
}

TEST_F(DpmaifTest, ResumeKeepsTheDataPathClosedUntilItIsReopened) {
    Start();
    ASSERT_EQ(ctx_->pm.suspend(Pcie(), ctx_->pm.data), 0);
    ASSERT_EQ(ctx_->pm.resume(Pcie(), ctx_->pm.data), 0);
    EXPECT_EQ(ctx_->state, DPMAIF_STATE_STARTED);
    EXPECT_EQ(ReadAcquire(&ctx_->rxq[0].active), 1);
    Engine().Deliver({0, Ipv4(64, 0)});
    model::SleepFor(100 * kMs);
    EXPECT_EQ(ReceivedPackets(), 0u);
    OpenDl();
    EXPECT_TRUE(WaitReceived(1));
}

TEST_F(DpmaifTest, RemovalCompletesRecordedPacketsAndTouchesNoRegister) {
    Start();
    Dpmaif::Faults f;
    f.ulStall = true;
    Engine().SetFaults(f);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(Send(i % 2, {TxPacket(0, Ipv4(64, static_cast<uint8_t>(i)))}), 0);
    EXPECT_TRUE(Eventually([&] { return WrIdx(0) == 10 && WrIdx(1) == 10; }, kSecond));
    EXPECT_EQ(dpmaif_md_state_notify(0, ctx_, 8), 0);
    EXPECT_EQ(Completed(), 10u) << "the stop completes what the rings held";
    const uint64_t before = Engine().Accesses();
    Remove();
    EXPECT_EQ(Engine().Accesses(), before);
}

// A stop and a new start program the rings anew (as a PnP rebalance does, the device not reset): the
// engine reads each transmit ring from its first entry again, where the host writes.
TEST_F(DpmaifTest, TransmitAfterAStopAndANewStartGoesOut) {
    Start();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(Send(0, {TxPacket(0, Ipv4(64, static_cast<uint8_t>(i)))}), 0);
    ASSERT_TRUE(WaitCompleted(5));
    EXPECT_EQ(dpmaif_md_state_notify(0, ctx_, 8), 0);
    Start();
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(Send(0, {TxPacket(0, Ipv4(64, static_cast<uint8_t>(i)))}), 0);
    EXPECT_TRUE(WaitCompleted(8));
    EXPECT_EQ(Engine().Statistics().ulPackets, 8u);
}

TEST_F(DpmaifTest, SuspendedQueuesHoldTheirPacketsWithoutSpinning) {
    Start();
    ASSERT_EQ(ctx_->pm.suspend(Pcie(), ctx_->pm.data), 0);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(Send(i % 2, {TxPacket(0, Ipv4(64, static_cast<uint8_t>(i)))}), 0);
    model::SleepFor(100 * kMs);
    // The push thread waits: it neither holds the device awake nor pushes.
    EXPECT_EQ(ReadAcquire(&Pcie()->res_lock_count), 0);
    EXPECT_EQ(Engine().Statistics().ulPackets, 0u);
    ASSERT_EQ(ctx_->pm.resume(Pcie(), ctx_->pm.data), 0);
    OpenDl();
    EXPECT_TRUE(WaitCompleted(4));
    EXPECT_EQ(Engine().Statistics().ulPackets, 4u);
}

TEST_F(DpmaifTest, ReadPositionBeyondTheWrittenDrbsCompletesNothing) {
    Start();
    Dpmaif::Faults f;
    f.ulStall = true;
    f.drbReadAhead = 10;
    Engine().SetFaults(f);
    ASSERT_EQ(Send(0, {TxPacket(0, Ipv4(64, 0)), TxPacket(0, Ipv4(64, 1))}), 0);
    EXPECT_TRUE(Eventually([&] { return WrIdx(0) == 4; }, kSecond));
    Engine().RaiseStatus(1, 0);
    model::SleepFor(100 * kMs);
    EXPECT_EQ(Completed(), 0u) << "packets the device has not read stay with the ring";
    EXPECT_LE(model::wpp::CountMatching("past write"), 2u) << "no endless tx-done loop";
    f.drbReadAhead = 0;
    f.ulStall = false;
    Engine().SetFaults(f);
    EXPECT_TRUE(WaitCompleted(2));
}

TEST_F(DpmaifTest, PartialFillAnnouncesOnlyTheFilledEntries) {
    Start();
    // The NetAdapter holds ten delivered buffers across a stop and a new start, and memory runs out.
    HoldReceived(true);
    for (int i = 0; i < 10; i++)
        Engine().Deliver({0, Ipv4(64, static_cast<uint8_t>(i))});
    ASSERT_TRUE(WaitReceived(10));
    ASSERT_EQ(dpmaif_md_state_notify(0, ctx_, 8), 0);
    Engine().ClearLog();
    model::PoolFailTag(DPMAIF_POOL_TAG);
    EXPECT_EQ(dpmaif_md_state_notify(0, ctx_, 2), 0);
    model::PoolClearFaults();
    const u16 filled = ctx_->bat.wr_idx;
    EXPECT_LT(filled, 8191);
    EXPECT_GE(filled, 1);
    const auto log = Engine().Log();
    EXPECT_EQ(CountWrites(log, 0x1022D104, 0x80000000u | filled), 1u);
    EXPECT_EQ(CountWrites(log, 0x1022D104, 0x80000000u | 8191), 0u);
    EXPECT_EQ(drv_dpmaif_dl_get_bat_wr_idx(&ctx_->hw), filled);
    EXPECT_EQ(rig_->Modem().DoorbellCount(8), 0u);
    OpenDl();
    Engine().Deliver({0, Ipv4(64, 99)});
    EXPECT_TRUE(WaitReceived(11));
}

size_t OutstandingOf(uint32_t tag) {
    size_t bytes = 0;
    for (const auto& u : model::PoolOutstanding())
        if (u.tag == tag)
            bytes += u.bytes;
    return bytes;
}

TEST_F(DpmaifTest, ProbeUnderLowMemoryFailsCleanlyOrWorks) {
    Remove();
    const size_t base = OutstandingOf(DPMAIF_POOL_TAG);
    // Every allocation up to the receive-buffer pool's refill, failed in turn.
    for (unsigned n = 1; n <= 60; n++) {
        SCOPED_TRACE(n);
        instance_ = {};
        instance_.owner = Pcie();
        instance_.capability = CCMNI_CAPABILITY;
        model::PoolFailNth(n);
        const int r = dpmaif_hif_probe(0, &instance_);
        model::PoolClearFaults();
        if (r == 0) {
            ASSERT_NE(instance_.dpmaif, nullptr);
            dpmaif_hif_remove(0, &instance_);
        } else {
            EXPECT_EQ(instance_.dpmaif, nullptr);
            dpmaif_hif_remove(0, &instance_); // without a context: only traced
        }
        EXPECT_EQ(OutstandingOf(DPMAIF_POOL_TAG), base);
    }
    ctx_ = nullptr;
}

} // namespace
} // namespace tarvex::test
