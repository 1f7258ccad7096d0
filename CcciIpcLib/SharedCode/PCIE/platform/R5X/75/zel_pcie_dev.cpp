// The PCI driver of the modem's function: module life, probe and remove, BAR mapping, interrupt objects and
// their service routine and DPC, and the registries by which the engines attach to vectors and doorbells.
#include "zel_pcie.h"
#include "ipc_trace.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_core.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_modem.h"

namespace {

constexpr USHORT kDeviceSleepCapable1 = 0x5C5B;
constexpr USHORT kDeviceSleepCapable2 = 0x5C62;
// An entry is four 32-bit words; trace_msix_table reads the address from offsets 4 and 0, the data
// from 8 and the control word from 12.
constexpr ULONG kMsixEntrySize = 16;

// True from the moment both steps of zel_pci_module_init have succeeded until zel_pci_module_exit
// has undone them, so an exit after a failed init, or a second exit, does nothing.
bool g_registered;
// The probed function: the interrupt routines find the device context through it.
pci_dev* volatile g_probed_pdev;

zel_pci_dev_context* probed_context() {
    // The pointer is read once into a local, because zel_pci_driver_unregister may clear it
    // between a test and a use.
    pci_dev* pdev = g_probed_pdev;
    return pdev ? zel_pci_get_context(pdev) : nullptr;
}

void unmap_bars(zel_pci_dev_context* ctx) {
    for (zel_pci_bar& bar : ctx->bars) {
        if (bar.virt)
            MmUnmapIoSpace(const_cast<UCHAR*>(bar.virt), (SIZE_T)bar.length);
        // Emptying the slot lets a later call pass it over, just as it passes over a BAR that was
        // never mapped when a probe fails halfway.
        bar = {};
    }
    // These three point into the mappings removed above and would otherwise dangle.
    ctx->bar0 = ctx->bar2 = ctx->bar4 = nullptr;
}

void free_msix(zel_pci_dev_context* ctx) {
    if (ctx->msix_desc)
        kfree(ctx->msix_desc, ZEL_PCIE_POOL_TAG);
    // zel_pci_remove frees the table and release_context then calls this again, so the pointer
    // must be null by then. The zero count makes zel_pci_interrupt_dpc refuse every message number
    // instead of indexing a freed table.
    ctx->msix_desc = nullptr;
    ctx->msix_desc_count = 0;
}

// Unlinks the context from the function, so that the interrupt routines and a later remove find none.
void release_context(zel_pci_dev_context* ctx) {
    pci_dev* pdev = ctx->pdev;
    // remove_deferred clears ctx->pdev first, and this test then skips the unlinking so that a
    // pci_dev that is gone is not written to.
    if (pdev) {
        pdev->dev.driver_data = nullptr;
        pdev->pcie_ctx = nullptr;
    }
    free_msix(ctx);
    unmap_bars(ctx);
    // Its locks are the device's children: a stop that keeps the device must not keep them.
    if (ctx->res_lock)
        WdfObjectDelete(ctx->res_lock);
    if (ctx->entity_lock)
        WdfObjectDelete(ctx->entity_lock);
    kfree(ctx, ZEL_PCIE_POOL_TAG);
}

// The rest of a remove that came above passive level: the PM work item and the timers may still run.
void remove_deferred(PVOID payload) {
    zel_pci_dev_context* ctx = static_cast<zel_pci_dev_context*>(payload);
    // zel_pci_remove has already called this once on the same context, so zel_pci_pm_deinit has to
    // bear a repeated call.
    zel_pci_pm_deinit(ctx);
    if (ctx->pm_work)
        WdfWorkItemFlush(ctx->pm_work);
    ccci_md_remove(ctx); // the state machine's teardown waits, so it is done here at passive level
    // zel_pci_remove already unlinked the context from its pci_dev, which may be gone by now.
    ctx->pdev = nullptr;
    release_context(ctx);
}

// Traces the device's MSI-X table when its BIR and offset name a place inside a mapped BAR.
void trace_msix_table(zel_pci_dev_context* ctx) {
    pci_dev* pdev = ctx->pdev;
    // The register holds the BAR number in its low three bits and the table's offset in the rest:
    // 0x2002 means BAR 2 at offset 0x2000.
    ULONG bir = pdev->msix_table & 7;
    ULONG offset = pdev->msix_table & ~7u;
    // The capability's control word stores the number of entries less one in its low 11 bits:
    // bytes 0x1F and 0x80 give 0x801F, masked to 0x1F, so 32 entries.
    ULONG entries = (((ULONG)pdev->msix_copy[2] | ((ULONG)pdev->msix_copy[3] << 8)) & 0x7FF) + 1;
    if (bir != 0 && bir != 2 && bir != 4) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "MSI-X table BIR %u names no mapped BAR", bir);
        return;
    }
    // BARs 0, 2 and 4 lie in slots 0, 1 and 2.
    const zel_pci_bar& bar = ctx->bars[bir / 2];
    // The end is computed in 64 bits, so a large offset cannot wrap round and pass the test. For
    // example, 32 entries at 0x2000 end at 0x2200, which must not exceed the BAR's length.
    if (!bar.virt || (ULONG64)offset + (ULONG64)entries * kMsixEntrySize > bar.length) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "MSI-X table at BAR%u + 0x%x (%u entries) lies outside the BAR", bir,
                   offset, entries);
        return;
    }
    // The level is tested after the range checks: a misplaced table is reported in any case, while
    // the device is read only if the verbose lines are wanted.
    if (!WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PCIE))
        return;
    for (ULONG i = 0; i < entries; i++) {
        volatile UCHAR* e = bar.virt + offset + i * kMsixEntrySize;
        PCIE_TRACE(TRACE_LEVEL_VERBOSE, "MSI-X[%u] addr 0x%08x%08x data 0x%08x ctrl 0x%08x", i,
                   zel_read32(e, 4), zel_read32(e, 0), zel_read32(e, 8), zel_read32(e, 12));
    }
}

