// The MBIM host command path: each fragment MbbCx sends goes, by the CID routing table, to the modem's MBIM
// port, to the lower driver, to both, or to one of the driver's two local services; and the senders both
// paths use.
#include "ipc_context.h"
#include "ipc_net.h"
#include "ipc_sio.h"
#include "ipc_upcalls.h"
#include "linux_shim.h"
#include "mbb_driver.h"
#include "mbb_reset.h"
#include "mbim_wire.h"
#include "tarvex_trace.h"
#include "wwan_bus.h"
#include "wwan_mbim.h"

// Takes each fragment from MbbCx through routing, delivery and completion. It enters at
// EvtMbbDeviceSendMbimFragment, which handles it directly at passive level, or puts it in the
// parser context's ring when the IRQL is raised or a work item still owns that ring. Both ways
// lead to HandleCidRequest, which notes the transaction id, gets the route and sees that the
// fragment is completed once. SendMbimToModem gates writes on the modem state and serialises them
// with a lock; packets for the lower driver go out synchronously, and the driver's own answers
// join the response queue for MbbCx.
#define CMD_TRACE(level, fmt, ...) TraceFn(level, TRACE_FLAG_MBIM, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Counted in sleep_round steps of 200 ms: 300 rounds bound the cold boot wait at about 60 s, and
// 40 rounds bound each reset delay at about 8 s.
constexpr ULONG kColdBootRounds = 300;
constexpr ULONG kResetDelayRounds = 40;
constexpr LONGLONG kRound = -2'000'000; // 200 ms, relative
constexpr ULONG kCrashSteps = 300;
constexpr ULONG kBindWaits = 100;
constexpr ULONG kMaxMessage = 0xFFFFFFFFu;

// Local services: the information buffer (mask, value) and the answers.
constexpr ULONG kInfoMask = mbim::kHeaderSize + 36; // 48
// A local command must reach at least 56 bytes, the end of this second word, before its mask and
// value can both be read.
constexpr ULONG kInfoValue = kInfoMask + 4;         // 52
constexpr ULONG kLocalSetAnswerLength = kInfoMask;  // header, fragment words, UUID, CID, status, length
constexpr ULONG kMbimStatusInvalidParameters = 21;
constexpr ULONG kMbimStatusOperationNotAllowed = 28;

// Ties one bit of a command's port mask to the type number that WwanKindOfType looks up.
struct PortBit {
    ULONG bit;
    LONG type;
};
// In the order the bits are always visited.
constexpr PortBit kPortBits[] = {{0x1, 6}, {0x10, 13}, {0x40, 12}, {0x20, 11}, {0x2, 5},
                                 {0x4, 9}, {0x8, 10},  {0x80, 7},  {0x100, 8}, {0x200, 15}};

// Counts refusals since the modem was last found ready. The traces print it before the increment,
// so the first refusal of a run shows 0.
volatile LONG g_refused; // refused modem sends, for the traces

