// A child's remote target and removing flag between the modem's deliveries and the PnP manager's query-remove
// of the upper driver's stack, which run on their own threads: the query-remove waits for the delivery it
// finds in flight (one whose upper driver holds it runs to its own time-out) and refuses those after it.
#include "combus_fixture.h"

namespace {

using namespace combustest;

TEST_F(ComBusTest, QueryRemoveDuringADeliveryWaitsForItAndRefusesTheNextOnes) {
    WDFDEVICE child = nullptr;
    std::shared_ptr<UpperDriver> upper;
    ASSERT_NO_FATAL_FAILURE(StartWithModemLogUpper(&child, &upper));
    FromModem(WwanComRecvCb_TRACE, Bytes(4)); // the target is open
    ASSERT_EQ(upper->DeliveredCount(), 1u);

    upper->Block(true);
    const auto data = Bytes(6, 3);
    NTSTATUS delivered = STATUS_PENDING;
    model::Thread modem;
    modem.Start("port read", [&] { delivered = wwan_send_resp(device_, data.data(), data.size(), 3); });
    {
        auto lk = model::Lock();
        model::WaitUntilOthersBlocked(lk); // the delivery waits in the upper driver
    }
    const model::Ticks t0 = model::Now();
    ASSERT_TRUE(model::wdf::QueryRemove(child));
    modem.Join();
    EXPECT_EQ(delivered, STATUS_IO_TIMEOUT) << "the query-remove cut the delivery short";
    EXPECT_EQ(upper->Cancelled(), 1u);
    EXPECT_GE(model::Now() - t0, 200 * model::kTicksPerMs) << "the delivery's 100 ms, then the pause's";
    upper->Block(false);

    EXPECT_EQ(wwan_send_resp(device_, data.data(), data.size(), 3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(upper->DeliveredCount(), 1u);
    model::wdf::CancelRemove(child);
    EXPECT_EQ(wwan_send_resp(device_, data.data(), data.size(), 3), STATUS_SUCCESS);
    ASSERT_EQ(upper->DeliveredCount(), 2u);
    EXPECT_EQ(upper->Delivered()[1], data);
}

} // namespace
