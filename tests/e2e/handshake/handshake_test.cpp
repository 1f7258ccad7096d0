// The handshake of both cores over their CLDMA engines against the modem's firmware, from a cold boot with
// the firmware running: HS1 out, HS2 in with the port enumeration, HS3 out, READY; and the abnormal answers
// of a bad peer. Each ends with the device removed, the driver unloaded and nothing outstanding.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "boot_fixture.h"
#include "kernel/kernel_model.h"
#include "mbb_reset.h"
#include "modem/handshake.h"
#include "outside_tools.h"
#include "pnp/upper_driver.h"
#include "pnp/user_io.h"
#include "registry/registry_model.h"
#include "wpp/recorder.h"
#include "wwan_bus.h"

using model::modem::FirmwareStatus;
using model::modem::HandshakeFirmware;
using model::modem::HandshakeOptions;
using tarvex::test::Eventually;
using tarvex::test::Indicated;
using tarvex::test::Indications;
using tarvex::test::kMs;
using tarvex::test::kSecond;
using tarvex::test::OpenModemLog;
using tarvex::test::SendHoldsTheModemAwake;
using tarvex::test::library::ModemState;
using tarvex::test::library::PortEnabled;

namespace {

constexpr unsigned kSap = 0, kMd = 1;
constexpr uint32_t kEnable = 0x8000;

uint32_t word(const std::vector<uint8_t>& v, size_t at) {
    uint32_t x = 0;
    std::memcpy(&x, v.data() + at, 4);
    return x;
}

HandshakeOptions Good() {
    HandshakeOptions o;
    o.md.featureBytes[0] = 0x02;
    o.md.ports = {0x200A | kEnable, 0x202A}; // ttyC0 on, ttyCMdLog off
    o.sap.featureBytes[1] = 0x02;
    o.sap.ports = {0x100A | kEnable}; // ccci_sap_adb on
    return o;
}

class HandshakeTest : public tarvex::test::BootFixture {
protected:
    // With `modemLog` the device's modem-log child is switched on and the PnP manager loads upper drivers on
    // the children.
    void Start(HandshakeOptions options = Good(), bool modemLog = false) {
        if (!modemLog) {
            Boot(FirmwareStatus());
        } else {
            model::wpp::Clear();
            uppers_ = std::make_unique<model::pnp::UpperDrivers>(GUID_WWAN_UPPER_INTERFACE);
            model::modem::Options boot;
            boot.bootStatus = FirmwareStatus();
            rig_ = std::make_unique<model::pnp::Rig>(boot);
            model::registry::SetDword(rig_->Node().DriverKey(), u"WWANFeatureMDLOG", 1);
            rom_ = std::make_unique<model::modem::BootRom>(rig_->Modem());
            ASSERT_TRUE(NT_SUCCESS(rig_->Start()));
        }
        fw_ = std::make_unique<HandshakeFirmware>(rig_->Modem(), std::move(options));
    }
    void Stop() {
        fw_.reset();
        Remove();
        uppers_.reset();
    }
    void TearDown() override {
        Stop();
        BootFixture::TearDown();
    }
    static bool Ready() { return ModemState() == CCCI_MD_STATE_READY && Indications("MDM_READY") >= 1; }
    std::unique_ptr<HandshakeFirmware> fw_;
    std::unique_ptr<model::pnp::UpperDrivers> uppers_;
};

TEST_F(HandshakeTest, ColdBootReachesReadyThroughBothCores) {
    Start();
    ASSERT_TRUE(Eventually(Ready, 10 * kSecond));
    EXPECT_EQ(Indicated({"MDM_COLD_BOOT_STARTED", "MDM_NOT_READY", "MDM_COLD_BOOT_COMPLETED", "MDM_READY"}),
              (std::vector<std::string>{"MDM_COLD_BOOT_STARTED", "MDM_NOT_READY", "MDM_COLD_BOOT_COMPLETED",
                                        "MDM_READY"}));
    for (unsigned hif : {kSap, kMd}) {
        SCOPED_TRACE(hif);
        const uint16_t channel = hif == kMd ? 0x2001 : 0x1001;
        const auto hs1 = fw_->Messages(hif, 0);
        ASSERT_EQ(hs1.size(), 1u);
        ASSERT_EQ(hs1[0].size(), 100u);
        EXPECT_EQ(word(hs1[0], 4), 100u);
        EXPECT_EQ(word(hs1[0], 8) & 0xFFFF, channel);
        EXPECT_EQ(word(hs1[0], 24), 72u);
        EXPECT_EQ(word(hs1[0], 28), 0x49434343u);
        EXPECT_EQ(word(hs1[0], 96), 0x49434343u);
        // The host asks for feature 0 (MD) or 1 (SAP) with support type 2, nothing else.
        for (unsigned i = 0; i < 64; i++)
            EXPECT_EQ(hs1[0][32 + i], i == (hif == kMd ? 0u : 1u) ? 2 : 0) << i;
        const auto hs3 = fw_->Messages(hif, 2);
        ASSERT_EQ(hs3.size(), 1u);
        ASSERT_EQ(hs3[0].size(), 540u);
        EXPECT_EQ(word(hs3[0], 4), 540u);
        EXPECT_EQ(word(hs3[0], 24), 512u);
        // The required feature was answered type 2 and is absent: 63 entries of {i, 0}, then 8 zero bytes.
        const unsigned skip = hif == kMd ? 0 : 1;
        unsigned at = 28;
        for (unsigned i = 0; i < 64; i++) {
            if (i == skip)
                continue;
            EXPECT_EQ(hs3[0][at], i);
            EXPECT_EQ(hs3[0][at + 1], 0);
            at += 8;
        }
        for (unsigned k = at; k < 540; k++)
            EXPECT_EQ(hs3[0][k], 0) << k;
        EXPECT_TRUE(fw_->Ready(hif)) << fw_->Hs3Fault(hif);
    }
    // The enumeration of each core is applied, and the enabled nodes are present at READY.
    EXPECT_TRUE(PortEnabled("ttyC0"));
    EXPECT_FALSE(PortEnabled("ttyCMdLog"));
    EXPECT_TRUE(PortEnabled("ccci_sap_adb"));
}

// Each core comes up on its own time: its request bit alone, in either order, and an answer to HS1 that
// takes its time. Both cores still end their handshakes and the modem reaches READY.
TEST_F(HandshakeTest, RequestsInEitherOrderAndSlowAnswersStillReachReady) {
    const struct {
        const char* name;
        bool sapFirst;
        model::Ticks gap, mdDelay, sapDelay;
    } cases[] = {
        {"SAP first, slow MD answer", true, 50 * kMs, 2 * kSecond, 0},
        {"MD first, slow SAP answer", false, 50 * kMs, 0, 2 * kSecond},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeOptions o = Good();
        o.requestGap = c.gap;
        o.sapRequestsFirst = c.sapFirst;
        o.md.answerDelay = c.mdDelay;
        o.sap.answerDelay = c.sapDelay;
        Start(o);
        ASSERT_TRUE(Eventually(Ready, 20 * kSecond));
        for (unsigned hif : {kSap, kMd}) {
            EXPECT_EQ(fw_->Messages(hif, 0).size(), 1u) << hif;
            EXPECT_EQ(fw_->Messages(hif, 2).size(), 1u) << hif;
        }
        Stop();
    }
}

TEST_F(HandshakeTest, AtTheHandshakeTheMdEngineRunsRingMode1AndTheSapEngineMode0) {
    Start();
    ASSERT_TRUE(Eventually(Ready, 10 * kSecond));
    // As the device finds the rings: 16 GPDs a ring; RX buffers of 3584 bytes, but 64528 on the MD engine's
    // queue 7 (mode 1); the SAP engine's queues 0 and 1 are ordinary queues again (mode 0, not the boot
    // stage's mode 2).
    for (unsigned hif : {kSap, kMd}) {
        auto& engine = Cldma().Engine(hif);
        for (unsigned q = 0; q < 8; q++) {
            SCOPED_TRACE("hif " + std::to_string(hif) + " queue " + std::to_string(q));
            EXPECT_EQ(engine.Ring(false, q).size(), 16u);
            const auto rx = engine.Ring(true, q);
            ASSERT_EQ(rx.size(), 16u);
            for (const auto& g : rx) {
                EXPECT_EQ(g.word0 & 0xFF, 0x81u);
                EXPECT_EQ(g.word0 >> 16, hif == kMd && q == 7 ? 64528u : 3584u);
                EXPECT_NE(g.data, 0u);
            }
        }
    }
}

TEST_F(HandshakeTest, DeviceFeatureTypesGiveTheirAnswersInHs3) {
    HandshakeOptions o = Good();
    o.md.featureBytes[5] = 0x13; // type 3: answered 0x01
    o.md.featureBytes[6] = 0x24; // type 4: answered 0x02, not written
    o.md.featureBytes[7] = 0x07; // any other type: 0
    Start(o);
    ASSERT_TRUE(Eventually(Ready, 10 * kSecond));
    const auto hs3 = fw_->Messages(kMd, 2);
    ASSERT_EQ(hs3.size(), 1u);
    ASSERT_EQ(hs3[0].size(), 540u);
    // Entries for 1..63 except 6, packed from offset 28; two entries (0 and 6) missing.
    std::vector<std::pair<uint8_t, uint8_t>> entries;
    for (unsigned at = 28; at + 8 <= 540 && (at == 28 || hs3[0][at] != 0); at += 8)
        entries.emplace_back(hs3[0][at], hs3[0][at + 1]);
    ASSERT_EQ(entries.size(), 62u);
    for (const auto& [id, support] : entries) {
        EXPECT_NE(id, 0);
        EXPECT_NE(id, 6);
        EXPECT_EQ(support, id == 5 ? 0x01 : 0x00) << int(id);
    }
    EXPECT_TRUE(fw_->Ready(kMd)) << fw_->Hs3Fault(kMd);
}

TEST_F(HandshakeTest, PartialEntryListIsAccepted) {
    HandshakeOptions o = Good();
    o.md.entries = 3;
    o.sap.entries = 2;
    Start(o);
    ASSERT_TRUE(Eventually(Ready, 10 * kSecond));
    EXPECT_TRUE(PortEnabled("ttyC0"));
}

struct Refusal {
    const char* name;
    void (*bad)(HandshakeOptions&);
    bool hs3Sent; // the bad core still gets HS3
};

class HandshakeRefusal : public HandshakeTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(HandshakeRefusal, BadCoreIsNotDoneAndTheHandshakeTimesOut) {
    HandshakeOptions o = Good();
    GetParam().bad(o);
    Start(o);
    const model::Ticks began = model::Now();
    ASSERT_TRUE(
        Eventually([] { return tarvex::test::library::HandshakeTimeout().TimedOut(); }, 70 * kSecond));
    const auto done = tarvex::test::library::HandshakeTimeout();
    EXPECT_GE(model::Now() - began, 59 * kSecond);
    EXPECT_TRUE(model::wpp::Contains("EXCEPTION type 1"));
    EXPECT_EQ(Indications("MDM_READY"), 0u);
    // The good SAP core is done; the MD core got no HS3 unless only its magic was bad.
    EXPECT_EQ(fw_->Messages(kSap, 2).size(), 1u);
    EXPECT_EQ(fw_->Messages(kMd, 2).size(), GetParam().hs3Sent ? 1u : 0u);
    EXPECT_EQ(done.md, 0);
    EXPECT_EQ(done.sap, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HandshakeRefusal,
    ::testing::Values(
        Refusal{"RequiredEntryAnsweredType1", [](HandshakeOptions& o) { o.md.requiredType = 1; }, false},
        Refusal{"BadMagic", [](HandshakeOptions& o) { o.md.badMagic = true; }, false},
        Refusal{"NoAnswer", [](HandshakeOptions& o) { o.md.answer = false; }, false},
        Refusal{"NoRequest", [](HandshakeOptions& o) { o.md.request = false; }, false},
        Refusal{"ControlLengthPastThePacket", [](HandshakeOptions& o) { o.md.lengthExtra = 4; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandshakeTest, BadMagicStillAppliesTheEnumeration) {
    HandshakeOptions o = Good();
    o.md.badMagic = true;
    Start(o);
    ASSERT_TRUE(Eventually([] { return model::wpp::Contains("HS2 magic"); }, 10 * kSecond));
    EXPECT_TRUE(PortEnabled("ttyC0"));
}

TEST_F(HandshakeTest, EnumerationCountPastItsDataIsRefusedButTheHandshakeCompletes) {
    HandshakeOptions o = Good();
    o.md.enumCountExtra = 1000;
    Start(o);
    ASSERT_TRUE(Eventually(Ready, 10 * kSecond));
    EXPECT_FALSE(PortEnabled("ttyC0"));
    EXPECT_TRUE(model::wpp::Contains("port enumeration gave -3"));
}

// What the modem's handshake messages 2 leave the host holding: the state machine's pool, and the messages
// handled on the MD control port.
size_t FsmPoolBytes() {
    size_t bytes = 0;
    for (const auto& u : model::PoolOutstanding())
        if (u.tag == model::PoolTag("MSFc"))
            bytes += u.bytes;
    return bytes;
}
size_t Hs2Handled() {
    return model::wpp::CountMatching("ccci_ctrl: control message 1 extra");
}

// A modem that keeps sending handshake messages 2, at READY or to a handshake that already took its core's
// message, makes the host hold none of them: each is dropped with a trace.
TEST_F(HandshakeTest, RepeatedHs2IsDroppedAtReadyAndBeyondOneQueuedAtTheHandshake) {
    constexpr size_t kRepeats = 2000;
    const std::vector<uint8_t> payload(3000, 0x5A);
    for (bool ready : {true, false}) {
        SCOPED_TRACE(ready);
        if (!ready)
            Stop();
        HandshakeOptions o = Good();
        o.sap.answer = ready; // without the SAP core's answer the handshake stays open after the MD core's
        Start(o);
        if (ready) {
            ASSERT_TRUE(Eventually(Ready, 10 * kSecond));
        } else {
            ASSERT_TRUE(
                Eventually([] { return model::wpp::Contains("handshake of side 0 done"); }, 10 * kSecond));
        }
        const size_t before = FsmPoolBytes(), handled = Hs2Handled();
        for (size_t i = 0; i < kRepeats; i++)
            fw_->SendControl(1, 0, payload);
        ASSERT_TRUE(Eventually([&] { return Hs2Handled() == handled + kRepeats; }, 30 * kSecond));
        // At the handshake one message may wait for it; nothing more is kept.
        EXPECT_LE(FsmPoolBytes(), before + (ready ? 0 : payload.size() + 64));
        EXPECT_EQ(model::wpp::CountMatching("ccci_ctrl: handshake message 2 dropped"),
                  ready ? kRepeats : kRepeats - 1);
        if (ready) {
            EXPECT_EQ(ModemState(), CCCI_MD_STATE_READY);
        }
    }
}

// A crash after READY: "CRASH" at once, then the modem's EXCP (answered), EREC and message 8 through the
// control port, the two stages, and the modem-log wait.
class CrashTest : public HandshakeTest {
protected:
    void CrashAfterReady() {
        Start();
        ASSERT_TRUE(Eventually(Ready, 10 * kSecond));
        fw_->RaiseException();
        ASSERT_TRUE(Eventually([] { return Indications("CRASH") == 1; }, kSecond));
        EXPECT_EQ(ModemState(), CCCI_MD_STATE_EXCEPTION);
        AwaitHostStates();
        fw_->SendControl(4, kExcp);
        ASSERT_TRUE(fw_->WaitMessages(kMd, 4, 1, model::Now() + kSecond));
        fw_->SendControl(6, kErec, std::vector<uint8_t>(300, 0xEE));
        ASSERT_TRUE(Eventually([] { return model::wpp::Contains("exception stage 1"); }, 10 * kSecond));
        fw_->SendControl(8, 0);
        ASSERT_TRUE(Eventually([] { return model::wpp::Contains("exception stage 2"); }, 5 * kSecond));
    }
    // The modem speaks again once the host has run its host states to 5: 0 and 3 ring channels 1 and 2.
    void AwaitHostStates() {
        auto& modem = rig_->Modem();
        ASSERT_TRUE(Eventually([&] { return modem.DoorbellCount(2) == 1; }, 5 * kSecond));
        ASSERT_TRUE(
            Eventually([] { return model::wpp::CountMatching("cldma: hif 1 started") == 2; }, kSecond));
    }
    static constexpr uint32_t kExcp = 0x45584350, kErec = 0x45524543;
};

TEST_F(CrashTest, ExceptionMessagesRunBothStagesAndAClosedLogPortEndsTheWaitAtOnce) {
    CrashAfterReady();
    // The host answered EXCP with message 4 carrying "EXCP"; the record behind EREC's control part was kept
    // whole, as the state machine traced it.
    const auto answer = fw_->Messages(kMd, 4);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(word(answer[0], 20), kExcp);
    const auto record = tarvex::test::library::LastExceptionRecord();
    EXPECT_EQ(record.length, 300);
    EXPECT_EQ(record.kept, 300u);
    EXPECT_EQ(record.head, 0xEEEEEEEEu);
    EXPECT_EQ(record.tail, 0xEEEEEEEEu);
    EXPECT_TRUE(model::wpp::Contains("stage 1: result 0"));
    ASSERT_TRUE(
        Eventually([] { return model::wpp::Contains("exception wait ended after 0 steps"); }, kSecond));
    EXPECT_TRUE(PortEnabled("ttyCMdLog"));
    model::SleepFor(5 * kSecond);
    EXPECT_EQ(Indications("RESET"), 0u);
}

// A crash the modem runs on its own: its exception bit, EXCP once the host reached host state 3 (also while
// the host stops and resets the MD engine's RX rings, the message waiting in the engine), EREC after the
// host's answer, then message 8. The host runs both stages on what the modem sent.
TEST_F(CrashTest, AFirmwareCrashRunsBothStagesAlsoWhenEXCPMeetsTheRxReset) {
    for (bool duringRxReset : {false, true}) {
        SCOPED_TRACE(duringRxReset);
        if (duringRxReset)
            Stop();
        Start();
        ASSERT_TRUE(Eventually(Ready, 10 * kSecond));
        model::modem::CrashOptions crash;
        crash.duringRxReset = duringRxReset;
        crash.record = std::vector<uint8_t>(200, 0xC3);
        fw_->Crash(crash);
        ASSERT_TRUE(Eventually([] { return Indications("CRASH") == 1; }, kSecond));
        ASSERT_TRUE(fw_->WaitCrashDone(model::Now() + 30 * kSecond));
        ASSERT_EQ(fw_->Messages(kMd, 4).size(), 1u) << "the host answered EXCP";
        EXPECT_EQ(word(fw_->Messages(kMd, 4)[0], 20), kExcp);
        ASSERT_TRUE(Eventually([] { return model::wpp::Contains("exception stage 2"); }, 60 * kSecond));
        EXPECT_TRUE(model::wpp::Contains("stage 1: result 0"));
        const auto record = tarvex::test::library::LastExceptionRecord();
        EXPECT_EQ(record.length, 200);
        EXPECT_EQ(record.head, 0xC3C3C3C3u);
        EXPECT_TRUE(PortEnabled("ttyCMdLog"));
        model::SleepFor(5 * kSecond);
        EXPECT_EQ(Indications("RESET"), 0u);
        EXPECT_EQ(ModemState(), CCCI_MD_STATE_EXCEPTION);
    }
}

// A modem that keeps sending its exception messages after both stages makes the host hold at most one event
// of each kind; the rest are dropped with a trace.
TEST_F(CrashTest, RepeatedExceptionMessagesQueueAtMostOneEventOfEachKind) {
    CrashAfterReady();
    constexpr size_t kRepeats = 300;
    const size_t before = FsmPoolBytes();
    const size_t handled = model::wpp::CountMatching("ccci_ctrl: control message 8 extra");
    for (size_t i = 0; i < kRepeats; i++) {
        fw_->SendControl(4, kExcp);
        fw_->SendControl(6, kErec, {1, 2, 3});
        fw_->SendControl(8, 0);
    }
    ASSERT_TRUE(Eventually(
        [&] { return model::wpp::CountMatching("ccci_ctrl: control message 8 extra") == handled + kRepeats; },
        30 * kSecond));
    EXPECT_LE(FsmPoolBytes(), before + 3 * 64);
    EXPECT_GE(model::wpp::CountMatching("exception event"), 3 * (kRepeats - 1));
    EXPECT_EQ(ModemState(), CCCI_MD_STATE_EXCEPTION);
}

TEST_F(CrashTest, OpenLogPortWaitsForTheLogDumpOrResetsAfter120Seconds) {
    for (bool done : {true, false}) {
        SCOPED_TRACE(done);
        if (!done)
            Stop();
        HandshakeOptions o = Good();
        o.md.ports = {0x202A | kEnable};
        Start(o, true);
        ASSERT_TRUE(Eventually(Ready, 10 * kSecond));
        auto log = OpenModemLog(*uppers_, rig_->Node().Device());
        ASSERT_NE(log, nullptr);
        fw_->RaiseException();
        ASSERT_TRUE(Eventually([] { return Indications("CRASH") == 1; }, kSecond));
        AwaitHostStates();
        fw_->SendControl(4, kExcp);
        fw_->SendControl(6, kErec, {1, 2, 3});
        fw_->SendControl(8, 0);
        ASSERT_TRUE(Eventually([] { return model::wpp::Contains("exception stage 2"); }, 15 * kSecond));
        const model::Ticks began = model::Now();
        if (done) {
            model::SleepFor(30 * kSecond);
            EXPECT_FALSE(model::wpp::Contains("exception wait ended")) << "the flow waits for the log tool";
            // The log tool reports its dump done through the MBB device, from an administrator's handle.
            NTSTATUS opened = STATUS_UNSUCCESSFUL;
            auto tool = model::pnp::UserFile::OpenDevice(rig_->Node().Device(), &opened,
                                                         model::wdf::Caller::Administrator);
            ASSERT_NE(tool, nullptr) << std::hex << opened;
            EXPECT_EQ(tool->Ioctl(MBB_IOCTL_LOG_DUMP_DONE, {0, 0, 0, 0}, 4).status, STATUS_SUCCESS);
            ASSERT_TRUE(Eventually([] { return model::wpp::Contains("exception wait ended"); }, kSecond));
            model::SleepFor(130 * kSecond);
            EXPECT_EQ(Indications("RESET"), 0u);
        } else {
            ASSERT_TRUE(Eventually([] { return Indications("RESET") == 1; }, 130 * kSecond));
            EXPECT_GE(model::Now() - began, 119 * kSecond);
        }
    }
}

struct RguCase {
    const char* name;
    uint32_t reason;
    bool afterReady;
    std::vector<std::string> expected;
};

class RguTest : public HandshakeTest, public ::testing::WithParamInterface<RguCase> {};

TEST_P(RguTest, ResetUnitInterruptGivesTheIndicationsOfItsReason) {
    const RguCase& c = GetParam();
    HandshakeOptions o = Good();
    o.md.answer = c.afterReady; // before READY the handshake stays open
    Start(o);
    if (c.afterReady)
        ASSERT_TRUE(Eventually(Ready, 10 * kSecond));
    else
        ASSERT_TRUE(Eventually([] { return ModemState() == CCCI_MD_STATE_WAIT_HS2; }, 5 * kSecond));
    const model::Ticks began = model::Now();
    fw_->ResetUnit(c.reason);
    ASSERT_TRUE(Eventually([] { return model::wpp::Contains("reset unit handled"); }, kSecond));
    EXPECT_EQ(Indicated({"CRASH", "RESET", "WARM_RESET", "RGU_RESET_DELAY"}), c.expected);
    if (!c.afterReady) {
        // The handshake wait ends at once, not after its 60 s.
        ASSERT_TRUE(Eventually([] { return model::wpp::Contains("EXCEPTION type 1"); }, kSecond));
        EXPECT_LT(model::Now() - began, kSecond);
    }
}

INSTANTIATE_TEST_SUITE_P(Reasons, RguTest,
                         ::testing::Values(RguCase{"Reason1BeforeReady", 1, false, {"RGU_RESET_DELAY"}},
                                           RguCase{"Reason1AfterReady", 1, true, {"RESET"}},
                                           RguCase{
                                               "Reason2BeforeReady", 2, false, {"CRASH", "RGU_RESET_DELAY"}},
                                           RguCase{"Reason2AfterReady", 2, true, {"CRASH", "WARM_RESET"}},
                                           RguCase{"Reason0BeforeReady", 0, false, {"RGU_RESET_DELAY"}},
                                           RguCase{"Reason3AfterReady", 3, true, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reset unit resets what it says: after it (reason 3 after READY, which the host only traces) both
// engines are back at their reset state, their queues stopped and their start addresses gone, and neither
// core is ready; the host's next send finds the MD engine without its start address, programs it again and
// goes out.
TEST_F(HandshakeTest, TheResetUnitRestartsTheEnginesAndTheFirmware) {
    namespace reg = model::modem::cldma;
    Start();
    ASSERT_TRUE(Eventually(Ready, 10 * kSecond));
    auto& cldma = rig_->Modem().Cldma();
    for (uint64_t window : {reg::kSapWindowA, reg::kMdWindowA})
        ASSERT_EQ(cldma.Read(window + reg::kRxQueueStatus), 0xFFu) << "RX runs at READY";
    ASSERT_NE(cldma.Read(reg::kMdWindowB + reg::kTxStartAddr), 0u);
    fw_->ResetUnit(3);
    ASSERT_TRUE(Eventually([] { return model::wpp::Contains("reset unit handled"); }, kSecond));
    for (unsigned hif : {kSap, kMd})
        EXPECT_FALSE(fw_->Ready(hif)) << hif;
    for (uint64_t window : {reg::kSapWindowA, reg::kMdWindowA})
        EXPECT_EQ(cldma.Read(window + reg::kRxQueueStatus), 0u);
    EXPECT_EQ(cldma.Read(reg::kMdWindowB + reg::kTxStartAddr), 0u);
    const size_t sent = cldma.Sent().size();
    EXPECT_EQ(tarvex::test::ModemStateOnSend(rig_->Node().Device()), IPC_MODEM_STATE_READY);
    ASSERT_TRUE(Eventually([&] { return cldma.Sent().size() > sent; }, kSecond));
    EXPECT_TRUE(model::wpp::Contains("start address lost"));
}

// The modem withholds its host-state acknowledgements: each costs its 5 s wait, unless the modem raised it
// before the host asked (the flags word keeps what it saw), which is not waited for.
TEST_F(CrashTest, WithheldHostStateAcknowledgementsCostFiveSecondsEachUnlessAlreadySeen) {
    for (bool seen : {false, true}) {
        SCOPED_TRACE(seen);
        if (seen)
            Stop();
        Start();
        ASSERT_TRUE(Eventually(Ready, 10 * kSecond));
        auto& modem = rig_->Modem();
        modem.WithholdAck(model::modem::ch::kHostState0, true); // neither bit 2 nor bit 3
        modem.WithholdAck(model::modem::ch::kHostState3, true);
        if (seen) {
            modem.RaiseToHost(0x1C);
            ASSERT_TRUE(Eventually([] { return model::wpp::Contains("device bits 0x1c new"); }, kSecond));
        }
        fw_->RaiseException();
        ASSERT_TRUE(Eventually([] { return Indications("CRASH") == 1; }, kSecond));
        ASSERT_TRUE(Eventually([] { return model::wpp::Contains("device bit 0x10"); }, 20 * kSecond));
        const model::Ticks began = model::wpp::Find("indicate \"CRASH\"")[0].time;
        const model::Ticks took = model::wpp::Find("device bit 0x10")[0].time - began;
        EXPECT_EQ(modem.DoorbellCount(model::modem::ch::kHostState0), 1u);
        EXPECT_EQ(modem.DoorbellCount(model::modem::ch::kHostState3), 1u);
        if (seen) {
            EXPECT_LT(took, 2100 * kMs); // only the pause before host state 3
            EXPECT_EQ(model::wpp::CountMatching("not seen in 5 s"), 0u);
            continue;
        }
        EXPECT_GE(took, 17 * kSecond); // 5 + 5 + 2 (before host state 3) + 5
        EXPECT_LE(took, 18 * kSecond);
        EXPECT_TRUE(model::wpp::Contains("host state 0: device bit 0x4 not seen in 5 s"));
        EXPECT_TRUE(model::wpp::Contains("host state 2: device bit 0x8 not seen in 5 s"));
        EXPECT_TRUE(model::wpp::Contains("host state 3: device bit 0x10 not seen in 5 s"));
    }
}

// Runtime idle after READY: the sleep protocol's suspend and the warm resume by the device's resume state.
class PowerTest : public HandshakeTest {
protected:
    void ReadyThenIdle() {
        Start();
        ASSERT_TRUE(Eventually(Ready, 10 * kSecond));
        ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::None)));
        ASSERT_FALSE(model::wpp::Contains("suspend with the sleep protocol off")) << "on at READY";
    }
    uint64_t Rung(unsigned channel) { return rig_->Modem().DoorbellCount(channel); }
    // The reset unit's interrupt is unmasked and armed: one raised now is handled.
    bool ResetUnitServed() {
        fw_->ResetUnit(3);
        return Eventually([] { return model::wpp::Contains("reset unit handled"); }, kSecond) &&
               !model::wpp::Contains("reset-unit interrupt while not armed");
    }
};

TEST_F(PowerTest, IdleSuspendAndWarmResumeRunTheRequestProtocol) {
    ReadyThenIdle();
    EXPECT_EQ(Rung(9), 1u);
    EXPECT_EQ(Rung(11), 1u);
    EXPECT_EQ(rig_->Modem().PmRequest() & 0xFFFF0000, 0x53550000u);
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerUp()));
    EXPECT_EQ(Rung(10), 1u);
    EXPECT_EQ(Rung(12), 1u);
    EXPECT_EQ(rig_->Modem().PmRequest() & 0xFFFF0000, 0x52450000u);
    EXPECT_TRUE(SendHoldsTheModemAwake(*rig_)) << "the protocol and the resource lock on again";
    EXPECT_FALSE(model::wpp::Contains("acknowledgement timed out"));
    EXPECT_TRUE(ResetUnitServed());
}

TEST_F(PowerTest, SuspendSendsNoRequestToAModemTheResetUnitHasReset) {
    Start();
    ASSERT_TRUE(Eventually(Ready, 10 * kSecond));
    fw_->ResetUnit(3);
    ASSERT_TRUE(Eventually([] { return model::wpp::Contains("reset unit handled"); }, kSecond));
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::None)));
    EXPECT_EQ(Rung(9), 0u);
    EXPECT_EQ(Rung(11), 0u);
    EXPECT_TRUE(model::wpp::Contains("modem reset or reset in progress: no suspend request"));
}

