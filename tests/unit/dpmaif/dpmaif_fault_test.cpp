// The data-path engine against a modem that misbehaves the way hardware does: malformed PIT entries, buffer
// ids it has no right to, write indices out of range or early, out-of-order BAT use, stalls, and the host's
// own trouble (memory running out, a second walker). Each bad entry costs at most its own packet, and the
// rings keep moving or end in the forced assertion.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "dpmaif_fixture.h"
#include "kernel/kernel_model.h"
#include "mbb_reset.h"
#include "pnp/user_io.h"
#include "wpp/recorder.h"

using model::modem::Dpmaif;

namespace tarvex::test {
namespace {

class DpmaifFaultTest : public DpmaifFixture {
protected:
    // Delivers `count` packets of `size` bytes in batches that the receive queues take as they come; true
    // when the device could write every one of them into host buffers.
    bool DeliverAll(uint32_t count, uint32_t size, unsigned queue = 0, bool waitReceived = true) {
        const uint64_t before = Engine().Statistics().dlPackets;
        size_t expectedRx = ReceivedPackets();
        for (uint32_t done = 0; done < count;) {
            const uint32_t n = std::min<uint32_t>(100, count - done);
            for (uint32_t i = 0; i < n; i++) {
                Dpmaif::Packet p{0, Ipv4(size, static_cast<uint8_t>(done + i))};
                p.queue = queue;
                Engine().Deliver(std::move(p));
            }
            done += n;
            if (!Engine().WaitDl(before + done, model::Now() + 5 * kSecond))
                return false;
            if (waitReceived) {
                expectedRx += n;
                // A packet the engine refused is not handed up: wait for what can come.
                WaitReceived(expectedRx - 1, 5 * kSecond);
            }
        }
        return true;
    }
};

// A PIT pair whose "more" bits disagree, and a fragment id the fragment BAT does not have: the packet goes,
// its entries are reclaimed, and more than a ring's worth of packets still gets through.
TEST_F(DpmaifFaultTest, MalformedPitEntryCostsOnlyItsPacket) {
    struct Case {
        const char* name;
        std::function<void(Dpmaif::Faults&)> fault;
        uint32_t packets;
        uint32_t size;
        bool handedUp; // packets that lie in one buffer reach the OS; fragmented ones the receive queue drops
    };
    const Case cases[] = {
        {"normal entry claims more with nothing after it", [](Dpmaif::Faults& f) { f.normalMoreAt = 5; },
         8400, 100, true},
        {"normal entry claims last before its fragments",
         [](Dpmaif::Faults& f) {
             f.fragmentAbove = 100;
             f.lastBeforeFragsAt = 5;
         },
         700, 100 + 8 * 128, false},
        {"fragment id beyond the fragment BAT",
         [](Dpmaif::Faults& f) {
             f.fragmentAbove = 100;
             f.invalidFragBidAt = 5;
         },
         700, 100 + 8 * 128, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetFaults(c.fault);
        Start();
        EXPECT_TRUE(DeliverAll(c.packets, c.size, 0, c.handedUp));
        EXPECT_EQ(rig_->Modem().DoorbellCount(8), 0u) << "no forced assertion";
        EXPECT_FALSE(model::wpp::Contains("consumed twice"));
        if (c.handedUp) {
            EXPECT_TRUE(WaitReceived(c.packets - 1, 5 * kSecond));
            model::SleepFor(10 * kMs);
            const auto got = ReceivedOn(0);
            EXPECT_EQ(got.size(), c.packets - 1);
            if (got.size() > 5) {
                EXPECT_EQ(got[4], Ipv4(c.size, 4));
                EXPECT_EQ(got[5], Ipv4(c.size, 6)) << "the packet after the bad one arrives whole";
            }
        }
        TearDown();
        SetUp();
    }
}

// Memory runs out while the OS holds what it was given: the BAT drains. Once memory and the buffers come
// back, the ring fills up again though no packet arrives to start a walk, and every packet gets through.
TEST_F(DpmaifFaultTest, DrainedBatFillsAgainOnceMemoryIsBack) {
    Start();
    HoldReceived(true);
    model::PoolFailTag(DPMAIF_POOL_TAG);
    constexpr uint32_t kPackets = 8400;
    for (uint32_t i = 0; i < kPackets; i++)
        Engine().Deliver({0, Ipv4(64, static_cast<uint8_t>(i))});
    // The device writes until it has no buffer left.
    ASSERT_TRUE(Eventually(
        [&] {
            const auto before = Engine().Statistics().dlPackets;
            model::SleepFor(50 * kMs);
            return Engine().Statistics().dlPackets == before;
        },
        10 * kSecond));
    const auto stalled = Engine().Statistics();
    EXPECT_GT(stalled.dlWaiting, 0u);
    EXPECT_LT(stalled.dlPackets, kPackets);
    model::PoolClearFaults();
    HoldReceived(false);
    ReleaseHeld();
    EXPECT_TRUE(Engine().WaitDl(kPackets, model::Now() + 10 * kSecond))
        << Engine().Statistics().dlPackets << " of " << kPackets << " written";
    EXPECT_TRUE(WaitReceived(kPackets, 10 * kSecond)) << ReceivedPackets();
}

// The receive-queue start reopens the done interrupts while a walk goes on in the work item (it waited for
// an entry whose write index was published early, then walks the burst behind it): the interrupt that
// follows must not start a second walk of the same queue beside it.
TEST_F(DpmaifFaultTest, OneWalkerPerQueueWhileTheInterruptIsReopened) {
    Start();
    FlowReceived(false);
    std::atomic<bool> stop{false};
    model::Thread reopen;
    reopen.Start("rx-queue-start", [&] {
        while (!stop.load()) {
            IpcDpmaifDLQMask(0);
            model::SleepFor(model::kTicksPerMs / 5);
        }
    });
    size_t total = 0;
    for (int round = 0; round < 4; round++) {
        Dpmaif::Faults f;
        f.pitWriteEarlyAt = static_cast<int64_t>(total) + 10;
        Engine().SetFaults(f);
        for (int i = 0; i < 3000; i++)
            Engine().Deliver({0, Ipv4(64, static_cast<uint8_t>(i))});
        total += 3000;
        const bool all = WaitReceived(total, 10 * kSecond);
        EXPECT_TRUE(all) << ReceivedPackets() << " of " << total;
        if (!all)
            break;
    }
    stop.store(true);
    reopen.Join();
    model::SleepFor(10 * kMs);
    EXPECT_EQ(ReceivedPackets(), total);
    EXPECT_FALSE(model::wpp::Contains("returned to its pool twice"));
    EXPECT_FALSE(model::wpp::Contains("consumed twice"));
    EXPECT_FALSE(model::wpp::Contains("two message entries"));
    EXPECT_EQ(rig_->Modem().DoorbellCount(8), 0u);
}

// A sequence gap that never closes: the waiting for it, its count to the assertion and the assertion's dumps
// happen at passive level, never in a DPC.
TEST_F(DpmaifFaultTest, SequenceGapIsWaitedForAtPassiveLevel) {
    Dpmaif::Faults f;
    f.seqGapAt = 1;
    Engine().SetFaults(f);
    Start();
    model::ClearNotices();
    Engine().Deliver({0, Ipv4(64, 0)});
    Engine().Deliver({0, Ipv4(64, 1)});
    ASSERT_TRUE(rig_->Modem().WaitDoorbell(8, 1, model::Now() + 10 * kSecond));
    EXPECT_TRUE(WaitReceived(1));
    EXPECT_EQ(rig_->Modem().DoorbellCount(8), 1u);
    for (const auto& n : model::Notices())
        EXPECT_EQ(n.rfind("long", 0), std::string::npos) << n;
}

// The DPC that met a sequence gap hands the walk to the work item, and the work item runs while the DPC is
// still finishing (held here at its last register write each time): the DPC leaves the walk to the work
// item instead of walking again at dispatch level, where it cannot wait for the entry and would hand it
// over again for as long as the work item keeps arriving while it walks.
TEST_F(DpmaifFaultTest, DpcLeavesASequenceGapToTheWorkItemThatArrivesWhileItWalks) {
    constexpr uint64_t kDlStatus2 = 0x1022D460; // the write that ends each walk
    Dpmaif::Faults f;
    f.seqGapAt = 1;
    Engine().SetFaults(f);
    Start();
    Engine().Deliver({0, Ipv4(64, 0)});
    ASSERT_TRUE(WaitReceived(1));
    model::ClearNotices();
    std::atomic<int> dpcWalkEnds{0};
    volatile LONG* inUse = &ctx_->rxq[0].in_use;
    rig_->Modem().SetRegisterTap([&](bool write, uint64_t addr, uint32_t) {
        // The same write begins the interrupt's decode, before any walk holds the queue.
        if (!write || addr != kDlStatus2 || KeGetCurrentIrql() != DISPATCH_LEVEL || ReadAcquire(inUse) == 0 ||
            dpcWalkEnds++ >= 20)
            return;
        // Until the work item has come and left the walk to the DPC that holds it.
        for (int i = 0; i < 100 && ReadAcquire(inUse) < 2; i++)
            model::SleepFor(model::kTicksPerMs / 10);
    });
    Engine().Deliver({0, Ipv4(64, 1)});
    EXPECT_TRUE(rig_->Modem().WaitDoorbell(8, 1, model::Now() + 10 * kSecond))
        << "the gap counted to the assertion";
    rig_->Modem().SetRegisterTap({});
    EXPECT_EQ(dpcWalkEnds.load(), 1) << "walks the DPC ended";
    for (const auto& n : model::Notices())
        EXPECT_EQ(n.rfind("long", 0), std::string::npos) << n;
}

// The device stops consuming DRBs with the ring full: the push thread lets the device sleep and waits for a
// release instead of polling it awake; once the device moves again every packet is sent.
TEST_F(DpmaifFaultTest, FullRingOfAStalledDeviceIsNotPolled) {
    Start();
    SetFaults([](Dpmaif::Faults& f) { f.ulStall = true; });
    // Two DRBs a run: the ring holds 3071, the rest wait on the list until a send sees the ring full.
    int sent = 0;
    for (int i = 0; i < 3100; i++) {
        sk_buff* p = TxPacket(0, Ipv4(64, static_cast<uint8_t>(i)));
        sk_buff* refused = nullptr;
        if (Send(0, {p}, &refused) != 0) {
            ASSERT_EQ(refused, p);
            dev_kfree_skb(p, kTxTag);
            break;
        }
        sent++;
    }
    ASSERT_GT(sent, 3071);
    ASSERT_TRUE(Eventually([&] { return ReadAcquire(&ctx_->txq[0].no_room) == 1; }, kSecond));
    model::SleepFor(100 * kMs);
    EXPECT_EQ(ReadAcquire(&Pcie()->res_lock_count), 0) << "the device is not held awake meanwhile";
    const uint64_t accesses = Engine().Accesses();
    model::SleepFor(100 * kMs);
    EXPECT_LT(Engine().Accesses() - accesses, 100u) << "nor polled";
    Engine().SetFaults({});
    EXPECT_TRUE(WaitCompleted(sent + 1, 5 * kSecond)) << Completed();
    EXPECT_EQ(Engine().Statistics().ulPackets, static_cast<uint64_t>(sent));
}

// A function-level reset is claimed while packets wait, and the bus refuses it: transmit goes on once the
// claim is given back, and what waited is sent.
TEST_F(DpmaifFaultTest, TransmitGoesOnAfterAResetThatDidNotStart) {
    Start();
    model::pci::ResetBehaviour refuse;
    refuse.status = STATUS_UNSUCCESSFUL;
    rig_->Function().SetResetBehaviour(refuse);
    NTSTATUS opened = STATUS_UNSUCCESSFUL;
    auto tool =
        model::pnp::UserFile::OpenDevice(rig_->Node().Device(), &opened, model::wdf::Caller::Administrator);
    ASSERT_NE(tool, nullptr) << std::hex << opened;
    NTSTATUS resetStatus = STATUS_PENDING;
    model::Thread admin;
    admin.Start("admin-tool", [&] { resetStatus = tool->Ioctl(MBB_IOCTL_FLDR, {0, 0, 0, 0}, 4).status; });
    // The claim lasts while the modem is asked to leave DRM before the bus is called.
    ASSERT_TRUE(Eventually([] { return IpcIsResetInProgress() != FALSE; }, kSecond));
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(Send(i % 2, {TxPacket(0, Ipv4(64, static_cast<uint8_t>(i)))}), 0);
    model::SleepFor(20 * kMs);
    ASSERT_TRUE(IpcIsResetInProgress()) << "the claim still held when the push thread looked";
    EXPECT_EQ(Engine().Statistics().ulPackets, 0u);
    admin.Join();
    EXPECT_EQ(resetStatus, STATUS_UNSUCCESSFUL);
    tool.reset();
    ASSERT_FALSE(IpcIsResetInProgress());
    EXPECT_TRUE(WaitCompleted(4, kSecond)) << Completed();
    for (int i = 4; i < 8; i++)
        ASSERT_EQ(Send(i % 2, {TxPacket(0, Ipv4(64, static_cast<uint8_t>(i)))}), 0);
    EXPECT_TRUE(WaitCompleted(8, kSecond)) << Completed();
    EXPECT_EQ(Engine().Statistics().ulPackets, 8u);
}

// An exception stops the UL engine before the packets its DRBs point at are completed: a device that moves
// again reads none of them.
TEST_F(DpmaifFaultTest, ExceptionStopsTheUlEngineBeforeCompletingItsPackets) {
    Start();
    SetFaults([](Dpmaif::Faults& f) { f.ulStall = true; });
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(Send(0, {TxPacket(0, Ipv4(64, static_cast<uint8_t>(i)))}), 0);
    ASSERT_TRUE(Eventually([&] { return WrIdx(0) == 8; }, kSecond));
    ASSERT_EQ(dpmaif_md_state_notify(0, ctx_, 5), 0);
    EXPECT_EQ(Completed(), 4u);
    Engine().SetFaults({});
    model::SleepFor(50 * kMs);
    EXPECT_EQ(Engine().Statistics().ulPackets, 0u);
    EXPECT_EQ(Engine().Statistics().ulMalformed, 0u) << "the device read the ring after the stop";
}

// The device writes over the DRBs it has read: the release goes by the host's own records, so each packet
// is completed once.
TEST_F(DpmaifFaultTest, DrbsTheDeviceWroteOverCompleteEachPacketOnce) {
    Dpmaif::Faults f;
    f.drbWriteBack = true;
    Engine().SetFaults(f);
    Start();
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(Send(i % 2, {TxPacket(0, Ipv4(64, static_cast<uint8_t>(i))), TxPacket(0, Ipv4(80, 1))}), 0);
    ASSERT_TRUE(Engine().WaitUl(20, model::Now() + kSecond));
    EXPECT_TRUE(WaitCompleted(20));
    model::SleepFor(20 * kMs);
    EXPECT_EQ(Completed(), 20u);
    EXPECT_FALSE(model::wpp::Contains("without packet"));
    EXPECT_FALSE(model::wpp::Contains("without a slot")) << "a packet completed twice";
}

// A fragment fill that fails at start leaves the rings as they were before it: the next start fills them.
TEST_F(DpmaifFaultTest, StartAfterAFailedFragmentFillWorks) {
    // The normal ring fills from the pool; the fragment ring needs new buffers, and there are none.
    model::PoolFailTag(DPMAIF_POOL_TAG);
    EXPECT_EQ(dpmaif_md_state_notify(0, ctx_, 2), 2);
    model::PoolClearFaults();
    EXPECT_EQ(dpmaif_md_state_notify(0, ctx_, 2), 0);
    OpenDl();
    OpenReceiveQueues();
    Engine().Deliver({0, Ipv4(64, 1)});
    EXPECT_TRUE(WaitReceived(1));
}

// Fragments consumed and not yet reclaimed at a stop leave no mark behind for the next start.
TEST_F(DpmaifFaultTest, FragmentMarksDoNotOutliveAStop) {
    Dpmaif::Faults f;
    f.fragmentAbove = 100;
    Engine().SetFaults(f);
    Start();
    for (int i = 0; i < 5; i++)
        Engine().Deliver({0, Ipv4(100 + 2 * 128, static_cast<uint8_t>(i))});
    ASSERT_TRUE(Engine().WaitDl(5, model::Now() + kSecond));
    model::SleepFor(20 * kMs);
    ASSERT_EQ(dpmaif_md_state_notify(0, ctx_, 8), 0);
    ASSERT_EQ(dpmaif_md_state_notify(0, ctx_, 2), 0);
    OpenDl();
    for (int i = 0; i < 40; i++)
        Engine().Deliver({0, Ipv4(100 + 2 * 128, static_cast<uint8_t>(i))});
    ASSERT_TRUE(Engine().WaitDl(45, model::Now() + kSecond));
    model::SleepFor(20 * kMs);
    EXPECT_FALSE(model::wpp::Contains("consumed twice"));
    EXPECT_FALSE(model::wpp::Contains("release of"));
}

// What the receive path cannot make sense of without trusting the device ends in the forced assertion,
// once, and nothing the device did not rightly hand over reaches the OS.
TEST_F(DpmaifFaultTest, DeviceFaultsThatForceTheAssertion) {
    struct Case {
        const char* name;
        std::function<void(Dpmaif::Faults&)> fault;
        uint32_t packets;
        size_t received; // the packets before the fault
    };
    const Case cases[] = {
        {"normal payload longer than its buffer", [](Dpmaif::Faults& f) { f.normalOverrunAt = 1; }, 3, 1},
        {"the previous packet's buffer id", [](Dpmaif::Faults& f) { f.duplicateBidAt = 1; }, 3, 1},
        {"the id of an entry the device has not read", [](Dpmaif::Faults& f) { f.bidAheadAt = 1; }, 3, 1},
        {"PIT write index beyond the ring", [](Dpmaif::Faults& f) { f.pitWriteBeyond = true; }, 3, 0},
        // The first reload announces 30 entries the hardware's write index does not take.
        {"BAT write index that ignores the doorbell", [](Dpmaif::Faults& f) { f.batWriteStuck = true; }, 30,
         30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        SetFaults(c.fault);
        for (uint32_t i = 0; i < c.packets; i++)
            Engine().Deliver({0, Ipv4(200, static_cast<uint8_t>(i))});
        EXPECT_TRUE(rig_->Modem().WaitDoorbell(8, 1, model::Now() + kSecond));
        model::SleepFor(20 * kMs);
        EXPECT_EQ(rig_->Modem().DoorbellCount(8), 1u);
        const auto got = ReceivedOn(0);
        EXPECT_EQ(got.size(), c.received);
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(got[i], Ipv4(200, static_cast<uint8_t>(i))) << i;
        TearDown();
        SetUp();
    }
}

// The device reads BAT entries several at a time and uses them in any order, or stops writing though it has
// buffers: every packet still arrives whole and in order, and a stalled device is not polled.
TEST_F(DpmaifFaultTest, OutOfOrderBatUseAndADownlinkStall) {
    Dpmaif::Faults f;
    f.batPrefetch = 7;
    f.dlStall = true;
    Engine().SetFaults(f);
    Start();
    for (int i = 0; i < 50; i++)
        Engine().Deliver({0, Ipv4(100, static_cast<uint8_t>(i))});
    model::SleepFor(50 * kMs);
    EXPECT_EQ(ReceivedPackets(), 0u);
    const uint64_t accesses = Engine().Accesses();
    model::SleepFor(100 * kMs);
    EXPECT_LT(Engine().Accesses() - accesses, 10u) << "nothing polls a quiet device";
    f.dlStall = false;
    Engine().SetFaults(f);
    ASSERT_TRUE(WaitReceived(50));
    // More than a ring's worth, so that entries used out of order are reclaimed and lent again.
    EXPECT_TRUE(DeliverAll(8300, 100));
    EXPECT_TRUE(WaitReceived(8350, 5 * kSecond));
    const auto got = ReceivedOn(0);
    ASSERT_EQ(got.size(), 8350u);
    for (size_t i = 0; i < 50; i++)
        EXPECT_EQ(got[i], Ipv4(100, static_cast<uint8_t>(i))) << i;
    for (size_t i = 0; i < 8300; i += 97)
        EXPECT_EQ(got[50 + i], Ipv4(100, static_cast<uint8_t>(i))) << i;
    EXPECT_FALSE(model::wpp::Contains("consumed twice"));
    EXPECT_EQ(rig_->Modem().DoorbellCount(8), 0u);
}

} // namespace
} // namespace tarvex::test
