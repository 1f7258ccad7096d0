// The ccmni interfaces on the modelled machine: probed on the rig's PCIe function with the data path below
// them, transmit chains (the driver's wrappers) through the data path's queues into the modelled engine and
// received packets from it up to the OS's receive queues, the net IPC device they are registered with, and
// what the NetAdapter side gets back.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "SharedCode/ext_drv/ccci/eccci/ccmni.h"
#include "SharedCode/ext_drv/ccci/eccci/hif/ccci_hif_dpmaif.h"
#include "boot_fixture.h"
#include "library_access.h"
#include "ipc_net.h"
#include "pnp/rig.h"
#include "kernel/kernel_model.h"
#include "wdf/wdf_model.h"
#include "wpp/recorder.h"
#include "upper_edge.h"

namespace tarvex::test {
namespace {

// Checks how packets are classified, given headers, queued, dropped and counted on their way
// through a net_device, and how interfaces register and unregister, also when memory runs short.
// The fixture gives each test a probed instance; tests that need live traffic call Start first,
// which runs the data path and opens the receivers. A send goes from Packet through Chain and Xmit
// into ndo_start_xmit, and its outcome is read back as a Completion from the buffers the wrappers
// got back. Completions and received packets pile up over a test, so tests wait for a running
// total before they index or count them.
constexpr ULONG kTxTag = 0x78546D63; // "cmTx"

// What the NetAdapter transmit queue got back for one packet.
struct Completion {
    u8 queue;
    u8 flags;
    u32 header_index; // the ccmni header in front of the data, as sent
    u32 header_length;
    u32 ip_length;
};

// Copies the bytes because a header may start at an address not aligned for a u32. The value is in
// host byte order.
u32 ReadU32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// What came back of a packet the library handed back.
Completion CompletionOf(const sk_buff* p) {
    Completion c{p->tx_queue, p->flags, 0, 0, p->len};
    // A sent packet comes back with its header pulled; a dropped one never had it.
    if (p->data - p->head >= 16 && (p->flags & SKB_FLAG_HEADER_PULLED)) {
        // The pull only moved data forward by 16, so the header is still in memory just in front
        // of it: the index at -16, the length at -12.
        c.header_index = ReadU32(p->data - 16);
        c.header_length = ReadU32(p->data - 12);
    } else if (p->len >= 16 && ReadU32(p->data + 4) == p->len) {
        // Here the header is still part of the data, recognised by its second word being equal to
        // the whole length. A 100-byte IP packet has len 116 and a length word of 116, and
        // ip_length is brought back to 100.
        c.header_index = ReadU32(p->data);
        c.header_length = ReadU32(p->data + 4);
        c.ip_length = p->len - 16;
    }
    return c;
}

// An IPv4 TCP segment: 20-byte IP header, 20-byte TCP header with `flags`, then `payload` bytes.
std::vector<uint8_t> Tcp4(u8 flags, u32 payload = 0) {
    std::vector<uint8_t> p(40 + payload, 0);
    p[0] = 0x45;
    // The total length is big-endian and covers both headers: without payload it is 40, stored as
    // 00 28. Checksums stay zero.
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[9] = 6;
    // The data offset sits in the upper four bits and counts 32-bit words: 5 is a 20-byte header.
    p[20 + 12] = 5 << 4;
    p[20 + 13] = flags;
    return p;
}

// An IPv6 TCP segment, optionally behind an 8-byte hop-by-hop header.
std::vector<uint8_t> Tcp6(u8 flags, u32 payload = 0, bool hop_by_hop = false) {
    const u32 ext = hop_by_hop ? 8 : 0;
    std::vector<uint8_t> p(40 + ext + 20 + payload, 0);
    p[0] = 0x60;
    // IPv6 leaves its fixed 40-byte header out of the payload length but counts extension headers:
    // a bare ACK behind the hop-by-hop header gives 8 + 20 = 28.
    const u32 plen = ext + 20 + payload;
    p[4] = static_cast<uint8_t>(plen >> 8);
    p[5] = static_cast<uint8_t>(plen);
    // Next header 0 means hop-by-hop options; the extension header then names TCP in its own first
    // byte.
    p[6] = hop_by_hop ? 0 : 6;
    if (hop_by_hop)
        p[40] = 6; // next header TCP, length 0 (8 bytes)
    p[40 + ext + 12] = 5 << 4;
    p[40 + ext + 13] = flags;
    return p;
}

// The size is that of the whole packet, raised to at least 28 for the IP and UDP headers. The
// payload bytes follow their offset, so shifted or swapped data does not compare equal.
std::vector<uint8_t> Udp4(u32 size) {
    std::vector<uint8_t> p(size < 28 ? 28 : size, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[9] = 17;
    for (size_t i = 28; i < p.size(); i++)
        p[i] = static_cast<uint8_t>(i);
    return p;
}

constexpr u8 kAck = 0x10;

class CcmniTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Traces are counted in some tests, so those of an earlier test must not remain.
        model::wpp::Clear();
        rig_ = std::make_unique<model::pnp::Rig>();
        ASSERT_TRUE(NT_SUCCESS(rig_->Start()));
        tx_ = std::make_unique<TxWrappers>(kTxTag);
        // The rig's start may already have probed ccmni; a second init is made only when it has
        // not.
        if (!PcieOf(*rig_)->ccmni) {
            ASSERT_EQ(ccmni_init(0, PcieOf(*rig_)), 0);
        }
        inst_ = static_cast<ccmni_instance*>(PcieOf(*rig_)->ccmni);
        ASSERT_NE(inst_, nullptr);
    }

