/*
 * Loads a driver for a test, adds and removes its device on request, and checks at the end that
 * live objects and pool bytes are back at their starting values. SetUp registers EvtDeviceAdd with
 * the driver, and AddTheDevice adds a device through that driver, shaped by the shared
 * DeviceSetup. A test therefore fills NextDevice() before it calls AddTheDevice. Broken rules
 * reach violations_ through a handler that stays installed until TearDown.
 */
#include "wdf_test_support.h"

namespace wdftest {

Log& TheLog() {
    static Log log;
    return log;
}

DeviceSetup& NextDevice() {
    static DeviceSetup setup;
    return setup;
}

namespace {

NTSTATUS EvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    DeviceSetup& s = NextDevice();
    // Size stays zero unless the test initialised pnp, so a default setup registers no callbacks.
    if (s.pnp.Size != 0)
        WdfDeviceInitSetPnpPowerEventCallbacks(init, &s.pnp);
    if (s.beforeCreate)
        s.beforeCreate(init);
    WDF_OBJECT_ATTRIBUTES attrs;
    WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
    attrs.ExecutionLevel = s.level;
    attrs.SynchronizationScope = s.scope;
    WDFDEVICE dev;
    NTSTATUS st = WdfDeviceCreate(&init, &attrs, &dev);
    if (NT_SUCCESS(st) && s.afterCreate)
        s.afterCreate(dev);
    return st;
}

} // namespace

void WdfTest::SetUp() {
    model::PoolClearFaults();
    TheLog().Clear();
    // The setup is static, so hooks left by an earlier test would still refer to that test's dead
    // locals.
    NextDevice() = DeviceSetup{};
    // Both baselines come before the driver object exists, because TearDown compares after freeing
    // it.
    baseObjects_ = model::wdf::LiveObjects();
    basePool_ = model::PoolOutstandingBytes();
    oldHandler_ = model::SetViolationHandler([this](const std::string& rule, const std::string& detail) {
        std::lock_guard<std::mutex> g(mu_);
        violations_.push_back(rule + ": " + detail);
    });
    driverObject_ = model::wdf::NewDriverObject();
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
    config.DriverPoolTag = kDriverTag;
    ASSERT_EQ(WdfDriverCreate(driverObject_, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver_),
              STATUS_SUCCESS);
    ASSERT_EQ(model::wdf::DriverOf(driverObject_), driver_);
}

void WdfTest::AddTheDevice() {
    ASSERT_EQ(model::wdf::AddDevice(driver_, &device_), STATUS_SUCCESS);
}

void WdfTest::RemoveTheDevice() {
    model::wdf::RemoveDevice(device_);
    device_ = nullptr;
}

void WdfTest::TearDown() {
    // RemoveTheDevice clears device_, so a device the test already removed is not removed again.
    if (device_ != nullptr)
        RemoveTheDevice();
    if (driver_ != nullptr)
        model::wdf::UnloadDriver(driver_);
    model::wdf::FreeDriverObject(driverObject_);
    // The installed handler captures this, so it must go before the fixture is destroyed.
    model::SetViolationHandler(std::move(oldHandler_));
    EXPECT_EQ(model::wdf::LiveObjects(), baseObjects_);
    EXPECT_EQ(model::PoolOutstandingBytes(), basePool_) << model::PoolReport();
    if (!violationsExpected_) {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& v : violations_)
            ADD_FAILURE() << "violation: " << v;
    }
}

WDFQUEUE WdfTest::NewQueue(WDF_EXECUTION_LEVEL level, WDF_SYNCHRONIZATION_SCOPE scope) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    config.PowerManaged = WdfFalse;
    WDF_OBJECT_ATTRIBUTES attrs;
    WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
    attrs.ExecutionLevel = level;
    attrs.SynchronizationScope = scope;
    WDFQUEUE q = nullptr;
    EXPECT_EQ(WdfIoQueueCreate(device_, &config, &attrs, &q), STATUS_SUCCESS);
    return q;
}

int WdfTest::Violations(const std::string& part) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    // The search covers rule and detail joined by a colon.
    for (const auto& v : violations_)
        if (v.find(part) != std::string::npos)
            n++;
    return n;
}

} // namespace wdftest
