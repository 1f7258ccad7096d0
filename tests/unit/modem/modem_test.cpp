// The modem model's first layer through the kernel model: its PCI function, the resources it is granted, the
// MAC's interrupt registers and what they raise, MHCCIF doorbells both ways, the ATR windows for host and
// device accesses, power registers and a lost link.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/device_model.h"
#include "kernel/kernel_model.h"
#include "kernel/processors.h"
#include "../kernel/kernel_test_support.h"
#include "kernel/vclock.h"
#include "atr_support.h"
#include "modem/modem.h"
#include "ntddk.h"
#include "pci/pci_function.h"

namespace {

using namespace model;
using namespace model::modem;
using model::pci::PciFunction;

constexpr uint32_t kHost = 0x24000; // MHCCIF host block, as BAR2 offset once window 0 maps 0x10000000
constexpr uint32_t kDev = 0x25000;

class ModemTest : public testing::Test {
protected:
    void Make(const Options& options = {}) {
        hits_ = {};
        modem_ = std::make_unique<Modem>(options);
        first_ = modem_->Granted().interrupts.at(0).id;
        for (const auto& irq : modem_->Granted().interrupts)
            ConnectInterrupt(
                irq.id, [this](InterruptId id) { return Isr(id); }, kDeviceLevel);
    }
    void TearDown() override {
        if (!modem_)
            return;
        for (const auto& irq : modem_->Granted().interrupts)
            DisconnectInterrupt(irq.id);
        modem_.reset();
    }

    bool Isr(InterruptId id) {
        if (driver_)
            driver_();
        else if (modem_->Opts().interrupts == InterruptKind::Line)
            W0(mac::kGate, 1); // silence the line as the driver's handler does
        auto lk = Lock();
        hits_[id - first_]++;
        Notify(lk);
        return true;
    }
    int Hits(unsigned index) {
        SleepFor(kTicksPerMs); // lets queued deliveries run first
        auto lk = Lock();
        return hits_[index];
    }
    bool WaitHits(unsigned index, int count, Ticks within = kTicksPerSecond) {
        auto lk = Lock();
        return Wait(
            lk, [&] { return hits_[index] >= count; }, Now() + within);
    }

    uint32_t R0(uint32_t off) { return modem_->Bar(0).MmioRead(off, 4); }
    void W0(uint32_t off, uint32_t v) { modem_->Bar(0).MmioWrite(off, v, 4); }
    uint32_t R2(uint32_t off) { return modem_->Bar(1).MmioRead(off, 4); }
    void W2(uint32_t off, uint32_t v) { modem_->Bar(1).MmioWrite(off, v, 4); }

    void ProgramAtr(unsigned window, unsigned entry, uint64_t src, uint64_t dst, unsigned sizeCode) {
        model::modem::test::ProgramAtr(*modem_, window, entry, src, dst, sizeCode);
    }
    // As the driver does: BAR2 offset n reaches device address 0x10000000 + n.
    void MapBar2() { ProgramAtr(0, 0, modem_->Granted().memory[1].base, 0x10000000, 21); }
    void Ring(unsigned channel) {
        W2(kHost + mhccif::kRaise, 1u << channel);
        W2(kHost + mhccif::kChannel, channel);
    }

    std::vector<uint8_t> ConfigThroughBus(PciFunction& fn) {
        BUS_INTERFACE_STANDARD bus{};
        EXPECT_EQ(pci::QueryInterface(fn, GUID_BUS_INTERFACE_STANDARD, &bus, sizeof bus, 1), STATUS_SUCCESS);
        std::vector<uint8_t> cfg(4096);
        EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, cfg.data(), 0, 4096), 4096u);
        bus.InterfaceDereference(bus.Context);
        return cfg;
    }

    std::function<void()> driver_; // the service routine of a test driver, in place of the default
    std::unique_ptr<Modem> modem_;
    InterruptId first_ = 0;
    std::array<int, 64> hits_{};
};

uint32_t Get(const std::vector<uint8_t>& c, uint32_t off, unsigned width) {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; i++)
        v |= static_cast<uint32_t>(c[off + i]) << (8 * i);
    return v;
}

