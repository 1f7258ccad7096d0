// HIF driver contexts and the CLDMA register driver.
#include "cldma_reg.h"

#include <initializer_list>

#include "ipc_trace.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"

// Gives CLDMA engine code its access to the hardware: a per-id registry of driver contexts, the
// mapping of two register windows per engine into BAR2, interrupt vector handling, and queue,
// address and configuration register operations. A driver context is registered first,
// cldma_hw_create attaches a hardware context and picks the interrupt hooks, and only then can the
// windows be mapped, because mapping starts from the device addresses stored there. Register
// operations inside the windows go through cldma_hw_read and cldma_hw_write, which tolerate an
// unmapped window; the reset goes to a separate block. Interrupts arrive in cldma_hw_isr, which
// calls the handler stored in the driver context.
#define CLDMA_TRACE(level, fmt, ...)                                                                         \
    DoTraceLevelMessage(level, TRACE_FLAG_CLDMA, "cldma: " fmt __VA_OPT__(, ) __VA_ARGS__)

using namespace cldma_reg;

namespace {

// Indexed by HIF id; a null slot means no driver. Access takes no lock here, so callers have to
// keep set and free apart from lookups.
ccci_hif_driver* g_drivers[CCCI_HIF_ID_COUNT];

// Device addresses of the two register windows and the interrupt vector of one engine; a zero
// win_a marks an id without a CLDMA engine.
struct hw_layout {
    u32 win_a;
    u32 win_b;
    u32 vector;
};

// The position is the HIF id, so ids 2 and 3 need their empty entries to keep id 4 in place.
constexpr hw_layout kLayout[CCCI_HIF_ID_COUNT] = {
    {0x10049000, 0x1021D000, 1}, {0x1004B000, 0x1021F000, 2}, {}, {}, {0x10023000, 0x1023D000, 169}};

constexpr u32 CLDMA_CONFIG_VALUE = 3;

// drv->hw is untyped and holds a different block for MHCCIF, so the id is checked before the cast;
// other ids and a null driver give nullptr.
cldma_hw_context* hw_of(ccci_hif_driver* drv) {
    return drv && (drv->hif_id == CCCI_HIF_CLDMA_SAP || drv->hif_id == CCCI_HIF_CLDMA_MD ||
                   drv->hif_id == CCCI_HIF_CLDMA_AUX)
               ? static_cast<cldma_hw_context*>(drv->hw)
               : nullptr;
}

// Null without a hardware context, and also while the context exists but its windows are not
// mapped yet.
volatile UCHAR* window(ccci_hif_driver* drv, u32 which) {
    cldma_hw_context* hw = hw_of(drv);
    if (!hw)
        return nullptr;
    // Any selector other than CLDMA_WINDOW_A picks window B.
    return which == CLDMA_WINDOW_A ? hw->win_a : hw->win_b;
}

// State-changing writes are followed by a full barrier.
void write_sync(ccci_hif_driver* drv, u32 which, ULONG off, u32 value) {
    cldma_hw_write(drv, which, off, value);
    // Orders the write against later accesses by this CPU; it does not wait for the device to
    // receive it, which takes a read back as in ack_int.
    KeMemoryBarrier();
}

// Turns configuration 1, 2 or 3 into the one-hot field value 1, 2 or 4; any other value gives 0,
// which callers take as "leave the field alone".
u32 config_field(u32 config) {
    return config == 3 ? 4 : config == 2 ? 2 : config == 1 ? 1 : 0;
}

// Stands in for mask and unmask on the auxiliary engine, so its hooks can be called without a null
// check.
void noop_hook(ccci_hif_driver*) {}

} // namespace

// An unmapped window reads as all ones, so a caller testing single bits sees them set, not clear.
u32 cldma_hw_read(ccci_hif_driver* drv, u32 which, ULONG off) {
    volatile UCHAR* base = window(drv, which);
    return base ? zel_read32(base, off) : 0xFFFFFFFF;
}

