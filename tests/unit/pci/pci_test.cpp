// The PCI bus driver model: interface queries, configuration access with byte counts and short reads, the
// root port's configuration space, resets and re-enumeration. The root-port model stands in for the function
// here; the modem's function and its MSI-X table are covered with the modem model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/processors.h"
#include "../kernel/kernel_test_support.h"
#include "kernel/vclock.h"
#include "pci/pci_function.h"

namespace {

using namespace model;
using namespace model::pci;

// Two RootPort models play both ends of one link: device_ answers as the function and root_ is the
// port above it. fn_ joins them and hands out the bus driver's interfaces through QueryInterface.
// It is declared last, so it is built after the ports it is given and destroyed before them.
class PciTest : public testing::Test {
protected:
    // The first two values read back as the words at configuration offsets 0 and 2. The third is
    // the mask of ASPM states the device supports: 2 is L1 without L0s.
    RootPort device_{RootPortOptions{0x1234, 0x5678, 2, 0, false}};
    RootPort root_{};
    PciFunction fn_{device_, &root_};

    // The interface comes back already referenced, so each caller owes one InterfaceDereference. A
    // failed query is recorded but does not end the test, since a fatal assertion needs a function
    // that returns void.
    BUS_INTERFACE_STANDARD QueryBus() {
        BUS_INTERFACE_STANDARD bus{};
        EXPECT_EQ(QueryInterface(fn_, GUID_BUS_INTERFACE_STANDARD, &bus, sizeof bus, 1), STATUS_SUCCESS);
        return bus;
    }
    DEVICE_RESET_INTERFACE_STANDARD QueryReset() {
        DEVICE_RESET_INTERFACE_STANDARD reset{};
        EXPECT_EQ(QueryInterface(fn_, GUID_DEVICE_RESET_INTERFACE_STANDARD, &reset, sizeof reset, 1),
                  STATUS_SUCCESS);
        return reset;
    }
};

TEST_F(PciTest, QueriesCheckTypeSizeVersionAndInjectedFailures) {
    struct Case {
        const GUID& guid;
        Interface which;
        USHORT size;
    };
    // The sizes are literals that pin the 64-bit layouts. The common INTERFACE header takes 32
    // bytes and each routine pointer 8, so the re-enumeration interface with its one routine is 32
    // + 8 = 40.
    const Case cases[] = {
        {GUID_BUS_INTERFACE_STANDARD, Interface::Bus, 64},
        {GUID_PCI_EXPRESS_ROOT_PORT_INTERFACE, Interface::RootPort, 48},
        {GUID_DEVICE_RESET_INTERFACE_STANDARD, Interface::DeviceReset, 80},
        {GUID_REENUMERATE_SELF_INTERFACE_STANDARD, Interface::Reenumerate, 40},
    };
    for (const auto& c : cases) {
        // One buffer serves every interface: 128 bytes exceed the largest size in the table, 80,
        // and the alignment suits the pointers inside.
        alignas(8) unsigned char buffer[128] = {};
        auto* itf = reinterpret_cast<INTERFACE*>(buffer);
        // Eight bytes less is one pointer short, so the structure could not be filled completely.
        EXPECT_EQ(QueryInterface(fn_, c.guid, itf, c.size - 8, 1), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(QueryInterface(fn_, c.guid, itf, c.size, 2), STATUS_NOT_SUPPORTED);
        // The injected status stays in force until STATUS_SUCCESS replaces it below. A failed
        // query must leave the count at 0, because the caller gets nothing it could dereference.
        fn_.FailQuery(c.which, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(QueryInterface(fn_, c.guid, itf, c.size, 1), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(fn_.References(c.which), 0);
        fn_.FailQuery(c.which, STATUS_SUCCESS);
        ASSERT_EQ(QueryInterface(fn_, c.guid, itf, c.size, 1), STATUS_SUCCESS);
        EXPECT_EQ(itf->Size, c.size);
        EXPECT_EQ(itf->Version, 1);
        EXPECT_EQ(fn_.References(c.which), 1); // handed out referenced
        // The count goes from 1 to 2 here, and the two dereferences take it back to 0, which
        // leaves the next case a clean start.
        itf->InterfaceReference(itf->Context);
        itf->InterfaceDereference(itf->Context);
        itf->InterfaceDereference(itf->Context);
        EXPECT_EQ(fn_.References(c.which), 0);
    }
    INTERFACE plain{};
    const GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(QueryInterface(fn_, unknown, &plain, sizeof plain, 1), STATUS_NOT_SUPPORTED);
    // The root port acts as a function without an MSI-X table.
    PCI_MSIX_TABLE_CONFIG_INTERFACE msix{};
    EXPECT_EQ(QueryInterface(fn_, GUID_MSIX_TABLE_CONFIG_INTERFACE, &msix, sizeof msix, 1),
              STATUS_NOT_SUPPORTED);
}

// The first dereference gives back the reference from the query. The second finds the count at 0
// and is the single violation expected.
TEST_F(PciTest, DereferenceWithoutReferenceIsAViolation) {
    ktest::ViolationRecorder v;
    auto bus = QueryBus();
    bus.InterfaceDereference(bus.Context);
    bus.InterfaceDereference(bus.Context);
    EXPECT_EQ(v.Total(), 1u);
    EXPECT_EQ(v.Count("pci-interface-dereference"), 1);
}

// Transfers return the number of bytes moved, so callers must compare it with what they asked for.
// Asking for 16 bytes at offset 4090 yields 4096 - 4090 = 6.
TEST_F(PciTest, BusDataTransfersBytesHonoursMasksAndShortReads) {
    auto bus = QueryBus();
    uint8_t space[4096] = {};
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, space, 0, 4096), 4096u);
    // Configuration space is little-endian: the low byte of each word comes first.
    EXPECT_EQ(space[0] | space[1] << 8, 0x1234);
    EXPECT_EQ(space[2] | space[3] << 8, 0x5678);
    // Clipped at the end of the space, nothing past it, nothing from other spaces.
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, space, 4090, 16), 6u);
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, space, 4096, 4), 0u);
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_ROM, space, 0, 4), 0u);

    // Read-only identity stays; a writable field takes the write.
    uint16_t id = 0xFFFF;
    // The count is 2 although the identity does not change: it tells how many bytes were
    // transferred, not whether a field accepted them. Hence the read back below.
    EXPECT_EQ(bus.SetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &id, 0, 2), 2u);
    uint16_t linkCtl = 0x0140;
    uint32_t at = device_.PcieOffset() + kPcieLinkCtl;
    EXPECT_EQ(bus.SetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &linkCtl, at, 2), 2u);
    uint16_t back = 0;
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &back, 0, 2), 2u);
    EXPECT_EQ(back, 0x1234);
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &back, at, 2), 2u);
    EXPECT_EQ(back, 0x0140);

    // At most 100 bytes for the next read only; the one after it is whole again.
    fn_.LimitBusReads(100, 1);
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, space, 0, 4096), 100u);
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, space, 0, 4096), 4096u);
    bus.InterfaceDereference(bus.Context);
}

