// The lower vendor (IHV) driver in the MBB device's stack, below the function driver. It logs every request
// that reaches it and answers the control codes the function driver sends: the D0 notifications (0x220CA4,
// 0x220CA8), the MBIM copies (0x220C98 modem messages, 0x220C9C host commands) and the packet reads
// (0x220C94), which stay pending until the driver has a packet of its own to hand up (a command for the
// modem, a message for MbbCx or a reset request) or the read is cancelled. Tests choose its answers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/vclock.h"
#include "wdf/wdf_model.h"

namespace model::ihv {

constexpr ULONG kIoctlReadPacket = 0x220C94;
constexpr ULONG kIoctlModemMessage = 0x220C98;
constexpr ULONG kIoctlHostCommand = 0x220C9C;
constexpr ULONG kIoctlD0Entry = 0x220CA4;
constexpr ULONG kIoctlD0Exit = 0x220CA8;

// The packet reads' statuses the function driver acts on.
constexpr NTSTATUS kPacketForModem = STATUS_SUCCESS;
constexpr NTSTATUS kPacketForMbbCx = static_cast<NTSTATUS>(0x40100001);
constexpr NTSTATUS kResetNeeded = static_cast<NTSTATUS>(0xC0000450);
constexpr NTSTATUS kResetNeededPort = STATUS_PORT_DISCONNECTED; // 0xC0000037

struct Entry {
    Ticks at = 0;
    wdf::IoType type = wdf::IoType::DeviceControl;
    ULONG code = 0;
    std::vector<uint8_t> input;
    size_t outLen = 0;
    NTSTATUS status = STATUS_PENDING; // how it was answered (pending until then)
    KIRQL irql = 0;                   // the sender's
};

// An IHV packet as the driver hands it up: route, target, length, reserved, the message, 8 zero bytes.
std::vector<uint8_t> Packet(uint32_t route, uint32_t target, const std::vector<uint8_t>& message);

class LowerDriver : public wdf::IoDevice {
public:
    void Dispatch(const wdf::IrpRef& irp) override;

    // Every request that reached the driver, in arrival order.
    std::vector<Entry> Log() const;
    std::vector<ULONG> Codes() const; // the control codes of the log, in order
    // Drops the log's answered requests (those still pending stay), as a driver that runs for long keeps no
    // record of what it answered.
    void ForgetAnswered();
    size_t Count(ULONG code) const;
    // Waits (a platform wait) until `n` requests with `code` have arrived.
    bool WaitCount(ULONG code, size_t n, Ticks timeout = 60 * kTicksPerSecond) const;

    // The status a control code is answered with from now on (default: success for the codes above,
    // STATUS_INVALID_DEVICE_REQUEST for others); `times` answers only that many, then the default again.
    void SetAnswer(ULONG code, NTSTATUS status, int times = -1);
    // Requests of `code` stay pending until ReleaseHeld (or cancellation).
    void Hold(ULONG code, bool hold);
    void ReleaseHeld(ULONG code, NTSTATUS status);
    size_t Held(ULONG code) const;

    // A packet for the next packet read (or the one pending now): its status and its bytes.
    void QueuePacket(NTSTATUS status, std::vector<uint8_t> bytes);
    // While `status` is an error, every packet read fails with it at once (no vendor driver behind the
    // code, the code unsupported); STATUS_SUCCESS: reads wait for packets again.
    void FailReads(NTSTATUS status);
    // Sees every control request as it arrives (toDriver true: its code and input) and every packet a read
    // hands up (toDriver false: the read's code, its status and the packet); none: no tap.
    using Tap =
        std::function<void(bool toDriver, ULONG code, NTSTATUS status, const std::vector<uint8_t>& bytes)>;
    void SetTap(Tap tap);

    // Packet reads waiting in the driver for a packet.
    size_t PendingReads() const;
    bool WaitPendingReads(size_t n, Ticks timeout = 60 * kTicksPerSecond) const;

private:
    struct Answer {
        NTSTATUS status;
        int times;
    };
    struct Pending {
        wdf::IrpRef irp;
        size_t entry;
    };
    struct Completion {
        wdf::IrpRef irp;
        NTSTATUS status;
        size_t information;
        bool read = false; // a packet read: the tap sees what it hands up
    };
    // Outside the lock: the tap, then the completions.
    void Complete(const std::vector<Completion>& done);
    // Under the lock: pairs pending reads with queued packets.
    void ServeReads(std::vector<Completion>& done);
    void Cancel(const wdf::IrpRef& irp);

    // Under the scheduler lock.
    std::vector<Entry> log_;
    std::map<ULONG, Answer> answers_;
    std::map<ULONG, bool> hold_;
    std::deque<Pending> reads_;
    std::map<ULONG, std::deque<Pending>> held_;
    std::deque<std::pair<NTSTATUS, std::vector<uint8_t>>> packets_;
    NTSTATUS failReads_ = STATUS_SUCCESS;
    Tap tap_;
};

} // namespace model::ihv
