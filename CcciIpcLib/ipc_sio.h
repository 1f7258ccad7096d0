// The IPC device registry and the SIO port bridge: the devices that expose modem ports and the ccmni net
// device to the MBB side, and the Linux-style file record a port hands to the registry (sio_add), its file
// operations, and the receive notifier the port calls when data arrives.
#pragma once

#include "linux_shim.h"

struct ccci_port_file;
struct IPC_ENTRY_DEVICE;
struct WWAN_PORT_BINDING;
struct WWAN_PEER_NODE;

constexpr ULONG CCCI_PORT_FILE_TAG = 0x704F5254;

// Open flag of the file part: reads and writes never wait.
constexpr u32 O_NONBLOCK = 0x800;

struct inode {
    u32 i_rdev; // major << 16 | minor
};

struct file {
    void* private_data; // the port, set by open
    u32 f_flags;
};

using PFN_POLL_CALLBACK = NTSTATUS (*)(ccci_port_file* file);

struct poll_table_entry {
    PFN_POLL_CALLBACK callback;
    ccci_port_file* data;
};

// Character-device operations, slots in order.
struct file_operations {
    void* reserved;
    int (*open)(inode* node, file* filp);
    int (*release)(inode* node, file* filp);
    LONG_PTR (*read)(file* filp, char* buffer, size_t count, s64* pos);
    LONG_PTR (*write)(file* filp, const char* buffer, size_t count, s64* pos);
    u32 (*poll)(file* filp, poll_table_entry* wait);
    LONG_PTR (*unlocked_ioctl)(file* filp, u32 code, ULONG_PTR argument);
};

struct ccci_port_file {
    u32 devt;
    u32 value;
    IPC_ENTRY_DEVICE* ipc_device;
    const file_operations* fops;
    inode f_inode;
    file f_file;
    poll_table_entry poll_entry;
    WDFQUEUE queues[3];
    WDFSPINLOCK lock;
    volatile LONG work_pending; // queued reads and read completions not yet run
};

// Registers the port file with the bridge (an IPC device when its port is exposed): 0, -12 or -1.
int sio_add(ccci_port_file* file, u32 devt, u32 value);
void sio_delete(ccci_port_file* file);
// The receive notifier: reads the port when it reports data.
NTSTATUS IpcSioInPoll(ccci_port_file* file);

// What an IPC device is for on the MBB side; 0 is not exposed.
enum IPC_FUNCTION_TYPE : s32 {
    IPC_FUNCTION_NONE = 0,
    IPC_FUNCTION_BROM = 1,
    IPC_FUNCTION_NET = 2,
    IPC_FUNCTION_ZIPC = 3,
    IPC_FUNCTION_MBIM = 4,
    IPC_FUNCTION_MDLOG = 5,
    IPC_FUNCTION_AT = 6,
    IPC_FUNCTION_GNSS = 7,
    IPC_FUNCTION_GNSS2 = 8,
    IPC_FUNCTION_SAP_LOG = 9,
    IPC_FUNCTION_ADB = 10,
    IPC_FUNCTION_SAP_KALV = 11,
    IPC_FUNCTION_DUMP = 12,
    IPC_FUNCTION_NPT = 13,
    IPC_FUNCTION_NMEA = 14,
    IPC_FUNCTION_MD_KALV = 15,
};

constexpr s32 IPC_DEVICE_KIND_SIO = 1;
constexpr s32 IPC_DEVICE_KIND_NET = 2;
constexpr s32 IPC_DEVICE_LISTED = 0;
constexpr s32 IPC_DEVICE_BOUND = 1;
constexpr s32 IPC_DEVICE_OPEN = 2;

constexpr ULONG IPC_SIO_DEVICE_TAG = 0x49534330; // plus the function type
constexpr ULONG IPC_NET_DEVICE_TAG = 0x494E4330; // plus the function type
constexpr ULONG IPC_SIO_READ_TAG = 0x49534330;
constexpr ULONG MBIM_RESPONSE_TAG = 0x57697369;
constexpr u32 IPC_SIO_READ_SIZE = 65536;
constexpr u32 IPC_MBIM_READ_SIZE = 32768;

