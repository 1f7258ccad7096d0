// Timers, work items and DPCs: the IRQL of each callback, virtual time, stopping and flushing, self-deletion,
// cancelling, serialisation, and the rules around them.
#include <atomic>
#include <chrono>

#include "wdf_test_support.h"

namespace {

using namespace wdftest;

// What a callback saw, keyed by the object's context.
struct PROBE_CONTEXT {
    const char* name;
    // Starts at zero because a new object's context space is zeroed; nothing in these tests sets
    // it before the first callback.
    std::atomic<int> runs;
    // The level seen by the latest callback; it means something only once runs is above zero.
    std::atomic<int> irql;
};
// The second argument names the accessor, so Probe(handle) returns the context of a timer, work
// item or DPC alike.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PROBE_CONTEXT, Probe)

void Record(WDFOBJECT o) {
    // The level and the log entry are stored before the count goes up, so a test that has seen
    // runs reach n can read both without a further wait.
    PROBE_CONTEXT* p = Probe(o);
    p->irql = KeGetCurrentIrql();
    TheLog().Add(p->name);
    Update([p] { p->runs++; });
}

// Level defaults to the parent's, so the choice of parent queue alone decides whether a timer made
// with it runs at PASSIVE_LEVEL or DISPATCH_LEVEL.
WDF_OBJECT_ATTRIBUTES ProbeAttributes(WDFOBJECT parent,
                                      WDF_EXECUTION_LEVEL level = WdfExecutionLevelInheritFromParent) {
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, PROBE_CONTEXT);
    a.ParentObject = parent;
    a.ExecutionLevel = level;
    return a;
}

// Returns null, with a test failure recorded, if creation fails. The name goes into the context
// after creation and must be there before the timer is started, since Record logs it.
WDFTIMER NewTimer(WDFOBJECT parent, PFN_WDF_TIMER fn, const char* name, WDF_EXECUTION_LEVEL level,
                  BOOLEAN serialized = TRUE, ULONG period = 0) {
    WDF_TIMER_CONFIG c;
    // A period of 0 makes a one-shot timer, so this one initialiser serves both kinds. It also
    // turns automatic serialization on, which is why the caller's choice is stored after it.
    WDF_TIMER_CONFIG_INIT_PERIODIC(&c, fn, static_cast<LONG>(period));
    c.AutomaticSerialization = serialized;
    WDF_OBJECT_ATTRIBUTES a = ProbeAttributes(parent, level);
    WDFTIMER t = nullptr;
    EXPECT_EQ(WdfTimerCreate(&c, &a, &t), STATUS_SUCCESS);
    if (t != nullptr)
        Probe(t)->name = name;
    return t;
}

WDFWORKITEM NewWorkItem(WDFOBJECT parent, PFN_WDF_WORKITEM fn, const char* name) {
    WDF_WORKITEM_CONFIG c;
    WDF_WORKITEM_CONFIG_INIT(&c, fn);
    WDF_OBJECT_ATTRIBUTES a = ProbeAttributes(parent);
    WDFWORKITEM w = nullptr;
    EXPECT_EQ(WdfWorkItemCreate(&c, &a, &w), STATUS_SUCCESS);
    if (w != nullptr)
        Probe(w)->name = name;
    return w;
}

WDFDPC NewDpc(WDFOBJECT parent, PFN_WDF_DPC fn, const char* name) {
    WDF_DPC_CONFIG c;
    WDF_DPC_CONFIG_INIT(&c, fn);
    // The initialiser turns serialization on, but a DPC runs at DISPATCH_LEVEL and cannot be
    // serialized with a passive-level parent such as passiveQueue; creation would fail.
    c.AutomaticSerialization = FALSE;
    WDF_OBJECT_ATTRIBUTES a = ProbeAttributes(parent);
    WDFDPC d = nullptr;
    EXPECT_EQ(WdfDpcCreate(&c, &a, &d), STATUS_SUCCESS);
    if (d != nullptr)
        Probe(d)->name = name;
    return d;
}

VOID RecordTimer(WDFTIMER t) {
    Record(t);
}
VOID RecordWork(WDFWORKITEM w) {
    Record(w);
}
VOID RecordDpc(WDFDPC d) {
    Record(d);
}

