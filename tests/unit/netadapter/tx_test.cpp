// The transmit queue: each packet goes to the library as a wrapper built in the backfill in front of its
// payload; freeing the wrapper (as the library does once the packet is sent or refused) marks the packet
// done, and done packets go back to the OS in ring order.
#include "kernel/vclock.h"
#include "netadapter_fixture.h"
#include "wpp/recorder.h"

namespace tarvex::test {
namespace {

using model::netadapter::Datapath;

constexpr ULONG kLibraryTag = 0x78546E49; // the library's free of a wrapper names its own tag

class TxTest : public NetAdapterFixture {
protected:
    Datapath& ReadyPath() {
        StartReady();
        return Open(CreateAdapter(0));
    }
    // The wrapper the driver built for a packet the OS still lends it.
    static sk_buff* WrapperIn(uint8_t* buffer) { return reinterpret_cast<sk_buff*>(buffer); }
    // The library is done with a wrapper: it frees it.
    static void LibraryFrees(uint8_t* buffer) { dev_kfree_skb(WrapperIn(buffer), kLibraryTag); }
    static size_t Posted() { return model::wpp::CountMatching("IpcNetPostWrite: chain"); }
};

// What the library gets to send is exactly each packet's bytes, short ones included.
TEST_F(TxTest, WrapperCarriesExactlyThePacketBytes) {
    Datapath& dp = ReadyPath();
    const std::vector<size_t> sizes = {40, 495, 1000, 1500};
    std::vector<std::vector<uint8_t>> packets;
    for (size_t n : sizes)
        packets.push_back(Udp4(n, static_cast<uint8_t>(n)));
    ASSERT_EQ(dp.Send(packets), packets.size());
    dp.AdvanceTx();
    EXPECT_EQ(Posted(), packets.size());
    const auto held = dp.TxHeld();
    ASSERT_EQ(held.size(), packets.size());
    for (size_t i = 0; i < held.size(); i++) {
        SCOPED_TRACE(sizes[i]);
        sk_buff* w = WrapperIn(held[i]);
        EXPECT_EQ(w->magic, SKB_TX_WRAPPER_MAGIC);
        EXPECT_EQ(w->head, held[i]);
        EXPECT_EQ(w->data, held[i] + 496);
        ASSERT_EQ(w->len, sizes[i]);
        EXPECT_EQ(std::vector<uint8_t>(w->data, w->data + w->len), packets[i]);
        EXPECT_NE(w->tx_slot, nullptr);
    }
    EXPECT_EQ(dp.TxReturned(), 0u);
    for (uint8_t* b : held)
        LibraryFrees(b);
    dp.AdvanceTx();
    EXPECT_EQ(dp.TxReturned(), packets.size());
}

TEST_F(TxTest, CompletionsOutOfOrderReturnInRingOrder) {
    Datapath& dp = ReadyPath();
    dp.Send({Udp4(60, 1), Udp4(60, 2), Udp4(60, 3)});
    dp.AdvanceTx();
    const auto held = dp.TxHeld();
    ASSERT_EQ(held.size(), 3u);
    LibraryFrees(held[1]);
    LibraryFrees(held[2]);
    dp.AdvanceTx();
    EXPECT_EQ(dp.TxReturned(), 0u) << "packet 1 is still out";
    LibraryFrees(held[0]);
    dp.AdvanceTx();
    EXPECT_EQ(dp.TxReturned(), 3u);
}

// Packets the device cannot send now, or that leave no room for the wrapper, are completed unsent by the
// advance that saw them.
TEST_F(TxTest, UnsendablePacketsAreCompletedUnsent) {
    {
        SCOPED_TRACE("device not ready");
        Start();
        Datapath& dp = Open(CreateAdapter(0));
        dp.Send({Udp4(60, 1), Udp4(60, 2)});
        dp.AdvanceTx();
        EXPECT_EQ(dp.TxReturned(), 2u);
        EXPECT_EQ(Posted(), 0u);
        Remove();
    }
    {
        SCOPED_TRACE("no backfill in front of the payload");
        Datapath& dp = ReadyPath();
        dp.SendWithOffset(Udp4(60, 3), 100);
        dp.Send({Udp4(60, 4)}, true); // and one the OS wants skipped
        dp.AdvanceTx();
        EXPECT_EQ(dp.TxReturned(), 2u);
        EXPECT_EQ(Posted(), 0u);
    }
}

// A reset under way: the packets the library never got go back at once; those it holds come back only when it
// frees their wrappers.
TEST_F(TxTest, CancelDuringResetKeepsWhatTheLibraryHolds) {
    Datapath& dp = ReadyPath();
    dp.Send({Udp4(60, 1), Udp4(60, 2), Udp4(60, 3)});
    dp.AdvanceTx();
    const auto held = dp.TxHeld();
    dp.Send({Udp4(60, 4), Udp4(60, 5)});
    // A function-level reset is under way, as the reset path marks it.
    InterlockedExchange(&Dev()->DeviceState, MBB_DEVICE_STATE_FLDR);
    ASSERT_TRUE(IpcIsResetInProgress());
    dp.Cancel(true);
    EXPECT_EQ(dp.TxReturned(), 0u) << "the unsent ones wait behind the three the library holds";
    EXPECT_EQ(dp.TxGiven(), 5u);
    for (uint8_t* b : held)
        LibraryFrees(b);
    dp.AdvanceTx();
    EXPECT_EQ(dp.TxReturned(), 5u);
    EXPECT_EQ(Posted(), 3u);
    InterlockedExchange(&Dev()->DeviceState, MBB_DEVICE_STATE_READY);
}

TEST_F(TxTest, CompletionNotifiesOnlyWhileEnabled) {
    Datapath& dp = ReadyPath();
    dp.Send({Udp4(60, 1), Udp4(60, 2), Udp4(60, 3)});
    dp.AdvanceTx();
    const auto held = dp.TxHeld();
    LibraryFrees(held[0]);
    EXPECT_EQ(dp.Notifications(true), 0u);
    dp.SetNotification(true, true);
    LibraryFrees(held[1]);
    LibraryFrees(held[2]);
    EXPECT_EQ(dp.Notifications(true), 1u);
    dp.AdvanceTx();
    EXPECT_EQ(dp.TxReturned(), 3u);
}

} // namespace
} // namespace tarvex::test
