// The modem's CLDMA engines as a device: registers through BAR2, GPD walks in host memory, interrupt status
// that latches while masked and raises the engine's vector only while unmasked, held RX packets, stop
// latency, the host faults the engine reports and the register log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "../kernel/kernel_test_support.h"
#include "kernel/device_model.h"
#include "kernel/kernel_model.h"
#include "kernel/processors.h"
#include "kernel/vclock.h"
#include "atr_support.h"
#include "modem/handshake.h"
#include "modem/modem.h"

namespace {

using namespace model;
using namespace model::modem;
namespace reg = model::modem::cldma;

constexpr uint64_t kBar2Base = 0x10000000; // device address of BAR2 offset 0

struct Gpd {
    uint32_t word0;
    uint32_t next_hi, next_lo, data_hi, data_lo;
    uint16_t length, reserved;
};
static_assert(sizeof(Gpd) == 24);

class CldmaModelTest : public testing::Test {
protected:
    void SetUp() override {
        modem_ = std::make_unique<Modem>();
        first_ = modem_->Granted().interrupts.at(0).id;
        for (const auto& irq : modem_->Granted().interrupts)
            ConnectInterrupt(
                irq.id,
                [this](InterruptId id) {
                    auto lk = Lock();
                    hits_[id - first_]++;
                    Notify(lk);
                    return true;
                },
                kDeviceLevel);
        // BAR2 onto the device's space; device DMA addresses pass through to host memory.
        ProgramAtr(0, 0, modem_->Granted().memory[1].base, kBar2Base, 21);
        ProgramAtr(3, 0, 0, 0, 63);
        W0(mac::kGate, 0);
        mem_ = static_cast<uint8_t*>(
            AllocateHostMemory(8192, PoolTag("Cldm"), MemoryKind::CommonBuffer, ~0ull, &phys_));
        ASSERT_NE(mem_, nullptr);
    }
    void TearDown() override {
        for (const auto& irq : modem_->Granted().interrupts)
            DisconnectInterrupt(irq.id);
        modem_.reset();
        FreeHostMemory(mem_);
    }
    void W0(uint32_t off, uint32_t v) { modem_->Bar(0).MmioWrite(off, v, 4); }
    void ProgramAtr(unsigned window, unsigned entry, uint64_t src, uint64_t dst, unsigned sizeCode) {
        model::modem::test::ProgramAtr(*modem_, window, entry, src, dst, sizeCode);
    }
    // SAP engine registers by device address.
    uint32_t R(uint64_t dev) { return modem_->Bar(1).MmioRead(dev - kBar2Base, 4); }
    void W(uint64_t dev, uint32_t v) { modem_->Bar(1).MmioWrite(dev - kBar2Base, v, 4); }
    uint64_t B(uint32_t off) { return reg::kSapWindowB + off; }
    uint64_t A(uint32_t off) { return reg::kSapWindowA + off; }
    Gpd* GpdAt(unsigned i) { return reinterpret_cast<Gpd*>(mem_ + 24 * i); }
    // The ownership word as the host reads it after the device wrote it: an ordered read.
    uint32_t Word0(unsigned i) {
        return std::atomic_ref<uint32_t>(GpdAt(i)->word0).load(std::memory_order_acquire);
    }
    uint64_t GpdAddr(unsigned i) { return phys_ + 24 * i; }
    uint64_t DataAddr(unsigned i) { return phys_ + 4096 + 512 * i; }
    // A ring of n GPDs, each with its own 512-byte buffer.
    void BuildRing(unsigned n, uint32_t word0, uint16_t length) {
        for (unsigned i = 0; i < n; i++) {
            Gpd* g = GpdAt(i);
            const uint64_t next = GpdAddr((i + 1) % n), data = DataAddr(i);
            *g = Gpd{word0,
                     static_cast<uint32_t>(next >> 32),
                     static_cast<uint32_t>(next),
                     static_cast<uint32_t>(data >> 32),
                     static_cast<uint32_t>(data),
                     length,
                     0};
        }
    }
    // Starts an RX queue on the ring at GPD 0.
    void StartRx(unsigned q) {
        W(A(reg::kRxStartAddr + 8 * q), static_cast<uint32_t>(GpdAddr(0)));
        W(A(reg::kRxStartAddr + 8 * q + 4), static_cast<uint32_t>(GpdAddr(0) >> 32));
        W(B(reg::kRxStart), 1u << q);
    }
    int Hits(unsigned message) {
        SleepFor(kTicksPerMs);
        auto lk = Lock();
        return hits_[message];
    }
    static void Settle() { SleepFor(kTicksPerMs); }