void sleep_round() {
    LARGE_INTEGER interval;
    interval.QuadPart = kRound;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The device states in which a reset is already under way, so that waiting longer for a cold boot
// has no point.
bool reset_state(LONG state) {
    return state == MBB_DEVICE_STATE_PLDR || state == MBB_DEVICE_STATE_WARM_RESET ||
           state == MBB_DEVICE_STATE_FLDR;
}

// An OPEN waits for the modem's cold boot, and a device back from D3 without it is reset.
void open_waits_for_cold_boot(MBB_DEVICE_CONTEXT* ctx, IPC_CONTEXT* ipc) {
    // Each reset delay has its own budget, spent only in rounds that find its flag set. With the
    // flag set throughout, 40 passes take the counter from 40 to 0 and sleep, and the 41st pass
    // leaves the loop, about 8 s in.
    ULONG rounds = kColdBootRounds;
    ULONG rgu = kResetDelayRounds;
    ULONG ssvid = kResetDelayRounds;
    if (ReadUShortAcquire(&ipc->ColdBootFlag) != 1) {
        for (; rounds > 0; rounds--) {
            if (ReadUCharAcquire(&ipc->RguResetDelay) && rgu-- == 0)
                break;
            if (ReadUCharAcquire(&ipc->SsvidResetDelay) && ssvid-- == 0)
                break;
            // Checked in each round because a reset can begin while this thread sleeps; the OPEN
            // then stops waiting instead of using up the full minute.
            if (reset_state(ReadAcquire(&ctx->DeviceState)) || IpcIsFldrInProgress())
                break;
            sleep_round();
            if (ReadUShortAcquire(&ipc->ColdBootFlag) == 1)
                break;
        }
    }
    CMD_TRACE(TRACE_LEVEL_ERROR, "cold boot wait: %s (%u rounds left)", rounds > 0 ? "success" : "fail",
              rounds);
    // Judged after the wait, on fresh reads of the flags: only a device whose previous power state
    // was D3 is reset here, and only if a reset delay is still flagged or the cold boot flag is
    // still not 1. The IPC state is marked before the platform reset is started.
    if (ctx->D0EntryPreviousState == WdfPowerDeviceD3 &&
        (ReadUCharAcquire(&ipc->RguResetDelay) || ReadUShortAcquire(&ipc->ColdBootFlag) != 1)) {
        CMD_TRACE(TRACE_LEVEL_ERROR, "back from D3: reset delay %u cold boot %u: platform reset",
                  ReadUCharAcquire(&ipc->RguResetDelay), ReadUShortAcquire(&ipc->ColdBootFlag));
        Mbb_MarkIpcReset(ctx, IPC_MODEM_STATE_RESET);
        PLDR(ctx);
    }
}

// The MBIM port is opened by the first message that finds the modem ready; a failed open is tried again.
bool open_port(MBB_DEVICE_CONTEXT* ctx) {
    if (ReadAcquire(&ctx->MbimPortOpened))
        return true;
    IPC_ENTRY_DEVICE* device = IpcGetPortFnContextSio(IPC_FUNCTION_MBIM);
    // Kept in the context because SendMbimToModem later fills the port binding from it.
    ctx->MbimIpcDevice = device;
    if (!device || !device->ops.open) {
        CMD_TRACE(TRACE_LEVEL_ERROR, "no MBIM IPC device");
        return false;
    }
    // Gives the device up to 100 short sleeps to reach the bound state. Running out is not an
    // error in itself: the open is still tried, and its result decides.
    for (ULONG i = 0; i < kBindWaits && ReadAcquire(&device->state) < IPC_DEVICE_BOUND; i++)
        msleep(1);
    if (!WwanOpenIpcPort(device)) {
        CMD_TRACE(TRACE_LEVEL_ERROR, "MBIM port not opened (state %d)", static_cast<int>(device->state));
        return false;
    }
    // Set only after the open succeeded, since this flag lets later messages skip the whole
    // function.
    InterlockedExchange(&ctx->MbimPortOpened, 1);
    return true;
}

// An answer of the driver's own is one message, whatever fragments its command came in.
VOID whole_message(UCHAR* answer) {
    mbim::Store32(answer + mbim::kOffTotalFragments, 1);
    mbim::Store32(answer + mbim::kOffCurrentFragment, 0);
}

// An answer of the driver's own, as a COMMAND_DONE of `length` bytes made from the command's first bytes.
VOID queue_local_answer(WDFDEVICE device, const UCHAR* command, ULONG length, ULONG status) {
    UCHAR answer[kLocalSetAnswerLength];
    // A command shorter than 48 bytes is copied as far as it goes and the rest stays zero. The
    // copy carries over the transaction id, service UUID and CID, by which MbbCx can match the
    // answer to its command.
    const ULONG n = length < kLocalSetAnswerLength ? length : kLocalSetAnswerLength;
    RtlZeroMemory(answer, sizeof(answer));
    RtlCopyMemory(answer, command, n);
    mbim::Store32(answer + mbim::kOffMessageType, mbim::kCommandDone);
    mbim::Store32(answer + mbim::kOffMessageLength, kLocalSetAnswerLength);
    // In MBIM a COMMAND_DONE has its status at the offset where the command had its type, so this
    // overwrites the copied command type. The information length becomes 0 because the answer ends
    // right after its 48 fixed bytes.
    mbim::Store32(answer + mbim::kOffStatus, status);
    mbim::Store32(answer + mbim::kOffCommandInfoLength, 0);
    whole_message(answer);
    if (MBIM_RESPONSE_NODE* node = MbimNewResponseNode(device, answer, sizeof(answer), MBIM_LOCAL_ANSWER_TAG))
        MbimQueueForMbbCx(device, node);
}

// Only the first matching bit in table order decides. A mask of 0x50 matches 0x10 before 0x40, so
// type 13 gives the answer and 0x40 is not looked at. A mask that matches no table entry, such as
// 0x400, returns the caller's value unchanged.
ULONG query_enumeration(MBB_DEVICE_CONTEXT* ctx, ULONG mask, ULONG value) {
    for (const PortBit& p : kPortBits) {
        if ((mask & p.bit) == 0)
            continue;
        const WWAN_KIND_INFO* k = WwanKindOfType(p.type);
        // A type without a known kind, or a kind without an enabled flag, counts as not enabled
        // and gives 0.
        const BOOLEAN* enabled = k != nullptr ? WwanEnabledFlag(ctx, k->kind) : nullptr;
        return enabled != nullptr && *enabled ? 1 : 0;
    }
    CMD_TRACE(TRACE_LEVEL_ERROR, "mask 0x%x names no port", mask);
    return value;
}

// The port-configuration (target 3) and interface-enumeration (target 4) services. The command reaches the
// driver from MbbCx, which forwards device-service commands of applications without saying whose they are:
// a set would let any of them open the debug ports and keep them open in the registry, so sets are refused
// and the ports stay under the administrator's registry switches. Queries only read.
VOID answer_locally(WDFDEVICE device, MBBREQUEST fragment, const UCHAR* command, ULONG length, ULONG target) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    const mbim::View msg(const_cast<UCHAR*>(command), length);
    // The defaults matter for a message too short to hold its fragment words: total 1 and current
    // 0 make it count as a single whole message.
    ULONG type = 0, info = 0, mask = 0, value = 0, total = 1, current = 0;
    msg.Read(mbim::kOffCommandType, &type);
    msg.Read(mbim::kOffCommandInfoLength, &info);
    msg.Read(mbim::kOffTotalFragments, &total);
    msg.Read(mbim::kOffCurrentFragment, &current);
    MbbRequestComplete(fragment, STATUS_SUCCESS);
    if (current != 0) {
        // The first fragment carried mask and value and was answered: the rest is only payload.
        CMD_TRACE(TRACE_LEVEL_INFORMATION, "local command fragment %u of %u taken", current, total);
        return;
    }
    // Runs before the command type is looked at, so a set that is too short is answered with
    // invalid parameters (21) and not with operation not allowed (28). The information length must
    // cover both words, 8 bytes.
    if (!msg.Read(kInfoMask, &mask) || !msg.Read(kInfoValue, &value) ||
        !CheckCidInfoBufferLength(command + kInfoMask, info)) {
        queue_local_answer(device, command, length, kMbimStatusInvalidParameters);
        return;
    }
    if (type == mbim::kCommandSet) {
        CMD_TRACE(TRACE_LEVEL_ERROR,
                  "local set (target %u, mask 0x%x, value %u) from an unknown sender: refused", target, mask,
                  value);
        queue_local_answer(device, command, length, kMbimStatusOperationNotAllowed);
        return;
    }
    if (type != mbim::kCommandQuery) {
        CMD_TRACE(TRACE_LEVEL_ERROR, "local command type %u", type);
        queue_local_answer(device, command, length, kMbimStatusInvalidParameters);
        return;
    }
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"WWANCIDBufferPortConfig");
    const ULONG config = Mbb_ReadDeviceRegistryULong(device, &name);
    // Port configuration gives 1 when any masked bit is set in the registry value: with config
    // 0x41, mask 0x40 gives 1 and mask 0x2 gives 0. For the enumeration target the registry value
    // serves only the trace below.
    const ULONG result = target == CID_TARGET_PORT_CONFIG ? ((config & mask) != 0 ? 1 : 0)
                                                          : query_enumeration(ctx, mask, value);
    CMD_TRACE(TRACE_LEVEL_INFORMATION, "local query target %u mask 0x%x: %u (config 0x%x)", target, mask,
              result, config);
    // A command in fragments is answered with its mask and the result alone, as one message.
    const ULONG answerLength = total > 1 ? kInfoValue + 4 : length;
    MBIM_RESPONSE_NODE* node = MbimNewResponseNode(device, command, answerLength, MBIM_LOCAL_ANSWER_TAG);
    if (node == nullptr)
        return;
    auto* answer = static_cast<UCHAR*>(node->buffer);
    // The answer is the command itself, edited in place. Its status word needs no store: it lies
    // where the command type was, and a query's type is 0 in MBIM, which reads as success there.
    mbim::Store32(answer + mbim::kOffMessageType, mbim::kCommandDone);
    mbim::Store32(answer + kInfoValue, result);
    if (total > 1) {
        // The copy was cut to 56 bytes, so the lengths taken from the fragment no longer fit: the
        // message length becomes 56 and the information length 56 - 48 = 8.
        mbim::Store32(answer + mbim::kOffMessageLength, answerLength);
        mbim::Store32(answer + mbim::kOffCommandInfoLength, kInfoValue + 4 - kInfoMask);
        whole_message(answer);
    }
    MbimQueueForMbbCx(device, node);
}

