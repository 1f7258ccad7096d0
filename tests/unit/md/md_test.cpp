// The modem object's operations on a modem the handshake brought to READY: the pre-stop operation, which
// nothing in the system calls, runs once per start; the starts and re-inits come from the handshake and from
// a system sleep. Each ends with the device removed and nothing outstanding.
#include <gtest/gtest.h>

#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_modem.h"
#include "stage_fixture.h"
#include "wpp/recorder.h"

using tarvex::test::Eventually;
using tarvex::test::kSecond;

namespace {

class MdTest : public tarvex::test::StageFixture {
protected:
    static bool Ready() { return ccci_fsm_get_state(0) == CCCI_FSM_READY; }
};

// The handshake's start lets one pre-stop run; the re-init of a system sleep sets the handshake-done flag
// again but is no start, so the next pre-stop is refused and leaves the flag; the handshake after the resume
// lets one run again.
TEST_F(MdTest, PreStopRunsOncePerStart) {
    ASSERT_NO_FATAL_FAILURE(BootTo(Stage::Ready));
    ccci_modem* md = ccci_md_get(0);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->hs_done, 1);
    EXPECT_EQ(md->ops->pre_stop(md, 0), 0);
    EXPECT_EQ(md->hs_done, 0);
    EXPECT_EQ(md->ops->pre_stop(md, 0), -102);

    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::Sleep)));
    ASSERT_EQ(ccci_fsm_get_state(0), CCCI_FSM_STOPPED);
    ASSERT_EQ(ccci_md_get(0), md);
    EXPECT_EQ(md->hs_done, 1);
    EXPECT_EQ(md->ops->pre_stop(md, 1), -102);
    EXPECT_EQ(md->hs_done, 1) << "not cleared again";

    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerUp()));
    fw_->Request(); // the modem lost its firmware state with the sleep and asks for the handshake again
    ASSERT_TRUE(Eventually(Ready, 70 * kSecond));
    EXPECT_EQ(md->ops->pre_stop(md, 0), 0);
    EXPECT_EQ(md->hs_done, 0);
}

} // namespace
