// Framework locks and timers under the kernel model's stricter rules: lock order across wait locks, the
// spin-lock level, and timers on the system clock unless they ask for high resolution.
#include <atomic>

#include "kernel/processors.h"
#include "wdf_test_support.h"

namespace {

using namespace wdftest;

class Conc : public WdfTest {
protected:
    void SetUp() override {
        WdfTest::SetUp();
        AddTheDevice();
    }
    WDF_OBJECT_ATTRIBUTES Parented() {
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT(&a);
        a.ParentObject = device_;
        return a;
    }
};

std::atomic<model::Ticks> gFiredAt{0};

VOID NoteFiring(WDFTIMER) {
    gFiredAt = model::Now();
}

TEST_F(Conc, TimersExpireOnTheClockTickUnlessHighResolution) {
    constexpr model::Ticks kTick = 156'250; // the system clock's 15.625 ms
    for (BOOLEAN highResolution : {FALSE, TRUE}) {
        WDF_TIMER_CONFIG c;
        WDF_TIMER_CONFIG_INIT(&c, NoteFiring);
        c.AutomaticSerialization = FALSE;
        c.UseHighResolutionTimer = highResolution;
        WDF_OBJECT_ATTRIBUTES a = Parented();
        a.ExecutionLevel = WdfExecutionLevelPassive;
        WDFTIMER t = nullptr;
        ASSERT_EQ(WdfTimerCreate(&c, &a, &t), STATUS_SUCCESS);
        for (ULONG ms : {10u, 0u}) {
            model::SleepFor(kTick / 3); // start off the tick
            gFiredAt = 0;
            const model::Ticks start = model::Now();
            WdfTimerStart(t, WDF_REL_TIMEOUT_IN_MS(ms));
            ASSERT_TRUE(WaitUntil([] { return gFiredAt.load() != 0; }));
            const model::Ticks due = start + ms * model::kTicksPerMs;
            // A timer due now has already expired: it fires at once, whatever its resolution.
            EXPECT_EQ(gFiredAt.load(), highResolution || ms == 0 ? due : (due + kTick - 1) / kTick * kTick)
                << "high resolution " << int(highResolution) << ", " << ms << " ms";
        }
        WdfTimerStop(t, TRUE);
        WdfObjectDelete(t);
    }
}

TEST_F(Conc, WaitLocksTakenInBothOrdersAreReported) {
    ExpectViolations();
    WDF_OBJECT_ATTRIBUTES a = Parented();
    WDFWAITLOCK first = nullptr, second = nullptr;
    ASSERT_EQ(WdfWaitLockCreate(&a, &first), STATUS_SUCCESS);
    ASSERT_EQ(WdfWaitLockCreate(&a, &second), STATUS_SUCCESS);
    auto nested = [](WDFWAITLOCK outer, WDFWAITLOCK inner) {
        WdfWaitLockAcquire(outer, nullptr);
        WdfWaitLockAcquire(inner, nullptr);
        WdfWaitLockRelease(inner);
        WdfWaitLockRelease(outer);
    };
    nested(first, second);
    EXPECT_EQ(Violations("lock order"), 0);
    model::Thread other;
    other.Start("second-then-first", [&] { nested(second, first); });
    other.Join();
    EXPECT_EQ(Violations("lock order"), 1);
    // A try-acquire cannot wait, so it orders nothing.
    WDFWAITLOCK third = nullptr;
    ASSERT_EQ(WdfWaitLockCreate(&a, &third), STATUS_SUCCESS);
    LONGLONG zero = 0;
    WdfWaitLockAcquire(third, nullptr);
    ASSERT_EQ(WdfWaitLockAcquire(first, &zero), STATUS_SUCCESS);
    WdfWaitLockRelease(first);
    WdfWaitLockRelease(third);
    WdfWaitLockAcquire(first, nullptr);
    WdfWaitLockAcquire(third, nullptr);
    WdfWaitLockRelease(third);
    WdfWaitLockRelease(first);
    EXPECT_EQ(Violations("lock order"), 1);
}

TEST_F(Conc, SpinLockAcquiredAboveDispatchIsAViolation) {
    ExpectViolations();
    WDF_OBJECT_ATTRIBUTES a = Parented();
    WDFSPINLOCK lock = nullptr;
    ASSERT_EQ(WdfSpinLockCreate(&a, &lock), STATUS_SUCCESS);
    KIRQL old;
    KeRaiseIrql(model::kDeviceLevel, &old); // as an interrupt service routine runs
    WdfSpinLockAcquire(lock);
    WdfSpinLockRelease(lock);
    KeLowerIrql(old);
    EXPECT_EQ(Violations("IRQL: KeAcquireSpinLock above DISPATCH_LEVEL"), 1);
}

} // namespace
