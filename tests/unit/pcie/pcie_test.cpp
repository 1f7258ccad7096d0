// The PCIe device layer on a modelled modem: discovery over identities and grants, interrupts of both modes
// through the MAC, MHCCIF doorbells both ways, and the registries.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "kernel/kernel_model.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "pnp/rig.h"
#include "wpp/recorder.h"
#include "../../support/test_lock.h"

using model::modem::InterruptKind;
using model::modem::Options;
using model::pnp::Rig;

namespace {

constexpr model::Ticks kSecond = model::kTicksPerSecond;

// Counts the calls of a vector handler or an interrupt-bit callback and the IRQL of the last one.
struct Hits {
    zel_pci_dev_context* ctx = nullptr;
    int vector = 0;
    bool ack = true; // a vector handler acknowledges and unmasks its source, as the engines do
    int calls = 0;
    uint8_t irql = 0xFF;
};

int on_vector(void* data) {
    auto* h = static_cast<Hits*>(data);
    {
        tarvex::test::TestLock lk;
        h->calls++;
        h->irql = model::CurrentIrql();
        model::Notify(lk);
    }
    if (h->ack) {
        zel_pci_set_vector_bit(h->ctx, h->vector);
        zel_pci_set_vector_mask(h->ctx, h->vector, 0);
    }
    return 0;
}

int on_bits(void* data) {
    return on_vector(data);
}

bool wait_calls(Hits& h, int n, model::Ticks within = kSecond) {
    tarvex::test::TestLock lk;
    return model::Wait(
        lk, [&] { return h.calls >= n; }, model::Now() + within);
}

int calls(Hits& h) {
    tarvex::test::TestLock lk;
    return h.calls;
}

// Registers for the modem's doorbell bits as the modem object does, and lets them through MHCCIF.
// The test takes the modem's bits over from the modem object, which registered them at probe.
bool take_modem_bits(zel_pci_dev_context* ctx, Hits& h) {
    zel_pci_unregister_int_callback(ctx, 2);
    if (zel_pci_register_int_callback(ctx, 2, MHCCIF_D2H_MODEM_BITS, on_bits, &h) != 0)
        return false;
    mhccif_unmask_bits(ctx, MHCCIF_D2H_MODEM_BITS | MHCCIF_D2H_AWAKE);
    return true;
}

// Waits until the interrupt path has no work marked for 10 ms in a row.
bool quiesce(zel_pci_dev_context* ctx) {
    model::Ticks deadline = model::Now() + kSecond;
    for (int quiet = 0; quiet < 10 && model::Now() < deadline;) {
        quiet = zel_pci_pending(ctx) == 0 ? quiet + 1 : 0;
        model::SleepFor(model::kTicksPerMs);
    }
    return zel_pci_pending(ctx) == 0;
}

// The module's own records of the device the rig started.
IPC_CONTEXT* ipc_of(Rig& rig) {
    return IpcGetContext(rig.Node().Device());
}

zel_pci_dev_context* pcie_of(Rig& rig) {
    return zel_pci_get_context(ipc_of(rig)->PciDev);
}

class PcieTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(model::pnp::Leftovers(), ""); }
};

struct DiscoveryCase {
    const char* name;
    std::function<void(Options&)> modem;
    uint32_t rootReadLimit; // 0: full reads
    bool ok;
    const char* trace; // a message the outcome leaves, or null
};

