// The IPC device registry and the SIO port bridge: every exposed modem port gets an IPC device on the SIO
// list, opened, read, written and closed by the MBB side through its operations table.
#include "ipc_sio.h"

#include <string.h>

#include "ipc_context.h"
#include "ipc_net.h"
#include "ipc_trace.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_port.h"

#define SIO_TRACE(level, fmt, ...) TraceFn(level, TRACE_FLAG_SIO, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr u32 kBromMinor = 101;
constexpr u32 kDumpMinor = 100;
constexpr u32 kWriteRetries = 200;
constexpr ULONG kWriteStallMs = 5;
constexpr ULONG kBromCloseWatchdogMs = 3'000;
constexpr u32 kPollReadable = 0x01 | 0x40;

struct PortType {
    const char* name;
    s32 type;
};

constexpr PortType kPortTypes[] = {
    {"brom_download", IPC_FUNCTION_BROM},     {"ttyCMBIM0", IPC_FUNCTION_MBIM},
    {"ttyCMdLog", IPC_FUNCTION_MDLOG},        {"ttyC0", IPC_FUNCTION_AT},
    {"ccci_sap_gnss", IPC_FUNCTION_GNSS},     {"ccci_sap_tevo_gnss", IPC_FUNCTION_GNSS2},
    {"ccci_sap_log", IPC_FUNCTION_SAP_LOG},   {"ccci_sap_adb", IPC_FUNCTION_ADB},
    {"ccci_sap_kalv", IPC_FUNCTION_SAP_KALV}, {"ttyDUMP", IPC_FUNCTION_DUMP},
    {"ttyCZIPC0", IPC_FUNCTION_NPT},          {"ttyCMdKalv", IPC_FUNCTION_MD_KALV},
};

ULONG device_tag(const IPC_ENTRY_DEVICE* device) {
    const ULONG base = device->kind == IPC_DEVICE_KIND_NET || device->type == IPC_FUNCTION_NET
                           ? IPC_NET_DEVICE_TAG
                           : IPC_SIO_DEVICE_TAG;
    return base + static_cast<ULONG>(device->type);
}

WDFSPINLOCK list_lock() {
    IPC_CONTEXT* ctx = IpcGetIpcContext();
    return ctx ? ctx->DeviceListLock : nullptr;
}

} // namespace

s32 IpcGetSioFunctionType(u32 devt) {
    const u32 minor = devt & 0xFFFF;
    if (minor == kBromMinor)
        return IPC_FUNCTION_BROM;
    if (minor == kDumpMinor)
        return IPC_FUNCTION_DUMP;
    ccci_port* ports = nullptr;
    const int rows = ccci_get_port_cfg(0, &ports, 0);
    for (int i = 0; i < rows; i++) {
        if (ports[i].minor != minor || !ports[i].name)
            continue;
        for (const PortType& t : kPortTypes)
            if (strcmp(t.name, ports[i].name) == 0)
                return t.type;
    }
    SIO_TRACE(TRACE_LEVEL_ERROR, "minor %u not exposed", minor);
    return IPC_FUNCTION_NONE;
}

void IpcInsertEntryDevice(IPC_ENTRY_DEVICE* device, LIST_ENTRY* head, s32 kind) {
    device->state = IPC_DEVICE_LISTED;
    device->kind = kind;
    WDFSPINLOCK lock = list_lock();
    if (lock)
        WdfSpinLockAcquire(lock);
    InsertHeadList(head, &device->link);
    if (lock)
        WdfSpinLockRelease(lock);
}

void IpcUnlinkEntryDevice(WDFSPINLOCK lock, LIST_ENTRY* link) {
    if (lock)
        WdfSpinLockAcquire(lock);
    // Never listed: nothing to unlink. A broken neighbour fails fast in RemoveEntryList.
    if (link->Flink) {
        RemoveEntryList(link);
        InitializeListHead(link);
    }
    if (lock)
        WdfSpinLockRelease(lock);
}

