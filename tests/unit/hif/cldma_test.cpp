// The CLDMA engines against the modem's two CLDMA engines: sends and their outcomes, queue kicks, TX
// completion, receives with re-arming, refusals and drops, errors and faults, stop, host states, dumps, the
// PM entity's register sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/ccci_core.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_hif.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_hif_cldma.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_modem.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_port.h"
#include "../kernel/kernel_test_support.h"
#include "kernel/kernel_model.h"
#include "kernel/processors.h"
#include "kernel/vclock.h"
#include "stage_fixture.h"
#include "sweep_sample.h"
#include "wdf/wdf_model.h"
#include "wpp/recorder.h"

namespace {

using model::modem::CldmaEvent;
using model::modem::CldmaFaults;
using model::modem::HandshakeOptions;
using tarvex::test::kMs;
using tarvex::test::kSecond;
namespace reg = model::modem::cldma;

constexpr ULONG kTag = 0x74736554;
constexpr u32 kMbimQueue = 2; // ttyCMBIM0 on the MD engine, RX channel 0x20D0
constexpr u16 kMbimRx = 0x20D0;

uint64_t WindowA(u32 hif) {
    return hif == 0 ? reg::kSapWindowA : reg::kMdWindowA;
}
uint64_t WindowB(u32 hif) {
    return hif == 0 ? reg::kSapWindowB : reg::kMdWindowB;
}

std::vector<uint8_t> Wire(u16 channel, u32 payload, u8 fill) {
    std::vector<uint8_t> out(sizeof(ccci_header) + payload, fill);
    const ccci_header h{0, static_cast<u32>(out.size()), channel, 0, 0};
    memcpy(out.data(), &h, sizeof(h));
    return out;
}

// Both engines run as the handshake brings them up: the modem asked for it and got HS1 on each core, and its
// answers are what a test sends (or a READY modem, for the tests that read a port). Packets, register writes
// and what the firmware received count from the end of the boot.
// Holds the thread serving an interrupt at its first write of `bits` to `addr` (its acknowledgement) until
// the test lets it go; `other` sees every other access the host makes meanwhile. Let go and removed at the
// end.
class AckHold {
public:
    using Other = std::function<void(bool write, uint64_t addr)>;
    AckHold(model::modem::Modem& modem, uint64_t addr, uint32_t bits, Other other = {}) : modem_(modem) {
        modem_.SetRegisterTap([this, addr, bits, other](bool write, uint64_t a, uint32_t value) {
            if (write && a == addr && (value & bits)) {
                auto lk = model::Lock();
                if (!armed_)
                    return;
                armed_ = false;
                held_ = true;
                model::Notify(lk);
                model::Wait(
                    lk, [this] { return go_; }, model::kForever, "the test to let the interrupt be served");
            } else if (other) {
                other(write, a);
            }
        });
    }
    ~AckHold() {
        Release();
        modem_.SetRegisterTap({});
    }
    AckHold(const AckHold&) = delete;
    AckHold& operator=(const AckHold&) = delete;
    bool WaitHeld(model::Ticks within) {
        auto lk = model::Lock();
        return model::Wait(
            lk, [this] { return held_; }, model::Now() + within);
    }
    void Release() {
        auto lk = model::Lock();
        go_ = true;
        model::Notify(lk);
    }
    // Under the scheduler lock.
    bool Released() const { return go_; }

private:
    model::modem::Modem& modem_;
    bool armed_ = true, held_ = false, go_ = false; // under the scheduler lock
};

class CldmaTest : public tarvex::test::StageFixture {
protected:
    void SetUp() override { Up(Stage::Handshaking); }
    void Up(Stage stage) {
        if (file_.private_data)
            ccci_port_dev_release(&node_, &file_);
        file_ = {};
        HandshakeOptions o;
        o.md.ports = {kMbimRx | 0x8000}; // ttyCMBIM0 enabled: its node is there at READY
        ASSERT_NO_FATAL_FAILURE(BootTo(stage, o));
        Cldma().ClearLog();
        sent_ = Cldma().Sent().size();
    }
    void TearDown() override {
        if (file_.private_data)
            ccci_port_dev_release(&node_, &file_);
        if (rig_)
            rig_->Modem().SetLinkLost(false);
        StageFixture::TearDown();
    }
    // What the firmware received since the boot.
    std::vector<model::modem::CldmaPacket> Sent() {
        const auto all = Cldma().Sent();
        return std::vector<model::modem::CldmaPacket>(all.begin() + static_cast<long>(sent_), all.end());
    }
    static sk_buff* Packet(u32 length, u8 fill = 0x42) {
        sk_buff* skb = ccci_bm_alloc_skb(static_cast<int>(length), 1, 0, kTag);
        if (skb)
            memset(skb_put(skb, length), fill, length);
        return skb;
    }
    static int Send(u32 hif, u32 queue, u8 may_wait = 0, u8 fill = 0x42) {
        sk_buff* skb = Packet(32, fill);
        const int r = cldma_hif_send_skb(0, hif, queue, skb, 1, may_wait);
        if (r != 0)
            ccci_port_free_skb(skb);
        return r;
    }
    void PauseTx(u32 hif, bool paused) {
        CldmaFaults f;
        f.txPaused = paused;
        Cldma().Engine(hif).SetFaults(f);
        Settle();
    }
    size_t WritesSoFar() {
        size_t n = 0;
        for (const auto& e : Cldma().Log())
            n += e.kind == CldmaEvent::Kind::RegWrite;
        return n;
    }
    // Boots a modem to READY and opens ttyCMBIM0 (non-blocking); its node, there since READY, makes a full
    // queue refuse for retry.
    ccci_port* OpenMbim() {
        Up(Stage::Ready);
        ccci_port* port = ccci_port_get_by_name(0, "ttyCMBIM0");
        if (!port || !port->node_present)
            return nullptr;
        node_.i_rdev = port->minor;
        file_.f_flags = O_NONBLOCK;
        if (ccci_port_dev_open(&node_, &file_) != 0)
            return nullptr;
        return port;
    }
    long Read(char* buf, size_t n) { return ccci_port_dev_read(&file_, buf, n, nullptr); }
    static cldma_hif_context* Object(u32 hif) {
        return static_cast<cldma_hif_context*>(ccci_hif_get_object(0, hif));
    }

