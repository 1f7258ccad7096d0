// The library's context on the MBB device, the Linux-style PCI driver binding of the modem's function, and
// the calls by which the MBB client driver starts, powers and stops the library.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <pci_bus.h>

#include "ipc_upcalls.h"
#include "linux_shim.h"

#ifndef STATUS_DEVICE_DOES_NOT_EXIST
#define STATUS_DEVICE_DOES_NOT_EXIST ((NTSTATUS)0xC00000C0)
#endif
#ifndef STATUS_DEVICE_CONFIGURATION_ERROR
#define STATUS_DEVICE_CONFIGURATION_ERROR ((NTSTATUS)0xC0000182)
#endif
#ifndef FILE_OCTA_ALIGNMENT
#define FILE_OCTA_ALIGNMENT 0x0000000f
#endif

constexpr ULONG IPC_POOL_TAG = 0x43504949; // "IIPC"

// The library's view of the modem (IPC_CONTEXT::ModemState).
enum IPC_MODEM_STATE : LONG {
    IPC_MODEM_STATE_INITIAL = 0,
    IPC_MODEM_STATE_NOT_READY = 1,
    IPC_MODEM_STATE_ROM_READY = 2,
    IPC_MODEM_STATE_READY = 3,
    IPC_MODEM_STATE_CRASH = 4,
    IPC_MODEM_STATE_CD_READY = 5,
    IPC_MODEM_STATE_RESET = 7,
    IPC_MODEM_STATE_WARM_RESET = 8,
};

// Event codes handed to the modem-state callback.
enum IPC_EVT_MODEM_STATE : LONG {
    IPC_EVT_MODEM_NOT_READY = 0,
    IPC_EVT_MODEM_LINK_DOWN = 1,
    IPC_EVT_MODEM_ROM_READY = 2,
    IPC_EVT_MODEM_READY = 3,
    IPC_EVT_MODEM_CRASH = 4,
    IPC_EVT_MODEM_CD_READY = 5,
    IPC_EVT_MODEM_SET_MINIDUMP = 6,
    IPC_EVT_MODEM_PLATFORM_RESET = 7,
    IPC_EVT_MODEM_FUNCTION_RESET = 9,
};

using PFN_IPC_EVT_MODEM_STATE = NTSTATUS (*)(WDFDEVICE device, IPC_EVT_MODEM_STATE code);

// KMDF device power state values as the library records them.
constexpr ULONG IPC_POWER_D0 = 1;
constexpr ULONG IPC_POWER_D3 = 4;
constexpr ULONG IPC_POWER_D3_FINAL = 5;

struct pci_dev;
struct IPC_CONTEXT;

struct pci_device_id {
    ULONG vendor;
    ULONG device;
    ULONG subvendor;
    ULONG subdevice;
    ULONG class_code;
    ULONG class_mask;
    ULONG driver_data;
};

struct zel_pci_pm_ops {
    int (*suspend)(pci_dev* pdev);
    int (*resume)(pci_dev* pdev);
    int (*resume_noirq)(pci_dev* pdev);
};

struct pci_driver {
    const char* name;
    pci_dev* pdev;
    const zel_pci_pm_ops* pm;
    void* reserved1;
    const pci_device_id* id_table;
    void* reserved2;
    int (*probe)(pci_dev* pdev, const pci_device_id* id);
    void (*remove)(pci_dev* pdev);
};

// One record of a deferred modem-state delivery: an event for the callback or an idle time-out for the
// device.
struct IPC_STATE_WORK {
    UCHAR kind; // IPC_STATE_WORK_*
    LONG value;
};
constexpr UCHAR IPC_STATE_WORK_EVENT = 1;
constexpr UCHAR IPC_STATE_WORK_IDLE = 2;
constexpr ULONG IPC_STATE_QUEUE_DEPTH = 64;

