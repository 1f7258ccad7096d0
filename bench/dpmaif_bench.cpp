// The data path end to end: packets through the DPMAIF host side and the modelled engine, transmit (send,
// push, DRBs, doorbell, UL done, release, completion), also from ccmni's start_xmit (classification, runs,
// headers), and receive (PIT walk, chains, ccmni, the NetAdapter indication, buffers back to the pool), for
// 64- and 1500-byte packets in chains of 1, 16 and 64. Beside each, a bare baseline in
// the same run: the same bytes passed once through a plain ring of the same depth. Counters: packets per
// second, CPU nanoseconds per packet (all threads of the process), the baseline's, and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/hif/ccci_hif_dpmaif.h"
#include "SharedCode/ext_drv/ccci/eccci/ccmni.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "ipc_context.h"
#include "kernel/vclock.h"
#include "pnp/rig.h"
#include "pnp/standin_driver.h"
#include "wpp/recorder.h"
#include "bench_support.h"

namespace {

constexpr ULONG kTag = 0x68636E42; // "Bnch"
constexpr model::Ticks kSecond = model::kTicksPerSecond;

struct Machine {
    std::unique_ptr<model::pnp::Rig> rig;
    ccmni_instance* ccmni = nullptr;
    dpmaif_hif_context* ctx = nullptr;
    std::vector<sk_buff*> freeTx; // sent packets come back here for the next round
    uint64_t completed = 0;
    uint64_t received = 0;
    bool headerless = false; // ccmni pushes the header: completed packets are reused as they come back
};

Machine* g_machine = nullptr;

template <typename Fn> bool WaitFor(Fn done) {
    auto lk = model::Lock();
    return model::Wait(lk, done, model::Now() + 10 * kSecond);
}

sk_buff* TxPacket(u32 size) {
    sk_buff* skb = dev_alloc_skb(size + 64, kTag);
    skb_reserve(skb, 32);
    u8* h = skb_put(skb, 16 + size);
    std::memset(h, 0x5A, 16 + size);
    h[0] = 1;
    return skb;
}

// An IPv4 UDP packet as the NetAdapter transmit path builds it: headroom for the ccmni header in front.
sk_buff* IpPacket(u32 size) {
    sk_buff* skb = dev_alloc_skb(size + 64, kTag);
    skb_reserve(skb, 32);
    u8* p = skb_put(skb, size);
    std::memset(p, 0x5A, size);
    p[0] = 0x45;
    p[2] = static_cast<u8>(size >> 8);
    p[3] = static_cast<u8>(size);
    p[9] = 17;
    return skb;
}

// A run of `chain` packets linked by chain_next: completed packets are reused, new ones made as needed.
template <typename Make> void FillRun(Machine& m, std::vector<sk_buff*>& run, u32 chain, Make make) {
    run.clear();
    {
        auto lk = model::Lock();
        while (run.size() < chain && !m.freeTx.empty()) {
            run.push_back(m.freeTx.back());
            m.freeTx.pop_back();
        }
    }
    while (run.size() < chain)
        run.push_back(make());
    for (u32 i = 0; i + 1 < chain; i++)
        run[i]->chain_next = run[i + 1];
    run.back()->chain_next = nullptr;
}

uint64_t CompletedAfter(Machine& m, u32 chain) {
    auto lk = model::Lock();
    return m.completed + chain;
}

// Caller holds the model lock.
void FreeRecycled(Machine& m) {
    for (sk_buff* p : m.freeTx)
        dev_kfree_skb(p, kTag);
    m.freeTx.clear();
}

void BM_DpmaifTx(benchmark::State& state) {
    Machine& m = *g_machine;
    const u32 size = static_cast<u32>(state.range(0));
    const u32 chain = static_cast<u32>(state.range(1));
    std::vector<sk_buff*> run;
    uint64_t packets = 0;
    const double cpu0 = CpuNs();
    for (auto _ : state) {
        FillRun(m, run, chain, [size] { return TxPacket(size); });
        IPC_NET_TX_CONTEXT tx = {1, 0, chain, 0, nullptr};
        const uint64_t target = CompletedAfter(m, chain);
        while (dpmaif_tx_send_skb(0, m.ctx, 0, run.front(), 0, &tx) != 0)
            model::SleepFor(10);
        WaitFor([&] { return m.completed >= target; });
        packets += chain;
    }
    Report(state, packets, CpuNs() - cpu0, BaselineNsPerPacket(DPMAIF_DRB_COUNT, size, chain));
    auto lk = model::Lock();
    FreeRecycled(m);
}

void BM_CcmniTx(benchmark::State& state) {
    Machine& m = *g_machine;
    const u32 size = static_cast<u32>(state.range(0));
    const u32 chain = static_cast<u32>(state.range(1));
    net_device* dev = m.ccmni->interfaces[0]->dev;
    {
        auto lk = model::Lock();
        m.headerless = true;
    }
    std::vector<sk_buff*> run;
    uint64_t packets = 0;
    const double cpu0 = CpuNs();
    for (auto _ : state) {
        FillRun(m, run, chain, [size] { return IpPacket(size); });
        const uint64_t target = CompletedAfter(m, chain);
        IPC_NET_TX_CONTEXT tx = {1, 0, 0, 0, nullptr};
        dev->netdev_ops->ndo_start_xmit(run.front(), dev, &tx);
        WaitFor([&] { return m.completed >= target; });
        packets += chain;
    }
    Report(state, packets, CpuNs() - cpu0, BaselineNsPerPacket(DPMAIF_DRB_COUNT, size, chain));
    auto lk = model::Lock();
    FreeRecycled(m);
    m.headerless = false;
}

void BM_DpmaifRx(benchmark::State& state) {
    Machine& m = *g_machine;
    const u32 size = static_cast<u32>(state.range(0));
    const u32 chain = static_cast<u32>(state.range(1));
    auto& engine = m.rig->Modem().DataPath();
    std::vector<uint8_t> bytes(size, 0x3C);
    bytes[0] = 0x45;
    uint64_t packets = 0;
    const double cpu0 = CpuNs();
    for (auto _ : state) {
        uint64_t target;
        {
            auto lk = model::Lock();
            target = m.received + chain;
        }
        for (u32 i = 0; i < chain; i++)
            engine.Deliver({0, bytes});
        WaitFor([&] { return m.received >= target; });
        packets += chain;
    }
    Report(state, packets, CpuNs() - cpu0, BaselineNsPerPacket(DPMAIF_PIT_COUNT, size, chain));
}

BENCHMARK(BM_DpmaifTx)->ArgsProduct({{64, 1500}, {1, 16, 64}})->UseRealTime();
BENCHMARK(BM_CcmniTx)->ArgsProduct({{64, 1500}, {1, 16, 64}})->UseRealTime();
BENCHMARK(BM_DpmaifRx)->ArgsProduct({{64, 1500}, {1, 16, 64}})->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    model::ThreadScope self("bench");
    // A trace session at information level, as in the field: verbose per-packet traces are not formatted.
    model::wpp::SetRecorderLevel(4);
    Machine m;
    g_machine = &m;
    model::pnp::standin::SetTxCompletionSink([](sk_buff* first) {
        auto lk = model::Lock();
        for (sk_buff* p = first; p;) {
            sk_buff* next = p->chain_next;
            if (!g_machine->headerless)
                skb_push(p, 16); // the ccmni header the fill pulled: the packet as the bench built it
            p->flags = 0;
            g_machine->freeTx.push_back(p);
            g_machine->completed++;
            p = next;
        }
        model::Notify(lk);
    });
    // The NetAdapter receive queue: buffers go straight back to their pool.
    model::pnp::standin::SetRxIndicationSink([](sk_buff* first, ULONG count) {
        skb_free_chain_to_pool(first);
        auto lk = model::Lock();
        g_machine->received += count;
        model::Notify(lk);
    });
    m.rig = std::make_unique<model::pnp::Rig>();
    if (!NT_SUCCESS(m.rig->Start()))
        return 1;
    zel_pci_dev_context* pcie = zel_pci_get_context(IpcGetContext(m.rig->Node().Device())->PciDev);
    if (!pcie->ccmni && ccmni_init(0, pcie) != 0)
        return 1;
    m.ccmni = static_cast<ccmni_instance*>(pcie->ccmni);
    for (u32 i = 0; i < m.ccmni->interface_count; i++)
        ccmni_open(m.ccmni->interfaces[i]->dev);
    m.ctx = m.ccmni->dpmaif;
    dpmaif_md_state_notify(0, m.ctx, 2);
    dpmaif_enable_irq(m.ctx);
    dpmaif_unmask_dlq_intr(m.ctx);
    drv_dpmaif_start_queues(&m.ctx->hw);
    benchmark::RunSpecifiedBenchmarks();
    ccmni_uninit(0, pcie);
    {
        auto lk = model::Lock();
        for (sk_buff* p : m.freeTx)
            dev_kfree_skb(p, kTag);
        m.freeTx.clear();
    }
    m.rig->Finish();
    m.rig.reset();
    model::pnp::standin::SetTxCompletionSink(nullptr);
    model::pnp::standin::SetRxIndicationSink(nullptr);
    benchmark::Shutdown();
    return 0;
}
