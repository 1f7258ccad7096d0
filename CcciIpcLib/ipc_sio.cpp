// The SIO side of a CCCI character port file: the file is prepared for the bridge (non-blocking, receive
// notifier, lock). The IPC device records that expose a port to the MBB side come with the device registry;
// until then no port gets one, as for a port that is not exposed.
#include "ipc_sio.h"
#include "ipc_trace.h"

int sio_add(ccci_port_file* file, u32 devt, u32 value) {
    if (!file) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "no file for 0x%x", devt);
        return -EINVAL;
    }
    file->ipc_device = nullptr;
    file->devt = devt;
    file->value = value;
    if (!file->lock) {
        const NTSTATUS status = WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &file->lock);
        if (!NT_SUCCESS(status)) {
            file->lock = nullptr;
            IPC_TRACE(TRACE_LEVEL_ERROR, "0x%x: no lock, status 0x%08x", devt, static_cast<unsigned>(status));
            return -ENOMEM;
        }
    }
    file->f_file.f_flags |= O_NONBLOCK;
    file->poll_entry.callback = IpcSioInPoll;
    file->poll_entry.data = file;
    IPC_TRACE(TRACE_LEVEL_VERBOSE, "0x%x: no IPC device", devt);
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
