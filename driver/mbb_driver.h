// The MBB client driver's entry points and the device-level routines its parts call one another by.
#pragma once

#include <mbbcx.h>
#include <netadaptercx.h>

#include "ipc_context.h"
#include "mbb_device.h"
#include "mbb_reset.h"
#include "wwan_adapter.h"
#include "wwan_bus.h"
#include "wwan_cid.h"
#include "tarvex_trace.h"

// Windows-side trace: level and flag go to the trace routine, with the calling function's name.
#define MBB_TRACE(level, flag, fmt, ...)                                                                     \
    TraceEvents(level, flag, "%s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)

constexpr ULONG MBB_IDLE_TIMEOUT_NOT_READY_MS = 7200000;
constexpr ULONG MBB_IDLE_TIMEOUT_READY_MS = 5000;
constexpr ULONG MBB_IOCTL_D0_ENTRY = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x329, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG MBB_IOCTL_D0_EXIT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x32A, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(MBB_IOCTL_D0_ENTRY == 0x220CA4 && MBB_IOCTL_D0_EXIT == 0x220CA8);

// {C471D7F9-A744-45E8-B376-F9A01093009F}
inline constexpr GUID GUID_DEVINTERFACE_WWAN_NETADAPTER = {
    0xC471D7F9, 0xA744, 0x45E8, {0xB3, 0x76, 0xF9, 0xA0, 0x10, 0x93, 0x00, 0x9F}};

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// ---- Driver entry and device creation ----
EVT_WDF_DRIVER_DEVICE_ADD Mbb_EvtDeviceAdd;
EVT_WDF_DRIVER_UNLOAD Mbb_EvtDriverUnload;
EVT_WDF_OBJECT_CONTEXT_CLEANUP Mbb_EvtDriverContextCleanup;
EVT_WDF_OBJECT_CONTEXT_CLEANUP Mbb_EvtDeviceContextCleanup;
EVT_WDF_DEVICE_FILE_CREATE MbbDeviceEvtCreateFile;
EVT_WDF_FILE_CLOSE MbbDeviceEvtCloseFile;
NTSTATUS Mbb_CaptureLowerIoTarget(WDFDEVICE device);
VOID Mbb_SetMbbCxParameters(MBB_DEVICE_CONTEXT* ctx);
VOID Mbb_SetPnpPowerCallbacks(PWDFDEVICE_INIT init);
VOID Mbb_SetPowerPolicyCallbacks(PWDFDEVICE_INIT init);
VOID SetCapabilities_Power(WDFDEVICE device);
// The driver-wide context (null before DriverEntry created the driver).
DRIVER_CONTEXT_MBB* Mbb_DriverContext();
// Gives a device's count back (never below 0).
VOID Mbb_UncountDevice();
VOID Mbb_SleepMs(ULONG ms);
// The library no longer reaches a device whose context is going.
VOID Mbb_ForgetWdfDevice(WDFDEVICE device);
// Remembers `device` for the library only when it remembers none (another device is the one served).
BOOLEAN Mbb_RememberWdfDeviceIfNone(WDFDEVICE device);

// ---- Registry ----
NTSTATUS DriverConfigProperties_Read(MBB_DEVICE_CONTEXT* ctx);
ULONG Mbb_ReadDeviceRegistryULong(WDFDEVICE device, PCUNICODE_STRING name);
NTSTATUS Mbb_WriteDeviceRegistryULong(WDFDEVICE device, PCUNICODE_STRING name, ULONG value);
VOID GetFeatureConfig(WDFDEVICE device);
BOOLEAN GetFullRAMDumpConfig(WDFDEVICE device);
BOOLEAN GetMiniDumpConfig(WDFDEVICE device);
BOOLEAN GetFlashingStatus();
BOOLEAN GetRAMDumpStatus();
VOID ClearFlashingStatus();
NTSTATUS SetRAMDumpStatus(ULONG value);
NTSTATUS SetMiniDumpStatus(ULONG value);
// Writes the label of the line whose first byte is at offset and gives the column its bytes start at.
VOID TraceHexDumpLineLabel(char* line, SIZE_T size, ULONG offset, PULONG next);
VOID TraceHexDump(PCSTR label, const UCHAR* bytes, ULONG length, ULONG head, ULONG tail);
// The driver-wide receive-performance switch ("_RxPerfOn").
extern ULONG g_MbbRxPerfOn;

// ---- PnP, power, wake and idle ----
EVT_WDF_DEVICE_PREPARE_HARDWARE Mbb_EvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE Mbb_EvtDeviceReleaseHardware;
EVT_WDF_DEVICE_D0_ENTRY Mbb_EvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED Mbb_EvtDeviceD0EntryPostInterruptsEnabled;
EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED Mbb_EvtDeviceD0ExitPreInterruptsDisabled;
EVT_WDF_DEVICE_D0_EXIT Mbb_EvtDeviceD0Exit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT Mbb_EvtDeviceSelfManagedIoInit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP Mbb_EvtDeviceSelfManagedIoCleanup;
EVT_WDF_DEVICE_SURPRISE_REMOVAL Mbb_EvtDeviceSurpriseRemoval;
EVT_WDF_DEVICE_ARM_WAKE_FROM_S0 Mbb_EvtDeviceArmWakeFromS0;
EVT_WDF_DEVICE_ARM_WAKE_FROM_SX Mbb_EvtDeviceArmWakeFromSx;
EVT_WDF_DEVICE_DISARM_WAKE_FROM_S0 Mbb_EvtDeviceDisarmWake;
EVT_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED Mbb_EvtDeviceWakeTriggered;
EVT_NET_DEVICE_PREVIEW_BITMAP_PATTERN EvtDevicePreviewBitmapPattern;
NTSTATUS AssignSettings_SxWake(WDFDEVICE device);
NTSTATUS RegisterPowerSettingCallback(WDFDEVICE device);
VOID UnregisterPowerSettingCallback(WDFDEVICE device);
NTSTATUS PcieAspmPowerSettingCallback(LPCGUID setting, PVOID value, ULONG length, PVOID context);
VOID Mbb_TraceWakeSource(NETWAKESOURCE source, ULONG index, PCSTR label);
// The library's context of a device on which IpcInit ran, or null.
IPC_CONTEXT* Mbb_IpcContext(MBB_DEVICE_CONTEXT* ctx);
// Moves the library's state from MDM_READY to `to` when the hardware is prepared; TRUE when it moved.
BOOLEAN Mbb_MarkIpcReset(MBB_DEVICE_CONTEXT* ctx, LONG to);

// ---- Modem-state events and port binding ----
NTSTATUS IpcEvtModemState(WDFDEVICE device, IPC_EVT_MODEM_STATE code);
// The per-code handlers IpcEvtModemState calls.
NTSTATUS IpcEvtModemNotReadyState(MBB_DEVICE_CONTEXT* ctx);
NTSTATUS IpcEvtModemLinkDownState(MBB_DEVICE_CONTEXT* ctx);
NTSTATUS IpcEvtModemRomReadyState(MBB_DEVICE_CONTEXT* ctx);
NTSTATUS IpcEvtModemReadyState(MBB_DEVICE_CONTEXT* ctx);
NTSTATUS IpcEvtModemCrashState(MBB_DEVICE_CONTEXT* ctx);
NTSTATUS IpcEvtModemCDReadyState(MBB_DEVICE_CONTEXT* ctx);
NTSTATUS IpcEvtSetMinidumpReg(MBB_DEVICE_CONTEXT* ctx);
// Ends flashing mode: the registry status, the device's flag and the library's boot-ROM download flag.
VOID ClearFlashStatusAndSetBRomDLFlag(MBB_DEVICE_CONTEXT* ctx);
NTSTATUS PortCompleteRequest(IPC_COMPLETION_ARG* arg);
int PortCompleteRequestCb(IPC_COMPLETION_ARG* arg);

// ---- The MBIM control path ----
VOID CidprocessingThread_Cancel(MBB_DEVICE_CONTEXT* ctx);
// Stops a CID thread the context does not hold (one started after the hardware was released).
VOID CidprocessingThread_Stop(MBB_DEVICE_CONTEXT* ctx, PVOID thread);
EVT_MBB_DEVICE_SEND_MBIM_FRAGMENT EvtMbbDeviceSendMbimFragment;
EVT_MBB_DEVICE_RECEIVE_MBIM_FRAGMENT EvtMbbDeviceReceiveMbimFragment;
EVT_MBB_DEVICE_SEND_DEVICE_SERVICE_SESSION_DATA EvtMbbDeviceSendDeviceServiceSessionData;
NTSTATUS MbimCpReadComplete(LIST_ENTRY* list, KSPIN_LOCK* lock, WDFDEVICE device);
NTSTATUS ZipcReadComplete(LIST_ENTRY* list, KSPIN_LOCK* lock, WDFDEVICE device);
