// Device-wide accessors: the one MBB device the library serves, and its reset and MbbCx state.
#include "ipc_upcalls.h"
#include "mbb_driver.h"

namespace {

WDFDEVICE g_mbb_device; // remembered by IpcInit and by the device context's cleanup

// The acquire read pairs with the release write and the interlocked exchanges below, so a thread
// that sees the handle also sees what was written before it was stored.
WDFDEVICE RememberedDevice() {
    return static_cast<WDFDEVICE>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&g_mbb_device)));
}

// Null while no device is remembered; the queries below then answer FALSE.
MBB_DEVICE_CONTEXT* RememberedContext() {
    WDFDEVICE device = RememberedDevice();
    return device != nullptr ? MbbGetDeviceContext(device) : nullptr;
}

} // namespace

WDFDEVICE IpcGetWdfDevice(WDFDEVICE device) {
    // Null only asks; any other handle replaces the stored one.
    if (device != nullptr)
        WritePointerRelease(reinterpret_cast<PVOID volatile*>(&g_mbb_device), device);
    return RememberedDevice();
}

BOOLEAN Mbb_RememberWdfDeviceIfNone(WDFDEVICE device) {
    // TRUE only if the slot was empty and now holds this device; a handle already there stays.
    return InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_mbb_device), device,
                                             nullptr) == nullptr;
}

VOID Mbb_ForgetWdfDevice(WDFDEVICE device) {
    // Clears the slot only while it still holds this device, so a cleanup cannot drop another
    // device's handle.
    InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_mbb_device), nullptr, device);
}

BOOLEAN IpcIsFldrInProgress() {
    const MBB_DEVICE_CONTEXT* ctx = RememberedContext();
    return ctx != nullptr && ReadBooleanAcquire(&ctx->FldrRunning) ? TRUE : FALSE;
}

BOOLEAN IpcIsResetInProgress() {
    const MBB_DEVICE_CONTEXT* ctx = RememberedContext();
    if (ctx == nullptr)
        return FALSE;
    if (Mbb_IsResetState(ReadAcquire(&ctx->DeviceState)))
        return TRUE;
    return IpcIsFldrInProgress();
}

BOOLEAN IpcIsMbbCxInitialized() {
    const MBB_DEVICE_CONTEXT* ctx = RememberedContext();
    return ctx != nullptr && ctx->MbbCxInitialized ? TRUE : FALSE;
}
