// The MBB device's life under the framework with the library running: first start to a ready modem, runtime
// idle and its wake, system sleep and resume, the ASPM policy callback, and surprise removal; with the lower
// driver's D0 notifications and the power-policy callbacks in order. Each ends with the driver unloaded and
// nothing outstanding.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "boot_fixture.h"
#include "outside.h"
#include "outside_tools.h"
#include "kernel/kernel_model.h"
#include "kernel/wmi_model.h"
#include "pci/config_space.h"
#include "modem/handshake.h"
#include "wdf/wdf_model.h"
#include "wpp/recorder.h"

using tarvex::test::Eventually;
using tarvex::test::kMs;
using tarvex::test::kSecond;

namespace {

constexpr ULONG kD0Entry = 0x220CA4;
constexpr ULONG kD0Exit = 0x220CA8;

class PowerTest : public tarvex::test::BootFixture {
protected:
    void StartReady() {
        tarvex::test::driver::Clear();
        Boot(model::modem::FirmwareStatus());
        fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem());
        ASSERT_TRUE(Eventually([] { return tarvex::test::Indications("MDM_READY") == 1; }, 10 * kSecond));
        ASSERT_TRUE(Eventually([] { return Codes().size() >= 2; }, kSecond));
    }
    void TearDown() override {
        fw_.reset();
        BootFixture::TearDown();
    }
    static std::vector<int> Codes() {
        std::vector<int> out;
        for (const auto& e : tarvex::test::driver::Events())
            out.push_back(e.code);
        return out;
    }
    WDFDEVICE Device() { return rig_->Node().Device(); }
    // The device's link control and device control 2, found in its PCI Express capability.
    struct LinkRegisters {
        uint32_t linkCtl;
        uint32_t devCtl2;
    };
    LinkRegisters Link() {
        std::vector<uint8_t> bytes(model::pci::kConfigSize);
        rig_->Modem().ReadConfig(0, bytes.data(), model::pci::kConfigSize);
        model::pci::ConfigSpace cfg;
        cfg.Load(bytes.data(), model::pci::kConfigSize);
        const uint32_t px = cfg.FindCapability(model::pci::kCapPcie);
        return {px + model::pci::kPcieLinkCtl, px + model::pci::kPcieDevCtl2};
    }
    // ASPM (and clock PM) and LTR off in the device, as something else may leave them: a link check that runs
    // turns them on again with a write of the driver's.
    void TurnLinkPowerOff() {
        const LinkRegisters r = Link();
        const uint8_t off[2] = {0, 0};
        rig_->Modem().WriteConfig(r.linkCtl, off, 2);
        rig_->Modem().WriteConfig(r.devCtl2, off, 2);
        rig_->Function().ClearConfigWrites();
    }
    bool DeviceWrote(uint32_t offset) {
        for (const auto& w : rig_->Function().ConfigWrites())
            if (w.space == model::pci::Space::Device && w.offset == offset)
                return true;
        return false;
    }
    // The D0 notifications the lower driver was sent (the CID thread's packet reads are left out).
    std::vector<ULONG> Ioctls() {
        std::vector<ULONG> out;
        for (ULONG code : rig_->Node().LowerDriver().Codes())
            if (code == kD0Entry || code == kD0Exit)
                out.push_back(code);
        return out;
    }
    static size_t Traced(const char* text) { return model::wpp::CountMatching(text); }
    // The library was asked to mask the data path's receive interrupts (with no data path up, it says so).
    static size_t ReceiveMasks() {
        return Traced("IpcDpmaifDLQMask: mask the") + Traced("IpcDpmaifDLQMask: no data path to mask");
    }
    std::unique_ptr<model::modem::HandshakeFirmware> fw_;
};

