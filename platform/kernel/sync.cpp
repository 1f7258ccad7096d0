// IRQL, spin locks, lock order, dispatcher objects and waits, DPCs, timers and time.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/kernel_internal.h"
#include "kernel/processors.h"
#include "ntddk.h"

namespace model {

namespace {

// The result is used only in violation texts. Every value but 0, 1 and 2 reads as DIRQL, so the
// interrupt model's level 5 does too.
const char* LevelName(uint8_t irql) {
    switch (irql) {
    case kPassiveLevel:
        return "PASSIVE_LEVEL";
    case kApcLevel:
        return "APC_LEVEL";
    case kDispatchLevel:
        return "DISPATCH_LEVEL";
    default:
        return "DIRQL";
    }
}

// Counts the spin locks taken through KeAcquireSpinLock and KeAcquireSpinLockAtDpcLevel. The
// interlocked list routines leave it alone because they take and release within one call.
// KeLowerIrql and CheckIrqlRestored read it, so each successful AcquireRaw by those two routines
// needs a matching decrement on the same thread.
thread_local int tlSpinLocksHeld = 0;
// The holder's identity in a KSPIN_LOCK: its thread record (8-aligned; a per-thread address for a thread the
// platform does not know); bit 0 says someone may wait.
thread_local uint64_t tlLockIdentity = 0;
constexpr ULONG_PTR kLockWaiters = 1;

ULONG_PTR Me() {
    ThreadRec* me = Current();
    return me != nullptr ? reinterpret_cast<ULONG_PTR>(me) : reinterpret_cast<ULONG_PTR>(&tlLockIdentity);
}

} // namespace

// Compares the state on return from a callback with the state on entry. After each report it puts
// the IRQL or the count back to what was expected, so one faulty callback does not make the later
// checks on this thread fail as well.
void CheckIrqlRestored(uint8_t expected, const char* what) {
    uint8_t now = CurrentIrql();
    if (now != expected) {
        Violation("IRQL not restored", std::string(what) + " returned at IRQL " + std::to_string(now) +
                                           ", entered at " + std::to_string(expected));
        SetCurrentIrql(expected);
    }
    if (tlSpinLocksHeld != 0) {
        Violation("spin lock held on return", std::string(what) + " returned holding " +
                                                  std::to_string(tlSpinLocksHeld) + " spin lock(s)");
        tlSpinLocksHeld = 0;
    }
}

// Reports and leaves the reaction to the caller: KeDelayExecutionThread gives up on false, while
// KeSetEvent and KeSetTimerEx carry on so that the run continues past the report.
bool IrqlAtMost(uint8_t max, const char* fn) {
    KnownThread(fn);
    uint8_t now = CurrentIrql();
    if (now <= max)
        return true;
    Violation(std::string("IRQL: ") + fn + " above " + LevelName(max),
              "called at IRQL " + std::to_string(now));
    return false;
}

// Turns an NT time-out into an absolute deadline on the model clock: 0 is now, a negative value is
// relative, a positive one is a system time. For example, with now at 1,000,000 and t = -100,000
// (10 ms), the due time 1,100,000 is rounded up by OnClockTick to 1,250,000, the eighth clock
// tick.
Ticks DeadlineFrom(int64_t t) {
    Ticks now = Now();
    if (t == 0)
        return now;
    if (t < 0) {
        // INT64_MIN is tested first because negating it would overflow. The second test catches a
        // relative time whose sum with now would reach or pass kForever.
        if (t == INT64_MIN || -t >= kForever - now)
            return kForever;
        return OnClockTick(now - t);
    }
    // An absolute time counts from the system time base, so the base comes off first. A moment
    // already past becomes now, never a deadline behind the clock.
    Ticks due = t - kSystemTimeBase;
    return due < now ? now : OnClockTick(due);
}

Ticks OnClockTick(Ticks due) {
    // kForever must stay exact because callers compare against it, and an exact multiple of the
    // interval is already a tick and must not move to the next one.
    if (due == kForever || due % kClockInterval == 0 || due <= Now())
        return due;
    Ticks tick = (due / kClockInterval + 1) * kClockInterval;
    return tick < due ? kForever : tick;
}

// ---- Lock order -------------------------------------------------------------------------------------------

namespace {

// One lock in the order graph. An entry in `after` is an edge from this lock to one taken while it
// was held; its text describes the first time that was seen and is quoted if the reverse order
// turns up.
struct LockNode {
    const char* kind = "lock";
    std::unordered_map<const void*, std::string> after; // taken while this one was held: where first seen
};

// The order seen so far across all threads, guarded by `mu`. `reported` is not cleared by
// LockForgotten, so a given pair of addresses is reported at most once even after its edges are
// gone.
struct LockGraph {
    QuietMutex mu;
    std::unordered_map<const void*, LockNode> nodes;
    std::unordered_set<uint64_t> reported;
};

// Allocated once and never deleted, so it stays usable by threads or static destructors that still
// release locks while the process exits.
LockGraph& G() {
    static LockGraph* g = new LockGraph;
    return *g;
}

// The locks this thread holds, in the order taken. LockAcquired draws an edge from each of them to
// the new lock.
thread_local std::vector<const void*> tlHeld;

// A path from `from` to `to` along "taken while holding" edges; fills `via` with the first hop's record.
bool Reaches(LockGraph& g, const void* from, const void* to, std::string* via) {
    // A depth-first search with its own stack; the caller holds the graph's mutex. `seen` keeps a
    // cycle already in the graph from making the search run forever.
    std::vector<const void*> stack{from};
    std::unordered_set<const void*> seen{from};
    bool first = true;
    while (!stack.empty()) {
        const void* at = stack.back();
        stack.pop_back();
        auto it = g.nodes.find(at);
        if (it == g.nodes.end())
            continue;
        for (auto& [next, where] : it->second.after) {
            if (next == to) {
                *via = where;
                // The text stored is that of the edge that arrives at `to`. When the reverse order
                // is a direct one, this is the single edge between the two locks.
                return true;
            }
            if (seen.insert(next).second)
                stack.push_back(next);
        }
        (void)first;
        first = false;
    }
    return false;
}

std::string Describe(const void* lock, const char* kind) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s %p", kind, lock);
    return buf;
}

} // namespace

