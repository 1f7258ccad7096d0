// I/O queues: presenting requests to the driver (sequential, parallel, manual), power management, start,
// stop and purge, forwarding between queues, and the device's dispatching of request types.
#include <algorithm>
#include <set>

#include "kernel/kernel_model.h"
#include "wdf/fx_io.h"

namespace fx {

namespace {

// Keyed by queue, so a callback of one queue can still set off presenting from another on the same
// thread. Rundown also looks here to learn whether it runs inside the queue's own presentation.
thread_local std::set<const Queue*> tlPumping; // queues this thread presents from (no nested presenting)

bool PoweredUp(Queue* q) { // caller holds the scheduler lock
    return !q->powerManaged || (q->device->io != nullptr && q->device->io->poweredUp);
}

// Caller holds the scheduler lock.
bool CanPresent(Queue* q) {
    if (q->pending.empty() || q->config.DispatchType == WdfIoQueueDispatchManual || !q->dispatching ||
        !PoweredUp(q))
        return false;
    if (q->config.DispatchType == WdfIoQueueDispatchSequential)
        return q->owned.empty();
    // Both 0 and the all-ones value mean no limit. With a limit of 4, three owned requests let a
    // fourth out, and the fifth waits until one leaves owned.
    ULONG limit = q->config.Settings.Parallel.NumberOfPresentedRequests;
    return limit == 0 || limit == static_cast<ULONG>(-1) || q->owned.size() < limit;
}

// The request is already in owned. A missing callback for its type falls through to EvtIoDefault,
// and without that the request is failed here. The lengths are read before the driver's code runs,
// since it may complete the request inside the callback.
void Present(Queue* q, Request* r) {
    WDFQUEUE qh = q->As<WDFQUEUE>();
    WDFREQUEST rh = r->As<WDFREQUEST>();
    const WDF_IO_QUEUE_CONFIG& c = q->config;
    const model::wdf::Irp& irp = *r->irp;
    auto run = [&](const char* what, auto&& fn) { RunCallback(q, q->lock, what, fn); };
    switch (irp.type) {
    case IoType::Read:
        if (c.EvtIoRead != nullptr)
            return run("EvtIoRead", [&] { c.EvtIoRead(qh, rh, irp.outLen); });
        break;
    case IoType::Write:
        if (c.EvtIoWrite != nullptr)
            return run("EvtIoWrite", [&] { c.EvtIoWrite(qh, rh, irp.inLen); });
        break;
    case IoType::DeviceControl:
        if (c.EvtIoDeviceControl != nullptr)
            return run("EvtIoDeviceControl",
                       [&] { c.EvtIoDeviceControl(qh, rh, irp.outLen, irp.inLen, irp.code); });
        break;
    case IoType::InternalDeviceControl:
        if (c.EvtIoInternalDeviceControl != nullptr)
            return run("EvtIoInternalDeviceControl",
                       [&] { c.EvtIoInternalDeviceControl(qh, rh, irp.outLen, irp.inLen, irp.code); });
        break;
    default:
        break;
    }
    if (c.EvtIoDefault != nullptr)
        return run("EvtIoDefault", [&] { c.EvtIoDefault(qh, rh); });
    CompleteIncoming(r, STATUS_INVALID_DEVICE_REQUEST, 0); // the queue has no callback for this type
}

// Completes what a queue will not present: with STATUS_CANCELLED, or through EvtIoCanceledOnQueue.
void CancelQueued(Queue* q, const std::vector<Request*>& rs) {
    // The requests must already be out of pending. With EvtIoCanceledOnQueue the driver becomes
    // their owner and has to complete them itself; otherwise each is completed here.
    for (Request* r : rs) {
        if (q->config.EvtIoCanceledOnQueue != nullptr) {
            {
                // Listed in owned before the driver hears of it, so that a synchronous purge or a
                // deletion waits for its completion.
                auto lk = model::Lock();
                r->where = Request::Where::Driver;
                q->owned.push_back(r);
            }
            RunCallback(q, q->lock, "EvtIoCanceledOnQueue",
                        [&] { q->config.EvtIoCanceledOnQueue(q->As<WDFQUEUE>(), r->As<WDFREQUEST>()); });
        } else {
            {
                auto lk = model::Lock();
                r->where = Request::Where::Driver;
                r->queue = nullptr;
            }
            CompleteIncoming(r, STATUS_CANCELLED, 0);
        }
    }
}

// A queued request's Irp was cancelled: it leaves the queue (when still there).
void OnQueuedCancel(Queue* q, Request* r) {
    {
        // Pump or a purge may take the request first; whoever removes it from pending under the
        // lock deals with it. The search compares pointers only, and r is read only once it was
        // found, since it may be gone already.
        auto lk = model::Lock();
        auto it = std::find(q->pending.begin(), q->pending.end(), r);
        if (it == q->pending.end() || r->where != Request::Where::InQueue)
            return;
        q->pending.erase(it);
        NoteIoActivity(q);
    }
    CancelQueued(q, {r});
}

// Waits without a time limit, and for owned alone: requests still pending do not hold it up.
// Called from a callback that itself holds a request of this queue, it waits until some other
// thread completes that one.
void WaitOwnedDone(Queue* q, const char* what) {
    auto lk = model::Lock();
    model::Wait(
        lk, [q] { return q->owned.empty(); }, model::kForever, what, q);
}

// Takes every queued request out, and cancels the driver's cancelable ones.
void PurgeRequests(Queue* q) {
    std::vector<Request*> queued;
    std::vector<IrpRef> cancel;
    {
        auto lk = model::Lock();
        // Refusing new requests and emptying pending happen in one lock hold, so none can slip in
        // between. The dispatching flag stays as it was.
        q->accepting = false;
        queued.swap(q->pending);
        for (Request* r : q->owned)
            cancel.push_back(r->irp);
    }
    CancelQueued(q, queued);
    for (const IrpRef& irp : cancel)
        model::wdf::CancelIrp(irp);
}

void RegisterIdle(Queue* q, PFN_WDF_IO_QUEUE_STATE fn, WDFCONTEXT ctx) {
    if (fn != nullptr) {
        auto lk = model::Lock();
        q->whenIdle.push_back({fn, ctx});
    }
    // Checked at once: when the driver owns nothing, the function just registered runs before this
    // returns; otherwise it waits in whenIdle.
    QueueIdleCheck(q);
}

} // namespace

// Idle means that the driver owns no request; pending ones do not count. The list is swapped out
// under the lock, so each registration runs once even if two threads check together, and a
// callback may register anew.
void QueueIdleCheck(Queue* q) {
    std::vector<std::pair<PFN_WDF_IO_QUEUE_STATE, WDFCONTEXT>> run;
    {
        auto lk = model::Lock();
        if (!q->owned.empty() || q->whenIdle.empty())
            return;
        run.swap(q->whenIdle);
    }
    for (const auto& entry : run)
        RunCallback(q, nullptr, "EvtIoQueueState", [&] { entry.first(q->As<WDFQUEUE>(), entry.second); });
}

void Pump(Queue* q) {
    // On a sequential queue, a callback that forwards request A away gets here through
    // WdfRequestForwardToIoQueue. The inner call returns, the outer loop finds owned empty and
    // presents B, so the stack does not grow with the number of requests.
    if (tlPumping.count(q) != 0)
        return; // the outer presentation on this thread picks it up
    if (q->passiveLevel && model::CurrentIrql() > PASSIVE_LEVEL) {
        model::QueueWork(&q->pumpCall); // a passive-level queue's callbacks run on a worker
        return;
    }
    tlPumping.insert(q);
    {
        auto lk = model::Lock();
        q->presenting++;
    }
    for (;;) {
        Request* r;
        {
            auto lk = model::Lock();
            // Asked again for every request, as the callback ran without the lock and the queue
            // may have been stopped, or the device powered down, meanwhile.
            if (!CanPresent(q))
                break;
            // Check and move share one lock hold, so two threads pumping together cannot exceed
            // the limit, and a cancel from here on no longer finds the request in pending.
            r = q->pending.front();
            q->pending.erase(q->pending.begin());
            r->where = Request::Where::Driver;
            q->owned.push_back(r);
        }
        model::wdf::ClearCancelRoutine(r->irp); // the queue's; the driver sets its own
        Present(q, r);
    }
    {
        auto lk = model::Lock();
        // Once the count drops and the lock is released, a waiting Rundown may finish and the
        // queue may go; what follows uses only the pointer's value.
        q->presenting--;
        model::SyncRelease(&q->presenting);
        model::Notify(lk);
    }
    tlPumping.erase(q);
}

void Enqueue(Queue* q, Request* r) {
    const model::wdf::Irp& irp = *r->irp;
    // Zero-length reads and writes are completed by the framework unless the queue asks for them.
    if (!q->config.AllowZeroLengthRequests &&
        ((irp.type == IoType::Read && irp.outLen == 0) || (irp.type == IoType::Write && irp.inLen == 0))) {
        // A read with outLen 0 ends here with success and 0 bytes, even on a queue that accepts
        // nothing at the moment, and never enters pending.
        CompleteIncoming(r, STATUS_SUCCESS, 0);
        return;
    }
    {
        auto lk = model::Lock();
        if (q->accepting && q->state == State::Live) {
            r->queue = q;
            r->where = Request::Where::InQueue;
            q->pending.push_back(r);
            NoteIoActivity(q);
        } else {
            r->queue = nullptr;
            r->where = Request::Where::Driver;
            lk.unlock();
            CompleteIncoming(r, STATUS_CANCELLED, 0);
            return;
        }
    }
    // Set only after the request is in pending, because OnQueuedCancel acts on nothing else. A
    // false result means the Irp was cancelled already, so the cancel is carried out here.
    if (!model::wdf::SetCancelRoutine(r->irp, [q, r] { OnQueuedCancel(q, r); }))
        OnQueuedCancel(q, r);
    Pump(q);
}

NTSTATUS QueueCreated(Queue* q) {
    // Only WdfFalse opts out: WdfUseDefault gives a power-managed queue.
    q->powerManaged = q->config.PowerManaged != WdfFalse;
    q->pumpCall.fn = [q] { Pump(q); };
    if (q->config.DispatchType == WdfIoQueueDispatchManual &&
        (q->config.EvtIoRead != nullptr || q->config.EvtIoWrite != nullptr ||
         q->config.EvtIoDeviceControl != nullptr || q->config.EvtIoDefault != nullptr))
        return STATUS_INVALID_PARAMETER; // a manual queue presents nothing
    auto lk = model::Lock();
    if (q->config.DefaultQueue) {
        // The slot is tested and claimed in one lock hold, so two threads creating a default queue
        // for the same device cannot both succeed.
        DeviceIo& io = IoOf(q->device);
        if (io.defaultQueue != nullptr)
            return STATUS_INVALID_DEVICE_STATE;
        io.defaultQueue = q;
    }
    model::SyncRelease(static_cast<const Object*>(q)); // a power change that finds it sees it whole
    // Until this is set HoldQueues passes the queue over, so power changes neither pump it nor
    // wait for it.
    q->listed = true;
    return STATUS_SUCCESS;
}

// The order matters: new requests are shut out and queued ones cancelled, then the driver's are
// waited for, then presentations in progress, and only then is the queue unhooked from the device.
void Queue::Rundown() {
    PurgeRequests(this);
    WaitOwnedDone(this, "the driver to complete the requests of a queue being deleted");
    {
        auto lk = model::Lock();
        // A callback may still run after it completed its request: the queue goes once every presentation
        // returned (but the one this thread may be in).
        const int own = tlPumping.count(this) != 0 ? 1 : 0;
        // When the driver deletes the queue from one of its own callbacks, presenting still counts
        // this thread: own is 1, and waiting for 0 would never end.
        model::Wait(
            lk, [this, own] { return !pumpCall.queued && pumpCall.runningCount == 0 && presenting == own; },
            model::kForever, "a queue's presentation to finish", this);
        if (device->io != nullptr) {
            DeviceIo& io = *device->io;
            if (io.defaultQueue == this)
                io.defaultQueue = nullptr;
            for (auto it = io.dispatch.begin(); it != io.dispatch.end();)
                it = it->second == this ? io.dispatch.erase(it) : std::next(it);
        }
    }
    model::SyncAcquire(&pumpCall);
    model::SyncAcquire(&presenting);
}

// Only requests still in pending are cancelled; those the driver owns are left to it.
void QueuesFlushFile(Device* dev, FileObject* file) {
    for (Object* o : ChildrenOfKind(dev, Kind::Queue)) {
        auto* q = static_cast<Queue*>(o);
        std::vector<Request*> flushed;
        {
            auto lk = model::Lock();
            for (auto it = q->pending.begin(); it != q->pending.end();)
                if ((*it)->file == file) {
                    flushed.push_back(*it);
                    it = q->pending.erase(it);
                    NoteIoActivity(q);
                } else {
                    ++it;
                }
        }
        for (Request* r : flushed)
            model::wdf::ClearCancelRoutine(r->irp);
        CancelQueued(q, flushed);
    }
}

namespace {

// The device's live queues, each referenced: one the driver deletes meanwhile stays until it was served. A
// queue another thread created is taken over once its creation finished (a queue still being set up is not
// in the list yet).
std::vector<Queue*> HoldQueues(Device* dev) {
    std::vector<Queue*> out;
    {
        auto lk = model::Lock();
        for (Object* c : dev->children)
            if (c->kind == Kind::Queue && c->state == State::Live && static_cast<Queue*>(c)->listed) {
                c->refs++;
                out.push_back(static_cast<Queue*>(c));
            }
    }
    for (Queue* q : out)
        model::SyncAcquire(static_cast<const Object*>(q)); // as its creation handed it over
    return out;
}

void ReleaseQueues(const std::vector<Queue*>& held) {
    for (Queue* q : held)
        Dereference(q);
}

} // namespace

// The caller holds the scheduler lock, as idleSince is written without taking it here. Queues that
// are not power-managed leave the idle time-out alone.
void NoteIoActivity(Queue* q) {
    if (q != nullptr && q->powerManaged && q->device != nullptr)
        q->device->power.idleSince = model::Now();
}

// Requests the driver holds count as much as queued ones, so one it parks for long keeps the
// device from idling out.
bool PowerManagedIoPending(Device* dev) {
    for (Object* o : ChildrenOfKind(dev, Kind::Queue)) {
        auto* q = static_cast<Queue*>(o);
        auto lk = model::Lock();
        if (q->powerManaged && (!q->pending.empty() || !q->owned.empty()))
            return true;
    }
    return false;
}

void QueuesPowerUp(Device* dev) {
    {
        auto lk = model::Lock();
        // Set before the pumping, since CanPresent refuses a power-managed queue until then.
        IoOf(dev).poweredUp = true;
    }
    const std::vector<Queue*> held = HoldQueues(dev);
    for (Queue* q : held)
        Pump(q);
    ReleaseQueues(held);
}

void QueuesPowerDown(Device* dev) {
    {
        auto lk = model::Lock();
        // Cleared first: from here on no request is presented from a power-managed queue, and
        // those presented before are already in owned, where the loop below finds them.
        IoOf(dev).poweredUp = false;
    }
    // The driver hears of the requests it owns from power-managed queues and must complete or acknowledge
    // them before the device leaves D0.
    const std::vector<Queue*> held = HoldQueues(dev);
    for (Queue* q : held) {
        if (!q->powerManaged)
            continue;
        std::vector<Request*> owned;
        {
            auto lk = model::Lock();
            for (Request* r : q->owned)
                if (!r->stopNotified) {
                    r->stopNotified = true;
                    r->refs++; // the framework's reference: the driver may complete it while it hears of it
                    owned.push_back(r);
                }
        }
        for (Request* r : owned) {
            if (q->config.EvtIoStop != nullptr) {
                ULONG flags = WdfRequestStopActionSuspend;
                {
                    auto lk = model::Lock();
                    // With a cancel routine on the Irp the flags are Suspend and Cancelable
                    // together, otherwise Suspend alone.
                    if (r->irp->cancelRoutine)
                        flags |= WdfRequestStopRequestCancelable;
                }
                RunCallback(q, q->lock, "EvtIoStop",
                            [&] { q->config.EvtIoStop(q->As<WDFQUEUE>(), r->As<WDFREQUEST>(), flags); });
            }
            Dereference(r);
        }
        auto lk = model::Lock();
        model::Wait(
            lk,
            [q] {
                // An empty owned list passes at once. If the driver owned A and B, completed A and
                // acknowledged B without requeueing, only B is left, and its stopAcked lets the
                // device go on while the driver keeps it.
                for (Request* r : q->owned)
                    if (!r->stopAcked)
                        return false;
                return true;
            },
            model::kForever, "the driver to complete or acknowledge its requests before D0 exit", q);
    }
    ReleaseQueues(held);
}

} // namespace fx