NTSTATUS map_interrupt(zel_pci_dev_context* ctx, PCM_PARTIAL_RESOURCE_DESCRIPTOR raw,
                       PCM_PARTIAL_RESOURCE_DESCRIPTOR translated) {
    pci_dev* pdev = ctx->pdev;
    // The function holds at most 32 interrupt objects; a longer grant is refused before anything is stored.
    if (ctx->irq_count >= ZEL_PCI_MAX_INTERRUPTS) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "more than %u interrupts granted", ZEL_PCI_MAX_INTERRUPTS);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    WDF_INTERRUPT_CONFIG config;
    WDF_INTERRUPT_CONFIG_INIT(&config, zel_pci_interrupt_isr, zel_pci_interrupt_dpc);
    // An interrupt object created once the resources are known must name both its raw and its
    // translated descriptor, so that the framework can tie it to that grant.
    config.InterruptRaw = raw;
    config.InterruptTranslated = translated;
    NTSTATUS status = WdfInterruptCreate(pdev->dev.ipc->Device, &config, WDF_NO_OBJECT_ATTRIBUTES,
                                         &pdev->interrupts[ctx->irq_count]);
    if (!NT_SUCCESS(status)) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "interrupt %u creation failed 0x%08x", ctx->irq_count,
                   (unsigned)status);
        return status;
    }
    // Counted only after the creation succeeded, so irq_count is both the number of valid handles
    // in pdev->interrupts and the index of the next free one.
    ctx->irq_count++;
    return STATUS_SUCCESS;
}

// The index is the position of the memory range in the resource list, not a BAR number: ranges 0,
// 1 and 2 become BARs 0/1, 2/3 and 4/5. It is checked before the mapping, so a refused range
// leaves nothing to unmap.
NTSTATUS map_memory(zel_pci_dev_context* ctx, ULONG index, PCM_PARTIAL_RESOURCE_DESCRIPTOR d) {
    if (index >= ZEL_PCI_BAR_COUNT) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "a fourth memory BAR granted");
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    // Device registers must be mapped non-cached, or reads could return old values and writes
    // could be held back from the device.
    PVOID va = MmMapIoSpaceEx(d->u.Memory.Start, d->u.Memory.Length, PAGE_READWRITE | PAGE_NOCACHE);
    if (!va) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "BAR %u/%u mapping failed", index * 2, index * 2 + 1);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    // The mapping is recorded at once, so that if a later resource is refused, probe_fail finds it
    // in bars and unmaps it.
    ctx->bars[index] = {static_cast<volatile UCHAR*>(va), (ULONG64)d->u.Memory.Start.QuadPart,
                        d->u.Memory.Length};
    PCIE_TRACE(TRACE_LEVEL_INFORMATION, "BAR %u/%u phys 0x%llx length 0x%x", index * 2, index * 2 + 1,
               (unsigned long long)d->u.Memory.Start.QuadPart, d->u.Memory.Length);
    return STATUS_SUCCESS;
}

