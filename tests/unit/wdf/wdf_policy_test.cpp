// The framework's checks on the power policy, the default I/O target and its requests, each shown by
// planting the fault.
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

TEST_F(Policy, SynchronousIoctlsReachTheDriverBelowInOrder) {
    AddTheDevice();
    WDFIOTARGET target = WdfDeviceGetIoTarget(device_);
    model::wdf::SetLowerDriver(device_,
                               [](ULONG code) { return code == 2 ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS; });
    WDFREQUEST request = nullptr;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &request), STATUS_SUCCESS);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    // Sent without a format: refused.
    EXPECT_FALSE(WdfRequestSend(request, target, &options));
    for (ULONG code : {1u, 2u}) {
        WDF_REQUEST_REUSE_PARAMS reuse;
        WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
        ASSERT_EQ(WdfRequestReuse(request, &reuse), STATUS_SUCCESS);
        ASSERT_EQ(WdfIoTargetFormatRequestForIoctl(target, request, code, nullptr, nullptr, nullptr, nullptr),
                  STATUS_SUCCESS);
        EXPECT_TRUE(WdfRequestSend(request, target, &options));
        EXPECT_EQ(WdfRequestGetStatus(request), code == 2 ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS);
    }
    EXPECT_EQ(model::wdf::LowerIoctls(device_), (std::vector<ULONG>{1, 2}));
    WdfObjectDelete(request);
}

} // namespace
