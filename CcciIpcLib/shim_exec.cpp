// Execution half of the kernel shim: tasklets, work items and timers on KMDF objects, QueueCallback, system
// threads, waits and delays, and the library-wide terminate flag and event.
#include "linux_shim.h"

#include "ipc_upcalls.h"
#include "tarvex_trace.h"

namespace {

// The parent queues alive, so that a stop of the device deletes them (and what they parent) while the device
// stays for its next start. A queue deleted otherwise (by its user or with the device) leaves the list in
// its cleanup.
struct PARENT_QUEUE_CONTEXT {
    LIST_ENTRY link; // zero until listed
    // Lets the delete loop get from a list link to the handle it must delete.
    WDFQUEUE queue;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PARENT_QUEUE_CONTEXT, GetParentQueueContext)

KSPIN_LOCK g_parent_queues_lock;
// Starts out zeroed, so Flink is null until parent_queues_ready has run; no list operation may
// come before that.
LIST_ENTRY g_parent_queues;

// Caller holds the lock.
void parent_queues_ready() {
    // List macros need a head that points to itself. A second initialisation would drop the queues
    // already linked, hence the test for the zeroed state.
    if (g_parent_queues.Flink == nullptr)
        InitializeListHead(&g_parent_queues);
}

// Runs however the queue is deleted and finds the link in one of three states: null (never
// listed), linked in the global list, or linked to itself after the stop loop took it off.
VOID EvtParentQueueCleanup(WDFOBJECT queue) {
    LIST_ENTRY* link = &GetParentQueueContext(queue)->link;
    KIRQL irql;
    KeAcquireSpinLock(&g_parent_queues_lock, &irql);
    if (link->Flink != nullptr) { // one the stop took off links to itself
        // On a link to itself this only rewrites the entry's own pointers, so the stop loop and
        // this cleanup can both unlink the same queue without harm.
        RemoveEntryList(link);
        InitializeListHead(link);
    }
    KeReleaseSpinLock(&g_parent_queues_lock, irql);
}

} // namespace

WDFQUEUE IpcCreateQueueSynchronizationParentObject(WDF_EXECUTION_LEVEL level) {
    WDFDEVICE device = IpcGetWdfDevice(nullptr);
    if (device == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "no device");
        return nullptr;
    }
    WDF_IO_QUEUE_CONFIG config;
    // Manual dispatch with no I/O callbacks: the queue exists for its lock, execution level and
    // lifetime, not to deliver requests.
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    config.PowerManaged = WdfFalse;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, PARENT_QUEUE_CONTEXT);
    // The level decides what kind of lock the framework uses for the children. A work item with
    // automatic serialisation can't be created under a dispatch-level parent, so callers must pick
    // the level that suits the child.
    attributes.ExecutionLevel = level;
    attributes.SynchronizationScope = WdfSynchronizationScopeQueue;
    attributes.EvtCleanupCallback = EvtParentQueueCleanup;
    WDFQUEUE queue = nullptr;
    const NTSTATUS status = WdfIoQueueCreate(device, &config, &attributes, &queue);
    if (!NT_SUCCESS(status)) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "level %d: status 0x%08x", level,
                static_cast<unsigned>(status));
        return nullptr;
    }
    PARENT_QUEUE_CONTEXT* parent = GetParentQueueContext(queue);
    // Stored before the queue is listed, because the delete loop may take the entry as soon as the
    // lock is released.
    parent->queue = queue;
    LIST_ENTRY* link = &parent->link;
    KIRQL irql;
    KeAcquireSpinLock(&g_parent_queues_lock, &irql);
    parent_queues_ready();
    InsertTailList(&g_parent_queues, link);
    KeReleaseSpinLock(&g_parent_queues_lock, irql);
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "level %d: %p", level, queue);
    return queue;
}