int Runs(WDFOBJECT o) {
    return Probe(o)->runs;
}
// Compares with >= because a periodic timer may have fired again before the waiter looks.
bool WaitRuns(WDFOBJECT o, int n) {
    return WaitUntil([o, n] { return Probe(o)->runs >= n; });
}

// Gives each test a device and two queues that differ only in execution level. With queue scope,
// serialized timers created under a queue take turns with each other.
class Exec : public WdfTest {
protected:
    void SetUp() override {
        WdfTest::SetUp();
        AddTheDevice();
        dispatchQueue = NewQueue(WdfExecutionLevelDispatch, WdfSynchronizationScopeQueue);
        passiveQueue = NewQueue(WdfExecutionLevelPassive, WdfSynchronizationScopeQueue);
    }
    WDFQUEUE dispatchQueue = nullptr;
    WDFQUEUE passiveQueue = nullptr;
};

// Each case makes an object and sets it off in its own way; the loop then compares the level
// Record stored with the expected one. Captureless callbacks cannot reach the test's locals, so
// the result travels through the object's context.
TEST_F(Exec, EachCallbackRunsAtItsLevel) {
    struct Case {
        const char* what;
        std::function<WDFOBJECT()> make;
        std::function<void(WDFOBJECT)> fire;
        KIRQL want;
    };
    auto startTimer = [](WDFOBJECT t) { WdfTimerStart(static_cast<WDFTIMER>(t), WDF_REL_TIMEOUT_IN_MS(1)); };
    const Case cases[] = {
        {"work item", [&] { return (WDFOBJECT)NewWorkItem(passiveQueue, RecordWork, "w"); },
         [](WDFOBJECT w) { WdfWorkItemEnqueue(static_cast<WDFWORKITEM>(w)); }, PASSIVE_LEVEL},
        {"timer of a passive parent",
         [&] {
             return (WDFOBJECT)NewTimer(passiveQueue, RecordTimer, "t", WdfExecutionLevelInheritFromParent);
         },
         startTimer, PASSIVE_LEVEL},
        {"passive timer",
         [&] { return (WDFOBJECT)NewTimer(device_, RecordTimer, "t", WdfExecutionLevelPassive); }, startTimer,
         PASSIVE_LEVEL},
        {"default timer",
         [&] {
             return (WDFOBJECT)NewTimer(dispatchQueue, RecordTimer, "t", WdfExecutionLevelInheritFromParent);
         },
         startTimer, DISPATCH_LEVEL},
        {"DPC", [&] { return (WDFOBJECT)NewDpc(passiveQueue, RecordDpc, "d"); },
         [](WDFOBJECT d) { EXPECT_TRUE(WdfDpcEnqueue(static_cast<WDFDPC>(d))); }, DISPATCH_LEVEL},
    };
    for (const Case& c : cases) {
        WDFOBJECT o = c.make();
        ASSERT_NE(o, nullptr) << c.what;
        c.fire(o);
        ASSERT_TRUE(WaitRuns(o, 1)) << c.what;
        // No extra synchronisation is needed here: Record stores the level before it raises the
        // count that WaitRuns has just seen.
        EXPECT_EQ(Probe(o)->irql, c.want) << c.what;
        WdfObjectDelete(o);
    }
}

TEST_F(Exec, LongTimerFiresOnTheVirtualClockAfterAShortOne) {
    auto wall0 = std::chrono::steady_clock::now();
    model::Ticks t0 = model::Now();
    WDFTIMER longOne = NewTimer(dispatchQueue, RecordTimer, "120s", WdfExecutionLevelInheritFromParent);
    WDFTIMER shortOne = NewTimer(dispatchQueue, RecordTimer, "1s", WdfExecutionLevelInheritFromParent);
    // Start returns whether the timer was already armed, so the first start of a new timer gives
    // FALSE.
    EXPECT_FALSE(WdfTimerStart(longOne, WDF_REL_TIMEOUT_IN_SEC(120)));
    // The short timer is started second, so the log order below can only come from the due times
    // and not from the order of the starts.
    EXPECT_FALSE(WdfTimerStart(shortOne, WDF_REL_TIMEOUT_IN_SEC(1)));
    ASSERT_TRUE(WaitRuns(longOne, 1));
    EXPECT_EQ(TheLog().Items(), (std::vector<std::string>{"1s", "120s"}));
    EXPECT_GE(model::Now() - t0, 120 * model::kTicksPerSecond);
    EXPECT_LT(model::Now() - t0, 121 * model::kTicksPerSecond);
    EXPECT_LT(std::chrono::steady_clock::now() - wall0, std::chrono::seconds(10)); // no real waiting
}

