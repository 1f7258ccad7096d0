// The modem object's operations on a modem the handshake brought to READY: the pre-stop operation, which
// nothing in the system calls, runs once per start; the starts and re-inits come from the handshake and from
// a system sleep; the removal takes back the modem's doorbell callback before the object goes. Each ends with
// the device removed and nothing outstanding.
#include <gtest/gtest.h>

#include <string>

#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_modem.h"
#include "kernel/kernel_model.h"
#include "stage_fixture.h"
#include "test_lock.h"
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

// Holds the PM work item right after it read a doorbell status that carries the modem's start bit and a
// suspend acknowledgement (its thread preempted there), until the modem object's memory went back to the
// pool or 10 s passed: the device's removal runs on meanwhile.
class DoorbellStatusStall {
public:
    explicit DoorbellStatusStall(model::modem::Modem& modem) : modem_(modem) {
        modem_.SetReadDoneTap([this](bool, uint64_t a, uint32_t value) {
            if (a != MHCCIF_HOST_BLOCK + MHCCIF_STATUS || !(value & CCCI_MD_BIT_START) ||
                !(value & MHCCIF_D2H_SUSPEND_ACK1) ||
                std::string(model::CurrentName()).rfind("system-worker", 0))
                return;
            {
                tarvex::test::TestLock lk;
                if (held_)
                    return;
                held_ = true;
            }
            const model::Ticks until = model::Now() + 10 * kSecond;
            while (ModemObjectLive() && model::Now() < until)
                model::SleepFor(10 * model::kTicksPerMs);
        });
    }
    ~DoorbellStatusStall() { modem_.SetReadDoneTap({}); }
    DoorbellStatusStall(const DoorbellStatusStall&) = delete;
    DoorbellStatusStall& operator=(const DoorbellStatusStall&) = delete;
    bool Held() {
        tarvex::test::TestLock lk;
        return held_;
    }
    static bool ModemObjectLive() {
        for (const auto& u : model::PoolOutstanding())
            if (u.tag == CCCI_MD_POOL_TAG && u.count > 0)
                return true;
        return false;
    }

private:
    model::modem::Modem& modem_;
    bool held_ = false; // under the scheduler lock
};

// The modem raises its start bit while READY, where the bit is masked: it stays pending until the removal's
// suspend request is acknowledged, and the PM work item that serves the acknowledgement would pass it to the
// modem's doorbell callback. That work item is held after its status read while the removal goes on: the
// removal takes the callback back before the modem object goes, so no callback runs on the freed object.
TEST_F(MdTest, RemovalTakesTheDoorbellCallbackBackBeforeTheModemGoes) {
    ASSERT_NO_FATAL_FAILURE(BootTo(Stage::Ready));
    DoorbellStatusStall stall(rig_->Modem());
    rig_->Modem().RaiseToHost(CCCI_MD_BIT_START); // nothing to do in READY
    fw_.reset();
    rig_->Finish(); // the device removed and the driver unloaded; the modem stays for the stall's end
    EXPECT_TRUE(stall.Held()) << "the removal's suspend acknowledgement came with the start bit";
    EXPECT_FALSE(model::wpp::Contains("device interrupt: no FSM"));
}

} // namespace
