// The modem's PCI function as hardware, through the bus driver's interfaces: the command register gates BAR
// decoding, DMA and messages; D3hot reads all ones, raises nothing and signals PME; D3cold and resets lose
// the configuration and the firmware's state, which the bus driver's save and restore bring back
// (configuration only). Each case plants the fault in the test's own code and reads what the function shows
// and counts.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "../kernel/kernel_test_support.h"
#include "kernel/device_model.h"
#include "kernel/vclock.h"
#include "modem/modem.h"
#include "pci/pci_function.h"

namespace {

using namespace model;
using namespace model::pci;
using model::modem::Modem;
namespace reg = model::modem::reg;

constexpr uint32_t kAllOnes = 0xFFFFFFFF;
constexpr uint32_t kBootStatusSeen = 0x0014; // a boot-ROM sub-stage the firmware moved to

class FunctionStateTest : public testing::Test {
protected:
    FunctionStateTest() {
        modem_.SetBootStatus(kBootStatusSeen);
        EXPECT_EQ(QueryInterface(fn_, GUID_BUS_INTERFACE_STANDARD, &bus_, sizeof bus_, 1), STATUS_SUCCESS);
        for (const auto& irq : modem_.Granted().interrupts)
            ConnectInterrupt(
                irq.id,
                [this](InterruptId) {
                    isrs_++;
                    return true;
                },
                5);
    }
    ~FunctionStateTest() override {
        for (const auto& irq : modem_.Granted().interrupts)
            DisconnectInterrupt(irq.id);
        bus_.InterfaceDereference(bus_.Context);
    }

    uint16_t Config16(uint32_t offset) {
        uint16_t v = 0;
        bus_.GetBusData(bus_.Context, PCI_WHICHSPACE_CONFIG, &v, offset, 2);
        return v;
    }
    void SetConfig16(uint32_t offset, uint16_t v) {
        bus_.SetBusData(bus_.Context, PCI_WHICHSPACE_CONFIG, &v, offset, 2);
    }
    uint32_t Bar0(uint32_t offset) { return modem_.Bar(0).MmioRead(offset, 4); }
    // A message the firmware sends for the MHCCIF vector once the host opened it.
    void OpenMessages() {
        modem_.Bar(0).MmioWrite(0x3000, 0xFF000000, 4); // unmask vectors 0-7 in message mode
        modem_.Bar(0).MmioWrite(0x1AC, 0, 4);           // and open the gate
    }
    bool MessageArrives() {
        int before = isrs_.load();
        modem_.LatchSources(1u << 25);
        SleepFor(kTicksPerMs);
        modem_.Bar(0).MmioWrite(0xF00, 1u << 25, 4); // acknowledge
        return isrs_.load() > before;
    }

