// System threads, thread objects and handles, priority and affinity.
#include <algorithm>
#include <map>
#include <string>

#include "kernel/kernel_internal.h"
#include "kernel/kernel_model.h"
#include "kernel/processors.h"
#include "kernel/wmi_model.h"
#include "ntddk.h"

using namespace model;

// The kernel's thread object. Waitable: signalled when the thread has returned.
struct KTHREAD {
    DISPATCHER_HEADER Header;
    // One for the thread the object stands for; a handle and each referencing call add their own.
    // Changed only under the scheduler lock.
    long refs = 1;
    KPRIORITY priority = 8;
    LONG baseIncrement = 0; // over the system process's base priority (8)
    KAFFINITY affinity = 0; // 0: not bound by KeSetSystemAffinityThreadEx
    // Where the thread goes back to when its affinity is dropped; saved only on the step from
    // unbound to bound.
    int homeProcessor = 0;
    ULONG_PTR id = 0;
};

struct OBJECT_TYPE {
    const char* name;
};

namespace {

OBJECT_TYPE gThreadType{"Thread"};
POBJECT_TYPE gThreadTypePointer = &gThreadType;

// Handle table and live thread objects, under the scheduler lock.
struct Objects {
    // An entry owns one reference to its object. Handle values only grow, so a closed handle is
    // not found again.
    std::map<ULONG_PTR, KTHREAD*> handles;
    // Used as a set: it lets a caller's pointer be checked by address before anything is read
    // through it.
    std::map<KTHREAD*, bool> live;
    ULONG_PTR nextHandle = 0x1004;
    ULONG_PTR nextId = 0x104;
};
// Never destroyed, so a thread that ends late can still drop its object.
Objects& O() {
    static Objects* o = new Objects;
    return *o;
}

// The unnamed lock parameter makes callers hold the scheduler lock, which the id counter and the
// live set need. Ids run 0x104, 0x108, 0x10C.
KTHREAD* NewThreadObject(model::SchedLock&) {
    auto* t = new KTHREAD;
    t->Header = {};
    t->Header.Type = kObjThread;
    InitializeListHead(&t->Header.WaitListHead);
    t->id = O().nextId;
    O().nextId += 4;
    O().live[t] = true;
    return t;
}

// Drops a reference; returns the object to delete (outside the lock) when it was the last.
KTHREAD* DerefLocked(KTHREAD* t) {
    if (--t->refs > 0)
        return nullptr;
    // Leaves the live set under the lock, before the delete, so from here on the pointer is
    // refused as unknown.
    O().live.erase(t);
    return t;
}

// Unwinds a system thread out of its start routine.
struct TerminateThread {};

// The thread object of the calling thread: its system thread's, or one made on first use for any other
// model thread (test threads, workers) and dropped when that thread ends.
struct CurrentObject {
    KTHREAD* obj = nullptr;
    // Drops only the thread's own reference: while a handle or another reference remains, the
    // object outlives its thread and can still be waited on.
    ~CurrentObject() {
        if (obj == nullptr)
            return;
        KTHREAD* dead;
        {
            auto lk = Lock();
            dead = DerefLocked(obj);
        }
        delete dead;
    }
};
thread_local CurrentObject tlObject;
// Separate from tlObject, which is also filled for threads that PsCreateSystemThread did not
// start.
thread_local bool tlSystemThread = false;

KTHREAD* Self() {
    if (tlObject.obj == nullptr) {
        auto lk = Lock();
        tlObject.obj = NewThreadObject(lk);
        tlObject.obj->homeProcessor = CurrentProcessor();
    }
    return tlObject.obj;
}

// Lowest processor in the mask that exists, or -1. With two processors, 0b110 gives 1 and 0b100
// gives -1.
int LowestProcessor(KAFFINITY a) {
    for (int i = 0; i < ProcessorCount(); i++)
        if ((a >> i) & 1)
            return i;
    return -1;
}

} // namespace

