// Stand-ins for the resets and the device's queues until they are built: each traces its call and succeeds.
#include "mbb_driver.h"

NTSTATUS FLDR(MBB_DEVICE_CONTEXT* ctx, BOOLEAN wait) {
    (void)ctx;
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_RESET, "pending: function-level reset (wait %u)", wait);
    return STATUS_SUCCESS;
}

NTSTATUS PLDR(MBB_DEVICE_CONTEXT* ctx) {
    (void)ctx;
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_RESET, "pending: platform-level reset");
    return STATUS_SUCCESS;
}

NTSTATUS MbbDeviceQueueInitialize(WDFDEVICE device) {
    (void)device;
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_IOCTL, "pending: queues");
    return STATUS_SUCCESS;
}
