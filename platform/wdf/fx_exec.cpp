// Timers, work items and DPCs on the kernel model's processors: DPC workers, system workers, timer service.
#include "wdf/fx_internal.h"

namespace fx {

namespace {

// Caller holds the scheduler lock.
bool CallIdle(const model::DeferredCall& c) {
    // Both halves are needed: a call taken off the queue and now executing is no longer queued,
    // and only its running count still shows that its function has not returned.
    return !c.queued && c.runningCount == 0;
}

// What timers, work items and DPCs share: the lock automatic serialisation takes, the level the callback
// runs at, and the flag that turns new starts away once rundown began.
class Deferred : public Object {
public:
    using Object::Object;
    bool PassiveDispose() const override { return true; }
    // Null when the config did not ask for automatic serialisation or the parent has no such lock;
    // RunCallback is handed it either way.
    SyncLock* lock = nullptr;
    bool passiveCallback = false;
    // Set by Rundown and not cleared again. The start functions test it and turn the caller away.
    bool stopping = false; // under the scheduler lock
};

class Timer : public Deferred {
public:
    explicit Timer(Driver* d) : Deferred(Kind::Timer, d) {
        // A timer owns two calls: entry.call is what an expiry runs, work carries a passive
        // callback on to a system worker. Both capture this, so the object must outlive them,
        // which is what Rundown waits for.
        entry.call.fn = [this] { OnFire(); };
        work.fn = [this] { Run(); };
    }

    // Timer service DPC: re-arms a periodic timer, then runs the callback here or on a system worker.
    void OnFire() {
        if (config.Period != 0) {
            auto lk = model::Lock();
            // Stop clears periodicActive and Rundown sets stopping, so an expiry already under way
            // cannot re-arm behind them. An entry that is armed again was restarted since this
            // expiry, and its new due time must stand.
            if (periodicActive && !stopping && !entry.armed) {
                model::Ticks period = static_cast<model::Ticks>(config.Period) * model::kTicksPerMs;
                // The next tick counts from the last due time, not from now, so late expiries do
                // not add up to drift. With due 100 ms and period 10 ms, an expiry handled at 105
                // re-arms for 110; handled at 125, where 110 is already past, it re-arms for 135
                // and the missed ticks are not made up. Due may then move the result to a clock
                // tick.
                model::Ticks next = entry.due + period;
                model::Ticks now = model::Now();
                model::ArmTimerLocked(lk, &entry, Due(next > now ? next : now + period));
            }
        }
        if (passiveCallback)
            model::QueueWork(&work); // a tick that finds the last one still queued is merged into it
        else
            Run();
    }

    void Run() {
        RunCallback(this, lock, "EvtTimerFunc", [this] { config.EvtTimerFunc(As<WDFTIMER>()); });
    }

    // Both calls are looked at under one hold of the lock. OnFire queues work before it returns,
    // so entry.call is still running when work becomes queued and there is no gap in which a
    // passive timer looks idle between the two.
    bool Idle() const { return CallIdle(entry.call) && CallIdle(work); }
    void AfterIdle() const {
        // Covers the same two calls as Idle; a call added to one belongs in the other as well.
        model::SyncAcquire(&entry.call);
        model::SyncAcquire(&work);
    }

    // Without a high-resolution timer the expiry waits for the clock tick.
    model::Ticks Due(model::Ticks due) const {
        return config.UseHighResolutionTimer ? due : model::OnClockTick(due);
    }

    void Rundown() override {
        model::EnsureProcessorsStarted();
        auto lk = model::Lock();
        // The flags change and the entry is disarmed under one hold of the lock, so neither
        // WdfTimerStart nor the re-arm in OnFire can slip in between and leave the timer armed.
        stopping = true;
        periodicActive = false;
        model::DisarmTimerLocked(lk, &entry);
        model::Wait(
            lk, [this] { return Idle(); }, model::kForever, "a timer callback to return", this);
        AfterIdle();
    }

    WDF_TIMER_CONFIG config{};
    model::TimerEntry entry;
    model::DeferredCall work;
    bool periodicActive = false; // under the scheduler lock
};

class WorkItem : public Deferred {
public:
    explicit WorkItem(Driver* d) : Deferred(Kind::WorkItem, d) {
        call.fn = [this] {
            RunCallback(this, lock, "EvtWorkItemFunc", [this] { config.EvtWorkItemFunc(As<WDFWORKITEM>()); });
        };
    }

    void Rundown() override {
        auto lk = model::Lock();
        // A run already queued is not taken back here; the wait below lasts until it has been
        // executed.
        stopping = true;
        model::Wait(
            lk, [this] { return CallIdle(call); }, model::kForever, "a work item to finish", this);
        model::SyncAcquire(&call);
    }

