// A sustained two-way load over the engine and the device's rings: the modem originates traffic while the
// host sends, and every packet is accounted for at the end (sent = received + dropped as the network was
// told), with nothing left in any pool.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dpmaif_fixture.h"

using model::modem::Dpmaif;

namespace tarvex::test {
namespace {

// Packets over the whole run, both ways together; TARVEX_DPMAIF_LOAD overrides.
uint64_t TotalPackets() {
    const char* v = std::getenv("TARVEX_DPMAIF_LOAD");
    return v ? std::strtoull(v, nullptr, 10) : 1000000;
}

class DpmaifLoad : public DpmaifFixture {};

TEST_F(DpmaifLoad, TwoWayLoadAccountsForEveryPacket) {
    const uint64_t total = TotalPackets();
    const uint64_t down = total / 2;
    const uint64_t up = total - down;
    Start();
    FlowReceived(false);
    Engine().SetMode(1, Dpmaif::Mode::Count);
    Engine().SetMode(2, Dpmaif::Mode::Drop);
    Engine().Originate(0, down, 2000000, {64, 1500, 576, 40});

    uint64_t sent = 0;
    uint64_t toDrop = 0;
    std::vector<sk_buff*> run;
    while (sent < up) {
        if (run.empty()) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(1 + sent % 16, up - sent));
            const uint32_t channel = (sent / 16) % 4 == 3 ? 2 : 1;
            for (uint32_t i = 0; i < n; i++)
                run.push_back(TxPacket(channel, Ipv4(i % 2 ? 1500 : 64, static_cast<uint8_t>(sent + i))));
        }
        const uint32_t channel = run.front()->data[0];
        sk_buff* refused = nullptr;
        const int r = Send(static_cast<uint32_t>(sent % 2), run, &refused);
        if (r == -16) {
            ASSERT_EQ(refused, run.front());
            model::SleepFor(100 * 10);
            continue;
        }
        ASSERT_EQ(r, 0);
        sent += run.size();
        if (channel == 2)
            toDrop += run.size();
        run.clear();
    }
    ASSERT_TRUE(WaitCompleted(up, 600 * kSecond));
    ASSERT_TRUE(Engine().WaitUl(up, model::Now() + 600 * kSecond));
    ASSERT_TRUE(WaitReceived(down, 600 * kSecond));
    model::SleepFor(50 * kMs);

    const auto stats = Engine().Statistics();
    EXPECT_EQ(stats.ulPackets, up);
    EXPECT_EQ(stats.ulMalformed, 0u);
    EXPECT_EQ(stats.ulPerChannel[1] + stats.ulPerChannel[2], up);
    EXPECT_EQ(stats.ulDropped, toDrop);
    EXPECT_EQ(stats.dlPackets, down);
    EXPECT_EQ(ReceivedPackets(), down);
    EXPECT_EQ(Completed(), up);
    EXPECT_EQ(stats.dlWaiting, 0u);
}

} // namespace
} // namespace tarvex::test
