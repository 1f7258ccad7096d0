// The MBB device's PnP, power and power-policy callbacks, the S0-idle and Sx-wake policy, the wake sources
// it traces and the PCIe ASPM power-setting callback. They start and stop the library in the order KMDF
// drives the device and tell the driver below of every D0 transition.
#include "mbb_driver.h"

namespace {

// Ties the modem library's life to the device's. Prepare hardware admits a single device, captures
// the lower target and starts the library; release hardware takes these down again, and
// LibraryInitialized tells other code whether the library may be reached. On D0 transitions the
// library's resume and suspend handlers run, the lower driver gets a synchronous IOCTL, and a
// library failure leads to a platform reset. The ASPM callback can come at any time, so it shares
// LinkPowerLock with release. DeviceState decides whether link power saving may be switched on.
constexpr ULONG kSleepAfterReleaseMs = 700;
// Creating the D0-entry notification is retried this often before it is skipped, as D0 exit skips it.
constexpr int kNotifyCreateAttempts = 10;

// Without a driver context the count reads as 0, which callers take as no device being served.
LONG DeviceCount() {
    DRIVER_CONTEXT_MBB* drv = Mbb_DriverContext();
    return drv != nullptr ? ReadAcquire(&drv->device_count) : 0;
}

// Sends a D0 notification to the driver below: `request` was created on the lower target.
VOID SendD0Notification(MBB_DEVICE_CONTEXT* ctx, WDFREQUEST request, ULONG ioctl, NTSTATUS* reuseStatus) {
    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    NTSTATUS status = WdfRequestReuse(request, &reuse);
    // Only D0 entry asks for this status, to return it to KMDF; D0 exit passes null.
    if (reuseStatus != nullptr)
        *reuseStatus = status;
    // No buffers go along: the control code is the whole message.
    status = WdfIoTargetFormatRequestForIoctl(ctx->LowerIoTarget, request, ioctl, nullptr, nullptr, nullptr,
                                              nullptr);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "IOCTL 0x%x formatted 0x%08x", ioctl, status);
    if (NT_SUCCESS(status)) {
        WDF_REQUEST_SEND_OPTIONS options;
        // The synchronous send returns once the request has ended, so the notification is over
        // before the D0 callback goes on. Its result is traced but not handed back.
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
        const BOOLEAN sent = WdfRequestSend(request, ctx->LowerIoTarget, &options);
        MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "IOCTL 0x%x sent %u, status 0x%08x", ioctl, sent,
                  WdfRequestGetStatus(request));
    }
    // The request is deleted on every path, also when formatting failed, so a caller must not use
    // it after this function.
    WdfObjectDelete(request);
}

// Returns null when there is no lower target or creation fails. Otherwise the request belongs to
// the caller, who hands it to SendD0Notification for sending and deletion.
WDFREQUEST CreateLowerRequest(MBB_DEVICE_CONTEXT* ctx) {
    if (ctx->LowerIoTarget == nullptr)
        return nullptr;
    WDFREQUEST request = nullptr;
    NTSTATUS status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, ctx->LowerIoTarget, &request);
    if (!NT_SUCCESS(status)) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "request not created 0x%08x", status);
        return nullptr;
    }
    return request;
}

