// The data path end to end: packets through the DPMAIF host side and the modelled engine, transmit (send,
// push, DRBs, doorbell, UL done, release, completion), also from ccmni's start_xmit (classification, runs,
// headers), and receive (PIT walk, chains, ccmni, the NetAdapter receive queue into the OS's ring, buffers
// back to the pool), for 64- and 1500-byte packets in chains of 1, 16 and 64, on a ready machine whose
// session 0 is connected. Transmit packets are the driver's own wrappers, built as its transmit queue builds
// them (outside the measured part); a packet is done when the library hands it back. Beside each, the fair
// baseline in the same run: the same bytes copied once into a ring of the same depth, a batch handed to
// another thread and back. Counters: packets per second, CPU nanoseconds per packet (all threads of the
// process), the baseline's, and their ratio.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/hif/ccci_hif_dpmaif.h"
#include "SharedCode/ext_drv/ccci/eccci/ccmni.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "bench_machine.h"
#include "bench_support.h"
#include "ipc_context.h"
#include "upper_edge.h"
#include "wpp/recorder.h"

namespace {

constexpr ULONG kTag = 0x68636E42; // "Bnch"
constexpr uint32_t kRing = 1024;

struct Machine : ReadyMachine {
    ccmni_instance* ccmni = nullptr;
    dpmaif_hif_context* ctx = nullptr;
    std::unique_ptr<tarvex::test::TxWrappers> tx;
};

Machine* g_machine = nullptr;

void Pause() {
    model::SleepFor(10 * model::kTicksPerMs / 1000);
}

std::vector<uint8_t> Ip(u32 size) {
    std::vector<uint8_t> p(size, 0x5A);
    p[0] = 0x45;
    p[2] = static_cast<u8>(size >> 8);
    p[3] = static_cast<u8>(size);
    p[9] = 17;
    return p;
}

// The packet with the 16-byte ccmni header in front (channel 0, its length), as ccmni hands it down.
std::vector<uint8_t> WithHeader(const std::vector<uint8_t>& ip) {
    std::vector<uint8_t> bytes(16 + ip.size(), 0);
    const u32 len = static_cast<u32>(bytes.size());
    std::memcpy(bytes.data() + 4, &len, 4);
    std::memcpy(bytes.data() + 16, ip.data(), ip.size());
    return bytes;
}

// A run of `chain` wrappers holding `bytes`, linked by chain_next.
sk_buff* Run(Machine& m, const std::vector<uint8_t>& bytes, u32 chain) {
    sk_buff* first = nullptr;
    sk_buff** tail = &first;
    for (u32 i = 0; i < chain; i++) {
        sk_buff* skb = m.tx->Make(bytes);
        skb->chain_next = nullptr;
        *tail = skb;
        tail = &skb->chain_next;
    }
    return first;
}

void WaitCompleted(Machine& m, size_t target) {
    while (m.tx->Completed() < target)
        Pause();
}

// Runs made ahead, outside the measured part, sixteen at a time: making them allocates, and switching perf
// off and on around every run would cost more than the run. What is left at the end is sent unmeasured, so
// that every packet comes back.
class RunsAhead {
public:
    RunsAhead(Machine& m, const std::vector<uint8_t>& bytes, u32 chain)
        : m_(m), bytes_(bytes), chain_(chain) {}
    sk_buff* Next(benchmark::State& state, Measured& measured) {
        if (runs_.empty()) {
            measured.Pause(state);
            for (int i = 0; i < 16; i++)
                runs_.push_back(Run(m_, bytes_, chain_));
            measured.Resume(state);
        }
        sk_buff* run = runs_.back();
        runs_.pop_back();
        return run;
    }
    template <class Send> void Flush(Send send) {
        for (sk_buff* run : runs_) {
            const size_t target = m_.tx->Completed() + chain_;
            send(run);
            WaitCompleted(m_, target);
        }
        runs_.clear();
    }

private:
    Machine& m_;
    const std::vector<uint8_t>& bytes_;
    u32 chain_;
    std::vector<sk_buff*> runs_;
};

void BM_DpmaifTx(benchmark::State& state) {
    Machine& m = *g_machine;
    const u32 size = static_cast<u32>(state.range(0));
    const u32 chain = static_cast<u32>(state.range(1));
    const std::vector<uint8_t> bytes = WithHeader(Ip(size));
    auto send = [&](sk_buff* run) {
        IPC_NET_TX_CONTEXT tx = {1, 0, chain, 0, nullptr};
        while (dpmaif_tx_send_skb(0, m.ctx, 0, run, 0, &tx) != 0)
            Pause();
    };
    RunsAhead ahead(m, bytes, chain);
    uint64_t packets = 0;
    Measured measured;
    for (auto _ : state) {
        sk_buff* run = ahead.Next(state, measured);
        const size_t target = m.tx->Completed() + chain;
        send(run);
        WaitCompleted(m, target);
        packets += chain;
    }
    Report(state, packets, measured, DPMAIF_DRB_COUNT, size, chain);
    ahead.Flush(send);
}

void BM_CcmniTx(benchmark::State& state) {
    Machine& m = *g_machine;
    const u32 size = static_cast<u32>(state.range(0));
    const u32 chain = static_cast<u32>(state.range(1));
    net_device* dev = m.ccmni->interfaces[0]->dev;
    const std::vector<uint8_t> bytes = Ip(size);
    auto send = [&](sk_buff* run) {
        IPC_NET_TX_CONTEXT tx = {1, 0, 0, 0, nullptr};
        dev->netdev_ops->ndo_start_xmit(run, dev, &tx);
    };
    RunsAhead ahead(m, bytes, chain);
    uint64_t packets = 0;
    Measured measured;
    for (auto _ : state) {
        sk_buff* run = ahead.Next(state, measured);
        const size_t target = m.tx->Completed() + chain;
        send(run);
        WaitCompleted(m, target);
        packets += chain;
    }
    Report(state, packets, measured, DPMAIF_DRB_COUNT, size, chain);
    ahead.Flush(send);
}

void BM_DpmaifRx(benchmark::State& state) {
    Machine& m = *g_machine;
    const u32 size = static_cast<u32>(state.range(0));
    const u32 chain = static_cast<u32>(state.range(1));
    std::vector<uint8_t> bytes(size, 0x3C);
    bytes[0] = 0x45;
    uint64_t packets = 0;
    Measured measured;
    for (auto _ : state) {
        for (u32 i = 0; i < chain; i++)
            m.Engine().Deliver({0, bytes});
        size_t got = 0;
        while (got < chain) {
            if (m.dp->RxGiven() < kRing / 2)
                m.dp->PostRx(kRing / 2);
            m.dp->AdvanceRx();
            const size_t n = m.dp->TakeReceived().size(); // their buffers go back to the pool
            got += n;
            if (n == 0)
                Pause();
        }
        packets += got;
    }
    Report(state, packets, measured, DPMAIF_PIT_COUNT, size, chain);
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
    if (!m.Start(kRing))
        return 1;
    zel_pci_dev_context* pcie = zel_pci_get_context(IpcGetContext(m.rig->Node().Device())->PciDev);
    m.ccmni = static_cast<ccmni_instance*>(pcie->ccmni);
    if (m.ccmni == nullptr || m.ccmni->dpmaif == nullptr)
        return 1;
    m.ctx = m.ccmni->dpmaif;
    m.Engine().SetMode(0, model::modem::Dpmaif::Mode::Count);
    m.tx = std::make_unique<tarvex::test::TxWrappers>(kTag);
    benchmark::RunSpecifiedBenchmarks();
    m.dp.reset();
    m.tx.reset(); // every packet came back: their buffers go before the driver is unloaded
    m.Stop();
    benchmark::Shutdown();
    return 0;
}
