// The modem-state events the library reports: the MBB device state, the idle policy, the dump and flash
// status values and the resets; on ROM ready, core-dump ready and ready the binding of the modem's port
// devices to the Windows side. Also the port completion hooks and the DMA enabler's callbacks.
#include "mbb_driver.h"
#include "ipc_net.h"

namespace {

// One row says how a port type is joined to the Windows side: the interface record to set up, the
// kind of hook to fill and the flag that remembers the setup. A row whose `port` is null has no
// such memory, so IpcFunctionAdd runs its setup again on each call.
struct PortBinding {
    s32 type;
    LONG interfaceCode; // 0: no interface record
    UCHAR slot;         // 3 ZIPC read completion, 4 MBIM read completion, 5 receive hook
    VOID (*receive)(IPC_COMPLETION_ARG*);
    BOOLEAN MBB_PORT_FLAGS::*flag; // unused when `port` is null
    MBB_PORT_FLAG MBB_PORT_FLAGS::*port;
};

// The codes for MBIM (3), BROM (4) and DUMP (5) are repeated as literals in IpcFunctionRemove,
// which searches the interface list by them. Change them in both places, or a removed port leaves
// its record listed.
const PortBinding kBindings[] = {
    {IPC_FUNCTION_BROM, 4, 5, WwanComRecvCb_FLASH, nullptr, &MBB_PORT_FLAGS::flash},
    {IPC_FUNCTION_ZIPC, 2, 3, nullptr, nullptr, nullptr},
    {IPC_FUNCTION_MBIM, 3, 4, nullptr, nullptr, nullptr},
    {IPC_FUNCTION_MDLOG, 8, 5, WwanComRecvCb_TRACE, nullptr, &MBB_PORT_FLAGS::modem_log},
    {IPC_FUNCTION_AT, 7, 5, WwanComRecvCb_AT, nullptr, &MBB_PORT_FLAGS::at},
    {IPC_FUNCTION_GNSS, 6, 5, WwanComRecvCb_GNSS, nullptr, &MBB_PORT_FLAGS::gnss},
    {IPC_FUNCTION_GNSS2, 13, 5, WwanComRecvCb_TEVO_GNSS, nullptr, &MBB_PORT_FLAGS::maker_gnss},
    {IPC_FUNCTION_SAP_LOG, 9, 5, WwanComRecvCb_SAP_TRACE, nullptr, &MBB_PORT_FLAGS::sap_log},
    {IPC_FUNCTION_ADB, 10, 5, WwanComRecvCb_ADB, nullptr, &MBB_PORT_FLAGS::adb},
    {IPC_FUNCTION_SAP_KALV, 11, 5, WwanComRecvCb_KALV_SAP, nullptr, &MBB_PORT_FLAGS::kalv_sap},
    {IPC_FUNCTION_DUMP, 5, 5, WwanComRecvCb_CD, nullptr, &MBB_PORT_FLAGS::crash_dump},
    {IPC_FUNCTION_NPT, 12, 5, WwanComRecvCb_NPT, nullptr, &MBB_PORT_FLAGS::npt},
    {IPC_FUNCTION_MD_KALV, 14, 5, WwanComRecvCb_KALV_MD, nullptr, &MBB_PORT_FLAGS::kalv_modem},
};

// The ready path binds these, in this order (the crash-dump port only on core-dump ready).
const s32 kReadyTypes[] = {IPC_FUNCTION_MBIM, IPC_FUNCTION_AT,       IPC_FUNCTION_MDLOG, IPC_FUNCTION_SAP_LOG,
                           IPC_FUNCTION_ADB,  IPC_FUNCTION_SAP_KALV, IPC_FUNCTION_GNSS,  IPC_FUNCTION_GNSS2,
                           IPC_FUNCTION_NPT,  IPC_FUNCTION_MD_KALV};

// A type without a row gives null. IpcFunctionAdd accepts that: it sets no hooks and no interface
// up, and goes straight to connecting peers.
const PortBinding* BindingOf(s32 type) {
    for (const PortBinding& b : kBindings)
        if (b.type == type)
            return &b;
    return nullptr;
}

// The hooks live in the library's device object, so a new object needs them again even when the
// Windows side of the port already exists.
VOID SetPortHooks(IPC_ENTRY_DEVICE* device) {
    device->ops.request_complete = PortCompleteRequest;
    device->ops.write_complete = PortCompleteRequest;
    device->ops.completion_callback = PortCompleteRequestCb;
}

// Joins one library device to its Windows peer in one of three ways: new hooks only when the peer
// exists, hooks plus interface setup on a first add, or no hooks for a type without a row. For
// example, an AT device arriving while its `added` flag is still TRUE skips the setup of interface
// 7 and just receives WwanComRecvCb_AT. `alwaysMarkBound` decides whether a state above
// IPC_DEVICE_BOUND may be overwritten.
VOID IpcFunctionAdd(IPC_ENTRY_DEVICE* device, BOOLEAN alwaysMarkBound) {
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_COMBUS, "function type %d", device->type);
    WDFDEVICE wdf = device->device;
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(wdf);
    const PortBinding* b = BindingOf(device->type);
    // Null both for a type without a row and for a row without a flag, so the later uses of `port`
    // test it again.
    MBB_PORT_FLAG* port = b != nullptr && b->port != nullptr ? &(ctx->PortFlags.*(b->port)) : nullptr;
    BOOLEAN connect = TRUE;
    if (port != nullptr && ReadBooleanAcquire(&port->added)) {
        // The child outlived the library's device it served (a stop and start): its new device takes its
        // hooks.
        MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_COMBUS, "type %d has its peer already", device->type);
        SetPortHooks(device);
        WwanSwapReceiveHook(device, b->receive);
    } else if (b != nullptr) {
        SetPortHooks(device);
        // Claimed before the setup: the child is created on another thread, and a creation that fails
        // clears the flag again, which a store after the setup would undo.
        if (port != nullptr)
            WriteBooleanRelease(&port->added, TRUE);
        const NTSTATUS status = SetupWwanIFDevice(wdf, b->interfaceCode, b->type);
        if (!NT_SUCCESS(status)) {
            MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "interface %d not set up 0x%08x",
                      b->interfaceCode, status);
            // Taking the claim back lets a later add of this type try the setup again instead of
            // assuming a peer exists.
            if (port != nullptr)
                WriteBooleanRelease(&port->added, FALSE);
            connect = FALSE;
        } else {
            // Slots 3 and 4 take a read-completion routine that works on a list, so their rows
            // carry no receive function. The remaining rows use slot 5 and must name one.
            if (b->slot == 3)
                device->ops.zipc_read_complete = ZipcReadComplete;
            else if (b->slot == 4)
                device->ops.mbim_read_complete = MbimCpReadComplete;
            else
                WwanSwapReceiveHook(device, b->receive);
        }
    }
    // Runs after the hooks are in place, so a peer is not connected to a device that still lacks
    // them. It is skipped when the interface setup failed.
    if (connect)
        ConnectPeers(wdf, nullptr, nullptr, device);
    // With FALSE the state is only ever raised, so a device that has already moved past
    // IPC_DEVICE_BOUND keeps its higher state.
    if (alwaysMarkBound || ReadAcquire(&device->state) < IPC_DEVICE_BOUND)
        InterlockedExchange(&device->state, IPC_DEVICE_BOUND);
}