// The root port interface reaches root_, not device_: the vendor read here is 0x1DEE, where the
// bus interface gives 0x1234.
TEST_F(PciTest, RootPortSpaceIsItsOwnWithShortReads) {
    PCI_EXPRESS_ROOT_PORT_INTERFACE rp{};
    ASSERT_EQ(QueryInterface(fn_, GUID_PCI_EXPRESS_ROOT_PORT_INTERFACE, &rp, sizeof rp, 1), STATUS_SUCCESS);
    uint8_t space[4096] = {};
    EXPECT_EQ(rp.ReadConfigSpace(rp.Context, space, 0, 4096), 4096u);
    EXPECT_EQ(space[0] | space[1] << 8, 0x1DEE);
    EXPECT_EQ(space[0x0E], 0x01); // type 1 header
    uint32_t linkCap = root_.Get(root_.PcieOffset() + kPcieLinkCap, 4);
    // Bits 10 and 11 of Link Capabilities hold the supported ASPM states; 3 means both L0s and L1,
    // the default for a RootPort built without options.
    EXPECT_EQ((linkCap >> 10) & 3, 3u);
    EXPECT_NE(root_.L1ssOffset(), 0);
    // The L1 PM substates capabilities register follows the 4-byte capability header, and its low
    // four bits say which substates are supported.
    EXPECT_EQ(root_.Get(root_.L1ssOffset() + 4, 4) & 0xF, 0xFu);

    uint16_t ctl = 0x0040;
    EXPECT_EQ(rp.WriteConfigSpace(rp.Context, &ctl, root_.PcieOffset() + kPcieLinkCtl, 2), 2u);
    EXPECT_EQ(root_.Get(root_.PcieOffset() + kPcieLinkCtl, 2), 0x0040u);

    // No access count is given here, so the limit holds for both reads that follow.
    fn_.LimitRootPortReads(64);
    EXPECT_EQ(rp.ReadConfigSpace(rp.Context, space, 0, 4096), 64u);
    EXPECT_EQ(rp.ReadConfigSpace(rp.Context, space, 0, 4096), 64u);
    rp.InterfaceDereference(rp.Context);

    // Built without a root port, the function has nothing to put behind this interface and refuses
    // the query.
    PciFunction alone(device_);
    EXPECT_EQ(QueryInterface(alone, GUID_PCI_EXPRESS_ROOT_PORT_INTERFACE, &rp, sizeof rp, 1),
              STATUS_NOT_SUPPORTED);
}

