// The models' one clock and scheduler core.
//
// Every model thread (system threads, framework workers, firmware threads, the tool's threads and a test's
// own thread) is registered here. All blocking in the models goes through Wait(): a thread that waits is
// "blocked"; when every registered thread is blocked, virtual time jumps to the earliest deadline. State that
// wakes waiters (events, locks, queues) is guarded by the one scheduler lock, and a waiter's try-function is
// run by whoever changes that state, so a wake-up is never lost and time never jumps past a runnable thread.
// A thread counts as running from its Start, and from the moment it is woken (the wake and its accounting
// are one step under the lock) until it is in its next wait. Before time moves the scheduler checks that
// every registered thread is in a wait whose condition does not hold: a thread counted as blocked outside a
// wait is a violation; a waiter whose state changed with no Notify (a wait on the system's own memory) is
// woken there with a notice.
//
// The scheduler lock orders nothing for ThreadSanitizer: taking it gives no happens-before edge, and what its
// holder touches is not checked. Ordering comes only from the objects themselves: a woken waiter is ordered
// after the thread whose change woke it, and the platform objects annotate their own release and acquire
// (SyncRelease/SyncAcquire), so two threads that touch unrelated objects stay unordered, as on hardware.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace model {

using Ticks = int64_t; // 100-ns units
constexpr Ticks kForever = INT64_MAX;
constexpr Ticks kTicksPerMs = 10'000;
constexpr Ticks kTicksPerSecond = 10'000'000;

struct ThreadRec;

#if defined(__SANITIZE_THREAD__)
#define MODEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MODEL_TSAN 1
#endif
#endif

#if defined(MODEL_TSAN)
extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
#endif

// Happens-before edges of a platform object, keyed by its address (no-ops outside TSan builds): what the
// releasing thread did before SyncRelease(obj) is visible to a thread after its SyncAcquire(obj).
inline void SyncRelease(const void* obj) {
#if defined(MODEL_TSAN)
    __tsan_release(const_cast<void*>(obj));
#else
    (void)obj;
#endif
}
inline void SyncAcquire(const void* obj) {
#if defined(MODEL_TSAN)
    __tsan_acquire(const_cast<void*>(obj));
#else
    (void)obj;
#endif
}

// Mutexes for the models' own bookkeeping: under TSan their lock and unlock order nothing and the holder's
// accesses are not checked, so they cannot hide a race between the threads that take them.
namespace quiet {

inline void IgnoreSync(bool begin) {
#if defined(MODEL_TSAN)
    if (begin)
        AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    else
        AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
#else
    (void)begin;
#endif
}

inline void IgnoreAccesses(bool begin) {
#if defined(MODEL_TSAN)
    if (begin) {
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    } else {
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    }
#else
    (void)begin;
#endif
}

// Takes (op returns true when it got the lock) or releases the inner mutex unseen.
template <class Op> bool Enter(Op op) {
    IgnoreSync(true);
    bool got = op();
    IgnoreSync(false);
    if (got)
        IgnoreAccesses(true);
    return got;
}
template <class Op> void Leave(Op op) {
    IgnoreAccesses(false);
    IgnoreSync(true);
    op();
    IgnoreSync(false);
}

} // namespace quiet

class QuietMutex {
public:
    void lock() {
        quiet::Enter([this] { return mu_.lock(), true; });
    }
    bool try_lock() {
        return quiet::Enter([this] { return mu_.try_lock(); });
    }
    void unlock() {
        quiet::Leave([this] { mu_.unlock(); });
    }
    std::mutex& native() { return mu_; }

    // Around a block that unlocks and relocks the native mutex itself (a condition-variable wait).
    static void IgnoreSync(bool begin) { quiet::IgnoreSync(begin); }

private:
    std::mutex mu_;
};