    inode node_{};
    file file_{};
    size_t sent_ = 0;
};

TEST_F(CldmaTest, SendOutcomes) {
    // Inactive queue: refused without touching the ring.
    ASSERT_EQ(cldma_hif_stop_queue(0, 1, 4, CLDMA_DIR_TX), 0);
    EXPECT_EQ(Send(1, 4), -16);
    EXPECT_EQ(cldma_hif_queue_counter(0, 1, 4), 16);
    // A free GPD: sent, and the firmware has the bytes.
    EXPECT_EQ(Send(1, 1, 0, 0x77), 0);
    Settle();
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].bytes, std::vector<uint8_t>(32, 0x77));
    EXPECT_EQ(cldma_hif_queue_counter(0, 1, 1), 16); // reclaimed by the TX-done timer
    // Full without the may-wait flag.
    PauseTx(1, true);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(Send(1, 1), 0) << i;
    EXPECT_EQ(cldma_hif_queue_counter(0, 1, 1), 0);
    EXPECT_EQ(Send(1, 1), -16);
    // Full with it: the send waits until the TX-done timer frees a GPD.
    model::Thread sender;
    int waited = 1;
    sender.Start("sender", [&] { waited = Send(1, 1, 1); });
    model::SleepFor(20 * kMs);
    EXPECT_EQ(waited, 1);
    PauseTx(1, false);
    sender.Join();
    EXPECT_EQ(waited, 0);
    Settle();
    EXPECT_EQ(Sent().size(), 18u);
    // Bad arguments.
    EXPECT_EQ(Send(1, 8), CLDMA_ERR_BAD_QUEUE);
    EXPECT_EQ(Send(4, 0), -22);
}

TEST_F(CldmaTest, FirstSendStartsALaterOneResumesARunningQueueIsLeftAlone) {
    const uint64_t b = WindowB(1);
    ASSERT_EQ(Send(1, 3), 0);
    Settle();
    EXPECT_EQ(Writes(1, b + reg::kTxStart), (std::vector<uint32_t>{0x8}));
    EXPECT_TRUE(Writes(1, b + reg::kTxResume).empty());
    // The engine stopped at the next, host-owned GPD: the next kick resumes from there.
    ASSERT_EQ(Send(1, 3), 0);
    Settle();
    EXPECT_EQ(Writes(1, b + reg::kTxStart).size(), 1u);
    EXPECT_EQ(Writes(1, b + reg::kTxResume), (std::vector<uint32_t>{0x8}));
    EXPECT_EQ(Sent().size(), 2u);
    // While the queue runs (its engine does not fetch), kicks write no command.
    PauseTx(1, true);
    ASSERT_EQ(Send(1, 3), 0);
    const size_t before = Writes(1, b + reg::kTxResume).size();
    ASSERT_EQ(Send(1, 3), 0);
    ASSERT_EQ(Send(1, 3), 0);
    EXPECT_EQ(Writes(1, b + reg::kTxResume).size(), before);
    PauseTx(1, false);
    EXPECT_EQ(Sent().size(), 5u);
}

TEST_F(CldmaTest, LostStartAddressIsReprogrammedAndTheQueueStarted) {
    const uint64_t a = WindowA(1), b = WindowB(1);
    ASSERT_EQ(Send(1, 5), 0);
    Settle();
    Cldma().Engine(1).LoseTxStartAddresses();
    Cldma().ClearLog();
    ASSERT_EQ(Send(1, 5), 0);
    Settle();
    // Configuration again, the start address of the GPD just filled, then a start (not a resume).
    const auto ring = Cldma().Engine(1).Ring(false, 5);
    ASSERT_EQ(ring.size(), 16u);
    EXPECT_EQ(Writes(1, a + 0x954), (std::vector<uint32_t>{4}));
    EXPECT_EQ(Writes(1, b + reg::kTxStartAddr + 8 * 5),
              (std::vector<uint32_t>{static_cast<uint32_t>(ring[0].address)}));
    EXPECT_EQ(Writes(1, b + reg::kTxStart), (std::vector<uint32_t>{0x20}));
    EXPECT_TRUE(Writes(1, b + reg::kTxResume).empty());
    EXPECT_EQ(Sent().size(), 2u);
    EXPECT_EQ(Sent()[1].queue, 5u);
}

TEST_F(CldmaTest, ReceivedPacketsReachThePortAndTheirGpdIsArmedWithAnotherBuffer) {
    ASSERT_NE(OpenMbim(), nullptr);
    auto& md = Cldma().Engine(1);
    const auto before = md.Ring(true, kMbimQueue);
    ASSERT_EQ(before.size(), 16u);
    md.Send(kMbimQueue, Wire(kMbimRx, 20, 0xA5));
    Settle();
    char buf[64] = {};
    ASSERT_EQ(Read(buf, sizeof buf), 20);
    EXPECT_EQ(static_cast<u8>(buf[0]), 0xA5);
    const auto after = md.Ring(true, kMbimQueue);
    ASSERT_EQ(after.size(), 16u);
    EXPECT_EQ(after[0].word0, 0x0E000081u); // armed again: HWO | IOC, 3584-byte buffer
    EXPECT_EQ(after[0].length, 0u);
    EXPECT_NE(after[0].data, before[0].data);
    EXPECT_NE(after[0].data, 0u);
}

TEST_F(CldmaTest, ABusyPortGetsTheSamePacketAgainAbout10MsLaterWithoutLossOrDuplicate) {
    ASSERT_NE(OpenMbim(), nullptr);
    auto& md = Cldma().Engine(1);
    const u32 total = CCCI_CHAR_RX_LIMIT + 3;
    for (u32 i = 0; i < total; i++)
        md.Send(kMbimQueue, Wire(kMbimRx, 4, static_cast<u8>(i)));
    model::SleepFor(30 * kMs);
    // Refused, and retried after each pause.
    EXPECT_GE(model::wpp::CountMatching("collect: hif 1 queue 2: port busy"), 2u);
    std::vector<u8> got;
    char buf[16];
    const model::Ticks began = model::Now();
    while (got.size() < total && model::Now() - began < kSecond) {
        const long n = Read(buf, sizeof buf);
        if (n == 4)
            got.push_back(static_cast<u8>(buf[0]));
        else
            model::SleepFor(kMs);
    }
    ASSERT_EQ(got.size(), total);
    for (u32 i = 0; i < total; i++)
        EXPECT_EQ(got[i], static_cast<u8>(i));
    model::SleepFor(50 * kMs);
    EXPECT_EQ(Read(buf, sizeof buf), -35); // nothing twice
    // The retries came about 10 ms apart.
    const auto busy = model::wpp::Find("collect: hif 1 queue 2: port busy");
    ASSERT_GE(busy.size(), 2u);
    const model::Ticks gap = busy[1].time - busy[0].time;
    EXPECT_GE(gap, 10 * kMs);
    EXPECT_LE(gap, 15 * kMs);
}

