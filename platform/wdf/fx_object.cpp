// Framework objects: registry, parent/child tree, typed contexts, references, deletion and the callback
// locks.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <deque>
#include <unordered_set>

#include "kernel/kernel_model.h"
#include "wdf/fx_internal.h"

namespace fx {

namespace {

constexpr ULONG kFrameworkTag = model::PoolTag("FxDr");
// The first context starts this far into the block: a 24-byte context makes an 88-byte allocation
// with the context at offset 64.
constexpr size_t kObjectHeader = 64; // what the framework keeps per object, ahead of the first context

// Holds the live objects, under TreeMu. A handle is valid exactly while its pointer is in here.
std::unordered_set<Object*>& Registry() {
    static auto* r = new std::unordered_set<Object*>; // lives for the process, like the workers that use it
    return *r;
}

Driver* gCurrentDriver = nullptr; // under the scheduler lock

// Stack of the objects whose callbacks run on this thread, innermost last; CallbackScope pushes
// and pops it.
thread_local std::vector<const Object*> tlCallbacks;

// Teardowns that must run at PASSIVE_LEVEL, outside the callbacks of the objects concerned: served in order
// by a system work item.
struct Pending {
    Object* obj;
    bool destroy; // destroy (last reference gone) rather than dispose
};
std::deque<Pending>& PendingList() {
    static auto* q = new std::deque<Pending>;
    return *q;
}
model::DeferredCall* Disposer();

void Dispose(Object* obj, const Object* from = nullptr);
void Destroy(Object* obj);

// The scheduler lock orders nothing for ThreadSanitizer: an object handed to another thread (the disposer,
// or whoever drops the last reference) carries its own release/acquire marks.
void HandOver(const Object* obj) {
    model::SyncRelease(obj);
}
void TakeOver(const Object* obj) {
    model::SyncAcquire(obj);
}

void Defer(Object* obj, bool destroy) {
    HandOver(obj);
    {
        auto lk = model::Lock();
        PendingList().push_back({obj, destroy});
    }
    model::QueueWork(Disposer());
}

// Takes one entry at a time and lets go of the lock before the teardown, which takes the lock
// itself and may defer more objects; the loop picks those up too.
void RunPending() {
    for (;;) {
        Pending p;
        {
            auto lk = model::Lock();
            if (PendingList().empty())
                return;
            p = PendingList().front();
            PendingList().pop_front();
        }
        TakeOver(p.obj);
        if (p.destroy)
            Destroy(p.obj);
        else
            Dispose(p.obj);
    }
}

model::DeferredCall* Disposer() {
    static auto* call = [] {
        auto* c = new model::DeferredCall;
        c->fn = RunPending;
        return c;
    }();
    return call;
}

// Caller holds the scheduler lock.
void MarkDeleting(Object* obj) {
    // Never moves a state back: a child already disposing keeps its state. Once marked, an object
    // takes no new children, as Attach refuses a parent that isn't live.
    if (obj->state == State::Live)
        obj->state = State::Deleting;
    for (Object* c : obj->children)
        MarkDeleting(c);
}

// One descendant that needs PASSIVE_LEVEL is enough, since Dispose handles the whole subtree on
// one thread. The caller holds the scheduler lock, which guards the child lists.
bool NeedsPassive(const Object* obj) {
    if (obj->PassiveDispose() || obj->passiveLevel)
        return true;
    for (const Object* c : obj->children)
        if (NeedsPassive(c))
            return true;
    return false;
}

// Compares pointers without reading `obj`, so it may be asked about an object already freed. Needs
// the scheduler lock.
bool IsChild(const Object* parent, const Object* obj) {
    return std::find(parent->children.begin(), parent->children.end(), obj) != parent->children.end();
}

void RunContextCallbacks(Object* obj, bool destroy) {
    std::vector<Context> ctx;
    {
        // The callbacks run from a copy, with TreeMu released: one that fetches or adds a context
        // takes TreeMu itself and could deadlock, or change the list under the loop.
        std::shared_lock g(TreeMu());
        ctx = obj->contexts;
    }
    for (const Context& c : ctx) {
        auto fn = destroy ? c.destroy : c.cleanup;
        if (fn == nullptr)
            continue;
        KIRQL level = model::CurrentIrql();
        fn(obj->Handle());
        CheckIrqlRestored(level, destroy ? "EvtDestroyCallback" : "EvtCleanupCallback");
    }
}

// Destroy callbacks of a passive-level object must not run at raised IRQL, so a last dereference
// at DISPATCH_LEVEL leaves them to the work item.
void DestroyWhenAllowed(Object* obj) {
    if (obj->passiveLevel && model::CurrentIrql() > PASSIVE_LEVEL)
        Defer(obj, true);
    else
        Destroy(obj);
}

// Children first, then the object's own rundown and cleanup; then its creation reference goes. A child that
// another thread tears down is waited for: when this returns, the child is destroyed or only references
// keep it, so the parent's reference from it is accounted for. A child (`from` its parent) that another
// thread destroyed since its parent's list was read is gone already.
void Dispose(Object* obj, const Object* from) {
    TakeOver(obj);
    std::vector<Object*> kids;
    {
        auto lk = model::Lock();
        // Must come before the first read of `obj`, which may be freed by now.
        if (from != nullptr && !IsChild(from, obj))
            return;
        if (obj->state == State::Disposing || obj->state == State::Disposed) {
            Object* parent = obj->parent;
            if (parent != nullptr)
                model::Wait(lk, [parent, obj] {
                    // The order matters: once unlinked, `obj` may be freed, so its fields are read
                    // only while it is still in the parent's list.
                    return !IsChild(parent, obj) || (obj->creationDropped && obj->refs > 0);
                });
            lk.unlock();
            TakeOver(obj); // the other thread's teardown of it came before
            if (parent != nullptr)
                TakeOver(parent);
            return;
        }
        obj->state = State::Disposing;
        auto& pending = PendingList(); // a deferred teardown of it is ours now
        // Only dispose entries go; a destroy entry stands for a last reference already dropped and
        // must still be served.
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [obj](const Pending& p) { return p.obj == obj && !p.destroy; }),
                      pending.end());
        // A copy, because a child that is destroyed removes itself from `obj->children` during the
        // loop.
        kids = obj->children;
    }
    for (Object* c : kids)
        Dispose(c, obj);
    // For a device with a queue that has a timer, cleanup runs timer, queue, device.
    obj->Rundown();
    RunContextCallbacks(obj, false);
    bool last;
    // Marked before the count drops: after that another thread may free `obj`.
    HandOver(obj);
    {
        auto lk = model::Lock();
        obj->state = State::Disposed;
        obj->creationDropped = true;
        // A child not yet destroyed still holds a reference. With one such child the count goes
        // from 2 to 1 here, and the child's own Destroy later takes it to 0 and destroys this
        // object.
        last = --obj->refs == 0;
        model::Notify(lk);
    }
    if (last)
        DestroyWhenAllowed(obj);
}

