// The IPC device registry and the SIO port bridge: every exposed modem port gets an IPC device on the SIO
// list, opened, read, written and closed by the MBB side through its operations table.
#include "ipc_sio.h"

#include <string.h>

#include "ipc_context.h"
#include "ipc_net.h"
#include "ipc_trace.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_port.h"

// Gives each exposed modem port an IPC device and moves its data between the port and the MBB
// side. sio_add builds the device, ties it to the port file in both directions and lists it;
// opening, writing and closing then go through sio_device_ops. Received data enters at
// IpcSioInPoll, which reads the port under the file's lock and hands the bytes to the device's
// receive hook or, for MBIM and ZIPC, queues them as nodes that are completed at passive level.
// The device's state decides whether writes are taken, and work_pending counts queued work that
// must end before the device is removed.
#define SIO_TRACE(level, fmt, ...) TraceFn(level, TRACE_FLAG_SIO, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr u32 kBromMinor = 101;
constexpr u32 kDumpMinor = 100;
constexpr ULONG kWriteStallTotalMs = 1000; // a port that takes nothing for this long fails the write
// The pause between two tries, so a stalled write makes about 200 tries at most before the total
// runs out.
constexpr ULONG kWriteStallMs = 5;
constexpr ULONG kBromCloseWatchdogMs = 3'000;
// The Linux poll bits POLLIN and POLLRDNORM; either one is enough.
constexpr u32 kPollReadable = 0x01 | 0x40;
constexpr int kWriteFailed = -5; // EIO

struct PortType {
    const char* name;
    s32 type;
};

// The names must equal those in the port configuration exactly; apart from the two boot minors, a
// port missing here gets no IPC device.
constexpr PortType kPortTypes[] = {
    {"brom_download", IPC_FUNCTION_BROM},     {"ttyCMBIM0", IPC_FUNCTION_MBIM},
    {"ttyCMdLog", IPC_FUNCTION_MDLOG},        {"ttyC0", IPC_FUNCTION_AT},
    {"ccci_sap_gnss", IPC_FUNCTION_GNSS},     {"ccci_sap_tevo_gnss", IPC_FUNCTION_GNSS2},
    {"ccci_sap_log", IPC_FUNCTION_SAP_LOG},   {"ccci_sap_adb", IPC_FUNCTION_ADB},
    {"ccci_sap_kalv", IPC_FUNCTION_SAP_KALV}, {"ttyDUMP", IPC_FUNCTION_DUMP},
    {"ttyCZIPC0", IPC_FUNCTION_NPT},          {"ttyCMdKalv", IPC_FUNCTION_MD_KALV},
};

// Memory has to be freed with the tag it was allocated with, so this must give the same sum as the
// allocation in sio_add: the base tag plus the type.
ULONG device_tag(const IPC_ENTRY_DEVICE* device) {
    const ULONG base = device->kind == IPC_DEVICE_KIND_NET || device->type == IPC_FUNCTION_NET
                           ? IPC_NET_DEVICE_TAG
                           : IPC_SIO_DEVICE_TAG;
    return base + static_cast<ULONG>(device->type);
}

// The target is a port file for SIO devices alone; a net device keeps its link table there, so the
// kind is tested before the cast. Null in gives null out.
ccci_port_file* file_of(const IPC_ENTRY_DEVICE* device) {
    return device && device->kind == IPC_DEVICE_KIND_SIO ? static_cast<ccci_port_file*>(device->target)
                                                         : nullptr;
}

// The MBB side links and unlinks the peers on its own threads (modem-state events, D0 exit, release
// hardware) while an open or close asks whether there is one.
bool has_peer(const IPC_ENTRY_DEVICE* device) {
    return ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&device->peer)) != nullptr ||
           ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&device->peer2)) != nullptr;
}

// Null when there is no context; the callers then go on without locking.
WDFSPINLOCK list_lock() {
    IPC_CONTEXT* ctx = IpcGetIpcContext();
    return ctx ? ctx->DeviceListLock : nullptr;
}

} // namespace