// Standard list as (id, offset) pairs; stops at the end, on a revisit or after 48 steps.
std::vector<std::pair<uint8_t, uint8_t>> WalkStandard(const std::vector<uint8_t>& c) {
    std::vector<std::pair<uint8_t, uint8_t>> caps;
    uint8_t at = c[0x34];
    while (at != 0 && caps.size() < 48) {
        caps.push_back({c[at], at});
        at = c[at + 1u];
    }
    return caps;
}

TEST_F(ModemTest, ConfigurationSpaceCarriesIdentityBarsAndCapabilities) {
    Make();
    PciFunction fn(*modem_);
    auto c = ConfigThroughBus(fn);
    EXPECT_EQ(Get(c, 0, 2), 0x2D4Au);
    EXPECT_EQ(Get(c, 2, 2), 0x5C62u);
    EXPECT_EQ(Get(c, 9, 3), 0x0D4000u);
    EXPECT_EQ(c[0x0E] & 0x7F, 0);
    EXPECT_EQ(Get(c, 0x2C, 2), 0x2D4Au);
    EXPECT_NE(Get(c, 0x06, 2) & 0x10, 0u); // capability list
    const auto& mem = modem_->Granted().memory;
    for (unsigned i = 0; i < 3; i++) {
        uint64_t bar = Get(c, 0x10 + 8 * i, 4) | static_cast<uint64_t>(Get(c, 0x14 + 8 * i, 4)) << 32;
        EXPECT_EQ(bar & 0xF, 0x4u) << "64-bit memory BAR " << 2 * i;
        EXPECT_EQ(bar & ~0xFull, mem[i].base);
    }
    // Sizing BAR0: all ones back gives the size mask.
    uint32_t ones = 0xFFFFFFFF;
    modem_->WriteConfig(0x10, reinterpret_cast<uint8_t*>(&ones), 4);
    uint32_t sized = 0;
    modem_->ReadConfig(0x10, reinterpret_cast<uint8_t*>(&sized), 4);
    EXPECT_EQ(sized, static_cast<uint32_t>(~(mem[0].length - 1)) | 0x4u);

    auto caps = WalkStandard(c);
    std::vector<uint8_t> ids;
    for (auto& [id, off] : caps)
        ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<uint8_t>{0x01, 0x05, 0x10, 0x11}));
    uint8_t pcie = caps[2].second, msix = caps[3].second;
    EXPECT_NE(Get(c, pcie + 4, 4) & (1u << 28), 0u); // function-level reset
    EXPECT_EQ((Get(c, pcie + 0x0C, 4) >> 10) & 3, 3u);
    EXPECT_NE(Get(c, pcie + 0x24, 4) & (1u << 11), 0u); // LTR mechanism
    uint16_t msixCtl = static_cast<uint16_t>(Get(c, msix + 2, 2));
    EXPECT_EQ(msixCtl & 0x7FF, 31);
    EXPECT_NE(msixCtl & 0x8000, 0);
    EXPECT_EQ(Get(c, msix + 4, 4), 0x4000u); // BIR 0, offset 0x4000
    EXPECT_EQ(Get(c, msix + 8, 4), 0x5000u);

    std::vector<uint16_t> ext;
    for (uint32_t at = 0x100; at != 0 && ext.size() < 16; at = Get(c, at, 4) >> 20)
        ext.push_back(static_cast<uint16_t>(Get(c, at, 4)));
    EXPECT_EQ(ext, (std::vector<uint16_t>{0x01, 0x18, 0x1E}));
    uint16_t l1ss = static_cast<uint16_t>(0x100 + 0x48 + 8);
    EXPECT_EQ(Get(c, l1ss, 2), 0x1Eu);
    EXPECT_EQ(Get(c, l1ss + 12, 4), 0x28u);

    // Writable link fields take the driver's ASPM settings; the identity does not move.
    uint16_t linkCtl = 0x0143, id = 0;
    modem_->WriteConfig(pcie + 0x10, reinterpret_cast<uint8_t*>(&linkCtl), 2);
    modem_->WriteConfig(0, reinterpret_cast<uint8_t*>(&id), 2);
    c = ConfigThroughBus(fn);
    EXPECT_EQ(Get(c, pcie + 0x10, 2), 0x0143u);
    EXPECT_EQ(Get(c, 0, 2), 0x2D4Au);
}