VOID IpcDeleteSynchronizationParentObjects() {
    ULONG deleted = 0;
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&g_parent_queues_lock, &irql);
        parent_queues_ready();
        // Entries are popped one at a time instead of walked: the lock is dropped for each delete,
        // and cleanups of other queues may change the list meanwhile.
        LIST_ENTRY* link = IsListEmpty(&g_parent_queues) ? nullptr : RemoveHeadList(&g_parent_queues);
        if (link != nullptr)
            InitializeListHead(link);
        // Must be released before the delete, since EvtParentQueueCleanup takes the same lock and
        // a spin lock can't be taken twice by one holder.
        KeReleaseSpinLock(&g_parent_queues_lock, irql);
        if (link == nullptr)
            break;
        // The queue's children (a tasklet, work item or timer) run down with it.
        WdfObjectDelete(CONTAINING_RECORD(link, PARENT_QUEUE_CONTEXT, link)->queue);
        deleted++;
    }
    TraceFn(TRACE_LEVEL_INFORMATION, TRACE_FLAG_SHIM, "%u parent queues deleted", deleted);
}

namespace {

// The caller supplies the parent and context type in `attributes`; this adds the execution level
// and creates the timer stopped. The init macro leaves the period at zero, so each start fires the
// callback once.
NTSTATUS CreateTimer(const char* who, WDFTIMER* handle, PFN_WDF_TIMER function, BOOLEAN high_resolution,
                     WDF_OBJECT_ATTRIBUTES* attributes) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, function);
    config.AutomaticSerialization = TRUE;
    config.TolerableDelay = 0;
    config.UseHighResolutionTimer = high_resolution ? WdfTrue : WdfFalse;
    // Makes the framework call the function at passive level, so timer callbacks may wait or touch
    // pageable memory.
    attributes->ExecutionLevel = WdfExecutionLevelPassive;
    const NTSTATUS status = WdfTimerCreate(&config, attributes, handle);
    if (!NT_SUCCESS(status))
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "%s: status 0x%08x", who,
                            static_cast<unsigned>(status));
    return status;
}

// Creates an object with the context {owner, value} under a parent queue of its own, so that the framework
// serialises the object only with itself. `create` makes the object with the attributes it is given.
template <typename Handle, typename Create>
NTSTATUS CreateUnderOwnQueue(const char* who, Handle* handle, bool valid, WDF_EXECUTION_LEVEL level,
                             PVOID owner, ULONG value, Create create) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WWAN_OBJ_CONTEXT);
    // Bad parameters don't return early: each later step is skipped on a failed status, so all
    // outcomes reach the single trace at the end.
    NTSTATUS status = valid && handle != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    WDFQUEUE parent = nullptr;
    if (NT_SUCCESS(status)) {
        parent = IpcCreateQueueSynchronizationParentObject(level);
        // The queue function returns only null on failure, so a missing device also surfaces here
        // as insufficient resources.
        status = parent != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        attributes.ParentObject = parent;
        status = create(&attributes);
        if (NT_SUCCESS(status)) {
            // `create` has already stored the new handle in *handle. The object is idle until
            // someone queues or starts it, so the context is filled before a callback can read it.
            WWAN_OBJ_CONTEXT* ctx = GetWwanObjContext(*handle);
            ctx->owner = owner;
            ctx->value = value;
        } else {
            // Without a child the queue has no use; deleting it also takes it off the global list
            // through its cleanup.
            WdfObjectDelete(parent);
        }
    }
    DoTraceLevelMessage(NT_SUCCESS(status) ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM,
                        "%s: owner %p value %u: status 0x%08x", who, owner, value,
                        static_cast<unsigned>(status));
    return status;
}

} // namespace

NTSTATUS _tasklet_init(WDFDPC* handle, PFN_WDF_DPC function, PVOID owner, ULONG value) {
    return CreateUnderOwnQueue(__func__, handle, function != nullptr, WdfExecutionLevelDispatch, owner, value,
                               [&](WDF_OBJECT_ATTRIBUTES* attributes) {
                                   WDF_DPC_CONFIG config;
                                   WDF_DPC_CONFIG_INIT(&config, function);
                                   // The framework holds no lock around the function, so a tasklet
                                   // queued again while it runs may start on another processor.
                                   config.AutomaticSerialization = FALSE;
                                   return WdfDpcCreate(&config, attributes, handle);
                               });
}

