// Pool, contiguous memory, physical addresses and DMA through the kernel model.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/device_model.h"
#include "kernel/kernel_model.h"
#include "kernel/vclock.h"
#include "kernel_test_support.h"
#include "ntddk.h"

namespace {

using namespace model;
using ktest::ViolationRecorder;

constexpr ULONG kTagA = PoolTag("TvxA");
constexpr ULONG kTagB = PoolTag("TvxB");

size_t Outstanding(ULONG tag, MemoryKind kind) {
    for (auto& u : PoolOutstanding())
        if (u.tag == tag && u.kind == kind)
            return u.bytes;
    return 0;
}

class Memory : public ::testing::Test {
protected:
    void SetUp() override { base_ = PoolOutstandingCount(); }
    void TearDown() override {
        PoolClearFaults();
        EXPECT_EQ(PoolOutstandingCount(), base_) << PoolReport();
    }
    size_t base_ = 0;
};

TEST_F(Memory, LedgerReportsLeaksByTag) {
    void* a = ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, kTagA);
    void* b = ExAllocatePool2(POOL_FLAG_NON_PAGED, 28, kTagA);
    void* c = ExAllocatePoolWithTag(NonPagedPoolNx, 7, kTagB);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(Outstanding(kTagA, MemoryKind::Pool), 128u);
    EXPECT_EQ(Outstanding(kTagB, MemoryKind::Pool), 7u);
    std::string report = PoolReport();
    EXPECT_NE(report.find("TvxA pool 128 bytes in 2 allocations"), std::string::npos) << report;
    EXPECT_NE(report.find("TvxB pool 7 bytes in 1 allocation\n"), std::string::npos) << report;
    ExFreePoolWithTag(a, kTagA);
    ExFreePoolWithTag(b, kTagA);
    ExFreePool(c);
    EXPECT_EQ(Outstanding(kTagA, MemoryKind::Pool), 0u);
}

TEST_F(Memory, Pool2ZeroesUnlessAskedNotToAndSmallBlocksStayInAPage) {
    for (size_t size : {1u, 64u, 1500u, 4096u}) {
        auto* p = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kTagA));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) / PAGE_SIZE,
                  (reinterpret_cast<uintptr_t>(p) + size - 1) / PAGE_SIZE);
        std::vector<uint8_t> zero(size, 0);
        EXPECT_EQ(std::memcmp(p, zero.data(), size), 0);
        ExFreePoolWithTag(p, kTagA);
    }
    auto* u =
        static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, 64, kTagA));
    ASSERT_NE(u, nullptr);
    EXPECT_NE(u[0], 0); // uninitialised pool is not silently zero
    ExFreePoolWithTag(u, kTagA);
}

TEST_F(Memory, InjectedFailuresReturnNull) {
    PoolFailNth(2);
    void* first = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTagA);
    void* second = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTagA);
    void* third = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTagA);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    ExFreePoolWithTag(first, kTagA);
    ExFreePoolWithTag(third, kTagA);

    PoolFailTag(kTagB);
    PHYSICAL_ADDRESS any;
    any.QuadPart = -1;
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTagB), nullptr);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTagB), nullptr);
    void* other = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTagA);
    EXPECT_NE(other, nullptr);
    ExFreePoolWithTag(other, kTagA);
    PoolClearFaults();
    void* again = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTagB);
    EXPECT_NE(again, nullptr);
    ExFreePoolWithTag(again, kTagB);

    PoolFailNth(1);
    EXPECT_EQ(MmAllocateContiguousMemory(8192, any), nullptr);
}

// A site fails only the first time it is seen: the passes of a loop are one site, another caller is another.
__attribute__((noinline)) void* AllocateHere(ULONG tag) {
    return ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, tag);
}
__attribute__((noinline)) void* AllocateThere(ULONG tag) {
    return ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, tag);
}

