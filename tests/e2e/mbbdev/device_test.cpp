// The MBB device as Windows adds it: the framework configuration device add leaves, flashing and RAM-dump
// modes from the service's status values, the driver-key switches, a second device instance, a device
// removed before its hardware was prepared, and device-add failures that must not leave a count behind.
// Each ends with the driver unloaded and nothing outstanding.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "boot_fixture.h"
#include "outside_tools.h"
#include "ihv/lower_driver.h"
#include "kernel/kernel_model.h"
#include "mbbcx/mbbcx_model.h"
#include "modem/boot_rom.h"
#include "modem/mbim_messages.h"
#include "netadapter/net_device_model.h"
#include "pnp/rig.h"
#include "registry/registry_model.h"
#include "wdf/wdf_model.h"
#include "wpp/recorder.h"

namespace {

constexpr model::Ticks kMs = model::kTicksPerMs;
constexpr model::Ticks kSecond = model::kTicksPerSecond;
const std::u16string kFlashKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tarvex(R57)\\FwFlashService";
const std::u16string kDumpKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tarvex(R57)\\FwDumpService";
// {C471D7F9-A744-45E8-B376-F9A01093009F}
constexpr GUID kWwanNetAdapterInterface = {
    0xC471D7F9, 0xA744, 0x45E8, {0xB3, 0x76, 0xF9, 0xA0, 0x10, 0x93, 0x00, 0x9F}};

// A second modem function below its own root port, with its own device node, for the same driver.
struct SecondModem {
    static model::modem::Options Apart() {
        model::modem::Options options;
        for (auto& base : options.barBase)
            base += 0x10000000;
        return options;
    }
    model::modem::Modem modem{Apart()};
    model::pci::RootPort root;
    model::pci::PciFunction function{modem, &root};
    model::pnp::DeviceNode node{modem, function};
};

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        model::wpp::Clear();
        model::registry::Clear();
        rig_ = std::make_unique<model::pnp::Rig>();
    }
    void TearDown() override {
        rig_.reset();
        model::mbbcx::FailInitConfig(STATUS_SUCCESS);
        model::mbbcx::FailInitialize(STATUS_SUCCESS);
        model::netadapter::FailNetDeviceInitConfig(STATUS_SUCCESS);
        model::registry::Clear();
        EXPECT_EQ(model::pnp::Leftovers(), "");
    }
    WDFDEVICE Device() { return rig_->Node().Device(); }
    static size_t Traced(const char* text) { return model::wpp::CountMatching(text); }
    // A command MbbCx sends that the routing table gives to the lower driver alone reaches the lower driver
    // below the device the driver serves.
    bool ServesTheLowerDriver(uint32_t tid) {
        const model::mbim::Uuid kBlock7 = model::mbim::UuidOf("fdc22af2-f441-4d46-af8d-259fcdde4635");
        const size_t before = rig_->Node().LowerDriver().Count(kHostCommand);
        return model::mbbcx::SendMessage(
                   Device(), model::mbim::Command(tid, kBlock7, 0, model::mbim::kQuery)) == STATUS_SUCCESS &&
               rig_->Node().LowerDriver().Count(kHostCommand) == before + 1;
    }
    static constexpr ULONG kHostCommand = 0x220C9C;
    std::unique_ptr<model::pnp::Rig> rig_;
};

