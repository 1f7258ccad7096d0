// Execution through the kernel model: waits and time, IRQL rules, DPCs, work, timers, spin locks, threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "kernel/processors.h"
#include "kernel_test_support.h"
#include "ntddk.h"

namespace {

using namespace model;
using ktest::kClockTick;
using ktest::OnTick;
using ktest::Relative;
using ktest::ViolationRecorder;

// Runs kernel-style calls against a virtual clock and checks what they return, when they finish
// and which rule breaks they report. A typical test starts model threads or queues calls, lets
// virtual time pass by waiting, sleeping or stalling, then joins or flushes before reading what
// the callbacks stored. That last step matters twice: the results are written on other threads,
// and the callbacks refer to objects on the test's own stack. Tests that break a rule on purpose
// install a ViolationRecorder first, so the report is counted instead of ending the run. Order
// notes completion order under a mutex, and its list is read without the lock once the writers are
// done.
struct Order {
    std::mutex mu;
    std::vector<int> seen;
    void Add(int v) {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back(v);
    }
};

TEST(KernelWait, LongTimeoutsCostNoWallTimeAndEndInDeadlineOrder) {
    auto wall0 = std::chrono::steady_clock::now();
    Ticks t0 = Now();
    Order order;
    // Nothing sets this event, so the wait on it can end only through its timeout.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    Thread waiter, delayer, shortOne;
    // Starts as a value other than STATUS_TIMEOUT, so the check below fails if the wait does not
    // report its timeout.
    NTSTATUS waitStatus = STATUS_SUCCESS;
    // The threads start from the longest delay to the shortest, so the expected order cannot come
    // from start order alone.
    waiter.Start("wait-120s", [&] {
        // Negative due times are relative: at 10,000,000 ticks a second, 120 seconds becomes
        // -1,200,000,000.
        LARGE_INTEGER t = Relative(120 * kTicksPerSecond);
        waitStatus = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &t);
        order.Add(120);
    });
    delayer.Start("delay-60s", [&] {
        LARGE_INTEGER t = Relative(60 * kTicksPerSecond);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        order.Add(60);
    });
    shortOne.Start("delay-100ms", [&] {
        LARGE_INTEGER t = Relative(100 * kTicksPerMs);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        order.Add(0);
    });
    // The joins must precede the checks, since waitStatus and order.seen are plain data written by
    // these threads.
    waiter.Join();
    delayer.Join();
    shortOne.Join();
    EXPECT_EQ(waitStatus, STATUS_TIMEOUT);
    EXPECT_EQ(order.seen, (std::vector<int>{0, 60, 120}));
    // A lower bound, because a timed wait may run on to the next clock tick after its due time.
    EXPECT_GE(Now() - t0, 120 * kTicksPerSecond);
    EXPECT_LT(std::chrono::steady_clock::now() - wall0, std::chrono::seconds(1));
}

TEST(KernelWait, AbsoluteTimeoutAndPoll) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    LARGE_INTEGER sys;
    KeQuerySystemTimePrecise(&sys);
    LARGE_INTEGER due;
    // A positive due time is an absolute system time. No wait separates this reading from t0, so
    // both mark the same virtual instant.
    due.QuadPart = sys.QuadPart + 5 * kTicksPerSecond;
    Ticks t0 = Now();
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &due), STATUS_TIMEOUT);
    // Five seconds is 50,000,000 ticks, exactly 320 clock periods of 156,250, so a wait that
    // begins on a clock tick also ends on one and the difference is exact.
    EXPECT_EQ(Now() - t0, 5 * kTicksPerSecond);
    // A zero timeout polls: the call returns at once, and the elapsed time checked after it is
    // still five seconds.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(Now() - t0, 5 * kTicksPerSecond);
}

