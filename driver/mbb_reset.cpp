// Function-level and platform-level resets of the modem through the PCI bus driver's device-reset
// interface. One reset per device context: the reset state is claimed with an interlocked exchange, since
// the IOCTL queue is parallel and the modem-state, CID and adapter paths reset on their own threads.
#include "mbb_reset.h"

#include "mbb_driver.h"

#include "ipc_context.h"
#include "tarvex_trace.h"

#define RESET_TRACE(level, fmt, ...) TraceFn(level, TRACE_FLAG_RESET, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Moves the device state to `reset` unless a reset runs or an FLDR ran in this context; `previous` gets
// the state it left.
bool ClaimReset(MBB_DEVICE_CONTEXT* ctx, LONG reset, LONG* previous) {
    for (;;) {
        const LONG state = ReadAcquire(&ctx->DeviceState);
        const BOOLEAN fldrRunning = ReadBooleanAcquire(&ctx->FldrRunning);
        if (Mbb_IsResetState(state) || fldrRunning) {
            RESET_TRACE(TRACE_LEVEL_WARNING, "refused: device state %d, FLDR running %u", state, fldrRunning);
            return false;
        }
        if (InterlockedCompareExchange(&ctx->DeviceState, reset, state) == state) {
            *previous = state;
            return true;
        }
    }
}

// A reset that did not start gives the device back its state, so that a later reset can still recover it.
void ReleaseClaim(MBB_DEVICE_CONTEXT* ctx, LONG reset, LONG previous) {
    if (reset == MBB_DEVICE_STATE_FLDR)
        WriteBooleanRelease(&ctx->FldrRunning, FALSE);
    InterlockedCompareExchange(&ctx->DeviceState, previous, reset);
}

// The library's context once it was initialised on this device, else null.
IPC_CONTEXT* LibraryContext(MBB_DEVICE_CONTEXT* ctx) {
    return ctx->HardwarePrepared ? Mbb_IpcContext(ctx) : nullptr;
}

// The DRM doorbell tells the modem a function-level reset is coming; rung only when the function still
// answers with the modem's vendor.
void DisableModemDrm(MBB_DEVICE_CONTEXT* ctx) {
    IPC_CONTEXT* ipc = LibraryContext(ctx);
    pci_dev* pdev = ipc != nullptr ? ipc->PciDev : nullptr;
    if (pdev == nullptr || pdev->bus_if.GetBusData == nullptr) {
        RESET_TRACE(TRACE_LEVEL_WARNING, "no PCI bus interface: DRM doorbell skipped");
        return;
    }
    USHORT vendor = 0;
    const ULONG got =
        pdev->bus_if.GetBusData(pdev->bus_if.Context, PCI_WHICHSPACE_CONFIG, &vendor, 0, sizeof vendor);
    if (got == sizeof vendor && vendor == MBB_MODEM_VENDOR_ID) {
        IpcDisableModemDRM(pdev);
        return;
    }
    RESET_TRACE(TRACE_LEVEL_WARNING, "vendor read %u bytes, vendor 0x%04x: DRM doorbell skipped", got,
                vendor);
}

NTSTATUS ResetFallback(MBB_DEVICE_CONTEXT* ctx, LONG modemState,
                       NTSTATUS (*reset)(MBB_DEVICE_CONTEXT*, BOOLEAN), BOOLEAN wait) {
    const BOOLEAN marked = Mbb_MarkIpcReset(ctx, modemState);
    const NTSTATUS status = reset(ctx, wait);
    // A reset that started may be releasing the device by now: only one that did not may look again.
    if (NT_SUCCESS(status) || !marked)
        return status;
    // It leaves the device as it was: the library, marked, would hold off for good.
    IPC_CONTEXT* ipc = LibraryContext(ctx);
    if (ipc != nullptr &&
        InterlockedCompareExchange(&ipc->ModemState, IPC_MODEM_STATE_READY, modemState) == modemState)
        RESET_TRACE(TRACE_LEVEL_WARNING, "reset not started (0x%08x): modem state %d back to ready",
                    static_cast<unsigned>(status), modemState);
    return status;
}

NTSTATUS PlatformReset(MBB_DEVICE_CONTEXT* ctx, BOOLEAN) {
    return PLDR(ctx);
}

// The bus driver completes a function-level reset when it chooses, perhaps after the device has gone. Its
// completion context is a cookie, not the device context: the one slot says which device the reset of that
// cookie belongs to while the device lives, and the device's cleanup waits for a completion using it.
struct FldrCompletionSlot {
    KSPIN_LOCK lock;
    ULONG_PTR cookie;
    MBB_DEVICE_CONTEXT* ctx;
    BOOLEAN inUse;
    KEVENT idle; // notification: no completion uses the slot's device
};
FldrCompletionSlot g_fldrSlot;
volatile LONG g_fldrCookies;