TEST_F(DeviceTest, DeviceAddConfiguresTheFrameworkAndRunsNoLibraryCode) {
    ASSERT_EQ(rig_->Add(), STATUS_SUCCESS);
    WDFDEVICE device = Device();
    ASSERT_NE(device, nullptr);
    // MbbCx took the device with the four callbacks.
    const auto mbb = model::mbbcx::Device(device);
    EXPECT_TRUE(mbb.initConfigured);
    EXPECT_TRUE(mbb.initialized);
    EXPECT_NE(mbb.config.EvtMbbDeviceSendMbimFragment, nullptr);
    EXPECT_NE(mbb.config.EvtMbbDeviceReceiveMbimFragment, nullptr);
    EXPECT_NE(mbb.config.EvtMbbDeviceSendDeviceServiceSessionData, nullptr);
    EXPECT_NE(mbb.config.EvtMbbDeviceCreateAdapter, nullptr);
    EXPECT_EQ(mbb.parameterCalls, 0) << "MBIM parameters come with prepare hardware";
    const auto net = model::netadapter::NetDevice(device);
    EXPECT_TRUE(net.initConfigured);
    EXPECT_NE(net.powerPolicy.EvtDevicePreviewBitmapPattern, nullptr);

    const auto p = model::wdf::Power(device);
    ASSERT_TRUE(p.capsSet);
    EXPECT_EQ(p.caps.DeviceD1, WdfFalse);
    EXPECT_EQ(p.caps.DeviceD2, WdfFalse);
    EXPECT_EQ(p.caps.WakeFromD0, WdfTrue);
    EXPECT_EQ(p.caps.WakeFromD1, WdfFalse);
    EXPECT_EQ(p.caps.WakeFromD2, WdfFalse);
    EXPECT_EQ(p.caps.WakeFromD3, WdfTrue);
    for (int s = PowerSystemWorking; s <= PowerSystemShutdown; s++)
        EXPECT_EQ(p.caps.DeviceState[s], PowerDeviceD3) << s;
    EXPECT_EQ(p.caps.DeviceState[PowerSystemUnspecified], PowerDeviceMaximum);
    EXPECT_EQ(p.caps.DeviceWake, PowerDeviceD3);
    EXPECT_EQ(p.caps.SystemWake, PowerSystemWorking);
    // Two hours of idle while the modem is not ready, wake from S0, left to the default until ready.
    ASSERT_EQ(p.idle.size(), 1u);
    const auto& idle = p.idle[0].settings;
    EXPECT_EQ(idle.IdleTimeout, 7'200'000u);
    EXPECT_EQ(idle.IdleCaps, IdleCanWakeFromS0);
    EXPECT_EQ(idle.Enabled, WdfUseDefault);
    EXPECT_EQ(idle.DxState, PowerDeviceMaximum);
    EXPECT_EQ(idle.UserControlOfIdleSettings, IdleAllowUserControl);
    EXPECT_EQ(idle.IdleTimeoutType, SystemManagedIdleTimeoutWithHint);
    EXPECT_TRUE(p.wakeSet);
    EXPECT_EQ(p.wake.Enabled, WdfUseDefault);
    EXPECT_EQ(p.wake.UserControlOfWakeSettings, WakeAllowUserControl);
    EXPECT_FALSE(p.wake.ArmForWakeIfChildrenAreArmedForWake);
    EXPECT_NE(p.powerPolicy.EvtDeviceArmWakeFromS0, nullptr);
    EXPECT_NE(p.powerPolicy.EvtDeviceArmWakeFromSx, nullptr);
    EXPECT_EQ(p.powerPolicy.EvtDeviceDisarmWakeFromS0, p.powerPolicy.EvtDeviceDisarmWakeFromSx);
    EXPECT_EQ(p.powerPolicy.EvtDeviceWakeFromS0Triggered, p.powerPolicy.EvtDeviceWakeFromSxTriggered);
    EXPECT_EQ(p.powerPolicy.EvtDeviceArmWakeFromSxWithReason, nullptr);
    ASSERT_TRUE(p.childListSet);
    EXPECT_EQ(p.childList.IdentificationDescriptionSize, 24u);
    EXPECT_NE(p.childList.EvtChildListScanForChildren, nullptr);
    EXPECT_NE(p.childList.EvtChildListDeviceReenumerated, nullptr);
    ASSERT_TRUE(p.fileObjectSet);
    EXPECT_EQ(p.fileObject.FileObjectClass, WdfFileObjectWdfCannotUseFsContexts);
    EXPECT_EQ(p.fileObject.EvtFileCleanup, nullptr);
    EXPECT_EQ(p.fileSyncScope, WdfSynchronizationScopeNone);
    ASSERT_EQ(p.interfaces.size(), 1u);
    EXPECT_TRUE(p.interfaces[0].first == kWwanNetAdapterInterface);
    EXPECT_EQ(p.interfaces[0].second, u"GUID_DEVINTERFACE_WWAN_NETADAPTER");
    // The library has not started: it traced no start, made no state machine and no engine object.
    EXPECT_EQ(Traced("IpcInit: library v"), 0u);
    EXPECT_EQ(Traced("FSM of modem 0 created"), 0u);
    EXPECT_EQ(tarvex::test::library::Held(), "");
    EXPECT_EQ(Traced("device-reset interface: types"), 1u);
}