// The COM ports the children opened name the library's devices, which IpcCleanup frees: each is closed under
// its child's write lock, so no write holds a binding to a freed device, and the next write after a restart
// opens the new one.
VOID CloseChildPorts(MBB_DEVICE_CONTEXT* ctx) {
    if (ctx->DeviceLock == nullptr)
        return;
    // Slot 0 is passed over; kinds without an info entry or a port flag have no port to close.
    for (ULONG kind = 1; kind < MBB_CHILD_SLOTS; kind++) {
        const WWAN_KIND_INFO* k = WwanKindInfo(kind);
        MBB_PORT_FLAG* flag = WwanPortFlag(ctx, kind);
        if (k == nullptr || flag == nullptr)
            continue;
        // The hold is counted under the same lock as the pointer is read, so the child cannot go
        // between the two. The spin lock is dropped before the write lock is taken, because
        // waiting for a wait lock is not allowed at the raised IRQL.
        WdfSpinLockAcquire(ctx->DeviceLock);
        WDFDEVICE child = ctx->Children[kind];
        if (child != nullptr)
            ctx->ChildHolds[kind]++;
        WdfSpinLockRelease(ctx->DeviceLock);
        WDFWAITLOCK lock = child != nullptr ? WwanGetChildExtension(child)->write_lock : nullptr;
        if (lock != nullptr)
            WdfWaitLockAcquire(lock, nullptr);
        // The port is closed even when the child is gone; there is then no write lock to take.
        WwanChildCloseIpcPort(k->type, &flag->opened, &ctx->PortBindings[k->slot]);
        if (lock != nullptr)
            WdfWaitLockRelease(lock);
        // The hold is given back last, since the write lock released just before lives in the
        // child's extension.
        if (child != nullptr)
            WwanReleaseChild(ctx->Device, kind);
    }
}

} // namespace

// Returns null before prepare hardware has set the flag and again once release has cleared it, so
// callers must test the result.
IPC_CONTEXT* Mbb_IpcContext(MBB_DEVICE_CONTEXT* ctx) {
    return ReadBooleanAcquire(&ctx->LibraryInitialized) ? IpcGetContext(ctx->Device) : nullptr;
}

// Moves the library state only from ready to `to`, in one atomic step. Of two callers racing from
// the ready state, one gets TRUE and the other finds the state changed and gets FALSE, so a single
// caller goes on with the reset. FALSE also stands for hardware not prepared or no library.
BOOLEAN Mbb_MarkIpcReset(MBB_DEVICE_CONTEXT* ctx, LONG to) {
    IPC_CONTEXT* ipc = ctx->HardwarePrepared ? Mbb_IpcContext(ctx) : nullptr;
    if (ipc == nullptr ||
        InterlockedCompareExchange(&ipc->ModemState, to, IPC_MODEM_STATE_READY) != IPC_MODEM_STATE_READY)
        return FALSE;
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "library state %d -> %d", IPC_MODEM_STATE_READY,
              static_cast<int>(to));
    return TRUE;
}

NTSTATUS Mbb_EvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                      WDFCMRESLIST ResourcesTranslated) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(Device);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "enter");
    // The last release ended the FLDR waits of the hardware it gave back; this start's resets wait again.
    KeClearEvent(&ctx->ResetWaitStop);
    // A device started again without a new device add (a rebalance) gave its count back at release.
    const BOOLEAN recounted = ctx->CountReleased;
    if (recounted) {
        // Cleared together with taking the count again, so that the flag and the count keep
        // agreeing.
        ctx->CountReleased = FALSE;
        InterlockedIncrement(&Mbb_DriverContext()->device_count);
    }
    const LONG count = DeviceCount();
    // Device add or the step above has already counted this device, so 1 means it is alone. A
    // second instance sees 2 and is refused before it touches the library.
    if (count != 1) {
        // One modem, one device: a second instance asks for a reset of itself and fails.
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "device count %d: only one MBB device is served",
                  count);
        if (recounted) {
            Mbb_UncountDevice();
            ctx->CountReleased = TRUE;
        }
        Mbb_PlatformResetFallback(ctx);
        return STATUS_UNSUCCESSFUL;
    }
    // Set before the first step that can fail. KMDF calls release hardware even after a failed
    // prepare, and release returns early without this flag, which would leave the library and the
    // peers in place.
    ctx->HardwarePrepared = TRUE;
    OpenPeers(Device); // a restarted device takes peers again
    Mbb_SetMbbCxParameters(ctx);
    NTSTATUS status = Mbb_CaptureLowerIoTarget(Device);
    if (!NT_SUCCESS(status)) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "no lower target 0x%08x", status);
        return status;
    }
    WriteBooleanRelease(&ctx->LibraryInitialized, TRUE); // IpcCleanup undoes a partial IpcInit too
    status = IpcInit(Device);
    if (!NT_SUCCESS(status)) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "IpcInit failed 0x%08x", status);
        Mbb_PlatformResetFallback(ctx);
        return status;
    }
    // Holds back the ASPM and LTR calls in D0 entry and in the policy callback, which act only in
    // the ready state.
    InterlockedExchange(&ctx->DeviceState, MBB_DEVICE_STATE_NOT_READY);
    // Has to follow IpcInit, which sets up the context this callback is stored in.
    IpcGetContext(Device)->EvtModemState = IpcEvtModemState;
    // During a function-level reset the library's hardware setup is left out, and the start still
    // succeeds.
    if (!IpcIsFldrInProgress()) {
        status = IpcEvtPrepareHardware(Device, ResourcesRaw, ResourcesTranslated);
        if (!NT_SUCCESS(status)) {
            MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "IpcEvtPrepareHardware failed 0x%08x", status);
            Mbb_PlatformResetFallback(ctx);
            return status;
        }
    }
    IpcSmbiosCheck();
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "exit");
    return STATUS_SUCCESS;
}