// Records that the thread now holds the lock and checks the order against what any thread did
// before. Example: one thread takes A then B, which stores the edge A to B. Another holds B and
// takes A; the search from A reaches B, so the pair is reported although neither run deadlocked. A
// thread without a thread record is not tracked.
void LockAcquired(const void* lock, const char* kind, bool tryOnly) {
    if (Current() == nullptr)
        return;
    // With nothing else held there is no order to learn, so the search is skipped and only the
    // kind is noted for later texts.
    if (tlHeld.empty()) {
        tlHeld.push_back(lock);
        if (!tryOnly) {
            LockGraph& g = G();
            std::lock_guard<QuietMutex> guard(g.mu);
            g.nodes[lock].kind = kind;
        }
        return;
    }
    std::string report;
    {
        LockGraph& g = G();
        std::lock_guard<QuietMutex> guard(g.mu);
        LockNode& node = g.nodes[lock];
        node.kind = kind;
        // A try cannot block, so it adds no edge towards this lock. The lock still goes into
        // tlHeld, because blocking on another lock while holding it does matter.
        if (!tryOnly)
            for (const void* held : tlHeld) {
                if (held == lock)
                    continue;
                LockNode& h = g.nodes[held];
                // A known edge was checked when it was first added, so repeated nesting in the
                // same order costs one lookup per held lock and no search.
                if (h.after.count(lock) != 0)
                    continue;
                std::string where = Describe(lock, kind) + " taken while holding " + Describe(held, h.kind) +
                                    " on " + CurrentName();
                std::string via;
                // One address is multiplied so that the two orders of a pair give different keys.
                auto key = reinterpret_cast<uint64_t>(held) * 31 + reinterpret_cast<uint64_t>(lock);
                if (Reaches(g, lock, held, &via) && g.reported.insert(key).second && report.empty())
                    report = where + "; but elsewhere the order was the reverse: " + via;
                h.after.emplace(lock, std::move(where));
            }
    }
    // The violation is raised only after the graph's mutex is released and the held list is up to
    // date, so the reporting code runs with neither half changed.
    tlHeld.push_back(lock);
    if (!report.empty())
        Violation("lock order: two locks taken in both orders can deadlock", report);
}

