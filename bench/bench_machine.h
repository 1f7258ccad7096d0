// The machine the data-path benchmarks run on: the modem booted through its handshake, the MBB device ready,
// session 0 connected over MBIM as the OS's mobile-broadband service does it, and the OS's stack bound to the
// session's adapter with rings of `ring` elements.
#pragma once

#include <memory>

#include "kernel/vclock.h"
#include "modem/boot_rom.h"
#include "modem/dpmaif.h"
#include "modem/handshake.h"
#include "net_session.h"
#include "netadapter/netadapter_model.h"
#include "wwan_adapter.h"

namespace {

struct ReadyMachine {
    std::unique_ptr<model::pnp::Rig> rig;
    std::unique_ptr<model::modem::BootRom> rom;
    std::unique_ptr<model::modem::HandshakeFirmware> fw;
    std::unique_ptr<model::modem::MbimFirmware> mbim;
    std::unique_ptr<model::netadapter::Datapath> dp;

    bool Start(uint32_t ring) {
        model::modem::Options options;
        options.bootStatus = model::modem::FirmwareStatus();
        rig = std::make_unique<model::pnp::Rig>(options);
        rom = std::make_unique<model::modem::BootRom>(rig->Modem());
        if (!NT_SUCCESS(rig->Start()))
            return false;
        model::modem::HandshakeOptions o;
        o.md.featureBytes[0] = 0x02;
        o.md.ports = {0x200A | 0x8000};
        o.sap.featureBytes[1] = 0x02;
        fw = std::make_unique<model::modem::HandshakeFirmware>(rig->Modem(), std::move(o));
        MBB_DEVICE_CONTEXT* dev = MbbGetDeviceContext(rig->Node().Device());
        {
            auto lk = model::Lock();
            model::Wait(
                lk, [dev] { return ReadAcquire(&dev->DeviceState) == MBB_DEVICE_STATE_READY; },
                model::Now() + 10 * model::kTicksPerSecond);
        }
        NETADAPTER adapter = tarvex::test::ConnectNetSession(*rig, *fw, mbim, 0);
        if (adapter == nullptr)
            return false;
        dp = std::make_unique<model::netadapter::Datapath>(adapter,
                                                           model::netadapter::DatapathOptions{ring, ring});
        return NT_SUCCESS(dp->Status());
    }
    void Stop() {
        dp.reset();
        mbim.reset();
        fw.reset();
        rom.reset();
        if (rig)
            rig->Finish();
        rig.reset();
    }
    model::modem::Dpmaif& Engine() { return rig->Modem().DataPath(); }
};

} // namespace
