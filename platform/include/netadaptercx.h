// NetAdapterCx 2.0 as the MBB client driver uses it.
#pragma once

#include "wdf.h"

// ==== Device side: device init, the net power-policy callbacks and the device's wake sources ====

WDF_DECLARE_HANDLE(NETWAKESOURCE);

// Before WdfDeviceCreate: makes the device a net device.
NTSTATUS NetDeviceInitConfig(PWDFDEVICE_INIT DeviceInit);

using EVT_NET_DEVICE_PREVIEW_BITMAP_PATTERN = NTSTATUS(WDFDEVICE Device, NETWAKESOURCE BitmapPattern);
using PFN_NET_DEVICE_PREVIEW_BITMAP_PATTERN = EVT_NET_DEVICE_PREVIEW_BITMAP_PATTERN*;
using EVT_NET_DEVICE_PREVIEW_POWER_OFFLOAD = NTSTATUS(WDFDEVICE Device, PVOID PowerOffload);
using PFN_NET_DEVICE_PREVIEW_POWER_OFFLOAD = EVT_NET_DEVICE_PREVIEW_POWER_OFFLOAD*;

struct NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS {
    ULONG Size;
    PFN_NET_DEVICE_PREVIEW_POWER_OFFLOAD EvtDevicePreviewPowerOffload;
    PFN_NET_DEVICE_PREVIEW_BITMAP_PATTERN EvtDevicePreviewBitmapPattern;
};
using PNET_DEVICE_POWER_POLICY_EVENT_CALLBACKS = NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS*;

inline VOID NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS_INIT(PNET_DEVICE_POWER_POLICY_EVENT_CALLBACKS Callbacks) {
    RtlZeroMemory(Callbacks, sizeof(NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS));
    Callbacks->Size = sizeof(NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS);
}

VOID NetDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                               const NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS* Callbacks);

enum NET_WAKE_SOURCE_TYPE {
    NetWakeSourceTypeBitmapPattern = 1,
    NetWakeSourceTypeMagicPacket,
    NetWakeSourceTypeMediaChange,
    NetWakeSourceTypePacketFilterMatch,
    NetWakeSourceTypeEapolPacket,
};

struct NET_WAKE_SOURCE_LIST {
    ULONG Size;
    void* Reserved[4];
};
using PNET_WAKE_SOURCE_LIST = NET_WAKE_SOURCE_LIST*;

inline VOID NET_WAKE_SOURCE_LIST_INIT(PNET_WAKE_SOURCE_LIST List) {
    RtlZeroMemory(List, sizeof(NET_WAKE_SOURCE_LIST));
    List->Size = sizeof(NET_WAKE_SOURCE_LIST);
}

VOID NetDeviceGetWakeSourceList(WDFDEVICE Device, PNET_WAKE_SOURCE_LIST List);
SIZE_T NetWakeSourceListGetCount(const NET_WAKE_SOURCE_LIST* List);
NETWAKESOURCE NetWakeSourceListGetElement(const NET_WAKE_SOURCE_LIST* List, SIZE_T Index);
NET_WAKE_SOURCE_TYPE NetWakeSourceGetType(NETWAKESOURCE WakeSource);

struct NET_WAKE_SOURCE_BITMAP_PARAMETERS {
    ULONG Size;
    ULONG Id;
    const UCHAR* Pattern;
    SIZE_T PatternSize;
    const UCHAR* Mask;
    SIZE_T MaskSize;
};
using PNET_WAKE_SOURCE_BITMAP_PARAMETERS = NET_WAKE_SOURCE_BITMAP_PARAMETERS*;

inline VOID NET_WAKE_SOURCE_BITMAP_PARAMETERS_INIT(PNET_WAKE_SOURCE_BITMAP_PARAMETERS Parameters) {
    RtlZeroMemory(Parameters, sizeof(NET_WAKE_SOURCE_BITMAP_PARAMETERS));
    Parameters->Size = sizeof(NET_WAKE_SOURCE_BITMAP_PARAMETERS);
}

VOID NetWakeSourceGetBitmapParameters(NETWAKESOURCE WakeSource,
                                      PNET_WAKE_SOURCE_BITMAP_PARAMETERS Parameters);
