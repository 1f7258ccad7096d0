// The models' one clock and scheduler core.
//
// Every model thread (system threads, framework workers, firmware threads, the tool's threads and a test's
// own thread) is registered here. All blocking in the models goes through Wait(): a thread that waits is
// "blocked"; when every registered thread is blocked, virtual time jumps to the earliest deadline. State that
// wakes waiters (events, locks, queues) is guarded by the one scheduler lock, and a waiter's try-function is
// run by whoever changes that state, so a wake-up is never lost and time never jumps past a runnable thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace model {

using Ticks = int64_t; // 100-ns units
constexpr Ticks kForever = INT64_MAX;
constexpr Ticks kTicksPerMs = 10'000;
constexpr Ticks kTicksPerSecond = 10'000'000;

struct ThreadRec;

// The scheduler lock. Dispatcher-object state of every model lives under it.
std::unique_lock<std::mutex> Lock();

// Current time (virtual by default; real when the runner chose real time before any thread started).
// Lock-free: callable with or without the scheduler lock held.
Ticks Now();
void UseRealTime(bool real);
bool RealTime();

// Blocks the caller until tryFn() returns true or `deadline` (absolute) passes. tryFn runs under the
// scheduler lock, by the waiter or by a thread calling Notify(); it may consume what it waits for (an
// auto-reset event, a lock). Returns true when tryFn succeeded, false on time-out.
bool Wait(std::unique_lock<std::mutex>& lk, const std::function<bool()>& tryFn, Ticks deadline = kForever);

// Blocks until every other registered thread is blocked in a wait, then returns before time moves on: what
// the caller does next comes after everything else that could run at this instant. Among several such callers
// the lowest rank goes first, equal ranks in arrival order. (In real-time mode it returns on the same
// condition.)
void WaitUntilOthersBlocked(std::unique_lock<std::mutex>& lk, int rank = 0);

// Re-runs the try-functions of the blocked threads after their state changed. Caller holds the lock.
void Notify(std::unique_lock<std::mutex>& lk);

// Lets time pass for the caller (a delay or a stall): it counts as blocked until the deadline.
void SleepFor(Ticks duration);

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
void SetCurrentIrql(uint8_t irql);
int CurrentProcessor(); // processor the thread runs on (0 when unbound)
void SetCurrentProcessor(int processor);
const char* CurrentName();
int ProcessorCount(); // the machine's cores, fixed at first use

// A broken platform rule (an IRQL rule, a stray DMA address, a lock released twice). The default handler
// prints the report and aborts the run; a test may install its own to observe the report.
using ViolationHandler = std::function<void(const std::string& rule, const std::string& detail)>;
void Violation(const std::string& rule, const std::string& detail);
ViolationHandler SetViolationHandler(ViolationHandler handler);

// Counts for tests and diagnostics.
int RegisteredThreads();
int RunningThreads();

} // namespace model
