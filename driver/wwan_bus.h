// The WWAN COM bus: the modem's auxiliary ports as child devices of the MBB device, their peer nodes and
// interface record, and the data that moves between user mode, the modem's ports and the upper drivers on
// the children.
#pragma once

#include "mbb_device.h"

constexpr ULONG WWAN_CHILD_KIND_MIN = 1;
constexpr ULONG WWAN_CHILD_KIND_MAX = 12;
constexpr ULONG WWAN_CHILD_KIND_GNSS = 2;
constexpr ULONG WWAN_CHILD_KIND_NMEA = 10;
constexpr ULONG64 WWAN_CHILD_ID_LENGTH = 23;
constexpr ULONG WWAN_RING_SIZE = 0x40000;
constexpr ULONG WWAN_PEER_COUNT = 12;

constexpr ULONG WWAN_PEER_TAG_BASE = 0x6E775769; // plus the node's position
constexpr ULONG WWAN_PEER_TAG_CD = 0x6E77576F;
constexpr ULONG WWAN_PEER_TAG_FLASH = 0x6E775774;
constexpr ULONG WWAN_RESP_TAG = 0x57737270;
constexpr ULONG IOCTL_WWAN_PORT_DATA = 0x2200A0;

// The children's interfaces live on the MBB device; the upper driver registers its own on a child.
inline constexpr GUID GUID_WWAN_COM_INTERFACE = {
    0x2B6D8D29, 0x936B, 0x4A3E, {0xAF, 0xE9, 0x29, 0x7B, 0x8D, 0x21, 0xF4, 0x0F}};
inline constexpr GUID GUID_WWAN_UPPER_INTERFACE = {
    0x0FBC87D3, 0x225C, 0x4DB1, {0xB3, 0xB8, 0x73, 0xC4, 0x76, 0x63, 0x88, 0x75}};

struct WWAN_CHILD_ID_DESCRIPTION {
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER header; // size 24
    ULONG kind;
    ULONG64 id_length;
    PCWSTR id; // the kind's static hardware-ID string
};
static_assert(sizeof(WWAN_CHILD_ID_DESCRIPTION) == 24);

struct WWAN_CHILD_DEVICE_EXTENSION {
    ULONG kind;
    WDFQUEUE default_queue;
    WDFQUEUE parked_reads;
    WDFSPINLOCK ring_lock;
    ULONG64 read_index;
    ULONG64 write_index;
    WDFIOTARGET remote_target; // target_lock's
    UCHAR ring[WWAN_RING_SIZE];
    BOOLEAN removing;       // target_lock's
    WDFWAITLOCK write_lock; // one write at a time through the port binding
    // The target and its removing flag change on the child's PnP path and the upper driver's removal while
    // the modem's data is delivered: each of them, and each delivery, holds it.
    WDFWAITLOCK target_lock;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WWAN_CHILD_DEVICE_EXTENSION, WwanGetChildExtension)

struct WWANCHILDEXT_TARGET_DEVICE_INFO {
    WWAN_CHILD_DEVICE_EXTENSION* child;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WWANCHILDEXT_TARGET_DEVICE_INFO, WwanGetTargetInfo)

// ---- Child devices and peers ----

NTSTATUS SetupWwanIFDevice(WDFDEVICE device, LONG code, LONG type);
NTSTATUS WwanEnumerateInterface(WDFDEVICE device, LONG type, BOOLEAN plug_in);
NTSTATUS WwanIFDevicePlugIn(WDFDEVICE device, LONG code, WDFSPINLOCK* lock);
NTSTATUS SetupWwanIFDeviceFunctions(WDFDEVICE device);
NTSTATUS SetupWwanIFDeviceFunction_CD(WDFDEVICE device);
NTSTATUS SetupWwanIFDeviceFunction_Flash(WDFDEVICE device);
BOOLEAN ConnectPeers(WDFDEVICE device, WWAN_IF_DEVICE* record, WWAN_PEER_NODE* node, IPC_ENTRY_DEVICE* ipc);
VOID DisconnectPeers(WDFDEVICE device);
// An IPC device that goes away: no peer node keeps pointing at it, as FreePeers (D0 exit, release hardware,
// the record set up again) reads the device of every node. The node's device and the device's peer are the
// device lock's: the caller holds it, and frees the device only after it has released it.
VOID ForgetPeerDevice(MBB_DEVICE_CONTEXT* ctx, IPC_ENTRY_DEVICE* ipc);
// Release hardware's disconnect: the peers are freed and none is added until the hardware is prepared again
// (OpenPeers).
VOID ClosePeers(WDFDEVICE device);
VOID OpenPeers(WDFDEVICE device);
NTSTATUS Wwan_PlugInDevice(WDFDEVICE device, PCWSTR id, ULONG64 id_length, ULONG kind);
NTSTATUS Wwan_EjectDevice(WDFDEVICE device, ULONG kind);
VOID WwanChildDevCleanup(WDFDEVICE device, ULONG kind);
VOID WwanChildCloseIpcPort(LONG type, BOOLEAN* opened, WWAN_PORT_BINDING* binding);
// Opens a port's IPC device; TRUE when the port is open afterwards (a modem not ready refuses it).
BOOLEAN WwanOpenIpcPort(IPC_ENTRY_DEVICE* device);

