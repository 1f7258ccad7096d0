// The WWAN COM bus's data: writes from user mode to the modem's ports, the GNSS child's receive ring and
// its parked reads, and the modem's data delivered to the upper driver on a child by IOCTL.
#include "ipc_sio.h"
#include "tarvex_trace.h"
#include "wwan_bus.h"

namespace {

constexpr LONGLONG kDeliveryTimeout = -1'000'000; // 100 ms
// Negative values are relative times in units of 100 ns, so this pause is also 100 ms.
constexpr LONGLONG kQueryRemovePause = -1'000'000;

// Only -ENODEV keeps a meaning of its own for the writer. The other error codes become
// STATUS_UNSUCCESSFUL.
NTSTATUS PortStatus(int rc) {
    return rc == -ENODEV ? STATUS_NO_SUCH_DEVICE : STATUS_UNSUCCESSFUL;
}

// A receive callback: the binding's device is the MBB device; the port switch is tested when it has one.
VOID Receive(IPC_COMPLETION_ARG* arg, ULONG kind, bool switched) {
    const BOOLEAN* enabled = nullptr;
    if (switched && arg != nullptr && arg->binding != nullptr && arg->binding->device != nullptr &&
        arg->binding->device->device != nullptr)
        enabled = WwanEnabledFlag(MbbGetDeviceContext(arg->binding->device->device), kind);
    PortResponeRecvCb(arg, enabled, kind);
}

} // namespace

// Equal indexes mean an empty ring, so a full one cannot be told apart and writers must leave a
// byte free. With size 100, read 90 and write 10, free is 80 and used is 20. With read 10 and
// write 30 the unsigned difference wraps, and adding size brings it back to 80.
ULONG64 WwanRingUsed(ULONG64 read, ULONG64 write, ULONG64 size) {
    ULONG64 free = write < read ? read - write : read - write + size;
    return size - free;
}

// The caller must hold the ring lock and ask for no more than WwanRingUsed reports, as nothing is
// checked here. With size 100, index 90 and count 20, ten bytes come from the end, ten from the
// start, and the index becomes 10.
VOID WwanReadFromCircularBuf(UCHAR* dst, const UCHAR* ring, ULONG64* index, ULONG64 count, ULONG64 size) {
    // A read that ends exactly at the end takes the path below: its second copy is 0 bytes and the
    // index returns to 0. The index therefore never equals size.
    if (*index + count < size) {
        RtlCopyMemory(dst, ring + *index, count);
        *index += count;
        return;
    }
    ULONG64 first = size - *index;
    RtlCopyMemory(dst, ring + *index, first);
    RtlCopyMemory(dst + first, ring, count - first);
    *index = *index + count - size;
}

// The mirror of WwanReadFromCircularBuf, with the same wrap. Room is the caller's business: a
// count at or above the free space would overwrite unread bytes or make the ring look empty.
VOID WwanWriteToCircularBuf(UCHAR* ring, const UCHAR* src, ULONG64* index, ULONG64 count, ULONG64 size) {
    if (*index + count < size) {
        RtlCopyMemory(ring + *index, src, count);
        *index += count;
        return;
    }
    ULONG64 first = size - *index;
    RtlCopyMemory(ring + *index, src, first);
    RtlCopyMemory(ring, src + first, count - first);
    *index = *index + count - size;
}

// Finds the child and counts the hold in one step under DeviceLock, so the slot cannot change
// under that lock between the two. A result other than null must be paired with one
// WwanReleaseChild for the same kind; null means no hold was taken.
WDFDEVICE WwanHoldChild(WDFDEVICE parent, ULONG kind) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(parent);
    WDFDEVICE child = nullptr;
    if (kind < MBB_CHILD_SLOTS) {
        WdfSpinLockAcquire(ctx->DeviceLock);
        child = ctx->Children[kind];
        if (child != nullptr)
            ctx->ChildHolds[kind]++;
        WdfSpinLockRelease(ctx->DeviceLock);
    }
    if (child == nullptr)
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "no child of kind %u", kind);
    return child;
}