// The last reference went: destroy callbacks, then the object is unlinked, freed, and its reference on the
// parent dropped in the same step.
void Destroy(Object* obj) {
    TakeOver(obj);
    RunContextCallbacks(obj, true);
    obj->Release();
    ULONG tag = obj->driver != nullptr ? obj->driver->tag : kFrameworkTag;
    // The context given at creation lies inside `obj->block`; those added by
    // WdfObjectAllocateContext have their own allocation.
    for (const Context& c : obj->contexts)
        if (c.ownBlock)
            ExFreePoolWithTag(c.data, tag);
    if (obj->block != nullptr)
        ExFreePoolWithTag(obj->block, tag);
    {
        // Left until the callbacks are done, so that they can still use the handle. From here on
        // it is reported as invalid.
        std::unique_lock g(TreeMu());
        Registry().erase(obj);
    }
    Object* parent;
    bool parentLast = false;
    {
        // Unlinking and dropping the reference share one lock hold, so a thread waiting in Dispose
        // can't see the child gone while its reference still counts.
        auto lk = model::Lock();
        parent = obj->parent;
        if (parent != nullptr) {
            HandOver(parent);
            auto& v = parent->children;
            v.erase(std::remove(v.begin(), v.end(), obj), v.end());
            parentLast = --parent->refs == 0;
        }
        if (gCurrentDriver == obj)
            gCurrentDriver = nullptr;
        model::Notify(lk);
    }
    delete obj;
    // Can climb: a disposed parent that was kept by this child alone goes now, then perhaps its
    // own parent.
    if (parentLast)
        DestroyWhenAllowed(parent);
}