TEST_F(Memory, SiteInjectionFailsEachSiteOnlyTheFirstTimeItIsSeen) {
    struct Case {
        unsigned n;
        std::vector<int> failed; // which of the allocations below fail
    };
    for (const Case& c : {Case{1, {0}}, Case{2, {3}}, Case{3, {4}}, Case{4, {}}}) {
        SCOPED_TRACE(c.n);
        PoolFailNthSite(c.n);
        std::vector<void*> got;
        volatile int rounds = 2; // loops the compiler keeps: one call site for all their passes
        for (int i = 0; i < rounds + 1; i++)
            got.push_back(AllocateHere(kTagA)); // one site
        for (int round = 0; round < rounds; round++) {
            got.push_back(AllocateThere(kTagA)); // a second site, seen again in the second round
            if (round == 0)
                got.push_back(AllocateHere(kTagB)); // another caller and tag: a third
        }
        std::vector<int> failed;
        for (size_t i = 0; i < got.size(); i++) {
            if (got[i] == nullptr)
                failed.push_back(static_cast<int>(i));
            else
                ExFreePool(got[i]);
        }
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(PoolFailNthPending(), c.failed.empty());
        PoolClearFaults();
    }
}

TEST_F(Memory, BadFreesAndAllocationAboveDispatchAreViolations) {
    ViolationRecorder rec;
    void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, kTagA);
    ExFreePoolWithTag(p, kTagB);
    EXPECT_EQ(rec.Count("pool: free with the wrong tag"), 1);
    ExFreePoolWithTag(p, kTagA);
    EXPECT_EQ(rec.Count("pool: free of an unknown pointer"), 1);
    int onStack = 0;
    ExFreePool(&onStack);
    EXPECT_EQ(rec.Count("pool: free of an unknown pointer"), 2);

    PHYSICAL_ADDRESS any;
    any.QuadPart = -1;
    void* c = MmAllocateContiguousMemory(100, any);
    ExFreePool(c);
    EXPECT_EQ(rec.Count("pool: free with the wrong function"), 1);
    MmFreeContiguousMemory(c);

    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTagA), nullptr);
    KeLowerIrql(old);
    EXPECT_EQ(rec.Count("IRQL: ExAllocatePool2 above DISPATCH_LEVEL"), 1) << rec.Text();
}

TEST_F(Memory, PhysicalAddressesAreStablePageAlignedAndBelowTheLimit) {
    PHYSICAL_ADDRESS low;
    low.QuadPart = 0xFFFFFFFF;
    auto* c = static_cast<uint8_t*>(MmAllocateContiguousMemory(3 * PAGE_SIZE, low));
    ASSERT_NE(c, nullptr);
    PHYSICAL_ADDRESS pc = MmGetPhysicalAddress(c);
    EXPECT_EQ(pc.QuadPart % PAGE_SIZE, 0);
    EXPECT_LE(pc.QuadPart + 3 * PAGE_SIZE - 1, 0xFFFFFFFFLL);
    EXPECT_EQ(MmGetPhysicalAddress(c + 5000).QuadPart, pc.QuadPart + 5000);
    EXPECT_EQ(MmGetPhysicalAddress(c).QuadPart, pc.QuadPart);
    auto* p = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 200, kTagA));
    PHYSICAL_ADDRESS pp = MmGetPhysicalAddress(p + 10);
    EXPECT_EQ(pp.QuadPart % PAGE_SIZE, 10);
    EXPECT_NE(pp.QuadPart - 10, pc.QuadPart);
    {
        ViolationRecorder rec;
        int local = 0;
        EXPECT_EQ(MmGetPhysicalAddress(&local).QuadPart, 0);
        EXPECT_EQ(rec.Count("MmGetPhysicalAddress of unknown memory"), 1);
    }
    ExFreePoolWithTag(p, kTagA);
    MmFreeContiguousMemory(c);
}

TEST_F(Memory, DmaReachesOnlyLiveAllocationsWithinBounds) {
    ViolationRecorder rec;
    PHYSICAL_ADDRESS any;
    any.QuadPart = -1;
    auto* c = static_cast<uint8_t*>(MmAllocateContiguousMemory(2 * PAGE_SIZE, any));
    uint64_t pc = static_cast<uint64_t>(MmGetPhysicalAddress(c).QuadPart);
    const char msg[] = "from the device";
    EXPECT_TRUE(DmaWrite(pc + 4090, msg, sizeof msg)); // contiguous memory may be crossed page-wise
    EXPECT_EQ(std::memcmp(c + 4090, msg, sizeof msg), 0);
    std::memcpy(c, "host", 4);
    char back[4];
    EXPECT_TRUE(DmaRead(pc, back, 4));
    EXPECT_EQ(std::memcmp(back, "host", 4), 0);
    EXPECT_EQ(rec.Total(), 0u);

    EXPECT_FALSE(DmaRead(pc + 2 * PAGE_SIZE - 2, back, 4)); // runs past the end
    EXPECT_FALSE(DmaWrite(0x1234, msg, 4));                 // nothing there
    EXPECT_EQ(rec.Count("DMA"), 2);

    auto* big = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 2 * PAGE_SIZE, kTagA));
    uint64_t pb = static_cast<uint64_t>(MmGetPhysicalAddress(big).QuadPart);
    EXPECT_TRUE(DmaRead(pb, back, 4));
    EXPECT_FALSE(DmaRead(pb + PAGE_SIZE - 2, back, 4)); // pool pages are not contiguous
    EXPECT_EQ(rec.Count("DMA"), 3);
    ExFreePoolWithTag(big, kTagA);

    MmFreeContiguousMemory(c);
    EXPECT_FALSE(DmaRead(pc, back, 4)); // freed
    EXPECT_EQ(rec.Count("DMA"), 4) << rec.Text();
}

