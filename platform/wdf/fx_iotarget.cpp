// I/O targets: the device's local target (the device below it in its stack, started while the device is in
// D0) and remote targets opened by interface name, with the target-device notifications of query-remove.
#include <algorithm>
#include <cstring>

#include "kernel/kernel_model.h"
#include "wdf/fx_io.h"

namespace fx {

namespace {

// Below a device that has nothing modelled under it: requests it does not know fail.
class NoDevice : public model::wdf::IoDevice {
public:
    void Dispatch(const IrpRef& irp) override {
        bool fileOp =
            irp->type == IoType::Create || irp->type == IoType::Cleanup || irp->type == IoType::Close;
        model::wdf::CompleteIrp(irp, fileOp ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST, 0);
    }
};

uint64_t NextFileId() {
    static uint64_t next = 0; // under the scheduler lock
    auto lk = model::Lock();
    return ++next;
}

void CancelSent(IoTarget* t) {
    std::vector<IrpRef> irps;
    {
        auto lk = model::Lock();
        for (Request* r : t->sent)
            if (r->irp != nullptr)
                irps.push_back(r->irp);
    }
    for (const IrpRef& irp : irps)
        model::wdf::CancelIrp(irp);
}

void WaitSent(IoTarget* t) {
    auto lk = model::Lock();
    model::Wait(
        lk, [t] { return t->sent.empty(); }, model::kForever, "requests sent to a target to complete", t);
}

// Requests a target kept while stopped fail with the state it is in now.
void FailWaiting(IoTarget* t) {
    LaunchWaiting(t); // the target is not started: each fails
}

void SendFileIrp(IoTarget* t, IoType type) {
    std::shared_ptr<model::wdf::IoDevice> to;
    uint64_t file;
    {
        auto lk = model::Lock();
        to = t->to;
        file = t->file;
    }
    if (to == nullptr || file == 0)
        return;
    auto irp = model::wdf::NewIrp(type, 0, nullptr, 0, 0);
    irp->file = file;
    model::wdf::SendAndWait(*to, irp);
}

// Closes the file the target opened; with `keepNotify` the target still hears remove-canceled or -complete.
void CloseFile(IoTarget* t, WDF_IO_TARGET_STATE state, bool keepNotify) {
    {
        auto lk = model::Lock();
        if (t->state == WdfIoTargetStarted || t->state == WdfIoTargetStopped || t->state == WdfIoTargetPurged)
            t->state = state;
        else if (t->state != WdfIoTargetClosedForQueryRemove)
            return;
        else
            t->state = state;
    }
    CancelSent(t);
    WaitSent(t);
    FailWaiting(t);
    if (!t->local) {
        SendFileIrp(t, IoType::Cleanup);
        SendFileIrp(t, IoType::Close);
        uint64_t notify;
        {
            auto lk = model::Lock();
            t->file = 0;
            t->to = nullptr;
            notify = keepNotify ? 0 : t->notify;
            if (!keepNotify)
                t->notify = 0;
        }
        if (notify != 0)
            model::wdf::UnregisterRemovalNotify(notify);
    }
}

// Target-device notifications run the driver's callbacks, or the framework's default for a missing one.
model::wdf::RemovalNotify NotifyFor(IoTarget* t) {
    model::wdf::RemovalNotify n;
    WDFIOTARGET h = t->As<WDFIOTARGET>();
    n.queryRemove = [t, h] {
        NTSTATUS st = STATUS_SUCCESS;
        if (t->open.EvtIoTargetQueryRemove != nullptr)
            RunCallback(t, nullptr, "EvtIoTargetQueryRemove",
                        [&] { st = t->open.EvtIoTargetQueryRemove(h); });
        else
            WdfIoTargetCloseForQueryRemove(h);
        return st;
    };
    n.removeCanceled = [t, h] {
        if (t->open.EvtIoTargetRemoveCanceled != nullptr) {
            RunCallback(t, nullptr, "EvtIoTargetRemoveCanceled",
                        [&] { t->open.EvtIoTargetRemoveCanceled(h); });
        } else {
            WDF_IO_TARGET_OPEN_PARAMS p;
            WDF_IO_TARGET_OPEN_PARAMS_INIT_REOPEN(&p);
            WdfIoTargetOpen(h, &p);
        }
    };
    n.removeComplete = [t, h] {
        if (t->open.EvtIoTargetRemoveComplete != nullptr)
            RunCallback(t, nullptr, "EvtIoTargetRemoveComplete",
                        [&] { t->open.EvtIoTargetRemoveComplete(h); });
        else
            WdfIoTargetClose(h);
    };
    return n;
}

NTSTATUS OpenStack(IoTarget* t, WDFDEVICE stack, bool reopen) {
    std::shared_ptr<model::wdf::IoDevice> top = model::wdf::StackTop(stack);
    if (top == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    uint64_t file = NextFileId();
    auto irp = model::wdf::NewIrp(IoType::Create, 0, nullptr, 0, 0);
    irp->file = file;
    NTSTATUS st = model::wdf::SendAndWait(*top, irp);
    if (!NT_SUCCESS(st))
        return st;
    bool registerNotify;
    {
        auto lk = model::Lock();
        t->to = top;
        t->file = file;
        t->openedDevice = stack;
        t->state = WdfIoTargetStarted;
        registerNotify = t->notify == 0;
    }
    if (registerNotify) {
        uint64_t id = model::wdf::RegisterRemovalNotify(stack, NotifyFor(t));
        auto lk = model::Lock();
        t->notify = id;
    }
    (void)reopen;
    return STATUS_SUCCESS;
}

IoTarget* LocalTarget(Device* dev) {
    {
        auto lk = model::Lock();
        DeviceIo& io = IoOf(dev);
        if (io.localTarget != nullptr)
            return io.localTarget;
    }
    auto* t = new IoTarget(dev->driver);
    t->device = dev;
    t->local = true;
    if (!NT_SUCCESS(Attach(t, dev, nullptr, "local I/O target")))
        return nullptr;
    auto lk = model::Lock();
    DeviceIo& io = IoOf(dev);
    if (io.localTarget != nullptr) { // another thread made it first
        lk.unlock();
        DeleteNow(t);
        lk.lock();
        return io.localTarget;
    }
    t->to = io.lower != nullptr ? io.lower : std::make_shared<NoDevice>();
    t->state = io.poweredUp ? WdfIoTargetStarted : WdfIoTargetStopped;
    io.localTarget = t;
    return t;
}

} // namespace

void IoTarget::Rundown() {
    CloseFile(this, WdfIoTargetDeleted, false);
    {
        auto lk = model::Lock();
        state = WdfIoTargetDeleted;
        if (local && device->io != nullptr && device->io->localTarget == this)
            device->io->localTarget = nullptr;
    }
    FailWaiting(this);
    WaitSent(this);
}

void LocalTargetStart(Device* dev) {
    IoTarget* t;
    {
        auto lk = model::Lock();
        t = IoOf(dev).localTarget;
        if (t == nullptr)
            return;
        if (t->state == WdfIoTargetStopped)
            t->state = WdfIoTargetStarted;
    }
    LaunchWaiting(t);
}

void LocalTargetStop(Device* dev) {
    auto lk = model::Lock();
    IoTarget* t = IoOf(dev).localTarget;
    if (t != nullptr && t->state == WdfIoTargetStarted)
        t->state = WdfIoTargetStopped; // sent I/O stays with the device below
}

} // namespace fx

using namespace fx;

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfDeviceGetIoTarget"))
        return nullptr;
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDeviceGetIoTarget");
    if (dev == nullptr)
        return nullptr;
    fx::IoTarget* t = LocalTarget(dev);
    return t != nullptr ? t->As<WDFIOTARGET>() : nullptr;
}