// Identifies a lock's holder: the model's current thread or, where the model has none, the address
// of a thread-local, which differs between living threads.
const void* Self() {
    static thread_local char token;
    return model::Current() != nullptr ? static_cast<const void*>(model::Current()) : &token;
}

} // namespace

const char* KindName(Kind k) {
    switch (k) {
    case Kind::Driver:
        return "WDFDRIVER";
    case Kind::Device:
        return "WDFDEVICE";
    case Kind::Queue:
        return "WDFQUEUE";
    case Kind::Timer:
        return "WDFTIMER";
    case Kind::WorkItem:
        return "WDFWORKITEM";
    case Kind::Dpc:
        return "WDFDPC";
    case Kind::SpinLock:
        return "WDFSPINLOCK";
    case Kind::WaitLock:
        return "WDFWAITLOCK";
    case Kind::Memory:
        return "WDFMEMORY";
    case Kind::DmaEnabler:
        return "WDFDMAENABLER";
    case Kind::CommonBuffer:
        return "WDFCOMMONBUFFER";
    case Kind::Interrupt:
        return "WDFINTERRUPT";
    case Kind::ResList:
        return "WDFCMRESLIST";
    case Kind::NetAdapter:
        return "NETADAPTER";
    case Kind::NetPacketQueue:
        return "NETPACKETQUEUE";
    case Kind::Request:
        return "WDFREQUEST";
    case Kind::IoTarget:
        return "WDFIOTARGET";
    case Kind::FileObject:
        return "WDFFILEOBJECT";
    case Kind::ChildList:
        return "WDFCHILDLIST";
    case Kind::Key:
        return "WDFKEY";
    }
    return "object";
}

// Guards the registry and the context lists. Attach takes it with the scheduler lock held, so code
// holding TreeMu must not take the scheduler lock.
model::QuietSharedMutex& TreeMu() {
    static auto* m = new model::QuietSharedMutex; // orders nothing for TSan: objects order themselves
    return *m;
}

Object::Object(Kind k, Driver* d) : kind(k), driver(d) {}
Object::~Object() = default;

Object* LookupAny(WDFOBJECT handle, const char* api) {
    if (handle == nullptr) {
        model::Violation("KMDF: null handle", api);
        return nullptr;
    }
    auto* obj = reinterpret_cast<Object*>(handle);
    {
        std::shared_lock g(TreeMu());
        // The handle is only compared until the registry confirms it, so a stale or wild value is
        // never read. The result carries no reference: the caller has to see to it that the object
        // stays alive.
        if (Registry().count(obj) != 0)
            return obj;
    }
    model::Violation("KMDF: invalid handle",
                     std::string(api) + " was given a handle that is not a live object");
    return nullptr;
}

Object* Lookup(WDFOBJECT handle, Kind kind, const char* api) {
    Object* obj = LookupAny(handle, api);
    if (obj != nullptr && obj->kind != kind) {
        model::Violation("KMDF: handle of the wrong type", std::string(api) + " takes a " + KindName(kind) +
                                                               ", was given a " + KindName(obj->kind));
        return nullptr;
    }
    return obj;
}

bool CheckIrql(KIRQL max, const char* api) {
    model::KnownThread(api);
    KIRQL now = model::CurrentIrql();
    if (now <= max)
        return true;
    const char* name = max == PASSIVE_LEVEL    ? "PASSIVE_LEVEL"
                       : max == DISPATCH_LEVEL ? "DISPATCH_LEVEL"
                                               : "DIRQL";
    model::Violation(std::string("IRQL: ") + api + " above " + name, "called at IRQL " + std::to_string(now));
    return false;
}