EVT_WDF_CHILD_LIST_CREATE_DEVICE Wwan_EvtDeviceListCreatePdo;
EVT_WDF_CHILD_LIST_SCAN_FOR_CHILDREN Bus_EvtChildListScanForChildren;
EVT_WDF_CHILD_LIST_DEVICE_REENUMERATED Bus_EvtChildListDeviceReenumerated;
NTSTATUS WwanCreateChildPdo(WDFDEVICE parent, PWDFDEVICE_INIT init, PCWSTR id, ULONG kind);
EVT_WDF_DEVICE_D0_ENTRY ChildPdo_EvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT ChildPdo_EvtDeviceD0Exit;
EVT_WDF_DEVICE_SURPRISE_REMOVAL ChildPdo_EvtDeviceSurpriseRemoval;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT ChildPdo_EvtDeviceSelfManagedIoInit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP ChildPdo_EvtDeviceSelfManagedIoCleanup;

// The CID processing thread of the MBIM path (started when the MBIM function is bound).
KSTART_ROUTINE CidprocessingThread;

// ---- Port data ----

EVT_WDF_IO_QUEUE_IO_READ WwanChildEvtIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE WwanChildEvtIoWrite;
VOID WwanComRecvCb_AT(IPC_COMPLETION_ARG* arg);
VOID WwanComRecvCb_GNSS(IPC_COMPLETION_ARG* arg);
VOID WwanComRecvCb_TRACE(IPC_COMPLETION_ARG* arg);
VOID WwanComRecvCb_SAP_TRACE(IPC_COMPLETION_ARG* arg);
VOID WwanComRecvCb_ADB(IPC_COMPLETION_ARG* arg);
VOID WwanComRecvCb_KALV_SAP(IPC_COMPLETION_ARG* arg);
VOID WwanComRecvCb_CD(IPC_COMPLETION_ARG* arg);
VOID WwanComRecvCb_NPT(IPC_COMPLETION_ARG* arg);
VOID WwanComRecvCb_FLASH(IPC_COMPLETION_ARG* arg);
VOID WwanComRecvCb_TEVO_GNSS(IPC_COMPLETION_ARG* arg);
VOID WwanComRecvCb_KALV_MD(IPC_COMPLETION_ARG* arg);
NTSTATUS PortResponeRecvCb(IPC_COMPLETION_ARG* arg, const BOOLEAN* enabled, ULONG kind);
NTSTATUS wwan_process_resp(WDFDEVICE parent, const UCHAR* data, ULONG64 length, ULONG kind);
NTSTATUS wwan_send_resp(WDFDEVICE parent, const UCHAR* data, ULONG64 length, ULONG kind);
// Caller holds the child's target lock.
NTSTATUS wwan_create_remote_io_target(WDFDEVICE child);
EVT_WDF_IO_TARGET_QUERY_REMOVE WwanChildExtIoTargetQueryRemove;
EVT_WDF_IO_TARGET_REMOVE_CANCELED WwanChildExtIoTargetRemoveCanceled;
EVT_WDF_IO_TARGET_REMOVE_COMPLETE WwanChildExtIoTargetRemoveComplete;
VOID WwanReadFromCircularBuf(UCHAR* dst, const UCHAR* ring, ULONG64* index, ULONG64 count, ULONG64 size);
VOID WwanWriteToCircularBuf(UCHAR* ring, const UCHAR* src, ULONG64* index, ULONG64 count, ULONG64 size);
// Bytes held by a ring of `size` bytes with the given indices.
ULONG64 WwanRingUsed(ULONG64 read, ULONG64 write, ULONG64 size);

// ---- What both halves know of a kind ----

struct WWAN_KIND_INFO {
    ULONG kind;
    LONG type; // IPC function type
    PCWSTR text_suffix;
    PCWSTR reference;
    PCWSTR hardware_id;
    LONG slot; // MbbPortSlot, -1 for NMEA
    VOID (*receive)(IPC_COMPLETION_ARG* arg);
};
// A port device's receive hook and added byte are set by the modem-state path and by the child's creation on
// the PnP path, on two threads: both go through interlocked accesses. The swap returns the hook it replaced.
using WWAN_RECEIVE_HOOK = VOID (*)(IPC_COMPLETION_ARG* arg);
inline WWAN_RECEIVE_HOOK WwanSwapReceiveHook(IPC_ENTRY_DEVICE* device, WWAN_RECEIVE_HOOK hook) {
    return reinterpret_cast<WWAN_RECEIVE_HOOK>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&device->ops.receive), reinterpret_cast<PVOID>(hook)));
}
// The kind's row, or null outside 1 to 12.
const WWAN_KIND_INFO* WwanKindInfo(ULONG kind);
const WWAN_KIND_INFO* WwanKindOfType(LONG type);
// The kind's port flag record in the device context (null for NMEA, which has only its enabled flag).
MBB_PORT_FLAG* WwanPortFlag(MBB_DEVICE_CONTEXT* ctx, ULONG kind);
BOOLEAN* WwanEnabledFlag(MBB_DEVICE_CONTEXT* ctx, ULONG kind);
// The started child of the kind, held for a delivery of the modem's data until WwanReleaseChild; null when
// there is none (not started yet, or its removal has begun).
WDFDEVICE WwanHoldChild(WDFDEVICE parent, ULONG kind);
VOID WwanReleaseChild(WDFDEVICE parent, ULONG kind);
