// The PCIe MAC: address-translation windows, the interrupt registers of both modes, and the dispatch of
// interrupts to the handlers of their vectors, with the PM work item that serves MHCCIF and groups 8 and 9.
#include "zel_pcie.h"
#include "ipc_trace.h"

namespace {

constexpr ULONG kAtrWindows = 6;
constexpr ULONG kAtrEntries = 8;
constexpr ULONG kAtrEntrySize = 32;
constexpr ULONG kAtrBar2Size = 0x400000;
constexpr ULONG kAtrTypeBar2 = 4;

// The windows lie one after another, each with eight entries of 32 bytes: window 2, entry 1 is
// number 17 and starts 0x220 above REG_ATR_BASE. The arguments are not checked here.
volatile UCHAR* atr_entry(volatile UCHAR* bar0, ULONG window, ULONG entry) {
    return bar0 + REG_ATR_BASE + (window * kAtrEntries + entry) * kAtrEntrySize;
}

// Sources below 8 are vectors with one bit each, whereas a group covers several bits. Any other
// number falls through to group 9, so zel_pci_mac_irq_set_enable checks the range first.
ULONG source_bits(int source) {
    if (source < 8)
        return ZEL_VECTOR_BIT(source);
    return source == ZEL_IRQ_GROUP8 ? ZEL_GROUP8_BITS : ZEL_GROUP9_BITS;
}

ULONG group_bits(int group) {
    return group == ZEL_IRQ_GROUP8 ? ZEL_GROUP8_BITS : ZEL_GROUP9_BITS;
}

} // namespace

// A context whose pdev is null counts as line mode.
bool zel_pci_msg_mode(const zel_pci_dev_context* ctx) {
    return ctx->pdev && ctx->pdev->msg_mode;
}

ULONG64 zel_pci_pending(zel_pci_dev_context* ctx) {
    // An OR with 0 changes nothing but reads all 64 bits in one atomic step, which a plain read
    // does not promise on a 32-bit processor.
    return (ULONG64)InterlockedOr64(reinterpret_cast<volatile LONG64*>(&ctx->pending), 0);
}

void zel_pci_mac_atr_clear_entry(volatile UCHAR* bar0, ULONG window, ULONG entry) {
    // Only the first word is zeroed, the one that zel_pci_mac_atr_set writes last with its low bit
    // set. The other words keep their old values until the entry is set again.
    zel_write32(atr_entry(bar0, window, entry), 0, 0);
    KeMemoryBarrier();
}

void zel_pci_mac_atr_clear_table(volatile UCHAR* bar0, ULONG window) {
    for (ULONG e = 0; e < kAtrEntries; e++)
        zel_pci_mac_atr_clear_entry(bar0, window, e);
}

int zel_pci_mac_atr_set(volatile UCHAR* bar0, const zel_atr_param& p) {
    if (p.window >= kAtrWindows || p.entry >= kAtrEntries) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "ATR window %u entry %u out of range", p.window, p.entry);
        return -1;
    }
    ULONG code;
    if (p.no_check) {
        // On the scale used below, where code n stands for 2^(n+1) bytes, 63 spans the whole
        // 64-bit address space, so size and alignment need no test.
        code = 63;
    } else {
        ULONG low = (ULONG)p.size;
        ULONG high = (ULONG)(p.size >> 32);
        // The code is the exponent of the size less one: for 0x400000, which is 2^22, ffs gives 23
        // and the code is 21. A size of 2^32 has an empty low half, and ffs of the high half gives
        // 1 + 30 = 31, which continues the same scale.
        code = low ? (ULONG)ffs((int)low) - 2 : (ULONG)ffs((int)high) + 30;
        ULONG64 align = p.size - 1;
        // The size must be a power of two and both addresses multiples of it. With size 0x400000 a
        // source of 0x90200000 leaves 0x200000 under the mask and is refused before any register
        // is written.
        if (p.size == 0 || (p.size & align) != 0 || (p.src & align) != 0 || (p.trsl & align) != 0) {
            PCIE_TRACE(TRACE_LEVEL_ERROR, "%s: ATR src 0x%llx trsl 0x%llx not aligned to size 0x%llx",
                       __FILE__, (unsigned long long)p.src, (unsigned long long)p.trsl,
                       (unsigned long long)p.size);
            return -1;
        }
    }
    volatile UCHAR* e = atr_entry(bar0, p.window, p.entry);
    zel_write32(e, 4, (ULONG)(p.src >> 32));
    zel_write32(e, 8, (ULONG)p.trsl & ~0xFFFu);
    zel_write32(e, 12, (ULONG)(p.trsl >> 32));
    zel_write32(e, 16, (p.param << 16) | (p.type & 0xFFFF));
    // The first word goes last, so the entry does not come into force with half of its fields
    // still old. It packs the size code above the low bit: code 21 gives 43, or 0x2B. The read
    // that follows pushes the posted writes out to the device.
    zel_write32(e, 0, ((code * 2) + 1) | ((ULONG)p.src & ~0xFFEu));
    (void)zel_read32(e, 0);
    KeMemoryBarrier();
    return 0;
}