NTSTATUS Mbb_EvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated) {
    (void)ResourcesTranslated;
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(Device);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "enter");
    // With no device counted there is nothing to give back, and counting down again would take the
    // count below zero.
    if (DeviceCount() == 0) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "no device counted");
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // A device whose prepare hardware was refused is not this driver's to release: its count goes with its
    // context, and the library belongs to the device that initialised it.
    if (!ctx->HardwarePrepared) {
        MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_POWER, "hardware never prepared on this device");
        return STATUS_SUCCESS;
    }
    ClosePeers(Device);
    // The purge cancels what is pending on the lower target and returns without waiting. It comes
    // before the thread is cancelled, so that the thread is not left blocked on a request nobody
    // ends.
    if (ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&ctx->CidThreadRequest)) != nullptr &&
        ctx->LowerIoTarget != nullptr)
        WdfIoTargetPurge(ctx->LowerIoTarget, WdfIoTargetPurgeIo);
    // A thread that left its loop on its own (a reset status) still holds its object's reference.
    CidprocessingThread_Cancel(ctx);
    IPC_CONTEXT* ipc = Mbb_IpcContext(ctx);
    // This is the library's own flag, not the one in `ctx`. It need not be set even though the
    // device was prepared, as prepare skips the library's hardware step during a function-level
    // reset.
    if (ipc != nullptr && ipc->HardwarePrepared == 1) {
        // A failure is kept for the return value, but the teardown below still runs to its end.
        status = IpcEvtReleaseHardware(Device);
        if (!NT_SUCCESS(status))
            MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "IpcEvtReleaseHardware failed 0x%08x", status);
    }
    // From here a count of 0 makes the ASPM callback return before it takes the lock.
    // CountReleased tells the next prepare to count this device again.
    Mbb_UncountDevice();
    ctx->CountReleased = TRUE;
    // A modem-state event waiting in a function-level reset holds the state work IpcCleanup drains.
    Mbb_ResetStopWaiting(ctx);
    // The library's state work may still look (its reset fallback): IpcCleanup stops it after this.
    if (ReadBooleanAcquire(&ctx->LibraryInitialized)) {
        // An ASPM policy callback that found the library there ends before the library goes.
        WdfWaitLockAcquire(ctx->LinkPowerLock, nullptr);
        // The lock has to cover only this store: a callback that takes it later reads FALSE and
        // stays out of the library, so IpcCleanup can run without the lock.
        WriteBooleanRelease(&ctx->LibraryInitialized, FALSE);
        WdfWaitLockRelease(ctx->LinkPowerLock);
        CloseChildPorts(ctx);
        IpcCleanup(Device);
    }
    // Cleared so that a restart opens the port anew rather than using a binding to a device that
    // is gone.
    ctx->MbimPortOpened = 0;
    ctx->MbimPortBinding.device = nullptr;
    // IpcCleanup freed the net device; a restart's ready binds the new one.
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&ctx->NetPortBinding.device), nullptr);
    if (IpcIsFldrInProgress()) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = MBB_FLDR_COMPLETION_WAIT_100NS; // a lost completion must not hold PnP
        if (KeWaitForSingleObject(&ctx->ResetEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
            MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "no FLDR completion: removal goes on");
    }
    // The early returns above skip this pause; a release that did the teardown waits 700 ms,
    // whatever its status.
    Mbb_SleepMs(kSleepAfterReleaseMs);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "exit 0x%08x", status);
    return status;
}

