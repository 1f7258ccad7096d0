// Stand-in for adapter creation until it is built: traces its call and fails, as no adapter exists yet.
#include "mbb_driver.h"

NTSTATUS EvtMbbDeviceCreateAdapter(WDFDEVICE Device, NETADAPTER_INIT* AdapterInit) {
    (void)Device;
    (void)AdapterInit;
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_NETADAPTER, "pending: create adapter");
    return STATUS_NOT_SUPPORTED;
}