void zel_pci_mac_atr_init(pci_dev* pdev) {
    zel_pci_dev_context* ctx = zel_pci_get_context(pdev);
    if (!ctx)
        return;
    // All six windows are cleared first, so that no translation left from before can overlap the
    // ones set below.
    for (ULONG w = 0; w < kAtrWindows; w++)
        zel_pci_mac_atr_clear_table(ctx->bar0, w);
    zel_atr_param bar2 = {ctx->bars[1].phys, ZEL_BAR2_DEV_BASE, kAtrBar2Size, 0, 0, kAtrTypeBar2, 0, false};
    if (zel_pci_mac_atr_set(ctx->bar0, bar2) != 0)
        PCIE_TRACE(TRACE_LEVEL_ERROR, "BAR2 window not programmed");
    ctx->bar2_dev_base = ZEL_BAR2_DEV_BASE;
    // Windows 2 to 4 each get one entry with both addresses zero and the unchecked full range, so
    // addresses pass through them unchanged.
    for (ULONG w = 2; w <= 4; w++) {
        zel_atr_param all = {0, 0, 0, w, 0, 0, 0, true};
        zel_pci_mac_atr_set(ctx->bar0, all);
    }
}

// Only the value 1 opens the gate, by clearing bit 0; any other value shuts it. The register's
// other bits are kept.
void zel_pci_mac_irq_gate(volatile UCHAR* bar0, int on) {
    ULONG v = zel_read32(bar0, REG_INT_GATE);
    zel_write32(bar0, REG_INT_GATE, on == 1 ? (v & ~1u) : (v | 1u));
}

ULONG zel_pci_mac_irq_enable_all(volatile UCHAR* bar0, int disable) {
    ULONG prev = zel_read32(bar0, REG_INT_ENABLE);
    // The argument is inverted: 0 enables the line sources and anything else disables them all.
    zel_write32(bar0, REG_INT_ENABLE, disable == 0 ? ZEL_LINE_ENABLE_ALL : 0);
    return prev;
}

// A non-zero mask turns the source off, in spite of the function's name. Masking and unmasking
// have separate registers that take just the source's bits, so the DPC and the work item can
// change different sources without a shared read-modify-write.
void zel_pci_mac_irq_set_enable(zel_pci_dev_context* ctx, int source, int mask) {
    if (source < 0 || source > ZEL_IRQ_GROUP9) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "interrupt source %d out of range", source);
        return;
    }
    ULONG reg = zel_pci_msg_mode(ctx) ? (mask ? REG_MSIX_MASK : REG_MSIX_UNMASK)
                                      : (mask ? REG_INT_MASK : REG_INT_UNMASK);
    zel_write32(ctx->bar0, reg, source_bits(source));
}