    std::unique_ptr<Modem> modem_;
    InterruptId first_ = 0;
    std::array<int, 64> hits_{};
    uint8_t* mem_ = nullptr;
    uint64_t phys_ = 0;
};

TEST_F(CldmaModelTest, TxWalksOwnedGpdsAndStatusLatchesWhileMaskedRaisingTheVectorOnlyUnmasked) {
    BuildRing(3, 0x80, 5);
    GpdAt(0)->word0 = 0x81;
    GpdAt(1)->word0 = 0x81;
    std::memcpy(mem_ + 4096, "hello", 5);
    std::memcpy(mem_ + 4096 + 512, "world", 5);
    W(B(reg::kTxStartAddr), static_cast<uint32_t>(GpdAddr(0)));
    W(B(reg::kTxStartAddr + 4), static_cast<uint32_t>(GpdAddr(0) >> 32));
    W(B(reg::kTxStart), 0x1);
    Settle();
    const auto got = modem_->Cldma().Engine(0).Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(got[1].queue, 0u);
    EXPECT_EQ(Word0(0), 0x80u); // HWO cleared by the device
    EXPECT_EQ(Word0(1), 0x80u);
    // Stopped (empty) at the GPD it does not own; its current GPD register points there.
    EXPECT_EQ(R(B(reg::kTxQueueStatus)), 0u);
    EXPECT_EQ(R(B(reg::kTxCurAddr)), static_cast<uint32_t>(GpdAddr(2)));
    EXPECT_EQ(R(B(reg::kTxIntStatus)), 0x101u);
    EXPECT_EQ(Hits(25), 0) << "masked after reset";
    W(B(reg::kTxIntUnmask), 0x100);
    EXPECT_EQ(Hits(25), 1);
    // Write 1 to clear; a resume continues at the current GPD once the host owns it to the device.
    W(B(reg::kTxIntStatus), 0x101);
    EXPECT_EQ(R(B(reg::kTxIntStatus)), 0u);
    W0(mac::kMsgStatus, mac::VectorBit(1));
    GpdAt(2)->word0 = 0x81;
    W(B(reg::kTxResume), 0x1);
    Settle();
    EXPECT_EQ(modem_->Cldma().Engine(0).Received().size(), 3u);
    EXPECT_EQ(R(B(reg::kTxIntStatus)), 0x101u);
    EXPECT_EQ(Hits(25), 2);
}

TEST_F(CldmaModelTest, RxFillsArmedGpdsAndHoldsPacketsWithoutOne) {
    auto& sap = modem_->Cldma().Engine(0);
    BuildRing(2, 0x02000081, 0); // armed, 512-byte buffers
    sap.Send(1, {1, 2, 3});
    Settle();
    EXPECT_EQ(sap.Held(1), 1u) << "queue not started";
    StartRx(1);
    ASSERT_TRUE(sap.WaitDelivered(1, Now() + kTicksPerSecond));
    EXPECT_EQ(Word0(0), 0x02000080u);
    EXPECT_EQ(GpdAt(0)->length, 3u);
    EXPECT_EQ(mem_[4096 + 2], 3);
    EXPECT_EQ(R(B(reg::kRxIntStatus)) & 0x2, 0x2u);
    // Two more packets for one armed GPD: the second waits, the queue stops (empty) on the host-owned GPD.
    sap.Send(1, {4});
    sap.Send(1, {5});
    Settle();
    EXPECT_EQ(sap.Delivered(), 2u);
    EXPECT_EQ(sap.Held(1), 1u);
    EXPECT_EQ(R(A(reg::kRxQueueStatus)), 0u);
    EXPECT_EQ(R(B(reg::kRxIntStatus)) & 0x200, 0x200u);
    GpdAt(0)->word0 = 0x02000081;
    W(B(reg::kRxResume), 0x2);
    ASSERT_TRUE(sap.WaitDelivered(3, Now() + kTicksPerSecond));
    EXPECT_EQ(mem_[4096], 5);
}

TEST_F(CldmaModelTest, ABadPeersRxWritebackLandsInTheGpdButTheGpdIsStillHandedBack) {
    auto& sap = modem_->Cldma().Engine(0);
    BuildRing(2, 0x02000081, 0);
    CldmaFaults f;
    f.rxWriteback = [](unsigned q, const std::vector<uint8_t>& packet, uint32_t& word0, uint32_t& word5) {
        EXPECT_EQ(q, 1u);
        EXPECT_EQ(packet.size(), 3u);
        EXPECT_EQ(word0, 0x02000080u); // what the protocol writes: HWO cleared
        EXPECT_EQ(word5, 3u);
        word0 = 0xFFFF00FF; // HWO set: the engine clears it all the same
        word5 = 0xBEEF1234;
    };
    sap.SetFaults(f);
    sap.Send(1, {1, 2, 3});
    StartRx(1);
    ASSERT_TRUE(sap.WaitDelivered(1, Now() + kTicksPerSecond));
    EXPECT_EQ(Word0(0), 0xFFFF00FEu);
    EXPECT_EQ(GpdAt(0)->length, 0x1234u);
    EXPECT_EQ(GpdAt(0)->reserved, 0xBEEFu);
    EXPECT_EQ(mem_[4096 + 2], 3);
}

TEST_F(CldmaModelTest, AnRxGpdArmedWithDataAddressZeroIsReportedAsAHostFault) {
    ktest::ViolationRecorder v;
    auto& sap = modem_->Cldma().Engine(0);
    BuildRing(1, 0x02000081, 0);
    GpdAt(0)->data_hi = GpdAt(0)->data_lo = 0; // the planted host bug
    StartRx(0);
    sap.Send(0, {9, 9});
    Settle();
    EXPECT_EQ(v.Count("cldma-host-fault"), 1);
    EXPECT_EQ(Word0(0), 0x02000081u) << "nothing written";
    EXPECT_EQ(sap.Held(0), 1u);
    EXPECT_EQ(R(B(reg::kRxIntStatus)) & 0x10000, 0x10000u); // RX error of queue 0
}

TEST_F(CldmaModelTest, StopsClearTheRunningBitAfterTheirLatencyOrNever) {
    BuildRing(1, 0x80, 0);
    W(B(reg::kTxStartAddr), static_cast<uint32_t>(GpdAddr(0)));
    CldmaFaults f;
    f.txPaused = true; // keeps the queue running
    modem_->Cldma().Engine(0).SetFaults(f);
    W(B(reg::kTxStart), 0x1);
    W(B(reg::kTxStop), 0x1);
    EXPECT_EQ(R(B(reg::kTxQueueStatus)), 1u);
    SleepFor(f.stopLatency);
    EXPECT_EQ(R(B(reg::kTxQueueStatus)), 0u);
    f.stopNeverClears = true;
    modem_->Cldma().Engine(0).SetFaults(f);
    W(B(reg::kTxStart), 0x1);
    W(B(reg::kTxStop), 0x1);
    SleepFor(10 * kTicksPerMs);
    EXPECT_EQ(R(B(reg::kTxQueueStatus)), 1u);
    // The log has every register write in order.
    std::vector<std::pair<uint64_t, uint32_t>> writes;
    for (const auto& e : modem_->Cldma().Log())
        if (e.kind == CldmaEvent::Kind::RegWrite)
            writes.emplace_back(e.address, e.value);
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[0].first, B(reg::kTxStartAddr));
    EXPECT_EQ(writes[1], std::make_pair(B(reg::kTxStart), 1u));
    EXPECT_EQ(writes[4], std::make_pair(B(reg::kTxStop), 1u));
}

