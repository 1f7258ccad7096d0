// Irps and requests: completion, buffers, cancellation, driver-created requests and their sends.
#include <algorithm>
#include <cstring>

#include "kernel/kernel_model.h"
#include "wdf/fx_io.h"

namespace model::wdf {

// Text for the violation messages. The switch has no default, so a compiler can warn when an
// enumerator is added; the "?" covers values outside the enumeration.
const char* IoTypeName(IoType type) {
    switch (type) {
    case IoType::Create:
        return "create";
    case IoType::Cleanup:
        return "cleanup";
    case IoType::Close:
        return "close";
    case IoType::Read:
        return "read";
    case IoType::Write:
        return "write";
    case IoType::DeviceControl:
        return "device control";
    case IoType::InternalDeviceControl:
        return "internal device control";
    }
    return "?";
}

// Input and output share one buffer, as in buffered I/O, sized for the larger of the two. With 8
// bytes in and 32 out it is 32 bytes long: the input fills the first 8 and the rest is zero, so
// stale memory never shows up as output. The input is copied, so the caller's memory is not needed
// after this returns.
IrpRef NewIrp(IoType type, ULONG code, const void* in, size_t inLen, size_t outLen) {
    auto irp = std::make_shared<Irp>();
    irp->type = type;
    irp->code = code;
    irp->inLen = inLen;
    irp->outLen = outLen;
    irp->buffer.assign(std::max(inLen, outLen), 0);
    if (in != nullptr && inLen != 0)
        memcpy(irp->buffer.data(), in, inLen);
    return irp;
}

// Completes an Irp once. The first caller sets the result under the lock; a second one is reported
// and changes nothing. The completion callback is taken out under the lock but called after it is
// released, because callbacks such as the one in SendAndWait take the lock themselves.
void CompleteIrp(const IrpRef& irp, NTSTATUS status, size_t information) {
    std::function<void(Irp&)> fn;
    {
        auto lk = Lock();
        if (irp->completed) {
            lk.unlock();
            Violation("I/O: request completed twice", IoTypeName(irp->type));
            return;
        }
        irp->completed = true;
        irp->status = status;
        irp->information = information;
        // Dropping the routine here means a later CancelIrp cannot reach a request that is already
        // finished.
        irp->cancelRoutine = nullptr;
        fn = std::move(irp->onComplete);
        // A moved-from std::function is left in an unspecified state, so it is emptied explicitly.
        irp->onComplete = nullptr;
        Notify(lk);
    }
    // Buffered I/O copies `information` bytes back: more than the caller gave would overrun its buffer.
    size_t limit = irp->type == IoType::Write ? irp->inLen : irp->outLen;
    if (NT_SUCCESS(status) && information > limit &&
        (irp->type == IoType::Read || irp->type == IoType::Write || irp->type == IoType::DeviceControl ||
         irp->type == IoType::InternalDeviceControl))
        Violation("I/O: completion information beyond the buffer",
                  std::string(IoTypeName(irp->type)) + " completed with " + std::to_string(information) +
                      " bytes of a " + std::to_string(limit) + "-byte buffer");
    // Must come before the callback: the callback lets SendAndWait go on, and its SyncAcquire on
    // the same Irp pairs with this release.
    SyncRelease(irp.get());
    if (fn)
        fn(*irp);
}

// Cancels at most once per installed routine: the routine is moved out under the lock, so two
// cancellers cannot both run it. The cancelled flag is set even when no routine is installed, so a
// later SetCancelRoutine fails and WdfRequestIsCanceled can see it.
void CancelIrp(const IrpRef& irp) {
    std::function<void()> routine;
    {
        auto lk = Lock();
        if (irp->completed)
            return;
        irp->cancelled = true;
        routine = std::move(irp->cancelRoutine);
        irp->cancelRoutine = nullptr;
    }
    // Called without the lock, since the routine MarkCancelable installs takes it.
    if (routine)
        routine();
}

// False means the Irp was cancelled already and the routine was not stored, so it will not be
// called from CancelIrp. The check and the store share one lock hold, so a cancel either finds the
// routine or makes this call fail.
bool SetCancelRoutine(const IrpRef& irp, std::function<void()> routine) {
    auto lk = Lock();
    if (irp->cancelled)
        return false;
    irp->cancelRoutine = std::move(routine);
    return true;
}

// Tells whether a routine was still installed. False means none was set, or that CancelIrp or
// CompleteIrp has taken it already.
bool ClearCancelRoutine(const IrpRef& irp) {
    auto lk = Lock();
    bool had = static_cast<bool>(irp->cancelRoutine);
    irp->cancelRoutine = nullptr;
    return had;
}

// Sends an Irp and blocks until it completes. At the deadline it cancels the Irp and then waits
// without limit, so when it returns the device is done with the Irp either way.
NTSTATUS SendAndWait(IoDevice& device, const IrpRef& irp, Ticks deadline) {
    auto done = std::make_shared<bool>(false);
    // An existing callback is chained, not replaced, and runs before the flag is set, so its
    // effects are in place when the waiter wakes.
    auto prev = std::move(irp->onComplete);
    irp->onComplete = [prev, done](Irp& i) {
        if (prev)
            prev(i);
        auto lk = Lock();
        *done = true;
        Notify(lk);
    };
    // The callback has to be installed before this call, because the device may complete the Irp
    // inside Dispatch.
    device.Dispatch(irp);
    auto lk = Lock();
    if (Wait(
            lk, [&] { return *done; }, deadline, "an I/O request to complete", irp.get())) {
        lk.unlock();
        SyncAcquire(irp.get());
        return irp->status;
    }
    // The lock is released around CancelIrp, which takes it and may run the driver's cancel
    // routine on this thread.
    lk.unlock();
    CancelIrp(irp);
    lk.lock();
    Wait(
        lk, [&] { return *done; }, kForever, "a cancelled I/O request to complete", irp.get());
    lk.unlock();
    SyncAcquire(irp.get());
    // The time-out is reported whatever status the Irp ended with.
    return STATUS_IO_TIMEOUT;
}

} // namespace model::wdf