// Walks the granted resources once, creating an interrupt object or a BAR mapping for each
// descriptor of those types and skipping the others. It undoes nothing on failure: zel_pci_probe
// passes the partly filled context to probe_fail.
NTSTATUS zel_pci_map_resources(zel_pci_dev_context* ctx) {
    pci_dev* pdev = ctx->pdev;
    WDFCMRESLIST raw = pdev->dev.raw_resources;
    WDFCMRESLIST translated = pdev->dev.translated_resources;
    if (!raw || !translated) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "no resource lists");
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    ULONG count = WdfCmResourceListGetCount(translated);
    ULONG memories = 0;
    bool message = true;
    for (ULONG i = 0; i < count; i++) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR d = WdfCmResourceListGetDescriptor(translated, i);
        if (!d) {
            PCIE_TRACE(TRACE_LEVEL_ERROR, "resource %u missing", i);
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
        NTSTATUS status = STATUS_SUCCESS;
        if (d->Type == CmResourceTypeInterrupt) {
            // The raw and the translated list run in parallel, so the same index names the same
            // interrupt in both.
            PCM_PARTIAL_RESOURCE_DESCRIPTOR r = WdfCmResourceListGetDescriptor(raw, i);
            if (!r) {
                PCIE_TRACE(TRACE_LEVEL_ERROR, "raw resource %u missing", i);
                return STATUS_DEVICE_CONFIGURATION_ERROR;
            }
            constexpr USHORT kMessageFlags = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE;
            // Both flags must be set, so a latched interrupt without the message flag counts as a
            // line. The last interrupt descriptor decides for the whole function; with none at all
            // the flag stays true and the test of irq_count refuses the grant.
            message = (d->Flags & kMessageFlags) == kMessageFlags;
            status = map_interrupt(ctx, r, d);
        } else if (d->Type == CmResourceTypeMemory) {
            status = map_memory(ctx, memories++, d);
        }
        if (!NT_SUCCESS(status))
            return status;
    }
    bool accepted;
    if (message) {
        // This waits for the end of the loop because the table lies in a BAR that may come after
        // the interrupts in the list.
        trace_msix_table(ctx);
        accepted = ctx->irq_count >= 1 && ctx->irq_count <= ZEL_PCI_MAX_INTERRUPTS;
    } else {
        // A line grant must be exactly one interrupt, whereas messages may number from 1 up to the
        // limit.
        accepted = ctx->irq_count == 1;
        if (pdev->msg_mode)
            PCIE_TRACE(TRACE_LEVEL_ERROR, "line interrupt while MSI-X is enabled");
    }
    // From here on msg_mode reflects what was really granted. The ISR, the DPC and the MAC
    // functions choose their register set by it, so it has to be settled before the first of them
    // runs.
    pdev->msg_mode = message ? 1 : 0;
    if (!accepted || memories != ZEL_PCI_BAR_COUNT) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "%u %s interrupts and %u memory BARs refused", ctx->irq_count,
                   message ? "message" : "line", memories);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    ctx->bar0 = ctx->bars[0].virt;
    ctx->bar2 = ctx->bars[1].virt;
    ctx->bar4 = ctx->bars[2].virt;
    return STATUS_SUCCESS;
}

int probe_fail(zel_pci_dev_context* ctx) {
    release_context(ctx);
    return -1;
}

} // namespace

zel_pci_dev_context* zel_pci_get_context(pci_dev* pdev) {
    return pdev ? static_cast<zel_pci_dev_context*>(pdev->dev.driver_data) : nullptr;
}

int zel_pci_driver_register() {
    return pci_register_driver(&zel_pci_driver, IPC_POOL_TAG);
}