NTSTATUS WdfIoTargetCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes,
                           WDFIOTARGET* IoTarget) {
    if (!CheckIrql(PASSIVE_LEVEL, "WdfIoTargetCreate"))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (IoTarget == nullptr)
        return STATUS_INVALID_PARAMETER;
    *IoTarget = nullptr;
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfIoTargetCreate");
    if (dev == nullptr)
        return STATUS_INVALID_HANDLE;
    NTSTATUS st = ValidateAttributes(IoTargetAttributes, "WdfIoTargetCreate");
    if (!NT_SUCCESS(st))
        return st;
    Object* parent = ParentFrom(IoTargetAttributes, dev, "WdfIoTargetCreate");
    if (parent == nullptr)
        return STATUS_INVALID_HANDLE;
    auto* t = new fx::IoTarget(dev->driver);
    t->device = dev;
    t->state = WdfIoTargetClosed;
    st = Attach(t, parent, IoTargetAttributes, "WdfIoTargetCreate");
    if (NT_SUCCESS(st))
        *IoTarget = t->As<WDFIOTARGET>();
    return st;
}

NTSTATUS WdfIoTargetOpen(WDFIOTARGET IoTarget, PWDF_IO_TARGET_OPEN_PARAMS OpenParams) {
    if (!CheckIrql(PASSIVE_LEVEL, "WdfIoTargetOpen"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* t = LookupAs<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetOpen");
    if (t == nullptr)
        return STATUS_INVALID_HANDLE;
    if (OpenParams == nullptr || OpenParams->Size != sizeof(WDF_IO_TARGET_OPEN_PARAMS))
        return STATUS_INVALID_PARAMETER;
    if (t->local)
        return STATUS_INVALID_DEVICE_REQUEST;
    WDFDEVICE stack = nullptr;
    {
        auto lk = model::Lock();
        if (OpenParams->Type == WdfIoTargetOpenReopen) {
            if (t->state != WdfIoTargetClosedForQueryRemove && t->state != WdfIoTargetClosed)
                return STATUS_INVALID_DEVICE_STATE;
            stack = t->openedDevice;
        } else if (t->state != WdfIoTargetClosed) {
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    switch (OpenParams->Type) {
    case WdfIoTargetOpenByName: {
        std::u16string name = Wide(&OpenParams->TargetDeviceName);
        stack = model::wdf::DeviceOfLink(Narrow(name));
        if (stack == nullptr)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        auto lk = model::Lock();
        t->name = name;
        t->open = *OpenParams;
        t->open.TargetDeviceName = UNICODE_STRING{}; // the caller's string need not outlive the call
        break;
    }
    case WdfIoTargetOpenUseExistingDevice: {
        if (OpenParams->TargetDeviceObject == nullptr || OpenParams->TargetDeviceObject->device == nullptr)
            return STATUS_INVALID_PARAMETER;
        stack = OpenParams->TargetDeviceObject->device->As<WDFDEVICE>();
        auto lk = model::Lock();
        t->open = *OpenParams;
        break;
    }
    case WdfIoTargetOpenReopen:
        if (stack == nullptr)
            return STATUS_INVALID_DEVICE_STATE;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    return OpenStack(t, stack, OpenParams->Type == WdfIoTargetOpenReopen);
}

VOID WdfIoTargetCloseForQueryRemove(WDFIOTARGET IoTarget) {
    if (!CheckIrql(PASSIVE_LEVEL, "WdfIoTargetCloseForQueryRemove"))
        return;
    auto* t = LookupAs<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetCloseForQueryRemove");
    if (t != nullptr && !t->local)
        CloseFile(t, WdfIoTargetClosedForQueryRemove, true);
}

VOID WdfIoTargetClose(WDFIOTARGET IoTarget) {
    if (!CheckIrql(PASSIVE_LEVEL, "WdfIoTargetClose"))
        return;
    auto* t = LookupAs<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetClose");
    if (t == nullptr || t->local)
        return;
    CloseFile(t, WdfIoTargetClosed, false);
    uint64_t notify;
    {
        auto lk = model::Lock();
        t->state = WdfIoTargetClosed;
        notify = t->notify;
        t->notify = 0;
    }
    if (notify != 0)
        model::wdf::UnregisterRemovalNotify(notify);
}

NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfIoTargetStart"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* t = LookupAs<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetStart");
    if (t == nullptr)
        return STATUS_INVALID_HANDLE;
    {
        auto lk = model::Lock();
        if (t->state != WdfIoTargetStopped && t->state != WdfIoTargetPurged && t->state != WdfIoTargetStarted)
            return STATUS_INVALID_DEVICE_STATE;
        t->state = WdfIoTargetStarted;
    }
    LaunchWaiting(t);
    return STATUS_SUCCESS;
}

VOID WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action) {
    bool wait = Action == WdfIoTargetCancelSentIo || Action == WdfIoTargetWaitForSentIoToComplete;
    if (!CheckIrql(wait ? PASSIVE_LEVEL : DISPATCH_LEVEL, "WdfIoTargetStop"))
        return;
    auto* t = LookupAs<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetStop");
    if (t == nullptr)
        return;
    {
        auto lk = model::Lock();
        if (t->state != WdfIoTargetStarted && t->state != WdfIoTargetPurged)
            return;
        t->state = WdfIoTargetStopped;
    }
    if (Action == WdfIoTargetCancelSentIo)
        CancelSent(t);
    if (wait)
        WaitSent(t);
}

VOID WdfIoTargetPurge(WDFIOTARGET IoTarget, WDF_IO_TARGET_PURGE_IO_ACTION Action) {
    bool wait = Action == WdfIoTargetPurgeIoAndWait;
    if (!CheckIrql(wait ? PASSIVE_LEVEL : DISPATCH_LEVEL, "WdfIoTargetPurge"))
        return;
    auto* t = LookupAs<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetPurge");
    if (t == nullptr)
        return;
    {
        auto lk = model::Lock();
        if (t->state != WdfIoTargetStarted && t->state != WdfIoTargetStopped)
            return;
        t->state = WdfIoTargetPurged;
    }
    CancelSent(t);
    FailWaiting(t);
    if (wait)
        WaitSent(t);
}

WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET IoTarget) {
    auto* t = LookupAs<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetGetState");
    if (t == nullptr)
        return WdfIoTargetStateUndefined;
    auto lk = model::Lock();
    return t->state;
}

WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET IoTarget) {
    auto* t = LookupAs<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetGetDevice");
    return t != nullptr ? t->device->As<WDFDEVICE>() : nullptr;
}

