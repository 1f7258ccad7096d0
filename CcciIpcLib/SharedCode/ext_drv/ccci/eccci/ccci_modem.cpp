// The modem object's probe and remove as the PCIe device layer calls them. The modem object itself (HIF
// slots, state machine, ports, network interfaces) comes with the modem lifecycle.
#include "ccci_modem.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "ipc_trace.h"

int ccci_md_probe(zel_pci_dev_context* ctx) {
    if (!ctx) {
        CCCI_TRACE(TRACE_LEVEL_ERROR, "CCCI_MD", "probe without a PCIe context");
        return -1;
    }
    CCCI_TRACE(TRACE_LEVEL_INFORMATION, "CCCI_MD", "modem probe: no modem object yet");
    return 0;
}

int ccci_md_remove(zel_pci_dev_context* ctx) {
    if (!ctx || !ctx->modem) {
        CCCI_TRACE(TRACE_LEVEL_ERROR, "CCCI_MD", "remove: no modem object");
        return 0;
    }
    ctx->modem = nullptr;
    return 0;
}

int ccci_md_rgu_irq_mask(zel_pci_dev_context* ctx) {
    zel_pci_set_vector_mask(ctx, ZEL_VECTOR_RGU, 1);
    return 0;
}
