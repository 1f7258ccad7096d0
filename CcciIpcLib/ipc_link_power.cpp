// Link power and device hooks: ASPM, clock PM, L1 PM substates and LTR of the modem's link, the data path's
// downlink interrupts around runtime idle, the DRM doorbell before a function-level reset and the AER record
// traced before the device enters D3Final.
#include "ipc_context.h"
#include "ipc_trace.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "SharedCode/ext_drv/ccci/eccci/ccmni.h"
#include "SharedCode/ext_drv/ccci/eccci/hif/ccci_hif_dpmaif.h"

namespace {

constexpr USHORT kAspmMask = 0x0003;
constexpr USHORT kAspmL1 = 0x0002;
constexpr USHORT kRetrainLink = 0x0020;
constexpr USHORT kCommonClock = 0x0040;
constexpr USHORT kClockPm = 0x0100;
constexpr USHORT kLinkTraining = 0x0800; // link status
constexpr USHORT kLtrEnable = 0x0400;
constexpr ULONG kL1ssEnables = 0xF;
constexpr ULONG kLtrThresholdValue = 0x03FF0000;
constexpr ULONG kLtrThresholdScale = 0xE0000000;
constexpr ULONG kLtrThreshold = (0x5Eu << 16) | (2u << 29); // 94 x 1024 ns
constexpr ULONG kTPowerOnMask = 0xFB;                       // scale bits 0-1, value bits 3-7
constexpr ULONG kTPowerOn = 22u << 3;                       // 22 x 2 us
constexpr ULONG kRetrainWaitMs = 100;
constexpr ULONG kAerBytes = 76;

enum class Space { Device, RootPort };

const char* space_name(Space space) {
    return space == Space::Device ? "device" : "root port";
}

bool root_port_present(const pci_dev* pdev) {
    return pdev->root_port_if.Context && pdev->root_port_if.ReadConfigSpace &&
           pdev->root_port_if.WriteConfigSpace;
}

// One configuration access; a missing register, a missing interface or a short byte count is traced and
// the access reports false, so that the caller skips its step.
bool cfg_transfer(pci_dev* pdev, Space space, bool write, ULONG offset, void* buffer, ULONG length,
                  const char* what) {
    ULONG got = 0;
    if (space == Space::Device) {
        if (!pdev->bus_if.Context || !pdev->bus_if.GetBusData || !pdev->bus_if.SetBusData) {
            IPC_TRACE(TRACE_LEVEL_ERROR, "no bus interface for the %s", what);
            return false;
        }
        got = write ? pdev->bus_if.SetBusData(pdev->bus_if.Context, PCI_WHICHSPACE_CONFIG, buffer, offset,
                                              length)
                    : pdev->bus_if.GetBusData(pdev->bus_if.Context, PCI_WHICHSPACE_CONFIG, buffer, offset,
                                              length);
    } else {
        if (!root_port_present(pdev)) {
            IPC_TRACE(TRACE_LEVEL_ERROR, "no root port interface for the %s", what);
            return false;
        }
        got = write ? pdev->root_port_if.WriteConfigSpace(pdev->root_port_if.Context, buffer, offset, length)
                    : pdev->root_port_if.ReadConfigSpace(pdev->root_port_if.Context, buffer, offset, length);
    }
    if (got != length) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "%s %s %s at 0x%x: %u of %u bytes", space_name(space),
                  write ? "write" : "read", what, offset, got, length);
        return false;
    }
    return true;
}

// An access to a register that discovery found (offset 0: the capability is missing).
bool cfg_access(pci_dev* pdev, Space space, bool write, ULONG offset, void* buffer, ULONG length,
                const char* what) {
    if (offset == 0) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "%s has no %s register", space_name(space), what);
        return false;
    }
    return cfg_transfer(pdev, space, write, offset, buffer, length, what);
}

template <typename T> bool cfg_read(pci_dev* pdev, Space space, ULONG offset, T* value, const char* what) {
    *value = 0;
    return cfg_access(pdev, space, false, offset, value, sizeof(T), what);
}

template <typename T>
bool cfg_write(pci_dev* pdev, Space space, ULONG offset, T old, T value, const char* what) {
    if (!cfg_access(pdev, space, true, offset, &value, sizeof(T), what))
        return false;
    IPC_TRACE(TRACE_LEVEL_INFORMATION, "%s %s 0x%x -> 0x%x", space_name(space), what, (unsigned)old,
              (unsigned)value);
    return true;
}