void LockReleased(const void* lock) {
    // Searches from the newest entry, as locks are mostly released in reverse order, but any order
    // works. A lock that is not in the list, such as one taken by an untracked thread, is ignored.
    for (size_t i = tlHeld.size(); i-- > 0;)
        if (tlHeld[i] == lock) {
            tlHeld.erase(tlHeld.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

// Drops a lock's history when its memory is initialized anew. Without this, a new lock at a reused
// address would inherit the old one's order and cause false reports.
void LockForgotten(const void* lock) {
    LockGraph& g = G();
    std::lock_guard<QuietMutex> guard(g.mu);
    // LockAcquired creates a node for a lock before it stores an edge to it, so without a node
    // there are no incoming edges to look for.
    if (g.nodes.erase(lock) == 0)
        return;
    for (auto& [addr, node] : g.nodes)
        node.after.erase(lock);
}

// ---- Spin locks -------------------------------------------------------------------------------------------

namespace {

std::atomic_ref<ULONG_PTR> Word(PKSPIN_LOCK lock) {
    return std::atomic_ref<ULONG_PTR>(*lock);
}

// False when the caller already holds it (reported; nothing changes).
bool AcquireRaw(PKSPIN_LOCK lock, const char* kind = "spin lock") {
    SchedulePoint("spin lock acquire");
    ULONG_PTR me = Me();
    auto w = Word(lock);
    ULONG_PTR cur = 0;
    // On failure the exchange leaves the word it found in `cur`; the recursion and preemption
    // checks below work on that snapshot.
    if (w.compare_exchange_strong(cur, me)) {
        LockAcquired(lock, kind);
        return true;
    }
    if ((cur & ~kLockWaiters) == me) {
        Violation("spin lock acquired recursively", "the holder acquires it again: a deadlock on hardware");
        return false;
    }
    // Contended: block like every other platform wait instead of burning a core. The waiters bit makes the
    // holder's release notify; it stays set after a contended take (a spare notify is harmless).
    auto lk = Lock();
    // The scheduler lock is dropped around the report and taken again before the wait.
    if (PreemptedByCallerLocked(reinterpret_cast<const ThreadRec*>(cur & ~kLockWaiters))) {
        lk.unlock();
        Violation("deadlock: an interrupt spins on a spin lock held by the code it preempted",
                  std::string("the holder, ") +
                      NameOf(reinterpret_cast<const ThreadRec*>(cur & ~kLockWaiters)) +
                      ", cannot run on its processor until the interrupt returns");
        lk.lock();
        Notify(lk); // the holder is let go so that the run can end
    }
    // The condition captures `me` instead of calling Me(), since it may run on the releasing
    // thread, where Me() would name the wrong owner.
    Wait(
        lk, WaitKeys{{lock}, 1},
        [w, me]() mutable {
            ULONG_PTR c = w.load();
            for (;;) {
                // Example with made-up addresses: holder 0x1000 leaves the word at 0x1000, and a
                // waiter turns it into 0x1001. If the release comes first, the exchange fails,
                // reloads `c` as 0 and the loop takes the lock. If the bit comes first, the
                // release sees it and notifies. Either way no wake-up is lost.
                if ((c & ~kLockWaiters) == 0) {
                    if (w.compare_exchange_weak(c, me | kLockWaiters))
                        return true;
                } else if ((c & kLockWaiters) != 0 || w.compare_exchange_weak(c, c | kLockWaiters)) {
                    return false;
                }
            }
        },
        kForever, kind, lock);
    lk.unlock();
    SyncAcquire(lock); // the take may have run on the releasing thread
    LockAcquired(lock, kind);
    return true;
}

bool ReleaseRaw(PKSPIN_LOCK lock) {
    auto w = Word(lock);
    // Returns false without touching the word, so the callers do not lower their count for a lock
    // this thread never held.
    if ((w.load() & ~kLockWaiters) != Me()) {
        Violation("spin lock released by a non-holder", "the lock is not held by the releasing thread");
        return false;
    }
    // The bookkeeping comes before the word is cleared, because from then on another thread can
    // own the lock and must find this thread's release already recorded.
    LockReleased(lock);
    SyncRelease(lock);
    // The exchange clears owner and waiters bit in one step. Only a release that finds the bit
    // pays for the scheduler lock and the notify.
    if ((w.exchange(0) & kLockWaiters) != 0) {
        auto lk = Lock();
        Notify(lk, lock);
    }
    SchedulePoint("spin lock release");
    return true;
}

} // namespace

} // namespace model

using namespace model;

namespace {

// Going below DISPATCH_LEVEL with a spin lock held lets the holder be preempted, or a DPC on its processor
// spin on the lock forever.
void CheckLowering(KIRQL to, int stillHeld, const char* fn) {
    if (to < DISPATCH_LEVEL && stillHeld > 0)
        Violation("IRQL: lowered below DISPATCH_LEVEL holding a spin lock",
                  std::string(fn) + " to IRQL " + std::to_string(to) + " with " + std::to_string(stillHeld) +
                      " spin lock(s) held");
}

} // namespace

KIRQL KeGetCurrentIrql() {
    KnownThread("KeGetCurrentIrql");
    return CurrentIrql();
}

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    KIRQL cur = CurrentIrql();
    *OldIrql = cur;
    // The old level has been stored by now, so a caller whose raise was refused can still lower to
    // it later and ends up where it was.
    if (NewIrql < cur) {
        Violation("IRQL: raise to a lower level",
                  "KeRaiseIrql to " + std::to_string(NewIrql) + " at IRQL " + std::to_string(cur));
        return;
    }
    SetCurrentIrql(NewIrql);
}

VOID KeLowerIrql(KIRQL NewIrql) {
    KIRQL cur = CurrentIrql();
    if (NewIrql > cur) {
        Violation("IRQL: lower to a higher level",
                  "KeLowerIrql to " + std::to_string(NewIrql) + " at IRQL " + std::to_string(cur));
        return;
    }
    CheckLowering(NewIrql, tlSpinLocksHeld, "KeLowerIrql");
    SetCurrentIrql(NewIrql);
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    Word(SpinLock).store(0);
    // The storage may have held another lock before, whose order must not apply to this one.
    LockForgotten(SpinLock);
}

// An ordinary spin lock is for DISPATCH_LEVEL: taken above it (in an ISR) it deadlocks against a holder on
// the same processor.
VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    KIRQL cur = CurrentIrql();
    *OldIrql = cur;
    IrqlAtMost(kDispatchLevel, "KeAcquireSpinLock");
    // Only ever raises: a caller already at level 5 is reported above but stays at 5, since
    // dropping to DISPATCH_LEVEL here would let its own interrupt level go.
    if (cur < DISPATCH_LEVEL)
        SetCurrentIrql(DISPATCH_LEVEL);
    // A recursive acquire returns false and is not counted, as the thread still holds the lock
    // just once.
    if (AcquireRaw(SpinLock))
        tlSpinLocksHeld++;
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    KIRQL old;
    KeAcquireSpinLock(SpinLock, &old);
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    // The count must fall before KeLowerIrql, or its check would count the lock just released.
    // With two locks held, releasing one to PASSIVE_LEVEL leaves a count of 1 and is reported.
    if (ReleaseRaw(SpinLock))
        tlSpinLocksHeld--;
    KeLowerIrql(NewIrql);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (CurrentIrql() < DISPATCH_LEVEL)
        Violation("IRQL: KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL",
                  "called at IRQL " + std::to_string(CurrentIrql()));
    if (AcquireRaw(SpinLock))
        tlSpinLocksHeld++;
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    if (ReleaseRaw(SpinLock))
        tlSpinLocksHeld--;
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) {
    return (Word(SpinLock).load() & ~kLockWaiters) == 0;
}