TEST_F(Exec, StartAndStopTellWhetherTheTimerWasArmed) {
    WDFTIMER t = NewTimer(dispatchQueue, RecordTimer, "t", WdfExecutionLevelInheritFromParent);
    EXPECT_FALSE(WdfTimerStart(t, WDF_REL_TIMEOUT_IN_SEC(10)));
    EXPECT_TRUE(WdfTimerStart(t, WDF_REL_TIMEOUT_IN_SEC(20))); // re-armed: the later due time counts
    // TRUE because the timer was still pending; the second stop finds nothing armed and returns
    // FALSE.
    EXPECT_TRUE(WdfTimerStop(t, TRUE));
    EXPECT_FALSE(WdfTimerStop(t, FALSE));
    EXPECT_EQ(WdfTimerGetParentObject(t), (WDFOBJECT)dispatchQueue);
    // 30 s goes past both the first due time of 10 s and the replaced one of 20 s, so a count of 0
    // shows that neither survived the stop.
    model::SleepFor(30 * model::kTicksPerSecond);
    EXPECT_EQ(Runs(t), 0);
    // A zero due time fires at once.
    EXPECT_FALSE(WdfTimerStart(t, 0));
    ASSERT_TRUE(WaitRuns(t, 1));
}

// A callback that stays busy for 50 ms of virtual time.
VOID SlowTimer(WDFTIMER t) {
    // Logged on entry, while Record comes at the end, so a test can tell a callback that is still
    // running from one that has finished.
    TheLog().Add("entered");
    // Sleeping is allowed only at PASSIVE_LEVEL. At DISPATCH_LEVEL the callback must stall
    // instead, and the stall is given in microseconds: 50'000 is the same 50 ms.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        model::SleepFor(50 * model::kTicksPerMs);
    else
        KeStallExecutionProcessor(50'000);
    Record(t);
}

TEST_F(Exec, StopWithWaitWaitsForARunningCallback) {
    for (WDF_EXECUTION_LEVEL level : {WdfExecutionLevelPassive, WdfExecutionLevelDispatch}) {
        TheLog().Clear();
        WDFTIMER t = NewTimer(device_, SlowTimer, "slow", level);
        WdfTimerStart(t, 0);
        // Stop must find the callback inside its busy stretch. Stopping earlier could cancel the
        // timer before it fired, and then Runs would stay 0.
        ASSERT_TRUE(WaitUntil([] { return TheLog().Size() > 0; }));
        EXPECT_FALSE(WdfTimerStop(t, TRUE)); // it had fired already
        // The count goes up only at the end of the 50 ms, so reading 1 straight after the stop
        // proves that the stop waited.
        EXPECT_EQ(Runs(t), 1) << "level " << level;
        WdfObjectDelete(t);
    }
}

TEST_F(Exec, PeriodicTimerStopsForGood) {
    WDFTIMER t = NewTimer(passiveQueue, RecordTimer, "p", WdfExecutionLevelInheritFromParent, TRUE, 10);
    model::Ticks t0 = model::Now();
    WdfTimerStart(t, WDF_REL_TIMEOUT_IN_MS(10));
    ASSERT_TRUE(WaitRuns(t, 5));
    // The first firing is due after 10 ms and four more follow 10 ms apart, so the fifth cannot
    // come before 50 ms.
    EXPECT_GE(model::Now() - t0, 50 * model::kTicksPerMs);
    WdfTimerStop(t, TRUE);
    int runs = Runs(t);
    // One second would hold about a hundred more periods, so an unchanged count means the timer
    // was not armed again.
    model::SleepFor(model::kTicksPerSecond);
    EXPECT_EQ(Runs(t), runs);
}

// Waiting here would mean waiting for this very callback to return. The test needs the stop to
// come back after reporting the violation, because only then does Record raise the count it waits
// for.
VOID StopSelfWithWait(WDFTIMER t) {
    WdfTimerStop(t, TRUE);
    Record(t);
}

TEST_F(Exec, StopWithWaitFromTheTimersOwnCallbackIsAViolation) {
    ExpectViolations();
    WDFTIMER t = NewTimer(passiveQueue, StopSelfWithWait, "t", WdfExecutionLevelInheritFromParent);
    WdfTimerStart(t, 0);
    ASSERT_TRUE(WaitRuns(t, 1));
    EXPECT_EQ(Violations("own callback"), 1);
}

// Holds the DPC worker of the processor it runs on until released.
std::atomic<bool> gGateOpen{false};
VOID BlockingDpc(WDFDPC d) {
    TheLog().Add("blocking");
    // A DPC runs at DISPATCH_LEVEL and may not block, so it polls the gate with short stalls.
    while (!gGateOpen)
        KeStallExecutionProcessor(10);
    Record(d);
}

TEST_F(Exec, DpcQueuedTwiceRunsOnceAndCancelRemovesAQueuedOne) {
    // The gate is a global that stays open after a run, so it is closed again before the blocker
    // is queued.
    gGateOpen = false;
    WDFDPC blocker = NewDpc(dispatchQueue, BlockingDpc, "blocker");
    WDFDPC once = NewDpc(dispatchQueue, RecordDpc, "once");
    WDFDPC cancelled = NewDpc(dispatchQueue, RecordDpc, "cancelled");
    EXPECT_EQ(WdfDpcGetParentObject(once), (WDFOBJECT)dispatchQueue);
    // All three go to this processor's queue, behind the blocker.
    ASSERT_TRUE(WdfDpcEnqueue(blocker));
    // The blocker must already be running; only then do the DPCs queued next stay in the queue
    // long enough for the second enqueue and the cancel to find them there.
    ASSERT_TRUE(WaitUntil([] { return TheLog().Size() > 0; }));
    EXPECT_TRUE(WdfDpcEnqueue(once));
    EXPECT_FALSE(WdfDpcEnqueue(once));
    EXPECT_TRUE(WdfDpcEnqueue(cancelled));
    EXPECT_TRUE(WdfDpcCancel(cancelled, FALSE));
    EXPECT_FALSE(WdfDpcCancel(cancelled, FALSE)); // no longer queued
    // This must come before the cancel with wait below, which would otherwise wait for a blocker
    // that never leaves its loop.
    gGateOpen = true;
    EXPECT_FALSE(WdfDpcCancel(blocker, TRUE)); // waits for it to return
    ASSERT_TRUE(WaitRuns(once, 1));
    // Waits out a callback still in progress, so the counts checked next are final.
    WdfDpcCancel(once, TRUE);
    EXPECT_EQ(Runs(once), 1);
    EXPECT_EQ(Runs(cancelled), 0);
    EXPECT_EQ(Runs(blocker), 1);
}

struct SELF_DELETE_CONTEXT {
    // Set by the callback's last statement; the cleanup callback reads it to learn whether it came
    // too early.
    std::atomic<bool> returned;
    std::atomic<bool> cleanedUpAfterReturn;
    std::atomic<int> cleanups;
};
WDF_DECLARE_CONTEXT_TYPE(SELF_DELETE_CONTEXT)

VOID DeleteSelf(WDFWORKITEM w) {
    TheLog().Add("callback");
    WdfObjectDelete(w);
    // The object goes only after the callback has returned: its context is still there.
    model::SleepFor(10 * model::kTicksPerMs);
    WdfObjectGet_SELF_DELETE_CONTEXT(w)->returned = true;
}

VOID SelfDeleteCleanup(WDFOBJECT o) {
    SELF_DELETE_CONTEXT* c = WdfObjectGet_SELF_DELETE_CONTEXT(o);
    // Takes a snapshot at cleanup time: false here means cleanup ran while the callback was still
    // sleeping after its delete.
    c->cleanedUpAfterReturn = c->returned.load();
    c->cleanups++;
    TheLog().Add(KeGetCurrentIrql() == PASSIVE_LEVEL ? "cleanup at passive" : "cleanup above passive");
}

TEST_F(Exec, WorkItemMayDeleteItselfInItsCallback) {
    // Static because the destroy callback is a plain function pointer and cannot capture. The
    // result has to be copied out of the context, which goes away with the object.
    static std::atomic<bool> cleanedUpAfterReturn;
    cleanedUpAfterReturn = false;
    WDF_WORKITEM_CONFIG c;
    WDF_WORKITEM_CONFIG_INIT(&c, DeleteSelf);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, SELF_DELETE_CONTEXT);
    a.ParentObject = device_;
    a.EvtCleanupCallback = SelfDeleteCleanup;
    a.EvtDestroyCallback = [](WDFOBJECT o) {
        cleanedUpAfterReturn = WdfObjectGet_SELF_DELETE_CONTEXT(o)->cleanedUpAfterReturn.load();
        TheLog().Add("destroyed");
    };
    // Counted before the work item is created, so a return to this number means the item is gone
    // and its destroy callback has had its turn.
    size_t live = model::wdf::LiveObjects();
    WDFWORKITEM w;
    ASSERT_EQ(WdfWorkItemCreate(&c, &a, &w), STATUS_SUCCESS);
    WdfWorkItemEnqueue(w);
    ASSERT_TRUE(WaitUntil([live] { return model::wdf::LiveObjects() == live; }));
    EXPECT_EQ(TheLog().Items(), (std::vector<std::string>{"callback", "cleanup at passive", "destroyed"}));
    EXPECT_TRUE(cleanedUpAfterReturn);
}

