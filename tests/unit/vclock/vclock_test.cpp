#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/processors.h"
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

// A thread that wakes another and goes straight into a wait of its own, in one hold of the lock, lets the
// woken one run: a ball passed back and forth arrives every time.
TEST(VClock, AWakeGivenJustBeforeTheWakerWaitsReachesItsWaiter) {
    constexpr int kRounds = 200;
    int ball = 0; // even: the main thread's turn; odd: the other's
    Thread other;
    other.Start("other", [&] {
        auto lk = Lock();
        for (int i = 0; i < kRounds; i++) {
            Wait(lk, [&] { return ball % 2 == 1; });
            ball++;
            Notify(lk);
        }
    });
    {
        auto lk = Lock();
        for (int i = 0; i < kRounds; i++) {
            ball++;
            Notify(lk);
            Wait(lk, [&] { return ball % 2 == 0; });
        }
    }
    other.Join();
    EXPECT_EQ(ball, 2 * kRounds);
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

// The timer service comes at the earliest expiry, as the clock interrupt does: arming a timer, arming it
// again for earlier, or cancelling one does not wake it, and every timer still fires at its due time.
TEST(VClock, ArmingTimersWakesTheTimerServiceOnlyAtExpiries) {
    EnsureProcessorsStarted();
    TimerEntry t[3];
    std::atomic<Ticks> fired[3] = {-1, -1, -1};
    for (int i = 0; i < 3; i++)
        t[i].call.fn = [&fired, i] { fired[i] = Now(); };
    SleepFor(kTicksPerMs);
    const uint64_t before = HostWakeups("timer-service");
    const Ticks t0 = Now();
    const std::function<void()> steps[] = {
        [&] { ArmTimer(&t[0], t0 + 30 * kTicksPerMs); },
        [&] { ArmTimer(&t[1], t0 + 20 * kTicksPerMs); },
        [&] { ArmTimer(&t[1], t0 + 10 * kTicksPerMs); },
        [&] { ArmTimer(&t[2], t0 + 15 * kTicksPerMs); },
        [&] { DisarmTimer(&t[2]); },
    };
    for (const auto& step : steps) {
        step();
        auto lk = Lock();
        WaitUntilOthersBlocked(lk); // a woken service would have run and slept again by now
    }
    EXPECT_EQ(HostWakeups("timer-service"), before);
    SleepFor(40 * kTicksPerMs);
    EXPECT_EQ(fired[0].load(), t0 + 30 * kTicksPerMs);
    EXPECT_EQ(fired[1].load(), t0 + 10 * kTicksPerMs);
    EXPECT_EQ(fired[2].load(), -1);
    EXPECT_LE(HostWakeups("timer-service") - before, 2u); // once per expiry at most
    for (TimerEntry& e : t)
        WaitDpcIdle(&e.call);
}

// Free-running, a waker keeps its wake-ups until it blocks: a consumer notified for every item a producer
// adds runs once per batch, and takes the whole batch.
TEST(VClock, AConsumerNotifiedPerItemRunsOncePerBatchItsProducerAnnounces) {
    if (Controlled())
        GTEST_SKIP() << "the controlled schedule hands the baton at every platform call";
    constexpr int kBatches = 4, kItems = 8;
    int items = 0, taken = 0, rounds = 0;
    bool stop = false;
    Thread consumer;
    consumer.Start("consumer", [&] {
        auto lk = Lock();
        while (Wait(lk, [&] { return stop || items > taken; }) && !stop) {
            taken = items;
            rounds++;
            Notify(lk);
        }
    });
    SleepFor(kTicksPerMs); // it waits
    const uint64_t before = HostWakeups("consumer");
    for (int b = 0; b < kBatches; b++) {
        for (int i = 0; i < kItems; i++) {
            {
                auto lk = Lock();
                items++;
                Notify(lk);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // time enough for a woken consumer
        }
        auto lk = Lock();
        Wait(lk, [&] { return taken == items; });
    }
    EXPECT_EQ(rounds, kBatches);
    EXPECT_EQ(HostWakeups("consumer") - before, static_cast<uint64_t>(kBatches));
    {
        auto lk = Lock();
        stop = true;
        Notify(lk);
    }
    consumer.Join();
}

// A waker that never blocks still gets its wake-up to the host: when it spins, or after a bounded number of
// releases of the scheduler lock.
TEST(VClock, AWakeKeptByAWakerThatNeverBlocksStillGoesOut) {
    if (Controlled())
        GTEST_SKIP()
            << "a poll under the lock passes no scheduling point: the controlled schedule never moves";
    struct Case {
        const char* how;
        std::function<void(std::atomic<bool>& seen)> await;
    } cases[] = {
        {"it spins on what the woken thread writes",
         [](std::atomic<bool>& seen) {
             while (!seen.load())
                 SpinPause();
         }},
        {"it polls under the scheduler lock",
         [](std::atomic<bool>& seen) {
             for (;;) {
                 auto lk = Lock();
                 if (seen.load())
                     break;
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::atomic<bool> seen{false};
        bool go = false;
        Thread woken;
        woken.Start("woken", [&] {
            auto lk = Lock();
            Wait(lk, [&] { return go; });
            seen.store(true);
        });
        SleepFor(kTicksPerMs); // it waits
        {
            auto lk = Lock();
            go = true;
            Notify(lk);
        }
        c.await(seen);
        woken.Join();
    }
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

// ---- A thread that can run holds the clock ----
//
// Each case plants the window in which a thread has work but the host has not run it yet: the thread's own
// code sleeps on the host (not in the model) right where it was made runnable. Meanwhile the test's thread
// waits for that thread's answer with a deadline 1 us away. Were the thread counted as blocked in the window,
// time would jump to the deadline while the host held it up: the wait would time out, the answer come late.

namespace {

constexpr auto kHostDelay = std::chrono::milliseconds(30);
constexpr Ticks kShortWait = 10; // 1 us

struct Answer {
    bool given = false;
    Ticks at = -1;
    void Give() {
        auto lk = Lock();
        given = true;
        at = Now();
        Notify(lk);
    }
    // Waits up to `within` of virtual time for the answer.
    bool Await(Ticks within) {
        auto lk = Lock();
        return Wait(
            lk, [this] { return given; }, Now() + within, "an answer");
    }
};

TEST(VClockRunnable, AThreadMadeRunnableHoldsTheClockWhileTheHostHoldsItUp) {
    EnsureProcessorsStarted();
    struct Case {
        const char* how;
        // Makes a thread runnable that runs `work`; returns when the answer is due.
        std::function<Ticks(std::function<void()> work)> start;
    };
    bool go = false;
    Thread thread;
    DeferredCall call;
    TimerEntry timer;
    const Case cases[] = {
        {"woken from a wait",
         [&](std::function<void()> work) {
             go = false;
             thread.Start("woken", [&go, work] {
                 auto lk = Lock();
                 Wait(lk, [&go] { return go; });
                 lk.unlock();
                 work();
             });
             SleepFor(kTicksPerMs); // time moved: the thread waits
             auto lk = Lock();
             go = true;
             Notify(lk);
             return Now();
         }},
        {"started",
         [&](std::function<void()> work) {
             thread.Start("started", work);
             return Now();
         }},
        {"a DPC handed to its processor's worker",
         [&](std::function<void()> work) {
             call.fn = work;
             QueueDpc(&call, ProcessorCount() - 1);
             return Now();
         }},
        {"a work item handed to a system worker",
         [&](std::function<void()> work) {
             call.fn = work;
             QueueWork(&call);
             return Now();
         }},
        {"a timer expiry handed to its DPC",
         [&](std::function<void()> work) {
             timer.call.fn = work;
             const Ticks due = Now() + 10 * kTicksPerMs;
             ArmTimer(&timer, due);
             SleepFor(due - Now() - kShortWait);
             return due;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Answer answer;
        const Ticks due = c.start([&answer] {
            std::this_thread::sleep_for(kHostDelay);
            answer.Give();
        });
        EXPECT_TRUE(answer.Await(due + kShortWait - Now()));
        EXPECT_EQ(answer.at, due);
        if (thread.Started())
            thread.Join();
        WaitDpcIdle(&call);
        WaitWorkIdle(&call);
        WaitDpcIdle(&timer.call);
    }
}

TEST(VClockRunnable, ThreadsThatATimeJumpWokeHoldTheClockUntilTheyBlockAgain) {
    // Three sleepers and the test's thread due at the same instant; the sleepers are held up a different
    // while each on the host, and the test, woken by the same jump, waits 1 us for each answer.
    Answer answers[3];
    Thread t[3];
    const Ticks due = Now() + 10 * kTicksPerMs;
    for (int i = 0; i < 3; i++)
        t[i].Start("sleeper", [&, i] {
            SleepFor(due - Now());
            std::this_thread::sleep_for(kHostDelay * (i + 1));
            answers[i].Give();
        });
    SleepFor(due - Now());
    EXPECT_EQ(Now(), due);
    for (Answer& a : answers) {
        EXPECT_TRUE(a.Await(kShortWait));
        EXPECT_EQ(a.at, due);
    }
    for (Thread& th : t)
        th.Join();
}

TEST(VClockRunnable, AWaiterWhoseStateChangedWithNoNotifyIsWokenWithANoticeBeforeTimeMoves) {
    std::vector<std::string> rules;
    ViolationHandler old = SetViolationHandler([&](const std::string& rule, const std::string&) {
        auto lk = Lock();
        rules.push_back(rule);
    });
    ClearNotices();
    bool flag = false;
    bool got = false;
    Ticks at = -1;
    Thread t;
    t.Start("unnotified", [&] {
        auto lk = Lock();
        got = Wait(
            lk, [&] { return flag; }, Now() + 10 * kTicksPerSecond, "a flag");
        at = Now();
    });
    SleepFor(kTicksPerMs); // `t` waits
    const Ticks t0 = Now();
    {
        auto lk = Lock();
        flag = true; // and no Notify, as the system's own memory changes
    }
    SleepFor(kTicksPerSecond);
    t.Join();
    SetViolationHandler(std::move(old));
    EXPECT_TRUE(got);
    EXPECT_EQ(at, t0); // woken before the clock moved, not at its deadline
    EXPECT_TRUE(rules.empty());
    const std::vector<std::string> notices = Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(
        notices[0].rfind("wake-up with no Notify: woken before time moved: unnotified waits on a flag", 0),
        0u)
        << notices[0];
}

// A wait names what its try-function reads: a Notify naming that, or naming nothing, re-checks it; one naming
// something else passes it by, and a wait naming nothing is re-checked by every Notify. A change announced
// under the wrong name is still found before time moves, with the notice of a wake-up nobody notified.
TEST(VClockRunnable, AKeyedWaitIsRecheckedByItsKeyOrAPlainNotifyAndOtherwiseFoundBeforeTimeMoves) {
    int mine = 0, other = 0;
    struct Case {
        const char* name;
        bool keyed;
        const void* notified; // null: a plain Notify
        bool notice;          // the wake-up came from the check before time moved
    } cases[] = {
        {"its key", true, &mine, false},
        {"a plain notify", true, nullptr, false},
        {"another key", true, &other, true},
        {"a wait without keys, another key", false, &other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearNotices();
        bool flag = false, got = false;
        Ticks at = -1;
        Thread t;
        t.Start("keyed", [&] {
            auto lk = Lock();
            const auto ready = [&] { return flag; };
            got = c.keyed ? Wait(lk, WaitKeys{{&mine}, 1}, ready, Now() + 10 * kTicksPerSecond, "a flag")
                          : Wait(lk, ready, Now() + 10 * kTicksPerSecond, "a flag");
            at = Now();
        });
        SleepFor(kTicksPerMs); // `t` waits
        const Ticks t0 = Now();
        {
            auto lk = Lock();
            flag = true;
            if (c.notified == nullptr)
                Notify(lk);
            else
                Notify(lk, c.notified);
        }
        SleepFor(kTicksPerSecond);
        t.Join();
        EXPECT_TRUE(got);
        EXPECT_EQ(at, t0);
        EXPECT_EQ(Notices().size(), c.notice ? 1u : 0u);
    }
    ClearNotices();
}

} // namespace