// Has no range check of its own, so call it only with a kind for which WwanHoldChild returned a
// child.
VOID WwanReleaseChild(WDFDEVICE parent, ULONG kind) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(parent);
    WdfSpinLockAcquire(ctx->DeviceLock);
    ctx->ChildHolds[kind]--;
    WdfSpinLockRelease(ctx->DeviceLock);
}

// Sends one user-mode write to the modem port of the child's kind, opening the port on first use.
// The caller's thread waits for ProcessPortReq, and the request is completed here on every path.
VOID WwanChildEvtIoWrite(WDFQUEUE queue, WDFREQUEST request, size_t length) {
    WDFDEVICE child = WdfIoQueueGetDevice(queue);
    WWAN_CHILD_DEVICE_EXTENSION* ext = WwanGetChildExtension(child);
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(WdfPdoGetParent(child));
    const WWAN_KIND_INFO* k = WwanKindInfo(ext->kind);
    if (ext->kind == WWAN_CHILD_KIND_NMEA) {
        // Writes to the NMEA child are accepted and discarded without reaching a port.
        WdfRequestComplete(request, STATUS_SUCCESS);
        return;
    }
    if (k == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u unknown", ext->kind);
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
        return;
    }
    MBB_PORT_FLAG* flag = WwanPortFlag(ctx, ext->kind);
    // k->slot is read only after the null test above, so an unknown kind never reaches the
    // bindings.
    WWAN_PORT_BINDING* binding = &ctx->PortBindings[k->slot];
    NTSTATUS status = STATUS_SUCCESS;
    size_t written = 0;
    PVOID buffer = nullptr;
    size_t size = 0;
    // The port binding carries one write at a time.
    WdfWaitLockAcquire(ext->write_lock, nullptr);
    status = WdfRequestRetrieveInputBuffer(request, length, &buffer, &size);
    if (!NT_SUCCESS(status)) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: no input buffer: 0x%08x", ext->kind, status);
    } else {
        // A stopped library's ports are closed and not opened again until it is started.
        if (!flag->opened && ReadBooleanAcquire(&ctx->LibraryInitialized)) {
            binding->device = IpcGetPortFnContextSio(k->type);
            flag->opened = WwanOpenIpcPort(binding->device);
        }
        if (!flag->opened) {
            TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: port cannot be opened", ext->kind);
            status = STATUS_DEVICE_NOT_CONNECTED;
        } else {
            binding->data = buffer;
            binding->length = static_cast<ULONG>(size);
            // A set request marks the binding as carrying a write. PortResponeRecvCb delivers
            // nothing from such a binding.
            binding->request = request;
            int rc = ProcessPortReq(binding, k->type);
            // Both pointers belong to the request, which is completed below, so they are cleared
            // while the write lock is still held and the next writer cannot find them stale.
            binding->request = nullptr;
            binding->data = nullptr;
            if (rc != 0) {
                TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: write failed: %d", ext->kind, rc);
                status = PortStatus(rc);
            } else {
                written = length;
            }
        }
    }
    WdfWaitLockRelease(ext->write_lock);
    WdfRequestCompleteWithInformation(request, status, written);
}

