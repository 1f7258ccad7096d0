// The Linux-style PCI driver binding: the pci_dev record of the modem's function, its discovery through
// configuration space, and the DMA enabler.
#include "ipc_context.h"
#include "ipc_trace.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"

namespace {

// Binds the modem's PCI function to the library and gathers what later code needs to know of it.
// pci_register_driver goes through IpcPcieAdd, which creates the pci_dev record, publishes it in
// the driver and the context, runs discovery and creates the DMA enabler; pci_unregister_driver
// takes all of that down. Discovery reads one temporary copy of configuration space, first the
// function's and then, in the same buffer, the root port's, and keeps register offsets and a few
// values in the record. The record starts zeroed, so an offset of 0 means that the capability was
// not found.
constexpr ULONG kPciDevNumber = 0x10001; // major 1, minor 1
// 405,504 bytes, which is 99 pages of 4 KB; the DMA enabler takes it as the longest single
// transfer.
constexpr ULONG kDmaMaxTransfer = 0x63000;
constexpr ULONG kStdCapTtl = 48; // (256 - 64) / 4 headers fit the standard space
constexpr ULONG kExtCapTtl = (PCI_CFG_SPACE_SIZE - 0x100) / 8; // each extended header takes at least 8 bytes
constexpr ULONG kAerTracedRegs = 18;

constexpr UCHAR kCapIdMsi = 0x05;
constexpr UCHAR kCapIdPcie = 0x10;
constexpr UCHAR kCapIdMsix = 0x11;
constexpr USHORT kExtCapIdAer = 0x01;
constexpr USHORT kExtCapIdLtr = 0x18;
constexpr USHORT kExtCapIdL1ss = 0x1E;

device_class* g_ipc_class;

// Reads of the copied configuration space; a field that does not lie inside the copy reads as 0.
ULONG cfg_read32(const UCHAR* cfg, ULONG off) {
    // Compared by subtraction, since off + 4 could wrap for a very large offset.
    if (off > PCI_CFG_SPACE_SIZE - 4)
        return 0;
    return (ULONG)cfg[off] | ((ULONG)cfg[off + 1] << 8) | ((ULONG)cfg[off + 2] << 16) |
           ((ULONG)cfg[off + 3] << 24);
}

USHORT cfg_read16(const UCHAR* cfg, ULONG off) {
    if (off > PCI_CFG_SPACE_SIZE - 2)
        return 0;
    // Configuration space is little-endian: the bytes 4A 2D read as 0x2D4A.
    return (USHORT)(cfg[off] | (cfg[off + 1] << 8));
}

// Bit 7 of the header type marks a multi-function device and is masked off. A CardBus bridge (type
// 2) has its capability pointer at 0x14, the other types at 0x34.
ULONG cap_pointer(const UCHAR* cfg) {
    UCHAR header_type = cfg[0x0E] & 0x7F;
    return (header_type == 2) ? cfg[0x14] : cfg[0x34];
}

// Takes a copy of the capability itself, not configuration space, so offsets count from its header
// and at least 12 bytes must be there. The size field holds the count less one: 0x1F means 32
// vectors. The low three bits of the table and PBA words name the BAR, so 0x2002 is BAR 2, offset
// 0x2000.
void PciePrintMsixCapability(const UCHAR* msix) {
    USHORT control = (USHORT)(msix[2] | (msix[3] << 8));
    ULONG table = cfg_read32(msix, 4);
    ULONG pba = cfg_read32(msix, 8);
    IPC_TRACE(TRACE_LEVEL_INFORMATION,
              "MSI-X enable %u mask %u table size %u table BIR %u offset 0x%x PBA BIR %u offset 0x%x",
              (control >> 15) & 1, (control >> 14) & 1, (control & 0x7FF) + 1, table & 7, table & ~7u,
              pba & 7, pba & ~7u);
}

// Needs pdev->dev.ipc, which leads to the WDF device. On failure the interface's context is
// cleared and the caller decides how much it matters: the bus interface is required, the MSI-X
// table and root port ones are not.
NTSTATUS query_interface(pci_dev* pdev, const GUID& guid, INTERFACE* iface, USHORT size, const char* name) {
    NTSTATUS status = WdfFdoQueryForInterface(pdev->dev.ipc->Device, &guid, iface, size, 1, nullptr);
    if (!NT_SUCCESS(status)) {
        iface->Context = nullptr;
        IPC_TRACE(TRACE_LEVEL_WARNING, "%s interface query failed 0x%08x", name, (unsigned)status);
    }
    return status;
}

// Keeps the offsets of the link control and device control 2 registers; the values are just
// traced. A capability at 0x70 gives 0x80 and 0x98.
void discover_pcie(pci_dev* pdev, const UCHAR* cfg, ULONG cap) {
    pdev->cfg.link_ctrl = cap + 0x10;
    pdev->cfg.dev_ctrl2 = cap + 0x28;
    ULONG devcap = cfg_read32(cfg, cap + 0x04);
    ULONG devcap2 = cfg_read32(cfg, cap + 0x24);
    ULONG devctl2 = cfg_read16(cfg, cap + 0x28);
    IPC_TRACE(
        TRACE_LEVEL_INFORMATION,
        "PCIe cap 0x%x devcap 0x%08x (FLR %u) devctl 0x%04x linkcap 0x%08x linkctl 0x%04x devcap2 0x%08x "
        "devctl2 0x%04x (LTR %u)",
        cap, devcap, (devcap >> 28) & 1, cfg_read16(cfg, cap + 0x08), cfg_read32(cfg, cap + 0x0C),
        cfg_read16(cfg, cap + 0x10), devcap2, devctl2, (devctl2 >> 10) & 1);
}

// Each of these capabilities is optional, and one that is absent leaves its offsets at 0.
void discover_extended(pci_dev* pdev, const UCHAR* cfg) {
    ULONG l1ss = PcieConfigLookupExtendedCapabilityID(cfg, kExtCapIdL1ss);
    if (l1ss) {
        pdev->cfg.l1ss_ctrl1 = l1ss + 8;
        pdev->cfg.l1ss_ctrl2 = l1ss + 12;
        IPC_TRACE(TRACE_LEVEL_INFORMATION, "L1SS cap 0x%x caps 0x%08x ctrl1 0x%08x ctrl2 0x%08x", l1ss,
                  cfg_read32(cfg, l1ss + 4), cfg_read32(cfg, l1ss + 8), cfg_read32(cfg, l1ss + 12));
    }
    ULONG ltr = PcieConfigLookupExtendedCapabilityID(cfg, kExtCapIdLtr);
    if (ltr) {
        pdev->cfg.ltr_latency = ltr + 4;
        IPC_TRACE(TRACE_LEVEL_INFORMATION, "LTR cap 0x%x latency 0x%08x", ltr, cfg_read32(cfg, ltr + 4));
    }
    ULONG aer = PcieConfigLookupExtendedCapabilityID(cfg, kExtCapIdAer);
    if (aer) {
        pdev->cfg.aer = aer;
        // The registers the device places past the end of configuration space are not traced.
        for (ULONG i = 0; i < kAerTracedRegs && aer + i * 4 <= PCI_CFG_SPACE_SIZE - 4; i++)
            IPC_TRACE(TRACE_LEVEL_INFORMATION, "AER[%u] 0x%08x", i, cfg_read32(cfg, aer + i * 4));
    }
}

// Overwrites the function's copy of configuration space, so it has to come after everything that
// reads that copy.
void discover_root_port(pci_dev* pdev, UCHAR* cfg) {
    RtlZeroMemory(cfg, PCI_CFG_SPACE_SIZE);
    ULONG got = pdev->root_port_if.ReadConfigSpace(pdev->root_port_if.Context, cfg, 0, PCI_CFG_SPACE_SIZE);
    // After a short read nothing is taken from the buffer, and the root port fields stay 0.
    if (got != PCI_CFG_SPACE_SIZE) {
        IPC_TRACE(TRACE_LEVEL_WARNING, "root port config read short: %u bytes", got);
        return;
    }
    ULONG cap = PcieConfigLookupCapabilityID(cfg, cap_pointer(cfg), kCapIdPcie);
    if (cap) {
        pdev->cfg.rp_link_ctrl = cap + 0x10;
        pdev->cfg.rp_dev_ctrl2 = cap + 0x28;
        // Bits 10 and 11 of the link capabilities tell which ASPM states the port supports: 1 is
        // L0s, 2 is L1, 3 is both.
        pdev->rp_aspm_support = (cfg_read32(cfg, cap + 0x0C) >> 10) & 3;
        // Bit 11 of device capabilities 2 is set when the port supports latency tolerance
        // reporting.
        pdev->rp_ltr_supported = (cfg_read32(cfg, cap + 0x24) >> 11) & 1;
    }
    ULONG l1ss = PcieConfigLookupExtendedCapabilityID(cfg, kExtCapIdL1ss);
    if (l1ss) {
        pdev->cfg.rp_l1ss_ctrl1 = l1ss + 8;
        // The low four bits are the L1.2 and L1.1 substates, for PCI-PM and for ASPM; 0xF means
        // all four.
        pdev->rp_l1ss_caps = cfg_read32(cfg, l1ss + 4) & 0xF;
    } else {
        pdev->rp_l1ss_caps = 0;
        IPC_TRACE(TRACE_LEVEL_INFORMATION, "root port has no L1 PM substates capability");
    }
    IPC_TRACE(TRACE_LEVEL_INFORMATION, "root port ASPM %u LTR %u L1SS 0x%x", pdev->rp_aspm_support,
              pdev->rp_ltr_supported, pdev->rp_l1ss_caps);
}

// Goes from the required to the optional: bus interface, full configuration read, identity, then
// capabilities. A failure ends it with the fields set so far left in the record.
NTSTATUS discover(pci_dev* pdev, UCHAR* cfg) {
    NTSTATUS status =
        query_interface(pdev, GUID_BUS_INTERFACE_STANDARD, reinterpret_cast<INTERFACE*>(&pdev->bus_if),
                        sizeof(pdev->bus_if), "bus");
    if (!NT_SUCCESS(status))
        return STATUS_UNSUCCESSFUL;

    ULONG got =
        pdev->bus_if.GetBusData(pdev->bus_if.Context, PCI_WHICHSPACE_CONFIG, cfg, 0, PCI_CFG_SPACE_SIZE);
    if (got != PCI_CFG_SPACE_SIZE) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "config read short: %u bytes", got);
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    USHORT vendor = cfg_read16(cfg, 0x00);
    USHORT device = cfg_read16(cfg, 0x02);
    const pci_device_id* match = nullptr;
    // The walk stops at an entry whose vendor or device is 0, so the table has to end with such a
    // row.
    for (const pci_device_id* id = pdev->id_table; id && id->vendor && id->device; id++) {
        if (id->vendor == vendor && id->device == device) {
            match = id;
            break;
        }
    }
    if (!match) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "function %04x:%04x is not served", vendor, device);
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    pdev->vendor = vendor;
    pdev->device = device;
    pdev->revision = cfg[0x08];
    pdev->subsystem_vendor = cfg_read16(cfg, 0x2C);
    pdev->subsystem_device = cfg_read16(cfg, 0x2E);
    // Reached once the function is known to be served; the event starts unsignalled.
    KeInitializeEvent(&pdev->d0_event, NotificationEvent, FALSE);
    IPC_TRACE(TRACE_LEVEL_INFORMATION, "function %04x:%04x rev %02x subsystem %04x:%04x", vendor, device,
              pdev->revision, pdev->subsystem_vendor, pdev->subsystem_device);

    ULONG start = cap_pointer(cfg);
    ULONG msix = PcieConfigLookupCapabilityID(cfg, start, kCapIdMsix);
    if (msix) {
        // The cast loses nothing, because the standard lookup returns offsets below 0x100.
        pdev->msix_cap = (UCHAR)msix;
        RtlCopyMemory(pdev->msix_copy, cfg + msix, sizeof(pdev->msix_copy));
        PciePrintMsixCapability(pdev->msix_copy);
        // Bit 15 of message control is MSI-X enable. The table and PBA words and the table
        // interface are fetched just when the platform has already turned MSI-X on.
        pdev->msg_mode = (cfg_read16(cfg, msix + 2) >> 15) & 1;
        if (pdev->msg_mode) {
            pdev->msix_table = cfg_read32(cfg, msix + 4);
            pdev->msix_pba = cfg_read32(cfg, msix + 8);
            if (!NT_SUCCESS(query_interface(pdev, GUID_MSIX_TABLE_CONFIG_INTERFACE,
                                            reinterpret_cast<INTERFACE*>(&pdev->msix_if),
                                            sizeof(pdev->msix_if), "MSI-X table")))
                IPC_TRACE(TRACE_LEVEL_ERROR, "no MSI-X table interface");
        }
    }
    ULONG msi = PcieConfigLookupCapabilityID(cfg, start, kCapIdMsi);
    if (msi) {
        pdev->msi_cap = (UCHAR)msi;
        pdev->msi_enabled = cfg_read16(cfg, msi + 2) & 1;
    }
    ULONG pcie = PcieConfigLookupCapabilityID(cfg, start, kCapIdPcie);
    // The link and device control registers are found through this capability, so without it the
    // function is refused.
    if (!pcie) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "no PCI Express capability");
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    discover_pcie(pdev, cfg, pcie);
    discover_extended(pdev, cfg);

    // Without the root port's interface (a platform that does not give it) the function is served all the
    // same: its link is left as the platform set it up.
    if (NT_SUCCESS(query_interface(pdev, GUID_PCI_EXPRESS_ROOT_PORT_INTERFACE,
                                   reinterpret_cast<INTERFACE*>(&pdev->root_port_if),
                                   sizeof(pdev->root_port_if), "root port")))
        discover_root_port(pdev, cfg);
    return STATUS_SUCCESS;
}

