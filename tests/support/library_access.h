// The library's own records of the device a rig started, for the unit tests of the modules that own them; an
// end-to-end test observes the system from outside (outside.h) instead.
#pragma once

#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_hif.h"
#include "ipc_context.h"
#include "pnp/rig.h"

namespace tarvex::test {

inline IPC_CONTEXT* IpcOf(model::pnp::Rig& rig) {
    return IpcGetContext(rig.Node().Device());
}
inline zel_pci_dev_context* PcieOf(model::pnp::Rig& rig) {
    return zel_pci_get_context(IpcOf(rig)->PciDev);
}

// Modem 0's state machine, looked up where it is used (null while the library is not started).
struct FsmHandle {
    ccci_fsm_context* operator->() const { return ccci_fsm_find(0); }
    operator ccci_fsm_context*() const { return ccci_fsm_find(0); }
};

} // namespace tarvex::test
