// The ccmni layer: the modem's packet-data channels as network interfaces ccmni0 and ccmni1, between the
// DPMAIF data path and the bridge's net IPC device.
#pragma once

#include "ccci_fsm.h"
#include "netdevice.h"
#include "skbuff.h"

struct zel_pci_dev_context;
struct dpmaif_hif_context;
struct IPC_NET_TX_CONTEXT;

constexpr ULONG CCMNI_POOL_TAG = 0x634D4E49;
constexpr u32 CCMNI_MAX_INTERFACES = 21;
constexpr u32 CCMNI_INTERFACE_COUNT = 2;
constexpr u32 CCMNI_MTU = 1500;
constexpr u32 CCMNI_HEADER_SIZE = 16;
constexpr int CCMNI_PRIV_SIZE = 128;
constexpr u32 CCMNI_CAPABILITY = 15;
constexpr u32 CCMNI_CAP_TRACE_HOOK = 0x1;
constexpr u32 CCMNI_CAP_PURE_ACK = 0x4;
constexpr u32 CCMNI_CAP_RX_MODE = 0x10;
constexpr u32 CCMNI_TXQ_NORMAL = 0;
constexpr u32 CCMNI_TXQ_PURE_ACK = 1;

struct ccmni_interface;

struct ccmni_instance {
    u32 md_id;
    zel_pci_dev_context* owner;
    dpmaif_hif_context* dpmaif;
    ccmni_interface* interfaces[CCMNI_MAX_INTERFACES];
    u32 interface_count;
    volatile LONG md_state;
    u32 capability;
    ccci_fsm_notifier notifier;
};

// The private area of a ccmni net device.
struct ccmni_interface {
    u32 index;
    u32 md_id;
    volatile LONG usage; // opens not yet matched by a stop
    net_device* dev;
    WDFSPINLOCK* lock_store;
    ccmni_instance* instance;
};
static_assert(sizeof(ccmni_interface) <= CCMNI_PRIV_SIZE);

extern const net_device_ops ccmni_netdev_ops;

// 0 or a negative errno.
int ccmni_init(u32 md_id, zel_pci_dev_context* pcie);
void ccmni_uninit(u32 md_id, zel_pci_dev_context* pcie);
// The capability word, or -22 without an instance.
int ccmni_get_capability(ccmni_instance* instance);
// The FSM notifier: forwards the md states the data path acts on.
int ccmni_md_state_notify(int md_state, ccmni_instance* instance);
int ccmni_open(net_device* dev);
int ccmni_close(net_device* dev);
int ccmni_start_xmit(sk_buff* first, net_device* dev, IPC_NET_TX_CONTEXT* tx);
// Takes a chain (chain_next) of `count` received packets of interface `if_index`: 0, or -1.
int ccmni_rx_callback(ccmni_instance* instance, u32 if_index, sk_buff* first, u32 reserved, u32 count);
void ccci_trace_skb(const sk_buff* skb, const char* caller, int line);
void ccci_noop(ccmni_instance* instance);
