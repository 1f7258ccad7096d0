// The modem object, its table and accessors, the platform routines, and the object's life as the PCIe device
// layer drives it (probe, re-initialisation after a stop, remove).
#include "ccci_modem.h"

#include "ccci_fsm.h"
#include "ccmni.h"
#include "ccci_port.h"
#include "ipc_context.h"
#include "ipc_trace.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"

// Builds the one modem object, publishes it for lookup by id, and takes it through probe,
// re-initialisation and removal. A probe creates the HIF slots, installs the operation table,
// registers the object with its FSM, adds the network interfaces, queues the start command and
// hooks up the interrupts. Outside code reaches the object by two separate routes, the id table
// and ctx->modem, and both must be cleared by the time its memory goes. Teardown therefore ends
// threads, work items and callbacks first and frees last.
#define MD_TRACE(level, fmt, ...) CCCI_TRACE(level, "md", fmt __VA_OPT__(, ) __VA_ARGS__)
#define PLT_TRACE(level, fmt, ...) CCCI_TRACE(level, "PLT", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// One entry, since id 0 is the only one accepted. No reference is counted: a pointer taken from
// here is valid until ccci_md_free.
ccci_modem* g_modems[1];

} // namespace

// Works by id, so registration must have put the modem and its FSM in place. It returns nothing:
// when it gives up early, no start command is queued and the probe still goes on.
void ccci_md_cold_boot_start(u8 md_id) {
    ccci_modem* md = ccci_md_get(md_id);
    ccci_fsm_context* fsm = md ? ccci_fsm_find(md_id) : nullptr;
    if (!fsm) {
        MD_TRACE(TRACE_LEVEL_ERROR, "cold boot: no FSM");
        return;
    }
    // A PCIe read that the device does not answer returns all ones, so this value means the link
    // or the device is gone.
    if ((u32)ccci_plat_read_status(md) == 0xFFFFFFFF) {
        MD_TRACE(TRACE_LEVEL_ERROR, "cold boot: the device reads all ones");
        zel_pci_dump_regs(md->pcie);
        return;
    }
    // The ports are set up before the start command is queued, because the FSM may run that
    // command at once on its own thread.
    if (ccci_port_proxy_init(md->index, 1) != 0)
        MD_TRACE(TRACE_LEVEL_ERROR, "cold boot: no port proxy");
    ccci_fsm_indicate("MDM_COLD_BOOT_STARTED");
    ccci_fsm_indicate("MDM_NOT_READY");
    // Queued without CCCI_CMD_FLAG_WAIT, unlike the pre-stop in ccci_md_remove, so the probe can
    // go on to its interrupt setup while the command is pending.
    ccci_fsm_append_command(fsm, CCCI_CMD_START, 0);
}

namespace {

// Undoes a probe that got as far as the modem's registration.
int probe_undo(zel_pci_dev_context* ctx, ccci_modem* md) {
    // The interrupt callbacks go first, as they use the modem that the next steps dismantle.
    // Failures before ccci_md_irq_init come here too, so unregistering has to cope with handlers
    // that were not registered.
    ccci_md_irq_uninit(ctx);
    if (ctx->ccmni)
        ccmni_uninit(md->index, ctx);
    ccci_md_uninit(md);
    // Must follow ccci_md_uninit, which still flushes the handshake work items and would otherwise
    // touch deleted ones.
    ccci_md_ops_release(md);
    ccci_hif_destroy(0, CCCI_SLOT_MASK_ALL);
    ctx->modem = nullptr;
    ccci_md_free(md);
    return -1;
}

} // namespace

// Returns an object the caller owns until ccci_md_free, or null. A private_size of 0 or less
// leaves private_data null, and ccci_plat_init refuses such an object.
ccci_modem* ccci_md_alloc(int private_size) {
    auto* md =
        static_cast<ccci_modem*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ccci_modem), CCCI_MD_POOL_TAG));
    if (!md) {
        MD_TRACE(TRACE_LEVEL_ERROR, "alloc: no memory");
        return nullptr;
    }
    RtlZeroMemory(md, sizeof(*md));
    if (private_size > 0) {
        md->private_data = static_cast<ccci_md_private*>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED, (SIZE_T)private_size, CCCI_MD_POOL_TAG));
        if (!md->private_data) {
            MD_TRACE(TRACE_LEVEL_ERROR, "alloc: no memory for %d private bytes", private_size);
            ExFreePoolWithTag(md, CCCI_MD_POOL_TAG);
            return nullptr;
        }
        RtlZeroMemory(md->private_data, (SIZE_T)private_size);
    }
    ccci_md_reset_state(md);
    return md;
}

