// The upper driver on a COM child: the function driver a child PDO loads. It attaches above the PDO,
// registers its device interface on it, takes the modem's data that the bus driver pushes with IOCTL 0x2200A0
// (answering at once, or holding it past the sender's time-out), hands what it took to user-mode reads (a
// read waits until there is data), passes writes and other I/O down to the PDO, and takes part in the PnP
// manager's query-remove of its device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/vclock.h"
#include "wdf/wdf_model.h"

namespace model::pnp {

class UpperDriver : public wdf::IoDevice, public std::enable_shared_from_this<UpperDriver> {
public:
    static constexpr ULONG kIoctlPortData = 0x2200A0;

    // Loads on `pdo`: attaches above it and registers (and enables) an interface of `interfaceClass`.
    static std::shared_ptr<UpperDriver> Load(WDFDEVICE pdo, const GUID& interfaceClass);
    void Unload();

    void Dispatch(const wdf::IrpRef& irp) override;

    // The port data delivered to it, one entry per IOCTL it completed with success.
    std::vector<std::vector<uint8_t>> Delivered() const;
    size_t DeliveredCount() const;
    bool WaitDelivered(size_t n, Ticks timeout = 10 * kTicksPerSecond) const;
    // Forgets the deliveries kept so far (what is not yet read stays to be read).
    void ForgetDelivered();
    // Holds deliveries instead of answering them (a driver that blocks); held ones are answered on Release or
    // complete with STATUS_CANCELLED when the sender gives up.
    void Block(bool block);
    size_t Cancelled() const;
    // Files the bus driver (or anyone) has open on it.
    size_t OpenFiles() const;
    const std::string& Link() const { return link_; }
    WDFDEVICE Pdo() const { return pdo_; }

private:
    // Caller holds the scheduler lock: the delivery joins the unread bytes and serves waiting reads, which
    // the caller completes after unlocking.
    void TakeLocked(const wdf::IrpRef& delivery, std::vector<std::pair<wdf::IrpRef, size_t>>* served);
    void Read(const wdf::IrpRef& irp);
    size_t CopyUnreadLocked(const wdf::IrpRef& read); // caller holds the scheduler lock
    // Keeps the Irp in `list` until it is taken out, or cancelled (then it completes with STATUS_CANCELLED).
    void HoldCancelably(const wdf::IrpRef& irp, std::vector<wdf::IrpRef> UpperDriver::*list);
    // Waiting reads that `which` picks complete with `status`.
    void EndReads(const std::function<bool(const wdf::Irp&)>& which, NTSTATUS status);
    static void CompleteReads(const std::vector<std::pair<wdf::IrpRef, size_t>>& served);

    WDFDEVICE pdo_ = nullptr;
    std::string link_;
    std::shared_ptr<wdf::IoDevice> below_;
    // Under the scheduler lock.
    std::vector<std::vector<uint8_t>> delivered_;
    std::vector<wdf::IrpRef> held_;
    std::vector<uint8_t> unread_;      // delivered, not yet read
    std::vector<wdf::IrpRef> readers_; // reads waiting for data
    size_t cancelled_ = 0;
    size_t files_ = 0;
    bool block_ = false;
    bool loaded_ = false;
};

// The PnP manager's function drivers for the children of a bus: an upper driver (registering an interface of
// `interfaceClass`) loads on each child that starts and unloads before the child goes. While it lives it is
// the framework's one function-driver loader.
class UpperDrivers {
public:
    explicit UpperDrivers(const GUID& interfaceClass);
    ~UpperDrivers();
    UpperDrivers(const UpperDrivers&) = delete;
    UpperDrivers& operator=(const UpperDrivers&) = delete;

    // The upper driver on the child of `parent` whose device text is `description`, waited for up to
    // `timeout`; null when no such child started.
    std::shared_ptr<UpperDriver> Find(WDFDEVICE parent, const std::u16string& description,
                                      Ticks timeout = 10 * kTicksPerSecond);

private:
    void Loader(WDFDEVICE pdo, bool arriving);

    GUID interfaceClass_;
    std::mutex mu_;
    std::vector<std::shared_ptr<UpperDriver>> loaded_;
};

} // namespace model::pnp
