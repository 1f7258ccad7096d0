// The NetAdapterCx model's ring checks, each shown by a client that plants the fault and the report it gets.
#include "netadapter_fixture.h"

namespace tarvex::test {
namespace {

// The fault a run plants. RxAdvance carries out BeginPastEnd, FragmentOutsideBuffer and LentTwice,
// TxAdvance the others, so the tx flag of a Case must pick the side that knows its bug.
enum class Bug {
    None,
    EndMoved,
    BeginPastEnd,
    NextBackwards,
    FragmentOutsideBuffer,
    LentTwice,
    TxWithoutFragments,
    TxPayloadChanged,
    NeverReturned,
};

// State shared by the test and the queue callbacks, which get no context of their own. The create
// callbacks fill the extensions, and the advance callbacks need them to reach a fragment's address
// and return handle.
struct Planted {
    Bug bug = Bug::None;
    NET_EXTENSION va{}, rc{}, txva{};
    uint8_t buffers[4][256]{};
};
Planted g;

// Gives back all the driver holds: with Begin at 3 and End at 5, both Begin and Next become 5 and
// the driver's range is empty.
void Return(NET_RING* r) {
    r->NextIndex = r->BeginIndex = r->EndIndex;
}

// Completes each posted packet with one 100-byte fragment. The nth packet takes the nth fragment
// after BeginIndex, so both rings are returned only after the loop has used their old indexes.
void RxAdvance(NETPACKETQUEUE queue) {
    const NET_RING_COLLECTION* rings = NetRxQueueGetRingCollection(queue);
    NET_RING* pr = NetRingCollectionGetPacketRing(rings);
    NET_RING* fr = NetRingCollectionGetFragmentRing(rings);
    UINT32 n = 0;
    for (UINT32 i = pr->BeginIndex; i != pr->EndIndex; i = NetRingIncrementIndex(pr, i), n++) {
        const UINT32 f = NetRingAdvanceIndex(fr, fr->BeginIndex, n);
        NET_PACKET* p = NetRingGetPacketAtIndex(pr, i);
        p->FragmentIndex = f;
        p->FragmentCount = 1;
        NET_FRAGMENT* frag = NetRingGetFragmentAtIndex(fr, f);
        frag->Capacity = 256;
        // 300 bytes exceed the capacity of 256 set above, which is the planted fault; 100 fit.
        frag->ValidLength = g.bug == Bug::FragmentOutsideBuffer ? 300 : 100;
        NetExtensionGetFragmentVirtualAddress(&g.va, f)->VirtualAddress = g.buffers[n % 4];
        // Handles are plain numbers, 1 and 2 for two packets. LentTwice gives both packets 1, so
        // it takes at least two packets to show.
        NetExtensionGetFragmentReturnContext(&g.rc, f)->Handle =
            reinterpret_cast<NET_FRAGMENT_RETURN_CONTEXT_HANDLE>(
                uintptr_t{g.bug == Bug::LentTwice ? 1u : n + 1});
    }
    Return(fr);
    Return(pr);
    if (g.bug == Bug::BeginPastEnd)
        pr->BeginIndex = pr->NextIndex = NetRingIncrementIndex(pr, pr->EndIndex);
    g.bug = g.bug == Bug::NeverReturned ? g.bug : Bug::None; // one fault per run: the cleanup is clean
}

// Returns packets and fragments together unless a fault is set. Apart from NeverReturned, a fault
// clears itself once planted, so later calls, cancel included, return what is still held.
void TxAdvance(NETPACKETQUEUE queue) {
    const NET_RING_COLLECTION* rings = NetTxQueueGetRingCollection(queue);
    NET_RING* pr = NetRingCollectionGetPacketRing(rings);
    NET_RING* fr = NetRingCollectionGetFragmentRing(rings);
    switch (g.bug) {
    case Bug::NeverReturned:
        return;
    case Bug::EndMoved:
        pr->EndIndex = NetRingIncrementIndex(pr, pr->EndIndex);
        break;
    case Bug::NextBackwards: // the first advance takes every packet, the second steps back
        if (pr->NextIndex != pr->EndIndex) {
            pr->NextIndex = pr->EndIndex;
            return;
        }
        // Two packets are needed here: with Begin at 0 and End at 2, Next goes from 2 back to 1.
        // With one packet, Begin + 1 would equal End and nothing would step back.
        pr->NextIndex = NetRingIncrementIndex(pr, pr->BeginIndex);
        g.bug = Bug::None;
        return;
    case Bug::TxPayloadChanged: {
        // XOR with 0xFF changes the byte whatever it held, for example 0x45 to 0xBA. The rings are
        // then returned as usual, leaving the payload as the sole fault.
        NET_FRAGMENT* frag = NetRingGetFragmentAtIndex(fr, fr->BeginIndex);
        static_cast<uint8_t*>(
            NetExtensionGetFragmentVirtualAddress(&g.txva, fr->BeginIndex)->VirtualAddress)[frag->Offset] ^=
            0xFF;
        break;
    }
    case Bug::TxWithoutFragments:
        // The fragment ring keeps its old indexes; the next advance, with the bug cleared, returns
        // it.
        Return(pr);
        g.bug = Bug::None;
        return;
    default:
        break;
    }
    Return(fr);
    Return(pr);
    g.bug = Bug::None;
}

void Notification(NETPACKETQUEUE, BOOLEAN) {}
void RxCancel(NETPACKETQUEUE queue) {
    RxAdvance(queue);
}
// Under NeverReturned this returns nothing either, so the packets stay held through the cancel.
void TxCancel(NETPACKETQUEUE queue) {
    TxAdvance(queue);
}
// Nothing to release: the buffers live in g and the handles are mere counters.
void ReturnRxBuffer(NETADAPTER, NET_FRAGMENT_RETURN_CONTEXT_HANDLE) {}

NTSTATUS CreateRx(NETADAPTER, NETRXQUEUE_INIT* init) {
    NET_PACKET_QUEUE_CONFIG config;
    NET_PACKET_QUEUE_CONFIG_INIT(&config, RxAdvance, Notification, RxCancel);
    NETPACKETQUEUE queue;
    NTSTATUS st = NetRxQueueCreate(init, WDF_NO_OBJECT_ATTRIBUTES, &config, &queue);
    if (NT_SUCCESS(st)) {
        WwanQueueQueryExtension(queue, NetRxQueueGetExtension, NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME, 1,
                                NetExtensionTypeFragment, &g.va);
        WwanQueueQueryExtension(queue, NetRxQueueGetExtension, NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_NAME, 1,
                                NetExtensionTypeFragment, &g.rc);
    }
    return st;
}

NTSTATUS CreateTx(NETADAPTER, NETTXQUEUE_INIT* init) {
    NET_PACKET_QUEUE_CONFIG config;
    NET_PACKET_QUEUE_CONFIG_INIT(&config, TxAdvance, Notification, TxCancel);
    NETPACKETQUEUE queue;
    NTSTATUS st = NetTxQueueCreate(init, WDF_NO_OBJECT_ATTRIBUTES, &config, &queue);
    if (NT_SUCCESS(st))
        WwanQueueQueryExtension(queue, NetTxQueueGetExtension, NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME, 1,
                                NetExtensionTypeFragment, &g.txva);
    return st;
}

// One run: tx picks the direction, and rule is text the first report must contain, or null when no
// report may come.
struct Case {
    const char* name;
    Bug bug;
    bool tx;
    const char* rule;
};

// A case prints as its name: the test lists and ctest name it by that, not by its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ModelCheckTest : public NetAdapterFixture, public ::testing::WithParamInterface<Case> {
protected:
    NETADAPTER PlantedAdapter() { return PlantAdapter(CreateTx, CreateRx, ReturnRxBuffer); }
};

TEST_P(ModelCheckTest, PlantedFaultIsReported) {
    const Case& c = GetParam();
    Start();
    // The reset comes before Open, whose queue creation fills the extensions in g, and the bug is
    // set after it, so that opening runs without a fault.
    g = {};
    model::netadapter::Datapath& dp = Open(PlantedAdapter(), 32, 32);
    g.bug = c.bug;
    if (c.tx) {
        dp.Send({Udp4(60, 1), Udp4(60, 2)});
        dp.AdvanceTx();
        dp.AdvanceTx();
    } else {
        dp.PostRx(2);
        dp.AdvanceRx();
        dp.TakeReceived();
    }
    if (c.bug == Bug::NeverReturned) {
        // Closing while the bug is still set makes the cancel withhold the packets; clearing it
        // afterwards lets later calls return them.
        dp.Close();
        g.bug = Bug::None;
    }
    const auto v = TakeViolations();
    if (c.rule == nullptr) {
        EXPECT_EQ(v, std::vector<std::string>{});
        return;
    }
    ASSERT_FALSE(v.empty());
    EXPECT_NE(v[0].find(c.rule), std::string::npos) << v[0];
    // Destroys the data path here, ending the use of dp, so that its late reports are discarded
    // below and TearDown finds the list empty.
    paths_.clear();
    TakeViolations(); // what a broken ring leaves for the cleanup to find
}

INSTANTIATE_TEST_SUITE_P(
    Rings, ModelCheckTest,
    ::testing::Values(
        Case{"SoundRx", Bug::None, false, nullptr}, Case{"SoundTx", Bug::None, true, nullptr},
        Case{"EndMoved", Bug::EndMoved, true, "the driver moved EndIndex"},
        Case{"BeginPastEnd", Bug::BeginPastEnd, false, "ring index moved the wrong way"},
        Case{"NextBackwards", Bug::NextBackwards, true, "ring index moved the wrong way"},
        Case{"FragmentOutsideBuffer", Bug::FragmentOutsideBuffer, false, "a fragment outside its buffer"},
        Case{"LentTwice", Bug::LentTwice, false, "a receive buffer lent twice"},
        Case{"TxWithoutFragments", Bug::TxWithoutFragments, true, "fragments returned out of step"},
        Case{"TxPayloadChanged", Bug::TxPayloadChanged, true, "the driver changed a transmit payload"},
        Case{"NeverReturned", Bug::NeverReturned, true, "packets never returned after cancel"}));

} // namespace
} // namespace tarvex::test
