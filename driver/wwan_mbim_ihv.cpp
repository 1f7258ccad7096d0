// The lower driver's side of the MBIM control path: the CID thread keeps one packet read pending on the
// lower driver, which hands up commands for the modem, messages for MbbCx and requests for a function-level
// reset; and the ZIPC port's messages go down to it.
#include "ipc_context.h"
#include "ipc_sio.h"
#include "ipc_upcalls.h"
#include "mbb_driver.h"
#include "mbb_reset.h"
#include "mbim_wire.h"
#include "tarvex_trace.h"
#include "wwan_mbim.h"

#define IHV_TRACE(level, fmt, ...) TraceFn(level, TRACE_FLAG_MBIM, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// A lower driver that fails its reads at once (none present, the code unsupported) is read again after a
// growing pause, not in a busy loop.
constexpr LONGLONG kBackoffFirst = -10 * 10'000;  // 10 ms, relative
constexpr LONGLONG kBackoffLast = -1000 * 10'000; // 1 s

// Waits out the back-off, or less when the thread is told to stop.
void back_off(WDFDEVICE device, LONGLONG delay) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = delay;
    if (MBB_DEVICE_PARSER_CONTEXT* p = MbbGetParserContext(device))
        KeWaitForSingleObject(&p->cid_thread_stop, Executive, KernelMode, FALSE, &timeout);
    else
        KeDelayExecutionThread(KernelMode, FALSE, &timeout);
}

// Returns false when the thread is to leave its loop.
bool take_packet(WDFDEVICE device, MBB_DEVICE_CONTEXT* ctx, NTSTATUS status, UCHAR* buffer, ULONG returned) {
    const UCHAR* message = nullptr;
    ULONG length = 0;
    if (status == STATUS_SUCCESS) {
        if (!IhvPacketMessage(buffer, IHV_READ_BUFFER_SIZE, returned, &message, &length))
            return true;
        auto* m = const_cast<UCHAR*>(message);
        const ULONG tid = MbimIhvCommandTid(device, mbim::Load32(m + mbim::kOffTransactionId));
        mbim::Store32(m + mbim::kOffTransactionId, tid);
        IHV_TRACE(TRACE_LEVEL_INFORMATION, "lower-driver command tid %u, %u bytes", tid, length);
        status = SendMbimToModem(m, length);
        if (!NT_SUCCESS(status))
            IHV_TRACE(TRACE_LEVEL_ERROR, "lower-driver command tid %u not sent (0x%08x)", tid, status);
        return true;
    }
    if (status == IHV_STATUS_FOR_MBBCX) {
        if (!IhvPacketMessage(buffer, IHV_READ_BUFFER_SIZE, returned, &message, &length))
            return true;
        MBIM_RESPONSE_NODE* node = MbimNewResponseNode(device, message, length, IHV_THREAD_TAG);
        if (node == nullptr)
            return false;
        MbimQueueForMbbCx(device, node);
        return true;
    }
    if (status == IHV_STATUS_RESET_NEEDED || status == STATUS_PORT_DISCONNECTED) {
        IHV_TRACE(TRACE_LEVEL_ERROR, "lower driver asks for a reset (0x%08x)", status);
        Mbb_MarkIpcReset(ctx, IPC_MODEM_STATE_WARM_RESET);
        FLDR(ctx, TRUE);
        return false;
    }
    return true;
}

} // namespace