TEST(KernelWait, WaitAtDispatchIsAViolationButAPollIsNot) {
    ViolationRecorder rec;
    KEVENT e;
    // The event starts signalled, so the poll succeeds. It also shows that the rule concerns being
    // allowed to block: the two later waits are reported although the event is already set.
    KeInitializeEvent(&e, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(rec.Total(), 0u);
    // One millisecond is -10,000, a non-zero timeout, so this wait counts as blocking just like
    // the one with a null timeout. Together they give the two expected wait reports, and the delay
    // has a rule of its own.
    LARGE_INTEGER t = Relative(kTicksPerMs);
    KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
    KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    // Lowered before the checks so that the test thread does not carry DISPATCH_LEVEL into later
    // tests.
    KeLowerIrql(old);
    EXPECT_EQ(rec.Count("IRQL: wait at DISPATCH_LEVEL"), 2) << rec.Text();
    EXPECT_EQ(rec.Count("IRQL: KeDelayExecutionThread above APC_LEVEL"), 1) << rec.Text();
}

TEST(KernelWait, EventsReportPreviousStateAndSynchronizationEventsWakeOne) {
    KEVENT n;
    KeInitializeEvent(&n, NotificationEvent, FALSE);
    // KeSetEvent returns the state before the call: 0 the first time, 1 the second. KeResetEvent
    // below does the same, returning 1 while leaving the state at 0.
    EXPECT_EQ(KeSetEvent(&n, 0, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&n, 0, FALSE), 1);
    EXPECT_EQ(KeReadStateEvent(&n), 1);
    EXPECT_EQ(KeResetEvent(&n), 1);
    EXPECT_EQ(KeReadStateEvent(&n), 0);

    KEVENT s;
    KeInitializeEvent(&s, SynchronizationEvent, FALSE);
    std::atomic<int> woke{0};
    Thread a, b;
    auto body = [&] {
        // The finite timeout lets the thread that misses the signal finish, so both joins return.
        LARGE_INTEGER t = Relative(kTicksPerSecond);
        if (KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &t) == STATUS_WAIT_0)
            woke++;
    };
    a.Start("sync-a", body);
    b.Start("sync-b", body);
    // Sleeping blocks this thread and gives both others time to reach their waits before the
    // single set.
    SleepFor(kTicksPerMs);
    KeSetEvent(&s, 0, FALSE);
    a.Join();
    b.Join();
    EXPECT_EQ(woke.load(), 1);
    // The satisfied wait consumed the signal, as a synchronization event resets itself when it
    // releases a thread.
    EXPECT_EQ(KeReadStateEvent(&s), 0);
}

