// Stand-in for the library's receive-interrupt mask until it is built: traced only.
#include "ipc_trace.h"
#include "wwan_calls.h"

VOID IpcDpmaifDLQMask(ULONG mask) {
    IPC_TRACE(TRACE_LEVEL_INFORMATION, "mask %u", mask);
}