void zel_pci_driver_unregister() {
    pci_unregister_driver(&zel_pci_driver, IPC_POOL_TAG);
    // Cleared after the driver is unregistered; an interrupt routine that reads the pointer later
    // finds null and does nothing.
    g_probed_pdev = nullptr;
}

int zel_pci_module_init() {
    g_registered = false;
    int result = ccci_init();
    if (result != 0) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "ccci_init failed %d", result);
        // ccci_uninit is called even though ccci_init failed, so it has to cope with a setup that
        // was only partly done.
        ccci_uninit();
        return result;
    }
    result = zel_pci_driver_register();
    if (result != 0) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "driver registration failed %d", result);
        zel_pci_driver_unregister();
        ccci_uninit();
        return result;
    }
    g_registered = true;
    return 0;
}

void zel_pci_module_exit() {
    if (!g_registered)
        return;
    // The reverse of the init order: the function is unregistered before the ccci layer is taken
    // down.
    zel_pci_driver_unregister();
    ccci_uninit();
    g_registered = false;
}

int zel_pci_probe(pci_dev* pdev, const pci_device_id* id) {
    PCIE_TRACE(TRACE_LEVEL_INFORMATION, "probe %04x MSI-X cap 0x%x message mode %u", pdev->device,
               pdev->msix_cap, pdev->msg_mode);
    zel_pci_dev_context* ctx =
        static_cast<zel_pci_dev_context*>(kzalloc(sizeof(zel_pci_dev_context), 0, ZEL_PCIE_POOL_TAG));
    if (!ctx) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "no memory for the device context");
        return -1;
    }
    // The context is linked to the function before anything else is set up, because
    // zel_pci_mac_atr_init and the interrupt routines look it up through driver_data. Every
    // failure after this point must therefore go through probe_fail, which unlinks it again.
    ctx->pdev = pdev;
    pdev->dev.driver_data = ctx;
    pdev->pcie_ctx = ctx;
    pdev->current_power_state = IPC_POWER_D0;
    g_probed_pdev = pdev;
    // The id may be null, in which case the function is treated as lacking the sleep protocol.
    ctx->cap_flags = (id && (id->device == kDeviceSleepCapable1 || id->device == kDeviceSleepCapable2))
                         ? ZEL_CAP_SLEEP_PROTOCOL
                         : 0;

    NTSTATUS status = zel_pci_map_resources(ctx);
    if (!NT_SUCCESS(status)) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "resources refused 0x%08x", (unsigned)status);
        return probe_fail(ctx);
    }
    if (zel_pci_pm_init(ctx) != 0) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "power management init failed");
        zel_pci_pm_deinit(ctx);
        return probe_fail(ctx);
    }
    // The gate is shut and, in message mode, the vectors up to ZEL_VECTOR_RGU are masked before
    // any handler table is set up. Despite the name of zel_pci_mac_irq_set_enable, its last
    // argument 1 masks.
    zel_pci_mac_irq_gate(ctx->bar0, 0);
    if (pdev->msg_mode) {
        if (zel_pci_msix_setup(ctx, ZEL_PCI_MAX_INTERRUPTS) != 0)
            return probe_fail(ctx);
        for (int v = 0; v <= ZEL_VECTOR_RGU; v++)
            zel_pci_mac_irq_set_enable(ctx, v, 1);
    }
    zel_pci_mac_atr_init(pdev);
    // The two fields name the same place, 0x1000 into BAR2, as seen by the device and by the host.
    // They correspond because zel_pci_mac_atr_init has just mapped the start of BAR2 to
    // ZEL_BAR2_DEV_BASE.
    ctx->dev_addr_1000 = ZEL_BAR2_DEV_BASE + 0x1000;
    ctx->host_addr_1000 = ctx->bar2 + 0x1000;
    PCIE_TRACE(TRACE_LEVEL_INFORMATION, "device address 0x%llx at BAR2 + 0x1000",
               (unsigned long long)ctx->dev_addr_1000);

    // The registries are emptied before mhccif_init and ccci_md_probe run, as clearing them
    // afterwards would drop whatever those had registered.
    RtlZeroMemory(ctx->vectors, sizeof(ctx->vectors));
    RtlZeroMemory(ctx->int_cbs, sizeof(ctx->int_cbs));
    if (mhccif_init(ctx) != 0)
        PCIE_TRACE(TRACE_LEVEL_ERROR, "MHCCIF init failed");

    // The work item must exist before interrupts are let through, since the DPC may enqueue it
    // through zel_pcie_queue_pm_work.
    status = workitem_init(&ctx->pm_work, zel_pcie_pm_work, ctx, 0);
    if (!NT_SUCCESS(status)) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "PM work item creation failed 0x%08x", (unsigned)status);
        ctx->pm_work = nullptr;
        zel_pci_pm_deinit(ctx);
        return probe_fail(ctx);
    }
    if (ccci_md_probe(ctx) != 0) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "modem probe failed");
        zel_pci_pm_deinit(ctx);
        return probe_fail(ctx);
    }
    // A single interrupt, line or message, is served by zel_pcie_isr through the line registers,
    // so their sources are enabled together. With several messages only the MHCCIF vector is
    // unmasked here; the others stay masked until zel_pci_set_vector_mask is called for them.
    if (ctx->irq_count < 2)
        zel_pci_mac_irq_enable_all(ctx->bar0, 0);
    else
        zel_pci_set_vector_mask(ctx, ZEL_VECTOR_MHCCIF, 0);
    zel_pci_mac_irq_gate(ctx->bar0, 1);
    // The barrier puts all the setup above before the flag, so code that sees ready as 1 also sees
    // a complete context.
    KeMemoryBarrier();
    InterlockedExchange(&ctx->ready, 1);
    return 0;
}

