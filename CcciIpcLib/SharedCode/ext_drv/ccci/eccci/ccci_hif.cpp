// HIF slot table, registry and dispatchers.
#include "ccci_hif.h"

#include "ipc_trace.h"

namespace {

// A null object marks a free entry; the ops are looked at only once an object has been found.
struct hif_entry {
    void* object;
    const ccci_hif_ops* ops;
};

// HIF 4 is a CLDMA configuration no slot selects: its object is never created.
const ccci_hif_engine* const g_engines[CCCI_HIF_ID_COUNT] = {&cldma_hif_engine, &cldma_hif_engine, nullptr,
                                                             &mhccif_hif_engine, nullptr};
// Indexed by HIF id, as is the engine table, while g_slots maps a caller's slot to such an id.
// Static storage starts zeroed, so every entry is free at first.
hif_entry g_registry[CCCI_HIF_ID_COUNT];
u32 g_slots[CCCI_HIF_SLOT_COUNT] = {CCCI_HIF_CLDMA_MD, CCCI_HIF_CLDMA_SAP, CCCI_HIF_DPMAIF, CCCI_HIF_MHCCIF};
// One table for all CLDMA HIFs: a limit depends on the queue number, not on the slot.
u32 g_queue_max_len[CCCI_CLDMA_QUEUE_COUNT] = {
    CCCI_CLDMA_MAX_PKT_LEN, CCCI_CLDMA_MAX_PKT_LEN, CCCI_CLDMA_MAX_PKT_LEN, CCCI_CLDMA_MAX_PKT_LEN,
    CCCI_CLDMA_MAX_PKT_LEN, CCCI_CLDMA_MAX_PKT_LEN, CCCI_CLDMA_MAX_PKT_LEN, CCCI_CLDMA_MAX_PKT_LEN};

constexpr bool is_cldma(u32 hif_id) {
    return hif_id == CCCI_HIF_CLDMA_SAP || hif_id == CCCI_HIF_CLDMA_MD || hif_id == CCCI_HIF_CLDMA_AUX;
}

// The registered object of a served HIF id, or null (traced).
const hif_entry* served(u8 md_id, u32 hif_id, const char* op) {
    if (md_id != 0 || hif_id >= CCCI_HIF_ID_COUNT || !g_registry[hif_id].object) {
        CCCI_TRACE(TRACE_LEVEL_ERROR, "hif", "%s: no HIF object (md %u, hif %u)", op, md_id, hif_id);
        return nullptr;
    }
    return &g_registry[hif_id];
}

// An engine is found here even when its object was never created, so callers also ask served()
// before they use it.
const ccci_hif_engine* engine_of(u8 md_id, u32 hif_id, const char* op) {
    const ccci_hif_engine* e = md_id == 0 && hif_id < CCCI_HIF_ID_COUNT ? g_engines[hif_id] : nullptr;
    if (!e)
        CCCI_TRACE(TRACE_LEVEL_ERROR, "hif", "%s: no engine (md %u, hif %u)", op, md_id, hif_id);
    return e;
}

// Visits the CLDMA slots of the mask in slot order; stops at the first non-zero result of `fn` (traced).
template <typename Fn> int for_cldma_slots(u8 md_id, u32 slot_mask, const char* op, Fn fn) {
    if (md_id != 0) {
        CCCI_TRACE(TRACE_LEVEL_ERROR, "hif", "%s: modem %u", op, md_id);
        return -1;
    }
    for (u32 slot = 0; slot < CCCI_HIF_SLOT_COUNT; slot++) {
        // Unselected and non-CLDMA slots are passed over without an error, so a mask that names
        // none of the CLDMA slots yields 0. With mask 0x3 and the default table MD comes before
        // SAP, and a failure on MD leaves SAP unvisited.
        if (!(slot_mask & (1u << slot)) || !is_cldma(g_slots[slot]))
            continue;
        const int r = fn(g_slots[slot]);
        if (r != 0) {
            CCCI_TRACE(TRACE_LEVEL_ERROR, "hif", "%s: hif %u gave %d", op, g_slots[slot], r);
            return r;
        }
    }
    return 0;
}

} // namespace

