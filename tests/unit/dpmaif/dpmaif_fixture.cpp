#include "dpmaif_fixture.h"

#include <cstring>
#include <mutex>

#include "pnp/standin_driver.h"
#include "wpp/recorder.h"
#include "../../support/test_lock.h"

namespace tarvex::test {

namespace {

struct Sinks {
    bool hold = false;
    std::vector<sk_buff*> held;
    std::vector<RxChain> rx;
    size_t rxPackets = 0;
    size_t completed = 0;
};

Sinks& S() {
    static Sinks s;
    return s;
}

// The NetAdapter receive queue as the tests take it: the chain is recorded and its buffers go back to their
// pool as the queue returns them.
void OnRxIndicated(sk_buff* first, ULONG count) {
    RxChain chain{first ? first->session : 0u, static_cast<uint32_t>(count), {}};
    for (sk_buff* p = first; p; p = p->chain_next) {
        std::vector<uint8_t> bytes(p->data, p->data + skb_headlen(p));
        for (u32 f = 0; f < p->nr_frags; f++) {
            const auto* page = static_cast<const uint8_t*>(p->frags[f].page) + p->frags[f].page_offset;
            bytes.insert(bytes.end(), page, page + p->frags[f].size);
        }
        chain.packets.push_back(std::move(bytes));
    }
    bool hold;
    {
        tarvex::test::TestLock lk;
        hold = S().hold;
    }
    if (!hold)
        skb_free_chain_to_pool(first);
    tarvex::test::TestLock lk;
    if (hold)
        S().held.push_back(first);
    S().rxPackets += chain.packets.size();
    S().rx.push_back(std::move(chain));
    model::Notify(lk);
}

} // namespace

std::vector<uint8_t> Ipv4(uint32_t size, uint8_t seed, uint8_t proto) {
    std::vector<uint8_t> p(size < 20 ? 20 : size);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = proto;
    const uint8_t src[4] = {10, 0, 0, 1};
    const uint8_t dst[4] = {10, 0, 0, 2};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    for (size_t i = 20; i < p.size(); i++)
        p[i] = static_cast<uint8_t>(seed + i);
    return p;
}

void DpmaifFixture::SetUp() {
    model::wpp::Clear();
    {
        tarvex::test::TestLock lk;
        S() = {};
    }
    model::pnp::standin::SetTxCompletionSink([](sk_buff* first) {
        size_t n = 0;
        for (sk_buff* p = first; p;) {
            sk_buff* next = p->chain_next;
            dev_kfree_skb(p, kTxTag);
            p = next;
            n++;
        }
        tarvex::test::TestLock lk;
        S().completed += n;
        model::Notify(lk);
    });
    model::pnp::standin::SetRxIndicationSink(OnRxIndicated);
    rig_ = std::make_unique<model::pnp::Rig>();
    ASSERT_TRUE(NT_SUCCESS(rig_->Start()));
    if (!Pcie()->ccmni) {
        ASSERT_EQ(ccmni_init(0, Pcie()), 0);
    }
    ccmni_ = static_cast<ccmni_instance*>(Pcie()->ccmni);
    ASSERT_NE(ccmni_, nullptr);
    for (u32 i = 0; i < ccmni_->interface_count; i++)
        ASSERT_EQ(ccmni_->interfaces[i]->dev->netdev_ops->ndo_open(ccmni_->interfaces[i]->dev), 0);
    ctx_ = ccmni_->dpmaif;
    ASSERT_NE(ctx_, nullptr);
}

void DpmaifFixture::Start() {
    ASSERT_EQ(dpmaif_md_state_notify(0, ctx_, 2), 0);
    OpenDl();
}

void DpmaifFixture::OpenDl() {
    dpmaif_enable_irq(ctx_);
    dpmaif_unmask_dlq_intr(ctx_);
    drv_dpmaif_start_queues(&ctx_->hw);
}

void DpmaifFixture::Remove() {
    if (ccmni_)
        ccmni_uninit(0, Pcie());
    // A stop that gave up waiting would have cleared the rings under a running receive or transmit pass.
    EXPECT_FALSE(model::wpp::Contains("stays in use"));
    ccmni_ = nullptr;
    ctx_ = nullptr;
}

void DpmaifFixture::HoldReceived(bool hold) {
    tarvex::test::TestLock lk;
    S().hold = hold;
}

void DpmaifFixture::ReleaseHeld() {
    std::vector<sk_buff*> held;
    {
        tarvex::test::TestLock lk;
        held.swap(S().held);
    }
    for (sk_buff* chain : held)
        skb_free_chain_to_pool(chain);
}

u16 DpmaifFixture::WrIdx(uint32_t queue) {
    dpmaif_tx_queue& txq = ctx_->txq[queue];
    WdfSpinLockAcquire(txq.drb_lock);
    const u16 w = txq.wr_idx;
    WdfSpinLockRelease(txq.drb_lock);
    return w;
}

void DpmaifFixture::TearDown() {
    ReleaseHeld();
    Remove();
    if (rig_)
        rig_->Finish();
    rig_.reset();
    model::pnp::standin::SetTxCompletionSink(nullptr);
    model::pnp::standin::SetRxIndicationSink(nullptr);
    EXPECT_EQ(model::pnp::Leftovers(), "");
}

sk_buff* DpmaifFixture::TxPacket(uint32_t channel, const std::vector<uint8_t>& ip) {
    sk_buff* skb = dev_alloc_skb(static_cast<u32>(ip.size() + 64), kTxTag);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    u8* h = skb_put(skb, static_cast<u32>(16 + ip.size()));
    std::memset(h, 0, 16);
    const uint32_t len = static_cast<uint32_t>(16 + ip.size());
    std::memcpy(h, &channel, 4);
    std::memcpy(h + 4, &len, 4);
    std::memcpy(h + 16, ip.data(), ip.size());
    return skb;
}

int DpmaifFixture::Send(uint32_t queue, const std::vector<sk_buff*>& run, sk_buff** refused) {
    for (size_t i = 0; i + 1 < run.size(); i++)
        run[i]->chain_next = run[i + 1];
    IPC_NET_TX_CONTEXT tx = {1, 0, static_cast<u32>(run.size()), 0, nullptr};
    const int r = dpmaif_tx_send_skb(0, ctx_, queue, run.front(), 0, &tx);
    if (refused)
        *refused = tx.refused;
    return r;
}

std::vector<RxChain> DpmaifFixture::Received() {
    tarvex::test::TestLock lk;
    return S().rx;
}

size_t DpmaifFixture::ReceivedPackets() {
    tarvex::test::TestLock lk;
    return S().rxPackets;
}

bool DpmaifFixture::WaitReceived(size_t packets, model::Ticks within) {
    tarvex::test::TestLock lk;
    return model::Wait(
        lk, [&] { return S().rxPackets >= packets; }, model::Now() + within);
}

size_t DpmaifFixture::Completed() {
    tarvex::test::TestLock lk;
    return S().completed;
}

bool DpmaifFixture::WaitCompleted(size_t packets, model::Ticks within) {
    tarvex::test::TestLock lk;
    return model::Wait(
        lk, [&] { return S().completed >= packets; }, model::Now() + within);
}

std::vector<model::modem::Dpmaif::RegWrite> DpmaifFixture::WritesSince(size_t from) {
    auto log = Engine().Log();
    return from < log.size() ? std::vector<model::modem::Dpmaif::RegWrite>(log.begin() + from, log.end())
                             : std::vector<model::modem::Dpmaif::RegWrite>{};
}

} // namespace tarvex::test
