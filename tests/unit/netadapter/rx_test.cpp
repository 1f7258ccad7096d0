// The receive queue: packets the library indicates wait on their session's queue until the OS has posted
// packets, then go to the OS in their own buffers, which come back to their pools.
#include "modem/dpmaif.h"
#include "netadapter_fixture.h"
#include "wpp/recorder.h"

namespace tarvex::test {
namespace {

using model::netadapter::Datapath;
using model::netadapter::RxPacket;

class RxTest : public NetAdapterFixture {
protected:
    // A ready device whose session 0 is connected, its adapter open and `posted` packets posted by the OS.
    Datapath& Connected(size_t posted) {
        StartReady();
        Datapath& dp = Open(ConnectSession(0));
        dp.PostRx(posted);
        dp.AdvanceRx();
        return dp;
    }
    model::modem::Dpmaif& Engine() { return rig_->Modem().DataPath(); }
    // The free buffers of a receive-buffer pool, read under its lock.
    static u32 FreeIn(dpmaif_rx_buf_pool* pool) {
        WdfSpinLockAcquire(pool->lock);
        const u32 n = pool->count;
        WdfSpinLockRelease(pool->lock);
        return n;
    }
    // A started device with the adapter of session 0 open and `posted` packets posted by the OS.
    Datapath& Ready(size_t posted, uint32_t rxRing = 64) {
        Start();
        Datapath& dp = Open(CreateAdapter(0), rxRing);
        dp.PostRx(posted);
        dp.AdvanceRx();
        return dp;
    }
};

// The modem's packet comes up through the data path of the connected session and goes to the OS in its own
// receive buffer, which goes back to its pool when the OS returns it.
TEST_F(RxTest, PacketGoesToTheOsInItsOwnBufferAndBackToItsPool) {
    Datapath& dp = Connected(4);
    EXPECT_TRUE(model::wpp::Contains("unmask the downlink interrupts")) << "queue start unmasks them";
    dp.SetNotification(false, true);
    const auto ip = Udp4(100, 7);
    Engine().Deliver({0, ip});
    ASSERT_TRUE(Eventually([&] { return dp.Notifications(false) == 1; }, kSecond));
    dp.HoldRxBuffers(true);
    dp.AdvanceRx();
    const auto got = dp.TakeReceived();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, ip);
    EXPECT_EQ(got[0].validLength, 100u);
    EXPECT_EQ(got[0].offset, 0u);
    EXPECT_GE(got[0].capacity, 100u);
    EXPECT_EQ(got[0].layout.Layer2Type, NetPacketLayer2TypeNull);
    EXPECT_EQ(got[0].layout.Layer2HeaderLength, 0u);
    EXPECT_EQ(got[0].layout.Layer3Type, 0u);
    EXPECT_EQ(got[0].layout.Layer4Type, 0u);
    dpmaif_rx_buf_pool* pool = reinterpret_cast<const sk_buff*>(got[0].returnContext)->pool;
    ASSERT_NE(pool, nullptr);
    const u32 free = FreeIn(pool);
    EXPECT_EQ(dp.RxBuffersLent(), 1u) << "the buffer is the OS's until it returns it";
    EXPECT_EQ(dp.ReturnRxBuffers(), 1u);
    EXPECT_EQ(FreeIn(pool), free + 1) << "back in its pool";
}

// A packet longer than the old fixed 2048-byte capacity still lies inside its fragment's buffer; one the
// modem spreads over fragment buffers is not lent (its fragment would reach past the buffer) and goes back
// to its pools, and the packets after it still come up.
TEST_F(RxTest, LongPacketsLieInsideTheirFragmentOrAreNotLent) {
    Datapath& dp = Connected(8);
    const auto lng = Udp4(3000, 3);
    Engine().Deliver({0, lng});
    ASSERT_TRUE(Eventually(
        [&] {
            dp.AdvanceRx();
            return dp.RxBuffersLent() == 1;
        },
        kSecond));
    auto got = dp.TakeReceived();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, lng);
    EXPECT_LE(got[0].offset + got[0].validLength, got[0].capacity);
    model::modem::Dpmaif::Faults split;
    split.fragmentAbove = 200;
    Engine().SetFaults(split);
    Engine().Deliver({0, Udp4(634, 4)});
    ASSERT_TRUE(Eventually(
        [&] {
            dp.AdvanceRx();
            return model::wpp::Contains("len 634 data_len 434");
        },
        kSecond));
    EXPECT_TRUE(dp.TakeReceived().empty());
    Engine().SetFaults({});
    dp.PostRx(4);
    Engine().Deliver({0, Udp4(60, 5)});
    ASSERT_TRUE(Eventually(
        [&] {
            dp.AdvanceRx();
            got = dp.TakeReceived();
            return !got.empty();
        },
        kSecond));
    EXPECT_EQ(got[0].bytes, Udp4(60, 5));
}