// Releases memory only. The lock handle lives in the private area, so ccci_md_ops_release must
// have run before, or the handle is lost. Null is accepted.
void ccci_md_free(ccci_modem* md) {
    if (!md)
        return;
    // An object that was never registered must not knock a registered one out of the table.
    if (g_modems[0] == md)
        g_modems[0] = nullptr;
    if (md->private_data)
        ExFreePoolWithTag(md->private_data, CCCI_MD_POOL_TAG);
    ExFreePoolWithTag(md, CCCI_MD_POOL_TAG);
}

int ccci_md_register(ccci_modem* md) {
    if (!md || md->index != 0) {
        MD_TRACE(TRACE_LEVEL_ERROR, "register: modem %p", md);
        return -EINVAL;
    }
    // With the table of ccci_md_ops_install this is ccci_md_create_hk_work. Whatever it created
    // stays on a later failure, and the caller's ccci_md_ops_release takes it back.
    if (md->ops && md->ops->init && md->ops->init(md) != 0) {
        MD_TRACE(TRACE_LEVEL_ERROR, "register: modem init failed");
        return -ENOMEM;
    }
    // Published before the FSM is initialised, so a lookup by id during that setup finds the
    // modem; a failure withdraws the entry again.
    g_modems[0] = md;
    // The probe must not go on without the state machine.
    const int r = ccci_fsm_init(md->index);
    if (r != 0) {
        MD_TRACE(TRACE_LEVEL_ERROR, "register: FSM init gave %d", r);
        g_modems[0] = nullptr;
    }
    return r;
}

// The re-init counterpart of ccci_md_register: it resets the existing FSM and does not call the
// init operation, so the handshake work from the probe is kept.
int ccci_md_reset_fsm(ccci_modem* md) {
    if (!md || md->index != 0) {
        MD_TRACE(TRACE_LEVEL_ERROR, "reset FSM: modem %p", md);
        return -EINVAL;
    }
    g_modems[0] = md;
    const int r = ccci_fsm_reset(md->index);
    if (r != 0)
        MD_TRACE(TRACE_LEVEL_ERROR, "reset FSM gave %d", r);
    return r;
}

void ccci_md_reset_state(ccci_modem* md) {
    if (!md) {
        MD_TRACE(TRACE_LEVEL_ERROR, "reset state: no modem");
        return;
    }
    // Stays set until ccci_md_start_op clears it, which marks a start as still owed.
    md->start_pending |= CCCI_MD_START_PENDING;
    md->host_state5 = 0;
    // ccci_md_reinit sets this back to 1 once its resets are done.
    md->probed = 0;
}

// Ends what runs on the modem's behalf, then takes down the ports and the FSM. The object, its
// lock and its work items survive: ccci_md_ops_release and ccci_md_free deal with those.
int ccci_md_uninit(ccci_modem* md) {
    if (!md)
        return 0;
    // A command the removal stopped waiting for may still be running on the FSM thread, reaching into the
    // ports: the thread ends before they go.
    ccci_fsm_stop_thread(md->index);
    // So are the handshake handlers, which wait on the FSM's events (the terminate flag ends them).
    for (ccci_md_hk& hk : md->hk)
        if (hk.work)
            WdfWorkItemFlush(hk.work);
    MD_TRACE(TRACE_LEVEL_INFORMATION, "uninit: port proxy");
    ccci_port_proxy_uninit(md->index);
    MD_TRACE(TRACE_LEVEL_INFORMATION, "uninit: FSM");
    ccci_fsm_uninit(md->index);
    if (md->ops && md->ops->uninit) {
        MD_TRACE(TRACE_LEVEL_INFORMATION, "uninit: modem operation");
        md->ops->uninit();
    }
    return 0;
}

