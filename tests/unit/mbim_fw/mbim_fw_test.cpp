// The modem's MBIM function on a machine booted to READY: the test stands where the MBB side's command
// and read-completion paths stand (it binds the MBIM IPC device, opens it, writes through ProcessPortReq and
// takes the modem's messages from the read-completion slot), and checks what the firmware answers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "boot_fixture.h"
#include "library_access.h"
#include "ipc_context.h"
#include "ipc_sio.h"
#include "modem/handshake.h"
#include "modem/mbim_fw.h"

namespace tarvex::test {
namespace {

namespace mb = model::mbim;

// Messages taken from the modem, in arrival order. The vector is static and outlives a test, so
// SetUp empties it, and TakeNode fills it while a test body may be waiting, so it is touched only
// under model::Lock().
std::vector<mb::Bytes>& Taken() {
    static std::vector<mb::Bytes> v;
    return v;
}

// The read-completion slot: one node per call, as the modem receive list holds them.
NTSTATUS TakeNode(LIST_ENTRY* list, KSPIN_LOCK* lock, WDFDEVICE) {
    LIST_ENTRY* e = ExInterlockedRemoveHeadList(list, lock);
    // An empty list is no error: there is simply nothing to take on this call.
    if (!e)
        return STATUS_SUCCESS;
    auto* node = CONTAINING_RECORD(e, MBIM_RESPONSE_NODE, link);
    const auto* p = static_cast<const uint8_t*>(node->buffer);
    mb::Bytes message(p, p + node->length);
    // The message is copied out first, since nothing of the node may be read once its memory
    // object is deleted.
    WdfObjectDelete(node->memory);
    auto lk = model::Lock();
    Taken().push_back(std::move(message));
    // Wakes WaitTaken, whose condition counts the messages.
    model::Notify(lk);
    return STATUS_SUCCESS;
}

// A test sends with Write, waits for a number of answers with WaitTaken, then reads a TakenCopy by
// index.
class MbimFirmwareTest : public BootFixture {
protected:
    void SetUp() override {
        {
            auto lk = model::Lock();
            Taken().clear();
        }
        model::modem::HandshakeOptions o;
        o.md.featureBytes[0] = 0x02;
        o.sap.featureBytes[1] = 0x02;
        Boot(model::modem::FirmwareStatus());
        hs_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem(), o);
        fw_ = std::make_unique<model::modem::MbimFirmware>(rig_->Modem(), *hs_);
        // The FSM and the IPC context hold their ready states separately, so both are waited for
        // before the port is opened.
        ASSERT_TRUE(Eventually([] { return ccci_fsm_get_state(0) == CCCI_FSM_READY; }, 10 * kSecond));
        ASSERT_TRUE(Eventually(
            [&] { return ReadAcquire(&IpcOf(*rig_)->ModemState) == IPC_MODEM_STATE_READY; }, kSecond));
        mbim_ = IpcGetPortFnContextSio(IPC_FUNCTION_MBIM);
        ASSERT_NE(mbim_, nullptr);
        // What the MBB side's binding of the MBIM port leaves.
        mbim_->ops.mbim_read_complete = TakeNode;
        // peer_ is an int that lends only its address: nothing may read a WWAN_PEER_NODE through
        // it.
        mbim_->peer = reinterpret_cast<WWAN_PEER_NODE*>(&peer_);
        InterlockedExchange(&mbim_->state, IPC_DEVICE_BOUND);
        // The slot, the peer and the bound state are set before this, so a message that follows
        // the open at once finds TakeNode.
        ASSERT_TRUE(mbim_->ops.open(mbim_));
    }
    void TearDown() override {
        // mbim_ is still null when an assertion ended SetUp early, as TearDown runs even then.
        if (mbim_) {
            mbim_->ops.close(mbim_);
            mbim_->ops.mbim_read_complete = nullptr;
            mbim_->peer = nullptr;
        }
        // fw_ was built on *hs_, and both on the rig's modem, so they go in the reverse order,
        // before the base fixture's teardown.
        fw_.reset();
        hs_.reset();
        BootFixture::TearDown();
    }
    // The message is taken by value, so the binding has a writable buffer that lasts for the call.
    // A failed assertion here leaves Write only; the calling test goes on.
    void Write(mb::Bytes message) {
        WWAN_PORT_BINDING b{mbim_,          nullptr, STATUS_UNSUCCESSFUL,
                            message.data(), 0,       static_cast<ULONG>(message.size())};
        ASSERT_EQ(ProcessPortReq(&b, IPC_FUNCTION_MBIM), 0);
    }
    // True once at least n messages have come, so more may be there already; gives up after 2 s of
    // model time.
    static bool WaitTaken(size_t n) {
        auto lk = model::Lock();
        return model::Wait(
            lk, [&] { return Taken().size() >= n; }, model::Now() + 2 * kSecond);
    }
    static std::vector<mb::Bytes> TakenCopy() {
        auto lk = model::Lock();
        return Taken();
    }

