// The MBB device's life under the framework with the library running: first start to a ready modem, runtime
// idle and its wake, system sleep and resume, the ASPM policy callback, and surprise removal; with the lower
// driver's D0 notifications and the power-policy callbacks in order. Each ends with the driver unloaded and
// nothing outstanding.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "boot_fixture.h"
#include "driver_observer.h"
#include "kernel/kernel_model.h"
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
        ASSERT_TRUE(Eventually([] { return ccci_fsm_get_state(0) == CCCI_FSM_READY; }, 10 * kSecond));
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
    std::vector<ULONG> Ioctls() { return rig_->Node().LowerDriver().Codes(); }
    static size_t Traced(const char* text) { return model::wpp::CountMatching(text); }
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
    EXPECT_EQ(Traced("pending: SMBIOS check"), 1u);
    // MbbCx had its parameters and wake capabilities with the hardware.
    EXPECT_EQ(Traced("MBIM parameters: fragments of 2048 bytes"), 1u);
}

TEST_F(PowerTest, RepeatedIdleAssignmentWhileReadyIsSkipped) {
    StartReady();
    const size_t assigned = model::wdf::Power(Device()).idle.size();
    const size_t asked = tarvex::test::driver::IdleTimeouts().size();
    IpcNetlinkIndicate("MDM_COLD_BOOT_COMPLETED", sizeof "MDM_COLD_BOOT_COMPLETED"); // asks for 5 s again
    ASSERT_TRUE(
        Eventually([&] { return tarvex::test::driver::IdleTimeouts().size() == asked + 1; }, kSecond));
    EXPECT_EQ(model::wdf::Power(Device()).idle.size(), assigned);
    IpcNetlinkIndicate("MDM_COLD_BOOT_STARTED", sizeof "MDM_COLD_BOOT_STARTED"); // two hours: assigned
    EXPECT_TRUE(Eventually([&] { return model::wdf::Power(Device()).idle.size() == assigned + 1; }, kSecond));
}

TEST_F(PowerTest, AspmPolicyChangesRunTheLinkChecksOnlyWhileReady) {
    StartReady();
    struct Case {
        uint32_t value;
        size_t aspm, ltr;
    } cases[] = {{0, 0, 1}, {2, 1, 1}, {1, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const size_t aspm = Traced("pending: ASPM check"), ltr = Traced("pending: LTR check");
        model::SetPowerSetting(GUID_PCIEXPRESS_ASPM_POLICY, c.value);
        EXPECT_EQ(Traced("pending: ASPM check") - aspm, c.aspm);
        EXPECT_EQ(Traced("pending: LTR check") - ltr, c.ltr);
    }
    model::SetPowerSetting(GUID_PCIEXPRESS_ASPM_POLICY, 1);
}

TEST_F(PowerTest, AspmPolicyBeforeReadyTouchesNothing) {
    Boot(0); // the boot ROM never answers: the modem stays not ready
    const size_t aspm = Traced("pending: ASPM check"), ltr = Traced("pending: LTR check");
    model::SetPowerSetting(GUID_PCIEXPRESS_ASPM_POLICY, 2);
    model::SetPowerSetting(GUID_PCIEXPRESS_ASPM_POLICY, 0);
    EXPECT_EQ(Traced("pending: ASPM check"), aspm);
    EXPECT_EQ(Traced("pending: LTR check"), ltr);
    model::SetPowerSetting(GUID_PCIEXPRESS_ASPM_POLICY, 1);
}

TEST_F(PowerTest, RuntimeIdleArmsWakeMasksReceiveOnReturnAndSleepArmsSxWake) {
    StartReady();
    model::SleepFor(6 * kSecond);
    const size_t pldr = Traced("pending: platform-level reset");
    ASSERT_TRUE(rig_->Node().IdleOut());
    EXPECT_EQ(Traced("arm wake from S0"), 1u);
    EXPECT_EQ(Ioctls(), (std::vector<ULONG>{kD0Entry, kD0Exit}));
    EXPECT_EQ(Traced("-->S0Idle"), 1u);
    ASSERT_EQ(rig_->Node().PowerUp(), STATUS_SUCCESS);
    EXPECT_EQ(Traced("pending: DL queue mask 1"), 1u);
    EXPECT_EQ(Traced("disarm wake"), 1u);
    EXPECT_EQ(Ioctls(), (std::vector<ULONG>{kD0Entry, kD0Exit, kD0Entry}));
    EXPECT_EQ(Traced("pending: platform-level reset"), pldr) << "idle suspend and resume succeeded";

    ASSERT_EQ(rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::Sleep), STATUS_SUCCESS);
    EXPECT_EQ(Traced("arm wake from Sx"), 1u);
    ASSERT_EQ(rig_->Node().PowerUp(), STATUS_SUCCESS);
    EXPECT_EQ(Traced("disarm wake"), 2u);
    EXPECT_EQ(Traced("pending: DL queue mask 1"), 1u) << "a system resume does not mask the receive path";
    EXPECT_EQ(Ioctls(), (std::vector<ULONG>{kD0Entry, kD0Exit, kD0Entry, kD0Exit, kD0Entry}));
}

TEST_F(PowerTest, FailedIdleSuspendAsksForAPlatformReset) {
    Boot(0); // before the handshake the library refuses an idle power-down
    const size_t pldr = Traced("pending: platform-level reset");
    rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::None);
    EXPECT_EQ(Traced("IpcEvtSuspendHandler failed"), 1u);
    EXPECT_EQ(Traced("pending: platform-level reset"), pldr + 1);
    ASSERT_EQ(rig_->Node().PowerUp(), STATUS_SUCCESS);
}

TEST_F(PowerTest, SurpriseRemovalMarksTheDeviceThenReleasesIt) {
    StartReady();
    tarvex::test::driver::Clear();
    rig_->Modem().SetLinkLost(true);
    rig_->Node().SurpriseRemove();
    EXPECT_EQ(tarvex::test::driver::PnpCalls(),
              (std::vector<std::string>{"surprise removal", "D0 exit", "release hardware"}));
    EXPECT_EQ(Traced("surprise removed"), 1u);
    EXPECT_EQ(IpcGetWdfDevice(nullptr), nullptr);
}

} // namespace
