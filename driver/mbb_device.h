// The MBB device's context. It grows with device add; the fields the device-wide accessors read are here.
#pragma once

#include <ntddk.h>
#include <wdf.h>

// Device states (MBB_DEVICE_CONTEXT::DeviceState).
constexpr LONG MBB_DEVICE_STATE_NOT_READY = 0;
constexpr LONG MBB_DEVICE_STATE_ROM_READY = 2;
constexpr LONG MBB_DEVICE_STATE_READY = 3;
constexpr LONG MBB_DEVICE_STATE_CRASH = 4;
constexpr LONG MBB_DEVICE_STATE_CD_READY = 5;
constexpr LONG MBB_DEVICE_STATE_PLDR = 7;
constexpr LONG MBB_DEVICE_STATE_WARM_RESET = 8; // counted as a reset state, never stored
constexpr LONG MBB_DEVICE_STATE_FLDR = 9;

struct MBB_DEVICE_CONTEXT {
    volatile LONG DeviceState;
    volatile BOOLEAN FldrRunning;
    BOOLEAN MbbCxInitialized;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(MBB_DEVICE_CONTEXT, MbbGetDeviceContext)
