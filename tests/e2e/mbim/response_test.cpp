// The response path seen from outside: where each modem message goes (MbbCx, the lower driver's 0x220C98,
// both) by its route and transaction id, the lower driver's packets and statuses through the CID thread, a
// modem message too long for MbbCx's buffer, and the data sessions the modem's CONNECT answers bind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ipc_sio.h"
#include "mbim_fixture.h"
#include "wpp/recorder.h"

namespace tarvex::test {
namespace {

constexpr ULONG kModemMessage = 0x220C98;
constexpr ULONG kReadPacket = 0x220C94;
const mb::Uuid kBlock7 = mb::UuidOf("fdc22af2-f441-4d46-af8d-259fcdde4635");
const mb::Uuid kUnknown = mb::UuidOf("01234567-89ab-cdef-0123-456789abcdef");

class MbimResponseTest : public MbimFixture {
protected:
    // Opens with `tid`, the highest host transaction id from then on.
    void Open(uint32_t tid) {
        ASSERT_EQ(Send(mb::Open(tid)), STATUS_SUCCESS);
        ASSERT_EQ(mb::Word(Receive(), 0), mb::kOpenDone);
    }
    size_t ToMbbCx(uint32_t type, uint32_t tid) {
        const auto got = cx::Received(Device());
        return static_cast<size_t>(std::count_if(got.begin(), got.end(), [&](const mb::Bytes& m) {
            return mb::Word(m, 0) == type && mb::Word(m, 8) == tid;
        }));
    }
};

TEST_F(MbimResponseTest, ModemMessagesGoByRouteAndTransactionId) {
    model::modem::MbimOptions o;
    o.indicateConnect = false;
    Start(o);
    Open(5);
    // The lower driver's copy is sent after MbbCx has its message: it may come a little later.
    ASSERT_TRUE(Lower().WaitCount(kModemMessage, 1));
    const size_t openCopies = ToLower(kModemMessage).size();
    EXPECT_EQ(openCopies, 1u) << "OPEN_DONE goes to both";
    struct Row {
        const char* name;
        mb::Bytes message;
        size_t mbbcx;    // messages MbbCx gets
        size_t lower;    // copies the lower driver gets
        uint32_t route;  // their route word
        uint32_t target; // and target word
    };
    const mb::Bytes big = mb::CommandDone(3, mb::BasicConnect(), 2, 0, mb::Bytes(3000, 0x11));
    const mb::Bytes bigIhv = mb::CommandDone(4, kBlock7, 0, 0, mb::Bytes(3000, 0x22));
    const Row rows[] = {
        {"route 2, host tid", mb::CommandDone(3, mb::BasicConnect(), 2, 0), 1, 1, 2, 1},
        {"route 1", mb::CommandDone(4, kBlock7, 0, 0), 0, 1, 1, 1},
        {"route 0 above the highest host tid", mb::CommandDone(9, mb::BasicConnect(), 5, 0), 0, 1, 1, 10},
        {"route 0, host tid", mb::CommandDone(2, mb::BasicConnect(), 5, 0), 1, 0, 0, 0},
        {"indication of an unknown service", mb::Indication(kUnknown, 1), 1, 0, 0, 0},
    };
    size_t lowerBefore = openCopies;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const size_t before = cx::Received(Device()).size();
        fw_->Send(r.message);
        model::SleepFor(200 * kMs);
        EXPECT_TRUE(cx::WaitIdle(Device()));
        EXPECT_EQ(cx::Received(Device()).size() - before, r.mbbcx);
        std::vector<uint32_t> targets;
        const auto lower = ToLower(kModemMessage, &targets);
        ASSERT_EQ(lower.size() - lowerBefore, r.lower);
        if (r.lower != 0) {
            EXPECT_EQ(lower.back(), r.message);
            EXPECT_EQ(targets.back(), r.target);
            EXPECT_EQ(mb::Word(Lower().Log().back().input, 0), r.route);
        }
        lowerBefore = lower.size();
    }
    // Fragments of one message go where their first went: MbbCx reassembles the route-2 one, the lower
    // driver gets both fragments of each.
    for (const mb::Bytes& m : {big, bigIhv})
        for (const mb::Bytes& f : cx::Fragments(m, 2048))
            fw_->Send(f);
    model::SleepFor(200 * kMs);
    EXPECT_TRUE(cx::WaitIdle(Device()));
    EXPECT_EQ(ToLower(kModemMessage).size() - lowerBefore, 4u);
    ASSERT_FALSE(cx::Received(Device()).empty());
    EXPECT_EQ(cx::Received(Device()).back(), big);
    EXPECT_EQ(ToMbbCx(mb::kCommandDone, 4), 0u);
    EXPECT_TRUE(cx::Invalid(Device()).empty());
}

TEST_F(MbimResponseTest, TheLowerDriversCommandGoesToTheModemAndItsAnswerBackToIt) {
    model::modem::MbimOptions o;
    o.indicateConnect = false;
    Start(o);
    Open(3);
    // Its id is near the host's: it leaves shifted, and the answer to the shifted id comes back to it.
    Lower().QueuePacket(model::ihv::kPacketForModem,
                        model::ihv::Packet(1, 1, mb::Command(4, mb::BasicConnect(), 5, mb::kQuery)));
    ASSERT_TRUE(fw_->WaitReceived(2, model::Now() + kSecond));
    EXPECT_EQ(mb::Word(fw_->Received()[1], 8), 4294962300u);
    ASSERT_TRUE(Lower().WaitCount(kModemMessage, 2));
    const auto lower = ToLower(kModemMessage);
    EXPECT_EQ(mb::Word(lower.back(), 8), 4294962300u);
    EXPECT_EQ(mb::Word(lower.back(), 0), mb::kCommandDone);
    EXPECT_TRUE(cx::WaitIdle(Device()));
    EXPECT_EQ(ToMbbCx(mb::kCommandDone, 4294962300u), 0u) << "MbbCx never sees it";
    EXPECT_TRUE(Lower().WaitPendingReads(1)) << "the thread reads again";
}

// The lower driver's command with an id far from the host's goes unanswered; once the host's own command
// takes that id, the modem's answer to it is the host's and reaches MbbCx.
TEST_F(MbimResponseTest, AnUnansweredLowerDriverIdGivesWayToTheHostsCommandWithIt) {
    model::modem::MbimOptions o;
    o.indicateConnect = false;
    Start(o);
    Open(3);
    o.answer = false;
    fw_->SetOptions(o);
    Lower().QueuePacket(model::ihv::kPacketForModem,
                        model::ihv::Packet(1, 1, mb::Command(2000, mb::BasicConnect(), 5, mb::kQuery)));
    ASSERT_TRUE(fw_->WaitReceived(2, model::Now() + kSecond));
    EXPECT_EQ(mb::Word(fw_->Received()[1], 8), 2000u) << "more than 1500 from the host's: not shifted";
    o.answer = true;
    fw_->SetOptions(o);
    // The lower driver's copy of OPEN_DONE may come after MbbCx had the answer: counted once it came.
    ASSERT_TRUE(Lower().WaitCount(kModemMessage, 1));
    const size_t lower = ToLower(kModemMessage).size();
    ASSERT_EQ(Send(mb::Command(2000, mb::BasicConnect(), 5, mb::kQuery)), STATUS_SUCCESS);
    ASSERT_TRUE(cx::WaitReceived(Device(), 2));
    EXPECT_EQ(ToMbbCx(mb::kCommandDone, 2000), 1u);
    EXPECT_EQ(ToLower(kModemMessage).size(), lower);
}

TEST_F(MbimResponseTest, LowerDriverPacketsAreBoundedAndItsMessagesReachMbbCxInOrder) {
    Start({}, false);
    Open(1);
    // A length word beyond what the lower driver returned, or below a header, sends nothing anywhere.
    mb::Bytes bad = model::ihv::Packet(1, 1, mb::ConnectSet(7, 0, true));
    mb::SetWord(bad, 8, 40000);
    Lower().QueuePacket(model::ihv::kPacketForModem, bad);
    mb::SetWord(bad, 8, 8);
    Lower().QueuePacket(model::ihv::kPacketForMbbCx, bad);
    ASSERT_TRUE(Lower().WaitPendingReads(1));
    model::SleepFor(100 * kMs);
    EXPECT_EQ(fw_->Received().size(), 1u);
    // Messages for MbbCx, one of two fragments among them, arrive whole and in order.
    const mb::Bytes first = mb::Indication(kBlock7, 1, mb::Bytes(16, 1));
    const mb::Bytes second = mb::Indication(kBlock7, 2, mb::Bytes(3000, 2));
    Lower().QueuePacket(model::ihv::kPacketForMbbCx, model::ihv::Packet(1, 1, first));
    for (const mb::Bytes& f : cx::Fragments(second, 2048))
        Lower().QueuePacket(model::ihv::kPacketForMbbCx, model::ihv::Packet(1, 1, f));
    ASSERT_TRUE(cx::WaitReceived(Device(), 3));
    const auto got = cx::Received(Device());
    EXPECT_EQ(got[1], first);
    EXPECT_EQ(got[2], second);
    EXPECT_TRUE(cx::Invalid(Device()).empty());
}

TEST_F(MbimResponseTest, AFailingLowerDriverIsReadAgainAfterAPauseNotInABusyLoop) {
    Start({}, false);
    const size_t before = Lower().Count(kReadPacket);
    Lower().FailReads(STATUS_INVALID_DEVICE_REQUEST);
    Lower().QueuePacket(model::ihv::kPacketForModem, {}); // ends the read pending now, with nothing
    model::SleepFor(10 * kSecond);
    const size_t failed = Lower().Count(kReadPacket) - before;
    EXPECT_GT(failed, 5u) << "still read";
    EXPECT_LT(failed, 40u) << "not in a busy loop";
    EXPECT_LT(model::wpp::CountMatching("packet read failed"), 10u);
    Lower().FailReads(STATUS_SUCCESS);
    EXPECT_TRUE(Lower().WaitPendingReads(1, 2 * kSecond))
        << "back to a pending read: " << Lower().Count(kReadPacket) << " " << Lower().PendingReads();
}

TEST_F(MbimResponseTest, AResetStatusFromTheLowerDriverResetsTheFunctionAndEndsTheThread) {
    for (NTSTATUS status : {model::ihv::kResetNeeded, model::ihv::kResetNeededPort}) {
        SCOPED_TRACE(status);
        Start({}, false);
        const size_t reads = Lower().Count(kReadPacket);
        Lower().QueuePacket(status, {});
        EXPECT_TRUE(Eventually([&] { return rig_->Function().ResetCount(FunctionLevelDeviceReset) == 1; },
                               5 * kSecond));
        EXPECT_EQ(model::wpp::CountMatching("asks for a reset"), 1u);
        model::SleepFor(500 * kMs);
        EXPECT_EQ(Lower().Count(kReadPacket), reads) << "the thread has left its loop";
        Stop();
    }
}

TEST_F(MbimResponseTest, AModemMessageLongerThanMbbCxsBufferIsDropped) {
    Start({}, false);
    Open(1);
    model::modem::MbimOptions o;
    o.oversizeLength = 3000;
    fw_->SetOptions(o);
    ASSERT_EQ(Send(mb::DeviceCapsQuery(2)), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return cx::FailedReceives(Device()) == 1; }, kSecond));
    fw_->SetOptions({});
    ASSERT_EQ(Send(mb::DeviceCapsQuery(3)), STATUS_SUCCESS);
    const mb::Bytes caps = Receive();
    EXPECT_EQ(mb::Word(caps, 8), 3u) << "the next one arrives";
    EXPECT_EQ(ToMbbCx(mb::kCommandDone, 2), 0u);
}

