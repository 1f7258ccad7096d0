#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "kernel/vclock.h"

namespace {

using namespace model;

TEST(VClock, LongSleepsCostNoWallTimeAndWakeInDeadlineOrder) {
    auto wall0 = std::chrono::steady_clock::now();
    Ticks t0 = Now();
    std::vector<int> order;
    std::mutex orderMu;
    Thread a, b, c;
    a.Start("a", [&] {
        SleepFor(120 * kTicksPerSecond);
        std::lock_guard<std::mutex> g(orderMu);
        order.push_back(120);
    });
    b.Start("b", [&] {
        SleepFor(5 * kTicksPerSecond);
        std::lock_guard<std::mutex> g(orderMu);
        order.push_back(5);
    });
    c.Start("c", [&] {
        SleepFor(60 * kTicksPerSecond);
        std::lock_guard<std::mutex> g(orderMu);
        order.push_back(60);
    });
    a.Join();
    b.Join();
    c.Join();
    EXPECT_EQ(order, (std::vector<int>{5, 60, 120}));
    EXPECT_GE(Now() - t0, 120 * kTicksPerSecond);
    EXPECT_LT(std::chrono::steady_clock::now() - wall0, std::chrono::seconds(5));
}

TEST(VClock, NotifyWakesWaiterBeforeItsDeadline) {
    bool flag = false;
    bool got = false;
    Thread waiter;
    Ticks t0 = Now();
    waiter.Start("waiter", [&] {
        auto lk = Lock();
        got = Wait(
            lk, [&] { return flag; }, Now() + 10 * kTicksPerSecond);
    });
    SleepFor(1 * kTicksPerSecond);
    {
        auto lk = Lock();
        flag = true;
        Notify(lk);
    }
    waiter.Join();
    EXPECT_TRUE(got);
    EXPECT_LT(Now() - t0, 10 * kTicksPerSecond);
}

TEST(VClock, ConsumingTryFunctionWakesOneWaiterPerToken) {
    int tokens = 0;
    int served = 0;
    Thread w[3];
    for (auto& t : w)
        t.Start("consumer", [&] {
            auto lk = Lock();
            if (Wait(
                    lk, [&] { return tokens > 0 ? (tokens--, true) : false; }, Now() + kTicksPerSecond))
                served++;
        });
    {
        auto lk = Lock();
        tokens = 2;
        Notify(lk);
    }
    for (auto& t : w)
        t.Join();
    EXPECT_EQ(served, 2);
    EXPECT_EQ(tokens, 0);
}

} // namespace

namespace {

TEST(VClock, WaitUntilOthersBlockedRunsAfterEverythingElseAndBeforeTimeMoves) {
    std::vector<std::string> order;
    Ticks t0 = Now();
    Thread late, busy, early;
    late.Start("late", [&] {
        auto lk = Lock();
        WaitUntilOthersBlocked(lk, 1);
        order.push_back("rank1");
    });
    early.Start("early", [&] {
        auto lk = Lock();
        WaitUntilOthersBlocked(lk, 0);
        order.push_back("rank0");
    });
    busy.Start("busy", [&] {
        std::atomic<int> spin{0};
        while (spin.fetch_add(1, std::memory_order_relaxed) < 1000000) {
        }
        auto lk = Lock();
        order.push_back("busy");
    });
    busy.Join();
    early.Join();
    late.Join();
    EXPECT_EQ(order, (std::vector<std::string>{"busy", "rank0", "rank1"}));
    EXPECT_EQ(Now(), t0);
}

} // namespace