// Held mid-ring: with a fetch limit the engine takes that many GPDs and leaves the rest owned; held in
// flight, its next fetch keeps the queue running past a stop's latency until the faults change, then ends.
TEST_F(CldmaModelTest, TxHeldMidRingAndAFetchInFlightOutlastsAStop) {
    BuildRing(4, 0x81, 3);
    W(B(reg::kTxStartAddr), static_cast<uint32_t>(GpdAddr(0)));
    W(B(reg::kTxStartAddr + 4), static_cast<uint32_t>(GpdAddr(0) >> 32));
    auto& engine = modem_->Cldma().Engine(0);
    CldmaFaults f;
    f.txFetchLimit = 2;
    engine.SetFaults(f);
    W(B(reg::kTxStart), 0x1);
    Settle();
    EXPECT_EQ(engine.Received().size(), 2u);
    EXPECT_EQ(Word0(1), 0x80u);
    EXPECT_EQ(Word0(2), 0x81u) << "still the device's";
    EXPECT_EQ(R(B(reg::kTxQueueStatus)), 1u);
    f.txFetchLimit = 0;
    f.txHoldInFlight = true;
    engine.SetFaults(f);
    ASSERT_TRUE(engine.WaitTxHeld(Now() + kTicksPerSecond));
    W(B(reg::kTxStop), 0x1);
    SleepFor(10 * f.stopLatency);
    EXPECT_EQ(R(B(reg::kTxQueueStatus)), 1u) << "a fetch in flight";
    engine.SetFaults({});
    Settle();
    EXPECT_EQ(engine.Received().size(), 3u);
    EXPECT_EQ(Word0(2), 0x80u);
    EXPECT_EQ(R(B(reg::kTxQueueStatus)), 0u);
    EXPECT_EQ(Word0(3), 0x81u) << "stopped after the fetch in flight";
}