namespace {

// The executive list routines may be used up to DIRQL: they raise to at least DISPATCH_LEVEL for the lock.
template <typename Op> PLIST_ENTRY UnderListLock(PKSPIN_LOCK lock, Op op) {
    KIRQL old = CurrentIrql();
    if (old < DISPATCH_LEVEL)
        SetCurrentIrql(DISPATCH_LEVEL);
    AcquireRaw(lock);
    PLIST_ENTRY r = op();
    ReleaseRaw(lock);
    SetCurrentIrql(old);
    return r;
}

} // namespace

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    return UnderListLock(Lock, [&]() -> PLIST_ENTRY {
        // Read before the insert, since afterwards Flink is the new entry. Null tells the caller
        // that the list was empty.
        PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
        InsertHeadList(ListHead, ListEntry);
        return first;
    });
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    return UnderListLock(Lock, [&]() -> PLIST_ENTRY {
        PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
        InsertTailList(ListHead, ListEntry);
        return last;
    });
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    return UnderListLock(Lock, [&]() -> PLIST_ENTRY {
        if (IsListEmpty(ListHead))
            return nullptr;
        return RemoveHeadList(ListHead);
    });
}

// ---- Dispatcher objects --------------------------------------------------------------------------------

namespace {

bool KnownType(uint8_t t) {
    return t == kObjEventNotification || t == kObjEventSynchronization || t == kObjThread ||
           t == kObjTimerNotification || t == kObjTimerSynchronization;
}

// Satisfies a wait on a signalled object (synchronization objects reset themselves).
bool TakeIfSignalled(DISPATCHER_HEADER* h) {
    // Runs under the scheduler lock, so testing and resetting are one step and a synchronization
    // object satisfies a single wait. Notification objects and threads stay signalled for every
    // later wait.
    if (h->SignalState <= 0)
        return false;
    if (h->Type == kObjEventSynchronization || h->Type == kObjTimerSynchronization)
        h->SignalState = 0;
    return true;
}

// Shared body of both wait routines. It turns the time-out into a deadline, checks the objects
// under the scheduler lock, then hands Wait a condition that tests and takes the objects in one
// go.
NTSTATUS WaitObjects(ULONG count, PVOID* objects, WAIT_TYPE type, PLARGE_INTEGER timeout, const char* fn) {
    SchedulePoint("wait");
    Ticks deadline = timeout == nullptr ? kForever : DeadlineFrom(timeout->QuadPart);
    // A zero time-out only looks at the objects and cannot block, so it is allowed at
    // DISPATCH_LEVEL. A null time-out waits forever and is not a poll.
    bool poll = timeout != nullptr && timeout->QuadPart == 0;
    if (!poll && CurrentIrql() >= DISPATCH_LEVEL) {
        Violation("IRQL: wait at DISPATCH_LEVEL",
                  std::string(fn) + " with a time-out at IRQL " + std::to_string(CurrentIrql()));
        deadline = Now(); // go on as a poll so that the run can report and continue
    }
    auto** h = reinterpret_cast<DISPATCHER_HEADER**>(objects);
    auto lk = Lock();
    for (ULONG i = 0; i < count; i++)
        if (h[i] == nullptr || !KnownType(h[i]->Type)) {
            lk.unlock();
            Violation("wait on an object that is not a dispatcher object",
                      std::string(fn) + " object " + std::to_string(i));
            return STATUS_INVALID_PARAMETER;
        }
    ULONG index = 0;
    // Scans from index 0, so when several objects are signalled the lowest index wins and only
    // that one is reset.
    auto tryAny = [&] {
        for (ULONG i = 0; i < count; i++)
            if (TakeIfSignalled(h[i])) {
                index = i;
                return true;
            }
        return false;
    };
    // Two passes, so that nothing is taken until all are signalled. With one pass, a signalled
    // synchronization event would be reset while the wait still blocks on the next object, and
    // other waiters would lose it.
    auto tryAll = [&] {
        for (ULONG i = 0; i < count; i++)
            if (h[i]->SignalState <= 0)
                return false;
        for (ULONG i = 0; i < count; i++)
            TakeIfSignalled(h[i]);
        return true;
    };
    const char* what = count == 1 ? "a dispatcher object" : "dispatcher objects";
    // Only a signal of one of its objects can satisfy the wait (more objects than keys: any Notify).
    WaitKeys keys;
    if (count <= kMaxWaitKeys)
        for (ULONG i = 0; i < count; i++)
            keys.key[keys.count++] = h[i];
    bool ok = type == WaitAll ? Wait(lk, keys, tryAll, deadline, what, h[0])
                              : Wait(lk, keys, tryAny, deadline, what, h[0]);
    if (!ok)
        return STATUS_TIMEOUT;
    // Done here, on the waiting thread, because the condition may have run on the thread that
    // signalled. For WaitAny only the object that satisfied the wait counts.
    if (type == WaitAll)
        for (ULONG i = 0; i < count; i++)
            SyncAcquire(h[i]);
    else
        SyncAcquire(h[index]);
    // For WaitAny the status carries the position: the third object gives STATUS_WAIT_0 + 2.
    return type == WaitAll ? STATUS_SUCCESS : STATUS_WAIT_0 + static_cast<NTSTATUS>(index);
}

} // namespace

