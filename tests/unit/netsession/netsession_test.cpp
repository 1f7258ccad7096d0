// MBIM data-session binding on the net IPC device of the rig's ccmni interfaces: the CONNECT responses and
// indications the modem returns and the host's deactivate requests, as libmbim builds them, bind and unbind
// sessions; packets go out by session; every message is read only within its bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/ccmni.h"
#include "SharedCode/ext_drv/ccci/eccci/hif/ccci_hif_dpmaif.h"
#include "boot_fixture.h"
#include "library_access.h"
#include "schedules.h"
#include "ipc_net.h"
#include "modem/mbim_messages.h"
#include "pnp/rig.h"
#include "upper_edge.h"
#include "wpp/recorder.h"

namespace tarvex::test {
namespace {

namespace mb = model::mbim;

constexpr ULONG kTxTag = 0x78546D63;

// A 60-byte IPv4 UDP datagram.
std::vector<uint8_t> Datagram() {
    std::vector<uint8_t> ip(60, 0);
    ip[0] = 0x45;
    ip[3] = 60;
    ip[9] = 17;
    return ip;
}

class NetSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        model::wpp::Clear();
        rig_ = std::make_unique<model::pnp::Rig>();
        ASSERT_TRUE(NT_SUCCESS(rig_->Start()));
        tx_ = std::make_unique<TxWrappers>(kTxTag);
        if (!PcieOf(*rig_)->ccmni) {
            ASSERT_EQ(ccmni_init(0, PcieOf(*rig_)), 0);
        }
        inst_ = static_cast<ccmni_instance*>(PcieOf(*rig_)->ccmni);
        net_ = IpcGetNetDevice();
        ASSERT_NE(net_, nullptr);
        table_ = static_cast<IPC_NET_LINK_TABLE*>(net_->target);
        binding_ = {net_, nullptr, STATUS_UNSUCCESSFUL, nullptr, 0, 0};
    }
    void TearDown() override {
        if (rig_ && PcieOf(*rig_)->ccmni)
            ccmni_uninit(0, PcieOf(*rig_));
        tx_.reset();
        if (rig_)
            rig_->Finish();
        rig_.reset();
        EXPECT_EQ(model::pnp::Leftovers(), "");
    }

    // What the MBB side does with the net IPC device on the modem's ready event.
    void BindNetDevice() { InterlockedExchange(&net_->state, IPC_DEVICE_BOUND); }

    // The modem's message as the receive callback hands it over: in MbbCx's 2048-byte buffer.
    int Response(mb::Bytes& message) {
        buffer_.assign(2048, 0xCC);
        std::memcpy(buffer_.data(), message.data(), message.size());
        binding_.data = buffer_.data();
        binding_.buffer_size = static_cast<ULONG>(buffer_.size());
        binding_.length = static_cast<ULONG>(message.size());
        const int r = IpcLookupMbimResponse(&binding_);
        std::memcpy(message.data(), buffer_.data(), message.size());
        return r;
    }
    int Request(mb::Bytes& message) {
        binding_.data = message.data();
        binding_.buffer_size = binding_.length = static_cast<ULONG>(message.size());
        return IpcLookupMbimRequest(&binding_);
    }
    net_device* Dev(u32 i) { return inst_->interfaces[i]->dev; }
    // A packet as the driver's transmit queue builds it, and how many the library handed back.
    sk_buff* Packet() { return tx_->Make(Datagram()); }
    int Completed() const { return static_cast<int>(tx_->Completed()); }
    s8 SessionOf(u32 i) { return Dev(i)->link->session; }

    std::unique_ptr<model::pnp::Rig> rig_;
    ccmni_instance* inst_ = nullptr;
    IPC_ENTRY_DEVICE* net_ = nullptr;
    IPC_NET_LINK_TABLE* table_ = nullptr;
    WWAN_PORT_BINDING binding_{};
    std::vector<uint8_t> buffer_;
    std::unique_ptr<TxWrappers> tx_;
};