TEST_F(PowerTest, FirstStartReachesReadyWithTheLowerDriverToldOfD0) {
    StartReady();
    EXPECT_EQ(Codes(), (std::vector<int>{IPC_EVT_MODEM_NOT_READY, IPC_EVT_MODEM_READY}));
    EXPECT_EQ(Ioctls(), (std::vector<ULONG>{kD0Entry}));
    // Ready: idle after 5 s, now enabled outright.
    const auto idle = model::wdf::Power(Device()).idle;
    ASSERT_FALSE(idle.empty());
    EXPECT_EQ(idle.back().settings.IdleTimeout, 5000u);
    EXPECT_EQ(idle.back().settings.Enabled, WdfTrue);
    EXPECT_EQ(idle.back().status, STATUS_SUCCESS);
    EXPECT_EQ(model::PowerSettingCallbacks(GUID_PCIEXPRESS_ASPM_POLICY), 1u);
    EXPECT_EQ(Traced("SMBIOS manufacturer \"Zelvane Systems\" product \"Ostra Book 14\""), 1u)
        << "the machine's SMBIOS record is read once, at prepare hardware";
    EXPECT_EQ(model::wmi::OpenBlocks(), 0);
    // MbbCx had its parameters and wake capabilities with the hardware.
    EXPECT_EQ(Traced("MBIM parameters: fragments of 2048 bytes"), 1u);
}

// Idle settings assigned while ready (enabled) are not assigned again for the same time-out; another time-out
// is. The MD core crashes while ready: the library's CRASH indication asks for two hours while the device is
// still ready (assigned, enabled), then the crash event asks for two hours again (skipped).
TEST_F(PowerTest, RepeatedIdleAssignmentWhileReadyIsSkipped) {
    StartReady();
    const size_t assigned = model::wdf::Power(Device()).idle.size();
    const size_t asked = tarvex::test::driver::IdleTimeouts().size();
    fw_->RaiseException();
    ASSERT_TRUE(Eventually(
        [] {
            const auto codes = Codes();
            return std::find(codes.begin(), codes.end(), IPC_EVT_MODEM_CRASH) != codes.end();
        },
        5 * kSecond));
    ASSERT_TRUE(
        Eventually([&] { return tarvex::test::driver::IdleTimeouts().size() >= asked + 2; }, kSecond));
    model::SleepFor(10 * kMs); // the crash handler returns
    const auto timeouts = tarvex::test::driver::IdleTimeouts();
    EXPECT_EQ(timeouts[asked].ms, 7200000u);
    EXPECT_EQ(timeouts[asked + 1].ms, 7200000u);
    const auto idle = model::wdf::Power(Device()).idle;
    ASSERT_EQ(idle.size(), assigned + 1) << "two hours assigned once";
    EXPECT_EQ(idle.back().settings.IdleTimeout, 7200000u);
    EXPECT_EQ(idle.back().settings.Enabled, WdfTrue) << "assigned while the device state was ready";
}

