// Resets and removals driven by the platform: a platform-level reset and re-enumerate-self tear the device's
// stack down and build a new one (new device, the old one's pool and objects gone); a function-level reset
// on the running device resets the modem to its boot ROM; surprise removal takes the framework's path; and
// unload reports what a driver leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outside.h"
#include "../../unit/kernel/kernel_test_support.h"
#include "kernel/kernel_model.h"
#include "pci_bus.h"
#include "boot_fixture.h"
#include "mbb_reset.h"
#include "pnp/rig.h"
#include "pnp/user_io.h"
#include "wpp/recorder.h"

using model::pnp::Rig;
namespace drv = tarvex::test::driver;

namespace {

constexpr model::Ticks kSecond = model::kTicksPerSecond;
constexpr model::Ticks kSettle = 500 * model::kTicksPerMs;

template <class I> bool query(WDFDEVICE device, const GUID& type, I* itf) {
    return NT_SUCCESS(
        WdfFdoQueryForInterface(device, &type, reinterpret_cast<INTERFACE*>(itf), sizeof *itf, 1, nullptr));
}

class ResetTest : public ::testing::Test {
protected:
    void SetUp() override {
        drv::Clear();
        ASSERT_TRUE(NT_SUCCESS(rig_.Start()));
        // The cold-boot start has reported; what the first device holds is the baseline of a fresh one.
        ASSERT_TRUE(drv::WaitEvents(1, model::Now() + kSecond));
        model::SleepFor(kSettle);
        pool_ = model::PoolOutstandingCount();
        objects_ = model::wdf::LiveObjects();
        report_ = model::wdf::ObjectReport();
    }
    void TearDown() override {
        rig_.Finish();
        EXPECT_EQ(model::pnp::Leftovers(), "");
    }
    // The second device is up like the first: the first one's allocations and objects went with it.
    void ExpectFreshDevice() {
        ASSERT_TRUE(rig_.Node().WaitGeneration(2, model::Now() + 5 * kSecond))
            << "generation " << rig_.Node().Generation() << ", failed rebuilds "
            << rig_.Node().FailedRebuilds();
        ASSERT_NE(rig_.Node().Device(), nullptr);
        EXPECT_EQ(rig_.Node().Generation(), 2);
        EXPECT_TRUE(rig_.Node().InD0());
        // Buffers in flight (pool refills, state work) come and go: the count settles where it began.
        tarvex::test::Eventually([&] { return model::PoolOutstandingCount() == pool_; }, 5 * kSecond);
        EXPECT_EQ(model::PoolOutstandingCount(), pool_) << model::PoolReport();
        EXPECT_EQ(model::wdf::ObjectReport(), report_);
        EXPECT_EQ(model::wdf::LiveObjects(), objects_);
    }
    Rig rig_;
    size_t pool_ = 0;
    size_t objects_ = 0;
    std::string report_;
};

TEST_F(ResetTest, PlatformLevelResetRemovesAndAddsTheDeviceAgain) {
    WDFDEVICE old = rig_.Node().Device();
    DEVICE_RESET_INTERFACE_STANDARD reset{};
    ASSERT_TRUE(query(old, GUID_DEVICE_RESET_INTERFACE_STANDARD, &reset));
    ASSERT_EQ(reset.DeviceReset(reset.Context, PlatformLevelDeviceReset, 0, nullptr), STATUS_SUCCESS);
    reset.InterfaceDereference(reset.Context);
    ExpectFreshDevice();
    // The old stack went the surprise-removal way; the modem was power-cycled in between.
    auto calls = drv::PnpCalls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "surprise removal");
    EXPECT_EQ(calls[1], "D0 exit");
    EXPECT_EQ(calls[2], "release hardware");
    EXPECT_EQ(rig_.Modem().Resets(), 1u);
}

TEST_F(ResetTest, FunctionLevelResetThenReenumerateSelfGivesANewDevice) {
    rig_.Modem().SetBootStatus(0x0011); // boot ROM, a sub-stage the reset takes back to 0
    // A tool asks the driver for the reset: it runs on the live device, and its completion re-enumerates.
    NTSTATUS opened = STATUS_UNSUCCESSFUL;
    auto file =
        model::pnp::UserFile::OpenDevice(rig_.Node().Device(), &opened, model::wdf::Caller::Administrator);
    ASSERT_NE(file, nullptr) << std::hex << opened;
    EXPECT_EQ(file->Ioctl(MBB_IOCTL_FLDR, {0, 0, 0, 0}, 4).status, STATUS_SUCCESS);
    file.reset();
    ASSERT_TRUE(rig_.Function().WaitCompletedResets(1, model::Now() + kSecond));
    const auto resets = rig_.Function().Resets();
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].type, FunctionLevelDeviceReset);
    EXPECT_TRUE(resets[0].withCompletion);
    EXPECT_EQ(rig_.Modem().Resets(), 1u);
    EXPECT_EQ(rig_.Modem().BootStatus() & 0xFFFF, 0u); // back in the boot ROM
    ExpectFreshDevice();
    EXPECT_EQ(rig_.Function().Reenumerations(), 1);
}

TEST_F(ResetTest, SurpriseRemovalTakesTheFrameworkPathWithTheDeviceGone) {
    rig_.Modem().SetLinkLost(true);
    rig_.Node().SurpriseRemove();
    EXPECT_EQ(rig_.Node().Device(), nullptr);
    EXPECT_EQ(drv::PnpCalls(), (std::vector<std::string>{"surprise removal", "D0 exit", "release hardware"}));
}

TEST_F(ResetTest, UnloadReportsPoolAndObjectsTheDriverLeft) {
    ktest::ViolationRecorder v;
    // Planted: an allocation and a timer reference the driver never gives back.
    void* leaked = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, model::PoolTag("Leak"));
    ASSERT_NE(leaked, nullptr);
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, [](WDFTIMER) {});
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = rig_.Node().Device();
    WDFTIMER timer = nullptr;
    ASSERT_TRUE(NT_SUCCESS(WdfTimerCreate(&config, &attributes, &timer)));
    WdfObjectReference(timer);
    rig_.Finish();
    EXPECT_EQ(v.Count("driver unloaded with allocations outstanding"), 1) << v.Text();
    EXPECT_EQ(v.Count("driver unloaded with framework objects alive"), 1) << v.Text();
    EXPECT_NE(v.Text().find("Leak"), std::string::npos);
    WdfObjectDereference(timer);
    ExFreePoolWithTag(leaked, model::PoolTag("Leak"));
}

} // namespace

namespace {

TEST_F(ResetTest, SystemSleepCutsPowerAndTheDeviceColdBootsOnResume) {
    model::wpp::Clear();
    ASSERT_TRUE(NT_SUCCESS(rig_.Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::Sleep)));
    EXPECT_FALSE(rig_.Modem().MainPower());
    ASSERT_TRUE(NT_SUCCESS(rig_.Node().PowerUp()));
    // Power came back as a fundamental reset; the bus restored the configuration before the driver's D0
    // entry touched the function, and the library booted the modem again.
    EXPECT_EQ(rig_.Modem().Resets(), 1u);
    const uint64_t gated = rig_.Modem().GatedAccesses().barAccesses;
    model::SleepFor(100 * model::kTicksPerMs);
    EXPECT_EQ(rig_.Modem().GatedAccesses().barAccesses, gated);
    EXPECT_EQ(model::wpp::CountMatching("cold resume"), 1u);
    EXPECT_TRUE(rig_.Node().InD0());
}

} // namespace
