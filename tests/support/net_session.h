// A connected data session on a started rig, for the NetAdapter tests and benchmarks: the data path as the
// modem probe and the handshake leave it (the ccmni interfaces over a started DPMAIF with its interrupts
// open), the net IPC device bound as the MBB side binds it on the ready event, and the modem's answer to the
// host's CONNECT, which binds the session to its ccmni interface and opens it.
#pragma once

#include <cstring>
#include <vector>

#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "SharedCode/ext_drv/ccci/eccci/ccmni.h"
#include "SharedCode/ext_drv/ccci/eccci/hif/ccci_hif_dpmaif.h"
#include "ipc_context.h"
#include "ipc_net.h"
#include "modem/mbim_messages.h"
#include "pnp/rig.h"

namespace tarvex::test {

// True when the session is bound and open; `ccmniMade` tells whether the ccmni interfaces were made here
// (their owner then removes them with ccmni_uninit before the device goes).
inline bool ConnectNetSession(model::pnp::Rig& rig, u32 session, bool* ccmniMade) {
    zel_pci_dev_context* pcie = zel_pci_get_context(IpcGetContext(rig.Node().Device())->PciDev);
    *ccmniMade = false;
    if (pcie->ccmni == nullptr) {
        if (ccmni_init(0, pcie) != 0)
            return false;
        *ccmniMade = true;
    }
    auto* inst = static_cast<ccmni_instance*>(pcie->ccmni);
    if (ccmni_md_state_notify(CCCI_MD_STATE_WAIT_HS1, inst) != 0)
        return false;
    dpmaif_enable_irq(inst->dpmaif);
    dpmaif_unmask_dlq_intr(inst->dpmaif);
    drv_dpmaif_start_queues(&inst->dpmaif->hw);
    IPC_ENTRY_DEVICE* net = IpcGetNetDevice();
    if (net == nullptr)
        return false;
    InterlockedExchange(&net->state, IPC_DEVICE_BOUND);
    for (model::mbim::Bytes m :
         {model::mbim::OpenDone(1), model::mbim::ConnectDone(2, session, 0, model::mbim::kActivated)}) {
        std::vector<uint8_t> buffer(2048, 0);
        std::memcpy(buffer.data(), m.data(), m.size());
        WWAN_PORT_BINDING binding{net,           nullptr, STATUS_UNSUCCESSFUL,
                                  buffer.data(), 2048,    static_cast<ULONG>(m.size())};
        IpcLookupMbimResponse(&binding);
    }
    return net->state == IPC_DEVICE_OPEN;
}

} // namespace tarvex::test
