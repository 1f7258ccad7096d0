// Execution half of the shim through the KMDF and kernel models: the IRQL and parent of each kind of deferred
// call, QueueCallback's one run and self-deletion, the four waits, delays on the virtual clock, IRQL rules,
// and the terminate flag and event.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ipc_upcalls.h"
#include "kernel/processors.h"
#include "linux_shim.h"
#include "mbb_device.h"
#include "shim_test_support.h"
#include "wdf/wdf_model.h"

namespace {

// Negative due times are relative and count 100 ns units, so this is -100,000.
constexpr LONGLONG kRel10ms = -10 * 10'000;

// Collects what a deferred callback saw. The callbacks are plain functions without access to the
// fixture object, so the record is static and public, and atomic because they run on other threads
// than the test body. A test resets the record, starts the callback, waits for done_ and then
// checks the values.
class ShimExecTest : public ShimDriverTest {
protected:
    void SetUp() override {
        ShimDriverTest::SetUp();
        // The event is shared by all tests of the fixture; initialising it here drops a signal
        // left by the one before and must precede any ResetReports, which clears it.
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
    }

    // Waits (virtual time) for a callback to report.
    bool WaitDone(LONGLONG timeout = -10 * model::kTicksPerSecond) {
        // A negative time-out is relative, 10 s by default; a callback that never reports makes
        // this return false instead of hanging the test.
        LARGE_INTEGER t;
        t.QuadPart = timeout;
        return KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS;
    }

public:
    static inline KEVENT done_;
    static inline std::atomic<int> calls_{0};
    static inline std::atomic<int> irql_{-1};
    static inline std::atomic<void*> seen_{nullptr};
    static inline std::atomic<ULONG> value_{0};