void IpcRemoveEntryDevice(IPC_ENTRY_DEVICE* device) {
    IpcUnlinkEntryDevice(list_lock(), &device->link);
    device->state = IPC_DEVICE_LISTED;
    device->kind = 0;
}

IPC_ENTRY_DEVICE* RetrieveIpcLinkFnContext(WDFSPINLOCK lock, LIST_ENTRY* head, s32 type) {
    if (!head)
        return nullptr;
    if (lock)
        WdfSpinLockAcquire(lock);
    IPC_ENTRY_DEVICE* found = nullptr;
    for (LIST_ENTRY* e = head->Flink; e && e != head; e = e->Flink) {
        auto* device = CONTAINING_RECORD(e, IPC_ENTRY_DEVICE, link);
        if (device->type == type) {
            found = device;
            break;
        }
    }
    if (lock)
        WdfSpinLockRelease(lock);
    return found;
}

IPC_ENTRY_DEVICE* IpcGetPortFnContextSio(s32 type) {
    IPC_CONTEXT* ctx = IpcGetIpcContext();
    return ctx ? RetrieveIpcLinkFnContext(ctx->DeviceListLock, &ctx->SioDeviceList, type) : nullptr;
}

int IpcDeactivateDevice(IPC_ENTRY_DEVICE* device) {
    if (!device)
        return 1;
    int result = 1;
    if (device->kind == IPC_DEVICE_KIND_SIO && ReadAcquire(&device->state) == IPC_DEVICE_OPEN)
        result = SioCloseDevice(device) ? 1 : 0;
    IpcFunctionRemove(device);
    return result;
}

void IpcDeactivateAllDevices(LIST_ENTRY* head) {
    if (!head || !head->Flink)
        return;
    for (LIST_ENTRY* e = head->Flink; e != head;) {
        LIST_ENTRY* next = e->Flink;
        IpcDeactivateDevice(CONTAINING_RECORD(e, IPC_ENTRY_DEVICE, link));
        e = next;
    }
}

int IpcReleaseDevice(IPC_ENTRY_DEVICE* device) {
    if (!device)
        return 0;
    if (device->kind == IPC_DEVICE_KIND_NET || device->type == IPC_FUNCTION_NET) {
        IpcNetReleaseTable(static_cast<IPC_NET_LINK_TABLE*>(device->target));
        device->target = nullptr;
    }
    const ULONG tag = device_tag(device);
    IpcRemoveEntryDevice(device);
    if (device->buffer)
        kfree(device->buffer, tag);
    kfree(device, tag);
    return 0;
}

int sio_add(ccci_port_file* file, u32 devt, u32 value) {
    if (!file) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "no file for 0x%x", devt);
        return -EINVAL;
    }
    file->ipc_device = nullptr;
    file->devt = devt;
    file->value = value;
    if (!file->lock) {
        const NTSTATUS status = WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &file->lock);
        if (!NT_SUCCESS(status)) {
            file->lock = nullptr;
            SIO_TRACE(TRACE_LEVEL_ERROR, "0x%x: no lock, status 0x%08x", devt, static_cast<unsigned>(status));
            return -ENOMEM;
        }
    }
    file->f_file.f_flags |= O_NONBLOCK;
    file->poll_entry.callback = IpcSioInPoll;
    file->poll_entry.data = file;
    SIO_TRACE(TRACE_LEVEL_VERBOSE, "0x%x: no IPC device", devt);
    return 0;
}

void sio_delete(ccci_port_file* file) {
    if (!file)
        return;
    file->ipc_device = nullptr;
    if (file->lock)
        WdfObjectDelete(file->lock);
    file->lock = nullptr;
}

NTSTATUS IpcSioInPoll(ccci_port_file* file) {
    if (!file || !file->ipc_device)
        return STATUS_UNSUCCESSFUL;
    return STATUS_UNSUCCESSFUL;
}

BOOLEAN SioCloseDevice(IPC_ENTRY_DEVICE* device) {
    UNREFERENCED_PARAMETER(device);
    return TRUE;
}