VOID CountAndSleep(WDFWORKITEM w) {
    // Delays the count, so a flush that returned too soon would leave Runs at i - 1.
    model::SleepFor(5 * model::kTicksPerMs);
    Record(w);
}

TEST_F(Exec, FlushWaitsForTheQueuedWorkItem) {
    WDFWORKITEM w = NewWorkItem(passiveQueue, CountAndSleep, "w");
    EXPECT_EQ(WdfWorkItemGetParentObject(w), (WDFOBJECT)passiveQueue);
    for (int i = 1; i <= 3; i++) {
        WdfWorkItemEnqueue(w);
        WdfWorkItemFlush(w);
        EXPECT_EQ(Runs(w), i);
    }
}

TEST_F(Exec, FlushAboveOrInsideTheCallbackIsAViolation) {
    ExpectViolations();
    static WDFWORKITEM self;
    self = NewWorkItem(
        passiveQueue,
        [](WDFWORKITEM w) {
            // The flush would wait for the callback it is called from, so it has to report and
            // return for Record to be reached.
            WdfWorkItemFlush(w);
            Record(w);
        },
        "w");
    WdfWorkItemEnqueue(self);
    ASSERT_TRUE(WaitRuns(self, 1));
    EXPECT_EQ(Violations("WdfWorkItemFlush in the object's own callback"), 1);
    KIRQL old;
    // Flush may block, which is not allowed at DISPATCH_LEVEL. The item has already run, so it is
    // the level alone that breaks the rule.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    WdfWorkItemFlush(self);
    KeLowerIrql(old);
    EXPECT_EQ(Violations("IRQL: WdfWorkItemFlush"), 1);
}

