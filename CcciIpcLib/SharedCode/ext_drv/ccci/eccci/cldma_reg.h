// HIF driver contexts and the CLDMA register driver: the per-HIF driver context with its hardware context and
// interrupt hooks, the two register windows of each CLDMA engine, every CLDMA register operation the engine
// code uses, the register dump and the hex dump.
#pragma once

#include "ccci_hif.h"

// Declares the context that ties a HIF id to its PCI device, hardware block, interrupt hooks and
// optional operations, with the register map and calls that work on it. A CLDMA driver context
// carries a cldma_hw_context, whose two window pointers are the base for the offsets in cldma_reg.
// Each offset belongs to one particular window, so register calls take a window selector beside
// the offset. Queue interrupts share one bit layout for TX and RX, built by the three bit helpers.
struct pci_dev;
struct ccci_hif_driver;

constexpr ULONG CCCI_HIF_DRV_TAG = 0x64464948; // "HIFd"
constexpr ULONG CCCI_HIF_HW_TAG = 0x68464948;  // "HIFh": hardware contexts and the MHCCIF block

// Driver operations of a HIF (slot order); only MHCCIF installs a table.
struct ccci_hif_driver_ops {
    void (*op0)(ccci_hif_driver* drv);
    void (*op1)(ccci_hif_driver* drv);
    void (*op2)(ccci_hif_driver* drv);
    // Keeps slot 3 occupied so that send_doorbell stays in slot 4.
    void* reserved3;
    void (*send_doorbell)(ccci_hif_driver* drv, u32 value); // 4
    // Fills slots 5 to 9, which puts read_status in slot 10.
    void* reserved5[5];
    u32 (*read_status)(ccci_hif_driver* drv, u32 mask); // 10
    int (*stub11)();
};

using ccci_hif_irq_handler = int (*)(void* data);

// Owned by the registry once set: ccci_hif_drv_free releases hw, lock and the context itself.
struct ccci_hif_driver {
    u8 hif_id;
    // Copied from pcie when the windows are mapped.
    pci_dev* pdev;
    zel_pci_dev_context* pcie;
    void* hw; // cldma_hw_context for CLDMA ids, the MHCCIF block for id 3
    // May be null; a non-null lock is deleted together with the context.
    WDFSPINLOCK lock;
    // Null means that cldma_hw_isr calls nothing and returns 0.
    ccci_hif_irq_handler irq_handler;
    void* irq_data;
    // Also serves as a marker: cldma_hw_free_irq compares it with cldma_hw_request_irq to learn
    // whether a vector was registered.
    int (*request_irq)(ccci_hif_driver* drv, ccci_hif_irq_handler handler, void* data);
    void (*unmask_irq)(ccci_hif_driver* drv);
    void (*mask_irq)(ccci_hif_driver* drv);
    // May be null; the status and doorbell wrappers then return 0 or do nothing.
    const ccci_hif_driver_ops* ops;
};

constexpr u32 CLDMA_WINDOW_A = 0;
constexpr u32 CLDMA_WINDOW_B = 1;

// Must stay within the 200 bytes that cldma_hw_create allocates, which a static_assert there
// enforces.
struct cldma_hw_context {
    u32 hif_id;
    u32 version2;
    // Values 1 to 3 select a field written into B_CONFIG and A_CONFIG; any other value leaves
    // those fields unprogrammed.
    u32 config;
    // Null until ccci_hif_drv_map_windows succeeds; register reads then return all ones and writes
    // are dropped.
    volatile UCHAR* win_a;
    volatile UCHAR* win_b;
    void* aux[2];
    // Device-side addresses, used to compute the mapped pointers and to label register dumps.
    u32 dev_addr_a;
    u32 dev_addr_b;
    u32 vector;
    u32 saved_tx_lo[CCCI_CLDMA_QUEUE_COUNT];
    u32 saved_tx_hi[CCCI_CLDMA_QUEUE_COUNT];
};