    // The order matters: removing ccmni hands back packets the data path still holds, so the
    // wrappers that receive them must outlive it, and the rig must outlive both. A test may have
    // removed ccmni itself, hence the check.
    void TearDown() override {
        rx_.reset();
        if (rig_ && PcieOf(*rig_)->ccmni)
            ccmni_uninit(0, PcieOf(*rig_));
        tx_.reset();
        if (rig_)
            rig_->Finish();
        rig_.reset();
        EXPECT_EQ(model::pnp::Leftovers(), "");
    }

    net_device* Dev(u32 i) { return inst_->interfaces[i]->dev; }
    dpmaif_hif_context* Data() { return inst_->dpmaif; }
    model::modem::Dpmaif& Engine() { return rig_->Modem().DataPath(); }

    // The data path started by the md state that starts it, and its receive side opened.
    void Start() {
        // This state starts the data path; the three calls after it let interrupts and the
        // hardware queues run. The receivers come last, one for each of sessions 0 and 1, which
        // match the two interfaces.
        ASSERT_EQ(ccmni_md_state_notify(CCCI_MD_STATE_WAIT_HS1, inst_), 0);
        dpmaif_enable_irq(Data());
        dpmaif_unmask_dlq_intr(Data());
        drv_dpmaif_start_queues(&Data()->hw);
        rx_ = std::make_unique<SessionReceivers>(rig_->Node().Device(), std::vector<ULONG>{0, 1});
    }