// Runs before interrupts are enabled, so it only restores link power settings and prepares the
// resume. The library's full resume follows in Mbb_EvtDeviceD0EntryPostInterruptsEnabled.
NTSTATUS Mbb_EvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(Device);
    const POWER_ACTION action = WdfDeviceGetSystemPowerAction(Device);
    // The WDF enumeration starts D0 at 1, hence the minus 1: WdfPowerDeviceD3 is 4 and is traced
    // as D3, while WdfPowerDeviceD3Final shows as D4.
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "from D%d, action %d", PreviousState - 1, action);
    // On a fresh start the state is still not ready and this is skipped. ASPM also needs the
    // stored policy to allow it; LTR does not.
    if (ReadAcquire(&ctx->DeviceState) == MBB_DEVICE_STATE_READY) {
        if (ReadAcquire(&ctx->AspmAllowed))
            IpcAspmCheckEnable(Device);
        IpcLtrCheckEnable(Device);
    }
    // The first entry after a start comes from WdfPowerDeviceD3Final and takes neither branch.
    // Return from sleep or hibernation runs the early resume, while return from runtime idle, with
    // no system action, masks the queue instead.
    if (PreviousState == WdfPowerDeviceD3) {
        if (action == PowerActionSleep || action == PowerActionHibernate)
            IpcEvtResumeNoIrq(Device);
        else if (action == PowerActionNone)
            IpcDpmaifDLQMask(1); // until the receive queue starts again
    }
    return STATUS_SUCCESS;
}

NTSTATUS Mbb_EvtDeviceD0EntryPostInterruptsEnabled(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(Device);
    // Stored before the resume and even if that is skipped, so it names the state this entry came
    // from.
    ctx->D0EntryPreviousState = PreviousState;
    // A device in a reset state is not resumed, but the lower driver is still told of the entry
    // below.
    if (!Mbb_IsResetState(ReadAcquire(&ctx->DeviceState)) && !IpcIsFldrInProgress()) {
        NTSTATUS status = IpcEvtResumeHandler(Device, static_cast<ULONG>(PreviousState));
        if (!NT_SUCCESS(status)) {
            MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "IpcEvtResumeHandler failed 0x%08x", status);
            // A failed resume asks for a reset but does not fail the D0 entry; the return value
            // comes from the notification alone.
            Mbb_PlatformResetFallback(ctx);
        }
    }
    WDFREQUEST request = nullptr;
    // The retries follow each other without a pause. With no lower target all ten return null at
    // once.
    for (int attempt = 0; attempt < kNotifyCreateAttempts && request == nullptr; attempt++)
        request = CreateLowerRequest(ctx);
    if (request == nullptr) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "D0-entry notification skipped");
        return STATUS_SUCCESS;
    }
    NTSTATUS reuse = STATUS_SUCCESS;
    SendD0Notification(ctx, request, MBB_IOCTL_D0_ENTRY, &reuse);
    // A request that was created but could not be reused fails the entry, whereas a skipped
    // notification does not.
    return reuse;
}

