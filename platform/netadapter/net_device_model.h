// The NetAdapterCx model's device side, for tests and the other models: whether device add made the device a
// net device, its power-policy callbacks, and the wake sources the OS has asked the device to arm (added by
// the test in place of the protocol stack; a bitmap pattern is previewed by the driver first).
#pragma once

#include <cstdint>
#include <vector>

#include "netadaptercx.h"

namespace model::netadapter {

struct NetDeviceRecord {
    bool initConfigured = false;
    NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS powerPolicy{};
};
NetDeviceRecord NetDevice(WDFDEVICE device);
// The next NetDeviceInitConfig fails with `status` (0: it succeeds again).
void FailNetDeviceInitConfig(NTSTATUS status);

// Adds a wake source; a bitmap pattern goes through EvtDevicePreviewBitmapPattern first and is added only
// when the driver accepts it. Returns the preview's status (STATUS_SUCCESS for the other types).
NTSTATUS AddWakeSource(WDFDEVICE device, NET_WAKE_SOURCE_TYPE type, uint32_t id = 0,
                       std::vector<uint8_t> pattern = {}, std::vector<uint8_t> mask = {});
void ClearWakeSources(WDFDEVICE device);

} // namespace model::netadapter
