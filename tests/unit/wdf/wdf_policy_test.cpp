// The framework's checks on the power policy and on requests, each shown by planting the fault.
#include "pnp/user_io.h"
#include "wdf_test_support.h"

namespace {

using namespace wdftest;

class Policy : public WdfTest {};

TEST_F(Policy, IdleSettingsAssignedAbovePassiveAreRefused) {
    AddTheDevice();
    ExpectViolations();
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCanWakeFromS0);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS st = WdfDeviceAssignS0IdleSettings(device_, &idle);
    KeLowerIrql(old);
    EXPECT_FALSE(NT_SUCCESS(st));
    EXPECT_EQ(Violations("IRQL"), 1);
    EXPECT_TRUE(model::wdf::Power(device_).idle.empty()) << "a refused call assigns nothing";
}

// A request the driver created is deleted, never completed; an incoming request the driver still holds a
// reference to stays a valid handle after its completion, so completing it again is the fault to report.
TEST_F(Policy, ARequestCompletedTwiceIsReported) {
    WDFQUEUE manual = nullptr;
    NextDevice().afterCreate = [&](WDFDEVICE d) {
        WDF_IO_QUEUE_CONFIG c;
        WDF_IO_QUEUE_CONFIG_INIT(&c, WdfIoQueueDispatchManual);
        c.PowerManaged = WdfFalse;
        ASSERT_EQ(WdfIoQueueCreate(d, &c, WDF_NO_OBJECT_ATTRIBUTES, &manual), STATUS_SUCCESS);
        ASSERT_EQ(WdfDeviceConfigureRequestDispatching(d, manual, WdfRequestTypeWrite), STATUS_SUCCESS);
    };
    AddTheDevice();
    ExpectViolations();

    WDFREQUEST created = nullptr;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfDeviceGetIoTarget(device_), &created),
              STATUS_SUCCESS);
    WdfRequestComplete(created, STATUS_SUCCESS);
    EXPECT_EQ(Violations("driver-created request"), 1);
    WdfObjectDelete(created);

    auto f = model::pnp::UserFile::OpenDevice(device_);
    ASSERT_NE(f, nullptr);
    auto write = f->StartWrite({1, 2, 3});
    WDFREQUEST r = nullptr;
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(manual, &r), STATUS_SUCCESS);
    WdfObjectReference(r);
    WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, 3);
    WdfRequestComplete(r, STATUS_CANCELLED);
    EXPECT_EQ(Violations("after completion"), 1);
    const auto result = model::pnp::UserFile::Await(write);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << "the second completion changes nothing the caller sees";
    EXPECT_EQ(result.information, 3u);
    WdfObjectDereference(r);
    f.reset();
}

} // namespace