// A message too long for any receive descriptor stops the modem's engine on an error: that one is lost, the
// queue runs again and the next answer arrives.
TEST_F(MbimResponseTest, AModemMessageLongerThanAReceiveBufferCostsOnlyItself) {
    Start({}, false);
    Open(1);
    model::modem::MbimOptions o;
    o.oversizeLength = 64 * 1024;
    fw_->SetOptions(o);
    ASSERT_EQ(Send(mb::DeviceCapsQuery(2)), STATUS_SUCCESS);
    model::SleepFor(200 * kMs);
    ASSERT_TRUE(model::wpp::Contains("RX error 0x870"));
    fw_->SetOptions({});
    for (uint32_t tid : {3u, 4u}) {
        ASSERT_EQ(Send(mb::DeviceCapsQuery(tid)), STATUS_SUCCESS);
        EXPECT_EQ(mb::Word(Receive(), 8), tid);
    }
    EXPECT_EQ(ToMbbCx(mb::kCommandDone, 2), 0u);
}

// The MD core's queue 7 has descriptors of 64,528 bytes, and an MBIM-channel frame is taken from whichever
// queue brings it; a read of the MBIM port takes at most 32,768 bytes. Each longer message is read in two
// (the rest, all zeros, is a message of transaction 0, for MbbCx too), both too long for MbbCx's buffer, and
// the port keeps nothing of it: many of them neither fill its receive list nor stop the answers behind.
TEST_F(MbimResponseTest, MessagesLongerThanOneReadLeaveNothingInTheMbimPort) {
    Start({}, false);
    Open(1);
    constexpr size_t kLong = 70; // more than twice the port's receive list of 32
    const mb::Bytes message = mb::CommandDone(2, mb::BasicConnect(), 1, 0, mb::Bytes(40000, 0));
    std::vector<uint8_t> frame(16, 0); // the CCCI header: length, the MBIM channel, no sequence check
    const uint32_t length = static_cast<uint32_t>(frame.size() + message.size());
    const uint16_t channel = 0x20D0;
    std::memcpy(frame.data() + 4, &length, 4);
    std::memcpy(frame.data() + 8, &channel, 2);
    frame.insert(frame.end(), message.begin(), message.end());
    auto& md = rig_->Modem().Cldma().Engine(1);
    const uint64_t before = md.Delivered();
    for (size_t i = 0; i < kLong; i++)
        md.Send(7, frame);
    ASSERT_TRUE(md.WaitDelivered(before + kLong, model::Now() + 5 * kSecond)) << "the host took every frame";
    EXPECT_TRUE(Eventually([&] { return cx::FailedReceives(Device()) == 2 * kLong; }, 5 * kSecond))
        << cx::FailedReceives(Device()) << " pieces dropped";
    ASSERT_EQ(Send(mb::DeviceCapsQuery(3)), STATUS_SUCCESS);
    EXPECT_EQ(mb::Word(Receive(), 8), 3u);
    EXPECT_TRUE(cx::Invalid(Device()).empty());
}