TEST(KernelWait, WaitAnyReturnsLowestSignalledIndex) {
    ViolationRecorder rec;
    KEVENT e[4];
    for (auto& x : e)
        KeInitializeEvent(&x, NotificationEvent, FALSE);
    PVOID objs[4] = {&e[0], &e[1], &e[2], &e[3]};
    // Index 2 is set before index 1, so a result of STATUS_WAIT_1 shows that position in the array
    // decides, not the order of signalling.
    KeSetEvent(&e[2], 0, FALSE);
    KeSetEvent(&e[1], 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objs, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_1);
    // With index 1 cleared, the lowest signalled entry is index 2. Notification events are not
    // consumed by a wait, so it is still set from before.
    KeClearEvent(&e[1]);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objs, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_2);
    LARGE_INTEGER zero{};
    // A count of 2 covers e[0] and e[1], both clear now. e[2] is still set but lies outside the
    // count, so WaitAny and WaitAll both time out.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objs, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objs, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(rec.Total(), 0u);
    // Without a caller's array of wait blocks a thread can wait on at most three objects, so four
    // are refused with a report instead of a wait.
    EXPECT_EQ(KeWaitForMultipleObjects(4, objs, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(rec.Count("more than 3 objects"), 1);
    // Supplying one wait block per object lifts that limit, and the same four objects then yield
    // index 2.
    KWAIT_BLOCK blocks[4];
    EXPECT_EQ(KeWaitForMultipleObjects(4, objs, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks),
              STATUS_WAIT_2);
}

TEST(KernelWait, WaitAnyWakesOnALaterSignal) {
    KEVENT cmd, term;
    KeInitializeEvent(&cmd, SynchronizationEvent, FALSE);
    KeInitializeEvent(&term, NotificationEvent, FALSE);
    PVOID objs[2] = {&cmd, &term};
    Thread t;
    // Only term is set, and cmd stays clear, so the result must be index 1.
    t.Start("signaller", [&] {
        SleepFor(3 * kTicksPerSecond);
        KeSetEvent(&term, 0, FALSE);
    });
    Ticks t0 = Now();
    EXPECT_EQ(KeWaitForMultipleObjects(2, objs, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_1);
    // Exact although t0 is read after the thread starts: virtual time does not move while this
    // thread is still running, so the three-second sleep counts from t0.
    EXPECT_EQ(Now() - t0, 3 * kTicksPerSecond);
    t.Join();
}

TEST(KernelTime, ClocksReadTheVirtualClock) {
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    Ticks t0 = Now();
    LARGE_INTEGER tick0, tick1, freq;
    KeQueryTickCount(&tick0);
    ULONGLONG it0 = KeQueryInterruptTime();
    LARGE_INTEGER pc0 = KeQueryPerformanceCounter(&freq);
    // The argument is in microseconds and a tick is 100 ns, so 250 becomes 2,500 ticks.
    KeStallExecutionProcessor(250);
    EXPECT_EQ(Now() - t0, 2500);
    SleepFor(kTicksPerSecond);
    KeQueryTickCount(&tick1);
    // The sum is exact, so SleepFor adds its full length without rounding up to a clock tick,
    // unlike timed kernel waits.
    EXPECT_EQ(KeQueryInterruptTime() - it0, static_cast<ULONGLONG>(kTicksPerSecond + 2500));
    EXPECT_EQ(freq.QuadPart, kTicksPerSecond);
    EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - pc0.QuadPart, kTicksPerSecond + 2500);
    // One second holds 64 periods of 15.625 ms. The extra 2,500 ticks or the starting phase can
    // cross one more boundary, hence the tolerance of one.
    EXPECT_NEAR(static_cast<double>(tick1.QuadPart - tick0.QuadPart), 64.0, 1.0);
}

TEST(KernelIrql, RaiseLowerRulesAndRestoreChecks) {
    ViolationRecorder rec;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old = KeRaiseIrqlToDpcLevel();
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KIRQL ignored;
    // The thread is at DISPATCH_LEVEL, so asking for APC_LEVEL would be a lowering and is
    // reported.
    KeRaiseIrql(APC_LEVEL, &ignored);
    EXPECT_EQ(rec.Count("IRQL: raise to a lower level"), 1);
    KeLowerIrql(old);
    // The thread is back at PASSIVE_LEVEL, so this would be a raise. It is reported and, as the
    // check below shows, leaves the level alone.
    KeLowerIrql(DISPATCH_LEVEL);
    EXPECT_EQ(rec.Count("IRQL: lower to a higher level"), 1);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // A DPC that leaves the IRQL raised is reported and its worker put back to DISPATCH_LEVEL.
    KDPC bad, probe;
    // -1 is no IRQL, so a probe that did not run fails the final check.
    std::atomic<int> probeIrql{-1};
    KeInitializeDpc(
        &bad,
        [](PKDPC, PVOID, PVOID, PVOID) {
            static KIRQL o;
            KeRaiseIrql(HIGH_LEVEL, &o);
        },
        nullptr);
    KeInitializeDpc(
        &probe,
        [](PKDPC, PVOID ctx, PVOID, PVOID) {
            static_cast<std::atomic<int>*>(ctx)->store(KeGetCurrentIrql());
        },
        &probeIrql);
    // Both DPCs go to processor 0 with bad queued first, so probe runs after it and reads the
    // level that bad's return left behind.
    KeSetTargetProcessorDpc(&bad, 0);
    KeSetTargetProcessorDpc(&probe, 0);
    KeInsertQueueDpc(&bad, nullptr, nullptr);
    KeInsertQueueDpc(&probe, nullptr, nullptr);
    // Waits for both DPCs, whose objects and probeIrql are on this stack.
    KeFlushQueuedDpcs();
    EXPECT_EQ(rec.Count("IRQL not restored"), 1) << rec.Text();
    EXPECT_EQ(probeIrql.load(), DISPATCH_LEVEL);
}

TEST(KernelDpc, DpcRunsAtDispatchWorkAtPassive) {
    std::atomic<int> dpcIrql{-1}, workIrql{-1}, dpcCpu{-1};
    DeferredCall dpc, work;
    dpc.fn = [&] {
        dpcIrql = CurrentIrql();
        dpcCpu = static_cast<int>(KeGetCurrentProcessorNumber());
    };
    work.fn = [&] { workIrql = CurrentIrql(); };
    // The highest-numbered processor, which is 0 when there is just one.
    int target = ProcessorCount() - 1;
    EXPECT_TRUE(QueueDpc(&dpc, target));
    EXPECT_TRUE(QueueWork(&work));
    SleepFor(kTicksPerMs);
    // The stored values may be read once the DPC and the work item are idle. Both closures capture
    // locals by reference.
    WaitDpcIdle(&dpc);
    WaitWorkIdle(&work);
    FlushQueuedDpcs();
    EXPECT_EQ(dpcIrql.load(), DISPATCH_LEVEL);
    EXPECT_EQ(dpcCpu.load(), target);
    EXPECT_EQ(workIrql.load(), PASSIVE_LEVEL);
}

TEST(KernelDpc, KdpcQueuesOnceAndPassesArguments) {
    struct Ctx {
        std::atomic<int> runs{0};
        std::atomic<PVOID> arg1{nullptr};
    } c;
    // A DPC ahead of it on the same processor holds the queue until released.
    std::atomic<bool> release{false};
    DeferredCall blocker;
    blocker.fn = [&] {
        while (!release.load())
            KeStallExecutionProcessor(10);
    };
    // Occupies processor 0, the target chosen for d below, so d is still queued when the second
    // insert is tried.
    QueueDpc(&blocker, 0);
    KDPC d;
    KeInitializeDpc(
        &d,
        [](PKDPC, PVOID ctx, PVOID a1, PVOID) {
            auto* c = static_cast<Ctx*>(ctx);
            c->arg1 = a1;
            c->runs++;
        },
        &c);
    KeSetTargetProcessorDpc(&d, 0);
    int a = 1, b = 2;
    EXPECT_TRUE(KeInsertQueueDpc(&d, &a, nullptr));
    // d is already queued, so this insert returns FALSE and its argument is dropped. The single
    // run therefore receives &a, not &b.
    EXPECT_FALSE(KeInsertQueueDpc(&d, &b, nullptr));
    release = true;
    KeFlushQueuedDpcs();
    EXPECT_EQ(c.runs.load(), 1);
    EXPECT_EQ(c.arg1.load(), &a);
    // d has already run and left the queue, so there is nothing to remove.
    EXPECT_FALSE(KeRemoveQueueDpc(&d));

    // A removed DPC never runs.
    release = false;
    // release had to go back to false first. Otherwise the blocker would end at once and d could
    // run before it is removed.
    QueueDpc(&blocker, 0);
    EXPECT_TRUE(KeInsertQueueDpc(&d, &b, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&d));
    release = true;
    KeFlushQueuedDpcs();
    EXPECT_EQ(c.runs.load(), 1);
}

TEST(KernelDpc, DpcsOnTwoProcessorsRunAtOnce) {
    if (ProcessorCount() < 2)
        GTEST_SKIP() << "one processor";
    // Each DPC waits (stalling) until the other has started: only concurrent execution lets both finish.
    std::atomic<int> inside{0};
    std::atomic<int> met{0};
    DeferredCall d[2];
    for (auto& x : d)
        x.fn = [&] {
            inside++;
            // Bounded at 100,000 stalls of one microsecond, 0.1 virtual seconds, so DPCs run one
            // after the other would fail the test instead of hanging it. In that case the first
            // gives up alone, the second sees inside at 2, and met ends at 1.
            for (int i = 0; i < 100000 && inside.load() < 2; i++)
                KeStallExecutionProcessor(1);
            if (inside.load() == 2)
                met++;
        };
    QueueDpc(&d[0], 0);
    QueueDpc(&d[1], 1);
    FlushQueuedDpcs();
    EXPECT_EQ(met.load(), 2);
}

TEST(KernelDpc, WorkItemsThatBlockDoNotStarveOthers) {
    // More blocked work items than initial workers: the pool grows so that the releasing one still runs.
    KEVENT release;
    // A notification event stays set, so one KeSetEvent releases all eight waiting items.
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    std::atomic<int> finished{0};
    std::vector<DeferredCall> items(8);
    for (auto& w : items)
        w.fn = [&] {
            KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
            finished++;
        };
    DeferredCall releaser;
    releaser.fn = [&] { KeSetEvent(&release, 0, FALSE); };
    for (auto& w : items)
        QueueWork(&w);
    // Queued last, behind eight items that cannot finish without it. With a fixed pool they could
    // hold every worker and the event would not be set.
    QueueWork(&releaser);
    for (auto& w : items)
        WaitWorkIdle(&w);
    WaitWorkIdle(&releaser);
    SleepFor(kTicksPerMs);
    for (auto& w : items)
        WaitWorkIdle(&w);
    EXPECT_EQ(finished.load(), 8);
}

TEST(KernelTimer, TimerServiceRunsCallsInDueOrderAtTheirTime) {
    Order order;
    Ticks t0 = Now();
    std::atomic<Ticks> at[3];
    TimerEntry t[3];
    // i is captured by value because the calls run after the loop has ended, while the results are
    // shared by reference.
    for (int i = 0; i < 3; i++)
        t[i].call.fn = [&, i] {
            at[i] = Now();
            order.Add(i);
        };
    ArmTimer(&t[0], t0 + 30 * kTicksPerMs);
    ArmTimer(&t[1], t0 + 10 * kTicksPerMs);
    ArmTimer(&t[2], t0 + 20 * kTicksPerMs);
    // Moves t[2] from 20 ms to 5 ms and returns TRUE because it was still armed. Without this the
    // order would be 1, 2, 0; with it, 2, 1, 0.
    EXPECT_TRUE(ArmTimer(&t[2], t0 + 5 * kTicksPerMs)); // re-arm replaces
    SleepFor(50 * kTicksPerMs);
    FlushQueuedDpcs();
    EXPECT_EQ(order.seen, (std::vector<int>{2, 1, 0}));
    // Times match the due time itself, not OnTick of it: these entries are not held back to the
    // 15.625 ms clock as a KTIMER is.
    EXPECT_EQ(at[2].load(), t0 + 5 * kTicksPerMs);
    EXPECT_EQ(at[0].load(), t0 + 30 * kTicksPerMs);
    EXPECT_FALSE(DisarmTimer(&t[0]));
}

TEST(KernelTimer, KtimerSignalsQueuesItsDpcAndCancels) {
    struct Ctx {
        std::atomic<int> runs{0};
        std::atomic<Ticks> at{0};
    } c;
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID ctx, PVOID, PVOID) {
            auto* c = static_cast<Ctx*>(ctx);
            c->at = Now();
            c->runs++;
        },
        &c);
    KTIMER timer;
    KeInitializeTimer(&timer);
    Ticks t0 = Now();
    // Returns FALSE because the timer was not already set.
    EXPECT_FALSE(KeSetTimer(&timer, Relative(2 * kTicksPerSecond), &dpc));
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    // If t0 were 2,500, the due time of 20,002,500 would round up to 129 periods, 20,156,250.
    EXPECT_EQ(Now(), OnTick(t0 + 2 * kTicksPerSecond));
    // The wait ends on the timer's signal, which does not prove that its DPC has finished, so
    // flush before reading the counters.
    KeFlushQueuedDpcs();
    EXPECT_EQ(c.runs.load(), 1);
    EXPECT_EQ(c.at.load(), OnTick(t0 + 2 * kTicksPerSecond));
    EXPECT_TRUE(KeReadStateTimer(&timer));

    // Setting the timer again clears its signalled state, as the next check confirms.
    KeSetTimer(&timer, Relative(kTicksPerSecond), &dpc);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_TRUE(KeCancelTimer(&timer));
    // Sleeps past the one-second due time, so a DPC that survived the cancel would have raised
    // runs to 2.
    SleepFor(2 * kTicksPerSecond);
    KeFlushQueuedDpcs();
    EXPECT_EQ(c.runs.load(), 1);
    EXPECT_FALSE(KeCancelTimer(&timer));

    // A periodic synchronization timer wakes one wait per period; a 10 ms period on the 15.625 ms clock
    // comes every tick.
    KTIMER periodic;
    KeInitializeTimerEx(&periodic, SynchronizationTimer);
    t0 = Now();
    KeSetTimerEx(&periodic, Relative(10 * kTicksPerMs), 10, nullptr);
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(KeWaitForSingleObject(&periodic, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
        // With t0 at 0, the first due time of 100,000 rounds up to 156,250, and the next two wakes
        // come at 312,500 and 468,750.
        EXPECT_EQ(Now(), OnTick(t0 + 10 * kTicksPerMs) + (i - 1) * kClockTick);
    }
    // A periodic timer keeps expiring until cancelled, and this one lives on the stack.
    KeCancelTimer(&periodic);
    KeFlushQueuedDpcs(); // its last expiry may still be running
}

