// The Linux-style network device record as alloc_netdev lays it out: the record, then its private area.
#pragma once

#include "linux_shim.h"

constexpr size_t IFNAMSIZ = 16;

struct sk_buff;
struct IPC_ENTRY_DEVICE;
struct IPC_NET_LINK;
struct IPC_NET_TX_CONTEXT;

struct net_device_stats {
    u64 rx_packets;
    u64 tx_packets;
    u64 rx_bytes;
    u64 tx_bytes;
    u64 rx_errors;
    u64 tx_errors;
    u64 rx_dropped;
    u64 tx_dropped;
};

struct net_device_ops {
    int (*ndo_open)(net_device* dev);
    int (*ndo_stop)(net_device* dev);
    int (*ndo_start_xmit)(sk_buff* first, net_device* dev, IPC_NET_TX_CONTEXT* tx);
};

struct net_device {
    char name[IFNAMSIZ];
    void* priv;                   // private area, just behind the record
    IPC_ENTRY_DEVICE* ipc_device; // the net IPC device that owns the interface
    IPC_NET_LINK* link;
    const net_device_ops* netdev_ops;
    u32 mtu;
    s32 ifindex;
    u16 needed_headroom;
    u16 alloc_distance; // bytes from the start of the allocation back to the record
    net_device_stats stats;
};