// Binds the SIO device of a type when it is listed and not yet bound.
VOID BindListed(s32 type) {
    IPC_ENTRY_DEVICE* device = IpcGetPortFnContextSio(type);
    if (device != nullptr && ReadAcquire(&device->state) == IPC_DEVICE_LISTED)
        IpcFunctionAdd(device, TRUE);
}

// The result of the reset is dropped: the event counts as handled whatever the fallback returns.
NTSTATUS ResetAfterSpecialMode(MBB_DEVICE_CONTEXT* ctx) {
    Mbb_PlatformResetFallback(ctx);
    return STATUS_SUCCESS;
}

// Unlinks an entry that is linked; a link whose neighbours do not point back stops the system.
VOID UnlinkChecked(LIST_ENTRY* entry) {
    if (entry->Flink == nullptr || entry->Blink == nullptr)
        return; // never linked
    RemoveEntryList(entry);
    // Null links mark the entry as unlinked, which makes a second call on it return at the test
    // above.
    entry->Flink = entry->Blink = nullptr;
}

} // namespace

// The three places that record flashing mode are cleared together, so that the stored status, this
// context and the library agree.
VOID ClearFlashStatusAndSetBRomDLFlag(MBB_DEVICE_CONTEXT* ctx) {
    ClearFlashingStatus();
    ctx->FlashingMode = FALSE;
    IpcSetBromDLFlag(0);
}

