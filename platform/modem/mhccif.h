// The modem's MHCCIF doorbell block as the host reaches it through BAR2: host-to-device channels rung by
// writing the channel's bit (0x04) and then its number (0x0C); device-to-host status (0x10) acknowledged by
// writing 1s (0x14), with a mask (state 0x20, set 0x30, clear 0x40); the PM request word (0x12C).
// Not locked: the modem serialises every call.
#pragma once

#include <cstdint>
#include <optional>

namespace model::modem {

namespace mhccif {
constexpr uint64_t kHostBlock = 0x10024000;   // device address
constexpr uint64_t kDeviceBlock = 0x10025000; // device address
constexpr uint64_t kBlockSize = 0x1000;
constexpr uint32_t kRaise = 0x04;
constexpr uint32_t kChannel = 0x0C;
constexpr uint32_t kStatus = 0x10;
constexpr uint32_t kAck = 0x14;
constexpr uint32_t kMaskState = 0x20;
constexpr uint32_t kMaskSet = 0x30;
constexpr uint32_t kMaskClear = 0x40;
constexpr uint32_t kPmRequest = 0x12C;
constexpr unsigned kChannels = 32;
} // namespace mhccif

class Mhccif {
public:
    // Host access to the host block. A write of the channel number whose bit was raised returns the channel.
    uint32_t HostRead(uint32_t offset) const;
    std::optional<unsigned> HostWrite(uint32_t offset, uint32_t value);
    // Device block: 0x10 shows the channels rung and not yet taken by the firmware.
    uint32_t DeviceBlockRead(uint32_t offset) const;

    // Firmware side.
    void Raise(uint32_t bits) { status_ |= bits; }
    void Taken(unsigned channel) { rung_ &= ~(1u << channel); }
    uint32_t Status() const { return status_; }
    uint32_t Mask() const { return mask_; }
    uint32_t PmRequest() const { return pmRequest_; }
    // The level towards the MAC's vector 4: an unmasked status bit is pending.
    bool Pending() const { return (status_ & ~mask_) != 0; }
    uint64_t Unmatched() const { return unmatched_; }

private:
    uint32_t raised_ = 0; // bits written to 0x04, waiting for their channel number
    uint32_t rung_ = 0;
    uint32_t status_ = 0;
    uint32_t mask_ = 0xFFFFFFFF;
    uint32_t pmRequest_ = 0;
    uint64_t unmatched_ = 0; // channel numbers written without their bit
};

} // namespace model::modem
