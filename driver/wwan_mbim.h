// The MBIM control path between MbbCx, the modem and the lower (IHV) driver: transaction-id bookkeeping of
// what MbbCx receives, which modem messages belong to the lower driver, and the packets it exchanges.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "mbb_device.h"

// IHV_MBIM_PACKET: route, target, length, reserved, then the message and 8 zero bytes.
constexpr ULONG IHV_PACKET_HEADER = 16;
constexpr ULONG IHV_PACKET_TRAILER = 8;
constexpr ULONG IHV_READ_BUFFER_SIZE = 32768;
constexpr ULONG IHV_TID_SHIFT = 5000;
constexpr ULONG IHV_TID_WINDOW = 1500;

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
// Whether a modem message of `route` with `tid` goes to the lower driver instead of MbbCx: route 1, or
// route 0 answering a command of the lower driver. `last_fragment` forgets the id.
BOOLEAN MbimModemMessageForIhv(WDFDEVICE device, ULONG route, ULONG tid, BOOLEAN last_fragment);

// The MBIM message of an IHV packet the lower driver returned in a buffer of `buffer_size` bytes, of
// which it wrote `returned`: TRUE with the message and its length when the length word is that of a
// message the packet holds.
BOOLEAN IhvPacketMessage(const void* packet, ULONG buffer_size, ULONG returned, const UCHAR** message,
                         ULONG* length);