// The initial values are ones a finished reset does not leave in this test, so a callback that
// never ran shows up in the checks.
struct Completion {
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    uint8_t irql = 0xFF;
    Ticks at = 0;
};

// Called at the IRQL chosen in ResetBehaviour, so it only records what it sees under the model's
// lock. It wakes nobody: the test waits on the function's own count of completed resets.
VOID OnResetDone(NTSTATUS status, PVOID context) {
    auto* c = static_cast<Completion*>(context);
    auto lk = Lock();
    c->calls++;
    c->status = status;
    c->irql = CurrentIrql();
    c->at = Now();
}

TEST_F(PciTest, ResetsAreRecordedAndFunctionLevelResetCompletesLater) {
    ResetBehaviour how;
    how.completionDelay = 50 * kTicksPerMs;
    how.completionIrql = kDispatchLevel;
    fn_.SetResetBehaviour(how);
    auto reset = QueryReset();
    // One bit per reset type: function level is bit 0 and platform level bit 1, so both together
    // give 3.
    EXPECT_EQ(reset.SupportedResetTypes, 3u);

    Completion done;
    FUNCTION_LEVEL_DEVICE_RESET_PARAMETERS params{sizeof params, &OnResetDone, &done};
    // Taken before the request, so the measured delay cannot come out shorter than the configured
    // 50 ms.
    Ticks t0 = Now();
    // With completion parameters the call returns at once with STATUS_PENDING and the callback
    // follows later. Both params and done are on this stack and have to outlive it. The platform
    // reset has no callback and returns its result directly.
    EXPECT_EQ(reset.DeviceReset(reset.Context, FunctionLevelDeviceReset, 0, &params), STATUS_PENDING);
    EXPECT_EQ(reset.DeviceReset(reset.Context, PlatformLevelDeviceReset, 0, nullptr), STATUS_SUCCESS);
    // Both resets count towards the 2, and the deadline is an absolute time.
    ASSERT_TRUE(fn_.WaitCompletedResets(2, Now() + kTicksPerSecond));
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(done.irql, kDispatchLevel);
    EXPECT_GE(done.at - t0, 50 * kTicksPerMs);
    EXPECT_EQ(fn_.ResetCount(FunctionLevelDeviceReset), 1);
    EXPECT_EQ(fn_.ResetCount(PlatformLevelDeviceReset), 1);
    // The log is in the order of the requests, not of completion: the function-level reset comes
    // first although it finishes 50 ms later.
    auto log = fn_.Resets();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].withCompletion);
    EXPECT_FALSE(log[1].withCompletion);

    // Unsupported types are refused and not recorded; bad parameters likewise.
    how.supportedTypes = 1u << PlatformLevelDeviceReset;
    fn_.SetResetBehaviour(how);
    EXPECT_EQ(reset.DeviceReset(reset.Context, FunctionLevelDeviceReset, 0, nullptr), STATUS_NOT_SUPPORTED);
    FUNCTION_LEVEL_DEVICE_RESET_PARAMETERS bad{sizeof bad, nullptr, nullptr};
    // Both types are allowed again, so the refusal that follows can only come from the null
    // completion routine.
    how.supportedTypes = 3;
    fn_.SetResetBehaviour(how);
    EXPECT_EQ(reset.DeviceReset(reset.Context, FunctionLevelDeviceReset, 0, &bad), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(fn_.Resets().size(), 2u);
    reset.InterfaceDereference(reset.Context);
}

