// The framework's I/O side through the model: queues presenting what the user-mode side sends, buffers and
// their minimum lengths, cancellation, the local target to the lower driver model, remote targets with
// query-remove, file objects and device interfaces.
#include <algorithm>
#include <cstring>

#include "ihv/lower_driver.h"
#include "pnp/user_io.h"
#include "wdf_test_support.h"

namespace {

using namespace wdftest;
using model::pnp::UserFile;

// What the queue callbacks do with a request: keep it for the test, or complete it at once.
struct IoState {
    // Requests in the order the callbacks kept them. Entries are not taken out on completion, so
    // an index stays that of arrival and an old entry may name a request already completed.
    std::vector<WDFREQUEST> held;
    // Read by OnRead alone; the write and ioctl callbacks keep their requests whatever it says.
    bool complete = false;
    // Byte count reported with a completion, by OnRead when it completes at once and by
    // CheckBuffers.
    ULONG_PTR info = 0;
    KIRQL irql = 0;
};
// The framework calls plain functions that know nothing of the fixture, so what they share with a
// test sits in one static. It outlives the tests, hence the reset in SetUp.
IoState& State() {
    static IoState s;
    return s;
}

// Storing the handle leaves the request pending: it ends when the test completes it, mostly
// through CompleteHeld, or when a cancel routine does.
void Keep(WDFREQUEST r) {
    Update([&] { State().held.push_back(r); });
}

// The length is logged before the choice between completing and keeping, so the log shows the
// arrival either way: a read of 8 bytes gives "read 8".
VOID OnRead(WDFQUEUE, WDFREQUEST r, size_t n) {
    TheLog().Add("read " + std::to_string(n));
    State().irql = KeGetCurrentIrql();
    if (State().complete)
        WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, State().info);
    else
        Keep(r);
}

VOID OnWrite(WDFQUEUE, WDFREQUEST r, size_t n) {
    TheLog().Add("write " + std::to_string(n));
    Keep(r);
}

// The framework passes the output length before the input length; the log turns them round, so 3
// bytes in and 4 out end in "3/4".
VOID OnIoctl(WDFQUEUE, WDFREQUEST r, size_t out, size_t in, ULONG code) {
    TheLog().Add("ioctl " + std::to_string(code) + " " + std::to_string(in) + "/" + std::to_string(out));
    Keep(r);
}

// Meant to be called from an afterCreate hook, when the device handle exists. With WdfUseDefault
// the framework makes the queue of a function driver power-managed, so it presents nothing before
// D0. The check is an EXPECT because a googletest ASSERT cannot be used in a function that returns
// a value.
WDFQUEUE DefaultQueue(WDFDEVICE dev, WDF_IO_QUEUE_DISPATCH_TYPE type, WDF_TRI_STATE power = WdfUseDefault) {
    WDF_IO_QUEUE_CONFIG c;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&c, type);
    // The INIT call above clears the whole structure, so the power setting and the callbacks have
    // to be filled in after it.
    c.PowerManaged = power;
    c.EvtIoRead = OnRead;
    c.EvtIoWrite = OnWrite;
    c.EvtIoDeviceControl = OnIoctl;
    WDFQUEUE q = nullptr;
    EXPECT_EQ(WdfIoQueueCreate(dev, &c, WDF_NO_OBJECT_ATTRIBUTES, &q), STATUS_SUCCESS);
    return q;
}

// Fixture for one device under test, kept in device_. Add creates it, Start brings it to D0, and
// CompleteHeld finishes what the callbacks kept. A test that needs queues or a file object
// configuration sets the NextDevice hooks before it calls Add.
class WdfIoTest : public WdfTest {
protected:
    void SetUp() override {
        WdfTest::SetUp();
        State() = IoState{};
    }
    // A device still in D0 is powered down before the base class tears down. Tests that remove the
    // device or leave D0 themselves pass through here without a second exit; the null check must
    // come first, as the state query needs a device.
    void TearDown() override {
        if (device_ != nullptr && model::wdf::DeviceInD0(device_))
            model::wdf::D0Exit(device_, WdfPowerDeviceD3Final);
        WdfTest::TearDown();
    }

    // Creates the device without starting it, so a test can look at the time before D0. A lower
    // driver has to be attached through the init structure, which is why it goes in here and not
    // afterwards. A failed ASSERT leaves this helper, not the calling test.
    void Add(std::shared_ptr<model::wdf::IoDevice> lower = nullptr) {
        ASSERT_EQ(model::wdf::AddDevice(driver_, &device_,
                                        [&](PWDFDEVICE_INIT init) {
                                            if (lower != nullptr)
                                                model::wdf::SetInitLowerDevice(init, lower);
                                        }),
                  STATUS_SUCCESS);
    }
    // Hardware is prepared, with empty resource lists, before D0 entry, the order the framework
    // keeps at start. Tests that need the step between the two call them separately.
    void Start(WDFDEVICE dev) {
        ASSERT_EQ(model::wdf::PrepareHardware(dev, {}, {}), STATUS_SUCCESS);
        ASSERT_EQ(model::wdf::D0Entry(dev, WdfPowerDeviceD3Final), STATUS_SUCCESS);
    }
    // The index is that of arrival. at() throws when the request never came, where operator[]
    // would read past the end.
    void CompleteHeld(size_t i, NTSTATUS st, ULONG_PTR info) {
        WDFREQUEST r = State().held.at(i);
        WdfRequestCompleteWithInformation(r, st, info);
    }
};

TEST_F(WdfIoTest, SequentialParallelAndManualQueuesPresentAsTheirTypeSays) {
    struct Case {
        WDF_IO_QUEUE_DISPATCH_TYPE type;
        // How many of the two writes the driver holds before it has completed either one.
        size_t presentedAtOnce;
    };
    // Both writes are sent before any completion. The sequential queue then has 1 with the driver
    // and presents the other when CompleteHeld(0) finishes the first; the parallel queue has
    // handed over both. The log is the same for the two types, since order of arrival is kept.
    for (Case c : {Case{WdfIoQueueDispatchSequential, 1}, Case{WdfIoQueueDispatchParallel, 2}}) {
        SCOPED_TRACE(c.type);
        // SetUp ran once for both cases, so the second round would otherwise start with the two
        // handles and log lines of the first.
        State() = IoState{};
        TheLog().Clear();
        NextDevice().afterCreate = [&](WDFDEVICE d) { DefaultQueue(d, c.type); };
        Add();
        Start(device_);
        auto f = UserFile::OpenDevice(device_);
        ASSERT_NE(f, nullptr);
        auto a = f->StartWrite({1, 2, 3});
        auto b = f->StartWrite({4, 5});
        EXPECT_EQ(State().held.size(), c.presentedAtOnce);
        CompleteHeld(0, STATUS_SUCCESS, 3);
        EXPECT_EQ(UserFile::Await(a).information, 3u);
        ASSERT_EQ(State().held.size(), 2u); // the second goes once the first is done, or was there already
        CompleteHeld(1, STATUS_SUCCESS, 2);
        EXPECT_EQ(UserFile::Await(b).status, STATUS_SUCCESS);
        EXPECT_EQ(TheLog().Items(), (std::vector<std::string>{"write 3", "write 2"}));
        f.reset();
        RemoveTheDevice();
    }
}

