// Stand-ins for the library's link power hooks until they land: each records the call in the trace.
#include "ipc_context.h"
#include "ipc_trace.h"
#include "pending_linkpwr.h"

void IpcDisableModemDRM(pci_dev* pdev) {
    IPC_TRACE(TRACE_LEVEL_INFORMATION, "DRM doorbell before FLDR (pci_dev %p)", pdev);
}

VOID IpcDpmaifDLQMask(ULONG mask) {
    IPC_TRACE(TRACE_LEVEL_INFORMATION, "mask %u", mask);
}