    // A packet as the driver's transmit queue builds it; `headroom` narrows the room in front of it.
    sk_buff* Packet(const std::vector<uint8_t>& ip, std::optional<u32> headroom = {}) {
        return tx_->Make(ip, headroom);
    }
    // Needs at least one packet, as front() of an empty vector is undefined. The last packet's
    // link is left as Make set it.
    static sk_buff* Chain(const std::vector<sk_buff*>& packets) {
        for (size_t i = 0; i + 1 < packets.size(); i++)
            packets[i]->chain_next = packets[i + 1];
        return packets.front();
    }
    // Sends through the interface's operations table, as a caller outside ccmni would. The context
    // is built here, so whatever the caller had in `out` is overwritten, not used.
    int Xmit(const std::vector<sk_buff*>& packets, u32 iface = 0, IPC_NET_TX_CONTEXT* out = nullptr) {
        IPC_NET_TX_CONTEXT tx = {1, 0, 0, 0, nullptr};
        net_device* dev = Dev(iface);
        const int r = dev->netdev_ops->ndo_start_xmit(Chain(packets), dev, &tx);
        if (out)
            *out = tx;
        return r;
    }
    // Rebuilds the list from everything handed back so far, in that order, so an index stays valid
    // as more packets complete.
    std::vector<Completion> Completed() {
        std::vector<Completion> out;
        for (const sk_buff* p : tx_->Done())
            out.push_back(CompletionOf(p));
        return out;
    }
    bool WaitCompleted(size_t n) { return tx_->WaitCompleted(n, kSecond); }
    std::vector<SessionReceivers::Packet> Indicated() { return rx_->Received(); }
    bool WaitIndicated(size_t n) { return rx_->Wait(n, kSecond); }

    std::unique_ptr<model::pnp::Rig> rig_;
    ccmni_instance* inst_ = nullptr;
    std::unique_ptr<TxWrappers> tx_;
    std::unique_ptr<SessionReceivers> rx_;
};

TEST_F(CcmniTest, ProbeRegistersCcmni0AndCcmni1WithOneNetDevice) {
    ASSERT_EQ(inst_->interface_count, 2u);
    EXPECT_EQ(inst_->capability, 15u);
    EXPECT_EQ(ccmni_get_capability(inst_), 15);
    EXPECT_EQ(ccmni_get_capability(nullptr), -22);
    EXPECT_EQ(inst_->interfaces[2], nullptr);
    IPC_ENTRY_DEVICE* net = IpcGetNetDevice();
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->type, 2);
    EXPECT_EQ(net->kind, 2);
    auto* table = static_cast<IPC_NET_LINK_TABLE*>(net->target);
    EXPECT_EQ(IpcNetCountAdapters(table), 2u);
    EXPECT_EQ(IpcNetCountSessions(table), 0u);
    EXPECT_EQ(table->default_adapter, Dev(0));
    for (u32 i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        net_device* dev = Dev(i);
        EXPECT_STREQ(dev->name, i == 0 ? "ccmni0" : "ccmni1");
        EXPECT_EQ(dev->mtu, 1500u);
        EXPECT_EQ(dev->ifindex, static_cast<s32>(i));
        EXPECT_EQ(dev->needed_headroom, 16u);
        EXPECT_EQ(dev->netdev_ops, &ccmni_netdev_ops);
        EXPECT_EQ(dev->ipc_device, net);
        ASSERT_NE(dev->link, nullptr);
        // 0xFF stands for no session: the adapters are registered, but the table counts no
        // sessions yet.
        EXPECT_EQ(static_cast<u8>(dev->link->session), 0xFFu);
        EXPECT_EQ(dev->link->adapter_index, i);
        EXPECT_EQ(table->adapters[i], dev->link);
        EXPECT_EQ(IpcNetGetType(dev), 2);
    }
    // Removes ccmni within the test; TearDown then finds the pointer null and does not remove it
    // twice.
    ccmni_uninit(0, PcieOf(*rig_));
    EXPECT_EQ(PcieOf(*rig_)->ccmni, nullptr);
    EXPECT_EQ(IpcGetNetDevice(), nullptr) << "the last adapter's removal takes the net device";
}

TEST_F(CcmniTest, OpenAndCloseCountUsage) {
    net_device* dev = Dev(1);
    EXPECT_EQ(ccmni_close(dev), 0) << "closing a closed interface changes nothing";
    // The count stops at 0 instead of going to -1, so the two opens below give exactly 2.
    EXPECT_EQ(inst_->interfaces[1]->usage, 0);
    EXPECT_EQ(ccmni_open(dev), 0);
    EXPECT_EQ(ccmni_open(dev), 0);
    EXPECT_EQ(inst_->interfaces[1]->usage, 2);
    EXPECT_EQ(ccmni_close(dev), 0);
    EXPECT_EQ(inst_->interfaces[1]->usage, 1);
}