TEST_F(ModemTest, MalformedAndOtherConfigurations) {
    struct Case {
        const char* name;
        Options options;
        uint8_t lastNext; // expected next pointer of the last standard capability
        uint16_t extNext; // expected next of the last extended capability
    };
    Options cyclic, outOfRange, extCyclic, ext0xFFD, ext0xFFF;
    cyclic.lastCapabilityNext = 0x40;
    outOfRange.lastCapabilityNext = 0xFF;
    extCyclic.lastExtendedNext = 0x100;
    ext0xFFD.lastExtendedNext = 0xFFD;
    ext0xFFF.lastExtendedNext = 0xFFF;
    const Case cases[] = {
        {"cyclic", cyclic, 0x40, 0},
        {"next 0xFF", outOfRange, 0xFF, 0},
        {"extended cyclic", extCyclic, 0, 0x100},
        {"extended 0xFFD", ext0xFFD, 0, 0xFFD},
        {"extended 0xFFF", ext0xFFF, 0, 0xFFF},
    };
    for (const auto& k : cases) {
        Modem m(k.options);
        PciFunction fn(m);
        auto c = ConfigThroughBus(fn);
        uint8_t last = 0;
        for (uint8_t at = c[0x34], steps = 0; at != 0 && at >= 0x40 && steps < 4; at = c[at + 1u], steps++)
            last = at;
        EXPECT_EQ(c[last + 1u], k.lastNext) << k.name;
        uint32_t lastExt = 0x100 + 0x48 + 8; // L1 PM substates comes last
        EXPECT_EQ(Get(c, lastExt, 4) >> 20, k.extNext) << k.name;
    }

    Options other;
    other.deviceId = 0x5C5B;
    other.pcieCapability = false;
    Modem m(other);
    PciFunction fn(m);
    auto c = ConfigThroughBus(fn);
    EXPECT_EQ(Get(c, 2, 2), 0x5C5Bu);
    for (auto& [id, off] : WalkStandard(c))
        EXPECT_NE(id, 0x10) << "PCI Express capability at " << int(off);
}

TEST_F(ModemTest, GrantedResourcesIncludingWrongCounts) {
    struct Case {
        unsigned bars;
        InterruptKind kind;
        unsigned count;
    };
    const Case cases[] = {{3, InterruptKind::Messages, 32}, {3, InterruptKind::Line, 1},
                          {2, InterruptKind::Messages, 32}, {4, InterruptKind::Messages, 1},
                          {3, InterruptKind::Line, 2},      {3, InterruptKind::Messages, 33}};
    for (const auto& k : cases) {
        Options o;
        o.memoryBars = k.bars;
        o.interrupts = k.kind;
        o.interruptCount = k.count;
        Modem m(o);
        const auto& r = m.Granted();
        ASSERT_EQ(r.memory.size(), k.bars);
        ASSERT_EQ(r.interrupts.size(), k.count);
        for (unsigned i = 0; i < k.count; i++) {
            EXPECT_EQ(r.interrupts[i].id, r.interrupts[0].id + i);
            EXPECT_EQ(r.interrupts[i].message, k.kind == InterruptKind::Messages);
        }
    }
    // The BARs are decoded where they were granted: a mapping reaches the MAC (the gate starts closed).
    Make();
    PHYSICAL_ADDRESS pa{};
    pa.QuadPart = static_cast<int64_t>(modem_->Granted().memory[0].base);
    auto* bar0 = static_cast<volatile ULONG*>(MmMapIoSpaceEx(pa, 0x8000, PAGE_READWRITE | PAGE_NOCACHE));
    ASSERT_NE(bar0, nullptr);
    EXPECT_EQ(READ_REGISTER_ULONG(bar0 + mac::kGate / 4), 1u);
    WRITE_REGISTER_ULONG(bar0 + 0x3A0 / 4, 0x1234); // unmodelled: reads 0, the write is recorded
    EXPECT_EQ(READ_REGISTER_ULONG(bar0 + 0x3A0 / 4), 0u);
    EXPECT_EQ(modem_->UnmodelledWrite(0, 0x3A0), 0x1234u);
    MmUnmapIoSpace(const_cast<ULONG*>(bar0), 0x8000);
}

