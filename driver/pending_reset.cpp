// Stand-in for the function-level reset until it is built: traced, and reported done.
#include "tarvex_trace.h"
#include "wwan_calls.h"

NTSTATUS FLDR(MBB_DEVICE_CONTEXT* context, BOOLEAN wait) {
    TraceFn(TRACE_LEVEL_WARNING, TRACE_FLAG_RESET, "context %p wait %u", context, wait);
    return STATUS_SUCCESS;
}