    // The event is set last, so a test woken by WaitDone finds level, pointer and count already
    // stored. A callback that also fills value_ must do so before calling this.
    static void Report(void* seen) {
        irql_ = KeGetCurrentIrql();
        seen_ = seen;
        calls_++;
        KeSetEvent(&done_, 0, FALSE);
    }
    // Call this before starting the callback, not after, or its report may be wiped. done_ is a
    // notification event and stays set after a wait, so without the clear the next WaitDone would
    // return at once.
    static void ResetReports() {
        calls_ = 0;
        irql_ = -1;
        seen_ = nullptr;
        value_ = 0;
        KeClearEvent(&done_);
    }
};

int g_owner;

VOID TaskletFn(WDFDPC dpc) {
    ShimExecTest::value_ = GetWwanObjContext(dpc)->value;
    ShimExecTest::Report(GetWwanObjContext(dpc)->owner);
}

VOID WorkFn(WDFWORKITEM item) {
    ShimExecTest::value_ = GetWwanObjContext(item)->value;
    ShimExecTest::Report(GetWwanObjContext(item)->owner);
}

TEST_F(ShimExecTest, TaskletRunsAtDispatchUnderAParentQueueOfItsOwn) {
    ResetReports();
    WDFDPC a = nullptr, b = nullptr;
    ASSERT_TRUE(NT_SUCCESS(_tasklet_init(&a, TaskletFn, &g_owner, 7)));
    // The second tasklet exists only to show that two of them do not share a parent; it is never
    // enqueued.
    ASSERT_TRUE(NT_SUCCESS(_tasklet_init(&b, TaskletFn, &g_owner, 8)));
    WDFOBJECT pa = WdfDpcGetParentObject(a), pb = WdfDpcGetParentObject(b);
    EXPECT_NE(pa, static_cast<WDFOBJECT>(device_));
    EXPECT_NE(pa, pb);
    EXPECT_EQ(WdfIoQueueGetDevice(static_cast<WDFQUEUE>(pa)), device_);
    WdfDpcEnqueue(a);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(irql_, DISPATCH_LEVEL);
    EXPECT_EQ(seen_, &g_owner);
    EXPECT_EQ(value_, 7u);
    EXPECT_EQ(_tasklet_init(nullptr, TaskletFn, nullptr, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(ShimExecTest, WorkItemRunsAtPassive) {
    ResetReports();
    WDFWORKITEM item = nullptr;
    ASSERT_TRUE(NT_SUCCESS(workitem_init(&item, WorkFn, &g_owner, 3)));
    EXPECT_NE(WdfWorkItemGetParentObject(item), static_cast<WDFOBJECT>(device_));
    WdfWorkItemEnqueue(item);
    // The flush returns only after the queued item has run, so this test needs no WaitDone.
    WdfWorkItemFlush(item);
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(irql_, PASSIVE_LEVEL);
    EXPECT_EQ(seen_, &g_owner);
    EXPECT_EQ(value_, 3u);
}

VOID PlainTimerFn(WDFTIMER timer) {
    ShimExecTest::Report(timer);
}
VOID CtxTimerFn(WDFTIMER timer) {
    ShimExecTest::Report(GetWwanObjContext(timer)->owner);
}

// A creator's record holding its timer: the extended callback finds it from the field's address.
struct TimerOwner {
    int id;
    WDFTIMER timer;
};
// Gets the address of the handle field rather than the handle; subtracting the field's offset in
// TimerOwner gives the record. That works only if the timer was created with the address of a
// field inside such a record, which must outlive the timer's callbacks.
VOID ExTimerFn(WDFTIMER* handle) {
    ShimExecTest::Report(CONTAINING_RECORD(handle, TimerOwner, timer));
}

TEST_F(ShimExecTest, TimerFlavoursRunOnceAtPassiveAfterTheirDueTime) {
    WDFTIMER plain = nullptr, ctx = nullptr;
    TimerOwner owner{42, nullptr};
    ASSERT_TRUE(NT_SUCCESS(win_create_timer(&plain, PlainTimerFn, FALSE)));
    ASSERT_TRUE(NT_SUCCESS(win_create_timer_ctx(&ctx, CtxTimerFn, TRUE, &g_owner)));
    ASSERT_TRUE(NT_SUCCESS(win_create_timer_ex(&owner.timer, ExTimerFn, FALSE)));
    // The plain and extended timers hang directly on the device, while the one with a context gets
    // a different parent.
    EXPECT_EQ(WdfTimerGetParentObject(plain), static_cast<WDFOBJECT>(device_));
    EXPECT_EQ(WdfTimerGetParentObject(owner.timer), static_cast<WDFOBJECT>(device_));
    EXPECT_NE(WdfTimerGetParentObject(ctx), static_cast<WDFOBJECT>(device_));

    struct Case {
        WDFTIMER timer;
        void* want;
    };
    // The expected pointer differs by kind: the plain callback reports its own handle, the context
    // one the owner given at creation, the extended one the record around the handle.
    for (const Case c : {Case{plain, plain}, Case{ctx, &g_owner}, Case{owner.timer, &owner}}) {
        ResetReports();
        const model::Ticks start = model::Now();
        WdfTimerStart(c.timer, kRel10ms);
        ASSERT_TRUE(WaitDone());
        EXPECT_GE(model::Now() - start, 10 * model::kTicksPerMs);
        EXPECT_EQ(irql_, PASSIVE_LEVEL);
        EXPECT_EQ(seen_, c.want);
        // Five times the due time, long enough for a repeating timer to raise the count above 1.
        model::SleepFor(50 * model::kTicksPerMs);
        EXPECT_EQ(calls_, 1) << "one-shot";
    }
}

// A stop deletes every parent queue still alive, whatever its user already deleted: one parent the user
// deleted itself, one child deleted alone (its queue stays), an armed timer that must never fire.
TEST_F(ShimExecTest, DeletingTheParentQueuesGivesBackEveryObjectOnce) {
    ResetReports();
    // Counted before anything is created, so the later comparison covers the parent queues as well
    // as their children.
    const size_t objects = model::wdf::LiveObjects();
    WDFDPC dpc = nullptr;
    WDFWORKITEM item = nullptr;
    WDFTIMER timer = nullptr;
    ASSERT_TRUE(NT_SUCCESS(_tasklet_init(&dpc, TaskletFn, &g_owner, 1)));
    ASSERT_TRUE(NT_SUCCESS(workitem_init(&item, WorkFn, &g_owner, 2)));
    ASSERT_TRUE(NT_SUCCESS(win_create_timer_ctx(&timer, CtxTimerFn, FALSE, &g_owner)));
    // Deleting a parent in the framework deletes its children too, so the DPC goes with its queue
    // and must not be deleted again.
    WdfObjectDelete(WdfDpcGetParentObject(dpc));
    WdfObjectDelete(item);
    // Armed for 10 ms and then deleted; the 50 ms sleep further down passes that due time, so a
    // timer that survived would show up in calls_.
    WdfTimerStart(timer, kRel10ms);
    IpcDeleteSynchronizationParentObjects();
    EXPECT_EQ(model::wdf::LiveObjects(), objects) << model::wdf::ObjectReport();
    model::SleepFor(50 * model::kTicksPerMs);
    EXPECT_EQ(calls_, 0) << "the timer went with its queue";
    IpcDeleteSynchronizationParentObjects(); // nothing left: nothing deleted twice
    EXPECT_EQ(model::wdf::LiveObjects(), objects);
}

VOID RecordPayload(PVOID payload) {
    ShimExecTest::value_ = *static_cast<ULONG*>(payload);
    ShimExecTest::Report(payload);
}

TEST_F(ShimExecTest, QueueCallbackRunsOnceAtPassiveAndDeletesItself) {
    ResetReports();
    const size_t objects = model::wdf::LiveObjects();
    ULONG value = 0x1234;
    ASSERT_EQ(QueueCallback(device_, RecordPayload, &value, sizeof value, FALSE, 0), STATUS_SUCCESS);
    value = 0xDEAD; // the payload was copied at the call
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(value_, 0x1234u);
    EXPECT_NE(seen_, &value);
    EXPECT_EQ(irql_, PASSIVE_LEVEL);
    // done_ is set from inside the callback, so the work item may still exist when WaitDone
    // returns; the sleep gives it time to delete itself before objects are counted.
    model::SleepFor(100 * model::kTicksPerMs);
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(model::wdf::LiveObjects(), objects) << "the work item deleted itself";

    ResetReports();
    value = 5;
    // With TRUE the pointer itself is passed on, so value has to stay alive and unchanged until
    // the callback has reported.
    ASSERT_EQ(QueueCallback(device_, RecordPayload, &value, sizeof(PVOID), TRUE, 0), STATUS_SUCCESS);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(seen_, &value) << "by reference the function gets the caller's pointer";
    EXPECT_EQ(value_, 5u);

    ResetReports();
    // The last argument picks the level the function runs at: 0 gave PASSIVE_LEVEL above,
    // DISPATCH_LEVEL raises it.
    ASSERT_EQ(QueueCallback(device_, RecordPayload, &value, sizeof value, FALSE, DISPATCH_LEVEL),
              STATUS_SUCCESS);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(irql_, DISPATCH_LEVEL);
    model::SleepFor(100 * model::kTicksPerMs);
    EXPECT_EQ(model::wdf::LiveObjects(), objects);

    EXPECT_EQ(QueueCallback(device_, nullptr, nullptr, 0, FALSE, 0), STATUS_INVALID_PARAMETER);
}

VOID ThreadMain(PVOID context) {
    ShimExecTest::Report(context);
}

TEST_F(ShimExecTest, SystemThreadRunsItsStartRoutineAtPassive) {
    ResetReports();
    HANDLE handle = nullptr;
    ASSERT_TRUE(NT_SUCCESS(win_create_thread(&handle, ThreadMain, &g_owner)));
    PVOID thread = nullptr;
    // A kernel wait takes an object, not a handle. The reference keeps the thread object valid for
    // the wait below, which ends when the thread itself ends, later than its report; reference and
    // handle are then released separately.
    ASSERT_TRUE(
        NT_SUCCESS(ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, KernelMode, &thread, nullptr)));
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(seen_, &g_owner);
    EXPECT_EQ(irql_, PASSIVE_LEVEL);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    ZwClose(handle);
}

// Adds an event to wait on and a second model thread to set it, since the test body is blocked
// inside the wait under test.
class ShimWaitTest : public ShimExecTest {
protected:
    void SetUp() override {
        ShimExecTest::SetUp();
        KeInitializeEvent(&ev_, NotificationEvent, FALSE);
    }
    // Sets the event from another model thread after `delay`.
    void SetLater(KEVENT* ev, model::Ticks delay) {
        // Only the event's address is captured, so the event must live until the thread has set
        // it.
        setter_.Start("setter", [ev, delay] {
            model::SleepFor(delay);
            KeSetEvent(ev, 0, FALSE);
        });
    }
    // The thread may still be using ev_, a member of this fixture, so it is joined before the
    // fixture goes away.
    void TearDown() override {
        if (setter_.Started())
            setter_.Join();
        ShimExecTest::TearDown();
    }
    KEVENT ev_;
    model::Thread setter_;
};

TEST_F(ShimWaitTest, InterruptibleTimeoutReturnsAtOnceWhenTheConditionHolds) {
    KeSetEvent(&ev_, 0, FALSE);
    const model::Ticks start = model::Now();
    EXPECT_EQ(win_wait_event_interruptible_timeout(&ev_, 1, kRel10ms), 1);
    EXPECT_EQ(model::Now(), start);
    EXPECT_EQ(KeReadStateEvent(&ev_), 1) << "the event is not touched";
}

TEST_F(ShimWaitTest, InterruptibleTimeoutTimesOutWithTheEventCleared) {
    const model::Ticks start = model::Now();
    EXPECT_EQ(win_wait_event_interruptible_timeout(&ev_, 0, kRel10ms), 0);
    // The time-out ends on the first 15.625 ms clock tick at or after 10 ms.
    EXPECT_GE(model::Now() - start, 10 * model::kTicksPerMs);
    // 156,250 units are one clock tick. A wait begun at 100,000 is due at 200,000 and ends on the
    // tick at 312,500: 212,500 elapsed, below the limit of 256,250.
    EXPECT_LT(model::Now() - start, 10 * model::kTicksPerMs + 156'250);
    EXPECT_EQ(KeReadStateEvent(&ev_), 0);
}

TEST_F(ShimWaitTest, InterruptibleTimeoutReturnsOneWhenSignalledAndClears) {
    SetLater(&ev_, 3 * model::kTicksPerMs);
    EXPECT_EQ(win_wait_event_interruptible_timeout(&ev_, 0, kRel10ms), 1);
    EXPECT_EQ(KeReadStateEvent(&ev_), 0);
}

TEST_F(ShimWaitTest, InterruptibleTimeoutNeverLosesASetAtTheDeadline) {
    // The set lands at the very instant of the time-out: either the wait reports it or the event keeps it.
    for (int round = 0; round < 100; round++) {
        // A round that timed out leaves the event set, which would satisfy the next wait
        // immediately.
        KeClearEvent(&ev_);
        model::Thread setter;
        setter.Start("deadline-setter", [this] {
            model::SleepFor(10 * model::kTicksPerMs);
            KeSetEvent(&ev_, 0, FALSE);
        });
        const int r = win_wait_event_interruptible_timeout(&ev_, 0, kRel10ms);
        // Joined before the state is read, so the set has certainly happened. Result 0 with a
        // clear event would be a lost set; result 1 with a set event would be one reported but not
        // consumed.
        setter.Join();
        const LONG state = KeReadStateEvent(&ev_);
        ASSERT_TRUE((r == 1 && state == 0) || (r == 0 && state == 1)) << "round " << round << " r " << r;
    }
}

TEST_F(ShimWaitTest, InterruptibleWaitClearsTheEvent) {
    SetLater(&ev_, 5 * model::kTicksPerMs);
    EXPECT_EQ(win_wait_interruptible(&ev_), 0);
    EXPECT_EQ(KeReadStateEvent(&ev_), 0);
}

TEST_F(ShimWaitTest, WaitOnceLeavesTheEventAlone) {
    // The result is the reverse of the interruptible time-out's: 1 means timed out, 0 means
    // signalled.
    EXPECT_EQ(win_wait_once(&ev_, kRel10ms), 1);
    KeSetEvent(&ev_, 0, FALSE);
    EXPECT_EQ(win_wait_once(&ev_, kRel10ms), 0);
    EXPECT_EQ(KeReadStateEvent(&ev_), 1);
}

TEST_F(ShimWaitTest, WaitMultipleReturnsTheSignalledIndex) {
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    PVOID objects[3] = {&a, &b, &ev_};
    LONG index = 99;
    SetLater(&b, 5 * model::kTicksPerMs);
    EXPECT_EQ(win_wait_multiple(3, objects, &index), 0);
    EXPECT_EQ(index, 1);

    index = 99;
    // A thread has three built-in wait blocks, so a fourth object would need a caller-supplied
    // array. Index is put back to 99 first, so that -1 proves the call wrote it.
    PVOID four[4] = {&a, &b, &ev_, &a};
    EXPECT_EQ(win_wait_multiple(4, four, &index), 1) << "more than the built-in wait blocks";
    EXPECT_EQ(index, -1);
}

TEST_F(ShimWaitTest, TerminateEventWakesWaitMultipleAndClearingItBlocksAgain) {
    IpcInitTerminiateThreadsEvent();
    const UCHAR zero = 0, one = 1;
    // A pointer argument stores the flag, null only reads it; both return the resulting value.
    EXPECT_EQ(IpcShouldTerminateThreads(&zero), 0);
    EXPECT_EQ(IpcShouldTerminateThreads(nullptr), 0);

    PVOID objects[2] = {&ev_, IpcGetTerminateThreadsEvent()};
    LONG index = 99;
    // The thread holds a reference to the local one, hence the explicit join before the test ends.
    setter_.Start("terminator", [&one] {
        model::SleepFor(5 * model::kTicksPerMs);
        IpcShouldTerminateThreads(&one);
    });
    EXPECT_EQ(win_wait_multiple(2, objects, &index), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(IpcShouldTerminateThreads(nullptr), 1);
    setter_.Join();

    EXPECT_EQ(IpcShouldTerminateThreads(&zero), 0);
    EXPECT_EQ(KeReadStateEvent(IpcGetTerminateThreadsEvent()), 0);
    EXPECT_EQ(win_wait_once(IpcGetTerminateThreadsEvent(), kRel10ms), 1) << "a waiter blocks again";
}

TEST_F(ShimWaitTest, DelaysAdvanceTheVirtualClock) {
    model::Ticks start = model::Now();
    msleep(100);
    const model::Ticks tick = 156'250; // the delay ends on the first clock tick at or after 100 ms
    // Rounds the due time up to a whole tick. From start 0: (1,000,000 + 156,249) / 156,250 is 7
    // in integer division, so the sleep ends at 1,093,750, or 109.375 ms.
    EXPECT_EQ(model::Now(), (start + 1'000'000 + tick - 1) / tick * tick);
    start = model::Now();
    udelay(50);
    // 50 us is 500 units exactly; unlike msleep, this delay is not stretched to a clock tick.
    EXPECT_EQ(model::Now() - start, 500);
}

TEST_F(ShimWaitTest, WaitsAndSleepsAtDispatchAreIrqlViolations) {
    std::vector<std::string> rules;
    // The handler records rule names in a local vector, so the previous handler must be put back
    // before that vector goes out of scope.
    auto old = model::SetViolationHandler(
        [&rules](const std::string& rule, const std::string&) { rules.push_back(rule); });
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    msleep(1);
    // Splits the record in two: entries up to here come from msleep, so growth beyond this count
    // shows that the wait was reported as well.
    const size_t after_sleep = rules.size();
    win_wait_event_interruptible_timeout(&ev_, 0, kRel10ms);
    KeLowerIrql(irql);
    model::SetViolationHandler(std::move(old));
    EXPECT_GE(after_sleep, 1u);
    ASSERT_GT(rules.size(), after_sleep);
    for (const auto& r : rules)
        EXPECT_NE(r.find("IRQL"), std::string::npos) << r;
}

} // namespace