// May be called at passive level or above it. The steps that wait (the sleep, ccci_md_remove and
// the flush of the work item) run here only at passive level; otherwise the last two and the
// release are left to remove_deferred. A second call finds no context and returns.
void zel_pci_remove(pci_dev* pdev) {
    zel_pci_dev_context* ctx = zel_pci_get_context(pdev);
    if (!ctx)
        return;
    KIRQL irql = KeGetCurrentIrql();
    KeSetEvent(&ctx->remove_event, 0, FALSE);
    if (irql == PASSIVE_LEVEL)
        msleep(20);
    ccci_md_rgu_irq_mask(ctx);
    if (irql == PASSIVE_LEVEL)
        ccci_md_remove(ctx);
    zel_pci_pm_deinit(ctx);
    mhccif_uninit(ctx);
    free_msix(ctx);
    InterlockedExchange(&ctx->ready, 0);
    if (irql == PASSIVE_LEVEL) {
        if (ctx->pm_work)
            WdfWorkItemFlush(ctx->pm_work);
        release_context(ctx);
        return;
    }
    // The PM work item or a timer may still run on the context: it is freed at passive level once they end.
    DbgPrint("workitem is not allowed in IRQL[%d]\n", irql);
    // Unlinked before the callback is queued, so that the interrupt routines and another remove
    // cannot reach the context while it waits to be freed. Only remove_deferred holds it from here
    // on.
    pdev->dev.driver_data = nullptr;
    pdev->pcie_ctx = nullptr;
    NTSTATUS status = QueueCallback(pdev->dev.ipc->Device, remove_deferred, ctx, sizeof(ctx), TRUE, 0);
    if (!NT_SUCCESS(status))
        PCIE_TRACE(TRACE_LEVEL_ERROR, "deferred release not queued 0x%08x: context kept", (unsigned)status);
}

namespace {

// Takes an entry out of dispatch: on return no dispatch is inside it (they run in the interrupt DPC or the
// PM work item on another processor), so its fields may be cleared.
template <typename Entry> void retire(Entry& e) {
    // The flag falls before the count is read, while dispatch raises the count before it reads the
    // flag. Whichever comes first, either dispatch sees the entry dead or this loop sees its
    // count. An entry's own handler must not retire that entry, because it would wait for itself
    // for ever.
    InterlockedExchange(&e.live, 0);
    const bool passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
    // Sleeping is allowed only at passive level; above it the wait spins in steps of 10
    // microseconds, so a slow handler keeps this processor busy for as long as it runs.
    while (ReadAcquire(&e.busy) != 0) {
        if (passive)
            msleep(1);
        else
            udelay(10);
    }
}

// Calls an entry's handler if it is live; the count it holds meanwhile is what `retire` waits out.
template <typename Entry, typename Call> bool dispatch(Entry& e, Call call) {
    // Raised before the flag is tested. If the order were swapped, retire could find a count of
    // zero just after the test passed, and the fields would be cleared under the call.
    InterlockedIncrement(&e.busy);
    const bool live = ReadAcquire(&e.live) != 0;
    if (live)
        call(e);
    InterlockedDecrement(&e.busy);
    return live;
}

} // namespace

