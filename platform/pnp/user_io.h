// The user-mode side of the modelled machine: a program that opens a device interface (or a device's stack)
// and sends reads, writes and IOCTLs with buffers of its choosing, synchronously or overlapped, through the
// I/O manager model, as the stack above a device would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/vclock.h"
#include "wdf/wdf_model.h"

namespace model::pnp {

struct IoResult {
    NTSTATUS status = STATUS_PENDING;
    size_t information = 0;
    std::vector<uint8_t> data; // what came back (reads and IOCTL output), `information` bytes
};

class UserFile {
public:
    // Opens an enabled interface's symbolic link; null with *status set when it cannot be opened (also
    // STATUS_ACCESS_DENIED when the stack's security does not admit the caller). Every request on the handle
    // carries its caller.
    static std::unique_ptr<UserFile> Open(const std::string& link, NTSTATUS* status = nullptr,
                                          wdf::Caller caller = wdf::Caller::User);
    // Opens the top of a device's stack directly (a device without an interface of its own).
    static std::unique_ptr<UserFile> OpenDevice(WDFDEVICE device, NTSTATUS* status = nullptr,
                                                wdf::Caller caller = wdf::Caller::User);
    ~UserFile(); // closes
    UserFile(const UserFile&) = delete;
    UserFile& operator=(const UserFile&) = delete;

    IoResult Read(size_t length, Ticks timeout = kForever);
    IoResult Write(const std::vector<uint8_t>& data, Ticks timeout = kForever);
    IoResult Ioctl(ULONG code, const std::vector<uint8_t>& input, size_t outLen, Ticks timeout = kForever);

    // Overlapped: the request is sent and left to complete; Await waits for it, Cancel cancels it.
    wdf::IrpRef StartRead(size_t length);
    wdf::IrpRef StartWrite(const std::vector<uint8_t>& data);
    wdf::IrpRef StartIoctl(ULONG code, const std::vector<uint8_t>& input, size_t outLen);
    static IoResult Await(const wdf::IrpRef& irp, Ticks timeout = kForever);
    static bool Done(const wdf::IrpRef& irp);
    static void Cancel(const wdf::IrpRef& irp);

    void Close();

private:
    UserFile(std::shared_ptr<wdf::IoDevice> to, uint64_t file, wdf::Caller caller)
        : to_(std::move(to)), file_(file), caller_(caller) {}
    static std::unique_ptr<UserFile> OpenStack(WDFDEVICE device, NTSTATUS* status, wdf::Caller caller);
    wdf::IrpRef Start(wdf::IoType type, ULONG code, const std::vector<uint8_t>& in, size_t outLen);
    IoResult Run(const wdf::IrpRef& irp, Ticks timeout);

    std::shared_ptr<wdf::IoDevice> to_;
    uint64_t file_;
    wdf::Caller caller_;
    bool open_ = true;
};

} // namespace model::pnp
