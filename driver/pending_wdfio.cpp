// Stand-ins for the WWAN COM bus until it is built: each traces its call and succeeds.
#include "mbb_driver.h"

// Answers the bus calls with fixed results and leaves the framework objects, records and peers
// unchanged. Setup and connection report success, while creating a child device is refused. The
// receive callbacks at the end share one macro body.
NTSTATUS SetupWwanIFDevice(WDFDEVICE device, LONG interfaceCode, LONG functionType) {
    (void)device;
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "pending: interface %d for type %d", interfaceCode,
              functionType);
    return STATUS_SUCCESS;
}

BOOLEAN ConnectPeers(WDFDEVICE device, PVOID record, WWAN_PEER_NODE* peer, IPC_ENTRY_DEVICE* ipcDevice) {
    (void)device;
    (void)record;
    (void)peer;
    // A null entry is accepted and traced as type -1; the result is TRUE either way.
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "pending: connect type %d",
              ipcDevice != nullptr ? ipcDevice->type : -1);
    return TRUE;
}

VOID DisconnectPeers(WDFDEVICE device) {
    (void)device;
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "pending: disconnect peers");
}

NTSTATUS Wwan_EvtDeviceListCreatePdo(WDFCHILDLIST ChildList,
                                     PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER Description,
                                     PWDFDEVICE_INIT ChildInit) {
    (void)ChildList;
    (void)Description;
    (void)ChildInit;
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "pending: create PDO");
    // The failure tells the framework that no child device exists; success would claim one
    // although ChildInit was never used.
    return STATUS_NOT_SUPPORTED;
}

// Marks no child as present, so a scan adds nothing to the list.
VOID Bus_EvtChildListScanForChildren(WDFCHILDLIST ChildList) {
    (void)ChildList;
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "pending: scan for children");
}

BOOLEAN Bus_EvtChildListDeviceReenumerated(WDFCHILDLIST ChildList, WDFDEVICE OldDevice,
                                           PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER Address,
                                           PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER NewAddress) {
    (void)ChildList;
    (void)OldDevice;
    (void)Address;
    (void)NewAddress;
    // TRUE asks the framework to create a new device for the child, which the create callback
    // above then refuses.
    return TRUE;
}

// The argument is not read and the name is not traced, so the trace does not show which callback
// ran.
#define PENDING_RECEIVE(name)                                                                                \
    VOID name(IPC_COMPLETION_ARG* arg) {                                                                     \
        (void)arg;                                                                                           \
        MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "pending: receive");                               \
    }
// Each use expands to a whole function definition, hence no semicolon after it.
PENDING_RECEIVE(WwanComRecvCb_FLASH)
PENDING_RECEIVE(WwanComRecvCb_TRACE)
PENDING_RECEIVE(WwanComRecvCb_AT)
PENDING_RECEIVE(WwanComRecvCb_GNSS)
PENDING_RECEIVE(WwanComRecvCb_TEVO_GNSS)
PENDING_RECEIVE(WwanComRecvCb_SAP_TRACE)
PENDING_RECEIVE(WwanComRecvCb_ADB)
PENDING_RECEIVE(WwanComRecvCb_KALV_SAP)
PENDING_RECEIVE(WwanComRecvCb_CD)
PENDING_RECEIVE(WwanComRecvCb_NPT)
PENDING_RECEIVE(WwanComRecvCb_KALV_MD)
