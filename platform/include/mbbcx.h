// MbbCx, the mobile-broadband class extension, as the MBB client driver uses it.
#pragma once

#include "netadaptercx.h"
#include "wdf.h"

// ==== Device side: initialisation, configuration, MBIM parameters and wake capabilities ====

WDF_DECLARE_HANDLE(MBBREQUEST);
using DSS_SESSION_ID = ULONG;

using EVT_MBB_DEVICE_SEND_MBIM_FRAGMENT = VOID(WDFDEVICE Device, MBBREQUEST Fragment);
using PFN_MBB_DEVICE_SEND_MBIM_FRAGMENT = EVT_MBB_DEVICE_SEND_MBIM_FRAGMENT*;
using EVT_MBB_DEVICE_RECEIVE_MBIM_FRAGMENT = VOID(WDFDEVICE Device, MBBREQUEST Fragment);
using PFN_MBB_DEVICE_RECEIVE_MBIM_FRAGMENT = EVT_MBB_DEVICE_RECEIVE_MBIM_FRAGMENT*;
using EVT_MBB_DEVICE_SEND_DEVICE_SERVICE_SESSION_DATA = VOID(WDFDEVICE Device, DSS_SESSION_ID SessionId,
                                                             WDFMEMORY Data);
using PFN_MBB_DEVICE_SEND_DEVICE_SERVICE_SESSION_DATA = EVT_MBB_DEVICE_SEND_DEVICE_SERVICE_SESSION_DATA*;
using EVT_MBB_DEVICE_CREATE_ADAPTER = NTSTATUS(WDFDEVICE Device, NETADAPTER_INIT* AdapterInit);
using PFN_MBB_DEVICE_CREATE_ADAPTER = EVT_MBB_DEVICE_CREATE_ADAPTER*;

struct MBB_DEVICE_CONFIG {
    ULONG Size;
    PFN_MBB_DEVICE_SEND_MBIM_FRAGMENT EvtMbbDeviceSendMbimFragment;
    PFN_MBB_DEVICE_RECEIVE_MBIM_FRAGMENT EvtMbbDeviceReceiveMbimFragment;
    PFN_MBB_DEVICE_SEND_DEVICE_SERVICE_SESSION_DATA EvtMbbDeviceSendDeviceServiceSessionData;
    PFN_MBB_DEVICE_CREATE_ADAPTER EvtMbbDeviceCreateAdapter;
};
using PMBB_DEVICE_CONFIG = MBB_DEVICE_CONFIG*;

inline VOID MBB_DEVICE_CONFIG_INIT(PMBB_DEVICE_CONFIG Config,
                                   PFN_MBB_DEVICE_SEND_MBIM_FRAGMENT SendMbimFragment,
                                   PFN_MBB_DEVICE_RECEIVE_MBIM_FRAGMENT ReceiveMbimFragment,
                                   PFN_MBB_DEVICE_SEND_DEVICE_SERVICE_SESSION_DATA SendSessionData,
                                   PFN_MBB_DEVICE_CREATE_ADAPTER CreateAdapter) {
    RtlZeroMemory(Config, sizeof(MBB_DEVICE_CONFIG));
    Config->Size = sizeof(MBB_DEVICE_CONFIG);
    Config->EvtMbbDeviceSendMbimFragment = SendMbimFragment;
    Config->EvtMbbDeviceReceiveMbimFragment = ReceiveMbimFragment;
    Config->EvtMbbDeviceSendDeviceServiceSessionData = SendSessionData;
    Config->EvtMbbDeviceCreateAdapter = CreateAdapter;
}

// Before WdfDeviceCreate: makes the device an MBB device.
NTSTATUS MbbDeviceInitConfig(PWDFDEVICE_INIT DeviceInit);
// After WdfDeviceCreate, on a device whose init was configured by MbbDeviceInitConfig.
NTSTATUS MbbDeviceInitialize(WDFDEVICE Device, const MBB_DEVICE_CONFIG* Config);

