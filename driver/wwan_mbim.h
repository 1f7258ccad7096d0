// The MBIM control path between MbbCx, the modem and the lower (IHV) driver: transaction-id bookkeeping of
// what MbbCx receives, which modem messages belong to the lower driver, and the packets it exchanges.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "mbb_device.h"
#include "wwan_cid.h"

// IHV_MBIM_PACKET: route, target, length, reserved, then the message and 8 zero bytes.
constexpr ULONG IHV_PACKET_HEADER = 16;
constexpr ULONG IHV_PACKET_TRAILER = 8;
constexpr ULONG IHV_READ_BUFFER_SIZE = 32768;
constexpr ULONG IHV_TID_SHIFT = 5000;
constexpr ULONG IHV_TID_WINDOW = 1500;
// What the MBIM trace dumps of a message: its headers only. Information buffers carry PINs, PUKs and access
// point passwords, which must not reach the trace.
constexpr ULONG MBIM_TRACE_HEADER_BYTES = 48;

struct IHV_MBIM_PACKET {
    ULONG route;
    ULONG target;
    ULONG length;
    ULONG reserved;
    // the message follows
};
static_assert(sizeof(IHV_MBIM_PACKET) == IHV_PACKET_HEADER);

// Pending transaction ids: 1 when stored, 0 when all 40 slots are in use.
ULONG Insert_Tid(ULONG tid, WDFDEVICE device);
// Clears `tid` from the pending ids; returns the lowest other pending id (now the lowest outstanding one),
// or 0 when none is pending.
ULONG find_delete(ULONG tid, WDFDEVICE device);
// The bookkeeping of a message handed to MbbCx with transaction id `tid`.
VOID MbimTrackDeliveredTid(WDFDEVICE device, ULONG tid);

// A command the lower driver sends to the modem: its transaction id as it leaves (shifted away from the
// host's ids when near them), remembered so that the modem's answer goes back to the lower driver.
ULONG MbimIhvCommandTid(WDFDEVICE device, ULONG tid);
// The host's command with `tid` went out: a lower-driver command still waiting under that id gives it up, so
// that the answer reaches MbbCx.
VOID MbimHostTidTaken(WDFDEVICE device, ULONG tid);
// Whether a modem message of `route` with `tid` goes to the lower driver instead of MbbCx: route 1, or
// route 0 answering a command of the lower driver. `last_fragment` forgets the id.
BOOLEAN MbimModemMessageForIhv(WDFDEVICE device, ULONG route, ULONG tid, BOOLEAN last_fragment);

// The MBIM message of an IHV packet the lower driver returned in a buffer of `buffer_size` bytes, of
// which it wrote `returned`: TRUE with the message and its length when the length word is that of a
// message the packet holds.
BOOLEAN IhvPacketMessage(const void* packet, ULONG buffer_size, ULONG returned, const UCHAR** message,
                         ULONG* length);

constexpr ULONG IHV_IOCTL_READ_PACKET = 0x220C94;
constexpr ULONG IHV_IOCTL_MODEM_MESSAGE = 0x220C98;
constexpr ULONG IHV_IOCTL_HOST_COMMAND = 0x220C9C;
constexpr NTSTATUS IHV_STATUS_FOR_MBBCX = static_cast<NTSTATUS>(0x40100001);
constexpr NTSTATUS IHV_STATUS_RESET_NEEDED = static_cast<NTSTATUS>(0xC0000450);
constexpr ULONG IHV_HOST_PACKET_TAG = 0x57687271;
constexpr ULONG IHV_MODEM_PACKET_TAG = 0x576D7263;
constexpr ULONG IHV_THREAD_TAG = 0x57637072;
constexpr ULONG MBIM_LOCAL_ANSWER_TAG = 0x57637271;

// Hands a message to the modem's MBIM port (opened on first use): STATUS_SUCCESS once the port took all of
// it, else STATUS_UNSUCCESSFUL. PASSIVE_LEVEL.
NTSTATUS SendMbimToModem(const void* message, ULONG length);
// Sends `size` bytes of `packet` to the lower driver as the input of `ioctl`, synchronously. PASSIVE_LEVEL.
NTSTATUS SendMbimToIhv(PVOID packet, ULONG size, ULONG ioctl);
// The binding a session lookup reads and writes: one of its own for each lookup, so that a command and a
// response looked up at once never share one.
WWAN_PORT_BINDING MbimLookupBinding(MBB_DEVICE_CONTEXT* ctx, PVOID data, ULONG size, ULONG length);
BOOLEAN CheckCidInfoBufferLength(const void* buffer, ULONG length);

NTSTATUS HandleCidRequest(WDFDEVICE device, MBBREQUEST fragment);
int HandleCidRequest_DPC(WDFDEVICE device, MBBREQUEST fragment);
VOID HandleCidRequest_WorkItem(PVOID payload);

// An IHV_MBIM_PACKET around `length` bytes of `message` (route word set, target 0), in zero-filled
// non-paged pool of `tag`; null when it cannot be had. Its size is length + 24; free with ExFreePoolWithTag.
UCHAR* IhvPacketBuild(const void* message, ULONG length, ULONG route, ULONG tag);
// One copy of the packet to the lower driver on `target`.
NTSTATUS IhvPacketSend(UCHAR* packet, ULONG length, ULONG target, ULONG ioctl);
// A copy for each of the route's targets in turn, first target first, while the target is a lower-driver
// channel; failures are traced and the next target is still tried.
VOID IhvPacketSendCopies(UCHAR* packet, ULONG length, const CID_ROUTE& route, ULONG ioctl);

// The node at the head of a response list, taken off it; null when the list is empty.
MBIM_RESPONSE_NODE* MbimTakeNode(LIST_ENTRY* list, KSPIN_LOCK* lock);
// A response node holding a copy of `length` bytes of `message`, in memory of `tag` that the device owns
// (deleting the node's memory frees both); null when it cannot be had.
MBIM_RESPONSE_NODE* MbimNewResponseNode(WDFDEVICE device, const void* message, ULONG length, ULONG tag);
// Queues a node for MbbCx behind those already waiting, so that MbbCx gets messages in the order they came,
// and tells MbbCx.
VOID MbimQueueForMbbCx(WDFDEVICE device, MBIM_RESPONSE_NODE* node);