TEST(KernelSpinLock, ContentionBlocksAndTheReleaseWakesTheWaiter) {
    // The holder stalls for a virtual second inside the lock. Time can only pass while the waiter is
    // blocked in a platform wait; a spinning waiter would hold the clock and the test would hang.
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::atomic<bool> held{false};
    std::atomic<Ticks> gotAt{0};
    auto wall0 = std::chrono::steady_clock::now();
    Ticks t0 = Now();
    Thread holder, waiter;
    holder.Start("holder", [&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        held = true;
        KeStallExecutionProcessor(1'000'000);
        KeReleaseSpinLock(&lock, old);
    });
    // The waiter must start only after the lock is held, or it might take it without contention.
    // Sleeping one tick at a time blocks this thread, so it does not hold the clock.
    while (!held.load())
        SleepFor(1);
    waiter.Start("waiter", [&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        gotAt = Now();
        KeReleaseSpinLock(&lock, old);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    });
    holder.Join();
    waiter.Join();
    // t0 was read before the holder took the lock, so the full second of stalling (1,000,000
    // microseconds) lies between t0 and gotAt.
    EXPECT_GE(gotAt.load() - t0, kTicksPerSecond);
    EXPECT_LT(std::chrono::steady_clock::now() - wall0, std::chrono::seconds(2));
    EXPECT_TRUE(KeTestSpinLock(&lock));
}

