// The host command path seen from outside: where each row of the routing table takes a message MbbCx sends
// (the modem's MBIM function, the lower driver's 0x220C9C, the driver's own answer), the order of what MbbCx
// and the lower driver see, the local services, sends the modem cannot take, and sends at DISPATCH_LEVEL.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mbim_fixture.h"
#include "registry/registry_model.h"
#include "wpp/recorder.h"

namespace tarvex::test {
namespace {

constexpr ULONG kHostCommand = 0x220C9C;
constexpr uint32_t kMbimHostChannel = 0x20D1;
const mb::Uuid kBasicConnect = mb::UuidOf("a289cc33-bcbb-8b4f-b6b0-133ec2aae6df");
const mb::Uuid kBlock4 = mb::UuidOf("59a7f323-fe5a-4301-b185-b8ea9e6167b7");
const mb::Uuid kBlock5 = mb::UuidOf("fa142322-166b-4fd9-89f0-99be90ae8e3d");
const mb::Uuid kBlock7 = mb::UuidOf("fdc22af2-f441-4d46-af8d-259fcdde4635");
const mb::Uuid kUnknown = mb::UuidOf("01234567-89ab-cdef-0123-456789abcdef");

mb::Bytes Info(uint32_t mask, uint32_t value) {
    mb::Bytes b(8, 0);
    mb::SetWord(b, 0, mask);
    mb::SetWord(b, 4, value);
    return b;
}

class MbimCommandTest : public MbimFixture {
protected:
    struct Seen {
        bool modem = false;
        bool lower = false;
        uint32_t target = 0;
        bool local = false; // answered by the driver: MbbCx got a COMMAND_DONE the modem never saw it ask for
    };
    static bool HasTid(const std::vector<mb::Bytes>& v, uint32_t tid) {
        return std::any_of(v.begin(), v.end(), [tid](const mb::Bytes& m) { return mb::Word(m, 8) == tid; });
    }
    // Sends and reports where the message went.
    Seen Route(const mb::Bytes& m) {
        const uint32_t tid = mb::Word(m, 8);
        EXPECT_EQ(Send(m), STATUS_SUCCESS);
        model::SleepFor(200 * kMs); // the copies and the answers go after the completion
        Seen s;
        s.modem = HasTid(fw_->Received(), tid);
        std::vector<uint32_t> targets;
        const auto lower = ToLower(kHostCommand, &targets);
        for (size_t i = 0; i < lower.size(); i++)
            if (mb::Word(lower[i], 8) == tid) {
                s.lower = true;
                s.target = targets[i];
            }
        s.local = !s.modem && HasTid(cx::Received(Device()), tid);
        return s;
    }
};

TEST_F(MbimCommandTest, EachRowOfTheTableTakesTheHostMessageWhereItSays) {
    Start();
    struct Row {
        const char* name;
        mb::Bytes message;
        bool modem, lower, local;
    };
    const Row rows[] = {
        {"OPEN", mb::Open(1), true, true, false},
        {"Basic Connect CID 1, downgrade absent", mb::DeviceCapsQuery(2), true, true, false},
        {"Basic Connect CID 5 (no row)", mb::Command(3, mb::BasicConnect(), 5, mb::kQuery), true, false,
         false},
        {"Basic Connect CID 16", mb::Command(4, mb::BasicConnect(), 16, mb::kQuery), false, true, false},
        {"block 7 CID 3", mb::Command(5, kBlock7, 3, mb::kQuery), false, true, false},
        {"block 7 CID 9 (no row)", mb::Command(6, kBlock7, 9, mb::kQuery), true, false, false},
        {"unknown service", mb::Command(7, kUnknown, 1, mb::kQuery), true, false, false},
        {"CID 0xFFFF", mb::Command(8, mb::BasicConnect(), 0xFFFF, mb::kQuery), true, false, false},
        {"block 5 CID 0", mb::Command(9, kBlock5, 0, mb::kQuery, Info(0x80, 0)), false, false, true},
        {"block 4 CID 1", mb::Command(10, kBlock4, 1, mb::kQuery, Info(0x1, 0)), false, false, true},
        {"block 4 CID 2 (no row)", mb::Command(11, kBlock4, 2, mb::kQuery, Info(0x1, 0)), true, false, false},
        {"CLOSE", mb::Close(12), true, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Seen s = Route(r.message);
        EXPECT_EQ(s.modem, r.modem);
        EXPECT_EQ(s.lower, r.lower);
        EXPECT_EQ(s.local, r.local);
        if (r.lower) {
            EXPECT_EQ(s.target, 1u);
        }
    }
    EXPECT_TRUE(fw_->Invalid().empty());
    EXPECT_TRUE(cx::Invalid(Device()).empty());
}

// Every row of the routing table, service by service: a command MbbCx sends for it reaches the modem, the
// lower driver (with the route and the target its copy is for) or the driver's own answer, as the row says.
TEST_F(MbimCommandTest, EveryRowOfTheRoutingTable) {
    struct Row {
        uint32_t cid, route, first, second;
    };
    struct Service {
        const char* uuid;
        std::vector<Row> rows;
    };
    // With "WwanMbimVersionDowngrade" absent, Basic Connect CID 1 and Basic Connect Extensions CID 15 are
    // route 2 in place of 1.
    const Service services[] = {
        {"a289cc33-bcbb-8b4f-b6b0-133ec2aae6df",
         {{0, 2, 1, 10},
          {1, 2, 1, 10},
          {2, 2, 1, 10},
          {3, 2, 1, 10},
          {4, 2, 1, 10},
          {6, 2, 1, 10},
          {9, 2, 1, 10},
          {10, 2, 1, 10},
          {12, 2, 1, 10},
          {15, 2, 1, 10},
          {16, 1, 1, 10},
          {21, 2, 1, 10}}},
        {"3d01dcc5-fef5-4d05-0d3a-bef7058e9aaf",
         {{0, 2, 1, 0}, {3, 1, 1, 10}, {4, 2, 1, 10}, {7, 2, 1, 10}, {8, 2, 1, 10}, {15, 2, 1, 10}}},
        {"c2f6588e-f037-4bc9-8665-f4d44bd09367", {{0, 2, 1, 0}, {2, 2, 1, 10}, {3, 2, 1, 10}, {6, 2, 1, 10}}},
        {"883b7c26-985f-43fa-9804-27d7fb80959c", {{0, 2, 1, 0}, {2, 2, 1, 10}, {1, 2, 1, 10}}},
        {"59a7f323-fe5a-4301-b185-b8ea9e6167b7", {{0, 1, 4, 0}, {1, 1, 4, 0}}},
        {"fa142322-166b-4fd9-89f0-99be90ae8e3d", {{0, 1, 3, 0}, {1, 1, 3, 0}}},
        {"2b6d8c5a-0ca9-418f-8aac-1a9dc8e32866", {{0, 1, 1, 0}, {1, 1, 1, 10}}},
        {"fdc22af2-f441-4d46-af8d-259fcdde4635",
         {{0, 1, 1, 10},
          {1, 1, 1, 10},
          {2, 1, 1, 10},
          {3, 1, 1, 10},
          {4, 1, 1, 10},
          {5, 1, 1, 10},
          {6, 1, 1, 10},
          {7, 1, 1, 10},
          {8, 1, 1, 10}}},
        {"a66e7643-8a38-42c9-90a4-2939f41a3a65",
         {{0, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}, {1, 1, 1, 0}, {8, 1, 1, 0}, {7, 1, 1, 0}, {9, 1, 1, 0}}},
        {"4ada4962-b988-46c3-87a7-97f20f994abb", {{0, 1, 1, 10}, {4, 1, 1, 10}}},
        {"613a2c9f-7579-4be2-bf30-94dc8fe47b1c", {{0, 1, 1, 10}, {3, 1, 1, 10}}},
    };
    Start();
    uint32_t tid = 1;
    size_t rows = 0;
    for (const Service& service : services) {
        for (const Row& r : service.rows) {
            SCOPED_TRACE(std::string(service.uuid) + " CID " + std::to_string(r.cid));
            rows++;
            const mb::Bytes m = mb::Command(tid++, mb::UuidOf(service.uuid), r.cid, mb::kQuery, Info(0x1, 0));
            const bool local = r.route == 1 && (r.first == 3 || r.first == 4);
            const size_t modemBefore = fw_->Received().size();
            const size_t lowerBefore = Lower().Count(kHostCommand);
            const Seen seen = Route(m);
            EXPECT_EQ(seen.modem, r.route != 1);
            if (seen.modem) {
                EXPECT_EQ(fw_->Received().back(), m) << "the modem gets the message as MbbCx sent it";
            }
            EXPECT_EQ(fw_->Received().size() - modemBefore, r.route != 1 ? 1u : 0u);
            EXPECT_EQ(seen.local, local);
            // One copy per target, first target first, up to the first that is no channel.
            std::vector<uint32_t> targets;
            for (uint32_t t : {r.first, r.second}) {
                if ((t != 1 && t != 2) || local)
                    break;
                targets.push_back(t);
            }
            const auto log = Lower().Log();
            std::vector<uint32_t> gotTargets;
            for (size_t i = 0, seenCopies = 0; i < log.size(); i++) {
                if (log[i].code != kHostCommand || seenCopies++ < lowerBefore)
                    continue;
                ASSERT_GE(log[i].input.size(), 24u + m.size());
                EXPECT_EQ(mb::Word(log[i].input, 0), r.route) << "the route word";
                EXPECT_EQ(mb::Bytes(log[i].input.begin() + 16, log[i].input.begin() + 16 + m.size()), m);
                gotTargets.push_back(mb::Word(log[i].input, 4));
            }
            EXPECT_EQ(gotTargets, targets);
        }
    }
    EXPECT_EQ(rows, 51u);
    EXPECT_TRUE(cx::Invalid(Device()).empty());
}

TEST_F(MbimCommandTest, VersionDowngradeSendsDeviceCapsToTheLowerDriverAlone) {
    for (uint32_t downgrade : {0u, 1u}) {
        SCOPED_TRACE(downgrade);
        Start({}, false, {{u"WwanMbimVersionDowngrade", downgrade}});
        const Seen caps = Route(mb::DeviceCapsQuery(2));
        const Seen version =
            Route(mb::Command(3, mb::UuidOf("3d01dcc5-fef5-4d05-0d3a-bef7058e9aaf"), 15, mb::kQuery));
        EXPECT_EQ(caps.modem, downgrade == 0);
        EXPECT_TRUE(caps.lower);
        EXPECT_EQ(version.modem, downgrade == 0);
        EXPECT_TRUE(version.lower);
        Stop();
        model::registry::Clear();
    }
}

TEST_F(MbimCommandTest, OpenIsCompletedBeforeTheLowerDriverGetsItsCopy) {
    Start();
    Lower().Hold(kHostCommand, true);
    NTSTATUS status = STATUS_PENDING;
    model::Thread mbbcx;
    mbbcx.Start("MbbCx send", [&] { status = Send(mb::Open(1)); });
    ASSERT_TRUE(Lower().WaitCount(kHostCommand, 1));
    ASSERT_EQ(cx::Sent(Device()).size(), 1u);
    EXPECT_EQ(cx::Completions(cx::Sent(Device())[0]), 1) << "completed while the copy is still held below";
    EXPECT_TRUE(fw_->WaitReceived(1, model::Now() + kSecond));
    Lower().ReleaseHeld(kHostCommand, STATUS_SUCCESS);
    mbbcx.Join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(mb::Word(Receive(), 0), mb::kOpenDone);
    std::vector<uint32_t> targets;
    ASSERT_EQ(ToLower(kHostCommand, &targets).size(), 1u);
    EXPECT_EQ(targets, std::vector<uint32_t>{1});
}

TEST_F(MbimCommandTest, ACommandForTheLowerDriverAloneFailsWhenItFails) {
    Start();
    Lower().SetAnswer(kHostCommand, STATUS_INVALID_DEVICE_REQUEST, 1);
    EXPECT_EQ(Send(mb::Command(1, kBlock7, 0, mb::kQuery)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Send(mb::Command(2, kBlock7, 0, mb::kQuery)), STATUS_SUCCESS);
    EXPECT_TRUE(fw_->Received().empty());
}

// A local query that MbbCx cuts into fragments is answered once, as one whole message; its continuation
// fragments are taken without an answer.
TEST_F(MbimCommandTest, ALocalQueryInFragmentsIsAnsweredOnce) {
    Start({}, true, {{u"WWANCIDBufferPortConfig", 0x80}});
    mb::Bytes info = Info(0x80, 0);
    info.resize(3000, 0x5A);
    const mb::Bytes m = mb::Command(20, kBlock5, 0, mb::kQuery, info);
    ASSERT_GT(cx::Fragments(m, 2048).size(), 1u);
    ASSERT_EQ(Send(m), STATUS_SUCCESS);
    model::SleepFor(200 * kMs);
    EXPECT_TRUE(cx::WaitIdle(Device()));
    std::vector<mb::Bytes> answers;
    for (const mb::Bytes& r : cx::Received(Device()))
        if (mb::Word(r, 8) == 20)
            answers.push_back(r);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(mb::Word(answers[0], 0), mb::kCommandDone);
    EXPECT_EQ(mb::Word(answers[0], 52), 1u) << "bit 0x80 of the port configuration is set";
    EXPECT_TRUE(fw_->Received().empty());
    EXPECT_TRUE(cx::Invalid(Device()).empty());
}

TEST_F(MbimCommandTest, LocalQueriesAnswerFromTheSwitchesAndSetsAreRefused) {
    Start({}, true, {{u"WWANCIDBufferPortConfig", 0x80}, {u"WWANFeatureAT", 1}});
    const std::u16string key = rig_->Node().DriverKey();
    struct Case {
        const char* name;
        mb::Uuid service;
        uint32_t mask;
        uint32_t answer;
    };
    uint32_t tid = 1;
    for (const Case& c :
         {Case{"port config 0x80", kBlock5, 0x80, 1}, Case{"port config 0x8", kBlock5, 0x8, 0},
          Case{"enumeration AT", kBlock4, 0x11, 1}, Case{"enumeration ADB", kBlock4, 0x8, 0},
          Case{"enumeration, no port", kBlock4, 0x400, 7}}) {
        SCOPED_TRACE(c.name);
        const mb::Bytes q = mb::Command(tid++, c.service, 0, mb::kQuery, Info(c.mask, 7));
        ASSERT_EQ(Send(q), STATUS_SUCCESS);
        const mb::Bytes a = Receive();
        EXPECT_EQ(mb::Word(a, 0), mb::kCommandDone);
        EXPECT_EQ(a.size(), q.size()) << "the answer keeps the command's length";
        EXPECT_EQ(mb::Word(a, 8), mb::Word(q, 8));
        EXPECT_EQ(mb::Word(a, 40), 0u);
        EXPECT_EQ(mb::Word(a, 52), c.answer);
    }
    // Sets come from a sender the driver cannot know: refused, nothing changed.
    for (const mb::Uuid& service : {kBlock5, kBlock4}) {
        const mb::Bytes set = mb::Command(tid++, service, 0, mb::kSet, Info(0x11, 0));
        ASSERT_EQ(Send(set), STATUS_SUCCESS);
        const mb::Bytes a = Receive();
        EXPECT_EQ(mb::Word(a, 0), mb::kCommandDone);
        EXPECT_EQ(mb::Word(a, 4), 48u);
        EXPECT_EQ(mb::Word(a, 40), 28u) << "MBIM_STATUS_OPERATION_NOT_ALLOWED";
    }
    EXPECT_EQ(model::registry::Dword(key, u"WWANCIDBufferPortConfig"), 0x80u);
    ASSERT_EQ(Send(mb::Command(tid++, kBlock4, 0, mb::kQuery, Info(0x11, 7))), STATUS_SUCCESS);
    EXPECT_EQ(mb::Word(Receive(), 52), 1u) << "the AT port is still enabled";
    // A short information buffer is answered too, so that MbbCx does not wait.
    ASSERT_EQ(Send(mb::Command(tid++, kBlock5, 0, mb::kQuery, mb::Bytes(4, 0))), STATUS_SUCCESS);
    EXPECT_EQ(mb::Word(Receive(), 40), 21u) << "MBIM_STATUS_INVALID_PARAMETERS";
    EXPECT_TRUE(fw_->Received().empty());
    EXPECT_TRUE(cx::Invalid(Device()).empty());
}

TEST_F(MbimCommandTest, ALocalAnswerComesAfterModemMessagesAlreadyWaiting) {
    model::modem::MbimOptions o;
    o.indicateConnect = false;
    Start(o);
    cx::PauseReceive(Device(), true);
    ASSERT_EQ(Send(mb::Open(1)), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return fw_->Sent().size() == 1; }, kSecond));
    model::SleepFor(100 * kMs); // the OPEN_DONE waits in MbbCx's list
    ASSERT_EQ(Send(mb::Command(2, kBlock5, 0, mb::kQuery, Info(0x80, 0))), STATUS_SUCCESS);
    cx::PauseReceive(Device(), false);
    ASSERT_TRUE(cx::WaitReceived(Device(), 2));
    const auto got = cx::Received(Device());
    EXPECT_EQ(mb::Word(got[0], 0), mb::kOpenDone) << "in the order they came";
    EXPECT_EQ(mb::Word(got[1], 8), 2u);
}

// A modem that cannot take MBIM refuses every send, whatever its route: nothing reaches the modem's MBIM
// channel, a route-2 command sends no copy below, and the MBIM port is not opened; a command for the lower
// driver alone still goes.
TEST_F(MbimCommandTest, CommandsAreRefusedWhileTheModemIsNotReady) {
    struct Case {
        const char* name;
        uint32_t bootStatus;
        LONG state;
    };
    for (const Case& c : {Case{"not ready: the boot ROM is silent", 0, IPC_MODEM_STATE_NOT_READY},
                          Case{"core-dump ready", model::modem::DumpStatus(1), IPC_MODEM_STATE_CD_READY}}) {
        SCOPED_TRACE(c.name);
        Boot(c.bootStatus);
        ASSERT_TRUE(library::WaitIpcState(c.state, 5 * kSecond));
        EXPECT_EQ(Send(mb::ConnectSet(1, 0, true)), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Send(mb::DeviceCapsQuery(2)), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(library::PortOpens("ttyCMBIM0"), 0u) << "the MBIM port is not opened";
        EXPECT_TRUE(ToLower(kHostCommand).empty()) << "no copy of a refused route-2 command";
        EXPECT_EQ(Send(mb::Command(3, kBlock7, 0, mb::kQuery)), STATUS_SUCCESS)
            << "the lower driver is there";
        for (const auto& p : Cldma().Sent())
            EXPECT_FALSE(p.bytes.size() >= 12 && (mb::Word(p.bytes, 8) & 0xFFFF) == kMbimHostChannel)
                << "nothing on the MBIM channel";
        Stop();
    }
}

// An OPEN after a return from D3: from runtime idle (D3hot) the modem kept its firmware and the OPEN is
// answered with nothing reset; from a system sleep (D3cold) the modem must boot again, and when its cold
// boot does not complete the OPEN waits 60 s for it, asks for a platform-level reset and is refused.
TEST_F(MbimCommandTest, AnOpenAfterD3IsAnsweredOnlyWhenTheModemKeptItsFirmware) {
    struct Case {
        const char* name;
        model::pnp::PowerAction action;
        bool answered;
    };
    for (const Case& c : {Case{"runtime idle", model::pnp::PowerAction::None, true},
                          Case{"system sleep, no cold boot", model::pnp::PowerAction::Sleep, false}}) {
        SCOPED_TRACE(c.name);
        Start({}, false);
        if (c.action == model::pnp::PowerAction::None) {
            model::SleepFor(6 * kSecond);
            ASSERT_TRUE(rig_->Node().IdleOut());
        } else {
            ASSERT_EQ(rig_->Node().PowerDown(WdfPowerDeviceD3, c.action), STATUS_SUCCESS);
        }
        ASSERT_EQ(rig_->Node().PowerUp(), STATUS_SUCCESS);
        const model::Ticks before = model::Now();
        EXPECT_EQ(Send(mb::Open(1), PASSIVE_LEVEL, 120 * kSecond),
                  c.answered ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        if (c.answered) {
            EXPECT_EQ(mb::Word(Receive(), 0), mb::kOpenDone);
            EXPECT_EQ(fw_->Received().size(), 1u);
            EXPECT_EQ(ToLower(kHostCommand).size(), 1u);
            EXPECT_TRUE(rig_->Function().Resets().empty());
        } else {
            EXPECT_TRUE(fw_->Received().empty());
            EXPECT_TRUE(ToLower(kHostCommand).empty()) << "no copy of a refused OPEN";
            EXPECT_EQ(rig_->Function().ResetCount(PlatformLevelDeviceReset), 1);
            EXPECT_GE(model::Now() - before, 60 * kSecond) << "it waited for the cold boot";
            ASSERT_TRUE(rig_->Node().WaitGeneration(2, model::Now() + 10 * kSecond));
        }
        Stop();
    }
}

TEST_F(MbimCommandTest, SendsAtDispatchReturnAtOnceAndReachTheModemInOrder) {
    Start();
    ASSERT_EQ(Send(mb::Open(1)), STATUS_SUCCESS);
    std::vector<cx::SentFragment> sent;
    const model::Ticks before = model::Now();
    for (uint32_t tid = 2; tid < 12; tid++)
        sent.push_back(cx::SendFragment(Device(), mb::ConnectSet(tid, 0, tid % 2 == 0), DISPATCH_LEVEL));
    EXPECT_LT(model::Now() - before, kMs) << "no wait at DISPATCH_LEVEL";
    for (auto& f : sent)
        EXPECT_EQ(cx::WaitCompleted(f), STATUS_SUCCESS);
    for (auto& f : sent)
        EXPECT_EQ(cx::Completions(f), 1);
    ASSERT_TRUE(fw_->WaitReceived(11, model::Now() + kSecond));
    const auto got = fw_->Received();
    for (uint32_t i = 1; i < 11; i++)
        EXPECT_EQ(mb::Word(got[i], 8), i + 1) << "in the order MbbCx sent them";
    // A passive send behind them keeps its place too.
    EXPECT_EQ(Send(mb::Close(12)), STATUS_SUCCESS);
    ASSERT_TRUE(fw_->WaitReceived(12, model::Now() + kSecond));
    EXPECT_EQ(mb::Word(fw_->Received().back(), 8), 12u);
}

TEST_F(MbimCommandTest, DeviceServiceSessionDataIsNotReportedSent) {
    Start({}, false);
    EXPECT_EQ(cx::SendSessionData(Device(), 1, mb::Bytes(64, 0x5A)), STATUS_NOT_SUPPORTED);
}

} // namespace
} // namespace tarvex::test

namespace tarvex::test {
namespace {

// A CLOSE during a crash never reaches the modem: with the minidump switch it first waits (up to 60 s) for
// the crash state to end, without it it is refused at once.
TEST_F(MbimCommandTest, ACloseDuringACrashIsRefused) {
    for (uint32_t minidump : {1u, 0u}) {
        SCOPED_TRACE(minidump);
        Start({}, false, {{u"WWANMiniConfig", minidump}});
        ASSERT_EQ(Send(mb::Open(1)), STATUS_SUCCESS);
        hs_->RaiseException();
        ASSERT_TRUE(library::WaitIpcState(IPC_MODEM_STATE_CRASH, 5 * kSecond));
        const model::Ticks before = model::Now();
        EXPECT_EQ(Send(mb::Close(2), PASSIVE_LEVEL, 120 * kSecond), STATUS_UNSUCCESSFUL);
        const bool crashed = library::IpcState() == IPC_MODEM_STATE_CRASH;
        if (minidump == 1 && crashed) {
            EXPECT_GE(model::Now() - before, 60 * kSecond) << "it waited for the crash to end";
        } else if (minidump == 0) {
            EXPECT_LT(model::Now() - before, kSecond) << "no wait";
        }
        EXPECT_EQ(fw_->Received().size(), 1u) << "the CLOSE never reached the modem";
        EXPECT_EQ(ToLower(kHostCommand).size(), 1u) << "only the OPEN's copy";
        Stop();
    }
}

// With the MBIM trace on, the trace shows each message's headers but never its information buffer: a PIN
// set carries the PIN in clear.
TEST_F(MbimCommandTest, TheMbimTraceKeepsInformationBuffersOut) {
    Start({}, false, {{u"WWANCIDBufferTRACE", 1}});
    ASSERT_EQ(Send(mb::Open(1)), STATUS_SUCCESS);
    // MBIM_PIN_SET: PinType 2 (PIN1), PinOperation 0 (enter), the PIN "8642" then an empty new PIN.
    mb::Bytes pin(24, 0);
    mb::SetWord(pin, 0, 2);
    mb::SetWord(pin, 8, 24);
    mb::SetWord(pin, 12, 8);
    for (const char c : std::string("8642"))
        pin.insert(pin.end(), {static_cast<uint8_t>(c), 0});
    mb::SetWord(pin, 16, 32);
    ASSERT_EQ(Send(mb::Command(2, kBasicConnect, 4, 1, pin)), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return HasTid(fw_->Received(), 2); }, kSecond));
    EXPECT_GE(model::wpp::CountMatching("Req Buffer >>>>"), 2u);
    for (const auto& r : model::wpp::Records())
        EXPECT_EQ(r.text.find("38 00 36 00"), std::string::npos) << r.text;
}

} // namespace
} // namespace tarvex::test
