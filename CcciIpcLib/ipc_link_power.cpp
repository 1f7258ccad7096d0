// Link power and device hooks: the AER record traced before the device enters D3Final.
#include "ipc_context.h"
#include "ipc_trace.h"

void PcieAerCapCheck(WDFDEVICE device) {
    constexpr ULONG kAerBytes = 76;
    IPC_CONTEXT* ctx = device ? IpcGetContext(device) : nullptr;
    pci_dev* pdev = ctx ? ctx->PciDev : nullptr;
    if (!pdev || !pdev->cfg.aer || !pdev->bus_if.Context) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "no AER capability to read");
        return;
    }
    ULONG words[kAerBytes / 4] = {};
    ULONG got =
        pdev->bus_if.GetBusData(pdev->bus_if.Context, PCI_WHICHSPACE_CONFIG, words, pdev->cfg.aer, kAerBytes);
    if (got != kAerBytes) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "AER read short: %u bytes", got);
        return;
    }
    for (ULONG i = 0; i < kAerBytes / 4; i++)
        IPC_TRACE(TRACE_LEVEL_INFORMATION, "AER[%u] 0x%08x", i, words[i]);
}