void zel_pci_mac_irq_ack(zel_pci_dev_context* ctx, int bit) {
    // The argument is a raw status bit from 0 to 31, not a vector number; vector 0 would be bit
    // 24.
    ULONG value = 1u << bit;
    if (zel_pci_msg_mode(ctx)) {
        zel_write32(ctx->bar0, REG_MSIX_STATUS, value);
    } else {
        zel_write32(ctx->bar0, REG_INT_ACK2, value);
        zel_write32(ctx->bar0, REG_INT_STATUS, value);
    }
}

ULONG zel_pci_mac_ext_irq_op(zel_pci_dev_context* ctx, int group, int op) {
    if ((group != ZEL_IRQ_GROUP8 && group != ZEL_IRQ_GROUP9) || (op != 0 && op != 1)) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "group %d operation %d refused", group, op);
        return 0;
    }
    ULONG bits = group_bits(group);
    ULONG status_reg = zel_pci_msg_mode(ctx) ? REG_MSIX_STATUS : REG_INT_STATUS;
    // Operation 0 moves the group's status down to bit 0, so bit 22 pending makes group 9 read as
    // 4. A refused call also returns 0 and looks the same as a quiet group.
    if (op == 0)
        return (zel_read32(ctx->bar0, status_reg) & bits) >> (group == ZEL_IRQ_GROUP8 ? 16 : 20);
    // Both status registers clear the bits written as 1: only the group's own bits are written, so sources
    // that are pending but not yet served keep their status.
    zel_write32(ctx->bar0, status_reg, bits);
    return 0;
}

int zel_pci_mac_irq_decode(volatile UCHAR* bar0, ULONG* events) {
    // Sources that are not enabled are dropped, so one that is masked while its work is still
    // waiting is not dispatched a second time.
    ULONG status = zel_read32(bar0, REG_INT_STATUS) & zel_read32(bar0, REG_INT_ENABLE);
    *events = 0;
    if (status == 0)
        return 0;
    // Vectors come out in bits 0 to 7 and the two groups in bits 8 and 9: a status of 0x01010000
    // becomes 0x101, vector 0 and group 8.
    ULONG ev = (status >> 24) & 0xFF;
    if (status & ZEL_GROUP8_BITS)
        ev |= 0x100;
    if (status & ZEL_GROUP9_BITS)
        ev |= 0x200;
    *events = ev;
    return 1;
}

// The same test as in zel_pci_mac_irq_decode, but it changes nothing, so the ISR can use it to
// decide whether a shared line is its own.
BOOLEAN zel_pci_mac_line_pending(volatile UCHAR* bar0) {
    return (zel_read32(bar0, REG_INT_STATUS) & zel_read32(bar0, REG_INT_ENABLE)) != 0;
}

ULONG zel_pci_mac_msix_get_status(volatile UCHAR* bar0) {
    ULONG status = zel_read32(bar0, REG_MSIX_ENABLE) & zel_read32(bar0, REG_MSIX_STATUS);
    PCIE_TRACE(TRACE_LEVEL_VERBOSE, "message status 0x%08x", status);
    return status;
}

ULONG zel_pci_mac_irq_test(volatile UCHAR* bar0, int bit) {
    // This looks at the status alone, enabled or not, and the result is the bit itself: bit 3
    // yields 8, not 1.
    return zel_read32(bar0, REG_MSIX_STATUS) & (1u << bit);
}

ULONG zel_pci_mac_set_msi_count(volatile UCHAR* bar0, ULONG count) {
    ULONG prev = zel_read32(bar0, REG_MSI_COUNT);
    // The register takes an encoded count: 16 gives 2 * 5 - 1 = 9 and 8 gives 7. ffs looks only at
    // the lowest set bit, so just powers of two have a code of their own.
    zel_write32(bar0, REG_MSI_COUNT, count ? (ULONG)(2 * ffs((int)count) - 1) : 0);
    return prev;
}

