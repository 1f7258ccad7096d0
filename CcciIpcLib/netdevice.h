// The Linux-style network device record as alloc_netdev lays it out. It grows with the ccmni layer; the
// fields alloc_netdev fills come first.
#pragma once

#include "linux_shim.h"

constexpr size_t IFNAMSIZ = 16;

struct net_device {
    char name[IFNAMSIZ];
    void* priv;         // private area, just behind the record
    u16 alloc_distance; // bytes from the start of the allocation back to the record
};