NTSTATUS WdfIoTargetFormatRequestForIoctl(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                          WDFMEMORY InputBuffer, PWDFMEMORY_OFFSET InputBufferOffset,
                                          WDFMEMORY OutputBuffer, PWDFMEMORY_OFFSET OutputBufferOffset) {
    return Format(IoTarget, Request, IoType::DeviceControl, IoctlCode, InputBuffer, InputBufferOffset,
                  OutputBuffer, OutputBufferOffset, "WdfIoTargetFormatRequestForIoctl");
}

NTSTATUS WdfIoTargetFormatRequestForInternalIoctl(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                  WDFMEMORY InputBuffer, PWDFMEMORY_OFFSET InputBufferOffset,
                                                  WDFMEMORY OutputBuffer,
                                                  PWDFMEMORY_OFFSET OutputBufferOffset) {
    return Format(IoTarget, Request, IoType::InternalDeviceControl, IoctlCode, InputBuffer, InputBufferOffset,
                  OutputBuffer, OutputBufferOffset, "WdfIoTargetFormatRequestForInternalIoctl");
}

NTSTATUS WdfIoTargetFormatRequestForRead(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY OutputBuffer,
                                         PWDFMEMORY_OFFSET OutputBufferOffset, PLONGLONG DeviceOffset) {
    (void)DeviceOffset;
    return Format(IoTarget, Request, IoType::Read, 0, nullptr, nullptr, OutputBuffer, OutputBufferOffset,
                  "WdfIoTargetFormatRequestForRead");
}

