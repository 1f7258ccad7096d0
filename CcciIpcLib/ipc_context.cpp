// IPC_CONTEXT life and the forwarding of PnP and power events into the PCI driver record.
#include "ipc_context.h"
#include "ipc_sio.h"
#include "ipc_trace.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"

// Ties the life of the library's context to the WDF device and turns hardware and power callbacks
// into calls through the PCI driver's function pointers. IpcInit has to come first: it allocates
// the context, remembers the device so that a lookup without a handle works, and brings up the
// PCIe module last. Prepare, suspend and resume fail when the binding they need is absent, while
// release and the no-IRQ resume skip the call and succeed. Suspend and resume record the power
// state in the pci_dev, which other threads read.
IPC_CONTEXT* IpcGetIpcContext() {
    WDFDEVICE device = IpcGetWdfDevice(nullptr);
    return device ? IpcGetContext(device) : nullptr;
}

NTSTATUS AllocateIpcContext(WDFDEVICE device) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IPC_CONTEXT);
    PVOID context = nullptr;
    // On a device that already has this context, WDF returns STATUS_OBJECT_NAME_EXISTS, which
    // passes NT_SUCCESS, so a restart keeps the old context and its contents.
    NTSTATUS status = WdfObjectAllocateContext(device, &attributes, &context);
    if (!NT_SUCCESS(status))
        IPC_TRACE(TRACE_LEVEL_ERROR, "context allocation failed 0x%08x", (unsigned)status);
    return status;
}

void IpcDriverInit() {
    IpcSetBromDLFlag(0);
    InterlockedExchange(&g_ccci_brom_flag, 0);
    g_ccci_start_retry = 0;
}

// Each failure returns at once and undoes nothing; locks already created stay parented to the
// device and are reused by the next start.
NTSTATUS IpcInit(WDFDEVICE device) {
    IPC_TRACE(TRACE_LEVEL_INFORMATION, "library v1.0.31 platform R57(QLV1.26) built %s %s", __DATE__,
              __TIME__);
    NTSTATUS status = AllocateIpcContext(device);
    if (!NT_SUCCESS(status))
        return status;

    IpcGetWdfDevice(device);
    IPC_CONTEXT* ctx = IpcGetContext(device);
    ctx->Device = device;
    // Reset explicitly, because a restart finds the values of the previous run; only a first
    // allocation is zeroed.
    ctx->MbimOpened = 0;
    ctx->ColdBootFlag = 1;
    ctx->RguResetDelay = 0;
    ctx->SsvidResetDelay = 0;
    ctx->MbimOpen = 0;
    ctx->HardwarePrepared = 0;

    // Before anything can fail: the cleanup that follows a failed start closes the queue and waits for it.
    IpcStateQueueInit(ctx);
    // Initialising a head forgets whatever was linked to it, so no entry may still be in use when
    // the device restarts.
    InitializeListHead(&ctx->SioDeviceList);
    InitializeListHead(&ctx->NetDeviceList);
    InitializeListHead(&ctx->MbbCxResponseList);
    InitializeListHead(&ctx->ModemReceiveList);

    // The locks and the watchdog live with the context, on the device: a restart of the same device (a
    // rebalance) finds those of its first start.
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    // Null means not yet created, which relies on WDF zeroing a new context.
    if (ctx->DeviceListLock == nullptr) {
        status = WdfSpinLockCreate(&attributes, &ctx->DeviceListLock);
        if (!NT_SUCCESS(status)) {
            IPC_TRACE(TRACE_LEVEL_ERROR, "device-list lock creation failed 0x%08x", (unsigned)status);
            // Back to null, so that the next start tries again instead of taking a failed handle
            // for a lock.
            ctx->DeviceListLock = nullptr;
            return status;
        }
    }
    KeInitializeSpinLock(&ctx->MbbCxResponseLock);
    KeInitializeSpinLock(&ctx->ModemReceiveLock);

    // The read-completion lock and the watchdog are used unchecked later on: a failure here ends the start.
    if (ctx->ReadCompletionLock == nullptr) {
        status = WdfWaitLockCreate(&attributes, &ctx->ReadCompletionLock);
        if (!NT_SUCCESS(status)) {
            IPC_TRACE(TRACE_LEVEL_ERROR, "read-completion lock creation failed 0x%08x", (unsigned)status);
            ctx->ReadCompletionLock = nullptr;
            return status;
        }
    }
    if (ctx->WatchdogTimer == nullptr) {
        status = win_create_timer(&ctx->WatchdogTimer, EvtIpcModemInitWatchdog, FALSE);
        if (!NT_SUCCESS(status)) {
            IPC_TRACE(TRACE_LEVEL_ERROR, "watchdog timer creation failed 0x%08x", (unsigned)status);
            ctx->WatchdogTimer = nullptr;
            return status;
        }
    }

    IpcInitTerminiateThreadsEvent();
    // The counterpart of the 1 passed in IpcCleanup; it comes before the module starts.
    UCHAR run = 0;
    IpcShouldTerminateThreads(&run);

    if (zel_pci_module_init() != 0) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "PCIe module init failed");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS IpcCleanup(WDFDEVICE device) {
    IPC_CONTEXT* ctx = device ? IpcGetContext(device) : nullptr;
    // Also covers a start whose context allocation failed: there is nothing to undo, and that
    // counts as success.
    if (!ctx)
        return STATUS_SUCCESS;
    IPC_TRACE(TRACE_LEVEL_INFORMATION, "library cleanup");
    IpcDeactivateAllDevices(&ctx->SioDeviceList);
    IpcDeactivateAllDevices(&ctx->NetDeviceList);
    UCHAR stop = 1;
    IpcShouldTerminateThreads(&stop);
    // Nothing is delivered to the MBB side once the library is going.
    IpcStateQueueClose(ctx);
    IpcModemWatchdogStop(ctx);
    zel_pci_module_exit();
    IpcDeleteSynchronizationParentObjects();
    return STATUS_SUCCESS;
}

