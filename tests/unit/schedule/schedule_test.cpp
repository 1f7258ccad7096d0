// The controlled scheduler finds races that free-running parallel threads almost never show: planted bugs,
// each run as a child process of this test under one seed after another until the seed that shows it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/kernel_model.h"
#include "kernel/processors.h"
#include "kernel/vclock.h"
#include "ntddk.h"

namespace planted {
bool Win32ThreadsLoseAClaim(); // win32_race.cpp
}

namespace {

constexpr ULONG kTag = model::PoolTag("Plnt");
constexpr int kBroken = 3; // the child's exit status when the planted race showed

// A work item whose end the queuing thread waits for (an idle wait alone may come before it was taken).
struct Work {
    model::DeferredCall call;
    KEVENT ended;
    void Queue(std::function<void()> fn) {
        KeInitializeEvent(&ended, NotificationEvent, FALSE);
        call.fn = [this, fn = std::move(fn)] {
            fn();
            KeSetEvent(&ended, 0, FALSE);
        };
        model::QueueWork(&call);
    }
    void Wait() {
        KeWaitForSingleObject(&ended, Executive, KernelMode, FALSE, nullptr);
        model::WaitWorkIdle(&call);
    }
};

// ---- The planted races (run in the child) ----------------------------------------------------------------

// A DPC whose routine is a function of its case.
template <typename Case, void (*Routine)(Case&)> void InitDpc(KDPC* dpc, Case* c) {
    KeInitializeDpc(
        dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) { Routine(*static_cast<Case*>(ctx)); }, c);
}

// Order violation: a DPC reads the buffer a work item publishes, trusting the work item to have run first
// because it always does: both are queued at once, the work item publishes at its start and the DPC reads
// only after a long prologue. Free running that holds; a schedule that runs the DPC through breaks it.
struct OrderCase {
    KDPC dpc;
    KEVENT done;
    PVOID buffer = nullptr;
    LONG broken = 0;
    LONG prologue = 0;
    Work work;
};
constexpr int kPrologue = 1000; // steps of some 5 us on the host each

void HostWork() {
    volatile unsigned sum = 0;
    for (unsigned i = 0; i < 5000; i++)
        sum = sum + i;
}

void ReadAfterPrologue(OrderCase& c) {
    for (int i = 0; i < kPrologue; i++) {
        InterlockedIncrement(&c.prologue);
        HostWork();
    }
    if (ReadPointerAcquire(&c.buffer) == nullptr)
        InterlockedExchange(&c.broken, 1);
    KeSetEvent(&c.done, 0, FALSE);
}

bool OrderViolation() {
    static OrderCase c;
    KeInitializeEvent(&c.done, NotificationEvent, FALSE);
    InitDpc<OrderCase, ReadAfterPrologue>(&c.dpc, &c);
    c.work.Queue(
        [] { InterlockedExchangePointer(&c.buffer, ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTag)); });
    KeInsertQueueDpc(&c.dpc, nullptr, nullptr);
    KeWaitForSingleObject(&c.done, Executive, KernelMode, FALSE, nullptr);
    c.work.Wait();
    ExFreePoolWithTag(c.buffer, kTag);
    return c.broken != 0;
}

// Atomicity violation: a work item and the thread that queued it each add one to a counter, reading it under
// the lock and writing it back under the lock again; a take between the two sections loses an update. Free
// running, the queuing thread is done long before the worker wakes.
struct AtomicityCase {
    KSPIN_LOCK lock;
    LONG counter = 0;
    Work add;
};

void AddInTwoSections(AtomicityCase& c) { // at DISPATCH_LEVEL
    KeAcquireSpinLockAtDpcLevel(&c.lock);
    LONG seen = ReadNoFence(&c.counter);
    KeReleaseSpinLockFromDpcLevel(&c.lock);
    KeAcquireSpinLockAtDpcLevel(&c.lock);
    WriteNoFence(&c.counter, seen + 1);
    KeReleaseSpinLockFromDpcLevel(&c.lock);
}

bool AtomicityViolation() {
    static AtomicityCase c;
    KeInitializeSpinLock(&c.lock);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    c.add.Queue([] {
        KIRQL was;
        KeRaiseIrql(DISPATCH_LEVEL, &was);
        AddInTwoSections(c);
        KeLowerIrql(was);
    });
    AddInTwoSections(c);
    KeLowerIrql(old);
    c.add.Wait();
    return c.counter != 2;
}

// Lost wake-up: the consumer checks the flag and only then clears the event it waits on, so a producer that
// sets both between the check and the clear is never heard (the consumer times out with the flag set).
struct WakeCase {
    KEVENT ready;
    LONG flag = 0;
    LONG broken = 0;
    LONG waits = 0;
    KDPC producer;
    Work consumer;
};

void Produce(WakeCase& c) {
    WriteRelease(&c.flag, 1);
    KeSetEvent(&c.ready, 0, FALSE);
}