// The low 16 bits are the minor number: 0x10065 has minor 101 and is the BROM port. The two boot
// minors are decided first, without the port configuration; the others are found by minor and then
// by name.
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
    // State and kind are set before the device is linked, so a walker that holds the list lock
    // does not meet a half-filled entry.
    InterlockedExchange(&device->state, IPC_DEVICE_LISTED);
    device->kind = kind;
    WDFSPINLOCK lock = list_lock();
    if (lock)
        WdfSpinLockAcquire(lock);
    // Inserted at the head, so a lookup by type finds the newest device first.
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
        // Linked to itself afterwards, so a second unlink takes it out of a list of its own and
        // has no effect on others.
        InitializeListHead(link);
    }
    if (lock)
        WdfSpinLockRelease(lock);
}

// Clears the kind, which file_of and device_tag look at, so whatever they are needed for must be
// done before.
void IpcRemoveEntryDevice(IPC_ENTRY_DEVICE* device) {
    IpcUnlinkEntryDevice(list_lock(), &device->link);
    InterlockedExchange(&device->state, IPC_DEVICE_LISTED);
    device->kind = 0;
}

// The lock covers the walk and not the use of the result: the caller has to know that the device
// is not released meanwhile. The null test on the entry covers a list head that was zeroed but not
// initialised.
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

namespace {

// Requests still held for a port that goes away are completed as cancelled, not left to its queue's deletion.
void cancel_held_requests(WDFQUEUE queue) {
    if (!queue)
        return;
    for (;;) {
        WDFREQUEST request = nullptr;
        const NTSTATUS status = WdfIoQueueRetrieveNextRequest(queue, &request);
        if (status == STATUS_NO_MORE_ENTRIES)
            return;
        if (!NT_SUCCESS(status)) {
            SIO_TRACE(TRACE_LEVEL_ERROR, "queue %p: retrieve failed 0x%08x", queue,
                      static_cast<unsigned>(status));
            return;
        }
        WdfRequestComplete(request, STATUS_CANCELLED);
    }
}

} // namespace

// Returns 0 when closing an open device failed, and 1 otherwise, also for null. The order is
// fixed: wait for queued work, cancel held requests, close the port, then remove. The result is
// kept aside because the device is not touched after IpcFunctionRemove.
int IpcDeactivateDevice(IPC_ENTRY_DEVICE* device) {
    if (!device)
        return 1;
    // A read or completion queued for the device must not run after it is gone.
    if (ccci_port_file* file = file_of(device))
        while (ReadAcquire(&file->work_pending) != 0)
            msleep(1);
    int result = 1;
    if (device->kind == IPC_DEVICE_KIND_SIO && ReadAcquire(&device->state) == IPC_DEVICE_OPEN) {
        if (ccci_port_file* file = file_of(device)) {
            cancel_held_requests(file->queues[0]);
            cancel_held_requests(file->queues[2]);
        }
        // SioCloseDevice and not sio_close, which would refuse a device whose peer is already
        // unlinked.
        result = SioCloseDevice(device) ? 1 : 0;
    }
    IpcFunctionRemove(device);
    return result;
}

void IpcDeactivateAllDevices(LIST_ENTRY* head) {
    if (!head || !head->Flink)
        return;
    for (LIST_ENTRY* e = head->Flink; e != head;) {
        // Taken first, because deactivation may unlink or free the current entry. The walk does
        // not hold the list lock, since IpcDeactivateDevice can sleep.
        LIST_ENTRY* next = e->Flink;
        IpcDeactivateDevice(CONTAINING_RECORD(e, IPC_ENTRY_DEVICE, link));
        e = next;
    }
}

int IpcReleaseDevice(IPC_ENTRY_DEVICE* device) {
    if (!device)
        return 0;
    // The port file outlives its device: it must not keep the pointer.
    if (ccci_port_file* file = file_of(device); file && file->ipc_device == device)
        file->ipc_device = nullptr;
    // A net device owns the table in its target, while an SIO device's target is the port file,
    // which is not freed here.
    if (device->kind == IPC_DEVICE_KIND_NET || device->type == IPC_FUNCTION_NET) {
        IpcNetReleaseTable(static_cast<IPC_NET_LINK_TABLE*>(device->target));
        device->target = nullptr;
    }
    // Worked out before the device is unlinked, because unlinking clears the kind that the tag
    // depends on.
    const ULONG tag = device_tag(device);
    IpcRemoveEntryDevice(device);
    if (device->buffer)
        kfree(device->buffer, tag);
    kfree(device, tag);
    return 0;
}

