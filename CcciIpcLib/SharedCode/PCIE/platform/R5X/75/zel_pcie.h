// PCIe device layer of the modem's function: BARs, interrupts, per-vector handlers, MHCCIF doorbells and the
// power-management state kept per probed function.
#pragma once

#include "ipc_context.h"

// Defines what the PCIe layer shares: register offsets, doorbell channels, status bits, the
// context kept per device function and the calls that act on it. Interrupt, MHCCIF and PM code
// meet in that context: handlers leave bits in `pending` for deferred work, and status bits from
// the device become events that PM threads wait on. Register access goes through two inline
// helpers that take a mapped base and a byte offset. Vector and callback handlers sit in fixed
// tables, with a live flag and a busy count on each entry.
struct zel_pci_dev_context;
struct ccci_modem;

constexpr ULONG ZEL_PCIE_POOL_TAG = 0x5A504349; // "ICPZ"

// One entry for each of the status bits 24 to 31, so valid vector numbers run from 0 to 7.
constexpr int ZEL_PCI_VECTOR_COUNT = 8;
constexpr int ZEL_PCI_INT_CB_COUNT = 8;
constexpr int ZEL_PCI_BAR_COUNT = 3;
constexpr ULONG ZEL_PCI_MAX_INTERRUPTS = 32;

// Interrupt vectors (status bits 24-31 of the MAC).
constexpr int ZEL_VECTOR_DPMAIF_RXQ0 = 0;
constexpr int ZEL_VECTOR_CLDMA_SAP = 1;
constexpr int ZEL_VECTOR_CLDMA_MD = 2;
constexpr int ZEL_VECTOR_MHCCIF = 4;
constexpr int ZEL_VECTOR_DPMAIF_RXQ1 = 5;
constexpr int ZEL_VECTOR_RGU = 6;
// Sources 8 and 9 lie past the vector table and must not go through ZEL_VECTOR_BIT: 24 + 8 = 32 is
// more than a ULONG can be shifted. They have masks of their own below.
constexpr int ZEL_IRQ_GROUP8 = 8;
constexpr int ZEL_IRQ_GROUP9 = 9;

// Pending-work bits shared by the interrupt DPC and the PM work item.
constexpr ULONG ZEL_PENDING_MHCCIF = 0;
// These are bit numbers for set_bit, not masks: number 1 stands for the value 0x2 in `pending`.
constexpr ULONG ZEL_PENDING_GROUP8 = 1;
constexpr ULONG ZEL_PENDING_GROUP9 = 2;
constexpr ULONG ZEL_PENDING_PM_WORK = 3;

// MHCCIF device-to-host status bits.
constexpr ULONG MHCCIF_D2H_AWAKE = 0x1;
constexpr ULONG MHCCIF_D2H_EXCEPTION = 0x2;
constexpr ULONG MHCCIF_D2H_SUSPEND_ACK1 = 0x800;
constexpr ULONG MHCCIF_D2H_RESUME_ACK1 = 0x1000;
constexpr ULONG MHCCIF_D2H_SUSPEND_ACK2 = 0x2000;
constexpr ULONG MHCCIF_D2H_RESUME_ACK2 = 0x4000;
// The sum of the awake bit and the four acknowledgements: 0x1 + 0x800 + 0x1000 + 0x2000 + 0x4000.
// It must stay in step with the event table in zel_pci_pm_signal, or an acknowledgement stays
// masked or goes unheard.
constexpr ULONG MHCCIF_D2H_PM_BITS = 0x7801;
// Bits 1 to 5, 15 and 16, the exception bit among them. It shares no bit with the PM set, so the
// two users don't see each other's status.
constexpr ULONG MHCCIF_D2H_MODEM_BITS = 0x1803E;

// Host-to-device channels.
constexpr ULONG MHCCIF_H2D_HOST_STATE0 = 1;
// The channel is not the state number: host state 3 rings channel 2.
constexpr ULONG MHCCIF_H2D_HOST_STATE3 = 2;
// Channels are plain numbers; mhccif_raise_channel makes the mask, so 3 becomes 0x8.
constexpr ULONG MHCCIF_H2D_RESOURCE_LOCK = 3;
constexpr ULONG MHCCIF_H2D_ASSERT = 8;
// Suspend and resume each ring two channels and wait for two acknowledgements. The numbers
// alternate: 9 and 11 suspend, 10 and 12 resume.
constexpr ULONG MHCCIF_H2D_SUSPEND1 = 9;
constexpr ULONG MHCCIF_H2D_RESUME1 = 10;
constexpr ULONG MHCCIF_H2D_SUSPEND2 = 11;
constexpr ULONG MHCCIF_H2D_RESUME2 = 12;
constexpr ULONG MHCCIF_H2D_PRE_STOP = 13;
constexpr ULONG MHCCIF_H2D_DRM_DISABLE = 14;