namespace fx {

namespace {

// Despite the name, driver-created requests pass too; callers that need a delivered one test
// r->incoming themselves. What this adds to a plain lookup is the report when a delivered request
// is used after its completion.
Request* IncomingFrom(WDFREQUEST handle, const char* api) {
    auto* r = LookupAs<Request>(handle, Kind::Request, api);
    if (r == nullptr)
        return nullptr;
    if (r->incoming && r->where == Request::Where::Completed) {
        model::Violation("KMDF: request used after completion", api);
        return nullptr;
    }
    return r;
}

// An incoming request must be the driver's to complete: not waiting in a queue, not completed.
bool DriverOwns(Request* r, const char* api) {
    auto lk = model::Lock();
    if (r->incoming && r->where != Request::Where::Driver) {
        // Released before reporting, as elsewhere here; the message is built from a request
        // already found not to be the driver's.
        lk.unlock();
        model::Violation("KMDF: request not owned by the driver",
                         std::string(api) + " on a request " +
                             (r->where == Request::Where::InQueue ? "still in a queue" : "completed"));
        return false;
    }
    return true;
}

// Finds the Irp's shared buffer for one direction. A read has only output, a write only input, and
// the two device controls have both, at the same address: a driver that writes output before it
// has read its input overwrites that input.
NTSTATUS Buffer(Request* r, bool input, size_t minimum, PVOID* buffer, size_t* length) {
    if (buffer != nullptr)
        *buffer = nullptr;
    if (length != nullptr)
        *length = 0;
    size_t n = 0;
    uint8_t* at = nullptr;
    if (r->incoming) {
        const auto& irp = *r->irp;
        bool has = input ? (irp.type == IoType::Write || irp.type == IoType::DeviceControl ||
                            irp.type == IoType::InternalDeviceControl)
                         : (irp.type == IoType::Read || irp.type == IoType::DeviceControl ||
                            irp.type == IoType::InternalDeviceControl);
        if (!has)
            return STATUS_INVALID_DEVICE_REQUEST;
        n = input ? irp.inLen : irp.outLen;
        at = r->irp->buffer.data();
    } else {
        return STATUS_INVALID_DEVICE_REQUEST; // a driver-created request carries the driver's own memory
    }
    // A zero-length buffer fails even when the minimum is 0, so success means at least one byte.
    // With 8 bytes present, a minimum of 8 passes and 16 fails.
    if (n == 0 || n < minimum)
        return STATUS_BUFFER_TOO_SMALL;
    if (buffer != nullptr)
        *buffer = at;
    if (length != nullptr)
        *length = n;
    return STATUS_SUCCESS;
}

// Wraps the buffer of a delivered request in a WDFMEMORY. The handle is made on the first call and
// kept in the request, so later calls for the same direction return the same one.
NTSTATUS Memory(WDFREQUEST Request, bool input, WDFMEMORY* memory, const char* api) {
    if (memory != nullptr)
        *memory = nullptr;
    auto* r = IncomingFrom(Request, api);
    if (r == nullptr || memory == nullptr)
        return STATUS_INVALID_PARAMETER;
    PVOID buf;
    size_t len;
    NTSTATUS st = Buffer(r, input, 0, &buf, &len);
    if (!NT_SUCCESS(st))
        return st;
    WDFMEMORY& cached = input ? r->inMemory : r->outMemory;
    if (cached == nullptr) {
        WDF_OBJECT_ATTRIBUTES attrs;
        WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
        // The request is the parent, which ties the wrapper's life to the request whose Irp holds
        // the bytes; the memory is preallocated and has no storage of its own.
        attrs.ParentObject = r->Handle();
        st = WdfMemoryCreatePreallocated(&attrs, buf, len, &cached);
        if (!NT_SUCCESS(st))
            return st;
    }
    *memory = cached;
    return STATUS_SUCCESS;
}

// Gives back the references Format took on the two memories. Each handle is nulled after its
// release, so a second call, say by reuse and then by deletion, drops nothing twice. The request
// must be formatted again before it can be sent.
void DropFormat(Request* r) {
    for (WDFMEMORY* m : {&r->fmtIn, &r->fmtOut})
        if (*m != nullptr) {
            WdfObjectDereference(*m);
            *m = nullptr;
        }
    r->formatted = false;
}

// Where the bytes of a formatted memory lie: its buffer from the offset, bounded by its size.
NTSTATUS Span(WDFMEMORY memory, PWDFMEMORY_OFFSET offset, uint8_t** at, size_t* len) {
    *at = nullptr;
    *len = 0;
    // No memory is a valid choice, for example the input of a read: it yields a null pointer and
    // length 0.
    if (memory == nullptr)
        return STATUS_SUCCESS;
    size_t size = 0;
    auto* base = static_cast<uint8_t*>(WdfMemoryGetBuffer(memory, &size));
    size_t off = offset != nullptr ? offset->BufferOffset : 0;
    // A BufferLength of 0 means the rest of the memory: size 64 with offset 16 gives 48 bytes. The
    // min keeps the subtraction from wrapping when the offset lies beyond the end; the next check
    // then refuses that offset.
    size_t n =
        offset != nullptr && offset->BufferLength != 0 ? offset->BufferLength : size - std::min(off, size);
    // The length is compared with size - off, not off + n with size, because the sum could
    // overflow. The first test must come first, or size - off itself could wrap.
    if (off > size || n > size - off)
        return STATUS_INVALID_BUFFER_SIZE;
    *at = base + off;
    *len = n;
    return STATUS_SUCCESS;
}

// The send's Irp completed: the output goes back into the driver's memory, then the driver hears of it.
void SendDone(Request* r, model::wdf::Irp& irp) {
    // The driver's buffer bounds the copy: 100 bytes reported for a 64-byte output copies 64. The
    // Irp's buffer is at least outLen long, so the read stays inside it too.
    size_t back = std::min(irp.information, r->outLen);
    // The top two bits of an NTSTATUS are its severity, and 3 is an error. Warnings have 2, so
    // STATUS_BUFFER_OVERFLOW still brings back its partial output, which a test with NT_SUCCESS
    // would have dropped.
    if ((static_cast<ULONG>(irp.status) >> 30) == 3) // an error: nothing comes back
        back = 0;
    if (back != 0 && r->outBuf != nullptr)
        memcpy(r->outBuf, irp.buffer.data(), back);
    model::SyncRelease(r); // a synchronous sender sees the output as written here
    PFN_WDF_REQUEST_COMPLETION_ROUTINE routine;
    WDFCONTEXT context;
    IoTarget* t;
    {
        auto lk = model::Lock();
        r->status = irp.status;
        r->information = irp.information;
        r->params.IoStatus.Status = irp.status;
        r->params.IoStatus.Information = irp.information;
        // Kept in a local because sentTo is cleared just below, and the completion routine still
        // needs the target.
        t = r->sentTo;
        if (t != nullptr)
            t->sent.erase(std::remove(t->sent.begin(), t->sent.end(), r), t->sent.end());
        r->sentTo = nullptr;
        // From here a synchronous sender may wake, return and let the driver delete the request.
        // The reference dropped at the end keeps the object valid until this function is finished
        // with it.
        r->done = true;
        // A synchronous send ends by waking its sender, so a completion routine that was set is
        // not called for it.
        routine = r->synchronous ? nullptr : r->completion;
        context = r->completionContext;
        model::Notify(lk);
    }
    if (routine != nullptr)
        // Under the target's scope, not the request's: the routine may delete the request at once.
        RunCallback(t != nullptr ? static_cast<Object*>(t) : r->driver, nullptr,
                    "EvtRequestCompletionRoutine", [&] {
                        routine(r->As<WDFREQUEST>(), t != nullptr ? t->As<WDFIOTARGET>() : nullptr,
                                &r->params, context);
                    });
    Dereference(r); // the send's reference
}

} // namespace

// Works on a request that is being deleted. sentTo is also set while the request waits for a
// stopped target, so deleting it then is reported as well.
void Request::Rundown() {
    bool inFlight;
    {
        auto lk = model::Lock();
        inFlight = !incoming && sentTo != nullptr;
    }
    if (inFlight)
        model::Violation("KMDF: request deleted while sent",
                         "a request is deleted only once its send completed");
    DropFormat(this); // the formatted memories may be its own children
}

// Wraps an arriving Irp in a request with no parent and no attributes. Returns null when it cannot
// be attached, so the caller must be ready for that.
Request* NewIncoming(Device* dev, const IrpRef& irp) {
    auto* r = new Request(dev->driver);
    r->incoming = true;
    r->device = dev;
    r->irp = irp;
    if (!NT_SUCCESS(Attach(r, nullptr, nullptr, "incoming request")))
        return nullptr;
    return r;
}

// Ends a delivered request: it leaves its queue, its Irp completes, the object is deleted and the
// queue moves on. The request must not be touched after Delete, which is why the queue is held in
// a local.
void CompleteIncoming(Request* r, NTSTATUS status, size_t information) {
    Queue* q;
    {
        auto lk = model::Lock();
        // Only a request the driver held counts against its queue; in any other state q stays null
        // and the queue is neither checked nor pumped.
        q = r->where == Request::Where::Driver ? r->queue : nullptr;
        if (q != nullptr) {
            // The request leaves the owned list before QueueIdleCheck and Pump run, so both see
            // the queue without it.
            q->owned.erase(std::remove(q->owned.begin(), q->owned.end(), r), q->owned.end());
            NoteIoActivity(q);
        }
        // Set before the Irp completes, so a use of the handle from then on is caught by
        // IncomingFrom.
        r->where = Request::Where::Completed;
        r->status = status;
        r->information = information;
        model::Notify(lk);
    }
    model::wdf::CompleteIrp(r->irp, status, information);
    Delete(r);
    if (q != nullptr) {
        QueueIdleCheck(q);
        Pump(q);
    }
}

} // namespace fx

