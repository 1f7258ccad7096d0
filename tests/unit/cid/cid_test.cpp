// The CID routing table on the rig's MBB device: where each host and modem MBIM message goes, by type,
// service and CID, with libmbim's messages; long messages routed whole; short ones never read past.
#include <gtest/gtest.h>

#include <vector>

#include "mbb_fixture.h"
#include "modem/mbim_messages.h"

namespace tarvex::test {
namespace {

namespace mb = model::mbim;

struct Route {
    ULONG route, first, second;
    bool operator==(const Route&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Route& r) {
    return os << "{" << r.route << ", " << r.first << ", " << r.second << "}";
}

constexpr Route kModem{0, 10, 10};
constexpr Route kBoth{2, 1, 10};

const char* const kBlocks[] = {"a289cc33-bcbb-8b4f-b6b0-133ec2aae6df", "3d01dcc5-fef5-4d05-0d3a-bef7058e9aaf",
                               "c2f6588e-f037-4bc9-8665-f4d44bd09367", "883b7c26-985f-43fa-9804-27d7fb80959c",
                               "59a7f323-fe5a-4301-b185-b8ea9e6167b7", "fa142322-166b-4fd9-89f0-99be90ae8e3d",
                               "2b6d8c5a-0ca9-418f-8aac-1a9dc8e32866", "fdc22af2-f441-4d46-af8d-259fcdde4635",
                               "a66e7643-8a38-42c9-90a4-2939f41a3a65", "4ada4962-b988-46c3-87a7-97f20f994abb",
                               "613a2c9f-7579-4be2-bf30-94dc8fe47b1c"};
const char* const kUnknown = "11223344-5566-7788-99aa-bbccddeeff00";

class CidTest : public MbbDeviceFixture {
protected:
    Route Req(const mb::Bytes& m) {
        CID_ROUTE r{99, 99, 99};
        EXPECT_EQ(MbimParseReq(m.data(), static_cast<ULONG>(m.size()), &r, device_), 0);
        return {r.route, r.first_target, r.second_target};
    }
    Route Rsp(const mb::Bytes& m) {
        CID_ROUTE r{99, 99, 99};
        EXPECT_EQ(MbimParseRsp(m.data(), static_cast<ULONG>(m.size()), &r), 0);
        return {r.route, r.first_target, r.second_target};
    }
    static mb::Bytes Cmd(unsigned block, uint32_t cid, uint32_t tid = 7) {
        return mb::Command(tid, mb::UuidOf(kBlocks[block]), cid, mb::kQuery);
    }
};

TEST_F(CidTest, HostCommandsGoWhereTheirServiceAndCidSay) {
    struct Case {
        const char* what;
        mb::Bytes message;
        Route expected;
    };
    const std::vector<Case> cases = {
        {"Basic Connect CONNECT", Cmd(0, 12), kBoth},
        {"Basic Connect CID 16", Cmd(0, 16), {1, 1, 10}},
        {"Basic Connect CID 5 has no row", Cmd(0, 5), kModem},
        {"Basic Connect CID 0xFFFF ends the block", Cmd(0, 0xFFFF), kModem},
        {"Basic Connect Extensions CID 0", Cmd(1, 0), {2, 1, 0}},
        {"Basic Connect Extensions CID 3", Cmd(1, 3), {1, 1, 10}},
        {"UICC low-level CID 6", Cmd(2, 6), kBoth},
        {"host shutdown CID 1 (stored after CID 2)", Cmd(3, 1), kBoth},
        {"enumeration CID 0", Cmd(4, 0), {1, 4, 0}},
        {"enumeration CID 1", Cmd(4, 1), {1, 4, 0}},
        {"enumeration CID 2", Cmd(4, 2), kModem},
        {"port configuration CID 0", Cmd(5, 0), {1, 3, 0}},
        {"port configuration CID 1", Cmd(5, 1), {1, 3, 0}},
        {"port configuration CID 2", Cmd(5, 2), kModem},
        {"block 6 CID 0", Cmd(6, 0), {1, 1, 0}},
        {"block 7 CID 0", Cmd(7, 0), {1, 1, 10}},
        {"block 7 CID 8", Cmd(7, 8), {1, 1, 10}},
        {"block 7 CID 9", Cmd(7, 9), kModem},
        {"block 8 CID 9 (last row)", Cmd(8, 9), {1, 1, 0}},
        {"block 8 CID 4", Cmd(8, 4), kModem},
        {"block 9 CID 4", Cmd(9, 4), {1, 1, 10}},
        {"block 10 CID 3", Cmd(10, 3), {1, 1, 10}},
        {"unknown service", mb::Command(7, mb::UuidOf(kUnknown), 1, mb::kQuery), kModem},
        {"OPEN", mb::Open(41), kBoth},
        {"CLOSE", mb::Close(42), kBoth},
        {"HOST_ERROR", mb::Bytes{4, 0, 0, 0, 16, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0}, kModem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mb::Invalid(c.message), std::nullopt);
        EXPECT_EQ(Req(c.message), c.expected);
    }
    EXPECT_EQ(Ctx()->LowestOutstandingTid, 41u) << "OPEN records its transaction id";
}

TEST_F(CidTest, VersionDowngradeDecidesWhetherTheModemSeesVersionCommands) {
    // Device add leaves 0 when "WwanMbimVersionDowngrade" is absent.
    for (ULONG downgrade : {0u, 1u, 7u}) {
        SCOPED_TRACE(downgrade);
        Ctx()->MbimVersionDowngrade = downgrade;
        const Route expected = downgrade == 0 ? kBoth : Route{1, 1, 10};
        EXPECT_EQ(Req(Cmd(0, 1)), expected) << "device caps";
        EXPECT_EQ(Req(Cmd(1, 15)), expected) << "version exchange";
        EXPECT_EQ(Req(Cmd(1, 3)), (Route{1, 1, 10})) << "other route-1 rows keep it";
    }
}

TEST_F(CidTest, ModemMessagesGoWhereTheirServiceAndCidSay) {
    EXPECT_EQ(Rsp(mb::OpenDone(1)), kBoth);
    EXPECT_EQ(Rsp(mb::CloseDone(2)), kBoth);
    EXPECT_EQ(Rsp(mb::ConnectDone(3, 0, 0, mb::kActivated)), kBoth);
    EXPECT_EQ(Rsp(mb::ConnectIndication(0, mb::kActivated)), kBoth);
    EXPECT_EQ(Rsp(mb::CommandDone(4, mb::UuidOf(kBlocks[7]), 2, 0)), (Route{1, 1, 10}));
    EXPECT_EQ(Rsp(mb::Indication(mb::UuidOf(kUnknown), 1)), kModem);
    EXPECT_EQ(Rsp(mb::CommandDone(5, mb::UuidOf(kBlocks[0]), 5, 0)), kModem);
    mb::Bytes function_error = mb::CloseDone(6);
    mb::SetWord(function_error, 0, mb::kFunctionError);
    EXPECT_EQ(Rsp(function_error), kModem);
}

// A message longer than one fragment reaches one place whole: the fragments after the first go where the
// first went, whatever their payload holds at the service and CID offsets.
TEST_F(CidTest, FragmentsFollowTheirFirstFragment) {
    auto fragments = [](mb::Bytes first, uint32_t tid, uint32_t total) {
        std::vector<mb::Bytes> out;
        mb::SetWord(first, 8, tid);
        mb::SetWord(first, 12, total);
        out.push_back(first);
        for (uint32_t i = 1; i < total; i++) {
            // A continuation: header, fragment words, then payload that looks like no service of the table.
            mb::Bytes f(20 + 64, 0xEE);
            mb::SetWord(f, 0, mb::Word(first, 0));
            mb::SetWord(f, 4, static_cast<uint32_t>(f.size()));
            mb::SetWord(f, 8, tid);
            mb::SetWord(f, 12, total);
            mb::SetWord(f, 16, i);
            out.push_back(f);
        }
        return out;
    };
    // Host side: a block 7 command (lower driver only) in three fragments.
    for (const mb::Bytes& f : fragments(Cmd(7, 1), 20, 3))
        EXPECT_EQ(Req(f), (Route{1, 1, 10})) << mb::Word(f, 16);
    // Modem side: a route-1 COMMAND_DONE in two fragments, then a Basic Connect one in two.
    for (const mb::Bytes& f : fragments(mb::CommandDone(21, mb::UuidOf(kBlocks[8]), 0, 0), 21, 2))
        EXPECT_EQ(Rsp(f), (Route{1, 1, 0})) << mb::Word(f, 16);
    for (const mb::Bytes& f : fragments(mb::ConnectDone(22, 0, 0, 1), 22, 2))
        EXPECT_EQ(Rsp(f), kBoth) << mb::Word(f, 16);
    // A continuation without its first fragment, or of another transaction, takes the default route.
    const auto orphan = fragments(Cmd(7, 1), 30, 2);
    EXPECT_EQ(Rsp(fragments(mb::CommandDone(31, mb::UuidOf(kBlocks[7]), 0, 0), 31, 2)[1]), kModem);
    EXPECT_EQ(Req(orphan[1]), kModem);
    Req(orphan[0]);
    EXPECT_EQ(Req(fragments(Cmd(7, 1), 32, 2)[1]), kModem) << "tid 32 after a first fragment of 30";
    EXPECT_EQ(Req(orphan[1]), (Route{1, 1, 10}));
    EXPECT_EQ(Req(orphan[1]), kModem) << "the last fragment ends the message";
}

TEST_F(CidTest, ShortMessagesAreNotReadPastTheirEnd) {
    const mb::Bytes command = Cmd(7, 1);
    const mb::Bytes done = mb::CommandDone(4, mb::UuidOf(kBlocks[7]), 2, 0);
    for (size_t held : {0u, 3u, 11u, 19u, 35u, 39u}) {
        SCOPED_TRACE(held);
        // Exactly the bytes held, so that a read past them is a fault.
        std::vector<uint8_t> c(command.begin(), command.begin() + held);
        std::vector<uint8_t> d(done.begin(), done.begin() + held);
        CID_ROUTE r{};
        MbimParseReq(c.empty() ? nullptr : c.data(), static_cast<ULONG>(c.size()), &r, device_);
        EXPECT_EQ((Route{r.route, r.first_target, r.second_target}), kModem);
        MbimParseRsp(d.empty() ? nullptr : d.data(), static_cast<ULONG>(d.size()), &r);
        EXPECT_EQ((Route{r.route, r.first_target, r.second_target}), kModem);
    }
    // A MessageLength shorter than the bytes bounds the message too.
    mb::Bytes lying = command;
    mb::SetWord(lying, 4, 36);
    EXPECT_EQ(Req(lying), kModem);
}

} // namespace
} // namespace tarvex::test