// Only the GNSS child has data to read here. Other kinds complete at once with 0 bytes.
VOID WwanChildEvtIoRead(WDFQUEUE queue, WDFREQUEST request, size_t length) {
    WDFDEVICE child = WdfIoQueueGetDevice(queue);
    WWAN_CHILD_DEVICE_EXTENSION* ext = WwanGetChildExtension(child);
    if (ext->kind != WWAN_CHILD_KIND_GNSS) {
        TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_COMBUS, "kind %u: read of %zu", ext->kind, length);
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
        return;
    }
    // Under the ring lock the reader and the modem's data see the same ring: a read parks only while the
    // ring is empty, and data arriving serves parked reads first.
    WdfSpinLockAcquire(ext->ring_lock);
    ULONG64 used = WwanRingUsed(ext->read_index, ext->write_index, WWAN_RING_SIZE);
    if (used == 0) {
        NTSTATUS status = WdfRequestForwardToIoQueue(request, ext->parked_reads);
        WdfSpinLockRelease(ext->ring_lock);
        // After a successful forward the queue owns the request, and it may not be touched again.
        // Only a failed one is still ours to complete.
        if (!NT_SUCCESS(status))
            WdfRequestComplete(request, status);
        return;
    }
    PVOID buffer = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, length, &buffer, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfSpinLockRelease(ext->ring_lock);
        WdfRequestComplete(request, status);
        return;
    }
    // A read returns what is there and does not wait to be filled: 512 bytes asked with 100 in the
    // ring gives 100.
    ULONG64 n = length < used ? length : used;
    WwanReadFromCircularBuf(static_cast<UCHAR*>(buffer), ext->ring, &ext->read_index, n, WWAN_RING_SIZE);
    WdfSpinLockRelease(ext->ring_lock);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, n);
}

// Sorts modem data by kind: GNSS goes to the ring and the parked reads, the others go to the upper
// driver by IOCTL. The result tells whether the callback was accepted; a failed delivery is not
// reported through it.
NTSTATUS PortResponeRecvCb(IPC_COMPLETION_ARG* arg, const BOOLEAN* enabled, ULONG kind) {
    if (arg == nullptr || arg->binding == nullptr)
        return STATUS_UNSUCCESSFUL;
    // A null switch means that the port has none, so the data passes.
    if (enabled != nullptr && !*enabled) {
        TraceFn(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "kind %u disabled: data dropped", kind);
        return STATUS_UNSUCCESSFUL;
    }
    WWAN_PORT_BINDING* b = arg->binding;
    // A binding with a request carries a write and not received data, so it is passed over and
    // still reported as a success.
    if (b->request == nullptr && b->device != nullptr && b->device->device != nullptr) {
        const auto* data = static_cast<const UCHAR*>(b->data);
        if (kind == WWAN_CHILD_KIND_GNSS)
            wwan_process_resp(b->device->device, data, b->length, kind);
        else
            wwan_send_resp(b->device->device, data, b->length, kind);
    }
    return STATUS_SUCCESS;
}

// The callbacks differ only in the kind and in whether a switch is consulted. The kind also
// indexes Children and ChildHolds in WwanHoldChild, so a wrong number would send the data to
// another child.
VOID WwanComRecvCb_AT(IPC_COMPLETION_ARG* arg) {
    Receive(arg, 1, true);
}
VOID WwanComRecvCb_GNSS(IPC_COMPLETION_ARG* arg) {
    Receive(arg, 2, true);
}
// With false no switch is looked up, so the data cannot be turned off through WwanEnabledFlag.
VOID WwanComRecvCb_TRACE(IPC_COMPLETION_ARG* arg) {
    Receive(arg, 3, false);
}
VOID WwanComRecvCb_SAP_TRACE(IPC_COMPLETION_ARG* arg) {
    Receive(arg, 4, false);
}
VOID WwanComRecvCb_ADB(IPC_COMPLETION_ARG* arg) {
    Receive(arg, 5, false);
}
VOID WwanComRecvCb_KALV_SAP(IPC_COMPLETION_ARG* arg) {
    Receive(arg, 6, false);
}
VOID WwanComRecvCb_CD(IPC_COMPLETION_ARG* arg) {
    Receive(arg, 7, false);
}
VOID WwanComRecvCb_NPT(IPC_COMPLETION_ARG* arg) {
    Receive(arg, 8, true);
}
VOID WwanComRecvCb_FLASH(IPC_COMPLETION_ARG* arg) {
    Receive(arg, 9, false);
}
// The numbers jump from 9 to 11, so a kind cannot be worked out from a callback's place in this
// list.
VOID WwanComRecvCb_TEVO_GNSS(IPC_COMPLETION_ARG* arg) {
    Receive(arg, 11, true);
}
VOID WwanComRecvCb_KALV_MD(IPC_COMPLETION_ARG* arg) {
    Receive(arg, 12, false);
}

