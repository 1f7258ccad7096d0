// The data path from the NetAdapterCx rings to the modem and back: transmit (the OS's packets through the
// driver's queue, the library and the modelled engine, returned once sent) and receive (the modem's network
// originating packets, through the engine, the library and the driver's queue into the OS's ring, buffers
// returned), for 64- and 1500-byte packets. Beside each, the bare ring baseline in the same run. Counters:
// packets per second, CPU nanoseconds per packet (all threads of the process), the baseline's, and the ratio.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_support.h"
#include "kernel/vclock.h"
#include "mbbcx/mbbcx_adapter.h"
#include "modem/boot_rom.h"
#include "modem/dpmaif.h"
#include "modem/handshake.h"
#include "net_session.h"
#include "netadapter/netadapter_model.h"
#include "wpp/recorder.h"
#include "wwan_adapter.h"

namespace {

constexpr model::Ticks kSecond = model::kTicksPerSecond;
constexpr uint32_t kRing = 1024;

struct Machine {
    std::unique_ptr<model::pnp::Rig> rig;
    std::unique_ptr<model::modem::BootRom> rom;
    std::unique_ptr<model::modem::HandshakeFirmware> fw;
    std::unique_ptr<model::modem::MbimFirmware> mbim;
    std::unique_ptr<model::netadapter::Datapath> dp;

    bool Start() {
        model::modem::Options options;
        options.bootStatus = model::modem::FirmwareStatus();
        rig = std::make_unique<model::pnp::Rig>(options);
        rom = std::make_unique<model::modem::BootRom>(rig->Modem());
        if (!NT_SUCCESS(rig->Start()))
            return false;
        model::modem::HandshakeOptions o;
        o.md.featureBytes[0] = 0x02;
        o.md.ports = {0x200A | 0x8000};
        o.sap.featureBytes[1] = 0x02;
        fw = std::make_unique<model::modem::HandshakeFirmware>(rig->Modem(), std::move(o));
        WDFDEVICE device = rig->Node().Device();
        MBB_DEVICE_CONTEXT* dev = MbbGetDeviceContext(device);
        {
            auto lk = model::Lock();
            model::Wait(
                lk, [dev] { return ReadAcquire(&dev->DeviceState) == MBB_DEVICE_STATE_READY; },
                model::Now() + 10 * kSecond);
        }
        NETADAPTER adapter = tarvex::test::ConnectNetSession(*rig, *fw, mbim, 0);
        if (adapter == nullptr)
            return false;
        dp = std::make_unique<model::netadapter::Datapath>(adapter,
                                                           model::netadapter::DatapathOptions{kRing, kRing});
        return NT_SUCCESS(dp->Status());
    }
    void Stop() {
        dp.reset();
        mbim.reset();
        fw.reset();
        rom.reset();
        rig->Finish();
        rig.reset();
    }
    model::modem::Dpmaif& Engine() { return rig->Modem().DataPath(); }
};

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
    if (!m.Start()) {
        state.SkipWithError("the machine did not start");
        return;
    }
    m.Engine().SetMode(0, model::modem::Dpmaif::Mode::Count);
    const std::vector<std::vector<uint8_t>> batch(64, Udp(size));
    uint64_t packets = 0;
    const double cpu0 = CpuNs();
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
    Report(state, packets, CpuNs() - cpu0, BaselineNsPerPacket(kRing, size, 64));
    m.Stop();
}

void BM_NetAdapterRx(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    Machine m;
    if (!m.Start()) {
        state.SkipWithError("the machine did not start");
        return;
    }
    m.dp->PostRx(kRing - 1);
    m.dp->AdvanceRx();
    uint64_t packets = 0;
    const double cpu0 = CpuNs();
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
    Report(state, packets, CpuNs() - cpu0, BaselineNsPerPacket(kRing, size, 64));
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
