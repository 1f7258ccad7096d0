// The net IPC device: the one IPC device of kind net through which the MBB side reaches the ccmni
// interfaces, with the table of its adapters and of the MBIM sessions bound to them.
#pragma once

#include "ipc_sio.h"
#include "netdevice.h"

struct sk_buff;

constexpr ULONG IPC_NET_TABLE_TAG = 0x49504332;
constexpr ULONG IPC_NET_LINK_TAG = 0x4D494849;
constexpr u32 IPC_NET_MAX_SESSIONS = 42;
constexpr u32 IPC_NET_MAX_ADAPTERS = 21;
constexpr u8 IPC_NET_SESSION_UNBOUND = 0xFF;

// What the NetAdapter data path is set up with.
struct IPC_NET_BUFFER_CONFIG {
    u32 rx_fragment_ring_size;
    u32 rx_max_frame_size;
    u32 skb_header_size;
    u32 headroom;
    u32 tx_max_frame_size;
};

struct IPC_NET_LINK {
    s8 session; // bit 7 set: unbound
    u8 adapter_index;
    net_device* dev;
};

struct IPC_NET_LINK_TABLE {
    s32* pending_status;
    WWAN_PORT_BINDING* pending_binding;
    net_device* default_adapter;
    IPC_NET_LINK* sessions[IPC_NET_MAX_SESSIONS];
    IPC_NET_LINK* adapters[IPC_NET_MAX_ADAPTERS];
    // Guards every field: the command path, the receive callback, transmit and removal use the table at once.
    KSPIN_LOCK lock;
    // Transmits past the lock into an adapter's net device; removal waits for none (idle set) before the
    // device may be freed.
    LONG senders;
    KEVENT idle;
};

s32 IpcNetGetType(const net_device* dev);
// 0, -12 or -22.
int IpcNetAdd(net_device* dev);
void IpcNetRemove(net_device* dev);
u32 IpcNetCountSessions(const IPC_NET_LINK_TABLE* table);
u32 IpcNetCountAdapters(const IPC_NET_LINK_TABLE* table);
IPC_ENTRY_DEVICE* IpcGetNetDevice();
// Hands the whole chain (chain_next) back to the NetAdapter transmit path; returns its packet count.
u32 IpcNetCompleteSkbChain(sk_buff* first);
void IpcNetReleaseTable(IPC_NET_LINK_TABLE* table);

// The NetAdapter data path's numbers.
void IpcNetGetBufferDefaults(IPC_NET_BUFFER_CONFIG* config);

// Session binding. The three below run with the table's lock held (the lookups take it).
NTSTATUS IpcNetDeviceOpen(net_device* dev);
NTSTATUS IpcNetDeviceClose(net_device* dev);
NTSTATUS IpcNetLinkActivate(WWAN_PORT_BINDING* binding, net_device* dev, u32 session, s32* status);
int IpcNetLinkDeactivate(IPC_ENTRY_DEVICE* device, WWAN_PORT_BINDING* binding, net_device* dev,
                         IPC_NET_LINK* link, s32* status);
void IpcMbimHandlePdpStateChange(WWAN_PORT_BINDING* binding, IPC_NET_LINK_TABLE* table, u32 session,
                                 u32 index, BOOLEAN activate, s32* status);

// The MBIM hooks: every message the host sends and every one the modem returns, in the binding (device: the
// net IPC device; data; buffer size; length). A CONNECT response whose session cannot be bound gets
// Status 16.
int IpcLookupMbimRequest(WWAN_PORT_BINDING* binding);
int IpcLookupMbimResponse(WWAN_PORT_BINDING* binding);

// Transmit entry of a chain for a session: packets of a session that is not bound are completed, not sent.
NTSTATUS IpcNetPostWrite(sk_buff* first, WWAN_PORT_BINDING* binding, u32 session, u32 caller);
