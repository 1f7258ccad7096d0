// Modem-state events as the MBB device takes them from the library: the normal boot's port binding, a crash
// with and without the full-dump switch, the dump stage and flashing ending their modes in the registry, the
// minidump flag, the resets the library asks for, and events that must change nothing. Each ends with the
// driver unloaded and nothing outstanding.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "mbbcx/mbbcx_model.h"
#include "modem/handshake.h"
#include "modem/mbim_fw.h"
#include "modem/mbim_messages.h"
#include "registry/registry_model.h"
#include "wdf/wdf_model.h"
#include "wpp/recorder.h"

using tarvex::test::Eventually;
using tarvex::test::kSecond;

namespace {

const std::u16string kServices = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tarvex(R57)\\";
const std::u16string kFlashKey = kServices + u"FwFlashService";
const std::u16string kDumpKey = kServices + u"FwDumpService";
const std::u16string kTelephonyKey = kServices + u"TelephonyToolService";

class EventsTest : public tarvex::test::BootFixture {
protected:
    void StartReady() {
        Boot(model::modem::FirmwareStatus());
        fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem());
        ASSERT_TRUE(Eventually([] { return tarvex::test::Indications("MDM_READY") == 1; }, 10 * kSecond));
        ASSERT_TRUE(WaitCode(IPC_EVT_MODEM_READY));
    }
    void TearDown() override {
        fw_.reset();
        BootFixture::TearDown();
    }
    // Waits until the handler took the event `times` times.
    static bool WaitCode(int code, size_t times = 1) {
        return Eventually(
            [code, times] {
                size_t n = 0;
                for (const auto& e : tarvex::test::driver::Events())
                    n += e.code == code ? 1 : 0;
                return n >= times;
            },
            5 * kSecond);
    }
    int PlatformResets() { return rig_->Function().ResetCount(PlatformLevelDeviceReset); }
    // The SAP core's minidump notice: a packet on its minidump channel (0x1010, receive queue 5).
    void SendMinidumpNotice() {
        std::vector<uint8_t> packet(16, 0);
        const uint32_t length = static_cast<uint32_t>(packet.size());
        const uint16_t channel = 0x1010, sequence = 0x8000; // sequence 0, checked
        std::memcpy(packet.data() + 4, &length, 4);
        std::memcpy(packet.data() + 8, &channel, 2);
        std::memcpy(packet.data() + 10, &sequence, 2);
        rig_->Modem().Cldma().Engine(0).Send(5, std::move(packet));
    }
    static size_t Traced(const char* text) { return model::wpp::CountMatching(text); }
    WDFDEVICE Device() { return rig_->Node().Device(); }
    std::unique_ptr<model::modem::HandshakeFirmware> fw_;
};

TEST_F(EventsTest, ReadyBindsTheMbimPortAndTheNetDeviceAndEnablesIdle) {
    StartReady();
    // The MBIM port gets its interface record (code 3) and its peer: the OS's MBIM OPEN reaches the modem's
    // MBIM function and its answer comes back.
    EXPECT_EQ(Traced("SetupWwanIFDevice: code 3 type 4"), 1u);
    {
        model::modem::MbimFirmware mbim(rig_->Modem(), *fw_);
        ASSERT_EQ(model::mbbcx::SendMessage(Device(), model::mbim::Open(1)), STATUS_SUCCESS);
        ASSERT_TRUE(model::mbbcx::WaitReceived(Device(), 1));
        EXPECT_EQ(model::mbim::Word(model::mbbcx::Received(Device())[0], 0), model::mbim::kOpenDone);
        EXPECT_EQ(mbim.Received().size(), 1u);
        EXPECT_TRUE(model::mbbcx::WaitIdle(Device()));
    }
    const auto idle = model::wdf::Power(Device()).idle;
    ASSERT_FALSE(idle.empty());
    EXPECT_EQ(idle.back().settings.IdleTimeout, 5000u);
    EXPECT_EQ(idle.back().settings.Enabled, WdfTrue) << "the device state is ready";
    // A second ready (system sleep cuts the power; the modem cold-boots to READY on resume) binds nothing
    // again.
    const size_t interfaces = Traced("SetupWwanIFDevice:");
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::Sleep)));
    fw_.reset(); // its state went with the power
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerUp()));
    fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem());
    ASSERT_TRUE(WaitCode(IPC_EVT_MODEM_READY, 2));
    EXPECT_EQ(Traced("SetupWwanIFDevice:"), interfaces);
    EXPECT_EQ(Traced("type 4 bound already"), 1u);
}

TEST_F(EventsTest, CrashAsksForAFullDumpOnlyWhenTheSwitchIsOne) {
    for (uint32_t config : {1u, 2u}) {
        SCOPED_TRACE(config);
        model::registry::Clear();
        model::registry::CreateKey(kDumpKey);
        fw_.reset();
        Remove();
        tarvex::test::driver::Clear();
        // The switch lives in the device's driver key, set before the device comes.
        {
            model::pnp::Rig probe;
            model::registry::SetDword(probe.Node().DriverKey(), u"WWANCDConfig", config);
        }
        StartReady();
        fw_->RaiseException();
        ASSERT_TRUE(WaitCode(IPC_EVT_MODEM_CRASH));
        EXPECT_EQ(model::registry::Dword(kDumpKey, u"RAMDumpStatus"),
                  config == 1 ? std::optional<uint32_t>(1) : std::nullopt);
    }
}