TEST(KernelSpinLock, ManyThreadsKeepMutualExclusion) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // A plain long on purpose: an update lost to a failing lock would leave the total below 4 *
    // 2,000 = 8,000.
    long counter = 0; // guarded by the spin lock only
    std::vector<Thread> threads(4);
    for (auto& t : threads)
        t.Start("incrementer", [&] {
            for (int i = 0; i < 2000; i++) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                counter++;
                KeReleaseSpinLock(&lock, old);
            }
        });
    for (auto& t : threads)
        t.Join();
    EXPECT_EQ(counter, 8000);
}

TEST(KernelSpinLock, RecursionAndForeignReleaseAreViolations) {
    ViolationRecorder rec;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // With the recorder installed the violation is noted and the call returns, where a real spin
    // lock would spin forever on its own holder.
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_EQ(rec.Count("spin lock acquired recursively"), 1);
    Thread other;
    // It does not raise: with one processor, held by us at DISPATCH_LEVEL, it could never run there.
    other.Start("foreign", [&] { KeReleaseSpinLockFromDpcLevel(&lock); });
    other.Join();
    EXPECT_EQ(rec.Count("spin lock released by a non-holder"), 1);
    // The rightful release adds no report. One release is enough, so the recursive acquire added
    // no nesting, and the repeated release on the next line raises the count to 2.
    KeReleaseSpinLock(&lock, old);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(rec.Count("spin lock released by a non-holder"), 2);
    KeAcquireSpinLockAtDpcLevel(&lock); // at PASSIVE
    EXPECT_EQ(rec.Count("IRQL: KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL"), 1);
    KeReleaseSpinLockFromDpcLevel(&lock);
}