// Chains that find no started queue of their session go back to the pool whole.
TEST_F(RxTest, ChainWithoutAStartedQueueGoesBackWhole) {
    Start();
    RxPool& pool = Pool(3);
    NETADAPTER adapter = CreateAdapter(0);
    const std::vector<RxPool::Rx> chain = {{0, Udp4(40, 1)}, {0, Udp4(40, 2)}, {0, Udp4(40, 3)}};
    pool.Indicate(chain); // adapter without queues
    EXPECT_EQ(pool.Free(), 3u);
    Datapath& dp = Open(adapter);
    pool.Indicate({{5, Udp4(40, 4)}}); // a session with no adapter
    EXPECT_EQ(pool.Free(), 3u);
    dp.Cancel(false);
    pool.Indicate(chain); // cancelled
    EXPECT_EQ(pool.Free(), 3u);
    dp.Close();
    pool.Indicate(chain); // stopped and gone
    EXPECT_EQ(pool.Free(), 3u);
    EXPECT_TRUE(dp.TakeReceived().empty());
}

TEST_F(RxTest, RingModeKeeps8192PendingAndReturnsTheRest) {
    {
        // The switch device add reads from the device's driver key, set before the device comes.
        model::pnp::Rig probe;
        model::registry::SetDword(probe.Node().DriverKey(), u"_RxPerfOn", 1);
    }
    Datapath& dp = Ready(0);
    ASSERT_EQ(g_MbbRxPerfOn, 1u);
    RxPool& pool = Pool(8200, 64);
    std::vector<RxPool::Rx> chain(8195, {0, Udp4(40, 9)});
    pool.Indicate(chain);
    EXPECT_EQ(pool.Free(), 8200u - 8192u);
    EXPECT_TRUE(model::wpp::Contains("dp: 8195 packets, 3 to the pool"));
    dp.Close(); // cancel drops what is pending
    EXPECT_EQ(pool.Free(), 8200u);
}

TEST_F(RxTest, ChainOfTwoSessionsSplitsAcrossTheirQueues) {
    Start();
    RxPool& pool = Pool(3);
    Datapath& s0 = Open(CreateAdapter(0));
    Datapath& s1 = Open(CreateAdapter(1));
    for (Datapath* dp : {&s0, &s1}) {
        dp->PostRx(4);
        dp->AdvanceRx();
        dp->SetNotification(false, true);
    }
    pool.Indicate({{0, Udp4(50, 1)}, {0, Udp4(51, 2)}, {1, Udp4(52, 3)}});
    EXPECT_EQ(s0.Notifications(false), 1u) << "session 0 is told when the session changes";
    EXPECT_EQ(s1.Notifications(false), 1u);
    EXPECT_TRUE(model::wpp::Contains("session 0 then 1"));
    s0.AdvanceRx();
    s1.AdvanceRx();
    const auto got0 = s0.TakeReceived();
    const auto got1 = s1.TakeReceived();
    ASSERT_EQ(got0.size(), 2u);
    ASSERT_EQ(got1.size(), 1u);
    EXPECT_EQ(got0[0].bytes, Udp4(50, 1));
    EXPECT_EQ(got0[1].bytes, Udp4(51, 2));
    EXPECT_EQ(got1[0].bytes, Udp4(52, 3));
    EXPECT_EQ(pool.Free(), 3u);
}

