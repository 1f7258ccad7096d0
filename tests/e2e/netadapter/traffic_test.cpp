// IP traffic through the whole stack on a connected session: the OS's stack sends ICMP echo requests and UDP
// datagrams through the adapter's transmit ring, the modem's network answers them, and the answers come back
// through the receive ring; every byte checked, nothing lost or duplicated, every buffer back where it
// belongs.
#include <functional>

#include "modem/dpmaif.h"
#include "netadapter_fixture.h"

namespace tarvex::test {
namespace {

using model::netadapter::Datapath;
using Bytes = std::vector<uint8_t>;

constexpr size_t kPackets = 100'000;

// An ICMP echo request from 10.0.0.2 to 10.0.0.1 with its sequence number and a payload counting from it.
Bytes EchoRequest(uint32_t seq) {
    Bytes p(84, 0);
    p[0] = 0x45;
    p[3] = 84;
    p[8] = 128;
    p[9] = 1;
    const uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {10, 0, 0, 1};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    p[20] = 8; // echo request
    p[24] = 0x12;
    p[25] = 0x34;
    p[26] = static_cast<uint8_t>(seq >> 8);
    p[27] = static_cast<uint8_t>(seq);
    for (size_t i = 28; i < p.size(); i++)
        p[i] = static_cast<uint8_t>(seq + i);
    return p;
}

// What an echo reply to `request` must carry: type 0, the addresses swapped, the same identifier, sequence
// and payload.
::testing::AssertionResult IsReplyTo(const Bytes& reply, const Bytes& request) {
    if (reply.size() != request.size())
        return ::testing::AssertionFailure() << "size " << reply.size();
    if (reply[9] != 1 || reply[20] != 0)
        return ::testing::AssertionFailure() << "not an echo reply";
    if (!std::equal(&reply[12], &reply[16], &request[16]) ||
        !std::equal(&reply[16], &reply[20], &request[12]))
        return ::testing::AssertionFailure() << "addresses not swapped";
    if (!std::equal(reply.begin() + 24, reply.end(), request.begin() + 24))
        return ::testing::AssertionFailure() << "identifier, sequence or payload differ";
    return ::testing::AssertionSuccess();
}

class TrafficTest : public NetAdapterFixture {
protected:
    Datapath& Connected() {
        StartReady();
        return Open(ConnectSession(0), 256, 256);
    }
    model::modem::Dpmaif& Engine() { return rig_->Modem().DataPath(); }

    // Keeps both rings going until every answer is back; `make` builds packet n, `check` judges answer n.
    void Run(Datapath& dp, const std::function<Bytes(uint32_t)>& make,
             const std::function<::testing::AssertionResult(uint32_t, const Bytes&)>& check,
             size_t kPackets = tarvex::test::kPackets) {
        size_t sent = 0, got = 0;
        const model::Ticks until = model::Now() + 600 * kSecond;
        while (got < kPackets && model::Now() < until) {
            std::vector<Bytes> batch;
            while (sent + batch.size() < kPackets && batch.size() < 64 && dp.TxGiven() + batch.size() < 200)
                batch.push_back(make(static_cast<uint32_t>(sent + batch.size())));
            auto [fitted, received] = Turn(dp, batch);
            sent += fitted;
            for (const auto& p : received) {
                ASSERT_FALSE(p.ignore);
                ASSERT_TRUE(check(static_cast<uint32_t>(got), p.bytes)) << "answer " << got;
                got++;
            }
            if (received.empty())
                model::SleepFor(100 * model::kTicksPerMs / 1000);
        }
        EXPECT_EQ(sent, kPackets);
        EXPECT_EQ(got, kPackets) << "no answer lost";
        ASSERT_TRUE(Eventually(
            [&] {
                dp.AdvanceTx();
                return dp.TxReturned() == kPackets;
            },
            kSecond));
        model::SleepFor(50 * kMs);
        dp.AdvanceRx();
        EXPECT_TRUE(dp.TakeReceived().empty()) << "no answer duplicated";
        EXPECT_EQ(dp.RxBuffersLent(), 0u);
        EXPECT_EQ(Engine().Statistics().ulPackets, kPackets);
    }
};

TEST_F(TrafficTest, IcmpEchoBothWays) {
    Datapath& dp = Connected();
    Engine().SetMode(0, model::modem::Dpmaif::Mode::IcmpReply);
    Run(dp, EchoRequest, [](uint32_t n, const Bytes& reply) { return IsReplyTo(reply, EchoRequest(n)); });
}

TEST_F(TrafficTest, UdpBothWays) {
    Datapath& dp = Connected();
    Engine().SetMode(0, model::modem::Dpmaif::Mode::Echo);
    auto make = [](uint32_t n) { return Udp4(64 + n % 1400, static_cast<uint8_t>(n)); };
    Run(dp, make, [&](uint32_t n, const Bytes& echo) {
        return echo == make(n) ? ::testing::AssertionSuccess()
                               : ::testing::AssertionFailure() << "bytes differ";
    });
}

// The modem steers the session's answers to its second receive queue (vector 5, PIT ring 1).
TEST_F(TrafficTest, UdpAnswersOnTheSecondReceiveQueue) {
    Datapath& dp = Connected();
    Engine().SetMode(0, model::modem::Dpmaif::Mode::Echo);
    Engine().SetRxQueue(0, 1);
    auto make = [](uint32_t n) { return Udp4(64 + n % 1400, static_cast<uint8_t>(n)); };
    Run(
        dp, make,
        [&](uint32_t n, const Bytes& echo) {
            return echo == make(n) ? ::testing::AssertionSuccess()
                                   : ::testing::AssertionFailure() << "bytes differ";
        },
        20'000);
    EXPECT_EQ(Engine().Statistics().dlPerQueue[1], 20'000u);
}

} // namespace
} // namespace tarvex::test