namespace {

// The empty slots include hooks that this code tests for null before it calls them, such as
// receive and write_complete.
const IPC_ENTRY_DEVICE_OPS sio_device_ops = {sio_open, sio_close,      nullptr, nullptr, nullptr,
                                             nullptr,  sio_post_write, nullptr, nullptr};

// Each handle is cleared once deleted, so this works on a file that was only partly set up and can
// be called twice. IpcSioInPoll gives up when it finds no lock.
void delete_file_objects(ccci_port_file* file) {
    for (WDFQUEUE& queue : file->queues) {
        if (queue)
            WdfObjectDelete(queue);
        queue = nullptr;
    }
    if (file->lock)
        WdfObjectDelete(file->lock);
    file->lock = nullptr;
}

// Without a context this gives the initial state, which state_needed does not return, so sio_open
// refuses.
LONG modem_state() {
    IPC_CONTEXT* ctx = IpcGetIpcContext();
    return ctx ? ReadAcquire(&ctx->ModemState) : IPC_MODEM_STATE_INITIAL;
}

// The BROM port can be opened while the boot ROM is ready, the dump port while a core dump is
// ready, and the others once the modem is up.
LONG state_needed(s32 type) {
    if (type == IPC_FUNCTION_BROM)
        return IPC_MODEM_STATE_ROM_READY;
    if (type == IPC_FUNCTION_DUMP)
        return IPC_MODEM_STATE_CD_READY;
    return IPC_MODEM_STATE_READY;
}

// Reads what a boot port received before it was opened.
VOID poll_after_open(PVOID payload) {
    auto* file = static_cast<ccci_port_file*>(payload);
    IpcSioInPoll(file);
    // Comes last: IpcDeactivateDevice goes on to remove the device as soon as the count reaches 0.
    InterlockedDecrement(&file->work_pending);
}

VOID read_complete_work(PVOID payload) {
    auto* device = static_cast<IPC_ENTRY_DEVICE*>(payload);
    // Fetched before the completion runs, so the count can be lowered afterwards without going
    // through the device again.
    ccci_port_file* file = file_of(device);
    MbimCpZipcReadCompleteAtPassive(device);
    InterlockedDecrement(&file->work_pending);
}

// Queues work that uses the file's device; removal waits for it.
NTSTATUS queue_file_work(ccci_port_file* file, PFN_QUEUE_CALLBACK function, PVOID payload) {
    // Counted before the work is queued, since it may run and count down before QueueCallback
    // returns. A failed queueing takes the count back.
    InterlockedIncrement(&file->work_pending);
    const NTSTATUS status =
        QueueCallback(IpcGetWdfDevice(nullptr), function, payload, sizeof(payload), TRUE, 0);
    if (!NT_SUCCESS(status))
        InterlockedDecrement(&file->work_pending);
    return status;
}

// MBIM and ZIPC: the message becomes a response node on the modem receive list, completed at passive level.
// Called with the file's lock held, which it releases; true when the read took bytes.
bool read_to_node(IPC_ENTRY_DEVICE* device, ccci_port_file* file, NTSTATUS* result) {
    IPC_CONTEXT* ctx = IpcGetIpcContext();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    WDFMEMORY memory = nullptr;
    PVOID buffer = nullptr;
    NTSTATUS status =
        WdfMemoryCreate(&attributes, NonPagedPoolNx, MBIM_RESPONSE_TAG, IPC_MBIM_READ_SIZE, &memory, &buffer);
    if (!NT_SUCCESS(status)) {
        WdfSpinLockRelease(file->lock);
        SIO_TRACE(TRACE_LEVEL_ERROR, "type %d: no read buffer (0x%08x)", device->type,
                  static_cast<unsigned>(status));
        *result = status;
        return false;
    }
    s64 pos = 0;
    const LONG_PTR got =
        file->fops->read(&file->f_file, static_cast<char*>(buffer), IPC_MBIM_READ_SIZE, &pos);
    WdfSpinLockRelease(file->lock);
    // The MBB side copies the node's length out of the buffer: a failed or empty read makes no node.
    if (got <= 0 || got > static_cast<LONG_PTR>(IPC_MBIM_READ_SIZE)) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "type %d: read gave %lld, no node", device->type,
                  static_cast<long long>(got));
        WdfObjectDelete(memory);
        *result = STATUS_UNSUCCESSFUL;
        return false;
    }
    if (device->type == IPC_FUNCTION_ZIPC && got >= 16) {
        // The three values are little-endian 16-bit fields at bytes 10, 12 and 14, which is why at
        // least 16 bytes must have come in.
        const u8* h = static_cast<const u8*>(buffer);
        SIO_TRACE(TRACE_LEVEL_INFORMATION, "ZIPC %u %u %u", h[10] | (h[11] << 8), h[12] | (h[13] << 8),
                  h[14] | (h[15] << 8));
    }
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The node is a child of the data memory, so deleting node->memory frees both the bytes and
    // the node.
    attributes.ParentObject = memory;
    WDFMEMORY node_memory = nullptr;
    PVOID node_buffer = nullptr;
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, MBIM_RESPONSE_TAG, sizeof(MBIM_RESPONSE_NODE),
                             &node_memory, &node_buffer);
    if (!NT_SUCCESS(status)) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "type %d: no response node (0x%08x)", device->type,
                  static_cast<unsigned>(status));
        WdfObjectDelete(memory);
        *result = status;
        // The bytes are lost but were taken from the port, so true makes IpcSioInPoll go on with
        // what is left.
        return true;
    }
    auto* node = static_cast<MBIM_RESPONSE_NODE*>(node_buffer);
    node->buffer = buffer;
    node->length = static_cast<ULONG>(got);
    node->memory = memory;
    // The MBIM and ZIPC ports' receive work runs on each queue's own work item: the store is one of theirs.
    WritePointerRelease(&ctx->LastReadDevice, device);
    // Appended at the tail, which keeps the order of arrival, and before the work is queued, so
    // the completion finds it there.
    ExInterlockedInsertTailList(&ctx->ModemReceiveList, &node->link, &ctx->ModemReceiveLock);
    status = queue_file_work(file, read_complete_work, device);
    if (!NT_SUCCESS(status))
        SIO_TRACE(TRACE_LEVEL_ERROR, "type %d: read completion not queued (0x%08x)", device->type,
                  static_cast<unsigned>(status));
    *result = STATUS_SUCCESS;
    return true;
}