    WDF_WORKITEM_CONFIG config{};
    model::DeferredCall call;
};

class Dpc : public Deferred {
public:
    explicit Dpc(Driver* d) : Deferred(Kind::Dpc, d) {
        call.fn = [this] {
            RunCallback(this, lock, "EvtDpcFunc", [this] { config.EvtDpcFunc(As<WDFDPC>()); });
        };
    }
    bool PassiveDispose() const override { return true; }

    void Rundown() override {
        // A DPC still in the queue is dropped rather than run. One enqueued between this and the
        // flag below is covered by the wait, and after the flag WdfDpcEnqueue refuses.
        model::CancelDpc(&call);
        auto lk = model::Lock();
        stopping = true;
        model::Wait(
            lk, [this] { return CallIdle(call); }, model::kForever, "a DPC to finish", this);
        model::SyncAcquire(&call);
    }

    WDF_DPC_CONFIG config{};
    model::DeferredCall call;
};

// Creates a timer, work item or DPC under the attributes' parent (there must be one). `passive` says from the
// parent whether the callback runs at PASSIVE_LEVEL; automatic serialisation takes the parent's lock, which
// must belong to that level.
template <class T, class Config, class H>
NTSTATUS CreateDeferred(const Config* config, const void* callback, PWDF_OBJECT_ATTRIBUTES attrs, H* out,
                        bool (*passive)(const WDF_OBJECT_ATTRIBUTES*, const Object*), const char* api) {
    if (!CheckIrql(DISPATCH_LEVEL, api))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (config == nullptr || out == nullptr || callback == nullptr || attrs == nullptr ||
        attrs->ParentObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (config->Size != sizeof(Config))
        return STATUS_INFO_LENGTH_MISMATCH;
    NTSTATUS st = ValidateAttributes(attrs, api);
    if (!NT_SUCCESS(st))
        return st;
    Object* parent = LookupAny(attrs->ParentObject, api);
    if (parent == nullptr)
        return STATUS_INVALID_HANDLE;
    bool passiveCallback = passive(attrs, parent);
    SyncLock* lock = config->AutomaticSerialization ? SerializationLockOf(parent) : nullptr;
    // A work item, which is passive, cannot take a lock of the dispatch level, nor a DPC a passive
    // one; the mismatch fails the create instead of showing up in the first callback. Without a
    // lock there is nothing to match.
    if (lock != nullptr && lock->Passive() != passiveCallback)
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* obj = new T(parent->driver);
    // The config is copied, so the caller's structure may go out of scope once the create returns.
    obj->config = *config;
    obj->lock = lock;
    obj->passiveCallback = passiveCallback;
    st = Attach(obj, parent, attrs, api);
    // The handle is written on success alone; on failure the caller's variable keeps its old
    // value.
    if (NT_SUCCESS(st))
        *out = obj->template As<H>();
    return st;
}

bool AlwaysPassive(const WDF_OBJECT_ATTRIBUTES*, const Object*) {
    return true;
}
bool NeverPassive(const WDF_OBJECT_ATTRIBUTES*, const Object*) {
    return false;
}

// Waits for an object's callbacks to finish, from outside them and at PASSIVE_LEVEL only.
bool MayWaitFor(Object* obj, const char* api) {
    if (!CheckIrql(PASSIVE_LEVEL, api))
        return false;
    // The callback would count as running until it returned, and it could not return before the
    // wait ended. A timer callback that calls WdfTimerStop with Wait is such a case.
    if (InCallbackOf(obj)) {
        model::Violation(std::string("KMDF: ") + api + " in the object's own callback",
                         "it would wait for itself to return");
        return false;
    }
    return true;
}

WDFOBJECT ParentHandle(Object* obj) {
    // Null comes back both for a handle that failed its lookup and for an object without a parent.
    return obj != nullptr && obj->parent != nullptr ? obj->parent->Handle() : nullptr;
}

} // namespace

} // namespace fx

using namespace fx;

// ---- Timers ----

NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER* Timer) {
    // The callback is read from Config only if there is one; a null Config goes on as it is and
    // CreateDeferred refuses it.
    return CreateDeferred<fx::Timer>(
        Config, Config != nullptr ? reinterpret_cast<const void*>(Config->EvtTimerFunc) : nullptr, Attributes,
        Timer, InheritsPassive, "WdfTimerCreate");
}

BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfTimerStart"))
        return FALSE;
    auto* t = LookupAs<fx::Timer>(Timer, Kind::Timer, "WdfTimerStart");
    if (t == nullptr)
        return FALSE;
    model::Ticks due = t->Due(DeadlineFrom(DueTime));
    model::EnsureProcessorsStarted();
    auto lk = model::Lock();
    if (t->stopping)
        return FALSE;
    // Start switches the periodic re-arm back on after an earlier stop; with Period 0 it stays off
    // and the timer expires once.
    t->periodicActive = t->config.Period != 0;
    return model::ArmTimerLocked(lk, &t->entry, due) ? TRUE : FALSE;
}

BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfTimerStop"))
        return FALSE;
    auto* t = LookupAs<fx::Timer>(Timer, Kind::Timer, "WdfTimerStop");
    if (t == nullptr)
        return FALSE;
    // A refused wait does not refuse the stop: the timer is still disarmed below, and the function
    // returns without waiting.
    bool wait = Wait && MayWaitFor(t, "WdfTimerStop with Wait");
    model::EnsureProcessorsStarted();
    auto lk = model::Lock();
    // Cleared before the wait, or a periodic timer could re-arm itself from the very callback
    // being waited for.
    t->periodicActive = false;
    bool was = model::DisarmTimerLocked(lk, &t->entry);
    if (wait) {
        model::Wait(
            lk, [t] { return t->Idle(); }, model::kForever, "a timer callback to return", t);
        t->AfterIdle();
    }
    // The answer was taken before the wait, so it tells whether the timer was armed at the time of
    // the call, not whether a callback ran since.
    return was ? TRUE : FALSE;
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer) {
    return ParentHandle(Lookup(Timer, Kind::Timer, "WdfTimerGetParentObject"));
}

// ---- Work items ----

NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                           WDFWORKITEM* WorkItem) {
    return CreateDeferred<fx::WorkItem>(
        Config, Config != nullptr ? reinterpret_cast<const void*>(Config->EvtWorkItemFunc) : nullptr,
        Attributes, WorkItem, AlwaysPassive, "WdfWorkItemCreate");
}

VOID WdfWorkItemEnqueue(WDFWORKITEM WorkItem) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfWorkItemEnqueue"))
        return;
    auto* w = LookupAs<fx::WorkItem>(WorkItem, Kind::WorkItem, "WdfWorkItemEnqueue");
    if (w == nullptr)
        return;
    {
        auto lk = model::Lock();
        if (w->stopping)
            return;
    }
    model::QueueWork(&w->call); // already queued (not yet started): nothing changes
}

VOID WdfWorkItemFlush(WDFWORKITEM WorkItem) {
    auto* w = LookupAs<fx::WorkItem>(WorkItem, Kind::WorkItem, "WdfWorkItemFlush");
    if (w == nullptr || !MayWaitFor(w, "WdfWorkItemFlush"))
        return;
    auto lk = model::Lock();
    // The condition looks at the work item's state, not at one particular run, so a run queued
    // while the flush waits is waited for too.
    model::Wait(
        lk, [w] { return CallIdle(w->call); }, model::kForever, "a work item to finish", w);
    model::SyncAcquire(&w->call);
}

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem) {
    return ParentHandle(Lookup(WorkItem, Kind::WorkItem, "WdfWorkItemGetParentObject"));
}

// ---- DPCs ----

NTSTATUS WdfDpcCreate(PWDF_DPC_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFDPC* Dpc) {
    // Tested ahead of CreateDeferred because NeverPassive does not look at the attributes, so a
    // request for passive level would otherwise go unnoticed.
    if (Attributes != nullptr && Attributes->ExecutionLevel == WdfExecutionLevelPassive)
        return STATUS_INVALID_PARAMETER; // a DPC runs at DISPATCH_LEVEL
    return CreateDeferred<fx::Dpc>(
        Config, Config != nullptr ? reinterpret_cast<const void*>(Config->EvtDpcFunc) : nullptr, Attributes,
        Dpc, NeverPassive, "WdfDpcCreate");
}

BOOLEAN WdfDpcEnqueue(WDFDPC Dpc) {
    auto* d = LookupAs<fx::Dpc>(Dpc, Kind::Dpc, "WdfDpcEnqueue");
    if (d == nullptr)
        return FALSE;
    model::EnsureProcessorsStarted();
    auto lk = model::Lock();
    if (d->stopping)
        return FALSE;
    return model::QueueDpcLocked(lk, &d->call) ? TRUE : FALSE;
}

BOOLEAN WdfDpcCancel(WDFDPC Dpc, BOOLEAN Wait) {
    auto* d = LookupAs<fx::Dpc>(Dpc, Kind::Dpc, "WdfDpcCancel");
    if (d == nullptr)
        return FALSE;
    bool wait = Wait && MayWaitFor(d, "WdfDpcCancel with Wait");
    bool removed = model::CancelDpc(&d->call);
    // Cancelling takes back a DPC that has not started; one already running is beyond it, and the
    // wait is for that one.
    if (wait) {
        auto lk = model::Lock();
        model::Wait(
            lk, [d] { return CallIdle(d->call); }, model::kForever, "a DPC to finish", d);
        model::SyncAcquire(&d->call);
    }
    return removed ? TRUE : FALSE;
}

WDFOBJECT WdfDpcGetParentObject(WDFDPC Dpc) {
    return ParentHandle(Lookup(Dpc, Kind::Dpc, "WdfDpcGetParentObject"));
}