POBJECT_TYPE* PsThreadType = &gThreadTypePointer;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ACCESS_MASK, POBJECT_ATTRIBUTES, HANDLE,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
    if (!IrqlAtMost(kPassiveLevel, "PsCreateSystemThread"))
        return STATUS_INVALID_DEVICE_STATE;
    if (ThreadHandle == nullptr || StartRoutine == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (PoolInjectFailure(model::PoolTag("Thre"))) // a thread object is an allocation too
        return STATUS_INSUFFICIENT_RESOURCES;
    KTHREAD* t;
    ULONG_PTR handle;
    {
        auto lk = Lock();
        t = NewThreadObject(lk);
        // The thread may end before or after its handle is closed; with two references, whichever
        // comes later frees the object.
        t->refs = 2; // the running thread and the handle
        handle = O().nextHandle;
        O().nextHandle += 4;
        O().handles[handle] = t;
    }
    *ThreadHandle = reinterpret_cast<HANDLE>(handle);
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(t->id);
    }
    // The handle and ids are stored before the start, so the start routine can already read them.
    // Afterwards t is not touched here: the thread may end and its handle be closed at any moment.
    Thread th;
    th.Start(
        "system-thread-" + std::to_string(t->id),
        [t, StartRoutine, StartContext] {
            // Adopts the reference made for it at creation. Set before the start routine runs, or
            // Self() would make a second object that no handle refers to.
            tlObject.obj = t;
            tlSystemThread = true;
            SetCurrentIrql(kPassiveLevel);
            try {
                StartRoutine(StartContext);
            } catch (const TerminateThread&) {
            }
            CheckIrqlRestored(kPassiveLevel, "system thread");
            // Reached by a plain return and by TerminateThread alike. The lock is released as the
            // lambda ends, before ~CurrentObject takes it again.
            auto lk = Lock();
            SignalObjectLocked(lk, &t->Header);
            // The running thread's reference goes with tlObject when the thread ends.
        },
        CurrentProcessor());
    // Without this, the destructor of th would join and the creator would wait for the new thread
    // to end.
    th.Detach();
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS) {
    if (!tlSystemThread) {
        Violation("PsTerminateSystemThread outside a system thread", CurrentName());
        std::abort();
    }
    // Unwinds the start routine's frames, running their destructors, up to the catch in
    // PsCreateSystemThread; it does not return to the caller.
    throw TerminateThread{};
}

NTSTATUS ZwClose(HANDLE Handle) {
    IrqlAtMost(kPassiveLevel, "ZwClose");
    KTHREAD* dead = nullptr;
    {
        auto lk = Lock();
        auto it = O().handles.find(reinterpret_cast<ULONG_PTR>(Handle));
        if (it == O().handles.end()) {
            // Released before reporting, since a violation handler may run code that takes the
            // lock itself.
            lk.unlock();
            Violation("handle: close of an invalid handle",
                      std::to_string(reinterpret_cast<ULONG_PTR>(Handle)));
            return STATUS_INVALID_HANDLE;
        }
        dead = DerefLocked(it->second);
        O().handles.erase(it);
    }
    delete dead;
    return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK, POBJECT_TYPE ObjectType, KPROCESSOR_MODE,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation) {
    if (!IrqlAtMost(kPassiveLevel, "ObReferenceObjectByHandle"))
        return STATUS_INVALID_DEVICE_STATE;
    auto lk = Lock();
    auto it = O().handles.find(reinterpret_cast<ULONG_PTR>(Handle));
    if (it == O().handles.end())
        return STATUS_INVALID_HANDLE;
    // A null type skips the check.
    if (ObjectType != nullptr && ObjectType != gThreadTypePointer)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // Counted in the same lock hold as the lookup, so a concurrent ZwClose cannot free the object
    // in between. The caller gives it back with ObDereferenceObject.
    it->second->refs++;
    *Object = it->second;
    if (HandleInformation != nullptr)
        *HandleInformation = {0, THREAD_ALL_ACCESS};
    return STATUS_SUCCESS;
}

