// Stand-ins for the MBIM control path until it is built: each traces its call and succeeds.
#include "mbb_driver.h"
#include "wwan_bus.h"

// Each routine leaves its arguments alone apart from tracing a value: no list is walked, no lock
// taken, and no fragment or session memory read. They share no state and need no order among
// themselves.
VOID CidprocessingThread(PVOID context) {
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_MBIM, "pending: CID thread on device %p", context);
    // Ends the current system thread, so this routine has to be the start of a thread of its own;
    // called directly on another system thread, it would end that one.
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID CidprocessingThread_Cancel(MBB_DEVICE_CONTEXT* ctx) {
    (void)ctx;
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_MBIM, "pending: CID thread cancel");
}

VOID EvtMbbDeviceSendMbimFragment(WDFDEVICE Device, MBBREQUEST Fragment) {
    (void)Device;
    (void)Fragment;
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_MBIM, "pending: send fragment");
}

VOID EvtMbbDeviceReceiveMbimFragment(WDFDEVICE Device, MBBREQUEST Fragment) {
    (void)Device;
    (void)Fragment;
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_MBIM, "pending: receive fragment");
}

VOID EvtMbbDeviceSendDeviceServiceSessionData(WDFDEVICE Device, DSS_SESSION_ID SessionId, WDFMEMORY Data) {
    (void)Device;
    (void)Data;
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_MBIM, "pending: session data %u", SessionId);
}

NTSTATUS MbimCpReadComplete(LIST_ENTRY* list, KSPIN_LOCK* lock, WDFDEVICE device) {
    (void)list;
    (void)lock;
    (void)device;
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_MBIM, "pending: MBIM read complete");
    return STATUS_SUCCESS;
}

NTSTATUS ZipcReadComplete(LIST_ENTRY* list, KSPIN_LOCK* lock, WDFDEVICE device) {
    (void)list;
    (void)lock;
    (void)device;
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_MBIM, "pending: ZIPC read complete");
    // Success says only that the call was traced: entries stay on the list.
    return STATUS_SUCCESS;
}