namespace model {
// The release is recorded before the state changes, so a thread that sees the signal also sees
// what was done before it. The state is set, not incremented: two signals before a wait satisfy
// one wait on a synchronization object, not two.
void SignalObjectLocked(model::SchedLock& lk, DISPATCHER_HEADER* header) {
    SyncRelease(header);
    header->SignalState = 1;
    Notify(lk, header);
}
} // namespace model

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    NoteKernelObject(Event, KernelObjectKind::Event);
    auto lk = Lock();
    Event->Header.Type = Type == SynchronizationEvent ? kObjEventSynchronization : kObjEventNotification;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
    IrqlAtMost(kDispatchLevel, "KeSetEvent");
    SchedulePoint("event");
    auto lk = Lock();
    LONG prev = Event->Header.SignalState;
    SignalObjectLocked(lk, &Event->Header);
    return prev;
}

LONG KeResetEvent(PRKEVENT Event) {
    IrqlAtMost(kDispatchLevel, "KeResetEvent");
    SchedulePoint("event");
    auto lk = Lock();
    LONG prev = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return prev;
}

VOID KeClearEvent(PRKEVENT Event) {
    IrqlAtMost(kDispatchLevel, "KeClearEvent");
    SchedulePoint("event");
    auto lk = Lock();
    Event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PRKEVENT Event) {
    LONG state;
    {
        auto lk = Lock();
        state = Event->Header.SignalState;
    }
    // Seeing the event signalled orders this thread after the one that set it, just as a satisfied
    // wait does. An unsignalled state proves nothing, so it records nothing.
    if (state > 0)
        SyncAcquire(&Event->Header);
    return state;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout) {
    return WaitObjects(1, &Object, WaitAny, Timeout, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
        Violation("wait: bad object count", "KeWaitForMultipleObjects with " + std::to_string(Count));
        return STATUS_INVALID_PARAMETER;
    }
    // A real thread has room for only three built-in wait blocks, so the call needs an array
    // beyond that. Here the array is only checked; WaitObjects does not use it.
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr) {
        Violation("wait: more than 3 objects without a wait-block array",
                  "KeWaitForMultipleObjects with " + std::to_string(Count) + " objects");
        return STATUS_INVALID_PARAMETER;
    }
    if (WaitType != WaitAny && WaitType != WaitAll) {
        Violation("wait: bad wait type", "KeWaitForMultipleObjects");
        return STATUS_INVALID_PARAMETER;
    }
    return WaitObjects(Count, Object, WaitType, Timeout, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
    if (!IrqlAtMost(kApcLevel, "KeDelayExecutionThread"))
        return STATUS_SUCCESS;
    if (Interval == nullptr) {
        Violation("KeDelayExecutionThread without an interval", "null interval");
        return STATUS_INVALID_PARAMETER;
    }
    // A zero interval only gives way to others; there is no deadline to sleep towards.
    if (Interval->QuadPart == 0) {
        SpinPause();
        return STATUS_SUCCESS;
    }
    // The deadline falls on a clock tick, so a 1 ms delay begun at time 0 has its due time 10,000
    // moved to 156,250 and lasts 15.625 ms.
    Ticks deadline = DeadlineFrom(Interval->QuadPart);
    // kForever must be passed on as it is; subtracting the current time would make it a finite
    // sleep.
    if (deadline == kForever)
        SleepFor(kForever);
    else
        SleepFor(deadline - Now());
    return STATUS_SUCCESS;
}