NTSTATUS IpcEvtModemNotReadyState(MBB_DEVICE_CONTEXT* ctx) {
    Mbb_SetDeviceState(ctx, MBB_DEVICE_STATE_NOT_READY);
    // 7200000 ms is two hours, against 5000 ms once the modem is ready, so the device is not idled
    // out while the modem is still starting.
    AssignSettings_S0Idle(ctx->Device, MBB_IDLE_TIMEOUT_NOT_READY_MS);
    return STATUS_SUCCESS;
}

NTSTATUS IpcEvtModemLinkDownState(MBB_DEVICE_CONTEXT* ctx) {
    AssignSettings_S0Idle(ctx->Device, MBB_IDLE_TIMEOUT_NOT_READY_MS);
    Mbb_PlatformResetFallback(ctx);
    return STATUS_SUCCESS;
}

NTSTATUS IpcEvtModemRomReadyState(MBB_DEVICE_CONTEXT* ctx) {
    // The pointer is kept, rather than calling BindListed, because the end of this routine needs
    // to know whether a flash port exists at all.
    IPC_ENTRY_DEVICE* flash = IpcGetPortFnContextSio(IPC_FUNCTION_BROM);
    if (flash != nullptr && ReadAcquire(&flash->state) == IPC_DEVICE_LISTED)
        IpcFunctionAdd(flash, TRUE);
    Mbb_SetDeviceState(ctx, MBB_DEVICE_STATE_ROM_READY);
    AssignSettings_S0Idle(ctx->Device, MBB_IDLE_TIMEOUT_NOT_READY_MS);
    AssignSettings_SxWake(ctx->Device);
    // Flashing mode ends here only when the flash port is present. A later ready event then no
    // longer sees FlashingMode and relies on its MbbCxInitialized test to restart a device added
    // for flashing.
    if (flash != nullptr && ctx->FlashingMode)
        ClearFlashStatusAndSetBRomDLFlag(ctx);
    return STATUS_SUCCESS;
}

// The three tests at the top must stay ahead of the binding: each one leaves through a platform
// reset, without reporting READY or binding a port.
NTSTATUS IpcEvtModemReadyState(MBB_DEVICE_CONTEXT* ctx) {
    WDFDEVICE device = ctx->Device;
    if (ctx->RamDumpMode) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "ready after a RAM dump: platform reset");
        ctx->RamDumpMode = FALSE;
        // The stored status is cleared before the reset is requested, so it is not still set when
        // the device comes back.
        SetRAMDumpStatus(0);
        return ResetAfterSpecialMode(ctx);
    }
    if (ctx->FlashingMode) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "ready after flashing: platform reset");
        ClearFlashStatusAndSetBRomDLFlag(ctx);
        return ResetAfterSpecialMode(ctx);
    }
    if (!ctx->MbbCxInitialized) {
        // Added for flashing or a dump (the mode was ended by ROM or core-dump ready): the one interface
        // record is taken already and MbbCx is absent, so the device restarts in normal mode.
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE,
                  "ready on a device added without MbbCx: platform reset");
        return ResetAfterSpecialMode(ctx);
    }
    Mbb_SetDeviceState(ctx, MBB_DEVICE_STATE_READY);
    // A missing port or one already bound is traced and skipped, so a repeated ready event does
    // not bind a port twice and one absent port does not hold up the others.
    for (s32 type : kReadyTypes) {
        IPC_ENTRY_DEVICE* sio = IpcGetPortFnContextSio(type);
        if (sio == nullptr)
            MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "no port of type %d", type);
        else if (ReadAcquire(&sio->state) >= IPC_DEVICE_BOUND)
            MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "type %d bound already", type);
        else
            IpcFunctionAdd(sio, FALSE);
    }
    // The net device has its own lookup and is not in kReadyTypes. It is bound after the ports,
    // under the same rule that a state of IPC_DEVICE_BOUND or higher is left alone.
    IPC_ENTRY_DEVICE* net = IpcGetNetDevice();
    if (net != nullptr && ReadAcquire(&net->state) < IPC_DEVICE_BOUND)
        IpcFunctionAdd(net, FALSE);
    // Adapters outlive a stop and start of the device (a rebalance), the net device does not.
    if (net != nullptr && ReadAcquire(&ctx->AdapterCount) != 0)
        WritePointerRelease(reinterpret_cast<PVOID volatile*>(&ctx->NetPortBinding.device), net);
    AssignSettings_S0Idle(device, MBB_IDLE_TIMEOUT_READY_MS);
    AssignSettings_SxWake(device);
    return STATUS_SUCCESS;
}

