// The MBIM response path: what the modem sends on its MBIM port goes to MbbCx, to the lower driver, or to
// both; MbbCx fetches what waits for it one message per receive fragment.
#include "ipc_context.h"
#include "ipc_net.h"
#include "ipc_sio.h"
#include "ipc_upcalls.h"
#include "linux_shim.h"
#include "mbb_driver.h"
#include "mbim_wire.h"
#include "tarvex_trace.h"
#include "wwan_mbim.h"

#define UP_TRACE(level, fmt, ...) TraceFn(level, TRACE_FLAG_MBIM, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Together with kIdleWaitMs this bounds the wait for the device to leave idle: 50 waits of 100 ms,
// about 5 seconds.
constexpr ULONG kIdleWaits = 50;
constexpr ULONG kIdleWaitMs = 100;
constexpr ULONG kMaxFragment = 2048; // what the driver told MbbCx

// The id stays 0 when the read stores nothing, and MbimModemMessageForIhv never matches 0 against
// the lower driver's ids.
ULONG tid_of(const void* message, ULONG length) {
    ULONG tid = 0;
    mbim::View(const_cast<void*>(message), length).Read(mbim::kOffTransactionId, &tid);
    return tid;
}

// Whether the message is the last (or only) fragment of its transaction.
BOOLEAN last_fragment(const void* message, ULONG length) {
    const mbim::View msg(const_cast<void*>(message), length);
    ULONG total = 0, current = 0;
    if (msg.Type() != mbim::kCommandDone || !msg.Read(mbim::kOffTotalFragments, &total) ||
        !msg.Read(mbim::kOffCurrentFragment, &current))
        return TRUE;
    // Fragments count from 0: of 3 fragments, 0 and 1 give FALSE and 2 gives TRUE. A total of 0
    // also counts as complete.
    return current + 1 >= total ? TRUE : FALSE;
}

} // namespace

// An empty list must be tested before CONTAINING_RECORD, which would turn a null entry into a
// bogus node pointer. The caller owns the node it gets.
MBIM_RESPONSE_NODE* MbimTakeNode(LIST_ENTRY* list, KSPIN_LOCK* lock) {
    PLIST_ENTRY e = ExInterlockedRemoveHeadList(list, lock);
    return e != nullptr ? CONTAINING_RECORD(e, MBIM_RESPONSE_NODE, link) : nullptr;
}

// Copies the message, so the caller keeps its own buffer. The result is null when either
// allocation fails, and nothing is left allocated then.
MBIM_RESPONSE_NODE* MbimNewResponseNode(WDFDEVICE device, const void* message, ULONG length, ULONG tag) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    WDFMEMORY memory = nullptr;
    PVOID buffer = nullptr;
    NTSTATUS status =
        WdfMemoryCreate(&attributes, NonPagedPoolNx, tag, length != 0 ? length : 1, &memory, &buffer);
    if (!NT_SUCCESS(status)) {
        UP_TRACE(TRACE_LEVEL_ERROR, "no memory for a message of %u bytes (0x%08x)", length, status);
        return nullptr;
    }
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The node is a child of the message memory, so deleting node->memory frees both. Neither the
    // node nor its buffer may be used after that.
    attributes.ParentObject = memory;
    WDFMEMORY nodeMemory = nullptr;
    PVOID nodeBuffer = nullptr;
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, tag, sizeof(MBIM_RESPONSE_NODE), &nodeMemory,
                             &nodeBuffer);
    if (!NT_SUCCESS(status)) {
        UP_TRACE(TRACE_LEVEL_ERROR, "no response node (0x%08x)", status);
        WdfObjectDelete(memory);
        return nullptr;
    }
    if (length != 0)
        RtlCopyMemory(buffer, message, length);
    auto* node = static_cast<MBIM_RESPONSE_NODE*>(nodeBuffer);
    RtlZeroMemory(node, sizeof(*node));
    node->buffer = buffer;
    node->length = length;
    node->memory = memory;
    return node;
}

// Takes over the node: it is either queued or deleted, so the caller must not touch it afterwards.
VOID MbimQueueForMbbCx(WDFDEVICE device, MBIM_RESPONSE_NODE* node) {
    IPC_CONTEXT* ipc = IpcGetIpcContext();
    if (ipc == nullptr) {
        UP_TRACE(TRACE_LEVEL_ERROR, "no IPC context: message of %u bytes dropped", node->length);
        WdfObjectDelete(node->memory);
        return;
    }
    ExInterlockedInsertTailList(&ipc->MbbCxResponseList, &node->link, &ipc->MbbCxResponseLock);
    // The node is queued before MbbCx is told, because the fetch may come at once and would find
    // an empty list.
    MbbDeviceResponseAvailable(device);
}