// Fills parked reads first and puts the rest in the ring. Reads park only while the ring is empty,
// so the bytes stay in order. With 300 bytes and three parked reads of 128, the reads get 128, 128
// and 44, and the ring gets nothing.
NTSTATUS wwan_process_resp(WDFDEVICE parent, const UCHAR* data, ULONG64 length, ULONG kind) {
    if (data == nullptr || length == 0)
        return STATUS_UNSUCCESSFUL;
    WDFDEVICE child = WwanHoldChild(parent, kind);
    if (child == nullptr)
        return STATUS_UNSUCCESSFUL;
    WWAN_CHILD_DEVICE_EXTENSION* ext = WwanGetChildExtension(child);
    ULONG64 taken = 0;
    WdfSpinLockAcquire(ext->ring_lock);
    while (taken < length) {
        WDFREQUEST read = nullptr;
        // A failure here normally means that no read is parked, and the remaining data goes to the
        // ring.
        if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(ext->parked_reads, &read)))
            break;
        PVOID buffer = nullptr;
        size_t size = 0;
        NTSTATUS status = WdfRequestRetrieveOutputBuffer(read, 1, &buffer, &size);
        if (!NT_SUCCESS(status)) {
            // A read without a usable buffer is completed with its error. No data was taken for
            // it, so the next read starts at the same byte.
            WdfRequestComplete(read, status);
            continue;
        }
        ULONG64 n = size < length - taken ? size : length - taken;
        RtlCopyMemory(buffer, data + taken, n);
        taken += n;
        WdfRequestCompleteWithInformation(read, STATUS_SUCCESS, n);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (taken < length) {
        ULONG64 rest = length - taken;
        ULONG64 free = WWAN_RING_SIZE - WwanRingUsed(ext->read_index, ext->write_index, WWAN_RING_SIZE);
        // The comparison is strict because filling the last byte would make the indexes equal,
        // which reads as empty. A ring of 100 therefore holds 99. The rest is stored whole or not
        // at all, so an overflow can be returned after parked reads already got their part.
        if (rest < free) {
            WwanWriteToCircularBuf(ext->ring, data + taken, &ext->write_index, rest, WWAN_RING_SIZE);
        } else {
            TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "ring full: %llu of %llu bytes dropped",
                    static_cast<unsigned long long>(rest), static_cast<unsigned long long>(length));
            status = STATUS_BUFFER_OVERFLOW;
        }
    }
    WdfSpinLockRelease(ext->ring_lock);
    WwanReleaseChild(parent, kind);
    return status;
}

