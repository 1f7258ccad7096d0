// Device life through the model's PnP entry points: callback order, resource lists, interrupts delivered by
// the kernel model, DMA enablers and common buffers reached by device DMA.
#include <cstring>

#include "kernel/device_model.h"
#include "kernel/processors.h"
#include "wdf_test_support.h"

namespace {

using namespace wdftest;

// Hangs on the device. The ISR and DPC write it, and the tests read it after a log entry has shown
// that the DPC ran.
struct PNP_CONTEXT {
    // Filled from slot zero up, with interruptCount as the next free index, so the count has to be
    // back at zero before hardware is prepared again, and a resource list may hold at most four
    // interrupts.
    WDFINTERRUPT interrupts[4];
    ULONG interruptCount;
    WDFDMAENABLER enabler;
    ULONG isrMessages; // bit per message the ISR saw
    KIRQL isrIrql;
    KIRQL dpcIrql;
    ULONG isrProcessor; // of the last ISR call
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PNP_CONTEXT, PnpContext)

NTSTATUS Logged(const char* what) {
    TheLog().Add(what);
    return STATUS_SUCCESS;
}

// The ISR records what it saw before it queues the DPC, and the DPC adds the log entry. A test
// that waits for that entry therefore finds these fields filled in.
BOOLEAN Isr(WDFINTERRUPT interrupt, ULONG messageId) {
    PNP_CONTEXT* c = PnpContext(WdfInterruptGetDevice(interrupt));
    c->isrIrql = KeGetCurrentIrql();
    // Message 0 sets bit value 1 and message 1 sets 2; earlier bits stay.
    c->isrMessages |= 1u << messageId;
    c->isrProcessor = KeGetCurrentProcessorNumber();
    WdfInterruptQueueDpcForIsr(interrupt);
    return TRUE;
}

VOID InterruptDpc(WDFINTERRUPT interrupt, WDFOBJECT device) {
    PnpContext(device)->dpcIrql = KeGetCurrentIrql();
    WDF_INTERRUPT_INFO info;
    WDF_INTERRUPT_INFO_INIT(&info);
    WdfInterruptGetInfo(interrupt, &info);
    TheLog().Add("dpc " + std::to_string(info.MessageNumber));
}

// When set, every interrupt prepare hardware creates shares this driver-supplied lock.
WDFSPINLOCK gInterruptLock = nullptr;

// Prepare hardware creates one interrupt per message descriptor, as the PCIe layer does.
NTSTATUS PrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated) {
    TheLog().Add("PrepareHardware");
    PNP_CONTEXT* c = PnpContext(device);
    // Raw and translated lists run in parallel, so one index serves both. i counts every
    // descriptor while interruptCount counts interrupts: for memory, message, message, i = 1 fills
    // slot 0 and i = 2 fills slot 1.
    for (ULONG i = 0; i < WdfCmResourceListGetCount(translated); i++) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR t = WdfCmResourceListGetDescriptor(translated, i);
        if (t->Type != CmResourceTypeInterrupt)
            continue;
        WDF_INTERRUPT_CONFIG config;
        WDF_INTERRUPT_CONFIG_INIT(&config, Isr, InterruptDpc);
        // The text depends on the IRQL, so the order tests also check that enabling runs above
        // DISPATCH_LEVEL.
        config.EvtInterruptEnable = [](WDFINTERRUPT, WDFDEVICE) {
            return Logged(KeGetCurrentIrql() > DISPATCH_LEVEL ? "InterruptEnable at DIRQL"
                                                              : "InterruptEnable low");
        };
        config.EvtInterruptDisable = [](WDFINTERRUPT, WDFDEVICE) { return Logged("InterruptDisable"); };
        config.InterruptRaw = WdfCmResourceListGetDescriptor(raw, i);
        config.InterruptTranslated = t;
        // Null gives the interrupt a lock of its own.
        config.SpinLock = gInterruptLock;
        NTSTATUS st =
            WdfInterruptCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &c->interrupts[c->interruptCount]);
        if (!NT_SUCCESS(st))
            return st;
        // Counted after the create has succeeded, so a failed create does not use up a slot.
        c->interruptCount++;
    }
    EXPECT_EQ(WdfCmResourceListGetDescriptor(translated, WdfCmResourceListGetCount(translated)), nullptr);
    return STATUS_SUCCESS;
}