// A second registration for the same id silently replaces the first. The registry keeps bare
// pointers and frees neither, so both must stay valid until the entry is cleared.
int ccci_hif_register_object(u8 md_id, u32 hif_id, void* object, const ccci_hif_ops* ops) {
    if (md_id != 0 || hif_id >= CCCI_HIF_ID_COUNT) {
        CCCI_TRACE(TRACE_LEVEL_ERROR, "hif", "register: md %u hif %u", md_id, hif_id);
        return -EINVAL;
    }
    g_registry[hif_id] = {object, ops};
    CCCI_TRACE(TRACE_LEVEL_INFORMATION, "hif", "hif %u: object registered", hif_id);
    return 0;
}

// Clearing an empty entry is harmless and leaves no trace, so this may follow an engine's own
// unregistering.
void ccci_hif_unregister_object(u8 md_id, u32 hif_id) {
    if (md_id != 0 || hif_id >= CCCI_HIF_ID_COUNT)
        return;
    if (g_registry[hif_id].object)
        CCCI_TRACE(TRACE_LEVEL_INFORMATION, "hif", "hif %u: object unregistered", hif_id);
    g_registry[hif_id] = {};
}

void* ccci_hif_get_object(u8 md_id, u32 hif_id) {
    return md_id == 0 && hif_id < CCCI_HIF_ID_COUNT ? g_registry[hif_id].object : nullptr;
}

// The array reference fixes the element count at compile time. The mapping should not change
// between create and destroy: destroy finds its objects through these slots, and one that is no
// longer mapped would stay registered.
void ccci_hif_set_slots(u8 md_id, const u32 (&hif_ids)[CCCI_HIF_SLOT_COUNT]) {
    if (md_id != 0)
        return;
    for (u32 i = 0; i < CCCI_HIF_SLOT_COUNT; i++)
        g_slots[i] = hif_ids[i];
}

// CCCI_HIF_ID_COUNT stands for "no HIF". No CLDMA test accepts it, so callers can pass the result
// on without checking the slot first.
u32 ccci_hif_slot_id(u8 md_id, u32 slot) {
    return md_id == 0 && slot < CCCI_HIF_SLOT_COUNT ? g_slots[slot] : CCCI_HIF_ID_COUNT;
}

// The engine is reached through the ops registered with its object. A missing object or op gives
// -1, and an engine's own error is returned unchanged.
int ccci_hif_send_skb(u8 md_id, u32 slot_mask, u32 queue, sk_buff* skb, u8 from_pool, u8 may_wait) {
    return for_cldma_slots(md_id, slot_mask, __func__, [&](u32 hif) {
        const hif_entry* e = served(md_id, hif, __func__);
        if (!e || !e->ops || !e->ops->send_skb)
            return -1;
        return e->ops->send_skb(md_id, hif, queue, skb, from_pool, may_wait);
    });
}

int ccci_hif_dump_status(u8 md_id, u32 slot_mask, u32 flags, u32 value, u32 extra) {
    return for_cldma_slots(md_id, slot_mask, __func__, [&](u32 hif) {
        const hif_entry* e = served(md_id, hif, __func__);
        if (!e || !e->ops || !e->ops->dump_status)
            return -1;
        return e->ops->dump_status(md_id, hif, flags, value, extra);
    });
}

int ccci_hif_start(u8 md_id, u32 slot_mask) {
    return for_cldma_slots(md_id, slot_mask, __func__, [&](u32 hif) {
        const hif_entry* e = served(md_id, hif, __func__);
        if (!e || !e->ops || !e->ops->start)
            return -1;
        return e->ops->start(md_id, hif);
    });
}