NTSTATUS workitem_init(WDFWORKITEM* handle, PFN_WDF_WORKITEM function, PVOID owner, ULONG value) {
    return CreateUnderOwnQueue(__func__, handle, function != nullptr, WdfExecutionLevelPassive, owner, value,
                               [&](WDF_OBJECT_ATTRIBUTES* attributes) {
                                   WDF_WORKITEM_CONFIG config;
                                   WDF_WORKITEM_CONFIG_INIT(&config, function);
                                   // Runs the function under the parent queue's lock, which is why
                                   // the parent is created at passive level.
                                   config.AutomaticSerialization = TRUE;
                                   return WdfWorkItemCreate(&config, attributes, handle);
                               });
}

NTSTATUS win_create_timer(WDFTIMER* handle, PFN_WDF_TIMER function, BOOLEAN high_resolution) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The device itself is the parent, so IpcDeleteSynchronizationParentObjects does not delete
    // this timer; it lives until it is deleted explicitly or the device goes.
    attributes.ParentObject = IpcGetWdfDevice(nullptr);
    if (handle == nullptr || function == nullptr || attributes.ParentObject == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "no handle, function or device");
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = CreateTimer(__func__, handle, function, high_resolution, &attributes);
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "status 0x%08x", static_cast<unsigned>(status));
    return status;
}

NTSTATUS win_create_timer_ctx(WDFTIMER* handle, PFN_WDF_TIMER function, BOOLEAN high_resolution,
                              PVOID owner) {
    // Unlike win_create_timer, this timer hangs under a listed queue and goes at a stop. Its
    // callback finds `owner` through GetWwanObjContext; the value is 0.
    return CreateUnderOwnQueue(__func__, handle, function != nullptr, WdfExecutionLevelPassive, owner, 0,
                               [&](WDF_OBJECT_ATTRIBUTES* attributes) {
                                   return CreateTimer(__func__, handle, function, high_resolution,
                                                      attributes);
                               });
}

NTSTATUS win_create_timer_ex(WDFTIMER* handle, PFN_TIMER_EX function, BOOLEAN high_resolution) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TIMER_CB_CONTEXT);
    attributes.ParentObject = IpcGetWdfDevice(nullptr);
    if (handle == nullptr || function == nullptr || attributes.ParentObject == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "no handle, function or device");
        return STATUS_INVALID_PARAMETER;
    }
    // The framework calls _TIMER_EX_CB, which finds the real function in the context. As with
    // win_create_timer, the device is the parent and a stop does not delete the timer.
    const NTSTATUS status = CreateTimer(__func__, handle, _TIMER_EX_CB, high_resolution, &attributes);
    if (NT_SUCCESS(status)) {
        TIMER_CB_CONTEXT* ctx = GetTimerCbContext(*handle);
        // This is the address of the creator's variable, not a copy of the handle, so the variable
        // must stay valid for as long as the timer can fire.
        ctx->handle = handle;
        ctx->function = function;
    }
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%p: status 0x%08x", handle, static_cast<unsigned>(status));
    return status;
}

VOID _TIMER_EX_CB(WDFTIMER timer) {
    const TIMER_CB_CONTEXT* ctx = GetTimerCbContext(timer);
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%p", timer);
    if (ctx->function != nullptr && ctx->handle != nullptr)
        ctx->function(ctx->handle);
}