// Returns 0 or -1. A failure after the record is made does not free it: it stays in driver->pdev
// and ctx->PciDev until IpcDestroyDevice runs.
int IpcPcieAdd(pci_driver* driver, ULONG tag) {
    IPC_CONTEXT* ctx = IpcGetIpcContext();
    if (!ctx) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "no library context");
        return -1;
    }
    pci_dev* pdev = PcieCreateDevice(tag);
    if (!pdev)
        return -1;
    pdev->id_table = driver->id_table;
    // Must be set before discovery, which reaches the WDF device through it.
    pdev->dev.ipc = ctx;
    driver->pdev = pdev;
    ctx->PciDev = pdev;
    ctx->PmOps = driver->pm;
    ctx->Probe = driver->probe;
    ctx->Remove = driver->remove;

    NTSTATUS status = PcieGetDeviceInformation(pdev);
    if (!NT_SUCCESS(status)) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "discovery failed 0x%08x", (unsigned)status);
        return -1;
    }

    // The constant is the mask 0xF, so the device asks for 16-byte alignment.
    WdfDeviceSetAlignmentRequirement(ctx->Device, FILE_OCTA_ALIGNMENT);
    WDF_DMA_ENABLER_CONFIG config;
    WDF_DMA_ENABLER_CONFIG_INIT(&config, WdfDmaProfileScatterGather64, kDmaMaxTransfer);
    config.EvtDmaEnablerEnable = Mbb_EvtWdfDmaEnablerEnable;
    config.EvtDmaEnablerDisable = Mbb_EvtWdfDmaEnablerDisable;
    // Asks the framework for version 3 of the WDM DMA interface in place of its default.
    config.WdmDmaVersionOverride = 3;
    status = WdfDmaEnablerCreate(ctx->Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &pdev->dev.dma_enabler);
    if (!NT_SUCCESS(status)) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "DMA enabler creation failed 0x%08x", (unsigned)status);
        // Left null so that IpcDestroyDevice does not delete an object that was not created.
        pdev->dev.dma_enabler = nullptr;
    }
    return pdev->dev.dma_enabler ? 0 : -1;
}