// Holds the function's link power lock for a check's read-modify-write sequences.
class link_power_guard {
public:
    explicit link_power_guard(pci_dev* pdev) : lock_(&pdev->link_power_lock) {
        KeWaitForSingleObject(lock_, Executive, KernelMode, FALSE, nullptr);
    }
    ~link_power_guard() { KeSetEvent(lock_, 0, FALSE); }
    link_power_guard(const link_power_guard&) = delete;
    link_power_guard& operator=(const link_power_guard&) = delete;

private:
    KEVENT* lock_;
};

pci_dev* link_function(WDFDEVICE device) {
    IPC_CONTEXT* ctx = device ? IpcGetContext(device) : nullptr;
    pci_dev* pdev = ctx ? ctx->PciDev : nullptr;
    if (!pdev)
        IPC_TRACE(TRACE_LEVEL_ERROR, "no PCI device bound");
    return pdev;
}

// A device that is gone (its link lost, powered off) reads all ones: nothing of the link is derived from it.
bool device_answers(pci_dev* pdev) {
    USHORT vendor = 0;
    if (!cfg_transfer(pdev, Space::Device, false, 0, &vendor, sizeof(vendor), "vendor ID") ||
        vendor == 0xFFFF) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "the device does not answer (vendor 0x%04x)", vendor);
        return false;
    }
    return true;
}

// Link control of one end as read and as it is to become.
struct link_end {
    Space space;
    ULONG offset;
    bool known;
    USHORT value;
};

bool set_link_control(pci_dev* pdev, link_end& end, USHORT value, const char* what) {
    if (!end.known || value == end.value)
        return end.known;
    if (!cfg_write<USHORT>(pdev, end.space, end.offset, end.value, value, what))
        return false;
    end.value = value;
    return true;
}

// After a change of the common clock on both ends the root port retrains the link; true once it trained.
bool retrain_link(pci_dev* pdev, link_end& root) {
    USHORT control = (USHORT)(root.value | kRetrainLink);
    if (!cfg_access(pdev, Space::RootPort, true, root.offset, &control, sizeof(control), "link retrain"))
        return false;
    const ULONGLONG deadline = ms_deadline(kRetrainWaitMs);
    for (;;) {
        USHORT status = 0;
        if (!cfg_read(pdev, Space::RootPort, root.offset + 2, &status, "link status"))
            return false;
        if (!(status & kLinkTraining)) {
            IPC_TRACE(TRACE_LEVEL_INFORMATION, "link retrained, status 0x%04x", status);
            return true;
        }
        if (ms_deadline_passed(deadline)) {
            IPC_TRACE(TRACE_LEVEL_ERROR, "link still training after %u ms", kRetrainWaitMs);
            return false;
        }
        udelay(10);
    }
}

// The device's L1 PM substates registers as they are to become; a register not to be written keeps write
// false.
struct l1ss_plan {
    bool write1;
    ULONG old1;
    ULONG new1;
    bool write2;
    ULONG old2;
    ULONG new2;
};

l1ss_plan plan_l1ss(pci_dev* pdev, USHORT aspm) {
    l1ss_plan plan = {};
    if (!pdev->rp_l1ss_caps) {
        IPC_TRACE(TRACE_LEVEL_INFORMATION, "root port has no L1 PM substates");
        return plan;
    }
    if (!(aspm & kAspmL1)) {
        IPC_TRACE(TRACE_LEVEL_INFORMATION, "no ASPM L1 on the link: L1 PM substates left as they are");
        return plan;
    }
    ULONG caps = 0;
    ULONG ctrl1 = 0;
    // Only the substates both ends support.
    if (pdev->cfg.l1ss_ctrl1 &&
        cfg_read(pdev, Space::Device, pdev->cfg.l1ss_ctrl1 - 4, &caps, "L1SS capabilities") &&
        cfg_read(pdev, Space::Device, pdev->cfg.l1ss_ctrl1, &ctrl1, "L1SS control 1")) {
        ULONG enables = pdev->rp_l1ss_caps & caps & kL1ssEnables;
        if ((ctrl1 & kL1ssEnables) != enables) {
            ULONG value = (ctrl1 & ~kL1ssEnables) | enables;
            if (!(value & kLtrThresholdValue))
                value = (value & ~(kLtrThresholdValue | kLtrThresholdScale)) | kLtrThreshold;
            plan.write1 = true;
            plan.old1 = ctrl1;
            plan.new1 = value;
        }
    }
    ULONG ctrl2 = 0;
    if (cfg_read(pdev, Space::Device, pdev->cfg.l1ss_ctrl2, &ctrl2, "L1SS control 2") &&
        (!((ctrl2 >> 3) & 0x1F) || ctrl2 == 0x28)) {
        plan.write2 = true;
        plan.old2 = ctrl2;
        plan.new2 = (ctrl2 & ~kTPowerOnMask) | kTPowerOn;
    }
    return plan;
}

} // namespace