TEST_F(DeviceTest, IdleWithoutWakeWhenTheBusCannotWakeFromS0) {
    rig_->Node().SetCanWakeFromS0(false);
    ASSERT_EQ(rig_->Add(), STATUS_SUCCESS);
    const auto idle = model::wdf::Power(Device()).idle;
    ASSERT_EQ(idle.size(), 2u);
    EXPECT_EQ(idle[0].settings.IdleCaps, IdleCanWakeFromS0);
    EXPECT_EQ(idle[0].status, STATUS_POWER_STATE_INVALID);
    EXPECT_EQ(idle[1].settings.IdleCaps, IdleCannotWakeFromS0);
    EXPECT_EQ(idle[1].settings.IdleTimeout, 7'200'000u);
    EXPECT_EQ(idle[1].status, STATUS_SUCCESS);
}

struct SpecialMode {
    const char* name;
    const std::u16string* key;
    const char16_t* value;
    bool flashing; // the library boots into boot-ROM download
};

class SpecialModeTest : public DeviceTest, public ::testing::WithParamInterface<SpecialMode> {};

TEST_P(SpecialModeTest, StatusValueOfOneAddsTheDeviceWithoutMbbCx) {
    const SpecialMode& m = GetParam();
    model::registry::SetDword(*m.key, m.value, 1);
    // The modem's boot ROM is ready for a download.
    model::modem::Options options;
    options.bootStatus = model::modem::BootRomStatus(1, 4);
    rig_.reset();
    rig_ = std::make_unique<model::pnp::Rig>(options);
    auto rom = std::make_unique<model::modem::BootRom>(rig_->Modem());
    ASSERT_EQ(rig_->Start(), STATUS_SUCCESS);
    WDFDEVICE device = Device();
    const auto mbb = model::mbbcx::Device(device);
    EXPECT_FALSE(mbb.initConfigured);
    EXPECT_FALSE(mbb.initialized);
    EXPECT_EQ(mbb.parameterCalls, 0);
    EXPECT_EQ(mbb.wakeCalls, 0);
    // The rest of the device is there.
    const auto p = model::wdf::Power(device);
    EXPECT_TRUE(p.childListSet);
    EXPECT_EQ(p.interfaces.size(), 1u);
    // Flashing leaves the download to the flashing program: no start sequence, ROM_READY upward; otherwise
    // the library sends the start sequence itself.
    ASSERT_TRUE(tarvex::test::Eventually([] { return Traced("boot ROM download flag") == 1; }, kSecond));
    EXPECT_EQ(Traced(m.flashing ? "boot ROM download flag 1" : "boot ROM download flag 0"), 1u);
    EXPECT_EQ(tarvex::test::Eventually([&] { return rom->StartSequenceReceived(); }, kSecond), !m.flashing);
    EXPECT_EQ(tarvex::test::Indications("ROM_READY"), m.flashing ? 1u : 0u);
    rom.reset();
    rig_.reset();
}

