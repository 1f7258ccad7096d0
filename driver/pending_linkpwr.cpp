// Stand-ins for the library's link power hooks until they are built: each traces its call.
#include "mbb_driver.h"

VOID IpcAspmCheckEnable(WDFDEVICE device) {
    (void)device;
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_PCIE, "pending: ASPM check");
}

VOID IpcLtrCheckEnable(WDFDEVICE device) {
    (void)device;
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_PCIE, "pending: LTR check");
}

VOID IpcSmbiosCheck() {
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_PCIE, "pending: SMBIOS check");
}

VOID IpcDpmaifDLQMask(ULONG mask) {
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_PCIE, "pending: DL queue mask %u", mask);
}