TEST_F(PowerTest, AspmPolicyChangesRunTheLinkChecksOnlyWhileReady) {
    StartReady();
    struct Case {
        uint32_t value;
        bool aspm, ltr;
    } cases[] = {{0, false, true}, {2, true, true}, {1, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        TurnLinkPowerOff();
        model::SetPowerSetting(GUID_PCIEXPRESS_ASPM_POLICY, c.value);
        EXPECT_EQ(DeviceWrote(Link().linkCtl), c.aspm);
        EXPECT_EQ(DeviceWrote(Link().devCtl2), c.ltr);
    }
    model::SetPowerSetting(GUID_PCIEXPRESS_ASPM_POLICY, 1);
}

// An ASPM policy change whose callback is inside the library's link checks when PnP stops the device: the
// release waits for it, and the library goes only after it ended.
TEST_F(PowerTest, AnAspmPolicyCallbackRunningWhenTheDeviceStopsEndsBeforeTheLibraryGoes) {
    StartReady();
    model::wdf::HoldContextLookup("aspm-policy", "IPC_CONTEXT");
    model::Thread policy, stop;
    policy.Start("aspm-policy", [] { model::SetPowerSetting(GUID_PCIEXPRESS_ASPM_POLICY, 2); });
    ASSERT_TRUE(model::wdf::WaitContextLookupHeld(kSecond)) << "the callback reached the library";
    NTSTATUS stopped = STATUS_PENDING;
    stop.Start("pnp-stop", [&] { stopped = rig_->Node().Stop(); });
    model::SleepFor(2 * kSecond);
    EXPECT_EQ(Traced("IpcCleanup: library cleanup"), 0u) << "the library stays while the callback is in it";
    model::wdf::ReleaseContextLookup();
    policy.Join();
    stop.Join();
    EXPECT_EQ(stopped, STATUS_SUCCESS);
    EXPECT_EQ(Traced("IpcCleanup: library cleanup"), 1u);
    EXPECT_EQ(Traced("no PCI device bound"), 0u) << "the callback found the library whole";
    model::SetPowerSetting(GUID_PCIEXPRESS_ASPM_POLICY, 1);
}

TEST_F(PowerTest, AspmPolicyBeforeReadyTouchesNothing) {
    Boot(0); // the boot ROM never answers: the modem stays not ready
    TurnLinkPowerOff();
    model::SetPowerSetting(GUID_PCIEXPRESS_ASPM_POLICY, 2);
    model::SetPowerSetting(GUID_PCIEXPRESS_ASPM_POLICY, 0);
    EXPECT_TRUE(rig_->Function().ConfigWrites().empty());
    model::SetPowerSetting(GUID_PCIEXPRESS_ASPM_POLICY, 1);
}

TEST_F(PowerTest, RuntimeIdleArmsWakeMasksReceiveOnReturnAndSleepArmsSxWake) {
    StartReady();
    model::SleepFor(6 * kSecond);
    ASSERT_TRUE(rig_->Node().IdleOut());
    EXPECT_EQ(Traced("arm wake from S0"), 1u);
    EXPECT_EQ(Ioctls(), (std::vector<ULONG>{kD0Entry, kD0Exit}));
    EXPECT_EQ(Traced("-->S0Idle"), 1u);
    ASSERT_EQ(rig_->Node().PowerUp(), STATUS_SUCCESS);
    EXPECT_EQ(ReceiveMasks(), 1u);
    EXPECT_EQ(Traced("disarm wake"), 1u);
    EXPECT_EQ(Ioctls(), (std::vector<ULONG>{kD0Entry, kD0Exit, kD0Entry}));
    EXPECT_TRUE(rig_->Function().Resets().empty()) << "idle suspend and resume succeeded";

    ASSERT_EQ(rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::Sleep), STATUS_SUCCESS);
    EXPECT_EQ(Traced("arm wake from Sx"), 1u);
    ASSERT_EQ(rig_->Node().PowerUp(), STATUS_SUCCESS);
    EXPECT_EQ(Traced("disarm wake"), 2u);
    EXPECT_EQ(ReceiveMasks(), 1u) << "a system resume does not mask the receive path";
    EXPECT_EQ(Ioctls(), (std::vector<ULONG>{kD0Entry, kD0Exit, kD0Entry, kD0Exit, kD0Entry}));
}

