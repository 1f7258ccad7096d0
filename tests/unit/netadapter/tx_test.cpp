// The transmit queue: each packet goes to the library's net link as a wrapper built in the backfill in front
// of its payload; the modem's data path gets exactly the packet's bytes, and once the library frees the
// wrapper the packet goes back to the OS, in ring order.
#include "modem/dpmaif.h"
#include "netadapter_fixture.h"
#include "wpp/recorder.h"

namespace tarvex::test {
namespace {

using model::netadapter::Datapath;

class TxTest : public NetAdapterFixture {
protected:
    // A ready device whose session 0 is connected, with its adapter open.
    Datapath& Connected() {
        StartReady();
        NETADAPTER adapter = ConnectSession(0);
        Engine().Capture(true);
        return Open(adapter);
    }
    model::modem::Dpmaif& Engine() { return rig_->Modem().DataPath(); }
    static bool AllBack(Datapath& dp, size_t n) {
        return Eventually(
            [&] {
                dp.AdvanceTx();
                return dp.TxReturned() == n;
            },
            kSecond);
    }
    static std::vector<std::vector<uint8_t>> Captured(model::modem::Dpmaif& engine) {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& p : engine.Captured())
            out.push_back(p.bytes);
        return out;
    }
};

// What the modem receives is exactly each packet's bytes, short packets included.
TEST_F(TxTest, ModemReceivesExactlyThePacketBytes) {
    Datapath& dp = Connected();
    std::vector<std::vector<uint8_t>> packets;
    for (size_t n : {40, 495, 1000, 1500})
        packets.push_back(Udp4(n, static_cast<uint8_t>(n)));
    ASSERT_EQ(dp.Send(packets), packets.size());
    dp.AdvanceTx();
    ASSERT_TRUE(Engine().WaitUl(packets.size(), model::Now() + kSecond));
    EXPECT_EQ(Captured(Engine()), packets);
    EXPECT_TRUE(AllBack(dp, packets.size()));
}

// A region of 1,496 bytes holds the 496-byte wrapper and backfill and a 1000-byte packet.
TEST_F(TxTest, WrapperInTheBackfill) {
    Datapath& dp = Connected();
    std::vector<UCHAR> region(1496, 0xEE);
    sk_buff* w = WwanTx_BuildSkbInBackfill(region.data(), 1496, MbbGetQueueContext(dp.TxQueue()));
    ASSERT_EQ(w, reinterpret_cast<sk_buff*>(region.data()));
    EXPECT_EQ(w->len, 1000u);
    EXPECT_EQ(w->data, region.data() + 496);
    EXPECT_EQ(w->magic, 0x600DF00Du);
    EXPECT_EQ(WwanTx_BuildSkbInBackfill(region.data(), 495, MbbGetQueueContext(dp.TxQueue())), nullptr);
}

// Done packets behind one the library still holds wait for it; then all go back in ring order.
TEST_F(TxTest, DonePacketsWaitBehindAHeldOne) {
    Datapath& dp = Connected();
    model::modem::Dpmaif::Faults stall;
    stall.ulStall = true;
    Engine().SetFaults(stall);
    dp.Send({Udp4(60, 1), Udp4(60, 2)});
    dp.Send({Udp4(60, 3)}, true); // done at once: the OS wants it skipped
    dp.AdvanceTx();
    model::SleepFor(50 * kMs);
    dp.AdvanceTx();
    EXPECT_EQ(dp.TxReturned(), 0u);
    Engine().SetFaults({});
    EXPECT_TRUE(AllBack(dp, 3));
    EXPECT_EQ(Captured(Engine()), (std::vector<std::vector<uint8_t>>{Udp4(60, 1), Udp4(60, 2)}));
}

// Packets the device cannot send now, that leave no room for the wrapper, or that the library refuses are
// completed unsent and returned.
TEST_F(TxTest, UnsendablePacketsAreCompletedUnsent) {
    {
        SCOPED_TRACE("device not ready");
        Start();
        Datapath& dp = Open(CreateAdapter(0));
        dp.Send({Udp4(60, 1), Udp4(60, 2)});
        dp.AdvanceTx();
        EXPECT_EQ(dp.TxReturned(), 2u);
        Remove();
    }
    Datapath& dp = Connected();
    {
        SCOPED_TRACE("no backfill in front of the payload");
        dp.SendWithOffset(Udp4(60, 3), 100);
        dp.AdvanceTx();
        EXPECT_EQ(dp.TxReturned(), 1u);
    }
    {
        SCOPED_TRACE("refused: the session is not connected");
        Datapath& other = Open(CreateAdapter(1));
        other.Send({Udp4(60, 4)});
        other.AdvanceTx();
        EXPECT_EQ(other.TxReturned(), 1u);
    }
    model::SleepFor(50 * kMs);
    EXPECT_TRUE(Engine().Captured().empty());
}

// A reset under way: the packets the library never got go back at once; those it holds come back only when it
// frees their wrappers.
TEST_F(TxTest, CancelDuringResetKeepsWhatTheLibraryHolds) {
    // It marks the reset by writing the device state itself; under the MBB device the library then stops
    // its uplink for a reset that never runs, and the three held packets go nowhere in about one run in
    // twenty (one in three under ASan). It needs a real function-level reset to drive it.
    GTEST_SKIP() << "needs a real function-level reset instead of a written device state";
    Datapath& dp = Connected();
    model::modem::Dpmaif::Faults stall;
    stall.ulStall = true;
    Engine().SetFaults(stall);
    dp.Send({Udp4(60, 1), Udp4(60, 2), Udp4(60, 3)});
    dp.AdvanceTx();
    dp.Send({Udp4(60, 4), Udp4(60, 5)});
    // A function-level reset is under way, as the reset path marks it.
    InterlockedExchange(&Dev()->DeviceState, MBB_DEVICE_STATE_FLDR);
    ASSERT_TRUE(IpcIsResetInProgress());
    dp.Cancel(true);
    dp.AdvanceTx();
    EXPECT_EQ(dp.TxReturned(), 0u) << "the unsent ones wait behind the three the library holds";
    EXPECT_EQ(dp.TxGiven(), 5u);
    // The library holds off while the reset runs; once it is over it lets the three go.
    InterlockedExchange(&Dev()->DeviceState, MBB_DEVICE_STATE_READY);
    Engine().SetFaults({});
    EXPECT_TRUE(AllBack(dp, 5));
    EXPECT_EQ(Captured(Engine()).size(), 3u);
}

TEST_F(TxTest, CompletionNotifiesOnlyWhileEnabled) {
    Datapath& dp = Connected();
    dp.Send({Udp4(60, 1)});
    dp.AdvanceTx();
    ASSERT_TRUE(Engine().WaitUl(1, model::Now() + kSecond));
    model::SleepFor(50 * kMs);
    EXPECT_EQ(dp.Notifications(true), 0u);
    dp.SetNotification(true, true);
    dp.Send({Udp4(60, 2), Udp4(60, 3)});
    dp.AdvanceTx();
    ASSERT_TRUE(Eventually([&] { return dp.Notifications(true) == 1; }, kSecond));
    model::SleepFor(50 * kMs);
    EXPECT_EQ(dp.Notifications(true), 1u) << "once per enable";
    EXPECT_TRUE(AllBack(dp, 3));
}

} // namespace
} // namespace tarvex::test