// The same as a reader-writer lock, for bookkeeping that many threads read at once.
class QuietSharedMutex {
public:
    void lock() {
        quiet::Enter([this] { return mu_.lock(), true; });
    }
    void unlock() {
        quiet::Leave([this] { mu_.unlock(); });
    }
    void lock_shared() {
        quiet::Enter([this] { return mu_.lock_shared(), true; });
    }
    void unlock_shared() {
        quiet::Leave([this] { mu_.unlock_shared(); });
    }

private:
    std::shared_mutex mu_;
};

// The scheduler lock's mutex. A wake-up given under it is delivered once the waker lets the lock go (or
// itself sleeps), so that the woken thread does not run straight into the lock its waker still holds.
class SchedMutex : public QuietMutex {
public:
    void unlock();
};

using SchedLock = std::unique_lock<SchedMutex>;

// The scheduler lock. Dispatcher-object state of every model lives under it.
SchedLock Lock();

// Current time (virtual by default; real when the runner chose real time before any thread started).
// Lock-free: callable with or without the scheduler lock held.
Ticks Now();
void UseRealTime(bool real);
bool RealTime();

// A borrowed try-function: it refers to a callable that outlives the wait (the waiter's own frame), so a wait
// copies and allocates nothing.
class TryFn {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, TryFn>>>
    TryFn(F&& f) // NOLINT: converts from any callable, as std::function would
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o) { return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(o))()); }) {
    }
    bool operator()() const { return call_(obj_); }

private:
    void* obj_;
    bool (*call_)(void*);
};

// Blocks the caller until tryFn() returns true or `deadline` (absolute) passes. tryFn runs under the
// scheduler lock, by the waiter or by a thread calling Notify(); it may consume what it waits for (an
// auto-reset event, a lock). Returns true when tryFn succeeded, false on time-out. `what` and `object` name
// what the thread waits on, for the report of a run in which every thread waits with no deadline.
bool Wait(SchedLock& lk, TryFn tryFn, Ticks deadline = kForever, const char* what = nullptr,
          const void* object = nullptr);

// What a wait's try-function reads, for Notify(lk, changed): a wait with keys is re-checked only by a Notify
// that names one of them or names nothing; a wait without keys by every Notify. A key is the address of the
// state the try-function reads (a lock word, a dispatcher header, kProcessorsKey); every change that can make
// it true is followed by a Notify naming that key or naming nothing.
constexpr size_t kMaxWaitKeys = 4;
struct WaitKeys {
    const void* key[kMaxWaitKeys] = {};
    uint8_t count = 0; // 0: any Notify re-checks the wait
};
bool Wait(SchedLock& lk, const WaitKeys& keys, TryFn tryFn, Ticks deadline = kForever,
          const char* what = nullptr, const void* object = nullptr);
// The processors' state (who holds each at DISPATCH_LEVEL, an interrupt on it, the holders' IRQL).
extern const char kProcessorsKey[];

// Brings the deadline of `waiter`'s current wait forward to `deadline` (a timer armed for earlier than the
// timer service waits for): its wait ends there as timed out without a wake-up now. Nothing when `waiter` is
// not in a wait or waits for an earlier deadline already. Caller holds the lock.
void AdvanceDeadlineLocked(SchedLock& lk, ThreadRec* waiter, Ticks deadline);

// Blocks until every other registered thread is blocked in a wait, then returns before time moves on: what
// the caller does next comes after everything else that could run at this instant. Among several such callers
// the lowest rank goes first, equal ranks in arrival order. (In real-time mode it returns on the same
// condition.)
void WaitUntilOthersBlocked(SchedLock& lk, int rank = 0);
// Ends, as timed out, the waits of threads blocked on an object in [va, va + size) (the object is being
// freed under them); true when there was one.
bool EndWaitsOnLocked(SchedLock& lk, uintptr_t va, size_t size);

// Re-runs the try-functions of the blocked threads after their state changed. Caller holds the lock.
void Notify(SchedLock& lk);
// The same after a change of `changed` alone: only the waits keyed on it, and those without keys.
void Notify(SchedLock& lk, const void* changed);

