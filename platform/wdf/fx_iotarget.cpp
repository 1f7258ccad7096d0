// The device's default I/O target and the requests a driver creates for it, first layer: the driver below
// the function driver answers each I/O control code it is sent synchronously, as the lower-driver model
// says (success by default), and the framework logs what was sent. Requests are framework objects parented
// by the target unless their attributes name a parent.
#include "wdf/fx_internal.h"
#include "wdf/wdf_model.h"

using namespace fx;

namespace {

// Parented by its device through Attach, so the device's teardown takes it along. A driver can't
// delete it: WdfObjectDelete asks FrameworkOwned first and reports a violation instead.
class IoTarget : public Object {
public:
    explicit IoTarget(Driver* d) : Object(Kind::IoTarget, d) {}
    bool FrameworkOwned() const override { return true; }
    fx::Device* device = nullptr;
    std::vector<ULONG> log;        // under the scheduler lock
    model::wdf::LowerDriver lower; // set by the PnP model (no driver below: every code succeeds)
    int purges = 0;
};

// Formatting allows one synchronous send, and that send clears `formatted` and sets `completed`.
// Once the handle has been given out, these fields are read and written under the scheduler lock.
class Request : public Object {
public:
    explicit Request(Driver* d) : Object(Kind::Request, d) {}
    IoTarget* target = nullptr;
    bool formatted = false;
    ULONG ioctl = 0;
    NTSTATUS status = STATUS_SUCCESS;
    bool completed = false;
};

// Creates the target on the first call and caches it on the device, so later calls return the same
// one. Null means it couldn't be attached, for example because the device is already being
// deleted.
IoTarget* TargetOf(fx::Device* dev) {
    {
        auto lk = model::Lock();
        if (dev->ioTarget != nullptr)
            return static_cast<IoTarget*>(dev->ioTarget);
    }
    auto* t = new IoTarget(dev->driver);
    t->device = dev;
    t->lower = dev->config.lower;
    // Attach owns `t` from here and has deleted it when it fails, so this path must not.
    if (!NT_SUCCESS(Attach(t, dev, nullptr, "WdfDeviceGetIoTarget")))
        return nullptr;
    auto lk = model::Lock();
    dev->ioTarget = t;
    return t;
}

} // namespace

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfDeviceGetIoTarget"))
        return nullptr;
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDeviceGetIoTarget");
    if (dev == nullptr || dev->config.noLowerDriver)
        return nullptr;
    IoTarget* t = TargetOf(dev);
    return t != nullptr ? t->As<WDFIOTARGET>() : nullptr;
}

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET Target,
                          WDFREQUEST* RequestOut) {
    // Cleared first, so a failure further down leaves a null handle behind and not an old one.
    if (RequestOut != nullptr)
        *RequestOut = nullptr;
    if (!CheckIrql(DISPATCH_LEVEL, "WdfRequestCreate"))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (RequestOut == nullptr)
        return STATUS_INVALID_PARAMETER;
    IoTarget* t =
        Target != nullptr ? LookupAs<IoTarget>(Target, Kind::IoTarget, "WdfRequestCreate") : nullptr;
    NTSTATUS st = ValidateAttributes(RequestAttributes, "WdfRequestCreate");
    if (!NT_SUCCESS(st))
        return st;
    // Parent order: the attributes' parent, then the target, then the current driver. With none of
    // these, as before a driver exists, the call fails with STATUS_INVALID_HANDLE.
    Object* fallback = t != nullptr ? static_cast<Object*>(t) : CurrentDriver();
    Object* parent = ParentFrom(RequestAttributes, fallback, "WdfRequestCreate");
    if (parent == nullptr)
        return STATUS_INVALID_HANDLE;
    auto* r = new Request(parent->driver);
    r->target = t;
    st = Attach(r, parent, RequestAttributes, "WdfRequestCreate");
    if (!NT_SUCCESS(st))
        return st;
    *RequestOut = r->As<WDFREQUEST>();
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestReuse(WDFREQUEST RequestHandle, PWDF_REQUEST_REUSE_PARAMS ReuseParams) {
    auto* r = LookupAs<Request>(RequestHandle, Kind::Request, "WdfRequestReuse");
    if (r == nullptr)
        return STATUS_INVALID_HANDLE;
    if (ReuseParams == nullptr || ReuseParams->Size != sizeof(WDF_REQUEST_REUSE_PARAMS))
        return STATUS_INVALID_PARAMETER;
    auto lk = model::Lock();
    // The target and the code stay as they were, but with `formatted` off the request can't be
    // sent until it is formatted again.
    r->formatted = false;
    r->completed = false;
    r->status = ReuseParams->Status;
    return STATUS_SUCCESS;
}

NTSTATUS WdfIoTargetFormatRequestForIoctl(WDFIOTARGET Target, WDFREQUEST RequestHandle, ULONG IoctlCode,
                                          WDFMEMORY InputBuffer, PWDFMEMORY_OFFSET InputBufferOffset,
                                          WDFMEMORY OutputBuffer, PWDFMEMORY_OFFSET OutputBufferOffset) {
    (void)InputBufferOffset;
    (void)OutputBufferOffset;
    auto* t = LookupAs<IoTarget>(Target, Kind::IoTarget, "WdfIoTargetFormatRequestForIoctl");
    auto* r = LookupAs<Request>(RequestHandle, Kind::Request, "WdfIoTargetFormatRequestForIoctl");
    if (t == nullptr || r == nullptr)
        return STATUS_INVALID_HANDLE;
    if (InputBuffer != nullptr || OutputBuffer != nullptr)
        return STATUS_NOT_SUPPORTED; // buffered I/O to the driver below is not modelled yet
    auto lk = model::Lock();
    // Replaces whatever target the request was created for; WdfRequestSend then accepts this one
    // alone.
    r->target = t;
    r->ioctl = IoctlCode;
    r->formatted = true;
    return STATUS_SUCCESS;
}

// TRUE says that the request was sent, not that it succeeded: if the lower driver answers
// STATUS_UNSUCCESSFUL, the send still returns TRUE and WdfRequestGetStatus gives the failure.
BOOLEAN WdfRequestSend(WDFREQUEST RequestHandle, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options) {
    auto* r = LookupAs<Request>(RequestHandle, Kind::Request, "WdfRequestSend");
    auto* t = LookupAs<IoTarget>(Target, Kind::IoTarget, "WdfRequestSend");
    if (r == nullptr || t == nullptr)
        return FALSE;
    const bool sync = Options != nullptr && (Options->Flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) != 0;
    if (sync && !CheckIrql(PASSIVE_LEVEL, "WdfRequestSend (synchronous)"))
        return FALSE;
    ULONG code;
    {
        auto lk = model::Lock();
        // Catches a request that was never formatted, one sent again without a new format, and one
        // formatted for another target.
        if (!r->formatted || r->target != t) {
            r->status = STATUS_INVALID_DEVICE_REQUEST;
            return FALSE;
        }
        if (!sync) {
            r->status = STATUS_NOT_SUPPORTED; // asynchronous sends come with the I/O target model
            return FALSE;
        }
        // The code is copied so that the lower driver can be called without the scheduler lock. It
        // is logged before the call, so codes the lower driver fails show up in LowerIoctls too.
        code = r->ioctl;
        t->log.push_back(code);
    }
    NTSTATUS st = t->lower ? t->lower(code) : STATUS_SUCCESS;
    auto lk = model::Lock();
    r->status = st;
    r->completed = true;
    r->formatted = false;
    return TRUE;
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST RequestHandle) {
    auto* r = LookupAs<Request>(RequestHandle, Kind::Request, "WdfRequestGetStatus");
    if (r == nullptr)
        return STATUS_INVALID_HANDLE;
    auto lk = model::Lock();
    return r->status;
}

VOID WdfRequestComplete(WDFREQUEST RequestHandle, NTSTATUS Status) {
    auto* r = LookupAs<Request>(RequestHandle, Kind::Request, "WdfRequestComplete");
    if (r == nullptr)
        return;
    auto lk = model::Lock();
    // A send also sets `completed`, so completing the request after one, with no reuse in between,
    // counts as the second completion. The first status is kept.
    if (r->completed) {
        model::Violation("KMDF: request completed twice", "WdfRequestComplete");
        return;
    }
    r->completed = true;
    r->status = Status;
}

VOID WdfIoTargetPurge(WDFIOTARGET Target, WDF_IO_TARGET_PURGE_IO_ACTION Action) {
    auto* t = LookupAs<IoTarget>(Target, Kind::IoTarget, "WdfIoTargetPurge");
    if (t == nullptr)
        return;
    if (Action == WdfIoTargetPurgeIoAndWait && !CheckIrql(PASSIVE_LEVEL, "WdfIoTargetPurge (wait)"))
        return;
    auto lk = model::Lock();
    // Nothing is cancelled here: a send finishes inside WdfRequestSend, so the purge is just
    // counted for LowerPurges.
    t->purges++;
}

namespace model::wdf {

// Creates the target if the driver has not asked for it yet, so the new answers can be in place
// before the first send.
void SetLowerDriver(WDFDEVICE device, LowerDriver lower) {
    auto* dev = LookupAs<fx::Device>(device, Kind::Device, "SetLowerDriver");
    if (dev == nullptr)
        return;
    IoTarget* t = TargetOf(dev);
    if (t == nullptr)
        return;
    auto lk = Lock();
    t->lower = std::move(lower);
}

void SetInitNoLowerDriver(PWDFDEVICE_INIT init) {
    init->config.noLowerDriver = true;
}

void SetInitLowerDriver(PWDFDEVICE_INIT init, LowerDriver lower) {
    init->config.lower = std::move(lower);
}

// Returns a copy in send order, taken under the lock. It doesn't create the target: a device
// without one gives an empty list.
std::vector<ULONG> LowerIoctls(WDFDEVICE device) {
    auto* dev = LookupAs<fx::Device>(device, Kind::Device, "LowerIoctls");
    if (dev == nullptr)
        return {};
    auto lk = Lock();
    return dev->ioTarget != nullptr ? static_cast<IoTarget*>(dev->ioTarget)->log : std::vector<ULONG>{};
}

int LowerPurges(WDFDEVICE device) {
    auto* dev = LookupAs<fx::Device>(device, Kind::Device, "LowerPurges");
    if (dev == nullptr)
        return 0;
    auto lk = Lock();
    return dev->ioTarget != nullptr ? static_cast<IoTarget*>(dev->ioTarget)->purges : 0;
}

} // namespace model::wdf