// PCIe MAC registers (BAR0).
constexpr ULONG REG_LATCH_MODE = 0x0BC;
constexpr ULONG REG_PM_STATUS = 0x150;
constexpr ULONG REG_DBG_180 = 0x180;
constexpr ULONG REG_DBG_184 = 0x184;
constexpr ULONG REG_INT_ENABLE = 0x188;
constexpr ULONG REG_INT_STATUS = 0x18C;
constexpr ULONG REG_INT_GATE = 0x1AC;
constexpr ULONG REG_DBG_1D4 = 0x1D4;
constexpr ULONG REG_INT_UNMASK = 0x1F0;
constexpr ULONG REG_INT_MASK = 0x1F4;
// The host claims the device through bit 7 alone. The other bits must be kept, so changes are
// read-modify-write under res_lock.
constexpr ULONG REG_HOST_AWAKE = 0x348;
constexpr ULONG REG_INT_ACK2 = 0x3CC;
constexpr ULONG REG_MSI_COUNT = 0x3EC;
constexpr ULONG REG_ATR_BASE = 0x600;
// A warm resume accepts the values 1 to 5 and treats any other as a modem that lost its state.
constexpr ULONG REG_RESUME_STATE = 0xD0C;
// The device counts as awake when the low five bits are all set.
constexpr ULONG REG_DEVICE_AWAKE = 0xD28;
constexpr ULONG REG_SLEEP_FORBID = 0xE50;
// Forbid and allow are separate registers; the PM code writes 2 to one or the other and needs no
// read first.
constexpr ULONG REG_SLEEP_ALLOW = 0xE54;
// Replaces REG_INT_STATUS for acknowledging a vector when the function runs in message mode.
constexpr ULONG REG_MSIX_STATUS = 0xF00;
constexpr ULONG REG_MSIX_UNMASK = 0x3000;
constexpr ULONG REG_MSIX_MASK = 0x3080;
constexpr ULONG REG_MSIX_ENABLE = 0x3100;

// Bits 19 and 23, the top bit of each group below, are left out, while the eight vector bits are
// all set.
constexpr ULONG ZEL_LINE_ENABLE_ALL = 0xFF77FFFF;
// Four bits for each group, 16 to 19 here and 20 to 23 in the next, just below the vector bits.
constexpr ULONG ZEL_GROUP8_BITS = 0xF0000;
constexpr ULONG ZEL_GROUP9_BITS = 0xF00000;
// Takes vectors 0 to 7 only. Vector 4 gives 1 << 28 = 0x10000000.
constexpr ULONG ZEL_VECTOR_BIT(int vector) {
    return 1u << (24 + vector);
}

// MHCCIF blocks (device addresses) and host-block registers.
constexpr ULONG64 ZEL_BAR2_DEV_BASE = 0x10000000;
// A device address, not an offset. ZEL_BAR2_DEV_BASE must be subtracted before it is used with
// bar2, and the block must not lie below that base, because the subtraction is unsigned.
constexpr ULONG64 MHCCIF_HOST_BLOCK = 0x10024000;
constexpr ULONG64 MHCCIF_DEV_BLOCK = 0x10025000;
constexpr ULONG MHCCIF_RAISE = 0x04;
constexpr ULONG MHCCIF_CHANNEL = 0x0C;
constexpr ULONG MHCCIF_STATUS = 0x10;
constexpr ULONG MHCCIF_ACK = 0x14;
constexpr ULONG MHCCIF_MASK_STATE = 0x20;
constexpr ULONG MHCCIF_MASK_SET = 0x30;
constexpr ULONG MHCCIF_MASK_CLEAR = 0x40;
constexpr ULONG MHCCIF_PM_REQUEST = 0x12C;