TEST_F(PowerTest, TwoHundredIdleCyclesEachEndReady) {
    ReadyThenIdle();
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerUp()));
    for (int i = 1; i < 200; i++) {
        ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::None))) << i;
        ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerUp())) << i;
        ASSERT_TRUE(Ready()) << i;
    }
    EXPECT_EQ(Rung(9), 200u);
    EXPECT_EQ(Rung(12), 200u);
    EXPECT_FALSE(model::wpp::Contains("acknowledgement timed out"));
    EXPECT_TRUE(SendHoldsTheModemAwake(*rig_));
}

struct ResumeCase {
    uint32_t state;
    bool request;  // the resume request is sent
    bool protocol; // the sleep protocol is on after the resume
    bool crashed;  // "CRASH" then "WARM_RESET"
};

class WarmResume : public PowerTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(WarmResume, FollowsTheResumeState) {
    const ResumeCase& c = GetParam();
    ReadyThenIdle();
    rig_->Modem().SetResumeState(c.state);
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerUp()));
    EXPECT_EQ(Rung(10), c.request ? 1u : 0u);
    const std::vector<std::string> crash = {"CRASH", "WARM_RESET"};
    EXPECT_EQ(Indicated({"CRASH", "WARM_RESET"}), c.crashed ? crash : std::vector<std::string>{});
    if (c.crashed) {
        // The modem lost its state: the warm reset resets the function.
        EXPECT_TRUE(Eventually([&] { return rig_->Function().ResetCount(FunctionLevelDeviceReset) == 1; },
                               5 * kSecond));
        return;
    }
    EXPECT_EQ(bool(SendHoldsTheModemAwake(*rig_)), c.protocol);
    EXPECT_TRUE(ResetUnitServed());
}

INSTANTIATE_TEST_SUITE_P(States, WarmResume,
                         ::testing::Values(ResumeCase{1, true, true, false}, ResumeCase{2, true, true, false},
                                           ResumeCase{4, true, true, false},
                                           ResumeCase{3, false, false, false},
                                           ResumeCase{5, false, false, false},
                                           ResumeCase{0, false, false, true},
                                           ResumeCase{9, false, false, true}),
                         [](const auto& info) { return "State" + std::to_string(info.param.state); });

} // namespace
