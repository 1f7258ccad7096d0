// Boot scenarios from prepare hardware: the state machine follows the modem's boot status through the boot
// ROM (download start sequence or flashing), the dump stage and the firmware's handshake, and reports each
// state upward; a lost link, a boot ROM that makes no progress, a status stuck at 0 and a handshake that
// never completes. Each ends with the device removed, the driver unloaded and nothing outstanding.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <modem_brom.h>
#include <string>
#include <vector>

#include "registry/registry_model.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "modem/boot_rom.h"
#include "pnp/rig.h"
#include "pnp/upper_driver.h"
#include "pnp/user_io.h"
#include "boot_fixture.h"
#include "wpp/recorder.h"
#include "wwan_bus.h"

using model::modem::BootRomStatus;
using model::modem::BootStep;
using model::modem::DumpStatus;
using model::modem::FirmwareStatus;
using tarvex::test::Eventually;
using tarvex::test::Indicated;
using tarvex::test::Indications;
using tarvex::test::kMs;
using tarvex::test::kSecond;
using tarvex::test::library::ModemState;
using tarvex::test::library::ModemStates;

namespace {

bool Handshaking() {
    return ModemState() == CCCI_MD_STATE_WAIT_HS1;
}

class BootTest : public tarvex::test::BootFixture {
protected:
    void TearDown() override {
        Remove();
        uppers_.reset();
        BootFixture::TearDown();
    }
    std::unique_ptr<model::pnp::UpperDrivers> uppers_;
};

TEST_F(BootTest, FirmwareRunningLeadsToHandshakeWithBothEnginesInitialised) {
    Boot(FirmwareStatus());
    ASSERT_TRUE(Eventually(Handshaking, 5 * kSecond));
    // The hardware init of both engines (A 0x960 := 0, A 0x954 := 4, B 0x09C := 1, B 0x508 := 1), in order.
    using namespace model::modem::cldma;
    for (uint32_t hif : {0u, 1u}) {
        SCOPED_TRACE(hif);
        const uint64_t a = hif == 0 ? kSapWindowA : kMdWindowA;
        const uint64_t b = hif == 0 ? kSapWindowB : kMdWindowB;
        std::vector<std::pair<uint64_t, uint32_t>> init;
        for (const auto& e : Cldma().Log())
            if (e.kind == model::modem::CldmaEvent::Kind::RegWrite &&
                (e.address == a + 0x960 || e.address == a + 0x954 || e.address == b + 0x09C ||
                 e.address == b + 0x508))
                init.emplace_back(e.address, e.value);
        ASSERT_GE(init.size(), 4u);
        const std::vector<std::pair<uint64_t, uint32_t>> first(init.begin(), init.begin() + 4);
        EXPECT_EQ(first, (std::vector<std::pair<uint64_t, uint32_t>>{
                             {a + 0x960, 0}, {a + 0x954, 4}, {b + 0x09C, 1}, {b + 0x508, 1}}));
    }
    EXPECT_EQ(Indicated({"MDM_COLD_BOOT_STARTED", "MDM_NOT_READY"}),
              (std::vector<std::string>{"MDM_COLD_BOOT_STARTED", "MDM_NOT_READY"}));
    EXPECT_TRUE(Cldma().Sent().empty());
}

TEST_F(BootTest, HandshakeThatNeverCompletesTimesOutIntoExceptionType1) {
    Boot(FirmwareStatus());
    ASSERT_TRUE(Eventually(Handshaking, 5 * kSecond));
    const model::Ticks began = model::Now();
    ASSERT_TRUE(
        Eventually([] { return tarvex::test::library::HandshakeTimeout().TimedOut(); }, 70 * kSecond));
    const model::Ticks took = model::Now() - began;
    EXPECT_EQ(tarvex::test::library::HandshakeTimeout().md, 0);
    EXPECT_EQ(tarvex::test::library::HandshakeTimeout().sap, 0);
    EXPECT_GE(took, 59 * kSecond);
    EXPECT_LE(took, 61 * kSecond);
    EXPECT_TRUE(model::wpp::Contains("EXCEPTION type 1"));
    // Both CLDMA engines are dumped; the modem state stays where the handshake left it.
    EXPECT_TRUE(model::wpp::Contains("dump: hif 0 rings"));
    EXPECT_TRUE(model::wpp::Contains("dump: hif 1 rings"));
    EXPECT_EQ(ModemState(), CCCI_MD_STATE_WAIT_HS1);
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
    // By DMA through the SAP engine's raw TX queue 0 of 64 GPDs; RX queues 0 and 1 armed with 2048 bytes.
    const auto sent = Cldma().Sent();
    ASSERT_EQ(sent.size(), sizeof(MODEM_BROM_START_SEQUENCE));
    for (const auto& p : sent) {
        EXPECT_EQ(p.hif, 0u);
        EXPECT_EQ(p.queue, 0u);
    }
    auto& sap = Cldma().Engine(0);
    EXPECT_EQ(sap.Ring(false, 0).size(), 64u);
    for (unsigned q : {0u, 1u, 2u}) {
        const auto rx = sap.Ring(true, q);
        ASSERT_EQ(rx.size(), 16u) << q;
        for (const auto& g : rx) {
            EXPECT_EQ(g.word0 & 0xFF, 0x81u);
            EXPECT_EQ(g.word0 >> 16, q < 2 ? 0x800u : 3584u);
            EXPECT_NE(g.data, 0u);
        }
    }
    // Once the boot ROM has moved on, the poll sees the firmware and the handshake begins.
    EXPECT_TRUE(Eventually(Handshaking, 5 * kSecond));
    EXPECT_EQ(Indications("ROM_READY"), 0u);
}

// The flashing tool reaches the download port through the FLASH child that ROM_READY plugs: it opens the
// interface of the child's upper driver, and its first write opens the port.
TEST_F(BootTest, BootRomInFlashingModeSendsNothingAndReportsRomReady) {
    // The flashing tool has set the status value the driver reads at device add.
    model::registry::SetDword(
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tarvex(R57)\\FwFlashService",
        u"FlashingStatus", 1);
    uppers_ = std::make_unique<model::pnp::UpperDrivers>(GUID_WWAN_UPPER_INTERFACE);
    Boot(BootRomStatus(1, 4));
    ASSERT_TRUE(Eventually([] { return Indications("ROM_READY") == 1; }, 5 * kSecond));
    EXPECT_EQ(Indicated({"MDM_COLD_BOOT_COMPLETED", "ROM_READY"}),
              (std::vector<std::string>{"MDM_COLD_BOOT_COMPLETED", "ROM_READY"}));
    model::SleepFor(500 * kMs);
    EXPECT_TRUE(Cldma().Sent().empty());
    EXPECT_FALSE(rom_->StartSequenceReceived());
    EXPECT_EQ(ModemStates(), std::vector<int>{0}) << "no handshake begun";
    auto upper = uppers_->Find(rig_->Node().Device(), u"Quarn Ostra COM Device FLASH");
    ASSERT_NE(upper, nullptr);
    auto flasher = model::pnp::UserFile::Open(upper->Link());
    ASSERT_NE(flasher, nullptr);
    // In the boot-ROM stage the room of the download queue is all or nothing: with one packet the boot ROM
    // has not taken (63 free GPDs of 64) there is none.
    model::modem::CldmaFaults stalled;
    stalled.txPaused = true;
    Cldma().Engine(0).SetFaults(stalled);
    EXPECT_EQ(flasher->Write({0x5A}, kSecond).information, 1u);
    EXPECT_NE(flasher->Write({0x5B}, kSecond).status, STATUS_SUCCESS) << "no room";
    Cldma().Engine(0).SetFaults({});
    Settle();
    ASSERT_EQ(Cldma().Sent().size(), 1u);
    EXPECT_EQ(Cldma().Sent()[0].bytes, std::vector<uint8_t>{0x5A});
    EXPECT_EQ(flasher->Write({0x5B}, kSecond).information, 1u) << "room again";
    // What the boot ROM sends up its raw RX queue 0 reaches the tool by queue, without a header.
    Cldma().Engine(0).Send(0, {0xA1, 0xA2, 0xA3});
    const model::pnp::IoResult read = flasher->Read(8, kSecond);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.data, (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
}

TEST_F(BootTest, DumpStageReportsCoreDumpReadyAndEnablesTheDumpPort) {
    Boot(DumpStatus(1));
    ASSERT_TRUE(Eventually([] { return Indications("CD_READY") == 1; }, 5 * kSecond));
    EXPECT_EQ(Indicated({"MDM_COLD_BOOT_COMPLETED", "CD_READY"}),
              (std::vector<std::string>{"MDM_COLD_BOOT_COMPLETED", "CD_READY"}));
    EXPECT_TRUE(tarvex::test::library::PortEnabled("ttyDUMP"));
    EXPECT_EQ(ModemStates(), std::vector<int>{0}) << "no handshake begun";
    // The SAP engine runs its RX queues on the boot geometry: 2048-byte buffers on raw queues 0 and 1.
    auto& sap = Cldma().Engine(0);
    EXPECT_EQ(sap.Ring(false, 0).size(), 64u);
    const auto rx = sap.Ring(true, 1);
    ASSERT_EQ(rx.size(), 16u);
    EXPECT_EQ(rx[0].word0, 0x08000081u);
}

int PlatformResets(model::pnp::Rig& rig) {
    int n = 0;
    for (const auto& r : rig.Function().Resets())
        n += r.type == PlatformLevelDeviceReset ? 1 : 0;
    return n;
}

TEST_F(BootTest, LostLinkGivesResetOncePerStart) {
    Boot(BootRomStatus(1, 1), {BootStep::LinkLost(300 * kMs)});
    ASSERT_TRUE(Eventually([] { return Indications("RESET") == 1; }, 5 * kSecond));
    // The driver answers with a platform-level reset. The link stays down, so each device built again fails
    // its start (and asks for the reset again) before any boot status is read; after three the device is
    // left failed.
    ASSERT_TRUE(Eventually([&] { return rig_->Node().FailedRebuilds() == 3; }, 10 * kSecond));
    model::SleepFor(2 * kSecond);
    EXPECT_EQ(Indications("RESET"), 1u); // polling has stopped
    EXPECT_EQ(PlatformResets(*rig_), 4);
    EXPECT_EQ(rig_->Node().Device(), nullptr);

    // The link back and the device started again: a new start polls again, and reports its own lost link.
    rig_->Modem().SetLinkLost(false);
    const uint64_t mark = model::wpp::TotalRecorded();
    ASSERT_TRUE(NT_SUCCESS(rig_->Start()));
    model::SleepFor(1 * kSecond);
    const auto polls = model::wpp::Find("START: boot status");
    ASSERT_FALSE(polls.empty());
    EXPECT_GT(polls.back().seq, mark) << "the new start polls";
    EXPECT_EQ(ModemStates(mark), std::vector<int>{0}) << "a new state machine, no handshake begun";
    EXPECT_EQ(Indications("RESET"), 1u);
    rig_->Modem().SetLinkLost(true);
    ASSERT_TRUE(Eventually([] { return Indications("RESET") == 2; }, 5 * kSecond));
    model::SleepFor(1 * kSecond);
    EXPECT_EQ(Indications("RESET"), 2u);
}

TEST_F(BootTest, BootRomWithoutProgressGivesResetAfterAbout20Seconds) {
    Boot(BootRomStatus(1, 1));
    const model::Ticks began = model::Now();
    ASSERT_TRUE(Eventually([] { return Indications("RESET") == 1; }, 30 * kSecond));
    const model::Ticks took = model::Now() - began;
    EXPECT_GE(took, 19 * kSecond);
    EXPECT_LE(took, 26 * kSecond); // 401 polls 50 ms apart, each on the 15.625 ms clock: 62.5 ms

    model::SleepFor(5 * kSecond);
    EXPECT_EQ(Indications("RESET"), 1u);
}

TEST_F(BootTest, StatusStuckAtZeroIsRetried200Times) {
    Boot(0);
    ASSERT_TRUE(Eventually([] { return model::wpp::Contains("boot status stays 0"); }, 40 * kSecond));
    // The first START and 200 retries, 100 ms apart; then the FSM waits for the next change.
    EXPECT_EQ(model::wpp::CountMatching("START: boot status 0x0000"), 201u);
    model::SleepFor(2 * kSecond);
    EXPECT_EQ(model::wpp::CountMatching("START: boot status 0x0000"), 201u);
    EXPECT_EQ(ModemStates(), std::vector<int>{0}) << "no handshake begun";
}

TEST_F(BootTest, SubsystemVendorChangeFromBootRomToFirmwareIsReported) {
    Boot(BootRomStatus(1, 1), {BootStep::Ssvid(100 * kMs, 0x1A2B), BootStep::Status(0, FirmwareStatus())});
    ASSERT_TRUE(Eventually(Handshaking, 5 * kSecond));
    EXPECT_EQ(Indications("SSVID_RESET_DELAY"), 1u);
}

} // namespace