// MbbCx fetching with nothing waiting gets a failure and no bytes; what comes next still arrives.
TEST_F(MbimResponseTest, AFetchWithNothingWaitingFailsWithNoBytes) {
    Start({}, false);
    Open(1);
    ASSERT_TRUE(cx::WaitIdle(Device()));
    ULONG_PTR bytes = 1;
    EXPECT_EQ(cx::Fetch(Device(), &bytes), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bytes, 0u);
    ASSERT_EQ(Send(mb::DeviceCapsQuery(2)), STATUS_SUCCESS);
    EXPECT_EQ(mb::Word(Receive(), 8), 2u);
    EXPECT_TRUE(cx::Invalid(Device()).empty());
}

// No modem port is of the ZIPC function type: the ZIPC channel's port is the NPT child's. A message the
// modem sends on that channel reaches that port (refused there while no NPT child has it open) and goes
// neither to the lower driver nor to MbbCx.
TEST_F(MbimResponseTest, AMessageOnTheZipcChannelGoesToItsPortNotTheLowerDriver) {
    mdPorts_ = {0x20CE | 0x8000}; // the modem enables its ZIPC channel
    Start({}, false);
    Open(1);
    // The library made a port device of each function type it serves, none of ZIPC's.
    const auto added = model::wpp::Find("sio_add: 0x");
    EXPECT_FALSE(added.empty());
    for (const auto& r : added) {
        unsigned devt = 0;
        int type = -1;
        EXPECT_EQ(std::sscanf(r.text.c_str(), "sio_add: 0x%x: type %d", &devt, &type), 2) << r.text;
        EXPECT_NE(type, IPC_FUNCTION_ZIPC) << r.text;
    }
    const size_t lower = Lower().Count(kModemMessage);
    fw_->SendZipc(mb::Indication(kBlock7, 1));
    EXPECT_TRUE(
        Eventually([] { return model::wpp::Contains("ttyCZIPC0: not open, packet refused"); }, kSecond));
    EXPECT_TRUE(cx::WaitIdle(Device()));
    EXPECT_EQ(Lower().Count(kModemMessage), lower);
    EXPECT_EQ(cx::Received(Device()).size(), 1u) << "only the OPEN_DONE";
}

