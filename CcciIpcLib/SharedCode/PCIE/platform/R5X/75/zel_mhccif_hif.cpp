// The MHCCIF HIF object: MHCCIF as HIF 3 of the HIF registry, so that the HIF dispatch reaches the host-state
// doorbells and the device-interrupt status through it.
#include "SharedCode/ext_drv/ccci/eccci/ccci_hif.h"
#include "SharedCode/ext_drv/ccci/eccci/cldma_reg.h"
#include "ipc_trace.h"
#include "zel_pcie.h"

namespace {

// Connects the doorbells to the HIF registry through the engine table at the end. Create builds a
// driver record holding the PCIe context and an ops table, then registers it together with a small
// owner object. Host-state and interrupt-flag calls look that driver up by modem and HIF id and
// reach the MHCCIF registers through its ops. Destroy unregisters and frees the owner object, then
// passes the driver to ccci_hif_drv_free.
constexpr ULONG kMhccifHifTag = 0x4D484946; // "FIHM"
constexpr size_t kBlockSize = 24;

// Registry object that ties the driver to the block allocated with it. Freeing this structure
// frees neither of them.
struct mhccif_hif {
    ccci_hif_driver* drv;
    void* block;
};

void mhccif_noop(ccci_hif_driver*) {}

void mhccif_send_doorbell(ccci_hif_driver* drv, u32 channel) {
    if (!drv) {
        MHCCIF_TRACE(TRACE_LEVEL_ERROR, "doorbell %u: no driver context", channel);
        return;
    }
    // Only the low 8 bits pass, so 0x103 rings channel 3.
    mhccif_raise_channel_checked(drv->pcie, channel & 0xFF);
}

// Returns 0 both when no masked bit is set and when the register can't be read; only the trace
// tells the two apart.
u32 mhccif_read_status(ccci_hif_driver* drv, u32 mask) {
    ULONG status = 0;
    if (!drv || !mhccif_read_status_reg(drv->pcie, &status)) {
        MHCCIF_TRACE(TRACE_LEVEL_ERROR, "HIF status unreadable");
        return 0;
    }
    return status & mask;
}

constexpr ccci_hif_driver_ops mhccif_driver_ops = {
    .op0 = mhccif_noop,
    .op1 = mhccif_noop,
    .op2 = mhccif_noop,
    .reserved3 = nullptr,
    .send_doorbell = mhccif_send_doorbell,
    .reserved5 = {},
    .read_status = mhccif_read_status,
    .stub11 = return_zero_stub,
};

void mhccif_drv_ops_install(ccci_hif_driver* drv) {
    drv->ops = &mhccif_driver_ops;
}

void* mhccif_hif_create(u8 md_id, u32 hif_id, zel_pci_dev_context* ctx) {
    if (!ctx || md_id != 0 || hif_id != CCCI_HIF_MHCCIF) {
        MHCCIF_TRACE(TRACE_LEVEL_ERROR, "HIF create: md %u hif %u context %p", md_id, hif_id, (void*)ctx);
        return nullptr;
    }
    auto* hif = static_cast<mhccif_hif*>(kzalloc(sizeof(mhccif_hif), GFP_KERNEL, kMhccifHifTag));
    auto* drv = static_cast<ccci_hif_driver*>(kzalloc(sizeof(ccci_hif_driver), GFP_KERNEL, CCCI_HIF_DRV_TAG));
    void* block = kzalloc(kBlockSize, GFP_KERNEL, CCCI_HIF_HW_TAG);
    // One test covers the three allocations, so the failure path frees whichever succeeded, each
    // under the tag it was allocated with.
    if (!hif || !drv || !block) {
        MHCCIF_TRACE(TRACE_LEVEL_ERROR, "HIF create: no memory");
        if (hif)
            kfree(hif, kMhccifHifTag);
        if (drv)
            kfree(drv, CCCI_HIF_DRV_TAG);
        if (block)
            kfree(block, CCCI_HIF_HW_TAG);
        return nullptr;
    }
    drv->hif_id = CCCI_HIF_MHCCIF;
    drv->pcie = ctx;
    drv->pdev = ctx->pdev;
    drv->hw = block;
    mhccif_drv_ops_install(drv);
    hif->drv = drv;
    hif->block = block;
    // Registration comes last, so a lookup by id finds a driver whose ops, context and block are
    // already filled in.
    ccci_hif_set_driver(md_id, hif_id, drv);
    ccci_hif_register_object(md_id, hif_id, hif, nullptr);
    // The caller gets the block, not the registered object, which stays reachable through the
    // registry.
    return block;
}

int mhccif_hif_destroy(u8 md_id, u32 kind) {
    if (kind != CCCI_HIF_MHCCIF) {
        MHCCIF_TRACE(TRACE_LEVEL_ERROR, "HIF destroy: kind %u refused", kind);
        return -EINVAL;
    }
    if (void* hif = ccci_hif_get_object(md_id, kind)) {
        // Unregistered before it is freed, so the registry never hands out a dangling pointer.
        ccci_hif_unregister_object(md_id, kind);
        kfree(hif, kMhccifHifTag);
    }
    ccci_hif_drv_free(md_id, kind);
    return 0;
}

// The engine's destroy slot returns nothing, so the result is dropped here.
void mhccif_hif_destroy_op(u8 md_id, u32 kind) {
    mhccif_hif_destroy(md_id, kind);
}

int mhccif_hif_set_host_state(u8 md_id, u32 hif_id, int state) {
    ccci_hif_driver* drv = ccci_hif_get_driver(md_id, hif_id);
    // Only states 0 and 3 have a doorbell. Another state sends nothing and still returns 0.
    if (state == 0)
        ccci_hif_drv_send_doorbell(drv, MHCCIF_H2D_HOST_STATE0);
    else if (state == 3)
        ccci_hif_drv_send_doorbell(drv, MHCCIF_H2D_HOST_STATE3);
    return 0;
}

u32 mhccif_hif_get_irq_flags(u8 md_id, u32 hif_id) {
    return ccci_hif_drv_read_status(ccci_hif_get_driver(md_id, hif_id), MHCCIF_D2H_MODEM_BITS);
}

} // namespace

const ccci_hif_engine mhccif_hif_engine = {
    .name = "MHCCIF",
    .create = mhccif_hif_create,
    .destroy = mhccif_hif_destroy_op,
    .init = nullptr,
    .hw_init = nullptr,
    .set_state = nullptr,
    .tx_free_count = nullptr,
    .switch_ring_mode = nullptr,
    .set_host_state = mhccif_hif_set_host_state,
    .get_irq_flags = mhccif_hif_get_irq_flags,
};
