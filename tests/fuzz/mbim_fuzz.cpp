// Fuzz target: MBIM messages as the host or the modem could send them, through the CID parser and the
// session-binding lookups of a started device. The first byte picks the direction (even: host, odd: modem);
// the rest is the message, held in exactly its own bytes. Built with libFuzzer in the fuzz preset; elsewhere
// it replays the files named on its command line (the corpus) as a test.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "SharedCode/ext_drv/ccci/eccci/ccmni.h"
#include "ipc_context.h"
#include "ipc_net.h"
#include "kernel/vclock.h"
#include "pnp/rig.h"
#include "mbb_driver.h"
#include "mbbcx/mbbcx_model.h"
#include "wwan_cid.h"
#include "wwan_mbim.h"

namespace {

struct Machine {
    model::ThreadScope self{"fuzz"};
    model::pnp::Rig rig;
    WDFDEVICE device = nullptr;
    IPC_ENTRY_DEVICE* net = nullptr;

    Machine() {
        if (!NT_SUCCESS(rig.Start()))
            std::abort();
        device = rig.Node().Device();
        auto* pcie = zel_pci_get_context(IpcGetContext(device)->PciDev);
        if (!pcie->ccmni && ccmni_init(0, pcie) != 0)
            std::abort();
        net = IpcGetNetDevice();
        InterlockedExchange(&net->state, IPC_DEVICE_BOUND); // as the ready event leaves it
    }
};

Machine& M() {
    static Machine* m = new Machine; // lives to the end of the process
    return *m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    Machine& m = M();
    const bool modem = data[0] & 1;
    std::vector<uint8_t> message(data + 1, data + size);
    const ULONG length = static_cast<ULONG>(message.size());
    void* bytes = message.empty() ? nullptr : message.data();
    CID_ROUTE route{};
    WWAN_PORT_BINDING binding{m.net, nullptr, 0, bytes, length, length};
    if (modem) {
        MbimParseRsp(bytes, length, &route);
        IpcLookupMbimResponse(&binding);
    } else {
        MbimParseReq(bytes, length, &route, m.device);
        IpcLookupMbimRequest(&binding);
    }
    if (route.route > CID_ROUTE_BOTH)
        std::abort();
    // The same bytes through the device's paths: as the modem's MBIM port hands a message up (to MbbCx, the
    // lower driver or both), or as MbbCx sends one (to the modem, the lower driver or a local answer).
    if (modem) {
        if (MBIM_RESPONSE_NODE* node = MbimNewResponseNode(m.device, bytes, length, IHV_MODEM_PACKET_TAG)) {
            LIST_ENTRY list;
            KSPIN_LOCK lock;
            InitializeListHead(&list);
            KeInitializeSpinLock(&lock);
            InsertTailList(&list, &node->link);
            MbimCpReadComplete(&list, &lock, m.device);
        }
    } else if (!message.empty()) {
        model::mbbcx::SendMessage(m.device, message);
    }
    model::mbbcx::WaitIdle(m.device);
    return 0;
}

#ifndef TARVEX_LIBFUZZER
int main(int argc, char** argv) {
    int replayed = 0;
    for (int i = 1; i < argc; i++) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(input.data(), input.size());
        replayed++;
    }
    std::printf("replayed %d inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
#endif