struct IPC_COMPLETION_ARG {
    WWAN_PORT_BINDING* binding;
    UCHAR flag;
};

struct WWAN_PORT_BINDING {
    IPC_ENTRY_DEVICE* device;
    WDFREQUEST request;
    NTSTATUS status;
    PVOID data;
    ULONG buffer_size;
    ULONG length;
};

struct MBIM_RESPONSE_NODE {
    PVOID buffer;
    LIST_ENTRY link;
    ULONG length;
    WDFMEMORY memory;
};

struct IPC_ENTRY_DEVICE_OPS {
    BOOLEAN (*open)(IPC_ENTRY_DEVICE* device);
    BOOLEAN (*close)(IPC_ENTRY_DEVICE* device);
    NTSTATUS (*request_complete)(IPC_COMPLETION_ARG* arg);
    NTSTATUS (*zipc_read_complete)(LIST_ENTRY* list, KSPIN_LOCK* lock, WDFDEVICE device);
    NTSTATUS (*mbim_read_complete)(LIST_ENTRY* list, KSPIN_LOCK* lock, WDFDEVICE device);
    VOID (*receive)(IPC_COMPLETION_ARG* arg);
    NTSTATUS (*post_write)(WWAN_PORT_BINDING* binding);
    NTSTATUS (*write_complete)(IPC_COMPLETION_ARG* arg);
    int (*completion_callback)(IPC_COMPLETION_ARG* arg);
};

struct IPC_ENTRY_DEVICE {
    LIST_ENTRY mbb_link; // kept by the MBB side
    s32 type;            // IPC_FUNCTION_TYPE
    IPC_ENTRY_DEVICE_OPS ops;
    WDFDEVICE device;
    void* target; // SIO: the ccci_port_file; net: the IPC_NET_LINK_TABLE
    volatile LONG state;
    s32 kind;
    LIST_ENTRY link; // in the IPC_CONTEXT list of its kind
    // Set and cleared by the MBB side under its device lock, with release stores: read them with acquire.
    WWAN_PEER_NODE* peer;
    WWAN_PEER_NODE* peer2;
    void* buffer; // owned, freed with the device
};

// ---- registry ----
s32 IpcGetSioFunctionType(u32 devt);
void IpcInsertEntryDevice(IPC_ENTRY_DEVICE* device, LIST_ENTRY* head, s32 kind);
void IpcRemoveEntryDevice(IPC_ENTRY_DEVICE* device);
void IpcUnlinkEntryDevice(WDFSPINLOCK lock, LIST_ENTRY* link);
IPC_ENTRY_DEVICE* RetrieveIpcLinkFnContext(WDFSPINLOCK lock, LIST_ENTRY* head, s32 type);
IPC_ENTRY_DEVICE* IpcGetPortFnContextSio(s32 type);
int IpcDeactivateDevice(IPC_ENTRY_DEVICE* device);
void IpcDeactivateAllDevices(LIST_ENTRY* head);
int IpcReleaseDevice(IPC_ENTRY_DEVICE* device);

// ---- SIO ports ----
BOOLEAN sio_open(IPC_ENTRY_DEVICE* device);
BOOLEAN sio_close(IPC_ENTRY_DEVICE* device);
BOOLEAN SioOpenDevice(IPC_ENTRY_DEVICE* device);
BOOLEAN SioCloseDevice(IPC_ENTRY_DEVICE* device);
// Runs the read-complete slot of an MBIM or ZIPC device on the modem receive list (passive level).
NTSTATUS MbimCpZipcReadCompleteAtPassive(IPC_ENTRY_DEVICE* device);
// Writes through the port of the binding's device (found by type when not set): 0, -19 without a device, -5
// when the write failed.
int ProcessPortReq(WWAN_PORT_BINDING* binding, s32 type);
NTSTATUS sio_post_write(WWAN_PORT_BINDING* binding);
