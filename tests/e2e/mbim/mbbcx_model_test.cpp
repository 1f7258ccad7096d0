// The MbbCx model's checks, each shown by planting the fault: a message libmbim cannot parse, fragments that
// do not fit together, and a fragment completed twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mbim_fixture.h"

namespace tarvex::test {
namespace {

const mb::Uuid kBlock7 = mb::UuidOf("fdc22af2-f441-4d46-af8d-259fcdde4635");

class MbbCxModelTest : public MbimFixture {};

TEST_F(MbbCxModelTest, AMessageLibmbimRejectsAndStrayFragmentsAreReported) {
    Start({}, false);
    // An indication whose information length runs past its end, then a second fragment without its first.
    mb::Bytes bad = mb::Indication(kBlock7, 1, mb::Bytes(8, 0));
    mb::SetWord(bad, 40, 4000);
    mb::Bytes stray = cx::Fragments(mb::Indication(kBlock7, 2, mb::Bytes(3000, 0)), 2048).at(1);
    for (const mb::Bytes& m : {bad, stray})
        Lower().QueuePacket(model::ihv::kPacketForMbbCx, model::ihv::Packet(1, 1, m));
    ASSERT_TRUE(Eventually([&] { return cx::Invalid(Device()).size() == 2; }, kSecond));
    EXPECT_NE(cx::Invalid(Device())[1].find("out of order"), std::string::npos);
}

TEST_F(MbbCxModelTest, AFragmentCompletedTwiceIsAViolation) {
    Start({}, false);
    ASSERT_EQ(Send(mb::Command(1, kBlock7, 0, mb::kQuery)), STATUS_SUCCESS);
    std::vector<std::string> rules;
    auto previous = model::SetViolationHandler(
        [&](const std::string& rule, const std::string&) { rules.push_back(rule); });
    MbbRequestComplete(cx::Sent(Device()).at(0).get(), STATUS_SUCCESS); // the planted fault
    model::SetViolationHandler(previous);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_NE(rules[0].find("completed twice"), std::string::npos);
}

// The service closes the function it opened before the device goes: the CLOSE reaches the modem and the
// lower driver; a device surprise-removed is gone and hears nothing.
TEST_F(MbbCxModelTest, TheServiceClosesWhatItOpenedBeforeAnOrderlyRemoval) {
    for (bool surprise : {false, true}) {
        SCOPED_TRACE(surprise ? "surprise removal" : "removal");
        Start({}, false);
        ASSERT_EQ(cx::OpenDevice(Device()), STATUS_SUCCESS);
        const size_t modem = fw_->Received().size();
        const size_t lower = ToLower(0x220C9C).size();
        if (surprise)
            rig_->Node().SurpriseRemove();
        rig_->Finish();
        const auto got = fw_->Received();
        ASSERT_EQ(got.size(), modem + (surprise ? 0 : 1));
        if (!surprise) {
            EXPECT_EQ(mb::Word(got.back(), 0), mb::kClose);
        }
        const auto copies = ToLower(0x220C9C);
        ASSERT_EQ(copies.size(), lower + (surprise ? 0 : 1));
        if (!surprise) {
            EXPECT_EQ(copies.back(), got.back());
        }
        Stop();
    }
}

} // namespace
} // namespace tarvex::test