// A stall busy-waits in the real kernel; here the caller's time passes on the clock (it keeps its processor).
VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
    KnownThread("KeStallExecutionProcessor");
    // Ten ticks make a microsecond, so a stall of 50 sleeps for 500 ticks. Unlike a delay it is
    // not rounded to a clock tick.
    SleepFor(static_cast<Ticks>(MicroSeconds) * 10);
    if (CurrentIrql() >= DISPATCH_LEVEL)
        CheckWatchdog();
}

// ---- DPCs ------------------------------------------------------------------------------------------------

namespace {

constexpr USHORT kTargetBase = 0x100; // KDPC::Number: 0 = the inserting processor, else 0x100 + processor

// The model's record lives inside the KDPC itself, built there by KeInitializeDpc, so a KDPC must
// be initialized before any other use and must not be moved.
DeferredCall* DpcCall(PKDPC dpc) {
    return reinterpret_cast<DeferredCall*>(dpc->DpcData);
}
// Stops the build if a standard library's std::function makes the record outgrow the space in the
// KDPC.
static_assert(sizeof(DeferredCall) <= sizeof(KDPC::DpcData) && alignof(DeferredCall) <= 16);

int DpcTarget(PKDPC dpc) {
    // 0x102 means processor 2, while 0 gives -1, the inserting processor. The base keeps an
    // explicit processor 0 apart from no choice.
    return dpc->Number >= kTargetBase ? dpc->Number - kTargetBase : -1;
}

// Queues under the lock; the arguments are those of the insert that queued it.
bool InsertDpcLocked(model::SchedLock& lk, PKDPC dpc, PVOID a1, PVOID a2) {
    // Must come before the arguments are stored, or a second insert would change those of the DPC
    // already waiting.
    if (DpcCall(dpc)->queued)
        return false;
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    return QueueDpcLocked(lk, DpcCall(dpc), DpcTarget(dpc));
}

} // namespace

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    EnsureProcessorsStarted();
    NoteKernelObject(Dpc, KernelObjectKind::Dpc);
    Dpc->Type = 0x13;
    Dpc->Importance = 1;
    Dpc->Number = 0;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    auto* call = new (Dpc->DpcData) DeferredCall; // holds one pointer: no allocation, nothing to destroy
    call->fn = [Dpc] {
        PVOID a1, a2;
        {
            // The arguments are copied under the lock because a new insert can overwrite them once
            // the DPC is no longer queued. The lock is dropped before the routine runs, since the
            // routine may call functions here that take it themselves.
            auto lk = Lock();
            a1 = Dpc->SystemArgument1;
            a2 = Dpc->SystemArgument2;
        }
        Dpc->DeferredRoutine(Dpc, Dpc->DeferredContext, a1, a2);
    };
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    KnownThread("KeInsertQueueDpc");
    SchedulePoint("DPC queue");
    // Has to precede Lock(), as the threads must be started before the scheduler lock is taken for
    // a *Locked call.
    EnsureProcessorsStarted();
    auto lk = Lock();
    return InsertDpcLocked(lk, Dpc, SystemArgument1, SystemArgument2);
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    return CancelDpc(DpcCall(Dpc));
}

VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number) {
    if (Number < 0 || Number >= ProcessorCount()) {
        Violation("KeSetTargetProcessorDpc: no such processor", std::to_string(Number));
        return;
    }
    Dpc->Number = static_cast<USHORT>(kTargetBase + Number);
}

VOID KeFlushQueuedDpcs() {
    FlushQueuedDpcs();
}

// ---- Timers ----------------------------------------------------------------------------------------------

namespace {

// As with a DPC, the timer service's record sits inside the KTIMER, where KeInitializeTimerEx
// builds it.
TimerEntry* Entry(PKTIMER t) {
    return reinterpret_cast<TimerEntry*>(t->TimerData);
}
static_assert(sizeof(TimerEntry) <= sizeof(KTIMER::TimerData) && alignof(TimerEntry) <= 16);

// Runs as a DPC on the timer service's processor when the timer expires.
void TimerExpired(PKTIMER t) {
    auto lk = Lock();
    if (Entry(t)->armed)
        return; // re-armed after this expiry was queued
    SignalObjectLocked(lk, &t->Header);
    // A periodic timer re-arms itself from the current time. With a period of 20 ms (200,000
    // ticks) and now at 156,250, the sum 356,250 is rounded up to the tick at 468,750.
    if (t->Period > 0) {
        t->DueTime.QuadPart += static_cast<ULONGLONG>(t->Period) * 10'000;
        ArmTimerLocked(lk, Entry(t), OnClockTick(Now() + static_cast<Ticks>(t->Period) * 10'000));
    }
    // The two system arguments carry the low and high halves of DueTime. If the DPC is still
    // queued from an earlier expiry, it stays as it was and keeps its older arguments.
    if (t->Dpc != nullptr)
        InsertDpcLocked(lk, t->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(t->DueTime.LowPart)),
                        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(t->DueTime.HighPart)));
}

} // namespace

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    EnsureProcessorsStarted();
    NoteKernelObject(Timer, KernelObjectKind::Timer);
    auto lk = Lock();
    Timer->Header.Type = Type == SynchronizationTimer ? kObjTimerSynchronization : kObjTimerNotification;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    Timer->Dpc = nullptr;
    Timer->Processor = 0;
    Timer->Period = 0;
    auto* e = new (Timer->TimerData) TimerEntry;
    e->call.fn = [Timer] { TimerExpired(Timer); };
}

