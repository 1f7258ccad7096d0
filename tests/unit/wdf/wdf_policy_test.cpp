// The framework's checks on the power policy and on requests, each shown by planting the fault.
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

TEST_F(Policy, ARequestCompletedTwiceIsReported) {
    AddTheDevice();
    WDFIOTARGET target = WdfDeviceGetIoTarget(device_);
    ASSERT_NE(target, nullptr);
    WDFREQUEST request = nullptr;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &request), STATUS_SUCCESS);
    WdfRequestComplete(request, STATUS_SUCCESS);
    ExpectViolations();
    WdfRequestComplete(request, STATUS_CANCELLED);
    EXPECT_EQ(Violations("request completed twice"), 1);
    EXPECT_EQ(WdfRequestGetStatus(request), STATUS_SUCCESS);
    WdfObjectDelete(request);
}

} // namespace