// Modem-state deliveries in the order the indications came, drained by one passive-level work item at a time.
struct IPC_STATE_QUEUE {
    KSPIN_LOCK lock;
    IPC_STATE_WORK items[IPC_STATE_QUEUE_DEPTH];
    ULONG head;
    ULONG count;
    BOOLEAN draining;
    BOOLEAN closed;
    KEVENT idle; // signalled while no drain is queued or running
};

struct IPC_CONTEXT {
    WDFDEVICE Device;
    pci_dev* PciDev;
    volatile LONG ModemState; // IPC_MODEM_STATE
    USHORT MbimOpened;
    USHORT ColdBootFlag;
    UCHAR RguResetDelay;
    UCHAR SsvidResetDelay;
    UCHAR MbimOpen;
    UCHAR HardwarePrepared;
    PFN_IPC_EVT_MODEM_STATE EvtModemState;
    const zel_pci_pm_ops* PmOps;
    volatile UCHAR IndicationPending;
    int (*Probe)(pci_dev* pdev, const pci_device_id* id);
    void (*Remove)(pci_dev* pdev);
    LIST_ENTRY SioDeviceList;
    LIST_ENTRY NetDeviceList;
    WDFSPINLOCK DeviceListLock;
    WDFTIMER WatchdogTimer;
    volatile LONG WatchdogArmed;
    PVOID volatile LastReadDevice;
    LIST_ENTRY MbbCxResponseList;
    KSPIN_LOCK MbbCxResponseLock;
    WDFWAITLOCK ReadCompletionLock;
    LIST_ENTRY ModemReceiveList;
    KSPIN_LOCK ModemReceiveLock;
    IPC_STATE_QUEUE StateQueue;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(IPC_CONTEXT, IpcGetContext)

// PCI configuration-space offsets found by discovery.
struct pci_cfg_offsets {
    ULONG ltr_latency;
    ULONG dev_ctrl2;
    ULONG link_ctrl;
    ULONG l1ss_ctrl1;
    ULONG l1ss_ctrl2;
    ULONG rp_dev_ctrl2;
    ULONG rp_link_ctrl;
    ULONG rp_l1ss_ctrl1;
    ULONG aer;
};

struct pci_dev {
    // The device record: the character-device node it was made from, then the device's own links.
    struct {
        device_node node;
        IPC_CONTEXT* ipc;
        WDFDMAENABLER dma_enabler;
        WDFCMRESLIST raw_resources;
        WDFCMRESLIST translated_resources;
        void* driver_data; // zel_pci_dev_context
    } dev;
    UCHAR idle_suspend;
    ULONG previous_power_state;
    ULONG current_power_state;
    ULONG target_power_state;
    pci_cfg_offsets cfg;
    ULONG rp_aspm_support;
    ULONG rp_l1ss_caps;
    ULONG rp_ltr_supported;
    UCHAR msi_cap;
    UCHAR msix_cap;
    UCHAR msi_enabled;
    UCHAR msg_mode;
    UCHAR msix_copy[12];
    ULONG msix_table;
    ULONG msix_pba;
    KEVENT d0_event;
    BUS_INTERFACE_STANDARD bus_if;
    PCI_EXPRESS_ROOT_PORT_INTERFACE root_port_if;
    PCI_MSIX_TABLE_CONFIG_INTERFACE msix_if;
    WDFINTERRUPT interrupts[32];
    ULONG vendor;
    ULONG device;
    ULONG revision;
    ULONG subsystem_vendor;
    ULONG subsystem_device;
    const pci_device_id* id_table;
    void* pcie_ctx;
    // Serialises the link power checks: D0 entry and the ASPM power setting run them on different threads.
    KEVENT link_power_lock;
};

// Library life (called by the MBB client driver).
// At DriverEntry: the library's driver-wide values start as a freshly loaded image has them.
void IpcDriverInit();
NTSTATUS IpcInit(WDFDEVICE device);
NTSTATUS IpcCleanup(WDFDEVICE device);

// PnP and power forwarding.
NTSTATUS IpcEvtPrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated);
NTSTATUS IpcEvtReleaseHardware(WDFDEVICE device);
NTSTATUS IpcEvtSuspendHandler(WDFDEVICE device, ULONG target_state, BOOLEAN idle);
NTSTATUS IpcEvtResumeHandler(WDFDEVICE device, ULONG previous_state);
NTSTATUS IpcEvtResumeNoIrq(WDFDEVICE device);

