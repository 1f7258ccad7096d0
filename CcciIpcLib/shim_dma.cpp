// DMA-coherent buffers: common buffers of the PCI device's DMA enabler, or zeroed pool memory without one.
#include "ipc_context.h"
#include "linux_shim.h"
#include "tarvex_trace.h"

void* dma_alloc_coherent(pci_dev* pdev, size_t size, dma_addr_t* dma_handle, gfp_t flags, ULONG tag) {
    if (dma_handle == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "no DMA address output for %zu bytes", size);
        return nullptr;
    }
    *dma_handle = 0;
    if (pdev != nullptr && pdev->dev.dma_enabler != nullptr) {
        // The common buffer is a child of the enabler and lives as long as it does.
        WDFCOMMONBUFFER buffer = nullptr;
        const NTSTATUS status =
            WdfCommonBufferCreate(pdev->dev.dma_enabler, size, WDF_NO_OBJECT_ATTRIBUTES, &buffer);
        if (!NT_SUCCESS(status)) {
            TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "no common buffer of %zu bytes: status 0x%08x", size,
                    static_cast<unsigned>(status));
            return nullptr;
        }
        void* va = WdfCommonBufferGetAlignedVirtualAddress(buffer);
        *dma_handle = static_cast<dma_addr_t>(WdfCommonBufferGetAlignedLogicalAddress(buffer).QuadPart);
        RtlZeroMemory(va, size);
        TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "common buffer %p size %zu", va, size);
        return va;
    }
    void* va = kzalloc(size, flags, tag);
    if (va == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "no memory of %zu bytes", size);
        return nullptr;
    }
    *dma_handle = static_cast<dma_addr_t>(MmGetPhysicalAddress(va).QuadPart);
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%p size %zu", va, size);
    return va;
}