// Success means only that the work item is queued; the function may run before or after this
// returns. A failure is reported before anything is queued, and the function then never runs.
NTSTATUS QueueCallback(WDFDEVICE device, PFN_QUEUE_CALLBACK function, PVOID payload, UCHAR size,
                       BOOLEAN by_reference, UCHAR irql) {
    if (device == nullptr || function == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "no device or function");
        return STATUS_INVALID_PARAMETER;
    }
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, EvtQueueCallbackWorkItem);
    config.AutomaticSerialization = TRUE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WORKER_ITEM_CONTEXT);
    attributes.ParentObject = device;
    WDFWORKITEM work_item = nullptr;
    const NTSTATUS status = WdfWorkItemCreate(&config, &attributes, &work_item);
    if (!NT_SUCCESS(status)) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "status 0x%08x", static_cast<unsigned>(status));
        return status;
    }
    WORKER_ITEM_CONTEXT* ctx = GetWorkerItemContext(work_item);
    ctx->function = function;
    ctx->irql = irql;
    ctx->by_reference = by_reference ? 1 : 0;
    // Only the pointer is kept and `size` plays no part, so the memory it points to must stay
    // valid until the function has run.
    if (by_reference) {
        static_assert(sizeof(PVOID) <= QUEUE_CALLBACK_PAYLOAD_SIZE);
        RtlCopyMemory(ctx->payload, &payload, sizeof(PVOID));
    } else {
        // A copy taken now: the caller may reuse its buffer as soon as this returns.
        const UCHAR n = payload != nullptr ? size : 0;
        // No bounds check is needed: a UCHAR size is at most 255 and the payload holds 256 bytes.
        if (n != 0)
            RtlCopyMemory(ctx->payload, payload, n);
        ctx->size = n;
    }
    // Traced before the enqueue: the work item may run and delete itself before the enqueue returns.
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%p size %u by reference %u irql %u", work_item, size,
            ctx->by_reference, irql);
    WdfWorkItemEnqueue(work_item);
    return STATUS_SUCCESS;
}

VOID EvtQueueCallbackWorkItem(WDFWORKITEM work_item) {
    WORKER_ITEM_CONTEXT* ctx = GetWorkerItemContext(work_item);
    KIRQL old_irql = PASSIVE_LEVEL;
    // KeRaiseIrql must not be given a level below the current one. With irql 2 the function runs
    // at dispatch level and must not wait; with 0 it stays at the worker's own level.
    const bool raise = ctx->irql != 0 && ctx->irql > KeGetCurrentIrql();
    if (raise)
        KeRaiseIrql(ctx->irql, &old_irql);
    // By value, the function gets a pointer into the work item's context, which is gone after the
    // delete below, so it must not keep that pointer.
    PVOID argument = ctx->payload;
    if (ctx->by_reference)
        RtlCopyMemory(&argument, ctx->payload, sizeof(PVOID));
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%p", work_item);
    ctx->function(argument);
    // A system worker thread must be given back at the IRQL it came with.
    if (raise)
        KeLowerIrql(old_irql);
    WdfObjectDelete(work_item);
}

// The thread belongs to the system process. On success the caller owns the handle in *handle and
// has to close it.
NTSTATUS win_create_thread(PHANDLE handle, PKSTART_ROUTINE start, PVOID context) {
    const NTSTATUS status =
        PsCreateSystemThread(handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, start, context);
    TraceFn(NT_SUCCESS(status) ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM,
            "context %p: status 0x%08x", context, static_cast<unsigned>(status));
    return status;
}

// A true condition returns at once and leaves the event as it is. The condition is passed by
// value, so it is not evaluated again after the wait.
int win_wait_event_interruptible_timeout(PKEVENT event, UCHAR condition, LONGLONG timeout) {
    if (condition)
        return 1;
    LARGE_INTEGER due;
    // For example, -10'000'000 waits one second, and 0 tests the event without waiting.
    due.QuadPart = timeout;
    const NTSTATUS status = KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &due);
    // A set that lands after the time-out but before this point is kept as a wake-up, not erased.
    const bool signalled = status == STATUS_SUCCESS || KeReadStateEvent(event) != 0;
    // Needed for notification events, which stay set after a wait; a synchronization event was
    // already reset by a successful one.
    if (signalled)
        KeClearEvent(event);
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%p: status 0x%08x signalled %d", event,
            static_cast<unsigned>(status), signalled);
    return signalled ? 1 : 0;
}

int win_wait_interruptible(PKEVENT event) {
    const NTSTATUS status = KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    // Sets that arrive before this clear merge into the one wake-up being returned.
    KeClearEvent(event);
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%p: status 0x%08x", event, static_cast<unsigned>(status));
    return status == STATUS_SUCCESS ? 0 : 1;
}

