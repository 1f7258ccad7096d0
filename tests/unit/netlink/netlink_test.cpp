// The bridge's modem-state indications and watchdog, on a device the PnP model started: each indication's
// state and event, delivered once, in order and at passive level (held back outside D0), the modem-init
// watchdog, and the power forwarding around them; each ends with the device removed, the driver unloaded and
// nothing outstanding.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "outside.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "boot_fixture.h"
#include "library_access.h"
#include "modem/handshake.h"
#include "pnp/rig.h"
#include "wpp/recorder.h"

using model::pnp::PowerAction;
using model::pnp::Rig;
namespace drv = tarvex::test::driver;

namespace {

constexpr model::Ticks kSecond = model::kTicksPerSecond;

void indicate(const char* text) {
    IpcNetlinkIndicate(text, (ULONG)strlen(text) + 1);
}

std::vector<int> codes() {
    std::vector<int> out;
    for (const auto& e : drv::Events())
        out.push_back(e.code);
    return out;
}

// Lets the state work run out.
void settle() {
    model::SleepFor(50 * model::kTicksPerMs);
}

class NetlinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(NT_SUCCESS(rig_.Start()));
        ipc_ = IpcGetContext(rig_.Node().Device());
        ASSERT_NE(ipc_, nullptr);
        // The cold-boot start reports "MDM_NOT_READY"; the scenarios begin after it.
        ASSERT_TRUE(drv::WaitEvents(1, model::Now() + kSecond));
        settle();
        drv::Clear();
    }
    void TearDown() override {
        rig_.Finish();
        EXPECT_EQ(model::pnp::Leftovers(), "");
    }
    Rig rig_;
    IPC_CONTEXT* ipc_ = nullptr;
};

TEST_F(NetlinkTest, EachIndicationGivesItsStateAndEventOnceAtPassive) {
    struct Case {
        const char* text;
        LONG state;
        int code;
    };
    const Case cases[] = {
        {"ROM_READY", IPC_MODEM_STATE_ROM_READY, IPC_EVT_MODEM_ROM_READY},
        {"MDM_NOT_READY", IPC_MODEM_STATE_NOT_READY, IPC_EVT_MODEM_NOT_READY},
        {"MDM_READY", IPC_MODEM_STATE_READY, IPC_EVT_MODEM_READY},
        {"CRASH", IPC_MODEM_STATE_CRASH, IPC_EVT_MODEM_CRASH},
        {"CD_READY", IPC_MODEM_STATE_CD_READY, IPC_EVT_MODEM_CD_READY},
        {"WARM_RESET", IPC_MODEM_STATE_WARM_RESET, IPC_EVT_MODEM_FUNCTION_RESET},
        {"RESET", IPC_MODEM_STATE_RESET, IPC_EVT_MODEM_PLATFORM_RESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        drv::Clear();
        indicate(c.text);
        indicate(c.text); // a repeat of the same state delivers nothing more (ready aside)
        EXPECT_EQ(ReadAcquire(&ipc_->ModemState), c.state);
        ASSERT_TRUE(drv::WaitEvents(1, model::Now() + kSecond));
        settle();
        auto events = drv::Events();
        ASSERT_EQ(events.size(), c.state == IPC_MODEM_STATE_READY ? 2u : 1u);
        for (const auto& e : events) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.irql, PASSIVE_LEVEL);
        }
    }
    // In RESET nothing changes and nothing is delivered.
    drv::Clear();
    indicate("MDM_READY");
    indicate("MINIDUMP");
    settle();
    EXPECT_EQ(ReadAcquire(&ipc_->ModemState), IPC_MODEM_STATE_RESET);
    EXPECT_TRUE(drv::Events().empty());
}