namespace {

// The function bound to the device with its power operations, or null (traced).
pci_dev* bound_function(IPC_CONTEXT* ctx) {
    if (!ctx || !ctx->PciDev || !ctx->PmOps) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "no PCI device bound");
        return nullptr;
    }
    return ctx->PciDev;
}

} // namespace

NTSTATUS IpcEvtPrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated) {
    IPC_CONTEXT* ctx = IpcGetContext(device);
    if (!ctx || !ctx->PciDev || !ctx->Probe) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "no PCI device bound");
        return STATUS_UNSUCCESSFUL;
    }
    // Set before the probe, so it stays 1 even when the probe fails.
    ctx->HardwarePrepared = 1;
    pci_dev* pdev = ctx->PciDev;
    // Probe receives just the device and its ID table, so the resource lists must be in the record
    // before the call.
    pdev->dev.raw_resources = raw;
    pdev->dev.translated_resources = translated;
    int result = ctx->Probe(pdev, pdev->id_table);
    // Any nonzero result fails here, whereas suspend and resume fail on negative results only.
    if (result != 0) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "probe failed %d", result);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// KMDF calls release even after a failed prepare, so Remove can meet a device whose probe did not
// finish.
NTSTATUS IpcEvtReleaseHardware(WDFDEVICE device) {
    IPC_CONTEXT* ctx = IpcGetContext(device);
    if (ctx && ctx->Remove)
        ctx->Remove(ctx->PciDev);
    return STATUS_SUCCESS;
}

NTSTATUS IpcEvtSuspendHandler(WDFDEVICE device, ULONG target_state, BOOLEAN idle) {
    IPC_CONTEXT* ctx = IpcGetContext(device);
    pci_dev* pdev = bound_function(ctx);
    if (!pdev)
        return STATUS_UNSUCCESSFUL;
    // The FSM's thread reads both (a wait in the exception stages ends when the device powers down).
    WriteBooleanRelease(&pdev->idle_suspend, idle ? 1 : 0);
    WriteULongRelease(&pdev->target_power_state, target_state);
    // An idle suspend leaves the event signalled, so waits on it block only across a non-idle
    // power-down.
    if (!idle)
        KeClearEvent(&pdev->d0_event);
    if (target_state == IPC_POWER_D3_FINAL && !IpcIsResetInProgress())
        PcieAerCapCheck(device);
    int result = ctx->PmOps->suspend(pdev);
    if (result < 0) {
        // Recorded states are one above the D number: IPC_POWER_D3 is 4 and prints as D3, while
        // D3Final is 5 and prints as D4.
        IPC_TRACE(TRACE_LEVEL_ERROR, "suspend to D%u failed %d", target_state - 1, result);
        return STATUS_UNSUCCESSFUL;
    }
    // Written only after success: a failed suspend keeps the old current state beside the new
    // target and leaves the watchdog as it was.
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&pdev->current_power_state), (LONG)target_state);
    IpcModemWatchdogStop(ctx);
    return STATUS_SUCCESS;
}

NTSTATUS IpcEvtResumeHandler(WDFDEVICE device, ULONG previous_state) {
    IPC_CONTEXT* ctx = IpcGetContext(device);
    pci_dev* pdev = bound_function(ctx);
    if (!pdev)
        return STATUS_UNSUCCESSFUL;
    KeSetEvent(&pdev->d0_event, 0, FALSE);
    pdev->previous_power_state = previous_state;
    // Both states read D0 before the resume callback runs, and they stay so if it fails.
    WriteULongRelease(&pdev->target_power_state, IPC_POWER_D0);
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&pdev->current_power_state), IPC_POWER_D0);
    int result = ctx->PmOps->resume(pdev);
    if (result < 0) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "resume failed %d", result);
        return STATUS_UNSUCCESSFUL;
    }
    // Reached only after a successful resume; on failure this call delivers nothing.
    IpcNetlinkResumePending(ctx);
    return STATUS_SUCCESS;
}

// The callback's result is dropped and a missing binding is not traced, so the caller sees success
// either way.
NTSTATUS IpcEvtResumeNoIrq(WDFDEVICE device) {
    IPC_CONTEXT* ctx = IpcGetContext(device);
    if (ctx && ctx->PciDev && ctx->PmOps)
        ctx->PmOps->resume_noirq(ctx->PciDev);
    return STATUS_SUCCESS;
}