TEST_F(CcmniTest, PureAcksGoToQueueOneEverythingElseToQueueZero) {
    Start();
    struct Case {
        const char* what;
        std::vector<uint8_t> ip;
        u8 queue;
    };
    // Queue 1 needs TCP with ACK set, none of SYN, FIN and RST, and no payload. For IPv4 the
    // payload follows from the lengths: 40 - 20 - 20 = 0 is a pure ACK, 41 leaves one byte and
    // goes to queue 0.
    std::vector<Case> cases = {
        {"IPv4 ACK", Tcp4(kAck), 1},
        {"IPv4 ACK+SYN", Tcp4(kAck | 0x02), 0},
        {"IPv4 ACK+FIN", Tcp4(kAck | 0x01), 0},
        {"IPv4 ACK+RST", Tcp4(kAck | 0x04), 0},
        {"IPv4 ACK with one payload byte", Tcp4(kAck, 1), 0},
        {"IPv6 ACK", Tcp6(kAck), 1},
        {"IPv6 ACK behind a hop-by-hop header", Tcp6(kAck, 0, true), 1},
        {"IPv6 ACK with payload", Tcp6(kAck, 10), 0},
        {"IPv4 UDP", Udp4(40), 0},
        {"version 5", {0x50, 0, 0, 40}, 0},
    };
    // Malformed headers are read only within the packet and are never pure ACKs.
    std::vector<uint8_t> ihl_past_end = Tcp4(kAck);
    ihl_past_end[0] = 0x4F; // 60-byte IP header in a 40-byte packet
    cases.push_back({"IPv4 header length past the packet", ihl_past_end, 0});
    std::vector<uint8_t> total_too_long = Tcp4(kAck);
    total_too_long[2] = 0x05; // total length 1320
    cases.push_back({"IPv4 total length past the packet", total_too_long, 0});
    std::vector<uint8_t> short_v4 = Tcp4(kAck);
    // The protocol byte at offset 9 still says TCP, so only a check of the length keeps this from
    // being read as one.
    short_v4.resize(12);
    cases.push_back({"IPv4 shorter than its header", short_v4, 0});
    std::vector<uint8_t> short_v6 = Tcp6(kAck);
    short_v6.resize(30);
    cases.push_back({"IPv6 shorter than its header", short_v6, 0});
    std::vector<uint8_t> cut_tcp = Tcp4(kAck);
    cut_tcp.resize(30);
    // The total length is made to agree with the 30 bytes, so that check passes and the TCP header
    // alone is short: 10 bytes are left of it, and its flags at offset 33 lie outside the packet.
    cut_tcp[3] = 30;
    cases.push_back({"IPv4 TCP header cut short", cut_tcp, 0});

    // Each packet is sent and waited for before the next, which makes completion i belong to case
    // i although the two queues are served independently.
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_EQ(Xmit({Packet(cases[i].ip)}), 0);
        ASSERT_TRUE(WaitCompleted(i + 1));
        const Completion c = Completed()[i];
        EXPECT_EQ(c.queue, cases[i].queue);
        // The flag and the queue must agree, as both express the same classification.
        EXPECT_EQ(c.flags & SKB_FLAG_PURE_ACK, cases[i].queue == 1 ? SKB_FLAG_PURE_ACK : 0);
    }
}

