// The data-path engine against the modelled DPMAIF: the start sequence as the device sees it, the interrupt
// decode, packets both ways through the rings, the buffer rings' batching, faults and the lifecycle.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "dpmaif_fixture.h"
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

class DpmaifTest : public DpmaifFixture {};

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
    EXPECT_EQ(rx[0].channel, 1u);
    ASSERT_EQ(rx[0].packets.size(), 1u);
    EXPECT_EQ(rx[0].packets[0], down);
}

TEST_F(DpmaifTest, IcmpEchoIsAnsweredWithAnEchoReply) {
    Start();
    Engine().SetMode(0, Dpmaif::Mode::IcmpReply);
    auto ping = Ipv4(64, 1, 1);
    ping[20] = 8; // echo request
    ASSERT_EQ(Send(1, {TxPacket(0, ping)}), 0);
    ASSERT_TRUE(WaitReceived(1));
    const auto reply = Received()[0].packets[0];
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
    const auto rx = Received();
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[0].channel, 0u);
    EXPECT_EQ(rx[0].count, 3u);
    EXPECT_EQ(rx[1].channel, 1u);
    EXPECT_EQ(rx[1].count, 2u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ((i < 3 ? rx[0].packets[i] : rx[1].packets[i - 3]), Ipv4(80, static_cast<uint8_t>(i)));
}

TEST_F(DpmaifTest, FragmentsAreAssembledAndNeverReappear) {
    Dpmaif::Faults f;
    f.fragmentAbove = 200;
    Engine().SetFaults(f);
    Start();
    const auto big = Ipv4(200 + 3 * 128 + 50, 3);
    Engine().Deliver({0, big});
    ASSERT_TRUE(WaitReceived(1));
    EXPECT_EQ(Received()[0].packets[0], big);
    // The buffers come back through the pool: later packets carry none of the earlier fragments.
    for (int i = 0; i < 40; i++)
        Engine().Deliver({0, Ipv4(100, static_cast<uint8_t>(i))});
    ASSERT_TRUE(WaitReceived(41));
    const auto rx = Received();
    size_t seen = 0;
    for (const auto& c : rx)
        for (const auto& p : c.packets) {
            if (seen++ == 0)
                continue;
            EXPECT_EQ(p.size(), 100u);
        }
}

TEST_F(DpmaifTest, DropBitDiscardsOnlyItsPacket) {
    Start();
    Engine().Deliver({0, Ipv4(60, 1), true});
    Engine().Deliver({0, Ipv4(60, 2)});
    ASSERT_TRUE(WaitReceived(1));
    model::SleepFor(10 * kMs);
    ASSERT_EQ(ReceivedPackets(), 1u);
    EXPECT_EQ(Received()[0].packets[0], Ipv4(60, 2));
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

} // namespace
} // namespace tarvex::test