// The modem's function: vendor and device are matched, any subsystem and class pass.
const pci_device_id g_pci_ids[] = {
    {0x2D4A, 0x5C62, 0xFFFFFFFF, 0xFFFFFFFF, 0x000D4000, 0xFFFFFFFF, 0},
    {0, 0, 0, 0, 0, 0, 0},
};

const zel_pci_pm_ops g_pm_ops = {zel_pci_pm_suspend, zel_pci_pm_resume, zel_pci_pm_resume_noirq};

} // namespace

// Initialised by position, so the values have to follow the order of pci_driver's members.
// IpcPcieAdd passes the id table to the record and the power operations, probe and remove to the
// context.
pci_driver zel_pci_driver = {
    "zel_bus_driver", nullptr, &g_pm_ops, nullptr, g_pci_ids, nullptr, zel_pci_probe, zel_pci_remove,
};

// Returns the offset of the capability, or 0 for none; 0 cannot be a real result, since the vendor
// id is there.
ULONG PcieConfigLookupCapabilityID(const UCHAR* cfg, ULONG start, UCHAR id) {
    ULONG off = start & 0xFF;
    // A list that loops, or runs longer than the standard space can hold, ends without a match.
    for (ULONG ttl = 0; off != 0; ttl++) {
        if (ttl >= kStdCapTtl) {
            IPC_TRACE(TRACE_LEVEL_ERROR, "capability list does not end (at 0x%x)", off);
            return 0;
        }
        // All ones is what a read returns when no device answers, so the list cannot be trusted
        // from here on.
        if (cfg_read16(cfg, off) == 0xFFFF) {
            IPC_TRACE(TRACE_LEVEL_ERROR, "capability header at 0x%x reads 0xFFFF", off);
            return 0;
        }
        if (cfg[off] == id)
            return off;
        // The byte after the id points to the next capability, and 0 ends the list.
        off = cfg[off + 1];
    }
    return 0;
}