TEST_F(Memory, HostMemoryOfOtherModelsIsLedgeredAndReachable) {
    uint64_t phys = 0;
    void* cb = AllocateHostMemory(8192, PoolTag("WdfC"), MemoryKind::CommonBuffer, 0xFFFFFFFF, &phys);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(static_cast<uint64_t>(MmGetPhysicalAddress(cb).QuadPart), phys);
    EXPECT_EQ(Outstanding(PoolTag("WdfC"), MemoryKind::CommonBuffer), 8192u);
    EXPECT_TRUE(DmaWrite(phys + 8000, "x", 1));
    FreeHostMemory(cb);

    std::vector<uint8_t> mine(256);
    uint64_t p2 = RegisterHostMemory(mine.data(), mine.size(), PoolTag("Mine"), MemoryKind::CommonBuffer);
    ASSERT_NE(p2, 0u);
    EXPECT_TRUE(DmaWrite(p2 + 255, "y", 1));
    EXPECT_EQ(mine[255], 'y');
    UnregisterHostMemory(mine.data());
}

uint64_t PhysOf(void* va) {
    return static_cast<uint64_t>(MmGetPhysicalAddress(va).QuadPart);
}

// Planted stray device addresses: each is reported as a device fault naming the address, the engine and the
// nearest device-visible range, and reaches nothing.
TEST_F(Memory, DeviceReachesOnlyMemoryTheDriverMadeVisible) {
    ViolationRecorder rec;
    DmaRequester modem = CreateDmaRequester("test-modem");
    const DmaSource engine{modem, "rx-engine"};
    auto* visible = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 512, kTagA));
    uint64_t pv = PhysOf(visible);
    // Pool whose address the driver never took (framework objects, contexts, its own records) is not the
    // device's, however close to a visible range it lies.
    std::vector<void*> hidden;
    for (int i = 0; i < 8; i++)
        hidden.push_back(ExAllocatePool2(POOL_FLAG_NON_PAGED, 4096, kTagB));
    uint8_t word[4] = {};
    for (uint64_t at = pv + PAGE_SIZE; at < pv + 64 * PAGE_SIZE; at += PAGE_SIZE)
        EXPECT_FALSE(DmaRead(engine, at, word, sizeof word)) << std::hex << at;
    EXPECT_EQ(rec.Count("DMA: device access outside device-visible memory"), 63);
    EXPECT_TRUE(DmaWrite(engine, pv + 508, "tail", 4));
    EXPECT_FALSE(DmaWrite(engine, pv + 509, "tail", 4)) << "runs past the end";
    std::string text = rec.Text();
    char addr[32];
    std::snprintf(addr, sizeof addr, "0x%llx", static_cast<unsigned long long>(pv + 509));
    EXPECT_NE(text.find(addr), std::string::npos) << text;
    EXPECT_NE(text.find("test-modem rx-engine write of 4 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("nearest: live pool block of 512 bytes"), std::string::npos) << text;
    for (void* h : hidden)
        ExFreePoolWithTag(h, kTagB);

    // A freed range is quarantined: new buffers get other addresses, and a stale access hits nothing.
    ExFreePoolWithTag(visible, kTagA);
    std::vector<void*> fresh;
    for (int i = 0; i < 256; i++) {
        fresh.push_back(ExAllocatePool2(POOL_FLAG_NON_PAGED, 512, kTagA));
        EXPECT_NE(PhysOf(fresh.back()) / PAGE_SIZE, pv / PAGE_SIZE);
    }
    size_t before = static_cast<size_t>(rec.Count("DMA"));
    EXPECT_FALSE(DmaWrite(engine, pv, "late", 4));
    EXPECT_EQ(static_cast<size_t>(rec.Count("DMA")), before + 1);
    EXPECT_NE(rec.Text().find("nearest: freed pool block of 512 bytes"), std::string::npos) << rec.Text();
    for (void* f : fresh)
        ExFreePoolWithTag(f, kTagA);
    DeleteDmaRequester(modem);
}

TEST_F(Memory, CommonBufferIsVisibleToItsOwnDeviceOnly) {
    ViolationRecorder rec;
    DmaRequester mine = CreateDmaRequester("mine");
    DmaRequester other = CreateDmaRequester("other");
    uint64_t phys = 0;
    void* cb = AllocateHostMemory(PAGE_SIZE, PoolTag("WdfC"), MemoryKind::CommonBuffer, ~0ULL, &phys, mine);
    ASSERT_NE(cb, nullptr);
    uint32_t v = 0;
    EXPECT_TRUE(DmaReadAcquire32(DmaSource{mine, "cldma"}, phys, &v));
    EXPECT_FALSE(DmaReadAcquire32(DmaSource{other, "cldma"}, phys, &v));
    EXPECT_NE(rec.Text().find("belongs to another device"), std::string::npos) << rec.Text();
    EXPECT_FALSE(DmaWriteRelease32(DmaSource{mine, "cldma"}, phys + 2, 1));
    EXPECT_EQ(rec.Count("DMA: ownership word not naturally aligned"), 1);
    // Memory whose physical address the driver took is every device's.
    auto* p = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTagA));
    EXPECT_TRUE(DmaWrite(DmaSource{other, "dpmaif"}, PhysOf(p), "ok", 2));
    EXPECT_EQ(rec.Total(), 2u);
    ExFreePoolWithTag(p, kTagA);
    FreeHostMemory(cb);
    DeleteDmaRequester(mine);
    DeleteDmaRequester(other);
}

