#include "kernel/processors.h"

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kernel/kernel_internal.h"

namespace model {

namespace {

// A FIFO of deferred calls served by one or more model threads. Lives for the process: its threads block in
// model::Wait without a deadline when idle, so they never hold the clock back.
struct CallQueue {
    std::deque<DeferredCall*> fifo;
    int idle = 0;     // threads of this queue waiting for work
    int starting = 0; // threads started for it that have not waited yet: they are as good as idle
};

struct DpcProcessor {
    CallQueue q;
    uint64_t taken = 0; // calls taken off the queue, or cancelled
    uint64_t done = 0;  // of those, finished (a cancelled one counts as finished)
};

struct Machine {
    std::vector<DpcProcessor> cpus;
    CallQueue work;
    int workers = 0;
    uint64_t workTaken = 0; // work items taken off the queue by a worker
    bool balancing = false; // the balance watches a period for an item taken
    // Timer service: earliest due first; seq breaks ties in arming order.
    std::set<std::tuple<Ticks, uint64_t, TimerEntry*>> timers;
    uint64_t nextSeq = 1;
    ThreadRec* timerService = nullptr; // while it waits for its next expiry
    Ticks timerWaitDue = kForever;     // the expiry it waits for
    bool timerDueNow = false;          // one was armed for a time already reached
    std::mutex threadsMu;
    std::deque<Thread> threads; // the machine's threads, never joined
};

Machine& M() {
    static Machine* m = [] { // never destroyed: its threads live for the process
        auto* mm = new Machine;
        mm->cpus.resize(static_cast<size_t>(ProcessorCount()));
        return mm;
    }();
    return *m;
}

Thread& NewMachineThread() {
    std::lock_guard<std::mutex> g(M().threadsMu);
    return M().threads.emplace_back();
}

thread_local DeferredCall* tlRunning = nullptr; // the call this worker runs now

// Runs one call at `irql` on the current thread and checks the callback gave the IRQL back.
void RunCall(DeferredCall* call, uint8_t irql, const char* what) {
    SyncAcquire(call); // ordered after the queuing
    SetCurrentIrql(irql);
    DeferredCall* outer = tlRunning;
    tlRunning = call;
    if (irql >= kDispatchLevel)
        BeginRoutine(what);
    call->fn();
    if (irql >= kDispatchLevel)
        EndRoutine();
    tlRunning = outer;
    CheckIrqlRestored(irql, what);
    SetCurrentIrql(kPassiveLevel);
}

// Takes the first call of `q`, which holds one (caller holds the lock), and marks it running.
DeferredCall* PopQueued(CallQueue& q, uint64_t* taken) {
    DeferredCall* call = q.fifo.front();
    q.fifo.pop_front();
    call->queued = false;
    call->runningCount++;
    if (taken != nullptr)
        (*taken)++;
    return call;
}

// Takes the next call of `q` (caller holds the lock); marks it running. The try-function does the taking
// and the accounting: a notify wakes every waiter whose try succeeds, and the state must be right before the
// woken worker gets the lock back.
// A DPC queue (`cpu` >= 0) takes its next call only while its processor is free at DISPATCH_LEVEL.
DeferredCall* TakeNext(model::SchedLock& lk, CallQueue& q, uint64_t* taken, int cpu) {
    DeferredCall* call = nullptr;
    ThreadRec* self = Current();
    q.idle++;
    // The queue changes under plain Notify calls; a DPC queue's worker also waits for its processor.
    const WaitKeys keys = cpu >= 0 ? WaitKeys{{&q, kProcessorsKey}, 2} : WaitKeys{{&q}, 1};
    Wait(
        lk, keys,
        [&q, &call, taken, cpu, self] {
            if (q.fifo.empty())
                return false;
            if (cpu >= 0 && !TryTakeProcessorLocked(cpu, self))
                return false;
            call = PopQueued(q, taken);
            q.idle--;
            return true;
        },
        kForever, cpu >= 0 ? "DPCs to run" : "work to run", &q);
    return call;
}

void Finish(DeferredCall* call, uint64_t* done, const void* queue) {
    SyncRelease(call); // ordered before whoever waits for it to be idle
    SyncRelease(queue);
    auto lk = Lock();
    call->runningCount--;
    if (done != nullptr)
        (*done)++;
    Notify(lk, call);
}

// Takes the first queued call of processor `cpu`'s DPC queue for `self` when the processor is free (caller
// holds the lock); marks it running.
DeferredCall* TakeFirstDpc(int cpu, ThreadRec* self) {
    DpcProcessor& p = M().cpus[static_cast<size_t>(cpu)];
    if (p.q.fifo.empty() || !TryTakeProcessorLocked(cpu, self))
        return nullptr;
    return PopQueued(p.q, &p.taken);
}

void DpcWorker(int cpu) {
    SetCurrentBound(true);
    for (;;) {
        DeferredCall* call;
        DpcProcessor& p = M().cpus[static_cast<size_t>(cpu)];
        {
            auto lk = Lock();
            call = TakeNext(lk, p.q, &p.taken, cpu);
        }
        RunCall(call, kDispatchLevel, "DPC");
        Finish(call, &p.done, &p);
    }
}

void WorkWorker() {
    bool first = true;
    for (;;) {
        DeferredCall* call;
        {
            auto lk = Lock();
            if (first)
                M().work.starting--; // idle from here on, under the same lock
            first = false;
            call = TakeNext(lk, M().work, &M().workTaken, -1);
            // One worker fewer idle, or an item taken in the balance period: the balance looks again.
            if (!M().work.fifo.empty() || M().balancing)
                Notify(lk, &M().work);
        }
        RunCall(call, kPassiveLevel, "work item");
        Finish(call, nullptr, &M().work);
    }
}

void StartWorkWorker(int index) {
    NewMachineThread().Start("system-worker-" + std::to_string(index), WorkWorker, index % ProcessorCount());
}

// The balance manager: waits while work items wait with every worker busy, and adds a worker when a whole
// period passed with none taken.
void WorkBalancer() {
    Machine& m = M();
    auto lk = Lock();
    for (;;) {
        Wait(
            lk, WaitKeys{{&m.work}, 1},
            [&m] {
                return !m.work.fifo.empty() && m.work.idle + m.work.starting == 0 &&
                       m.workers < kMaxSystemWorkers;
            },
            kForever, "work items waiting for a worker", &m.work);
        const uint64_t taken = m.workTaken;
        m.balancing = true;
        const bool moved = Wait(
            lk, WaitKeys{{&m.work}, 1}, [&m, taken] { return m.workTaken != taken || m.work.fifo.empty(); },
            Now() + kWorkerBalancePeriod, "the worker balance period", &m.workTaken);
        m.balancing = false;
        if (moved)
            continue;
        const int index = m.workers++;
        m.work.starting++;
        lk.unlock();
        StartWorkWorker(index);
        lk.lock();
    }
}

// Expiries go round the processors, as the clock interrupt's timer processing moves between them on
// Windows: nothing may count on the processor a timer DPC runs on unless its DPC names one.
void TimerThread() {
    Machine& m = M();
    auto lk = Lock();
    int next = 0;
    for (;;) {
        Ticks now = Now();
        while (!m.timers.empty() && std::get<0>(*m.timers.begin()) <= now) {
            TimerEntry* t = std::get<2>(*m.timers.begin());
            m.timers.erase(m.timers.begin());
            t->armed = false;
            SyncAcquire(t); // ordered after the arming
            QueueDpcLocked(lk, &t->call, next);
            next = (next + 1) % static_cast<int>(m.cpus.size());
        }
        // Like the clock interrupt, it comes at the earliest expiry only: arming a timer moves that time
        // forward (or expires it at once when it is due) rather than waking the service to look.
        m.timerWaitDue = m.timers.empty() ? kForever : std::get<0>(*m.timers.begin());
        m.timerService = Current();
        Wait(
            lk, WaitKeys{{&m.timers}, 1}, [&m] { return m.timerDueNow; }, m.timerWaitDue, "timers to expire");
        m.timerService = nullptr;
        m.timerDueNow = false;
    }
}

std::once_flag gStarted;

void StartMachine() {
    std::call_once(gStarted, [] {
        Machine& m = M();
        int n = ProcessorCount();
        {
            auto lk = Lock();
            m.workers = kInitialSystemWorkers;
            m.work.starting = kInitialSystemWorkers;
        }
        for (int i = 0; i < n; i++) {
            NewMachineThread().Start(
                "dpc-" + std::to_string(i), [i] { DpcWorker(i); }, i);
        }
        for (int i = 0; i < kInitialSystemWorkers; i++)
            StartWorkWorker(i);
        NewMachineThread().Start("system-worker-balance", WorkBalancer, 0);
        NewMachineThread().Start("timer-service", TimerThread, 0);
    });
}

bool RemoveFromQueue(CallQueue& q, DeferredCall* call) {
    for (auto it = q.fifo.begin(); it != q.fifo.end(); ++it)
        if (*it == call) {
            q.fifo.erase(it);
            return true;
        }
    return false;
}

// Waits until no instance runs, apart from the caller's own when it waits from inside the call.
void WaitIdle(DeferredCall* call, const char* what) {
    if (CurrentIrql() > kPassiveLevel) {
        Violation("IRQL: wait at DISPATCH_LEVEL", std::string("waiting for a ") + what + " to finish");
        return;
    }
    int self = tlRunning == call ? 1 : 0;
    auto lk = Lock();
    Wait(
        lk, WaitKeys{{call}, 1}, [call, self] { return call->runningCount <= self; }, kForever, what, call);
    SyncAcquire(call);
}

} // namespace

void EnsureProcessorsStarted() {
    StartMachine();
}

DeferredCall* TakeDpcLocked(int processor) {
    return TakeFirstDpc(processor % static_cast<int>(M().cpus.size()), Current());
}

void RunTakenDpcs(DeferredCall* call, int processor) {
    const int cpu = processor % static_cast<int>(M().cpus.size());
    DpcProcessor& p = M().cpus[static_cast<size_t>(cpu)];
    while (call != nullptr) {
        RunCall(call, kDispatchLevel, "DPC");
        Finish(call, &p.done, &p);
        auto lk = Lock();
        call = TakeFirstDpc(cpu, Current());
    }
}

bool QueueDpcLocked(model::SchedLock& lk, DeferredCall* call, int processor) {
    if (call->queued)
        return false;
    Machine& m = M();
    int n = static_cast<int>(m.cpus.size());
    int cpu = processor >= 0 && processor < n ? processor : CurrentProcessor() % n;
    SyncRelease(call);
    call->queued = true;
    call->processor = cpu;
    m.cpus[static_cast<size_t>(cpu)].q.fifo.push_back(call);
    Notify(lk, &m.cpus[static_cast<size_t>(cpu)].q);
    return true;
}

namespace {
// Runs a *Locked operation under the scheduler lock, with the machine started.
template <typename Op> bool Started(Op op) {
    SchedulePoint("queue");
    StartMachine();
    auto lk = Lock();
    return op(lk);
}
} // namespace

bool QueueDpc(DeferredCall* call, int processor) {
    return Started([&](auto& lk) { return QueueDpcLocked(lk, call, processor); });
}

bool CancelDpc(DeferredCall* call) {
    return Started([&](auto& lk) { return CancelDpcLocked(lk, call); });
}

bool CancelDpcLocked(model::SchedLock& lk, DeferredCall* call) {
    if (!call->queued)
        return false;
    DpcProcessor& p = M().cpus[static_cast<size_t>(call->processor)];
    RemoveFromQueue(p.q, call);
    p.taken++;
    p.done++;
    call->queued = false;
    Notify(lk);
    return true;
}

void WaitDpcIdle(DeferredCall* call) {
    WaitIdle(call, "DPC");
}

bool QueueWork(DeferredCall* call) {
    return Started([&](auto& lk) {
        if (call->queued)
            return false;
        SyncRelease(call);
        call->queued = true;
        M().work.fifo.push_back(call);
        Notify(lk, &M().work);
        return true;
    });
}

bool CancelWork(DeferredCall* call) {
    return Started([&](auto& lk) {
        if (!call->queued)
            return false;
        RemoveFromQueue(M().work, call);
        call->queued = false;
        Notify(lk);
        return true;
    });
}

void WaitWorkIdle(DeferredCall* call) {
    WaitIdle(call, "work item");
}

bool ArmTimerLocked(model::SchedLock& lk, TimerEntry* timer, Ticks absoluteDue) {
    Machine& m = M();
    bool was = timer->armed;
    if (was)
        m.timers.erase({timer->due, timer->seq, timer});
    SyncRelease(timer);
    timer->due = absoluteDue;
    timer->seq = m.nextSeq++;
    timer->armed = true;
    m.timers.insert({timer->due, timer->seq, timer});
    if (absoluteDue < m.timerWaitDue) {
        m.timerWaitDue = absoluteDue;
        AdvanceDeadlineLocked(lk, m.timerService, absoluteDue);
    }
    if (absoluteDue <= Now()) { // due already: it expires now
        m.timerDueNow = true;
        Notify(lk, &m.timers);
    }
    return was;
}

bool DisarmTimerLocked(model::SchedLock&, TimerEntry* timer) {
    if (!timer->armed)
        return false;
    Machine& m = M();
    m.timers.erase({timer->due, timer->seq, timer});
    timer->armed = false; // the service may still come at its time, and finds nothing due
    return true;
}

bool ArmTimer(TimerEntry* timer, Ticks absoluteDue) {
    return Started([&](auto& lk) { return ArmTimerLocked(lk, timer, absoluteDue); });
}

bool DisarmTimer(TimerEntry* timer) {
    return Started([&](auto& lk) { return DisarmTimerLocked(lk, timer); });
}

void FlushQueuedDpcs() {
    StartMachine();
    if (CurrentIrql() > kPassiveLevel) {
        Violation("IRQL: wait at DISPATCH_LEVEL", "KeFlushQueuedDpcs above PASSIVE_LEVEL");
        return;
    }
    // Each processor serves its queue in order: what is queued or running now is done once `done` reaches
    // the calls taken so far plus those still queued.
    auto lk = Lock();
    Machine& m = M();
    std::vector<uint64_t> target;
    for (auto& cpu : m.cpus)
        target.push_back(cpu.taken + cpu.q.fifo.size());
    Wait(
        lk,
        [&m, &target] {
            for (size_t i = 0; i < m.cpus.size(); i++)
                if (m.cpus[i].done < target[i])
                    return false;
            return true;
        },
        kForever, "queued DPCs to finish");
    for (auto& cpu : m.cpus)
        SyncAcquire(&cpu);
}

} // namespace model