using namespace fx;

// ---- Incoming requests ----

KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST Request) {
    // A driver-created request has no user-mode caller and reports KernelMode.
    auto* r = IncomingFrom(Request, "WdfRequestGetRequestorMode");
    return r != nullptr && r->incoming && r->irp->userMode ? UserMode : KernelMode;
}

VOID WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters) {
    auto* r = IncomingFrom(Request, "WdfRequestGetParameters");
    if (r == nullptr || Parameters == nullptr)
        return;
    WDF_REQUEST_PARAMETERS_INIT(Parameters);
    // A delivered request is described by its Irp, a driver-created one by what Format stored in
    // it.
    IoType type = r->incoming ? r->irp->type : r->type;
    size_t in = r->incoming ? r->irp->inLen : r->inLen;
    size_t out = r->incoming ? r->irp->outLen : r->outLen;
    ULONG code = r->incoming ? r->irp->code : r->code;
    switch (type) {
    case IoType::Create:
        Parameters->Type = WdfRequestTypeCreate;
        if (r->incoming) {
            // The access state and security context live in the request, not on the stack, because
            // the driver receives a pointer to them. That pointer is good only as long as the
            // request, and another call on the same request rebuilds them in place.
            r->access.SubjectSecurityContext = {};
            r->access.SubjectSecurityContext.PrimaryToken = model::wdf::TokenOf(r->irp->caller);
            r->security = {};
            r->security.AccessState = &r->access;
            r->security.DesiredAccess = GENERIC_ALL;
            Parameters->Parameters.Create.SecurityContext = &r->security;
        }
        break;
    case IoType::Cleanup:
        Parameters->Type = WdfRequestTypeCleanup;
        break;
    case IoType::Close:
        Parameters->Type = WdfRequestTypeClose;
        break;
    case IoType::Read:
        Parameters->Type = WdfRequestTypeRead;
        // A read's length is the output size, since the driver fills the caller's buffer; a
        // write's is the input size.
        Parameters->Parameters.Read.Length = out;
        break;
    case IoType::Write:
        Parameters->Type = WdfRequestTypeWrite;
        Parameters->Parameters.Write.Length = in;
        break;
    case IoType::DeviceControl:
    case IoType::InternalDeviceControl:
        Parameters->Type =
            type == IoType::DeviceControl ? WdfRequestTypeDeviceControl : WdfRequestTypeDeviceControlInternal;
        Parameters->Parameters.DeviceIoControl.InputBufferLength = in;
        Parameters->Parameters.DeviceIoControl.OutputBufferLength = out;
        Parameters->Parameters.DeviceIoControl.IoControlCode = code;
        break;
    }
}

VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfRequestComplete"))
        return;
    auto* r = IncomingFrom(Request, "WdfRequestComplete");
    if (r == nullptr)
        return;
    if (!r->incoming) {
        model::Violation("KMDF: WdfRequestComplete of a driver-created request",
                         "a request the driver created is deleted, not completed");
        return;
    }
    // Ownership is checked before the cancel routine is touched, so a request still in a queue is
    // reported and left as it was.
    if (!DriverOwns(r, "WdfRequestComplete"))
        return;
    {
        auto lk = model::Lock();
        // When the cancel routine has already run, CancelIrp has emptied the slot and there is
        // nothing to take away; this is the path of a cancel routine that completes its own
        // request. The lock is let go because ClearCancelRoutine takes it.
        if (r->cancel != nullptr && !r->cancelRan) {
            lk.unlock();
            // Completing a cancelable request takes the cancel routine away first, as the framework does.
            model::wdf::ClearCancelRoutine(r->irp);
            lk.lock();
            r->cancel = nullptr;
        }
    }
    CompleteIncoming(r, Status, Information);
}

// Completes with the information stored by WdfRequestSetInformation, so a driver can set the byte
// count early and finish with a status alone.
VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
    // A plain lookup, because the call below tests for earlier completion itself; using
    // IncomingFrom here would report the same mistake under the same name first. The type is
    // written fx::Request because the parameter hides it.
    auto* r = LookupAs<fx::Request>(Request, Kind::Request, "WdfRequestComplete");
    if (r == nullptr)
        return;
    size_t info;
    {
        auto lk = model::Lock();
        info = r->information;
    }
    WdfRequestCompleteWithInformation(Request, Status, info);
}

VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information) {
    auto* r = IncomingFrom(Request, "WdfRequestSetInformation");
    if (r == nullptr)
        return;
    auto lk = model::Lock();
    r->information = Information;
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request) {
    // Unlike the setter, this does not object to a completed request, so the count can still be
    // read through a handle that remains valid.
    auto* r = LookupAs<fx::Request>(Request, Kind::Request, "WdfRequestGetInformation");
    if (r == nullptr)
        return 0;
    auto lk = model::Lock();
    return r->information;
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST Request) {
    auto* r = LookupAs<fx::Request>(Request, Kind::Request, "WdfRequestGetStatus");
    if (r == nullptr)
        return STATUS_INVALID_HANDLE;
    auto lk = model::Lock();
    // While a send is outstanding, or waits for a stopped target, the stored status is stale, so
    // STATUS_PENDING is returned in its place.
    if (!r->incoming && r->sentTo != nullptr)
        return STATUS_PENDING;
    return r->status;
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer,
                                       size_t* Length) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfRequestRetrieveInputBuffer"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* r = IncomingFrom(Request, "WdfRequestRetrieveInputBuffer");
    if (r == nullptr)
        return STATUS_INVALID_HANDLE;
    if (Buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The parameter named Buffer hides the function, hence the qualified call.
    return fx::Buffer(r, true, MinimumRequiredLength, Buffer, Length);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer,
                                        size_t* Length) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfRequestRetrieveOutputBuffer"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* r = IncomingFrom(Request, "WdfRequestRetrieveOutputBuffer");
    if (r == nullptr)
        return STATUS_INVALID_HANDLE;
    if (Buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    return fx::Buffer(r, false, MinimumRequiredSize, Buffer, Length);
}

NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Request, WDFMEMORY* Memory) {
    return fx::Memory(Request, true, Memory, "WdfRequestRetrieveInputMemory");
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY* Memory) {
    return fx::Memory(Request, false, Memory, "WdfRequestRetrieveOutputMemory");
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request) {
    auto* r = IncomingFrom(Request, "WdfRequestGetIoQueue");
    if (r == nullptr)
        return nullptr;
    auto lk = model::Lock();
    return r->queue != nullptr ? r->queue->As<WDFQUEUE>() : nullptr;
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request) {
    auto* r = IncomingFrom(Request, "WdfRequestGetFileObject");
    if (r == nullptr)
        return nullptr;
    return r->file != nullptr ? r->file->As<WDFFILEOBJECT>() : nullptr;
}

// ---- Cancellation ----

namespace {

// Installs the driver's cancel routine on a delivered request it owns. STATUS_CANCELLED means the
// Irp was cancelled first and the routine was not called; the two public calls differ in what they
// do then.
NTSTATUS MarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL cancel, const char* api) {
    if (!CheckIrql(DISPATCH_LEVEL, api))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* r = IncomingFrom(Request, api);
    if (r == nullptr || cancel == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!r->incoming || !DriverOwns(r, api))
        return STATUS_INVALID_DEVICE_REQUEST;
    {
        // Stored before the routine goes onto the Irp, because a cancel on another thread may run
        // it the moment it is installed.
        auto lk = model::Lock();
        r->cancel = cancel;
        r->cancelRan = false;
    }
    // The request is captured as a bare pointer. That holds because CompleteIrp removes the
    // routine from the Irp before CompleteIncoming deletes the request.
    bool set = model::wdf::SetCancelRoutine(r->irp, [r] {
        PFN_WDF_REQUEST_CANCEL fn;
        Queue* q;
        {
            auto lk = model::Lock();
            fn = r->cancel;
            // Marked before the driver's routine is called, so a completion made inside that
            // routine knows there is nothing left to unhook.
            r->cancelRan = true;
            q = r->queue;
        }
        if (fn != nullptr)
            RunCallback(q != nullptr ? static_cast<Object*>(q) : r->device, q != nullptr ? q->lock : nullptr,
                        "EvtRequestCancel", [&] { fn(r->As<WDFREQUEST>()); });
    });
    if (!set) {
        auto lk = model::Lock();
        r->cancel = nullptr;
        return STATUS_CANCELLED;
    }
    return STATUS_SUCCESS;
}

} // namespace

// Returns nothing, so failures other than an earlier cancel are not passed to the driver. If the
// Irp was cancelled already, the routine runs on this thread before the call returns, and the
// driver must expect the request to be completed by then.
VOID WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel) {
    if (MarkCancelable(Request, EvtRequestCancel, "WdfRequestMarkCancelable") == STATUS_CANCELLED) {
        // Already cancelled: the framework calls the routine at once.
        auto* r = LookupAs<fx::Request>(Request, Kind::Request, "WdfRequestMarkCancelable");
        {
            auto lk = model::Lock();
            r->cancelRan = true;
        }
        // The queue and its lock are read before the callback starts; nothing may touch the
        // request afterwards, since the routine may have completed it.
        RunCallback(r->queue != nullptr ? static_cast<Object*>(r->queue) : r->device,
                    r->queue != nullptr ? r->queue->lock : nullptr, "EvtRequestCancel",
                    [&] { EvtRequestCancel(Request); });
    }
}

