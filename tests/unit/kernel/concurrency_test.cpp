// What the kernel model catches of concurrency: races ThreadSanitizer sees per object, processors exclusive
// at DISPATCH_LEVEL, IRQL rules of locks and events, the DPC watchdog, lock order, a run in which everybody
// waits for ever, and time that passes on register accesses. Each check is shown by planting its bug.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kernel/device_model.h"
#include "kernel/processors.h"
#include "kernel_test_support.h"
#include "ntddk.h"

namespace {

using namespace model;
using ktest::Relative;
using ktest::ViolationRecorder;

// ---- ThreadSanitizer sees races between driver threads ----------------------------------------------------

#if defined(MODEL_TSAN)
constexpr bool kTsan = true;
#else
constexpr bool kTsan = false;
#endif

volatile int shared = 0; // volatile: the writes must stay

// Two model threads write one plain variable; `ordered` makes the second wait for the first's event.
void TwoWriters(bool ordered) {
    // Both events live in this frame, so the two Joins at the end must come before the return: a
    // writer may still be inside KeSetEvent until its thread has ended.
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    Thread t1, t2;
    t1.Start("writer-1", [&] {
        shared = 1;
        // Set after the store, never before it: a second writer that waits on this event has its
        // own store ordered behind this one. When `ordered` is false nobody waits on it, and it
        // orders nothing between the two writes.
        KeSetEvent(&a, 0, FALSE);
    });
    t2.Start("writer-2", [&] {
        if (ordered)
            KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
        else
            KeStallExecutionProcessor(100); // both really run: platform calls, then the write
        shared = 2;
        // Nothing waits on this event. In the unordered run each writer thus sets an event of its
        // own, and two unrelated events must not pass for synchronisation between the threads.
        KeSetEvent(&b, 0, FALSE);
    });
    t1.Join();
    t2.Join();
}

// Each run gets a child process of its own, since the exit code is the result: ThreadSanitizer
// exits with 66 by default once it has reported something, so a 0 from the ordered run means there
// was no report.
TEST(ConcurrencyDeathTest, RaceBetweenThreadsSettingUnrelatedEventsIsReported) {
    if (!kTsan)
        GTEST_SKIP() << "ThreadSanitizer builds only";
    // The threadsafe style starts the test binary again for the child. A plain fork would copy
    // only the calling thread, which does not suit a process that has others.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TwoWriters(false);
            std::exit(0);
        },
        testing::ExitedWithCode(66), "ThreadSanitizer: data race");
    // The same writes ordered through an event are no race.
    EXPECT_EXIT(
        {
            TwoWriters(true);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// ---- Processors
// --------------------------------------------------------------------------------------------

struct DpcProbe {
    // The DPC gets the address of its probe as context, so a probe must neither move nor go out of
    // scope while the DPC is queued or running; the tests flush the DPCs before they return.
    KDPC dpc;
    std::atomic<int> runs{0};
    std::atomic<int> processor{-1};
    void Init(int target) {
        KeInitializeDpc(
            &dpc,
            [](PKDPC, PVOID ctx, PVOID, PVOID) {
                auto* p = static_cast<DpcProbe*>(ctx);
                // Stored before the run is counted, so whoever sees the count go up also finds the
                // processor of that run.
                p->processor = static_cast<int>(KeGetCurrentProcessorNumber());
                p->runs++;
            },
            this);
        // A negative target leaves the DPC without a fixed processor, which the timer test needs
        // to see the DPCs spread.
        if (target >= 0)
            KeSetTargetProcessorDpc(&dpc, static_cast<CCHAR>(target));
    }
};

TEST(Processors, CodeAtDispatchHoldsOffItsProcessorsDpcs) {
    KIRQL old;
    // Raised before the processor number is read: at DISPATCH_LEVEL the thread is not moved, so
    // the number stays right until the IRQL is lowered.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    int cpu = static_cast<int>(KeGetCurrentProcessorNumber());
    DpcProbe probe;
    probe.Init(cpu);
    KeInsertQueueDpc(&probe.dpc, nullptr, nullptr);
    // Five milliseconds of stalling give a wrongly started DPC time to show up in the count; a
    // stall does not lower the IRQL.
    KeStallExecutionProcessor(5000);
    EXPECT_EQ(probe.runs.load(), 0) << "a DPC ran on a processor held at DISPATCH_LEVEL";
    KeLowerIrql(old);
    KeFlushQueuedDpcs();
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_EQ(probe.processor.load(), cpu);
}

TEST(Processors, SpinningAtDispatchForADpcOfTheSameProcessorIsReportedByTheWatchdog) {
    ViolationRecorder rec;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    DpcProbe probe;
    probe.Init(static_cast<int>(KeGetCurrentProcessorNumber()));
    KeInsertQueueDpc(&probe.dpc, nullptr, nullptr);
    // On hardware this never ends: the DPC cannot run under the spinner. The loop's own bound ends it here.
    for (int i = 0; i < 130 && probe.runs.load() == 0; i++)
        KeStallExecutionProcessor(1'000'000);
    // Still zero runs means that the loop above went through all its 130 stalls of one second, so
    // the processor was held at DISPATCH_LEVEL for some 130 seconds.
    EXPECT_EQ(probe.runs.load(), 0);
    EXPECT_EQ(rec.Count("DPC watchdog: a processor stayed at DISPATCH_LEVEL"), 1) << rec.Text();
    // Lowering has to come before the flush: the DPC is bound to this processor, and
    // KeFlushQueuedDpcs is a call for PASSIVE_LEVEL.
    KeLowerIrql(old);
    KeFlushQueuedDpcs();
    EXPECT_EQ(probe.runs.load(), 1);
}

TEST(Processors, TimerDpcsRunOnMoreThanOneProcessor) {
    if (ProcessorCount() < 2)
        GTEST_SKIP() << "one processor";
    constexpr int kTimers = 8;
    DpcProbe probes[kTimers];
    KTIMER timers[kTimers];
    for (int i = 0; i < kTimers; i++) {
        probes[i].Init(-1);
        KeInitializeTimer(&timers[i]);
        // The due times lie 20 ms apart, from 20 ms for the first timer to 160 ms for the eighth,
        // all well within the one second slept below.
        KeSetTimer(&timers[i], Relative((i + 1) * 20 * kTicksPerMs), &probes[i].dpc);
    }
    // The sleep must outlast the last timer, because the flush after it waits for DPCs already
    // queued and not for timers that have yet to expire.
    SleepFor(kTicksPerSecond);
    KeFlushQueuedDpcs();
    std::set<int> used;
    for (auto& p : probes) {
        EXPECT_EQ(p.runs.load(), 1);
        used.insert(p.processor.load());
    }
    EXPECT_GE(used.size(), 2u);
}

// ---- Interrupts against code at DISPATCH_LEVEL
// --------------------------------------------------------------

class InterruptOnOurProcessor : public ::testing::Test {
protected:
    void SetUp() override {
        // One id per processor is taken, but the tests connect and raise only the first; TearDown
        // must free the same number.
        id = AllocateInterruptIds(static_cast<unsigned>(ProcessorCount()));
        // The remainder picks the processor: with 4 processors, id 10 is delivered on processor 2.
        cpu = static_cast<int>(id % static_cast<unsigned>(ProcessorCount())); // delivered there
        // Without this affinity the test thread could sit on another processor, where the
        // interrupt would run beside its code instead of preempting it.
        KeSetSystemAffinityThreadEx(KAFFINITY{1} << cpu);
        KeInitializeSpinLock(&lock);
    }
    void TearDown() override {
        DisconnectInterrupt(id);
        KeRevertToUserAffinityThreadEx(0);
        FreeInterruptIds(id, static_cast<unsigned>(ProcessorCount()));
    }
    InterruptId id = 0;
    int cpu = 0;
    KSPIN_LOCK lock = 0;
    std::atomic<int> isrRuns{0};
};

TEST_F(InterruptOnOurProcessor, IsrNeedingASpinLockThePreemptedCodeHoldsIsADeadlock) {
    ViolationRecorder rec;
    ConnectInterrupt(
        id,
        [this](InterruptId) {
            // The DPC-level form leaves the IRQL alone, as the routine is already above
            // DISPATCH_LEVEL. The lock belongs to the code interrupted on this same processor,
            // which cannot go on to release it while the routine spins.
            KeAcquireSpinLockAtDpcLevel(&lock);
            KeReleaseSpinLockFromDpcLevel(&lock);
            isrRuns++;
            return true;
        },
        kDeviceLevel);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // The scenario depends on this: the lock holder can be preempted only if it runs on the
    // processor that takes the interrupt.
    ASSERT_EQ(static_cast<int>(KeGetCurrentProcessorNumber()), cpu);
    RaiseInterrupt(id);
    // Polls for the report for at most 100 stalls of 100 us, 10 ms in all, since the interrupt
    // need not have been taken when RaiseInterrupt returns.
    for (int i = 0; i < 100 && rec.Count("deadlock: an interrupt spins") == 0; i++)
        KeStallExecutionProcessor(100);
    EXPECT_EQ(rec.Count("deadlock: an interrupt spins on a spin lock held by the code it preempted"), 1)
        << rec.Text();
    KeReleaseSpinLock(&lock, old); // here the holder may still go on, so the run continues
    // The release has also restored the old IRQL, so the thread may sleep here while the routine
    // gets the lock and finishes.
    for (int i = 0; i < 100 && isrRuns.load() == 0; i++)
        SleepFor(kTicksPerMs);
    EXPECT_EQ(isrRuns.load(), 1);
}

TEST_F(InterruptOnOurProcessor, IsrWaitsForCodeAtItsLevelAndPreemptsCodeBelow) {
    ConnectInterrupt(
        id,
        [this](InterruptId) {
            isrRuns++;
            return true;
        },
        kDeviceLevel);
    KIRQL old;
    KeRaiseIrql(kDeviceLevel, &old); // as an interrupt lock holder: the interrupt waits
    RaiseInterrupt(id);
    KeStallExecutionProcessor(1000);
    EXPECT_EQ(isrRuns.load(), 0);
    // Stopping at DISPATCH_LEVEL instead of going straight back to `old` shows that being below
    // the interrupt's level is enough, even where thread switches are still held off.
    KeLowerIrql(DISPATCH_LEVEL); // now it preempts us
    for (int i = 0; i < 100 && isrRuns.load() == 0; i++)
        KeStallExecutionProcessor(100);
    EXPECT_EQ(isrRuns.load(), 1);
    KeLowerIrql(old);
}

TEST_F(InterruptOnOurProcessor, PreemptedCodeMakesNoProgressWhileTheIsrRuns) {
    std::atomic<int> progress{0};
    std::atomic<int> duringIsr{-1};
    ConnectInterrupt(
        id,
        [&](InterruptId) {
            // The loop in the test body needs about 10 us a round, so if it ran beside the routine
            // it would gain some 200 rounds during the 2000 us stall.
            const int before = progress.load();
            KeStallExecutionProcessor(2000); // long enough for the preempted loop to run many rounds
            duringIsr = progress.load() - before;
            // Counted last: the test body leaves its loop on this count and then reads
            // `duringIsr`, which must be final by then.
            isrRuns++;
            return true;
        },
        kDeviceLevel);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ASSERT_EQ(static_cast<int>(KeGetCurrentProcessorNumber()), cpu);
    RaiseInterrupt(id);
    for (int i = 0; i < 1000 && isrRuns.load() == 0; i++) {
        KeStallExecutionProcessor(10);
        progress++;
    }
    KeLowerIrql(old);
    // This has to hold before the next check means anything, because the initial -1 in `duringIsr`
    // would also pass as at most 1.
    ASSERT_EQ(isrRuns.load(), 1);
    // One round may have passed its last stall just as the interrupt came in.
    EXPECT_LE(duringIsr.load(), 1) << "the preempted code ran on beside the interrupt";
}

// ---- IRQL rules
// ---------------------------------------------------------------------------------------------

TEST(IrqlRules, LocksAndEventsAboveTheirLevel) {
    struct Case {
        const char* rule;
        void (*plant)();
    };
    // The plants are plain function pointers, so their lambdas cannot capture; the lock and the
    // event are static to be reachable from them.
    static KSPIN_LOCK lock;
    static KEVENT event;
    KeInitializeSpinLock(&lock);
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    const Case cases[] = {
        {"IRQL: KeAcquireSpinLock above DISPATCH_LEVEL",
         [] {
             KIRQL old, inner;
             KeRaiseIrql(kDeviceLevel, &old);
             KeAcquireSpinLock(&lock, &inner);
             KeReleaseSpinLock(&lock, inner);
             KeLowerIrql(old);
         }},
        {"IRQL: KeSetEvent above DISPATCH_LEVEL",
         [] {
             KIRQL old;
             KeRaiseIrql(kDeviceLevel, &old);
             KeSetEvent(&event, 0, FALSE);
             KeLowerIrql(old);
         }},
        {"IRQL: KeClearEvent above DISPATCH_LEVEL",
         [] {
             KIRQL old;
             KeRaiseIrql(kDeviceLevel, &old);
             KeClearEvent(&event);
             KeLowerIrql(old);
         }},
        {"IRQL: lowered below DISPATCH_LEVEL holding a spin lock",
         [] {
             // Only the lowering breaks a rule here. The IRQL is raised again so that the release
             // happens at DISPATCH_LEVEL, and the release names PASSIVE_LEVEL itself to leave the
             // thread where it began.
             KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
             KeLowerIrql(PASSIVE_LEVEL);
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
         }},
    };
    for (const Case& c : cases) {
        // A fresh recorder for each case keeps the violations of earlier plants out of its count.
        ViolationRecorder rec;
        c.plant();
        EXPECT_EQ(rec.Count(c.rule), 1) << c.rule << "\n" << rec.Text();
    }
    // At their own level they are fine.
    ViolationRecorder rec;
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    KeSetEvent(&event, 0, FALSE);
    KeClearEvent(&event);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(rec.Total(), 0u) << rec.Text();
}

TEST(IrqlRules, PlatformCallFromAThreadThePlatformDoesNotKnow) {
    ViolationRecorder rec;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // A bare std::thread instead of the model's Thread, so the platform has not been told of it
    // before it calls KeSetEvent.
    std::thread outsider([&] { KeSetEvent(&event, 0, FALSE); });
    outsider.join();
    EXPECT_EQ(rec.Count("platform call from a thread the platform does not know"), 1) << rec.Text();
}

// A DPC that stalls for `stall` in 10 us steps, as a bounded poll at DISPATCH_LEVEL does.
void DpcStalling(Ticks stall) {
    struct Ctx {
        Ticks stall;
        std::atomic<bool> done{false};
    } ctx{stall};
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID p, PVOID, PVOID) {
            auto* c = static_cast<Ctx*>(p);
            // A tick is 100 ns, so each 10 us stall adds 100 ticks; 3 seconds take 300,000 rounds.
            for (Ticks spent = 0; spent < c->stall; spent += 100)
                KeStallExecutionProcessor(10);
            c->done = true;
        },
        &ctx);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // The DPC works on `ctx` and `dpc`, both locals, so the function must not return before the
    // flush has seen it end.
    KeFlushQueuedDpcs();
    EXPECT_TRUE(ctx.done.load());
}