// Callers must handle null, which is what a null device gives.
MBB_DEVICE_PARSER_CONTEXT* parser_of(WDFDEVICE device) {
    return device != nullptr ? MbbGetParserContext(device) : nullptr;
}

// Takes the next queued fragment, or gives the queue up when it is empty.
MBBREQUEST next_queued(CID_SEND_QUEUE* q) {
    KIRQL irql;
    KeAcquireSpinLock(&q->lock, &irql);
    MBBREQUEST f = nullptr;
    if (q->count == 0) {
        // Cleared under the same lock hold that saw the queue empty. A fragment added afterwards
        // finds the flag down and starts a new work item; clearing it later, outside the lock,
        // could leave that fragment with nobody to take it.
        q->draining = FALSE;
    } else {
        f = q->slots[q->head];
        q->slots[q->head] = nullptr;
        q->head = (q->head + 1) % CID_SEND_QUEUE_SLOTS;
        q->count--;
    }
    KeReleaseSpinLock(&q->lock, irql);
    return f;
}

} // namespace

// The binding is returned by value and the device pointer is read once, so one lookup works with
// one device throughout. The status starts as a failure, so a lookup that leaves it untouched does
// not look successful.
WWAN_PORT_BINDING MbimLookupBinding(MBB_DEVICE_CONTEXT* ctx, PVOID data, ULONG size, ULONG length) {
    WWAN_PORT_BINDING b = {};
    b.device = static_cast<IPC_ENTRY_DEVICE*>(
        ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&ctx->NetPortBinding.device)));
    b.status = STATUS_UNSUCCESSFUL;
    b.data = data;
    b.buffer_size = size;
    b.length = length;
    return b;
}

