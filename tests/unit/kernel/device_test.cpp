// Register space and interrupt delivery through the kernel model, with a small test device.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "kernel/device_model.h"
#include "kernel/processors.h"
#include "kernel_test_support.h"
#include "ntddk.h"

namespace {

using namespace model;
using ktest::ViolationRecorder;

// Registers at offsets; records the width of the last access.
class TestDevice : public MmioHandler {
public:
    uint32_t MmioRead(uint64_t offset, unsigned width) override {
        std::lock_guard<std::mutex> g(mu);
        lastWidth = width;
        // The whole 32-bit entry is returned whatever the width, and narrowing is left to the
        // caller. Reading an offset that was never written yields 0 and also creates its entry, so
        // regs.size() counts reads as well as writes.
        return regs[offset];
    }
    void MmioWrite(uint64_t offset, uint32_t value, unsigned width) override {
        std::lock_guard<std::mutex> g(mu);
        lastWidth = width;
        // The value replaces the whole entry even for a narrow write; nothing is merged into the
        // bytes of a neighbouring offset.
        regs[offset] = value;
    }
    std::mutex mu;
    std::map<uint64_t, uint32_t> regs;
    unsigned lastWidth = 0;
};

constexpr uint64_t kBar = 0xF000'0000ULL;
constexpr uint64_t kBarSize = 0x10000;

PHYSICAL_ADDRESS Phys(uint64_t v) {
    PHYSICAL_ADDRESS p;
    p.QuadPart = static_cast<LONGLONG>(v);
    return p;
}

class Mmio : public ::testing::Test {
protected:
    void SetUp() override { RegisterMmio(kBar, kBarSize, &dev); }
    // TearDown runs before the fixture's members are destroyed, so the range is gone before the
    // device behind it is.
    void TearDown() override { UnregisterMmio(kBar); }
    TestDevice dev;
};

TEST_F(Mmio, RegisterFunctionsReachTheDeviceAtTheirOffset) {
    // The mapping begins 0x1000 into the range, while the device counts offsets from the start of
    // the range: bar + 0x10 arrives as 0x1010.
    auto* bar = static_cast<volatile UCHAR*>(
        MmMapIoSpaceEx(Phys(kBar + 0x1000), 0x2000, PAGE_READWRITE | PAGE_NOCACHE));
    ASSERT_NE(bar, nullptr);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(bar + 0x10), 0xCAFEF00D);
    EXPECT_EQ(dev.regs[0x1010], 0xCAFEF00Du);
    EXPECT_EQ(dev.lastWidth, 4u);
    dev.regs[0x1020] = 0x12345678;
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(bar + 0x20)), 0x12345678u);
    // The entry still holds 0x12345678; a 16-bit read at its address gives the low half, as on a
    // little-endian machine.
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(bar + 0x20)), 0x5678);
    EXPECT_EQ(dev.lastWidth, 2u);
    WRITE_REGISTER_UCHAR(bar + 0x30, 0x1FF & 0xFF);
    EXPECT_EQ(READ_REGISTER_UCHAR(bar + 0x30), 0xFF);
    EXPECT_EQ(dev.lastWidth, 1u);

    ULONG out[3] = {1, 2, 3};
    // Element i goes to offset 0x1100 + 4 * i, which puts the third at 0x1108.
    WRITE_REGISTER_BUFFER_ULONG(reinterpret_cast<volatile ULONG*>(bar + 0x100), out, 3);
    EXPECT_EQ(dev.regs[0x1108], 3u);
    ULONG in[3] = {};
    READ_REGISTER_BUFFER_ULONG(reinterpret_cast<volatile ULONG*>(bar + 0x100), in, 3);
    EXPECT_EQ(in[2], 3u);
    UCHAR bytes[2] = {7, 9};
    WRITE_REGISTER_BUFFER_UCHAR(bar + 0x200, bytes, 2);
    UCHAR rb[2] = {};
    READ_REGISTER_BUFFER_UCHAR(bar + 0x200, rb, 2);
    EXPECT_EQ(rb[1], 9);
    // Translation back from a mapped pointer keeps both offsets: 0x1000 from the mapping and 4
    // from the pointer.
    EXPECT_EQ(static_cast<uint64_t>(MmGetPhysicalAddress(const_cast<UCHAR*>(bar + 4)).QuadPart),
              kBar + 0x1004);
    MmUnmapIoSpace(const_cast<UCHAR*>(bar), 0x2000);
}