// A manual queue has no callback for arrivals: requests wait until the driver asks for them. One
// read is cancelled while queued and the other retrieved, which shows that cancellation takes out
// the right one.
TEST_F(WdfIoTest, ManualQueueHoldsUntilRetrievedAndCancelledRequestsLeaveIt) {
    WDFQUEUE manual = nullptr;
    NextDevice().afterCreate = [&](WDFDEVICE d) {
        WDF_IO_QUEUE_CONFIG c;
        WDF_IO_QUEUE_CONFIG_INIT(&c, WdfIoQueueDispatchManual);
        ASSERT_EQ(WdfIoQueueCreate(d, &c, WDF_NO_OBJECT_ATTRIBUTES, &manual), STATUS_SUCCESS);
        // This queue is not the default one, so reads reach it only through this routing. Without
        // it the device would have no queue for them.
        ASSERT_EQ(WdfDeviceConfigureRequestDispatching(d, manual, WdfRequestTypeRead), STATUS_SUCCESS);
    };
    Add();
    Start(device_);
    auto f = UserFile::OpenDevice(device_);
    auto first = f->StartRead(8);
    auto second = f->StartRead(4);
    ULONG queued = 0, owned = 0;
    WdfIoQueueGetState(manual, &queued, &owned);
    // Both reads still belong to the queue, none having been retrieved. That is what lets the
    // framework cancel one of them by itself.
    EXPECT_EQ(queued, 2u);
    UserFile::Cancel(second); // leaves the queue with STATUS_CANCELLED, no driver involved
    EXPECT_EQ(UserFile::Await(second).status, STATUS_CANCELLED);
    WDFREQUEST r;
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(manual, &r), STATUS_SUCCESS);
    WDFREQUEST none;
    // One request left by cancellation and the other by retrieval, so the queue is empty although
    // the retrieved read is not completed yet.
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(manual, &none), STATUS_NO_MORE_ENTRIES);
    WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, 8);
    EXPECT_EQ(UserFile::Await(first).information, 8u);
}

TEST_F(WdfIoTest, PowerManagedQueueHoldsRequestsUntilD0AndZeroLengthWritesCompleteAtOnce) {
    // The queue keeps the default power setting, which is what makes it wait for D0 here.
    NextDevice().afterCreate = [](WDFDEVICE d) { DefaultQueue(d, WdfIoQueueDispatchParallel); };
    Add();
    // Start is not used because it would go on to D0; the device has to stay short of it while the
    // two writes are sent.
    ASSERT_EQ(model::wdf::PrepareHardware(device_, {}, {}), STATUS_SUCCESS);
    auto f = UserFile::OpenDevice(device_);
    // The queue configuration leaves zero-length requests disallowed, its default, so the
    // framework answers this write with success even though the device is not in D0.
    auto empty = f->StartWrite({});
    EXPECT_TRUE(UserFile::Done(empty)); // the framework completes it, the driver never sees it
    EXPECT_EQ(UserFile::Await(empty).information, 0u);
    auto w = f->StartWrite({9});
    EXPECT_TRUE(State().held.empty());
    // D0 entry releases the held write, and the callback has run by the time the call returns:
    // held is checked next without a wait.
    ASSERT_EQ(model::wdf::D0Entry(device_, WdfPowerDeviceD3Final), STATUS_SUCCESS);
    ASSERT_EQ(State().held.size(), 1u);
    CompleteHeld(0, STATUS_SUCCESS, 1);
    EXPECT_EQ(UserFile::Await(w).information, 1u);
}

// S0 idle counts from when the device last went idle (D0 entry, the last request of a power-managed queue
// gone, an idle policy assigned anew), and a request the driver holds keeps it out of idle; the time-out,
// here a hint, is the least idle time.
TEST_F(WdfIoTest, IdleIsDueOnlyOnceTheDeviceHasBeenIdleForItsTimeout) {
    NextDevice().afterCreate = [](WDFDEVICE d) { DefaultQueue(d, WdfIoQueueDispatchParallel); };
    Add();
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
    // In milliseconds, so 1000 is one second. The sleeps below are chosen around this value.
    idle.IdleTimeout = 1000;
    idle.IdleTimeoutType = SystemManagedIdleTimeoutWithHint;
    ASSERT_EQ(WdfDeviceAssignS0IdleSettings(device_, &idle), STATUS_SUCCESS);
    ASSERT_EQ(model::wdf::PrepareHardware(device_, {}, {}), STATUS_SUCCESS);
    // Five times the time-out. Were this time counted, the device would be due at once after D0
    // entry and the first check of idleAfter would fail.
    model::SleepFor(5 * model::kTicksPerSecond); // before D0 entry nothing counts
    ASSERT_EQ(model::wdf::D0Entry(device_, WdfPowerDeviceD3Final), STATUS_SUCCESS);
    // Checks both sides of the limit: not due after notYet, due after then more. The two add up to
    // the time-out, as in 900 + 100 = 1000 ms, and the count must have started just before the
    // call.
    const auto idleAfter = [&](model::Ticks notYet, model::Ticks then) {
        model::SleepFor(notYet);
        EXPECT_FALSE(model::wdf::IdleDue(device_));
        model::SleepFor(then);
        EXPECT_TRUE(model::wdf::IdleDue(device_));
    };
    constexpr model::Ticks kMs = model::kTicksPerMs;
    idleAfter(900 * kMs, 100 * kMs);

    auto f = UserFile::OpenDevice(device_);
    auto w = f->StartWrite({9});
    ASSERT_EQ(State().held.size(), 1u);
    model::SleepFor(5 * model::kTicksPerSecond);
    EXPECT_FALSE(model::wdf::IdleDue(device_)) << "the request the driver holds keeps the device busy";
    CompleteHeld(0, STATUS_SUCCESS, 1);
    EXPECT_EQ(UserFile::Await(w).information, 1u);
    // Counting starts again when the write is completed. The five seconds during which it was held
    // give no credit, so the device is again not due at 900 ms.
    idleAfter(900 * kMs, 100 * kMs);

    // The device has been idle for 1000 ms already when the new time-out is assigned. If that time
    // still counted, it would be due after another 1000 ms and the check at 1900 ms would fail.
    idle.IdleTimeout = 2000;
    ASSERT_EQ(WdfDeviceAssignS0IdleSettings(device_, &idle), STATUS_SUCCESS);
    idleAfter(1900 * kMs, 100 * kMs);
    f.reset();
}

// EvtIoStop of a request another thread completes meanwhile: the framework's reference keeps the handle
// valid through the callback, so its acknowledgement finds the request (completed) and not freed memory.
KEVENT g_inStop, g_completed;
// Runs on the power-down thread. It reports that it has been entered, then blocks until the test
// has completed the request, and only then touches the handle. FALSE asks that the request not be
// put back in the queue.
VOID StopAfterTheCompletion(WDFQUEUE, WDFREQUEST r, ULONG) {
    KeSetEvent(&g_inStop, 0, FALSE);
    KeWaitForSingleObject(&g_completed, Executive, KernelMode, FALSE, nullptr);
    WdfRequestStopAcknowledge(r, FALSE);
}