TEST_F(NetSessionTest, ConnectResponsesBindSessionsThatHaveAnAdapter) {
    BindNetDevice();
    mb::Bytes open = mb::OpenDone(1);
    Response(open);
    EXPECT_EQ(IpcGetIpcContext()->MbimOpen, 1);
    EXPECT_EQ(IpcGetIpcContext()->MbimOpened, 1);

    // Session 0 activated: bound to ccmni0, opened, Status left at 0.
    mb::Bytes done = mb::ConnectDone(2, 0, 0, mb::kActivated);
    EXPECT_EQ(Response(done), 0);
    EXPECT_EQ(mb::Invalid(done), std::nullopt);
    EXPECT_EQ(mb::Word(done, 40), 0u);
    EXPECT_EQ(table_->sessions[0], Dev(0)->link);
    EXPECT_EQ(SessionOf(0), 0);
    EXPECT_EQ(net_->state, IPC_DEVICE_OPEN);
    EXPECT_EQ(inst_->interfaces[0]->usage, 1);

    // Session 3 has no adapter: the host is told the context is not activated, nothing is bound.
    mb::Bytes three = mb::ConnectDone(3, 3, 0, mb::kActivated);
    Response(three);
    EXPECT_EQ(mb::Word(three, 40), mb::kStatusContextNotActivated);
    EXPECT_EQ(mb::Invalid(three), std::nullopt) << "a rewritten response still parses";
    EXPECT_EQ(IpcNetCountSessions(table_), 1u);

    // A second activation of session 0 changes nothing and keeps its Status.
    mb::Bytes again = mb::ConnectDone(4, 0, 0, mb::kActivated);
    Response(again);
    EXPECT_EQ(mb::Word(again, 40), 0u);
    EXPECT_EQ(inst_->interfaces[0]->usage, 1);

    // A failed or not-activated CONNECT binds nothing.
    for (auto [status, state] : {std::pair{2u, mb::kActivated}, std::pair{0u, mb::kDeactivated}}) {
        mb::Bytes other = mb::ConnectDone(5, 1, status, state);
        Response(other);
        EXPECT_EQ(mb::Word(other, 40), status);
        EXPECT_LT(SessionOf(1), 0);
    }

    // An indication's SessionId is cut to its low 16 bits in the message and handled as that session.
    mb::Bytes ind = mb::ConnectIndication(0x00010001, mb::kActivated);
    Response(ind);
    EXPECT_EQ(mb::Word(ind, 44), 1u);
    EXPECT_EQ(table_->sessions[1], Dev(1)->link);
    EXPECT_EQ(IpcNetCountSessions(table_), 2u);

    // Deactivated by indication: unbound and closed.
    mb::Bytes down = mb::ConnectIndication(1, mb::kDeactivated);
    Response(down);
    EXPECT_EQ(table_->sessions[1], nullptr);
    EXPECT_LT(SessionOf(1), 0);
    EXPECT_EQ(inst_->interfaces[1]->usage, 0);
}