TEST_F(Mmio, StrayAccessesAndUndecodedMapsAreViolations) {
    ViolationRecorder rec;
    auto* bar = static_cast<volatile ULONG*>(MmMapIoSpace(Phys(kBar), 0x100, MmNonCached));
    ASSERT_NE(bar, nullptr);
    // The pointer counts in ULONGs, so 0x100 / 4 = 64 elements are 0x100 bytes. The device does
    // decode that address, but the mapping ends just before it, and it is the mapping that counts.
    EXPECT_EQ(READ_REGISTER_ULONG(bar + 0x100 / 4), 0xFFFFFFFFu); // just past the mapping
    EXPECT_EQ(rec.Count("MMIO: register access outside any mapping"), 1);
    MmUnmapIoSpace(const_cast<ULONG*>(bar), 0x100);
    READ_REGISTER_ULONG(bar); // unmapped now
    EXPECT_EQ(rec.Count("MMIO: register access outside any mapping"), 2);
    // The range starts 4 bytes before the end of the window and asks for 8, so its second half has
    // no device behind it; the whole map is refused, not shortened.
    EXPECT_EQ(MmMapIoSpaceEx(Phys(kBar + kBarSize - 4), 8, PAGE_READWRITE), nullptr);
    EXPECT_EQ(rec.Count("MMIO: map of an undecoded range"), 1);
}

TEST_F(Mmio, MisalignedAccessesAreViolationsAnd64BitRegistersAreTwoHalves) {
    ViolationRecorder rec;
    auto* bar = static_cast<volatile UCHAR*>(MmMapIoSpaceEx(Phys(kBar), 0x100, PAGE_READWRITE));
    ASSERT_NE(bar, nullptr);
    // The low half sits at the lower address: 0x11223344 at 0x10 and 0x55667788 at 0x14 read back
    // as 0x5566778811223344.
    dev.regs[0x10] = 0x11223344;
    dev.regs[0x14] = 0x55667788;
    EXPECT_EQ(READ_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(bar + 0x10)), 0x5566778811223344ULL);
    WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(bar + 0x20), 0xAABBCCDD00112233ULL);
    EXPECT_EQ(dev.regs[0x20], 0x00112233u);
    EXPECT_EQ(dev.regs[0x24], 0xAABBCCDDu);
    EXPECT_EQ(rec.Total(), 0u);

    // No offset is a multiple of its width: 0x41 leaves 1 for width 2, 0x42 leaves 2 and 0x41
    // leaves 1 for width 4. 0x44 would do for 4 bytes but leaves 4 for width 8.
    const struct {
        unsigned width;
        unsigned offset;
    } misaligned[] = {{2, 0x41}, {4, 0x42}, {4, 0x41}, {8, 0x44}};
    for (const auto& m : misaligned) {
        volatile UCHAR* at = bar + m.offset;
        switch (m.width) {
        case 2:
            WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(at), 1);
            break;
        case 4:
            EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(at)), 0xFFFFFFFFu);
            break;
        default:
            WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(at), 1);
            break;
        }
    }
    EXPECT_EQ(rec.Count("MMIO: misaligned register access"), 4);
    // The four entries are 0x10, 0x14, 0x20 and 0x24 from the aligned part. Since the device
    // creates an entry even on a read, a misaligned access of either kind that got through would
    // add a fifth.
    EXPECT_EQ(dev.regs.size(), 4u) << "a misaligned access reaches nothing";
    MmUnmapIoSpace(const_cast<UCHAR*>(bar), 0x100);
}

TEST(MmioGone, RemovedDeviceReadsAllOnes) {
    TestDevice dev;
    RegisterMmio(kBar, kBarSize, &dev);
    auto* bar = static_cast<volatile ULONG*>(MmMapIoSpaceEx(Phys(kBar), 0x100, PAGE_READWRITE));
    dev.regs[0] = 5;
    EXPECT_EQ(READ_REGISTER_ULONG(bar), 5u);
    // The mapping is kept on purpose while the device goes away, as when hardware is pulled out
    // under a running driver. The earlier read of 5 has shown that the mapping worked until then.
    UnregisterMmio(kBar);
    EXPECT_EQ(READ_REGISTER_ULONG(bar), 0xFFFFFFFFu);
    WRITE_REGISTER_ULONG(bar, 1); // dropped
    EXPECT_EQ(dev.regs[0], 5u);
    MmUnmapIoSpace(const_cast<ULONG*>(bar), 0x100);
}

