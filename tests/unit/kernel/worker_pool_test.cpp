// The system worker threads: a bounded set serving one queue. A work item queued while every worker is
// busy waits there until the balance adds a thread (one a period); at the bound, work that waits for a later
// work item deadlocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include "kernel/processors.h"
#include "kernel/vclock.h"
#include "ntddk.h"

namespace {

using namespace model;

int SystemWorkers() {
    int n = 0;
    for (const std::string& name : RegisteredThreadNames())
        n += name.rfind("system-worker-", 0) == 0 && std::isdigit(static_cast<unsigned char>(name.back()))
                 ? 1
                 : 0;
    return n;
}

// Work items that note when they started and then wait for `release`.
struct Blockers {
    explicit Blockers(size_t n) : items(n), started(n) {
        KeInitializeEvent(&release, NotificationEvent, FALSE);
        for (size_t i = 0; i < n; i++) {
            started[i] = -1;
            items[i].fn = [this, i] {
                started[i] = Now();
                KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
            };
        }
    }
    size_t Running() const {
        size_t n = 0;
        for (const auto& t : started)
            n += t.load() >= 0 ? 1 : 0;
        return n;
    }
    KEVENT release;
    std::vector<DeferredCall> items;
    std::vector<std::atomic<Ticks>> started;
};

TEST(SystemWorkers, AnItemQueuedWhileEveryWorkerIsBusyWaitsForTheBalanceToAddAThread) {
    EnsureProcessorsStarted();
    SleepFor(kTicksPerMs); // earlier tests' workers are idle again
    const int workers = SystemWorkers();
    ASSERT_GE(workers, kInitialSystemWorkers);
    ASSERT_LE(workers + 2, kMaxSystemWorkers);
    Blockers b(static_cast<size_t>(workers) + 2);
    const Ticks t0 = Now();
    for (auto& w : b.items)
        QueueWork(&w);
    SleepFor(kTicksPerMs);
    EXPECT_EQ(b.Running(), static_cast<size_t>(workers)) << "no thread is added for a busy queue at once";
    EXPECT_EQ(SystemWorkers(), workers);
    for (int i = 0; i < 30 && b.Running() < b.items.size(); i++)
        SleepFor(100 * kTicksPerMs);
    ASSERT_EQ(b.Running(), b.items.size());
    EXPECT_GE(b.started[static_cast<size_t>(workers)].load(), t0 + kWorkerBalancePeriod);
    EXPECT_GE(b.started[static_cast<size_t>(workers) + 1].load(), t0 + 2 * kWorkerBalancePeriod);
    EXPECT_EQ(SystemWorkers(), workers + 2);
    KeSetEvent(&b.release, 0, FALSE);
    for (auto& w : b.items)
        WaitWorkIdle(&w);
    // Idle workers take the next items at once, without a balance period.
    Blockers again(static_cast<size_t>(workers) + 2);
    const Ticks t1 = Now();
    for (auto& w : again.items)
        QueueWork(&w);
    SleepFor(kTicksPerMs);
    EXPECT_EQ(again.Running(), again.items.size());
    for (const auto& t : again.started)
        EXPECT_EQ(t.load(), t1);
    KeSetEvent(&again.release, 0, FALSE);
    for (auto& w : again.items)
        WaitWorkIdle(&w);
}

TEST(SystemWorkersDeathTest, WorkThatWaitsForALaterItemDeadlocksOnceItHoldsEveryWorker) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Blockers b(kMaxSystemWorkers);
            KEVENT released;
            KeInitializeEvent(&released, NotificationEvent, FALSE);
            DeferredCall releaser;
            releaser.fn = [&] {
                KeSetEvent(&b.release, 0, FALSE);
                KeSetEvent(&released, 0, FALSE);
            };
            for (auto& w : b.items)
                QueueWork(&w);
            QueueWork(&releaser);
            KeWaitForSingleObject(&released, Executive, KernelMode, FALSE, nullptr);
        },
        "every thread waits with no deadline(.|\n)*system-worker-balance .*work items waiting for a "
        "worker(.|\n)*"
        "system-worker-" +
            std::to_string(kMaxSystemWorkers - 1) + " ");
}

} // namespace