// Lets time pass for the caller (a delay or a stall): it counts as blocked until the deadline.
void SleepFor(Ticks duration);

// Charges the caller for work that takes time on hardware (a register access). The charge is paid, as a
// SleepFor, once it adds up to a few microseconds, so a thread that spins on a register sees time pass.
void Spend(Ticks cost);

// A model thread. Start() counts it as running before it is scheduled, so time cannot jump past its start.
class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();
    void Start(std::string name, std::function<void()> body, int processor = -1);
    // Waits (a platform wait) until the thread has returned, then reaps it.
    void Join();
    // Lets the thread run on alone; its record goes when it returns.
    void Detach();
    bool Started() const { return rec_ != nullptr; }
    bool Finished();             // takes the scheduler lock
    bool FinishedLocked() const; // caller holds the scheduler lock
    ThreadRec* Rec() const { return rec_; }

private:
    ThreadRec* rec_ = nullptr;
};

// Registers the calling (test or runner) thread for the scope's lifetime.
class ThreadScope {
public:
    explicit ThreadScope(const char* name = "test");
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

private:
    bool owned_ = false;
};

// Per-thread state other models keep: IRQL and processor number.
ThreadRec* Current();  // null for an unregistered thread
uint8_t CurrentIrql(); // PASSIVE (0) for unregistered threads
// A processor is exclusive at DISPATCH_LEVEL and above: raising there takes a processor (the thread's own
// when it is bound, else any free one), waiting while every allowed one is taken; lowering below gives it
// back. Not to be called with the scheduler lock held.
void SetCurrentIrql(uint8_t irql);
int CurrentProcessor(); // processor the thread runs on (0 when unbound)
void SetCurrentProcessor(int processor);
// Binds the calling thread to its processor (a processor's own threads, an affinity) or frees it to move.
void SetCurrentBound(bool bound);
const char* CurrentName();
// The machine's processors: MODEL_PROCESSORS (1-64) when set, else 2; never the host's. Fixed at first use.
int ProcessorCount();

// Claims the processor for thread `who` at DISPATCH_LEVEL when nobody holds it there (a DPC worker taking its
// next call, in a try-function that any thread may run). True when `who` holds it now.
bool TryTakeProcessorLocked(int processor, ThreadRec* who);

// An interrupt on the calling (delivery) thread's processor: it preempts code there below `dirql` and waits
// for code at or above it; no DPC starts there until LeaveInterrupt(). `thenLocked`, when given, runs under
// the lock once the processor is out of the interrupt and before any thread waiting for it looks again (the
// delivery thread takes the processor there to drain its DPCs, as Windows does when it drops out of DIRQL).
void EnterInterrupt(uint8_t dirql);
void LeaveInterrupt();
void LeaveInterrupt(TryFn thenLocked);
// True when `t` holds the processor that the interrupt the caller runs has preempted: on hardware `t` cannot
// go on until the caller returns (caller holds the lock). Preempted code stops at its next stall or register
// access until the interrupt returns; once this has found it (the caller reports the deadlock), it is let go
// so that the run can end.
bool PreemptedByCallerLocked(const ThreadRec* t);
const char* NameOf(const ThreadRec* t);

// Watchdog over time at raised IRQL, with Windows' own DPC watchdog limits: one DPC or ISR may run 20 s, a
// processor may stay at DISPATCH_LEVEL or above 120 s at a stretch; beyond is a violation. A DPC or ISR
// longer than 1 ms, or a stretch at raised IRQL longer than that, is a notice.
constexpr Ticks kDpcTimeLimit = 20 * kTicksPerSecond;
constexpr Ticks kDpcWatchdogLimit = 120 * kTicksPerSecond;
constexpr Ticks kLongAtRaisedIrql = kTicksPerMs;
void BeginRoutine(const char* what); // a DPC or ISR starts on the calling thread
void EndRoutine();
void CheckWatchdog(); // where time passes at raised IRQL (a stall, a register access)