// Leaves an earlier cancel to the caller: on STATUS_CANCELLED the routine is not called and the
// driver still has to complete the request.
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel) {
    return MarkCancelable(Request, EvtRequestCancel, "WdfRequestMarkCancelableEx");
}

NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfRequestUnmarkCancelable"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* r = IncomingFrom(Request, "WdfRequestUnmarkCancelable");
    if (r == nullptr)
        return STATUS_INVALID_HANDLE;
    bool removed = model::wdf::ClearCancelRoutine(r->irp);
    auto lk = model::Lock();
    bool ran = r->cancelRan;
    r->cancel = nullptr;
    // Success takes both conditions: the routine was still on the Irp when it was cleared, and it
    // has not run.
    return removed && !ran ? STATUS_SUCCESS : STATUS_CANCELLED;
}

BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request) {
    auto* r = IncomingFrom(Request, "WdfRequestIsCanceled");
    if (r == nullptr)
        return FALSE;
    auto lk = model::Lock();
    // Reads the Irp's flag, which is set with or without a cancel routine, so a driver can poll
    // instead of marking the request cancelable. A driver-created request reports FALSE.
    return r->incoming && r->irp->cancelled ? TRUE : FALSE;
}

// ---- Driver-created requests ----

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget,
                          WDFREQUEST* Request) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfRequestCreate"))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (Request == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Request = nullptr;
    fx::IoTarget* t = nullptr;
    if (IoTarget != nullptr) {
        t = LookupAs<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfRequestCreate");
        if (t == nullptr)
            return STATUS_INVALID_HANDLE;
    }
    // The target is optional. With one, the request belongs to the target's driver; without one,
    // the driver has to be found from the calling context.
    Driver* d = t != nullptr ? t->driver : DriverForCreate("WdfRequestCreate");
    if (d == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    auto* r = new fx::Request(d);
    r->target = t;
    NTSTATUS st = AttachDefaultParent(r, RequestAttributes, "WdfRequestCreate");
    if (NT_SUCCESS(st))
        *Request = r->As<WDFREQUEST>();
    return st;
}

// Readies a driver-created request for another send. The completion routine and the format are
// both cleared, so the driver must set them again; the status becomes the one it passes in.
NTSTATUS WdfRequestReuse(WDFREQUEST Request, PWDF_REQUEST_REUSE_PARAMS ReuseParams) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfRequestReuse"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* r = LookupAs<fx::Request>(Request, Kind::Request, "WdfRequestReuse");
    if (r == nullptr)
        return STATUS_INVALID_HANDLE;
    if (ReuseParams == nullptr || ReuseParams->Size != sizeof(WDF_REQUEST_REUSE_PARAMS))
        return STATUS_INVALID_PARAMETER;
    if (r->incoming) {
        model::Violation("KMDF: WdfRequestReuse of a request the framework delivered",
                         "only requests the driver created can be reused");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    {
        auto lk = model::Lock();
        // An outstanding send still uses the formatted memories and will write its result into
        // this request, so it is refused before anything is reset.
        if (r->sentTo != nullptr) {
            lk.unlock();
            model::Violation("KMDF: WdfRequestReuse of a request in flight", "the send has not completed");
            return STATUS_INVALID_DEVICE_STATE;
        }
        r->status = ReuseParams->Status;
        r->information = 0;
        r->completion = nullptr;
        r->completionContext = nullptr;
        r->done = false;
    }
    DropFormat(r);
    return STATUS_SUCCESS;
}

VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    WDFCONTEXT CompletionContext) {
    auto* r = LookupAs<fx::Request>(Request, Kind::Request, "WdfRequestSetCompletionRoutine");
    if (r == nullptr)
        return;
    // The routine is read when the send completes, not when it starts, so the latest one set
    // before completion is the one called.
    auto lk = model::Lock();
    r->completion = CompletionRoutine;
    r->completionContext = CompletionContext;
}

VOID WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params) {
    auto* r = LookupAs<fx::Request>(Request, Kind::Request, "WdfRequestGetCompletionParams");
    if (r == nullptr || Params == nullptr)
        return;
    // Copies what Format filled in (type, buffers, offsets) together with the status and byte
    // count SendDone adds, under the lock so the two parts match.
    auto lk = model::Lock();
    *Params = r->params;
}