TEST_F(CldmaTest, DroppedPacketsStillReArmTheirGpds) {
    // Nobody has ttyCMBIM0 open: the port layer drops every packet; more packets than GPDs all get through
    // the ring.
    auto& md = Cldma().Engine(1);
    for (int i = 0; i < 40; i++)
        md.Send(kMbimQueue, Wire(kMbimRx, 8, static_cast<u8>(i)));
    ASSERT_TRUE(md.WaitDelivered(40, model::Now() + kSecond));
    Settle();
    EXPECT_EQ(md.Held(kMbimQueue), 0u);
    for (const auto& g : md.Ring(true, kMbimQueue))
        EXPECT_EQ(g.word0 & 0xFF, 0x81u);
}

TEST_F(CldmaTest, ARxLengthBeyondTheBufferIsDroppedAndTheGpdReused) {
    ASSERT_NE(OpenMbim(), nullptr);
    auto& md = Cldma().Engine(1);
    CldmaFaults f;
    f.rxLengthOverrun = true;
    md.SetFaults(f);
    md.Send(kMbimQueue, Wire(kMbimRx, 8, 1));
    Settle();
    char buf[64];
    EXPECT_EQ(Read(buf, sizeof buf), -35);
    EXPECT_TRUE(model::wpp::Contains("length 3840 above buffer 3584"));
    md.SetFaults({});
    md.Send(kMbimQueue, Wire(kMbimRx, 8, 2));
    Settle();
    ASSERT_EQ(Read(buf, sizeof buf), 8);
    EXPECT_EQ(buf[0], 2);
    for (const auto& g : md.Ring(true, kMbimQueue))
        EXPECT_EQ(g.word0 & 0xFF, 0x81u);
}

TEST_F(CldmaTest, TxErrorsIndicateWarmResetRxErrorsOnlyTraceAndDump) {
    auto& md = Cldma().Engine(1);
    md.RaiseRxError(1, 0x10, 0x20);
    Settle();
    EXPECT_TRUE(model::wpp::Contains("RX error 0x870 = 0x00000010"));
    EXPECT_TRUE(model::wpp::Contains("hif 1 B 0x154c"));
    EXPECT_FALSE(model::wpp::Contains("WARM_RESET"));
    md.RaiseTxError(2, 0x4, 0x8);
    Settle();
    EXPECT_TRUE(model::wpp::Contains("TX error 0x830 = 0x00000004"));
    EXPECT_TRUE(model::wpp::Contains("warm reset"));
    EXPECT_TRUE(model::wpp::Contains("WARM_RESET"));
    // Read back and written back: the error registers are clear.
    EXPECT_EQ(Writes(1, WindowB(1) + reg::kTxError0), (std::vector<uint32_t>{0x4}));
}

TEST_F(CldmaTest, MaskedStatusBitsScheduleNothingUntilUnmasked) {
    ASSERT_NE(OpenMbim(), nullptr);
    ccci_hif_driver* drv = ccci_hif_get_driver(0, 1);
    ASSERT_NE(drv, nullptr);
    cldma_hw_mask_queue_done_irq(drv, kMbimQueue, 1);
    cldma_hw_mask_queue_empty_irq(drv, kMbimQueue, 1);
    model::wpp::Clear();
    Cldma().Engine(1).Send(kMbimQueue, Wire(kMbimRx, 8, 9));
    model::SleepFor(50 * kMs);
    char buf[64];
    EXPECT_EQ(Read(buf, sizeof buf), -35);
    EXPECT_EQ(cldma_hw_get_int_status(drv, 0xFFFFFFFF, 1) & cldma_done_bits(kMbimQueue), 1u << kMbimQueue);
    cldma_hw_unmask_queue_done_irq(drv, kMbimQueue, 1);
    Settle();
    EXPECT_EQ(Read(buf, sizeof buf), 8);
}

TEST_F(CldmaTest, StopThatNeverCompletesGivesMinus35AfterTenSecondsOfPollsAllOnesAtOnce) {
    CldmaFaults f;
    f.stopNeverClears = true;
    Cldma().Engine(1).SetFaults(f);
    model::Ticks began = model::Now();
    EXPECT_EQ(cldma_hif_stop(0, 1), -35);
    model::Ticks took = model::Now() - began;
    // Polls 10 ms apart (each sleep ends on a clock tick) until ten seconds have passed.
    EXPECT_GE(took, 10 * kSecond);
    EXPECT_LT(took, 10 * kSecond + 2 * model::kClockInterval);
    // A device gone reads all ones.
    ASSERT_EQ(cldma_hif_start(0, 0), 0);
    rig_->Modem().SetLinkLost(true);
    began = model::Now();
    EXPECT_EQ(cldma_hif_stop(0, 0), -35);
    EXPECT_LT(model::Now() - began, kMs);
    rig_->Modem().SetLinkLost(false);
    Cldma().Engine(1).SetFaults({});
}

