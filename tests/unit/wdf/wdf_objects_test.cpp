// Objects: the parent/child tree and its deletion order, references, typed contexts, creation rules, memory
// objects, locks and handle checks.
#include <algorithm>
#include <climits>

#include "wdf_test_support.h"

namespace {

using namespace wdftest;

// The name labels the object in the log. Both callbacks read it, so it has to be filled in before
// the object is deleted.
struct NODE_CONTEXT {
    char name[16];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(NODE_CONTEXT, NodeContext)

struct EXTRA_CONTEXT {
    ULONG value;
    UCHAR tail[60];
};
WDF_DECLARE_CONTEXT_TYPE(EXTRA_CONTEXT)

VOID EvtNodeCleanup(WDFOBJECT o) {
    TheLog().Add(std::string("cleanup ") + NodeContext(o)->name);
}
VOID EvtNodeDestroy(WDFOBJECT o) {
    // Destroy runs after the last reference has gone, just before the context memory is freed, so
    // this is the last point at which the name can be read.
    TheLog().Add(std::string("destroy ") + NodeContext(o)->name);
}

// The init macro resets the whole structure, so the parent and callbacks are set after it. A null
// parent leaves the choice to the create call, which for a queue is its device.
WDF_OBJECT_ATTRIBUTES NodeAttributes(WDFOBJECT parent) {
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, NODE_CONTEXT);
    a.ParentObject = parent;
    a.EvtCleanupCallback = EvtNodeCleanup;
    a.EvtDestroyCallback = EvtNodeDestroy;
    return a;
}

// Copies at most 15 characters. strncpy adds no terminator to a longer name, and the sixteenth
// byte ends it because context memory starts out zeroed.
void Name(WDFOBJECT o, const char* name) {
    strncpy(NodeContext(o)->name, name, sizeof(NODE_CONTEXT::name) - 1);
}

// Returns the index of the first match, or -1 when there is none. As -1 is less than every real
// index, an order check on its own does not prove that the earlier entry exists.
long Pos(const std::vector<std::string>& log, const std::string& s) {
    auto it = std::find(log.begin(), log.end(), s);
    return it == log.end() ? -1 : static_cast<long>(it - log.begin());
}

class Objects : public WdfTest {
protected:
    // A small tree: queue q { memory m { spin lock s }, wait lock w }, each with a named context.
    void BuildTree() {
        WDF_IO_QUEUE_CONFIG qc;
        WDF_IO_QUEUE_CONFIG_INIT(&qc, WdfIoQueueDispatchManual);
        qc.PowerManaged = WdfFalse;
        WDF_OBJECT_ATTRIBUTES a = NodeAttributes(nullptr);
        ASSERT_EQ(WdfIoQueueCreate(device_, &qc, &a, &q), STATUS_SUCCESS);
        Name(q, "q");
        a = NodeAttributes(q);
        ASSERT_EQ(WdfMemoryCreate(&a, NonPagedPoolNx, 0, 64, &m, nullptr), STATUS_SUCCESS);
        Name(m, "m");
        a = NodeAttributes(m);
        ASSERT_EQ(WdfSpinLockCreate(&a, &s), STATUS_SUCCESS);
        Name(s, "s");
        a = NodeAttributes(q);
        ASSERT_EQ(WdfWaitLockCreate(&a, &w), STATUS_SUCCESS);
        Name(w, "w");
    }
    WDFQUEUE q = nullptr;
    WDFMEMORY m = nullptr;
    WDFSPINLOCK s = nullptr;
    WDFWAITLOCK w = nullptr;
};

TEST_F(Objects, DeletingAParentCleansUpItsChildrenFirst) {
    AddTheDevice();
    BuildTree();
    size_t live = model::wdf::LiveObjects();
    WdfObjectDelete(q);
    auto log = TheLog().Items();
    // Four objects with one cleanup and one destroy each give eight entries. The check is fatal
    // because the position checks below rely on each entry being there.
    ASSERT_EQ(log.size(), 8u);
    for (const char* child : {"s", "m", "w"})
        EXPECT_LT(Pos(log, std::string("cleanup ") + child), Pos(log, "cleanup q")) << child;
    // s is a child of m and has to go before it. The order between m and w, which are siblings, is
    // left open.
    EXPECT_LT(Pos(log, "cleanup s"), Pos(log, "cleanup m"));
    for (const char* o : {"s", "m", "w", "q"})
        EXPECT_LT(Pos(log, std::string("cleanup ") + o), Pos(log, std::string("destroy ") + o)) << o;
    for (const char* child : {"s", "m", "w"})
        EXPECT_LT(Pos(log, std::string("destroy ") + child), Pos(log, "destroy q")) << child;
    EXPECT_EQ(model::wdf::LiveObjects(), live - 4);
}

TEST_F(Objects, AReferenceKeepsTheObjectAndItsParentUntilReleased) {
    AddTheDevice();
    BuildTree();
    WdfObjectReference(m);
    // Delete runs the cleanup callbacks down the tree at once, whatever references exist. Just the
    // destroy step waits.
    WdfObjectDelete(q);
    auto log = TheLog().Items();
    EXPECT_NE(Pos(log, "cleanup m"), -1);
    EXPECT_NE(Pos(log, "cleanup q"), -1);
    EXPECT_EQ(Pos(log, "destroy m"), -1);
    // q has no extra reference itself; it waits because its child m is still there.
    EXPECT_EQ(Pos(log, "destroy q"), -1);
    EXPECT_STREQ(NodeContext(m)->name, "m"); // a referenced object's context stays usable
    WdfObjectDereference(m);
    log = TheLog().Items();
    EXPECT_LT(Pos(log, "destroy m"), Pos(log, "destroy q"));
    EXPECT_NE(Pos(log, "destroy q"), -1);
}

TEST_F(Objects, RemovingTheDeviceDeletesEverythingUnderItDeviceLast) {
    NextDevice().afterCreate = [](WDFDEVICE dev) {
        WDF_OBJECT_ATTRIBUTES a = NodeAttributes(nullptr); // a context with callbacks, added to the device
        EXPECT_EQ(WdfObjectAllocateContext(dev, &a, nullptr), STATUS_SUCCESS);
        Name(dev, "dev");
        a = NodeAttributes(dev);
        WDFSPINLOCK lock;
        EXPECT_EQ(WdfSpinLockCreate(&a, &lock), STATUS_SUCCESS);
        Name(lock, "lock");
    };
    AddTheDevice();
    BuildTree();
    size_t before = model::wdf::LiveObjects();
    RemoveTheDevice();
    auto log = TheLog().Items();
    for (const char* o : {"s", "m", "w", "q", "lock"}) {
        // Checked first because a missing entry has position -1 and would pass the order check
        // that follows.
        EXPECT_NE(Pos(log, std::string("cleanup ") + o), -1) << o;
        EXPECT_LT(Pos(log, std::string("cleanup ") + o), Pos(log, "cleanup dev")) << o;
    }
    EXPECT_EQ(log.back(), "destroy dev");
    // Six objects go: s, m, w, q, lock and the device.
    EXPECT_EQ(model::wdf::LiveObjects(), before - 6);
}

struct OTHER_CONTEXT {
    ULONG64 words[4];
};
WDF_DECLARE_CONTEXT_TYPE(OTHER_CONTEXT)

TEST_F(Objects, TypedContextsAreZeroedAndSeveralTypesLiveOnOneObject) {
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, EXTRA_CONTEXT);
    WDFSPINLOCK lock;
    ASSERT_EQ(WdfSpinLockCreate(&a, &lock), STATUS_SUCCESS);
    EXTRA_CONTEXT* extra = WdfObjectGet_EXTRA_CONTEXT(lock);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra, WdfObjectGetTypedContext(lock, EXTRA_CONTEXT));
    EXPECT_EQ(extra->value, 0u);
    EXPECT_EQ(WdfObjectGet_OTHER_CONTEXT(lock), nullptr);

    WDF_OBJECT_ATTRIBUTES b;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&b, OTHER_CONTEXT);
    // The override replaces the declared size, so it covers the structure too: 32 + 128 = 160
    // bytes.
    b.ContextSizeOverride = sizeof(OTHER_CONTEXT) + 128; // a trailing area
    PVOID other = nullptr;
    ASSERT_EQ(WdfObjectAllocateContext(lock, &b, &other), STATUS_SUCCESS);
    EXPECT_EQ(other, WdfObjectGet_OTHER_CONTEXT(lock));
    EXPECT_NE(other, static_cast<PVOID>(extra));
    // Fills all 160 bytes to show that the trailing area is usable and does not run into the first
    // context, whose value must still be zero.
    memset(other, 0xA5, sizeof(OTHER_CONTEXT) + 128);
    EXPECT_EQ(extra->value, 0u);

    PVOID again = nullptr;
    // Adding the same type twice hands back the existing block and a status that NT_SUCCESS
    // accepts, so a caller that must tell new from old has to compare the status itself.
    EXPECT_EQ(WdfObjectAllocateContext(lock, &b, &again), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(again, other);
    WdfObjectDelete(lock);
}