NTSTATUS gPostInterruptsStatus = STATUS_SUCCESS;

// The IRQL that code synchronised with the interrupt's ISR runs at (under the interrupt's lock).
KIRQL SynchronizedIrql(WDFINTERRUPT interrupt) {
    KIRQL seen = 0;
    // The callback runs before the call returns, so it may write through the address of a local.
    EXPECT_TRUE(WdfInterruptSynchronize(
        interrupt,
        [](WDFINTERRUPT, WDFCONTEXT ctx) {
            *static_cast<KIRQL*>(ctx) = KeGetCurrentIrql();
            return (BOOLEAN)TRUE;
        },
        &seen));
    return seen;
}

// The lambdas capture nothing, as they have to convert to plain function pointers. What they share
// goes through globals and the device context.
void SetPnpCallbacks(DeviceSetup& s) {
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&s.pnp);
    s.pnp.EvtDevicePrepareHardware = PrepareHardware;
    s.pnp.EvtDeviceReleaseHardware = [](WDFDEVICE, WDFCMRESLIST) { return Logged("ReleaseHardware"); };
    s.pnp.EvtDeviceD0Entry = [](WDFDEVICE, WDF_POWER_DEVICE_STATE) { return Logged("D0Entry"); };
    s.pnp.EvtDeviceD0EntryPostInterruptsEnabled = [](WDFDEVICE, WDF_POWER_DEVICE_STATE) {
        Logged("D0EntryPostInterruptsEnabled");
        return gPostInterruptsStatus;
    };
    s.pnp.EvtDeviceD0ExitPreInterruptsDisabled = [](WDFDEVICE, WDF_POWER_DEVICE_STATE) {
        return Logged("D0ExitPreInterruptsDisabled");
    };
    s.pnp.EvtDeviceD0Exit = [](WDFDEVICE, WDF_POWER_DEVICE_STATE) { return Logged("D0Exit"); };
    s.pnp.EvtDeviceSelfManagedIoInit = [](WDFDEVICE) { return Logged("SelfManagedIoInit"); };
    s.pnp.EvtDeviceSelfManagedIoSuspend = [](WDFDEVICE) { return Logged("SelfManagedIoSuspend"); };
    s.pnp.EvtDeviceSelfManagedIoRestart = [](WDFDEVICE) { return Logged("SelfManagedIoRestart"); };
    s.afterCreate = [](WDFDEVICE dev) {
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, PNP_CONTEXT);
        a.EvtCleanupCallback = [](WDFOBJECT) { TheLog().Add("device cleanup"); };
        // The context must be there before the enabler is created, as the new handle is written
        // into it.
        EXPECT_EQ(WdfObjectAllocateContext(dev, &a, nullptr), STATUS_SUCCESS);
        WDF_DMA_ENABLER_CONFIG dc;
        WDF_DMA_ENABLER_CONFIG_INIT(&dc, WdfDmaProfileScatterGather64Duplex, 0x63000);
        dc.EvtDmaEnablerEnable = [](WDFDMAENABLER) { return Logged("DmaEnablerEnable"); };
        dc.EvtDmaEnablerDisable = [](WDFDMAENABLER) { return Logged("DmaEnablerDisable"); };
        dc.WdmDmaVersionOverride = 3;
        EXPECT_EQ(WdfDmaEnablerCreate(dev, &dc, WDF_NO_OBJECT_ATTRIBUTES, &PnpContext(dev)->enabler),
                  STATUS_SUCCESS);
    };
}

CM_PARTIAL_RESOURCE_DESCRIPTOR Memory(uint64_t start, ULONG length) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeMemory;
    d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(start);
    d.u.Memory.Length = length;
    return d;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR Message(ULONG vector) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeInterrupt;
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    d.Flags = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE;
    d.u.MessageInterrupt.Translated.Vector = vector;
    return d;
}