TEST_F(WdfIoTest, ARequestCompletedDuringItsEvtIoStopStaysValidThroughTheCallback) {
    // Notification events stay signalled once set, so neither thread can miss the other's signal
    // by arriving late at its wait. They are globals and are initialized before the device exists,
    // as the callback depends on them.
    KeInitializeEvent(&g_inStop, NotificationEvent, FALSE);
    KeInitializeEvent(&g_completed, NotificationEvent, FALSE);
    NextDevice().afterCreate = [](WDFDEVICE d) {
        WDF_IO_QUEUE_CONFIG c;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&c, WdfIoQueueDispatchParallel);
        c.EvtIoWrite = OnWrite;
        // Called on leaving D0 for a request the driver still holds, which the default
        // power-managed queue makes possible here.
        c.EvtIoStop = StopAfterTheCompletion;
        WDFQUEUE q = nullptr;
        ASSERT_EQ(WdfIoQueueCreate(d, &c, WDF_NO_OBJECT_ATTRIBUTES, &q), STATUS_SUCCESS);
    };
    Add();
    ASSERT_EQ(model::wdf::PrepareHardware(device_, {}, {}), STATUS_SUCCESS);
    ASSERT_EQ(model::wdf::D0Entry(device_, WdfPowerDeviceD3Final), STATUS_SUCCESS);
    auto f = UserFile::OpenDevice(device_);
    auto w = f->StartWrite({7});
    ASSERT_EQ(State().held.size(), 1u);
    model::Thread power;
    // D0 exit needs a thread of its own: it is held up inside the stop callback until this test
    // sets g_completed, so calling it directly would block for ever.
    power.Start("power-down", [&] { model::wdf::D0Exit(device_, WdfPowerDeviceD3); });
    // Proves that the callback is running with the request not yet completed. Completing earlier
    // could leave nothing for the framework to stop.
    ASSERT_EQ(KeWaitForSingleObject(&g_inStop, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    CompleteHeld(0, STATUS_SUCCESS, 1);
    EXPECT_EQ(UserFile::Await(w).information, 1u);
    // Set after the completion has reached the user-mode side. Setting it earlier would let the
    // acknowledgement overtake the completion, and the case under test would not arise.
    KeSetEvent(&g_completed, 0, FALSE);
    power.Join();
    f.reset();
}

// Logs three digits and the first input byte: a request for one byte more than the input is
// refused as too small, the exact input length is granted, the output buffer is granted. Input {7,
// 8, 9} with 4 bytes out gives "111 7"; with neither buffer the first check still holds and the
// others fail, giving "100 0".
VOID CheckBuffers(WDFQUEUE, WDFREQUEST r, size_t out, size_t in, ULONG) {
    PVOID buf;
    size_t len;
    NTSTATUS tooSmall = WdfRequestRetrieveInputBuffer(r, in + 1, &buf, &len);
    NTSTATUS inSt = WdfRequestRetrieveInputBuffer(r, in, &buf, &len);
    // Read before the output buffer is fetched and filled. buf is reused for it, and a buffered
    // ioctl has one system buffer for both directions, so the input would be overwritten with
    // 0xAB.
    uint8_t first = inSt == STATUS_SUCCESS ? *static_cast<uint8_t*>(buf) : 0;
    NTSTATUS outSt = WdfRequestRetrieveOutputBuffer(r, out, &buf, &len);
    TheLog().Add(std::to_string(tooSmall == STATUS_BUFFER_TOO_SMALL) +
                 std::to_string(inSt == STATUS_SUCCESS) + std::to_string(outSt == STATUS_SUCCESS) + " " +
                 std::to_string(first));
    if (outSt == STATUS_SUCCESS)
        memset(buf, 0xAB, len);
    // The information value decides how many of the filled bytes go back to the caller; the fill
    // itself covers the whole buffer.
    WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, State().info);
}

TEST_F(WdfIoTest, IoctlBuffersHaveMinimumLengthsAndOnlyTheReportedBytesComeBack) {
    NextDevice().afterCreate = [](WDFDEVICE d) {
        WDF_IO_QUEUE_CONFIG c;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&c, WdfIoQueueDispatchParallel);
        c.EvtIoDeviceControl = CheckBuffers;
        ASSERT_EQ(WdfIoQueueCreate(d, &c, WDF_NO_OBJECT_ATTRIBUTES, nullptr), STATUS_SUCCESS);
    };
    Add();
    Start(device_);
    auto f = UserFile::OpenDevice(device_);
    State().info = 2;
    auto r = f->Ioctl(0x222000, {7, 8, 9}, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0xAB, 0xAB})); // two of the four output bytes
    // No output buffer: retrieving it fails, as does an empty input.
    State().info = 0;
    f->Ioctl(0x222000, {}, 0);
    EXPECT_EQ(TheLog().Items(), (std::vector<std::string>{"111 7", "100 0"}));
    // Reporting more bytes than the caller's buffer holds is caught.
    ExpectViolations();
    // Five bytes reported against an output buffer of four.
    State().info = 5;
    f->Ioctl(0x222000, {1}, 4);
    EXPECT_EQ(Violations("completion information beyond the buffer"), 1);
}

// Once the framework calls this, completing the request is the routine's job and no other path may
// complete it.
VOID CancelHeld(WDFREQUEST r) {
    TheLog().Add("cancel routine");
    WdfRequestComplete(r, STATUS_CANCELLED);
}

// The handle stays in held even when the cancel routine completes the request, so in the test
// below the next read is at index 1.
VOID HoldCancelable(WDFQUEUE, WDFREQUEST r, size_t) {
    WdfRequestMarkCancelable(r, CancelHeld);
    Keep(r);
}

TEST_F(WdfIoTest, CancellingARequestTheDriverHoldsRunsItsCancelRoutine) {
    NextDevice().afterCreate = [](WDFDEVICE d) {
        WDF_IO_QUEUE_CONFIG c;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&c, WdfIoQueueDispatchParallel);
        c.EvtIoRead = HoldCancelable;
        ASSERT_EQ(WdfIoQueueCreate(d, &c, WDF_NO_OBJECT_ATTRIBUTES, nullptr), STATUS_SUCCESS);
    };
    Add();
    Start(device_);
    auto f = UserFile::OpenDevice(device_);
    auto r = f->Read(16, 50 * model::kTicksPerMs); // gives up after 50 ms and cancels
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(TheLog().Items(), (std::vector<std::string>{"cancel routine"}));
    // A request whose cancel routine is taken away before cancellation completes normally.
    auto r2 = f->StartRead(4);
    // Index 0 is the read already cancelled; this count makes sure that index 1 is the new one.
    ASSERT_EQ(State().held.size(), 2u);
    // Success means the cancel routine has not run and no longer will, so completing the request
    // is the driver's task again.
    EXPECT_EQ(WdfRequestUnmarkCancelable(State().held[1]), STATUS_SUCCESS);
    // With no cancel routine set, cancelling merely marks the request. The driver can see the
    // mark, yet the outcome is its own: here success with 4 bytes.
    UserFile::Cancel(r2);
    EXPECT_TRUE(WdfRequestIsCanceled(State().held[1]));
    CompleteHeld(1, STATUS_SUCCESS, 4);
    EXPECT_EQ(UserFile::Await(r2).information, 4u);
}