// Two timers serialised with their parent queue: a callback that finds the other inside is an overlap.
std::atomic<int> gInside{0};
std::atomic<int> gOverlaps{0};
// fetch_add returns the value before the addition: the first callback in gets 0, and one entering
// while the other is inside gets 1 and counts an overlap.
VOID SerializedTick(WDFTIMER t) {
    if (gInside.fetch_add(1) != 0)
        gOverlaps++;
    model::SleepFor(2 * model::kTicksPerMs); // lets the other timer's worker run meanwhile
    gInside--;
    Record(t);
}

TEST_F(Exec, SerialisedTimersOfOneParentNeverOverlap) {
    gInside = 0;
    gOverlaps = 0;
    // Each callback takes 2 ms but comes due every 1 ms, so both timers keep competing for the
    // queue's serialization throughout the test.
    WDFTIMER a = NewTimer(passiveQueue, SerializedTick, "a", WdfExecutionLevelInheritFromParent, TRUE, 1);
    WDFTIMER b = NewTimer(passiveQueue, SerializedTick, "b", WdfExecutionLevelInheritFromParent, TRUE, 1);
    WdfTimerStart(a, WDF_REL_TIMEOUT_IN_MS(1));
    WdfTimerStart(b, WDF_REL_TIMEOUT_IN_MS(1));
    ASSERT_TRUE(WaitUntil([a, b] { return Probe(a)->runs >= 20 && Probe(b)->runs >= 20; }));
    WdfTimerStop(a, TRUE);
    WdfTimerStop(b, TRUE);
    EXPECT_EQ(gOverlaps, 0);
}