// The hostile options: a GPD handed back unprocessed (nothing sent, nothing fetched), ownership handed back
// out of ring order (the later GPD first, the earlier after the gap), and a current-address register that
// reads where the queue was before its restart until it finishes a GPD.
TEST_F(CldmaModelTest, HostileEnginesHandGpdsBackUnprocessedOutOfOrderAndKeepAStaleCurrentAddress) {
    BuildRing(4, 0x81, 3);
    GpdAt(3)->word0 = 0x80;
    W(B(reg::kTxStartAddr), static_cast<uint32_t>(GpdAddr(0)));
    W(B(reg::kTxStartAddr + 4), static_cast<uint32_t>(GpdAddr(0) >> 32));
    auto& engine = modem_->Cldma().Engine(0);
    CldmaFaults f;
    f.returnUnprocessed = 1;
    f.returnOutOfOrder = true;
    f.outOfOrderGap = 10 * kTicksPerMs;
    engine.SetFaults(f);
    W(B(reg::kTxStart), 0x1);
    SleepFor(5 * kTicksPerMs);
    EXPECT_EQ(Word0(0), 0x81u) << "held back";
    EXPECT_EQ(Word0(1), 0x80u);
    EXPECT_EQ(R(B(reg::kTxIntStatus)) & 0x1u, 1u);
    SleepFor(10 * kTicksPerMs);
    EXPECT_EQ(Word0(0), 0x80u);
    Settle();
    EXPECT_EQ(engine.Received().size(), 2u) << "GPD 0 went unsent";
    EXPECT_EQ(Word0(2), 0x80u) << "a stop gives back what the engine held";
    EXPECT_EQ(R(B(reg::kTxQueueStatus)), 0u);
    EXPECT_EQ(R(B(reg::kTxCurAddr)), static_cast<uint32_t>(GpdAddr(3)));
    // Restarted at GPD 0, which it does not own: it stops there at once, and its register still reads GPD 3.
    f = {};
    f.staleCurAddress = true;
    engine.SetFaults(f);
    W(B(reg::kTxStart), 0x1);
    Settle();
    EXPECT_EQ(R(B(reg::kTxCurAddr)), static_cast<uint32_t>(GpdAddr(3)));
    GpdAt(0)->word0 = 0x81;
    W(B(reg::kTxResume), 0x1);
    Settle();
    EXPECT_EQ(R(B(reg::kTxCurAddr)), static_cast<uint32_t>(GpdAddr(1))) << "fresh after a GPD";
}