namespace fx {

// Formats a driver-created request: its memories are referenced until reuse or deletion.
NTSTATUS Format(WDFIOTARGET target, WDFREQUEST request, IoType type, ULONG code, WDFMEMORY in,
                PWDFMEMORY_OFFSET inOffset, WDFMEMORY out, PWDFMEMORY_OFFSET outOffset, const char* api) {
    if (!CheckIrql(DISPATCH_LEVEL, api))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* t = LookupAs<IoTarget>(target, Kind::IoTarget, api);
    auto* r = LookupAs<Request>(request, Kind::Request, api);
    if (t == nullptr || r == nullptr)
        return STATUS_INVALID_HANDLE;
    if (r->incoming)
        return STATUS_INVALID_DEVICE_REQUEST;
    {
        auto lk = model::Lock();
        if (r->sentTo != nullptr)
            return STATUS_INVALID_DEVICE_STATE;
    }
    uint8_t* inAt;
    size_t inLen;
    uint8_t* outAt;
    size_t outLen;
    // The handles are verified before Span asks them for their buffers. All checks come before
    // DropFormat, so a format that fails leaves the previous one usable.
    if (in != nullptr && Lookup(in, Kind::Memory, api) == nullptr)
        return STATUS_INVALID_HANDLE;
    if (out != nullptr && Lookup(out, Kind::Memory, api) == nullptr)
        return STATUS_INVALID_HANDLE;
    NTSTATUS st = Span(in, inOffset, &inAt, &inLen);
    if (NT_SUCCESS(st))
        st = Span(out, outOffset, &outAt, &outLen);
    if (!NT_SUCCESS(st))
        return st;
    DropFormat(r);
    if (in != nullptr)
        WdfObjectReference(in);
    if (out != nullptr)
        WdfObjectReference(out);
    auto lk = model::Lock();
    r->formatted = true;
    r->type = type;
    r->code = code;
    r->fmtIn = in;
    r->fmtOut = out;
    r->inBuf = inAt;
    r->inLen = inLen;
    r->outBuf = outAt;
    r->outLen = outLen;
    // Kept for the completion parameters only; inBuf and outBuf already include the offset, so it
    // must not be added again.
    r->inOffset = inOffset != nullptr ? inOffset->BufferOffset : 0;
    r->outOffset = outOffset != nullptr ? outOffset->BufferOffset : 0;
    // Also clears the results of an earlier send.
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&r->params);
    switch (type) {
    case IoType::Read:
        r->params.Type = WdfRequestTypeRead;
        r->params.Parameters.Read.Buffer = out;
        r->params.Parameters.Read.Length = outLen;
        r->params.Parameters.Read.Offset = r->outOffset;
        break;
    case IoType::Write:
        r->params.Type = WdfRequestTypeWrite;
        r->params.Parameters.Write.Buffer = in;
        r->params.Parameters.Write.Length = inLen;
        r->params.Parameters.Write.Offset = r->inOffset;
        break;
    // Types other than read and write are described as a device control, internal unless the type
    // is DeviceControl.
    default:
        r->params.Type =
            type == IoType::DeviceControl ? WdfRequestTypeDeviceControl : WdfRequestTypeDeviceControlInternal;
        r->params.Parameters.Ioctl.IoControlCode = code;
        r->params.Parameters.Ioctl.Input.Buffer = in;
        r->params.Parameters.Ioctl.Input.Offset = r->inOffset;
        r->params.Parameters.Ioctl.Output.Buffer = out;
        r->params.Parameters.Ioctl.Output.Offset = r->outOffset;
        r->params.Parameters.Ioctl.Output.Length = outLen;
        break;
    }
    return STATUS_SUCCESS;
}

// Hands the request's Irp to the target's device; false (status set) when the target takes nothing now.
bool Launch(Request* r, IoTarget* t, bool ignoreState) {
    IrpRef irp;
    std::shared_ptr<model::wdf::IoDevice> to;
    {
        auto lk = model::Lock();
        bool started = t->state == WdfIoTargetStarted;
        // A send that ignores the target's state also passes a stopped or purged target, provided
        // it still has a device. Otherwise a stopped target holds the request for later, and any
        // other state fails it.
        if (!started && !(ignoreState && t->to != nullptr &&
                          (t->state == WdfIoTargetStopped || t->state == WdfIoTargetPurged))) {
            if (t->state == WdfIoTargetStopped) {
                r->sentTo = t;
                r->done = false;
                model::SyncRelease(&r->waiting); // whoever launches or fails it sees it as the sender left it
                t->waiting.push_back(r);
                lk.unlock();
                Reference(r); // the wait's, dropped once it goes or fails
                return true;  // goes when the target starts
            }
            r->status = STATUS_INVALID_DEVICE_STATE;
            return false;
        }
        // The input bytes are copied now, not at WdfRequestSend: a request held by a stopped
        // target picks up its data only when it is launched.
        irp = model::wdf::NewIrp(r->type, r->code, r->inBuf, r->inLen, r->outLen);
        irp->file = t->file;
        r->irp = irp;
        r->sentTo = t;
        r->done = false;
        t->sent.push_back(r);
        // Held by a shared pointer, so the device outlives the call to Dispatch, which is made
        // without the lock.
        to = t->to;
    }
    Reference(r); // the send's, dropped when it completes
    // Set before Dispatch, because the device may complete the Irp inside that call. For the same
    // reason the request is not touched after it.
    irp->onComplete = [r](model::wdf::Irp& i) { SendDone(r, i); };
    to->Dispatch(irp);
    return true;
}