// Binding.
NTSTATUS AllocateIpcContext(WDFDEVICE device);
int pci_register_driver(pci_driver* driver, ULONG tag);
void pci_unregister_driver(pci_driver* driver, ULONG tag);
pci_dev* PcieCreateDevice(ULONG tag);
void IpcDestroyDevice(pci_driver* driver, ULONG tag);
NTSTATUS PcieGetDeviceInformation(pci_dev* pdev);
ULONG PcieConfigLookupCapabilityID(const UCHAR* cfg, ULONG start, UCHAR id);
ULONG PcieConfigLookupExtendedCapabilityID(const UCHAR* cfg, USHORT id);
constexpr ULONG PCI_CFG_SPACE_SIZE = 4096;

// The library's context of the remembered device, or null before IpcInit.
IPC_CONTEXT* IpcGetIpcContext();

// Modem-state indications and watchdog.
void IpcNetlinkIndicate(const char* name, ULONG length);
// True while the modem log port is open during an exception; the log tool's report that it has read the log.
BOOLEAN IpcMDLogDump();
NTSTATUS IpcSetModemLogDumpDone();
void IpcNetLinkExecute(IPC_CONTEXT* ctx);
void IpcNetlinkNotReady(IPC_CONTEXT* ctx);
void IpcNetlinkDefault(IPC_CONTEXT* ctx);
void IpcNetlinkRomReady(IPC_CONTEXT* ctx);
void IpcNetlinkModemReady(IPC_CONTEXT* ctx);
void IpcNetlinkCrash(IPC_CONTEXT* ctx);
void IpcNetlinkCoreDumpReady(IPC_CONTEXT* ctx);
void IpcNetlinkReset(IPC_CONTEXT* ctx);
void IpcNetlinkWarmReset(IPC_CONTEXT* ctx);
void IpcModemWatchdogStart(IPC_CONTEXT* ctx, ULONG ms);
void IpcModemWatchdogStop(IPC_CONTEXT* ctx);
void EvtIpcModemInitWatchdog(WDFTIMER timer);
void IpcSetBromDLFlag(UCHAR value);
USHORT IpcGetBromDLFlag();
void IpcStateQueueInit(IPC_CONTEXT* ctx);
void IpcStateQueueClose(IPC_CONTEXT* ctx);
// Delivers the state once when an indication came while the device was out of D0.
void IpcNetlinkResumePending(IPC_CONTEXT* ctx);

// Link power and device hooks, called by the MBB client driver at PASSIVE_LEVEL; failures are traced only.
// ASPM, clock PM and L1 PM substates, then LTR, of the modem's link (D0 entry with the modem ready, and the
// ASPM power setting).
void IpcAspmCheckEnable(WDFDEVICE device);
void IpcLtrCheckEnable(WDFDEVICE device);
// 1 masks the data path's downlink interrupts, any other value unmasks them and restarts its queues.
void IpcDpmaifDLQMask(ULONG mask);
// Tells the modem to leave DRM before a function-level reset; sleeps 200 ms.
void IpcDisableModemDRM(pci_dev* pdev);
// The AER registers traced before the device enters D3Final.
void PcieAerCapCheck(WDFDEVICE device);
// The platform's SMBIOS manufacturer and product names traced at hardware preparation.
void IpcSmbiosCheck();

// Calls into the MBB client driver.
NTSTATUS AssignSettings_S0Idle(WDFDEVICE device, ULONG idle_timeout_ms);
NTSTATUS Mbb_EvtWdfDmaEnablerEnable(WDFDMAENABLER enabler);
NTSTATUS Mbb_EvtWdfDmaEnablerDisable(WDFDMAENABLER enabler);