// A callback that goes on using its device after completing its request, while the device is removed.
struct LINGER_CONTEXT {
    // Written when the device is created and compared after the removal has begun, to tell whether
    // the context memory is still there.
    ULONG magic;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(LINGER_CONTEXT, LingerContext)
constexpr ULONG kLingerMagic = 0x4C494E47;
// Set by the D0 exit callback and awaited by the ioctl callback, which ties the two threads
// together.
KEVENT gPoweredDown;

// Completing first lets the opener go on and the removal start while this callback is still
// running. It then waits for the D0 exit, gives the removal more time and finally reaches the
// context through its queue and device, both of which must have outlived the request. The request
// handle is not touched after its completion.
VOID LingerAfterCompleting(WDFQUEUE q, WDFREQUEST r, size_t, size_t, ULONG) {
    WdfRequestComplete(r, STATUS_SUCCESS);
    TheLog().Add("completed");
    KeWaitForSingleObject(&gPoweredDown, Executive, KernelMode, FALSE, nullptr);
    LARGE_INTEGER a_while;
    // A negative value is a time from now in units of 100 ns: 10 * 10000 units are 10 ms.
    a_while.QuadPart = -10 * 10000; // 10 ms: the removal has all the time it needs to go on
    KeDelayExecutionThread(KernelMode, FALSE, &a_while);
    TheLog().Add(LingerContext(WdfIoQueueGetDevice(q))->magic == kLingerMagic ? "context intact"
                                                                              : "context freed");
}

// The log entry is made before the event is set, so "d0 exit" comes before anything the released
// callback logs.
NTSTATUS SignalPoweredDown(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
    TheLog().Add("d0 exit");
    KeSetEvent(&gPoweredDown, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

TEST_F(WdfIoTest, RemovalWaitsForACallbackStillRunningAfterItCompletedItsRequest) {
    KeInitializeEvent(&gPoweredDown, NotificationEvent, FALSE);
    // Clears the structure, so it has to precede the assignment of the D0 exit callback.
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&NextDevice().pnp);
    NextDevice().pnp.EvtDeviceD0Exit = SignalPoweredDown;
    NextDevice().afterCreate = [](WDFDEVICE d) {
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, LINGER_CONTEXT);
        a.EvtDestroyCallback = [](WDFOBJECT) { TheLog().Add("device destroyed"); };
        LINGER_CONTEXT* c = nullptr;
        // The device exists already when this hook runs, so the context and its destroy callback
        // are added to it instead of being given at creation.
        ASSERT_EQ(WdfObjectAllocateContext(d, &a, reinterpret_cast<PVOID*>(&c)), STATUS_SUCCESS);
        c->magic = kLingerMagic;
        WDF_IO_QUEUE_CONFIG qc;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&qc, WdfIoQueueDispatchParallel);
        // Power state does not gate this queue, so leaving D0 neither stops it nor holds its
        // requests back.
        qc.PowerManaged = WdfFalse;
        qc.EvtIoDeviceControl = LingerAfterCompleting;
        ASSERT_EQ(WdfIoQueueCreate(d, &qc, WDF_NO_OBJECT_ATTRIBUTES, nullptr), STATUS_SUCCESS);
    };
    Add();
    Start(device_);
    WDFDEVICE dev = device_;
    model::Thread pnp;
    // The removal runs beside the ioctl callback. The thread takes its own copy of the handle and
    // waits for the first log entry, "completed", so that it cannot start before the request is
    // done.
    pnp.Start("pnp-remove", [dev] {
        WaitUntil([] { return TheLog().Size() >= 1; });
        model::wdf::RemoveDevice(dev);
        TheLog().Add("removed");
    });
    {
        auto f = UserFile::OpenDevice(device_);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->Ioctl(0x222000, {}, 0).status, STATUS_SUCCESS);
    }
    pnp.Join();
    // The other thread has removed the device; a null handle keeps TearDown away from it.
    device_ = nullptr;
    // The removal waits for the callback; the device goes with the last reference, the removal's or the
    // dispatch's.
    auto log = TheLog().Items();
    ASSERT_EQ(log.size(), 5u);
    // These three have a fixed order: the removal waits for the "completed" entry, and the
    // callback waits for the D0 exit before it looks at the context.
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3),
              (std::vector<std::string>{"completed", "d0 exit", "context intact"}));
    // The last two entries come from whichever thread finishes first. Sorting them lets one
    // expected list serve for both orders.
    std::sort(log.begin() + 3, log.end());
    EXPECT_EQ(std::vector<std::string>(log.begin() + 3, log.end()),
              (std::vector<std::string>{"device destroyed", "removed"}));
}
// ---- The local target and the lower driver ----

class LowerTargetTest : public WdfIoTest {
protected:
    // The device is created on top of the lower driver but not started, so the tests call Start
    // themselves.
    void SetUp() override {
        WdfIoTest::SetUp();
        lower_ = std::make_shared<model::ihv::LowerDriver>();
        Add(lower_);
    }
    // Builds a request for the local target, ready to be sent. Null memory means no buffer in that
    // direction, and the null offsets take the whole memory object. The caller owns the request
    // and deletes it.
    WDFREQUEST Ioctl(ULONG code, WDFMEMORY in, WDFMEMORY out) {
        WDFREQUEST r = nullptr;
        EXPECT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfDeviceGetIoTarget(device_), &r),
                  STATUS_SUCCESS);
        EXPECT_EQ(WdfIoTargetFormatRequestForIoctl(WdfDeviceGetIoTarget(device_), r, code, in, nullptr, out,
                                                   nullptr),
                  STATUS_SUCCESS);
        return r;
    }
    // A true result of the send says that the target took the request, not that it succeeded; the
    // outcome is read from the request afterwards. A timeout of 0 sets none, and a negative one is
    // relative to now.
    NTSTATUS SendSync(WDFREQUEST r, LONGLONG timeout = 0) {
        WDF_REQUEST_SEND_OPTIONS o;
        WDF_REQUEST_SEND_OPTIONS_INIT(&o, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
        if (timeout != 0)
            WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&o, timeout);
        EXPECT_TRUE(WdfRequestSend(r, WdfDeviceGetIoTarget(device_), &o));
        return WdfRequestGetStatus(r);
    }
    // Shared with the device, so the test can set answers and read the log of the same driver that
    // the target talks to.
    std::shared_ptr<model::ihv::LowerDriver> lower_;
};

