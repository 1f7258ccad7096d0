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

} // namespace
} // namespace tarvex::test