// Without a mapped window the write is dropped silently.
void cldma_hw_write(ccci_hif_driver* drv, u32 which, ULONG off, u32 value) {
    if (volatile UCHAR* base = window(drv, which))
        zel_write32(base, off, value);
}

// ---- registry ----

ccci_hif_driver* ccci_hif_get_driver(u8 md_id, u32 hif_id) {
    if (md_id != 0 || hif_id >= CCCI_HIF_ID_COUNT) {
        CCCI_TRACE(TRACE_LEVEL_ERROR, "hif", "driver: md %u hif %u", md_id, hif_id);
        return nullptr;
    }
    // Null is also returned, without a trace, for a valid id whose slot is empty.
    return g_drivers[hif_id];
}

int ccci_hif_set_driver(u8 md_id, u32 hif_id, ccci_hif_driver* drv) {
    if (md_id != 0 || hif_id >= CCCI_HIF_ID_COUNT)
        return -1;
    // Replaces the slot without freeing what it held; the registered context is later released by
    // ccci_hif_drv_free, so it must come from the pool with CCCI_HIF_DRV_TAG.
    g_drivers[hif_id] = drv;
    return 0;
}

// Needs the hardware context from cldma_hw_create and a mapped BAR2; otherwise it returns -1 and
// leaves both windows as they were.
int ccci_hif_drv_map_windows(ccci_hif_driver* drv) {
    cldma_hw_context* hw = hw_of(drv);
    if (!hw || !drv->pcie || !drv->pcie->pdev || !drv->pcie->bar2) {
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "map windows: no hardware context or PCI device");
        return -1;
    }
    drv->pdev = drv->pcie->pdev;
    // BAR2 shows device memory from ZEL_BAR2_DEV_BASE on, so a register's place is its device
    // address less that base. For id 0 window B lies 0x1D4000 above window A (0x1021D000 -
    // 0x10049000).
    hw->win_a = drv->pcie->bar2 + (hw->dev_addr_a - ZEL_BAR2_DEV_BASE);
    hw->win_b = drv->pcie->bar2 + (hw->dev_addr_b - ZEL_BAR2_DEV_BASE);
    CLDMA_TRACE(TRACE_LEVEL_INFORMATION, "hif %u windows A 0x%08x B 0x%08x", drv->hif_id, hw->dev_addr_a,
                hw->dev_addr_b);
    return 0;
}

// Leaves win_a and win_b null from the zeroed allocation, so register reads on this id give all
// ones and writes do nothing.
int ccci_hif_drv_clear_regs(ccci_hif_driver* drv) {
    if (cldma_hw_context* hw = hw_of(drv))
        hw->aux[1] = nullptr;
    CLDMA_TRACE(TRACE_LEVEL_INFORMATION, "hif 4: no windows");
    return 0;
}

int ccci_hif_drv_map_regs(ccci_hif_driver* drv) {
    if (drv && drv->hif_id == CCCI_HIF_CLDMA_AUX)
        return ccci_hif_drv_clear_regs(drv);
    return ccci_hif_drv_map_windows(drv);
}

// Releases the hardware context, the lock and then the driver context. cldma_hw_free_irq has to
// come first: it reads the vector from drv->hw, and the registered ISR holds drv as its data.
void ccci_hif_drv_free(u8 md_id, u32 hif_id) {
    ccci_hif_driver* drv = ccci_hif_get_driver(md_id, hif_id);
    if (!drv)
        return;
    if (drv->hw)
        kfree(drv->hw, CCCI_HIF_HW_TAG);
    if (drv->lock)
        WdfObjectDelete(drv->lock);
    kfree(drv, CCCI_HIF_DRV_TAG);
    g_drivers[hif_id] = nullptr;
    CCCI_TRACE(TRACE_LEVEL_INFORMATION, "hif", "driver of hif %u freed", hif_id);
}

// A driver without an operations table or without this slot reports 0, the same as no status bits
// set.
u32 ccci_hif_drv_read_status(ccci_hif_driver* drv, u32 mask) {
    return drv && drv->ops && drv->ops->read_status ? drv->ops->read_status(drv, mask) : 0;
}