using namespace fx;

NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE Device, WDFQUEUE Queue,
                                              WDF_REQUEST_TYPE RequestType) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfDeviceConfigureRequestDispatching"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDeviceConfigureRequestDispatching");
    auto* q = LookupAs<fx::Queue>(Queue, Kind::Queue, "WdfDeviceConfigureRequestDispatching");
    if (dev == nullptr || q == nullptr)
        return STATUS_INVALID_HANDLE;
    if (q->device != dev)
        return STATUS_INVALID_DEVICE_REQUEST;
    switch (RequestType) {
    case WdfRequestTypeRead:
    case WdfRequestTypeWrite:
    case WdfRequestTypeDeviceControl:
    case WdfRequestTypeDeviceControlInternal:
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    auto lk = model::Lock();
    DeviceIo& io = IoOf(dev);
    if (io.dispatch.count(RequestType) != 0)
        return STATUS_INVALID_DEVICE_STATE;
    io.dispatch[RequestType] = q;
    return STATUS_SUCCESS;
}

WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device) {
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDeviceGetDefaultQueue");
    if (dev == nullptr)
        return nullptr;
    auto lk = model::Lock();
    Queue* q = IoOf(dev).defaultQueue;
    return q != nullptr ? q->As<WDFQUEUE>() : nullptr;
}