TEST_F(LowerTargetTest, SynchronousIoctlsReachTheLowerDriverWithTheAnswersItWasGiven) {
    Start(device_);
    WDFREQUEST r = Ioctl(model::ihv::kIoctlD0Entry, nullptr, nullptr);
    EXPECT_EQ(SendSync(r), STATUS_SUCCESS);
    lower_->SetAnswer(model::ihv::kIoctlD0Entry, STATUS_DEVICE_NOT_READY, 1);
    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    // A completed request has to be reset before it can be sent again, and the reset drops its
    // format, so it is formatted anew below.
    ASSERT_EQ(WdfRequestReuse(r, &reuse), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoTargetFormatRequestForIoctl(WdfDeviceGetIoTarget(device_), r, model::ihv::kIoctlD0Entry,
                                               nullptr, nullptr, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(SendSync(r), STATUS_DEVICE_NOT_READY);
    WdfObjectDelete(r);

    // An input buffer travels as a copy; the driver's memory is released with the request.
    uint8_t packet[24] = {1, 0, 0, 0, 2};
    WDF_MEMORY_DESCRIPTOR in;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&in, packet, sizeof packet);
    // The null request lets the framework use one of its own for the call, so there is nothing to
    // delete afterwards.
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(WdfDeviceGetIoTarget(device_), nullptr,
                                                model::ihv::kIoctlHostCommand, &in, nullptr, nullptr,
                                                nullptr),
              STATUS_SUCCESS);
    auto log = lower_->Log();
    ASSERT_EQ(log.size(), 3u);
    // Two sends of the D0 entry code and one host command. Written as numbers, the expectation
    // also pins the values of the two constants.
    EXPECT_EQ(lower_->Codes(), (std::vector<ULONG>{0x220CA4, 0x220CA4, 0x220C9C}));
    EXPECT_EQ(log[2].input, std::vector<uint8_t>(packet, packet + sizeof packet));
    EXPECT_EQ(log[2].irql, PASSIVE_LEVEL);
}