TEST_F(CldmaTest, HostState3OnTheMdEngineResetsItThroughTheResetBlockInOrder) {
    Cldma().ClearLog();
    ASSERT_EQ(ccci_hif_set_state(0, CCCI_SLOT_MASK_SAP, 3), 0);
    for (const auto& e : Cldma().Log())
        EXPECT_NE(e.hif, 2u) << std::hex << e.address; // the SAP engine has no reset bits
    Cldma().ClearLog();
    ASSERT_EQ(ccci_hif_set_state(0, CCCI_SLOT_MASK_MD, 3), 0);
    // Read-modify-write: each write sets its bit and keeps the others (the modem's boot set some).
    std::vector<std::pair<uint64_t, uint32_t>> resets;
    for (const auto& e : Cldma().Log())
        if (e.kind == CldmaEvent::Kind::RegWrite && e.hif == 2) {
            const uint64_t offset = e.address - reg::kResetBlock;
            resets.emplace_back(offset, e.value & (offset == 0x730 || offset == 0x734 ? 1u << 20 : 1u << 18));
        }
    EXPECT_EQ(resets, (std::vector<std::pair<uint64_t, uint32_t>>{
                          {0x730, 1u << 20}, {0x140, 1u << 18}, {0x734, 1u << 20}, {0x144, 1u << 18}}));
    // Its RX queues were stopped first; host state 5 starts the engine again.
    EXPECT_FALSE(Writes(1, WindowB(1) + reg::kRxStop).empty());
    ASSERT_EQ(ccci_hif_set_state(0, CCCI_SLOT_MASK_MD, 5), 0);
    ASSERT_EQ(Send(1, 0), 0);
    Settle();
    EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(CldmaTest, DumpsOnlyRead) {
    ASSERT_EQ(Send(1, 0), 0);
    Settle();
    const size_t writes = WritesSoFar();
    model::wpp::Clear();
    EXPECT_EQ(ccci_hif_dump_status(0, CCCI_SLOT_MASK_MD | CCCI_SLOT_MASK_SAP, 0x80000, 0, 0xFFFFFFFF), 0);
    EXPECT_EQ(WritesSoFar(), writes);
    EXPECT_TRUE(model::wpp::Contains("TX queue 7: 16 GPDs"));
    EXPECT_TRUE(model::wpp::Contains("0x1021f004:"));
    // Without the dump flag: the rings-allocated trace only.
    model::wpp::Clear();
    EXPECT_EQ(ccci_hif_dump_status(0, CCCI_SLOT_MASK_MD, 0x200000, 0, 0), 0);
    EXPECT_FALSE(model::wpp::Contains("GPDs"));
}

// While the MD core's handshake is in progress (HS1 sent, no HS2 yet) the stop ends in a warm reset; once the
// handshake is done the same stop is only traced.
TEST_F(CldmaTest, ATxQueueStoppedOnAnUnexpectedGpdDuringTheHandshakeEndsInWarmReset) {
    for (Stage stage : {Stage::Handshaking, Stage::Ready}) {
        const bool during = stage == Stage::Handshaking;
        SCOPED_TRACE(during);
        if (!during)
            Up(stage);
        ASSERT_EQ(Send(1, 6), 0);
        Settle();
        CldmaFaults f;
        f.txStallOnNextGpd = true;
        Cldma().Engine(1).SetFaults(f);
        model::wpp::Clear();
        ASSERT_EQ(Send(1, 6), 0);
        Settle();
        EXPECT_TRUE(model::wpp::Contains("hif 1 queue 6: stopped at"));
        EXPECT_EQ(model::wpp::Contains("WARM_RESET"), during);
        Cldma().Engine(1).SetFaults({});
    }
}

// The stop an empty interrupt reports can be over by the time the interrupt is served: a send filled the next
// GPD and resumed the queue, and the engine takes that GPD while the handler looks at the queue. Planted: the
// host serving the interrupt is held at its acknowledgement until the send has resumed the queue (the engine
// not fetching yet), and the engine takes the GPD at the handler's first look at the queue's registers. A
// queue running again has not stopped on a wrong GPD: no warm reset, and both packets go out.
TEST_F(CldmaTest, AQueueASendResumedBeforeItsEmptyInterruptIsServedIsNoStopOnAWrongGpd) {
    if (model::ProcessorCount() < 2)
        GTEST_SKIP() << "the send runs while the interrupt is served: a second processor";
    constexpr u32 kQueue = 3;
    const uint64_t b = WindowB(1);
    auto& engine = Cldma().Engine(1);
    ASSERT_EQ(Send(1, kQueue), 0);
    Settle();
    const size_t before = engine.Received().size();
    struct Cleanup {
        std::function<void()> fn;
        ~Cleanup() { fn(); }
    } cleanup{[&] { engine.SetFaults({}); }};
    bool taken = false; // under the scheduler lock
    AckHold hold(rig_->Modem(), b + reg::kTxIntStatus, reg::EmptyBit(kQueue), [&](bool write, uint64_t addr) {
        if (!write && (addr == b + reg::kTxQueueStatus || addr == b + reg::kTxCurAddr + 8 * kQueue)) {
            {
                auto lk = model::Lock();
                if (!hold.Released() || taken)
                    return;
                taken = true;
            }
            engine.SetFaults({});
            engine.WaitReceived(before + 2, model::Now() + kSecond);
        }
    });
    ASSERT_EQ(Send(1, kQueue), 0); // sent; the engine stops on the next GPD and raises the empty interrupt
    ASSERT_TRUE(hold.WaitHeld(kSecond));
    CldmaFaults paused;
    paused.txPaused = true;
    engine.SetFaults(paused);
    model::wpp::Clear();
    ASSERT_EQ(Send(1, kQueue), 0); // fills the GPD the engine stopped on and resumes the queue
    hold.Release();
    Settle();
    engine.SetFaults({});
    Settle();
    EXPECT_FALSE(model::wpp::Contains("queue 3: stopped at"));
    EXPECT_FALSE(model::wpp::Contains("WARM_RESET"));
    EXPECT_EQ(engine.Received().size(), before + 2);
    EXPECT_EQ(cldma_hif_queue_counter(0, 1, kQueue), 16) << "both GPDs reclaimed";
}

TEST_F(CldmaTest, SuspendAndResumeWriteTheirRegisterSequencesInOrder) {
    cldma_hif_context* md = Object(1);
    zel_pci_dev_context* pcie = md->drv->pcie;
    const uint64_t a = WindowA(1), b = WindowB(1);
    // The PM entities as the sleep protocol calls them.
    mhccif_unmask_bits(pcie, MHCCIF_D2H_MODEM_BITS);
    for (u32 hif : {0u, 1u}) {
        Cldma().ClearLog();
        cldma_hif_context* h = Object(hif);
        const uint64_t ha = WindowA(hif), hb = WindowB(hif);
        ASSERT_EQ(cldma_suspend(pcie, h), 0);
        ASSERT_EQ(cldma_suspend_late(pcie, h), 0);
        std::vector<std::pair<uint64_t, uint32_t>> got;
        for (const auto& e : Cldma().Log())
            if (e.kind == CldmaEvent::Kind::RegWrite)
                got.emplace_back(e.address, e.value);
        const std::vector<std::pair<uint64_t, uint32_t>> want = {{hb + reg::kTxIntMask, 0xFF},
                                                                 {hb + reg::kTxIntMask, 0xFF00},
                                                                 {hb + reg::kTxStop, 0xFF},
                                                                 {ha + reg::kRxIntMask, 0xFF},
                                                                 {ha + reg::kRxIntMask, 0xFF00},
                                                                 {hb + reg::kRxStop, 0xFF},
                                                                 {hb + 0x8B4, 1}};
        EXPECT_EQ(got, want) << hif;
        // MHCCIF's modem bits are masked for the MD engine only.
        EXPECT_EQ(mhccif_get_mask(pcie) & MHCCIF_D2H_MODEM_BITS, hif == 1 ? MHCCIF_D2H_MODEM_BITS : 0u)
            << hif;
    }
    // Late suspend saved the TX start addresses (that of queue 1, which nothing used, is its cursor); early
    // resume points the queues at their cursors again.
    EXPECT_EQ(md->hw->saved_tx_lo[1], static_cast<u32>(md->txq[1].cursor->gpd_addr));
    Cldma().ClearLog();
    ASSERT_EQ(cldma_resume_early(pcie, md), 0);
    ASSERT_EQ(cldma_resume(pcie, md), 0);
    std::vector<uint64_t> order;
    for (const auto& e : Cldma().Log())
        if (e.kind == CldmaEvent::Kind::RegWrite && e.hif == 1)
            order.push_back(e.address);
    auto at = [&](uint64_t addr) { return std::find(order.begin(), order.end(), addr) - order.begin(); };
    EXPECT_LT(at(b + 0x098), at(b + 0x09C));
    EXPECT_LT(at(b + 0x508), at(b + reg::kTxStartAddr));
    EXPECT_LT(at(a + reg::kRxStartAddr + 8 * 7), at(b + reg::kRxStart));
    EXPECT_LT(at(b + reg::kRxStart), at(a + reg::kRxIntUnmask));
    EXPECT_LT(at(a + reg::kRxIntUnmask), at(b + reg::kTxIntUnmask));
    EXPECT_EQ(at(a + 0x404), static_cast<long>(order.size())); // early resume leaves A 0x404 alone
    EXPECT_EQ(mhccif_get_mask(pcie) & MHCCIF_D2H_MODEM_BITS, 0u);
    // Both directions work again.
    ASSERT_EQ(cldma_resume_early(pcie, Object(0)), 0);
    ASSERT_EQ(cldma_resume(pcie, Object(0)), 0);
    ASSERT_EQ(Send(1, 0), 0);
    Settle();
    EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(CldmaTest, AFailedRingAllocationIsReportedAndLeavesNoPartialRing) {
    ASSERT_EQ(cldma_hif_sw_reset(0, 1), 0); // rings released, mode none
    model::PoolFailTag(CLDMA_RING_TAG);
    EXPECT_EQ(cldma_alloc_rings(0, 1), -1);
    ccci_hif_set_ring_mode(0, 0, 1);
    model::PoolClearFaults();
    EXPECT_EQ(Object(1)->rings_allocated, 0);
    EXPECT_EQ(ccci_hif_tx_free_count(0, 0, 0), 0);
    ASSERT_EQ(cldma_hif_start(0, 1), 0); // nothing to give the engine
    EXPECT_EQ(Send(1, 0), -16);
    // The failed switch is tried again by the next one.
    ccci_hif_set_ring_mode(0, 0, 1);
    EXPECT_EQ(ccci_hif_tx_free_count(0, 0, 0), 16);
    ASSERT_EQ(cldma_hif_start(0, 1), 0);
    EXPECT_EQ(Send(1, 0), 0);
    Settle();
    EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(CldmaTest, RingSwitchesLeaveNoCommonBufferOrObjectBehind) {
    auto common = [] {
        size_t n = 0;
        for (const auto& u : model::PoolOutstanding())
            n += u.kind == model::MemoryKind::CommonBuffer ? u.count : 0;
        return n;
    };
    const size_t buffers = common();
    const size_t objects = model::wdf::LiveObjects();
    for (int i = 0; i < 3; i++) {
        ccci_hif_set_ring_mode(0, 0, 0);
        ccci_hif_set_ring_mode(0, 1, CCCI_RING_MODE_BOOT);
        ccci_hif_set_ring_mode(0, 0, 1);
        ccci_hif_set_ring_mode(0, 1, 0);
    }
    EXPECT_EQ(common(), buffers);
    EXPECT_EQ(model::wdf::LiveObjects(), objects);
    // The data path's rings share the DMA enabler: the engines' own share is what their reset gives back.
    ASSERT_EQ(cldma_hif_sw_reset(0, 0), 0);
    ASSERT_EQ(cldma_hif_sw_reset(0, 1), 0);
    EXPECT_EQ(buffers - common(), 32u) << "one GPD block per ring, 16 rings per engine";
}

TEST_F(CldmaTest, ARingSwitchStopsTheEngineBeforeItsRingsGo) {
    ktest::ViolationRecorder v;
    PauseTx(1, true);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(Send(1, 2), 0); // owned by the device, not yet fetched
    ccci_hif_set_ring_mode(0, 0, 0);
    PauseTx(1, false); // the engine would fetch now from freed memory if it still ran
    model::SleepFor(10 * kMs);
    EXPECT_EQ(v.Total(), 0u);
    EXPECT_TRUE(Sent().empty());
    // Started again, the engine walks the new rings.
    ASSERT_EQ(cldma_hif_start(0, 1), 0);
    EXPECT_EQ(Cldma().Engine(1).Ring(false, 2).size(), 16u);
    ASSERT_EQ(Send(1, 2), 0);
    Settle();
    EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(CldmaTest, SwitchingToTheCurrentRingModeReallocatesNothing) {
    cldma_hif_context* md = Object(1);
    ASSERT_NE(md, nullptr);
    const dma_addr_t tx = md->tx_ring[0].gpd_addr;
    const dma_addr_t rx = md->rx_ring[7].gpd_addr;
    EXPECT_EQ(md->rx_ring[7].buf_size, 64528); // mode 1
    ccci_hif_set_ring_mode(0, 0, 1);
    EXPECT_EQ(md->tx_ring[0].gpd_addr, tx);
    EXPECT_EQ(md->rx_ring[7].gpd_addr, rx);
    EXPECT_EQ(Object(0)->rx_ring[7].buf_size, 3584); // mode 0 on the SAP engine
}

// A call on a thread of its own, for a test that acts while it waits: whether it returned, and its result.
class Background {
public:
    Background(const char* name, std::function<int()> fn) {
        thread_.Start(name, [this, fn = std::move(fn)] {
            const int r = fn();
            auto lk = model::Lock();
            result_ = r;
            done_ = true;
            model::Notify(lk);
        });
    }
    ~Background() { thread_.Join(); }
    bool Returned(model::Ticks within = 0) {
        auto lk = model::Lock();
        return model::Wait(
            lk, [&] { return done_; }, model::Now() + within);
    }
    int Result() {
        thread_.Join();
        return result_;
    }

private:
    model::Thread thread_;
    bool done_ = false;
    int result_ = 1;
};

// A sender waiting for a free GPD when the engine stops or is reset is released with an error, and nothing
// kicks the stopped queue after.
TEST_F(CldmaTest, AStopOrResetReleasesASenderWaitingForAFreeGpdAndNothingKicksTheQueue) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "software reset" : "stop");
        if (reset)
            Up(Stage::Handshaking);
        ktest::ViolationRecorder v;
        const uint64_t b = WindowB(1);
        PauseTx(1, true);
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(Send(1, 1), 0) << i;
        Background sender("sender", [] { return Send(1, 1, 1); });
        model::SleepFor(20 * kMs);
        Cldma().ClearLog();
        ASSERT_EQ(reset ? cldma_hif_sw_reset(0, 1) : cldma_hif_stop(0, 1), 0);
        const bool released = sender.Returned(kSecond);
        EXPECT_TRUE(released);
        if (!released) { // let the sender go, to end the test
            PauseTx(1, false);
            KeSetEvent(&Object(1)->txq[1].free_event, 0, FALSE);
        }
        EXPECT_NE(sender.Result(), 0);
        PauseTx(1, false);
        model::SleepFor(10 * kMs);
        EXPECT_TRUE(Writes(1, b + reg::kTxStart).empty());
        EXPECT_TRUE(Writes(1, b + reg::kTxResume).empty());
        EXPECT_EQ(v.Total(), 0u) << v.Text();
    }
}

// The engine holds mid-ring: one GPD taken, three still owned by the device, when the device sleeps. After
// the resume those three go out, in order and once, and the queue takes new packets.
TEST_F(CldmaTest, PacketsQueuedAtSuspendGoOutOnceAfterResumeAndTheQueueKeepsWorking) {
    constexpr u32 kQueue = 4;
    cldma_hif_context* md = Object(1);
    zel_pci_dev_context* pcie = md->drv->pcie;
    auto& engine = Cldma().Engine(1);
    mhccif_unmask_bits(pcie, MHCCIF_D2H_MODEM_BITS);
    CldmaFaults f;
    f.txFetchLimit = 1;
    engine.SetFaults(f);
    for (u8 i = 0; i < 4; i++)
        ASSERT_EQ(Send(1, kQueue, 0, i), 0) << int(i);
    Settle();
    ASSERT_EQ(Sent().size(), 1u);
    ASSERT_EQ(cldma_suspend(pcie, md), 0);
    ASSERT_EQ(cldma_suspend_late(pcie, md), 0);
    engine.SetFaults({});
    ASSERT_EQ(cldma_resume_early(pcie, md), 0);
    ASSERT_EQ(cldma_resume(pcie, md), 0);
    Settle();
    ASSERT_EQ(Sent().size(), 4u);
    for (u8 i = 0; i < 4; i++)
        EXPECT_EQ(Sent()[i].bytes, std::vector<uint8_t>(32, i)) << int(i);
    EXPECT_EQ(cldma_hif_queue_counter(0, 1, kQueue), 16);
    ASSERT_EQ(Send(1, kQueue, 0, 9), 0);
    Settle();
    ASSERT_EQ(Sent().size(), 5u);
    EXPECT_EQ(Sent()[4].bytes, std::vector<uint8_t>(32, 9));
}

// Host state 0 stops TX and resets the rings; the engine, fetching a GPD when the stop comes, goes on with it
// until its queue reads stopped. The buffer stays the packet's until then.
TEST_F(CldmaTest, HostState0KeepsTheTxBuffersUntilTheFetchInFlightEnded) {
    ktest::ViolationRecorder v;
    auto& engine = Cldma().Engine(1);
    CldmaFaults f;
    f.txFetchLimit = 0;
    f.txHoldInFlight = true;
    engine.SetFaults(f);
    ASSERT_EQ(Send(1, 5, 0, 0x5A), 0);
    ASSERT_TRUE(engine.WaitTxHeld(model::Now() + kSecond));
    Background host("host state 0", [] { return cldma_set_state(0, 1, 0); });
    model::SleepFor(5 * kMs);
    EXPECT_FALSE(host.Returned()) << "the rings were reset under a fetch in flight";
    engine.SetFaults({});
    EXPECT_EQ(host.Result(), 0);
    Settle();
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].bytes, std::vector<uint8_t>(32, 0x5A));
    EXPECT_EQ(v.Total(), 0u) << v.Text();
    EXPECT_EQ(cldma_hif_queue_counter(0, 1, 5), 16);
}