int ccci_hif_stop(u8 md_id, u32 slot_mask) {
    // The lambda returns 0 whatever happens, so one missing or failing HIF does not keep the
    // remaining slots from being stopped. Start, by contrast, ends at the first failure.
    for_cldma_slots(md_id, slot_mask, __func__, [&](u32 hif) {
        const hif_entry* e = served(md_id, hif, __func__);
        if (e && e->ops && e->ops->stop)
            e->ops->stop(md_id, hif);
        return 0;
    });
    return 0;
}

void ccci_hif_reset(u8 md_id, u32 slot_mask, u32 mode) {
    for_cldma_slots(md_id, slot_mask, __func__, [&](u32 hif) {
        const hif_entry* e = served(md_id, hif, __func__);
        if (e && e->ops && e->ops->reset)
            e->ops->reset(md_id, hif, mode);
        return 0;
    });
}

// Set-up calls such as this one use the fixed engine table instead of the registered ops; served()
// only confirms that the object exists.
int ccci_hif_set_state(u8 md_id, u32 slot_mask, int host_state) {
    return for_cldma_slots(md_id, slot_mask, __func__, [&](u32 hif) {
        const ccci_hif_engine* e = engine_of(md_id, hif, __func__);
        if (!e || !e->set_state || !served(md_id, hif, __func__))
            return -1;
        return e->set_state(md_id, hif, host_state);
    });
}

int ccci_hif_hw_init(u8 md_id, u32 slot_mask) {
    return for_cldma_slots(md_id, slot_mask, __func__, [&](u32 hif) {
        const ccci_hif_engine* e = engine_of(md_id, hif, __func__);
        if (!e || !e->hw_init || !served(md_id, hif, __func__))
            return -1;
        return e->hw_init(md_id, hif);
    });
}

int ccci_hif_init(u8 md_id, u32 slot_mask) {
    return for_cldma_slots(md_id, slot_mask, __func__, [&](u32 hif) {
        const ccci_hif_engine* e = engine_of(md_id, hif, __func__);
        if (!e || !e->init || !served(md_id, hif, __func__))
            return -1;
        return e->init(md_id, hif);
    });
}

int ccci_hif_create(u8 md_id, u32 slot_mask, zel_pci_dev_context* ctx) {
    if (md_id != 0) {
        CCCI_TRACE(TRACE_LEVEL_ERROR, "hif", "create: modem %u", md_id);
        return -1;
    }
    // A loop of its own, because for_cldma_slots would skip MHCCIF, which needs an object too.
    // After a failure the objects made for earlier slots stay; ccci_hif_destroy with the same mask
    // removes them and tolerates empty slots.
    for (u32 slot = 0; slot < CCCI_HIF_SLOT_COUNT; slot++) {
        const u32 hif = g_slots[slot];
        if (!(slot_mask & (1u << slot)) || !(is_cldma(hif) || hif == CCCI_HIF_MHCCIF))
            continue;
        const ccci_hif_engine* e = g_engines[hif];
        if (!e || !e->create || !e->create(md_id, hif, ctx)) {
            CCCI_TRACE(TRACE_LEVEL_ERROR, "hif", "create: hif %u (slot %u) yields no object", hif, slot);
            return -1;
        }
        CCCI_TRACE(TRACE_LEVEL_INFORMATION, "hif", "created %s hif %u (slot %u)", e->name, hif, slot);
    }
    return 0;
}

void ccci_hif_destroy(u8 md_id, u32 slot_mask) {
    if (md_id != 0) {
        CCCI_TRACE(TRACE_LEVEL_ERROR, "hif", "destroy: modem %u", md_id);
        return;
    }
    for (u32 slot = 0; slot < CCCI_HIF_SLOT_COUNT; slot++) {
        const u32 hif = g_slots[slot];
        if (!(slot_mask & (1u << slot)) || !(is_cldma(hif) || hif == CCCI_HIF_MHCCIF))
            continue;
        const ccci_hif_engine* e = g_engines[hif];
        // The engine is called only if an object exists. The entry is then cleared in any case, so
        // no pointer to a destroyed object remains.
        if (e && e->destroy && g_registry[hif].object)
            e->destroy(md_id, hif);
        ccci_hif_unregister_object(md_id, hif);
    }
}

