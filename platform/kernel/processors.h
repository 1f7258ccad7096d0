// The kernel model's processors, as the other models (KMDF, the class extensions) use them: one DPC queue and
// worker thread per processor, the system worker threads, and the timer service. Implemented by the kernel
// model; KeInsertQueueDpc, IoQueueWorkItem-style work and KeSetTimer are built on the same machinery.
#pragma once

#include <cstdint>
#include <functional>

#include "kernel/vclock.h"

namespace model {

constexpr uint8_t kPassiveLevel = 0;
constexpr uint8_t kApcLevel = 1;
constexpr uint8_t kDispatchLevel = 2;
constexpr uint8_t kDeviceLevel = 5; // the DIRQL the interrupt model runs service routines at

// A deferred call. The owner keeps the record alive while it is queued or running (a call that ends its
// owner's life must leave freeing the record to someone who waits for it to be idle). Wait*Idle from inside
// the call itself waits only for its other instances.
struct DeferredCall {
    std::function<void()> fn;
    // Managed by the kernel model:
    bool queued = false;
    int runningCount = 0;
    int processor = -1;
};

// Queues the call on a processor's DPC worker (processor -1: the caller's processor); it runs at
// DISPATCH_LEVEL. Returns false when it was already queued (nothing changes).
bool QueueDpc(DeferredCall* call, int processor = -1);
// Removes a queued call; returns false when it was not queued (it may be running).
bool CancelDpc(DeferredCall* call);
// Waits until no instance of the call is running (a platform wait; passive level only).
void WaitDpcIdle(DeferredCall* call);

// The system worker threads as Windows keeps them: a few threads serve one queue and a work item waits there
// while all of them are busy. As its balance manager does, once a second a queue whose items waited with
// none taken gets one more thread, up to a fixed bound, and none goes away. A work item that blocks holds
// the others back by about a second per thread added; work that can finish only once a later item runs
// deadlocks when it has taken every worker, as it would there.
constexpr int kInitialSystemWorkers = 4;
constexpr int kMaxSystemWorkers = 16;
constexpr Ticks kWorkerBalancePeriod = kTicksPerSecond;

// Queues the call on a system worker thread; it runs at PASSIVE_LEVEL. False when already queued.
bool QueueWork(DeferredCall* call);
bool CancelWork(DeferredCall* call);
void WaitWorkIdle(DeferredCall* call);

// Timer service: runs the call on the timer thread's processor as a DPC when the absolute due time has
// passed. A re-arm replaces the due time. Returns true when it was armed before.
struct TimerEntry {
    DeferredCall call;
    Ticks due = 0;
    bool armed = false;
    uint64_t seq = 0; // managed by the kernel model: equal due times fire in arming order
};
bool ArmTimer(TimerEntry* timer, Ticks absoluteDue);
bool DisarmTimer(TimerEntry* timer);

// The same under the scheduler lock the caller already holds (for models that keep their own dispatcher
// state under it and must queue or arm atomically with it).
bool QueueDpcLocked(model::SchedLock& lk, DeferredCall* call, int processor = -1);
bool CancelDpcLocked(model::SchedLock& lk, DeferredCall* call);
bool ArmTimerLocked(model::SchedLock& lk, TimerEntry* timer, Ticks absoluteDue);
bool DisarmTimerLocked(model::SchedLock& lk, TimerEntry* timer);

// Starts the processors' threads if they are not running yet (they start on first use otherwise). Call it
// before taking the scheduler lock for a *Locked function.
void EnsureProcessorsStarted();

// The system clock's interval (15.625 ms) and the first tick at or after `due`: timers and timed waits expire
// at clock interrupts unless a high-resolution timer asked otherwise. A due time already reached stays as it
// is: a timer set for now expires at once, as an already-expired one does on Windows.
constexpr Ticks kClockInterval = 156'250;
Ticks OnClockTick(Ticks due);

// Waits (passive level) until every DPC queued or running at the call has finished.
void FlushQueuedDpcs();

} // namespace model