// A platform call from a thread the platform does not know is a violation; true when the caller is known.
bool KnownThread(const char* fn);

// Lock order, as Driver Verifier's deadlock detection checks it, across spin locks, wait locks, interrupt
// locks and the framework's callback locks: taking B while holding A, where elsewhere A was taken while
// holding B (directly or through other locks), is reported. `lock` is the lock's address; `kind` names it.
void LockAcquired(const void* lock, const char* kind, bool tryOnly = false);
void LockReleased(const void* lock);
void LockForgotten(const void* lock); // its memory is re-initialised or goes

// Notices: what Windows tolerates but a reviewer should see (a long DPC). Kept for tests; each kind is
// printed once.
void Notice(const std::string& rule, const std::string& detail);
std::vector<std::string> Notices();
void ClearNotices();

// A broken platform rule (an IRQL rule, a stray DMA address, a lock released twice). The default handler
// prints the report and aborts the run; a test may install its own to observe the report.
using ViolationHandler = std::function<void(const std::string& rule, const std::string& detail)>;
void Violation(const std::string& rule, const std::string& detail);
ViolationHandler SetViolationHandler(ViolationHandler handler);

// ---- Controlled scheduling ------------------------------------------------------------------------------
// Free-running by default: model threads run truly in parallel. TARVEX_SCHEDULE=random:SEED or
// pct:SEED:DEPTH[:STEPS] (read once, before the first thread registers) selects the controlled mode instead:
// exactly one registered thread runs at a time (it holds the baton), and at every scheduling point (each
// platform call: locks, interlocked operations, events and waits, DPC, work-item and timer queueing,
// register accesses, pool calls, IRQL changes) a generator seeded with SEED chooses who runs next. "random"
// chooses among the runnable threads uniformly at each point; "pct" gives each thread a random priority,
// runs the highest runnable one and lowers the running thread's priority at DEPTH-1 random points among the
// first STEPS (default 20000): a bug of depth DEPTH shows with probability at least 1/(n * STEPS^(DEPTH-1))
// per run of n threads. Blocking hands the baton on; the clock moves only when nothing is runnable. The same
// seed gives the same run, and the digest of its schedule, printed at exit, shows it.
enum class ScheduleMode { Free, Random, Pct };
namespace detail {
extern std::atomic<bool> gControlled;
void SchedulePointSlow(const char* what, bool yield);
} // namespace detail
inline bool Controlled() {
    return detail::gControlled.load(std::memory_order_relaxed);
}
// A scheduling point: in the controlled mode the baton may move to another runnable thread here (`yield`:
// to another one if there is any, as a zero-length delay asks). Never with the scheduler lock held.
inline void SchedulePoint(const char* what, bool yield = false) {
    if (Controlled()) [[unlikely]]
        detail::SchedulePointSlow(what, yield);
}
// Gives the processor to another thread once (a spin loop's pause): the host's yield, or in the controlled
// mode a scheduling point that runs another runnable thread when there is one.
void SpinPause();
ScheduleMode Schedule();
// "random:7", "pct:7:3" or "free"; the line that replays this run ("TARVEX_SCHEDULE=random:7").
std::string ScheduleName();
std::string ScheduleReplay();
// Scheduling points passed and the digest of the choices made at them and of the clock's moves.
uint64_t ScheduleSteps();
uint64_t ScheduleDigest();

// Counts for tests and diagnostics.
int RegisteredThreads();
int RunningThreads();
// How often the registered threads of that name slept on the host and were woken there (each a futex wake
// and a context switch), over their lives. TARVEX_WAKE_STATS=1 prints them all at exit, by wait.
uint64_t HostWakeups(const std::string& threadName);
// The names of the registered threads, sorted (what a test left running shows by name).
std::vector<std::string> RegisteredThreadNames();

} // namespace model