// The old level is saved but not put back, so the callback returns at HIGH_LEVEL; this is the
// broken rule the test wants reported.
VOID LeaveIrqlRaised(WDFDPC d) {
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    Record(d);
}

TEST_F(Exec, ACallbackThatDoesNotRestoreItsIrqlIsAViolation) {
    ExpectViolations();
    WDFDPC d = NewDpc(dispatchQueue, LeaveIrqlRaised, "d");
    WdfDpcEnqueue(d);
    ASSERT_TRUE(WaitRuns(d, 1));
    // Record runs before the callback returns, so the count alone does not show that the level
    // check after it is done. Cancel with wait closes that gap.
    WdfDpcCancel(d, TRUE);
    EXPECT_EQ(Violations("IRQL not restored"), 1);
}

// Deleting from a DPC: a spin lock is cleaned up there and then, a timer later at PASSIVE_LEVEL.
struct DELETE_FROM_DPC_CONTEXT {
    // The test fills this in before it queues the DPC, since the callback reads it without any
    // check.
    WDFOBJECT victim;
};
WDF_DECLARE_CONTEXT_TYPE(DELETE_FROM_DPC_CONTEXT)

VOID DeleteVictim(WDFDPC d) {
    WdfObjectDelete(WdfObjectGet_DELETE_FROM_DPC_CONTEXT(d)->victim);
}

VOID CleanupLevel(WDFOBJECT) {
    TheLog().Add(KeGetCurrentIrql() == PASSIVE_LEVEL ? "passive" : "dispatch");
}

TEST_F(Exec, DeletionAtDispatchDefersPassiveObjectsToPassive) {
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    // One set of attributes serves both victims, so the lock and the timer log through the same
    // cleanup callback and differ only in object type.
    a.ParentObject = dispatchQueue;
    a.EvtCleanupCallback = CleanupLevel;
    WDFSPINLOCK lock;
    ASSERT_EQ(WdfSpinLockCreate(&a, &lock), STATUS_SUCCESS);
    WDF_TIMER_CONFIG tc;
    WDF_TIMER_CONFIG_INIT(&tc, RecordTimer);
    WDFTIMER timer;
    ASSERT_EQ(WdfTimerCreate(&tc, &a, &timer), STATUS_SUCCESS);

    for (WDFOBJECT victim : {(WDFOBJECT)lock, (WDFOBJECT)timer}) {
        // Emptied for each victim, so the first entry is the cleanup level of this one and not of
        // the one before.
        TheLog().Clear();
        WDF_DPC_CONFIG dc;
        WDF_DPC_CONFIG_INIT(&dc, DeleteVictim);
        WDF_OBJECT_ATTRIBUTES da;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&da, DELETE_FROM_DPC_CONTEXT);
        da.ParentObject = dispatchQueue;
        WDFDPC d;
        ASSERT_EQ(WdfDpcCreate(&dc, &da, &d), STATUS_SUCCESS);
        WdfObjectGet_DELETE_FROM_DPC_CONTEXT(d)->victim = victim;
        WdfDpcEnqueue(d);
        // Waits for the cleanup and not for the DPC, because the timer's cleanup may come after
        // the DPC has returned.
        ASSERT_TRUE(WaitUntil([] { return TheLog().Size() > 0; }));
        EXPECT_EQ(TheLog().Items()[0], victim == (WDFOBJECT)lock ? "dispatch" : "passive");
        // The lock's cleanup is logged from inside the DPC, which may still be running, so wait
        // for it to return before deleting it.
        WdfDpcCancel(d, TRUE);
        WdfObjectDelete(d);
    }
}

} // namespace