LONG_PTR ObReferenceObject(PVOID Object) {
    auto lk = Lock();
    auto* t = static_cast<KTHREAD*>(Object);
    if (O().live.count(t) == 0) {
        lk.unlock();
        Violation("object: reference of an unknown object", "ObReferenceObject");
        return 0;
    }
    return ++t->refs;
}

LONG_PTR ObDereferenceObject(PVOID Object) {
    auto* t = static_cast<KTHREAD*>(Object);
    KTHREAD* dead;
    LONG_PTR left;
    {
        auto lk = Lock();
        if (O().live.count(t) == 0) {
            lk.unlock();
            // Not a live thread object, so it may be a WMI block; only when that is refused too is
            // it a violation.
            if (wmi::ReleaseBlock(Object))
                return 0;
            Violation("object: dereference of an unknown object", "ObDereferenceObject (freed already?)");
            return 0;
        }
        // Worked out before the drop, because once the lock is gone another thread may change the
        // count or free the object.
        left = t->refs - 1;
        dead = DerefLocked(t);
    }
    delete dead;
    return left;
}

PKTHREAD KeGetCurrentThread() {
    return Self();
}
PETHREAD PsGetCurrentThread() {
    return reinterpret_cast<PETHREAD>(Self());
}
HANDLE PsGetCurrentThreadId() {
    return reinterpret_cast<HANDLE>(Self()->id);
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    auto lk = Lock();
    KPRIORITY old = Thread->priority;
    // Stored as given, without clamping, and baseIncrement stays as it was; a later
    // KeSetBasePriorityThread overwrites this priority.
    Thread->priority = Priority;
    return old;
}

// The base priority is the process's (8) plus the increment, kept within the variable class (1 to 15); the
// thread's priority follows its new base.
LONG KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment) {
    if (!IrqlAtMost(kPassiveLevel, "KeSetBasePriorityThread"))
        return 0;
    auto lk = Lock();
    const LONG old = Thread->baseIncrement;
    Thread->baseIncrement = Increment;
    // An increment of 3 gives 11, 10 gives 15 and -9 gives 1. The increment itself is kept
    // unclamped and is what the next call returns.
    Thread->priority = std::clamp<LONG>(8 + Increment, 1, 15);
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
    auto lk = Lock();
    return Thread->priority;
}

KAFFINITY KeSetSystemAffinityThreadEx(KAFFINITY Affinity) {
    KTHREAD* t = Self();
    int cpu = LowestProcessor(Affinity);
    if (cpu < 0) {
        Violation("KeSetSystemAffinityThreadEx: no active processor in the affinity",
                  std::to_string(Affinity));
        return 0;
    }
    KAFFINITY old = t->affinity;
    // Nested calls keep the first home. From processor 0, binding to 0b10 and then 0b01 returns 0
    // and then 0b10; reverting with 0b10 and then 0 ends back on processor 0, unbound.
    if (old == 0)
        t->homeProcessor = CurrentProcessor();
    t->affinity = Affinity;
    SetCurrentProcessor(cpu);
    // While bound, a raise to DISPATCH_LEVEL waits for this processor instead of taking another
    // free one.
    SetCurrentBound(true);
    return old;
}

VOID KeRevertToUserAffinityThreadEx(KAFFINITY Affinity) {
    KTHREAD* t = Self();
    int cpu = LowestProcessor(Affinity);
    // A mask with no existing processor, zero included, means unbound: the thread returns home and
    // may again raise on any free processor.
    t->affinity = cpu < 0 ? 0 : Affinity;
    SetCurrentProcessor(cpu < 0 ? t->homeProcessor : cpu);
    SetCurrentBound(cpu >= 0);
}