NTSTATUS IpcEvtModemCrashState(MBB_DEVICE_CONTEXT* ctx) {
    Mbb_SetDeviceState(ctx, MBB_DEVICE_STATE_CRASH);
    AssignSettings_S0Idle(ctx->Device, MBB_IDLE_TIMEOUT_NOT_READY_MS);
    // The status is set only if full dumps are configured and IpcMDLogDump returns zero. This does
    // not touch ctx->RamDumpMode; the core-dump ready event resets the status to 0.
    if (GetFullRAMDumpConfig(ctx->Device) && !IpcMDLogDump())
        SetRAMDumpStatus(1);
    return STATUS_SUCCESS;
}

// The dump port is bound before CD_READY is reported. Since RamDumpMode is cleared here, a
// following ready event passes over its RAM-dump branch and goes on to the tests after it.
NTSTATUS IpcEvtModemCDReadyState(MBB_DEVICE_CONTEXT* ctx) {
    BindListed(IPC_FUNCTION_DUMP);
    AssignSettings_S0Idle(ctx->Device, MBB_IDLE_TIMEOUT_NOT_READY_MS);
    Mbb_SetDeviceState(ctx, MBB_DEVICE_STATE_CD_READY);
    ctx->RamDumpMode = FALSE;
    SetRAMDumpStatus(0);
    return STATUS_SUCCESS;
}

NTSTATUS IpcEvtSetMinidumpReg(MBB_DEVICE_CONTEXT* ctx) {
    (void)ctx;
    SetMiniDumpStatus(1);
    return STATUS_SUCCESS;
}

// Turns a library event code into one handler call. The two reset codes hand back the status of
// their fallback, the other known codes return success from their handlers, and an unknown code is
// traced and refused.
NTSTATUS IpcEvtModemState(WDFDEVICE device, IPC_EVT_MODEM_STATE code) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "event %d at IRQL %u, device state %d", code,
              KeGetCurrentIrql(), ReadAcquire(&ctx->DeviceState));
    switch (code) {
    case IPC_EVT_MODEM_NOT_READY:
        return IpcEvtModemNotReadyState(ctx);
    case IPC_EVT_MODEM_LINK_DOWN:
        return IpcEvtModemLinkDownState(ctx);
    case IPC_EVT_MODEM_ROM_READY:
        return IpcEvtModemRomReadyState(ctx);
    case IPC_EVT_MODEM_READY:
        return IpcEvtModemReadyState(ctx);
    case IPC_EVT_MODEM_CRASH:
        return IpcEvtModemCrashState(ctx);
    case IPC_EVT_MODEM_CD_READY:
        return IpcEvtModemCDReadyState(ctx);
    case IPC_EVT_MODEM_SET_MINIDUMP:
        return IpcEvtSetMinidumpReg(ctx);
    case IPC_EVT_MODEM_PLATFORM_RESET:
        return Mbb_PlatformResetFallback(ctx);
    case IPC_EVT_MODEM_FUNCTION_RESET:
        return Mbb_FunctionResetFallback(ctx, TRUE);
    default:
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "unknown event %d", code);
        return STATUS_UNSUCCESSFUL;
    }
}