// Another id gives null just as an empty table does, so one null check in the caller covers both.
ccci_modem* ccci_md_get(u8 md_id) {
    return md_id == 0 ? g_modems[0] : nullptr;
}

int ccci_md_start(u8 md_id) {
    ccci_modem* md = ccci_md_get(md_id);
    if (!md || !md->ops || !md->ops->start) {
        MD_TRACE(TRACE_LEVEL_ERROR, "start: no modem %u or operation", md_id);
        return -1;
    }
    return md->ops->start(md);
}

void ccci_md_dump_status(u8 md_id, u32 flags, u32 reserved, u32 value) {
    ccci_modem* md = ccci_md_get(md_id);
    if (!md || !md->ops || !md->ops->dump) {
        MD_TRACE(TRACE_LEVEL_ERROR, "dump: no modem %u or operation", md_id);
        return;
    }
    md->ops->dump(md, flags, reserved, value);
}

int ccci_md_irq_flags(ccci_modem* md, int type) {
    if (!md || !md->ops || !md->ops->irq_flags) {
        MD_TRACE(TRACE_LEVEL_ERROR, "interrupt flags: no modem or operation");
        return -1;
    }
    return md->ops->irq_flags(md, type);
}

// Hands out the address of the field, not a copy: a write through it changes the modem, and it
// dies with the object.
u32* ccci_md_get_flags(u8 md_id) {
    ccci_modem* md = ccci_md_get(md_id);
    return md ? &md->flags : nullptr;
}

// The table must end with a record whose id is CCCI_FEATURE_END (26), as nothing else stops the
// walk. Of duplicate ids the first wins, and asking for 26 itself gives null.
ccci_runtime_feature* ccci_md_get_feature_entry(u8 md_id, u32 feature_id) {
    ccci_modem* md = ccci_md_get(md_id);
    if (!md || !md->features)
        return nullptr;
    for (ccci_runtime_feature* f = md->features; f->id != CCCI_FEATURE_END; f++) {
        if (f->id == feature_id)
            return f;
    }
    return nullptr;
}

ccci_runtime_entry* ccci_md_find_runtime_data(u8 md_id, u8 id, u32 half) {
    ccci_runtime_feature* f = ccci_md_get_feature_entry(md_id, CCCI_FEATURE_RUNTIME_DATA);
    if (!f || !f->data || half > 1)
        return nullptr;
    // The data is two halves of 2048 bytes, so half 0 starts at offset 0 and half 1 at offset
    // 2048.
    u8* p = f->data + half * CCCI_RUNTIME_HALF;
    for (int i = 0; i < 2; i++) {
        auto* e = reinterpret_cast<ccci_runtime_entry*>(p);
        if (e->id == id)
            return e;
        // The length decides where the next entry is read, so it is bounded before the step: 16
        // passes, 17 ends the search.
        if (e->length > 16) {
            MD_TRACE(TRACE_LEVEL_ERROR, "runtime data: entry %d length %u", i, e->length);
            return nullptr;
        }
        // The entries are packed back to back, and 8 is the size of id, reserved bytes and length.
        // A first entry of length 12 puts the second at offset 20.
        p += 8 + e->length;
    }
    return nullptr;
}

// Copies the whole entry or nothing: an empty entry or a short buffer is an error, not a
// truncation. In a larger buffer the bytes past the length keep their old content.
int ccci_md_copy_runtime_data(u8 md_id, const ccci_runtime_entry* entry, void* buffer, u32 size) {
    if (!entry || entry->length == 0 || !buffer || size < entry->length) {
        MD_TRACE(TRACE_LEVEL_ERROR, "copy runtime data (modem %u): entry %p buffer %u", md_id, entry, size);
        return -EFAULT;
    }
    RtlCopyMemory(buffer, entry->data, entry->length);
    return 0;
}

// Moves the caller's cursor past what it wrote, so calls can be chained. With data_len 4 it
// advances 12 bytes; with null data it advances 8, whatever data_len says. The caller must provide
// the room, since no end is passed in.
void ccci_hs_append_feature(u8** cursor, const ccci_hs_feature& header, const void* data) {
    RtlCopyMemory(*cursor, &header, sizeof(header));
    *cursor += sizeof(header);
    if (data) {
        RtlCopyMemory(*cursor, data, header.data_len);
        *cursor += header.data_len;
    }
}