void ccci_hif_drv_send_doorbell(ccci_hif_driver* drv, u32 value) {
    if (drv && drv->ops && drv->ops->send_doorbell)
        drv->ops->send_doorbell(drv, value);
}

// ---- hardware context and interrupt hooks ----

cldma_hw_context* cldma_hw_create(ccci_hif_driver* drv) {
    // The id bound is tested before the table is indexed.
    if (!drv || drv->hif_id >= CCCI_HIF_ID_COUNT || kLayout[drv->hif_id].win_a == 0)
        return nullptr;
    // Zeroed memory matters: the window pointers stay null, and so harmless to cldma_hw_read and
    // cldma_hw_write, until the mapping step.
    auto* hw = static_cast<cldma_hw_context*>(kzalloc(200, GFP_KERNEL, CCCI_HIF_HW_TAG));
    if (!hw) {
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "hif %u: no hardware context", drv->hif_id);
        return nullptr;
    }
    // The allocation uses a fixed size, so a context grown past 200 bytes must fail the build
    // rather than overrun it.
    static_assert(sizeof(cldma_hw_context) <= 200);
    const hw_layout& l = kLayout[drv->hif_id];
    hw->hif_id = drv->hif_id;
    hw->version2 = drv->hif_id == CCCI_HIF_CLDMA_AUX ? 2 : 0;
    hw->config = CLDMA_CONFIG_VALUE;
    hw->dev_addr_a = l.win_a;
    hw->dev_addr_b = l.win_b;
    hw->vector = l.vector;
    drv->hw = hw;
    // The auxiliary engine only records its handler and never registers a vector; the other two
    // own a vector and get the masking hooks.
    if (drv->hif_id == CCCI_HIF_CLDMA_AUX) {
        drv->request_irq = cldma_hw_set_irq_handler;
        drv->mask_irq = noop_hook;
        drv->unmask_irq = noop_hook;
    } else {
        drv->request_irq = cldma_hw_request_irq;
        drv->mask_irq = cldma_hw_irq_mask;
        drv->unmask_irq = cldma_hw_irq_unmask;
    }
    return hw;
}

// Only stores the pair, data after handler, and cannot fail.
int cldma_hw_set_irq_handler(ccci_hif_driver* drv, ccci_hif_irq_handler handler, void* data) {
    drv->irq_handler = handler;
    drv->irq_data = data;
    return 0;
}

int cldma_hw_request_irq(ccci_hif_driver* drv, ccci_hif_irq_handler handler, void* data) {
    // Stored before registration, since the ISR can run as soon as the vector is registered and
    // would find no handler.
    cldma_hw_set_irq_handler(drv, handler, data);
    cldma_hw_context* hw = hw_of(drv);
    const int vector = static_cast<int>(hw->vector);
    const int r = zel_pci_register_vector_isr(drv->pcie, vector, cldma_hw_isr, drv);
    if (r != 0) {
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "hif %u: vector %d not registered", drv->hif_id, vector);
        return r;
    }
    // The result of this last call is returned as well, so a nonzero return can come after the
    // vector was registered.
    return zel_pci_set_vector_bit(drv->pcie, vector);
}

void cldma_hw_free_irq(ccci_hif_driver* drv) {
    // The hook pointer tells whether this driver registered a vector; the auxiliary engine did
    // not. The handler test makes a repeated call skip the unregistering.
    if (drv->request_irq == cldma_hw_request_irq && drv->irq_handler && drv->hw)
        zel_pci_unregister_vector_isr(drv->pcie, static_cast<int>(hw_of(drv)->vector));
    drv->irq_handler = nullptr;
    drv->irq_data = nullptr;
}

// Needs a hardware context for the vector number; a failed mask is only traced, as the hook
// returns nothing.
void cldma_hw_irq_mask(ccci_hif_driver* drv) {
    if (zel_pci_set_vector_mask(drv->pcie, static_cast<int>(hw_of(drv)->vector), 1) != 0)
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "hif %u: vector not masked", drv->hif_id);
}

