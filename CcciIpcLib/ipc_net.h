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