// The 8 bytes are the mask and value words that local commands carry at the start of their
// information buffer.
BOOLEAN CheckCidInfoBufferLength(const void* buffer, ULONG length) {
    if (buffer != nullptr && length >= 8)
        return TRUE;
    CMD_TRACE(TRACE_LEVEL_ERROR, "information buffer of %u bytes", length);
    return FALSE;
}

NTSTATUS SendMbimToModem(const void* message, ULONG length) {
    WDFDEVICE device = IpcGetWdfDevice(nullptr);
    IPC_CONTEXT* ipc = IpcGetIpcContext();
    if (!device || !ipc || !message) {
        CMD_TRACE(TRACE_LEVEL_ERROR, "device %p context %p message %p", device, ipc, message);
        return STATUS_UNSUCCESSFUL;
    }
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    const mbim::View msg(const_cast<void*>(message), length);
    CMD_TRACE(TRACE_LEVEL_INFORMATION, "modem state %d, message type 0x%x",
              static_cast<int>(ReadAcquire(&ipc->ModemState)), msg.Type());
    // Only an OPEN may wait here, possibly for a minute; other message types go straight to the
    // state check. The modem state is read after this wait, so the decision rests on what the wait
    // left behind.
    if (msg.Type() == mbim::kOpen)
        open_waits_for_cold_boot(ctx, ipc);
    const LONG state = ReadAcquire(&ipc->ModemState);
    // With mini dumps configured, a CLOSE that meets a crashed modem is held for up to 300 rounds
    // of 200 ms, or until the state changes. It is refused even if the modem has recovered by
    // then.
    if (state == IPC_MODEM_STATE_CRASH && msg.Type() == mbim::kClose && GetMiniDumpConfig(device)) {
        CMD_TRACE(TRACE_LEVEL_ERROR, "CLOSE during a crash refused (%d refused)",
                  static_cast<int>(g_refused));
        InterlockedIncrement(&g_refused);
        for (ULONG i = 0; i < kCrashSteps && ReadAcquire(&ipc->ModemState) == IPC_MODEM_STATE_CRASH; i++)
            sleep_round();
        CMD_TRACE(TRACE_LEVEL_ERROR, "crash wait over, modem state %d", static_cast<int>(ipc->ModemState));
        return STATUS_UNSUCCESSFUL;
    }
    if (state != IPC_MODEM_STATE_READY) {
        CMD_TRACE(TRACE_LEVEL_ERROR, "modem state %d: refused (%d refused)", static_cast<int>(state),
                  static_cast<int>(g_refused));
        InterlockedIncrement(&g_refused);
        return STATUS_UNSUCCESSFUL;
    }
    InterlockedExchange(&g_refused, 0);
    if (!open_port(ctx))
        return STATUS_UNSUCCESSFUL;
    if (!ctx->MbimSendLock) {
        CMD_TRACE(TRACE_LEVEL_ERROR, "no MBIM send lock");
        return STATUS_UNSUCCESSFUL;
    }
    // The context has a single port binding for MBIM writes, and both host commands and the lower
    // driver's commands come through here. The lock must cover filling it as well as the write, or
    // one sender could replace another's message pointer and length.
    WdfWaitLockAcquire(ctx->MbimSendLock, nullptr);
    ctx->MbimPortBinding = {ctx->MbimIpcDevice,         nullptr, STATUS_UNSUCCESSFUL,
                            const_cast<void*>(message), 0,       length};
    const int r = ProcessPortReq(&ctx->MbimPortBinding, IPC_FUNCTION_MBIM);
    WdfWaitLockRelease(ctx->MbimSendLock);
    // MbbCx waits for an answer to what it was told was sent: a failed write must say so.
    if (r != 0) {
        CMD_TRACE(TRACE_LEVEL_ERROR, "MBIM port write of %u bytes failed (%d)", length, r);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SendMbimToIhv(PVOID packet, ULONG size, ULONG ioctl) {
    WDFDEVICE device = IpcGetWdfDevice(nullptr);
    WDFIOTARGET target = device != nullptr ? MbbGetDeviceContext(device)->LowerIoTarget : nullptr;
    if (target == nullptr || packet == nullptr) {
        CMD_TRACE(TRACE_LEVEL_ERROR, "IOCTL 0x%x: no lower target", ioctl);
        return STATUS_INVALID_DEVICE_STATE;
    }
    WDFREQUEST request = nullptr;
    NTSTATUS status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &request);
    if (!NT_SUCCESS(status)) {
        CMD_TRACE(TRACE_LEVEL_ERROR, "IOCTL 0x%x: request not created (0x%08x)", ioctl, status);
        return status;
    }
    WDFMEMORY memory = nullptr;
    // The memory object only wraps the caller's packet, so deleting it below does not free the
    // packet, which the caller still owns and can send again.
    status = WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, packet, size, &memory);
    if (NT_SUCCESS(status))
        status = WdfIoTargetFormatRequestForIoctl(target, request, ioctl, memory, nullptr, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        CMD_TRACE(TRACE_LEVEL_ERROR, "IOCTL 0x%x: not formatted (0x%08x)", ioctl, status);
    } else {
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
        const BOOLEAN sent = WdfRequestSend(request, target, &options);
        // Read whether or not the send was accepted: after a refused send, the request's status
        // holds the reason. There is no timeout, so the caller waits until the lower driver
        // completes the request.
        status = WdfRequestGetStatus(request);
        CMD_TRACE(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
                  "IOCTL 0x%x of %u bytes: sent %u, status 0x%08x", ioctl, size, sent, status);
    }
    if (memory != nullptr)
        WdfObjectDelete(memory);
    WdfObjectDelete(request);
    return status;
}

