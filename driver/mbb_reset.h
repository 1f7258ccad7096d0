// The MBB device's resets through the PCI bus driver (function level and platform level), the fallbacks
// that other paths use to reset, and the device's private I/O queues.
#pragma once

#include "mbb_device.h"

// A reset asked for while another one runs (or after an FLDR in this device context).
constexpr NTSTATUS MBB_STATUS_RESET_BUSY = static_cast<NTSTATUS>(0xC0000476);

// Modem vendor seen in the function's configuration space before the DRM doorbell is rung.
constexpr USHORT MBB_MODEM_VENDOR_ID = 0x2D4A;

// States 7, 8 and 9: a reset is under way (8 is counted, never stored).
inline BOOLEAN Mbb_IsResetState(LONG state) {
    return state == MBB_DEVICE_STATE_PLDR || state == MBB_DEVICE_STATE_WARM_RESET ||
           state == MBB_DEVICE_STATE_FLDR;
}
// Stores a modem-state event's device state unless a reset claimed the device (it is then torn down, and a
// second reset must stay refused); TRUE when stored.
BOOLEAN Mbb_SetDeviceState(MBB_DEVICE_CONTEXT* context, LONG state);

// How long a function-level reset with wait, and release hardware, wait for the reset's completion.
constexpr LONGLONG MBB_FLDR_COMPLETION_WAIT_100NS = -30LL * 10 * 1000 * 1000;

// The reset completion's driver-wide slot; called by DriverEntry.
VOID Mbb_ResetInit();
// The device's context goes: a completion that comes later finds no device (one running now is waited for).
VOID Mbb_ResetForgetDevice(MBB_DEVICE_CONTEXT* context);
// The request waiting in a function-level reset stops waiting (its queue stops).
VOID Mbb_ResetStopWaiting(MBB_DEVICE_CONTEXT* context);

// Function-level reset; with wait, returns after its completion, or STATUS_IO_TIMEOUT when it did not come
// within the cap or the wait was stopped. PASSIVE_LEVEL.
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

// Private IOCTL codes of the device interface (device type 0x22).
constexpr ULONG MBB_IOCTL_FLDR = 0x221804;
constexpr ULONG MBB_IOCTL_PLDR = 0x221808;
constexpr ULONG MBB_IOCTL_NOP = 0x22180C;
constexpr ULONG MBB_IOCTL_LOG_DUMP_DONE = 0x221C04;
constexpr ULONG MBB_IOCTL_PLDR_2 = 0x221C08;
constexpr ULONG MBB_IOCTL_FULL_DUMP_OFF = 0x221C0C;
constexpr ULONG MBB_IOCTL_FULL_DUMP_ON = 0x221C10;
constexpr ULONG MBB_IOCTL_MINI_DUMP_ONLY = 0x221C14;
constexpr ULONG MBB_IOCTL_DUMPS_OFF = 0x221C18;
constexpr ULONG MBB_IOCTL_NOP_2425 = 0x222425;
constexpr ULONG MBB_IOCTL_NOP_2442 = 0x222442;
constexpr ULONG MBB_IOCTL_NOP_2444 = 0x222444;
constexpr ULONG MBB_IOCTL_NDIS_QUERY_GLOBAL_STATS = 0x170002;

// Runs one IOCTL and returns the status to complete its request with (no information). The codes that
// reset the modem, end its exception flow or change the dump switches need `privileged`: a caller with
// administrator or system rights. PASSIVE_LEVEL.
NTSTATUS MbbDeviceIoctl(MBB_DEVICE_CONTEXT* context, ULONG code, size_t outputLength, size_t inputLength,
                        const void* input, BOOLEAN privileged);