// Window A and B registers.
namespace cldma_reg {
// The 8-byte stride leaves room for exactly eight queues before TX_CUR_ADDR (0x004 + 8 * 8 =
// 0x044).
constexpr ULONG TX_START_ADDR = 0x004; // B, + 8q
constexpr ULONG TX_CUR_ADDR = 0x044;   // B, + 8q
constexpr ULONG TX_QUEUE_STATUS = 0x084;
constexpr ULONG TX_START = 0x088;
constexpr ULONG TX_RESUME = 0x08C;
constexpr ULONG TX_STOP = 0x090;
constexpr ULONG B_CONFIG = 0x098;
constexpr ULONG B_CTRL_09C = 0x09C;
constexpr ULONG B_CTRL_508 = 0x508;
constexpr ULONG RX_START = 0x5BC;
constexpr ULONG RX_RESUME = 0x5C0;
constexpr ULONG RX_STOP = 0x5C4;
// Status is in window B for both directions; bits 0 to 7 are done, 8 to 15 empty, and 16 up
// errors.
constexpr ULONG TX_INT_STATUS = 0x810;
constexpr ULONG TX_INT_MASK_STATE = 0x818;
constexpr ULONG TX_INT_UNMASK = 0x820;
constexpr ULONG TX_INT_MASK = 0x828;
constexpr ULONG TX_ERROR0 = 0x830;
constexpr ULONG TX_ERROR1 = 0x834;
constexpr ULONG RX_INT_STATUS = 0x850;
constexpr ULONG RX_ERROR0 = 0x870;
constexpr ULONG RX_ERROR1 = 0x874;
constexpr ULONG B_CTRL_8B4 = 0x8B4;
constexpr ULONG A_CONFIG = 0x404;      // A
constexpr ULONG RX_START_ADDR = 0x478; // A, + 8q
constexpr ULONG RX_CUR_ADDR = 0x4B8;   // A, + 8q
constexpr ULONG RX_QUEUE_STATUS = 0x4F8;
// This register and the RX mask and unmask registers are accessed through window A, while their TX
// counterparts use window B.
constexpr ULONG RX_INT_MASK_STATE = 0x858;
constexpr ULONG RX_INT_UNMASK = 0x860;
constexpr ULONG RX_INT_MASK = 0x868;
constexpr ULONG A_CTRL_954 = 0x954;
constexpr ULONG A_CTRL_960 = 0x960;
// Reset block at device address 0x10001000.
constexpr ULONG RESET_ASSERT_A = 0x730;
// Assert and release are different registers that take the same bit: bit 20 for the A pair, bit 18
// for the B pair.
constexpr ULONG RESET_ASSERT_B = 0x140;
constexpr ULONG RESET_RELEASE_A = 0x734;
constexpr ULONG RESET_RELEASE_B = 0x144;
} // namespace cldma_reg

// A selector, not a bit mask: the bit helpers widen it to a whole group, while calls that reduce
// the queue with & 7 have no such case.
constexpr u32 CLDMA_ALL_QUEUES = 0xFF;
constexpr u32 CLDMA_ERROR_BITS = 0xFFFF0000;
// Takes queue 0 to 7: queue 2 gives 0x4 here, 0x400 from cldma_empty_bits and 0x40000 from
// cldma_error_bits.
constexpr u32 cldma_done_bits(u32 queue) {
    return queue == CLDMA_ALL_QUEUES ? 0xFFu : 1u << queue;
}
constexpr u32 cldma_empty_bits(u32 queue) {
    return queue == CLDMA_ALL_QUEUES ? 0xFF00u : 0x100u << queue;
}
// A single queue 0 to 7 gives one of bits 16 to 23, whereas the all-queues value covers bits 16 to
// 31.
constexpr u32 cldma_error_bits(u32 queue) {
    return queue == CLDMA_ALL_QUEUES ? CLDMA_ERROR_BITS : 0x10000u << queue;
}