TEST_F(CcmniTest, ThreeNormalPacketsAndAnAckAreTwoRunsWithTheirHeaders) {
    Start();
    Engine().Capture(true);
    const std::vector<std::vector<uint8_t>> ips = {Udp4(100), Udp4(200), Udp4(300), Tcp4(kAck)};
    std::vector<sk_buff*> chain;
    for (const auto& ip : ips)
        chain.push_back(Packet(ip));
    // Only the differences are compared, so the test does not depend on where the write indexes
    // stand.
    const u32 wr0 = Data()->txq[0].wr_idx;
    const u32 wr1 = Data()->txq[1].wr_idx;
    // Interface 1 rather than 0, so that a channel or header index left at zero would show.
    ASSERT_EQ(Xmit(chain, 1), 0);
    ASSERT_TRUE(WaitCompleted(4));
    // Two descriptors per packet: three on queue 0, one on queue 1.
    EXPECT_EQ(Data()->txq[0].wr_idx - wr0, 6u);
    EXPECT_EQ(Data()->txq[1].wr_idx - wr1, 2u);
    const auto sent = Engine().Captured();
    ASSERT_EQ(sent.size(), 4u);
    // The engine serves its queues in an order of its own; each queue keeps the chain's order.
    std::vector<std::vector<uint8_t>> normal;
    std::vector<std::vector<uint8_t>> acks;
    for (const auto& p : sent) {
        EXPECT_EQ(p.channel, 1u) << "the interface index is the channel";
        (p.bytes == ips[3] ? acks : normal).push_back(p.bytes);
    }
    EXPECT_EQ(normal, std::vector<std::vector<uint8_t>>(ips.begin(), ips.begin() + 3));
    EXPECT_EQ(acks.size(), 1u);
    const auto done = Completed();
    for (const Completion& c : done) {
        EXPECT_EQ(c.header_index, 1u);
        // The header's length includes the header itself: 116 for the 100-byte packet.
        EXPECT_EQ(c.header_length, c.ip_length + 16);
    }
    EXPECT_EQ(Dev(1)->stats.tx_packets, 4u);
    // The statistics count IP bytes only, 640 here, without the 64 bytes of four headers.
    EXPECT_EQ(Dev(1)->stats.tx_bytes, 100u + 200 + 300 + 40);
    EXPECT_EQ(Dev(1)->stats.tx_dropped, 0u);
}

TEST_F(CcmniTest, ABadPacketIsDroppedAloneAndTheOthersAreSent) {
    Start();
    Engine().Capture(true);
    struct Case {
        const char* what;
        std::vector<std::pair<u32, u32>> packets; // size, headroom (0: as the driver leaves it)
        int result;
        size_t sent;
    };
    // An interface needs 16 bytes of headroom and has an MTU of 1500, so headrooms of 4 and 8 and
    // a size of 1501 are refused, while 1500 passes. The call returns 0 as soon as one packet of
    // the chain is accepted and -2 when none is.
    const std::vector<Case> cases = {
        {"over-long first packet", {{1501, 0}, {100, 0}, {100, 0}}, 0, 2},
        {"over-long packet in the middle", {{100, 0}, {1501, 0}, {100, 0}}, 0, 2},
        {"too little headroom in the middle", {{100, 0}, {100, 8}, {100, 0}}, 0, 2},
        {"a lone over-long packet", {{1501, 0}}, -2, 0},
        {"every packet bad", {{1501, 0}, {100, 4}}, -2, 0},
        {"exactly the MTU", {{1500, 0}}, 0, 1},
    };
    // These totals run over all cases, because the completions, the captures and the interface's
    // statistics are not reset in between. After the first two cases they are 6 completed, 4
    // captured and 2 dropped.
    size_t completed = 0;
    size_t captured = 0;
    u64 dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<sk_buff*> chain;
        for (auto [size, headroom] : c.packets)
            chain.push_back(Packet(Udp4(size), headroom ? std::optional<u32>(headroom) : std::nullopt));
        // A new context for each case: its drop count covers one call, unlike tx_dropped in the
        // statistics.
        IPC_NET_TX_CONTEXT tx{};
        EXPECT_EQ(Xmit(chain, 0, &tx), c.result);
        const size_t bad = c.packets.size() - c.sent;
        EXPECT_EQ(tx.dropped, static_cast<s32>(bad));
        completed += c.packets.size();
        captured += c.sent;
        dropped += bad;
        ASSERT_TRUE(WaitCompleted(completed)) << "every packet comes back, sent or not";
        // A wait for the completions alone would not show that the engine has recorded the
        // packets. The exact size is compared afterwards to catch a bad packet sent by mistake.
        ASSERT_TRUE(Engine().WaitUl(captured, model::Now() + kSecond));
        EXPECT_EQ(Engine().Captured().size(), captured);
        EXPECT_EQ(Dev(0)->stats.tx_dropped, dropped);
    }
}