// The SAP core's firmware checks the HS3 it takes against the features it offered (feature 1 type 2, the
// rest type 0: 63 entries {i, 0} and 8 zero bytes). Planted: HS3s a faulty host could send; each is refused,
// the core is not ready and serves no other channel until a new HS1 and a right HS3.
TEST_F(CldmaModelTest, AWrongHs3LeavesTheCoreNotReadyAndServingNothing) {
    HandshakeOptions o;
    o.sap.featureBytes[1] = 0x02;
    o.sap.answer = false;
    HandshakeFirmware fw(*modem_, o);
    int served = 0; // under the scheduler lock
    fw.SetChannelHandler(0, 0x100A, [&](const std::vector<uint8_t>&) {
        auto lk = Lock();
        served++;
    });
    auto message = [](uint32_t id, uint32_t body) {
        std::vector<uint8_t> m(28 + body, 0);
        const uint32_t words[7] = {0, 28 + body, 0x1001, 0, id, 0, body};
        std::memcpy(m.data(), words, sizeof words);
        return m;
    };
    auto good = [&] {
        std::vector<uint8_t> m = message(2, 512);
        size_t at = 28;
        for (uint8_t i = 0; i < 64; i++, at += 8)
            if (i != 1)
                m[at] = i;
            else
                at -= 8;
        return m;
    };
    // One ring of 64 GPDs, each message in the next one with a 1 KiB buffer of its own; the engine stops at
    // the next GPD, host-owned until the next message.
    constexpr unsigned kRing = 64;
    uint64_t dataPhys = 0;
    auto* data = static_cast<uint8_t*>(
        AllocateHostMemory(kRing * 1024, PoolTag("Cldm"), MemoryKind::CommonBuffer, ~0ull, &dataPhys));
    ASSERT_NE(data, nullptr);
    for (unsigned i = 0; i < kRing; i++) {
        const uint64_t next = GpdAddr((i + 1) % kRing), buf = dataPhys + 1024 * i;
        *GpdAt(i) = Gpd{0x80,
                        static_cast<uint32_t>(next >> 32),
                        static_cast<uint32_t>(next),
                        static_cast<uint32_t>(buf >> 32),
                        static_cast<uint32_t>(buf),
                        0,
                        0};
    }
    W(B(reg::kTxStartAddr), static_cast<uint32_t>(GpdAddr(0)));
    W(B(reg::kTxStartAddr + 4), static_cast<uint32_t>(GpdAddr(0) >> 32));
    unsigned slot = 0;
    auto transmit = [&](const std::vector<uint8_t>& bytes) {
        ASSERT_LT(slot, kRing);
        std::memcpy(data + 1024 * slot, bytes.data(), bytes.size());
        GpdAt(slot)->length = static_cast<uint16_t>(bytes.size());
        std::atomic_ref<uint32_t>(GpdAt(slot)->word0).store(0x81, std::memory_order_release);
        W(B(slot == 0 ? reg::kTxStart : reg::kTxResume), 0x1);
        slot++;
        Settle();
    };
    auto servedNow = [&] {
        std::vector<uint8_t> p = message(0, 4);
        p[8] = 0x0A;
        p[9] = 0x10;
        transmit(p);
        auto lk = Lock();
        return served;
    };
    struct Case {
        const char* name;
        void (*plant)(std::vector<uint8_t>&);
    };
    const Case cases[] = {
        {"an answer other than the offer", [](std::vector<uint8_t>& m) { m[28 + 8 * 4 + 1] = 0x01; }},
        {"an entry left out",
         [](std::vector<uint8_t>& m) {
             m.erase(m.begin() + 28 + 8 * 9, m.begin() + 28 + 8 * 10);
             m.insert(m.end(), 8, 0);
         }},
        {"the type-2 feature answered",
         [](std::vector<uint8_t>& m) {
             m.insert(m.begin() + 28 + 8, {1, 2, 0, 0, 0, 0, 0, 0});
             m.resize(540);
         }},
        {"a data length", [](std::vector<uint8_t>& m) { m[28 + 8 * 2 + 4] = 4; }},
        {"a CCCI length short of the message", [](std::vector<uint8_t>& m) { m[4] = 0x1B; }},
        {"a body length short of the area", [](std::vector<uint8_t>& m) { m[24] = 0xF8; }},
    };
    transmit(message(0, 72));
    transmit(good());
    ASSERT_TRUE(fw.Ready(0)) << fw.Hs3Fault(0);
    EXPECT_EQ(servedNow(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good();
        c.plant(bad);
        const uint64_t refused = fw.Hs3Refused(0);
        transmit(message(0, 72));
        transmit(bad);
        EXPECT_FALSE(fw.Ready(0));
        EXPECT_EQ(fw.Hs3Refused(0), refused + 1) << fw.Hs3Fault(0);
        const int before = servedNow();
        EXPECT_EQ(servedNow(), before) << "a core not ready served a channel";
        transmit(message(0, 72));
        transmit(good());
        EXPECT_TRUE(fw.Ready(0)) << fw.Hs3Fault(0);
        EXPECT_EQ(servedNow(), before + 1);
    }
    fw.SetChannelHandler(0, 0x100A, nullptr);
    FreeHostMemory(data);
}

// The reset block holds the MD engine in reset from an assertion until both pairs are released: meanwhile
// its registers read 0 and take no write; the SAP engine is not touched.
TEST_F(CldmaModelTest, TheMdEngineStaysInResetUntilTheHostReleasesIt) {
    const uint64_t start = reg::kMdWindowB + reg::kTxStartAddr;
    auto& md = modem_->Cldma().Engine(1);
    W(start, 0x1000);
    ASSERT_EQ(R(start), 0x1000u);
    W(reg::kResetBlock + reg::kResetAssert, reg::kResetBit);
    W(reg::kResetBlock + reg::kResetAssert2, reg::kResetBit2);
    EXPECT_TRUE(md.InReset());
    W(start, 0x2000);
    EXPECT_EQ(R(start), 0u);
    W(reg::kResetBlock + reg::kResetRelease, reg::kResetBit);
    EXPECT_TRUE(md.InReset()) << "the second pair still holds it";
    W(B(reg::kTxStartAddr), 0x3000);
    EXPECT_EQ(R(B(reg::kTxStartAddr)), 0x3000u) << "the SAP engine";
    W(reg::kResetBlock + reg::kResetRelease2, reg::kResetBit2);
    EXPECT_FALSE(md.InReset());
    EXPECT_EQ(R(start), 0u) << "reset, not kept";
    W(start, 0x2000);
    EXPECT_EQ(R(start), 0x2000u);
}

} // namespace
