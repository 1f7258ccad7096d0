// The IPC bridge's view of a CCCI character port: the Linux-style file record a port hands to the SIO
// registry (sio_add), its file operations, and the receive notifier the port calls when data arrives.
#pragma once

#include "linux_shim.h"

struct ccci_port_file;
struct IPC_ENTRY_DEVICE;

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
};

// Registers the port file with the bridge: 0, -12 or -1.
int sio_add(ccci_port_file* file, u32 devt, u32 value);
void sio_delete(ccci_port_file* file);
// The receive notifier: reads the port when it reports data.
NTSTATUS IpcSioInPoll(ccci_port_file* file);