VOID KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    IrqlAtMost(kDispatchLevel, "KeSetTimerEx");
    SchedulePoint("timer set");
    EnsureProcessorsStarted();
    auto lk = Lock();
    TimerEntry* e = Entry(Timer);
    // An expiry that is queued but has not run has not signalled the timer yet, so it counts as
    // the timer still being set and makes the result TRUE.
    bool was = CancelDpcLocked(lk, &e->call); // an expiry not yet run is replaced
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period < 0 ? 0 : Period;
    Ticks due = DeadlineFrom(DueTime.QuadPart);
    // Kept as an absolute system time, whichever form the caller passed.
    Timer->DueTime.QuadPart = static_cast<ULONGLONG>(due + kSystemTimeBase);
    // The call stands left of `||` so that it is made even when `was` is already true.
    was = ArmTimerLocked(lk, e, due) || was;
    return was ? TRUE : FALSE;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    IrqlAtMost(kDispatchLevel, "KeCancelTimer");
    EnsureProcessorsStarted();
    auto lk = Lock();
    TimerEntry* e = Entry(Timer);
    bool was = DisarmTimerLocked(lk, e);
    // Both steps are needed: the timer may still be armed, or may have come due with its expiry
    // waiting in the DPC queue. The call is again on the left so that it is not skipped.
    was = CancelDpcLocked(lk, &e->call) || was;
    // An expiry that has begun but is still waiting for the lock then finds no period and does not
    // re-arm the timer.
    Timer->Period = 0;
    return was ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    auto lk = Lock();
    return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}

// ---- Time ------------------------------------------------------------------------------------------------

namespace {
constexpr ULONG kTimeIncrement = static_cast<ULONG>(kClockInterval);
}

ULONGLONG KeQueryInterruptTime() {
    return static_cast<ULONGLONG>(Now());
}
VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
    CurrentCount->QuadPart = Now() / kTimeIncrement;
}
ULONG KeQueryTimeIncrement() {
    return kTimeIncrement;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    // The counter is the model clock itself, so a difference of two readings divided by this
    // frequency gives seconds.
    if (PerformanceFrequency != nullptr)
        PerformanceFrequency->QuadPart = kTicksPerSecond;
    LARGE_INTEGER r;
    r.QuadPart = Now();
    return r;
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    // Dividing and multiplying back drops the part since the last clock tick: 400,000 becomes
    // 312,500. The precise variant below keeps it.
    CurrentTime->QuadPart = kSystemTimeBase + Now() / kTimeIncrement * kTimeIncrement;
}
VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = kSystemTimeBase + Now();
}