// Handles one node per call and returns STATUS_SUCCESS even when the list is empty or a message is
// dropped. It may sleep in the idle wait, so it needs a thread that can block.
NTSTATUS MbimCpReadComplete(LIST_ENTRY* list, KSPIN_LOCK* lock, WDFDEVICE device) {
    MBIM_RESPONSE_NODE* node = MbimTakeNode(list, lock);
    if (node == nullptr)
        return STATUS_SUCCESS;
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    const ULONG length = node->length;
    const ULONG tid = tid_of(node->buffer, length);
    UP_TRACE(TRACE_LEVEL_INFORMATION, "modem message tid %u, %u bytes", tid, length);
    CID_ROUTE route;
    MbimParseRsp(node->buffer, length, &route);
    // This call changes state: the last fragment clears the lower driver's id. It must run once
    // per message, since a second call could give another answer.
    const BOOLEAN ihvOnly =
        MbimModemMessageForIhv(device, route.route, tid, last_fragment(node->buffer, length));
    UCHAR* packet = nullptr;
    // The packet is built while the node is still owned here. Once queued for MbbCx, the node can
    // be fetched and deleted at any moment, so the later send works from the packet alone.
    if (ihvOnly || route.route == CID_ROUTE_BOTH) {
        packet = IhvPacketBuild(node->buffer, length, route.route, IHV_MODEM_PACKET_TAG);
        UP_TRACE(TRACE_LEVEL_INFORMATION, "lower-driver copy: highest host tid %u, lowest outstanding %u",
                 MbimLoadTid(&ctx->HighestHostTid), MbimLoadTid(&ctx->LowestOutstandingTid));
    }
    if (ihvOnly) {
        if (packet != nullptr) {
            // A message claimed by its id was built with the route MbimParseRsp gave it, which can
            // be CID_ROUTE_MODEM. The first word is set so that a message for the lower driver
            // alone carries CID_ROUTE_IHV.
            mbim::Store32(packet, CID_ROUTE_IHV);
            const NTSTATUS status =
                IhvPacketSend(packet, length, route.first_target, IHV_IOCTL_MODEM_MESSAGE);
            UP_TRACE(TRACE_LEVEL_INFORMATION, "tid %u to the lower driver only: 0x%08x", tid, status);
        } else {
            UP_TRACE(TRACE_LEVEL_ERROR, "tid %u for the lower driver dropped: no packet", tid);
        }
        WdfObjectDelete(node->memory);
    } else {
        IPC_CONTEXT* ipc = IpcGetIpcContext();
        if (ipc == nullptr) {
            WdfObjectDelete(node->memory);
        } else {
            ExInterlockedInsertTailList(&ipc->MbbCxResponseList, &node->link, &ipc->MbbCxResponseLock);
            // The node already waits in the list. When the waits run out, MbbCx is told anyway, so
            // a device that stays idle delays the message but does not lose it.
            for (ULONG i = 0; i < kIdleWaits && ReadBooleanAcquire(&ctx->RuntimeIdle); i++)
                msleep(kIdleWaitMs);
            MbbDeviceResponseAvailable(device);
        }
        // A packet that could not be built costs only the lower driver its copy, as MbbCx has its
        // message by now.
        if (route.route == CID_ROUTE_BOTH && packet != nullptr)
            IhvPacketSendCopies(packet, length, route, IHV_IOCTL_MODEM_MESSAGE);
    }
    // The packet stays owned here through both kinds of send and is freed once, whatever they
    // returned.
    if (packet != nullptr)
        ExFreePoolWithTag(packet, IHV_MODEM_PACKET_TAG);
    return STATUS_SUCCESS;
}

// Each path completes the fragment request exactly once and, where a node was taken, deletes it.
// An empty list fails the request instead of holding it.
VOID EvtMbbDeviceReceiveMbimFragment(WDFDEVICE Device, MBBREQUEST Fragment) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(Device);
    IPC_CONTEXT* ipc = IpcGetIpcContext();
    MBIM_RESPONSE_NODE* node =
        ipc != nullptr ? MbimTakeNode(&ipc->MbbCxResponseList, &ipc->MbbCxResponseLock) : nullptr;
    if (node == nullptr) {
        UP_TRACE(TRACE_LEVEL_WARNING, "no response waiting");
        MbbRequestCompleteWithInformation(Fragment, STATUS_UNSUCCESSFUL, 0);
        return;
    }
    const ULONG length = node->length;
    // The id is recorded before the buffer is checked, so a message dropped below still counts as
    // delivered and is not waited for.
    MbimTrackDeliveredTid(Device, tid_of(node->buffer, length));
    if (ctx->MbimTrace)
        TraceHexDump("Resp Buffer >>>>", static_cast<const UCHAR*>(node->buffer),
                     length < MBIM_TRACE_HEADER_BYTES ? length : MBIM_TRACE_HEADER_BYTES, 0, 0);
    size_t size = 0;
    PVOID buffer = MbbRequestGetBuffer(Fragment, &size);
    // A message that fills the buffer exactly is accepted. One of 3000 bytes for a 2048-byte
    // buffer is not.
    if (buffer == nullptr || length > size) {
        // The driver neither fragments nor reassembles: a message MbbCx cannot take whole is lost.
        UP_TRACE(TRACE_LEVEL_ERROR, "message of %u bytes for a buffer of %zu (fragments of %u): dropped",
                 length, size, kMaxFragment);
        WdfObjectDelete(node->memory);
        MbbRequestCompleteWithInformation(Fragment, STATUS_UNSUCCESSFUL, 0);
        return;
    }
    RtlCopyMemory(buffer, node->buffer, length);
    WdfObjectDelete(node->memory);
    // The node is gone here, so the lookup works on the copy in the request's buffer. Both calls
    // come before the completion, after which that buffer belongs to MbbCx again.
    WWAN_PORT_BINDING binding = MbimLookupBinding(ctx, buffer, static_cast<ULONG>(size), length);
    IpcLookupMbimResponse(&binding);
    MbbRequestCompleteWithInformation(Fragment, STATUS_SUCCESS, length);
}
