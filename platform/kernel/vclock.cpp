#include "kernel/vclock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <pthread.h>
#include <thread>
#include <vector>

namespace model {

namespace {

// A thread's wake-up channel. Never freed but reused: a wake-up delivered after the scheduler lock is let go
// may reach a channel whose thread has gone, which is a spurious wake-up of its next owner (every wait on it
// re-checks its condition).
struct Parker {
    std::condition_variable cv;
    Parker* next = nullptr;
};

struct ParkerPool {
    QuietMutex mu;
    Parker* free = nullptr;
};

ParkerPool& Parkers() {
    static ParkerPool* p = new ParkerPool;
    return *p;
}

Parker* TakeParker() {
    ParkerPool& p = Parkers();
    std::lock_guard<QuietMutex> g(p.mu);
    Parker* k = p.free;
    if (k == nullptr)
        return new Parker;
    p.free = k->next;
    return k;
}

void GiveParker(Parker* k) {
    ParkerPool& p = Parkers();
    std::lock_guard<QuietMutex> g(p.mu);
    k->next = p.free;
    p.free = k;
}

// Wake-ups given under the scheduler lock by this thread, delivered when it lets the lock go.
constexpr int kHeldWakes = 16;
thread_local Parker* tlWakes[kHeldWakes];
thread_local int tlWakeCount = 0;

// Free-running on the virtual clock, a waker keeps the wake-ups it gave until it blocks (or yields, or ends),
// up to this many releases of the scheduler lock: a woken thread counts as running from its wake-up, so time
// waits for it, and it runs once the host has a core for it, as a producer that announces a batch gets its
// consumer going once. A doorbell rung per descriptor then costs one host hand-off per batch, not one each.
constexpr int kDeferredReleases = 64;
thread_local int tlDeferred = 0;
bool DeferringWakes();

void DeliverWakes() {
    const int n = tlWakeCount;
    tlWakeCount = 0;
    tlDeferred = 0;
    quiet::IgnoreSync(true); // orders nothing: the waiter is ordered by SyncAcquire on its record
    for (int i = 0; i < n; i++)
        tlWakes[i]->cv.notify_one();
    quiet::IgnoreSync(false);
}

// TARVEX_WAKE_STATS=1: how often each thread slept on the host and was woken (a futex wake and a context
// switch each), by the wait it slept in; printed at exit. Counted under the scheduler lock.
struct WakeStats {
    bool on = false;
    std::map<std::pair<std::string, std::string>, uint64_t> parks; // (thread, wait) -> host wake-ups
};

WakeStats& Stats() {
    static WakeStats* w = [] {
        auto* n = new WakeStats;
        const char* e = std::getenv("TARVEX_WAKE_STATS");
        n->on = e != nullptr && *e != '\0' && std::strcmp(e, "0") != 0;
        if (n->on)
            std::atexit([] {
                auto lk = Lock();
                std::vector<std::pair<uint64_t, std::string>> rows;
                uint64_t total = 0;
                for (const auto& [k, v] : Stats().parks) {
                    rows.emplace_back(v, k.first + " in \"" + k.second + "\"");
                    total += v;
                }
                std::sort(rows.rbegin(), rows.rend());
                std::fprintf(stderr, "*** host wake-ups of model threads: %llu\n",
                             static_cast<unsigned long long>(total));
                for (const auto& [v, what] : rows)
                    std::fprintf(stderr, "***   %10llu %s\n", static_cast<unsigned long long>(v),
                                 what.c_str());
            });
        return n;
    }();
    return *w;
}

} // namespace

void SchedMutex::unlock() {
    QuietMutex::unlock();
    if (tlWakeCount > 0 && !(DeferringWakes() && ++tlDeferred < kDeferredReleases))
        DeliverWakes();
}

struct ThreadRec {
    ThreadRec() = default;
    ThreadRec(const ThreadRec&) = delete;
    ThreadRec& operator=(const ThreadRec&) = delete;
    ~ThreadRec() { GiveParker(parker); }
    std::string name;
    std::thread th;
    Parker* parker = TakeParker();
    const TryFn* tryFn = nullptr;
    WaitKeys keys;
    Ticks deadline = kForever;
    const char* waitWhat = nullptr;
    const void* waitObject = nullptr;
    bool waiting = false;
    bool woken = false;
    bool timedOut = false;
    bool finished = false;
    bool detached = false;
    bool root = false;  // a test's or runner's own thread (ThreadScope)
    bool bound = false; // stays on `processor` when it raises
    std::atomic<uint8_t> irql{0};
    int processor = 0;
    int idleRank = -1; // >= 0 while in WaitUntilOthersBlocked
    uint64_t idleSeq = 0;
    Ticks owed = 0;         // register-access time not yet paid
    Ticks raisedSince = -1; // holds its processor since (under the scheduler lock)
    bool raisedReported = false;
    Ticks routineSince = -1; // a DPC or ISR runs since
    const char* routineWhat = nullptr;
    bool routineReported = false;
    bool inInterrupt = false;
    // The controlled mode's:
    uint64_t ordinal = 0;     // registration order: the thread's name in the schedule
    int64_t priority = 0;     // PCT's
    bool unscheduled = false; // an unregistered caller waiting for a moment: never handed the baton
    uint64_t hostWakeups = 0; // times it slept on the host and was woken (under the scheduler lock)
};

namespace {

struct Cpu {
    ThreadRec* holder = nullptr; // at DISPATCH_LEVEL or above
    ThreadRec* isr = nullptr;    // an interrupt preempting the holder
    bool letGo = false;          // the holder may run on: the interrupt's deadlock on it was reported
};

// The controlled mode's state (under the scheduler lock, but for the counters the watchdog reads).
struct Control {
    ScheduleMode mode = ScheduleMode::Free;
    uint64_t seed = 0;
    int depth = 1;
    uint64_t horizon = 20000;
    uint64_t rng = 0;
    ThreadRec* baton = nullptr; // the one registered thread that may run
    std::atomic<uint64_t> steps{0};
    uint64_t digest = 14695981039346656037ULL;
    uint64_t nextOrdinal = 0;
    std::vector<uint64_t> changes; // PCT's priority change points, ascending
    size_t nextChange = 0;
    const ThreadRec* last = nullptr; // PCT: who ran at the last point, and how many points in a row
    int lastRun = 0;
    std::vector<ThreadRec*> runnable; // scratch
    FILE* trace = nullptr;            // TARVEX_SCHEDULE_TRACE: every choice, for comparing two runs
};

struct Sched {
    SchedMutex mu;
    Control ctl;
    std::vector<ThreadRec*> waiters; // in arrival order
    std::vector<ThreadRec*> all;     // registered threads
    std::vector<Cpu> cpus;
    bool stuckReported = false;
    bool stuckPending = false;  // a report to raise
    std::string blockedPending; // a broken clock rule to report (see AllTrulyBlocked), raised with it
    std::string lostPending;    // a wake-up with no Notify, mended there: a notice to raise
    int registered = 0;
    int running = 0;
    std::atomic<Ticks> now{0};
    uint64_t idleSeq = 0;
    std::atomic<bool> realTime{false};
    std::chrono::steady_clock::time_point realStart = std::chrono::steady_clock::now();
};

void ConfigureSchedule(Control& c);

Sched& S() {
    static Sched* s = [] { // never destroyed: threads may outlive static destruction order
        auto* n = new Sched;
        n->cpus.resize(static_cast<size_t>(ProcessorCount()));
        ConfigureSchedule(n->ctl);
        return n;
    }();
    return *s;
}

thread_local ThreadRec* tlCurrent = nullptr;

bool DeferringWakes() {
    const ThreadRec* me = tlCurrent;
    return me != nullptr && !me->unscheduled && !Controlled() &&
           !S().realTime.load(std::memory_order_relaxed);
}

Ticks RealNow() {
    auto d = std::chrono::steady_clock::now() - S().realStart;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
}

Ticks NowLocked() {
    return S().realTime.load() ? RealNow() : S().now.load();
}

void RemoveWaiter(ThreadRec* r) {
    auto& w = S().waiters;
    w.erase(std::remove(w.begin(), w.end(), r), w.end());
}

void Wake(ThreadRec* r, bool timedOut) {
    S().stuckReported = false;
    r->woken = true;
    r->timedOut = timedOut;
    r->waiting = false;
    S().running++;
    if (Controlled() && S().ctl.baton == nullptr && !r->unscheduled)
        S().ctl.baton = r; // nobody ran: the clock moved, or an unregistered caller woke it
    if (tlWakeCount < kHeldWakes)
        tlWakes[tlWakeCount++] = r->parker;
    else
        r->parker->cv.notify_one();
}

void RegisterLocked(ThreadRec* r);
void PassBaton(ThreadRec* me);
void AwaitBaton(SchedLock& lk, ThreadRec* me);
void FoldClock(Ticks now);
void PrintDigestIfLastRoot(const ThreadRec* rec);
std::string ReplayNote();

} // namespace

bool EndWaitsOnLocked(SchedLock&, uintptr_t va, size_t size) {
    std::vector<ThreadRec*> ended;
    for (ThreadRec* r : S().waiters)
        if (r->waitObject != nullptr && reinterpret_cast<uintptr_t>(r->waitObject) - va < size)
            ended.push_back(r);
    for (ThreadRec* r : ended) {
        RemoveWaiter(r);
        Wake(r, true);
    }
    return !ended.empty();
}

namespace {

// The clock moves, and the threads waiting for everything else to block go, only when every registered
// thread is truly blocked: in a wait, and one whose condition does not hold. The wake-up and its accounting
// are one step under the scheduler lock (Wake), and a thread counts as running from its Start, so the first
// holds by construction: a break is a violation. The second breaks where a waiter's state changed with no
// Notify (a model that forgot it, or a wait on the system's own memory, which never notifies): that waiter
// would sleep on to its deadline, or for ever, while it could run. Either is mended here, as the missing step
// would have done, and reported; the clock does not move.
bool AllTrulyBlocked() {
    Sched& s = S();
    int uncounted = 0;
    for (const ThreadRec* r : s.all)
        if (!r->waiting)
            uncounted++;
    if (uncounted > 0) {
        s.running += uncounted;
        if (s.blockedPending.empty())
            s.blockedPending =
                std::to_string(uncounted) + " registered thread(s) not in a wait were counted as blocked";
        return false;
    }
    bool woke = false;
    for (size_t i = 0; i < s.waiters.size();) {
        ThreadRec* r = s.waiters[i];
        if (r->idleRank < 0 && (*r->tryFn)()) {
            s.waiters.erase(s.waiters.begin() + static_cast<std::ptrdiff_t>(i));
            SyncRelease(r);
            Wake(r, false);
            if (s.lostPending.empty())
                s.lostPending = r->name + " waits on " +
                                (r->waitWhat != nullptr ? r->waitWhat : "a condition") +
                                ", which holds, but nothing notified it";
            woke = true;
        } else {
            ++i;
        }
    }
    return !woke;
}

// With every registered thread blocked, move time to the earliest deadline and time those waiters out.
void MaybeAdvance() {
    Sched& s = S();
    if (s.running > 0 || s.waiters.empty())
        return;
    if (!AllTrulyBlocked())
        return;
    // Before time moves, the threads that asked to run once everything else is blocked go, one at a time.
    ThreadRec* idle = nullptr;
    for (ThreadRec* r : s.waiters)
        if (r->idleRank >= 0 && (idle == nullptr || std::make_pair(r->idleRank, r->idleSeq) <
                                                        std::make_pair(idle->idleRank, idle->idleSeq)))
            idle = r;
    if (idle != nullptr) {
        RemoveWaiter(idle);
        Wake(idle, false);
        return;
    }
    if (s.realTime.load())
        return;
    Ticks next = kForever;
    for (ThreadRec* r : s.waiters)
        next = std::min(next, r->deadline);
    if (next == kForever) {
        // Nothing can ever wake anyone. When a test's or runner's own thread is among the waiters the run
        // would hang: it stops with a report instead (raised by the caller once the lock is released).
        bool rootWaits = false;
        for (ThreadRec* r : s.waiters)
            rootWaits = rootWaits || r->root;
        if (rootWaits && !s.stuckReported) {
            s.stuckReported = true;
            s.stuckPending = true;
        }
        return;
    }
    if (next > s.now.load())
        s.now.store(next);
    FoldClock(next);
    std::vector<ThreadRec*> due;
    for (ThreadRec* r : s.waiters)
        if (r->deadline <= s.now)
            due.push_back(r);
    for (ThreadRec* r : due) {
        RemoveWaiter(r);
        Wake(r, true);
    }
}

const char* IrqlName(uint8_t irql) {
    return irql == 0 ? "PASSIVE" : irql == 1 ? "APC" : irql == 2 ? "DISPATCH" : "DIRQL";
}

// The report of a run in which every thread waits with no deadline. Caller holds the lock.
std::string StuckReport() {
    std::string out = "every thread waits with no deadline:";
    for (ThreadRec* r : S().all) {
        char obj[32] = "";
        if (r->waitObject != nullptr)
            std::snprintf(obj, sizeof obj, " %p", r->waitObject);
        out += "\n    " + r->name + " (" + IrqlName(r->irql.load()) + ", processor " +
               std::to_string(r->processor) + "): ";
        if (!r->waiting)
            out += "not in a wait";
        else if (r->waitWhat != nullptr)
            out += std::string("waits on ") + r->waitWhat + obj;
        else
            out += std::string("waits") + obj;
    }
    return out;
}

// Raises a pending stuck report and stops the run: nothing can go on, whatever a test's handler does with it.
// Pending clock reports (AllTrulyBlocked) are raised first; the run goes on after them, as it was mended.
void RaiseStuckReport(SchedLock& lk) {
    if (!S().blockedPending.empty() || !S().lostPending.empty()) {
        std::string broken, lost;
        broken.swap(S().blockedPending);
        lost.swap(S().lostPending);
        lk.unlock();
        if (!broken.empty())
            Violation("clock: time was to move while a thread could run", broken);
        if (!lost.empty())
            Notice("wake-up with no Notify: woken before time moved", lost);
        lk.lock();
    }
    if (!S().stuckPending)
        return;
    S().stuckPending = false;
    std::string report = StuckReport();
    lk.unlock();
    Violation("deadlock: every thread waits with no deadline", report);
    std::fprintf(stderr,
                 "\n*** platform rule broken: deadlock: every thread waits with no deadline\n*** %s\n%s",
                 report.c_str(), ReplayNote().c_str());
    std::fflush(stderr);
    std::abort();
}

std::string ReplayNote() {
    return Controlled() ? "*** replay with " + ScheduleReplay() + "\n" : std::string();
}

void Unregister(ThreadRec* r) {
    auto& a = S().all;
    a.erase(std::remove(a.begin(), a.end(), r), a.end());
}

QuietMutex& ViolationMu() {
    static QuietMutex* m = new QuietMutex;
    return *m;
}
ViolationHandler& Handler() {
    static ViolationHandler* h = new ViolationHandler;
    return *h;
}

} // namespace

SchedLock Lock() {
    return SchedLock(S().mu);
}

Ticks Now() {
    return NowLocked();
}

void UseRealTime(bool real) {
    auto lk = Lock();
    if (real && Controlled()) {
        std::fprintf(stderr, "*** %s: the controlled schedule runs on the virtual clock only\n",
                     ScheduleName().c_str());
        return;
    }
    if (real && !S().realTime.load())
        S().realStart = std::chrono::steady_clock::now() - std::chrono::nanoseconds(S().now.load() * 100);
    S().realTime.store(real);
}

bool RealTime() {
    return S().realTime.load();
}

namespace {

bool WaitImpl(SchedLock& lk, const WaitKeys& keys, TryFn tryFn, Ticks deadline, int idleRank,
              const char* what, const void* object) {
    Sched& s = S();
    std::optional<ThreadRec> temp; // made only for a caller the platform does not know
    ThreadRec* me = tlCurrent;
    if (me == nullptr) { // reported; it then waits like a registered one for the duration
        lk.unlock();
        KnownThread("a platform wait");
        lk.lock();
        temp.emplace();
        temp->name = "unregistered";
        temp->unscheduled = true;
        me = &*temp;
        tlCurrent = me;
        RegisterLocked(me);
    }
    me->tryFn = &tryFn;
    me->keys = keys;
    me->deadline = deadline;
    me->waitWhat = what;
    me->waitObject = object;
    me->idleRank = idleRank;
    me->idleSeq = s.idleSeq++;
    me->woken = false;
    me->timedOut = false;
    me->waiting = true;
    s.waiters.push_back(me);
    s.running--;
    MaybeAdvance();
    RaiseStuckReport(lk);
    const bool baton = Controlled() && !me->unscheduled;
    if (baton && s.ctl.baton == me)
        PassBaton(me);
    while (!me->woken || (baton && s.ctl.baton != me)) {
        std::unique_lock<std::mutex> native(s.mu.native(), std::adopt_lock);
        QuietMutex::IgnoreSync(true);
        if (s.realTime.load() && me->deadline != kForever) {
            Ticks left = me->deadline - RealNow();
            if (left <= 0) {
                QuietMutex::IgnoreSync(false);
                native.release();
                RemoveWaiter(me);
                Wake(me, true);
                break;
            }
            DeliverWakes();
            me->parker->cv.wait_for(native, std::chrono::nanoseconds(left * 100));
        } else {
            DeliverWakes();
            me->parker->cv.wait(native);
        }
        QuietMutex::IgnoreSync(false);
        me->hostWakeups++;
        if (Stats().on)
            Stats().parks[{me->name, me->waitWhat != nullptr ? me->waitWhat : "(unnamed)"}]++;
        native.release();
    }
    me->tryFn = nullptr;
    me->idleRank = -1;
    me->waitWhat = nullptr;
    me->waitObject = nullptr;
    bool ok = !me->timedOut;
    if (ok)
        SyncAcquire(me); // ordered after the thread whose change woke it
    if (temp && me == &*temp) {
        s.running--;
        s.registered--;
        Unregister(me);
        tlCurrent = nullptr;
        MaybeAdvance();
        RaiseStuckReport(lk);
    }
    return ok;
}

} // namespace

const char kProcessorsKey[] = "the processors";

bool Wait(SchedLock& lk, const WaitKeys& keys, TryFn tryFn, Ticks deadline, const char* what,
          const void* object) {
    if (tryFn())
        return true;
    if (deadline <= NowLocked())
        return false;
    return WaitImpl(lk, keys, tryFn, deadline, -1, what, object);
}

bool Wait(SchedLock& lk, TryFn tryFn, Ticks deadline, const char* what, const void* object) {
    return Wait(lk, WaitKeys{}, tryFn, deadline, what, object);
}

namespace {
// The key of waits whose try-function never holds (a delay, the wait for the others to block): only time or
// the scheduler itself ends them.
const char kNeverKey[] = "nothing";
constexpr WaitKeys kNever{{kNeverKey}, 1};
constexpr WaitKeys kOnProcessors{{kProcessorsKey}, 1};

const auto kNeverHolds = [] { return false; };

bool KeyedOn(const ThreadRec* r, const void* changed) {
    if (r->keys.count == 0)
        return true;
    for (uint8_t k = 0; k < r->keys.count; k++)
        if (r->keys.key[k] == changed)
            return true;
    return false;
}

// Wakes, in arrival order, the waiters that `recheck` selects and whose try-functions hold now.
template <class Select> void NotifyWhere(Select recheck) {
    Sched& s = S();
    for (size_t i = 0; i < s.waiters.size();) {
        ThreadRec* r = s.waiters[i];
        if (recheck(r) && (*r->tryFn)()) {
            s.waiters.erase(s.waiters.begin() + static_cast<std::ptrdiff_t>(i));
            SyncRelease(r);
            Wake(r, false);
        } else {
            ++i;
        }
    }
}
} // namespace

void AdvanceDeadlineLocked(SchedLock&, ThreadRec* waiter, Ticks deadline) {
    if (waiter == nullptr || !waiter->waiting || deadline >= waiter->deadline)
        return;
    waiter->deadline = deadline;
    if (S().realTime.load()) // it sleeps on the host's clock: it goes back to sleep for the nearer time
        waiter->parker->cv.notify_one();
}

void WaitUntilOthersBlocked(SchedLock& lk, int rank) {
    WaitImpl(lk, kNever, kNeverHolds, kForever, rank < 0 ? 0 : rank, "the others to block", nullptr);
}

void Notify(SchedLock&) {
    NotifyWhere([](const ThreadRec*) { return true; });
}

void Notify(SchedLock&, const void* changed) {
    NotifyWhere([changed](const ThreadRec* r) { return KeyedOn(r, changed); });
}

void SleepFor(Ticks duration) {
    auto lk = Lock();
    Ticks now = NowLocked();
    Wait(lk, kNever, kNeverHolds, duration >= kForever - now ? kForever : now + duration, "a delay");
    // Code an interrupt preempted on its processor goes on only when the interrupt returns: a stall or a
    // register access is where the model sees it.
    ThreadRec* me = tlCurrent;
    if (me != nullptr && !me->inInterrupt) {
        const Cpu& c = S().cpus[static_cast<size_t>(me->processor % static_cast<int>(S().cpus.size()))];
        if (c.holder == me && c.isr != nullptr && !c.letGo)
            Wait(
                lk, kOnProcessors, [&c, me] { return c.holder != me || c.isr == nullptr || c.letGo; },
                kForever, "an interrupt that preempted it to return");
    }
}

namespace {
constexpr Ticks kSpendQuantum = 100; // 10 us of register accesses are paid at once
}

void Spend(Ticks cost) {
    ThreadRec* me = tlCurrent;
    if (me == nullptr)
        return;
    me->owed += cost;
    if (me->owed < kSpendQuantum)
        return;
    Ticks owed = me->owed;
    me->owed = 0;
    SleepFor(owed);
    if (me->irql.load(std::memory_order_relaxed) >= 2)
        CheckWatchdog();
}

Thread::~Thread() {
    if (rec_ != nullptr)
        Join();
}

void Thread::Start(std::string name, std::function<void()> body, int processor) {
    auto* rec = new ThreadRec;
    rec->name = std::move(name);
    rec->processor = processor < 0 ? 0 : processor;
    {
        auto lk = Lock();
        RegisterLocked(rec);
    }
    rec->th = std::thread([rec, body = std::move(body)] {
        tlCurrent = rec;
        // The host's name for it too, so that a profile or a debugger tells the model threads apart.
        pthread_setname_np(pthread_self(), rec->name.substr(0, 15).c_str());
        if (Controlled()) {
            auto lk = Lock();
            AwaitBaton(lk, rec);
        }
        body();
        auto lk = Lock();
        rec->finished = true;
        S().running--;
        S().registered--;
        Unregister(rec);
        Notify(lk);
        MaybeAdvance();
        RaiseStuckReport(lk);
        if (Controlled() && S().ctl.baton == rec)
            PassBaton(rec);
        tlCurrent = nullptr; // the wake-ups it kept go out as the lock goes
        if (rec->detached) {
            lk.unlock();
            SyncAcquire(&rec->th); // after the starter's last touch of the record
            delete rec;
        }
    });
    rec_ = rec;
}

void Thread::Join() {
    if (rec_ == nullptr)
        return;
    ThreadRec* rec = rec_;
    if (rec == tlCurrent) {
        Violation("thread joins itself", rec->name);
        return;
    }
    {
        auto lk = Lock();
        Wait(
            lk, [rec] { return rec->finished; }, kForever, "a thread to end", rec);
    }
    rec->th.join();
    delete rec;
    rec_ = nullptr;
}

void Thread::Detach() {
    if (rec_ == nullptr)
        return;
    ThreadRec* rec = rec_;
    rec_ = nullptr;
    auto lk = Lock();
    if (rec->finished) {
        lk.unlock();
        rec->th.join();
        delete rec;
        return;
    }
    rec->th.detach(); // under the lock: the thread cannot reach its end before
    SyncRelease(&rec->th);
    rec->detached = true;
}

bool Thread::Finished() {
    auto lk = Lock();
    return FinishedLocked();
}

bool Thread::FinishedLocked() const {
    return rec_ == nullptr || rec_->finished;
}

ThreadScope::ThreadScope(const char* name) {
    if (tlCurrent != nullptr)
        return;
    auto* rec = new ThreadRec;
    rec->name = name;
    rec->root = true;
    auto lk = Lock();
    RegisterLocked(rec);
    tlCurrent = rec;
    owned_ = true;
    if (Controlled()) {
        if (S().ctl.baton == nullptr)
            S().ctl.baton = rec;
        AwaitBaton(lk, rec);
    }
}

ThreadScope::~ThreadScope() {
    if (!owned_)
        return;
    ThreadRec* rec = tlCurrent;
    {
        auto lk = Lock();
        if (Controlled())
            PrintDigestIfLastRoot(rec);
        S().running--;
        S().registered--;
        Unregister(rec);
        tlCurrent = nullptr;
        MaybeAdvance();
        RaiseStuckReport(lk);
        if (Controlled() && S().ctl.baton == rec)
            PassBaton(rec);
    }
    delete rec;
}

ThreadRec* Current() {
    return tlCurrent;
}
uint8_t CurrentIrql() {
    return tlCurrent ? tlCurrent->irql.load(std::memory_order_relaxed) : 0;
}
int CurrentProcessor() {
    return tlCurrent ? tlCurrent->processor : 0;
}
void SetCurrentProcessor(int processor) {
    if (tlCurrent)
        tlCurrent->processor = processor;
}
const char* CurrentName() {
    return tlCurrent ? tlCurrent->name.c_str() : "unregistered";
}

int ProcessorCount() {
    static const int n = [] {
        if (const char* e = std::getenv("MODEL_PROCESSORS")) {
            int v = std::atoi(e);
            if (v > 0 && v <= 64)
                return v;
        }
        return 2;
    }();
    return n;
}

// ---- Processors -----------------------------------------------------------------------------------------

namespace {

bool Free(const Cpu& c, const ThreadRec* me) {
    return (c.holder == nullptr || c.holder == me) && c.isr == nullptr;
}

// Raising to DISPATCH_LEVEL or above: take a processor, the own one first.
void TakeProcessor(ThreadRec* me, uint8_t irql) {
    Sched& s = S();
    auto lk = Lock();
    int n = static_cast<int>(s.cpus.size());
    me->processor %= n;
    int got = -1;
    auto take = [&] {
        if (Free(s.cpus[static_cast<size_t>(me->processor)], me))
            got = me->processor;
        else if (!me->bound)
            for (int i = 0; i < n && got < 0; i++)
                if (Free(s.cpus[static_cast<size_t>(i)], me))
                    got = i;
        if (got < 0)
            return false;
        s.cpus[static_cast<size_t>(got)].holder = me;
        return true;
    };
    // A free processor is taken at once, as Wait would.
    if (!take())
        Wait(lk, kOnProcessors, take, kForever, "a processor to raise to DISPATCH_LEVEL on");
    me->processor = got;
    me->irql.store(irql, std::memory_order_relaxed);
    if (me->raisedSince < 0) {
        me->raisedSince = NowLocked();
        me->raisedReported = false;
    }
}

void GiveProcessor(ThreadRec* me, uint8_t irql) {
    Ticks since;
    {
        auto lk = Lock();
        Cpu& c = S().cpus[static_cast<size_t>(me->processor)];
        if (c.holder == me)
            c.holder = nullptr;
        me->irql.store(irql, std::memory_order_relaxed);
        since = me->raisedSince;
        me->raisedSince = -1;
        Notify(lk, kProcessorsKey);
    }
    Ticks held = since < 0 ? 0 : Now() - since;
    if (held > kLongAtRaisedIrql)
        Notice("long time at raised IRQL", std::string(CurrentName()) +
                                               " held its processor at DISPATCH_LEVEL or above for " +
                                               std::to_string(held / 10) + " us");
}

} // namespace

void SetCurrentIrql(uint8_t irql) {
    ThreadRec* me = tlCurrent;
    if (me == nullptr)
        return;
    SchedulePoint("IRQL change");
    uint8_t old = me->irql.load(std::memory_order_relaxed);
    if (me->inInterrupt || old == irql) {
        me->irql.store(irql, std::memory_order_relaxed);
        return;
    }
    if (old < 2 && irql >= 2) {
        TakeProcessor(me, irql);
    } else if (old >= 2 && irql < 2) {
        GiveProcessor(me, irql);
    } else if (irql > 2 && irql > old) {
        // Above DISPATCH_LEVEL an interrupt running on the processor holds the raise off.
        auto lk = Lock();
        Cpu& c = S().cpus[static_cast<size_t>(me->processor)];
        Wait(
            lk, kOnProcessors, [&c] { return c.isr == nullptr; }, kForever,
            "an interrupt on its processor to return");
        me->irql.store(irql, std::memory_order_relaxed);
    } else if (old > 2) {
        auto lk = Lock(); // an interrupt held off by this level may come in now
        me->irql.store(irql, std::memory_order_relaxed);
        Notify(lk, kProcessorsKey);
    } else {
        me->irql.store(irql, std::memory_order_relaxed);
    }
}

void SetCurrentBound(bool bound) {
    if (tlCurrent != nullptr)
        tlCurrent->bound = bound;
}

bool TryTakeProcessorLocked(int processor, ThreadRec* me) {
    Cpu& c = S().cpus[static_cast<size_t>(processor)];
    if (!Free(c, me))
        return false;
    c.holder = me;
    if (me != nullptr) {
        me->processor = processor;
        me->raisedSince = NowLocked();
        me->raisedReported = false;
    }
    return true;
}

void EnterInterrupt(uint8_t dirql) {
    ThreadRec* me = tlCurrent;
    if (me == nullptr)
        return;
    auto lk = Lock();
    Cpu& c = S().cpus[static_cast<size_t>(me->processor % static_cast<int>(S().cpus.size()))];
    Wait(
        lk, kOnProcessors,
        [&c, me, dirql] {
            if (c.isr != nullptr || (c.holder != nullptr && c.holder != me &&
                                     c.holder->irql.load(std::memory_order_relaxed) >= dirql))
                return false;
            c.isr = me;
            return true;
        },
        kForever, "its processor to drop below the interrupt's level");
    me->inInterrupt = true;
    me->irql.store(dirql, std::memory_order_relaxed);
}

void LeaveInterrupt() {
    LeaveInterrupt([] { return true; });
}

void LeaveInterrupt(TryFn thenLocked) {
    ThreadRec* me = tlCurrent;
    if (me == nullptr)
        return;
    auto lk = Lock();
    Cpu& c = S().cpus[static_cast<size_t>(me->processor % static_cast<int>(S().cpus.size()))];
    if (c.isr == me) {
        c.isr = nullptr;
        c.letGo = false;
    }
    me->inInterrupt = false;
    me->irql.store(0, std::memory_order_relaxed);
    thenLocked();
    Notify(lk, kProcessorsKey);
}

bool PreemptedByCallerLocked(const ThreadRec* t) {
    ThreadRec* me = tlCurrent;
    if (me == nullptr || t == nullptr || t == me || !me->inInterrupt)
        return false;
    Cpu& c = S().cpus[static_cast<size_t>(me->processor % static_cast<int>(S().cpus.size()))];
    if (c.isr != me || c.holder != t)
        return false;
    c.letGo = true; // reported as a deadlock by the caller: the run goes on instead of hanging
    return true;
}

const char* NameOf(const ThreadRec* t) {
    return t != nullptr ? t->name.c_str() : "unregistered";
}

// ---- Watchdog, notices, unknown threads -------------------------------------------------------------------

void BeginRoutine(const char* what) {
    ThreadRec* me = tlCurrent;
    if (me == nullptr)
        return;
    me->routineSince = Now();
    me->routineWhat = what;
    me->routineReported = false;
}

void EndRoutine() {
    ThreadRec* me = tlCurrent;
    if (me == nullptr || me->routineSince < 0)
        return;
    Ticks took = Now() - me->routineSince;
    me->routineSince = -1;
    if (me->raisedSince >= 0)
        me->raisedSince = Now(); // the routine is accounted for here
    if (took > kLongAtRaisedIrql)
        Notice(std::string("long ") + me->routineWhat, std::string("a ") + me->routineWhat + " ran " +
                                                           std::to_string(took / 10) + " us on " + me->name);
}

void CheckWatchdog() {
    ThreadRec* me = tlCurrent;
    if (me == nullptr)
        return;
    Ticks now = Now();
    if (me->routineSince >= 0 && !me->routineReported && now - me->routineSince > kDpcTimeLimit) {
        me->routineReported = true;
        Violation("DPC watchdog: a single DPC or ISR ran past its time limit",
                  std::string("a ") + me->routineWhat + " has run " +
                      std::to_string((now - me->routineSince) / kTicksPerMs) + " ms (limit " +
                      std::to_string(kDpcTimeLimit / kTicksPerMs) + " ms)");
    }
    if (me->raisedSince >= 0 && !me->raisedReported && now - me->raisedSince > kDpcWatchdogLimit) {
        me->raisedReported = true;
        Violation("DPC watchdog: a processor stayed at DISPATCH_LEVEL or above past the limit",
                  std::string(me->name) + " has held processor " + std::to_string(me->processor) + " for " +
                      std::to_string((now - me->raisedSince) / kTicksPerMs) + " ms (limit " +
                      std::to_string(kDpcWatchdogLimit / kTicksPerMs) + " ms)");
    }
}

bool KnownThread(const char* fn) {
    if (tlCurrent != nullptr)
        return true;
    Violation("platform call from a thread the platform does not know",
              std::string(fn) + " from a thread not created through the platform nor registered");
    return false;
}

namespace {
struct NoticeLog {
    QuietMutex mu;
    std::vector<std::string> all;
    std::vector<std::string> printed;
};
NoticeLog& N() {
    static NoticeLog* n = new NoticeLog;
    return *n;
}
constexpr size_t kMaxNotices = 1000;
} // namespace

void Notice(const std::string& rule, const std::string& detail) {
    NoticeLog& n = N();
    bool print;
    {
        std::lock_guard<QuietMutex> g(n.mu);
        if (n.all.size() < kMaxNotices)
            n.all.push_back(rule + ": " + detail);
        print = std::find(n.printed.begin(), n.printed.end(), rule) == n.printed.end();
        if (print)
            n.printed.push_back(rule);
    }
    if (print)
        std::fprintf(stderr, "*** platform notice: %s (%s)\n", rule.c_str(), detail.c_str());
}

std::vector<std::string> Notices() {
    std::lock_guard<QuietMutex> g(N().mu);
    return N().all;
}

void ClearNotices() {
    std::lock_guard<QuietMutex> g(N().mu);
    N().all.clear();
}

void Violation(const std::string& rule, const std::string& detail) {
    ViolationHandler h;
    {
        std::lock_guard<QuietMutex> g(ViolationMu());
        h = Handler();
    }
    if (h) {
        h(rule, detail);
        return;
    }
    std::fprintf(stderr, "\n*** platform rule broken: %s\n*** %s (thread %s, IRQL %u)\n%s", rule.c_str(),
                 detail.c_str(), CurrentName(), CurrentIrql(), ReplayNote().c_str());
    std::fflush(stderr);
    std::abort();
}

ViolationHandler SetViolationHandler(ViolationHandler handler) {
    std::lock_guard<QuietMutex> g(ViolationMu());
    ViolationHandler old = std::move(Handler());
    Handler() = std::move(handler);
    return old;
}

int RegisteredThreads() {
    auto lk = Lock();
    return S().registered;
}

int RunningThreads() {
    auto lk = Lock();
    return S().running;
}

uint64_t HostWakeups(const std::string& threadName) {
    auto lk = Lock();
    uint64_t n = 0;
    for (const ThreadRec* r : S().all)
        if (r->name == threadName)
            n += r->hostWakeups;
    return n;
}

std::vector<std::string> RegisteredThreadNames() {
    std::vector<std::string> names;
    {
        auto lk = Lock();
        for (const ThreadRec* r : S().all)
            names.push_back(r->name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ---- Controlled scheduling ------------------------------------------------------------------------------

namespace detail {
std::atomic<bool> gControlled{false};
}

namespace {

uint64_t NextRandom(Control& c) { // splitmix64
    uint64_t z = (c.rng += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void Fold(Control& c, uint64_t v) { // FNV-1a over the value's bytes
    for (int i = 0; i < 8; i++) {
        c.digest ^= (v >> (8 * i)) & 0xFF;
        c.digest *= 1099511628211ULL;
    }
}

[[noreturn]] void BadSchedule(const char* setting) {
    std::fprintf(stderr, "TARVEX_SCHEDULE=%s: expected free, random:SEED or pct:SEED:DEPTH[:STEPS]\n",
                 setting);
    std::exit(2);
}

bool ParseField(const char*& p, uint64_t* out) {
    char* end = nullptr;
    if (*p < '0' || *p > '9')
        return false;
    *out = std::strtoull(p, &end, 10);
    p = end;
    return true;
}

void ConfigureSchedule(Control& c) {
    const char* setting = std::getenv("TARVEX_SCHEDULE");
    if (setting == nullptr || *setting == '\0' || std::strcmp(setting, "free") == 0)
        return;
    const char* p = setting;
    uint64_t depth = 1;
    if (std::strncmp(p, "random:", 7) == 0) {
        c.mode = ScheduleMode::Random;
        p += 7;
        if (!ParseField(p, &c.seed) || *p != '\0')
            BadSchedule(setting);
    } else if (std::strncmp(p, "pct:", 4) == 0) {
        c.mode = ScheduleMode::Pct;
        p += 4;
        if (!ParseField(p, &c.seed) || *p++ != ':' || !ParseField(p, &depth) || depth < 1 || depth > 64)
            BadSchedule(setting);
        if (*p == ':' && (!ParseField(++p, &c.horizon) || c.horizon < 1))
            BadSchedule(setting);
        if (*p != '\0')
            BadSchedule(setting);
    } else {
        BadSchedule(setting);
    }
    c.depth = static_cast<int>(depth);
    c.rng = c.seed;
    for (int i = 1; i < c.depth; i++)
        c.changes.push_back(1 + NextRandom(c) % c.horizon);
    std::sort(c.changes.begin(), c.changes.end());
    if (const char* t = std::getenv("TARVEX_SCHEDULE_TRACE"))
        c.trace = std::fopen(t, "w");
    detail::gControlled.store(true);
    // A thread that holds the baton but blocks outside the platform (a host lock held across a platform call)
    // would stop the run silently: a watchdog on the wall clock names it.
    std::thread([&c] {
        uint64_t seen = ~0ULL;
        int still = 0;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            uint64_t now = c.steps.load();
            still = now == seen ? still + 1 : 0;
            seen = now;
            if (still < 12)
                continue;
            std::string who;
            {
                auto lk = Lock();
                if (c.baton == nullptr || c.baton->waiting) {
                    still = 0;
                    continue;
                }
                who = c.baton->name;
            }
            std::fprintf(
                stderr,
                "\n*** controlled schedule: %s holds the baton and reached no scheduling point for a "
                "minute: it blocks outside the platform (a host lock held across a platform call?)\n%s",
                who.c_str(), ReplayNote().c_str());
            std::fflush(stderr);
            std::abort();
        }
    }).detach();
}

// The run's end, as the test's or runner's own thread leaves: what follows it is no part of the run.
void PrintDigestIfLastRoot(const ThreadRec* rec) {
    for (const ThreadRec* r : S().all)
        if (r != rec && r->root)
            return;
    std::fprintf(stderr, "*** schedule %s: %llu scheduling points, digest %016llx\n", ScheduleName().c_str(),
                 static_cast<unsigned long long>(S().ctl.steps.load()),
                 static_cast<unsigned long long>(S().ctl.digest));
}

void RegisterLocked(ThreadRec* r) {
    Sched& s = S();
    s.registered++;
    s.running++;
    s.all.push_back(r);
    Control& c = s.ctl;
    r->ordinal = c.nextOrdinal++;
    if (c.mode == ScheduleMode::Pct) // above every priority a change point gives
        r->priority = c.depth + static_cast<int64_t>(NextRandom(c) >> 2);
}

bool Schedulable(const ThreadRec* r) {
    return !r->waiting && !r->finished && !r->unscheduled;
}

// PCT runs the highest thread until it blocks; one that runs this many points in a row while others could
// is made to give way once (code that spins on memory another thread must change would otherwise never end).
constexpr int kPctStarvation = 4096;

// Who runs next among the runnable threads (`yield`: another than `me` where there is one). Caller holds the
// lock; null when nothing can run.
ThreadRec* Pick(ThreadRec* me, bool yield) {
    Control& c = S().ctl;
    auto& run = c.runnable;
    run.clear();
    for (ThreadRec* r : S().all)
        if (Schedulable(r) && !(yield && r == me))
            run.push_back(r);
    if (run.empty())
        return yield && Schedulable(me) ? me : nullptr;
    ThreadRec* next = nullptr;
    if (c.mode == ScheduleMode::Random) {
        next = run[NextRandom(c) % run.size()];
    } else {
        bool starved = c.last == me && c.lastRun >= kPctStarvation && run.size() > 1;
        if (starved) {
            std::erase(run, me);
            next = run[NextRandom(c) % run.size()];
        } else {
            for (ThreadRec* r : run)
                if (next == nullptr || r->priority > next->priority ||
                    (r->priority == next->priority && r->ordinal < next->ordinal))
                    next = r;
        }
    }
    c.lastRun = next == c.last ? c.lastRun + 1 : 0;
    c.last = next;
    return next;
}

void Choose(ThreadRec* me, ThreadRec* next, const char* what) {
    Control& c = S().ctl;
    uint64_t step = c.steps.fetch_add(1) + 1;
    Fold(c, next != nullptr ? next->ordinal : ~0ULL);
    if (c.trace != nullptr)
        std::fprintf(c.trace, "%llu %lld %s %s -> %s\n", static_cast<unsigned long long>(step),
                     static_cast<long long>(S().now.load()), me->name.c_str(), what,
                     next != nullptr ? next->name.c_str() : "(nobody)");
    c.baton = next;
    if (next != nullptr && next != me)
        next->parker->cv.notify_one();
}

// The baton holder stops being runnable (it blocks or ends): someone else runs, or nobody until time moves.
void PassBaton(ThreadRec* me) {
    Choose(me, Pick(me, false), "blocks");
}

void AwaitBaton(SchedLock& lk, ThreadRec* me) {
    while (S().ctl.baton != me) {
        std::unique_lock<std::mutex> native(S().mu.native(), std::adopt_lock);
        QuietMutex::IgnoreSync(true);
        DeliverWakes();
        me->parker->cv.wait(native);
        QuietMutex::IgnoreSync(false);
        native.release();
        me->hostWakeups++;
        if (Stats().on)
            Stats().parks[{me->name, "the baton"}]++;
    }
    (void)lk;
}

void FoldClock(Ticks now) {
    if (Controlled())
        Fold(S().ctl, static_cast<uint64_t>(now));
}

} // namespace

namespace detail {

void SchedulePointSlow(const char* what, bool yield) {
    ThreadRec* me = tlCurrent;
    if (me == nullptr || me->unscheduled)
        return;
    auto lk = Lock();
    Control& c = S().ctl;
    if (c.baton != me)
        return;
    if (c.nextChange < c.changes.size() && c.steps.load() + 1 >= c.changes[c.nextChange]) {
        c.nextChange++; // PCT: below every other thread, the later change the lower
        me->priority = c.depth - static_cast<int64_t>(c.nextChange);
    }
    ThreadRec* next = Pick(me, yield);
    Choose(me, next, what);
    if (next != me)
        AwaitBaton(lk, me);
}

} // namespace detail

void SpinPause() {
    if (Controlled()) {
        detail::SchedulePointSlow("spin", true);
        return;
    }
    if (tlWakeCount > 0) // what it spins for may be a thread it woke
        DeliverWakes();
    std::this_thread::yield();
}

ScheduleMode Schedule() {
    return S().ctl.mode;
}

std::string ScheduleName() {
    const Control& c = S().ctl;
    switch (c.mode) {
    case ScheduleMode::Random:
        return "random:" + std::to_string(c.seed);
    case ScheduleMode::Pct:
        return "pct:" + std::to_string(c.seed) + ":" + std::to_string(c.depth) +
               (c.horizon != 20000 ? ":" + std::to_string(c.horizon) : std::string());
    case ScheduleMode::Free:
        break;
    }
    return "free";
}

std::string ScheduleReplay() {
    return "TARVEX_SCHEDULE=" + ScheduleName();
}

uint64_t ScheduleSteps() {
    return S().ctl.steps.load();
}

uint64_t ScheduleDigest() {
    auto lk = Lock();
    return S().ctl.digest;
}

} // namespace model