// An interrupt being served when the engine stops queues no RX collection behind the stop: its queue is no
// longer active. Planted: the interrupt is held at its RX acknowledgement until the stop has returned.
TEST_F(CldmaTest, AnInterruptServedAcrossAStopQueuesNoRxCollection) {
    if (model::ProcessorCount() < 2)
        GTEST_SKIP() << "the stop runs while the interrupt is served: a second processor";
    const uint64_t a = WindowA(1), b = WindowB(1);
    auto& engine = Cldma().Engine(1);
    AckHold hold(rig_->Modem(), b + reg::kRxIntStatus, reg::DoneBit(kMbimQueue));
    engine.Send(kMbimQueue, Wire(kMbimRx, 8, 1));
    ASSERT_TRUE(hold.WaitHeld(kSecond));
    ASSERT_EQ(cldma_hif_stop(0, 1), 0);
    Cldma().ClearLog();
    model::wpp::Clear();
    hold.Release();
    model::SleepFor(20 * kMs);
    EXPECT_FALSE(model::wpp::Contains("collect: hif 1 queue 2"));
    EXPECT_TRUE(Writes(1, a + reg::kRxIntUnmask).empty()) << "a collect after the stop unmasked the queue";
}

// The RX ring reset of host state 3 that cannot give every GPD a buffer says so, and the engine started again
// finds that GPD host-owned: it holds the next packet there instead of writing to data address 0.
TEST_F(CldmaTest, HostState3ReportsTheRxBuffersItCouldNotHave) {
    ktest::ViolationRecorder v;
    ASSERT_NE(OpenMbim(), nullptr);
    auto& md = Cldma().Engine(1);
    model::PoolFailTag(CCCI_BM_MID_TAG);
    std::vector<sk_buff*> taken;
    while (sk_buff* skb = ccci_bm_alloc_skb(CCCI_CLDMA_MAX_PKT_LEN, 1, 0, kTag))
        taken.push_back(skb);
    md.Send(kMbimQueue, Wire(kMbimRx, 8, 1)); // the port keeps it; its GPD finds no new buffer
    ASSERT_TRUE(md.WaitDelivered(1, model::Now() + kSecond));
    Settle();
    EXPECT_EQ(cldma_set_state(0, 1, 3), -ENOMEM);
    ASSERT_EQ(cldma_set_state(0, 1, 5), 0);
    md.Send(kMbimQueue, Wire(kMbimRx, 8, 2));
    Settle();
    EXPECT_EQ(md.Held(kMbimQueue), 1u);
    EXPECT_EQ(v.Total(), 0u) << v.Text();
    model::PoolClearFaults();
    for (sk_buff* skb : taken)
        ccci_port_free_skb(skb);
}