void cldma_hw_irq_unmask(ccci_hif_driver* drv) {
    if (zel_pci_set_vector_mask(drv->pcie, static_cast<int>(hw_of(drv)->vector), 0) != 0)
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "hif %u: vector not unmasked", drv->hif_id);
}

// The vector stays masked while the handler runs, and its bit is set both before the handler and
// again before unmasking. The handler's result is returned, or 0 when none is stored.
int cldma_hw_isr(void* data) {
    auto* drv = static_cast<ccci_hif_driver*>(data);
    const int vector = static_cast<int>(hw_of(drv)->vector);
    zel_pci_set_vector_mask(drv->pcie, vector, 1);
    zel_pci_set_vector_bit(drv->pcie, vector);
    const int r = drv->irq_handler ? drv->irq_handler(drv->irq_data) : 0;
    zel_pci_set_vector_bit(drv->pcie, vector);
    zel_pci_set_vector_mask(drv->pcie, vector, 0);
    return r;
}

// ---- register operations ----

u32 cldma_hw_get_int_status(ccci_hif_driver* drv, u32 mask, int rx) {
    return cldma_hw_read(drv, CLDMA_WINDOW_B, rx ? RX_INT_STATUS : TX_INT_STATUS) & mask;
}

namespace {

// Writes back only bits that are both pending and asked for: status 0x0103 with bits 0x0001 writes
// 0x0001, leaving queue 1's done bit and queue 0's empty bit alone. The final read pushes the
// posted write out to the device before returning.
void ack_int(ccci_hif_driver* drv, ULONG reg, u32 bits) {
    const u32 status = cldma_hw_read(drv, CLDMA_WINDOW_B, reg);
    write_sync(drv, CLDMA_WINDOW_B, reg, status & bits);
    (void)cldma_hw_read(drv, CLDMA_WINDOW_B, reg);
}

// Mask and unmask are separate registers, so the bits are written without reading the current mask
// first. The RX pair sits in window A, although RX status is in window B.
void mask_write(ccci_hif_driver* drv, int rx, bool mask, u32 bits) {
    if (rx)
        write_sync(drv, CLDMA_WINDOW_A, mask ? RX_INT_MASK : RX_INT_UNMASK, bits);
    else
        write_sync(drv, CLDMA_WINDOW_B, mask ? TX_INT_MASK : TX_INT_UNMASK, bits);
}

} // namespace

void cldma_hw_ack_tx_int(ccci_hif_driver* drv, u32 bits) {
    ack_int(drv, TX_INT_STATUS, bits);
}

void cldma_hw_ack_rx_int(ccci_hif_driver* drv, u32 bits) {
    ack_int(drv, RX_INT_STATUS, bits);
}

void cldma_hw_mask_queue_done_irq(ccci_hif_driver* drv, u32 queue, int rx) {
    mask_write(drv, rx, true, cldma_done_bits(queue));
}

void cldma_hw_mask_queue_empty_irq(ccci_hif_driver* drv, u32 queue, int rx) {
    mask_write(drv, rx, true, cldma_empty_bits(queue));
}

void cldma_hw_unmask_queue_done_irq(ccci_hif_driver* drv, u32 queue, int rx) {
    mask_write(drv, rx, false, cldma_done_bits(queue));
}

void cldma_hw_unmask_queue_empty_irq(ccci_hif_driver* drv, u32 queue, int rx) {
    mask_write(drv, rx, false, cldma_empty_bits(queue));
}

// Covers the done and empty bits of the eight queues; the error bits from 16 up are not written.
void cldma_hw_mask_all_int(ccci_hif_driver* drv, int rx) {
    mask_write(drv, rx, true, 0xFF);
    mask_write(drv, rx, true, 0xFF00);
}

