// Stand-ins for the configuration reads until they are built: traced, and the defaults.
#include "tarvex_trace.h"
#include "wwan_adapter.h"
#include "wwan_calls.h"

ULONG g_RxPerfOn = 0;

NTSTATUS Mbb_ReadConfiguration(NETADAPTER_INSTANCE_CONTEXT* adapterContext) {
    TraceFn(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CONFIG, "adapter %p", adapterContext);
    return STATUS_SUCCESS;
}

BOOLEAN GetMiniDumpConfig(WDFDEVICE device) {
    TraceFn(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CONFIG, "device %p", device);
    return FALSE;
}