// Registering over a live entry is allowed and replaces its handler. The release store of live
// comes last, so a dispatch that sees the entry live also sees its new handler and data.
int zel_pci_register_vector_isr(zel_pci_dev_context* ctx, int vector, zel_vector_isr handler, void* data) {
    if (!ctx || vector < 0 || vector >= ZEL_PCI_VECTOR_COUNT || !handler) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "vector %d handler %p refused", vector, (void*)handler);
        return -1;
    }
    zel_pci_vector_entry& e = ctx->vectors[vector];
    retire(e); // a dispatch of the entry's old handler ends before its fields change
    e.handler = handler;
    e.data = data;
    WriteRelease(&e.live, 1);
    return 0;
}

int zel_pci_unregister_vector_isr(zel_pci_dev_context* ctx, int vector) {
    if (!ctx || vector < 0 || vector >= ZEL_PCI_VECTOR_COUNT) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "vector %d unregister refused", vector);
        return -1;
    }
    zel_pci_vector_entry& e = ctx->vectors[vector];
    // Once this returns, the handler is not running and will not be called again, so the caller
    // may free what data points to. An entry that was never registered is accepted as well.
    retire(e);
    e.handler = nullptr;
    e.data = nullptr;
    return 0;
}

int zel_pci_unregister_int_callback(zel_pci_dev_context* ctx, int entry) {
    if (!ctx || entry < 0 || entry >= ZEL_PCI_INT_CB_COUNT) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "interrupt-bit entry %d unregister refused", entry);
        return -1;
    }
    zel_pci_int_cb_entry& e = ctx->int_cbs[entry];
    retire(e);
    e.callback = nullptr;
    e.data = nullptr;
    // A zero mask gives the bits back: zel_pci_register_int_callback refuses bits that stand in
    // any entry's mask, even a dead one's.
    e.mask = 0;
    return 0;
}

// The vector is not range-checked here; callers must pass a valid index. False means that no
// handler was live, which the callers trace.
bool zel_pci_call_vector(zel_pci_dev_context* ctx, int vector) {
    return dispatch(ctx->vectors[vector], [](zel_pci_vector_entry& e) { e.handler(e.data); });
}

bool zel_pci_call_int_callback(zel_pci_dev_context* ctx, int entry) {
    return dispatch(ctx->int_cbs[entry], [](zel_pci_int_cb_entry& e) { e.callback(e.data); });
}

int zel_pci_register_int_callback(zel_pci_dev_context* ctx, int entry, ULONG bits, zel_int_callback callback,
                                  void* data) {
    if (!ctx || entry < 0 || entry >= ZEL_PCI_INT_CB_COUNT || entry == 4 || bits == 0 || !callback) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "interrupt-bit entry %d bits 0x%x callback %p refused", entry, bits,
                   (void*)callback);
        return -1;
    }
    // No status bit may belong to two entries. The loop includes the entry itself, so registering
    // the same bits again needs an unregister first: if entry 0 holds 0x6, a request for 0x4 is
    // refused whichever entry it names.
    for (int i = 0; i < ZEL_PCI_INT_CB_COUNT; i++) {
        if (ctx->int_cbs[i].mask & bits) {
            PCIE_TRACE(TRACE_LEVEL_ERROR, "entry %d bits 0x%x overlap entry %d bits 0x%x", entry, bits, i,
                       ctx->int_cbs[i].mask);
            return -1;
        }
    }
    zel_pci_int_cb_entry& e = ctx->int_cbs[entry];
    retire(e);
    e.callback = callback;
    e.mask = bits;
    e.data = data;
    WriteRelease(&e.live, 1);
    return 0;
}

int zel_pci_register_state_callback(zel_pci_dev_context* ctx, zel_state_callback callback, void* data) {
    if (!ctx || !callback) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "state callback refused");
        return -1;
    }
    // A later call replaces the pair, and since a null callback is refused, this function cannot
    // be used to remove one.
    ctx->state_cb = callback;
    ctx->state_cb_data = data;
    return 0;
}