// Hostile engines. GPDs handed back with HWO cleared and nothing done cost only themselves: an empty RX GPD
// is dropped and re-armed and the packet behind it read once; a TX GPD returned unsent is reclaimed and the
// queue goes on.
TEST_F(CldmaTest, GpdsHandedBackUnprocessedCostOnlyThemselves) {
    ktest::ViolationRecorder v;
    ASSERT_NE(OpenMbim(), nullptr);
    auto& md = Cldma().Engine(1);
    CldmaFaults f;
    f.returnUnprocessed = 1;
    md.SetFaults(f);
    md.Send(kMbimQueue, Wire(kMbimRx, 20, 0xA1));
    ASSERT_TRUE(md.WaitDelivered(1, model::Now() + kSecond));
    Settle();
    char buf[64];
    ASSERT_EQ(Read(buf, sizeof buf), 20);
    EXPECT_EQ(static_cast<u8>(buf[0]), 0xA1);
    EXPECT_EQ(Read(buf, sizeof buf), -35);
    for (const auto& g : md.Ring(true, kMbimQueue))
        EXPECT_EQ(g.word0 & 0xFF, 0x81u);
    f.returnUnprocessed = 1;
    md.SetFaults(f);
    ASSERT_EQ(Send(1, 3, 0, 0x11), 0); // handed back unsent
    ASSERT_EQ(Send(1, 3, 0, 0x22), 0);
    Settle();
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].bytes, std::vector<uint8_t>(32, 0x22));
    EXPECT_EQ(cldma_hif_queue_counter(0, 1, 3), 16);
    EXPECT_EQ(v.Total(), 0u) << v.Text();
}

