// The MBB device's resets through the PCI bus driver (function level and platform level), the fallbacks
// that other paths use to reset, and the device's private I/O queues.
#pragma once

#include "mbb_device.h"

// A reset asked for while another one runs (or after an FLDR in this device context).
constexpr NTSTATUS MBB_STATUS_RESET_BUSY = static_cast<NTSTATUS>(0xC0000476);

// Modem vendor seen in the function's configuration space before the DRM doorbell is rung.
constexpr USHORT MBB_MODEM_VENDOR_ID = 0x2D4A;

// Function-level reset; with wait, returns only after its completion. PASSIVE_LEVEL.
NTSTATUS FLDR(MBB_DEVICE_CONTEXT* context, BOOLEAN wait);
// The bus driver's completion of an FLDR; any IRQL up to DISPATCH_LEVEL.
VOID FLDR_Completetion(NTSTATUS status, PVOID context);
// Platform-level reset: the platform removes and re-adds the device. PASSIVE_LEVEL.
NTSTATUS PLDR(MBB_DEVICE_CONTEXT* context);

// With the hardware prepared and the modem ready, the library's modem state becomes RESET (platform level)
// or WARM_RESET (function level) first, so that the library holds off; then the reset.
NTSTATUS Mbb_PlatformResetFallback(MBB_DEVICE_CONTEXT* context);
NTSTATUS Mbb_FunctionResetFallback(MBB_DEVICE_CONTEXT* context, BOOLEAN wait);

// The IOCTL, read and write queues of the device; called by device add.
NTSTATUS MbbDeviceQueueInitialize(WDFDEVICE device);