// Done bits are opened for both directions before the empty bits; as with masking, error bits are
// not written.
void cldma_hw_unmask_all_int(ccci_hif_driver* drv) {
    write_sync(drv, CLDMA_WINDOW_B, TX_INT_UNMASK, 0xFF);
    write_sync(drv, CLDMA_WINDOW_A, RX_INT_UNMASK, 0xFF);
    write_sync(drv, CLDMA_WINDOW_B, TX_INT_UNMASK, 0xFF00);
    write_sync(drv, CLDMA_WINDOW_A, RX_INT_UNMASK, 0xFF00);
}

// Looks at bit `queue` of the mask state, which is the done bit for queues 0 to 7.
u32 cldma_hw_queue_int_masked(ccci_hif_driver* drv, u32 queue, int rx) {
    const u32 state = rx ? cldma_hw_read(drv, CLDMA_WINDOW_A, RX_INT_MASK_STATE)
                         : cldma_hw_read(drv, CLDMA_WINDOW_B, TX_INT_MASK_STATE);
    return (state >> (queue & 31)) & 1;
}

// With CLDMA_ALL_QUEUES the raw register is returned, otherwise 0 or 1: a status of 0x0A gives 1
// for queue 3 and 0 for queue 2.
u32 cldma_hw_queue_status(ccci_hif_driver* drv, u32 queue, int rx) {
    const u32 status = rx ? cldma_hw_read(drv, CLDMA_WINDOW_A, RX_QUEUE_STATUS)
                          : cldma_hw_read(drv, CLDMA_WINDOW_B, TX_QUEUE_STATUS);
    return queue == CLDMA_ALL_QUEUES ? status : (status >> (queue & 31)) & 1;
}

// The start and stop registers take one bit per queue in the same positions as the done bits, so
// CLDMA_ALL_QUEUES writes 0xFF.
void cldma_hw_start_queue(ccci_hif_driver* drv, u32 queue, int rx) {
    write_sync(drv, CLDMA_WINDOW_B, rx ? RX_START : TX_START, cldma_done_bits(queue));
}

void cldma_hw_stop_queue(ccci_hif_driver* drv, u32 queue, int rx) {
    write_sync(drv, CLDMA_WINDOW_B, rx ? RX_STOP : TX_STOP, cldma_done_bits(queue));
}

// Works on one queue at a time, unlike start and stop: CLDMA_ALL_QUEUES would shrink to queue 7
// (0xFF & 7).
void cldma_hw_resume_queue(ccci_hif_driver* drv, u32 queue, int rx) {
    write_sync(drv, CLDMA_WINDOW_B, rx ? RX_RESUME : TX_RESUME, 1u << (queue & 7));
}

// Each queue has an 8-byte pair, low half first: TX queue 3 uses 0x01C and 0x020 in window B, RX
// queue 3 uses 0x490 and 0x494 in window A.
void cldma_hw_set_start_addr(ccci_hif_driver* drv, u32 queue, u64 address, int rx) {
    const u32 which = rx ? CLDMA_WINDOW_A : CLDMA_WINDOW_B;
    const ULONG reg = (rx ? RX_START_ADDR : TX_START_ADDR) + 8 * (queue & 7);
    write_sync(drv, which, reg, static_cast<u32>(address));
    write_sync(drv, which, reg + 4, static_cast<u32>(address >> 32));
}

// Returns -1 only when both halves are zero, because an address such as 0x100000000 has a zero low
// half and is still set.
int cldma_hw_check_tx_start_addr(ccci_hif_driver* drv, u32 queue) {
    const ULONG reg = TX_START_ADDR + 8 * (queue & 7);
    return cldma_hw_read(drv, CLDMA_WINDOW_B, reg) == 0 && cldma_hw_read(drv, CLDMA_WINDOW_B, reg + 4) == 0
               ? -1
               : 0;
}

// Keeps the halves in the hardware context, apart from the device registers; an unmapped window
// would store all ones.
void cldma_hw_save_tx_start_addrs(ccci_hif_driver* drv) {
    cldma_hw_context* hw = hw_of(drv);
    if (!hw)
        return;
    for (u32 q = 0; q < CCCI_CLDMA_QUEUE_COUNT; q++) {
        hw->saved_tx_lo[q] = cldma_hw_read(drv, CLDMA_WINDOW_B, TX_START_ADDR + 8 * q);
        hw->saved_tx_hi[q] = cldma_hw_read(drv, CLDMA_WINDOW_B, TX_START_ADDR + 8 * q + 4);
    }
}

