// What the MbbCx model's device and MBIM sides share.
#pragma once

#include <functional>
#include <memory>

#include "mbbcx.h"

namespace model::mbbcx::internal {

// The device's MBIM state, made by `make` on first use; null for a device MbbCx never saw.
std::shared_ptr<void> MbimSlot(WDFDEVICE device, const std::function<std::shared_ptr<void>()>& make);
// The device is being removed: no fetch starts any more, and the one running has ended on return.
void StopMbim(WDFDEVICE device);

} // namespace model::mbbcx::internal