int zel_pci_set_vector_mask(zel_pci_dev_context* ctx, int vector, int mask) {
    if (!ctx || vector < 0 || vector >= ZEL_PCI_VECTOR_COUNT) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "vector %d mask %d refused", vector, mask);
        return -1;
    }
    // Any non-zero mask masks the vector and zero unmasks it. The DPC masks a vector before it
    // calls the handler, so whoever served the vector must call this with 0 to receive its next
    // interrupt.
    zel_pci_mac_irq_set_enable(ctx, vector, mask ? 1 : 0);
    KeMemoryBarrier();
    return 0;
}

int zel_pci_set_vector_bit(zel_pci_dev_context* ctx, int vector) {
    if (!ctx || vector < 0 || vector >= ZEL_PCI_VECTOR_COUNT) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "vector %d acknowledge refused", vector);
        return -1;
    }
    // The status registers clear the bits that are written as 1, so this one write acknowledges
    // the vector and leaves the status of other sources alone.
    zel_write32(ctx->bar0, zel_pci_msg_mode(ctx) ? REG_MSIX_STATUS : REG_INT_STATUS, ZEL_VECTOR_BIT(vector));
    KeMemoryBarrier();
    return 0;
}

int zel_pci_msix_setup(zel_pci_dev_context* ctx, ULONG count) {
    // A count of zero only resets the count register, and only if it is not zero already; the
    // descriptors are left as they are.
    if (count == 0) {
        if (zel_read32(ctx->bar0, REG_MSI_COUNT) != 0)
            zel_pci_mac_set_msi_count(ctx->bar0, 0);
        return 0;
    }
    // Accepts the powers of two from 2 to the limit: 16 & 15 is 0 and passes, while 24 & 23 is 16
    // and is refused. Refusal returns 1 here, not -1, so callers should test for non-zero.
    if (count == 1 || count > ZEL_PCI_MAX_INTERRUPTS || (count & (count - 1)) != 0 || ctx->irq_count == 0) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "MSI-X setup of %u messages refused (%u interrupts)", count,
                   ctx->irq_count);
        return 1;
    }
    // A repeated setup drops the old table first instead of leaking it; no DPC may still hold one
    // of its descriptors at that time.
    free_msix(ctx);
    ctx->msix_desc =
        static_cast<zel_pci_msix_desc*>(kzalloc(sizeof(zel_pci_msix_desc) * count, 0, ZEL_PCIE_POOL_TAG));
    if (!ctx->msix_desc) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "no memory for %u MSI-X descriptors", count);
        return 1;
    }
    // Each descriptor carries its own message number, which zel_pcie_msix_isr uses to work out the
    // status bits it serves.
    for (ULONG i = 0; i < count; i++)
        ctx->msix_desc[i] = {ctx, i};
    ctx->msix_desc_count = count;
    if (count != ZEL_PCI_MAX_INTERRUPTS)
        zel_pci_mac_set_msi_count(ctx->bar0, count);
    return 0;
}

BOOLEAN zel_pci_interrupt_isr(WDFINTERRUPT interrupt, ULONG message_id) {
    // The same local pointer supplies both the context and msg_mode, so the two cannot come from
    // different reads of the global.
    pci_dev* pdev = g_probed_pdev;
    zel_pci_dev_context* ctx = pdev ? zel_pci_get_context(pdev) : nullptr;
    if (!ctx)
        return FALSE;
    if (!pdev->msg_mode) {
        // A line is level-triggered and may be shared: it is claimed only for a source of this MAC, and the
        // gate holds the line off until the DPC has served the sources (the DPC reopens it).
        if (!zel_pci_mac_line_pending(ctx->bar0))
            return FALSE;
        zel_pci_mac_irq_gate(ctx->bar0, 0);
    }
    // The result is false when this DPC is already queued. That is no error: the DPC has yet to
    // run and reads the pending status itself.
    BOOLEAN queued = WdfInterruptQueueDpcForIsr(interrupt);
    PCIE_TRACE(TRACE_LEVEL_VERBOSE, "ISR message %u processor %u DPC queued %u", message_id,
               KeGetCurrentProcessorNumber(), queued);
    return TRUE;
}