// Takes the front request for the driver, as Pump does, but looks at neither the dispatch type nor
// the limit on presented requests.
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfIoQueueRetrieveNextRequest"))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (OutRequest == nullptr)
        return STATUS_INVALID_PARAMETER;
    *OutRequest = nullptr;
    auto* q = LookupAs<fx::Queue>(Queue, Kind::Queue, "WdfIoQueueRetrieveNextRequest");
    if (q == nullptr)
        return STATUS_INVALID_HANDLE;
    fx::Request* r;
    {
        auto lk = model::Lock();
        // Emptiness is tested before power, so an empty queue of a device that is down gives
        // STATUS_NO_MORE_ENTRIES and not STATUS_INVALID_DEVICE_STATE.
        if (q->pending.empty() || !q->dispatching)
            return STATUS_NO_MORE_ENTRIES;
        if (q->powerManaged && !PoweredUp(q))
            return STATUS_INVALID_DEVICE_STATE;
        r = q->pending.front();
        q->pending.erase(q->pending.begin());
        r->where = fx::Request::Where::Driver;
        q->owned.push_back(r);
    }
    model::wdf::ClearCancelRoutine(r->irp);
    *OutRequest = r->As<WDFREQUEST>();
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfRequestForwardToIoQueue"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* r = LookupAs<fx::Request>(Request, Kind::Request, "WdfRequestForwardToIoQueue");
    auto* to = LookupAs<fx::Queue>(DestinationQueue, Kind::Queue, "WdfRequestForwardToIoQueue");
    if (r == nullptr || to == nullptr)
        return STATUS_INVALID_HANDLE;
    fx::Queue* from;
    {
        auto lk = model::Lock();
        if (!r->incoming || r->where != fx::Request::Where::Driver) {
            lk.unlock();
            model::Violation("KMDF: forwarding a request the driver does not own",
                             "WdfRequestForwardToIoQueue");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (r->queue == to || to->device != r->device)
            return STATUS_INVALID_DEVICE_REQUEST;
        if (r->cancel != nullptr) {
            lk.unlock();
            model::Violation("KMDF: forwarding a cancelable request",
                             "unmark the request cancelable before forwarding it");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (!to->accepting)
            return STATUS_INVALID_DEVICE_STATE;
        from = r->queue;
        if (from != nullptr) {
            from->owned.erase(std::remove(from->owned.begin(), from->owned.end(), r), from->owned.end());
            NoteIoActivity(from);
        }
        // The request starts afresh in the new queue; with stopNotified still set, QueuesPowerDown
        // would not tell the driver of it there.
        r->stopNotified = false;
        r->stopAcked = false;
    }
    Enqueue(to, r);
    // The source queue lost a request: its idle callbacks may be due, and a sequential one may
    // present the next.
    if (from != nullptr) {
        QueueIdleCheck(from);
        Pump(from);
    }
    return STATUS_SUCCESS;
}

VOID WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue) {
    auto* r = LookupAs<fx::Request>(Request, Kind::Request, "WdfRequestStopAcknowledge");
    if (r == nullptr)
        return;
    fx::Queue* q;
    {
        auto lk = model::Lock();
        if (!r->stopNotified) {
            lk.unlock();
            model::Violation("KMDF: WdfRequestStopAcknowledge outside EvtIoStop",
                             "the request was not being stopped");
            return;
        }
        q = r->queue;
        // Without Requeue the driver keeps the request through the power-down: it stays in owned,
        // and the notification lets QueuesPowerDown look again.
        if (!Requeue) {
            r->stopAcked = true;
            model::Notify(lk);
            return;
        }
        if (q != nullptr)
            q->owned.erase(std::remove(q->owned.begin(), q->owned.end(), r), q->owned.end());
        r->stopNotified = false;
        r->where = fx::Request::Where::InQueue;
        // Put back at the front, the request goes ahead of those that arrived later. With
        // stopNotified cleared, a power-down after it was presented again tells the driver of it
        // anew.
        if (q != nullptr)
            q->pending.insert(q->pending.begin(), r);
        model::Notify(lk);
    }
}