NTSTATUS WdfIoTargetFormatRequestForWrite(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY InputBuffer,
                                          PWDFMEMORY_OFFSET InputBufferOffset, PLONGLONG DeviceOffset) {
    (void)DeviceOffset;
    return Format(IoTarget, Request, IoType::Write, 0, InputBuffer, InputBufferOffset, nullptr, nullptr,
                  "WdfIoTargetFormatRequestForWrite");
}

namespace {

// A memory descriptor as a memory object the request can be formatted with (a buffer gets a temporary one).
NTSTATUS DescriptorMemory(PWDF_MEMORY_DESCRIPTOR d, WDFOBJECT parent, WDFMEMORY* memory,
                          PWDFMEMORY_OFFSET* off) {
    *memory = nullptr;
    *off = nullptr;
    if (d == nullptr)
        return STATUS_SUCCESS;
    switch (d->Type) {
    case WdfMemoryDescriptorTypeBuffer: {
        if (d->u.BufferType.Buffer == nullptr || d->u.BufferType.Length == 0)
            return STATUS_INVALID_PARAMETER;
        WDF_OBJECT_ATTRIBUTES attrs;
        WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
        attrs.ParentObject = parent;
        return WdfMemoryCreatePreallocated(&attrs, d->u.BufferType.Buffer, d->u.BufferType.Length, memory);
    }
    case WdfMemoryDescriptorTypeHandle:
        *memory = d->u.HandleType.Memory;
        *off = d->u.HandleType.Offsets;
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

} // namespace

NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                           PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                           PULONG_PTR BytesReturned) {
    if (BytesReturned != nullptr)
        *BytesReturned = 0;
    if (!CheckIrql(PASSIVE_LEVEL, "WdfIoTargetSendIoctlSynchronously"))
        return STATUS_INVALID_DEVICE_REQUEST;
    WDFREQUEST req = Request;
    bool own = req == nullptr;
    if (own) {
        NTSTATUS st = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, IoTarget, &req);
        if (!NT_SUCCESS(st))
            return st;
    }
    WDFMEMORY in, out;
    PWDFMEMORY_OFFSET inOff, outOff;
    NTSTATUS st = DescriptorMemory(InputBuffer, req, &in, &inOff);
    if (NT_SUCCESS(st))
        st = DescriptorMemory(OutputBuffer, req, &out, &outOff);
    if (NT_SUCCESS(st))
        st = WdfIoTargetFormatRequestForIoctl(IoTarget, req, IoctlCode, in, inOff, out, outOff);
    if (NT_SUCCESS(st)) {
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
        if (RequestOptions != nullptr) {
            options.Flags |= RequestOptions->Flags;
            options.Timeout = RequestOptions->Timeout;
        }
        WdfRequestSend(req, IoTarget, &options);
        st = WdfRequestGetStatus(req);
        if (BytesReturned != nullptr)
            *BytesReturned = WdfRequestGetInformation(req);
    }
    if (own)
        WdfObjectDelete(req);
    return st;
}