TEST_F(PciTest, ResetAndReenumerateArePassiveOnly) {
    ktest::ViolationRecorder v;
    auto reset = QueryReset();
    REENUMERATE_SELF_INTERFACE_STANDARD re{};
    ASSERT_EQ(QueryInterface(fn_, GUID_REENUMERATE_SELF_INTERFACE_STANDARD, &re, sizeof re, 1),
              STATUS_SUCCESS);
    re.SurpriseRemoveAndReenumerateSelf(re.Context);
    EXPECT_EQ(fn_.Reenumerations(), 1);
    EXPECT_EQ(v.Total(), 0u);

    // The IRQL belongs to the calling thread and is lowered again before the checks and the
    // dereferences. Each call made at dispatch level must report its own violation.
    SetCurrentIrql(kDispatchLevel);
    re.SurpriseRemoveAndReenumerateSelf(re.Context);
    reset.DeviceReset(reset.Context, PlatformLevelDeviceReset, 0, nullptr);
    SetCurrentIrql(kPassiveLevel);
    EXPECT_EQ(v.Count("pci-reenumerate-irql"), 1);
    EXPECT_EQ(v.Count("pci-reset-irql"), 1);
    reset.InterfaceDereference(reset.Context);
    re.InterfaceDereference(re.Context);
}