void IpcAspmCheckEnable(WDFDEVICE device) {
    pci_dev* pdev = link_function(device);
    if (!pdev)
        return;
    link_power_guard guard(pdev);
    if (!device_answers(pdev))
        return;
    const bool root_present = root_port_present(pdev);
    if (!root_present)
        IPC_TRACE(TRACE_LEVEL_ERROR, "no root port interface: the root port is left as it is");

    ULONG caps = 0;
    if (!pdev->cfg.link_ctrl ||
        !cfg_read(pdev, Space::Device, pdev->cfg.link_ctrl - 4, &caps, "link capabilities"))
        return;

    link_end dev = {Space::Device, pdev->cfg.link_ctrl, false, 0};
    link_end root = {Space::RootPort, pdev->cfg.rp_link_ctrl, false, 0};
    dev.known = cfg_read(pdev, Space::Device, dev.offset, &dev.value, "link control");
    root.known = root_present && cfg_read(pdev, Space::RootPort, root.offset, &root.value, "link control");
    // A state is enabled only where both ends support it; without the root port's state, none.
    const USHORT aspm = root.known ? (USHORT)(((caps >> 10) & 3) & pdev->rp_aspm_support) : 0;
    IPC_TRACE(TRACE_LEVEL_INFORMATION, "ASPM device 0x%x root port 0x%x: 0x%x; link control 0x%04x / 0x%04x",
              (unsigned)((caps >> 10) & 3), pdev->rp_aspm_support, aspm, dev.value, root.value);

    l1ss_plan plan = plan_l1ss(pdev, aspm);

    // States that go away, and ASPM L1 while the substates change, are disabled in the device first.
    const USHORT l1_off = (plan.write1 || plan.write2) ? kAspmL1 : 0;
    auto quiesced = [&](USHORT v) { return (USHORT)(v & ~((v & kAspmMask & ~aspm) | l1_off)); };
    const bool quiet = set_link_control(pdev, dev, quiesced(dev.value), "link control") &&
                       set_link_control(pdev, root, quiesced(root.value), "link control");
    if (l1_off && !quiet) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "ASPM L1 not disabled: L1 PM substates left as they are");
    } else {
        // T_POWER_ON is in place before the substates are enabled.
        if (plan.write2)
            cfg_write<ULONG>(pdev, Space::Device, pdev->cfg.l1ss_ctrl2, plan.old2, plan.new2,
                             "L1SS control 2");
        if (plan.write1)
            cfg_write<ULONG>(pdev, Space::Device, pdev->cfg.l1ss_ctrl1, plan.old1, plan.new1,
                             "L1SS control 1");
    }

    // The common clock is set on both ends at once, and the link retrained before any state is enabled.
    bool settled = true;
    if (root.known && dev.known && !((dev.value & root.value) & kCommonClock)) {
        bool changed = set_link_control(pdev, root, (USHORT)(root.value | kCommonClock), "link control");
        changed = set_link_control(pdev, dev, (USHORT)(dev.value | kCommonClock), "link control") || changed;
        settled = changed && retrain_link(pdev, root);
        if (!settled)
            IPC_TRACE(TRACE_LEVEL_ERROR, "common clock not settled: ASPM left disabled");
    }

    // ASPM is enabled in the upstream component first.
    if (settled) {
        set_link_control(pdev, root, (USHORT)((root.value & ~kAspmMask) | aspm), "link control");
        if (dev.known && ((dev.value & kAspmMask) != aspm || !(dev.value & kClockPm)))
            set_link_control(pdev, dev, (USHORT)((dev.value & ~kAspmMask) | aspm | kClockPm), "link control");
    }

    if (root_present && pdev->rp_l1ss_caps) {
        ULONG rp_ctrl1 = 0;
        if (cfg_read(pdev, Space::RootPort, pdev->cfg.rp_l1ss_ctrl1, &rp_ctrl1, "L1SS control 1"))
            IPC_TRACE(TRACE_LEVEL_INFORMATION, "root port L1SS control 1 0x%08x", rp_ctrl1);
    }
}

