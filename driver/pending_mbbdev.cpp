// Stands in for the adapter's keyword reads until the NetAdapter configuration is modelled: traces the call
// and succeeds, leaving the defaults adapter creation set.
#include "tarvex_trace.h"
#include "wwan_calls.h"

NTSTATUS Mbb_ReadConfiguration(NETADAPTER_INSTANCE_CONTEXT* adapterContext) {
    TraceFn(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CONFIG, "pending: adapter %p keywords", adapterContext);
    return STATUS_SUCCESS;
}
