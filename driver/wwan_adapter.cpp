// NetAdapter creation: MbbCx asks for one adapter per MBIM data session; the adapter is bound to its
// session, declares its capabilities and starts. A failure ends in a function-level reset.
#include "wwan_adapter.h"

#include "ipc_context.h"
#include "ipc_net.h"
#include "tarvex_trace.h"
#include "wwan_calls.h"

// EvtMbbDeviceCreateAdapter takes an adapter through a chain of steps: create, bind, read
// configuration, declare capabilities, start. The first step that fails skips the rest and leads
// to AdapterResetTail. The adapters of a device share its context, whose session table is guarded
// by SessionTableLock: binding enters an adapter's context there and the cleanup callback takes it
// out again. Binding has to come before the capabilities, because they reach the device's buffer
// numbers through the pointer that binding stores.
#define ADAPTER_TRACE(level, fmt, ...) TraceFn(level, TRACE_FLAG_NETADAPTER, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr ULONG64 kLinkSpeed = 10'000'000'000ULL;
constexpr ULONG kMtu = 1500;
constexpr ULONG kCrashWaitStepMs = 200;
// The longest wait for a dump is 300 steps of 200 ms, which is 60 seconds.
constexpr ULONG kCrashWaitSteps = 300;
constexpr SIZE_T kTxFragmentRingHint = 1024;

IPC_CONTEXT* IpcOf(WDFDEVICE device) {
    return device != nullptr ? IpcGetContext(device) : nullptr;
}

LONG ModemState(const IPC_CONTEXT* ipc) {
    // Without an IPC context the modem counts as being in its initial state, so AdapterResetTail
    // skips the crash wait and goes on to the reset.
    return ipc != nullptr ? ReadAcquire(&ipc->ModemState) : IPC_MODEM_STATE_INITIAL;
}

// After a failed creation (or a start that saw a reset-unit delay): wait out a crash dump when minidumps are
// wanted, else reset the function and wait for it.
VOID AdapterResetTail(WDFDEVICE device, MBB_DEVICE_CONTEXT* dev) {
    IPC_CONTEXT* ipc = IpcOf(device);
    if (ModemState(ipc) == IPC_MODEM_STATE_CRASH && GetMiniDumpConfig(device)) {
        ADAPTER_TRACE(TRACE_LEVEL_INFORMATION, "modem crashed: waiting for its dump");
        ULONG left = kCrashWaitSteps;
        // The state is read again before each sleep. If the modem leaves the crash state during
        // the tenth sleep, left is 290; if it stays there, left reaches 0 after 300 sleeps.
        while (left > 0 && ModemState(ipc) == IPC_MODEM_STATE_CRASH) {
            msleep(kCrashWaitStepMs);
            left--;
        }
        // The state decides here, not the step count: a modem that recovered during the very last
        // sleep, with left at 0, is still spared the reset.
        if (ModemState(ipc) != IPC_MODEM_STATE_CRASH) {
            ADAPTER_TRACE(TRACE_LEVEL_INFORMATION, "crash wait success, %u steps left", left);
            ADAPTER_TRACE(TRACE_LEVEL_ERROR, "modem left the crash state: no reset");
            return;
        }
        ADAPTER_TRACE(TRACE_LEVEL_INFORMATION, "crash wait fail");
    }
    ADAPTER_TRACE(TRACE_LEVEL_ERROR, "adapter creation: function-level reset");
    if (ipc != nullptr && ReadUCharAcquire(&ipc->SsvidResetDelay))
        ADAPTER_TRACE(TRACE_LEVEL_ERROR, "subsystem-id reset delay seen");
    const NTSTATUS st = Mbb_FunctionResetFallback(dev, TRUE); // warm reset marked first when ready
    ADAPTER_TRACE(TRACE_LEVEL_ERROR, "FLDR status 0x%08x", static_cast<unsigned>(st));
}

} // namespace