UCHAR* IhvPacketBuild(const void* message, ULONG length, ULONG route, ULONG tag) {
    // Keeps the size sum below from wrapping. The largest accepted length is 0xFFFFFFE7, which
    // with 24 more bytes gives exactly 0xFFFFFFFF.
    if (length > kMaxMessage - IHV_PACKET_HEADER - IHV_PACKET_TRAILER)
        return nullptr;
    const ULONG size = length + IHV_PACKET_HEADER + IHV_PACKET_TRAILER;
    // ExAllocatePool2 returns zeroed memory, which is what leaves the target word, the reserved
    // word and the 8 trailing bytes at 0. A 48-byte message makes a 72-byte packet with the
    // message at offset 16.
    auto* packet = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, tag));
    if (packet == nullptr) {
        CMD_TRACE(TRACE_LEVEL_ERROR, "no packet of %u bytes", size);
        return nullptr;
    }
    mbim::Store32(packet, route);
    mbim::Store32(packet + 8, length);
    if (length != 0)
        RtlCopyMemory(packet + IHV_PACKET_HEADER, message, length);
    return packet;
}

NTSTATUS IhvPacketSend(UCHAR* packet, ULONG length, ULONG target, ULONG ioctl) {
    // Only the target word changes between sends. Since each send is synchronous, the same packet
    // can be aimed at the next target as soon as this returns.
    mbim::Store32(packet + 4, target);
    return SendMbimToIhv(packet, length + IHV_PACKET_HEADER + IHV_PACKET_TRAILER, ioctl);
}