bool LostWakeUp() {
    static WakeCase c;
    KeInitializeEvent(&c.ready, NotificationEvent, FALSE);
    InitDpc<WakeCase, Produce>(&c.producer, &c);
    c.consumer.Queue([] {
        if (ReadAcquire(&c.flag) != 0)
            return;
        InterlockedIncrement(&c.waits); // the wait counted before it is made ready
        KeClearEvent(&c.ready);
        LARGE_INTEGER second;
        second.QuadPart = -model::kTicksPerSecond;
        if (KeWaitForSingleObject(&c.ready, Executive, KernelMode, FALSE, &second) == STATUS_TIMEOUT &&
            ReadAcquire(&c.flag) != 0)
            InterlockedExchange(&c.broken, 1);
    });
    KeInsertQueueDpc(&c.producer, nullptr, nullptr);
    c.consumer.Wait();
    KeFlushQueuedDpcs();
    return c.broken != 0;
}

struct Race {
    const char* name;
    bool (*run)();
    // The strategies that find it ("random:%d", "pct:%d:DEPTH:STEPS"; %d is the seed). A random walk does
    // not find the order violation: the DPC must run its whole prologue with the work item never chosen.
    std::vector<const char*> strategies;
};
const Race kRaces[] = {
    {"order", OrderViolation, {"pct:%d:3:30"}},
    {"atomicity", AtomicityViolation, {"random:%d", "pct:%d:3:30"}},
    {"lostwakeup", LostWakeUp, {"random:%d", "pct:%d:3:30"}},
    {"win32claim", planted::Win32ThreadsLoseAClaim, {"random:%d", "pct:%d:2:30"}},
};

// The child: runs the race TARVEX_PLANTED names once, in whatever schedule the environment chose, on a
// machine whose threads have started and gone idle.
TEST(PlantedRace, Child) {
    const char* which = std::getenv("TARVEX_PLANTED");
    if (which == nullptr)
        GTEST_SKIP() << "run by the seed counts below";
    model::EnsureProcessorsStarted();
    LARGE_INTEGER ms;
    ms.QuadPart = -model::kTicksPerMs;
    KeDelayExecutionThread(KernelMode, FALSE, &ms);
    for (const Race& r : kRaces)
        if (std::strcmp(r.name, which) == 0) {
            if (r.run()) {
                std::fprintf(stderr, "planted race '%s' seen (%s)\n", r.name, model::ScheduleName().c_str());
                std::fflush(stderr);
                std::_Exit(kBroken);
            }
            return;
        }
    FAIL() << "no planted race " << which;
}

// ---- The seed counts (the parent) ------------------------------------------------------------------------

// Runs the child under `schedule`; its exit status.
std::string Self() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

int RunChild(const char* race, const std::string& schedule) {
    model::SchedulePoint("child run"); // the parent's own schedule sees it go on
    static const std::string self = Self();
    const std::string cmd = "TARVEX_SCHEDULE=" + schedule + " TARVEX_PLANTED=" + race + " '" + self +
                            "' --gtest_filter=PlantedRace.Child >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The first seed among 1..limit at which the race shows under the strategy; -1 when a child failed.
int SeedsToFind(const char* race, const char* strategy, int limit) {
    for (int seed = 1; seed <= limit; seed++) {
        char spec[64];
        std::snprintf(spec, sizeof spec, strategy, seed);
        const int rc = RunChild(race, spec);
        if (rc == kBroken) {
            std::printf(
                "planted %s race: found by %s (seed %d of at most %d); replay with TARVEX_SCHEDULE=%s "
                "TARVEX_PLANTED=%s unit_schedule --gtest_filter=PlantedRace.Child\n",
                race, spec, seed, limit, spec, race);
            return seed;
        }
        EXPECT_EQ(rc, 0) << race << " under " << spec;
        if (rc != 0)
            return -1;
    }
    return 0;
}

// Each race within a stated number of seeds, under both strategies; free-running, the same child runs as
// often and the count of runs that showed it is printed (it is the host's luck, so not checked).
class SeedCount : public testing::TestWithParam<Race> {};

TEST_P(SeedCount, FoundWithinTheStatedSeeds) {
    const Race& r = GetParam();
    constexpr int kLimit = 60;
    for (const char* strategy : r.strategies) {
        const int seed = SeedsToFind(r.name, strategy, kLimit);
        EXPECT_GT(seed, 0) << r.name << " not found by " << strategy << " within " << kLimit << " seeds";
    }
    constexpr int kFreeRuns = 5;
    int seen = 0;
    for (int i = 0; i < kFreeRuns; i++)
        seen += RunChild(r.name, "free") == kBroken ? 1 : 0;
    std::printf("planted %s race: free-running, seen in %d of %d runs\n", r.name, seen, kFreeRuns);
}

INSTANTIATE_TEST_SUITE_P(Planted, SeedCount, testing::ValuesIn(kRaces),
                         [](const testing::TestParamInfo<Race>& i) { return std::string(i.param.name); });

} // namespace