VOID CidprocessingThread(PVOID context) {
    auto device = static_cast<WDFDEVICE>(context);
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    IHV_TRACE(TRACE_LEVEL_INFORMATION, "CID thread %p", PsGetCurrentThread());
    WDFREQUEST request = nullptr;
    NTSTATUS status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, ctx->LowerIoTarget, &request);
    if (!NT_SUCCESS(status)) {
        IHV_TRACE(TRACE_LEVEL_ERROR, "no request (0x%08x)", status);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = request;
    WDFMEMORY memory = nullptr;
    PVOID buffer = nullptr;
    status =
        WdfMemoryCreate(&attributes, NonPagedPoolNx, IHV_THREAD_TAG, IHV_READ_BUFFER_SIZE, &memory, &buffer);
    if (!NT_SUCCESS(status)) {
        IHV_TRACE(TRACE_LEVEL_ERROR, "no packet buffer (0x%08x)", status);
        WdfObjectDelete(request);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
    ULONG failures = 0;
    LONGLONG delay = kBackoffFirst;
    while (!ReadBooleanAcquire(&ctx->CidThreadStop)) {
        WDF_REQUEST_REUSE_PARAMS reuse;
        WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
        WdfRequestReuse(request, &reuse);
        status = WdfIoTargetFormatRequestForIoctl(ctx->LowerIoTarget, request, IHV_IOCTL_READ_PACKET, nullptr,
                                                  nullptr, memory, nullptr);
        if (!NT_SUCCESS(status)) {
            IHV_TRACE(TRACE_LEVEL_ERROR, "packet read not formatted (0x%08x)", status);
            break;
        }
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ctx->CidThreadRequest), request);
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
        WdfRequestSend(request, ctx->LowerIoTarget, &options);
        status = WdfRequestGetStatus(request);
        const auto returned = static_cast<ULONG>(WdfRequestGetInformation(request));
        if (NT_SUCCESS(status) || status == IHV_STATUS_RESET_NEEDED || status == STATUS_PORT_DISCONNECTED) {
            failures = 0;
            delay = kBackoffFirst;
            if (!take_packet(device, ctx, status, static_cast<UCHAR*>(buffer), returned))
                break;
            continue;
        }
        // Traced at the first failure of a run and then at each doubling.
        failures++;
        if ((failures & (failures - 1)) == 0)
            IHV_TRACE(TRACE_LEVEL_ERROR, "packet read failed 0x%08x (%u in a row)", status, failures);
        if (ReadBooleanAcquire(&ctx->CidThreadStop))
            break;
        back_off(device, delay);
        delay = delay * 2 < kBackoffLast ? kBackoffLast : delay * 2;
    }
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ctx->CidThreadRequest), nullptr);
    WdfObjectDelete(request);
    IHV_TRACE(TRACE_LEVEL_INFORMATION, "CID thread ends");
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID CidprocessingThread_Stop(MBB_DEVICE_CONTEXT* ctx, PVOID thread) {
    WriteBooleanRelease(&ctx->CidThreadStop, TRUE);
    if (MBB_DEVICE_PARSER_CONTEXT* p = MbbGetParserContext(ctx->Device))
        KeSetEvent(&p->cid_thread_stop, IO_NO_INCREMENT, FALSE);
    NTSTATUS status = STATUS_SUCCESS;
    if (thread != nullptr) {
        // A thread stopped just after its start may not have sent its read yet (release hardware purges
        // only a read it saw): purged, the target fails that send too, so the wait below ends.
        if (ctx->LowerIoTarget != nullptr)
            WdfIoTargetPurge(ctx->LowerIoTarget, WdfIoTargetPurgeIo);
        status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    IHV_TRACE(TRACE_LEVEL_INFORMATION, "CID thread stopped (0x%08x)", status);
}

VOID CidprocessingThread_Cancel(MBB_DEVICE_CONTEXT* ctx) {
    // Taken under the lock a late start publishes its thread under.
    WdfSpinLockAcquire(ctx->DeviceLock);
    PVOID thread = ctx->CidThread;
    ctx->CidThread = nullptr;
    WdfSpinLockRelease(ctx->DeviceLock);
    if (thread != nullptr)
        CidprocessingThread_Stop(ctx, thread);
}

NTSTATUS ZipcReadComplete(LIST_ENTRY* list, KSPIN_LOCK* lock, WDFDEVICE device) {
    MBIM_RESPONSE_NODE* node = MbimTakeNode(list, lock);
    if (node == nullptr)
        return STATUS_SUCCESS;
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    WDFMEMORY copy = nullptr;
    PVOID buffer = nullptr;
    WDFREQUEST request = nullptr;
    NTSTATUS status = WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, IHV_MODEM_PACKET_TAG,
                                      node->length != 0 ? node->length : 1, &copy, &buffer);
    if (NT_SUCCESS(status)) {
        if (node->length != 0)
            RtlCopyMemory(buffer, node->buffer, node->length);
        status = ctx->LowerIoTarget != nullptr
                     ? WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, ctx->LowerIoTarget, &request)
                     : STATUS_INVALID_DEVICE_STATE;
    }
    if (NT_SUCCESS(status))
        status = WdfIoTargetFormatRequestForIoctl(ctx->LowerIoTarget, request, IHV_IOCTL_MODEM_MESSAGE, copy,
                                                  nullptr, nullptr, nullptr);
    if (NT_SUCCESS(status)) {
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
        WdfRequestSend(request, ctx->LowerIoTarget, &options);
        status = WdfRequestGetStatus(request);
    }
    IHV_TRACE(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
              "ZIPC message of %u bytes to the lower driver: 0x%08x", node->length, status);
    if (request != nullptr)
        WdfObjectDelete(request);
    if (copy != nullptr)
        WdfObjectDelete(copy);
    WDFMEMORY memory = node->memory;
    node->buffer = nullptr;
    node->length = 0;
    WdfObjectDelete(memory);
    return STATUS_SUCCESS;
}