TEST_F(CcmniTest, ARunTheDataPathRefusesGoesBackAndTheNextRunIsStillSent) {
    // Not started: the data path holds the runs it takes, up to its limit of 3072 on a queue.
    for (int i = 0; i < 3071; i++)
        ASSERT_EQ(Xmit({Packet(Udp4(40))}), 0) << i;
    // The 3071 sends above leave queue 0 one short of its limit. The chain splits into three runs,
    // 40 and 41, the ACK, then 42 and 43; the first still fits and fills the queue.
    IPC_NET_TX_CONTEXT tx{};
    // Queue 0 takes the first run, queue 1 the ACK, queue 0 is then full and refuses the last run.
    ASSERT_EQ(
        Xmit({Packet(Udp4(40)), Packet(Udp4(41)), Packet(Tcp4(kAck)), Packet(Udp4(42)), Packet(Udp4(43))}, 0,
             &tx),
        0);
    // Counts packets, not runs. The call itself still gives 0, since the other runs were taken.
    EXPECT_EQ(tx.dropped, 2);
    // No wait is needed: a refused run is handed back before the transmit call returns.
    const auto done = Completed();
    ASSERT_EQ(done.size(), 2u) << "only the refused run came back";
    EXPECT_EQ(done[0].ip_length, 42u);
    EXPECT_EQ(done[1].ip_length, 43u);
    EXPECT_EQ(Dev(0)->stats.tx_dropped, 2u);
    // Packets count as sent once the data path takes them, even though it has not been started:
    // 3071 plus 40, 41 and the ACK.
    EXPECT_EQ(Dev(0)->stats.tx_packets, 3071u + 3);
    // Removal completes what the data path held.
    ccmni_uninit(0, PcieOf(*rig_));
    // The 3074 packets held plus the 2 refused earlier make 3076; none may be lost or completed
    // twice.
    EXPECT_EQ(Completed().size(), 3071u + 5);
}