namespace {

// One delivery to the upper driver on a held child, under its target lock.
NTSTATUS SendToUpperLocked(WDFDEVICE child, const UCHAR* data, ULONG64 length, ULONG kind) {
    WWAN_CHILD_DEVICE_EXTENSION* ext = WwanGetChildExtension(child);
    if (ext->removing) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: upper driver being removed", kind);
        return STATUS_UNSUCCESSFUL;
    }
    // The target is opened by the first delivery that needs it and kept for later ones. While no
    // upper driver can be opened, each delivery tries again and its data is lost.
    if (ext->remote_target == nullptr) {
        NTSTATUS status = wwan_create_remote_io_target(child);
        if (!NT_SUCCESS(status)) {
            TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: no upper driver: 0x%08x", kind, status);
            return status;
        }
    }
    WDFIOTARGET target = ext->remote_target;
    if (WdfIoTargetGetState(target) != WdfIoTargetStarted) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: upper driver not started", kind);
        return STATUS_UNSUCCESSFUL;
    }
    WDFREQUEST request = nullptr;
    NTSTATUS status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &request);
    if (!NT_SUCCESS(status))
        return status;
    WDF_OBJECT_ATTRIBUTES attrs;
    WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
    // The data copy is a child of the request, so deleting the request frees both on every path
    // below.
    attrs.ParentObject = request;
    WDFMEMORY memory = nullptr;
    status =
        WdfMemoryCreate(&attrs, NonPagedPoolNx, WWAN_RESP_TAG, static_cast<size_t>(length), &memory, nullptr);
    if (NT_SUCCESS(status))
        status = WdfMemoryCopyFromBuffer(memory, 0, const_cast<UCHAR*>(data), static_cast<size_t>(length));
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(request);
        return STATUS_UNSUCCESSFUL;
    }
    // The data travels as the IOCTL's input, and no output buffer is offered, so the upper driver
    // can answer with a status only.
    status = WdfIoTargetFormatRequestForIoctl(target, request, IOCTL_WWAN_PORT_DATA, memory, nullptr, nullptr,
                                              nullptr);
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(request);
        return status;
    }
    WDF_REQUEST_SEND_OPTIONS options;
    // A synchronous send returns only when the request has completed or, after the time-out, been
    // cancelled. That is why the request and its copy can be deleted right after.
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, kDeliveryTimeout);
    if (!WdfRequestSend(request, target, &options))
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: not sent", kind);
    // The status is also valid when the send itself failed, and then holds the reason.
    status = WdfRequestGetStatus(request);
    WdfObjectDelete(request);
    return status;
}

// A query-remove that finds the delivery in flight waits for it (bounded by its time-out), and a removal
// never deletes the target under it.
NTSTATUS SendToUpper(WDFDEVICE child, const UCHAR* data, ULONG64 length, ULONG kind) {
    WWAN_CHILD_DEVICE_EXTENSION* ext = WwanGetChildExtension(child);
    WdfWaitLockAcquire(ext->target_lock, nullptr);
    const NTSTATUS status = SendToUpperLocked(child, data, length, kind);
    WdfWaitLockRelease(ext->target_lock);
    return status;
}

} // namespace

// The hold spans the whole delivery, including the wait for the upper driver, so ChildHolds stays
// raised for that time. It is released whatever the delivery returned.
NTSTATUS wwan_send_resp(WDFDEVICE parent, const UCHAR* data, ULONG64 length, ULONG kind) {
    if (data == nullptr || length == 0) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: no data", kind);
        return STATUS_UNSUCCESSFUL;
    }
    WDFDEVICE child = WwanHoldChild(parent, kind);
    if (child == nullptr)
        return STATUS_UNSUCCESSFUL;
    const NTSTATUS status = SendToUpper(child, data, length, kind);
    WwanReleaseChild(parent, kind);
    return status;
}