TEST_F(ModemTest, MessageModeFollowsStatusMaskGateAndAck) {
    Make();
    const uint32_t v1 = mac::VectorBit(1), v2 = mac::VectorBit(2);
    modem_->LatchSources(v1);
    EXPECT_EQ(Hits(25), 0) << "gate is closed after reset";
    W0(mac::kGate, 0);
    ASSERT_TRUE(WaitHits(25, 1));
    EXPECT_EQ(R0(mac::kMsgStatus) & v1, v1);
    EXPECT_EQ(R0(mac::kLineStatus) & v1, v1);
    modem_->LatchSources(v1); // still pending: no new message
    EXPECT_EQ(Hits(25), 1);
    W0(mac::kMsgStatus, v1);
    EXPECT_EQ(R0(mac::kMsgStatus) & v1, 0u);
    modem_->LatchSources(v1);
    ASSERT_TRUE(WaitHits(25, 2));

    // A masked source is held; unmasking it while pending sends it.
    W0(mac::kMsgMask, v2);
    EXPECT_EQ(R0(mac::kMsgEnable) & v2, 0u);
    modem_->LatchSources(v2);
    EXPECT_EQ(Hits(26), 0);
    W0(mac::kMsgUnmask, v2);
    ASSERT_TRUE(WaitHits(26, 1));

    // Closing the gate holds a new source until it opens again.
    W0(mac::kMsgStatus, v2);
    W0(mac::kGate, 1);
    modem_->LatchSources(v2);
    EXPECT_EQ(Hits(26), 1);
    W0(mac::kGate, 0);
    ASSERT_TRUE(WaitHits(26, 2));
    EXPECT_EQ(Hits(25), 2);
}

// A test driver serves vector 3 in its service routine: mask, acknowledge (its own bit, a neighbour's, or
// nothing), unmask; after 40 deliveries it leaves the source masked. The device raises the source three
// times. Only the right acknowledgement gives three deliveries: a bit left set repeats on the line (and on
// messages with the latch setting on) and loses the later events as messages.
TEST_F(ModemTest, AnUnacknowledgedSourceRepeatsOrLosesItsInterrupts) {
    enum class Ack { Own, Neighbour, None };
    struct Case {
        InterruptKind kind;
        uint32_t latchMode;
        Ack ack;
        int deliveries;
    };
    const Case cases[] = {
        {InterruptKind::Messages, 0, Ack::Own, 3},       {InterruptKind::Messages, 0, Ack::None, 1},
        {InterruptKind::Messages, 0, Ack::Neighbour, 1}, {InterruptKind::Messages, 1, Ack::Own, 3},
        {InterruptKind::Messages, 1, Ack::None, 40},     {InterruptKind::Line, 0, Ack::Own, 3},
        {InterruptKind::Line, 0, Ack::None, 40},         {InterruptKind::Line, 0, Ack::Neighbour, 40},
    };
    const uint32_t bit = mac::VectorBit(3), neighbour = mac::VectorBit(2);
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << (k.kind == InterruptKind::Line ? "line" : "messages") << " latch "
                                        << k.latchMode << " ack " << static_cast<int>(k.ack));
        Options o;
        o.interrupts = k.kind;
        o.interruptCount = k.kind == InterruptKind::Line ? 1 : 32;
        bool line = k.kind == InterruptKind::Line;
        std::atomic<int> served{0};
        driver_ = [&] {
            W0(line ? mac::kLineMask : mac::kMsgMask, bit);
            if (k.ack != Ack::None)
                W0(line ? mac::kLineStatus : mac::kMsgStatus, k.ack == Ack::Own ? bit : neighbour);
            if (++served < 40)
                W0(line ? mac::kLineUnmask : mac::kMsgUnmask, bit);
        };
        Make(o);
        W0(mac::kLatchMode, k.latchMode);
        if (line)
            W0(mac::kLineEnable, 0xFF77FFFF);
        W0(mac::kGate, 0);
        for (int i = 0; i < 3; i++) {
            modem_->LatchSources(bit);
            SleepFor(kTicksPerMs);
        }
        SleepFor(10 * kTicksPerMs);
        EXPECT_EQ(served.load(), k.deliveries);
        TearDown();
        driver_ = nullptr;
    }
}

