// A data session on a ready machine, for the NetAdapter tests and benchmarks, brought up as the OS's
// mobile-broadband service does it: the modem's MBIM function answers on its port, MbbCx opens the device,
// asks the driver for the session's adapter and connects the session; the modem's answer binds the session to
// its ccmni interface.
#pragma once

#include <memory>
#include <vector>

#include "mbbcx/mbbcx_model.h"
#include "modem/handshake.h"
#include "modem/mbim_fw.h"
#include "netadapter/netadapter_model.h"
#include "pnp/rig.h"

namespace tarvex::test {

// The session's adapter, or null when the session did not come up. `mbim` is the modem's MBIM function,
// made here on the handshake's firmware when there is none yet.
inline NETADAPTER ConnectNetSession(model::pnp::Rig& rig, model::modem::HandshakeFirmware& handshake,
                                    std::unique_ptr<model::modem::MbimFirmware>& mbim, ULONG session) {
    if (!mbim)
        mbim = std::make_unique<model::modem::MbimFirmware>(rig.Modem(), handshake);
    const model::mbbcx::Session s = model::mbbcx::ConnectSession(rig.Node().Device(), session);
    return NT_SUCCESS(s.status) ? s.adapter : nullptr;
}

// One turn of the OS's stack on a busy session: `packets` into the transmit ring, the receive ring given
// `rxBatch` more packets when fewer than that are posted, both rings advanced; how many packets fitted and
// what came back.
struct DatapathTurn {
    size_t sent = 0;
    std::vector<model::netadapter::RxPacket> received;
};
inline DatapathTurn Turn(model::netadapter::Datapath& dp, const std::vector<std::vector<uint8_t>>& packets,
                         size_t rxBatch = 128) {
    DatapathTurn t;
    t.sent = dp.Send(packets);
    dp.AdvanceTx();
    if (dp.RxGiven() < rxBatch)
        dp.PostRx(rxBatch);
    dp.AdvanceRx();
    t.received = dp.TakeReceived();
    return t;
}

} // namespace tarvex::test