// The requests that waited for a stopped target go now, or fail when it closed meanwhile.
void LaunchWaiting(IoTarget* t) {
    std::vector<Request*> go;
    {
        auto lk = model::Lock();
        // The list is swapped out whole, so a request that Launch holds back again, because the
        // target stopped once more, lands in the fresh list and is not visited twice in this pass.
        go.swap(t->waiting);
        for (Request* r : go)
            r->sentTo = nullptr;
    }
    for (Request* r : go) {
        model::SyncAcquire(&r->waiting);
        if (Launch(r, t, false)) {
            // Launch took a reference of its own, for the send or for a new wait, so the old
            // wait's is dropped.
            Dereference(r);
            continue;
        }
        // A request that cannot go still has to be finished, so it is given a stand-alone Irp
        // carrying the error and sent down the normal completion path. sentTo is restored so the
        // routine is told its target, and SendDone drops the wait's reference.
        model::wdf::Irp failed;
        {
            auto lk = model::Lock();
            failed.status = r->status;
            r->sentTo = t;
        }
        SendDone(r, failed);
    }
}

} // namespace fx

BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options) {
    bool sync = Options != nullptr && (Options->Flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) != 0;
    // A synchronous send blocks its thread, which is allowed only at PASSIVE_LEVEL.
    if (!CheckIrql(sync ? PASSIVE_LEVEL : DISPATCH_LEVEL,
                   sync ? "WdfRequestSend (synchronous)" : "WdfRequestSend"))
        return FALSE;
    auto* r = LookupAs<fx::Request>(Request, Kind::Request, "WdfRequestSend");
    auto* t = LookupAs<fx::IoTarget>(Target, Kind::IoTarget, "WdfRequestSend");
    if (r == nullptr || t == nullptr)
        return FALSE;
    if (Options != nullptr && Options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
        auto lk = model::Lock();
        r->status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    if (r->incoming) {
        model::Violation("KMDF: sending a delivered request",
                         "the model sends only requests the driver created");
        return FALSE;
    }
    {
        auto lk = model::Lock();
        if (r->sentTo != nullptr) {
            lk.unlock();
            model::Violation("KMDF: request sent twice", "WdfRequestSend of a request still in flight");
            return FALSE;
        }
        if (!r->formatted) {
            lk.unlock();
            model::Violation("KMDF: request sent unformatted", "WdfRequestSend before a format call");
            return FALSE;
        }
        // Recorded before the launch, because SendDone may run inside it and uses the flag to
        // decide whether to call the completion routine.
        r->synchronous = sync;
    }
    bool ignore = Options != nullptr && (Options->Flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0;
    // FALSE means the request was not sent and no completion will follow; the reason is in the
    // request's status. TRUE means only that it was accepted.
    if (!Launch(r, t, ignore))
        return FALSE;
    if (!sync && !(Options != nullptr && (Options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) != 0))
        return TRUE;
    // A Timeout of 0 counts as no limit, even with the time-out flag set.
    model::Ticks deadline = model::kForever;
    if (Options != nullptr && (Options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) != 0 &&
        Options->Timeout != 0)
        deadline = DeadlineFrom(Options->Timeout);
    if (!sync) {
        model::Violation("KMDF model: asynchronous send with a time-out",
                         "the model times out synchronous sends only");
        return TRUE;
    }
    auto lk = model::Lock();
    bool done = model::Wait(
        lk, [r] { return r->done; }, deadline, "a synchronous request to complete", r);
    // Time ran out while the request was still held by a stopped target. There is no send to
    // cancel: taking it off the list under the lock keeps LaunchWaiting from finding it, and the
    // wait's reference is dropped here because SendDone will not run for it.
    if (!done && r->sentTo != nullptr) {
        auto& w = r->sentTo->waiting;
        if (std::find(w.begin(), w.end(), r) != w.end()) { // never left the stopped target
            w.erase(std::remove(w.begin(), w.end(), r), w.end());
            r->sentTo = nullptr;
            r->done = true;
            r->status = STATUS_IO_TIMEOUT;
            lk.unlock();
            Dereference(r);
            return TRUE;
        }
    }
    if (!done) {
        IrpRef irp = r->irp;
        lk.unlock();
        if (irp != nullptr)
            model::wdf::CancelIrp(irp);
        lk.lock();
        // Waits for the real completion even after the time-out, because SendDone still writes to
        // the driver's output memory, which the driver may free once this call returns.
        model::Wait(
            lk, [r] { return r->done; }, model::kForever, "a timed-out request to complete", r);
        // Replaces the status SendDone stored, so the driver sees a time-out whatever the
        // cancelled Irp reported.
        r->status = STATUS_IO_TIMEOUT;
    }
    lk.unlock();
    // Pairs with the release in SendDone, made after the output was copied into the driver's
    // memory.
    model::SyncAcquire(r);
    return TRUE;
}

BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfRequestCancelSentRequest"))
        return FALSE;
    auto* r = LookupAs<fx::Request>(Request, Kind::Request, "WdfRequestCancelSentRequest");
    if (r == nullptr)
        return FALSE;
    IrpRef irp;
    {
        auto lk = model::Lock();
        if (r->sentTo == nullptr || r->done)
            return FALSE;
        // The shared reference keeps the Irp alive after the lock is released, even if the send
        // completes in between; CancelIrp then finds it completed and does nothing.
        irp = r->irp;
    }
    if (irp == nullptr)
        return FALSE;
    model::wdf::CancelIrp(irp);
    // TRUE means the cancel was passed on, not that the request has ended. The driver must still
    // wait for its completion before it reuses or deletes the request.
    return TRUE;
}