// The host's link power programming against the link's rules: each planted mistake is reported by name, the
// sound order (common clock and a retrain, substates with L1 off, ASPM upstream first) by none. Every
// write is recorded, and a short write changes only the bytes it transferred.
TEST(LinkRules, EachMistakeIsReportedAndTheSoundOrderIsNot) {
    // One register write by the host, sent through the interface that belongs to the chosen end of
    // the link.
    struct Step {
        Space space;
        bool l1ss; // L1 PM substates control 1 (4 bytes), else link control (2 bytes)
        // In link control, 0x01 enables L0s, 0x02 enables L1, 0x20 starts a retrain and 0x40
        // selects the common clock.
        uint32_t value;
    };
    struct Case {
        const char* name;
        // The ASPM states the device supports, as a mask: 3 is L0s and L1, 2 is L1 alone.
        uint8_t deviceAspm;
        std::vector<Step> steps;
        const char* rule; // null: none
    };
    // In each faulty case the last step is the mistake and the steps before it are allowed. For
    // the common clock, both ends take 0x40 and the root port then writes 0x42, enabling L1
    // without a retrain. In the sound order, 0x60 retrains first, the substates are set while L1
    // is still off, and the root port gets 0x43 before the device gets 0x0143.
    const Case cases[] = {
        {"device L1 before the root port's", 3, {{Space::Device, false, 0x02}}, "pci-aspm-order"},
        {"root port L1 off before the device's",
         3,
         {{Space::RootPort, false, 0x02}, {Space::Device, false, 0x02}, {Space::RootPort, false, 0x00}},
         "pci-aspm-order"},
        {"L0s the device lacks", 2, {{Space::RootPort, false, 0x03}}, "pci-aspm-unsupported"},
        {"substates with L1 on",
         3,
         {{Space::RootPort, false, 0x02}, {Space::Device, false, 0x02}, {Space::Device, true, 0x0C}},
         "pci-l1ss-with-aspm-l1"},
        {"common clock without a retrain",
         3,
         {{Space::RootPort, false, 0x40}, {Space::Device, false, 0x40}, {Space::RootPort, false, 0x42}},
         "pci-common-clock-not-retrained"},
        {"sound order",
         3,
         {{Space::RootPort, false, 0x40},
          {Space::Device, false, 0x40},
          {Space::RootPort, false, 0x60},
          {Space::Device, true, 0x0F},
          {Space::RootPort, false, 0x43},
          {Space::Device, false, 0x0143}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A recorder, ports and function of its own for each case, so neither violations nor link
        // state carry over.
        ktest::ViolationRecorder v;
        RootPort device{RootPortOptions{0x1234, 0x5678, c.deviceAspm, 0xF, true}};
        RootPort root{};
        PciFunction fn{device, &root};
        BUS_INTERFACE_STANDARD bus{};
        PCI_EXPRESS_ROOT_PORT_INTERFACE rp{};
        ASSERT_EQ(QueryInterface(fn, GUID_BUS_INTERFACE_STANDARD, &bus, sizeof bus, 1), STATUS_SUCCESS);
        ASSERT_EQ(QueryInterface(fn, GUID_PCI_EXPRESS_ROOT_PORT_INTERFACE, &rp, sizeof rp, 1),
                  STATUS_SUCCESS);
        for (const Step& step : c.steps) {
            RootPort& end = step.space == Space::Device ? device : root;
            // Capability offsets may differ between the two ends, so the address comes from the
            // end being written. Substates control 1 lies 8 bytes into its capability.
            uint32_t at = step.l1ss ? end.L1ssOffset() + 8u : end.PcieOffset() + kPcieLinkCtl;
            // A copy, because the write routines take a non-const buffer. For link control only
            // the low two bytes are sent.
            uint32_t value = step.value;
            ULONG length = step.l1ss ? 4 : 2;
            ULONG done = step.space == Space::Device
                             ? bus.SetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &value, at, length)
                             : rp.WriteConfigSpace(rp.Context, &value, at, length);
            EXPECT_EQ(done, length);
        }
        if (c.rule) {
            EXPECT_EQ(v.Count(c.rule), 1) << v.Text();
            // The total must be 1 as well: a mistake may not set off a second rule beside its own.
            EXPECT_EQ(v.Total(), 1u) << v.Text();
        } else {
            EXPECT_EQ(v.Total(), 0u) << v.Text();
        }
        // Writes that break a rule are recorded like the others.
        EXPECT_EQ(fn.ConfigWrites().size(), c.steps.size());
        bus.InterfaceDereference(bus.Context);
        rp.InterfaceDereference(rp.Context);
    }
}

TEST(LinkRules, RetrainTrainsForAWhileAndShortWritesChangeOnlyTheirBytes) {
    RootPort device{RootPortOptions{0x1234, 0x5678, 3, 0xF, true}};
    RootPort root{};
    PciFunction fn{device, &root};
    PCI_EXPRESS_ROOT_PORT_INTERFACE rp{};
    ASSERT_EQ(QueryInterface(fn, GUID_PCI_EXPRESS_ROOT_PORT_INTERFACE, &rp, sizeof rp, 1), STATUS_SUCCESS);
    const uint32_t control = root.PcieOffset() + kPcieLinkCtl;
    // 0x0060 is the common clock, 0x40, plus Retrain Link, 0x20. The retrain bit is a command and
    // is not stored, which leaves 0x0040.
    uint16_t value = 0x0060;
    ASSERT_EQ(rp.WriteConfigSpace(rp.Context, &value, control, 2), 2u);
    EXPECT_EQ(root.Get(control, 2), 0x0040u) << "Retrain Link reads 0";
    // Link Status is the word right after Link Control, hence the offset of 2.
    EXPECT_NE(root.Get(control + 2, 2) & kLinkStaTraining, 0u);
    SleepFor(RootPort::kTrainingTime);
    EXPECT_EQ(root.Get(control + 2, 2) & kLinkStaTraining, 0u);
    EXPECT_EQ(root.Retrains(), 1);

    // Only one byte of the next write to this register goes through.
    fn.ShortAccess(Space::RootPort, Access::Write, control, 1, 1);
    // Of 0x0142 only the low byte 0x42 arrives. The high byte keeps its old 0x00, so the register
    // reads 0x0042.
    value = 0x0142;
    EXPECT_EQ(rp.WriteConfigSpace(rp.Context, &value, control, 2), 1u);
    EXPECT_EQ(root.Get(control, 2), 0x0042u);
    const auto writes = fn.ConfigWrites();
    ASSERT_EQ(writes.size(), 2u);
    // The record keeps the value the host asked for and, separately, how many bytes got through,
    // so a short write can be recognised afterwards.
    EXPECT_EQ(writes[1].Value(), 0x0142u);
    EXPECT_EQ(writes[1].transferred, 1u);
    EXPECT_EQ(rp.WriteConfigSpace(rp.Context, &value, control, 2), 2u)
        << "the short count was for one access";
    rp.InterfaceDereference(rp.Context);
}

} // namespace