TEST_F(EventsTest, CoreDumpReadyEndsRamDumpModeAndBindsTheDumpPort) {
    model::registry::SetDword(kDumpKey, u"RAMDumpStatus", 1);
    // The modem serves its dump, then comes up in its firmware and tells the host with its boot event (the
    // FSM is still starting, so the host starts again and finds the firmware running).
    Boot(model::modem::DumpStatus(1),
         {model::modem::BootStep::Status(500 * model::kTicksPerMs, model::modem::FirmwareStatus()),
          model::modem::BootStep::BootEvent(0)});
    ASSERT_TRUE(WaitCode(IPC_EVT_MODEM_CD_READY));
    EXPECT_EQ(model::registry::Dword(kDumpKey, u"RAMDumpStatus"), 0u);
    EXPECT_FALSE(model::mbbcx::Device(Device()).initialized) << "added in RAM-dump mode";
    const size_t interfaces = Traced("SetupWwanIFDevice:");
    ASSERT_TRUE(rom_->WaitDone(model::Now() + 10 * kSecond));
    fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem()); // it asks for the handshake
    // Ready now (the dump mode is over, the device was added without MbbCx): no port, a platform reset.
    ASSERT_TRUE(WaitCode(IPC_EVT_MODEM_READY));
    EXPECT_TRUE(Eventually([&] { return PlatformResets() == 1; }, kSecond));
    EXPECT_EQ(Traced("SetupWwanIFDevice:"), interfaces) << "the one interface record is not set up again";
    // The device comes back in normal mode.
    ASSERT_TRUE(rig_->Node().WaitGeneration(2, model::Now() + 10 * kSecond));
    EXPECT_TRUE(model::mbbcx::Device(Device()).initialized);
}

TEST_F(EventsTest, RomReadyInFlashingModeClearsTheFlashingStatus) {
    model::registry::SetDword(kFlashKey, u"FlashingStatus", 1);
    Boot(model::modem::BootRomStatus(1, 4));
    ASSERT_TRUE(WaitCode(IPC_EVT_MODEM_ROM_READY));
    EXPECT_TRUE(
        Eventually([] { return model::registry::Dword(kFlashKey, u"FlashingStatus") == 0u; }, kSecond));
    EXPECT_EQ(Traced("boot ROM download flag 1"), 1u);
    // Flashing is over for the library too: when the boot ROM comes back to its download stage, the library
    // sends the start sequence itself.
    rom_->Run({model::modem::BootStep::Status(100 * model::kTicksPerMs, model::modem::BootRomStatus(1, 3)),
               model::modem::BootStep::Status(500 * model::kTicksPerMs, model::modem::BootRomStatus(1, 4)),
               model::modem::BootStep::AwaitStart()});
    EXPECT_TRUE(rom_->WaitDone(model::Now() + 10 * kSecond));
    EXPECT_EQ(Traced("boot ROM download flag 0"), 1u);
    EXPECT_TRUE(rom_->StartSequenceReceived());
}

TEST_F(EventsTest, MinidumpSetsItsStatusValue) {
    StartReady();
    SendMinidumpNotice();
    ASSERT_TRUE(WaitCode(IPC_EVT_MODEM_SET_MINIDUMP));
    EXPECT_EQ(model::registry::Dword(kTelephonyKey, u"MiniDumpStatus"), 1u);
}

// The reset unit's reasons after READY: 1 asks for a platform-level reset, 2 (a crash) for a function-level
// one.
TEST_F(EventsTest, ResetIndicationsStartTheirReset) {
    struct Case {
        uint32_t reason;
        int code;
        DEVICE_RESET_TYPE reset;
        LONG ipcState;
    } cases[] = {
        {1, IPC_EVT_MODEM_PLATFORM_RESET, PlatformLevelDeviceReset, IPC_MODEM_STATE_RESET},
        {2, IPC_EVT_MODEM_FUNCTION_RESET, FunctionLevelDeviceReset, IPC_MODEM_STATE_WARM_RESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        fw_.reset();
        Remove();
        tarvex::test::driver::Clear();
        StartReady();
        fw_->ResetUnit(c.reason);
        ASSERT_TRUE(WaitCode(c.code));
        ASSERT_TRUE(Eventually([&] { return !rig_->Function().Resets().empty(); }, kSecond));
        EXPECT_EQ(rig_->Function().Resets().size(), 1u);
        EXPECT_EQ(rig_->Function().Resets()[0].type, c.reset);
        // The modem state the library was told before the reset, in the life of the first device.
        EXPECT_EQ(tarvex::test::library::IpcState(0), c.ipcState);
        // Either reset ends with a new device.
        ASSERT_TRUE(rig_->Node().WaitGeneration(2, model::Now() + 10 * kSecond));
    }
}

} // namespace