TEST_F(NetlinkTest, FlagsMinidumpAndUnknownIndications) {
    indicate("MDM_READY");
    indicate("MDM_COLD_BOOT_STARTED");
    EXPECT_EQ(ipc_->ColdBootFlag, 0);
    indicate("MDM_COLD_BOOT_COMPLETED");
    EXPECT_EQ(ipc_->ColdBootFlag, 1);
    indicate("RGU_RESET_DELAY");
    indicate("SSVID_RESET_DELAY");
    EXPECT_EQ(ipc_->RguResetDelay, 1);
    EXPECT_EQ(ipc_->SsvidResetDelay, 1);
    const size_t unknown = model::wpp::CountMatching("unknown indication");
    IpcNetlinkIndicate("CD_READYX", 10);
    IpcNetlinkIndicate("CD_READY", 8); // no terminator within the length
    EXPECT_EQ(model::wpp::CountMatching("unknown indication") - unknown, 2u);
    EXPECT_EQ(ReadAcquire(&ipc_->ModemState), IPC_MODEM_STATE_READY);
    indicate("MINIDUMP");
    settle();
    EXPECT_EQ(codes(), (std::vector<int>{IPC_EVT_MODEM_READY, IPC_EVT_MODEM_SET_MINIDUMP}));
    for (const auto& e : drv::Events())
        EXPECT_EQ(e.irql, PASSIVE_LEVEL);
    // The idle time-outs followed at passive level, in order: started while ready, then completed (the
    // driver's own ready handler asks for 5 s as well, when the ready event reaches it).
    auto idle = drv::IdleTimeouts();
    ASSERT_EQ(idle.size(), 3u);
    size_t started = 0;
    while (started < idle.size() && idle[started].ms != 7'200'000u)
        started++;
    ASSERT_LT(started, idle.size());
    bool completed = false;
    for (size_t i = started + 1; i < idle.size(); i++)
        completed = completed || idle[i].ms == 5'000u;
    EXPECT_TRUE(completed);
    for (const auto& t : idle)
        EXPECT_EQ(t.irql, PASSIVE_LEVEL);
}

TEST_F(NetlinkTest, IndicationAtDispatchIsRecordedAtOnceAndDeliveredAtPassive) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    indicate("WARM_RESET");
    EXPECT_EQ(ReadAcquire(&ipc_->ModemState), IPC_MODEM_STATE_WARM_RESET);
    KeLowerIrql(old);
    ASSERT_TRUE(drv::WaitEvents(1, model::Now() + kSecond));
    settle();
    auto events = drv::Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, IPC_EVT_MODEM_FUNCTION_RESET);
    EXPECT_EQ(events[0].irql, PASSIVE_LEVEL);
    auto idle = drv::IdleTimeouts();
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].ms, 7'200'000u);
    EXPECT_EQ(idle[0].irql, PASSIVE_LEVEL);
}

TEST_F(NetlinkTest, QuickChangesArriveInTheirOrder) {
    std::vector<int> expected;
    for (int i = 0; i < 40; i++) {
        // The cold-boot start left the state at not ready.
        indicate(i % 2 ? "MDM_NOT_READY" : "MDM_READY");
        expected.push_back(i % 2 ? IPC_EVT_MODEM_NOT_READY : IPC_EVT_MODEM_READY);
    }
    indicate("CRASH");
    expected.push_back(IPC_EVT_MODEM_CRASH);
    indicate("WARM_RESET");
    expected.push_back(IPC_EVT_MODEM_FUNCTION_RESET);
    ASSERT_TRUE(drv::WaitEvents(expected.size(), model::Now() + kSecond));
    settle();
    EXPECT_EQ(codes(), expected);
}

// The sleep protocol is on once the handshake has run: these start from a modem the handshake brought to
// READY, with the indications of its boot delivered.
class NetlinkReadyTest : public tarvex::test::BootFixture {
protected:
    void SetUp() override {
        Boot(model::modem::FirmwareStatus());
        fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem());
        ASSERT_TRUE(
            tarvex::test::Eventually([] { return ccci_fsm_get_state(0) == CCCI_FSM_READY; }, 10 * kSecond));
        ipc_ = tarvex::test::IpcOf(*rig_);
        settle();
        drv::Clear();
    }
    void TearDown() override {
        fw_.reset();
        BootFixture::TearDown();
    }
    std::unique_ptr<model::modem::HandshakeFirmware> fw_;
    IPC_CONTEXT* ipc_ = nullptr;
};

TEST_F(NetlinkReadyTest, IndicationOutsideD0IsDeliveredOnceAtResume) {
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerDown(WdfPowerDeviceD3, PowerAction::None)));
    EXPECT_EQ(ipc_->PciDev->current_power_state, IPC_POWER_D3);
    EXPECT_GE(rig_->Modem().DoorbellCount(MHCCIF_H2D_SUSPEND1), 1u);
    EXPECT_GE(rig_->Modem().DoorbellCount(MHCCIF_H2D_SUSPEND2), 1u);
    indicate("CRASH");
    settle();
    EXPECT_EQ(ReadAcquire(&ipc_->ModemState), IPC_MODEM_STATE_CRASH);
    EXPECT_TRUE(drv::Events().empty());
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerUp()));
    ASSERT_TRUE(drv::WaitEvents(1, model::Now() + kSecond));
    settle();
    EXPECT_EQ(codes(), (std::vector<int>{IPC_EVT_MODEM_CRASH}));
    EXPECT_EQ(ReadAcquire(&ipc_->WatchdogArmed), 1);
    // The crash watchdog fires 10 s later.
    model::wpp::Clear();
    model::SleepFor(9 * kSecond);
    model::SleepFor(2 * kSecond);
    EXPECT_TRUE(model::wpp::Contains("watchdog expired"));
}