void cldma_hw_set_ctrl8b4_bit0(ccci_hif_driver* drv) {
    write_sync(drv, CLDMA_WINDOW_B, B_CTRL_8B4, cldma_hw_read(drv, CLDMA_WINDOW_B, B_CTRL_8B4) | 1);
}

u64 cldma_hw_tx_cur_addr(ccci_hif_driver* drv, u32 queue) {
    const ULONG reg = TX_CUR_ADDR + 8 * (queue & 7);
    const u64 lo = cldma_hw_read(drv, CLDMA_WINDOW_B, reg);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return lo | (static_cast<u64>(cldma_hw_read(drv, CLDMA_WINDOW_B, reg + 4)) << 32);
}

void cldma_hw_rx_cur_addr(ccci_hif_driver* drv, u32 queue, u32* lo, u32* hi) {
    const ULONG reg = RX_CUR_ADDR + 8 * (queue & 7);
    *lo = cldma_hw_read(drv, CLDMA_WINDOW_A, reg);
    *hi = cldma_hw_read(drv, CLDMA_WINDOW_A, reg + 4);
}

namespace {

// Replaces bits 5 to 7 and keeps the rest; field 4 sets 0x80.
void set_b_config(ccci_hif_driver* drv, u32 field) {
    const u32 v = cldma_hw_read(drv, CLDMA_WINDOW_B, B_CONFIG) & ~(7u << 5);
    write_sync(drv, CLDMA_WINDOW_B, B_CONFIG, v | (field << 5));
}

void set_controls(ccci_hif_driver* drv) {
    write_sync(drv, CLDMA_WINDOW_B, B_CTRL_09C, 1);
    write_sync(drv, CLDMA_WINDOW_B, B_CTRL_508, 1);
}

} // namespace

// Programs both windows by read-modify-write, so the windows must be mapped beforehand.
void cldma_hw_init(ccci_hif_driver* drv) {
    cldma_hw_context* hw = hw_of(drv);
    if (!hw)
        return;
    CLDMA_TRACE(TRACE_LEVEL_INFORMATION, "hif %u init, configuration %u", drv->hif_id, hw->config);
    if (const u32 field = config_field(hw->config)) {
        set_b_config(drv, field);
        // Window A holds the same field at bits 10 to 12, so field 4 sets 0x1000 here.
        const u32 a = cldma_hw_read(drv, CLDMA_WINDOW_A, A_CONFIG) & ~(7u << 10);
        write_sync(drv, CLDMA_WINDOW_A, A_CONFIG, a | (field << 10));
        if (hw->config == 3)
            CLDMA_TRACE(TRACE_LEVEL_VERBOSE, "B 0x098 0x%08x A 0x404 0x%08x",
                        cldma_hw_read(drv, CLDMA_WINDOW_B, B_CONFIG),
                        cldma_hw_read(drv, CLDMA_WINDOW_A, A_CONFIG));
    }
    // Reads the register afresh so that the field written above survives when bit 2 is added.
    write_sync(drv, CLDMA_WINDOW_A, A_CONFIG, cldma_hw_read(drv, CLDMA_WINDOW_A, A_CONFIG) | 0x4);
    write_sync(drv, CLDMA_WINDOW_A, A_CTRL_960, 0);
    write_sync(drv, CLDMA_WINDOW_A, A_CTRL_954, 4);
    set_controls(drv);
}

// Repeats only the window B part of cldma_hw_init; window A settings are not touched.
void cldma_hw_restore_config(ccci_hif_driver* drv) {
    cldma_hw_context* hw = hw_of(drv);
    if (!hw)
        return;
    if (const u32 field = config_field(hw->config))
        set_b_config(drv, field);
    set_controls(drv);
}

