// A real MBIM session through the MBB device, seen from outside: MbbCx opens the device, queries its
// capabilities, connects session 0, gets the modem's connect indication, disconnects and closes; the modem's
// MBIM function and MbbCx parse every message with libmbim, and the session's binding to ccmni0 follows the
// modem's answers.
#include <gtest/gtest.h>

#include "mbim_fixture.h"

namespace tarvex::test {
namespace {

class MbimSessionTest : public MbimFixture {};

TEST_F(MbimSessionTest, OpenCapsConnectIndicationDisconnectAndClose) {
    Start();
    ASSERT_EQ(Send(mb::Open(1)), STATUS_SUCCESS);
    EXPECT_EQ(mb::Word(Receive(), 0), mb::kOpenDone);

    ASSERT_EQ(Send(mb::DeviceCapsQuery(2)), STATUS_SUCCESS);
    const auto caps = mb::ParseDeviceCaps(Receive());
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->maxSessions, 2u);

    ASSERT_EQ(Send(mb::ConnectSet(3, 0, true)), STATUS_SUCCESS);
    const mb::Bytes done = Receive();
    EXPECT_EQ(mb::Word(done, 40), 0u);
    ASSERT_TRUE(mb::ParseConnect(done));
    EXPECT_EQ(mb::ParseConnect(done)->state, mb::kActivated);
    EXPECT_TRUE(Bound(0)) << "session 0 is bound to ccmni0";
    const mb::Bytes indication = Receive();
    EXPECT_EQ(mb::Word(indication, 0), mb::kIndicateStatus);
    EXPECT_EQ(mb::ParseConnect(indication)->state, mb::kActivated);

    ASSERT_EQ(Send(mb::ConnectSet(4, 0, false)), STATUS_SUCCESS);
    EXPECT_FALSE(Bound(0)) << "a deactivation unbinds at once";
    EXPECT_EQ(mb::ParseConnect(Receive())->state, mb::kDeactivated);
    EXPECT_EQ(mb::ParseConnect(Receive())->state, mb::kDeactivated);

    ASSERT_EQ(Send(mb::Close(5)), STATUS_SUCCESS);
    EXPECT_EQ(mb::Word(Receive(), 0), mb::kCloseDone);

    EXPECT_TRUE(cx::Invalid(Device()).empty());
    EXPECT_TRUE(fw_->Invalid().empty());
    EXPECT_EQ(fw_->Received().size(), 5u);
    EXPECT_EQ(cx::Received(Device()).size(), 7u);
}

// A CONNECT indication's SessionId is cut to its low 16 bits: MbbCx sees session 1, which is bound, and the
// deactivation of the same id unbinds it.
TEST_F(MbimSessionTest, AConnectIndicationsSessionIdIsCutToItsLow16Bits) {
    Start();
    ASSERT_EQ(Send(mb::Open(1)), STATUS_SUCCESS);
    EXPECT_EQ(mb::Word(Receive(), 0), mb::kOpenDone);
    fw_->Send(mb::ConnectIndication(0x00010001, mb::kActivated));
    const mb::Bytes up = Receive();
    EXPECT_EQ(mb::Word(up, 44), 1u);
    EXPECT_TRUE(Bound(1));
    EXPECT_FALSE(Bound(0));
    fw_->Send(mb::ConnectIndication(0x00010001, mb::kDeactivated));
    EXPECT_EQ(mb::Word(Receive(), 44), 1u);
    EXPECT_FALSE(Bound(1));
    EXPECT_TRUE(cx::Invalid(Device()).empty());
}

// MbbCx's sends and its fetches run on two threads: each session lookup has a binding of its own, so a
// command's lookup never reads or rewrites the response being fetched at the same time (ThreadSanitizer
// shows a shared one).
TEST_F(MbimSessionTest, CommandsAndResponsesLookedUpAtOnceKeepTheirOwnMessages) {
    Start();
    ASSERT_EQ(Send(mb::Open(1)), STATUS_SUCCESS);
    uint32_t tid = 2;
    for (int round = 0; round < 5; round++) {
        ASSERT_EQ(Send(mb::ConnectSet(tid++, 0, true)), STATUS_SUCCESS);
        ASSERT_EQ(Send(mb::ConnectSet(tid++, 1, true)), STATUS_SUCCESS);
        ASSERT_EQ(Send(mb::ConnectSet(tid++, 1, false)), STATUS_SUCCESS);
        ASSERT_EQ(Send(mb::ConnectSet(tid++, 0, false)), STATUS_SUCCESS);
    }
    // Every answer and indication arrives, each as the modem sent it.
    ASSERT_TRUE(cx::WaitReceived(Device(), 1 + 5 * 8));
    EXPECT_TRUE(cx::WaitIdle(Device()));
    const auto got = cx::Received(Device());
    const auto sent = fw_->Sent();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], sent[i]) << i;
    EXPECT_FALSE(Bound(0));
    EXPECT_FALSE(Bound(1));
    EXPECT_TRUE(cx::Invalid(Device()).empty());
}

} // namespace
} // namespace tarvex::test