// The offset is in bytes and is added before the cast; adding it to a ULONG pointer would scale it
// by four. It has to be a multiple of 4.
inline ULONG zel_read32(volatile UCHAR* base, ULONG off) {
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + off));
}
// PCIe memory writes are posted, so the value may still be on its way when this returns. A read
// from the device pushes it through.
inline void zel_write32(volatile UCHAR* base, ULONG off, ULONG value) {
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + off), value);
}

using zel_vector_isr = int (*)(void* data);
using zel_int_callback = int (*)(void* data);
using zel_state_callback = int (*)(int state, void* data);

struct zel_pci_bar {
    volatile UCHAR* virt;
    ULONG64 phys;
    ULONG64 length;
};

struct zel_pci_msix_desc {
    zel_pci_dev_context* ctx;
    ULONG msg;
};

// An entry is live while registered; `busy` counts the dispatches inside it, which an unregister waits out.
struct zel_pci_vector_entry {
    zel_vector_isr handler;
    void* data;
    volatile LONG live;
    volatile LONG busy;
};

struct zel_pci_int_cb_entry {
    zel_int_callback callback;
    ULONG mask;
    void* data;
    volatile LONG live;
    volatile LONG busy;
};

// A PM participant (the CLDMA engines and the data path).
struct zel_pci_pm_entity {
    // Embedded list link: the entity must not move or be freed while it is registered.
    LIST_ENTRY link;
    // Each of the four callbacks may be null and is then skipped. A nonzero result from either
    // suspend callback ends the walk and fails the suspend; one from a resume callback is traced
    // and the walk continues. All run with entity_lock held.
    int (*suspend)(zel_pci_dev_context* ctx, void* data);
    int (*suspend_late)(zel_pci_dev_context* ctx, void* data);
    int (*resume_early)(zel_pci_dev_context* ctx, void* data);
    int (*resume)(zel_pci_dev_context* ctx, void* data);
    // Must be unique in the list; registration refuses a duplicate and the lookups go by this
    // number alone.
    ULONG id;
    void* data;
};

// The values index pm_events and the last one sizes that array, so a new event belongs before
// ZEL_PM_EVT_COUNT.
enum zel_pm_event : int {
    ZEL_PM_EVT_AWAKE = 0,
    ZEL_PM_EVT_SUSPEND_ACK1,
    ZEL_PM_EVT_RESUME_ACK1,
    ZEL_PM_EVT_SUSPEND_ACK2,
    ZEL_PM_EVT_RESUME_ACK2,
    ZEL_PM_EVT_COUNT
};

// State shared by interrupt, timer, work item and PM code. The volatile LONG flags are changed
// with interlocked calls once the device runs, because their readers often hold no lock.
struct zel_pci_dev_context {
    zel_pci_bar bars[ZEL_PCI_BAR_COUNT];
    volatile ULONG64 pending; // ZEL_PENDING_* bits
    ULONG irq_count;
    zel_pci_msix_desc* msix_desc;
    ULONG msix_desc_count;
    zel_pci_vector_entry vectors[ZEL_PCI_VECTOR_COUNT];
    zel_pci_int_cb_entry int_cbs[ZEL_PCI_INT_CB_COUNT];
    zel_state_callback state_cb;
    void* state_cb_data;
    pci_dev* pdev;
    WDFWORKITEM pm_work;

    // Register windows.
    volatile UCHAR* bar0; // PCIe MAC
    volatile UCHAR* bar2; // device addresses from bar2_dev_base
    volatile UCHAR* bar4;
    ULONG64 bar2_dev_base;
    ULONG64 dev_addr_1000;
    volatile UCHAR* host_addr_1000;
    // Points into the bar2 mapping and has none of its own, so it is valid only as long as bar2
    // is.
    volatile UCHAR* mhccif_host;
    volatile UCHAR* mhccif_dev;

    ccci_modem* modem;
    void* ccmni;

