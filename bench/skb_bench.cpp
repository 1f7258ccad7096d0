// The socket-buffer primitives of the packet paths: take a buffer, fill it, pass it through a queue, free it;
// and a device's read of a packet buffer. The baselines are the same on the C heap and a plain copy,
// measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ipc_upcalls.h"
#include "kernel/device_model.h"
#include "kernel/kernel_model.h"
#include "kernel/vclock.h"
#include "skbuff.h"
#include "wpp/recorder.h"

namespace {

constexpr ULONG kTag = model::PoolTag("Bnch");

void PrepareThread() {
    // A trace session at information level, as in the field: verbose per-packet traces are not formatted.
    model::wpp::SetRecorderLevel(4);
}

void BM_HeapBaseline(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        std::memset(p, 0xA5, size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SkbCycle(benchmark::State& state) {
    model::ThreadScope self("bench");
    PrepareThread();
    const u32 size = static_cast<u32>(state.range(0));
    sk_buff_head queue;
    queue.next = queue.prev = reinterpret_cast<sk_buff*>(&queue);
    queue.qlen = 0;
    queue.lock = nullptr; // only the unlocked operations are used
    for (auto _ : state) {
        sk_buff* skb = dev_alloc_skb(size, kTag);
        std::memset(skb_put(skb, size), 0xA5, size);
        __skb_queue_tail(&queue, skb);
        sk_buff* out = __skb_dequeue(&queue);
        benchmark::DoNotOptimize(out);
        dev_kfree_skb(out, kTag);
    }
    state.SetItemsProcessed(state.iterations());
}

// A device's packet read from a buffer the driver made device-visible, resolved like an IOMMU would, against
// a plain copy of the same size.
void BM_CopyBaseline(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<char> from(size, 'a'), to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DeviceRead(benchmark::State& state) {
    model::ThreadScope self("bench");
    const size_t size = static_cast<size_t>(state.range(0));
    void* buffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kTag);
    const uint64_t phys = static_cast<uint64_t>(MmGetPhysicalAddress(buffer).QuadPart);
    const model::DmaSource device{model::kAnyRequester, "bench"};
    std::vector<char> to(size);
    for (auto _ : state) {
        model::DmaRead(device, phys, to.data(), size);
        benchmark::DoNotOptimize(to.data());
    }
    ExFreePoolWithTag(buffer, kTag);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_HeapBaseline)->Arg(1500)->Arg(3584);
BENCHMARK(BM_SkbCycle)->Arg(1500)->Arg(3584);
BENCHMARK(BM_CopyBaseline)->Arg(1500);
BENCHMARK(BM_DeviceRead)->Arg(1500);

} // namespace

// The transmit queue of the MBB side is not part of this benchmark; no transmit wrapper is freed here.
VOID WwanTx_IndicateCompletions(sk_buff*) {}

BENCHMARK_MAIN();