TEST_F(ModemTest, SourcesFoldOntoFewerMessages) {
    struct Case {
        unsigned messages;
        uint32_t countField; // 0x3EC
        unsigned bit;
        unsigned message;
    };
    const Case cases[] = {
        {4, 0, 28, 0}, {4, 0, 25, 1}, {4, 5, 30, 2},   {2, 3, 25, 1},
        {2, 3, 28, 0}, {1, 0, 26, 0}, {32, 0, 28, 28},
    };
    for (const auto& k : cases) {
        Options o;
        o.interruptCount = k.messages;
        Make(o);
        W0(mac::kMsiCount, k.countField);
        W0(mac::kGate, 0);
        modem_->LatchSources(1u << k.bit);
        EXPECT_TRUE(WaitHits(k.message, 1)) << k.messages << " messages, bit " << k.bit;
        int total = 0;
        for (unsigned i = 0; i < k.messages; i++)
            total += Hits(i);
        EXPECT_EQ(total, 1) << k.messages << " messages, bit " << k.bit;
        TearDown();
    }
}

TEST_F(ModemTest, MsixTableEntryMaskHoldsTheMessageAsPending) {
    Make();
    PciFunction fn(*modem_);
    PCI_MSIX_TABLE_CONFIG_INTERFACE mx{};
    ASSERT_EQ(pci::QueryInterface(fn, GUID_MSIX_TABLE_CONFIG_INTERFACE, &mx, sizeof mx, 1), STATUS_SUCCESS);
    ULONG size = 0;
    EXPECT_EQ(mx.GetTableSize(mx.Context, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(mx.MaskTableEntry(mx.Context, 32), STATUS_INVALID_PARAMETER);

    W0(mac::kGate, 0);
    ASSERT_EQ(mx.MaskTableEntry(mx.Context, 28), STATUS_SUCCESS);
    EXPECT_EQ(R0(0x4000 + 28 * 16 + 12) & 1, 1u); // vector control, as the table reads in BAR0
    modem_->LatchSources(mac::VectorBit(4));
    EXPECT_EQ(Hits(28), 0);
    EXPECT_EQ(R0(0x5000), 1u << 28); // pending bit
    ASSERT_EQ(mx.UnmaskTableEntry(mx.Context, 28), STATUS_SUCCESS);
    ASSERT_TRUE(WaitHits(28, 1));
    EXPECT_EQ(R0(0x5000), 0u);

    // Re-routed entry.
    ASSERT_EQ(mx.SetTableEntry(mx.Context, 25, 3), STATUS_SUCCESS);
    EXPECT_EQ(mx.SetTableEntry(mx.Context, 25, 32), STATUS_INVALID_PARAMETER);
    modem_->LatchSources(mac::VectorBit(1));
    ASSERT_TRUE(WaitHits(3, 1));
    EXPECT_EQ(Hits(25), 0);
    mx.InterfaceDereference(mx.Context);

    // A table behind BAR4: masked through its vector control word there.
    Options bar4;
    bar4.msixTableBir = bar4.msixPbaBir = 4;
    bar4.msixTableOffset = 0x1000;
    bar4.msixPbaOffset = 0x1800;
    TearDown();
    Make(bar4);
    W0(mac::kGate, 0);
    modem_->Bar(2).MmioWrite(0x1000 + 26 * 16 + 12, 1, 4);
    modem_->LatchSources(mac::VectorBit(2));
    EXPECT_EQ(modem_->Bar(2).MmioRead(0x1800, 4), 1u << 26);
    modem_->Bar(2).MmioWrite(0x1000 + 26 * 16 + 12, 0, 4);
    EXPECT_TRUE(WaitHits(26, 1));
}

TEST_F(ModemTest, LineIsAssertedWhileAnEnabledUnmaskedStatusIsPending) {
    Options o;
    o.interrupts = InterruptKind::Line;
    o.interruptCount = 1;
    Make(o);
    const uint32_t v0 = mac::VectorBit(0);
    W0(mac::kLineEnable, 0xFF77FFFF);
    W0(mac::kGate, 0);
    modem_->LatchSources(1u << 19); // not enabled
    EXPECT_EQ(Hits(0), 0);
    modem_->LatchSources(v0);
    ASSERT_TRUE(WaitHits(0, 1)); // the ISR closed the gate
    EXPECT_EQ(R0(mac::kLineStatus), v0 | (1u << 19));

    W0(mac::kLineMask, v0);
    W0(mac::kGate, 0);
    EXPECT_EQ(Hits(0), 1) << "masked";
    W0(mac::kLineUnmask, v0);
    ASSERT_TRUE(WaitHits(0, 2));
    W0(mac::kLineStatus, v0);
    W0(mac::kGate, 0);
    EXPECT_EQ(Hits(0), 2) << "acknowledged";
    W0(mac::kLatchMode, 1);
    EXPECT_EQ(R0(mac::kLatchMode), 1u);
}

TEST_F(ModemTest, DoorbellsBothWays) {
    Options o;
    o.autoSleep = false;
    Make(o);
    EXPECT_EQ(R2(kHost + mhccif::kStatus), 0xFFFFFFFFu) << "no ATR window yet";
    EXPECT_EQ(modem_->StrayHostAccesses(), 1u);
    MapBar2();
    W0(mac::kGate, 0);

    // Host to device: the bit and then the number ring the channel.
    W2(kHost + mhccif::kChannel, 13); // number without its bit
    W2(kHost + mhccif::kRaise, 1u << 13);
    EXPECT_EQ(modem_->DoorbellCount(13), 0u);
    EXPECT_EQ(R2(kDev + mhccif::kStatus), 0u);
    W2(kHost + mhccif::kChannel, 13);
    EXPECT_TRUE(modem_->WaitDoorbell(13, 1, Now() + kTicksPerMs));
    ASSERT_EQ(modem_->Doorbells().size(), 1u);
    EXPECT_EQ(modem_->Doorbells()[0].channel, 13u);

    // Device to host: the firmware answers host state 0 with 0x4 (and 0x8, for host state 2, which rings no
    // doorbell) after its delay; masked it raises nothing.
    EXPECT_EQ(R2(kHost + mhccif::kMaskState), 0xFFFFFFFFu);
    Ticks t0 = Now();
    Ring(ch::kHostState0);
    SleepFor(o.ackDelay + kTicksPerMs);
    EXPECT_EQ(R2(kHost + mhccif::kStatus), d2h::kHostState0Ack | d2h::kHostState2Ack);
    EXPECT_EQ(Hits(28), 0);
    W2(kHost + mhccif::kMaskClear, d2h::kHostState0Ack);
    ASSERT_TRUE(WaitHits(28, 1)); // MAC vector 4, message 28
    EXPECT_GE(Now() - t0, o.ackDelay);
    W2(kHost + mhccif::kAck, d2h::kHostState0Ack | d2h::kHostState2Ack);
    EXPECT_EQ(R2(kHost + mhccif::kStatus), 0u);
    EXPECT_EQ(R0(mac::kMsgStatus) & mac::VectorBit(4), mac::VectorBit(4)) << "latched until acknowledged";
    W0(mac::kMsgStatus, mac::VectorBit(4));
    EXPECT_EQ(R0(mac::kMsgStatus), 0u);

    // A withheld acknowledgement never comes; suspend acknowledgements need the suspend request word.
    W2(kHost + mhccif::kMaskClear, 0x7801);
    modem_->WithholdAck(ch::kHostState0, true);
    Ring(ch::kHostState0);
    Ring(ch::kSuspend1);
    SleepFor(10 * kTicksPerMs);
    EXPECT_EQ(R2(kHost + mhccif::kStatus), 0u);
    W2(kHost + mhccif::kPmRequest, kPmSuspendCode | 1);
    Ring(ch::kSuspend1);
    Ring(ch::kSuspend2);
    ASSERT_TRUE(WaitHits(28, 2));
    SleepFor(kTicksPerMs);
    EXPECT_EQ(R2(kHost + mhccif::kStatus), d2h::kSuspendAck1 | d2h::kSuspendAck2);
    EXPECT_EQ(modem_->DoorbellCount(ch::kSuspend1), 2u);
}

TEST_F(ModemTest, DeviceSleepsWhenIdleAndWakesOnRequest) {
    Options o;
    Make(o);
    MapBar2();
    EXPECT_EQ(R0(reg::kAwake), reg::kAwakeBits);
    SleepFor(o.idleBeforeSleep + kTicksPerMs);
    EXPECT_EQ(R0(reg::kAwake), 0u);

    W0(reg::kSleepSet, reg::kSleepForbid);
    EXPECT_EQ(R0(reg::kAwake), 0u) << "waking takes its latency";
    SleepFor(o.wakeLatency);
    EXPECT_EQ(R0(reg::kAwake), reg::kAwakeBits);
    SleepFor(o.idleBeforeSleep * 4);
    EXPECT_EQ(R0(reg::kAwake), reg::kAwakeBits) << "held awake";
    W0(reg::kSleepClear, reg::kSleepForbid);
    SleepFor(o.idleBeforeSleep + kTicksPerMs);
    EXPECT_EQ(R0(reg::kAwake), 0u);

    // The wake doorbell answers with the awake bit once the device is up.
    Ticks t0 = Now();
    Ring(ch::kWake);
    W2(kHost + mhccif::kMaskClear, d2h::kAwake);
    W0(mac::kGate, 0);
    ASSERT_TRUE(WaitHits(28, 1));
    EXPECT_GE(Now() - t0, o.wakeLatency);
    EXPECT_EQ(R2(kHost + mhccif::kStatus), d2h::kAwake);
    EXPECT_TRUE(modem_->Awake());
}

TEST_F(ModemTest, DeviceDmaGoesThroughOutboundWindowsOnly) {
    ktest::ViolationRecorder v;
    Make();
    uint64_t phys = 0;
    auto* host = static_cast<uint8_t*>(
        AllocateHostMemory(4096, PoolTag("H5dm"), MemoryKind::CommonBuffer, ~0ull, &phys));
    ASSERT_NE(host, nullptr);
    uint8_t data[32] = {1, 2, 3, 4};
    EXPECT_FALSE(modem_->DmaWrite(phys, data, sizeof data));
    EXPECT_EQ(v.Count("modem-dma-outside-atr"), 1);

    // A 4 KB window at device address 0x20000000 onto the buffer.
    ProgramAtr(2, 0, 0x20000000, phys, 11);
    EXPECT_TRUE(modem_->DmaWrite(0x20000000 + 64, data, sizeof data));
    EXPECT_EQ(host[64 + 2], 3);
    uint8_t back[16] = {};
    EXPECT_FALSE(modem_->DmaRead(0x20000000 + 4090, back, sizeof back)) << "crosses the window's end";
    EXPECT_EQ(v.Count("modem-dma-outside-atr"), 2);
    // The inbound window does not serve device accesses; the driver's pass-through windows do.
    MapBar2();
    EXPECT_FALSE(modem_->DmaRead(0x10000000, back, 4));
    ProgramAtr(3, 0, 0, 0, 63);
    EXPECT_TRUE(modem_->DmaRead(phys + 64, back, 4));
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(v.Count("modem-dma-outside-atr"), 3);
    EXPECT_EQ(v.Total(), 3u);
    FreeHostMemory(host);
}

// Through a window that passes everything, the modem still reaches only the ranges visible to it: a common
// buffer of another device's enabler, or pool whose address was never taken, is a fault naming the engine.
TEST_F(ModemTest, DeviceDmaReachesOnlyRangesVisibleToThisDevice) {
    ktest::ViolationRecorder v;
    Make();
    ProgramAtr(2, 0, 0, 0, 63);
    DmaRequester other = CreateDmaRequester("other-device");
    uint64_t mine = 0, theirs = 0;
    void* a = AllocateHostMemory(4096, PoolTag("H5dm"), MemoryKind::CommonBuffer, ~0ull, &mine,
                                 modem_->Requester());
    void* b = AllocateHostMemory(4096, PoolTag("H5dm"), MemoryKind::CommonBuffer, ~0ull, &theirs, other);
    uint32_t word = 0;
    EXPECT_TRUE(modem_->DmaWriteRelease32(mine, 0x80000001u, "cldma0"));
    EXPECT_TRUE(modem_->DmaReadAcquire32(mine, &word, "cldma0"));
    EXPECT_EQ(word, 0x80000001u);
    EXPECT_FALSE(modem_->DmaRead(theirs, &word, sizeof word, "dpmaif-rx"));
    ASSERT_EQ(v.Count("DMA: device access outside device-visible memory"), 1);
    EXPECT_NE(v.Text().find("modem dpmaif-rx read of 4 bytes"), std::string::npos) << v.Text();
    EXPECT_NE(v.Text().find("another device"), std::string::npos) << v.Text();
    FreeHostMemory(b);
    FreeHostMemory(a);
    EXPECT_FALSE(modem_->DmaReadAcquire32(mine, &word, "cldma0")) << "freed";
    EXPECT_EQ(v.Count("DMA: device access outside device-visible memory"), 2);
    DeleteDmaRequester(other);
}

TEST_F(ModemTest, LostLinkReadsAllOnesAndRaisesNothing) {
    Options o;
    o.interrupts = InterruptKind::Line;
    o.interruptCount = 1;
    Make(o);
    PciFunction fn(*modem_);
    W0(mac::kLineEnable, 0xFF77FFFF);
    modem_->SetLinkLost(true);
    EXPECT_EQ(R0(reg::kBootStatus), 0xFFFFFFFFu);
    EXPECT_EQ(modem_->Bar(0).MmioRead(mac::kGate, 2), 0xFFFFu);
    EXPECT_EQ(R2(kHost + mhccif::kStatus), 0xFFFFFFFFu);
    auto c = ConfigThroughBus(fn);
    EXPECT_EQ(Get(c, 0, 4), 0xFFFFFFFFu);
    EXPECT_EQ(Get(c, 0xFFC, 4), 0xFFFFFFFFu);
    W0(mac::kGate, 0); // dropped
    modem_->LatchSources(mac::VectorBit(0));
    EXPECT_EQ(Hits(0), 0);

    modem_->SetLinkLost(false);
    EXPECT_EQ(R0(mac::kGate), 1u);
    W0(mac::kGate, 0);
    ASSERT_TRUE(WaitHits(0, 1));
}

TEST_F(ModemTest, BootStatusBelongsToTheDeviceExceptTheHostRequest) {
    Make();
    modem_->SetBootStatus(0x0C003004); // reset reason 3, boot error 3, stage 4
    EXPECT_EQ(R0(reg::kBootStatus), 0x0C003004u);
    W0(reg::kBootStatus, (0x0C003004u & 0xFFFF) | (2u << 28)); // host request 2, reason cleared
    EXPECT_EQ(R0(reg::kBootStatus), 0x20003004u);
    EXPECT_EQ(modem_->HostRequest(), 2u);
    W0(reg::kBootStatus, 0xFFFF0000u);
    EXPECT_EQ(R0(reg::kBootStatus) & 0xFFFF, 0x3004u);
}

} // namespace