// The device's ownership words order the payload around them as ThreadSanitizer sees it: the payload the
// device side wrote before releasing the word is read after acquiring it with no report (a plain copy in
// place of the ordered word would be reported as a race under TSan).
TEST_F(Memory, OwnershipWordsOrderThePayloadAroundThem) {
    auto* ring = static_cast<volatile LONG*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTagA));
    uint64_t phys = PhysOf(const_cast<LONG*>(ring));
    static int payload;
    payload = 0;
    Thread device;
    device.Start("test-device", [phys] {
        uint32_t own = 0;
        while (DmaReadAcquire32(phys, &own) && own != 1) // host hands the descriptor over
            model::SpinPause();
        payload = 42;               // the device's side of the hand-off
        DmaWriteRelease32(phys, 2); // and gives it back
    });
    WriteRelease(ring, 1);
    while (ReadAcquire(ring) != 2)
        model::SpinPause();
    EXPECT_EQ(payload, 42);
    device.Join();
    ExFreePoolWithTag(const_cast<LONG*>(ring), kTagA);
}

// A planted driver bug: the ownership word handed to the device with a plain store in place of a release.
// ThreadSanitizer sees the device's ordered read of it and reports the race.
TEST(MemoryDeathTest, APlainOwnershipWriteRacesWithTheDevice) {
#if defined(__SANITIZE_THREAD__)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("TSAN_OPTIONS", "halt_on_error=1", 1);
    EXPECT_DEATH(
        {
            auto* word = static_cast<LONG*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTagA));
            uint64_t phys = PhysOf(word);
            Thread device;
            device.Start("test-device", [phys] {
                uint32_t own = 0;
                while (DmaReadAcquire32(phys, &own) && own != 1)
                    model::SpinPause();
            });
            *word = 1;
            device.Join();
        },
        "data race");
#else
    GTEST_SKIP() << "needs ThreadSanitizer";
#endif
}

