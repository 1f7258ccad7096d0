// The MBB device's records: the driver object's context and the FDO's context, which every part of the
// client driver reads and writes.
#pragma once

#include <ntddk.h>
#include <pci_bus.h>
#include <wdf.h>

#include "ipc_net.h"
#include "ipc_sio.h"

// Device states (MBB_DEVICE_CONTEXT::DeviceState).
constexpr LONG MBB_DEVICE_STATE_NOT_READY = 0;
constexpr LONG MBB_DEVICE_STATE_ROM_READY = 2;
constexpr LONG MBB_DEVICE_STATE_READY = 3;
constexpr LONG MBB_DEVICE_STATE_CRASH = 4;
constexpr LONG MBB_DEVICE_STATE_CD_READY = 5;
constexpr LONG MBB_DEVICE_STATE_PLDR = 7;
constexpr LONG MBB_DEVICE_STATE_WARM_RESET = 8; // counted as a reset state, never stored
constexpr LONG MBB_DEVICE_STATE_FLDR = 9;

constexpr ULONG MBB_DEVICE_FLAG_SURPRISE_REMOVED = 0x1;

constexpr ULONG MBB_PENDING_TID_SLOTS = 40;
constexpr ULONG MBB_SESSION_SLOTS = 16;
constexpr ULONG MBB_PORT_BINDING_SLOTS = 11;

struct NETADAPTER_INSTANCE_CONTEXT;

struct DRIVER_CONTEXT_MBB {
    WDFDRIVER driver;
    volatile LONG device_count;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DRIVER_CONTEXT_MBB, MbbGetDriverContext)

// The one interface record: the peers that tie the modem's port functions to the MBB side.
struct WWAN_IF_DEVICE {
    WDFSPINLOCK lock;
    LIST_ENTRY link; // in MBB_DEVICE_CONTEXT::InterfaceList
    LONG code;
    LIST_ENTRY peers; // WWAN_PEER_NODE
};

struct WWAN_PEER_NODE {
    LIST_ENTRY link;
    LONG type; // IPC function type
    IPC_ENTRY_DEVICE* device;
};

struct MBB_SESSION_SLOT {
    ULONG in_use;
    NETADAPTER_INSTANCE_CONTEXT* adapter;
};

// Slots of MBB_DEVICE_CONTEXT::Children and ChildHolds: the child kinds 1 to 12.
constexpr ULONG MBB_CHILD_SLOTS = 13;

// Slots of MBB_DEVICE_CONTEXT::PortBindings, by IPC function type.
enum class MbbPortSlot : ULONG {
    At = 0,         // 6
    Npt = 1,        // 13
    ModemLog = 2,   // 5
    SapLog = 3,     // 9
    Adb = 4,        // 10
    Gnss = 5,       // 7
    KalvSap = 6,    // 11
    KalvModem = 7,  // 15
    Flash = 8,      // 1
    MakerGnss = 9,  // 8
    CrashDump = 10, // 12
};

struct MBB_PORT_FLAG {
    BOOLEAN added;
    BOOLEAN opened;
    BOOLEAN enabled;
};

// The COM ports' flags. The record order of the flags is not relied on; each port keeps its three.
struct MBB_PORT_FLAGS {
    MBB_PORT_FLAG at;
    MBB_PORT_FLAG gnss;
    MBB_PORT_FLAG crash_dump;
    MBB_PORT_FLAG modem_log;
    MBB_PORT_FLAG sap_log;
    MBB_PORT_FLAG adb;
    MBB_PORT_FLAG kalv_sap;
    MBB_PORT_FLAG kalv_modem;
    MBB_PORT_FLAG npt;
    MBB_PORT_FLAG flash;
    MBB_PORT_FLAG maker_gnss;
    BOOLEAN nmea_enabled;
};

struct MBB_DEVICE_CONTEXT {
    WDFDEVICE Device;
    volatile LONG DeviceState;
    IPC_NET_BUFFER_CONFIG NetBufferNumbers;
    volatile LONG DeviceFlags;
    volatile LONG PendingTids[MBB_PENDING_TID_SLOTS];
    WDFQUEUE IoctlQueue;
    WDFQUEUE ReadQueue;
    WDFQUEUE WriteQueue;
    LIST_ENTRY InterfaceList;
    LIST_ENTRY IpcDeviceList;
    WDFSPINLOCK DeviceLock;
    REENUMERATE_SELF_INTERFACE_STANDARD ReenumerateInterface;
    DEVICE_RESET_INTERFACE_STANDARD ResetInterface;
    KEVENT ResetEvent;
    KEVENT ResetWaitStop; // notification: an FLDR with wait stops waiting (its request's queue stops)
    volatile BOOLEAN FldrRunning;
    volatile BOOLEAN RuntimeIdle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS S0IdleSettings;
    LONG D0EntryPreviousState; // WDF_POWER_DEVICE_STATE
    volatile LONG AspmAllowed;
    PVOID PowerSettingHandle;
    WWAN_IF_DEVICE InterfaceRecord;
    BOOLEAN PeersClosed; // release hardware freed the peers: a late modem-state event adds none (device lock)
    WWAN_PORT_BINDING MbimPortBinding;
    WDFWAITLOCK MbimSendLock;
    // The ASPM policy callback's link checks and the library's stop: one at a time.
    WDFWAITLOCK LinkPowerLock;
    ULONG HighestHostTid;
    ULONG LowestOutstandingTid;
    ULONG LastDeliveredTid;
    // Its device is set again by each adapter creation while MBIM responses and sends read it.
    WWAN_PORT_BINDING NetPortBinding;
    volatile LONG AdapterCount; // adapters created; read by the ready event on its own work item
    MBB_SESSION_SLOT SessionTable[MBB_SESSION_SLOTS];
    volatile LONG MbimPortOpened;
    IPC_ENTRY_DEVICE* MbimIpcDevice;
    WDFREQUEST CidThreadRequest;
    WDFIOTARGET LowerIoTarget;
    volatile BOOLEAN CidThreadStop;
    PVOID CidThread; // referenced thread object
    BOOLEAN MbimTrace;
    BOOLEAN FlashingMode;
    BOOLEAN RamDumpMode;
    BOOLEAN MbbCxInitialized;
    BOOLEAN HardwarePrepared;
    volatile BOOLEAN CommandWorkDone;
    ULONG MbimVersionDowngrade;
    WWAN_PORT_BINDING PortBindings[MBB_PORT_BINDING_SLOTS];
    // The started child of each kind and the modem's deliveries holding it (device lock): its removal waits
    // for them, as the child's locks and queues go with it.
    WDFDEVICE Children[MBB_CHILD_SLOTS];
    LONG ChildHolds[MBB_CHILD_SLOTS];
    UNICODE_STRING ChildInterfaceReference;
    MBB_PORT_FLAGS PortFlags;
    KSPIN_LOCK SessionTableLock; // the session table and its adapters' receive-queue pointers
    // IpcInit ran on this device (so IpcCleanup is its to run and its IPC_CONTEXT may exist).
    BOOLEAN LibraryInitialized;
    // Release hardware gave the device's count back; a start of the same device (a rebalance) takes it again.
    BOOLEAN CountReleased;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(MBB_DEVICE_CONTEXT, MbbGetDeviceContext)

// A handle opened on the MBB device: whether its opener was a kernel component or an administrator.
struct MBB_FILE_CONTEXT {
    BOOLEAN Privileged;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(MBB_FILE_CONTEXT, MbbGetFileContext)