    std::unique_ptr<model::modem::HandshakeFirmware> hs_;
    std::unique_ptr<model::modem::MbimFirmware> fw_;
    IPC_ENTRY_DEVICE* mbim_ = nullptr;
    int peer_ = 0;
};

// Six writes bring eight messages: an answer to each, and an indication after each of the two
// connects. So got[3] is the first indication, got[4] answers the deactivation, and got[5] is
// checked only for validity.
TEST_F(MbimFirmwareTest, AnswersOpenCapsConnectAndCloseAndIndicatesTheConnect) {
    Write(mb::Open(1));
    Write(mb::DeviceCapsQuery(2));
    Write(mb::ConnectSet(3, 0, true));
    Write(mb::ConnectSet(4, 0, false));
    Write(mb::Command(5, mb::UuidOf("11223344-5566-7788-99aa-bbccddeeff00"), 1, mb::kQuery));
    Write(mb::Close(6));
    ASSERT_TRUE(WaitTaken(8));
    const auto got = TakenCopy();
    for (const auto& m : got)
        EXPECT_EQ(mb::Invalid(m), std::nullopt);
    EXPECT_TRUE(fw_->Invalid().empty());
    EXPECT_EQ(fw_->Received().size(), 6u);
    // Words are read by byte offset: 0 is the message type, 8 the transaction id echoed from the
    // request, 40 the status in a command's answer.
    EXPECT_EQ(mb::Word(got[0], 0), mb::kOpenDone);
    EXPECT_EQ(mb::Word(got[0], 8), 1u);
    const auto caps = mb::ParseDeviceCaps(got[1]);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->maxSessions, 2u);
    EXPECT_EQ(mb::Word(got[1], 8), 2u);
    const auto done = mb::ParseConnect(got[2]);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->session, 0u);
    EXPECT_EQ(done->state, mb::kActivated);
    EXPECT_EQ(mb::Word(got[3], 0), mb::kIndicateStatus);
    EXPECT_EQ(mb::ParseConnect(got[3])->state, mb::kActivated);
    EXPECT_EQ(mb::ParseConnect(got[4])->state, mb::kDeactivated);
    EXPECT_EQ(mb::Word(got[6], 40), 9u) << "an unknown service: no device support";
    EXPECT_EQ(mb::Word(got[7], 0), mb::kCloseDone);
}

TEST_F(MbimFirmwareTest, AnswersPerSessionAndCanSendAMessageLongerThanAFragment) {
    model::modem::MbimOptions o;
    // Keyed by session id, status first: session 5 is answered with status 16, session 3 with
    // success.
    o.connect[3] = {0, mb::kActivated};
    o.connect[5] = {16, mb::kDeactivated};
    // Without indications each write brings one message, so the second answer is at index 1.
    o.indicateConnect = false;
    fw_->SetOptions(o);
    Write(mb::ConnectSet(1, 5, true));
    ASSERT_TRUE(WaitTaken(1));
    EXPECT_EQ(mb::Word(TakenCopy()[0], 40), 16u);
    o.oversizeLength = 3000;
    fw_->SetOptions(o);
    Write(mb::ConnectSet(2, 3, true));
    ASSERT_TRUE(WaitTaken(2));
    const mb::Bytes big = TakenCopy()[1];
    EXPECT_EQ(big.size(), 3000u);
    EXPECT_EQ(mb::Invalid(big), std::nullopt);
    EXPECT_EQ(mb::ParseConnect(big)->session, 3u);
}

TEST_F(MbimFirmwareTest, AClaimedLengthPastTheLongestMessageIsDroppedAndTheNextMessageIsAnswered) {
    mb::Bytes bogus = mb::Open(1);
    // Only the length field changes: Write still sends the few bytes of an open message, which
    // claims 2147483632.
    const uint32_t huge = 0x7FFFFFF0;
    std::memcpy(bogus.data() + 4, &huge, 4);
    Write(bogus);
    Write(mb::Open(2));
    ASSERT_TRUE(WaitTaken(1)) << "the bytes after the claimed length were held for it";
    // The first answer carries id 2, so the bogus open with id 1 got none.
    EXPECT_EQ(mb::Word(TakenCopy()[0], 8), 2u);
    ASSERT_EQ(fw_->Invalid().size(), 1u);
    EXPECT_EQ(fw_->Invalid()[0], "MessageLength " + std::to_string(huge));
}

// A fragment of a longer answer is a valid message; what it carries is read once the answer is whole.
TEST(MbimMessages, AFragmentOfALongerAnswerIsValidAndLibmbimIsNotAskedToReadIt) {
    mb::Bytes fragment = mb::ConnectDone(7, 0, 0, mb::kActivated);
    mb::SetWord(fragment, 12, 2); // the first of two fragments
    testing::internal::CaptureStderr();
    const auto fragmentWhy = mb::Invalid(fragment);
    const auto wholeWhy = mb::Invalid(mb::ConnectDone(8, 0, 0, mb::kActivated));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fragmentWhy, std::nullopt);
    EXPECT_EQ(wholeWhy, std::nullopt);
    EXPECT_EQ(said, "") << "libmbim refused to read a fragment";
}

} // namespace
} // namespace tarvex::test
