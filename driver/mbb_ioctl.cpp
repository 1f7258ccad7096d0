// The private IOCTLs of the MBB device's interface: resets, the end of a modem-log dump, the dump switches.
// The ones that reset the modem or change what a crash dumps are refused to callers without the rights.
#include "ipc_context.h"
#include "mbb_reset.h"
#include "mbb_driver.h"
#include "tarvex_trace.h"

// Turns the device's private control codes into resets, a log-dump-done signal or registry
// switches, and sets up the queues that deliver them. MbbDeviceQueueInitialize creates one queue
// per request type and stores the device context in each queue's own context, where the callbacks
// find it again. A control request goes from MbbDeviceEvtIoDeviceControl, which works out the
// caller's rights, to MbbDeviceIoctl, which checks them, acts and returns the status the request
// completes with. One table of dump codes serves both the rights check and the dispatch.
#define IOCTL_TRACE(level, fmt, ...) TraceFn(level, TRACE_FLAG_IOCTL, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Not const, because UNICODE_STRING holds a pointer to writable characters.
char16_t g_cdConfigName[] = u"WWANCDConfig";
char16_t g_miniConfigName[] = u"WWANMiniConfig";

// Lengths are in bytes and Length leaves out the terminator: the 12 characters of "WWANCDConfig"
// give Length 24 and MaximumLength 26. The result points at `text` without copying it, so the text
// must outlive it.
UNICODE_STRING Name(char16_t* text, size_t chars) {
    const auto bytes = static_cast<uint16_t>(chars * sizeof(char16_t));
    return UNICODE_STRING{bytes, static_cast<uint16_t>(bytes + sizeof(char16_t)), text};
}

// The dump switches a code sets, in the order it writes them; -1 leaves one unchanged.
struct DumpSwitches {
    ULONG code;
    LONG mini; // "WWANMiniConfig"
    LONG full; // "WWANCDConfig"
};

// A row here also makes its code privileged, since NeedsRights searches this table; the dispatch
// needs no new case for it either.
constexpr DumpSwitches kDumpCodes[] = {
    {MBB_IOCTL_FULL_DUMP_OFF, -1, 0},
    {MBB_IOCTL_FULL_DUMP_ON, 1, 1},
    {MBB_IOCTL_MINI_DUMP_ONLY, 1, 0},
    {MBB_IOCTL_DUMPS_OFF, 0, 0},
};

// The first failing write's status: a switch that was not written is not reported as set.
NTSTATUS WriteDumpSwitches(MBB_DEVICE_CONTEXT* ctx, const DumpSwitches& d) {
    NTSTATUS status = STATUS_SUCCESS;
    auto write = [&](char16_t* name, size_t chars, LONG value) {
        if (value < 0)
            return;
        const UNICODE_STRING text = Name(name, chars);
        const NTSTATUS st = Mbb_WriteDeviceRegistryULong(ctx->Device, &text, static_cast<ULONG>(value));
        // Only the first failure is kept, and the second switch is still written after it, so an
        // error status can go with one switch changed.
        if (!NT_SUCCESS(st) && NT_SUCCESS(status))
            status = st;
    };
    // sizeof counts the terminator, hence the minus 1: "WWANMiniConfig" takes 15 units and passes
    // 14.
    write(g_miniConfigName, sizeof g_miniConfigName / sizeof(char16_t) - 1, d.mini);
    write(g_cdConfigName, sizeof g_cdConfigName / sizeof(char16_t) - 1, d.full);
    return status;
}

// Unknown codes return false here, so they get past the rights check and are turned down by the
// default case of MbbDeviceIoctl.
bool NeedsRights(ULONG code) {
    switch (code) {
    case MBB_IOCTL_FLDR:
    case MBB_IOCTL_PLDR:
    case MBB_IOCTL_LOG_DUMP_DONE:
    case MBB_IOCTL_PLDR_2:
        return true;
    default:
        for (const DumpSwitches& d : kDumpCodes)
            if (d.code == code)
                return true;
        return false;
    }
}

} // namespace