// The COM children's ports: the bytes go to the bound child's receive hook, which copies them. Called with
// the file's lock held, which it releases; true when the read took bytes.
bool read_to_child(IPC_ENTRY_DEVICE* device, ccci_port_file* file, NTSTATUS* result) {
    void* buffer = kmalloc(IPC_SIO_READ_SIZE, 0, IPC_SIO_READ_TAG);
    if (!buffer) {
        WdfSpinLockRelease(file->lock);
        SIO_TRACE(TRACE_LEVEL_ERROR, "type %d: no read buffer", device->type);
        *result = STATUS_INSUFFICIENT_RESOURCES;
        return false;
    }
    s64 pos = 0;
    LONG_PTR got = file->fops->read(&file->f_file, static_cast<char*>(buffer), IPC_SIO_READ_SIZE, &pos);
    WdfSpinLockRelease(file->lock);
    // A failed or impossible length becomes 0; the hook is still called, with an empty message.
    if (got < 0 || got > static_cast<LONG_PTR>(IPC_SIO_READ_SIZE))
        got = 0;
    // The binding is on the stack and the buffer is freed right after the hook returns, so the
    // hook must not keep either of them.
    WWAN_PORT_BINDING binding = {device, nullptr,           STATUS_UNSUCCESSFUL,
                                 buffer, IPC_SIO_READ_SIZE, static_cast<ULONG>(got)};
    IPC_COMPLETION_ARG arg = {&binding, 0};
    if (device->ops.receive)
        device->ops.receive(&arg);
    else
        SIO_TRACE(TRACE_LEVEL_INFORMATION, "type %d not bound: %lld bytes dropped", device->type,
                  static_cast<long long>(got));
    kfree(buffer, IPC_SIO_READ_TAG);
    *result = STATUS_UNSUCCESSFUL;
    return got > 0;
}

// Takes the file's lock when the port has data to read; else leaves it free.
bool lock_if_readable(ccci_port_file* file) {
    WdfSpinLockAcquire(file->lock);
    // A port without a poll function counts as having nothing to read.
    const u32 mask = file->fops->poll ? file->fops->poll(&file->f_file, &file->poll_entry) : 0;
    if (mask & kPollReadable)
        return true;
    WdfSpinLockRelease(file->lock);
    return false;
}

} // namespace