// Other HIF ids have no host state to send, so they count as success; -1 means that MHCCIF itself
// is not available.
int ccci_hif_send_host_state(u8 md_id, u32 hif_id, int state) {
    if (hif_id != CCCI_HIF_MHCCIF)
        return 0;
    const ccci_hif_engine* e = engine_of(md_id, hif_id, __func__);
    if (!e || !e->set_host_state || !served(md_id, hif_id, __func__))
        return -1;
    return e->set_host_state(md_id, hif_id, state);
}

// A result of 0 may mean no flags, another HIF or a missing object; callers cannot tell these
// apart.
u32 ccci_hif_get_irq_flags(u8 md_id, u32 hif_id) {
    if (hif_id != CCCI_HIF_MHCCIF)
        return 0;
    const ccci_hif_engine* e = engine_of(md_id, hif_id, __func__);
    if (!e || !e->get_irq_flags || !served(md_id, hif_id, __func__))
        return 0;
    return e->get_irq_flags(md_id, hif_id);
}

// 0 means no room, which also covers slots without CLDMA and bad queue numbers; -1 means that the
// engine or its object is missing. Only a positive result allows a send.
int ccci_hif_tx_free_count(u8 md_id, u32 slot, u32 queue) {
    const u32 hif = ccci_hif_slot_id(md_id, slot);
    if (!is_cldma(hif))
        return 0;
    // An engine's queue array has eight entries; "none" (255) and other bad queues have no room.
    if (queue >= CCCI_CLDMA_QUEUE_COUNT) {
        CCCI_TRACE(TRACE_LEVEL_ERROR, "hif", "tx free count: slot %u queue %u", slot, queue);
        return 0;
    }
    const ccci_hif_engine* e = engine_of(md_id, hif, __func__);
    if (!e || !e->tx_free_count || !served(md_id, hif, __func__))
        return -1;
    return e->tx_free_count(md_id, hif, queue);
}

// Takes a slot index, not a mask: 1 selects slot 1, where a mask would need 2. A bad index is
// traced, while a slot without CLDMA is ignored quietly.
void ccci_hif_set_ring_mode(u8 md_id, u32 slot, u32 mode) {
    if (slot >= CCCI_HIF_SLOT_COUNT) {
        CCCI_TRACE(TRACE_LEVEL_ERROR, "hif", "ring mode: bad slot %u", slot);
        return;
    }
    const u32 hif = ccci_hif_slot_id(md_id, slot);
    if (!is_cldma(hif))
        return;
    const ccci_hif_engine* e = engine_of(md_id, hif, __func__);
    if (e && e->switch_ring_mode && served(md_id, hif, __func__))
        e->switch_ring_mode(md_id, hif, mode);
}

// A bad modem id, slot or queue gets the limit for other HIFs, not an error.
u32 ccci_hif_queue_max_len(u8 md_id, u32 slot, u32 queue) {
    const u32 hif = ccci_hif_slot_id(md_id, slot);
    if (is_cldma(hif) && queue < CCCI_CLDMA_QUEUE_COUNT)
        return g_queue_max_len[queue];
    return CCCI_OTHER_MAX_PKT_LEN;
}

int ccci_hif_get_exception_buf(u8 md_id, u32 slot_mask) {
    CCCI_TRACE(TRACE_LEVEL_INFORMATION, "hif", "exception buffer: md %u mask 0x%x: none", md_id, slot_mask);
    return 0;
}

void ccci_hif_set_queue_max_len(u32 ring_mode) {
    // All queues go back to the normal limit first, so leaving boot mode needs no separate undo.
    // In boot mode queues 0 and 1 then get the boot limit and queues 2 to 7 keep the normal one.
    for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++)
        g_queue_max_len[q] = CCCI_CLDMA_MAX_PKT_LEN;
    if (ring_mode == CCCI_RING_MODE_BOOT)
        g_queue_max_len[0] = g_queue_max_len[1] = CCCI_CLDMA_BOOT_PKT_LEN;
}
