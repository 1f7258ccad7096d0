// Adapter creation: MbbCx's request for a session's adapter, what the adapter declares to NetAdapterCx, the
// session table, and the function-level reset after a failed creation.
#include <atomic>
#include <functional>

#include "ipc_context.h"
#include "ipc_net.h"
#include "netadapter_fixture.h"
#include "registry/registry_model.h"
#include "wpp/recorder.h"

namespace tarvex::test {
namespace {

using model::netadapter::DeclaredOf;

class AdapterTest : public NetAdapterFixture {};

TEST_F(AdapterTest, SessionAdapterDeclaresItsCapabilitiesAndStarts) {
    Start();
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    NETADAPTER adapter = CreateAdapter(3, &st);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(st, STATUS_SUCCESS);

    const auto d = DeclaredOf(adapter);
    EXPECT_TRUE(d.started);
    EXPECT_EQ(d.linkLayer.MaxTxLinkSpeed, 10'000'000'000ULL);
    EXPECT_EQ(d.linkLayer.MaxRxLinkSpeed, 10'000'000'000ULL);
    EXPECT_EQ(d.mtu, 1500u);
    EXPECT_TRUE(d.bitmapSet && d.bitmap.BitmapPattern);
    EXPECT_EQ(d.bitmap.MaximumPatternCount, 64u);
    EXPECT_EQ(d.bitmap.MaximumPatternSize, 256u);
    EXPECT_TRUE(d.packetFilterSet && d.packetFilter.PacketFilterMatch);
    EXPECT_TRUE(d.mediaChangeSet && d.mediaChange.MediaConnect && d.mediaChange.MediaDisconnect);
    // Transmit: mapped through the modem's DMA enabler, 496 bytes of backfill (480-byte sk_buff + 16
    // headroom).
    EXPECT_EQ(d.tx.MappingRequirement, NetMemoryMappingRequirementDmaMap);
    EXPECT_EQ(d.txDma.DmaEnabler, IpcGetContext(Device())->PciDev->dev.dma_enabler);
    EXPECT_EQ(d.txDma.MaximumPhysicalAddress.QuadPart, 0);
    EXPECT_EQ(d.txDma.CacheEnabled, WdfUseDefault);
    EXPECT_EQ(d.txDma.PreferredNode, MM_ANY_NODE_OK);
    EXPECT_EQ(d.tx.PayloadBackfill, 496u);
    EXPECT_EQ(d.tx.MaximumNumberOfQueues, 1u);
    EXPECT_EQ(d.tx.FragmentRingNumberOfElementsHint, 1024u);
    EXPECT_EQ(d.tx.MaximumTotalSize, 4096u);
    EXPECT_EQ(d.tx.MaximumNumberOfFragments, 1u);
    // Receive: buffers the driver allocates and attaches, returned through its callback.
    EXPECT_EQ(d.rx.AllocationMode, NetRxFragmentBufferAllocationModeDriver);
    EXPECT_EQ(d.rx.AttachmentMode, NetRxFragmentBufferAttachmentModeDriver);
    EXPECT_EQ(d.rx.FragmentRingNumberOfElementsHint, 8192u);
    EXPECT_EQ(d.rx.MaximumFrameSize, 4096u);
    EXPECT_EQ(d.rx.MaximumNumberOfQueues, 1u);
    EXPECT_NE(d.rx.EvtAdapterReturnRxBuffer, nullptr);

    EXPECT_TRUE(model::mbbcx::AdapterInitialized(adapter));
    NETADAPTER_INSTANCE_CONTEXT* ctx = MbbGetAdapterContext(adapter);
    EXPECT_EQ(ctx->SessionId, 3u);
    EXPECT_EQ(ctx->AdapterFlags & WWAN_ADAPTER_FLAG_BOUND, WWAN_ADAPTER_FLAG_BOUND);
    EXPECT_EQ(Dev()->SessionTable[3].in_use, 1u);
    EXPECT_EQ(Dev()->SessionTable[3].adapter, ctx);
    EXPECT_EQ(Dev()->AdapterCount, 1u);
    EXPECT_EQ(Dev()->NetPortBinding.device, IpcGetNetDevice());
    EXPECT_EQ(rig_->Function().Resets().size(), 0u);
}

// A start that fails while the modem is ready marks the warm reset before the function-level reset, which the
// creation waits for; the failure goes back to MbbCx.
TEST_F(AdapterTest, FailedStartWhileReadyEndsInFunctionLevelReset) {
    StartReady();
    IPC_CONTEXT* ipc = IpcGetContext(Device());
    ASSERT_EQ(ReadAcquire(&ipc->ModemState), IPC_MODEM_STATE_READY);
    model::pci::ResetBehaviour slow;
    slow.completionDelay = 2 * kSecond;
    rig_->Function().SetResetBehaviour(slow);
    model::PoolFailTag(model::PoolTag("NxAd")); // what NetAdapterCx allocates to start an adapter
    // The reset's removal frees the contexts read below: it waits until they are read.
    rig_->Node().HoldWork(true);
    NTSTATUS st = STATUS_SUCCESS;
    std::atomic<bool> returned{false};
    // MbbCx's call, on a device the reset then removes: nothing of it is looked at afterwards.
    WDFDEVICE device = Device();
    model::Thread mbbcx;
    mbbcx.Start("mbbcx", [&] {
        st = EvtMbbDeviceCreateAdapter(device, model::mbbcx::AllocateSessionAdapterInit(device, 0));
        returned = true;
    });
    ASSERT_TRUE(
        Eventually([&] { return ReadAcquire(&Dev()->DeviceState) == MBB_DEVICE_STATE_FLDR; }, kSecond));
    EXPECT_EQ(ReadAcquire(&ipc->ModemState), IPC_MODEM_STATE_WARM_RESET);
    EXPECT_FALSE(returned.load()) << "the creation waits for the reset";
    rig_->Node().HoldWork(false);
    mbbcx.Join();
    model::PoolClearFaults();
    EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(rig_->Function().ResetCount(FunctionLevelDeviceReset), 1);
    EXPECT_TRUE(rig_->Node().WaitGeneration(2, model::Now() + 100 * kSecond)) << "the device comes back";
}

// Session ids the table has no slot for get an adapter without a receive path; nothing is written past the
// table.
TEST_F(AdapterTest, SessionIdsBeyondTheTableAreKeptOutOfIt) {
    Start();
    // Only what the creations could touch: the rest of the context is the driver's state work's meanwhile.
    const LONG openedBefore = ReadAcquire(&Dev()->MbimPortOpened);
    IPC_ENTRY_DEVICE* const ipcBefore = Dev()->MbimIpcDevice;
    for (ULONG session : {16u, 41u}) {
        SCOPED_TRACE(session);
        NTSTATUS st = STATUS_UNSUCCESSFUL;
        NETADAPTER adapter = CreateAdapter(session, &st);
        ASSERT_NE(adapter, nullptr);
        EXPECT_EQ(st, STATUS_SUCCESS);
        EXPECT_EQ(MbbGetAdapterContext(adapter)->SessionId, session);
    }
    for (ULONG i = 0; i < MBB_SESSION_SLOTS; i++)
        EXPECT_EQ(Dev()->SessionTable[i].adapter, nullptr) << i;
    EXPECT_EQ(ReadAcquire(&Dev()->MbimPortOpened), openedBefore);
    EXPECT_EQ(Dev()->MbimIpcDevice, ipcBefore);
    EXPECT_EQ(rig_->Function().Resets().size(), 0u);
}

// Once its adapter is deleted, a session's received packets find no queue: they go back to their pool.
TEST_F(AdapterTest, DeletedAdapterLeavesTheSessionTable) {
    Start();
    RxPool& pool = Pool(8);
    NETADAPTER adapter = CreateAdapter(0);
    ASSERT_NE(adapter, nullptr);
    auto& dp = Open(adapter);
    dp.PostRx(4);
    dp.AdvanceRx();
    dp.Close();
    model::netadapter::DeleteAdapter(adapter);
    EXPECT_EQ(Dev()->SessionTable[0].in_use, 0u);
    EXPECT_EQ(Dev()->SessionTable[0].adapter, nullptr);
    pool.Indicate({{0, Udp4(60, 1)}, {0, Udp4(60, 2)}});
    EXPECT_EQ(pool.Free(), pool.Size());
}

// Indications keep coming from the data path while the OS closes the session's queues and the adapter goes:
// none may touch a queue or adapter that is gone (ASan reports it), and every buffer ends in its pool.
TEST_F(AdapterTest, IndicationsRacingTheAdapterGoingAway) {
    Start();
    RxPool& pool = Pool(64);
    NETADAPTER adapter = CreateAdapter(1);
    auto& dp = Open(adapter);
    dp.PostRx(16);
    dp.AdvanceRx();
    std::atomic<bool> stop{false};
    model::Thread indicator;
    indicator.Start("indications", [&] {
        while (!stop.load()) {
            if (pool.Free() >= 2)
                pool.Indicate({{1, Udp4(60, 1)}, {1, Udp4(60, 2)}});
            model::SleepFor(500);
        }
    });
    model::SleepFor(2 * kMs);
    dp.Close();
    model::SleepFor(kMs);
    model::netadapter::DeleteAdapter(adapter);
    model::SleepFor(2 * kMs);
    stop = true;
    indicator.Join();
    EXPECT_EQ(pool.Free(), pool.Size());
}

// The standardized keywords come from the device's driver key, as the INF writes them (strings) or as
// numbers; values out of range and absent ones give the defaults.
TEST_F(AdapterTest, KeywordsAreReadAtCreationWithTheirDefaultsAndRanges) {
    Start();
    const std::u16string key = rig_->Node().DriverKey();
    struct Case {
        const char* name;
        std::function<void()> set;
        ULONG idle;
    };
    const Case cases[] = {
        {"absent", [&] { model::registry::DeleteValue(key, u"*SSIdleTimeout"); }, 5},
        {"0", [&] { model::registry::SetString(key, u"*SSIdleTimeout", u"0"); }, 5},
        {"61", [&] { model::registry::SetString(key, u"*SSIdleTimeout", u"61"); }, 5},
        {"60", [&] { model::registry::SetString(key, u"*SSIdleTimeout", u"60"); }, 60},
        {"DWORD 1", [&] { model::registry::SetDword(key, u"*SSIdleTimeout", 1); }, 1},
        {"not a number", [&] { model::registry::SetString(key, u"*SSIdleTimeout", u"ten"); }, 5},
    };
    model::registry::SetString(key, u"*SelectiveSuspend", u"0");
    model::registry::SetString(key, u"*ModernStandyWoLMagicPacket", u"1");
    ULONG session = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        NETADAPTER adapter = CreateAdapter(session++);
        ASSERT_NE(adapter, nullptr);
        const NETADAPTER_INSTANCE_CONTEXT* ctx = MbbGetAdapterContext(adapter);
        EXPECT_EQ(ctx->SSIdleTimeout, c.idle);
        EXPECT_EQ(ctx->SelectiveSuspend, 0u);
        EXPECT_EQ(ctx->ModernStandbyWoLMagicPacket, 1u);
        EXPECT_EQ(ctx->SSIdleTimeoutScreenOff, 3u);
        EXPECT_EQ(ctx->WakeOnMagicPacket, 1u);
        EXPECT_EQ(ctx->DeviceSleepOnDisconnect, 1u);
    }
    EXPECT_EQ(rig_->Function().Resets().size(), 0u);
}

} // namespace
} // namespace tarvex::test
