// Fixture of the KMDF model's tests: a loaded driver with one device, violations recorded, and checks that
// every test ends with no framework object alive and nothing outstanding in the pool.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/kernel_model.h"
#include "kernel/vclock.h"
#include "wdf.h"
#include "wdf/wdf_model.h"
#include "../../support/test_lock.h"

namespace wdftest {

constexpr ULONG kDriverTag = model::PoolTag("Tdrv");

// Waits (a platform wait) until `cond` holds; state read by `cond` is changed under Update().
inline bool WaitUntil(const std::function<bool()>& cond,
                      model::Ticks timeout = 600 * model::kTicksPerSecond) {
    tarvex::test::TestLock lk;
    return model::Wait(lk, cond, model::Now() + timeout);
}

// Changes state that WaitUntil conditions read.
inline void Update(const std::function<void()>& change) {
    tarvex::test::TestLock lk;
    change();
    model::Notify(lk);
}

// Strings the callbacks record, in order. Size() may be read in a WaitUntil condition.
class Log {
public:
    void Add(const std::string& s) {
        Update([&] {
            items_.push_back(s);
            size_ = items_.size();
        });
    }
    std::vector<std::string> Items() {
        tarvex::test::TestLock lk;
        return items_;
    }
    size_t Size() const { return size_; }
    void Clear() {
        tarvex::test::TestLock lk;
        items_.clear();
        size_ = 0;
    }

private:
    std::vector<std::string> items_;
    std::atomic<size_t> size_{0};
};

Log& TheLog();

// How the next device add builds its device.
struct DeviceSetup {
    WDF_EXECUTION_LEVEL level = WdfExecutionLevelInheritFromParent;
    WDF_SYNCHRONIZATION_SCOPE scope = WdfSynchronizationScopeInheritFromParent;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    std::function<void(PWDFDEVICE_INIT)> beforeCreate;
    std::function<void(WDFDEVICE)> afterCreate;
};
DeviceSetup& NextDevice();

class WdfTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds the device as NextDevice() says.
    void AddTheDevice();
    // Removes the device now (the test checks what removal does).
    void RemoveTheDevice();

    WDFQUEUE NewQueue(WDF_EXECUTION_LEVEL level, WDF_SYNCHRONIZATION_SCOPE scope);

    // Violations whose rule contains `part`; the fixture fails the test on any it was not told to expect.
    int Violations(const std::string& part);
    void ExpectViolations() { violationsExpected_ = true; }

    PDRIVER_OBJECT driverObject_ = nullptr;
    WDFDRIVER driver_ = nullptr;
    WDFDEVICE device_ = nullptr;

private:
    size_t baseObjects_ = 0;
    size_t basePool_ = 0;
    bool violationsExpected_ = false;
    std::mutex mu_;
    std::vector<std::string> violations_;
    model::ViolationHandler oldHandler_;
};

} // namespace wdftest