// Returns the status of the step that failed, whatever the reset tail does afterwards. A start
// that succeeded is reported as success even when a reset-unit delay sends it through the same
// tail.
NTSTATUS EvtMbbDeviceCreateAdapter(WDFDEVICE Device, NETADAPTER_INIT* AdapterInit) {
    MBB_DEVICE_CONTEXT* dev = MbbGetDeviceContext(Device);
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&dev->NetPortBinding.device), IpcGetNetDevice());

    NET_ADAPTER_DATAPATH_CALLBACKS datapath;
    NET_ADAPTER_DATAPATH_CALLBACKS_INIT(&datapath, EvtNetAdapterCreateQueue_Tx, EvtNetAdapterCreateQueue_Rx);
    NetAdapterInitSetDatapathCallbacks(AdapterInit, &datapath);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, NETADAPTER_INSTANCE_CONTEXT);
    // The callbacks belong to the object, so they also run for an adapter whose later steps
    // failed. Cleanup therefore has to accept a context that was never bound.
    attributes.EvtCleanupCallback = EvtCleanupCallback_NetAdapter;
    attributes.EvtDestroyCallback = EvtDestroyCallback_NetAdapter;
    NETADAPTER adapter = nullptr;
    NTSTATUS st = NetAdapterCreate(AdapterInit, &attributes, &adapter);
    ADAPTER_TRACE(NT_SUCCESS(st) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, "NetAdapterCreate 0x%08x",
                  static_cast<unsigned>(st));
    NETADAPTER_INSTANCE_CONTEXT* ctx = nullptr;
    if (NT_SUCCESS(st)) {
        ctx = MbbGetAdapterContext(adapter);
        ctx->Adapter = adapter;
        ctx->Device = Device;
        st = Mbb_AdapterInitialize(Device, adapter);
    }
    if (NT_SUCCESS(st))
        st = Mbb_ReadConfiguration(ctx);
    if (NT_SUCCESS(st)) {
        NET_ADAPTER_LINK_LAYER_CAPABILITIES link;
        NET_ADAPTER_LINK_LAYER_CAPABILITIES_INIT(&link, kLinkSpeed, kLinkSpeed);
        // Capabilities are declared before NetAdapterStart, because the start makes the adapter
        // available to the network stack with what was declared up to then.
        NetAdapterSetLinkLayerCapabilities(adapter, &link);
        NetAdapterSetLinkLayerMtuSize(adapter, kMtu);
        Mbb_AdapterSetWakeCapabilities(ctx);
        Mbb_AdapterSetDatapathCapabilities(ctx);
        st = NetAdapterStart(adapter);
        ADAPTER_TRACE(NT_SUCCESS(st) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, "NetAdapterStart 0x%08x",
                      static_cast<unsigned>(st));
    }
    if (NT_SUCCESS(st)) {
        const IPC_CONTEXT* ipc = IpcOf(Device);
        if (ipc == nullptr || !ReadUCharAcquire(&ipc->RguResetDelay)) {
            ADAPTER_TRACE(TRACE_LEVEL_INFORMATION, "adapter %p of session %u started", adapter,
                          ctx->SessionId);
            return STATUS_SUCCESS;
        }
        ADAPTER_TRACE(TRACE_LEVEL_ERROR, "adapter started after a reset-unit delay");
        AdapterResetTail(Device, dev);
        return STATUS_SUCCESS;
    }
    AdapterResetTail(Device, dev);
    return st;
}

// On failure nothing is counted and DeviceContext stays null, which is how the cleanup callback
// recognises an adapter that was never bound.
NTSTATUS Mbb_AdapterInitialize(WDFDEVICE device, NETADAPTER adapter) {
    NTSTATUS st = MbbAdapterInitialize(adapter);
    if (!NT_SUCCESS(st)) {
        ADAPTER_TRACE(TRACE_LEVEL_ERROR, "MbbAdapterInitialize 0x%08x", static_cast<unsigned>(st));
        return st;
    }
    const ULONG session = MbbAdapterGetSessionId(adapter);
    MBB_DEVICE_CONTEXT* dev = MbbGetDeviceContext(device);
    NETADAPTER_INSTANCE_CONTEXT* ctx = MbbGetAdapterContext(adapter);
    InterlockedIncrement(&dev->AdapterCount);
    InterlockedOr(&ctx->AdapterFlags, WWAN_ADAPTER_FLAG_BOUND);
    // The session id and device pointer are filled in before the context enters the table, since
    // the receive path may find it as soon as the lock is released.
    ctx->SessionId = session;
    ctx->DeviceContext = dev;
    if (session < MBB_SESSION_SLOTS) {
        KIRQL old;
        KeAcquireSpinLock(&dev->SessionTableLock, &old);
        dev->SessionTable[session] = {1, ctx};
        KeReleaseSpinLock(&dev->SessionTableLock, old);
    } else {
        // The session table has a slot per session that can carry data; received packets never name this one.
        ADAPTER_TRACE(TRACE_LEVEL_ERROR, "session %u beyond the session table: no receive path", session);
    }
    ADAPTER_TRACE(TRACE_LEVEL_INFORMATION, "session %u status 0x%08x", session, static_cast<unsigned>(st));
    return st;
}

VOID Mbb_AdapterSetWakeCapabilities(NETADAPTER_INSTANCE_CONTEXT* adapterContext) {
    NET_ADAPTER_WAKE_BITMAP_CAPABILITIES bitmap;
    NET_ADAPTER_WAKE_BITMAP_CAPABILITIES_INIT(&bitmap);
    bitmap.BitmapPattern = TRUE;
    bitmap.MaximumPatternCount = 64;
    bitmap.MaximumPatternSize = 256;
    NetAdapterWakeSetBitmapCapabilities(adapterContext->Adapter, &bitmap);
    ADAPTER_TRACE(TRACE_LEVEL_INFORMATION, "bitmap: %u patterns of %u bytes", bitmap.MaximumPatternCount,
                  bitmap.MaximumPatternSize);

    NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES filter;
    NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES_INIT(&filter);
    filter.PacketFilterMatch = TRUE;
    NetAdapterWakeSetPacketFilterCapabilities(adapterContext->Adapter, &filter);
    ADAPTER_TRACE(TRACE_LEVEL_INFORMATION, "packet filter match");

    NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES media;
    NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES_INIT(&media);
    media.MediaConnect = TRUE;
    media.MediaDisconnect = TRUE;
    NetAdapterWakeSetMediaChangeCapabilities(adapterContext->Adapter, &media);
    ADAPTER_TRACE(TRACE_LEVEL_INFORMATION, "media connect and disconnect");
}