TEST(KernelSpinLock, InterlockedListsAndListHelpers) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head, a, b, c;
    InitializeListHead(&head);
    // The insert helpers return the entry that was last (or first, for a head insert) beforehand,
    // null for an empty list. The three calls build c, a, b.
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &a, &lock), nullptr);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &b, &lock), &a);
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &c, &lock), &a);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &c);
    // RemoveEntryList returns TRUE when the list becomes empty. Here a remains, so it returns
    // FALSE.
    EXPECT_FALSE(RemoveEntryList(&b));
    EXPECT_EQ(RemoveHeadList(&head), &a);
    EXPECT_TRUE(IsListEmpty(&head));
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);

    LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    // Arguments are target, new value, expected value. v is 6, so it becomes 9 and the old 6 is
    // returned; the next call expects 6, finds 9 and changes nothing.
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 6), 6);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 6), 9);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 1), 9);
    // The add left v at 10 (0x0A). The OR returns that old value and leaves 0x0A | 0x10 = 0x1A.
    EXPECT_EQ(InterlockedOr(&v, 0x10), 10);
    EXPECT_EQ(v, 0x1A);
}

TEST(KernelListDeathTest, CorruptEntryFailsFast) {
    // The threadsafe style runs the death test in a freshly started process instead of relying on
    // a bare fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LIST_ENTRY head, a, stray;
    InitializeListHead(&head);
    InsertTailList(&head, &a);
    // Breaks the rule that an entry's neighbours point back at it, which RemoveEntryList checks
    // before unlinking.
    a.Blink = &stray;
    EXPECT_DEATH(RemoveEntryList(&a), "corrupt list entry");
}

} // namespace