int win_wait_multiple(ULONG count, PVOID* objects, LONG* index) {
    if (index != nullptr)
        *index = -1;
    // Three is the most objects the kernel can wait on with the thread's built-in wait blocks;
    // more would need a wait block array, and none is passed below.
    if (count == 0 || count > WIN_WAIT_MULTIPLE_MAX || objects == nullptr || index == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "bad wait: %u objects", count);
        return 1;
    }
    const NTSTATUS status =
        KeWaitForMultipleObjects(count, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    *index = status & 0x3F;
    // With two objects, the second one signalled gives status 1: index 1, result 0. The index
    // counts only when the result is 0, as a status of 0x80 would also mask to index 0. No event
    // is cleared here, so a notification event stays set.
    const bool failed = status < STATUS_WAIT_0 || status >= static_cast<NTSTATUS>(STATUS_WAIT_0 + count);
    TraceFn(failed ? TRACE_LEVEL_ERROR : TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "status 0x%08x index %d",
            static_cast<unsigned>(status), *index);
    return failed ? 1 : 0;
}

// The result runs opposite to win_wait_event_interruptible_timeout: 0 means signalled. The object
// is not cleared, so any dispatcher object will do, such as a thread.
int win_wait_once(PVOID object, LONGLONG timeout) {
    LARGE_INTEGER due;
    due.QuadPart = timeout;
    const NTSTATUS status = KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &due);
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%p: status 0x%08x", object, static_cast<unsigned>(status));
    return status == STATUS_SUCCESS ? 0 : 1;
}

void msleep(ULONG ms) {
    LARGE_INTEGER interval;
    // Negative means relative to now, in 100-ns units: 5 ms becomes -50'000. The cast comes first
    // so that the negation and product are signed 64-bit.
    interval.QuadPart = -static_cast<LONGLONG>(ms) * 10'000;
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%u ms", ms);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

ULONGLONG ms_deadline(ULONG ms) {
    // Interrupt time counts from boot and ignores changes of the wall clock. Without the cast the
    // product would wrap in 32 bits from 429,497 ms upwards.
    return KeQueryInterruptTime() + static_cast<ULONGLONG>(ms) * 10'000;
}

bool ms_deadline_passed(ULONGLONG deadline) {
    return KeQueryInterruptTime() >= deadline;
}

void udelay(ULONG us) {
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%u us", us);
    // Spins without giving up the processor, so it also works where msleep can't, at dispatch
    // level, but should be kept short.
    KeStallExecutionProcessor(us);
}

namespace {

KEVENT g_terminate_event;
UCHAR g_terminate_flag;

} // namespace

// Has to run before anything waits on or sets the event, and not while a thread waits on it. It
// leaves the terminate flag alone. As a notification event, one set releases all waiters and later
// ones too.
VOID IpcInitTerminiateThreadsEvent() {
    KeInitializeEvent(&g_terminate_event, NotificationEvent, FALSE);
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%p", &g_terminate_event);
}

// Waits that clear their event, such as win_wait_interruptible, would hide the termination from
// other threads; win_wait_multiple and win_wait_once leave it set.
PKEVENT IpcGetTerminateThreadsEvent() {
    return &g_terminate_event;
}

// Two uses in one: null reads the current flag, while a non-null pointer stores its value as the
// new flag and returns it.
UCHAR IpcShouldTerminateThreads(const UCHAR* flag) {
    if (flag == nullptr)
        return ReadUCharAcquire(&g_terminate_flag);
    const UCHAR value = *flag;
    // Written before the event is set, so a thread woken by the event already reads the new flag.
    // The release here pairs with the acquire in the read path.
    WriteUCharRelease(&g_terminate_flag, value);
    // Zero clears the event too, so that threads of a later start don't find the last termination
    // still signalled.
    if (value != 0)
        KeSetEvent(&g_terminate_event, 0, FALSE);
    else
        KeClearEvent(&g_terminate_event);
    TraceFn(TRACE_LEVEL_INFORMATION, TRACE_FLAG_SHIM, "terminate %u", value);
    return value;
}