TEST_F(MbimResponseTest, TheCidThreadsPendingReadIsCancelledAtRemoval) {
    Start({}, false);
    ASSERT_EQ(Lower().PendingReads(), 1u);
    fw_.reset();
    hs_.reset();
    rig_->Finish();
    const auto log = rig_->Node().LowerDriver().Log();
    const auto last =
        std::find_if(log.rbegin(), log.rend(), [](const auto& e) { return e.code == kReadPacket; });
    ASSERT_NE(last, log.rend());
    EXPECT_EQ(last->status, STATUS_CANCELLED);
}

TEST_F(MbimResponseTest, SessionsTheModemCannotBindAreReportedNotActivatedAndCloseDoneUnbindsAll) {
    model::modem::MbimOptions o;
    o.indicateConnect = false;
    Start(o);
    Open(1);
    ASSERT_EQ(Send(mb::ConnectSet(2, 3, true)), STATUS_SUCCESS);
    EXPECT_EQ(mb::Word(Receive(), 40), mb::kStatusContextNotActivated) << "no ccmni3";
    EXPECT_FALSE(Bound(3));
    for (uint32_t s : {0u, 1u}) {
        ASSERT_EQ(Send(mb::ConnectSet(3 + s, s, true)), STATUS_SUCCESS);
        EXPECT_EQ(mb::Word(Receive(), 40), 0u);
        EXPECT_TRUE(Bound(s));
    }
    ASSERT_EQ(Send(mb::ConnectSet(5, 0, true)), STATUS_SUCCESS) << "a repeated activation";
    Receive();
    EXPECT_TRUE(Bound(0));
    EXPECT_EQ(library::SessionsBound(), 2u);
    ASSERT_EQ(Send(mb::Close(9)), STATUS_SUCCESS);
    EXPECT_EQ(mb::Word(Receive(), 0), mb::kCloseDone);
    EXPECT_EQ(library::SessionsBound(), 0u);
    EXPECT_TRUE(cx::Invalid(Device()).empty());
    EXPECT_TRUE(fw_->Invalid().empty());
}

} // namespace
} // namespace tarvex::test
