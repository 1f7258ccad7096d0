// The response path's bookkeeping on the rig's MBB device: the transaction ids MbbCx is given and still
// waits for, the lower driver's own transactions with the modem, and the bounds of the lower driver's
// packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mbb_fixture.h"
#include "modem/mbim_messages.h"
#include "wwan_mbim.h"

namespace tarvex::test {
namespace {

namespace mb = model::mbim;

class MbimRspTest : public MbbDeviceFixture {
protected:
    std::vector<ULONG> Pending() {
        std::vector<ULONG> v;
        for (LONG t : Ctx()->PendingTids)
            if (t != 0)
                v.push_back(static_cast<ULONG>(t));
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_F(MbimRspTest, SkippedIdsWaitUntilTheirLateResponses) {
    Ctx()->LastDeliveredTid = 9;
    Ctx()->LowestOutstandingTid = 9;
    MbimTrackDeliveredTid(device_, 10);
    EXPECT_EQ(Ctx()->LastDeliveredTid, 10u);
    EXPECT_EQ(Ctx()->LowestOutstandingTid, 10u);
    MbimTrackDeliveredTid(device_, 12);
    EXPECT_EQ(Ctx()->LastDeliveredTid, 12u);
    EXPECT_EQ(Pending(), (std::vector<ULONG>{11}));
    MbimTrackDeliveredTid(device_, 11);
    EXPECT_EQ(Pending(), std::vector<ULONG>{});
    EXPECT_EQ(Ctx()->LowestOutstandingTid, 12u);
    EXPECT_EQ(Ctx()->LastDeliveredTid, 12u) << "a late response leaves the last delivered id";

    // Two skipped, one arrives late: the other is now the lowest outstanding.
    MbimTrackDeliveredTid(device_, 15);
    EXPECT_EQ(Pending(), (std::vector<ULONG>{13, 14}));
    MbimTrackDeliveredTid(device_, 13);
    EXPECT_EQ(Pending(), (std::vector<ULONG>{14}));
    EXPECT_EQ(Ctx()->LowestOutstandingTid, 14u);
}

TEST_F(MbimRspTest, AGapWiderThanTheListFillsItAndStillMovesOn) {
    MbimTrackDeliveredTid(device_, 100);
    EXPECT_EQ(Pending().size(), MBB_PENDING_TID_SLOTS);
    EXPECT_EQ(Pending().front(), 1u);
    EXPECT_EQ(Pending().back(), 40u);
    EXPECT_TRUE(model::wpp::Contains("pending list full"));
    EXPECT_EQ(Ctx()->LastDeliveredTid, 100u);
    EXPECT_EQ(Insert_Tid(500, device_), 0u);
    // A gap to the top of the id space is walked no further than the full list.
    MbimTrackDeliveredTid(device_, 0xFFFFFFF0u);
    EXPECT_EQ(Ctx()->LastDeliveredTid, 0xFFFFFFF0u);
}

TEST_F(MbimRspTest, LowerDriverCommandIdsAndWhereTheirAnswersGo) {
    struct Shift {
        ULONG host, tid, sent;
    };
    for (const Shift& s : {Shift{3, 4, 4294962300u}, Shift{200, 2000, 2000}, Shift{5000, 3500, 4294965796u},
                           Shift{5000, 6501, 6501}}) {
        SCOPED_TRACE(s.tid);
        Ctx()->HighestHostTid = s.host;
        EXPECT_EQ(MbimIhvCommandTid(device_, s.tid), s.sent);
    }
    // With the host's ids small: an id above the highest host id belongs to the lower driver.
    Ctx()->HighestHostTid = 5;
    EXPECT_TRUE(MbimModemMessageForIhv(device_, CID_ROUTE_MODEM, 9, TRUE));
    EXPECT_FALSE(MbimModemMessageForIhv(device_, CID_ROUTE_MODEM, 5, TRUE));
    EXPECT_FALSE(MbimModemMessageForIhv(device_, CID_ROUTE_MODEM, 0, TRUE)) << "an indication";
    EXPECT_TRUE(MbimModemMessageForIhv(device_, CID_ROUTE_IHV, 3, TRUE));
    EXPECT_FALSE(MbimModemMessageForIhv(device_, CID_ROUTE_BOTH, 9, TRUE)) << "MbbCx gets it, with a copy";

    // After hours of polling the host's ids pass 5000: a shifted lower-driver id is below them, and so is
    // one far below; their answers still go to the lower driver, the host's own to MbbCx.
    Ctx()->HighestHostTid = 10000;
    const ULONG shifted = MbimIhvCommandTid(device_, 10001);
    EXPECT_EQ(shifted, 5001u);
    const ULONG far = MbimIhvCommandTid(device_, 100);
    EXPECT_EQ(far, 100u);
    EXPECT_TRUE(MbimModemMessageForIhv(device_, CID_ROUTE_MODEM, shifted, FALSE)) << "a first fragment";
    EXPECT_TRUE(MbimModemMessageForIhv(device_, CID_ROUTE_MODEM, shifted, TRUE));
    EXPECT_FALSE(MbimModemMessageForIhv(device_, CID_ROUTE_MODEM, shifted, TRUE)) << "answered once";
    EXPECT_TRUE(MbimModemMessageForIhv(device_, CID_ROUTE_MODEM, far, TRUE));
    EXPECT_FALSE(MbimModemMessageForIhv(device_, CID_ROUTE_MODEM, 9999, TRUE));
}

TEST_F(MbimRspTest, TheLowerDriversLengthWordIsBoundedByThePacket) {
    const mb::Bytes msg = mb::ConnectDone(7, 0, 0, mb::kActivated);
    auto packet = [&](ULONG word, ULONG message_length) {
        std::vector<uint8_t> p(IHV_READ_BUFFER_SIZE, 0);
        mb::SetWord(p, 0, 1);
        mb::SetWord(p, 8, word);
        std::memcpy(p.data() + 16, msg.data(), msg.size());
        mb::SetWord(p, 16 + 4, message_length);
        return p;
    };
    const ULONG size = static_cast<ULONG>(msg.size());
    struct Case {
        const char* what;
        ULONG word, message_length, returned;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"the message", size, size, size + 24, true},
        {"returned without the trailer", size, size, size + 16, true},
        {"length 0", 0, size, size + 24, false},
        {"length below a header", 11, 11, size + 24, false},
        {"past what was returned", size + 100, size, size + 24, false},
        {"past the buffer", 32753, size, IHV_READ_BUFFER_SIZE, false},
        {"a huge length", 0xFFFFFFF0u, size, IHV_READ_BUFFER_SIZE, false},
        {"MessageLength past the length word", size, size + 4, size + 24, false},
        {"the whole buffer", 32752, size, IHV_READ_BUFFER_SIZE, true},
        {"nothing returned", size, size, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = packet(c.word, c.message_length);
        const UCHAR* m = nullptr;
        ULONG length = 0;
        EXPECT_EQ(IhvPacketMessage(p.data(), IHV_READ_BUFFER_SIZE, c.returned, &m, &length) != FALSE, c.ok);
        if (c.ok) {
            EXPECT_EQ(m, p.data() + 16);
            EXPECT_EQ(length, c.word);
        } else {
            EXPECT_EQ(m, nullptr);
        }
    }
}

} // namespace
} // namespace tarvex::test