TEST_F(PcieTest, DiscoveryOverIdentitiesAndGrants) {
    const DiscoveryCase cases[] = {
        {"32 messages", [](Options&) {}, 0, true, nullptr},
        {"one line",
         [](Options& o) {
             o.interrupts = InterruptKind::Line;
             o.interruptCount = 1;
         },
         0, true, nullptr},
        {"device 5C5B", [](Options& o) { o.deviceId = 0x5C5B; }, 0, false, "is not served"},
        {"other subsystem and class",
         [](Options& o) {
             o.subsystemVendorId = 0x1234;
             o.classCode = 0x028000;
         },
         0, true, nullptr},
        {"no PCI Express capability", [](Options& o) { o.pcieCapability = false; }, 0, false,
         "no PCI Express capability"},
        {"two BARs", [](Options& o) { o.memoryBars = 2; }, 0, false, "memory BARs refused"},
        {"four BARs", [](Options& o) { o.memoryBars = 4; }, 0, false, "a fourth memory BAR"},
        {"two lines",
         [](Options& o) {
             o.interrupts = InterruptKind::Line;
             o.interruptCount = 2;
         },
         0, false, "line interrupts and 3 memory BARs refused"},
        {"33 messages", [](Options& o) { o.interruptCount = 33; }, 0, false, "more than 32 interrupts"},
        {"short root-port read", [](Options&) {}, 64, true, "root port config read short"},
        {"MSI-X table past its BAR", [](Options& o) { o.msixTableOffset = 0x7F00; }, 0, true,
         "lies outside the BAR"},
        {"MSI-X table in an upper BAR half", [](Options& o) { o.msixTableBir = 1; }, 0, true,
         "names no mapped BAR"},
        {"cyclic capability list",
         [](Options& o) {
             o.lastCapabilityNext = 0x40;
             o.msiCapability = false;
         },
         0, true, "capability list does not end"},
        {"out-of-range extended next",
         [](Options& o) {
             o.lastExtendedNext = 0xFFD;
             o.aerCapability = false;
         },
         0, true, "points out of range"},
        {"cyclic extended list",
         [](Options& o) {
             o.lastExtendedNext = 0x100;
             o.aerCapability = false;
         },
         0, true, "extended capability list does not end"},
    };
    for (const DiscoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        model::wpp::Clear();
        Options o;
        c.modem(o);
        {
            Rig rig(o);
            if (c.rootReadLimit)
                rig.Function().LimitRootPortReads(c.rootReadLimit);
            NTSTATUS st = rig.Start();
            EXPECT_EQ(NT_SUCCESS(st), c.ok) << std::hex << st;
            if (c.trace) {
                EXPECT_TRUE(model::wpp::Contains(c.trace));
            }
            if (c.ok) {
                pci_dev* pdev = ipc_of(rig)->PciDev;
                ASSERT_NE(pdev, nullptr);
                EXPECT_EQ(pdev->vendor, 0x2D4Au);
                EXPECT_EQ(pdev->device, 0x5C62u);
                EXPECT_NE(pdev->cfg.link_ctrl, 0u);
                EXPECT_NE(pcie_of(rig), nullptr);
                EXPECT_EQ(pdev->rp_aspm_support, c.rootReadLimit ? 0u : 3u);
            }
        }
        EXPECT_EQ(model::pnp::Leftovers(), "");
    }
}

struct Mode {
    InterruptKind kind;
    unsigned count;
};

Options with_mode(const Mode& m) {
    Options o;
    o.interrupts = m.kind;
    o.interruptCount = m.count;
    return o;
}

class InterruptTest : public PcieTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(InterruptTest, EachSourceReachesOnlyItsVectorAtDispatch) {
    Rig rig(with_mode(GetParam()));
    ASSERT_TRUE(NT_SUCCESS(rig.Start()));
    zel_pci_dev_context* ctx = pcie_of(rig);
    const int vectors[] = {0, 1, 2, 5, 6};
    Hits hits[8];
    for (int v : vectors) {
        hits[v].ctx = ctx;
        hits[v].vector = v;
        ASSERT_EQ(zel_pci_register_vector_isr(ctx, v, on_vector, &hits[v]), 0);
        zel_pci_set_vector_mask(ctx, v, 0);
    }
    for (int v : vectors) {
        rig.Modem().LatchSources(ZEL_VECTOR_BIT(v));
        ASSERT_TRUE(wait_calls(hits[v], 1)) << "vector " << v;
        EXPECT_EQ(hits[v].irql, DISPATCH_LEVEL);
        for (int other : vectors)
            EXPECT_EQ(calls(hits[other]), other == v ? 1 : 0) << "vector " << v << " reached " << other;
        hits[v].calls = 0;
    }
    // The handler acknowledges after it has counted the call: let the last acknowledgement land.
    for (int i = 0; i < 100 && (rig.Modem().MacStatus() & 0xFF000000u) != 0; i++)
        model::SleepFor(model::kTicksPerMs);
    EXPECT_EQ(rig.Modem().MacStatus() & 0xFF000000u, 0u);
}