// ---- platform routines ----

int ccci_plat_read_status(ccci_modem* md) {
    if (!md || !md->pcie || !md->pcie->bar0) {
        PLT_TRACE(TRACE_LEVEL_ERROR, "read status: no modem or device");
        return -EINVAL;
    }
    return (int)zel_read32(md->pcie->bar0, CCCI_BOOT_STATUS_REG);
}

void ccci_plat_write_status(ccci_modem* md, u32 value) {
    if (!md || !md->pcie || !md->pcie->bar0) {
        PLT_TRACE(TRACE_LEVEL_ERROR, "write status: no modem or device");
        return;
    }
    zel_write32(md->pcie->bar0, CCCI_BOOT_STATUS_REG, value);
}

// Fills info, which the probe then copies into the modem. It takes ctx as a parameter because
// md->pcie is not set yet at this point.
int ccci_plat_init(zel_pci_dev_context* ctx, ccci_md_info* info, ccci_modem* md) {
    if (!md || !md->private_data || !info) {
        PLT_TRACE(TRACE_LEVEL_ERROR, "init: no modem private area");
        return -1;
    }
    info->id = 0;
    info->flags = CCCI_MD_FLAGS_DEFAULT;
    static constexpr u32 kSlots[CCCI_HIF_SLOT_COUNT] = {CCCI_HIF_CLDMA_MD, CCCI_HIF_CLDMA_SAP,
                                                        CCCI_HIF_DPMAIF, CCCI_HIF_MHCCIF};
    // The slot table must be in place before ccci_hif_create, which gets a mask of slots and not
    // their kinds.
    ccci_hif_set_slots(0, kSlots);
    PLT_TRACE(TRACE_LEVEL_INFORMATION, "slots: %u %u %u %u", kSlots[0], kSlots[1], kSlots[2], kSlots[3]);
    return ccci_hif_create(0, CCCI_SLOT_MASK_ALL, ctx);
}

// A non-zero mask closes the doorbell bits and 0 opens them, leaving bits outside the argument to
// the callee.
void ccci_hif_mhccif_set_mask(ccci_modem* md, u32 bits, int mask) {
    if (!md || !md->pcie) {
        PLT_TRACE(TRACE_LEVEL_ERROR, "MHCCIF mask: no modem or device");
        return;
    }
    if (mask)
        mhccif_mask_bits(md->pcie, bits);
    else
        mhccif_unmask_bits(md->pcie, bits);
}

int ccci_plat_trace_start() {
    PLT_TRACE(TRACE_LEVEL_INFORMATION, "modem start");
    return 0;
}

// ---- life ----

int ccci_md_probe(zel_pci_dev_context* ctx) {
    if (!ctx) {
        MD_TRACE(TRACE_LEVEL_ERROR, "probe without a PCIe context");
        return -1;
    }
    ccci_modem* md = ccci_md_alloc(sizeof(ccci_md_private));
    if (!md)
        return -1;
    ccci_md_info info = {};
    const int plat = ccci_plat_init(ctx, &info, md);
    if (plat != 0) {
        MD_TRACE(TRACE_LEVEL_ERROR, "probe: platform init gave %d", plat);
        // Objects created before the failure would stay registered with this device.
        ccci_hif_destroy(0, CCCI_SLOT_MASK_ALL);
        // No ccci_md_ops_release is needed here, as the operations, and with them the lock, are
        // not installed yet.
        ccci_md_free(md);
        return -1;
    }
    md->index = info.id;
    md->flags = info.flags;
    ccci_md_ops_install(md);
    // Set before registration, because the status register, the doorbell masks and
    // ccci_md_irq_init all reach the device through it.
    md->pcie = ctx;
    // ccci_md_ops_install returns nothing, so a null irq_lock is the sign that the lock could not
    // be created.
    if (!md->private_data->irq_lock || ccci_md_register(md) != 0) {
        MD_TRACE(TRACE_LEVEL_ERROR, "probe: modem not registered");
        ccci_md_ops_release(md);
        ccci_hif_destroy(0, CCCI_SLOT_MASK_ALL);
        ccci_md_free(md);
        return -1;
    }
    // Without its interfaces the modem would come up with no data path while the probe reports success.
    const int net = ccmni_init(md->index, ctx);
    if (net != 0) {
        MD_TRACE(TRACE_LEVEL_ERROR, "probe: network interfaces not created (%d)", net);
        return probe_undo(ctx, md);
    }
    if (ccci_hif_init(md->index, 7) != 0 || ccci_hif_init(md->index, 8) != 0) {
        MD_TRACE(TRACE_LEVEL_ERROR, "probe: HIF init failed");
        return probe_undo(ctx, md);
    }
    // The reset unit's handlers find the modem through this pointer, so it is set before
    // ccci_md_irq_init registers them.
    ctx->modem = md;
    ccci_md_cold_boot_start(md->index);
    // A modem that never sees its start, exception or handshake doorbells must not count as probed.
    if (ccci_md_irq_init(md) != 0) {
        MD_TRACE(TRACE_LEVEL_ERROR, "probe: interrupt init failed");
        return probe_undo(ctx, md);
    }
    if (zel_pci_register_state_callback(ctx, ccci_md_pcie_state_cb, ctx) != 0) {
        MD_TRACE(TRACE_LEVEL_ERROR, "probe: no PCIe-state callback");
        return probe_undo(ctx, md);
    }
    // Set last: ccci_md_remove takes a non-zero value to mean that the FSM, ports and interfaces
    // need taking down.
    md->probed = 1;
    return 0;
}