// Does nothing for any id but CCCI_HIF_CLDMA_MD. It works on the block behind host_addr_1000, not
// on the engine's windows.
void cldma_hw_reset(ccci_hif_driver* drv) {
    cldma_hw_context* hw = hw_of(drv);
    if (!drv || !drv->pcie || !drv->pcie->host_addr_1000 || !hw || hw->hif_id != CCCI_HIF_CLDMA_MD)
        return;
    volatile UCHAR* block = drv->pcie->host_addr_1000;
    // ORs one bit into a register, leaving its other bits as read, with a barrier so the steps
    // stay in order.
    auto set_bit_of = [block](ULONG off, u32 bit) {
        zel_write32(block, off, zel_read32(block, off) | bit);
        KeMemoryBarrier();
    };
    set_bit_of(RESET_ASSERT_A, 1u << 20);
    set_bit_of(RESET_ASSERT_B, 1u << 18);
    // Holds the reset for about a microsecond between the assert and release writes.
    udelay(1);
    set_bit_of(RESET_RELEASE_A, 1u << 20);
    set_bit_of(RESET_RELEASE_B, 1u << 18);
    CLDMA_TRACE(TRACE_LEVEL_INFORMATION, "hif 1 reset");
}

void cldma_hw_dump_regs(ccci_hif_driver* drv) {
    cldma_hw_context* hw = hw_of(drv);
    if (!hw || !hw->win_a)
        return;
    struct range {
        u32 which;
        ULONG off;
        u32 length;
    };
    static constexpr range kRanges[] = {{CLDMA_WINDOW_B, 0x004, 0x214},
                                        {CLDMA_WINDOW_B, 0x500, 0xC8},
                                        {CLDMA_WINDOW_A, 0x404, 0x1A0},
                                        {CLDMA_WINDOW_A, 0x858, 0x1DC},
                                        {CLDMA_WINDOW_B, 0x810, 0xD8}};
    // Sized for the longest range, 0x214 bytes; a longer entry in kRanges needs a larger buffer.
    u32 words[0x214 / 4];
    // The whole set is dumped twice, the second time 0x1000 higher in the same windows.
    for (ULONG bank : {0ul, 0x1000ul}) {
        CLDMA_TRACE(TRACE_LEVEL_ERROR, "hif %u registers%s", drv->hif_id, bank ? " (second bank)" : "");
        for (const range& r : kRanges) {
            const u32 base = r.which == CLDMA_WINDOW_A ? hw->dev_addr_a : hw->dev_addr_b;
            // Prints the device address, since the dump rows below count from 0 for each range.
            // Window A of id 0 at 0x404 in the second bank shows as 0x1004A404.
            CLDMA_TRACE(TRACE_LEVEL_ERROR, "0x%08x:", static_cast<u32>(base + r.off + bank));
            // Registers are read one by one: a mapped window is not memory.
            for (u32 i = 0; i < r.length / 4; i++)
                words[i] = cldma_hw_read(drv, r.which, r.off + bank + 4 * i);
            ccci_hexdump(0, 0, words, r.length);
        }
    }
}

// The first two arguments are ignored. Prints 16 bytes per row as four words in host byte order.
void ccci_hexdump(u32, u32, const void* data, u32 length) {
    if (!data || length == 0)
        return;
    const auto* bytes = static_cast<const u8*>(data);
    auto row = [](u32 offset, const u8* p) {
        u32 w[4];
        // Copying avoids reading words through a pointer that may not be aligned.
        memcpy(w, p, sizeof w);
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_FLAG_CLDMA, "cldma: %04x: %08x %08x %08x %08x", offset,
                            w[0], w[1], w[2], w[3]);
    };
    u32 offset = 0;
    for (; offset + 16 <= length; offset += 16)
        row(offset, bytes + offset);
    // A short tail is padded with zeros, so it never reads past the data: 0x214 bytes give 33 full
    // rows and one row with 4 real bytes.
    if (offset < length) {
        u8 last[16] = {};
        memcpy(last, bytes + offset, length - offset);
        row(offset, last);
    }
}