// Declared between the two unnamed namespaces: inside either one it would have internal linkage
// and would not match its definition in the other source file.
void KernelTestSystemThread(PVOID context); // system_thread_body.cpp

namespace {

TEST(KernelThread, SystemThreadObjectIsSignalledWhenItEnds) {
    ViolationRecorder rec;
    volatile LONG v = 0;
    HANDLE h = nullptr;
    Ticks t0 = Now();
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, KernelTestSystemThread,
                                   const_cast<LONG*>(&v)),
              STATUS_SUCCESS);
    PVOID obj = nullptr;
    // The reference is taken while the handle is still open. It keeps the thread object usable
    // after ZwClose, until ObDereferenceObject below.
    ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &obj, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    LARGE_INTEGER zero{};
    // The thread is still running at this point, so polling its object times out without moving
    // the clock.
    EXPECT_EQ(KeWaitForSingleObject(obj, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(KeWaitForSingleObject(obj, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(Now(), OnTick(t0 + 5 * kTicksPerSecond));
    EXPECT_EQ(v, 1);
    // A finished thread's object stays signalled, so a second wait returns at once.
    EXPECT_EQ(KeWaitForSingleObject(obj, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    ObDereferenceObject(obj);
    // The handle was closed above, so using it again gives an error status as well as a recorded
    // violation.
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
    EXPECT_EQ(rec.Count("invalid handle"), 1);
    EXPECT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &obj, nullptr),
              STATUS_INVALID_HANDLE);
}

TEST(KernelThread, AffinityAndPriorityAreRecorded) {
    PKTHREAD self = KeGetCurrentThread();
    // The test runs on the shared test thread, so the old priority is kept and put back at the
    // end.
    KPRIORITY old = KeSetPriorityThread(self, LOW_REALTIME_PRIORITY);
    EXPECT_EQ(KeQueryPriorityThread(self), LOW_REALTIME_PRIORITY);
    KeSetPriorityThread(self, old);
    // The base priority: process base 8 plus the increment, within the variable class; the previous increment
    // comes back. Above passive level the call is a violation and changes nothing.
    EXPECT_EQ(KeSetBasePriorityThread(self, 16), 0);
    EXPECT_EQ(KeQueryPriorityThread(self), 15);
    // Returns the 16 that was requested, not the capped effect, and 8 - 3 gives priority 5.
    EXPECT_EQ(KeSetBasePriorityThread(self, -3), 16);
    EXPECT_EQ(KeQueryPriorityThread(self), 5);
    {
        ViolationRecorder rec;
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        KeSetBasePriorityThread(self, 4);
        KeLowerIrql(irql);
        EXPECT_EQ(rec.Count("IRQL: KeSetBasePriorityThread above PASSIVE_LEVEL"), 1) << rec.Text();
    }
    // Returning -3 proves that the call made at DISPATCH_LEVEL did not store its 4.
    EXPECT_EQ(KeSetBasePriorityThread(self, 0), -3);
    KeSetPriorityThread(self, old);
    int last = ProcessorCount() - 1;
    // A mask with one bit set allows just the last processor, so the thread must be running there
    // when the call returns.
    KAFFINITY prev = KeSetSystemAffinityThreadEx(KAFFINITY{1} << last);
    EXPECT_EQ(KeGetCurrentProcessorNumber(), static_cast<ULONG>(last));
    PROCESSOR_NUMBER pn;
    EXPECT_EQ(KeGetCurrentProcessorNumberEx(&pn), static_cast<ULONG>(last));
    EXPECT_EQ(pn.Number, last);
    KeRevertToUserAffinityThreadEx(prev);
    EXPECT_EQ(KeGetCurrentProcessorNumber(), 0u);
    KAFFINITY active;
    EXPECT_EQ(KeQueryActiveProcessorCount(&active), static_cast<ULONG>(ProcessorCount()));
    EXPECT_EQ(KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), static_cast<ULONG>(ProcessorCount()));
    EXPECT_NE(PsGetCurrentThreadId(), nullptr);
}

} // namespace