enum MBB_MBIM_VERSION {
    MBB_MBIM_VERSION_UNKNOWN = 0,
    MBB_MBIM_VERSION1_0 = 0x100,
    MBB_MBIM_VERSION2_0 = 0x200
};
enum MBB_MBIM_EXTENDED_VERSION {
    MBB_MBIM_EXTENDED_VERSION_UNKNOWN = 0,
    MBB_MBIM_EXTENDED_VERSION1_0 = 0x100,
    MBB_MBIM_EXTENDED_VERSION2_0 = 0x200,
};

struct MBB_DEVICE_MBIM_PARAMETERS {
    ULONG Size;
    MBB_MBIM_VERSION Version;
    ULONG MaximumFragmentSize;
    MBB_MBIM_EXTENDED_VERSION MbimExtendedVersion;
};
using PMBB_DEVICE_MBIM_PARAMETERS = MBB_DEVICE_MBIM_PARAMETERS*;
static_assert(sizeof(MBB_DEVICE_MBIM_PARAMETERS) == 16);

inline VOID MBB_DEVICE_MBIM_PARAMETERS_INIT(PMBB_DEVICE_MBIM_PARAMETERS Parameters, MBB_MBIM_VERSION Version,
                                            ULONG MaximumFragmentSize,
                                            MBB_MBIM_EXTENDED_VERSION ExtendedVersion) {
    RtlZeroMemory(Parameters, sizeof(MBB_DEVICE_MBIM_PARAMETERS));
    Parameters->Size = sizeof(MBB_DEVICE_MBIM_PARAMETERS);
    Parameters->Version = Version;
    Parameters->MaximumFragmentSize = MaximumFragmentSize;
    Parameters->MbimExtendedVersion = ExtendedVersion;
}

VOID MbbDeviceSetMbimParameters(WDFDEVICE Device, PMBB_DEVICE_MBIM_PARAMETERS MbimParameters);

struct MBB_DEVICE_WAKE_CAPABILITIES {
    ULONG Size;
    BOOLEAN RegisterState;
    BOOLEAN PacketState;
    BOOLEAN SmsReceive;
    BOOLEAN UiccChange;
    BOOLEAN UssdReceive;
};
using PMBB_DEVICE_WAKE_CAPABILITIES = MBB_DEVICE_WAKE_CAPABILITIES*;
static_assert(sizeof(MBB_DEVICE_WAKE_CAPABILITIES) == 12);

inline VOID MBB_DEVICE_WAKE_CAPABILITIES_INIT(PMBB_DEVICE_WAKE_CAPABILITIES Capabilities) {
    RtlZeroMemory(Capabilities, sizeof(MBB_DEVICE_WAKE_CAPABILITIES));
    Capabilities->Size = sizeof(MBB_DEVICE_WAKE_CAPABILITIES);
}

VOID MbbDeviceSetWakeCapabilities(WDFDEVICE Device, PMBB_DEVICE_WAKE_CAPABILITIES WakeCapabilities);

// ---- Adapters: one NetAdapter per MBIM data session ----------------------------------------------------

// Binds the adapter to the session MbbCx created its adapter init for.
NTSTATUS MbbAdapterInitialize(NETADAPTER Adapter);
ULONG MbbAdapterGetSessionId(NETADAPTER Adapter);

// ==== MBIM side: the control messages MbbCx exchanges with its client, one fragment per request ====

// The fragment's buffer: the fragment to send (send callback) or the room for the next one (receive
// callback), and its size in bytes.
PVOID MbbRequestGetBuffer(MBBREQUEST Request, size_t* BufferSize);
// Completes a fragment MbbCx gave the client, once. Any IRQL up to DISPATCH_LEVEL.
VOID MbbRequestComplete(MBBREQUEST Request, NTSTATUS NtStatus);
// Completes a receive fragment with the number of bytes written into its buffer.
VOID MbbRequestCompleteWithInformation(MBBREQUEST Request, NTSTATUS NtStatus, ULONG_PTR Information);
// The client has a message for MbbCx: MbbCx fetches it with the receive callback.
VOID MbbDeviceResponseAvailable(WDFDEVICE Device);
// Completes device-service-session data MbbCx gave the send-session-data callback.
VOID MbbDeviceSendDeviceServiceSessionDataComplete(WDFMEMORY Data, NTSTATUS Status);