void ClaimSlot(MBB_DEVICE_CONTEXT* ctx, ULONG_PTR cookie) {
    KIRQL irql;
    KeAcquireSpinLock(&g_fldrSlot.lock, &irql);
    g_fldrSlot.cookie = cookie;
    g_fldrSlot.ctx = ctx;
    KeReleaseSpinLock(&g_fldrSlot.lock, irql);
}

// The device of a completion's cookie, marked in use; null when its device went or another reset took over.
MBB_DEVICE_CONTEXT* TakeSlot(ULONG_PTR cookie) {
    KIRQL irql;
    KeAcquireSpinLock(&g_fldrSlot.lock, &irql);
    MBB_DEVICE_CONTEXT* ctx = g_fldrSlot.cookie == cookie ? g_fldrSlot.ctx : nullptr;
    if (ctx != nullptr) {
        g_fldrSlot.inUse = TRUE;
        KeClearEvent(&g_fldrSlot.idle);
    }
    KeReleaseSpinLock(&g_fldrSlot.lock, irql);
    return ctx;
}

void ReleaseSlot(ULONG_PTR cookie, bool used) {
    KIRQL irql;
    KeAcquireSpinLock(&g_fldrSlot.lock, &irql);
    if (g_fldrSlot.cookie == cookie) {
        g_fldrSlot.ctx = nullptr;
        if (used) {
            g_fldrSlot.inUse = FALSE;
            KeSetEvent(&g_fldrSlot.idle, IO_NO_INCREMENT, FALSE);
        }
    }
    KeReleaseSpinLock(&g_fldrSlot.lock, irql);
}

} // namespace

BOOLEAN Mbb_SetDeviceState(MBB_DEVICE_CONTEXT* ctx, LONG state) {
    for (;;) {
        const LONG now = ReadAcquire(&ctx->DeviceState);
        if (Mbb_IsResetState(now) || ReadBooleanAcquire(&ctx->FldrRunning)) {
            RESET_TRACE(TRACE_LEVEL_WARNING, "device state %d kept (a reset is claimed): %d not stored", now,
                        state);
            return FALSE;
        }
        if (InterlockedCompareExchange(&ctx->DeviceState, state, now) == now)
            return TRUE;
    }
}

VOID Mbb_ResetInit() {
    KeInitializeSpinLock(&g_fldrSlot.lock);
    KeInitializeEvent(&g_fldrSlot.idle, NotificationEvent, TRUE);
}

VOID Mbb_ResetForgetDevice(MBB_DEVICE_CONTEXT* ctx) {
    KIRQL irql;
    KeAcquireSpinLock(&g_fldrSlot.lock, &irql);
    const bool wait = g_fldrSlot.ctx == ctx && g_fldrSlot.inUse;
    if (g_fldrSlot.ctx == ctx && !wait)
        g_fldrSlot.ctx = nullptr; // a completion that comes later finds no device
    KeReleaseSpinLock(&g_fldrSlot.lock, irql);
    if (wait) // the completion running now is short: it only reports the reset to the bus or the framework
        KeWaitForSingleObject(&g_fldrSlot.idle, Executive, KernelMode, FALSE, nullptr);
}

VOID Mbb_ResetStopWaiting(MBB_DEVICE_CONTEXT* ctx) {
    KeSetEvent(&ctx->ResetWaitStop, IO_NO_INCREMENT, FALSE);
}

NTSTATUS FLDR(MBB_DEVICE_CONTEXT* ctx, BOOLEAN wait) {
    RESET_TRACE(TRACE_LEVEL_INFORMATION, "wait %u", wait);
    LONG previous = 0;
    if (!ClaimReset(ctx, MBB_DEVICE_STATE_FLDR, &previous))
        return MBB_STATUS_RESET_BUSY;
    WriteBooleanRelease(&ctx->RuntimeIdle, FALSE);
    WriteBooleanRelease(&ctx->FldrRunning, TRUE);

    if (ctx->ResetInterface.DeviceReset == nullptr) {
        RESET_TRACE(TRACE_LEVEL_ERROR, "no device-reset interface");
        ReleaseClaim(ctx, MBB_DEVICE_STATE_FLDR, previous);
        return STATUS_NOT_SUPPORTED;
    }
    if (ctx->HardwarePrepared)
        DisableModemDrm(ctx);

    const ULONG_PTR cookie = static_cast<ULONG_PTR>(static_cast<ULONG>(InterlockedIncrement(&g_fldrCookies)));
    ClaimSlot(ctx, cookie);
    FUNCTION_LEVEL_DEVICE_RESET_PARAMETERS params{};
    params.Size = sizeof params;
    params.DeviceResetCompletion = FLDR_Completetion;
    params.CompletionContext = reinterpret_cast<PVOID>(cookie);
    const NTSTATUS status =
        ctx->ResetInterface.DeviceReset(ctx->ResetInterface.Context, FunctionLevelDeviceReset, 0, &params);
    if (!NT_SUCCESS(status)) {
        RESET_TRACE(TRACE_LEVEL_ERROR, "DeviceReset failed 0x%08x", static_cast<unsigned>(status));
        ReleaseSlot(cookie, false);
        ReleaseClaim(ctx, MBB_DEVICE_STATE_FLDR, previous);
        return status;
    }
    if (wait) {
        // A completion that does not come within the cap (or the request's queue stopping) ends the wait:
        // the device is reset or removed either way, and removal must not hang on the bus driver.
        PVOID events[] = {&ctx->ResetEvent, &ctx->ResetWaitStop};
        LARGE_INTEGER timeout;
        timeout.QuadPart = MBB_FLDR_COMPLETION_WAIT_100NS;
        const NTSTATUS waited =
            KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
        if (waited != STATUS_WAIT_0) {
            RESET_TRACE(TRACE_LEVEL_ERROR, "no FLDR completion (wait 0x%08x): not waiting longer",
                        static_cast<unsigned>(waited));
            return STATUS_IO_TIMEOUT;
        }
    }
    return STATUS_SUCCESS;
}