// The buffer numbers live in the device context and are filled again for each adapter, then turned
// into the limits given to NetAdapterCx.
VOID Mbb_AdapterSetDatapathCapabilities(NETADAPTER_INSTANCE_CONTEXT* adapterContext) {
    MBB_DEVICE_CONTEXT* dev = adapterContext->DeviceContext;
    IPC_NET_BUFFER_CONFIG& numbers = dev->NetBufferNumbers;
    IpcNetGetBufferDefaults(&numbers);

    WDFDEVICE mbb = IpcGetWdfDevice(nullptr);
    // The DMA enabler hangs off the IPC context's PCI device. The adapter's own device is the
    // fallback when IpcGetWdfDevice gives none, and the enabler stays null if no PCI device is
    // found.
    const IPC_CONTEXT* ipc = IpcOf(mbb != nullptr ? mbb : adapterContext->Device);
    WDFDMAENABLER dma = ipc != nullptr && ipc->PciDev != nullptr ? ipc->PciDev->dev.dma_enabler : nullptr;

    NET_ADAPTER_DMA_CAPABILITIES dmaCaps;
    NET_ADAPTER_DMA_CAPABILITIES_INIT(&dmaCaps, dma);
    dmaCaps.MaximumPhysicalAddress.QuadPart = 0;
    dmaCaps.CacheEnabled = WdfUseDefault;
    dmaCaps.PreferredNode = MM_ANY_NODE_OK;

    NET_ADAPTER_TX_CAPABILITIES tx;
    NET_ADAPTER_TX_CAPABILITIES_INIT_FOR_DMA(&tx, &dmaCaps, 1);
    // The backfill is free room in front of a packet, where the transmit wrapper is built. A
    // header size of 256 and a headroom of 64, for example, would ask for 320 bytes.
    tx.PayloadBackfill = numbers.skb_header_size + numbers.headroom;
    tx.FragmentRingNumberOfElementsHint = kTxFragmentRingHint;
    tx.MaximumTotalSize = numbers.tx_max_frame_size;
    tx.MaximumNumberOfFragments = 1;

    NET_ADAPTER_RX_CAPABILITIES rx;
    // Receive buffers belong to the driver: NetAdapterCx gives them back through
    // EvtAdapterReturnRxBuffer instead of allocating and freeing them itself.
    NET_ADAPTER_RX_CAPABILITIES_INIT_DRIVER_MANAGED(&rx, EvtAdapterReturnRxBuffer, numbers.rx_max_frame_size,
                                                    1);
    rx.FragmentRingNumberOfElementsHint = numbers.rx_fragment_ring_size;

    ADAPTER_TRACE(
        TRACE_LEVEL_INFORMATION,
        "DMA enabler %p; TX backfill %llu, ring hint %llu, max %llu bytes; RX ring hint %llu, max %llu "
        "bytes",
        dma, static_cast<unsigned long long>(tx.PayloadBackfill),
        static_cast<unsigned long long>(tx.FragmentRingNumberOfElementsHint),
        static_cast<unsigned long long>(tx.MaximumTotalSize),
        static_cast<unsigned long long>(rx.FragmentRingNumberOfElementsHint),
        static_cast<unsigned long long>(rx.MaximumFrameSize));
    NetAdapterSetDataPathCapabilities(adapterContext->Adapter, &tx, &rx);
}

VOID EvtCleanupCallback_NetAdapter(WDFOBJECT Object) {
    NETADAPTER_INSTANCE_CONTEXT* ctx = MbbGetAdapterContext(Object);
    ADAPTER_TRACE(TRACE_LEVEL_INFORMATION, "adapter %p session %u", Object, ctx->SessionId);
    // The receive path finds adapters through the session table: withdraw this one before its context goes.
    MBB_DEVICE_CONTEXT* dev = ctx->DeviceContext;
    if (dev == nullptr || ctx->SessionId >= MBB_SESSION_SLOTS)
        return;
    KIRQL old;
    KeAcquireSpinLock(&dev->SessionTableLock, &old);
    MBB_SESSION_SLOT& slot = dev->SessionTable[ctx->SessionId];
    // The slot is cleared only while it still holds this context. A newer adapter of the same
    // session may have taken it over and has to stay reachable.
    if (slot.adapter == ctx)
        slot = {0, nullptr};
    KeReleaseSpinLock(&dev->SessionTableLock, old);
}

VOID EvtDestroyCallback_NetAdapter(WDFOBJECT Object) {
    ADAPTER_TRACE(TRACE_LEVEL_INFORMATION, "adapter %p", Object);
}