// Finds the interface that the upper driver registered on this child and opens it by name. On
// success remote_target is set; on a failed create or open it is null again, so a later call can
// start afresh. The call replaces remote_target without looking at the old value, so it must be
// null on entry.
NTSTATUS wwan_create_remote_io_target(WDFDEVICE child) {
    WWAN_CHILD_DEVICE_EXTENSION* ext = WwanGetChildExtension(child);
    PDEVICE_OBJECT pdo = WdfDeviceWdmGetPhysicalDevice(child);
    if (pdo == nullptr)
        return STATUS_UNSUCCESSFUL;
    PZZWSTR links = nullptr;
    // Flags of 0 ask for enabled interfaces only. Finding none is still a success, with a list
    // that holds just its terminator, which is why the first character is tested and the list is
    // freed even then.
    NTSTATUS status = IoGetDeviceInterfaces(&GUID_WWAN_UPPER_INTERFACE, pdo, 0, &links);
    if (!NT_SUCCESS(status))
        return status;
    if (links == nullptr || links[0] == 0) {
        if (links != nullptr)
            ExFreePool(links);
        return STATUS_UNSUCCESSFUL;
    }
    WDF_OBJECT_ATTRIBUTES attrs;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attrs, WWANCHILDEXT_TARGET_DEVICE_INFO);
    status = WdfIoTargetCreate(child, &attrs, &ext->remote_target);
    if (!NT_SUCCESS(status)) {
        ext->remote_target = nullptr;
        ExFreePool(links);
        return status;
    }
    // The remove callbacks find the child through this pointer, so it is set before the open that
    // can make them run.
    WwanGetTargetInfo(ext->remote_target)->child = ext;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, links); // the first link of the list
    WDF_IO_TARGET_OPEN_PARAMS params;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, STANDARD_RIGHTS_ALL);
    params.CreateOptions = FILE_NON_DIRECTORY_FILE;
    // With these callbacks set, the driver does the closing, reopening and deleting itself. The
    // three have to be kept together, because each continues where another left the target.
    params.EvtIoTargetQueryRemove = WwanChildExtIoTargetQueryRemove;
    params.EvtIoTargetRemoveCanceled = WwanChildExtIoTargetRemoveCanceled;
    params.EvtIoTargetRemoveComplete = WwanChildExtIoTargetRemoveComplete;
    status = WdfIoTargetOpen(ext->remote_target, &params);
    // The name points into the list, so the list must outlive the open.
    ExFreePool(links);
    if (NT_SUCCESS(status)) {
        ext->removing = FALSE;
        return STATUS_SUCCESS;
    }
    TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: open failed: 0x%08x", ext->kind, status);
    WdfObjectDelete(ext->remote_target);
    ext->remote_target = nullptr;
    return status;
}

// Stops deliveries and closes the handle so that the upper device can be removed. Taking the lock
// first waits for a delivery in flight, and later ones find removing set once they get the lock.
NTSTATUS WwanChildExtIoTargetQueryRemove(WDFIOTARGET target) {
    WWAN_CHILD_DEVICE_EXTENSION* ext = WwanGetTargetInfo(target)->child;
    WdfWaitLockAcquire(ext->target_lock, nullptr);
    ext->removing = TRUE;
    LARGE_INTEGER pause;
    pause.QuadPart = kQueryRemovePause;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    // Purging cancels what is still pending and refuses new requests before the handle is closed.
    WdfIoTargetPurge(target, WdfIoTargetPurgeIo);
    // Only the child's pointer is dropped. The target object lives on, because the cancel or
    // complete callback still needs it and gets it as its argument.
    ext->remote_target = nullptr;
    WdfIoTargetCloseForQueryRemove(target);
    WdfWaitLockRelease(ext->target_lock);
    return STATUS_SUCCESS;
}

// The removal was called off, so the same target is opened again. The REOPEN form uses the
// parameters of the first open, so neither the name nor the callbacks have to be given again.
VOID WwanChildExtIoTargetRemoveCanceled(WDFIOTARGET target) {
    WWAN_CHILD_DEVICE_EXTENSION* ext = WwanGetTargetInfo(target)->child;
    WdfWaitLockAcquire(ext->target_lock, nullptr);
    WDF_IO_TARGET_OPEN_PARAMS params;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_REOPEN(&params);
    NTSTATUS status = WdfIoTargetOpen(target, &params);
    if (NT_SUCCESS(status)) {
        // The pointer and the flag change together under the lock, so a delivery sees the reopened
        // target only when it may use it.
        ext->remote_target = target;
        ext->removing = FALSE;
    } else {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: reopen failed: 0x%08x", ext->kind, status);
        WdfObjectDelete(target);
        ext->remote_target = nullptr;
    }
    WdfWaitLockRelease(ext->target_lock);
}

VOID WwanChildExtIoTargetRemoveComplete(WDFIOTARGET target) {
    // The child is read before the target is deleted, because the context that holds the pointer
    // goes with it. The lock belongs to the child, so it can still be released afterwards.
    WWAN_CHILD_DEVICE_EXTENSION* ext = WwanGetTargetInfo(target)->child;
    WdfWaitLockAcquire(ext->target_lock, nullptr);
    WdfObjectDelete(target);
    ext->remote_target = nullptr;
    WdfWaitLockRelease(ext->target_lock);
}
