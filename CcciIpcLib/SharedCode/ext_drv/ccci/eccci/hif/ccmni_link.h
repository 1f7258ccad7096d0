// What the data path needs of the ccmni layer: its instance record, its capability word, the receive
// callback that takes delivered chains, and its queue-state notification.
#pragma once

#include "skbuff.h"

struct zel_pci_dev_context;
struct dpmaif_hif_context;

constexpr u32 CCMNI_MAX_INTERFACES = 21;
constexpr u32 CCMNI_CAPABILITY = 15;
constexpr u32 CCMNI_CAP_TRACE_HOOK = 0x1;
constexpr u32 CCMNI_CAP_RX_MODE = 0x10;

struct ccmni_instance {
    u32 md_id;
    zel_pci_dev_context* owner;
    dpmaif_hif_context* dpmaif;
    void* interfaces[CCMNI_MAX_INTERFACES];
    u32 interface_count;
    s32 md_state;
    u32 capability;
};

// The capability word, or -22 without an instance.
int ccmni_get_capability(ccmni_instance* instance);
// Takes a chain (chain_next) of `count` received packets of interface `if_index`: 0, or -1.
int ccmni_rx_callback(ccmni_instance* instance, u32 if_index, sk_buff* first, u32 reserved, u32 count);
void ccci_noop(ccmni_instance* instance);