TEST(DpcWatchdog, ThreeSecondSpinInADpcIsANoticeTwentyOneIsAViolation) {
    {
        ViolationRecorder rec;
        // Old notices are dropped first, so that a "long DPC" entry found below must come from
        // this run.
        ClearNotices();
        DpcStalling(3 * kTicksPerSecond);
        EXPECT_EQ(rec.Total(), 0u) << rec.Text();
        bool noticed = false;
        for (const std::string& n : Notices())
            noticed = noticed || n.find("long DPC") != std::string::npos;
        EXPECT_TRUE(noticed);
    }
    ViolationRecorder rec;
    // The same routine, seven times as long: the limit that turns a notice into a violation lies
    // between the two durations.
    DpcStalling(21 * kTicksPerSecond);
    EXPECT_EQ(rec.Count("DPC watchdog: a single DPC or ISR ran past its time limit"), 1) << rec.Text();
}

// ---- Lock order
// ---------------------------------------------------------------------------------------------

TEST(LockOrder, SpinLocksTakenInBothOrdersAreReported) {
    ViolationRecorder rec;
    KSPIN_LOCK a, b, c;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KeInitializeSpinLock(&c);
    // Takes `inner` while holding `outer` and frees both again. The calls run one after another
    // and never block, so what gets reported is the order of the locks and not a real deadlock.
    auto nested = [](PKSPIN_LOCK outer, PKSPIN_LOCK inner) {
        KIRQL old = KeAcquireSpinLockRaiseToDpc(outer);
        KeAcquireSpinLockAtDpcLevel(inner);
        KeReleaseSpinLockFromDpcLevel(inner);
        KeReleaseSpinLock(outer, old);
    };
    Thread t;
    // Run on a second thread to show that orders seen on different threads are put together; it is
    // joined first, so the two threads never compete for the locks.
    t.Start("a-then-b", [&] { nested(&a, &b); });
    t.Join();
    nested(&b, &c); // b then c: no cycle yet
    EXPECT_EQ(rec.Total(), 0u) << rec.Text();
    nested(&c, &a); // c then a closes a -> b -> c -> a
    EXPECT_EQ(rec.Count("lock order"), 1) << rec.Text();
    nested(&c, &a); // reported once
    EXPECT_EQ(rec.Count("lock order"), 1);
    // A lock whose memory is initialised again is a new lock.
    KeInitializeSpinLock(&a);
    // If the earlier c-then-a order still counted for the new `a`, taking a then c would close a
    // cycle and bring the count to 2.
    nested(&a, &c);
    EXPECT_EQ(rec.Count("lock order"), 1) << rec.Text();
}

