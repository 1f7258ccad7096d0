// A modem that boots to the stage a test needs on its own (its boot status, its firmware's handshake), on
// the boot fixture: no test stops the state machine, sets the modem state or starts the engines itself.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "boot_fixture.h"
#include "library_access.h"
#include "modem/handshake.h"
#include "registry/registry_model.h"

namespace tarvex::test {

class StageFixture : public BootFixture {
protected:
    enum class Stage {
        Handshake,     // the firmware runs but has not asked for the handshake: the normal ports, none bound
        Handshaking,   // both cores asked and got HS1 but give no HS2 (the host waits 60 s): the engines run
                       // as the handshake brings them up, the modem state waits for HS2
        RomReady,      // the boot ROM of a device added for flashing
        CoreDumpReady, // the modem serves a dump
        Ready,
    };
    // Boots the modem (again) to a stage; when this returns the MBB device has taken the stage's modem-state
    // event. The firmware's options apply to Handshaking (less its answers) and Ready.
    void BootTo(Stage stage, model::modem::HandshakeOptions options = {}) {
        fw_.reset();
        Remove();
        model::registry::Clear();
        driver::Clear();
        IPC_EVT_MODEM_STATE event = IPC_EVT_MODEM_READY;
        switch (stage) {
        case Stage::Handshake:
            ASSERT_NO_FATAL_FAILURE(Boot(model::modem::FirmwareStatus()));
            ASSERT_TRUE(library::WaitModemState(CCCI_MD_STATE_WAIT_HS1, 10 * kSecond));
            return;
        case Stage::Handshaking:
            options.md.answer = false;
            options.sap.answer = false;
            ASSERT_NO_FATAL_FAILURE(Boot(model::modem::FirmwareStatus()));
            fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem(), options);
            for (unsigned hif : {0u, 1u})
                ASSERT_TRUE(fw_->WaitMessages(hif, 0, 1, model::Now() + 10 * kSecond)) << "HS1 " << hif;
            ASSERT_TRUE(library::WaitModemState(CCCI_MD_STATE_WAIT_HS2, kSecond));
            Settle();
            return;
        case Stage::RomReady:
            model::registry::SetDword(kFlashKey, u"FlashingStatus", 1);
            ASSERT_NO_FATAL_FAILURE(Boot(model::modem::BootRomStatus(1, 4)));
            event = IPC_EVT_MODEM_ROM_READY;
            break;
        case Stage::CoreDumpReady:
            ASSERT_NO_FATAL_FAILURE(Boot(model::modem::DumpStatus(1)));
            event = IPC_EVT_MODEM_CD_READY;
            break;
        case Stage::Ready:
            ASSERT_NO_FATAL_FAILURE(Boot(model::modem::FirmwareStatus()));
            fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem(), options);
            break;
        }
        ASSERT_TRUE(Eventually(
            [event] {
                for (const auto& e : driver::Events())
                    if (e.code == event)
                        return true;
                return false;
            },
            10 * kSecond));
        model::SleepFor(100 * kMs); // the event's handler returns
    }
    void TearDown() override {
        fw_.reset();
        BootFixture::TearDown();
    }

    static inline const std::u16string kFlashKey =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tarvex(R57)\\FwFlashService";
    std::unique_ptr<model::modem::HandshakeFirmware> fw_;
    FsmHandle fsm_; // for the unit tests of the state machine
};

} // namespace tarvex::test
