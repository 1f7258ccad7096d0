// MHCCIF: doorbell channels towards the device and the device's status bits towards the host (vector 4).
#include "zel_pcie.h"
#include "ipc_trace.h"

// Rings doorbells towards the device and reads, acknowledges and masks the status bits that come
// back, all through a register window derived from BAR2. Init has to run first, because the
// acknowledge and mask helpers use that window without testing it. The vector handler touches no
// status register: it sets a pending bit and queues the PM work item. The ready flag gates status
// reads but not doorbells.
int mhccif_init(zel_pci_dev_context* ctx) {
    // The block constants are device addresses, so the base is taken off first: 0x10024000 -
    // 0x10000000 puts the host block at bar2 + 0x24000.
    ctx->mhccif_host = ctx->bar2 + (MHCCIF_HOST_BLOCK - ZEL_BAR2_DEV_BASE);
    ctx->mhccif_dev = ctx->bar2 + (MHCCIF_DEV_BLOCK - ZEL_BAR2_DEV_BASE);
    zel_pci_register_vector_isr(ctx, ZEL_VECTOR_MHCCIF, mhccif_irq_cb, ctx);
    InterlockedExchange(&ctx->mhccif_ready, 1);
    return 0;
}

int mhccif_uninit(zel_pci_dev_context* ctx) {
    // Only the flag drops. The window pointers stay, so status reads fail from here on while a
    // doorbell can still be raised.
    InterlockedExchange(&ctx->mhccif_ready, 0);
    return 0;
}

int mhccif_irq_cb(void* data) {
    zel_pci_dev_context* ctx = static_cast<zel_pci_dev_context*>(data);
    // The bit is set before the work is queued, so that the work item finds it when it runs.
    set_bit(ZEL_PENDING_MHCCIF, &ctx->pending);
    zel_pcie_queue_pm_work(ctx);
    return 0;
}

void mhccif_raise_channel(zel_pci_dev_context* ctx, ULONG channel) {
    if (!ctx || !ctx->mhccif_host) {
        MHCCIF_TRACE(TRACE_LEVEL_ERROR, "channel %u: no context", channel);
        return;
    }
    // The shift wraps at 32 while the channel register gets the full number: channel 3 writes mask
    // 0x8, then 3.
    zel_write32(ctx->mhccif_host, MHCCIF_RAISE, 1u << (channel & 31));
    zel_write32(ctx->mhccif_host, MHCCIF_CHANNEL, channel);
    MHCCIF_TRACE(TRACE_LEVEL_INFORMATION, "channel %u raised, mask 0x%08x", channel,
                 zel_read32(ctx->mhccif_host, MHCCIF_MASK_STATE));
}

void mhccif_raise_channel_checked(zel_pci_dev_context* ctx, ULONG channel) {
    if (!ctx) {
        MHCCIF_TRACE(TRACE_LEVEL_ERROR, "doorbell %u without a device", channel);
        return;
    }
    mhccif_raise_channel(ctx, channel);
}

// Returns 1 with `*status` filled, or 0 with `*status` untouched, so callers set a default first.
int mhccif_read_status_reg(zel_pci_dev_context* ctx, ULONG* status) {
    if (!ctx || !ctx->mhccif_host) {
        MHCCIF_TRACE(TRACE_LEVEL_ERROR, "status: no context");
        return 0;
    }
    if (ReadAcquire(&ctx->mhccif_ready) != 1) { // removal clears it beside the PM work item
        MHCCIF_TRACE(TRACE_LEVEL_ERROR, "status: not ready");
        return 0;
    }
    ULONG value = zel_read32(ctx->mhccif_host, MHCCIF_STATUS);
    // All ones is what a lost link reads, in D0 as in D3: never a set of status bits.
    if (value == 0xFFFFFFFF) {
        MHCCIF_TRACE(TRACE_LEVEL_ERROR, "status reads 0xFFFFFFFF (power state %u): link down",
                     ctx->pdev ? ReadULongAcquire(&ctx->pdev->current_power_state) : 0);
        return 0;
    }
    *status = value;
    return 1;
}

void mhccif_ack_irq(zel_pci_dev_context* ctx, ULONG bits) {
    zel_write32(ctx->mhccif_host, MHCCIF_ACK, bits);
    ULONG status = 0;
    if (mhccif_read_status_reg(ctx, &status))
        MHCCIF_TRACE(TRACE_LEVEL_VERBOSE, "acknowledged 0x%x, status now 0x%x", bits, status);
    else
        MHCCIF_TRACE(TRACE_LEVEL_ERROR, "acknowledged 0x%x, status unreadable", bits);
    // Vector 4 alone is acknowledged in the MAC; the other sources keep their pending status.
    zel_write32(ctx->bar0, zel_pci_msg_mode(ctx) ? REG_MSIX_STATUS : REG_INT_STATUS,
                ZEL_VECTOR_BIT(ZEL_VECTOR_MHCCIF));
}

void mhccif_mask_bits(zel_pci_dev_context* ctx, ULONG bits) {
    zel_write32(ctx->mhccif_host, MHCCIF_MASK_SET, bits);
}

void mhccif_unmask_bits(zel_pci_dev_context* ctx, ULONG bits) {
    zel_write32(ctx->mhccif_host, MHCCIF_MASK_CLEAR, bits);
}

ULONG mhccif_get_mask(zel_pci_dev_context* ctx) {
    return zel_read32(ctx->mhccif_host, MHCCIF_MASK_STATE);
}