VOID FLDR_Completetion(NTSTATUS status, PVOID context) {
    const auto cookie = reinterpret_cast<ULONG_PTR>(context);
    MBB_DEVICE_CONTEXT* ctx = TakeSlot(cookie);
    if (ctx == nullptr) {
        RESET_TRACE(TRACE_LEVEL_ERROR, "completion 0x%08x of reset %zu: its device is gone",
                    static_cast<unsigned>(status), static_cast<size_t>(cookie));
        return;
    }
    const LONG state = status != STATUS_SUCCESS ? MBB_DEVICE_STATE_CRASH : MBB_DEVICE_STATE_NOT_READY;
    WriteRelease(&ctx->DeviceState, state);
    RESET_TRACE(TRACE_LEVEL_INFORMATION, "reset status 0x%08x, device state %d",
                static_cast<unsigned>(status), state);
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > PASSIVE_LEVEL || ctx->ReenumerateInterface.SurpriseRemoveAndReenumerateSelf == nullptr) {
        RESET_TRACE(TRACE_LEVEL_ERROR, "IRQL %u, re-enumerate interface %p: device failed for restart", irql,
                    ctx->ReenumerateInterface.SurpriseRemoveAndReenumerateSelf);
        WdfDeviceSetFailed(ctx->Device, WdfDeviceFailedAttemptRestart);
    } else {
        ctx->ReenumerateInterface.SurpriseRemoveAndReenumerateSelf(ctx->ReenumerateInterface.Context);
    }
    KeSetEvent(&ctx->ResetEvent, IO_NO_INCREMENT, FALSE);
    // Last: the device's cleanup may free the context once the slot lets it go.
    ReleaseSlot(cookie, true);
}

NTSTATUS PLDR(MBB_DEVICE_CONTEXT* ctx) {
    RESET_TRACE(TRACE_LEVEL_INFORMATION, "device state %d", ReadAcquire(&ctx->DeviceState));
    LONG previous = 0;
    if (!ClaimReset(ctx, MBB_DEVICE_STATE_PLDR, &previous))
        return MBB_STATUS_RESET_BUSY;
    WriteBooleanRelease(&ctx->RuntimeIdle, FALSE);
    if (ctx->ResetInterface.DeviceReset == nullptr) {
        RESET_TRACE(TRACE_LEVEL_ERROR, "no device-reset interface");
        ReleaseClaim(ctx, MBB_DEVICE_STATE_PLDR, previous);
        return STATUS_NOT_SUPPORTED;
    }
    const NTSTATUS status =
        ctx->ResetInterface.DeviceReset(ctx->ResetInterface.Context, PlatformLevelDeviceReset, 0, nullptr);
    if (!NT_SUCCESS(status)) {
        RESET_TRACE(TRACE_LEVEL_ERROR, "DeviceReset failed 0x%08x", static_cast<unsigned>(status));
        ReleaseClaim(ctx, MBB_DEVICE_STATE_PLDR, previous);
    }
    return status;
}

NTSTATUS Mbb_PlatformResetFallback(MBB_DEVICE_CONTEXT* ctx) {
    return ResetFallback(ctx, IPC_MODEM_STATE_RESET, PlatformReset, FALSE);
}

NTSTATUS Mbb_FunctionResetFallback(MBB_DEVICE_CONTEXT* ctx, BOOLEAN wait) {
    return ResetFallback(ctx, IPC_MODEM_STATE_WARM_RESET, FLDR, wait);
}