// Registry of driver contexts (modem 0).
ccci_hif_driver* ccci_hif_get_driver(u8 md_id, u32 hif_id);
int ccci_hif_set_driver(u8 md_id, u32 hif_id, ccci_hif_driver* drv);
// Maps nothing for the auxiliary engine, yet returns 0 for it.
int ccci_hif_drv_map_regs(ccci_hif_driver* drv);
int ccci_hif_drv_map_windows(ccci_hif_driver* drv);
int ccci_hif_drv_clear_regs(ccci_hif_driver* drv);
void ccci_hif_drv_free(u8 md_id, u32 hif_id);
u32 ccci_hif_drv_read_status(ccci_hif_driver* drv, u32 mask);
void ccci_hif_drv_send_doorbell(ccci_hif_driver* drv, u32 value);

cldma_hw_context* cldma_hw_create(ccci_hif_driver* drv);
int cldma_hw_request_irq(ccci_hif_driver* drv, ccci_hif_irq_handler handler, void* data);
int cldma_hw_set_irq_handler(ccci_hif_driver* drv, ccci_hif_irq_handler handler, void* data);
// On return the engine's vector calls no handler with this driver's data.
void cldma_hw_free_irq(ccci_hif_driver* drv);
void cldma_hw_irq_mask(ccci_hif_driver* drv);
void cldma_hw_irq_unmask(ccci_hif_driver* drv);
int cldma_hw_isr(void* drv);

// Returns the pending bits limited to `mask`, without acknowledging them.
u32 cldma_hw_get_int_status(ccci_hif_driver* drv, u32 mask, int rx);
void cldma_hw_ack_tx_int(ccci_hif_driver* drv, u32 bits);
void cldma_hw_ack_rx_int(ccci_hif_driver* drv, u32 bits);
void cldma_hw_mask_queue_done_irq(ccci_hif_driver* drv, u32 queue, int rx);
void cldma_hw_mask_queue_empty_irq(ccci_hif_driver* drv, u32 queue, int rx);
void cldma_hw_unmask_queue_done_irq(ccci_hif_driver* drv, u32 queue, int rx);
void cldma_hw_unmask_queue_empty_irq(ccci_hif_driver* drv, u32 queue, int rx);
void cldma_hw_mask_all_int(ccci_hif_driver* drv, int rx);
void cldma_hw_unmask_all_int(ccci_hif_driver* drv);
u32 cldma_hw_queue_int_masked(ccci_hif_driver* drv, u32 queue, int rx);
u32 cldma_hw_queue_status(ccci_hif_driver* drv, u32 queue, int rx);
void cldma_hw_start_queue(ccci_hif_driver* drv, u32 queue, int rx);
void cldma_hw_stop_queue(ccci_hif_driver* drv, u32 queue, int rx);
void cldma_hw_resume_queue(ccci_hif_driver* drv, u32 queue, int rx);
void cldma_hw_set_start_addr(ccci_hif_driver* drv, u32 queue, u64 address, int rx);
// 0 when an address is set, -1 when both halves read zero.
int cldma_hw_check_tx_start_addr(ccci_hif_driver* drv, u32 queue);
void cldma_hw_save_tx_start_addrs(ccci_hif_driver* drv);
void cldma_hw_set_ctrl8b4_bit0(ccci_hif_driver* drv);
u64 cldma_hw_tx_cur_addr(ccci_hif_driver* drv, u32 queue);
void cldma_hw_rx_cur_addr(ccci_hif_driver* drv, u32 queue, u32* lo, u32* hi);
u32 cldma_hw_read(ccci_hif_driver* drv, u32 window, ULONG offset);
void cldma_hw_write(ccci_hif_driver* drv, u32 window, ULONG offset, u32 value);
void cldma_hw_init(ccci_hif_driver* drv);
void cldma_hw_restore_config(ccci_hif_driver* drv);
void cldma_hw_reset(ccci_hif_driver* drv);
void cldma_hw_dump_regs(ccci_hif_driver* drv);
void ccci_hexdump(u32 reserved0, u32 reserved1, const void* data, u32 length);