TEST_F(NetSessionTest, ABoundSessionReceivesAndSendsOnItsOwnChannel) {
    BindNetDevice();
    ASSERT_EQ(ccmni_md_state_notify(CCCI_MD_STATE_WAIT_HS1, inst_), 0);
    dpmaif_hif_context* dp = inst_->dpmaif;
    dpmaif_enable_irq(dp);
    dpmaif_unmask_dlq_intr(dp);
    drv_dpmaif_start_queues(&dp->hw);
    SessionReceivers os(rig_->Node().Device(), {0});
    auto& engine = rig_->Modem().DataPath();
    engine.Capture(true);
    std::vector<uint8_t> udp(80, 0);
    udp[0] = 0x45;
    udp[3] = 80;
    udp[9] = 17;
    for (size_t i = 28; i < udp.size(); i++)
        udp[i] = static_cast<uint8_t>(i);

    mb::Bytes done = mb::ConnectDone(2, 0, 0, mb::kActivated);
    Response(done);
    engine.Deliver({0, udp});
    ASSERT_TRUE(os.Wait(1, kSecond));
    EXPECT_EQ(os.Received()[0].bytes, udp);
    EXPECT_EQ(Dev(0)->stats.rx_packets, 1u);

    EXPECT_EQ(IpcNetPostWrite(Packet(), &binding_, 0, 1), STATUS_SUCCESS);
    ASSERT_TRUE(engine.WaitUl(1, model::Now() + kSecond));
    EXPECT_EQ(engine.Captured().at(0).channel, 0u);

    // Session 1 is not bound: its packets must not leave on session 0's channel.
    EXPECT_EQ(IpcNetPostWrite(Packet(), &binding_, 1, 1), STATUS_UNSUCCESSFUL);
    ASSERT_TRUE(Eventually([&] { return Completed() == 2; }, kSecond));
    EXPECT_EQ(engine.Captured().size(), 1u);

    // Deactivated: the interface is closed again and receives nothing.
    mb::Bytes down = mb::ConnectIndication(0, mb::kDeactivated);
    Response(down);
    engine.Deliver({0, udp});
    ASSERT_TRUE(engine.WaitDl(2, model::Now() + kSecond));
    model::SleepFor(10 * kMs);
    EXPECT_EQ(os.Count(), 1u);
    EXPECT_EQ(Dev(0)->stats.rx_packets, 1u);
}

