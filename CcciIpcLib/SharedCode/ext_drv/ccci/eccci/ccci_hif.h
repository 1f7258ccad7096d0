// HIF dispatch: the per-modem slot table that maps the four HIF slots to HIF engines, the HIF registry of
// (modem, HIF id) objects, and the dispatchers through which ports, the FSM and the lifecycle reach the
// engines without knowing which engine serves them.
#pragma once

#include "skbuff.h"

struct zel_pci_dev_context;

constexpr u32 CCCI_HIF_SLOT_COUNT = 4;
constexpr u32 CCCI_HIF_ID_COUNT = 5;

// HIF ids (engines).
constexpr u32 CCCI_HIF_CLDMA_SAP = 0;
constexpr u32 CCCI_HIF_CLDMA_MD = 1;
constexpr u32 CCCI_HIF_DPMAIF = 2;
constexpr u32 CCCI_HIF_MHCCIF = 3;
constexpr u32 CCCI_HIF_CLDMA_AUX = 4;

// Slot masks that recur.
constexpr u32 CCCI_SLOT_MASK_MD = 0x1;
constexpr u32 CCCI_SLOT_MASK_SAP = 0x2;
constexpr u32 CCCI_SLOT_MASK_DPMAIF = 0x4;
constexpr u32 CCCI_SLOT_MASK_MHCCIF = 0x8;
constexpr u32 CCCI_SLOT_MASK_ALL = 0xF;

constexpr u32 CCCI_CLDMA_QUEUE_COUNT = 8;
constexpr u32 CCCI_CLDMA_MAX_PKT_LEN = 3584;
constexpr u32 CCCI_CLDMA_BOOT_PKT_LEN = 2048; // queues 0 and 1 in ring mode 2
constexpr u32 CCCI_OTHER_MAX_PKT_LEN = 3568;
constexpr u32 CCCI_RING_MODE_BOOT = 2;

// The operation table a CLDMA HIF object carries (14 slots, in order); the dispatchers call 0, 5, 7, 8, 11.
struct ccci_hif_ops {
    int (*send_skb)(u8 md_id, u32 hif_id, u32 queue, sk_buff* skb, u8 from_pool, u8 may_wait);
    void* reserved1;
    int (*queue_counter)(u8 md_id, u32 hif_id, u32 queue);
    int (*start_queue)(u8 md_id, u32 hif_id, u32 queue, u32 dir);
    int (*stop_queue)(u8 md_id, u32 hif_id, u32 queue, u32 dir);
    int (*dump_status)(u8 md_id, u32 hif_id, u32 flags, u32 value, u32 extra);
    void* reserved6;
    int (*start)(u8 md_id, u32 hif_id);
    int (*stop)(u8 md_id, u32 hif_id);
    int (*reset_queues)(u8 md_id, u32 hif_id);
    int (*stub10)();
    void (*reset)(u8 md_id, u32 hif_id, u32 mode);
    int (*queue_reset)(u8 md_id, u32 hif_id, u32 queue);
    int (*reset_restart)(u8 md_id, u32 hif_id);
};

// The engine-wide operations of one kind of HIF engine (the CLDMA engine, the MHCCIF doorbell engine). An
// engine's create enters its object in the registry.
struct ccci_hif_engine {
    const char* name;
    void* (*create)(u8 md_id, u32 hif_id, zel_pci_dev_context* ctx);
    void (*destroy)(u8 md_id, u32 hif_id);
    int (*init)(u8 md_id, u32 hif_id);
    int (*hw_init)(u8 md_id, u32 hif_id);
    int (*set_state)(u8 md_id, u32 hif_id, int host_state);
    int (*tx_free_count)(u8 md_id, u32 hif_id, u32 queue);
    void (*switch_ring_mode)(u8 md_id, u32 hif_id, u32 mode);
    int (*set_host_state)(u8 md_id, u32 hif_id, int state); // MHCCIF
    u32 (*get_irq_flags)(u8 md_id, u32 hif_id);             // MHCCIF
};

// The engines serving the HIF ids: CLDMA for 0 and 1, MHCCIF for 3; none for the others.
extern const ccci_hif_engine cldma_hif_engine;
extern const ccci_hif_engine mhccif_hif_engine;

// HIF registry of modem 0: the object and the operation table of each HIF id, filled by the engine's create
// and cleared by its destroy (probe and removal only; read without a lock).
int ccci_hif_register_object(u8 md_id, u32 hif_id, void* object, const ccci_hif_ops* ops);
void ccci_hif_unregister_object(u8 md_id, u32 hif_id);
void* ccci_hif_get_object(u8 md_id, u32 hif_id);

// Slot table.
void ccci_hif_set_slots(u8 md_id, const u32 (&hif_ids)[CCCI_HIF_SLOT_COUNT]);
u32 ccci_hif_slot_id(u8 md_id, u32 slot); // CCCI_HIF_ID_COUNT for a bad slot

// Dispatchers (modem 0 only).
int ccci_hif_send_skb(u8 md_id, u32 slot_mask, u32 queue, sk_buff* skb, u8 from_pool, u8 may_wait);
int ccci_hif_dump_status(u8 md_id, u32 slot_mask, u32 flags, u32 value, u32 extra);
int ccci_hif_start(u8 md_id, u32 slot_mask);
int ccci_hif_stop(u8 md_id, u32 slot_mask);
void ccci_hif_reset(u8 md_id, u32 slot_mask, u32 mode);
int ccci_hif_set_state(u8 md_id, u32 slot_mask, int host_state);
int ccci_hif_hw_init(u8 md_id, u32 slot_mask);
int ccci_hif_init(u8 md_id, u32 slot_mask);
int ccci_hif_create(u8 md_id, u32 slot_mask, zel_pci_dev_context* ctx);
void ccci_hif_destroy(u8 md_id, u32 slot_mask);
int ccci_hif_send_host_state(u8 md_id, u32 hif_id, int state);
u32 ccci_hif_get_irq_flags(u8 md_id, u32 hif_id);
int ccci_hif_tx_free_count(u8 md_id, u32 slot, u32 queue);
void ccci_hif_set_ring_mode(u8 md_id, u32 slot, u32 mode);
u32 ccci_hif_queue_max_len(u8 md_id, u32 slot, u32 queue);
int ccci_hif_get_exception_buf(u8 md_id, u32 slot_mask);

// The CLDMA per-queue maximum packet lengths, rebuilt by every ring allocation of the CLDMA engine.
void ccci_hif_set_queue_max_len(u32 ring_mode);
