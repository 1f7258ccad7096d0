// What the data-path benchmarks share: CPU time of the process, the bare ring baseline measured in the same
// run, and the counters each benchmark reports.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

double CpuNs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// The bare ring: each packet's bytes copied into a slot and out again.
struct PlainRing {
    std::vector<std::vector<uint8_t>> slots;
    size_t wr = 0;
    size_t rd = 0;
    explicit PlainRing(size_t depth) : slots(depth, std::vector<uint8_t>(1600)) {}
    void Pass(const uint8_t* bytes, size_t n, uint8_t* out) {
        std::memcpy(slots[wr].data(), bytes, n);
        wr = (wr + 1) % slots.size();
        std::memcpy(out, slots[rd].data(), n);
        rd = (rd + 1) % slots.size();
    }
};

// scripts/bench.sh starts perf with its events off and names perf's control and acknowledgement fifos in
// the environment: sampling is then on only while a benchmark measures, not while a machine starts or stops
// nor while the baseline runs. Without them this does nothing.
void Profile(const char* command) {
    static const int ctl = std::getenv("BENCH_PERF_CTL") ? open(std::getenv("BENCH_PERF_CTL"), O_RDWR) : -1;
    static const int ack = std::getenv("BENCH_PERF_ACK") ? open(std::getenv("BENCH_PERF_ACK"), O_RDWR) : -1;
    if (ctl < 0 || ack < 0)
        return;
    char reply[16];
    // The reply says perf has switched, so the sampled span is the measured one.
    if (write(ctl, command, std::strlen(command)) > 0)
        (void)!read(ack, reply, sizeof reply);
}

// The measured part of a benchmark: the process's CPU time over it, and the span perf samples.
class Measured {
public:
    Measured() {
        Profile("enable");
        cpu0_ = CpuNs();
    }
    double Stop() {
        const double cpu = CpuNs() - cpu0_;
        Profile("disable");
        return cpu;
    }

private:
    double cpu0_ = 0;
};

double BaselineNsPerPacket(size_t depth, uint32_t size, uint32_t chain) {
    PlainRing ring(depth);
    std::vector<uint8_t> in(size, 0x5A), out(size);
    const uint32_t packets = 65536;
    const double start = CpuNs();
    for (uint32_t i = 0; i < packets; i += chain)
        for (uint32_t j = 0; j < chain; j++) {
            ring.Pass(in.data(), size, out.data());
            benchmark::DoNotOptimize(out.data());
        }
    return (CpuNs() - start) / packets;
}

// Stops the measurement before the baseline runs, so that the baseline's CPU time is not counted as the
// benchmark's.
void Report(benchmark::State& state, uint64_t packets, Measured& measured, size_t depth, uint32_t size,
            uint32_t chain) {
    const double cpu = measured.Stop();
    const double baseline = BaselineNsPerPacket(depth, size, chain);
    const double ns = packets ? cpu / static_cast<double>(packets) : 0;
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.counters["pps"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["cpu_ns_per_pkt"] = ns;
    state.counters["baseline_ns_per_pkt"] = baseline;
    state.counters["ratio"] = baseline > 0 ? ns / baseline : 0;
}

} // namespace