    // Power management.
    LIST_ENTRY pm_entities;
    // A spin lock, because the unlock timer's callback takes it too. It covers the 0-to-1 and
    // 1-to-0 steps of the count together with the host-awake bit.
    WDFSPINLOCK res_lock;
    // A wait lock, because entity callbacks run under it and may block. It guards pm_entities.
    WDFWAITLOCK entity_lock;
    // Number of current holders, kept up even while the protocol is off.
    volatile LONG res_lock_count;
    KEVENT pm_events[ZEL_PM_EVT_COUNT];
    // Set to 1 by the late init and to 0 by a forced wake, a cold resume and the warm resumes that
    // skip the handshake.
    volatile LONG sleep_protocol;
    // A switch with the values 0 and 1: a full suspend clears it, and a failed suspend, a resume
    // or the late init sets it.
    volatile LONG res_lock_enable;
    WDFTIMER resume_state_timer;
    WDFTIMER unlock_timer;
    // Only the low 16 bits go out with a request.
    volatile LONG req_seq;

    volatile LONG ready;
    // Set at the end of mhccif_init, when the window pointers are valid; status reads fail while
    // it is 0.
    volatile LONG mhccif_ready;
    ULONG cap_flags; // bit 0: the device takes part in the sleep protocol
    // Set before the reset-unit vector is unmasked and cleared after it is masked, so the vector
    // is never open with the flag down on the PM paths.
    volatile LONG rgu_armed;
    volatile LONG awake_count;

    KEVENT remove_event;
};

constexpr ULONG ZEL_CAP_SLEEP_PROTOCOL = 0x1;

// Module life and the PCI driver record (device layer).
int zel_pci_module_init();
void zel_pci_module_exit();
// Registers the library's PCI driver record with the bus binding; unregistering also forgets the probed
// device.
int zel_pci_driver_register();
void zel_pci_driver_unregister();
int zel_pci_probe(pci_dev* pdev, const pci_device_id* id);
void zel_pci_remove(pci_dev* pdev);
extern pci_driver zel_pci_driver;

// Registries.
int zel_pci_register_vector_isr(zel_pci_dev_context* ctx, int vector, zel_vector_isr handler, void* data);
int zel_pci_register_int_callback(zel_pci_dev_context* ctx, int entry, ULONG bits, zel_int_callback callback,
                                  void* data);
// On return no handler of the entry runs or will run with its old data.
int zel_pci_unregister_vector_isr(zel_pci_dev_context* ctx, int vector);
int zel_pci_unregister_int_callback(zel_pci_dev_context* ctx, int entry);
// The dispatchers' side: calls the entry's handler if it is live; false when it is not.
bool zel_pci_call_vector(zel_pci_dev_context* ctx, int vector);
bool zel_pci_call_int_callback(zel_pci_dev_context* ctx, int entry);
int zel_pci_register_state_callback(zel_pci_dev_context* ctx, zel_state_callback callback, void* data);
// A `mask` of 1 blocks the vector and 0 opens it, as the PM code does for the reset unit around a
// suspend.
int zel_pci_set_vector_mask(zel_pci_dev_context* ctx, int vector, int mask);
int zel_pci_set_vector_bit(zel_pci_dev_context* ctx, int vector);
int zel_pci_msix_setup(zel_pci_dev_context* ctx, ULONG count);
void zel_pci_dump_regs(zel_pci_dev_context* ctx);
void zel_pci_dump_bar(zel_pci_dev_context* ctx, int bar);
zel_pci_dev_context* zel_pci_get_context(pci_dev* pdev);

// Interrupt entry points of the framework.
BOOLEAN zel_pci_interrupt_isr(WDFINTERRUPT interrupt, ULONG message_id);
void zel_pci_interrupt_dpc(WDFINTERRUPT interrupt, WDFOBJECT associated);