NTSTATUS MbbDeviceIoctl(MBB_DEVICE_CONTEXT* ctx, ULONG code, size_t outputLength, size_t inputLength,
                        const void* input, BOOLEAN privileged) {
    IOCTL_TRACE(TRACE_LEVEL_INFORMATION, "code 0x%06x, output %zu, input %zu", code, outputLength,
                inputLength);
    // Both lengths must be non-zero even for codes that use neither buffer. The test comes before
    // the rights check, so an empty call gets this status whoever sends it.
    if (outputLength == 0 || inputLength == 0)
        return STATUS_INVALID_PARAMETER;
    if (NeedsRights(code) && !privileged) {
        IOCTL_TRACE(TRACE_LEVEL_ERROR, "code 0x%06x refused: the caller is not an administrator", code);
        return STATUS_ACCESS_DENIED;
    }
    switch (code) {
    case MBB_IOCTL_FLDR:
        return Mbb_FunctionResetFallback(ctx, TRUE);
    case MBB_IOCTL_PLDR:
    case MBB_IOCTL_PLDR_2:
        return Mbb_PlatformResetFallback(ctx);
    case MBB_IOCTL_LOG_DUMP_DONE:
        return IpcSetModemLogDumpDone();
    case MBB_IOCTL_NDIS_QUERY_GLOBAL_STATS:
        IOCTL_TRACE(TRACE_LEVEL_WARNING, "NDIS query global stats");
        // The handler below passes a non-zero input length only with a buffer it could fetch, so
        // `input` is not null for its calls. The request is traced and then refused.
        TraceHexDump("Ndis Qry Stats", static_cast<const UCHAR*>(input), static_cast<ULONG>(inputLength), 0,
                     0);
        return STATUS_INVALID_DEVICE_REQUEST;
    case MBB_IOCTL_NOP:
    case MBB_IOCTL_NOP_2425:
    case MBB_IOCTL_NOP_2442:
    case MBB_IOCTL_NOP_2444:
        return STATUS_SUCCESS;
    default:
        // A code found here has passed the rights check, as NeedsRights looks through the same
        // rows.
        for (const DumpSwitches& d : kDumpCodes)
            if (d.code == code)
                return WriteDumpSwitches(ctx, d);
        IOCTL_TRACE(TRACE_LEVEL_ERROR, "unknown code 0x%08x", code);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// ---- the queues ----

// The device each of the three queues serves.
struct QUEUE_CONTEXT {
    MBB_DEVICE_CONTEXT* device;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QUEUE_CONTEXT, MbbGetIoQueueContext)

VOID MbbDeviceEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength,
                                 ULONG code) {
    IOCTL_TRACE(TRACE_LEVEL_INFORMATION, "queue %p request %p output %zu input %zu code 0x%08x", queue,
                request, outputLength, inputLength, code);
    PVOID input = nullptr;
    // A buffer that cannot be fetched leaves the pointer null; the length is then passed on as 0
    // and MbbDeviceIoctl answers STATUS_INVALID_PARAMETER.
    if (inputLength != 0 && !NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 0, &input, nullptr)))
        input = nullptr;
    // The codes are open to any access: the handler itself admits only kernel components and handles an
    // administrator opened to the resets and dump switches.
    BOOLEAN privileged = WdfRequestGetRequestorMode(request) == KernelMode;
    // A request may come without a file object; a user-mode one then stays unprivileged.
    WDFFILEOBJECT file = WdfRequestGetFileObject(request);
    if (!privileged && file != nullptr)
        privileged = MbbGetFileContext(file)->Privileged;
    const NTSTATUS status = MbbDeviceIoctl(MbbGetIoQueueContext(queue)->device, code, outputLength,
                                           input != nullptr ? inputLength : 0, input, privileged);
    WdfRequestComplete(request, status);
}

