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

} // namespace
} // namespace tarvex::test
