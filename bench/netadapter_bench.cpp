// The data path from the NetAdapterCx rings to the modem and back: transmit (the OS's packets through the
// driver's queue, the library and the modelled engine, returned once sent) and receive (the modem's network
// originating packets, through the engine, the library and the driver's queue into the OS's ring, buffers
// returned), for 64- and 1500-byte packets. Beside each, the fair baseline in the same run. Counters:
// packets per second, CPU nanoseconds per packet (all threads of the process), the baseline's, and the ratio.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_machine.h"
#include "bench_support.h"
#include "wpp/recorder.h"

namespace {

constexpr uint32_t kRing = 1024;

using Machine = ReadyMachine;

std::vector<uint8_t> Udp(uint32_t size) {
    std::vector<uint8_t> p(size, 0x5A);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(size >> 8);
    p[3] = static_cast<uint8_t>(size);
    p[9] = 17;
    return p;
}

void BM_NetAdapterTx(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    Machine m;
    if (!m.Start(kRing)) {
        state.SkipWithError("the machine did not start");
        return;
    }
    m.Engine().SetMode(0, model::modem::Dpmaif::Mode::Count);
    const std::vector<std::vector<uint8_t>> batch(64, Udp(size));
    uint64_t packets = 0;
    Measured measured;
    for (auto _ : state) {
        const size_t before = m.dp->TxReturned();
        m.dp->Send(batch);
        m.dp->AdvanceTx();
        while (m.dp->TxReturned() < before + batch.size()) {
            model::SleepFor(10 * model::kTicksPerMs / 1000);
            m.dp->AdvanceTx();
        }
        packets += batch.size();
    }
    Report(state, packets, measured, kRing, size, 64);
    m.Stop();
}

void BM_NetAdapterRx(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    Machine m;
    if (!m.Start(kRing)) {
        state.SkipWithError("the machine did not start");
        return;
    }
    m.dp->PostRx(kRing - 1);
    m.dp->AdvanceRx();
    uint64_t packets = 0;
    Measured measured;
    for (auto _ : state) {
        m.Engine().Originate(0, 64, 0, {size});
        size_t got = 0;
        while (got < 64) {
            if (m.dp->RxGiven() < kRing / 2)
                m.dp->PostRx(kRing / 2);
            m.dp->AdvanceRx();
            const size_t n = m.dp->TakeReceived().size();
            got += n;
            if (n == 0)
                model::SleepFor(10 * model::kTicksPerMs / 1000);
        }
        packets += got;
    }
    Report(state, packets, measured, kRing, size, 64);
    m.Stop();
}

} // namespace

BENCHMARK(BM_NetAdapterTx)->Arg(64)->Arg(1500)->UseRealTime();
BENCHMARK(BM_NetAdapterRx)->Arg(64)->Arg(1500)->UseRealTime();
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    model::ThreadScope self("bench");
    // A trace session at information level, as in the field: verbose per-packet traces are not formatted.
    model::wpp::SetRecorderLevel(4);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
