// Device-wide accessors: the one MBB device the library serves, and its reset and MbbCx state.
#include "ipc_upcalls.h"
#include "mbb_device.h"

namespace {

WDFDEVICE g_mbb_device; // remembered by IpcInit and by the device context's cleanup

MBB_DEVICE_CONTEXT* RememberedContext() {
    WDFDEVICE device = __atomic_load_n(&g_mbb_device, __ATOMIC_ACQUIRE);
    return device != nullptr ? MbbGetDeviceContext(device) : nullptr;
}

} // namespace

WDFDEVICE IpcGetWdfDevice(WDFDEVICE device) {
    if (device != nullptr)
        __atomic_store_n(&g_mbb_device, device, __ATOMIC_RELEASE);
    return __atomic_load_n(&g_mbb_device, __ATOMIC_ACQUIRE);
}

BOOLEAN IpcIsFldrInProgress() {
    const MBB_DEVICE_CONTEXT* ctx = RememberedContext();
    return ctx != nullptr && __atomic_load_n(&ctx->FldrRunning, __ATOMIC_ACQUIRE) ? TRUE : FALSE;
}

BOOLEAN IpcIsResetInProgress() {
    const MBB_DEVICE_CONTEXT* ctx = RememberedContext();
    if (ctx == nullptr)
        return FALSE;
    const LONG state = __atomic_load_n(&ctx->DeviceState, __ATOMIC_ACQUIRE);
    if (state == MBB_DEVICE_STATE_PLDR || state == MBB_DEVICE_STATE_WARM_RESET ||
        state == MBB_DEVICE_STATE_FLDR)
        return TRUE;
    return IpcIsFldrInProgress();
}

BOOLEAN IpcIsMbbCxInitialized() {
    const MBB_DEVICE_CONTEXT* ctx = RememberedContext();
    return ctx != nullptr && ctx->MbbCxInitialized ? TRUE : FALSE;
}
