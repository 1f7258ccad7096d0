// The OS's loop over the packet queues and the ring shapes it gives: the driver's queues against it, and the
// loop's checks, each shown by a client that plants the fault.
#include <atomic>
#include <utility>

#include "netadapter_fixture.h"
#include "wpp/recorder.h"

namespace tarvex::test {
namespace {

using model::netadapter::Datapath;
using model::netadapter::DatapathOptions;

enum class Fault {
    None,
    NeverNotifies,         // a completion while notification is enabled tells the OS nothing
    NotifiesWhileDisabled, // a completion notifies whether or not the OS asked
    NotifiesTwice,         // two notifications for one enable
    FragmentsPerPacket,    // returns one fragment per packet, whatever the packet carried
};

// A client that holds every transmit packet until the test completes them, as hardware would.
struct Client {
    Fault fault = Fault::None;
    NETPACKETQUEUE tx = nullptr;
    std::atomic<LONG> enabled{0};
    std::atomic<bool> completed{false};
};
Client c;

std::pair<NET_RING*, NET_RING*> Rings(const NET_RING_COLLECTION* rings) {
    return {NetRingCollectionGetPacketRing(rings), NetRingCollectionGetFragmentRing(rings)};
}

void ReturnFragments(NET_RING* pr, NET_RING* fr) {
    if (c.fault != Fault::FragmentsPerPacket) {
        fr->BeginIndex = fr->NextIndex;
        return;
    }
    fr->BeginIndex =
        NetRingAdvanceIndex(fr, fr->BeginIndex, NetRingGetRangeCount(pr, pr->BeginIndex, pr->NextIndex));
}

void TxAdvance(NETPACKETQUEUE queue) {
    auto [pr, fr] = Rings(NetTxQueueGetRingCollection(queue));
    pr->NextIndex = pr->EndIndex;
    fr->NextIndex = fr->EndIndex;
    if (!c.completed)
        return;
    ReturnFragments(pr, fr);
    pr->BeginIndex = pr->NextIndex;
}

void TxCancel(NETPACKETQUEUE) {
    c.completed = true;
}

void TxNotification(NETPACKETQUEUE, BOOLEAN enabled) {
    c.enabled = enabled ? 1 : 0;
}

// The hardware finished every packet: the client tells the OS as its fault allows.
void Complete() {
    c.completed = true;
    switch (c.fault) {
    case Fault::NeverNotifies:
        break;
    case Fault::NotifiesWhileDisabled:
        NetTxQueueNotifyMoreCompletedPacketsAvailable(c.tx);
        break;
    case Fault::NotifiesTwice:
        NetTxQueueNotifyMoreCompletedPacketsAvailable(c.tx);
        NetTxQueueNotifyMoreCompletedPacketsAvailable(c.tx);
        break;
    default:
        if (c.enabled.exchange(0) != 0)
            NetTxQueueNotifyMoreCompletedPacketsAvailable(c.tx);
        break;
    }
}

void RxAdvance(NETPACKETQUEUE queue) {
    auto [pr, fr] = Rings(NetRxQueueGetRingCollection(queue));
    pr->NextIndex = pr->EndIndex;
    fr->NextIndex =
        NetRingAdvanceIndex(fr, fr->BeginIndex, NetRingGetRangeCount(pr, pr->BeginIndex, pr->NextIndex));
}

// Every posted packet goes back ignored; its fragments as the fault allows.
void RxCancel(NETPACKETQUEUE queue) {
    auto [pr, fr] = Rings(NetRxQueueGetRingCollection(queue));
    for (UINT32 i = pr->BeginIndex; i != pr->EndIndex; i = NetRingIncrementIndex(pr, i))
        NetRingGetPacketAtIndex(pr, i)->Ignore = 1;
    pr->NextIndex = pr->EndIndex;
    if (c.fault != Fault::FragmentsPerPacket)
        fr->NextIndex = fr->EndIndex;
    ReturnFragments(pr, fr);
    pr->BeginIndex = pr->NextIndex;
}

void RxNotification(NETPACKETQUEUE, BOOLEAN) {}
void ReturnRxBuffer(NETADAPTER, NET_FRAGMENT_RETURN_CONTEXT_HANDLE) {}

NTSTATUS CreateTx(NETADAPTER, NETTXQUEUE_INIT* init) {
    NET_PACKET_QUEUE_CONFIG config;
    NET_PACKET_QUEUE_CONFIG_INIT(&config, TxAdvance, TxNotification, TxCancel);
    return NetTxQueueCreate(init, WDF_NO_OBJECT_ATTRIBUTES, &config, &c.tx);
}

NTSTATUS CreateRx(NETADAPTER, NETRXQUEUE_INIT* init) {
    NET_PACKET_QUEUE_CONFIG config;
    NET_PACKET_QUEUE_CONFIG_INIT(&config, RxAdvance, RxNotification, RxCancel);
    NETPACKETQUEUE queue;
    return NetRxQueueCreate(init, WDF_NO_OBJECT_ATTRIBUTES, &config, &queue);
}

class OsLoopTest : public NetAdapterFixture {
protected:
    // A planted client's data path with two transmit packets held by the client and the OS's loop waiting
    // for its notification.
    Datapath& Waiting(Fault fault, SIZE_T txFragments = 1, DatapathOptions rings = {32, 32, 32, 32}) {
        Start();
        c.fault = fault;
        c.tx = nullptr;
        c.enabled = 0;
        c.completed = false;
        paths_.push_back(
            std::make_unique<Datapath>(PlantAdapter(CreateTx, CreateRx, ReturnRxBuffer, txFragments), rings));
        Datapath& dp = *paths_.back();
        EXPECT_EQ(dp.Status(), STATUS_SUCCESS);
        EXPECT_EQ(dp.Send({Udp4(60, 1), Udp4(60, 2)}), 2u);
        dp.AdvanceTx(); // the client takes them
        return dp;
    }
    // The first report, and what the cleanup of a broken queue adds dropped.
    std::string Report() {
        const auto v = TakeViolations();
        paths_.clear();
        TakeViolations();
        return v.empty() ? std::string() : v[0];
    }
};

// The OS arms the notification when nothing comes back, then leaves the queue alone: the client's
// notification brings the next advance, a client that forgets it stalls its queue.
TEST_F(OsLoopTest, ArmedQueueAdvancesOnlyAfterItsNotification) {
    for (Fault fault : {Fault::None, Fault::NeverNotifies}) {
        SCOPED_TRACE(fault == Fault::None ? "notifies" : "forgets to notify");
        Datapath& dp = Waiting(fault);
        dp.AdvanceTx(); // nothing back: armed
        EXPECT_EQ(c.enabled.load(), 1);
        const size_t stalls = dp.Stalls(true);
        dp.AdvanceTx();
        EXPECT_EQ(dp.Stalls(true), stalls + 1);
        Complete();
        dp.AdvanceTx();
        EXPECT_EQ(dp.TxReturned(), fault == Fault::None ? 2u : 0u);
        EXPECT_EQ(dp.Stalls(true), fault == Fault::None ? stalls + 1 : stalls + 2);
        EXPECT_EQ(dp.Notifications(true), fault == Fault::None ? 1u : 0u);
        EXPECT_EQ(Report(), "");
        Remove();
    }
}

// New packets from the OS end the wait without a notification: the OS takes the notification back first.
TEST_F(OsLoopTest, NewPacketsDisarmTheQueue) {
    Datapath& dp = Waiting(Fault::None);
    dp.AdvanceTx();
    ASSERT_EQ(c.enabled.load(), 1);
    ASSERT_EQ(dp.Send({Udp4(60, 3)}), 1u);
    dp.AdvanceTx();
    EXPECT_EQ(c.enabled.load(), 0) << "disabled before the advance";
    EXPECT_EQ(dp.TxGiven(), 3u);
    EXPECT_EQ(Report(), "");
}

TEST_F(OsLoopTest, NotifyingWithoutAnEnableIsReported) {
    for (Fault fault : {Fault::NotifiesWhileDisabled, Fault::NotifiesTwice}) {
        SCOPED_TRACE(fault == Fault::NotifiesTwice ? "twice" : "while disabled");
        Datapath& dp = Waiting(fault);
        if (fault == Fault::NotifiesTwice)
            dp.AdvanceTx(); // armed: the first notification is the client's right
        Complete();
        EXPECT_NE(Report().find("notified while notification is disabled"), std::string::npos);
        Remove();
    }
}

// Where the adapter takes several fragments a packet, the OS gives packets that carry two; a client that
// returns one fragment per packet breaks the ring.
TEST_F(OsLoopTest, MultiFragmentPacketReturnedWithoutItsFragmentsIsReported) {
    Datapath& dp = Waiting(Fault::FragmentsPerPacket, 4);
    EXPECT_EQ(dp.RingsOf(true).fragmentsGiven, 4u) << "two fragments a packet";
    EXPECT_EQ(dp.RingsOf(true).packetsTaken, 2u) << "the client took both and returned none";
    Complete();
    dp.AdvanceTx();
    EXPECT_NE(Report().find("fragments"), std::string::npos);
}

// The OS posts more receive fragments than packets; a client that returns one per packet on cancel keeps the
// rest, and the OS sees it.
TEST_F(OsLoopTest, FragmentsKeptAfterCancelAreReported) {
    for (Fault fault : {Fault::None, Fault::FragmentsPerPacket}) {
        SCOPED_TRACE(fault == Fault::None ? "all returned" : "one per packet");
        Datapath& dp = Waiting(fault, 1, {32, 32, 32, 128});
        ASSERT_EQ(dp.PostRx(4), 4u);
        EXPECT_GT(dp.RingsOf(false).fragmentsGiven, 4u);
        dp.AdvanceRx();
        dp.Cancel(false);
        Complete();
        dp.Close();
        const std::string r = Report();
        if (fault == Fault::None)
            EXPECT_EQ(r, "");
        else
            EXPECT_NE(r.find("fragments never returned after cancel"), std::string::npos) << r;
        Remove();
    }
}

// The driver's queues get the rings the OS sizes from its hints: 1024 packets each, 8192 receive fragments
// and 1024 transmit fragments; the OS's receive fragments outnumber its packets.
TEST_F(OsLoopTest, DriverQueuesGetRingsFromTheHints) {
    Start();
    paths_.push_back(std::make_unique<Datapath>(CreateAdapter(0)));
    Datapath& dp = *paths_.back();
    ASSERT_EQ(dp.Status(), STATUS_SUCCESS);
    const auto rx = dp.RingsOf(false), tx = dp.RingsOf(true);
    EXPECT_EQ(rx.packets, 1024u);
    EXPECT_EQ(rx.fragments, 8192u);
    EXPECT_EQ(tx.packets, 1024u);
    EXPECT_EQ(tx.fragments, 1024u);
    EXPECT_TRUE(model::wpp::Contains("RX queue 0: 1024 packets, 8192 fragments"));
    dp.PostRx(100);
    EXPECT_GT(dp.RingsOf(false).fragmentsGiven, 100u);
}

// The driver's receive queue through the OS's loop: the loop arms it when nothing is pending, waits, and
// the driver's indication notifies it.
TEST_F(OsLoopTest, DriverReceiveQueueNotifiesTheWaitingOs) {
    Start();
    RxPool& pool = Pool(2);
    Datapath& dp = Open(CreateAdapter(0));
    dp.PostRx(4);
    dp.AdvanceRx(); // posted
    dp.AdvanceRx(); // nothing pending: armed
    const size_t stalls = dp.Stalls(false);
    dp.AdvanceRx();
    EXPECT_EQ(dp.Stalls(false), stalls + 1);
    pool.Indicate({{0, Udp4(40, 1)}, {0, Udp4(40, 2)}});
    EXPECT_EQ(dp.Notifications(false), 1u);
    dp.AdvanceRx();
    EXPECT_EQ(dp.TakeReceived().size(), 2u);
    EXPECT_EQ(pool.Free(), 2u);
}

} // namespace
} // namespace tarvex::test
