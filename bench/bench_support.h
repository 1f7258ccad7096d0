// What the data-path benchmarks share: CPU time of the process, the fair baseline measured in the same run,
// and the counters each benchmark reports.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace {

double CpuNs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// The fair baseline: what a hardware path cannot avoid. For each packet the producer copies the payload
// into a ring slot (the one copy, as a device's DMA makes it) and writes the slot's descriptor; once per
// batch it hands the ring to a consumer thread (the doorbell), which walks the descriptors, reads each
// payload's first byte, gives the slots back and hands the batch's completion back (the interrupt).
class HandoffRing {
public:
    HandoffRing(size_t depth, uint32_t size) : slots_(depth, std::vector<uint8_t>(size)), lengths_(depth) {
        consumer_ = std::thread([this] { Consume(); });
    }
    ~HandoffRing() {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        consumer_.join();
    }
    HandoffRing(const HandoffRing&) = delete;
    HandoffRing& operator=(const HandoffRing&) = delete;

    void Batch(const uint8_t* bytes, uint32_t n, uint32_t chain) {
        for (uint32_t j = 0; j < chain; j++) {
            const size_t at = (posted_ + j) % slots_.size();
            std::memcpy(slots_[at].data(), bytes, n);
            lengths_[at] = n;
        }
        std::unique_lock<std::mutex> lk(mu_);
        posted_ += chain;
        cv_.notify_all();
        cv_.wait(lk, [&] { return done_ == posted_; });
    }
    uint64_t Checksum() const { return sum_; }

private:
    void Consume() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || done_ != posted_; });
            if (stop_)
                return;
            for (; done_ != posted_; done_++) {
                const size_t at = done_ % slots_.size();
                sum_ += lengths_[at] + slots_[at][0];
            }
            cv_.notify_all();
        }
    }

    std::vector<std::vector<uint8_t>> slots_;
    std::vector<uint32_t> lengths_;
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t posted_ = 0;
    uint64_t done_ = 0;
    uint64_t sum_ = 0;
    bool stop_ = false;
    std::thread consumer_;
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
        const double cpu = CpuNs() - cpu0_ - paused_;
        Profile("disable");
        return cpu;
    }
    // Work that is not the data path's (making and freeing the benchmark's own packets) runs between Pause
    // and Resume: neither its CPU time nor its samples are counted.
    void Pause(benchmark::State& state) {
        state.PauseTiming();
        Profile("disable");
        pause0_ = CpuNs();
    }
    void Resume(benchmark::State& state) {
        paused_ += CpuNs() - pause0_;
        Profile("enable");
        state.ResumeTiming();
    }

private:
    double cpu0_ = 0;
    double pause0_ = 0;
    double paused_ = 0;
};

// The best of three passes: the floor is what the machine can do, and a shared machine's noise only adds.
double BaselineNsPerPacket(size_t depth, uint32_t size, uint32_t chain) {
    std::vector<uint8_t> in(size, 0x5A);
    const uint32_t packets = 32768;
    HandoffRing ring(depth, size);
    double best = 0;
    for (int pass = 0; pass < 3; pass++) {
        const double start = CpuNs();
        for (uint32_t i = 0; i < packets; i += chain)
            ring.Batch(in.data(), size, chain);
        const double cpu = CpuNs() - start;
        best = pass == 0 || cpu < best ? cpu : best;
    }
    benchmark::DoNotOptimize(ring.Checksum());
    return best / packets;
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