void zel_pci_mac_msix_desc_mask_irq(pci_dev* pdev, ULONG entry, int mask) {
    PCI_MSIX_TABLE_CONFIG_INTERFACE& msix = pdev->msix_if;
    // Without the table interface the call does nothing, and the source masks in the MAC are then
    // the only ones at work.
    if (!msix.Context)
        return;
    NTSTATUS status =
        mask ? msix.MaskTableEntry(msix.Context, entry) : msix.UnmaskTableEntry(msix.Context, entry);
    if (!NT_SUCCESS(status))
        PCIE_TRACE(TRACE_LEVEL_ERROR, "zel_pci_mac_msix_desc_mask_irq %s entry %u status 0x%08x",
                   mask ? "Mask" : "Unmask", entry, (unsigned)status);
}

void zel_pci_mac_reinit_irq(zel_pci_dev_context* ctx) {
    if (ctx->irq_count > 1) {
        if (ctx->irq_count < ZEL_PCI_MAX_INTERRUPTS)
            zel_pci_mac_set_msi_count(ctx->bar0, ctx->irq_count);
        // The mask covers bits 24 to 31, which are all the vectors, and is written before the gate
        // opens. Only MHCCIF is unmasked afterwards; every other vector waits for its own
        // zel_pci_set_vector_mask call.
        zel_write32(ctx->bar0, REG_MSIX_MASK, 0xFF000000);
        zel_pci_mac_irq_gate(ctx->bar0, 1);
        zel_pci_set_vector_mask(ctx, ZEL_VECTOR_MHCCIF, 0);
    } else {
        zel_pci_mac_irq_enable_all(ctx->bar0, 0);
        zel_write32(ctx->bar0, REG_INT_STATUS, ZEL_VECTOR_BIT(ZEL_VECTOR_MHCCIF));
    }
}

void zel_pcie_queue_pm_work(zel_pci_dev_context* ctx) {
    // The atomic bit lets one caller through to the enqueue. Later callers may return because
    // zel_pcie_pm_work looks for new work after it has cleared the bit.
    if (test_and_set_bit(ZEL_PENDING_PM_WORK, &ctx->pending))
        return;
    PCIE_TRACE(TRACE_LEVEL_VERBOSE, "PM work queued, pending 0x%llx",
               (unsigned long long)zel_pci_pending(ctx));
    WdfWorkItemEnqueue(ctx->pm_work);
}

BOOLEAN zel_pcie_isr(zel_pci_dev_context* ctx) {
    BOOLEAN handled = FALSE;
    ULONG events = 0;
    // The gate stays shut while the sources are decoded and masked, and it is opened again at the
    // end even if nothing was pending, because in line mode the ISR has already shut it.
    zel_pci_mac_irq_gate(ctx->bar0, 0);
    if (zel_pci_mac_irq_decode(ctx->bar0, &events)) {
        if (zel_read32(ctx->bar0, REG_LATCH_MODE) != 0) {
            ULONG latched = zel_read32(ctx->bar0, REG_INT_STATUS) & zel_read32(ctx->bar0, REG_INT_ENABLE);
            for (int v = 0; v < 8; v++)
                if (latched & (1u << v))
                    zel_pci_mac_irq_ack(ctx, v);
        } else {
            for (int v = 0; v < 7; v++) {
                if (!(events & (1u << v)))
                    continue;
                // Masked before the handler runs, because a level that is still asserted would
                // raise the line again once the gate opens. The vector stays masked until it is
                // unmasked through zel_pci_set_vector_mask.
                zel_pci_mac_irq_set_enable(ctx, v, 1);
                KeMemoryBarrier();
                // A source nobody serves stays masked: unmasked, its level would hold the line for ever.
                if (!zel_pci_call_vector(ctx, v))
                    PCIE_TRACE(TRACE_LEVEL_ERROR, "line event for vector %d without a handler", v);
            }
        }
        bool queue = false;
        if (events & 0x100) {
            // Groups are served at passive level: the source is masked here, marked as pending,
            // and unmasked by zel_pcie_pm_work once it has been acknowledged.
            zel_pci_mac_irq_set_enable(ctx, ZEL_IRQ_GROUP8, 1);
            set_bit(ZEL_PENDING_GROUP8, &ctx->pending);
            queue = true;
        }
        if (events & 0x200) {
            zel_pci_mac_irq_set_enable(ctx, ZEL_IRQ_GROUP9, 1);
            set_bit(ZEL_PENDING_GROUP9, &ctx->pending);
            queue = true;
        }
        if (queue)
            zel_pcie_queue_pm_work(ctx);
        handled = TRUE;
    }
    KeMemoryBarrier();
    zel_pci_mac_irq_gate(ctx->bar0, 1);
    return handled;
}

