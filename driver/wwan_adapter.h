// The NetAdapter side of the MBB device: one adapter per MBIM data session, its receive and transmit packet
// queues, and the records they share.
#pragma once

#include <mbbcx.h>
#include <netadaptercx.h>

#include "mbb_device.h"
#include "skbuff.h"

struct NETPACKETQUEUE_CONTEXT;

// NETADAPTER_INSTANCE_CONTEXT::AdapterFlags
constexpr LONG WWAN_ADAPTER_FLAG_BOUND = 0x1;
constexpr LONG WWAN_ADAPTER_FLAG_TX_STARTED = 0x2;
constexpr LONG WWAN_ADAPTER_FLAG_RX_STARTED = 0x4;

struct NETADAPTER_INSTANCE_CONTEXT {
    NETADAPTER Adapter;
    WDFDEVICE Device;
    MBB_DEVICE_CONTEXT* DeviceContext;
    NETPACKETQUEUE_CONTEXT* TransmitQueue;
    NETPACKETQUEUE_CONTEXT* ReceiveQueue; // read by the receive path under the device's session-table lock
    ULONG SessionId;
    volatile LONG AdapterFlags; // WWAN_ADAPTER_FLAG_*; the queues of both kinds change their bits at once
    ULONG WakeOnMagicPacket;
    ULONG ModernStandbyWoLMagicPacket;
    ULONG DeviceSleepOnDisconnect;
    ULONG SelectiveSuspend;
    ULONG SSIdleTimeout;
    ULONG SSIdleTimeoutScreenOff;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(NETADAPTER_INSTANCE_CONTEXT, MbbGetAdapterContext)

struct POSTED_PACKET_SLOT {
    ULONG PacketIndex;
    ULONG FragmentIndex;
    NET_PACKET* Packet;
    NET_FRAGMENT* Fragment;
    ULONG64 LogicalAddress; // transmit only
    sk_buff* Wrapper;       // transmit only
    NETPACKETQUEUE_CONTEXT* Queue;
};

// NETPACKETQUEUE_CONTEXT::ReceiveState
constexpr LONG WWAN_RX_CREATED = 0;
constexpr LONG WWAN_RX_STARTED = 1;
constexpr LONG WWAN_RX_CANCELLING = 2;
constexpr LONG WWAN_RX_CANCELLED = 3;
constexpr LONG WWAN_RX_STOPPED = 4;

constexpr ULONG WWAN_RX_PENDING_RING_SIZE = 8192;
constexpr ULONG WWAN_RX_SLOT_TAG = 0x436B506A;
constexpr ULONG WWAN_TX_SLOT_TAG = 0x436B5069;

struct NETPACKETQUEUE_CONTEXT {
    NETADAPTER_INSTANCE_CONTEXT* AdapterContext;
    ULONG QueueId;
    ULONG Receive;
    NETPACKETQUEUE Queue;
    volatile LONG NotificationEnabled;
    volatile LONG CompletionPasses; // transmit completion passes that may still notify it
    volatile LONG ReceiveState;
    const NET_RING_COLLECTION* RingCollection;
    NET_RING* PacketRing;
    NET_RING* FragmentRing;
    POSTED_PACKET_SLOT* Slots;
    NET_EXTENSION VirtualAddressExtension;
    NET_EXTENSION LogicalAddressExtension;
    NET_EXTENSION ChecksumExtension;
    NET_EXTENSION ReturnContextExtension;
    sk_buff_head PendingList; // its lock is the receive path's queue lock in both pending modes
    volatile LONG RingCount;
    sk_buff* PendingRing[WWAN_RX_PENDING_RING_SIZE];
    LONG RingWriteIndex;
    LONG RingReadIndex;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(NETPACKETQUEUE_CONTEXT, MbbGetQueueContext)

// Adapter creation (MbbCx's create-adapter callback) and its steps.
EVT_MBB_DEVICE_CREATE_ADAPTER EvtMbbDeviceCreateAdapter;
NTSTATUS Mbb_AdapterInitialize(WDFDEVICE device, NETADAPTER adapter);
VOID Mbb_AdapterSetWakeCapabilities(NETADAPTER_INSTANCE_CONTEXT* adapterContext);
VOID Mbb_AdapterSetDatapathCapabilities(NETADAPTER_INSTANCE_CONTEXT* adapterContext);
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback_NetAdapter;
EVT_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback_NetAdapter;

// The receive queue.
EVT_NET_ADAPTER_CREATE_RXQUEUE EvtNetAdapterCreateQueue_Rx;
EVT_NET_ADAPTER_RETURN_RX_BUFFER EvtAdapterReturnRxBuffer;
EVT_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback_QueueContext;
// What both queue kinds share at creation: their config and context attributes, extension queries (each
// kind passes its own query call), rings and slots.
using WWAN_GET_EXTENSION = VOID (*)(NETPACKETQUEUE queue, const NET_EXTENSION_QUERY* query,
                                    NET_EXTENSION* extension);
VOID WwanQueueInitConfig(NET_PACKET_QUEUE_CONFIG* config, WDF_OBJECT_ATTRIBUTES* attributes,
                         PFN_PACKET_QUEUE_START start, PFN_PACKET_QUEUE_STOP stop,
                         PFN_PACKET_QUEUE_ADVANCE advance,
                         PFN_PACKET_QUEUE_SET_NOTIFICATION_ENABLED notification,
                         PFN_PACKET_QUEUE_CANCEL cancel);
VOID WwanQueueQueryExtension(NETPACKETQUEUE queue, WWAN_GET_EXTENSION get, PCWSTR name, ULONG version,
                             NET_EXTENSION_TYPE type, NET_EXTENSION* extension);
// The virtual-address, logical-address and checksum extensions.
VOID WwanQueueQueryExtensions(NETPACKETQUEUE queue, WWAN_GET_EXTENSION get, NETPACKETQUEUE_CONTEXT* q);
VOID WwanQueueTakeRings(NETPACKETQUEUE_CONTEXT* q, const NET_RING_COLLECTION* rings);
NTSTATUS WwanQueueAllocateSlots(NETPACKETQUEUE_CONTEXT* q, ULONG tag);
// Hands the pending packets of a receive queue's adapter to nobody: back to their pools.
VOID WwanRx_DropQueuedPacketsPendingIndicationToNetCx(NETPACKETQUEUE_CONTEXT* queue);

// The transmit queue.
EVT_NET_ADAPTER_CREATE_TXQUEUE EvtNetAdapterCreateQueue_Tx;
// The transmit wrapper built in the backfill in front of a packet: `region` starts the backfill, `length`
// counts it and the packet. None when the region cannot hold the wrapper.
sk_buff* WwanTx_BuildSkbInBackfill(UCHAR* region, ULONG length, NETPACKETQUEUE_CONTEXT* queue);