// Returns 0 for a port that is not exposed as well; the file then has no IPC device. On failure
// nothing that was created here is left behind.
int sio_add(ccci_port_file* file, u32 devt, u32 value) {
    if (!file) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "no file for 0x%x", devt);
        return -EINVAL;
    }
    const s32 type = IpcGetSioFunctionType(devt);
    if (type == IPC_FUNCTION_NONE)
        return 0;
    IPC_CONTEXT* ctx = IpcGetIpcContext();
    if (!ctx) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "0x%x: no IPC context", devt);
        return -EINVAL;
    }
    auto* device = static_cast<IPC_ENTRY_DEVICE*>(
        kzalloc(sizeof(IPC_ENTRY_DEVICE), 0, IPC_SIO_DEVICE_TAG + static_cast<ULONG>(type)));
    if (!device) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "0x%x: no IPC device", devt);
        return -ENOMEM;
    }
    device->device = IpcGetWdfDevice(nullptr);
    device->ops = sio_device_ops;
    device->type = type;
    device->target = file;
    file->ipc_device = device;
    file->devt = devt;
    file->value = value;
    file->f_inode.i_rdev = devt;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The WDF device is the parent, so the lock goes with it at the latest; delete_file_objects
    // normally deletes it earlier.
    attributes.ParentObject = device->device;
    NTSTATUS status = WdfSpinLockCreate(&attributes, &file->lock);
    for (u32 i = 0; NT_SUCCESS(status) && i < 3; i++) {
        WDF_IO_QUEUE_CONFIG config;
        // With manual dispatch a request stays in the queue until code retrieves it, as
        // cancel_held_requests does.
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
        // Not power managed, so requests can be held and retrieved while the device is out of D0.
        config.PowerManaged = WdfFalse;
        status = WdfIoQueueCreate(device->device, &config, WDF_NO_OBJECT_ATTRIBUTES, &file->queues[i]);
        if (!NT_SUCCESS(status))
            file->queues[i] = nullptr;
    }
    if (!NT_SUCCESS(status)) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "0x%x: queues not created (0x%08x)", devt,
                  static_cast<unsigned>(status));
        // Worked out before the clean-up clears the lock: -ENOMEM when the lock itself failed, -1
        // when it was a queue.
        const int r = file->lock ? -1 : -ENOMEM;
        delete_file_objects(file);
        file->ipc_device = nullptr;
        kfree(device, IPC_SIO_DEVICE_TAG + static_cast<ULONG>(type));
        return r;
    }
    // The port is read with a spin lock held, where a call that waits for data is not allowed.
    file->f_file.f_flags |= O_NONBLOCK;
    file->poll_entry.callback = IpcSioInPoll;
    file->poll_entry.data = file;
    device->peer = nullptr;
    device->peer2 = nullptr;
    // Listed last, so a lookup by type finds a device whose lock, queues and poll entry are ready.
    IpcInsertEntryDevice(device, &ctx->SioDeviceList, IPC_DEVICE_KIND_SIO);
    SIO_TRACE(TRACE_LEVEL_INFORMATION, "0x%x: type %d", devt, type);
    return 0;
}

// The device goes first, because queued reads still use the file's lock and IpcDeactivateDevice
// waits for them; the queues and the lock follow.
void sio_delete(ccci_port_file* file) {
    if (!file)
        return;
    if (file->ipc_device)
        IpcDeactivateDevice(file->ipc_device);
    file->ipc_device = nullptr;
    delete_file_objects(file);
}

// The checked way to open: an SIO device not yet open, the modem in the state this port needs, and
// a peer linked. SioOpenDevice then does the work.
BOOLEAN sio_open(IPC_ENTRY_DEVICE* device) {
    if (!device || device->kind != IPC_DEVICE_KIND_SIO || ReadAcquire(&device->state) == IPC_DEVICE_OPEN) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "device %p refused", device);
        return FALSE;
    }
    const LONG state = modem_state();
    if (state != state_needed(device->type)) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "type %d refused in modem state %d", device->type,
                  static_cast<int>(state));
        return FALSE;
    }
    if (!has_peer(device)) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "type %d has no peer", device->type);
        return FALSE;
    }
    return SioOpenDevice(device);
}

