// Shim test support: the driver fixture, and a test double for the MBB client driver's transmit completion
// until that queue is built (it records each wrapper chain it is handed and the chain link the completion
// sees).
#include "ipc_upcalls.h"
#include "mbb_driver.h"
#include "shim_test_support.h"
#include "wdf/wdf_model.h"

std::vector<TxCompletion>& TxCompletions() {
    static std::vector<TxCompletion> calls;
    return calls;
}

VOID WwanTx_IndicateCompletions(sk_buff* first) {
    TxCompletions().push_back({first, first->chain_next});
}

void ShimDriverTest::SetUp() {
    ShimTest::SetUp();
    driver_object_ = model::wdf::NewDriverObject();
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    ASSERT_TRUE(
        NT_SUCCESS(WdfDriverCreate(driver_object_, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver_)));
    ASSERT_TRUE(NT_SUCCESS(model::wdf::AddDevice(driver_, &device_)));
    IpcGetWdfDevice(device_);
}

void ShimDriverTest::TearDown() {
    if (device_ != nullptr) {
        Mbb_ForgetWdfDevice(device_);
        model::wdf::RemoveDevice(device_);
    }
    if (driver_ != nullptr)
        model::wdf::UnloadDriver(driver_);
    if (driver_object_ != nullptr)
        model::wdf::FreeDriverObject(driver_object_);
    ShimTest::TearDown();
}