// MAC (zel_pcie_mac.cpp).
struct zel_atr_param {
    ULONG64 src;
    ULONG64 trsl;
    ULONG64 size;
    ULONG window;
    ULONG entry;
    ULONG type;
    ULONG param;
    bool no_check;
};
void zel_pci_mac_atr_init(pci_dev* pdev);
int zel_pci_mac_atr_set(volatile UCHAR* bar0, const zel_atr_param& p);
void zel_pci_mac_atr_clear_table(volatile UCHAR* bar0, ULONG window);
void zel_pci_mac_atr_clear_entry(volatile UCHAR* bar0, ULONG window, ULONG entry);
void zel_pci_mac_irq_gate(volatile UCHAR* bar0, int on);
ULONG zel_pci_mac_irq_enable_all(volatile UCHAR* bar0, int disable);
void zel_pci_mac_irq_set_enable(zel_pci_dev_context* ctx, int source, int mask);
void zel_pci_mac_irq_ack(zel_pci_dev_context* ctx, int bit);
ULONG zel_pci_mac_ext_irq_op(zel_pci_dev_context* ctx, int group, int op);
int zel_pci_mac_irq_decode(volatile UCHAR* bar0, ULONG* events);
ULONG zel_pci_mac_msix_get_status(volatile UCHAR* bar0);
ULONG zel_pci_mac_irq_test(volatile UCHAR* bar0, int bit);
ULONG zel_pci_mac_set_msi_count(volatile UCHAR* bar0, ULONG count);
void zel_pci_mac_msix_desc_mask_irq(pci_dev* pdev, ULONG entry, int mask);
BOOLEAN zel_pci_mac_line_pending(volatile UCHAR* bar0);
BOOLEAN zel_pcie_isr(zel_pci_dev_context* ctx);
BOOLEAN zel_pcie_msix_isr(zel_pci_msix_desc* desc);
void zel_pcie_pm_work(WDFWORKITEM work);
void zel_pcie_mhccif_irq_handler(zel_pci_dev_context* ctx);
void zel_pcie_queue_pm_work(zel_pci_dev_context* ctx);
bool zel_pci_msg_mode(const zel_pci_dev_context* ctx);
// The pending-work bits, read as one interlocked access.
ULONG64 zel_pci_pending(zel_pci_dev_context* ctx);
void zel_pci_mac_reinit_irq(zel_pci_dev_context* ctx);

// MHCCIF doorbells (zel_mhccif.cpp).
int mhccif_init(zel_pci_dev_context* ctx);
int mhccif_uninit(zel_pci_dev_context* ctx);
int mhccif_irq_cb(void* ctx);
void mhccif_raise_channel(zel_pci_dev_context* ctx, ULONG channel);
void mhccif_raise_channel_checked(zel_pci_dev_context* ctx, ULONG channel);
// Returns 1 for success and 0 for failure, the reverse of the neighbours that return 0 when they
// succeed.
int mhccif_read_status_reg(zel_pci_dev_context* ctx, ULONG* status);
void mhccif_ack_irq(zel_pci_dev_context* ctx, ULONG bits);
void mhccif_mask_bits(zel_pci_dev_context* ctx, ULONG bits);
void mhccif_unmask_bits(zel_pci_dev_context* ctx, ULONG bits);
ULONG mhccif_get_mask(zel_pci_dev_context* ctx);

// Power management (zel_pci_pm.cpp).
int zel_pci_pm_init(zel_pci_dev_context* ctx);
int zel_pci_pm_deinit(zel_pci_dev_context* ctx);
int zel_pci_pm_init_late(zel_pci_dev_context* ctx);
// Keeps the device awake for the exception flow: the sleep protocol is off until the next handshake.
int zel_pci_pm_force_awake(zel_pci_dev_context* ctx);
// Returns 0 once the device is awake and -138 after 10 ms. It polls a register, so it works
// without interrupts.
int zel_pci_wait_device_awake(zel_pci_dev_context* ctx);
ULONG zel_dev_pci_check_resume_reg_state(zel_pci_dev_context* ctx);
void zel_pci_pm_send_request(zel_pci_dev_context* ctx, ULONG code);
void zel_pci_pm_trace_status(zel_pci_dev_context* ctx);
int zel_pci_pm_entity_register(zel_pci_dev_context* ctx, zel_pci_pm_entity* entity);
int zel_pci_pm_entity_unregister(zel_pci_dev_context* ctx, zel_pci_pm_entity* entity);
int __zel_dev_pci_resource_lock(zel_pci_dev_context* ctx, ULONG caller);
// Call after the lock and before touching the device; it returns at once when the awake event is
// already set.
void zel_dev_pci_resource_wait(zel_pci_dev_context* ctx, ULONG caller);
int zel_dev_pci_resource_release(zel_pci_dev_context* ctx, ULONG caller);
// Clears the bit without checking the count; that check and res_lock are the caller's part.
void __zel_dev_pci_resource_unlock(zel_pci_dev_context* ctx);
int zel_pci_pm_suspend(pci_dev* pdev);
int zel_pci_pm_resume(pci_dev* pdev);
int zel_pci_pm_resume_noirq(pci_dev* pdev);
void zel_pci_pm_signal(zel_pci_dev_context* ctx, ULONG status);