NTSTATUS Mbb_EvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(Device);
    // The lower driver is told first, while interrupts are still enabled and before the library
    // suspends. There is one attempt only, and missing it does not stop the exit.
    WDFREQUEST request = CreateLowerRequest(ctx);
    if (request != nullptr)
        SendD0Notification(ctx, request, MBB_IOCTL_D0_EXIT, nullptr);
    else
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "D0-exit notification skipped");
    const POWER_ACTION action = WdfDeviceGetSystemPowerAction(Device);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "to D%d, action %d", TargetState - 1, action);
    // True only for runtime idle: D3 with no system action gives TRUE, while going to D3 for
    // system sleep or to D3Final on removal gives FALSE.
    const BOOLEAN idle = TargetState != WdfPowerDeviceD3Final && action == PowerActionNone;
    // Stored before the suspend handler runs, so readers see this transition's value during the
    // suspend too.
    WriteBooleanRelease(&ctx->RuntimeIdle, idle);
    NTSTATUS status = IpcEvtSuspendHandler(Device, static_cast<ULONG>(TargetState), idle);
    if (!NT_SUCCESS(status)) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "IpcEvtSuspendHandler failed 0x%08x", status);
        Mbb_PlatformResetFallback(ctx);
    }
    // Unlike resume on entry, a failed suspend is returned to KMDF as well as answered with a
    // reset.
    return status;
}

NTSTATUS Mbb_EvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState) {
    const POWER_ACTION action = WdfDeviceGetSystemPowerAction(Device);
    const char* label = action == PowerActionHibernate                                      ? "-->Hiber"
                        : action == PowerActionNone && TargetState != WdfPowerDeviceD3Final ? "-->S0Idle"
                                                                                            : "";
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "to D%d, action %d %s", TargetState - 1, action,
              label);
    // Peers keep their connection over idle and sleep; only the final exit, at stop or removal,
    // ends it.
    if (TargetState == WdfPowerDeviceD3Final)
        DisconnectPeers(Device);
    return STATUS_SUCCESS;
}

// KMDF calls this once, after the device's first D0 entry, so the registration lasts over later
// power cycles. A failure here fails the start.
NTSTATUS Mbb_EvtDeviceSelfManagedIoInit(WDFDEVICE Device) {
    return RegisterPowerSettingCallback(Device);
}

VOID Mbb_EvtDeviceSelfManagedIoCleanup(WDFDEVICE Device) {
    UnregisterPowerSettingCallback(Device);
}

VOID Mbb_EvtDeviceSurpriseRemoval(WDFDEVICE Device) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(Device);
    // An atomic OR, so flags set by other threads at the same moment are kept.
    InterlockedOr(&ctx->DeviceFlags, static_cast<LONG>(MBB_DEVICE_FLAG_SURPRISE_REMOVED));
    MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "surprise removed");
}

NTSTATUS RegisterPowerSettingCallback(WDFDEVICE device) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    // The device context is passed as the callback's context, so it must stay valid until
    // UnregisterPowerSettingCallback.
    NTSTATUS status = PoRegisterPowerSettingCallback(
        nullptr, &GUID_PCIEXPRESS_ASPM_POLICY, PcieAspmPowerSettingCallback, ctx, &ctx->PowerSettingHandle);
    MBB_TRACE(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_POWER,
              "ASPM policy callback 0x%08x", status);
    return status;
}

VOID UnregisterPowerSettingCallback(WDFDEVICE device) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    // The handle is null if registration failed or was never reached; clearing it afterwards makes
    // a second call do nothing.
    if (ctx->PowerSettingHandle != nullptr) {
        PoUnregisterPowerSettingCallback(ctx->PowerSettingHandle);
        ctx->PowerSettingHandle = nullptr;
    }
}