void IpcLtrCheckEnable(WDFDEVICE device) {
    pci_dev* pdev = link_function(device);
    if (!pdev)
        return;
    link_power_guard guard(pdev);
    if (!device_answers(pdev))
        return;
    if (!pdev->rp_ltr_supported) {
        IPC_TRACE(TRACE_LEVEL_INFORMATION, "root port does not support LTR");
        return;
    }
    // The mechanism is enabled upstream first.
    USHORT ctl2 = 0;
    if (root_port_present(pdev) &&
        cfg_read(pdev, Space::RootPort, pdev->cfg.rp_dev_ctrl2, &ctl2, "device control 2") &&
        !(ctl2 & kLtrEnable))
        cfg_write<USHORT>(pdev, Space::RootPort, pdev->cfg.rp_dev_ctrl2, ctl2, (USHORT)(ctl2 | kLtrEnable),
                          "device control 2");
    if (cfg_read(pdev, Space::Device, pdev->cfg.dev_ctrl2, &ctl2, "device control 2") && !(ctl2 & kLtrEnable))
        cfg_write<USHORT>(pdev, Space::Device, pdev->cfg.dev_ctrl2, ctl2, (USHORT)(ctl2 | kLtrEnable),
                          "device control 2");
    ULONG latency = 0;
    if (cfg_read(pdev, Space::Device, pdev->cfg.ltr_latency, &latency, "LTR latency") &&
        (!(latency & 0x3FF) || !(latency & 0x03FF0000)))
        cfg_write<ULONG>(pdev, Space::Device, pdev->cfg.ltr_latency, latency,
                         (latency & 0xF003F003) | 0x10031003, "LTR latency");
}

void IpcDpmaifDLQMask(ULONG mask) {
    IPC_CONTEXT* ctx = IpcGetIpcContext();
    zel_pci_dev_context* pcie = ctx ? zel_pci_get_context(ctx->PciDev) : nullptr;
    ccmni_instance* ccmni = pcie && pcie->modem ? static_cast<ccmni_instance*>(pcie->ccmni) : nullptr;
    dpmaif_hif_context* dpmaif = ccmni ? ccmni->dpmaif : nullptr;
    if (!dpmaif) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "no data path to %s", mask == 1 ? "mask" : "unmask");
        return;
    }
    IPC_TRACE(TRACE_LEVEL_INFORMATION, "%s the downlink interrupts", mask == 1 ? "mask" : "unmask");
    if (mask == 1) {
        dpmaif_disable_irq(dpmaif);
        return;
    }
    dpmaif_enable_irq(dpmaif);
    dpmaif_unmask_dlq_intr(dpmaif);
    drv_dpmaif_start_queues(&dpmaif->hw);
}

void IpcDisableModemDRM(pci_dev* pdev) {
    zel_pci_dev_context* pcie = zel_pci_get_context(pdev);
    if (!pcie) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "no PCIe device context");
        return;
    }
    mhccif_raise_channel(pcie, MHCCIF_H2D_DRM_DISABLE);
    // The modem takes this long to leave DRM before the reset.
    msleep(200);
}

void PcieAerCapCheck(WDFDEVICE device) {
    IPC_CONTEXT* ctx = device ? IpcGetContext(device) : nullptr;
    pci_dev* pdev = ctx ? ctx->PciDev : nullptr;
    if (!pdev) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "no AER capability to read");
        return;
    }
    ULONG words[kAerBytes / 4] = {};
    if (!cfg_access(pdev, Space::Device, false, pdev->cfg.aer, words, kAerBytes, "AER capability"))
        return;
    for (ULONG i = 0; i < kAerBytes / 4; i++)
        IPC_TRACE(TRACE_LEVEL_INFORMATION, "AER[%u] 0x%08x", i, words[i]);
}
