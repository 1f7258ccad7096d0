// What the NetAdapter side calls in the library and in the rest of the MBB client driver, where the callee's
// own header does not declare it yet.
#pragma once

#include "ipc_net.h"
#include "mbb_device.h"
#include "mbb_reset.h"
#include "ipc_context.h"

struct NETADAPTER_INSTANCE_CONTEXT;

// Configuration: the adapter's keywords, the minidump switch and the receive-performance switch.
NTSTATUS Mbb_ReadConfiguration(NETADAPTER_INSTANCE_CONTEXT* adapterContext);
BOOLEAN GetMiniDumpConfig(WDFDEVICE device);
extern ULONG g_MbbRxPerfOn; // non-zero: the receive queues keep pending packets on their ring
