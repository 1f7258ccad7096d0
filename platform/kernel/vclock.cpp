#include "kernel/vclock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace model {

struct ThreadRec {
    std::string name;
    std::thread th;
    std::condition_variable cv;
    const std::function<bool()>* tryFn = nullptr;
    Ticks deadline = kForever;
    bool waiting = false;
    bool woken = false;
    bool timedOut = false;
    bool finished = false;
    bool detached = false;
    uint8_t irql = 0;
    int processor = 0;
    int idleRank = -1; // >= 0 while in WaitUntilOthersBlocked
    uint64_t idleSeq = 0;
};

namespace {

struct Sched {
    std::mutex mu;
    std::vector<ThreadRec*> waiters; // in arrival order
    int registered = 0;
    int running = 0;
    std::atomic<Ticks> now{0};
    uint64_t idleSeq = 0;
    std::atomic<bool> realTime{false};
    std::chrono::steady_clock::time_point realStart = std::chrono::steady_clock::now();
};

Sched& S() {
    static Sched* s = new Sched; // never destroyed: threads may outlive static destruction order
    return *s;
}

thread_local ThreadRec* tlCurrent = nullptr;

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
    r->woken = true;
    r->timedOut = timedOut;
    r->waiting = false;
    S().running++;
    r->cv.notify_one();
}

// With every registered thread blocked, move time to the earliest deadline and time those waiters out.
void MaybeAdvance() {
    Sched& s = S();
    if (s.running > 0 || s.waiters.empty())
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
    if (next == kForever)
        return; // only an outside thread can help now (real input, a test's unregistered thread)
    if (next > s.now.load())
        s.now.store(next);
    std::vector<ThreadRec*> due;
    for (ThreadRec* r : s.waiters)
        if (r->deadline <= s.now)
            due.push_back(r);
    for (ThreadRec* r : due) {
        RemoveWaiter(r);
        Wake(r, true);
    }
}

std::mutex& ViolationMu() {
    static std::mutex* m = new std::mutex;
    return *m;
}
ViolationHandler& Handler() {
    static ViolationHandler* h = new ViolationHandler;
    return *h;
}

} // namespace

std::unique_lock<std::mutex> Lock() {
    return std::unique_lock<std::mutex>(S().mu);
}

Ticks Now() {
    return NowLocked();
}

void UseRealTime(bool real) {
    auto lk = Lock();
    if (real && !S().realTime.load())
        S().realStart = std::chrono::steady_clock::now() - std::chrono::nanoseconds(S().now.load() * 100);
    S().realTime.store(real);
}

bool RealTime() {
    return S().realTime.load();
}

namespace {

bool WaitImpl(std::unique_lock<std::mutex>& lk, const std::function<bool()>& tryFn, Ticks deadline,
              int idleRank) {
    Sched& s = S();
    ThreadRec temp;
    ThreadRec* me = tlCurrent;
    if (me == nullptr) { // an outside thread waits like a registered one for the duration
        temp.name = "unregistered";
        me = &temp;
        tlCurrent = me;
        s.registered++;
        s.running++;
    }
    me->tryFn = &tryFn;
    me->deadline = deadline;
    me->idleRank = idleRank;
    me->idleSeq = s.idleSeq++;
    me->woken = false;
    me->timedOut = false;
    me->waiting = true;
    s.waiters.push_back(me);
    s.running--;
    MaybeAdvance();
    while (!me->woken) {
        if (s.realTime.load() && deadline != kForever) {
            Ticks left = deadline - RealNow();
            if (left <= 0) {
                RemoveWaiter(me);
                Wake(me, true);
                break;
            }
            me->cv.wait_for(lk, std::chrono::nanoseconds(left * 100));
        } else {
            me->cv.wait(lk);
        }
    }
    me->tryFn = nullptr;
    me->idleRank = -1;
    bool ok = !me->timedOut;
    if (me == &temp) {
        s.running--;
        s.registered--;
        tlCurrent = nullptr;
        MaybeAdvance();
    }
    return ok;
}

} // namespace

bool Wait(std::unique_lock<std::mutex>& lk, const std::function<bool()>& tryFn, Ticks deadline) {
    if (tryFn())
        return true;
    if (deadline <= NowLocked())
        return false;
    return WaitImpl(lk, tryFn, deadline, -1);
}

void WaitUntilOthersBlocked(std::unique_lock<std::mutex>& lk, int rank) {
    static const std::function<bool()> never = [] { return false; };
    WaitImpl(lk, never, kForever, rank < 0 ? 0 : rank);
}

void Notify(std::unique_lock<std::mutex>&) {
    Sched& s = S();
    for (size_t i = 0; i < s.waiters.size();) {
        ThreadRec* r = s.waiters[i];
        if ((*r->tryFn)()) {
            s.waiters.erase(s.waiters.begin() + static_cast<std::ptrdiff_t>(i));
            Wake(r, false);
        } else {
            ++i;
        }
    }
}

void SleepFor(Ticks duration) {
    auto lk = Lock();
    static const std::function<bool()> never = [] { return false; };
    Ticks now = NowLocked();
    Wait(lk, never, duration >= kForever - now ? kForever : now + duration);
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
        S().registered++;
        S().running++;
    }
    rec->th = std::thread([rec, body = std::move(body)] {
        tlCurrent = rec;
        body();
        auto lk = Lock();
        rec->finished = true;
        S().running--;
        S().registered--;
        Notify(lk);
        MaybeAdvance();
        if (rec->detached) {
            lk.unlock();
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
        Wait(lk, [rec] { return rec->finished; });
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
    rec->detached = true;
    rec->th.detach();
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
    auto lk = Lock();
    S().registered++;
    S().running++;
    tlCurrent = rec;
    owned_ = true;
}

ThreadScope::~ThreadScope() {
    if (!owned_)
        return;
    ThreadRec* rec = tlCurrent;
    {
        auto lk = Lock();
        S().running--;
        S().registered--;
        tlCurrent = nullptr;
        MaybeAdvance();
    }
    delete rec;
}

ThreadRec* Current() {
    return tlCurrent;
}
uint8_t CurrentIrql() {
    return tlCurrent ? tlCurrent->irql : 0;
}
void SetCurrentIrql(uint8_t irql) {
    if (tlCurrent)
        tlCurrent->irql = irql;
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
        unsigned hc = std::thread::hardware_concurrency();
        return hc == 0 ? 1 : static_cast<int>(std::min(hc, 64u));
    }();
    return n;
}

void Violation(const std::string& rule, const std::string& detail) {
    ViolationHandler h;
    {
        std::lock_guard<std::mutex> g(ViolationMu());
        h = Handler();
    }
    if (h) {
        h(rule, detail);
        return;
    }
    std::fprintf(stderr, "\n*** platform rule broken: %s\n*** %s (thread %s, IRQL %u)\n", rule.c_str(),
                 detail.c_str(), CurrentName(), CurrentIrql());
    std::fflush(stderr);
    std::abort();
}

ViolationHandler SetViolationHandler(ViolationHandler handler) {
    std::lock_guard<std::mutex> g(ViolationMu());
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

} // namespace model