// Takes a library device down in a fixed order: its close hook first, then the unlinking from the
// context's lists under DeviceLock, and the release last. Without a context or a lock the
// unlinking is skipped, but the device is still released.
int IpcFunctionRemove(IPC_ENTRY_DEVICE* device) {
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_COMBUS, "function type %d", device->type);
    if (device->ops.close != nullptr)
        device->ops.close(device);
    MBB_DEVICE_CONTEXT* ctx = device->device != nullptr ? MbbGetDeviceContext(device->device) : nullptr;
    if (ctx != nullptr && ctx->DeviceLock != nullptr) {
        WdfSpinLockAcquire(ctx->DeviceLock);
        UnlinkChecked(&device->mbb_link);
        ForgetPeerDevice(ctx, device); // freed below: a peer node still listed must not keep it
        // Maps the port type to its interface code from kBindings. Zero means that no record is
        // looked for; an AT port, for instance, leaves the interface list as it is.
        LONG code = device->type == IPC_FUNCTION_MBIM   ? 3
                    : device->type == IPC_FUNCTION_BROM ? 4
                    : device->type == IPC_FUNCTION_DUMP ? 5
                                                        : 0;
        // A null Flink means the list head was never initialised, and walking from it would
        // dereference null.
        if (code != 0 && ctx->InterfaceList.Flink != nullptr) {
            if (IsListEmpty(&ctx->InterfaceList)) {
                MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "no interface record to unlink");
            } else {
                for (LIST_ENTRY* e = ctx->InterfaceList.Flink; e != &ctx->InterfaceList; e = e->Flink) {
                    WWAN_IF_DEVICE* record = CONTAINING_RECORD(e, WWAN_IF_DEVICE, link);
                    if (record->code == code) {
                        UnlinkChecked(e);
                        // The loop has to end here: UnlinkChecked has just nulled the links of
                        // `e`, so stepping on would follow a null Flink. At most one record is
                        // removed per call.
                        break;
                    }
                }
            }
        }
        if (device->type == IPC_FUNCTION_BROM)
            ctx->PortFlags.flash.opened = FALSE;
        WdfSpinLockRelease(ctx->DeviceLock);
    }
    // Called after the lock is dropped and the device is off the lists, because the object must
    // not be touched once it is released.
    return IpcReleaseDevice(device);
}

// Checks the argument chain and traces the request; it does not complete the request itself. The
// null tests come first because the trace reads through both pointers.
NTSTATUS PortCompleteRequest(IPC_COMPLETION_ARG* arg) {
    if (arg == nullptr || arg->binding == nullptr || arg->binding->request == nullptr)
        return STATUS_UNSUCCESSFUL;
    MBB_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_COMBUS, "request %p status 0x%08x length %u",
              static_cast<void*>(arg->binding->request), arg->binding->status, arg->binding->length);
    return STATUS_SUCCESS;
}

int PortCompleteRequestCb(IPC_COMPLETION_ARG* arg) {
    (void)arg;
    MBB_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_COMBUS, "completion");
    return 0;
}

NTSTATUS Mbb_EvtWdfDmaEnablerEnable(WDFDMAENABLER enabler) {
    (void)enabler;
    // The enabler is not used to find the device; it comes from the library, which may hold none.
    // In that case there is no context to update and the callback still succeeds.
    WDFDEVICE device = IpcGetWdfDevice(nullptr);
    if (device != nullptr)
        WriteBooleanRelease(&MbbGetDeviceContext(device)->RuntimeIdle, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS Mbb_EvtWdfDmaEnablerDisable(WDFDMAENABLER enabler) {
    (void)enabler;
    MBB_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_POWER, "DMA enabler disabled");
    return STATUS_SUCCESS;
}