// A header holds the id in bits 0 to 15, the version in bits 16 to 19 and the next offset in bits
// 20 to 31. For example 0x1E010018 is id 0x18, version 1, next at 0x1E0.
ULONG PcieConfigLookupExtendedCapabilityID(const UCHAR* cfg, USHORT id) {
    ULONG off = 0x100;
    for (ULONG ttl = 0; ttl < kExtCapTtl; ttl++) {
        ULONG header = cfg_read32(cfg, off);
        if (header == 0xFFFFFFFF) {
            IPC_TRACE(TRACE_LEVEL_ERROR, "extended capability header at 0x%x reads 0xFFFFFFFF", off);
            return 0;
        }
        if ((header & 0xFFFF) == id)
            return off;
        ULONG next = header >> 20;
        if (next == 0)
            return 0;
        // Extended capabilities live from 0x100 on, and a header must fit before the end of the space.
        if (next < 0x100 || next > PCI_CFG_SPACE_SIZE - 4) {
            IPC_TRACE(TRACE_LEVEL_ERROR, "extended capability at 0x%x points out of range to 0x%x", off,
                      next);
            return 0;
        }
        off = next;
    }
    IPC_TRACE(TRACE_LEVEL_ERROR, "extended capability list does not end (at 0x%x)", off);
    return 0;
}

