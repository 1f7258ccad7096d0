// The transmit queue: each packet goes to the library's net link as a wrapper built in the backfill in front
// of its payload; the modem's data path gets exactly the packet's bytes, and once the library frees the
// wrapper the packet goes back to the OS, in ring order.
#include "mbb_reset.h"
#include "modem/dpmaif.h"
#include "pnp/user_io.h"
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
    // DRBs the driver's data path added to the engine's UL rings so far.
    size_t DrbsAdded() {
        size_t n = 0;
        for (const auto& w : Engine().Log())
            if (w.address >= 0x1022D0B0 && w.address < 0x1022D0C4 && (w.value & 0x80000000u) != 0)
                n += w.value & 0xFFFF;
        return n;
    }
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

// A function-level reset while the library holds three packets in the engine's ring and two more wait in the
// OS's ring: the OS's cancel gets nothing back at once (the two unsent ones are done but wait behind the held
// ones, in ring order); the held ones come back only when the library lets go of them, as the reset takes the
// device down, each once and with its bytes as the OS gave them.
TEST_F(TxTest, CancelDuringResetKeepsWhatTheLibraryHolds) {
    Datapath& dp = Connected();
    model::modem::Dpmaif::Faults stall;
    stall.ulStall = true;
    Engine().SetFaults(stall);
    dp.Send({Udp4(60, 1), Udp4(60, 2), Udp4(60, 3)});
    dp.AdvanceTx();
    ASSERT_TRUE(Eventually([&] { return DrbsAdded() > 0; }, kSecond)) << "the three are in the engine's ring";
    dp.Send({Udp4(60, 4), Udp4(60, 5)});
    // An administrator's tool asks for the reset; the bus driver takes its time to complete it.
    model::pci::ResetBehaviour slow;
    slow.completionDelay = 2 * kSecond;
    rig_->Function().SetResetBehaviour(slow);
    NTSTATUS opened = STATUS_UNSUCCESSFUL;
    auto tool = model::pnp::UserFile::OpenDevice(Device(), &opened, model::wdf::Caller::Administrator);
    ASSERT_NE(tool, nullptr) << std::hex << opened;
    const auto reset = tool->StartIoctl(MBB_IOCTL_FLDR, {0, 0, 0, 0}, 4);
    ASSERT_TRUE(Eventually([&] { return !rig_->Function().Resets().empty(); }, kSecond));
    ASSERT_TRUE(IpcIsResetInProgress());
    dp.Cancel(true);
    dp.AdvanceTx();
    EXPECT_EQ(dp.TxReturned(), 0u) << "the unsent ones wait behind the three the library holds";
    EXPECT_EQ(dp.TxGiven(), 5u);
    EXPECT_EQ(dp.TxHeld().size(), 5u);
    EXPECT_EQ(model::pnp::UserFile::Await(reset, 10 * kSecond).status, STATUS_SUCCESS);
    tool.reset();
    // The device goes and comes back: the library lets go of the three as its data path stops, and the OS
    // gets all five back while it shuts the queue down.
    ASSERT_TRUE(rig_->Node().WaitGeneration(2, model::Now() + 100 * kSecond));
    EXPECT_EQ(dp.TxReturned(), 5u);
    EXPECT_EQ(dp.TxQueue(), nullptr) << "the queue went with its adapter";
    EXPECT_TRUE(Captured(Engine()).empty());
    EXPECT_FALSE(model::wpp::Contains("without a slot")) << "no packet handed back twice";
}

// Once the OS finds nothing coming back and arms the queue's notification, it leaves the queue alone until
// the driver's completion notifies it.
TEST_F(TxTest, OsWaitsForTheCompletionNotification) {
    Datapath& dp = Connected();
    model::modem::Dpmaif::Faults stall;
    stall.ulStall = true;
    Engine().SetFaults(stall);
    ASSERT_EQ(dp.Send({Udp4(60, 1), Udp4(60, 2)}), 2u);
    dp.AdvanceTx(); // posted
    dp.AdvanceTx(); // nothing back: the OS arms the notification
    const size_t stalls = dp.Stalls(true);
    dp.AdvanceTx();
    EXPECT_EQ(dp.Stalls(true), stalls + 1) << "an armed queue is not advanced";
    EXPECT_EQ(dp.Notifications(true), 0u);
    EXPECT_EQ(dp.TxReturned(), 0u);
    Engine().SetFaults({});
    ASSERT_TRUE(AllBack(dp, 2));
    EXPECT_GE(dp.Notifications(true), 1u);
}

} // namespace
} // namespace tarvex::test