TEST_F(LowerTargetTest, PendingPacketReadGetsThePacketOrIsCancelledByAPurge) {
    Start(device_);
    WDFMEMORY out;
    PVOID buf;
    ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, kDriverTag, 64, &out, &buf),
              STATUS_SUCCESS);
    WDFREQUEST r = Ioctl(model::ihv::kIoctlReadPacket, nullptr, out);
    WdfRequestSetCompletionRoutine(
        r,
        [](WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS p, WDFCONTEXT) {
            TheLog().Add("done " + std::to_string(p->IoStatus.Information));
        },
        nullptr);
    // Sent without options, the call does not wait. The read stays with the lower driver, which
    // the pending status shows.
    ASSERT_TRUE(WdfRequestSend(r, WdfDeviceGetIoTarget(device_), nullptr));
    EXPECT_EQ(WdfRequestGetStatus(r), STATUS_PENDING);
    // Waiting for the read to arrive makes sure that the packet completes a read already pending.
    ASSERT_TRUE(lower_->WaitPendingReads(1));
    lower_->QueuePacket(model::ihv::kPacketForMbbCx, model::ihv::Packet(1, 2, {0xAA, 0xBB}));
    // The entry is written by the completion routine, so once it is there the status and the
    // buffer can be checked.
    ASSERT_TRUE(WaitUntil([] { return TheLog().Size() == 1; }));
    // The status given along with the packet comes back as the status of the read.
    EXPECT_EQ(WdfRequestGetStatus(r), model::ihv::kPacketForMbbCx);
    // 0xAA is the first of the two bytes given to Packet. Finding it at offset 16 shows that the
    // packet reached the memory object; the log gives its full length, 26.
    EXPECT_EQ(static_cast<uint8_t*>(buf)[16], 0xAA);
    EXPECT_EQ(TheLog().Items()[0], "done 26");

    // The next read waits in the lower driver until the target is purged.
    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    ASSERT_EQ(WdfRequestReuse(r, &reuse), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoTargetFormatRequestForIoctl(WdfDeviceGetIoTarget(device_), r, model::ihv::kIoctlReadPacket,
                                               nullptr, nullptr, out, nullptr),
              STATUS_SUCCESS);
    // The second send gets a routine of its own, one that logs how the request ended instead of
    // its length.
    WdfRequestSetCompletionRoutine(
        r,
        [](WDFREQUEST q, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS, WDFCONTEXT) {
            TheLog().Add(WdfRequestGetStatus(q) == STATUS_CANCELLED ? "cancelled" : "not cancelled");
        },
        nullptr);
    ASSERT_TRUE(WdfRequestSend(r, WdfDeviceGetIoTarget(device_), nullptr));
    ASSERT_TRUE(lower_->WaitPendingReads(1));
    // This purge cancels the pending read and returns when its completion is over, so the log can
    // be checked without waiting.
    WdfIoTargetPurge(WdfDeviceGetIoTarget(device_), WdfIoTargetPurgeIoAndWait);
    EXPECT_EQ(TheLog().Items().back(), "cancelled");
    ASSERT_EQ(WdfRequestReuse(r, &reuse), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoTargetFormatRequestForIoctl(WdfDeviceGetIoTarget(device_), r, model::ihv::kIoctlReadPacket,
                                               nullptr, nullptr, out, nullptr),
              STATUS_SUCCESS);
    WDF_REQUEST_SEND_OPTIONS o;
    WDF_REQUEST_SEND_OPTIONS_INIT(&o, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    EXPECT_FALSE(WdfRequestSend(r, WdfDeviceGetIoTarget(device_), &o)) << "a purged target takes nothing";
    // After a send that returned false the request holds the reason, and its completion routine is
    // not what reports it.
    EXPECT_EQ(WdfRequestGetStatus(r), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(WdfIoTargetGetState(WdfDeviceGetIoTarget(device_)), WdfIoTargetPurged);
    // A purged target takes requests again once it is started.
    ASSERT_EQ(WdfIoTargetStart(WdfDeviceGetIoTarget(device_)), STATUS_SUCCESS);
    WdfObjectDelete(r);
    WdfObjectDelete(out);
}

TEST_F(LowerTargetTest, TimedOutSendIsCancelledAfterItsTimeAndStoppedTargetKeepsRequests) {
    Start(device_);
    // The lower driver keeps requests with this code unanswered, so the send can end in no way but
    // its time-out.
    lower_->Hold(0x2200A0, true);
    WDFREQUEST r = Ioctl(0x2200A0, nullptr, nullptr);
    model::Ticks before = model::Now();
    EXPECT_EQ(SendSync(r, WDF_REL_TIMEOUT_IN_MS(100)), STATUS_IO_TIMEOUT);
    model::Ticks took = model::Now() - before;
    // The lower bound shows that the send was not cut short, the upper one that the time-out and
    // not something later ended it.
    EXPECT_GE(took, 100 * model::kTicksPerMs);
    EXPECT_LT(took, 200 * model::kTicksPerMs);
    EXPECT_EQ(lower_->Held(0x2200A0), 0u) << "the lower driver saw the cancellation";
    WdfObjectDelete(r);

    // Out of D0 the local target is stopped: a request waits for the device to come back.
    ASSERT_EQ(model::wdf::D0Exit(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(WdfIoTargetGetState(WdfDeviceGetIoTarget(device_)), WdfIoTargetStopped);
    WDFREQUEST w = Ioctl(model::ihv::kIoctlD0Entry, nullptr, nullptr);
    // Sent without waiting on purpose: a synchronous send would block here, since the D0 entry
    // that releases the request comes later on this same thread. The stopped target accepts the
    // request but passes nothing down, so the count stays 0.
    ASSERT_TRUE(WdfRequestSend(w, WdfDeviceGetIoTarget(device_), nullptr));
    EXPECT_EQ(lower_->Count(model::ihv::kIoctlD0Entry), 0u);
    // Entering D0 starts the target again, and the waiting request has gone down by the time the
    // call returns.
    ASSERT_EQ(model::wdf::D0Entry(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(lower_->Count(model::ihv::kIoctlD0Entry), 1u);
    EXPECT_EQ(WdfRequestGetStatus(w), STATUS_SUCCESS); // sent and answered as the target started
    WdfObjectDelete(w);
}

// ---- File objects, device interfaces and remote targets ----

const GUID kClass = {0x0FBC87D3, 0x225C, 0x4DB1, {0xB3, 0xB8, 0x73, 0xC4, 0x76, 0x63, 0x88, 0x75}};

// The open in user mode finishes when this request is completed, and its status decides whether
// the opener gets a handle.
VOID FileCreate(WDFDEVICE, WDFREQUEST r, WDFFILEOBJECT f) {
    TheLog().Add(std::string("create ") + (f != nullptr ? "with file" : "no file"));
    WdfRequestComplete(r, STATUS_SUCCESS);
}
VOID FileClose(WDFFILEOBJECT) {
    TheLog().Add("close");
}

TEST_F(WdfIoTest, InterfaceWithReferenceStringIsEnabledAtStartAndOpensTheDeviceWithAFileObject) {
    // The file object configuration belongs to the init structure, which device creation consumes,
    // so it is set before. The interface needs the finished device and is created in the other
    // hook.
    NextDevice().beforeCreate = [](PWDFDEVICE_INIT init) {
        WDF_FILEOBJECT_CONFIG fc;
        WDF_FILEOBJECT_CONFIG_INIT(&fc, FileCreate, FileClose, nullptr);
        WdfDeviceInitSetFileObjectConfig(init, &fc, WDF_NO_OBJECT_ATTRIBUTES);
    };
    NextDevice().afterCreate = [](WDFDEVICE d) {
        UNICODE_STRING ref;
        RtlInitUnicodeString(&ref, u"WWAN_COM_AT_Interface");
        ASSERT_EQ(WdfDeviceCreateDeviceInterface(d, &kClass, &ref), STATUS_SUCCESS);
    };
    Add();
    auto itfs = model::wdf::Interfaces();
    ASSERT_EQ(itfs.size(), 1u);
    EXPECT_FALSE(itfs[0].enabled);
    EXPECT_EQ(UserFile::Open(itfs[0].link), nullptr) << "not before the device starts";
    Start(device_);
    EXPECT_NE(itfs[0].link.find("{0fbc87d3-225c-4db1-b3b8-73c476638875}\\WWAN_COM_AT_Interface"),
              std::string::npos);
    PZZWSTR list = nullptr;
    // With flags of 0 the call returns enabled interfaces alone, so finding this one confirms that
    // the start enabled it. The result is a list of strings ending in an empty one; building a
    // string from its start takes the first.
    ASSERT_EQ(IoGetDeviceInterfaces(&kClass, WdfDeviceWdmGetPhysicalDevice(device_), 0, &list),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(list), std::u16string(itfs[0].link.begin(), itfs[0].link.end()));
    // The list was allocated for the caller, who has to free it.
    ExFreePool(list);
    auto f = UserFile::Open(itfs[0].link);
    ASSERT_NE(f, nullptr);
    f.reset();
    // One pair of entries for the one open that succeeded; the attempt before the start never
    // reached the driver.
    EXPECT_EQ(TheLog().Items(), (std::vector<std::string>{"create with file", "close"}));
    model::wdf::D0Exit(device_, WdfPowerDeviceD3Final);
    RemoveTheDevice();
    EXPECT_TRUE(model::wdf::Interfaces().empty());
}

// The opener as the create sees it: who sent it and whether its token holds the administrators' group.
VOID FileCreateWho(WDFDEVICE, WDFREQUEST r, WDFFILEOBJECT) {
    WDF_REQUEST_PARAMETERS p;
    WDF_REQUEST_PARAMETERS_INIT(&p);
    WdfRequestGetParameters(r, &p);
    // The security context is a member of the create parameters, so this is valid for create
    // requests and not for reads or ioctls.
    PIO_SECURITY_CONTEXT sc = p.Parameters.Create.SecurityContext;
    const bool admin =
        sc != nullptr && SeTokenIsAdmin(SeQuerySubjectContextToken(&sc->AccessState->SubjectSecurityContext));
    TheLog().Add(std::string(WdfRequestGetRequestorMode(r) == UserMode ? "user mode" : "kernel mode") +
                 (admin ? " admin" : " not admin"));
    WdfRequestComplete(r, STATUS_SUCCESS);
}

// Windows applies no SDDL given for an unnamed device object: the stack's security (the device's Security
// property) decides who opens it, and the create carries the opener's token.
TEST_F(WdfIoTest, OpenIsCheckedAgainstTheStacksSecurityNotAnUnnamedDevicesSddl) {
    // Static so that the hook below, which captures nothing, can read the security of the current
    // round.
    static std::u16string stack;
    for (const std::u16string& security :
         {std::u16string(), std::u16string(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)")}) {
        SCOPED_TRACE(std::string(security.begin(), security.end()));
        TheLog().Clear();
        stack = security;
        NextDevice().beforeCreate = [](PWDFDEVICE_INIT init) {
            model::wdf::SetInitStackSecurity(init, stack);
            UNICODE_STRING sddl;
            // Names the system account alone. If it were applied, the administrator's open would
            // fail in both rounds.
            RtlInitUnicodeString(&sddl, u"D:P(A;;GA;;;SY)");
            ASSERT_EQ(WdfDeviceInitAssignSDDLString(init, &sddl), STATUS_SUCCESS);
            WDF_FILEOBJECT_CONFIG fc;
            WDF_FILEOBJECT_CONFIG_INIT(&fc, FileCreateWho, nullptr, nullptr);
            WdfDeviceInitSetFileObjectConfig(init, &fc, WDF_NO_OBJECT_ATTRIBUTES);
        };
        Add();
        Start(device_);
        NTSTATUS st = STATUS_SUCCESS;
        auto user = UserFile::OpenDevice(device_, &st, model::wdf::Caller::User);
        EXPECT_EQ(user != nullptr, security.empty()) << "an administrators-only stack refuses a user";
        EXPECT_EQ(st, security.empty() ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
        auto admin = UserFile::OpenDevice(device_, &st, model::wdf::Caller::Administrator);
        EXPECT_NE(admin, nullptr) << "the device object's own SDDL (system only) has no effect";
        std::vector<std::string> want;
        // A refused open does not reach the create callback, so the ordinary user leaves a log
        // entry in the round without stack security and none in the other.
        if (security.empty())
            want.push_back("user mode not admin");
        want.push_back("user mode admin");
        EXPECT_EQ(TheLog().Items(), want);
        user.reset();
        admin.reset();
        model::wdf::D0Exit(device_, WdfPowerDeviceD3Final);
        RemoveTheDevice();
    }
}

struct TARGET_HOLDER {
    WDFIOTARGET target;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TARGET_HOLDER, Holder)

NTSTATUS QueryRemove(WDFIOTARGET t) {
    TheLog().Add("query-remove");
    // Gives up the handle to the device so that its removal can go ahead, but keeps the target
    // object, which RemoveCanceled can then open again.
    WdfIoTargetCloseForQueryRemove(t);
    return STATUS_SUCCESS;
}
VOID RemoveCanceled(WDFIOTARGET t) {
    TheLog().Add("remove-canceled");
    WDF_IO_TARGET_OPEN_PARAMS p;
    // Reopening takes the name and callbacks of the first open. That is why a second query-remove
    // is heard by the same target.
    WDF_IO_TARGET_OPEN_PARAMS_INIT_REOPEN(&p);
    TheLog().Add(WdfIoTargetOpen(t, &p) == STATUS_SUCCESS ? "reopened" : "reopen failed");
}
// The device is gone for good, so the target is deleted here. Code that opened it must not use the
// handle after this.
VOID RemoveComplete(WDFIOTARGET t) {
    TheLog().Add("remove-complete");
    WdfObjectDelete(t);
}

TEST_F(WdfIoTest, RemoteTargetByNameHearsQueryRemoveCancelAndComplete) {
    // The served device: a default queue that completes reads with 3 bytes, and an interface.
    State().complete = true;
    // Together with complete, this makes OnRead answer at once, which the synchronous read further
    // down relies on: nobody would complete a kept request.
    State().info = 3;
    NextDevice().afterCreate = [](WDFDEVICE d) {
        DefaultQueue(d, WdfIoQueueDispatchParallel);
        ASSERT_EQ(WdfDeviceCreateDeviceInterface(d, &kClass, nullptr), STATUS_SUCCESS);
    };
    Add();
    Start(device_);
    WDFDEVICE served = device_;
    // The hook would otherwise run for the client too and give it a queue and an interface that it
    // should not have.
    NextDevice().afterCreate = nullptr;
    WDFDEVICE client;
    ASSERT_EQ(model::wdf::AddDevice(driver_, &client), STATUS_SUCCESS);

    WDFIOTARGET t;
    ASSERT_EQ(WdfIoTargetCreate(client, WDF_NO_OBJECT_ATTRIBUTES, &t), STATUS_SUCCESS);
    std::string link = model::wdf::Interfaces()[0].link;
    std::u16string link16(link.begin(), link.end());
    // Lengths in a UNICODE_STRING are in bytes, so twice the number of UTF-16 units. It points
    // into link16, which has to stay alive and unchanged through the open.
    UNICODE_STRING name{static_cast<USHORT>(link16.size() * 2), static_cast<USHORT>(link16.size() * 2),
                        link16.data()};
    WDF_IO_TARGET_OPEN_PARAMS p;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&p, &name, STANDARD_RIGHTS_ALL);
    p.EvtIoTargetQueryRemove = QueryRemove;
    p.EvtIoTargetRemoveCanceled = RemoveCanceled;
    p.EvtIoTargetRemoveComplete = RemoveComplete;
    ASSERT_EQ(WdfIoTargetOpen(t, &p), STATUS_SUCCESS);
    EXPECT_EQ(WdfIoTargetGetState(t), WdfIoTargetStarted);

    uint8_t data[8];
    WDF_MEMORY_DESCRIPTOR out;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&out, data, sizeof data);
    WDFREQUEST r;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, t, &r), STATUS_SUCCESS);
    WDFMEMORY mem;
    // Wraps the array instead of allocating, so deleting the memory object leaves data alone, and
    // data must outlive the request that reads into it.
    ASSERT_EQ(WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, data, sizeof data, &mem), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoTargetFormatRequestForRead(t, r, mem, nullptr, nullptr), STATUS_SUCCESS);
    WDF_REQUEST_SEND_OPTIONS o;
    WDF_REQUEST_SEND_OPTIONS_INIT(&o, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    ASSERT_TRUE(WdfRequestSend(r, t, &o));
    // The 3 set in State().info travelled from the served device's OnRead back through the target.
    EXPECT_EQ(WdfRequestGetInformation(r), 3u);
    WdfObjectDelete(r);
    WdfObjectDelete(mem);

    // Drops the entry of the read, so that the list below holds the removal events alone.
    TheLog().Clear();
    EXPECT_TRUE(model::wdf::QueryRemove(served));
    EXPECT_EQ(WdfIoTargetGetState(t), WdfIoTargetClosedForQueryRemove);
    model::wdf::CancelRemove(served);
    // The cancelled removal ran RemoveCanceled, which reopened the target, so it is started again
    // without any action by the test.
    EXPECT_EQ(WdfIoTargetGetState(t), WdfIoTargetStarted);
    EXPECT_TRUE(model::wdf::QueryRemove(served));
    model::wdf::CompleteRemove(served);
    EXPECT_EQ(TheLog().Items(), (std::vector<std::string>{"query-remove", "remove-canceled", "reopened",
                                                          "query-remove", "remove-complete"}));
    // The fixture knows only device_, so the second device is removed by hand.
    model::wdf::RemoveDevice(client);
}

} // namespace

// ---- Child lists and PDOs ----

namespace children {

// The header has to be the first member: the framework hands back a pointer to it, and CreatePdo
// casts that to the whole description.
struct ID {
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER header;
    ULONG kind;
};

// Zeroed first, because without a compare callback the framework compares descriptions as raw
// memory. The size covers the whole structure and matches the one given to the child list
// configuration.
ID Desc(ULONG kind) {
    ID d{};
    d.header.IdentificationDescriptionSize = sizeof(ID);
    d.kind = kind;
    return d;
}

// Called by the framework for a description that has no device yet. Identity, type and texts go
// into the init structure before WdfDeviceCreate consumes it; the queue needs the created device
// and comes last.
NTSTATUS CreatePdo(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER h, PWDFDEVICE_INIT init) {
    ULONG kind = reinterpret_cast<ID*>(h)->kind;
    TheLog().Add("create " + std::to_string(kind));
    // Kind 99 stands for a child whose creation fails. It is logged first and fails before
    // anything is assigned.
    if (kind == 99)
        return STATUS_INSUFFICIENT_RESOURCES;
    UNICODE_STRING id, inst, text, loc;
    RtlInitUnicodeString(&id, u"PCI\\VID_6E1B&PID_0001");
    // Kind 7 gets its own instance ID, by which the test recognizes the child that came from that
    // description.
    RtlInitUnicodeString(&inst, kind == 7 ? u"07" : u"01");
    RtlInitUnicodeString(&text, u"Child");
    RtlInitUnicodeString(&loc, u"WWAN COM Bus");
    WdfDeviceInitSetDeviceType(init, FILE_DEVICE_SERIAL_PORT);
    EXPECT_EQ(WdfPdoInitAssignDeviceID(init, &id), STATUS_SUCCESS);
    EXPECT_EQ(WdfPdoInitAddHardwareID(init, &id), STATUS_SUCCESS);
    EXPECT_EQ(WdfPdoInitAssignInstanceID(init, &inst), STATUS_SUCCESS);
    EXPECT_EQ(WdfPdoInitAddDeviceText(init, &text, &loc, 0x409), STATUS_SUCCESS);
    // The default locale has to be one for which a text was added, here the same 0x409.
    WdfPdoInitSetDefaultLocale(init, 0x409);
    WDFDEVICE pdo;
    NTSTATUS st = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &pdo);
    if (NT_SUCCESS(st))
        DefaultQueue(pdo, WdfIoQueueDispatchParallel);
    return st;
}

// A failure status vetoes the removal. The target is not closed for it, so it stays open and will
// be asked again next time.
NTSTATUS Refuse(WDFIOTARGET) {
    TheLog().Add("refused");
    return STATUS_UNSUCCESSFUL;
}

} // namespace children

TEST_F(WdfIoTest, ChildListCreatesStartsAndEjectsPdosWithTheirIdentity) {
    NextDevice().beforeCreate = [](PWDFDEVICE_INIT init) {
        WDF_CHILD_LIST_CONFIG c;
        WDF_CHILD_LIST_CONFIG_INIT(&c, sizeof(children::ID), children::CreatePdo);
        WdfFdoInitSetDefaultChildListConfig(init, &c, WDF_NO_OBJECT_ATTRIBUTES);
    };
    Add();
    Start(device_);
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(device_);
    ASSERT_NE(list, nullptr);
    auto d7 = children::Desc(7), d99 = children::Desc(99);
    ASSERT_EQ(WdfChildListAddOrUpdateChildDescriptionAsPresent(list, &d7.header, nullptr), STATUS_SUCCESS);
    // The same description once more is not a second child: the list reports that it has it
    // already.
    EXPECT_EQ(WdfChildListAddOrUpdateChildDescriptionAsPresent(list, &d7.header, nullptr),
              STATUS_OBJECT_NAME_EXISTS);
    ASSERT_EQ(WdfChildListAddOrUpdateChildDescriptionAsPresent(list, &d99.header, nullptr), STATUS_SUCCESS);
    // Adding a description returns before its device exists. The children can be checked once the
    // list has come to rest.
    ASSERT_TRUE(model::wdf::WaitChildListIdle(device_));
    auto kids = model::wdf::Children(device_);
    ASSERT_EQ(kids.size(), 1u) << "a failed creation drops its child";
    EXPECT_EQ(kids[0].instanceId, u"07");
    EXPECT_EQ(kids[0].deviceId, u"PCI\\VID_6E1B&PID_0001");
    ASSERT_EQ(kids[0].texts.size(), 1u);
    EXPECT_EQ(kids[0].texts[0].location, u"WWAN COM Bus");
    EXPECT_EQ(kids[0].deviceType, static_cast<ULONG>(FILE_DEVICE_SERIAL_PORT));
    EXPECT_EQ(WdfPdoGetParent(kids[0].pdo), device_);
    EXPECT_TRUE(model::wdf::DeviceInD0(kids[0].pdo));
    // Re-enumeration (allowed by default) replaces the device for the same description.
    EXPECT_TRUE(model::wdf::ReenumerateChild(kids[0].pdo));
    ASSERT_TRUE(model::wdf::WaitChildListIdle(device_));
    // Fetched again because the re-enumerated child is a new device; the handle in the old copy
    // belongs to the one replaced.
    kids = model::wdf::Children(device_);
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(kids[0].instanceId, u"07");

    // Iteration finds the child by its description; a write on it reaches its queue.
    WDF_CHILD_LIST_ITERATOR it;
    WDF_CHILD_LIST_ITERATOR_INIT(&it, WdfRetrievePresentChildren | WdfRetrievePendingChildren);
    // Begin and end have to be paired: the framework holds back changes to the list while an
    // iteration is open.
    WdfChildListBeginIteration(list, &it);
    WDFDEVICE found = nullptr;
    ASSERT_EQ(WdfChildListRetrieveNextDevice(list, &it, &found, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(WdfChildListRetrieveNextDevice(list, &it, &found, nullptr), STATUS_NO_MORE_ENTRIES);
    WdfChildListEndIteration(list, &it);
    State().complete = true;

    // An opener that refuses query-remove keeps the child through an eject; one that allows it lets it go.
    std::string link = model::wdf::RegisterInterface(kids[0].pdo, kClass, u"");
    WDFIOTARGET t;
    ASSERT_EQ(WdfIoTargetCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &t), STATUS_SUCCESS);
    std::u16string link16(link.begin(), link.end());
    UNICODE_STRING name{static_cast<USHORT>(link16.size() * 2), static_cast<USHORT>(link16.size() * 2),
                        link16.data()};
    WDF_IO_TARGET_OPEN_PARAMS p;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&p, &name, STANDARD_RIGHTS_ALL);
    p.EvtIoTargetQueryRemove = children::Refuse;
    p.EvtIoTargetRemoveComplete = RemoveComplete;
    ASSERT_EQ(WdfIoTargetOpen(t, &p), STATUS_SUCCESS);
    TheLog().Clear();
    // True means that the description was found and the eject requested, not that the child went.
    // The refusal shows in the child still being there once the list is idle.
    EXPECT_TRUE(WdfChildListRequestChildEject(list, &d7.header));
    ASSERT_TRUE(model::wdf::WaitChildListIdle(device_));
    EXPECT_EQ(model::wdf::Children(device_).size(), 1u);
    // With the target closed there is no opener left to refuse, so the next eject goes through.
    WdfIoTargetClose(t);
    EXPECT_TRUE(WdfChildListRequestChildEject(list, &d7.header));
    // The ejection may have taken the description already: either answer is right.
    NTSTATUS missing = WdfChildListUpdateChildDescriptionAsMissing(list, &d7.header);
    EXPECT_TRUE(missing == STATUS_SUCCESS || missing == STATUS_NO_SUCH_DEVICE);
    ASSERT_TRUE(model::wdf::WaitChildListIdle(device_));
    EXPECT_TRUE(model::wdf::Children(device_).empty());
    // One entry for two ejects: the second found no open target to ask. The remove-complete
    // callback did not run either, which is why the target is deleted here by the test.
    EXPECT_EQ(TheLog().Items(), (std::vector<std::string>{"refused"}));
    WdfObjectDelete(t);
    // A child re-added after its eject is created anew; removing the bus takes it along.
    ASSERT_EQ(WdfChildListAddOrUpdateChildDescriptionAsPresent(list, &d7.header, nullptr), STATUS_SUCCESS);
    ASSERT_TRUE(model::wdf::WaitChildListIdle(device_));
    EXPECT_EQ(model::wdf::Children(device_).size(), 1u);
    model::wdf::D0Exit(device_, WdfPowerDeviceD3Final);
    RemoveTheDevice();
}