NTSTATUS PcieAspmPowerSettingCallback(LPCGUID setting, PVOID value, ULONG length, PVOID context) {
    auto* ctx = static_cast<MBB_DEVICE_CONTEXT*>(context);
    // Bad input touches nothing; neither does a device whose library is gone or not yet there.
    if (value == nullptr || ctx == nullptr || length != sizeof(ULONG) || DeviceCount() == 0) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "invalid ASPM setting (length %u)", length);
        return STATUS_INVALID_PARAMETER;
    }
    // Release hardware stops the library only once no callback is inside it.
    WdfWaitLockAcquire(ctx->LinkPowerLock, nullptr);
    // Both must hold before the library is called. Otherwise the policy is only recorded, and the
    // next D0 entry in the ready state applies it.
    const BOOLEAN linkUp = ReadBooleanAcquire(&ctx->LibraryInitialized) &&
                           ReadAcquire(&ctx->DeviceState) == MBB_DEVICE_STATE_READY;
    if (setting == nullptr || !IsEqualGUID(*setting, GUID_PCIEXPRESS_ASPM_POLICY)) {
        MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_POWER, "not the ASPM policy");
    } else {
        const ULONG policy = *static_cast<const ULONG*>(value);
        // Policy 0 is off; any other value, such as 1 or 2, is stored as 1. It is kept even while
        // the link is not ready, as D0 entry reads it.
        InterlockedExchange(&ctx->AspmAllowed, policy != 0 ? 1 : 0);
        MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "ASPM policy %u", policy);
        if (policy != 0 && linkUp)
            IpcAspmCheckEnable(ctx->Device);
    }
    if (linkUp)
        IpcLtrCheckEnable(ctx->Device);
    WdfWaitLockRelease(ctx->LinkPowerLock);
    return STATUS_SUCCESS;
}

NTSTATUS AssignSettings_S0Idle(WDFDEVICE device, ULONG idle_timeout_ms) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS& s = ctx->S0IdleSettings;
    const LONG state = ReadAcquire(&ctx->DeviceState);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER,
              "state %d, stored %u ms caps %d, new %u ms at IRQL %u", state, s.IdleTimeout, s.IdleCaps,
              idle_timeout_ms, KeGetCurrentIrql());
    // Skips an assignment that would change nothing. Enabled is WdfTrue only if the last one was
    // made in the ready state, so a call with the same timeout still goes through when the device
    // has become ready since. After the fallback below IdleCaps differs, so the next call tries
    // wake again.
    if (s.Enabled == WdfTrue && s.IdleTimeout == idle_timeout_ms && s.IdleCaps == IdleCanWakeFromS0)
        return STATUS_SUCCESS;
    // The init macro resets the whole stored structure, so every field set below must come after
    // it.
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&s, IdleCanWakeFromS0);
    s.IdleTimeout = idle_timeout_ms;
    s.UserControlOfIdleSettings = IdleAllowUserControl;
    // Before the device is ready, idling is left at the framework's default; from the ready state
    // on it is asked for explicitly.
    s.Enabled = state == MBB_DEVICE_STATE_READY ? WdfTrue : WdfUseDefault;
    s.PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
    s.ExcludeD3Cold = WdfUseDefault;
    // With this type the system decides when the idle device powers down and takes IdleTimeout as
    // a hint, not as an exact time.
    s.IdleTimeoutType = SystemManagedIdleTimeoutWithHint;
    NTSTATUS status = WdfDeviceAssignS0IdleSettings(device, &s);
    // This status says the device cannot signal wake from the low-power state. The second try
    // gives up wake, not idling, and the changed IdleCaps stay in the context.
    if (status == STATUS_POWER_STATE_INVALID) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "cannot wake from S0: idle without wake");
        s.IdleCaps = IdleCannotWakeFromS0;
        status = WdfDeviceAssignS0IdleSettings(device, &s);
        MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "second assignment 0x%08x", status);
    }
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "idle %u ms caps %d enabled %d: 0x%08x",
              s.IdleTimeout, s.IdleCaps, s.Enabled, status);
    return status;
}