BOOLEAN zel_pcie_msix_isr(zel_pci_msix_desc* desc) {
    zel_pci_dev_context* ctx = desc->ctx;
    // A count of zero must not get past this point: the remainder below would divide by zero and
    // the loops would never advance.
    if (ctx->irq_count == 0) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "message %u without interrupts", desc->msg);
        return FALSE;
    }
    ULONG status = zel_pci_mac_msix_get_status(ctx->bar0);
    // With fewer than 32 messages a message serves every source folded onto it, not only its own bit.
    ULONG served = 0;
    // With 8 interrupts, message 2 serves bits 2, 10, 18 and 26, so served is 0x04040404. With 32
    // interrupts the loop runs once and leaves just the message's own bit.
    for (ULONG b = desc->msg % ctx->irq_count; b < 32; b += ctx->irq_count)
        served |= 1u << b;
    if (!(status & served)) {
        PCIE_TRACE(TRACE_LEVEL_INFORMATION, "message %u: status 0x%08x has none of its bits", desc->msg,
                   status);
        return FALSE;
    }
    // The table entry is masked while its sources are served. A message raised meanwhile is kept
    // pending by the device and sent when the entry is unmasked at the end.
    zel_pci_mac_msix_desc_mask_irq(ctx->pdev, desc->msg, 1);
    bool queue = false;
    for (ULONG b = desc->msg % ctx->irq_count; b < 32; b += ctx->irq_count) {
        ULONG bit = 1u << b;
        if (!(status & bit))
            continue;
        if (b >= 24) {
            // The source is masked in the MAC before its handler is called and is not unmasked
            // here, so it cannot interrupt again until its owner allows it.
            zel_write32(ctx->bar0, REG_MSIX_MASK, bit);
            KeMemoryBarrier();
            if (!zel_pci_call_vector(ctx, static_cast<int>(b - 24)))
                PCIE_TRACE(TRACE_LEVEL_ERROR, "message event for vector %u without a handler", b - 24);
        } else if (b >= 16) {
            zel_write32(ctx->bar0, REG_MSIX_MASK, bit);
            // Bits 16 to 19 belong to group 8 and 20 to 23 to group 9. Only the bit that fired is
            // masked, while the work item later unmasks the whole group.
            set_bit(b < 20 ? ZEL_PENDING_GROUP8 : ZEL_PENDING_GROUP9, &ctx->pending);
            queue = true;
        } else if (b >= 8) {
            PCIE_TRACE(TRACE_LEVEL_INFORMATION, "message status bit %u", b);
        } else {
            zel_pci_mac_irq_ack(ctx, (int)b);
        }
    }
    if (queue)
        zel_pcie_queue_pm_work(ctx);
    zel_pci_mac_msix_desc_mask_irq(ctx->pdev, desc->msg, 0);
    return TRUE;
}

