// What the NetAdapter side calls in the library and in the rest of the MBB client driver, where the callee's
// own header does not declare it yet.
#pragma once

#include "mbb_device.h"

struct sk_buff;
struct NETADAPTER_INSTANCE_CONTEXT;

// The library's net links: the entry of every outgoing chain, and the NetAdapter buffer numbers.
NTSTATUS IpcNetPostWrite(sk_buff* first, WWAN_PORT_BINDING* binding, ULONG session, ULONG flag);
VOID IpcNetGetBufferDefaults(IPC_NET_BUFFER_CONFIG* config);
// Masks (1) or unmasks (any other value) the data path's receive interrupts.
VOID IpcDpmaifDLQMask(ULONG mask);

// Resets.
NTSTATUS FLDR(MBB_DEVICE_CONTEXT* context, BOOLEAN wait);

// Configuration: the adapter's keywords, the minidump switch and the receive-performance switch.
NTSTATUS Mbb_ReadConfiguration(NETADAPTER_INSTANCE_CONTEXT* adapterContext);
BOOLEAN GetMiniDumpConfig(WDFDEVICE device);
extern ULONG g_RxPerfOn; // non-zero: the receive queues keep pending packets on their ring