TEST(MmioDeathTest, PlainDereferenceOfAMappedBarFaults) {
    // Mapped registers are reachable only through the register functions. The setup is part of the
    // statement, so the mapping and the fault both happen in the child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TestDevice dev;
            RegisterMmio(kBar, kBarSize, &dev);
            auto* bar = static_cast<volatile ULONG*>(MmMapIoSpaceEx(Phys(kBar), 0x100, PAGE_READWRITE));
            ULONG v = *bar;
            std::printf("read %u\n", v);
        },
        "");
}

// Interrupts ----------------------------------------------------------------------------------------------

struct IsrLog {
    std::atomic<int> calls{0};
    std::atomic<int> irql{-1};
    std::atomic<int> pendingAtEntry{0};
};

TEST(Interrupts, EdgeMessageReachesTheRoutineOnceAtDirql) {
    // Two ids are allocated and the second is used, which shows that a message beyond the first of
    // a block reaches its own routine; freeing takes the first id and the count.
    InterruptId id = AllocateInterruptIds(2);
    IsrLog log;
    std::atomic<bool> entered{false}, release{false}; // events are not for DIRQL
    ConnectInterrupt(
        id + 1,
        [&](InterruptId) {
            log.irql = KeGetCurrentIrql();
            // The post-increment lets only the first call see 0 and wait; the later delivery
            // passes straight through.
            if (log.calls++ == 0) {
                entered = true;
                // Hold the first delivery until the test has raised three more times.
                while (!release)
                    KeStallExecutionProcessor(10);
            }
            return true;
        },
        7);
    RaiseInterrupt(id + 1);
    while (!entered)
        SleepFor(kTicksPerMs / 100);
    RaiseInterrupt(id + 1); // pending while the first runs
    RaiseInterrupt(id + 1); // coalesces with the pending one
    RaiseInterrupt(id + 1);
    // Released only after all three raises: had the first call returned earlier, they could have
    // been delivered one by one and made more than two calls.
    release = true;
    SleepFor(kTicksPerMs);
    DisconnectInterrupt(id + 1);
    // Four raises make two calls, because a message that arrives while one is already pending is
    // not counted separately.
    EXPECT_EQ(log.calls.load(), 2);
    EXPECT_EQ(log.irql.load(), 7);
    RaiseInterrupt(id + 1); // disconnected: dropped
    SleepFor(kTicksPerMs);
    EXPECT_EQ(log.calls.load(), 2);
    FreeInterruptIds(id, 2);
}

TEST(Interrupts, LevelLineIsRedeliveredUntilTheRoutineClearsIt) {
    ViolationRecorder rec;
    InterruptId id = AllocateInterruptIds(1);
    std::atomic<int> calls{0}, claims{0};
    std::atomic<int> sourceCount{3}; // the device keeps the line up for three events
    // A sharing routine that never claims comes first; the owner claims and clears one event per call.
    ConnectInterrupt(
        id, [&](InterruptId) { return false; }, 6);
    ConnectInterrupt(
        id,
        [&](InterruptId line) {
            calls++;
            if (sourceCount.load() == 0)
                return false;
            claims++;
            // The line has to drop in the call that clears the last event. The count goes 3, 2, 1,
            // 0; with the line still up after that, the next delivery would find no event and
            // nobody would claim it.
            if (--sourceCount == 0)
                SetInterruptLine(line, false);
            return true;
        },
        6);
    SetInterruptLine(id, true);
    for (int i = 0; i < 100 && sourceCount.load() > 0; i++)
        SleepFor(kTicksPerMs);
    // One more millisecond gives a surplus delivery time to happen before the claims and
    // violations are read.
    SleepFor(kTicksPerMs);
    EXPECT_EQ(claims.load(), 3);
    EXPECT_EQ(sourceCount.load(), 0);
    EXPECT_EQ(rec.Total(), 0u) << rec.Text();
    DisconnectInterrupt(id);
    FreeInterruptIds(id, 1);
}