// Freeing pool that holds an armed timer or a queued DPC is reported at the free, and the object is taken
// off its queue so nothing runs on freed memory.
TEST_F(Memory, FreeingALiveTimerOrDpcIsReported) {
    ViolationRecorder rec;
    auto* timer = static_cast<KTIMER*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KTIMER) + 64, kTagA));
    KeInitializeTimer(timer);
    LARGE_INTEGER due;
    due.QuadPart = -10 * 10'000'000LL;
    KeSetTimer(timer, due, nullptr);
    ExFreePoolWithTag(timer, kTagA);
    EXPECT_EQ(rec.Count("pool: free of memory holding a live kernel timer"), 1) << rec.Text();

    // A cancelled timer may go.
    timer = static_cast<KTIMER*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KTIMER), kTagA));
    KeInitializeTimer(timer);
    KeSetTimer(timer, due, nullptr);
    KeCancelTimer(timer);
    ExFreePoolWithTag(timer, kTagA);
    EXPECT_EQ(rec.Total(), 1u);

    // A DPC queued behind a running one on the same processor.
    static std::atomic<int> stage;
    stage = 0;
    KDPC blocker;
    KeInitializeDpc(
        &blocker,
        [](PKDPC, PVOID, PVOID, PVOID) {
            stage = 1;
            while (stage.load() != 2)
                model::SpinPause();
        },
        nullptr);
    KeSetTargetProcessorDpc(&blocker, 0);
    auto* dpc = static_cast<KDPC*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KDPC), kTagA));
    KeInitializeDpc(
        dpc, [](PKDPC, PVOID, PVOID, PVOID) { ADD_FAILURE() << "ran on freed memory"; }, nullptr);
    KeSetTargetProcessorDpc(dpc, 0);
    KeInsertQueueDpc(&blocker, nullptr, nullptr);
    while (stage.load() != 1)
        model::SpinPause();
    EXPECT_TRUE(KeInsertQueueDpc(dpc, nullptr, nullptr));
    ExFreePoolWithTag(dpc, kTagA);
    EXPECT_EQ(rec.Count("pool: free of memory holding a live kernel DPC"), 1) << rec.Text();
    stage = 2;
    KeFlushQueuedDpcs();
}

// Freeing pool that holds an event a thread waits on is reported at the free; the waiter's wait ends (as
// timed out) so that it does not wait on freed memory. An event nobody waits on may go.
TEST_F(Memory, FreeingAnEventSomeThreadWaitsOnIsReported) {
    ViolationRecorder rec;
    auto* idle = static_cast<KEVENT*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KEVENT), kTagA));
    KeInitializeEvent(idle, NotificationEvent, FALSE);
    ExFreePoolWithTag(idle, kTagA);
    EXPECT_EQ(rec.Total(), 0u) << rec.Text();

    struct Holder {
        uint64_t before;
        KEVENT event;
    };
    auto* h = static_cast<Holder*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(Holder), kTagA));
    KeInitializeEvent(&h->event, SynchronizationEvent, FALSE);
    std::atomic<NTSTATUS> waited{STATUS_PENDING};
    Thread waiter;
    waiter.Start("test-waiter",
                 [&] { waited = KeWaitForSingleObject(&h->event, Executive, KernelMode, FALSE, nullptr); });
    model::SleepFor(model::kTicksPerMs); // the waiter blocks on the event
    ExFreePoolWithTag(h, kTagA);
    waiter.Join();
    EXPECT_EQ(rec.Count("pool: free of memory holding a live kernel event"), 1) << rec.Text();
    EXPECT_NE(rec.Text().find("is still waited on"), std::string::npos) << rec.Text();
    EXPECT_EQ(waited.load(), STATUS_TIMEOUT);
}

TEST(KernelDebug, DbgPrintIsCapturedWithKernelFormats) {
    ClearDebugOutput();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Tarvex");
    EXPECT_EQ(name.Length, 12);
    EXPECT_EQ(name.MaximumLength, 14);
    ULONG value = 0xBEEF;
    ULONG64 big = 0x1122334455667788ULL;
    DbgPrint("%wZ %lx %I64x %ws %s %d%%\n", &name, value, big, u"wide", "narrow", -3);
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "[%04u]", 7u);
    EXPECT_EQ(DebugOutput(), "Tarvex beef 1122334455667788 wide narrow -3%\n[0007]");
    ClearDebugOutput();
    EXPECT_EQ(DebugOutput(), "");
    UNICODE_STRING c = RTL_CONSTANT_STRING(u"ab");
    EXPECT_EQ(c.Length, 4);
    EXPECT_EQ(RtlCompareMemory("abcd", "abXd", 4), 2u);
}

} // namespace
