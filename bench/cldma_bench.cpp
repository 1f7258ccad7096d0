// Control-path round trips: a small CCCI packet written to a loopback port goes down a TX ring of one CLDMA
// engine, the modem's firmware sends it back up an RX ring, and the port's reader gets it. Per round trip:
// wall time, and the CPU time of the whole process (driver, engines, framework workers) per packet. The
// baseline is a bare copy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstring>
#include <memory>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_hif.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_port.h"
#include "kernel/vclock.h"
#include "pnp/rig.h"
#include "wpp/recorder.h"

namespace {

constexpr size_t kPayload = 64;

double ProcessCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The machine, booted far enough that both engines run, with a loopback firmware on each engine.
struct Machine {
    std::unique_ptr<model::pnp::Rig> rig;

    Machine() {
        model::wpp::SetRecorderLevel(4); // information level, as in the field
        rig = std::make_unique<model::pnp::Rig>();
        if (!NT_SUCCESS(rig->Start()))
            return;
        ccci_fsm_context* fsm = ccci_fsm_find(0);
        ccci_fsm_append_command(fsm, CCCI_CMD_PRE_STOP, CCCI_CMD_FLAG_WAIT);
        ccci_port_switch_cfg(0, 0);
        ccci_hif_set_ring_mode(0, 0, 1);
        ccci_hif_set_ring_mode(0, 1, 0);
        ccci_hif_start(0, CCCI_SLOT_MASK_MD | CCCI_SLOT_MASK_SAP);
        ccci_fsm_set_md_state(fsm, CCCI_MD_STATE_WAIT_HS2);
        ccci_fsm_set_md_state(fsm, CCCI_MD_STATE_READY);
        for (unsigned hif : {0u, 1u}) {
            auto& engine = rig->Modem().Cldma().Engine(hif);
            engine.SetFirmware([&engine](unsigned queue, const std::vector<uint8_t>& bytes) {
                std::vector<uint8_t> back = bytes;
                ccci_header h;
                std::memcpy(&h, back.data(), sizeof h);
                h.channel = static_cast<u16>(h.channel - 1); // the loopback port's RX channel
                h.sequence = 0;
                std::memcpy(back.data(), &h, sizeof h);
                engine.Send(queue, std::move(back));
            });
        }
        rig->Modem().Cldma().SetLogging(false);
    }
    ~Machine() {
        if (rig)
            rig->Finish();
    }
};

std::unique_ptr<Machine> g_machine;

Machine& TheMachine() {
    if (!g_machine)
        g_machine = std::make_unique<Machine>();
    return *g_machine;
}

void BM_CopyBaseline(benchmark::State& state) {
    std::vector<uint8_t> src(kPayload + sizeof(ccci_header), 0x5A), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        std::memcpy(src.data(), dst.data(), dst.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CldmaRoundTrip(benchmark::State& state) {
    model::ThreadScope self("bench");
    Machine& m = TheMachine();
    const char* name = state.range(0) == 0 ? "ccci_sap_lb_it" : "ccci_lb_it";
    ccci_port* port = ccci_port_get_by_name(0, name);
    if (!m.rig || !port) {
        state.SkipWithError("machine not up");
        return;
    }
    inode node{port->minor};
    file filp{};
    if (ccci_port_dev_open(&node, &filp) != 0) {
        state.SkipWithError("port not opened");
        return;
    }
    char out[kPayload];
    std::memset(out, 0x5A, sizeof out);
    char in[kPayload + 64];
    const double cpu0 = ProcessCpuSeconds();
    for (auto _ : state) {
        if (ccci_port_dev_write(&filp, out, sizeof out, nullptr) != static_cast<long>(sizeof out) ||
            ccci_port_dev_read(&filp, in, sizeof in, nullptr) != static_cast<long>(sizeof out)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    const double cpu = ProcessCpuSeconds() - cpu0;
    state.counters["cpu_per_packet_us"] =
        benchmark::Counter(cpu * 1e6 / static_cast<double>(state.iterations() ? state.iterations() : 1));
    state.SetItemsProcessed(state.iterations());
    ccci_port_dev_release(&node, &filp);
}

BENCHMARK(BM_CopyBaseline);
BENCHMARK(BM_CldmaRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    model::ThreadScope self("bench-main");
    benchmark::RunSpecifiedBenchmarks();
    g_machine.reset(); // removed and unloaded while the main thread is still a model thread
    benchmark::Shutdown();
    return 0;
}
