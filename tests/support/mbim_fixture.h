// A machine booted to READY with the modem's MBIM function, driven from outside as the OS's mobile-broadband
// service would: the MbbCx model sends and receives the MBIM messages, the lower driver model answers below
// the device, and the data path is up for session 0's adapter. Each test ends with MbbCx idle, the device
// removed and nothing outstanding.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boot_fixture.h"
#include "ihv/lower_driver.h"
#include "ipc_sio.h"
#include "mbb_driver.h"
#include "mbbcx/mbbcx_adapter.h"
#include "mbbcx/mbbcx_model.h"
#include "modem/handshake.h"
#include "modem/mbim_fw.h"
#include "modem/mbim_messages.h"

namespace tarvex::test {

namespace mb = model::mbim;
namespace cx = model::mbbcx;

class MbimFixture : public BootFixture {
protected:
    // Boots to READY with the modem's MBIM function; `adapter`: MbbCx creates session 0's adapter, and the
    // data path is brought up as the handshake leaves it.
    // `driverKey` values are written before the device is added.
    void Start(model::modem::MbimOptions options = {}, bool adapter = true,
               const std::vector<std::pair<std::u16string, uint32_t>>& driverKey = {}) {
        model::wpp::Clear();
        model::modem::Options mo;
        mo.bootStatus = model::modem::FirmwareStatus();
        rig_ = std::make_unique<model::pnp::Rig>(mo);
        rom_ = std::make_unique<model::modem::BootRom>(rig_->Modem());
        for (const auto& [name, value] : driverKey)
            model::registry::SetDword(rig_->Node().DriverKey(), name, value);
        ASSERT_TRUE(NT_SUCCESS(rig_->Start()));
        model::modem::HandshakeOptions o;
        o.md.featureBytes[0] = 0x02;
        o.sap.featureBytes[1] = 0x02;
        o.md.ports = mdPorts_;
        hs_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem(), o);
        fw_ = std::make_unique<model::modem::MbimFirmware>(rig_->Modem(), *hs_, options);
        ASSERT_TRUE(library::WaitIpcState(IPC_MODEM_STATE_READY, 10 * kSecond));
        ASSERT_TRUE(Lower().WaitPendingReads(1, 5 * kSecond)) << "the CID thread reads from the lower driver";
        if (!adapter)
            return;
        // READY bound the net device.
        ASSERT_TRUE(Eventually([] { return NetDeviceBound(); }, 5 * kSecond));
        ASSERT_TRUE(
            NT_SUCCESS(EvtMbbDeviceCreateAdapter(Device(), cx::AllocateSessionAdapterInit(Device(), 0))));
    }
    // MbbCx idle, the device removed and the modem gone, for a test that starts again.
    void Stop() {
        if (rig_) {
            EXPECT_TRUE(cx::WaitIdle(Device()));
            cx::PauseReceive(Device(), true); // no fetch runs while the data path goes
        }
        fw_.reset();
        hs_.reset();
        Remove();
        received_ = 0;
    }
    void TearDown() override {
        Stop();
        BootFixture::TearDown();
    }

    WDFDEVICE Device() { return rig_->Node().Device(); }
    model::ihv::LowerDriver& Lower() { return rig_->Node().LowerDriver(); }

    NTSTATUS Send(const mb::Bytes& m, KIRQL irql = PASSIVE_LEVEL, model::Ticks timeout = 10 * kSecond) {
        return cx::SendMessage(Device(), m, irql, timeout);
    }
    // MbbCx's next message, waited for; empty when none came.
    mb::Bytes Receive() {
        const size_t n = received_ + 1;
        if (!cx::WaitReceived(Device(), n))
            return {};
        return cx::Received(Device())[received_++];
    }
    // The messages the lower driver got with `code`, without their packet header.
    std::vector<mb::Bytes> ToLower(ULONG code, std::vector<uint32_t>* targets = nullptr) {
        std::vector<mb::Bytes> out;
        for (const auto& e : Lower().Log()) {
            if (e.code != code || e.input.size() < 24)
                continue;
            const uint32_t length = mb::Word(e.input, 8);
            EXPECT_EQ(e.input.size(), length + 24u) << "the packet is the message and 24 bytes";
            out.emplace_back(e.input.begin() + 16,
                             e.input.begin() + 16 + std::min<size_t>(length, e.input.size() - 16));
            if (targets)
                targets->push_back(mb::Word(e.input, 4));
        }
        return out;
    }
    static bool Bound(unsigned session) { return library::SessionBound(session); }
    static bool NetDeviceBound() { return library::NetDeviceBound(); }

    std::unique_ptr<model::modem::HandshakeFirmware> hs_;
    std::unique_ptr<model::modem::MbimFirmware> fw_;
    size_t received_ = 0;
    std::vector<uint32_t> mdPorts_; // the MD core's port enumeration entries at the handshake
};

} // namespace tarvex::test