// Runtime idle follows the modem's state: the device stays up while the modem is not ready (its idle
// time-out then is two hours) and goes idle the ready time-out (5 s) after the modem became ready, counted
// from then (the policy assigned anew), not from D0 entry.
TEST_F(PowerTest, RuntimeIdleComesTheReadyTimeoutAfterTheModemIsReadyAndNotWhileItIsNot) {
    Boot(0); // the boot ROM never answers
    model::SleepFor(30 * kSecond);
    EXPECT_FALSE(rig_->Node().IdleOut()) << "a modem that is not ready keeps the device up";
    fw_.reset();
    Remove();

    tarvex::test::driver::Clear();
    Boot(model::modem::FirmwareStatus());
    model::modem::HandshakeOptions slow;
    slow.md.answerDelay = 3 * kSecond; // ready well after D0 entry
    fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem(), slow);
    ASSERT_TRUE(Eventually([] { return tarvex::test::Indications("MDM_READY") == 1; }, 10 * kSecond));
    model::SleepFor(4 * kSecond);
    EXPECT_FALSE(rig_->Node().IdleOut()) << "4 s after ready (7 s after D0 entry)";
    model::SleepFor(1500 * kMs);
    ASSERT_TRUE(rig_->Node().IdleOut()) << "5.5 s after ready";
    ASSERT_EQ(rig_->Node().PowerUp(), STATUS_SUCCESS);
}

TEST_F(PowerTest, FailedIdleSuspendAsksForAPlatformReset) {
    Boot(0); // before the handshake the library refuses an idle power-down
    rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::None);
    EXPECT_EQ(Traced("IpcEvtSuspendHandler failed"), 1u);
    EXPECT_EQ(rig_->Function().ResetCount(PlatformLevelDeviceReset), 1);
    // The PnP manager tears the device down and adds a new one, which starts in D0.
    ASSERT_TRUE(rig_->Node().WaitGeneration(2, model::Now() + 10 * kSecond));
    EXPECT_NE(rig_->Node().Device(), nullptr);
    EXPECT_TRUE(rig_->Node().InD0());
}

TEST_F(PowerTest, SurpriseRemovalMarksTheDeviceThenReleasesIt) {
    StartReady();
    tarvex::test::driver::Clear();
    rig_->Modem().SetLinkLost(true);
    rig_->Node().SurpriseRemove();
    EXPECT_EQ(tarvex::test::driver::PnpCalls(),
              (std::vector<std::string>{"surprise removal", "D0 exit", "release hardware"}));
    EXPECT_EQ(Traced("surprise removed"), 1u);
    EXPECT_EQ(Traced("IpcCleanup: library cleanup"), 1u) << "the library let the device go";
}

} // namespace

namespace {

// A resource rebalance: the PnP manager stops the device (D0 exit to D3Final, release hardware) and starts
// the same device again (prepare hardware, D0 entry) with no new device add. The driver serves it as before:
// no platform reset, no failed start, the modem back at READY and MbbCx's sends reaching it.
// The DMA memory held: the rings and buffers the started library made.
size_t CommonBuffers() {
    size_t n = 0;
    for (const model::PoolUsage& u : model::PoolOutstanding())
        if (u.kind == model::MemoryKind::CommonBuffer)
            n += u.count;
    return n;
}

TEST_F(PowerTest, ARebalanceStopAndStartOfTheSameDeviceComesBackToReadyWithNothingReset) {
    StartReady();
    const WDFDEVICE device = Device();
    const size_t dma = CommonBuffers();
    ASSERT_EQ(rig_->Node().Stop(), STATUS_SUCCESS);
    EXPECT_EQ(CommonBuffers(), 0u) << "the stop gave back the DMA memory";
    fw_.reset();
    model::wpp::Clear();
    fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem());
    ASSERT_EQ(rig_->Node().Start(), STATUS_SUCCESS);
    EXPECT_EQ(Device(), device) << "the same device, not a new one";
    EXPECT_TRUE(Eventually([] { return tarvex::test::Indications("MDM_READY") == 1; }, 10 * kSecond));
    EXPECT_EQ(Traced("only one MBB device is served"), 0u);
    EXPECT_TRUE(rig_->Function().Resets().empty());
    EXPECT_EQ(rig_->Node().Generation(), 1);
    EXPECT_TRUE(tarvex::test::SendHoldsTheModemAwake(*rig_));
    EXPECT_EQ(CommonBuffers(), dma) << "the restart made its own, no more";
}

