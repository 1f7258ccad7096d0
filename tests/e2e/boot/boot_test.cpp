// Boot scenarios from prepare hardware: the state machine follows the modem's boot status through the boot
// ROM (download start sequence or flashing), the dump stage and the firmware's handshake, and reports each
// state upward; a lost link, a boot ROM that makes no progress, a status stuck at 0 and a handshake that
// never completes. Each ends with the device removed, the driver unloaded and nothing outstanding.
#include <gtest/gtest.h>

#include <memory>
#include <modem_brom.h>
#include <string>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_port.h"
#include "modem/boot_rom.h"
#include "pnp/rig.h"
#include "boot_fixture.h"
#include "wpp/recorder.h"

using model::modem::BootRomStatus;
using model::modem::BootStep;
using model::modem::DumpStatus;
using model::modem::FirmwareStatus;
using tarvex::test::Eventually;
using tarvex::test::kMs;
using tarvex::test::kSecond;

namespace {

size_t indications(const char* text) {
    return model::wpp::CountMatching(std::string("indicate \"") + text + "\"");
}

// The order in which the texts were indicated, among those given.
std::vector<std::string> indicated(std::initializer_list<const char*> texts) {
    std::vector<std::string> out;
    for (const auto& r : model::wpp::Records())
        for (const char* t : texts)
            if (r.text.find(std::string("indicate \"") + t + "\"") != std::string::npos)
                out.push_back(t);
    return out;
}

using BootTest = tarvex::test::BootFixture;

TEST_F(BootTest, FirmwareRunningLeadsToHandshakeWithBothEnginesInitialised) {
    Boot(FirmwareStatus());
    ASSERT_TRUE(Eventually([] { return ccci_fsm_get_state(0) == CCCI_FSM_HANDSHAKE; }, 5 * kSecond));
    EXPECT_EQ(ccci_fsm_get_md_state(0), CCCI_MD_STATE_WAIT_HS1);
    for (uint32_t hif : {0u, 1u}) {
        SCOPED_TRACE(hif);
        EXPECT_EQ(engine_.Of(hif).init, 1);
        EXPECT_GE(engine_.Of(hif).hwInit, 1);
    }
    EXPECT_EQ(indicated({"MDM_COLD_BOOT_STARTED", "MDM_NOT_READY"}),
              (std::vector<std::string>{"MDM_COLD_BOOT_STARTED", "MDM_NOT_READY"}));
    EXPECT_EQ(engine_.Sent().size(), 0u);
}

TEST_F(BootTest, HandshakeThatNeverCompletesTimesOutIntoExceptionType1) {
    Boot(FirmwareStatus());
    ASSERT_TRUE(Eventually([] { return ccci_fsm_get_state(0) == CCCI_FSM_HANDSHAKE; }, 5 * kSecond));
    const model::Ticks began = model::Now();
    ASSERT_TRUE(Eventually([] { return ccci_fsm_get_state(0) == CCCI_FSM_EXCEPTION; }, 70 * kSecond));
    const model::Ticks took = model::Now() - began;
    EXPECT_GE(took, 59 * kSecond);
    EXPECT_LE(took, 61 * kSecond);
    EXPECT_TRUE(model::wpp::Contains("EXCEPTION type 1"));
    // Both CLDMA engines are dumped; the modem state stays where the handshake left it.
    EXPECT_GE(engine_.Of(0).dump, 1);
    EXPECT_GE(engine_.Of(1).dump, 1);
    EXPECT_EQ(ccci_fsm_get_md_state(0), CCCI_MD_STATE_WAIT_HS1);
}

TEST_F(BootTest, BootRomWithoutFlashingGetsTheStartSequenceOneBytePerPacket) {
    Boot(BootRomStatus(1, 4), {BootStep::AwaitStart(), BootStep::Status(10 * kMs, FirmwareStatus())});
    ASSERT_TRUE(rom_->WaitDone(model::Now() + 5 * kSecond));
    const auto packets = rom_->Packets();
    ASSERT_EQ(packets.size(), sizeof(MODEM_BROM_START_SEQUENCE));
    for (size_t i = 0; i < packets.size(); i++) {
        ASSERT_EQ(packets[i].size(), 1u);
        EXPECT_EQ(packets[i][0], MODEM_BROM_START_SEQUENCE[i]);
    }
    for (const auto& p : engine_.Sent()) {
        EXPECT_EQ(p.hif, 0u);
        EXPECT_EQ(p.queue, 0u);
    }
    EXPECT_EQ(engine_.Of(0).ringMode, 2u);
    // Once the boot ROM has moved on, the poll sees the firmware and the handshake begins.
    EXPECT_TRUE(Eventually([] { return ccci_fsm_get_state(0) == CCCI_FSM_HANDSHAKE; }, 5 * kSecond));
    EXPECT_EQ(indications("ROM_READY"), 0u);
}

TEST_F(BootTest, BootRomInFlashingModeSendsNothingAndReportsRomReady) {
    IpcSetBromDLFlag(1);
    Boot(BootRomStatus(1, 4));
    ASSERT_TRUE(Eventually([] { return indications("ROM_READY") == 1; }, 5 * kSecond));
    EXPECT_EQ(indicated({"MDM_COLD_BOOT_COMPLETED", "ROM_READY"}),
              (std::vector<std::string>{"MDM_COLD_BOOT_COMPLETED", "ROM_READY"}));
    model::SleepFor(500 * kMs);
    EXPECT_TRUE(engine_.Sent().empty());
    EXPECT_FALSE(rom_->StartSequenceReceived());
    EXPECT_EQ(ccci_fsm_get_state(0), CCCI_FSM_STARTING);
    ccci_port* port = ccci_port_get_by_name(0, "brom_download");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->enabled, 1);
}

