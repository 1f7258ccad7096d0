// The MBB device's modem-state handler called with codes the library never raises: a ready device keeps its
// idle settings and the handler says the code failed.
#include <gtest/gtest.h>

#include <memory>

#include "boot_fixture.h"
#include "mbb_driver.h"
#include "modem/handshake.h"
#include "wdf/wdf_model.h"
#include "wpp/recorder.h"

namespace tarvex::test {
namespace {

class ModemStateHandlerTest : public BootFixture {
protected:
    void TearDown() override {
        fw_.reset();
        BootFixture::TearDown();
    }
    std::unique_ptr<model::modem::HandshakeFirmware> fw_;
};

TEST_F(ModemStateHandlerTest, CodeEightAndUnknownCodesChangeNothing) {
    Boot(model::modem::FirmwareStatus());
    fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem());
    ASSERT_TRUE(driver::WaitTook(IPC_EVT_MODEM_READY, 10 * kSecond));
    model::SleepFor(100 * kMs); // the event's handler returns
    WDFDEVICE device = rig_->Node().Device();
    const size_t idle = model::wdf::Power(device).idle.size();
    for (int code : {8, 10, -1}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(IpcEvtModemState(device, static_cast<IPC_EVT_MODEM_STATE>(code)), STATUS_UNSUCCESSFUL);
    }
    EXPECT_EQ(model::wdf::Power(device).idle.size(), idle);
    EXPECT_EQ(model::wpp::CountMatching("unknown event"), 3u);
}

// Two events run on separate work items in either order: one that comes after a platform reset claimed the
// device (state 7, the PnP manager not yet acting on it) leaves the claim, so a later reset is refused and
// never reaches the bus.
TEST_F(ModemStateHandlerTest, AnEventAfterAClaimedResetLeavesTheClaim) {
    Boot(model::modem::FirmwareStatus());
    fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem());
    ASSERT_TRUE(driver::WaitTook(IPC_EVT_MODEM_READY, 10 * kSecond));
    model::SleepFor(100 * kMs);
    rig_->Node().HoldWork(true);
    fw_->ResetUnit(1);
    ASSERT_TRUE(driver::WaitTook(IPC_EVT_MODEM_PLATFORM_RESET, 10 * kSecond));
    model::SleepFor(100 * kMs);
    ASSERT_EQ(rig_->Function().ResetCount(PlatformLevelDeviceReset), 1);
    WDFDEVICE device = rig_->Node().Device();
    for (IPC_EVT_MODEM_STATE code : {IPC_EVT_MODEM_NOT_READY, IPC_EVT_MODEM_CRASH, IPC_EVT_MODEM_NOT_READY}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(IpcEvtModemState(device, code), STATUS_SUCCESS);
        EXPECT_EQ(IpcEvtModemState(device, IPC_EVT_MODEM_PLATFORM_RESET), MBB_STATUS_RESET_BUSY);
    }
    EXPECT_EQ(rig_->Function().Resets().size(), 1u) << "no second reset reached the bus";
    rig_->Node().HoldWork(false);
    EXPECT_TRUE(rig_->Node().WaitGeneration(2, model::Now() + 10 * kSecond));
}

} // namespace
} // namespace tarvex::test
