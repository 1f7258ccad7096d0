// Stands in for the MBIM path's CID processing thread until it lands: records that it ran and ends.
#include "tarvex_trace.h"
#include "wwan_bus.h"

VOID CidprocessingThread(PVOID context) {
    TraceFn(TRACE_LEVEL_INFORMATION, TRACE_FLAG_MBIM, "device %p: CID thread not built yet", context);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