// Lets the user control wake and leaves the initial choice to the default. Children neither arm
// the parent nor are told of its wake.
NTSTATUS AssignSettings_SxWake(WDFDEVICE device) {
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
    wake.UserControlOfWakeSettings = WakeAllowUserControl;
    wake.Enabled = WdfUseDefault;
    wake.ArmForWakeIfChildrenAreArmedForWake = FALSE;
    wake.IndicateChildWakeOnParentWake = FALSE;
    NTSTATUS status = WdfDeviceAssignSxWakeSettings(device, &wake);
    MBB_TRACE(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_POWER,
              "Sx wake 0x%08x", status);
    return status;
}

namespace {

// Traces what the network stack wants to wake on and programs nothing here. It succeeds even with
// an empty list, so it never prevents arming.
NTSTATUS ArmWake(WDFDEVICE device, PCSTR target) {
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "arm wake from %s, action %d", target,
              WdfDeviceGetSystemPowerAction(device));
    NET_WAKE_SOURCE_LIST list;
    NET_WAKE_SOURCE_LIST_INIT(&list);
    NetDeviceGetWakeSourceList(device, &list);
    const SIZE_T count = NetWakeSourceListGetCount(&list);
    for (SIZE_T i = 0; i < count; i++)
        Mbb_TraceWakeSource(NetWakeSourceListGetElement(&list, i), static_cast<ULONG>(i), target);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS Mbb_EvtDeviceArmWakeFromS0(WDFDEVICE Device) {
    return ArmWake(Device, "S0");
}

NTSTATUS Mbb_EvtDeviceArmWakeFromSx(WDFDEVICE Device) {
    return ArmWake(Device, "Sx");
}

VOID Mbb_EvtDeviceDisarmWake(WDFDEVICE Device) {
    (void)Device;
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "disarm wake");
}

VOID Mbb_EvtDeviceWakeTriggered(WDFDEVICE Device) {
    (void)Device;
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "wake triggered");
}

// `index` is the place in the list being armed, and `label` names the occasion. Only bitmap
// patterns carry bytes to dump; types not named here leave no trace.
VOID Mbb_TraceWakeSource(NETWAKESOURCE source, ULONG index, PCSTR label) {
    switch (NetWakeSourceGetType(source)) {
    case NetWakeSourceTypeBitmapPattern: {
        NET_WAKE_SOURCE_BITMAP_PARAMETERS bitmap;
        NET_WAKE_SOURCE_BITMAP_PARAMETERS_INIT(&bitmap);
        NetWakeSourceGetBitmapParameters(source, &bitmap);
        MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "%s [%u] bitmap pattern id %u", label, index,
                  bitmap.Id);
        TraceHexDump("BitmapPattern", bitmap.Pattern, static_cast<ULONG>(bitmap.PatternSize), 0, 0);
        TraceHexDump("Mask", bitmap.Mask, static_cast<ULONG>(bitmap.MaskSize), 0, 0);
        break;
    }
    case NetWakeSourceTypeMagicPacket:
        MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "%s [%u] NetWakeSourceTypeMagicPacket", label,
                  index);
        break;
    case NetWakeSourceTypePacketFilterMatch:
        MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "%s [%u] NetWakeSourceTypePacketFilterMatch",
                  label, index);
        break;
    case NetWakeSourceTypeMediaChange:
        MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "%s [%u] NetWakeSourceTypeMediaChange", label,
                  index);
        break;
    default:
        break;
    }
}

// Success accepts the pattern, so none is turned down here. The index is 0 because a preview
// concerns one pattern, not a list.
NTSTATUS EvtDevicePreviewBitmapPattern(WDFDEVICE Device, NETWAKESOURCE BitmapPattern) {
    (void)Device;
    Mbb_TraceWakeSource(BitmapPattern, 0, "EvtDevicePreviewBitmapPattern");
    return STATUS_SUCCESS;
}