// Every stop gives back the framework objects its start made: rebalances leave as many alive as the first
// start did.
TEST_F(PowerTest, RebalancesLeaveTheFrameworkObjectsOfOneStart) {
    StartReady();
    const size_t objects = model::wdf::LiveObjects();
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(rig_->Node().Stop(), STATUS_SUCCESS);
        fw_.reset();
        model::wpp::Clear();
        fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem());
        ASSERT_EQ(rig_->Node().Start(), STATUS_SUCCESS);
        ASSERT_TRUE(Eventually([] { return tarvex::test::Indications("MDM_READY") == 1; }, 10 * kSecond));
        EXPECT_EQ(model::wdf::LiveObjects(), objects) << "after restart " << i + 1 << "\n"
                                                      << model::wdf::ObjectReport();
    }
}

// PnP takes the device away while it is starting it: the removal waits for the start (PnP runs one
// operation at a time on a device), which runs on, on a dead link when the device left the bus; the removal
// then takes down whatever the start made, and the library boot the start began (its state machine on the
// modem's handshake) ends with it.
TEST_F(PowerTest, ARemovalWhileTheStartIsInTheLibraryTakesDownWhatItMade) {
    struct Case {
        const char* name;
        bool surprise;  // the device left the bus; otherwise an orderly removal
        bool inD0Entry; // held at D0 entry's notification of the lower driver, else in prepare hardware
    };
    for (const Case c :
         {Case{"unplugged in prepare hardware", true, false},
          Case{"removed in prepare hardware", false, false}, Case{"unplugged in D0 entry", true, true},
          Case{"removed in D0 entry", false, true}}) {
        SCOPED_TRACE(c.name);
        model::wpp::Clear();
        model::modem::Options options;
        options.bootStatus = model::modem::FirmwareStatus();
        rig_ = std::make_unique<model::pnp::Rig>(options);
        rom_ = std::make_unique<model::modem::BootRom>(rig_->Modem());
        model::modem::HandshakeOptions hs;
        hs.md.answerDelay = 2 * kSecond; // the removal comes while the state machine waits for the modem
        fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem(), hs);
        ASSERT_EQ(rig_->Add(), STATUS_SUCCESS);
        if (c.inD0Entry)
            rig_->Node().LowerDriver().Hold(kD0Entry, true);
        else
            model::wdf::HoldContextLookup("pnp-start", "IPC_CONTEXT");
        model::Thread start, removal;
        NTSTATUS started = STATUS_PENDING;
        start.Start("pnp-start", [&] { started = rig_->Node().Start(); });
        if (c.inD0Entry) {
            ASSERT_TRUE(Eventually([&] { return rig_->Node().LowerDriver().Held(kD0Entry) == 1; }, kSecond));
            model::SleepFor(50 * kMs); // the state machine boots on
        } else {
            ASSERT_TRUE(model::wdf::WaitContextLookupHeld(kSecond)) << "the start reached the library";
        }
        if (c.surprise)
            rig_->Modem().SetLinkLost(true);
        removal.Start("pnp-removal", [&] {
            if (c.surprise)
                rig_->Node().SurpriseRemove();
            else
                rig_->Node().Remove();
        });
        model::SleepFor(100 * kMs);
        if (c.inD0Entry)
            rig_->Node().LowerDriver().ReleaseHeld(kD0Entry, STATUS_SUCCESS);
        else
            model::wdf::ReleaseContextLookup();
        start.Join();
        removal.Join();
        // A dead link refuses the probe; otherwise the start went through before the removal came.
        EXPECT_EQ(NT_SUCCESS(started), !(c.surprise && !c.inD0Entry)) << std::hex << started;
        EXPECT_EQ(Traced("IpcCleanup: library cleanup"), 1u);
        EXPECT_EQ(tarvex::test::library::Held(), "");
        EXPECT_EQ(rig_->Node().Device(), nullptr);
        fw_.reset();
        Remove();
        EXPECT_EQ(model::pnp::Leftovers(), "");
    }
}

} // namespace