void zel_pci_interrupt_dpc(WDFINTERRUPT interrupt, WDFOBJECT associated) {
    UNREFERENCED_PARAMETER(associated);
    zel_pci_dev_context* ctx = probed_context();
    if (!ctx) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "interrupt DPC without a device context");
        return;
    }
    // A single message cannot tell the sources apart, so it takes the same path as a line and the
    // status register is decoded.
    if (!ctx->pdev->msg_mode || ctx->irq_count == 1) {
        zel_pcie_isr(ctx);
        return;
    }
    WDF_INTERRUPT_INFO info;
    WDF_INTERRUPT_INFO_INIT(&info);
    WdfInterruptGetInfo(interrupt, &info);
    // This also catches a message that arrives after free_msix, when the count is zero.
    if (info.MessageNumber >= ctx->msix_desc_count) {
        PCIE_TRACE(TRACE_LEVEL_ERROR, "message %u has no descriptor", info.MessageNumber);
        return;
    }
    zel_pcie_msix_isr(&ctx->msix_desc[info.MessageNumber]);
}

void zel_pci_dump_regs(zel_pci_dev_context* ctx) {
    // Stays 0 if the bus interface is absent, so 0x0000 in the trace means it was not read, while
    // 0xFFFF is what PCI returns when no device answers.
    USHORT vendor = 0;
    pci_dev* pdev = ctx->pdev;
    if (pdev && pdev->bus_if.Context)
        pdev->bus_if.GetBusData(pdev->bus_if.Context, PCI_WHICHSPACE_CONFIG, &vendor, 0, sizeof(vendor));
    PCIE_TRACE(TRACE_LEVEL_ERROR, "vendor 0x%04x", vendor);
    static constexpr ULONG kMacRegs[] = {REG_PM_STATUS,  REG_DBG_184, REG_INT_ENABLE,
                                         REG_INT_STATUS, REG_DBG_1D4, REG_DBG_180};
    for (ULONG reg : kMacRegs)
        PCIE_TRACE(TRACE_LEVEL_ERROR, "MAC 0x%03x = 0x%08x", reg, zel_read32(ctx->bar0, reg));
    // Without a host mapping of the MHCCIF there is nothing further to read, so the dump ends with
    // the MAC registers.
    if (!ctx->mhccif_host)
        return;
    static constexpr ULONG kDevRegs[] = {0x8, 0x10, 0x20, 0x24, 0x28};
    for (ULONG reg : kDevRegs)
        PCIE_TRACE(TRACE_LEVEL_ERROR, "MHCCIF dev + 0x%02x = 0x%08x", reg, zel_read32(ctx->mhccif_dev, reg));
    static constexpr ULONG kHostRegs[] = {0x8, 0x10, 0x20};
    for (ULONG reg : kHostRegs)
        PCIE_TRACE(TRACE_LEVEL_ERROR, "MHCCIF host + 0x%02x = 0x%08x", reg,
                   zel_read32(ctx->mhccif_host, reg));
}

// The argument is a slot from 0 to 2, not a BAR number: slot 1 is traced as BAR2. Slots that are
// out of range or unmapped are ignored.
void zel_pci_dump_bar(zel_pci_dev_context* ctx, int bar) {
    if (bar < 0 || bar >= ZEL_PCI_BAR_COUNT || !ctx->bars[bar].virt)
        return;
    constexpr ULONG kDumpBytes = 256;
    volatile UCHAR* base = ctx->bars[bar].virt;
    ULONG length = ctx->bars[bar].length < kDumpBytes ? (ULONG)ctx->bars[bar].length : kDumpBytes;
    // Only whole rows of 16 bytes are read, so the dump stays inside a short BAR: 40 bytes give
    // two rows and the full 256 give sixteen.
    for (ULONG off = 0; off + 16 <= length; off += 16)
        PCIE_TRACE(TRACE_LEVEL_ERROR, "BAR%d + 0x%03x: %08x %08x %08x %08x", bar * 2, off,
                   zel_read32(base, off), zel_read32(base, off + 4), zel_read32(base, off + 8),
                   zel_read32(base, off + 12));
}