// Reuses the object of the probe after a stop. Its memory, lock, timer and work items stay; the
// state, flags, FSM and sequence numbers start afresh.
int ccci_md_reinit(zel_pci_dev_context* ctx) {
    if (!ctx || !ctx->modem) {
        MD_TRACE(TRACE_LEVEL_ERROR, "re-init: no context");
        return -EINVAL;
    }
    ccci_modem* md = ctx->modem;
    ccci_md_reset_state(md);
    ccci_md_ops_install(md);
    if (md->pcie != ctx) // the reset-unit work reads it meanwhile
        md->pcie = ctx;
    ccci_md_reset_fsm(md);
    ccci_hif_reset(md->index, 7, 0);
    ccci_port_reset_rx_seq(md->index);
    md->probed = 1;
    // Comes after the resets, so that handshake events posted again meet the fresh FSM and port
    // state.
    ccci_md_hk_repost_event(&md->hk[CCCI_HK_MD]);
    ccci_md_hk_repost_event(&md->hk[CCCI_HK_SAP]);
    return 0;
}

// Returns 0 in every case, also without a modem. When probed is 0 the FSM, port and interface
// steps are skipped, but the interrupts, operations and memory are still released.
int ccci_md_remove(zel_pci_dev_context* ctx) {
    if (!ctx || !ctx->modem) {
        MD_TRACE(TRACE_LEVEL_ERROR, "remove: no modem object");
        return 0;
    }
    ccci_modem* md = ctx->modem;
    if (md->probed) {
        if (ccci_fsm_context* fsm = ccci_fsm_find(md->index))
            ccci_fsm_append_command(fsm, CCCI_CMD_PRE_STOP, CCCI_CMD_FLAG_WAIT);
        // The interfaces and their data path belong to this modem: they go with it, whatever removes it.
        if (ctx->ccmni)
            ccmni_uninit(md->index, ctx);
        ccci_md_uninit(md);
        // Follows ccci_md_uninit, which ended the FSM thread and the ports that could still use
        // these queues.
        ccci_hif_destroy(md->index, 7);
        ccci_hif_destroy(md->index, 8);
    }
    // The doorbell's callback and the reset unit's handler reach the object: they are gone before it, and so
    // are the reset-unit timer and the handshake work items.
    ccci_md_irq_uninit(ctx);
    ccci_md_ops_release(md);
    // Cleared before the free, so ctx does not point at released memory.
    ctx->modem = nullptr;
    ccci_md_free(md);
    return 0;
}

// Closes the reset unit's vector. arm_rgu opens it again when the PCIe state callback reports
// state 1.
int ccci_md_rgu_irq_mask(zel_pci_dev_context* ctx) {
    zel_pci_set_vector_mask(ctx, ZEL_VECTOR_RGU, 1);
    return 0;
}