// ---- Everybody waits for ever
// -------------------------------------------------------------------------------

TEST(StuckRunDeathTest, EveryThreadWaitingWithNoDeadlineStopsTheRunWithAReport) {
    // The main thread waits in Join for the helper, and the helper waits without a timeout for an
    // event that nobody sets. The expected report must name both threads with what they wait for,
    // the main thread first.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            Thread helper;
            helper.Start("helper",
                         [&] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); });
            helper.Join();
        },
        "every thread waits with no deadline(.|\n)*test-main.*a thread to end(.|\n)*helper.*dispatcher "
        "object");
}

// ---- Time on register accesses
// ------------------------------------------------------------------------------

class StuckRegister : public MmioHandler {
public:
    uint32_t MmioRead(uint64_t, unsigned) override { return 0; } // the ready bit never comes
    void MmioWrite(uint64_t, uint32_t, unsigned) override {}
};

TEST(RegisterTime, ABoundedPollEndsByItsOwnTimeOut) {
    constexpr uint64_t kBar = 0xE100'0000ULL;
    StuckRegister dev;
    RegisterMmio(kBar, 0x1000, &dev);
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = static_cast<LONGLONG>(kBar);
    auto* reg = static_cast<volatile ULONG*>(MmMapIoSpaceEx(pa, 4, PAGE_READWRITE | PAGE_NOCACHE));
    ASSERT_NE(reg, nullptr);
    const ULONGLONG start = KeQueryInterruptTime();
    int reads = 0;
    bool ready = false;
    // The loop has no stall of its own, so it can end only if the register reads and clock queries
    // move time on. The limit is 2 ms, or 20,000 ticks of 100 ns.
    while (!ready && KeQueryInterruptTime() - start < 2 * static_cast<ULONGLONG>(kTicksPerMs)) {
        ready = (READ_REGISTER_ULONG(reg) & 1) != 0;
        reads++;
    }
    EXPECT_FALSE(ready);
    EXPECT_GE(KeQueryInterruptTime() - start, 2 * static_cast<ULONGLONG>(kTicksPerMs));
    // Fewer than 100,000 reads in 2 ms means that a round costs more than 20 ns on average.
    EXPECT_LT(reads, 100'000) << "time must pass on the reads themselves";
    MmUnmapIoSpace(const_cast<ULONG*>(reg), 4);
    // The handler is a local object, so its range must be unregistered before the function
    // returns.
    UnregisterMmio(kBar);
}

} // namespace