TEST_F(CcmniTest, ReceivedPacketsAreStampedAndIndicatedOnlyWhileOpen) {
    Start();
    ASSERT_EQ(ccmni_open(Dev(1)), 0);
    std::vector<uint8_t> v6 = Tcp6(kAck, 20);
    std::vector<uint8_t> v5 = Udp4(60);
    // Only the version nibble changes, to 5; the rest stays an ordinary 60-byte packet.
    v5[0] = 0x55;
    // Delivered one at a time, each waited for, so that the order in Indicated is certain.
    Engine().Deliver({1, Udp4(80)});
    ASSERT_TRUE(WaitIndicated(1));
    Engine().Deliver({1, v6});
    ASSERT_TRUE(WaitIndicated(2));
    Engine().Deliver({1, v5});
    ASSERT_TRUE(WaitIndicated(3));
    const auto rx = Indicated();
    // EtherTypes are in network byte order, so 0x0800 for IPv4 and 0x86DD for IPv6 read swapped on
    // a little-endian host.
    EXPECT_EQ(rx[0].protocol, 0x0008);
    EXPECT_EQ(rx[1].protocol, 0xDD86);
    EXPECT_EQ(rx[2].protocol, 0) << "an unknown version keeps its protocol";
    for (const auto& r : rx)
        EXPECT_EQ(r.session, 1u);
    EXPECT_EQ(rx[1].bytes, v6);
    EXPECT_EQ(Dev(1)->stats.rx_packets, 3u);
    // 80 + 80 + 60 = 220 bytes; the IPv6 packet is 40 + 20 + 20.
    EXPECT_EQ(Dev(1)->stats.rx_bytes, 80u + v6.size() + v5.size());

    // ccmni0 was never opened; channels 7 and 200 have no interface.
    for (unsigned channel : {0u, 7u, 200u})
        for (int i = 0; i < 40; i++)
            Engine().Deliver({channel, Udp4(100)});
    // Waits until the engine has delivered the 3 earlier packets and 3 channels times 40, as
    // nothing reaches the receivers that could be waited for.
    ASSERT_TRUE(Engine().WaitDl(3 + 120, model::Now() + kSecond));
    // One more packet on the open interface shows that the 120 discarded ones did not stall
    // reception. The sleep after it gives a wrongly indicated packet time to appear.
    Engine().Deliver({1, Udp4(90)});
    ASSERT_TRUE(WaitIndicated(4));
    model::SleepFor(10 * kMs);
    EXPECT_EQ(Indicated().size(), 4u);
    EXPECT_EQ(Dev(0)->stats.rx_packets, 0u);
}

TEST_F(CcmniTest, MdStatesReachTheDataPathThroughTheStateMachine) {
    // Without an instance the notification is refused; the calls after it go through the state
    // machine and must find the instance by themselves.
    EXPECT_EQ(ccmni_md_state_notify(CCCI_MD_STATE_WAIT_HS1, nullptr), -1);
    EXPECT_EQ(ccci_fsm_notifier_call(0, CCCI_MD_STATE_WAIT_HS1), 0);
    EXPECT_EQ(inst_->md_state, CCCI_MD_STATE_WAIT_HS1);
    EXPECT_EQ(Data()->state, DPMAIF_STATE_STARTED);
    EXPECT_EQ(ccci_fsm_notifier_call(0, CCCI_MD_STATE_READY), 0);
    EXPECT_EQ(inst_->md_state, CCCI_MD_STATE_READY);
    EXPECT_EQ(Data()->state, DPMAIF_STATE_STARTED) << "READY is not forwarded";
    EXPECT_EQ(ccci_fsm_notifier_call(0, CCCI_MD_STATE_EXCEPTION), 0);
    // An exception is forwarded like WAIT_HS1, but stops the data path.
    EXPECT_EQ(Data()->state, DPMAIF_STATE_STOPPED);
}

// Sums one tag only, because the running rig holds pool memory of its own and the overall total is
// not zero.
size_t OutstandingOf(ULONG tag) {
    size_t bytes = 0;
    for (const auto& u : model::PoolOutstanding())
        if (u.tag == tag)
            bytes += u.bytes;
    return bytes;
}

