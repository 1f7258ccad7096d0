// Power-setting callbacks: registration calls the callback at once with the current value, every change
// calls each registered one again, and unregistration waits for nothing (no change is delivered afterwards).
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "kernel/kernel_model.h"
#include "kernel/vclock.h"
#include "ntddk.h"

namespace {

struct Registration {
    GUID setting;
    PPOWER_SETTING_CALLBACK callback;
    PVOID context;
};

struct Settings {
    std::mutex mu;
    // Holds just the settings that were set, each GUID once, because SetPowerSetting overwrites an
    // existing entry before it thinks of appending.
    std::vector<std::pair<GUID, uint32_t>> values;
    std::map<void*, Registration> registrations; // by handle
    // Handles are plain numbers, 0x1000, then 0x1010 and so on, not pointers to memory. None is
    // handed out twice, so a stale handle cannot match a later registration.
    uintptr_t next = 0x1000;
};

Settings& S() {
    // Allocated once and never deleted, so it stays usable while other statics are destroyed at
    // exit.
    static auto* s = new Settings;
    return *s;
}

uint32_t ValueOf(const GUID& setting) { // under S().mu
    for (auto& [g, v] : S().values)
        if (g == setting)
            return v;
    // A setting nobody has set reads as 1 for the ASPM policy and 0 for the rest.
    return setting == GUID_PCIEXPRESS_ASPM_POLICY ? 1u : 0u;
}

} // namespace

namespace model {

uint32_t PowerSetting(const GUID& setting) {
    std::lock_guard<std::mutex> g(S().mu);
    return ValueOf(setting);
}

size_t PowerSettingCallbacks(const GUID& setting) {
    std::lock_guard<std::mutex> g(S().mu);
    size_t n = 0;
    for (auto& [h, r] : S().registrations)
        n += r.setting == setting ? 1 : 0;
    return n;
}

void SetPowerSetting(const GUID& setting, uint32_t value) {
    // Matching registrations are copied under the lock and called after its release: a callback
    // that registers, unregisters or reads a setting takes the same non-recursive mutex.
    std::vector<Registration> calls;
    {
        std::lock_guard<std::mutex> g(S().mu);
        bool found = false;
        for (auto& [gd, v] : S().values)
            if (gd == setting) {
                v = value;
                found = true;
            }
        if (!found)
            S().values.emplace_back(setting, value);
        for (auto& [h, r] : S().registrations)
            if (r.setting == setting)
                calls.push_back(r);
    }
    for (const Registration& r : calls) {
        // A fresh copy per call, so a callback that writes through its pointer cannot alter what
        // the next one sees.
        uint32_t v = value;
        r.callback(&r.setting, &v, sizeof v, r.context);
    }
}

} // namespace model

NTSTATUS PoRegisterPowerSettingCallback(PDEVICE_OBJECT DeviceObject, LPCGUID SettingGuid,
                                        PPOWER_SETTING_CALLBACK Callback, PVOID Context, PVOID* Handle) {
    (void)DeviceObject;
    if (model::CurrentIrql() != PASSIVE_LEVEL) {
        model::Violation("IRQL: PoRegisterPowerSettingCallback above PASSIVE_LEVEL", "passive-only call");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (SettingGuid == nullptr || Callback == nullptr || Handle == nullptr)
        return STATUS_INVALID_PARAMETER;
    uint32_t value;
    void* handle;
    {
        std::lock_guard<std::mutex> g(S().mu);
        handle = reinterpret_cast<void*>(S().next);
        S().next += 0x10;
        // Stored under the same lock as the read of the value: a concurrent change is either read
        // here or finds this registration.
        S().registrations[handle] = {*SettingGuid, Callback, Context};
        value = ValueOf(*SettingGuid);
    }
    *Handle = handle;
    GUID setting = *SettingGuid;
    // The lock is free and *Handle already written, so the callback may use its own handle. Its
    // result does not affect the returned status.
    Callback(&setting, &value, sizeof value, Context);
    return STATUS_SUCCESS;
}

NTSTATUS PoUnregisterPowerSettingCallback(PVOID Handle) {
    std::lock_guard<std::mutex> g(S().mu);
    // An unknown handle, or one already unregistered, erases nothing and gives
    // STATUS_INVALID_PARAMETER.
    return S().registrations.erase(Handle) != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