VOID WdfIoQueueStart(WDFQUEUE Queue) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfIoQueueStart"))
        return;
    auto* q = LookupAs<fx::Queue>(Queue, Kind::Queue, "WdfIoQueueStart");
    if (q == nullptr)
        return;
    {
        auto lk = model::Lock();
        // Both flags are set, so a start undoes a purge as well as a stop.
        q->accepting = true;
        q->dispatching = true;
    }
    Pump(q);
}

VOID WdfIoQueueStop(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE StopComplete, WDFCONTEXT Context) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfIoQueueStop"))
        return;
    auto* q = LookupAs<fx::Queue>(Queue, Kind::Queue, "WdfIoQueueStop");
    if (q == nullptr)
        return;
    {
        auto lk = model::Lock();
        // The accepting flag is left alone: requests that arrive at a stopped queue can pile up in
        // pending until WdfIoQueueStart.
        q->dispatching = false;
    }
    RegisterIdle(q, StopComplete, Context);
}

VOID WdfIoQueueStopSynchronously(WDFQUEUE Queue) {
    if (!CheckIrql(PASSIVE_LEVEL, "WdfIoQueueStopSynchronously"))
        return;
    auto* q = LookupAs<fx::Queue>(Queue, Kind::Queue, "WdfIoQueueStopSynchronously");
    if (q == nullptr)
        return;
    {
        auto lk = model::Lock();
        q->dispatching = false;
    }
    WaitOwnedDone(q, "the driver to complete the requests of a stopping queue");
}

