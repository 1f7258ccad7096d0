// Device-wide accessors: the remembered MBB device and the reset and MbbCx state read from its context.
#include <gtest/gtest.h>

#include "ipc_upcalls.h"
#include "mbb_driver.h"
#include "wdf/wdf_model.h"

namespace {

// The MBB device's context goes with its device: the library must not find it afterwards.
VOID ForgetOnCleanup(WDFOBJECT device) {
    Mbb_ForgetWdfDevice(static_cast<WDFDEVICE>(device));
}

// Runs when the test adds a device. The cleanup callback hangs on the device's own attributes, so
// it is handed the same handle that has to be forgotten, and a failed create goes back to the
// caller as its status.
NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MBB_DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = ForgetOnCleanup;
    WDFDEVICE device;
    return WdfDeviceCreate(&init, &attributes, &device);
}

TEST(DeviceAccessors, ResetStatesFldrAndMbbCxFlags) {
    PDRIVER_OBJECT driver_object = model::wdf::NewDriverObject();
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    WDFDRIVER driver = nullptr;
    ASSERT_TRUE(
        NT_SUCCESS(WdfDriverCreate(driver_object, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver)));
    WDFDEVICE device = nullptr;
    ASSERT_TRUE(NT_SUCCESS(model::wdf::AddDevice(driver, &device)));

    EXPECT_EQ(IpcGetWdfDevice(device), device);
    EXPECT_EQ(IpcGetWdfDevice(nullptr), device) << "asking without a device finds the remembered one";
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);

    // Each pair is a state and the answer expected for it: 0 and 2 to 5 mean no reset, 7 to 9 mean
    // one is running.
    const std::pair<LONG, BOOLEAN> states[] = {{0, FALSE}, {2, FALSE}, {3, FALSE}, {4, FALSE},
                                               {5, FALSE}, {7, TRUE},  {8, TRUE},  {9, TRUE}};
    for (auto [state, reset] : states) {
        ctx->DeviceState = state;
        EXPECT_EQ(IpcIsResetInProgress(), reset) << "state " << state;
    }
    // State 3 gave FALSE in the table, so the TRUE expected below can come only from FldrRunning.
    ctx->DeviceState = 3;
    EXPECT_FALSE(IpcIsFldrInProgress());
    ctx->FldrRunning = TRUE;
    EXPECT_TRUE(IpcIsFldrInProgress());
    EXPECT_TRUE(IpcIsResetInProgress()) << "a running FLDR counts as a reset";

    // The framework zeroes a new context, so the flag reads FALSE without having been set.
    EXPECT_FALSE(IpcIsMbbCxInitialized());
    ctx->MbbCxInitialized = TRUE;
    EXPECT_TRUE(IpcIsMbbCxInitialized());

    // Removal ends the context's life, so ctx must not be used from here on; with no device to
    // find, the reset query has to answer FALSE.
    model::wdf::RemoveDevice(device);
    EXPECT_EQ(IpcGetWdfDevice(nullptr), nullptr) << "a device whose context is gone is not found";
    EXPECT_FALSE(IpcIsResetInProgress());
    model::wdf::UnloadDriver(driver);
    model::wdf::FreeDriverObject(driver_object);
}

} // namespace