TEST_F(BootTest, DumpStageReportsCoreDumpReadyAndEnablesTheDumpPort) {
    Boot(DumpStatus(1));
    ASSERT_TRUE(Eventually([] { return indications("CD_READY") == 1; }, 5 * kSecond));
    EXPECT_EQ(indicated({"MDM_COLD_BOOT_COMPLETED", "CD_READY"}),
              (std::vector<std::string>{"MDM_COLD_BOOT_COMPLETED", "CD_READY"}));
    ccci_port* port = ccci_port_get_by_name(0, "ttyDUMP");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->enabled, 1);
    EXPECT_EQ(ccci_fsm_get_state(0), CCCI_FSM_STARTING);
    EXPECT_GE(engine_.Of(0).start, 1);
    EXPECT_EQ(engine_.Of(0).ringMode, 2u);
}

TEST_F(BootTest, LostLinkGivesResetOncePerStart) {
    Boot(BootRomStatus(1, 1), {BootStep::LinkLost(300 * kMs)});
    ASSERT_TRUE(Eventually([] { return indications("RESET") == 1; }, 5 * kSecond));
    model::SleepFor(2 * kSecond);
    EXPECT_EQ(indications("RESET"), 1u); // polling has stopped
    EXPECT_EQ(ccci_fsm_get_state(0), CCCI_FSM_STARTING);
    ASSERT_EQ(ccci_fsm_request(0, 2), 0);
    ASSERT_TRUE(Eventually([] { return indications("RESET") == 2; }, 5 * kSecond));
    model::SleepFor(1 * kSecond);
    EXPECT_EQ(indications("RESET"), 2u);
}

TEST_F(BootTest, BootRomWithoutProgressGivesResetAfterAbout20Seconds) {
    Boot(BootRomStatus(1, 1));
    const model::Ticks began = model::Now();
    ASSERT_TRUE(Eventually([] { return indications("RESET") == 1; }, 30 * kSecond));
    const model::Ticks took = model::Now() - began;
    EXPECT_GE(took, 19 * kSecond);
    EXPECT_LE(took, 26 * kSecond); // 401 polls 50 ms apart, each on the 15.625 ms clock: 62.5 ms

    model::SleepFor(5 * kSecond);
    EXPECT_EQ(indications("RESET"), 1u);
}

TEST_F(BootTest, StatusStuckAtZeroIsRetried200Times) {
    Boot(0);
    ASSERT_TRUE(Eventually([] { return model::wpp::Contains("boot status stays 0"); }, 40 * kSecond));
    // The first START and 200 retries, 100 ms apart; then the FSM waits for the next change.
    EXPECT_EQ(model::wpp::CountMatching("START: boot status 0x0000"), 201u);
    model::SleepFor(2 * kSecond);
    EXPECT_EQ(model::wpp::CountMatching("START: boot status 0x0000"), 201u);
    EXPECT_EQ(ccci_fsm_get_state(0), CCCI_FSM_STARTING);
}

TEST_F(BootTest, SubsystemVendorChangeFromBootRomToFirmwareIsReported) {
    Boot(BootRomStatus(1, 1), {BootStep::Ssvid(100 * kMs, 0x1A2B), BootStep::Status(0, FirmwareStatus())});
    ASSERT_TRUE(Eventually([] { return ccci_fsm_get_state(0) == CCCI_FSM_HANDSHAKE; }, 5 * kSecond));
    EXPECT_EQ(indications("SSVID_RESET_DELAY"), 1u);
}

} // namespace