BOOLEAN SioOpenDevice(IPC_ENTRY_DEVICE* device) {
    ccci_port_file* file = file_of(device);
    if (!file || ReadAcquire(&device->state) == IPC_DEVICE_OPEN) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "device %p already open", device);
        return FALSE;
    }
    const int r = file->fops->open(&file->f_inode, &file->f_file);
    if (r < 0) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "type %d: open gave %d", device->type, r);
        return FALSE;
    }
    // Set once the port has accepted the open, and before the first read is queued; a refused open
    // leaves the state as it was.
    InterlockedExchange(&device->state, IPC_DEVICE_OPEN);
    if (device->type == IPC_FUNCTION_BROM || device->type == IPC_FUNCTION_DUMP) {
        const NTSTATUS status = queue_file_work(file, poll_after_open, file);
        if (!NT_SUCCESS(status)) {
            // Without the first read, bytes already waiting would never be read: the open is undone.
            SIO_TRACE(TRACE_LEVEL_ERROR, "type %d: first read not queued (0x%08x), open undone", device->type,
                      static_cast<unsigned>(status));
            // Set back before the port is released, so that sio_post_write already refuses while
            // it closes.
            InterlockedExchange(&device->state, IPC_DEVICE_BOUND);
            file->fops->release(&file->f_inode, &file->f_file);
            return FALSE;
        }
    }
    return TRUE;
}

BOOLEAN sio_close(IPC_ENTRY_DEVICE* device) {
    if (!device || device->kind != IPC_DEVICE_KIND_SIO || ReadAcquire(&device->state) != IPC_DEVICE_OPEN) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "device %p not open", device);
        return FALSE;
    }
    if (!has_peer(device)) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "type %d has no peer", device->type);
        return FALSE;
    }
    return SioCloseDevice(device);
}

// Does not ask for a peer, so IpcDeactivateDevice can use it during removal.
BOOLEAN SioCloseDevice(IPC_ENTRY_DEVICE* device) {
    ccci_port_file* file = file_of(device);
    if (!file || ReadAcquire(&device->state) != IPC_DEVICE_OPEN) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "device %p not open", device);
        return FALSE;
    }
    // Changed before the release so that new writes are refused, and left at bound even if the
    // release fails.
    InterlockedExchange(&device->state, IPC_DEVICE_BOUND);
    // With the modem still in the ROM state after the download port closes, the next state is
    // expected within 3 seconds; the indications that follow stop the watchdog, except ROM_READY.
    if (device->type == IPC_FUNCTION_BROM && modem_state() == IPC_MODEM_STATE_ROM_READY)
        IpcModemWatchdogStart(IpcGetIpcContext(), kBromCloseWatchdogMs);
    const int r = file->fops->release(&file->f_inode, &file->f_file);
    if (r < 0) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "type %d: release gave %d", device->type, r);
        return FALSE;
    }
    return TRUE;
}

// Called by the port for received data and by the first read after an open. Returns the status of
// the last read, or failure when nothing was read.
NTSTATUS IpcSioInPoll(ccci_port_file* file) {
    IPC_ENTRY_DEVICE* device = file ? file->ipc_device : nullptr;
    if (!device || !file->lock || !file->fops)
        return STATUS_UNSUCCESSFUL;
    bool (*reader)(IPC_ENTRY_DEVICE*, ccci_port_file*, NTSTATUS*) = read_to_child;
    if (device->type == IPC_FUNCTION_ZIPC || device->type == IPC_FUNCTION_MBIM)
        reader = read_to_node;
    else if (device->type == IPC_FUNCTION_NONE || device->type == IPC_FUNCTION_NET ||
             device->type == IPC_FUNCTION_NMEA)
        reader = nullptr;
    // The port calls this once per packet it queues, and a read takes at most one buffer: the rest of a
    // longer packet (the MBIM reader's 32,768 bytes against CLDMA's 64,528) would take the next packet's
    // read, each such packet leave one more behind, and the full list refuse the modem from then on. So the
    // reads go on while they take bytes and the port has more; a full list of the longest packets takes
    // two reads a packet.
    constexpr u32 kMaxReads = 2 * CCCI_CHAR_RX_LIMIT;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // lock_if_readable leaves the lock held and the reader releases it, so each round locks anew.
    // An MBIM packet of 64,528 bytes takes two rounds, 32,768 and then 31,760 bytes.
    for (u32 reads = 0; reads < kMaxReads && lock_if_readable(file); reads++) {
        if (!reader) {
            // There is no reader here to release the lock, so this must do it.
            WdfSpinLockRelease(file->lock);
            SIO_TRACE(TRACE_LEVEL_ERROR, "type %d has no reader", device->type);
            break;
        }
        if (!reader(device, file, &status))
            break;
    }
    return status;
}