VOID IhvPacketSendCopies(UCHAR* packet, ULONG length, const CID_ROUTE& route, ULONG ioctl) {
    const ULONG targets[] = {route.first_target, route.second_target};
    for (ULONG target : targets) {
        // The first target that is not a lower-driver channel ends the loop: targets {2, 0} give
        // one copy, while {0, 1} give none.
        if (target != CID_TARGET_IHV1 && target != CID_TARGET_IHV2)
            break;
        const NTSTATUS status = IhvPacketSend(packet, length, target, ioctl);
        if (!NT_SUCCESS(status))
            CMD_TRACE(TRACE_LEVEL_ERROR, "copy to target %u (%u bytes) failed 0x%08x", target, length,
                      status);
    }
}

NTSTATUS HandleCidRequest(WDFDEVICE device, MBBREQUEST fragment) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    size_t size = 0;
    auto* buffer = static_cast<UCHAR*>(MbbRequestGetBuffer(fragment, &size));
    // The lower bound makes the transaction id readable below; the upper one keeps the size within
    // a ULONG with room for the packet header and trailer.
    if (buffer == nullptr || size < mbim::kHeaderSize ||
        size > kMaxMessage - IHV_PACKET_HEADER - IHV_PACKET_TRAILER) {
        CMD_TRACE(TRACE_LEVEL_ERROR, "fragment of %zu bytes is no MBIM message", size);
        MbbRequestComplete(fragment, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG length = static_cast<ULONG>(size);
    WWAN_PORT_BINDING binding = MbimLookupBinding(ctx, buffer, length, length);
    IpcLookupMbimRequest(&binding);
    const ULONG tid = mbim::Load32(buffer + mbim::kOffTransactionId);
    // Both steps come before the command leaves. A quick answer from the modem could otherwise
    // arrive while a lower-driver command still holds this id, and be sent to the lower driver.
    MbimRaiseTid(&ctx->HighestHostTid, tid);
    MbimHostTidTaken(device, tid);
    CMD_TRACE(TRACE_LEVEL_INFORMATION, "tid %u, highest host tid %u", tid, MbimLoadTid(&ctx->HighestHostTid));
    if (ctx->MbimTrace)
        TraceHexDump("Req Buffer >>>>", buffer,
                     length < MBIM_TRACE_HEADER_BYTES ? length : MBIM_TRACE_HEADER_BYTES, 0, 0);
    CID_ROUTE route;
    MbimParseReq(buffer, length, &route, device);

    UCHAR* packet = nullptr;
    if (route.route == CID_ROUTE_IHV || route.route == CID_ROUTE_BOTH) {
        packet = IhvPacketBuild(buffer, length, route.route, IHV_HOST_PACKET_TAG);
        // Without a packet, a command meant only for the lower driver has nowhere to go and is
        // refused. One meant for both still goes to the modem, and just the copy is lost.
        if (packet == nullptr && route.route == CID_ROUTE_IHV) {
            MbbRequestComplete(fragment, STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (route.route == CID_ROUTE_IHV) {
        if (route.first_target == CID_TARGET_PORT_CONFIG || route.first_target == CID_TARGET_ENUMERATION) {
            mbim::Store32(packet + 4, route.first_target);
            answer_locally(device, fragment, buffer, length, route.first_target);
        } else {
            status = IhvPacketSend(packet, length, route.first_target, IHV_IOCTL_HOST_COMMAND);
            if (!NT_SUCCESS(status))
                CMD_TRACE(TRACE_LEVEL_ERROR, "command for the lower driver failed 0x%08x", status);
            // MbbCx gets a plain STATUS_UNSUCCESSFUL for a failure, while the function returns the
            // lower driver's own status.
            MbbRequestComplete(fragment, NT_SUCCESS(status) ? status : STATUS_UNSUCCESSFUL);
        }
    } else {
        // The modem comes first: the lower driver gets its copy only of a message the modem's port
        // took. The fragment is completed before the copy goes out, so a slow or failing lower
        // driver neither delays nor changes what MbbCx is told.
        status = SendMbimToModem(buffer, length);
        if (!NT_SUCCESS(status)) {
            CMD_TRACE(TRACE_LEVEL_ERROR, "command tid %u not sent to the modem", tid);
            MbbRequestComplete(fragment, STATUS_UNSUCCESSFUL);
        } else {
            MbbRequestComplete(fragment, status);
            if (route.route == CID_ROUTE_BOTH && packet != nullptr)
                IhvPacketSendCopies(packet, length, route, IHV_IOCTL_HOST_COMMAND);
            else if (route.route == CID_ROUTE_BOTH)
                CMD_TRACE(TRACE_LEVEL_ERROR, "tid %u: no copy for the lower driver", tid);
        }
    }
    if (packet != nullptr)
        ExFreePoolWithTag(packet, IHV_HOST_PACKET_TAG);
    return status;
}

// Above passive level the fragment waits its turn for a work item: the caller is not held (a spin at
// DISPATCH_LEVEL would keep the work item off this processor), and fragments go in the order MbbCx sent them.
int HandleCidRequest_DPC(WDFDEVICE device, MBBREQUEST fragment) {
    MBB_DEVICE_PARSER_CONTEXT* p = parser_of(device);
    if (p == nullptr) {
        CMD_TRACE(TRACE_LEVEL_ERROR, "no send queue: fragment refused");
        MbbRequestComplete(fragment, STATUS_INSUFFICIENT_RESOURCES);
        return 0;
    }
    CID_SEND_QUEUE* q = &p->send_queue;
    KIRQL irql;
    KeAcquireSpinLock(&q->lock, &irql);
    if (q->count == CID_SEND_QUEUE_SLOTS) {
        KeReleaseSpinLock(&q->lock, irql);
        CMD_TRACE(TRACE_LEVEL_ERROR, "send queue full: fragment refused");
        MbbRequestComplete(fragment, STATUS_INSUFFICIENT_RESOURCES);
        return 0;
    }
    // The tail is worked out from head and count: with head 60 and count 6, the fragment goes to
    // slot 66 % 64 = 2.
    q->slots[(q->head + q->count) % CID_SEND_QUEUE_SLOTS] = fragment;
    q->count++;
    // Whoever turns the flag from FALSE to TRUE starts the work item. Later senders only add to
    // the ring, which keeps a single drainer and with it the order.
    const BOOLEAN start = !q->draining;
    q->draining = TRUE;
    KeReleaseSpinLock(&q->lock, irql);
    if (!start)
        return 0;
    const NTSTATUS status =
        QueueCallback(device, HandleCidRequest_WorkItem, device, sizeof(PVOID), TRUE, PASSIVE_LEVEL);
    if (!NT_SUCCESS(status)) {
        CMD_TRACE(TRACE_LEVEL_ERROR, "no work item (0x%08x): queued fragments refused", status);
        // This caller owns the drain, and others may have added fragments in the meantime,
        // counting on it. All that is queued is therefore completed as refused, and the last
        // next_queued call gives up the ownership so that a later fragment can try for a work item
        // again.
        while (MBBREQUEST f = next_queued(q))
            MbbRequestComplete(f, STATUS_INSUFFICIENT_RESOURCES);
    }
    return 0;
}

VOID HandleCidRequest_WorkItem(PVOID payload) {
    auto device = static_cast<WDFDEVICE>(payload);
    MBB_DEVICE_PARSER_CONTEXT* p = parser_of(device);
    if (p == nullptr)
        return;
    // The ring's lock is held only while a fragment is taken out. HandleCidRequest runs without
    // it, at passive level, because it may sleep and wait for synchronous sends.
    while (MBBREQUEST f = next_queued(&p->send_queue))
        HandleCidRequest(device, f);
    WriteBooleanRelease(&MbbGetDeviceContext(device)->CommandWorkDone, TRUE);
}

VOID EvtMbbDeviceSendMbimFragment(WDFDEVICE Device, MBBREQUEST Fragment) {
    const KIRQL irql = KeGetCurrentIrql();
    CMD_TRACE(TRACE_LEVEL_VERBOSE, "IRQL %u", irql);
    BOOLEAN queued = irql > PASSIVE_LEVEL;
    if (!queued) {
        // Behind fragments still queued from raised IRQL, this one waits its turn too.
        if (MBB_DEVICE_PARSER_CONTEXT* p = parser_of(Device)) {
            KIRQL old;
            KeAcquireSpinLock(&p->send_queue.lock, &old);
            // Tests the flag and not the count: the work item may have taken the last fragment and
            // still be sending it, so a count of 0 does not mean that earlier fragments are done.
            queued = p->send_queue.draining;
            KeReleaseSpinLock(&p->send_queue.lock, old);
        }
    }
    if (queued)
        HandleCidRequest_DPC(Device, Fragment);
    else
        HandleCidRequest(Device, Fragment);
}

// Device-service-session data has nowhere to go on this device: MbbCx is told so, not that it was sent.
VOID EvtMbbDeviceSendDeviceServiceSessionData(WDFDEVICE Device, DSS_SESSION_ID SessionId, WDFMEMORY Data) {
    (void)Device;
    CMD_TRACE(TRACE_LEVEL_ERROR, "device-service-session data for session %u not supported", SessionId);
    MbbDeviceSendDeviceServiceSessionDataComplete(Data, STATUS_NOT_SUPPORTED);
}