TEST(Interrupts, UnclaimedAssertedLineIsReportedAsAStorm) {
    ViolationRecorder rec;
    InterruptId id = AllocateInterruptIds(1);
    std::atomic<int> calls{0};
    ConnectInterrupt(
        id,
        [&](InterruptId) {
            calls++;
            return false;
        },
        5);
    SetInterruptLine(id, true);
    for (int i = 0; i < 1000 && rec.Count("interrupt storm") == 0; i++)
        SleepFor(kTicksPerMs);
    EXPECT_EQ(rec.Count("interrupt storm"), 1);
    int after = calls.load();
    // The report must not come early: at least 1000 unclaimed calls have to precede it, as a
    // routine on a shared line may well decline now and then.
    EXPECT_GE(after, 1000);
    // The line is still up during these 10 ms, so an unchanged count shows that delivery has
    // stopped.
    SleepFor(10 * kTicksPerMs);
    EXPECT_EQ(calls.load(), after); // masked until the line drops
    SetInterruptLine(id, false);
    DisconnectInterrupt(id);
    FreeInterruptIds(id, 1);
}

// Windows drains a processor's DPC queue as it drops out of DIRQL; an interrupt there still preempts the
// DPCs.
TEST(Interrupts, AnIsrsDpcRunsAtDispatchAsItReturnsOnItsProcessorAndAnotherInterruptThereStillPreemptsIt) {
    const unsigned n = static_cast<unsigned>(ProcessorCount());
    const InterruptId id = AllocateInterruptIds(n + 1);
    // Adding n leaves the remainder by the processor count unchanged: with 4 processors, ids 8 and
    // 12 both give processor 0.
    const InterruptId second = id + n; // delivered on the same processor
    std::atomic<int> isrProcessor{-1}, dpcProcessor{-1}, dpcIrql{-1}, secondRuns{0};
    std::atomic<bool> isrReturned{false}, ranAfterIsr{false}, preempted{false}, onDeliveryThread{false};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    DeferredCall dpc;
    dpc.fn = [&] {
        dpcIrql = KeGetCurrentIrql();
        dpcProcessor = static_cast<int>(KeGetCurrentProcessorNumber());
        // The interrupt routine sets this flag as its last act, after a 100 us stall, so a DPC
        // that started during the stall would read false.
        ranAfterIsr = isrReturned.load();
        onDeliveryThread = std::string(CurrentName()).starts_with("interrupt-");
        RaiseInterrupt(second);
        // Stalls for at most 1000 times 10 us without lowering the IRQL, so on this processor the
        // second routine can run only by preempting the DPC.
        for (int i = 0; i < 1000 && secondRuns.load() == 0; i++)
            KeStallExecutionProcessor(10);
        preempted = secondRuns.load() == 1;
        // Set last, since the test body may read the results as soon as it wakes.
        KeSetEvent(&done, 0, FALSE);
    };
    ConnectInterrupt(
        id,
        [&](InterruptId) {
            isrProcessor = static_cast<int>(KeGetCurrentProcessorNumber());
            QueueDpc(&dpc);
            KeStallExecutionProcessor(100); // the DPC does not start while its processor is at DIRQL
            isrReturned = true;
            return true;
        },
        8);
    ConnectInterrupt(
        second,
        [&](InterruptId) {
            secondRuns++;
            return true;
        },
        8);
    RaiseInterrupt(id);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The event is set from inside the DPC, which may still be running when the wait returns. The
    // DPC must be finished before `dpc`, `done` and the captured locals go out of scope.
    WaitDpcIdle(&dpc);
    EXPECT_EQ(dpcIrql.load(), DISPATCH_LEVEL);
    EXPECT_EQ(dpcProcessor.load(), isrProcessor.load());
    EXPECT_TRUE(ranAfterIsr.load());
    EXPECT_TRUE(onDeliveryThread.load()) << "a DPC thread was woken for the DPC";
    EXPECT_TRUE(preempted.load()) << "an interrupt on the DPC's processor waited for the DPC";
    DisconnectInterrupt(id);
    DisconnectInterrupt(second);
    FreeInterruptIds(id, n + 1);
}

} // namespace