NTSTATUS PcieGetDeviceInformation(pci_dev* pdev) {
    UCHAR* cfg = static_cast<UCHAR*>(kzalloc(PCI_CFG_SPACE_SIZE, 0, IPC_POOL_TAG));
    if (!cfg) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "no memory for the config copy");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // discover returns from many places; freeing the copy here covers each of them.
    NTSTATUS status = discover(pdev, cfg);
    kfree(cfg, IPC_POOL_TAG);
    return status;
}

// The class is made once and kept in g_ipc_class, even when a later step fails, so another attempt
// uses it again and IpcDestroyDevice finds it.
pci_dev* PcieCreateDevice(ULONG tag) {
    if (!g_ipc_class) {
        g_ipc_class = class_create(nullptr, "IPC", tag);
        if (!g_ipc_class) {
            IPC_TRACE(TRACE_LEVEL_ERROR, "class creation failed");
            return nullptr;
        }
    }
    device_node* node = device_create(g_ipc_class, nullptr, kPciDevNumber, nullptr, tag, "IPC");
    if (!node) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "device node creation failed");
        return nullptr;
    }
    pci_dev* pdev = static_cast<pci_dev*>(kzalloc(sizeof(pci_dev), 0, tag));
    if (!pdev) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "no memory for the PCI device");
        // Undoes the node, since without a record no caller would know of it.
        device_destroy(g_ipc_class, kPciDevNumber, tag);
        return nullptr;
    }
    pdev->dev.node = *node;
    // An auto-reset event that starts signalled works as a free lock: one wait gets through until
    // the event is set again.
    KeInitializeEvent(&pdev->link_power_lock, SynchronizationEvent, TRUE);
    return pdev;
}

// Does nothing when there is no class, so a second call returns at once. The tag has to be the one
// used at creation, because the class and the record are freed with it.
void IpcDestroyDevice(pci_driver* driver, ULONG tag) {
    if (!g_ipc_class)
        return;
    pci_dev* pdev = driver->pdev;
    device_destroy(g_ipc_class, pdev ? pdev->dev.node.devt : kPciDevNumber, tag);
    kfree(g_ipc_class, tag);
    g_ipc_class = nullptr;
    if (pdev) {
        // Cleared before the record is freed, so code that looks the device up through the context
        // from then on finds none.
        if (pdev->dev.ipc)
            pdev->dev.ipc->PciDev = nullptr;
        // Its common buffers go with it: a device started again (a rebalance) makes its own.
        if (pdev->dev.dma_enabler)
            WdfObjectDelete(pdev->dev.dma_enabler);
        kfree(pdev, tag);
    }
    driver->pdev = nullptr;
}

// Passes on the result of IpcPcieAdd; after a failure pci_unregister_driver is still what releases
// a record already made.
int pci_register_driver(pci_driver* driver, ULONG tag) {
    int result = IpcPcieAdd(driver, tag);
    if (result != 0)
        IPC_TRACE(TRACE_LEVEL_ERROR, "%s registration failed %d", driver->name, result);
    return result;
}

void pci_unregister_driver(pci_driver* driver, ULONG tag) {
    IpcDestroyDevice(driver, tag);
}
