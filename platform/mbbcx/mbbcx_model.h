// The MbbCx model's own interface: what the class extension was given by the driver at device add and
// prepare hardware, and its failure injection.
#pragma once

#include <cstdint>

#include "mbbcx.h"

namespace model::mbbcx {

struct DeviceRecord {
    bool initConfigured = false; // MbbDeviceInitConfig ran on the device's init
    bool initialized = false;    // MbbDeviceInitialize succeeded
    MBB_DEVICE_CONFIG config{};
    int parameterCalls = 0;
    MBB_DEVICE_MBIM_PARAMETERS parameters{};
    int wakeCalls = 0;
    MBB_DEVICE_WAKE_CAPABILITIES wake{};
};

// Null-safe: a device MbbCx never saw gives an empty record.
DeviceRecord Device(WDFDEVICE device);
// The next calls fail with `status` (0: they succeed again).
void FailInitConfig(NTSTATUS status);
void FailInitialize(NTSTATUS status);
// Whether an init was configured by MbbDeviceInitConfig (for the PnP model, before the device exists).
bool InitConfigured(PWDFDEVICE_INIT init);

} // namespace model::mbbcx