void CheckIrqlRestored(KIRQL expected, const char* callback) {
    KIRQL now = model::CurrentIrql();
    if (now == expected)
        return;
    model::Violation("IRQL not restored", std::string(callback) + " returned at IRQL " + std::to_string(now) +
                                              ", called at " + std::to_string(expected));
    // Put back so that one callback's wrong level doesn't cause further reports in the code that
    // runs after it.
    model::SetCurrentIrql(expected);
}

// Null attributes mean defaults and pass. The range checks start at the inherit values, so a
// zeroed structure with just its Size filled in is refused.
NTSTATUS ValidateAttributes(const WDF_OBJECT_ATTRIBUTES* attrs, const char* api) {
    if (attrs == nullptr)
        return STATUS_SUCCESS;
    (void)api;
    if (attrs->Size != sizeof(WDF_OBJECT_ATTRIBUTES))
        return STATUS_INFO_LENGTH_MISMATCH;
    if (attrs->ExecutionLevel < WdfExecutionLevelInheritFromParent ||
        attrs->ExecutionLevel > WdfExecutionLevelDispatch)
        return STATUS_INVALID_PARAMETER;
    if (attrs->SynchronizationScope < WdfSynchronizationScopeInheritFromParent ||
        attrs->SynchronizationScope > WdfSynchronizationScopeNone)
        return STATUS_INVALID_PARAMETER;
    if (attrs->ContextTypeInfo != nullptr &&
        attrs->ContextTypeInfo->Size != sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

Object* ParentFrom(const WDF_OBJECT_ATTRIBUTES* attrs, Object* fallback, const char* api) {
    if (attrs == nullptr || attrs->ParentObject == nullptr)
        return fallback;
    return LookupAny(attrs->ParentObject, api);
}

namespace {

// Contexts are matched by type pointer, so descriptions that stand for the same type are first
// mapped to one pointer: by the callback if there is one, then by `UniqueType`, else the
// description itself.
PCWDF_OBJECT_CONTEXT_TYPE_INFO UniqueType(PCWDF_OBJECT_CONTEXT_TYPE_INFO t) {
    if (t == nullptr)
        return nullptr;
    if (t->EvtDriverGetUniqueContextType != nullptr)
        return t->EvtDriverGetUniqueContextType();
    return t->UniqueType != nullptr ? t->UniqueType : t;
}

// The override can only enlarge: a size of 32 with an override of 100 gives 100, with 0 it stays
// 32. `ContextTypeInfo` must not be null.
size_t ContextSize(const WDF_OBJECT_ATTRIBUTES* attrs) {
    PCWDF_OBJECT_CONTEXT_TYPE_INFO t = UniqueType(attrs->ContextTypeInfo);
    return std::max(t->ContextSize, attrs->ContextSizeOverride);
}

} // namespace

bool InheritsPassive(const WDF_OBJECT_ATTRIBUTES* attrs, const Object* parent) {
    if (attrs != nullptr && attrs->ExecutionLevel == WdfExecutionLevelPassive)
        return true;
    if (attrs != nullptr && attrs->ExecutionLevel == WdfExecutionLevelDispatch)
        return false;
    return parent != nullptr && parent->passiveLevel;
}

WDF_SYNCHRONIZATION_SCOPE InheritsScope(const WDF_OBJECT_ATTRIBUTES* attrs, const Object* parent) {
    if (attrs != nullptr && attrs->SynchronizationScope != WdfSynchronizationScopeInheritFromParent)
        return attrs->SynchronizationScope;
    return parent != nullptr ? parent->scope : WdfSynchronizationScopeNone;
}

// Owns `obj` from the first statement: an early return deletes it, so callers give up the pointer
// and may use it again only on success.
NTSTATUS Attach(Object* obj, Object* parent, const WDF_OBJECT_ATTRIBUTES* attrs, const char* api) {
    (void)api;
    std::unique_ptr<Object> owner(obj);
    obj->passiveLevel = InheritsPassive(attrs, parent);
    obj->scope = InheritsScope(attrs, parent);

    ULONG tag = obj->driver != nullptr ? obj->driver->tag : kFrameworkTag;
    size_t ctxSize = attrs != nullptr && attrs->ContextTypeInfo != nullptr ? ContextSize(attrs) : 0;
    // Allocated even without a context, then as the header only. ExAllocatePool2 zeroes it, so a
    // context starts out as zeros.
    obj->block = ExAllocatePool2(POOL_FLAG_NON_PAGED, kObjectHeader + ctxSize, tag);
    if (obj->block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Callbacks without a type still get an entry; its null type never matches a context lookup.
    if (attrs != nullptr && (attrs->ContextTypeInfo != nullptr || attrs->EvtCleanupCallback != nullptr ||
                             attrs->EvtDestroyCallback != nullptr)) {
        Context c;
        c.type = UniqueType(attrs->ContextTypeInfo);
        c.data = c.type != nullptr ? static_cast<char*>(obj->block) + kObjectHeader : nullptr;
        c.cleanup = attrs->EvtCleanupCallback;
        c.destroy = attrs->EvtDestroyCallback;
        obj->contexts.push_back(c);
    }

    {
        auto lk = model::Lock();
        if (parent != nullptr) {
            // Checked in the same lock hold that links the child, so a deletion that marks the
            // tree either finds the child in it or keeps it out.
            if (parent->state != State::Live) {
                lk.unlock();
                // Freed by hand because ~Object doesn't do it; for attached objects Destroy does.
                ExFreePoolWithTag(obj->block, tag);
                return STATUS_DELETE_PENDING;
            }
            parent->children.push_back(obj);
            parent->refs++;
        }
        obj->parent = parent;
        HandOver(obj); // a parent's teardown on another thread disposes it
        std::unique_lock g(TreeMu());
        Registry().insert(obj);
    }
    owner.release();
    return STATUS_SUCCESS;
}

NTSTATUS AttachDefaultParent(Object* obj, const WDF_OBJECT_ATTRIBUTES* attrs, const char* api) {
    std::unique_ptr<Object> owner(obj);
    NTSTATUS st = ValidateAttributes(attrs, api);
    if (!NT_SUCCESS(st))
        return st;
    Object* parent = ParentFrom(attrs, obj->driver, api);
    if (parent == nullptr)
        return STATUS_INVALID_HANDLE;
    return Attach(owner.release(), parent, attrs, api);
}

void Delete(Object* obj) {
    bool passive;
    {
        auto lk = model::Lock();
        // A second delete of the same object, or of a child of one being deleted, does nothing.
        if (obj->state != State::Live)
            return;
        MarkDeleting(obj);
        passive = NeedsPassive(obj);
    }
    // Disposing inside a callback of the subtree would tear down an object still in use further up
    // the stack, such as a timer whose callback deletes its parent. When deferred, the teardown
    // may still be pending as Delete returns.
    if ((passive && model::CurrentIrql() > PASSIVE_LEVEL) || InCallbackWithin(obj))
        Defer(obj, false);
    else
        Dispose(obj);
}

void FlushDeferred() {
    model::DeferredCall* d = Disposer();
    auto lk = model::Lock();
    // An empty list isn't enough: RunPending removes an entry before it tears the object down, so
    // a queued or running call counts as unfinished too.
    model::Wait(
        lk, [d] { return PendingList().empty() && !d->queued && d->runningCount == 0; }, model::kForever,
        "deferred framework teardowns to finish", d);
    lk.unlock();
    model::SyncAcquire(d);
}

// Skips Delete's checks and tears down on this thread, so the caller must be at an IRQL the
// subtree allows and outside its callbacks.
void DeleteNow(Object* obj) {
    {
        auto lk = model::Lock();
        MarkDeleting(obj);
    }
    Dispose(obj);
}

void Reference(Object* obj) {
    auto lk = model::Lock();
    obj->refs++;
}

void Dereference(Object* obj) {
    {
        auto lk = model::Lock();
        // The last reference before a deletion is the creation's, which Dispose drops. A count of
        // 1 with that one not yet dropped means one dereference too many.
        if (obj->refs == 1 && !obj->creationDropped) {
            lk.unlock();
            model::Violation("KMDF: object dereferenced more often than referenced",
                             std::string(KindName(obj->kind)) + " would go before it was deleted");
            return;
        }
        HandOver(obj);
        if (--obj->refs > 0)
            return;
    }
    DestroyWhenAllowed(obj);
}

Driver* DriverForCreate(const char* api) {
    Driver* d = CurrentDriver();
    if (d == nullptr)
        model::Violation("KMDF: object created without a driver",
                         std::string(api) + " before WdfDriverCreate");
    return d;
}

Driver* CurrentDriver() {
    auto lk = model::Lock();
    return gCurrentDriver;
}

void SetCurrentDriver(Driver* d) {
    auto lk = model::Lock();
    gCurrentDriver = d;
}

size_t LiveObjects() {
    std::shared_lock g(TreeMu());
    return Registry().size();
}

// Gives lines such as "2 WDFTIMER (parent WDFDEVICE)", sorted by kind. The driver itself is left
// out; a null driver counts the objects of all drivers.
std::string ObjectsOf(const Driver* driver) {
    std::map<std::string, size_t> kinds;
    {
        std::shared_lock g(TreeMu());
        for (const Object* o : Registry())
            if ((driver == nullptr || o->driver == driver) && o != driver)
                kinds[std::string(KindName(o->kind)) + " (parent " +
                      (o->parent != nullptr ? KindName(o->parent->kind) : "none") + ")"]++;
    }
    std::string out;
    for (const auto& [kind, n] : kinds)
        out += std::to_string(n) + " " + kind + "\n";
    return out;
}

CallbackScope::CallbackScope(Object* obj) {
    tlCallbacks.push_back(obj);
}
CallbackScope::~CallbackScope() {
    tlCallbacks.pop_back();
}

bool InCallbackOf(const Object* obj) {
    return std::find(tlCallbacks.begin(), tlCallbacks.end(), obj) != tlCallbacks.end();
}

// Walks from the object of each running callback up its parents, so a timer's callback counts as
// within its device. The lock keeps the parent links steady.
bool InCallbackWithin(const Object* root) {
    auto lk = model::Lock();
    for (const Object* o : tlCallbacks)
        for (const Object* p = o; p != nullptr; p = p->parent)
            if (p == root)
                return true;
    return false;
}

// Negative is relative, positive is absolute system time. At now = 1000, -500 gives 1500; with a
// system time of 10000, 10300 gives 1300, and a time already past gives now. Comparing against
// `kForever - now` saturates where the sum would overflow.
model::Ticks DeadlineFrom(LONGLONG due) {
    model::Ticks now = model::Now();
    if (due < 0)
        return -due >= model::kForever - now ? model::kForever : now - due;
    if (due == 0)
        return now;
    LARGE_INTEGER sys;
    KeQuerySystemTime(&sys);
    LONGLONG rel = due - sys.QuadPart;
    return rel <= 0 ? now : (rel >= model::kForever - now ? model::kForever : now + rel);
}

SyncLock* SerializationLockOf(Object* parent) {
    if (parent == nullptr)
        return nullptr;
    if (parent->kind == Kind::Device || parent->kind == Kind::Queue)
        return parent->CallbackLock();
    return nullptr;
}

// ---- Locks ----

bool ModelMutex::Acquire(const char* what, model::Ticks deadline) {
    model::SchedulePoint("wait lock acquire");
    const void* me = Self();
    bool tryOnly = deadline <= model::Now();
    auto lk = model::Lock();
    // Waiting would never end, as the holder is the waiter; the recursion is reported and refused.
    if (owner_ == me) {
        lk.unlock();
        model::Violation("KMDF: lock acquired recursively",
                         std::string(what) + ": the holder acquires it again");
        return false;
    }
    // The predicate claims the lock as it tests it, under the scheduler lock, so no other thread
    // can slip in between the wake-up and the claim.
    bool got = model::Wait(
        lk,
        [this, me] {
            if (owner_ != nullptr)
                return false;
            owner_ = me;
            return true;
        },
        deadline, what, this);
    lk.unlock();
    if (got) {
        model::SyncAcquire(this);
        model::LockAcquired(this, what, tryOnly);
    }
    return got;
}

ModelMutex::~ModelMutex() {
    model::LockForgotten(this);
}

void ModelMutex::Release(const char* what) {
    model::SchedulePoint("wait lock release");
    const void* me = Self();
    auto lk = model::Lock();
    if (owner_ != me) {
        lk.unlock();
        model::Violation("KMDF: lock released by a non-holder",
                         std::string(what) + " is not held by the caller");
        return;
    }
    // Marked while the lock is still owned; after `owner_` is cleared the next holder may proceed.
    model::LockReleased(this);
    model::SyncRelease(this);
    owner_ = nullptr;
    model::Notify(lk);
}

bool ModelMutex::OwnedByCaller() const {
    const void* me = Self();
    auto lk = model::Lock();
    return owner_ == me;
}

SyncLock::SyncLock(bool passive) : passive_(passive) {
    if (!passive_)
        KeInitializeSpinLock(&spin_);
}

void SyncLock::Acquire() {
    if (passive_) {
        mutex_.Acquire("callback lock");
        return;
    }
    // Kept in a local until the lock is held: writing `oldIrql_` while still spinning would
    // overwrite the current holder's saved level.
    KIRQL old;
    KeAcquireSpinLock(&spin_, &old);
    oldIrql_ = old;
}

void SyncLock::Release() {
    if (passive_) {
        mutex_.Release("callback lock");
        return;
    }
    KeReleaseSpinLock(&spin_, oldIrql_);
}

} // namespace fx

// ---- Object functions ----

using namespace fx;

namespace {

// Parks one chosen thread at the start of a context lookup. `mu` guards the names; `armed` is
// atomic so that an unarmed lookup gets by without the mutex.
struct LookupHold {
    std::mutex mu;
    std::atomic<bool> armed{false};
    std::string thread, context;
    KEVENT reached, release;
};
LookupHold& Hold() {
    static LookupHold h;
    return h;
}

void HoldIfArmed(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) {
    LookupHold& h = Hold();
    if (!h.armed.load() || type == nullptr || type->ContextName == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(h.mu);
        const char* name = model::CurrentName();
        // `armed` is tested again under the mutex, since another thread may have been caught
        // meanwhile; one arming stops one lookup.
        if (!h.armed.load() || name == nullptr || h.thread != name || h.context != type->ContextName)
            return;
        h.armed = false;
    }
    KeSetEvent(&h.reached, 0, FALSE);
    KeWaitForSingleObject(&h.release, Executive, KernelMode, FALSE, nullptr);
}

} // namespace

namespace model::wdf {

void HoldContextLookup(const std::string& thread, const std::string& context) {
    LookupHold& h = Hold();
    std::lock_guard<std::mutex> g(h.mu);
    h.thread = thread;
    h.context = context;
    KeInitializeEvent(&h.reached, NotificationEvent, FALSE);
    KeInitializeEvent(&h.release, NotificationEvent, FALSE);
    h.armed = true;
}

bool WaitContextLookupHeld(Ticks timeout) {
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(timeout);
    return KeWaitForSingleObject(&Hold().reached, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS;
}

void ReleaseContextLookup() {
    LookupHold& h = Hold();
    // Disarmed first, so a thread that arrives later isn't stopped. The notification event stays
    // set, so one already caught but not yet waiting passes as well.
    h.armed = false;
    KeSetEvent(&h.release, 0, FALSE);
}

} // namespace model::wdf

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
    // Comes before TreeMu is taken, so the object can be torn down while the lookup is held.
    HoldIfArmed(TypeInfo);
    auto* obj = reinterpret_cast<fx::Object*>(Handle);
    PCWDF_OBJECT_CONTEXT_TYPE_INFO t = UniqueType(TypeInfo);
    {
        // One look under the lock: callbacks fetch their context on every call.
        std::shared_lock g(TreeMu());
        if (obj != nullptr && Registry().count(obj) != 0) {
            for (const fx::Context& c : obj->contexts)
                if (c.type == t && t != nullptr)
                    return c.data;
            return nullptr;
        }
    }
    LookupAny(Handle, "WdfObjectGetTypedContextWorker"); // reports the bad handle
    return nullptr;
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes,
                                  PVOID* Context) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfObjectAllocateContext"))
        return STATUS_INVALID_DEVICE_REQUEST;
    Object* obj = LookupAny(Handle, "WdfObjectAllocateContext");
    if (obj == nullptr)
        return STATUS_INVALID_HANDLE;
    NTSTATUS st = ValidateAttributes(ContextAttributes, "WdfObjectAllocateContext");
    if (!NT_SUCCESS(st))
        return st;
    if (ContextAttributes == nullptr || ContextAttributes->ContextTypeInfo == nullptr ||
        ContextAttributes->ParentObject != nullptr ||
        ContextAttributes->ExecutionLevel != WdfExecutionLevelInheritFromParent ||
        ContextAttributes->SynchronizationScope != WdfSynchronizationScopeInheritFromParent)
        return STATUS_INVALID_PARAMETER;
    {
        auto lk = model::Lock();
        if (obj->state != State::Live)
            return STATUS_DELETE_PENDING;
    }
    PCWDF_OBJECT_CONTEXT_TYPE_INFO t = UniqueType(ContextAttributes->ContextTypeInfo);
    ULONG tag = obj->driver != nullptr ? obj->driver->tag : kFrameworkTag;
    // Allocated before TreeMu is taken, and at least one byte, so an empty context has a pointer
    // of its own.
    void* data =
        ExAllocatePool2(POOL_FLAG_NON_PAGED, std::max<size_t>(ContextSize(ContextAttributes), 1), tag);
    if (data == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::unique_lock g(TreeMu());
    // A type is stored once per object: for a duplicate the new block is dropped and the existing
    // context returned. STATUS_OBJECT_NAME_EXISTS passes NT_SUCCESS, so a caller that needs to
    // know must compare.
    for (const fx::Context& c : obj->contexts)
        if (c.type == t) {
            g.unlock();
            ExFreePoolWithTag(data, tag);
            if (Context != nullptr)
                *Context = c.data;
            return STATUS_OBJECT_NAME_EXISTS;
        }
    fx::Context c;
    c.type = t;
    c.data = data;
    c.ownBlock = true;
    c.cleanup = ContextAttributes->EvtCleanupCallback;
    c.destroy = ContextAttributes->EvtDestroyCallback;
    obj->contexts.push_back(c);
    if (Context != nullptr)
        *Context = data;
    return STATUS_SUCCESS;
}

VOID WdfObjectDelete(WDFOBJECT Object) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfObjectDelete"))
        return;
    fx::Object* obj = LookupAny(Object, "WdfObjectDelete");
    if (obj == nullptr)
        return;
    // An I/O target is one such object: deleted here, it would vanish while its device still
    // points at it.
    if (obj->FrameworkOwned()) {
        model::Violation("KMDF: WdfObjectDelete of an object the framework owns",
                         std::string("a ") + KindName(obj->kind) + " is deleted by the framework");
        return;
    }
    Delete(obj);
}

VOID WdfObjectReferenceActual(WDFOBJECT Handle, PVOID, LONG, PCSTR) {
    fx::Object* obj = LookupAny(Handle, "WdfObjectReference");
    if (obj != nullptr)
        Reference(obj);
}

// May destroy the object before returning, so the handle must not be used afterwards unless
// another reference keeps it.
VOID WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID, LONG, PCSTR) {
    fx::Object* obj = LookupAny(Handle, "WdfObjectDereference");
    if (obj != nullptr)
        Dereference(obj);
}