const std::u16string kFlash = kFlashKey;
const std::u16string kDump = kDumpKey;
INSTANTIATE_TEST_SUITE_P(Modes, SpecialModeTest,
                         ::testing::Values(SpecialMode{"flashing", &kFlash, u"FlashingStatus", true},
                                           SpecialMode{"ramdump", &kDump, u"RAMDumpStatus", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, StatusValuesCountOnlyAsADwordOfOne) {
    struct Case {
        const char* what;
        void (*set)();
    } cases[] = {
        {"string", [] { model::registry::SetString(kFlashKey, u"FlashingStatus", u"1"); }},
        {"two", [] { model::registry::SetDword(kFlashKey, u"FlashingStatus", 2); }},
        {"absent key", [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig_.reset();
        model::registry::Clear();
        c.set();
        rig_ = std::make_unique<model::pnp::Rig>();
        ASSERT_EQ(rig_->Add(), STATUS_SUCCESS);
        EXPECT_TRUE(model::mbbcx::Device(Device()).initialized);
    }
}

TEST_F(DeviceTest, PortSwitchesCountOnlyAtOneAndTheMaskForcesPortsOn) {
    struct Case {
        uint32_t mask;        // "WWANCIDBufferPortConfig"; ~0: absent
        uint32_t gnssSwitch;  // "WWANFeatureGNSS"; ~0: absent
        uint32_t rxPerf;      // "_RxPerfOn"; ~0: absent
        const char* expected; // in the feature trace
        const char* rx;
    } cases[] = {
        {0x80, ~0u, ~0u, "GNSS 1 ", "receive performance switch 0"},
        {0x80, 0, 1, "GNSS 1 ", "receive performance switch 1"},
        {0, 2, 2, "GNSS 0 ", "receive performance switch 0"},
        {~0u, 1, ~0u, "GNSS 1 ", "receive performance switch 0"},
        {0, 0, ~0u, "GNSS 0 ", "receive performance switch 0"},
        {0, 0x1000001, ~0u, "GNSS 0 ", "receive performance switch 0"}, // 1 as REG_BINARY: not a DWORD
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected + std::to_string(c.mask));
        rig_.reset();
        model::registry::Clear();
        model::wpp::Clear();
        rig_ = std::make_unique<model::pnp::Rig>();
        const std::u16string& key = rig_->Node().DriverKey();
        if (c.mask != ~0u)
            model::registry::SetDword(key, u"WWANCIDBufferPortConfig", c.mask);
        if (c.gnssSwitch == 0x1000001)
            model::registry::SetValue(key, u"WWANFeatureGNSS", {REG_BINARY, {1, 0, 0, 0}});
        else if (c.gnssSwitch != ~0u)
            model::registry::SetDword(key, u"WWANFeatureGNSS", c.gnssSwitch);
        if (c.rxPerf != ~0u)
            model::registry::SetDword(key, u"_RxPerfOn", c.rxPerf);
        model::registry::SetDword(key, u"WWANFeatureAT", 1);
        model::registry::SetDword(key, u"WWANFeatureADB", 2);
        ASSERT_EQ(rig_->Add(), STATUS_SUCCESS);
        auto lines = model::wpp::Find("GetFeatureConfig: mask");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].text.find(std::string(": ") + c.expected), std::string::npos) << lines[0].text;
        EXPECT_NE(lines[0].text.find(" AT 1 ADB 0 "), std::string::npos) << lines[0].text;
        EXPECT_NE(lines[0].text.find("crash dump 1 flash 1"), std::string::npos) << lines[0].text;
        EXPECT_EQ(Traced(c.rx), 1u);
    }
}

TEST_F(DeviceTest, ASecondInstanceFailsPrepareAndLeavesTheFirstOneServed) {
    ASSERT_EQ(rig_->Start(), STATUS_SUCCESS);
    ASSERT_TRUE(ServesTheLowerDriver(1));
    {
        // A second modem function appears while the first device is up; the same driver adds it.
        SecondModem second;
        model::pnp::DeviceNode& node2 = second.node;
        model::pci::PciFunction& function2 = second.function;
        ASSERT_EQ(node2.Add(rig_->Driver()), STATUS_SUCCESS);
        EXPECT_EQ(node2.Start(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Traced("only one MBB device is served"), 1u);
        // The failed start asks for a platform-level reset; each device the PnP manager builds again fails
        // the same way, until the function is left failed. The reset each one asked for still holds its
        // context when its cleanup would reset the function, so no function-level reset reaches the bus.
        ASSERT_TRUE(node2.WaitGeneration(4, model::Now() + 60 * model::kTicksPerSecond));
        EXPECT_EQ(node2.FailedRebuilds(), 3);
        EXPECT_EQ(node2.Device(), nullptr);
        EXPECT_EQ(Traced("only one MBB device is served"), 4u);
        EXPECT_EQ(function2.ResetCount(PlatformLevelDeviceReset), 4);
        EXPECT_EQ(function2.ResetCount(FunctionLevelDeviceReset), 0);
    }
    // The driver still serves the first device, and its removal releases the library.
    EXPECT_TRUE(ServesTheLowerDriver(2));
    rig_->Finish();
    EXPECT_EQ(Traced("Mbb_EvtDeviceReleaseHardware: no device counted"), 0u);
    EXPECT_EQ(Traced("IpcCleanup: library cleanup"), 1u);
}

// A second instance's removal (its hardware never prepared) resets it and sleeps in its context cleanup;
// all the while the library still serves the first device: MbbCx's sends on it reach the library's own
// context, not the dying device's.
TEST_F(DeviceTest, ASecondInstancesCleanupLeavesTheLibraryWithTheDeviceItServes) {
    ASSERT_EQ(rig_->Start(), STATUS_SUCCESS);
    const int served = tarvex::test::ModemStateOnSend(Device());
    ASSERT_NE(served, -1);
    SecondModem second;
    model::pnp::DeviceNode& node2 = second.node;
    node2.HoldWork(true); // the reset it asks for waits: only its removal runs
    ASSERT_EQ(node2.Add(rig_->Driver()), STATUS_SUCCESS);
    EXPECT_EQ(node2.Start(), STATUS_UNSUCCESSFUL);
    std::atomic<bool> inCleanup{false};
    model::wpp::SetTap([&](const model::wpp::TraceRecord& r) {
        if (r.text.find("Mbb_EvtDeviceContextCleanup: enter") != std::string::npos)
            inCleanup = true;
    });
    model::Thread removal;
    removal.Start("removal of the second device", [&] { node2.Remove(); });
    ASSERT_TRUE(tarvex::test::Eventually([&] { return inCleanup.load(); }, 10 * kSecond));
    EXPECT_EQ(tarvex::test::ModemStateOnSend(Device()), served) << "sent on the device the library serves";
    removal.Join();
    model::wpp::SetTap(nullptr);
    EXPECT_EQ(tarvex::test::ModemStateOnSend(Device()), served);
}

TEST_F(DeviceTest, ADeviceRemovedBeforePrepareIsResetAndGivesItsCountBack) {
    ASSERT_EQ(rig_->Add(), STATUS_SUCCESS);
    const model::Ticks before = model::Now();
    rig_->Node().Remove();
    EXPECT_EQ(rig_->Function().ResetCount(FunctionLevelDeviceReset), 1);
    EXPECT_EQ(rig_->Function().Resets().size(), 1u);
    EXPECT_GE(model::Now() - before, 700 * kMs);
    // The next device is the only one counted: its hardware is prepared.
    ASSERT_EQ(rig_->Add(), STATUS_SUCCESS);
    EXPECT_EQ(rig_->Node().Start(), STATUS_SUCCESS);
}

TEST_F(DeviceTest, AFailedDeviceAddLeavesNoCountBehind) {
    struct Case {
        const char* what;
        void (*fail)(NTSTATUS);
    } cases[] = {
        {"NetDeviceInitConfig", model::netadapter::FailNetDeviceInitConfig},
        {"MbbDeviceInitConfig", model::mbbcx::FailInitConfig},
        {"MbbDeviceInitialize", model::mbbcx::FailInitialize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.fail(STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(rig_->Add(), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(Device(), nullptr);
        c.fail(STATUS_SUCCESS);
    }
    ASSERT_EQ(rig_->Add(), STATUS_SUCCESS);
    EXPECT_EQ(rig_->Node().Start(), STATUS_SUCCESS) << "a later device is the one device counted";
}

} // namespace
