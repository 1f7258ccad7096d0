// MbbCx, device side: it claims the device init before the device exists, takes the driver's configuration
// once the device does, and keeps the MBIM parameters and wake capabilities the driver gives it when the
// hardware is prepared.
#include <map>
#include <memory>
#include <mutex>

#include "kernel/vclock.h"
#include "mbbcx/mbbcx_internal.h"
#include "mbbcx/mbbcx_model.h"
#include "wdf/wdf_model.h"

namespace model::mbbcx {

namespace {

const int kInitKey = 0; // the key of MbbCx's record on a device init and its device

// Made by MbbDeviceInitConfig on the device init and later found on the device under the same key,
// so a device without one was never configured for MbbCx.
struct Record {
    std::mutex mu;
    DeviceRecord data;
    std::shared_ptr<void> mbim; // the MBIM side's state (mbbcx_mbim.cpp)
};

// Guards the two statuses below. They are not used up by a call: each keeps failing its function
// until it is set to a success status.
std::mutex g_faultMu;
NTSTATUS g_failInitConfig = STATUS_SUCCESS;
NTSTATUS g_failInitialize = STATUS_SUCCESS;

std::shared_ptr<Record> Of(WDFDEVICE device) {
    return device != nullptr ? std::static_pointer_cast<Record>(wdf::DeviceExtension(device, &kInitKey))
                             : nullptr;
}

bool PassiveOnly(const char* api) {
    if (CurrentIrql() != PASSIVE_LEVEL) {
        Violation("IRQL: MbbCx call above PASSIVE_LEVEL", api);
        return false;
    }
    return true;
}

} // namespace

// Hands out a copy taken under the lock, so callers can read it and run the client's callbacks
// without holding the mutex. An unknown device gives a default record.
DeviceRecord Device(WDFDEVICE device) {
    auto r = Of(device);
    if (!r)
        return {};
    std::lock_guard<std::mutex> g(r->mu);
    return r->data;
}

void FailInitConfig(NTSTATUS status) {
    std::lock_guard<std::mutex> g(g_faultMu);
    g_failInitConfig = status;
}

void FailInitialize(NTSTATUS status) {
    std::lock_guard<std::mutex> g(g_faultMu);
    g_failInitialize = status;
}

std::shared_ptr<void> internal::MbimSlot(WDFDEVICE device,
                                         const std::function<std::shared_ptr<void>()>& make) {
    auto r = Of(device);
    if (!r)
        return nullptr;
    std::lock_guard<std::mutex> g(r->mu);
    // The check and the creation share one lock, so concurrent first callers get the same state.
    // As make runs with the mutex held, it must not call Device or MbimSlot for this device.
    if (!r->mbim)
        r->mbim = make();
    return r->mbim;
}

bool InitConfigured(PWDFDEVICE_INIT init) {
    return init != nullptr && wdf::InitExtension(init, &kInitKey) != nullptr;
}

} // namespace model::mbbcx

using namespace model::mbbcx;

NTSTATUS MbbDeviceInitConfig(PWDFDEVICE_INIT DeviceInit) {
    if (!PassiveOnly("MbbDeviceInitConfig"))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (DeviceInit == nullptr)
        return STATUS_INVALID_PARAMETER;
    {
        // Returns before a record is attached, so the same init can be configured once the failure
        // is lifted.
        std::lock_guard<std::mutex> g(g_faultMu);
        if (!NT_SUCCESS(g_failInitConfig))
            return g_failInitConfig;
    }
    if (model::wdf::InitExtension(DeviceInit, &kInitKey) != nullptr) {
        model::Violation("MbbCx: MbbDeviceInitConfig twice", "the device init is already an MBB device's");
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto r = std::make_shared<Record>();
    r->data.initConfigured = true;
    model::wdf::SetInitExtension(DeviceInit, &kInitKey, r);
    return STATUS_SUCCESS;
}

NTSTATUS MbbDeviceInitialize(WDFDEVICE Device, const MBB_DEVICE_CONFIG* Config) {
    if (!PassiveOnly("MbbDeviceInitialize"))
        return STATUS_INVALID_DEVICE_REQUEST;
    // The size must match exactly, and these three callbacks are mandatory. The one for session
    // data may be null; SendSessionData then answers STATUS_NOT_SUPPORTED.
    if (Config == nullptr || Config->Size != sizeof(MBB_DEVICE_CONFIG) ||
        Config->EvtMbbDeviceSendMbimFragment == nullptr ||
        Config->EvtMbbDeviceReceiveMbimFragment == nullptr || Config->EvtMbbDeviceCreateAdapter == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto r = Of(Device);
    if (!r) {
        model::Violation("MbbCx: MbbDeviceInitialize without MbbDeviceInitConfig",
                         "the device's init was not configured for MbbCx");
        return STATUS_INVALID_DEVICE_STATE;
    }
    {
        std::lock_guard<std::mutex> g(g_faultMu);
        if (!NT_SUCCESS(g_failInitialize))
            return g_failInitialize;
    }
    {
        // Testing and setting the flag under one lock lets only one of two concurrent calls
        // succeed, so the removal hook is added once per device.
        std::lock_guard<std::mutex> g(r->mu);
        if (r->data.initialized) {
            model::Violation("MbbCx: MbbDeviceInitialize twice", "the device is initialised already");
            return STATUS_INVALID_DEVICE_STATE;
        }
        r->data.initialized = true;
        r->data.config = *Config;
    }
    // On removal the hook closes the MBIM side and waits for running callbacks. It is added after
    // the record's mutex is released, and StopMbim itself takes that mutex through MbimSlot.
    model::wdf::AddRemovalHook(Device, [Device] { internal::StopMbim(Device); });
    return STATUS_SUCCESS;
}

VOID MbbDeviceSetMbimParameters(WDFDEVICE Device, PMBB_DEVICE_MBIM_PARAMETERS MbimParameters) {
    auto r = Of(Device);
    if (!r || !r->data.initialized) {
        model::Violation("MbbCx: MBIM parameters for a device MbbCx did not initialise",
                         "MbbDeviceSetMbimParameters");
        return;
    }
    if (MbimParameters == nullptr || MbimParameters->Size != sizeof(MBB_DEVICE_MBIM_PARAMETERS)) {
        model::Violation("MbbCx: bad parameter", "MBB_DEVICE_MBIM_PARAMETERS null or of the wrong size");
        return;
    }
    std::lock_guard<std::mutex> g(r->mu);
    // The count tells whether parameters were ever given: until then, or while MaximumFragmentSize
    // is 0, the MBIM side uses fragments of 2048 bytes. A later call replaces the earlier values.
    r->data.parameterCalls++;
    r->data.parameters = *MbimParameters;
}

VOID MbbDeviceSetWakeCapabilities(WDFDEVICE Device, PMBB_DEVICE_WAKE_CAPABILITIES WakeCapabilities) {
    auto r = Of(Device);
    if (!r || !r->data.initialized) {
        model::Violation("MbbCx: wake capabilities for a device MbbCx did not initialise",
                         "MbbDeviceSetWakeCapabilities");
        return;
    }
    if (WakeCapabilities == nullptr || WakeCapabilities->Size != sizeof(MBB_DEVICE_WAKE_CAPABILITIES)) {
        model::Violation("MbbCx: bad parameter", "MBB_DEVICE_WAKE_CAPABILITIES null or of the wrong size");
        return;
    }
    std::lock_guard<std::mutex> g(r->mu);
    // Counts accepted calls only, since a rejected one returns above; the record keeps the
    // capabilities of the last.
    r->data.wakeCalls++;
    r->data.wake = *WakeCapabilities;
}