class Pnp : public WdfTest {
protected:
    void SetUp() override {
        WdfTest::SetUp();
        // A global outlives the test that set it, so each test starts from success.
        gPostInterruptsStatus = STATUS_SUCCESS;
        SetPnpCallbacks(NextDevice());
        AddTheDevice();
        first = model::AllocateInterruptIds(2);
        translated = {Memory(0xF0000000, 0x1000), Message(first), Message(first + 1)};
        raw = translated;
    }
    void TearDown() override {
        // The base teardown goes first, because the device may still hold interrupts on these ids.
        WdfTest::TearDown();
        model::FreeInterruptIds(first, 2);
    }
    model::InterruptId first = 0;
    model::wdf::Resources raw, translated;
};

TEST_F(Pnp, StartStopAndRemoveRunTheCallbacksInOrder) {
    ASSERT_EQ(model::wdf::PrepareHardware(device_, raw, translated), STATUS_SUCCESS);
    ASSERT_EQ(model::wdf::D0Entry(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
    EXPECT_TRUE(model::wdf::DeviceInD0(device_));
    ASSERT_EQ(model::wdf::D0Exit(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(model::wdf::D0Entry(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
    // The device is still in D0, so removal has to power it down before releasing the hardware,
    // hence the second run of the down list.
    RemoveTheDevice();
    // Interrupt entries come in pairs, one for each message. DMA is enabled after the interrupts
    // and, on the way down, disabled before them.
    const std::vector<std::string> up = {"D0Entry", "InterruptEnable at DIRQL", "InterruptEnable at DIRQL",
                                         "D0EntryPostInterruptsEnabled", "DmaEnablerEnable"};
    const std::vector<std::string> down = {
        "SelfManagedIoSuspend", "DmaEnablerDisable", "D0ExitPreInterruptsDisabled",
        "InterruptDisable",     "InterruptDisable",  "D0Exit"};
    std::vector<std::string> want = {"PrepareHardware"};
    want.insert(want.end(), up.begin(), up.end());
    // Init runs on the first power-up; the later one gets Restart in the same place.
    want.push_back("SelfManagedIoInit");
    want.insert(want.end(), down.begin(), down.end());
    want.insert(want.end(), up.begin(), up.end());
    want.push_back("SelfManagedIoRestart");
    want.insert(want.end(), down.begin(), down.end());
    want.push_back("ReleaseHardware");
    want.push_back("device cleanup");
    EXPECT_EQ(TheLog().Items(), want);
}

TEST_F(Pnp, AFailedPowerUpUndoesWhatItDid) {
    ASSERT_EQ(model::wdf::PrepareHardware(device_, raw, translated), STATUS_SUCCESS);
    // Fails the step after the interrupts are enabled and before DMA is, so just part of the
    // power-up has to be undone.
    gPostInterruptsStatus = STATUS_DEVICE_NOT_READY;
    TheLog().Clear();
    EXPECT_EQ(model::wdf::D0Entry(device_, WdfPowerDeviceD3Final), STATUS_DEVICE_NOT_READY);
    EXPECT_FALSE(model::wdf::DeviceInD0(device_));
    // No DMA or self-managed entry appears, since those steps were not reached.
    // D0ExitPreInterruptsDisabled runs although its counterpart is the step that failed.
    EXPECT_EQ(TheLog().Items(),
              (std::vector<std::string>{"D0Entry", "InterruptEnable at DIRQL", "InterruptEnable at DIRQL",
                                        "D0EntryPostInterruptsEnabled", "D0ExitPreInterruptsDisabled",
                                        "InterruptDisable", "InterruptDisable", "D0Exit"}));
    gPostInterruptsStatus = STATUS_SUCCESS;
    EXPECT_EQ(model::wdf::D0Entry(device_, WdfPowerDeviceD3Final), STATUS_SUCCESS); // a retry starts afresh
}

TEST_F(Pnp, MessageInterruptsReachTheIsrAtDirqlAndTheirDpcAtDispatch) {
    ASSERT_EQ(model::wdf::PrepareHardware(device_, raw, translated), STATUS_SUCCESS);
    ASSERT_EQ(model::wdf::D0Entry(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
    PNP_CONTEXT* c = PnpContext(device_);
    ASSERT_EQ(c->interruptCount, 2u);
    TheLog().Clear();
    // The second message is used so that a mix-up of indexes would show: the DPC must report 1,
    // and isrMessages must be 1 << 1 = 2 with bit 0 clear.
    model::RaiseInterrupt(first + 1);
    ASSERT_TRUE(WaitUntil([] { return TheLog().Size() > 0; }));
    EXPECT_EQ(TheLog().Items()[0], "dpc 1");
    EXPECT_EQ(c->isrMessages, 2u);
    EXPECT_EQ(c->isrIrql, model::kDeviceLevel);
    EXPECT_EQ(c->dpcIrql, DISPATCH_LEVEL);

    WDF_INTERRUPT_INFO info;
    WDF_INTERRUPT_INFO_INIT(&info);
    WdfInterruptGetInfo(c->interrupts[0], &info);
    EXPECT_TRUE(info.MessageSignaled);
    EXPECT_EQ(info.MessageNumber, 0u);
    EXPECT_EQ(info.Vector, first);
    EXPECT_EQ(WdfInterruptGetDevice(c->interrupts[0]), device_);

    // Code synchronised with the ISR runs at DIRQL under the interrupt's lock.
    EXPECT_EQ(SynchronizedIrql(c->interrupts[0]), model::kDeviceLevel);
    WdfInterruptAcquireLock(c->interrupts[1]);
    EXPECT_EQ(KeGetCurrentIrql(), model::kDeviceLevel);
    WdfInterruptReleaseLock(c->interrupts[1]);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Holding one interrupt's lock holds off the other interrupt's ISR only when both were created with the
// same driver-supplied spin lock. The lock is held on a processor other than the one the message targets,
// as a processor at DIRQL takes no interrupt of that level whatever lock it holds.
TEST_F(Pnp, ADriverSuppliedSpinLockIsOneLockForEveryInterruptUsingIt) {
    if (KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS) < 2)
        GTEST_SKIP() << "needs a second processor";
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared lock" : "own locks");
        WDFSPINLOCK lock = nullptr;
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT(&a);
        a.ParentObject = device_;
        ASSERT_EQ(WdfSpinLockCreate(&a, &lock), STATUS_SUCCESS);
        // Read during PrepareHardware, so it has to be set before that call. It is cleared again
        // straight after the start, so that later tests get locks of their own.
        gInterruptLock = shared ? lock : nullptr;
        PNP_CONTEXT* c = PnpContext(device_);
        // The second pass starts at slot 0 again. Otherwise interrupts[0] would still be the
        // handle deleted with the first pass.
        c->interruptCount = 0;
        ASSERT_EQ(model::wdf::PrepareHardware(device_, raw, translated), STATUS_SUCCESS);
        ASSERT_EQ(model::wdf::D0Entry(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
        gInterruptLock = nullptr;
        TheLog().Clear();
        // A trial interrupt shows which processor message 1 is delivered to. Its log entry is
        // cleared before the real measurement.
        model::RaiseInterrupt(first + 1);
        ASSERT_TRUE(WaitUntil([] { return TheLog().Size() > 0; }));
        TheLog().Clear();
        // Picks a different processor: an ISR on 0 gives mask 1 << 1 = 2, any other gives 1 << 0 =
        // 1.
        KAFFINITY other = KAFFINITY{1} << (c->isrProcessor == 0 ? 1 : 0);
        // Moves the thread before the lock raises the IRQL, as it cannot change processors after
        // that.
        KAFFINITY previous = KeSetSystemAffinityThreadEx(other);

        WdfInterruptAcquireLock(c->interrupts[0]);
        EXPECT_EQ(KeGetCurrentIrql(), model::kDeviceLevel);
        model::RaiseInterrupt(first + 1);
        // Gives the ISR on the other processor time to run, or to get stuck on the lock.
        model::SleepFor(10 * model::kTicksPerMs);
        // Sampled before the release, which would let a waiting ISR go on and log. With a shared
        // lock the count is 0; with separate locks the DPC has already logged 1 entry.
        size_t whileHeld = TheLog().Size();
        WdfInterruptReleaseLock(c->interrupts[0]);
        KeRevertToUserAffinityThreadEx(previous);
        EXPECT_EQ(whileHeld, shared ? 0u : 1u);
        ASSERT_TRUE(WaitUntil([] { return TheLog().Size() > 0; }));
        EXPECT_EQ(TheLog().Items()[0], "dpc 1");

        EXPECT_EQ(SynchronizedIrql(c->interrupts[1]), model::kDeviceLevel); // highest DIRQL of its users
        ASSERT_EQ(model::wdf::D0Exit(device_, WdfPowerDeviceD3Final), STATUS_SUCCESS);
        // Removes the interrupts, so that the lock they use can be deleted afterwards.
        ASSERT_EQ(model::wdf::ReleaseHardware(device_), STATUS_SUCCESS);
        WdfObjectDelete(lock);
    }
}

TEST_F(Pnp, InterruptsCreatedInPrepareHardwareGoWithReleaseHardware) {
    size_t live = model::wdf::LiveObjects();
    ASSERT_EQ(model::wdf::PrepareHardware(device_, raw, translated), STATUS_SUCCESS);
    EXPECT_EQ(model::wdf::LiveObjects(), live + 4); // two resource lists, two interrupts
    ASSERT_EQ(model::wdf::ReleaseHardware(device_), STATUS_SUCCESS);
    EXPECT_EQ(model::wdf::LiveObjects(), live);
    // ReleaseHardware deleted the interrupts but does not touch this context, so the test resets
    // the count itself.
    PnpContext(device_)->interruptCount = 0;
    ASSERT_EQ(model::wdf::PrepareHardware(device_, raw, translated), STATUS_SUCCESS); // a restart works again
    EXPECT_EQ(PnpContext(device_)->interruptCount, 2u);
}

TEST_F(Pnp, CommonBufferIsReachedByDeviceDmaAndLivesWithItsEnabler) {
    // One page and 100 bytes, so the buffer ends in a second page. The write below covers offsets
    // 4193 to 4195, its last three bytes, and shows that the logical range goes on across the page
    // boundary.
    constexpr size_t kLength = 4096 + 100;
    WDFDMAENABLER enabler = PnpContext(device_)->enabler;
    WDFCOMMONBUFFER cb;
    ASSERT_EQ(WdfCommonBufferCreate(enabler, kLength, WDF_NO_OBJECT_ATTRIBUTES, &cb), STATUS_SUCCESS);
    auto* va = static_cast<char*>(WdfCommonBufferGetAlignedVirtualAddress(cb));
    uint64_t la = static_cast<uint64_t>(WdfCommonBufferGetAlignedLogicalAddress(cb).QuadPart);
    EXPECT_EQ(WdfCommonBufferGetLength(cb), kLength);
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(va) % PAGE_SIZE, 0u);
    ASSERT_TRUE(model::DmaWrite(la + kLength - 3, "abc", 3));
    EXPECT_EQ(memcmp(va + kLength - 3, "abc", 3), 0);
    memcpy(va, "host", 4);
    char got[4];
    ASSERT_TRUE(model::DmaRead(la, got, 4));
    EXPECT_EQ(memcmp(got, "host", 4), 0);

    auto commonBytes = [] {
        size_t bytes = 0;
        for (const auto& u : model::PoolOutstanding())
            if (u.kind == model::MemoryKind::CommonBuffer && u.tag == kDriverTag)
                bytes += u.bytes;
        return bytes;
    };
    EXPECT_GE(commonBytes(), kLength);
    // The common buffer is a child of the enabler, so it goes too and is not deleted on its own.
    WdfObjectDelete(enabler);
    EXPECT_EQ(commonBytes(), 0u);

    ExpectViolations();
    EXPECT_FALSE(model::DmaRead(la, got, 4)); // freed memory is no longer the device's
    EXPECT_EQ(Violations("DMA"), 1);
}

// A line interrupt created at device add gets its resource at prepare hardware; its ISR runs while the
// line is asserted.
model::InterruptId gLine = 0;
// Uses the plain fixture, as Pnp adds its device in SetUp, before a test could install its own
// hook.
class LineInterrupt : public WdfTest {};

TEST_F(LineInterrupt, CreatedAtDeviceAddAndServedWhileAsserted) {
    gLine = model::AllocateInterruptIds(1);
    NextDevice().afterCreate = [](WDFDEVICE dev) {
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, PNP_CONTEXT);
        EXPECT_EQ(WdfObjectAllocateContext(dev, &a, nullptr), STATUS_SUCCESS);
        WDF_INTERRUPT_CONFIG config;
        WDF_INTERRUPT_CONFIG_INIT(
            &config,
            [](WDFINTERRUPT interrupt, ULONG messageId) {
                // A level-sensitive interrupt fires again for as long as its line is asserted, so
                // the line drops before the ISR returns.
                model::SetInterruptLine(gLine, false); // the device lets go once served
                return Isr(interrupt, messageId);
            },
            InterruptDpc);
        // No resource is named here. The framework matches the interrupt with the one in the list
        // when hardware is prepared.
        EXPECT_EQ(WdfInterruptCreate(dev, &config, WDF_NO_OBJECT_ATTRIBUTES, &PnpContext(dev)->interrupts[0]),
                  STATUS_SUCCESS);
    };
    AddTheDevice();
    CM_PARTIAL_RESOURCE_DESCRIPTOR line{};
    line.Type = CmResourceTypeInterrupt;
    line.ShareDisposition = CmResourceShareShared;
    line.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    line.u.Interrupt.Vector = gLine;
    model::wdf::Resources resources = {Memory(0xF0000000, 0x1000), line};
    ASSERT_EQ(model::wdf::PrepareHardware(device_, resources, resources), STATUS_SUCCESS);
    ASSERT_EQ(model::wdf::D0Entry(device_, WdfPowerDeviceD3Final), STATUS_SUCCESS);
    model::SetInterruptLine(gLine, true);
    ASSERT_TRUE(WaitUntil([] { return TheLog().Size() > 0; }));
    // A line interrupt counts as message 0, so the ISR records 1 << 0 = 1.
    EXPECT_EQ(TheLog().Items()[0], "dpc 0");
    PNP_CONTEXT* c = PnpContext(device_);
    EXPECT_EQ(c->isrMessages, 1u);
    WDF_INTERRUPT_INFO info;
    WDF_INTERRUPT_INFO_INIT(&info);
    WdfInterruptGetInfo(c->interrupts[0], &info);
    EXPECT_FALSE(info.MessageSignaled);
    EXPECT_EQ(info.Vector, gLine);
    EXPECT_EQ(info.Mode, LevelSensitive);
    // The device goes before its id is given back, as its interrupt uses the id until then.
    RemoveTheDevice();
    model::FreeInterruptIds(gLine, 1);
}

NTSTATUS FailingDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDFDEVICE dev;
    // Takes the address of init, so that the framework can clear it once the device owns the
    // structure.
    NTSTATUS st = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &dev);
    EXPECT_EQ(init, nullptr); // consumed
    EXPECT_EQ(st, STATUS_SUCCESS);
    // The device exists by now, so this failure leaves the framework to delete it.
    return STATUS_INSUFFICIENT_RESOURCES;
}

TEST(PnpDriver, AFailedDeviceAddLeavesNoDevice) {
    size_t live = model::wdf::LiveObjects();
    PDRIVER_OBJECT obj = model::wdf::NewDriverObject();
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, FailingDeviceAdd);
    WDFDRIVER driver;
    ASSERT_EQ(WdfDriverCreate(obj, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver), STATUS_SUCCESS);
    WDFDEVICE dev = nullptr;
    EXPECT_EQ(model::wdf::AddDevice(driver, &dev), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(dev, nullptr);
    // One object is left, the driver; the half-added device is gone.
    EXPECT_EQ(model::wdf::LiveObjects(), live + 1);
    model::wdf::UnloadDriver(driver);
    model::wdf::FreeDriverObject(obj);
    EXPECT_EQ(model::wdf::LiveObjects(), live);
}

} // namespace