// GPDs whose ownership comes back out of ring order (each after the next one's): the host takes them in ring
// order, each once, and reclaims every TX GPD.
TEST_F(CldmaTest, GpdsHandedBackOutOfOrderAreTakenInRingOrderOnce) {
    ktest::ViolationRecorder v;
    ASSERT_NE(OpenMbim(), nullptr);
    auto& md = Cldma().Engine(1);
    CldmaFaults f;
    f.returnOutOfOrder = true;
    md.SetFaults(f);
    for (u8 i = 0; i < 5; i++)
        md.Send(kMbimQueue, Wire(kMbimRx, 4, i));
    ASSERT_TRUE(md.WaitDelivered(5, model::Now() + kSecond));
    Settle();
    char buf[16];
    for (u8 i = 0; i < 5; i++) {
        ASSERT_EQ(Read(buf, sizeof buf), 4) << int(i);
        EXPECT_EQ(buf[0], i);
    }
    EXPECT_EQ(Read(buf, sizeof buf), -35);
    for (u8 i = 0; i < 5; i++)
        ASSERT_EQ(Send(1, 3, 0, i), 0) << int(i);
    Settle();
    ASSERT_EQ(Sent().size(), 5u);
    for (u8 i = 0; i < 5; i++)
        EXPECT_EQ(Sent()[i].bytes, std::vector<uint8_t>(32, i)) << int(i);
    EXPECT_EQ(cldma_hif_queue_counter(0, 1, 3), 16);
    md.SetFaults({});
    ASSERT_EQ(Send(1, 3, 0, 9), 0);
    Settle();
    EXPECT_EQ(Sent().size(), 6u);
    EXPECT_EQ(cldma_hif_queue_counter(0, 1, 3), 16);
    EXPECT_EQ(v.Total(), 0u) << v.Text();
}