VOID WdfIoQueuePurge(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE PurgeComplete, WDFCONTEXT Context) {
    if (!CheckIrql(DISPATCH_LEVEL, "WdfIoQueuePurge"))
        return;
    auto* q = LookupAs<fx::Queue>(Queue, Kind::Queue, "WdfIoQueuePurge");
    if (q == nullptr)
        return;
    // Unlike a stop, this clears accepting and leaves dispatching as it was, so the queue takes no
    // further requests until WdfIoQueueStart.
    PurgeRequests(q);
    RegisterIdle(q, PurgeComplete, Context);
}

VOID WdfIoQueuePurgeSynchronously(WDFQUEUE Queue) {
    if (!CheckIrql(PASSIVE_LEVEL, "WdfIoQueuePurgeSynchronously"))
        return;
    auto* q = LookupAs<fx::Queue>(Queue, Kind::Queue, "WdfIoQueuePurgeSynchronously");
    if (q == nullptr)
        return;
    PurgeRequests(q);
    WaitOwnedDone(q, "the driver to complete the requests of a purged queue");
}

WDF_IO_QUEUE_STATE WdfIoQueueGetState(WDFQUEUE Queue, PULONG QueueRequests, PULONG DriverRequests) {
    auto* q = LookupAs<fx::Queue>(Queue, Kind::Queue, "WdfIoQueueGetState");
    if (q == nullptr)
        return static_cast<WDF_IO_QUEUE_STATE>(0);
    auto lk = model::Lock();
    // Counts and flags come from one lock hold and so agree. A started queue with nothing pending
    // and two requests at the driver gives 0 and 2, with WdfIoQueueNoRequests set but not
    // WdfIoQueueDriverNoRequests.
    if (QueueRequests != nullptr)
        *QueueRequests = static_cast<ULONG>(q->pending.size());
    if (DriverRequests != nullptr)
        *DriverRequests = static_cast<ULONG>(q->owned.size());
    int st = 0;
    if (q->accepting)
        st |= WdfIoQueueAcceptRequests;
    if (q->dispatching)
        st |= WdfIoQueueDispatchRequests;
    if (q->pending.empty())
        st |= WdfIoQueueNoRequests;
    if (q->owned.empty())
        st |= WdfIoQueueDriverNoRequests;
    if (q->powerManaged && !PoweredUp(q))
        st |= WdfIoQueuePnpHeld;
    return static_cast<WDF_IO_QUEUE_STATE>(st);
}