TEST_F(CcmniTest, InitUnderLowMemoryLeavesNothingBehindOrWorks) {
    // Removes the instance the fixture made, so that init can be run again from nothing in each
    // round.
    ccmni_uninit(0, PcieOf(*rig_));
    const ULONG tags[] = {CCMNI_POOL_TAG, IPC_NET_TABLE_TAG, IPC_NET_LINK_TAG, IPC_NET_DEVICE_TAG + 2,
                          DPMAIF_POOL_TAG};
    bool worked = false;
    // Fails the first allocation, then the second, and so on until an init succeeds. The limit of
    // 120 keeps the loop finite; if no round succeeds by then, the last check fails.
    for (unsigned n = 1; n <= 120 && !worked; n++) {
        SCOPED_TRACE(n);
        // Taken anew in each round, because earlier rounds may have left objects that stay until
        // the device goes.
        const size_t objects = model::wdf::LiveObjects();
        model::PoolFailNth(n);
        const int r = ccmni_init(0, PcieOf(*rig_));
        // Cleared before anything else, so a fault that has not fired yet cannot hit the removal
        // or the checks.
        model::PoolClearFaults();
        if (r == 0) {
            worked = true;
            ccmni_uninit(0, PcieOf(*rig_));
        } else {
            EXPECT_LT(r, 0);
            EXPECT_EQ(PcieOf(*rig_)->ccmni, nullptr);
            EXPECT_EQ(IpcGetNetDevice(), nullptr);
        }
        for (ULONG tag : tags)
            EXPECT_EQ(OutstandingOf(tag), 0u) << std::hex << tag;
        // The data path's probe and removal leave objects parented to the device until it goes; ccmni's own
        // failures leave none.
        if (r != 0 && model::wpp::CountMatching("data path probe gave") == 0) {
            EXPECT_EQ(model::wdf::LiveObjects(), objects) << r;
        }
        // The trace search above must see only its own round; an old data path failure would
        // otherwise switch off the object check in later rounds.
        model::wpp::Clear();
    }
    EXPECT_TRUE(worked);
}

TEST_F(CcmniTest, TheNetDeviceRefusesAnIndexWithoutAdapterSlot) {
    // A net_device made by hand, outside ccmni, so registration can be tried with any index.
    net_device* dev = alloc_netdev(CCMNI_PRIV_SIZE, "spare", 0, nullptr, kTxTag);
    ASSERT_NE(dev, nullptr);
    dev->ifindex = 21;
    EXPECT_EQ(IpcNetAdd(dev), -12);
    EXPECT_EQ(dev->ipc_device, nullptr);
    // The index is now valid but its slot is occupied; the existing adapter must stay, which the
    // count of 2 confirms.
    dev->ifindex = 1; // taken by ccmni1
    EXPECT_NE(IpcNetAdd(dev), 0);
    EXPECT_EQ(IpcNetCountAdapters(static_cast<IPC_NET_LINK_TABLE*>(IpcGetNetDevice()->target)), 2u);
    IpcNetRemove(dev); // not registered: only traced
    // The allocation starts alloc_distance bytes before the net_device, so that address must be
    // freed, and under the tag it was allocated with.
    kfree(reinterpret_cast<u8*>(dev) - dev->alloc_distance, kTxTag);
}

TEST_F(CcmniTest, RemovingTheDefaultAdapterLeavesALiveOne) {
    IPC_ENTRY_DEVICE* net = IpcGetNetDevice();
    auto* table = static_cast<IPC_NET_LINK_TABLE*>(net->target);
    // Unregisters behind ccmni's back: the interfaces still exist, so TearDown's ccmni_uninit
    // meets ones that are already unregistered.
    IpcNetRemove(Dev(0));
    EXPECT_EQ(Dev(0)->ipc_device, nullptr);
    EXPECT_EQ(Dev(0)->link, nullptr);
    EXPECT_EQ(table->adapters[0], nullptr);
    EXPECT_EQ(table->default_adapter, Dev(1)) << "sessions without a link still reach an interface";
    EXPECT_EQ(IpcGetNetDevice(), net);
    // The last adapter takes the net device with it, so neither `net` nor `table` is read after
    // this.
    IpcNetRemove(Dev(1));
    EXPECT_EQ(IpcGetNetDevice(), nullptr);
}

TEST_F(CcmniTest, CompletingAChainCountsItAndHandsItAllBack) {
    // A null chain is a valid empty one. The data path is not started here, so the three
    // completions come from the call itself and need no wait.
    EXPECT_EQ(IpcNetCompleteSkbChain(nullptr), 0u);
    EXPECT_EQ(IpcNetCompleteSkbChain(Chain({Packet(Udp4(40)), Packet(Udp4(41)), Packet(Udp4(42))})), 3u);
    EXPECT_EQ(Completed().size(), 3u);
}

} // namespace
} // namespace tarvex::test