TEST_P(InterruptTest, MaskedSourceWaitsForItsUnmask) {
    Rig rig(with_mode(GetParam()));
    ASSERT_TRUE(NT_SUCCESS(rig.Start()));
    zel_pci_dev_context* ctx = pcie_of(rig);
    Hits h{ctx, ZEL_VECTOR_CLDMA_MD};
    ASSERT_EQ(zel_pci_register_vector_isr(ctx, h.vector, on_vector, &h), 0);
    zel_pci_set_vector_mask(ctx, h.vector, 1);
    rig.Modem().LatchSources(ZEL_VECTOR_BIT(h.vector));
    model::SleepFor(50 * model::kTicksPerMs);
    EXPECT_EQ(calls(h), 0);
    zel_pci_set_vector_mask(ctx, h.vector, 0);
    EXPECT_TRUE(wait_calls(h, 1));
}

TEST_P(InterruptTest, ModemDoorbellReachesItsCallbackAtPassive) {
    Rig rig(with_mode(GetParam()));
    ASSERT_TRUE(NT_SUCCESS(rig.Start()));
    zel_pci_dev_context* ctx = pcie_of(rig);
    Hits h{ctx, 0, false};
    ASSERT_TRUE(take_modem_bits(ctx, h));
    rig.Modem().RaiseToHost(0x20);
    ASSERT_TRUE(wait_calls(h, 1));
    EXPECT_EQ(h.irql, PASSIVE_LEVEL);
    // A bit nobody registered calls nothing; the awake bit signals the awake event.
    rig.Modem().RaiseToHost(MHCCIF_D2H_AWAKE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kSecond;
    EXPECT_EQ(
        KeWaitForSingleObject(&ctx->pm_events[ZEL_PM_EVT_AWAKE], Executive, KernelMode, FALSE, &timeout),
        STATUS_SUCCESS);
    EXPECT_EQ(calls(h), 1);
    // Vector 4 is open again: the next doorbell arrives too.
    rig.Modem().RaiseToHost(0x8000);
    EXPECT_TRUE(wait_calls(h, 2));
}

TEST_P(InterruptTest, HostDoorbellIsSeenByTheModem) {
    Rig rig(with_mode(GetParam()));
    ASSERT_TRUE(NT_SUCCESS(rig.Start()));
    mhccif_raise_channel(pcie_of(rig), MHCCIF_H2D_PRE_STOP);
    EXPECT_TRUE(rig.Modem().WaitDoorbell(MHCCIF_H2D_PRE_STOP, 1, model::Now() + kSecond));
    EXPECT_EQ(rig.Modem().DoorbellCount(MHCCIF_H2D_PRE_STOP), 1u);
}

TEST_P(InterruptTest, DoorbellsAndGroupsRacingThePmWorkLoseNothing) {
    Rig rig(with_mode(GetParam()));
    ASSERT_TRUE(NT_SUCCESS(rig.Start()));
    zel_pci_dev_context* ctx = pcie_of(rig);
    Hits h{ctx, 0, false};
    ASSERT_TRUE(take_modem_bits(ctx, h));
    for (int i = 0; i < 300; i++) {
        rig.Modem().RaiseToHost(0x20);
        rig.Modem().LatchSources(i % 2 ? ZEL_GROUP8_BITS & 0x10000 : 0x100000);
        if (i % 7 == 0)
            model::SleepFor(10 * 10);
    }
    ASSERT_TRUE(wait_calls(h, 1));
    // Once quiet, no pending bit and no group status is left behind, and vector 4 still delivers.
    EXPECT_TRUE(quiesce(ctx));
    EXPECT_EQ(rig.Modem().MacStatus() & (ZEL_GROUP8_BITS | ZEL_GROUP9_BITS), 0u);
    int before = calls(h);
    rig.Modem().RaiseToHost(0x20);
    EXPECT_TRUE(wait_calls(h, before + 1));
}

// A vector handler as an engine writes it, with its acknowledgement planted right or wrong: it acknowledges
// `acks` (its own vector, another one, or none when negative) and unmasks its own, up to 40 times.
struct Acking {
    zel_pci_dev_context* ctx;
    int vector;
    int acks;
    std::atomic<int> calls{0};
};

int on_vector_acking(void* data) {
    auto* a = static_cast<Acking*>(data);
    if (a->acks >= 0)
        zel_pci_set_vector_bit(a->ctx, a->acks);
    if (++a->calls < 40)
        zel_pci_set_vector_mask(a->ctx, a->vector, 0);
    return 0;
}

TEST_P(InterruptTest, OnlyTheRightAcknowledgementLetsEachEventThroughOnce) {
    const bool line = GetParam().kind == InterruptKind::Line;
    const struct {
        const char* name;
        int acks;
        int calls; // for three events
    } cases[] = {
        {"own vector", ZEL_VECTOR_CLDMA_MD, 3},
        {"another vector", ZEL_VECTOR_CLDMA_SAP, line ? 40 : 1},
        {"nothing", -1, line ? 40 : 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig(with_mode(GetParam()));
        ASSERT_TRUE(NT_SUCCESS(rig.Start()));
        zel_pci_dev_context* ctx = pcie_of(rig);
        Acking a{ctx, ZEL_VECTOR_CLDMA_MD, k.acks};
        ASSERT_EQ(zel_pci_register_vector_isr(ctx, a.vector, on_vector_acking, &a), 0);
        zel_pci_set_vector_mask(ctx, a.vector, 0);
        for (int i = 0; i < 3; i++) {
            rig.Modem().LatchSources(ZEL_VECTOR_BIT(a.vector));
            model::SleepFor(model::kTicksPerMs);
        }
        model::SleepFor(20 * model::kTicksPerMs);
        EXPECT_EQ(a.calls.load(), k.calls);
    }
}

// A handler that holds its call until the test lets it go.
struct Holding {
    zel_pci_dev_context* ctx = nullptr;
    int vector = 0;
    bool isVector = true;
    int calls = 0;
    bool inside = false, go = false;
};

int on_hold(void* data) {
    auto* h = static_cast<Holding*>(data);
    {
        tarvex::test::TestLock lk;
        h->calls++;
        h->inside = true;
        model::Notify(lk);
        model::Wait(
            lk, [&] { return h->go; }, model::kForever, "the test to let the handler return");
        h->inside = false;
    }
    if (h->isVector) {
        zel_pci_set_vector_bit(h->ctx, h->vector);
        zel_pci_set_vector_mask(h->ctx, h->vector, 0);
    }
    return 0;
}

// Taking a vector handler or an interrupt-bit callback back returns only once a call running on another
// processor has ended; no call comes after, although the source is raised again.
TEST_P(InterruptTest, UnregisteringWaitsForTheRunningHandlerAndNoneRunsAfter) {
    if (model::ProcessorCount() < 2)
        GTEST_SKIP() << "the handler holds its processor: the unregister runs on a second one";
    for (bool vector : {true, false}) {
        SCOPED_TRACE(vector ? "vector" : "interrupt bit");
        Rig rig(with_mode(GetParam()));
        ASSERT_TRUE(NT_SUCCESS(rig.Start()));
        zel_pci_dev_context* ctx = pcie_of(rig);
        Holding h{ctx, ZEL_VECTOR_CLDMA_MD, vector};
        auto raise = [&] {
            if (vector)
                rig.Modem().LatchSources(ZEL_VECTOR_BIT(h.vector));
            else
                rig.Modem().RaiseToHost(0x20);
        };
        if (vector) {
            ASSERT_EQ(zel_pci_register_vector_isr(ctx, h.vector, on_hold, &h), 0);
            zel_pci_set_vector_mask(ctx, h.vector, 0);
        } else {
            zel_pci_unregister_int_callback(ctx, 2);
            ASSERT_EQ(zel_pci_register_int_callback(ctx, 2, MHCCIF_D2H_MODEM_BITS, on_hold, &h), 0);
            mhccif_unmask_bits(ctx, MHCCIF_D2H_MODEM_BITS);
        }
        raise();
        {
            tarvex::test::TestLock lk;
            ASSERT_TRUE(model::Wait(
                lk, [&] { return h.inside; }, model::Now() + kSecond));
        }
        bool returned = false;
        model::Thread taker;
        taker.Start("unregister", [&] {
            vector ? zel_pci_unregister_vector_isr(ctx, h.vector) : zel_pci_unregister_int_callback(ctx, 2);
            tarvex::test::TestLock lk;
            returned = true;
            model::Notify(lk);
        });
        model::SleepFor(5 * model::kTicksPerMs);
        {
            tarvex::test::TestLock lk;
            EXPECT_FALSE(returned);
            h.go = true;
            model::Notify(lk);
        }
        taker.Join();
        EXPECT_TRUE(returned);
        if (vector)
            zel_pci_set_vector_mask(ctx, h.vector, 0);
        raise();
        model::SleepFor(20 * model::kTicksPerMs);
        tarvex::test::TestLock lk;
        EXPECT_EQ(h.calls, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, InterruptTest,
                         ::testing::Values(Mode{InterruptKind::Messages, 32},
                                           Mode{InterruptKind::Messages, 8}, Mode{InterruptKind::Line, 1}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return info.param.kind == InterruptKind::Line
                                        ? std::string("Line")
                                        : "Messages" + std::to_string(info.param.count);
                         });

Options line_mode() {
    return with_mode({InterruptKind::Line, 1});
}

TEST_F(PcieTest, LineInterruptIsGatedUntilServedAndNotClaimedWhenIdle) {
    Rig rig(line_mode());
    ASSERT_TRUE(NT_SUCCESS(rig.Start()));
    zel_pci_dev_context* ctx = pcie_of(rig);
    Hits h{ctx, ZEL_VECTOR_CLDMA_SAP};
    ASSERT_EQ(zel_pci_register_vector_isr(ctx, h.vector, on_vector, &h), 0);
    zel_pci_set_vector_mask(ctx, h.vector, 0);
    model::wpp::Clear();
    rig.Modem().LatchSources(ZEL_VECTOR_BIT(h.vector));
    ASSERT_TRUE(wait_calls(h, 1));
    model::SleepFor(10 * model::kTicksPerMs);
    // The service routine held the line off: one delivery, not a storm while the DPC was pending.
    EXPECT_LE(model::wpp::CountMatching("ISR message"), 2u);

    // With no source pending the line handler claims nothing and still reopens the gate.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    BOOLEAN handled = zel_pcie_isr(ctx);
    KeLowerIrql(old);
    EXPECT_FALSE(handled);
    EXPECT_EQ(zel_read32(ctx->bar0, REG_INT_GATE) & 1u, 0u);
}

// With the MAC's latch setting on, the line handler acknowledges the latched status bits 0-7 and dispatches
// no vector; the line drops once they are acknowledged.
TEST_F(PcieTest, LatchModeLineHandlerAcknowledgesTheLatchedBitsOnly) {
    Rig rig(line_mode());
    ASSERT_TRUE(NT_SUCCESS(rig.Start()));
    Acking a{pcie_of(rig), ZEL_VECTOR_CLDMA_SAP, ZEL_VECTOR_CLDMA_SAP};
    ASSERT_EQ(zel_pci_register_vector_isr(a.ctx, a.vector, on_vector_acking, &a), 0);
    zel_pci_set_vector_mask(a.ctx, a.vector, 0);
    rig.Modem().Bar(0).MmioWrite(REG_LATCH_MODE, 1, 4);
    model::wpp::Clear();
    rig.Modem().LatchSources(0x09);
    for (int i = 0; i < 100 && (rig.Modem().MacStatus() & 0xFF) != 0; i++)
        model::SleepFor(model::kTicksPerMs);
    EXPECT_EQ(rig.Modem().MacStatus() & 0xFF, 0u);
    model::SleepFor(10 * model::kTicksPerMs);
    EXPECT_LE(model::wpp::CountMatching("ISR message"), 2u) << "the line stayed asserted";
    EXPECT_EQ(a.calls.load(), 0);
    EXPECT_EQ(zel_read32(a.ctx->bar0, REG_INT_GATE) & 1u, 0u);

    rig.Modem().Bar(0).MmioWrite(REG_LATCH_MODE, 0, 4);
    rig.Modem().LatchSources(ZEL_VECTOR_BIT(a.vector));
    model::SleepFor(10 * model::kTicksPerMs);
    EXPECT_EQ(a.calls.load(), 1);
}

TEST_F(PcieTest, DoorbellAcknowledgementLeavesOtherLineSourcesPending) {
    Rig rig(line_mode());
    ASSERT_TRUE(NT_SUCCESS(rig.Start()));
    zel_pci_dev_context* ctx = pcie_of(rig);
    // The CLDMA engine defers its work: its status stays pending while the doorbell is served.
    Hits cldma{ctx, ZEL_VECTOR_CLDMA_SAP, false};
    Hits bell{ctx, 0, false};
    ASSERT_EQ(zel_pci_register_vector_isr(ctx, cldma.vector, on_vector, &cldma), 0);
    ASSERT_TRUE(take_modem_bits(ctx, bell));
    zel_pci_set_vector_mask(ctx, cldma.vector, 0);
    rig.Modem().LatchSources(ZEL_VECTOR_BIT(cldma.vector));
    ASSERT_TRUE(wait_calls(cldma, 1));
    rig.Modem().RaiseToHost(0x20);
    ASSERT_TRUE(wait_calls(bell, 1));
    model::SleepFor(10 * model::kTicksPerMs);
    EXPECT_NE(rig.Modem().MacStatus() & ZEL_VECTOR_BIT(cldma.vector), 0u);
    EXPECT_EQ(rig.Modem().MacStatus() & ZEL_VECTOR_BIT(ZEL_VECTOR_MHCCIF), 0u);
}

TEST_F(PcieTest, AllOnesStatusIsLinkDownInD0) {
    model::wpp::Clear();
    Rig rig;
    ASSERT_TRUE(NT_SUCCESS(rig.Start()));
    zel_pci_dev_context* ctx = pcie_of(rig);
    ASSERT_EQ(ipc_of(rig)->PciDev->current_power_state, IPC_POWER_D0);
    // Until the modem boots, the state machine reads the boot status every 100 ms, and a lost link it reads
    // resets the platform. The link goes down and up between two of its reads.
    model::Ticks deadline = model::Now() + kSecond;
    while (model::wpp::CountMatching("START: boot status") == 0 && model::Now() < deadline)
        model::SleepFor(model::kTicksPerMs);
    ASSERT_NE(model::wpp::CountMatching("START: boot status"), 0u);
    ULONG status = 0;
    rig.Modem().SetLinkLost(true);
    EXPECT_EQ(mhccif_read_status_reg(ctx, &status), 0);
    rig.Modem().SetLinkLost(false);
    EXPECT_EQ(mhccif_read_status_reg(ctx, &status), 1);
}

TEST_F(PcieTest, RegistriesRefuseBadArguments) {
    Rig rig;
    ASSERT_TRUE(NT_SUCCESS(rig.Start()));
    zel_pci_dev_context* ctx = pcie_of(rig);
    Hits h{ctx, 0};
    EXPECT_EQ(zel_pci_register_vector_isr(ctx, 8, on_vector, &h), -1);
    EXPECT_EQ(zel_pci_register_vector_isr(ctx, 1, nullptr, &h), -1);
    EXPECT_EQ(zel_pci_set_vector_mask(ctx, 8, 1), -1);
    EXPECT_EQ(zel_pci_set_vector_bit(ctx, 8), -1);
    EXPECT_EQ(zel_pci_register_int_callback(ctx, 4, 0x100, on_bits, &h), -1);
    EXPECT_EQ(zel_pci_register_int_callback(ctx, 1, 0, on_bits, &h), -1);
    EXPECT_EQ(zel_pci_register_int_callback(ctx, 8, 0x100, on_bits, &h), -1);
    EXPECT_EQ(zel_pci_register_int_callback(ctx, 2, 0x1803E, on_bits, &h), -1); // the modem's, since probe
    zel_pci_unregister_int_callback(ctx, 2);
    EXPECT_EQ(zel_pci_register_int_callback(ctx, 2, 0x1803E, on_bits, &h), 0);
    EXPECT_EQ(zel_pci_register_int_callback(ctx, 3, 0x2, on_bits, &h), -1); // overlaps entry 2
    EXPECT_EQ(zel_pci_register_state_callback(ctx, nullptr, nullptr), -1);
    for (ULONG count : {1u, 3u, 33u})
        EXPECT_EQ(zel_pci_msix_setup(ctx, count), 1) << count;
}

TEST_F(PcieTest, MisalignedAtrWindowIsRefusedAndLeftAlone) {
    Rig rig;
    ASSERT_TRUE(NT_SUCCESS(rig.Start()));
    zel_pci_dev_context* ctx = pcie_of(rig);
    volatile UCHAR* entry = ctx->bar0 + REG_ATR_BASE + 1 * 8 * 32;
    ULONG before = zel_read32(entry, 0);
    zel_atr_param p = {0x1000, 0x10000000, 0x400000, 1, 0, 4, 0, false};
    EXPECT_EQ(zel_pci_mac_atr_set(ctx->bar0, p), -1);
    EXPECT_EQ(zel_read32(entry, 0), before);
    p.src = 0x800000;
    EXPECT_EQ(zel_pci_mac_atr_set(ctx->bar0, p), 0);
    EXPECT_EQ(zel_read32(entry, 0), (21u * 2 + 1) | 0x800000u);
}

TEST_F(PcieTest, ResourceLockHoldsTheDeviceAwakeUntilTheDelayedUnlock) {
    Rig rig;
    ASSERT_TRUE(NT_SUCCESS(rig.Start()));
    zel_pci_dev_context* ctx = pcie_of(rig);
    auto host_awake = [&] { return (zel_read32(ctx->bar0, REG_HOST_AWAKE) & 0x80) != 0; };
    // With the sleep protocol off the lock only counts.
    EXPECT_EQ(__zel_dev_pci_resource_lock(ctx, 0), 0);
    EXPECT_EQ(zel_dev_pci_resource_release(ctx, 0), 0);
    EXPECT_FALSE(host_awake());
    EXPECT_EQ(rig.Modem().DoorbellCount(MHCCIF_H2D_RESOURCE_LOCK), 0u);

    zel_pci_pm_init_late(ctx);
    model::SleepFor(20 * model::kTicksPerMs); // the device falls asleep once allowed to
    EXPECT_EQ(__zel_dev_pci_resource_lock(ctx, 0), 1);
    EXPECT_EQ(__zel_dev_pci_resource_lock(ctx, 2), 0);
    zel_dev_pci_resource_wait(ctx, 0);
    EXPECT_TRUE(rig.Modem().Awake());
    EXPECT_TRUE(host_awake());
    EXPECT_EQ(rig.Modem().DoorbellCount(MHCCIF_H2D_RESOURCE_LOCK), 1u);
    zel_dev_pci_resource_release(ctx, 2);
    zel_dev_pci_resource_release(ctx, 0);
    model::SleepFor(90 * model::kTicksPerMs);
    EXPECT_TRUE(host_awake());
    // Taken again within the delay (a first locker again): the bit stays set throughout.
    EXPECT_EQ(__zel_dev_pci_resource_lock(ctx, 0), 1);
    model::SleepFor(50 * model::kTicksPerMs);
    EXPECT_TRUE(host_awake());
    zel_dev_pci_resource_release(ctx, 0);
    model::SleepFor(90 * model::kTicksPerMs);
    EXPECT_TRUE(host_awake());
    model::SleepFor(20 * model::kTicksPerMs);
    EXPECT_FALSE(host_awake());
}

TEST_F(PcieTest, RemoveAbovePassiveFreesTheContextOnlyAtPassive) {
    Rig rig;
    ASSERT_TRUE(NT_SUCCESS(rig.Start()));
    ASSERT_TRUE(NT_SUCCESS(rig.Node().PowerDown(WdfPowerDeviceD3Final, model::pnp::PowerAction::Shutdown)));
    model::ClearDebugOutput();
    pci_dev* pdev = ipc_of(rig)->PciDev;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    zel_pci_remove(pdev);
    KeLowerIrql(old);
    EXPECT_NE(model::DebugOutput().find("workitem is not allowed in IRQL[2]"), std::string::npos);
    EXPECT_EQ(zel_pci_get_context(pdev), nullptr);
    // The context goes with the deferred release (the test ends with nothing outstanding); the release
    // hardware that follows finds none. The deferred removal stops the state machine (100 ms or more), the
    // data path and the CLDMA engines before it frees the context.
    auto contextLeft = [] {
        for (const auto& u : model::PoolOutstanding())
            if (u.tag == ZEL_PCIE_POOL_TAG)
                return true;
        return false;
    };
    for (int i = 0; i < 1000 && contextLeft(); i++)
        model::SleepFor(10 * model::kTicksPerMs);
    EXPECT_FALSE(contextLeft());
    rig.Finish();
}

} // namespace