NTSTATUS MbimCpZipcReadCompleteAtPassive(IPC_ENTRY_DEVICE* device) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        SIO_TRACE(TRACE_LEVEL_ERROR, "read completion at IRQL %u", KeGetCurrentIrql());
    IPC_CONTEXT* ctx = IpcGetIpcContext();
    if (!ctx || !device)
        return STATUS_UNSUCCESSFUL;
    // MBIM and ZIPC completions share one receive list, and this lock lets one of them work on it
    // at a time. The wait has no time limit and can sleep.
    WdfWaitLockAcquire(ctx->ReadCompletionLock, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    if (device->type == IPC_FUNCTION_MBIM && device->ops.mbim_read_complete)
        status =
            device->ops.mbim_read_complete(&ctx->ModemReceiveList, &ctx->ModemReceiveLock, device->device);
    else if (device->type == IPC_FUNCTION_ZIPC && device->ops.zipc_read_complete)
        status =
            device->ops.zipc_read_complete(&ctx->ModemReceiveList, &ctx->ModemReceiveLock, device->device);
    WdfWaitLockRelease(ctx->ReadCompletionLock);
    return status;
}

// Looks the device up by type when the binding names none. Gives -EINVAL without a binding,
// -ENODEV without a device that can write, and -5 when the write fails.
int ProcessPortReq(WWAN_PORT_BINDING* binding, s32 type) {
    if (!binding)
        return -EINVAL;
    if (!binding->device)
        binding->device = IpcGetPortFnContextSio(type);
    if (!binding->device || !binding->device->ops.post_write) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "no device of type %d", type);
        return -ENODEV;
    }
    // The caller's request is completed only on success: a failure must reach it.
    return NT_SUCCESS(binding->device->ops.post_write(binding)) ? 0 : kWriteFailed;
}

// Sends the whole message, in pieces if need be, and returns when it is sent or the port has
// stalled too long. Data may be null only with a length of 0, which completes at once. It sleeps
// between tries, so the caller must be at an IRQL that allows waiting.
NTSTATUS sio_post_write(WWAN_PORT_BINDING* binding) {
    IPC_ENTRY_DEVICE* device = binding ? binding->device : nullptr;
    ccci_port_file* file = file_of(device);
    if (!file || ReadAcquire(&device->state) != IPC_DEVICE_OPEN || (!binding->data && binding->length)) {
        SIO_TRACE(TRACE_LEVEL_ERROR, "device %p not open", device);
        return STATUS_UNSUCCESSFUL;
    }
    const char* data = static_cast<const char*>(binding->data);
    ULONG written = 0;
    u32 stalls = 0;
    ULONGLONG stall_deadline = 0;
    while (written < binding->length) {
        s64 pos = 0;
        // The port may take part of what it is offered: of 5,000 bytes it may take 3,000, and the
        // next round offers the other 2,000.
        const LONG_PTR r = file->fops->write(&file->f_file, data + written, binding->length - written, &pos);
        if (r > 0) {
            const ULONG left = binding->length - written;
            // Limited to what was left, so written cannot pass the length and make the next
            // subtraction wrap.
            written += static_cast<ULONG>(r) < left ? static_cast<ULONG>(r) : left;
            // Progress starts the stall count afresh: the limit is one second without progress,
            // not one second for the whole write.
            stalls = 0;
            continue;
        }
        if (stalls == 0) {
            // The deadline is set at the first empty try of a stall, and later ones are measured
            // against it.
            stall_deadline = ms_deadline(kWriteStallTotalMs);
        } else if (ms_deadline_passed(stall_deadline)) {
            SIO_TRACE(TRACE_LEVEL_ERROR, "type %d: port took nothing %u times, write failed", device->type,
                      stalls + 1);
            // The binding's status and length are untouched and write_complete is not called; part
            // of the message may already be with the port.
            return STATUS_UNSUCCESSFUL;
        }
        stalls++;
        SIO_TRACE(TRACE_LEVEL_ERROR, "type %d: stall %u, %u ms (%lld)", device->type, stalls, kWriteStallMs,
                  static_cast<long long>(r));
        msleep(kWriteStallMs);
    }
    binding->length = written;
    binding->status = STATUS_SUCCESS;
    // Lives on the stack, so the hook has to finish with it before it returns.
    IPC_COMPLETION_ARG arg = {binding, 0};
    if (device->ops.write_complete)
        device->ops.write_complete(&arg);
    return STATUS_SUCCESS;
}