TEST_F(Objects, CreationChecksParentsAndLockLevels) {
    AddTheDevice();
    WDFQUEUE dispatchQueue = NewQueue(WdfExecutionLevelDispatch, WdfSynchronizationScopeQueue);
    WDFQUEUE passiveQueue = NewQueue(WdfExecutionLevelPassive, WdfSynchronizationScopeQueue);
    auto workItem = [](WDFOBJECT parent, BOOLEAN serialized) {
        WDF_WORKITEM_CONFIG c;
        WDF_WORKITEM_CONFIG_INIT(&c, [](WDFWORKITEM) {});
        // Set after the init macro, which turns serialization on by default.
        c.AutomaticSerialization = serialized;
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT(&a);
        a.ParentObject = parent;
        WDFWORKITEM w;
        return WdfWorkItemCreate(&c, &a, &w);
    };
    auto dpc = [](WDFOBJECT parent, BOOLEAN serialized) {
        WDF_DPC_CONFIG c;
        WDF_DPC_CONFIG_INIT(&c, [](WDFDPC) {});
        c.AutomaticSerialization = serialized;
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT(&a);
        a.ParentObject = parent;
        WDFDPC d;
        return WdfDpcCreate(&c, &a, &d);
    };
    // Serialization stays on here, as the init macro sets it, so the cases below vary the level
    // instead.
    auto timer = [](WDFOBJECT parent, WDF_EXECUTION_LEVEL level) {
        WDF_TIMER_CONFIG c;
        WDF_TIMER_CONFIG_INIT(&c, [](WDFTIMER) {});
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT(&a);
        a.ParentObject = parent;
        a.ExecutionLevel = level;
        WDFTIMER t;
        return WdfTimerCreate(&c, &a, &t);
    };
    // A serialised callback takes its parent's lock, which belongs to one level.
    EXPECT_EQ(workItem(passiveQueue, TRUE), STATUS_SUCCESS);
    // A work item runs at PASSIVE_LEVEL and the parent's spin lock would raise it to
    // DISPATCH_LEVEL.
    EXPECT_EQ(workItem(dispatchQueue, TRUE), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(workItem(dispatchQueue, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(dpc(dispatchQueue, TRUE), STATUS_SUCCESS);
    // A DPC runs at DISPATCH_LEVEL, where it cannot wait for a passive-level lock. With
    // serialization off no lock is taken, so the next case is accepted.
    EXPECT_EQ(dpc(passiveQueue, TRUE), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(dpc(passiveQueue, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(timer(passiveQueue, WdfExecutionLevelInheritFromParent), STATUS_SUCCESS);
    EXPECT_EQ(timer(passiveQueue, WdfExecutionLevelDispatch), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(timer(dispatchQueue, WdfExecutionLevelPassive), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(timer(device_, WdfExecutionLevelPassive), STATUS_SUCCESS); // the device has no scope lock
    // Timers, work items and DPCs need a parent.
    EXPECT_EQ(timer(nullptr, WdfExecutionLevelInheritFromParent), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(workItem(nullptr, FALSE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(dpc(nullptr, FALSE), STATUS_INVALID_PARAMETER);
    // A queue sharing the device's lock must run at the device's level.
    WDF_IO_QUEUE_CONFIG qc;
    WDF_IO_QUEUE_CONFIG_INIT(&qc, WdfIoQueueDispatchManual);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ExecutionLevel = WdfExecutionLevelPassive;
    a.SynchronizationScope = WdfSynchronizationScopeDevice;
    WDFQUEUE q;
    EXPECT_EQ(WdfIoQueueCreate(device_, &qc, &a, &q), STATUS_INVALID_DEVICE_REQUEST);
    // The level conflict is still in place, so the changed status shows that the structure size is
    // checked before the levels.
    a.Size = sizeof(a) - 8;
    EXPECT_EQ(WdfIoQueueCreate(device_, &qc, &a, &q), STATUS_INFO_LENGTH_MISMATCH);
}

TEST_F(Objects, ChildrenOfADeletedParentCannotBeCreated) {
    AddTheDevice();
    BuildTree();
    // Keeps q a valid handle after the delete. Without it the create call would meet a freed
    // object and not one that is being deleted.
    WdfObjectReference(q);
    WdfObjectDelete(q);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = q;
    WDFSPINLOCK lock;
    EXPECT_EQ(WdfSpinLockCreate(&a, &lock), STATUS_DELETE_PENDING);
    WdfObjectDereference(q);
}

ULONG TagBytes(ULONG tag) {
    size_t bytes = 0;
    for (const auto& u : model::PoolOutstanding())
        if (u.tag == tag)
            bytes += u.bytes;
    return static_cast<ULONG>(bytes);
}

TEST_F(Objects, MemoryObjectOwnsItsPoolBufferAndBoundsCopies) {
    constexpr ULONG kTag = model::PoolTag("Tmem");
    WDFMEMORY mem;
    PVOID buf = nullptr;
    ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, kTag, 100, &mem, &buf),
              STATUS_SUCCESS);
    EXPECT_GE(TagBytes(kTag), 100u);
    size_t size = 0;
    EXPECT_EQ(WdfMemoryGetBuffer(mem, &size), buf);
    EXPECT_EQ(size, 100u);

    // Larger than the memory object, so even a 101-byte copy stays inside this array.
    char src[200] = "payload";
    struct Case {
        size_t offset;
        size_t n;
        NTSTATUS want;
    };
    // The object holds 100 bytes. 90 + 10 ends exactly there and passes; 91 + 10 = 101 does not.
    // An empty copy may start at the end, 100, but not beyond it. SIZE_MAX + 2 wraps round to 1,
    // so comparing the plain sum with the size would let it through.
    for (const Case& c :
         {Case{0, 100, STATUS_SUCCESS}, Case{90, 10, STATUS_SUCCESS},
          Case{91, 10, STATUS_INVALID_BUFFER_SIZE}, Case{100, 0, STATUS_SUCCESS},
          Case{101, 0, STATUS_INVALID_BUFFER_SIZE}, Case{SIZE_MAX, 2, STATUS_INVALID_BUFFER_SIZE},
          Case{0, 101, STATUS_INVALID_BUFFER_SIZE}}) {
        EXPECT_EQ(WdfMemoryCopyFromBuffer(mem, c.offset, src, c.n), c.want) << c.offset << "+" << c.n;
        EXPECT_EQ(WdfMemoryCopyToBuffer(mem, c.offset, src, c.n), c.want) << c.offset << "+" << c.n;
    }
    WdfObjectDelete(mem);
    EXPECT_EQ(TagBytes(kTag), 0u);

    char own[32];
    ASSERT_EQ(WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, own, sizeof(own), &mem), STATUS_SUCCESS);
    EXPECT_EQ(WdfMemoryGetBuffer(mem, nullptr), own);
    WdfObjectDelete(mem); // the caller's buffer is not freed
}

TEST_F(Objects, FailedAllocationFailsCreation) {
    // A spin lock object has no separate buffer, so failing the driver's tag hits the allocation
    // of the object itself.
    model::PoolFailTag(kDriverTag);
    WDFSPINLOCK lock;
    EXPECT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_INSUFFICIENT_RESOURCES);
    model::PoolClearFaults();
    model::PoolFailNth(1);
    WDFMEMORY mem;
    EXPECT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0, 16, &mem, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    // A fault left set would carry over into the teardown and later tests.
    model::PoolClearFaults();
}

TEST_F(Objects, SpinLockRaisesToDispatchAndRestores) {
    WDFSPINLOCK lock;
    ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    WdfSpinLockAcquire(lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    WdfSpinLockRelease(lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(Objects, WaitLockTimesOutWhileHeld) {
    WDFWAITLOCK lock;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    ASSERT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
    NTSTATUS tryStatus = 0, timedStatus = 0, laterStatus = 0;
    model::Ticks tryCost = -1, timedCost = -1;
    model::Thread other;
    other.Start("contender", [&] {
        // A timeout of zero means try once without waiting, so the cost must be exactly zero
        // ticks.
        LONGLONG zero = 0;
        model::Ticks t0 = model::Now();
        tryStatus = WdfWaitLockAcquire(lock, &zero);
        tryCost = model::Now() - t0;
        // Relative times are negative counts of 100 ns units: one second is -10,000,000.
        LONGLONG oneSecond = WDF_REL_TIMEOUT_IN_SEC(1);
        t0 = model::Now();
        timedStatus = WdfWaitLockAcquire(lock, &oneSecond);
        timedCost = model::Now() - t0;
        // Tells the main thread that both timed attempts are over. Added earlier, it could lead to
        // a release during the one-second wait, which would then succeed.
        TheLog().Add("timed out");
        laterStatus = WdfWaitLockAcquire(lock, nullptr); // gets it once the holder lets go
        WdfWaitLockRelease(lock);
    });
    ASSERT_TRUE(WaitUntil([] { return TheLog().Size() > 0; }));
    WdfWaitLockRelease(lock);
    other.Join();
    EXPECT_EQ(tryStatus, STATUS_TIMEOUT);
    EXPECT_EQ(tryCost, 0);
    EXPECT_EQ(timedStatus, STATUS_TIMEOUT);
    EXPECT_GE(timedCost, model::kTicksPerSecond);
    EXPECT_EQ(laterStatus, STATUS_SUCCESS);
}

TEST_F(Objects, WaitLockWithATimeOutAbovePassiveIsAViolation) {
    ExpectViolations();
    WDFWAITLOCK lock;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LONGLONG zero = 0;
    EXPECT_EQ(WdfWaitLockAcquire(lock, &zero), STATUS_SUCCESS); // trying is fine at DISPATCH_LEVEL
    WdfWaitLockRelease(lock);
    // No violation so far, so the one counted at the end comes from the timed wait.
    EXPECT_EQ(Violations("IRQL"), 0);
    LONGLONG timeout = WDF_REL_TIMEOUT_IN_MS(5);
    // The lock is free again, yet the call fails: a wait with a non-zero timeout could block,
    // which is not allowed at DISPATCH_LEVEL, so the model refuses it.
    EXPECT_EQ(WdfWaitLockAcquire(lock, &timeout), STATUS_TIMEOUT);
    KeLowerIrql(old);
    EXPECT_EQ(Violations("IRQL: WdfWaitLockAcquire"), 1);
}

TEST_F(Objects, BadHandlesAreViolations) {
    ExpectViolations();
    WDFSPINLOCK lock;
    ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    EXPECT_FALSE(WdfTimerStart(reinterpret_cast<WDFTIMER>(lock), -1));
    EXPECT_EQ(Violations("wrong type"), 1);
    WdfObjectDelete(lock);
    WdfSpinLockAcquire(lock); // deleted
    EXPECT_EQ(Violations("invalid handle"), 1);
    // The refused acquire must not raise the IRQL, as there is no release to lower it again.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

} // namespace