void zel_pcie_mhccif_irq_handler(zel_pci_dev_context* ctx) {
    if (!test_bit(ZEL_PENDING_MHCCIF, &ctx->pending))
        return;
    zel_write32(ctx->bar0, REG_SLEEP_FORBID, 0xC0);
    ULONG status = 0;
    if (!mhccif_read_status_reg(ctx, &status)) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "MHCCIF status unreadable");
    } else {
        if (status & MHCCIF_D2H_AWAKE)
            PCIE_TRACE(TRACE_LEVEL_INFORMATION, "device awake (%d)",
                       (int)InterlockedIncrement(&ctx->awake_count));
        if (status & (MHCCIF_D2H_SUSPEND_ACK1 | MHCCIF_D2H_RESUME_ACK1 | MHCCIF_D2H_SUSPEND_ACK2 |
                      MHCCIF_D2H_RESUME_ACK2))
            PCIE_TRACE(TRACE_LEVEL_INFORMATION, "PM acknowledgements 0x%x", status & 0x7800);
        for (int i = 0; i < ZEL_PCI_INT_CB_COUNT; i++) {
            // The mask is copied because an unregister may clear it during the loop. The call
            // itself is still guarded: dispatch finds the entry dead and the callback is skipped.
            const ULONG mask = ctx->int_cbs[i].mask;
            if (!(mask & status))
                continue;
            if (!zel_pci_call_int_callback(ctx, i))
                PCIE_TRACE(TRACE_LEVEL_ERROR, "interrupt-bit entry %d (0x%x) has no callback", i, mask);
        }
        // Only the bits read above are acknowledged, and only after their callbacks ran. An event
        // that arrives in between keeps its own bit and shows up in the second read.
        mhccif_ack_irq(ctx, status);
        zel_pci_pm_signal(ctx, status);
        zel_write32(ctx->bar0, REG_SLEEP_ALLOW, 0x20);
        ULONG again = 0;
        if (!mhccif_read_status_reg(ctx, &again))
            PCIE_TRACE(TRACE_LEVEL_ERROR, "MHCCIF status unreadable after acknowledge");
        else if (again == 0)
            zel_write32(ctx->bar0, REG_SLEEP_ALLOW, 0xC0);
    }
    // The mark is cleared before the vector is unmasked, because the next doorbell may set it
    // again at once; in the opposite order that new mark would be wiped out.
    clear_bit(ZEL_PENDING_MHCCIF, &ctx->pending);
    zel_pci_set_vector_mask(ctx, ZEL_VECTOR_MHCCIF, 0);
}

void zel_pcie_pm_work(WDFWORKITEM work) {
    zel_pci_dev_context* ctx = static_cast<zel_pci_dev_context*>(GetWwanObjContext(work)->owner);
    zel_pcie_mhccif_irq_handler(ctx);
    static constexpr struct {
        ULONG pending;
        int group;
    } kGroups[] = {{ZEL_PENDING_GROUP8, ZEL_IRQ_GROUP8}, {ZEL_PENDING_GROUP9, ZEL_IRQ_GROUP9}};
    for (const auto& g : kGroups) {
        if (!test_bit(g.pending, &ctx->pending))
            continue;
        ULONG bits = zel_pci_mac_ext_irq_op(ctx, g.group, 0);
        // The group is acknowledged before it is unmasked below, or the old status would raise the
        // same interrupt again.
        zel_pci_mac_ext_irq_op(ctx, g.group, 1);
        PCIE_TRACE(TRACE_LEVEL_INFORMATION, "group %d status 0x%x", g.group, bits);
        clear_bit(g.pending, &ctx->pending);
        zel_pci_mac_irq_set_enable(ctx, g.group, 0);
        KeMemoryBarrier();
    }
    KeMemoryBarrier();
    // The bit must fall before the marks are tested. If it fell afterwards, a DPC that marked work
    // in between would find it still set, skip the enqueue, and leave that work with no run to
    // serve it.
    clear_bit(ZEL_PENDING_PM_WORK, &ctx->pending);
    // Work that the DPC marked while this run was past its check is served by another run: the doorbell
    // as well as either group, which would otherwise stay masked.
    if (test_bit(ZEL_PENDING_MHCCIF, &ctx->pending) || test_bit(ZEL_PENDING_GROUP8, &ctx->pending) ||
        test_bit(ZEL_PENDING_GROUP9, &ctx->pending))
        zel_pcie_queue_pm_work(ctx);
}