// Succeeds with 0 bytes, so a reader sees no data and is never kept waiting.
VOID MbbDeviceEvtIoRead(WDFQUEUE queue, WDFREQUEST request, size_t length) {
    IOCTL_TRACE(TRACE_LEVEL_VERBOSE, "queue %p request %p length %zu", queue, request, length);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
}

// Accepts the request but reports 0 bytes taken; the data is not looked at.
VOID MbbDeviceEvtIoWrite(WDFQUEUE queue, WDFREQUEST request, size_t length) {
    IOCTL_TRACE(TRACE_LEVEL_VERBOSE, "queue %p request %p length %zu", queue, request, length);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
}

// The only requests the driver holds are IOCTLs waiting in a function-level reset: a power-down lets them
// go on (they complete when the reset does); a purge (removal) ends their wait so they complete now.
VOID MbbDeviceEvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags) {
    IOCTL_TRACE(TRACE_LEVEL_INFORMATION, "queue %p request %p flags 0x%x", queue, request, actionFlags);
    // After a purge the request is not acknowledged: ending the wait lets its own handler complete
    // it. Otherwise FALSE keeps the request with the driver instead of requeueing it, and KMDF can
    // power down without waiting for its completion.
    if (actionFlags & WdfRequestStopActionPurge)
        Mbb_ResetStopWaiting(MbbGetIoQueueContext(queue)->device);
    else
        WdfRequestStopAcknowledge(request, FALSE);
}

VOID MbbDeviceEvtIoCanceledOnQueue(WDFQUEUE queue, WDFREQUEST request) {
    IOCTL_TRACE(TRACE_LEVEL_INFORMATION, "queue %p request %p", queue, request);
}

NTSTATUS MbbDeviceQueueInitialize(WDFDEVICE device) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    struct QueueSetup {
        WDFQUEUE* handle;
        WDF_IO_QUEUE_DISPATCH_TYPE dispatch;
        WDF_REQUEST_TYPE type;
    };
    // Control requests are dispatched in parallel, so one that waits in a reset does not hold up
    // the others. Reads and writes come one at a time.
    const QueueSetup setups[] = {
        {&ctx->IoctlQueue, WdfIoQueueDispatchParallel, WdfRequestTypeDeviceControl},
        {&ctx->ReadQueue, WdfIoQueueDispatchSequential, WdfRequestTypeRead},
        {&ctx->WriteQueue, WdfIoQueueDispatchSequential, WdfRequestTypeWrite},
    };
    for (const QueueSetup& q : setups) {
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT(&config, q.dispatch);
        config.EvtIoStop = MbbDeviceEvtIoStop;
        switch (q.type) {
        case WdfRequestTypeDeviceControl:
            config.EvtIoDeviceControl = MbbDeviceEvtIoDeviceControl;
            config.EvtIoCanceledOnQueue = MbbDeviceEvtIoCanceledOnQueue;
            break;
        case WdfRequestTypeRead:
            config.EvtIoRead = MbbDeviceEvtIoRead;
            break;
        default:
            config.EvtIoWrite = MbbDeviceEvtIoWrite;
            break;
        }
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QUEUE_CONTEXT);
        // Queues created before a failure are not deleted here: the device is their parent, and
        // they go with it.
        NTSTATUS status = WdfIoQueueCreate(device, &config, &attributes, q.handle);
        if (!NT_SUCCESS(status)) {
            IOCTL_TRACE(TRACE_LEVEL_ERROR, "queue for request type %d: create failed 0x%08x", q.type,
                        static_cast<unsigned>(status));
            return status;
        }
        // Set before dispatching is configured: until then this non-default queue gets no
        // requests, so no callback can find a null device.
        MbbGetIoQueueContext(*q.handle)->device = ctx;
        status = WdfDeviceConfigureRequestDispatching(device, *q.handle, q.type);
        if (!NT_SUCCESS(status)) {
            IOCTL_TRACE(TRACE_LEVEL_ERROR, "request type %d: dispatching failed 0x%08x", q.type,
                        static_cast<unsigned>(status));
            return status;
        }
    }
    return STATUS_SUCCESS;
}