TEST_F(RxTest, DrainFillsThePostedPacketsAndKeepsTheRestPending) {
    Datapath& dp = Ready(4);
    RxPool& pool = Pool(10);
    std::vector<RxPool::Rx> chain;
    for (uint8_t i = 0; i < 10; i++)
        chain.push_back({0, Udp4(60, i)});
    pool.Indicate(chain);
    dp.AdvanceRx();
    auto got = dp.TakeReceived();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(model::wpp::Contains("avail 4 pending 10 filled 4 backlog 6"));
    EXPECT_EQ(pool.Free(), 4u) << "six still pending";
    dp.PostRx(6);
    dp.AdvanceRx(); // posts
    dp.AdvanceRx(); // fills
    auto rest = dp.TakeReceived();
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), 10u);
    for (uint8_t i = 0; i < 10; i++)
        EXPECT_EQ(got[i].bytes, Udp4(60, i)) << int(i);
    EXPECT_EQ(pool.Free(), 10u);
}

TEST_F(RxTest, CancelReturnsPostedPacketsIgnoredAndDropsThePending) {
    Datapath& dp = Ready(4);
    RxPool& pool = Pool(2);
    dp.PostRx(3); // given after the last advance
    pool.Indicate({{0, Udp4(40, 1)}, {0, Udp4(40, 2)}});
    dp.Cancel(false);
    const auto got = dp.TakeReceived();
    ASSERT_EQ(got.size(), 7u);
    for (const RxPacket& p : got)
        EXPECT_TRUE(p.ignore);
    EXPECT_EQ(dp.RxGiven(), 0u);
    EXPECT_EQ(pool.Free(), 2u);
}

// The OS posts more fragments than packets: cancel returns every one of them with the packets.
TEST_F(RxTest, CancelReturnsEveryFragmentTheOsPosted) {
    Start();
    paths_.push_back(
        std::make_unique<Datapath>(CreateAdapter(0), model::netadapter::DatapathOptions{64, 16, 0, 64}));
    Datapath& dp = *paths_.back();
    ASSERT_EQ(dp.Status(), STATUS_SUCCESS);
    RxPool& pool = Pool(2);
    dp.PostRx(8);
    dp.AdvanceRx();
    ASSERT_GT(dp.RingsOf(false).fragmentsGiven, dp.RingsOf(false).packetsGiven);
    pool.Indicate({{0, Udp4(40, 1)}, {0, Udp4(40, 2)}});
    dp.Cancel(false);
    EXPECT_EQ(dp.RingsOf(false).packetsGiven, 0u);
    EXPECT_EQ(dp.RingsOf(false).fragmentsGiven, 0u) << "fragments the OS posted beyond the packets";
    EXPECT_EQ(pool.Free(), 2u);
}

TEST_F(RxTest, NotificationOnlyWhileEnabledAndOncePerEnable) {
    Datapath& dp = Ready(8);
    RxPool& pool = Pool(3);
    pool.Indicate({{0, Udp4(40, 1)}});
    EXPECT_EQ(dp.Notifications(false), 0u);
    dp.SetNotification(false, true);
    pool.Indicate({{0, Udp4(40, 2)}});
    pool.Indicate({{0, Udp4(40, 3)}});
    EXPECT_EQ(dp.Notifications(false), 1u);
    dp.SetNotification(false, false);
    dp.AdvanceRx();
    EXPECT_EQ(dp.TakeReceived().size(), 3u);
    EXPECT_EQ(pool.Free(), 3u);
}

} // namespace
} // namespace tarvex::test