TEST_F(NetSessionTest, TransmitForSessionsThatAreNotBoundIsCompletedNotSent) {
    BindNetDevice();
    mb::Bytes done = mb::ConnectDone(2, 0, 0, mb::kActivated);
    Response(done);
    // The data path is not started: it holds what it takes, so only refused chains come back.
    EXPECT_EQ(IpcNetPostWrite(Packet(), &binding_, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(Completed(), 0);
    for (u32 session : {5u, 1u, 41u, 42u, 1000u}) {
        SCOPED_TRACE(session);
        const int before = Completed();
        sk_buff* chain = Packet();
        chain->chain_next = Packet();
        EXPECT_EQ(IpcNetPostWrite(chain, &binding_, session, 1), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Completed(), before + 2) << "the whole chain comes back";
    }
    EXPECT_EQ(Dev(0)->stats.tx_packets, 1u);
    EXPECT_EQ(Dev(1)->stats.tx_packets, 0u);
}

TEST_F(NetSessionTest, DeactivateRequestAndCloseDoneUnbind) {
    BindNetDevice();
    mb::Bytes open = mb::OpenDone(1);
    Response(open);
    for (u32 s : {0u, 1u}) {
        mb::Bytes done = mb::ConnectDone(2 + s, s, 0, mb::kActivated);
        Response(done);
    }
    ASSERT_EQ(IpcNetCountSessions(table_), 2u);

    // The host's deactivate unbinds before the modem answers; an activate request changes nothing.
    mb::Bytes activate = mb::ConnectSet(10, 0, true);
    EXPECT_EQ(Request(activate), 0);
    EXPECT_EQ(table_->sessions[0], Dev(0)->link);
    mb::Bytes deactivate = mb::ConnectSet(11, 0, false);
    EXPECT_EQ(Request(deactivate), 0);
    EXPECT_EQ(table_->sessions[0], nullptr);
    EXPECT_LT(SessionOf(0), 0);
    EXPECT_EQ(IpcNetPostWrite(Packet(), &binding_, 0, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(net_->state, IPC_DEVICE_OPEN) << "session 1 still holds the device open";

    mb::Bytes close = mb::CloseDone(12);
    Response(close);
    EXPECT_EQ(IpcGetIpcContext()->MbimOpen, 0);
    EXPECT_EQ(IpcNetCountSessions(table_), 0u);
    EXPECT_LT(SessionOf(1), 0);
    EXPECT_EQ(net_->state, IPC_DEVICE_BOUND);
    EXPECT_EQ(inst_->interfaces[0]->usage, 0);
    EXPECT_EQ(inst_->interfaces[1]->usage, 0);
}

TEST_F(NetSessionTest, AnActivationThatCannotOpenLeavesNothingBound) {
    // The ready event has not bound the net device yet: opening the adapter fails.
    mb::Bytes done = mb::ConnectDone(2, 0, 0, mb::kActivated);
    Response(done);
    EXPECT_EQ(mb::Word(done, 40), mb::kStatusContextNotActivated);
    EXPECT_EQ(table_->sessions[0], nullptr);
    EXPECT_LT(SessionOf(0), 0);
    EXPECT_EQ(IpcNetPostWrite(Packet(), &binding_, 0, 1), STATUS_UNSUCCESSFUL);

    // Once bound, the same activation succeeds: nothing was left behind to refuse it.
    BindNetDevice();
    mb::Bytes retry = mb::ConnectDone(3, 0, 0, mb::kActivated);
    Response(retry);
    EXPECT_EQ(mb::Word(retry, 40), 0u);
    EXPECT_EQ(table_->sessions[0], Dev(0)->link);
}

TEST_F(NetSessionTest, MessagesAreReadOnlyWithinTheirBytes) {
    BindNetDevice();
    const mb::Bytes good = mb::ConnectDone(2, 0, 0, mb::kActivated);
    struct Case {
        const char* what;
        mb::Bytes message;
        size_t held; // bytes handed over, in an allocation of exactly that size
    };
    mb::Bytes no_info = good;
    mb::SetWord(no_info, 44, 4); // declares only SessionId
    mb::Bytes short_length = good;
    mb::SetWord(short_length, 4, 52);
    mb::Bytes fragment = good;
    mb::SetWord(fragment, 12, 2);
    mb::SetWord(fragment, 16, 1); // a continuation: offset 20 on is payload
    const mb::Bytes ind = mb::ConnectIndication(0, mb::kActivated);
    const std::vector<Case> cases = {
        {"header only", good, 12},
        {"cut before Status", good, 42},
        {"cut before ActivationState", good, 54},
        {"information length too short", no_info, no_info.size()},
        {"MessageLength shorter than the bytes", short_length, short_length.size()},
        {"continuation fragment", fragment, fragment.size()},
        {"indication cut before ActivationState", ind, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> exact(c.message.begin(), c.message.begin() + c.held);
        const std::vector<uint8_t> before = exact;
        WWAN_PORT_BINDING b{net_,
                            nullptr,
                            STATUS_UNSUCCESSFUL,
                            exact.data(),
                            static_cast<ULONG>(exact.size()),
                            static_cast<ULONG>(exact.size())};
        EXPECT_EQ(IpcLookupMbimResponse(&b), 0);
        EXPECT_EQ(exact, before) << "nothing written";
        EXPECT_EQ(IpcNetCountSessions(table_), 0u);
    }
    // A host request cut short, and one without data.
    mb::Bytes deactivate = mb::ConnectSet(3, 0, false);
    std::vector<uint8_t> cut(deactivate.begin(), deactivate.begin() + 50);
    WWAN_PORT_BINDING b{net_, nullptr, STATUS_UNSUCCESSFUL, cut.data(), 50, 50};
    EXPECT_EQ(IpcLookupMbimRequest(&b), 0);
    WWAN_PORT_BINDING empty{net_, nullptr, STATUS_UNSUCCESSFUL, nullptr, 0, 0};
    EXPECT_EQ(IpcLookupMbimRequest(&empty), 0);
    EXPECT_EQ(IpcLookupMbimResponse(&empty), 0);
}

TEST_F(NetSessionTest, LookupsAndTransmitOnSeveralThreadsKeepTheTableWhole) {
    BindNetDevice();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    model::Thread tx;
    tx.Start("tx", [&] {
        while (!stop) {
            sk_buff* skb = Packet();
            if (IpcNetPostWrite(skb, &binding_, 0, 1) == STATUS_SUCCESS)
                sent++;
            model::SleepFor(100 * 10);
        }
    });
    // The command path and the receive callback each with their own message.
    model::Thread host;
    host.Start("host", [&] {
        for (int i = 0; i < 200; i++) {
            mb::Bytes m = mb::ConnectSet(100 + i, 0, false);
            WWAN_PORT_BINDING b{
                net_, nullptr, 0, m.data(), static_cast<ULONG>(m.size()), static_cast<ULONG>(m.size())};
            IpcLookupMbimRequest(&b);
            model::SleepFor(150 * 10);
        }
    });
    for (int i = 0; i < 200; i++) {
        mb::Bytes m = mb::ConnectIndication(0, i % 2 ? mb::kDeactivated : mb::kActivated);
        WWAN_PORT_BINDING b{
            net_, nullptr, 0, m.data(), static_cast<ULONG>(m.size()), static_cast<ULONG>(m.size())};
        IpcLookupMbimResponse(&b);
        model::SleepFor(100 * 10);
    }
    host.Join();
    stop = true;
    tx.Join();
    // Whatever interleaving, a session is bound exactly when its link says so, and the usage matches.
    const bool bound = table_->sessions[0] != nullptr;
    EXPECT_EQ(bound, SessionOf(0) == 0);
    EXPECT_EQ(inst_->interfaces[0]->usage, bound ? 1 : 0);
    EXPECT_EQ(net_->state, bound ? IPC_DEVICE_OPEN : IPC_DEVICE_BOUND);
    EXPECT_GT(sent, 0);
}

// The interfaces go (the modem is removed) while a transmit for a bound session is on its way into ccmni0:
// the transmit comes once the data path is gone, as the interfaces are taken out. The net device is freed
// only after the transmit has left it, and every packet comes back. Only under a controlled schedule (see
// below): running free, the transmit may start after the net IPC device it names went with the last
// interface.
TEST_F(NetSessionTest, InterfacesRemovedDuringATransmitAreFreedAfterItLeaves) {
    if (!model::Controlled())
        GTEST_SKIP() << "run under the schedules below";
    BindNetDevice();
    mb::Bytes done = mb::ConnectDone(2, 0, 0, mb::kActivated);
    Response(done);
    constexpr int kPackets = 64; // a burst the transmit is still in when ccmni0 goes
    sk_buff* chain = nullptr;
    for (int i = 0; i < kPackets; i++) {
        sk_buff* skb = Packet();
        skb->chain_next = chain;
        chain = skb;
    }
    model::Thread tx;
    tx.Start("tx", [&] {
        ASSERT_TRUE(model::wpp::WaitFor("dpmaif_hif_remove: removed", model::Now() + kSecond));
        IpcNetPostWrite(chain, &binding_, 0, 1);
    });
    ccmni_uninit(0, PcieOf(*rig_));
    tx.Join();
    EXPECT_EQ(PcieOf(*rig_)->ccmni, nullptr);
    EXPECT_EQ(Completed(), kPackets);
    // A read of the freed device shows in what the transmit traced of it: the pool's freed fill.
    for (const model::wpp::TraceRecord& r : model::wpp::Records()) {
        if (r.thread == "tx") {
            EXPECT_EQ(r.text.find('\xFE'), std::string::npos) << r.text;
        }
    }
}

// Under these controlled schedules (on two processors) the removal of ccmni0 comes while the transmit is
// inside it. Each runs in a process of its own.
TEST(NetSessionSchedules, InterfacesRemovedDuringATransmitUnderSchedulesThatMeetIt) {
    PassesUnderSchedules("NetSessionTest.InterfacesRemovedDuringATransmitAreFreedAfterItLeaves",
                         {1, 3, 4, 7});
}

TEST(NetBufferDefaults, AreTheDataPathNumbers) {
    IPC_NET_BUFFER_CONFIG config{};
    IpcNetGetBufferDefaults(&config);
    EXPECT_EQ(config.rx_fragment_ring_size, 8192u);
    EXPECT_EQ(config.rx_max_frame_size, 4096u);
    EXPECT_EQ(config.skb_header_size, 480u);
    EXPECT_EQ(config.headroom, 16u);
    EXPECT_EQ(config.tx_max_frame_size, 4096u);
    EXPECT_EQ(config.skb_header_size + config.headroom, 496u) << "the transmit backfill";
    IpcNetGetBufferDefaults(nullptr);
}

} // namespace
} // namespace tarvex::test