    Modem modem_;
    RootPort root_;
    PciFunction fn_{modem_, &root_};
    BUS_INTERFACE_STANDARD bus_{};
    std::atomic<int> isrs_{0};
};

TEST_F(FunctionStateTest, CommandRegisterGatesBarsDmaAndMessages) {
    ktest::ViolationRecorder v;
    OpenMessages();
    ASSERT_EQ(Bar0(reg::kBootStatus) & 0xFFFF, kBootStatusSeen);
    ASSERT_TRUE(MessageArrives());
    uint16_t command = Config16(kCfgCommand);
    ASSERT_EQ(command & 0x6, 0x6);

    // Memory space off: nobody claims the access, reads are all ones and writes go nowhere.
    SetConfig16(kCfgCommand, command & ~0x2);
    EXPECT_EQ(Bar0(reg::kBootStatus), kAllOnes);
    modem_.Bar(0).MmioWrite(reg::kSleepSet, 2, 4);
    EXPECT_EQ(modem_.GatedAccesses().barAccesses, 2u);
    SetConfig16(kCfgCommand, command);
    EXPECT_EQ(Bar0(reg::kSleepSet), 0u);

    // Bus mastering off: no DMA leaves the function and no message is sent.
    SetConfig16(kCfgCommand, command & ~0x4);
    uint32_t word = 0;
    EXPECT_FALSE(modem_.DmaRead(0x1000, &word, sizeof word));
    EXPECT_FALSE(MessageArrives());
    EXPECT_EQ(modem_.GatedAccesses().dma, 1u);
    EXPECT_EQ(modem_.GatedAccesses().messages, 1u);
    SetConfig16(kCfgCommand, command);
    EXPECT_TRUE(MessageArrives());
    EXPECT_EQ(v.Total(), 0u) << v.Text();
}

TEST_F(FunctionStateTest, D3hotReadsAllOnesRaisesNothingAndWakesByPme) {
    OpenMessages();
    std::atomic<int> pmes{0};
    modem_.SetPmeSink([&] { pmes++; });
    fn_.SaveConfig();
    fn_.SetPowerState(3, true);
    EXPECT_EQ(modem_.PowerState(), 3u);
    EXPECT_EQ(Bar0(reg::kBootStatus), kAllOnes);
    EXPECT_FALSE(MessageArrives());
    // The firmware's event while in D3hot is a PME, once until the host clears its status.
    modem_.RaiseToHost(0x20);
    EXPECT_EQ(pmes.load(), 1);
    EXPECT_EQ(modem_.PmeSignals(), 1u);
    // Back to D0: no soft reset, so the firmware's state is kept.
    fn_.SetPowerState(0, false);
    fn_.RestoreConfig();
    EXPECT_EQ(Bar0(reg::kBootStatus) & 0xFFFF, kBootStatusSeen);
    // The source that could not be signalled in D3hot is still pending: served, it signals again.
    EXPECT_NE(Bar0(0xF00) & (1u << 25), 0u);
    modem_.Bar(0).MmioWrite(0xF00, 1u << 25, 4);
    EXPECT_TRUE(MessageArrives());
    EXPECT_EQ(modem_.Resets(), 0u);
    // Without PME enabled, D3hot signals nothing.
    fn_.SetPowerState(3, false);
    modem_.RaiseToHost(0x40);
    EXPECT_EQ(pmes.load(), 1);
    fn_.SetPowerState(0, false);
    modem_.SetPmeSink(nullptr);
}

TEST_F(FunctionStateTest, D3coldLosesConfigurationAndFirmwareStateUnlessTheBusRestores) {
    struct Case {
        const char* name;
        bool restore;
    };
    for (const Case& c : {Case{"bus restores", true}, Case{"restore forgotten", false}}) {
        SCOPED_TRACE(c.name);
        modem_.SetBootStatus(kBootStatusSeen);
        fn_.SaveConfig();
        fn_.SetPowerState(3, false);
        modem_.SetMainPower(false);
        EXPECT_EQ(Config16(kCfgVendor), 0xFFFF); // nothing on the bus while power is off
        modem_.SetMainPower(true);
        uint64_t gated = modem_.GatedAccesses().barAccesses;
        if (c.restore)
            fn_.RestoreConfig();
        if (c.restore) {
            EXPECT_EQ(Config16(kCfgCommand) & 0x6, 0x6);
            EXPECT_EQ(Bar0(reg::kBootStatus) & 0xFFFF, 0u); // the firmware is back in its boot ROM
            EXPECT_EQ(modem_.GatedAccesses().barAccesses, gated);
        } else {
            EXPECT_EQ(Config16(kCfgCommand) & 0x6, 0);
            EXPECT_EQ(Bar0(reg::kBootStatus), kAllOnes);
            EXPECT_EQ(modem_.GatedAccesses().barAccesses, gated + 1);
            fn_.RestoreConfig();
        }
    }
    EXPECT_EQ(modem_.Resets(), 2u);
}

VOID OnResetDone(NTSTATUS, PVOID context) {
    auto lk = Lock();
    (*static_cast<int*>(context))++;
    Notify(lk);
}

TEST_F(FunctionStateTest, FunctionLevelResetOnARunningFunction) {
    OpenMessages();
    // The host's windows and masks, and the firmware's state, before the reset.
    modem_.Bar(0).MmioWrite(0x600, 0x0000002B, 4);
    ASSERT_EQ(Bar0(0x600), 0x2Bu);
    DEVICE_RESET_INTERFACE_STANDARD reset{};
    ASSERT_EQ(QueryInterface(fn_, GUID_DEVICE_RESET_INTERFACE_STANDARD, &reset, sizeof reset, 1),
              STATUS_SUCCESS);
    int done = 0;
    FUNCTION_LEVEL_DEVICE_RESET_PARAMETERS params{sizeof params, &OnResetDone, &done};
    ASSERT_EQ(reset.DeviceReset(reset.Context, FunctionLevelDeviceReset, 0, &params), STATUS_PENDING);
    SleepFor(5 * kTicksPerMs);
    // During the reset the function answers nothing and sends nothing.
    EXPECT_TRUE(modem_.InReset());
    EXPECT_EQ(Bar0(reg::kBootStatus), kAllOnes);
    EXPECT_FALSE(MessageArrives());
    uint32_t word = 0;
    EXPECT_FALSE(modem_.DmaRead(0x1000, &word, sizeof word));
    ASSERT_TRUE(fn_.WaitCompletedResets(1, Now() + kTicksPerSecond));
    EXPECT_EQ(done, 1);
    // Afterwards: configuration restored by the bus, everything else at its reset value.
    EXPECT_FALSE(modem_.InReset());
    EXPECT_EQ(modem_.Resets(), 1u);
    EXPECT_EQ(Config16(kCfgCommand) & 0x6, 0x6);
    EXPECT_EQ(Bar0(0x600), 0u);
    EXPECT_EQ(Bar0(reg::kBootStatus) & 0xFFFF, 0u);
    EXPECT_FALSE(MessageArrives()); // the MAC's masks are back at reset: the host has to open them again
    OpenMessages();
    EXPECT_TRUE(MessageArrives());
    reset.InterfaceDereference(reset.Context);
}

TEST_F(FunctionStateTest, ResetInitiatedWithoutTheBusLeavesTheFunctionUnconfigured) {
    // A driver that sets "initiate function-level reset" itself and never restores the configuration.
    uint8_t px = 0;
    for (uint8_t at = static_cast<uint8_t>(Config16(kCfgCapPtr) & 0xFC); at != 0;
         at = static_cast<uint8_t>(Config16(at) >> 8 & 0xFC))
        if ((Config16(at) & 0xFF) == kCapPcie)
            px = at;
    ASSERT_NE(px, 0);
    SetConfig16(px + kPcieDevCtl, Config16(px + kPcieDevCtl) | 0x8000);
    EXPECT_EQ(Config16(kCfgVendor), 0xFFFF); // still in reset
    SleepFor(100 * kTicksPerMs);
    EXPECT_EQ(Config16(kCfgVendor), 0x2D4A);
    EXPECT_EQ(Config16(px + kPcieDevCtl) & 0x8000, 0); // the bit clears itself
    EXPECT_EQ(Bar0(reg::kBootStatus), kAllOnes);
    EXPECT_EQ(modem_.GatedAccesses().barAccesses, 1u);
}

} // namespace
