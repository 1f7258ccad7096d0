// Interrupt inputs and their delivery: a processor's delivery thread runs the connected service routines at
// their DIRQL, then the DPCs they queued there while the processor is free, as Windows drains a processor's
// DPC queue when it drops out of DIRQL (no DPC thread is woken for them). Each processor has two such
// threads, one delivering at a time: while one runs DPCs the other delivers, so an interrupt still preempts
// them. Messages are edge events; lines are level-triggered.
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/device_model.h"
#include "kernel/kernel_internal.h"
#include "kernel/processors.h"

namespace model {

namespace {

// Consecutive unclaimed deliveries of an asserted line after which it counts as a storm.
constexpr unsigned kStormLimit = 1000;

struct Routine {
    ServiceRoutine isr;
    uint8_t dirql;
};
using Routines = std::vector<Routine>;

struct Input {
    std::shared_ptr<const Routines> routines; // replaced, never changed, so a delivery can run a snapshot
    bool queued = false;
    bool level = false;    // driven by SetInterruptLine
    bool asserted = false; // level inputs only
    bool storm = false;    // masked after a storm until the line drops
    unsigned unclaimed = 0;
    int running = 0;
};

struct Controller {
    std::map<InterruptId, Input> inputs;
    std::vector<std::deque<InterruptId>> queues; // per processor
    std::vector<uint8_t> delivering;             // per processor: a delivery thread took an interrupt there
    InterruptId nextId = 1;
    std::deque<Thread> threads; // delivery threads, never joined
};

Controller& C() {
    static Controller* c = [] {
        auto* cc = new Controller;
        cc->queues.resize(static_cast<size_t>(ProcessorCount()));
        cc->delivering.resize(static_cast<size_t>(ProcessorCount()));
        return cc;
    }();
    return *c;
}

thread_local InterruptId tlDelivering = 0;

void QueueLocked(model::SchedLock& lk, InterruptId id, Input& in) {
    if (in.queued)
        return;
    in.queued = true;
    SyncRelease(&in);
    auto& q = C().queues[id % C().queues.size()];
    q.push_back(id);
    Notify(lk, &q);
}

void DeliveryThread(int cpu) {
    SetCurrentBound(true);
    Controller& c = C();
    auto& q = c.queues[static_cast<size_t>(cpu)];
    uint8_t& delivering = c.delivering[static_cast<size_t>(cpu)];
    bool holding = false; // this thread is the one delivering there: it keeps on while interrupts come
    for (;;) {
        InterruptId id = 0;
        std::shared_ptr<const Routines> routines;
        {
            auto lk = Lock();
            if (holding)
                delivering = 0;
            Wait(
                lk, WaitKeys{{&q}, 1},
                [&q, &id, &delivering] {
                    if (q.empty() || delivering)
                        return false;
                    id = q.front();
                    q.pop_front();
                    delivering = 1;
                    return true;
                },
                kForever, "interrupts to deliver", &q);
            holding = true;
            Input& in = c.inputs[id];
            SyncAcquire(&in);
            in.queued = false;
            if (in.level && (!in.asserted || in.storm))
                continue;
            routines = in.routines;
            in.running++;
        }
        bool claimed = false;
        DeferredCall* dpc = nullptr;
        tlDelivering = id;
        if (routines && !routines->empty()) {
            uint8_t top = 0;
            for (const Routine& r : *routines)
                top = std::max(top, r.dirql);
            EnterInterrupt(top);
            BeginRoutine("ISR");
            for (const Routine& r : *routines) {
                SetCurrentIrql(r.dirql);
                claimed = r.isr(id);
                CheckIrqlRestored(r.dirql, "interrupt service routine");
                if (claimed)
                    break;
            }
            EndRoutine();
            LeaveInterrupt([cpu, &dpc] {
                dpc = TakeDpcLocked(cpu);
                return true;
            });
        }
        tlDelivering = 0;
        bool storm = false, again = false;
        {
            auto lk = Lock();
            Input& in = c.inputs[id];
            SyncRelease(&in); // ordered before a disconnect that waits for the routine
            in.running--;
            if (in.level) {
                in.unclaimed = claimed ? 0 : in.unclaimed + 1;
                if (in.asserted && in.unclaimed >= kStormLimit) {
                    in.storm = storm = true;
                } else if (in.asserted) {
                    QueueLocked(lk, id, in); // level: asserted means deliver again
                    again = true;
                }
            }
            if (dpc != nullptr) { // the next interrupt here goes to the other thread while this one runs DPCs
                delivering = 0;
                holding = false;
            }
            Notify(lk);
        }
        if (storm)
            Violation("interrupt storm",
                      "line " + std::to_string(id) + " stays asserted and no routine claims it");
        if (dpc != nullptr)
            RunTakenDpcs(dpc, cpu);
        else if (claimed && again && !storm)
            SpinPause(); // a line still asserted: let the DPC that silences the device get a core first
    }
}

std::once_flag gStarted;

void StartDelivery() {
    std::call_once(gStarted, [] {
        for (int i = 0; i < ProcessorCount(); i++)
            for (const char* which : {"", ".1"})
                C().threads.emplace_back().Start(
                    "interrupt-" + std::to_string(i) + which, [i] { DeliveryThread(i); }, i);
    });
}

} // namespace

InterruptId AllocateInterruptIds(unsigned count) {
    auto lk = Lock();
    InterruptId first = C().nextId;
    C().nextId += count;
    return first;
}

void FreeInterruptIds(InterruptId first, unsigned count) {
    std::string problem;
    {
        auto lk = Lock();
        for (InterruptId id = first; id < first + count; id++) {
            auto it = C().inputs.find(id);
            if (it == C().inputs.end())
                continue;
            if (it->second.routines && !it->second.routines->empty())
                problem = "interrupt " + std::to_string(id) + " freed while connected";
            else if (!it->second.queued && it->second.running == 0)
                C().inputs.erase(it);
        }
    }
    if (!problem.empty())
        Violation("interrupt: FreeInterruptIds", problem);
}

void RaiseInterrupt(InterruptId id) {
    StartDelivery();
    auto lk = Lock();
    QueueLocked(lk, id, C().inputs[id]);
}

void SetInterruptLine(InterruptId id, bool asserted) {
    StartDelivery();
    auto lk = Lock();
    Input& in = C().inputs[id];
    in.level = true;
    in.asserted = asserted;
    if (!asserted) {
        in.storm = false;
        in.unclaimed = 0;
        return;
    }
    if (!in.storm)
        QueueLocked(lk, id, in);
}

void ConnectInterrupt(InterruptId id, ServiceRoutine isr, uint8_t dirql) {
    StartDelivery();
    auto lk = Lock();
    Input& in = C().inputs[id];
    auto next = std::make_shared<Routines>(in.routines ? *in.routines : Routines{});
    next->push_back({std::move(isr), dirql});
    in.routines = std::move(next);
    if (in.level && in.asserted && !in.storm)
        QueueLocked(lk, id, in); // a line asserted before the connect is seen now
}

void DisconnectInterrupt(InterruptId id) {
    auto lk = Lock();
    Input& in = C().inputs[id];
    in.routines.reset();
    if (tlDelivering == id)
        return; // from inside its own routine: nothing else of it runs on this input's processor
    Wait(
        lk, [&in] { return in.running == 0; }, kForever, "an interrupt routine to return", &in);
    SyncAcquire(&in);
}

} // namespace model