TEST_F(NetlinkTest, FailedIdleSuspendStaysInD0AndEndsInAPlatformReset) {
    // Before the handshake the sleep protocol is off: an idle power-down is refused by the library, which
    // leaves the function in D0 with its watchdog running; the driver falls back to a platform reset, which
    // removes the device (the armed watchdog with it) and adds it again.
    model::wpp::Clear();
    IpcModemWatchdogStart(ipc_, 60'000);
    rig_.Node().PowerDown(WdfPowerDeviceD3, PowerAction::None);
    EXPECT_TRUE(model::wpp::Contains("suspend to D3 failed"));
    EXPECT_EQ(rig_.Modem().PowerState(), 0u);
    ASSERT_TRUE(rig_.Node().WaitGeneration(2, model::Now() + 60 * kSecond));
    EXPECT_EQ(rig_.Function().ResetCount(PlatformLevelDeviceReset), 1);
    EXPECT_TRUE(rig_.Node().Started());
}

TEST_F(NetlinkTest, SystemSleepReportsNotReadyAndColdBootsOnResume) {
    indicate("MDM_READY");
    ASSERT_TRUE(drv::WaitEvents(1, model::Now() + kSecond));
    drv::Clear();
    ASSERT_TRUE(NT_SUCCESS(rig_.Node().PowerDown(WdfPowerDeviceD3, PowerAction::Sleep)));
    EXPECT_EQ(ipc_->ColdBootFlag, 2);
    EXPECT_EQ(KeReadStateEvent(&ipc_->PciDev->d0_event), 0);
    ASSERT_TRUE(NT_SUCCESS(rig_.Node().PowerUp()));
    EXPECT_NE(KeReadStateEvent(&ipc_->PciDev->d0_event), 0);
    settle();
    EXPECT_EQ(codes(), (std::vector<int>{IPC_EVT_MODEM_NOT_READY}));
    EXPECT_EQ(ipc_->ColdBootFlag, 0);
}

TEST_F(NetlinkTest, WatchdogStartsOnceUntilStopped) {
    model::wpp::Clear();
    IpcModemWatchdogStart(ipc_, 1000);
    model::SleepFor(500 * model::kTicksPerMs);
    IpcModemWatchdogStart(ipc_, 1000); // ignored: it runs already
    model::SleepFor(600 * model::kTicksPerMs);
    EXPECT_EQ(model::wpp::CountMatching("watchdog expired"), 1u);
    IpcModemWatchdogStart(ipc_, 1000); // ignored: expired but not stopped
    model::SleepFor(2 * kSecond);
    EXPECT_EQ(model::wpp::CountMatching("watchdog expired"), 1u);
    IpcModemWatchdogStop(ipc_);
    IpcModemWatchdogStart(ipc_, 1000);
    model::SleepFor(1100 * model::kTicksPerMs);
    EXPECT_EQ(model::wpp::CountMatching("watchdog expired"), 2u);
}

} // namespace

namespace {

TEST_F(NetlinkReadyTest, IdleDeviceWakesByPmeAndResumesWarm) {
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerDown(WdfPowerDeviceD3, PowerAction::None)));
    ASSERT_EQ(rig_->Modem().PowerState(), 3u);
    model::wpp::Clear();
    // The firmware wants the host: in D3hot that is a PME, and the PnP manager brings the device back.
    rig_->Modem().RaiseToHost(MHCCIF_D2H_AWAKE);
    // (The resume acknowledgements time out here: the message of the bit raised in D3hot was not sent and
    // the MAC sends none while it stays pending; the warm resume goes on after its time-outs.)
    model::Ticks until = model::Now() + 5 * kSecond;
    while (!rig_->Node().InD0() && model::Now() < until)
        model::SleepFor(model::kTicksPerMs);
    EXPECT_TRUE(rig_->Node().InD0());
    EXPECT_EQ(rig_->Modem().PmeSignals(), 1u);
    EXPECT_EQ(rig_->Modem().PowerState(), 0u);
    EXPECT_EQ(ipc_->PciDev->current_power_state, IPC_POWER_D0);
    EXPECT_TRUE(model::wpp::Contains("warm resume"));
}

} // namespace