// An engine whose current-address registers read where its queues were before the sleep until they finish a
// GPD: with the handshake in progress (where a queue stopped on a wrong GPD means a warm reset), the GPDs
// queued before the sleep and those sent after go out once, in order, and RX goes on.
TEST_F(CldmaTest, AStaleCurrentAddressAfterResumeNeitherLosesNorRepeatsAPacket) {
    ktest::ViolationRecorder v;
    constexpr u32 kQueue = 4;
    cldma_hif_context* md = Object(1);
    zel_pci_dev_context* pcie = md->drv->pcie;
    auto& engine = Cldma().Engine(1);
    mhccif_unmask_bits(pcie, MHCCIF_D2H_MODEM_BITS);
    for (u8 i = 0; i < 3; i++)
        ASSERT_EQ(Send(1, kQueue, 0, i), 0) << int(i);
    Settle();
    CldmaFaults f;
    f.txFetchLimit = 1;
    f.staleCurAddress = true;
    engine.SetFaults(f);
    for (u8 i = 3; i < 6; i++)
        ASSERT_EQ(Send(1, kQueue, 0, i), 0) << int(i);
    Settle();
    ASSERT_EQ(Sent().size(), 4u);
    model::wpp::Clear();
    ASSERT_EQ(cldma_suspend(pcie, md), 0);
    ASSERT_EQ(cldma_suspend_late(pcie, md), 0);
    f.txFetchLimit = -1;
    engine.SetFaults(f);
    ASSERT_EQ(cldma_resume_early(pcie, md), 0);
    ASSERT_EQ(cldma_resume(pcie, md), 0);
    Settle();
    for (u8 i = 6; i < 8; i++) {
        ASSERT_EQ(Send(1, kQueue, 0, i), 0) << int(i);
        Settle();
    }
    engine.Send(kMbimQueue, Wire(kMbimRx, 8, 1));
    ASSERT_TRUE(engine.WaitDelivered(1, model::Now() + kSecond));
    Settle();
    ASSERT_EQ(Sent().size(), 8u);
    for (u8 i = 0; i < 8; i++)
        EXPECT_EQ(Sent()[i].bytes, std::vector<uint8_t>(32, i)) << int(i);
    EXPECT_EQ(cldma_hif_queue_counter(0, 1, kQueue), 16);
    EXPECT_FALSE(model::wpp::Contains("stopped at"));
    EXPECT_FALSE(model::wpp::Contains("WARM_RESET"));
    for (const auto& g : engine.Ring(true, kMbimQueue))
        EXPECT_EQ(g.word0 & 0xFF, 0x81u);
    // The exception flow's TX reset and restart put the queue back at its first GPD, far from where the
    // register still reads.
    ASSERT_EQ(cldma_set_state(0, 1, 0), 0);
    ASSERT_EQ(cldma_set_state(0, 1, 5), 0);
    for (u8 i = 8; i < 10; i++) {
        ASSERT_EQ(Send(1, kQueue, 0, i), 0) << int(i);
        Settle();
    }
    ASSERT_EQ(Sent().size(), 10u);
    EXPECT_EQ(Sent()[9].bytes, std::vector<uint8_t>(32, 9));
    EXPECT_EQ(cldma_hif_queue_counter(0, 1, kQueue), 16);
    EXPECT_FALSE(model::wpp::Contains("stopped at"));
    EXPECT_FALSE(model::wpp::Contains("WARM_RESET"));
    engine.SetFaults({});
    EXPECT_EQ(v.Total(), 0u) << v.Text();
}

// Allocation failures while control traffic flows through a READY modem. At each point of the sweep the
// receive ring has taken k packets (so the cursor and the refill cursor stand at GPD k of the ring) when
// every new receive buffer starts to fail, the buffer manager's pool emptied: the packet the port takes
// leaves its GPD without a buffer, the collect stops there and the modem's next packets wait. Once buffers
// come again every packet reaches the port once, in order, none twice (a packet the port took is never the
// GPD's again), and nothing faults. The sweep takes every TARVEX_SWEEP_SAMPLE-th point.
class CldmaSweep : public CldmaTest {
protected:
    void SetUp() override {}
    // Reads until `count` packets of 4 bytes came, or a second passed without one.
    std::vector<u8> ReadPackets(size_t count) {
        std::vector<u8> got;
        char buf[16];
        for (model::Ticks idle = model::Now(); got.size() < count && model::Now() - idle < kSecond;) {
            if (Read(buf, sizeof buf) == 4) {
                got.push_back(static_cast<u8>(buf[0]));
                idle = model::Now();
            } else {
                model::SleepFor(kMs);
            }
        }
        return got;
    }
};

TEST_F(CldmaSweep, ReceiveBuffersFailingAtEachRingPositionLoseAndRepeatNothing) {
    constexpr u32 kWindow = 24; // more than the ring holds
    ASSERT_NE(OpenMbim(), nullptr);
    ktest::ViolationRecorder v;
    auto& md = Cldma().Engine(1);
    u8 next = 0;
    for (u32 k = 0; k < 16; k += tarvex::test::SweepSample()) {
        SCOPED_TRACE("ring position " + std::to_string(k));
        // Brings the ring's cursors to GPD k (the previous point left them at the ring's start).
        for (u32 i = 0; i < k; i++)
            md.Send(kMbimQueue, Wire(kMbimRx, 4, next++));
        ASSERT_EQ(ReadPackets(k).size(), k);
        model::PoolFailTag(CCCI_BM_MID_TAG);
        std::vector<sk_buff*> taken;
        while (sk_buff* skb = ccci_bm_alloc_skb(CCCI_CLDMA_MAX_PKT_LEN, 1, 0, kTag))
            taken.push_back(skb);
        const u8 from = next;
        const uint64_t delivered = md.Delivered();
        for (u32 i = 0; i < kWindow; i++)
            md.Send(kMbimQueue, Wire(kMbimRx, 4, next++));
        model::SleepFor(5 * kSecond); // past the buffer manager's wait for a buffer
        EXPECT_LT(md.Delivered() - delivered, kWindow) << "packets wait while there is no buffer";
        model::PoolClearFaults();
        for (sk_buff* skb : taken)
            ccci_port_free_skb(skb);
        const std::vector<u8> got = ReadPackets(kWindow);
        ASSERT_EQ(got.size(), kWindow);
        for (u32 i = 0; i < kWindow; i++)
            EXPECT_EQ(got[i], static_cast<u8>(from + i)) << i;
        EXPECT_EQ(ReadPackets(1).size(), 0u) << "a packet came twice";
        // Back to the ring's start for the next point.
        const u32 rest = (16 - (k + kWindow) % 16) % 16;
        for (u32 i = 0; i < rest; i++)
            md.Send(kMbimQueue, Wire(kMbimRx, 4, next++));
        ASSERT_EQ(ReadPackets(rest).size(), rest);
        EXPECT_EQ(v.Total(), 0u) << v.Text();
    }
}

// The HIF objects' own allocations failing at probe: the probe fails, and removal leaves nothing.
TEST(CldmaLowMemory, ProbeWithoutHifMemoryFailsAndLeavesNothingBehind) {
    for (ULONG tag : {CLDMA_HIF_TAG, CCCI_HIF_DRV_TAG, CCCI_HIF_HW_TAG, model::PoolTag("FIHM")}) {
        SCOPED_TRACE(tag);
        model::wpp::Clear();
        auto rig = std::make_unique<model::pnp::Rig>();
        model::PoolFailTag(tag);
        EXPECT_FALSE(NT_SUCCESS(rig->Start()));
        model::PoolClearFaults();
        EXPECT_TRUE(model::wpp::Contains("yields no object"));
        rig->Finish();
        rig.reset();
        for (u32 hif = 0; hif < CCCI_HIF_ID_COUNT; hif++)
            EXPECT_EQ(ccci_hif_get_object(0, hif), nullptr);
        EXPECT_EQ(model::pnp::Leftovers(), "");
    }
}

} // namespace
