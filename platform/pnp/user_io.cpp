// The user-mode I/O side.
#include "pnp/user_io.h"

#include "kernel/kernel_model.h"

namespace model::pnp {

namespace {

// The counter is raised before it is returned, so the first number is 2^40 + 1; the lock keeps two
// threads from getting the same one.
uint64_t NextFile() {
    static uint64_t next = 1ULL << 40; // apart from the files the framework's targets open
    auto lk = Lock();
    return ++next;
}

} // namespace

// A missing device reports name-not-found, and a refused caller is turned away before any Create
// is sent. When the Create itself fails no UserFile exists, so no Cleanup or Close follows.
std::unique_ptr<UserFile> UserFile::OpenStack(WDFDEVICE device, NTSTATUS* status, wdf::Caller caller) {
    std::shared_ptr<wdf::IoDevice> to = device != nullptr ? wdf::StackTop(device) : nullptr;
    if (to != nullptr && !wdf::OpenAllowed(device, caller)) {
        if (status != nullptr)
            *status = STATUS_ACCESS_DENIED;
        return nullptr;
    }
    if (to == nullptr) {
        if (status != nullptr)
            *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    uint64_t file = NextFile();
    auto irp = wdf::NewIrp(wdf::IoType::Create, 0, nullptr, 0, 0);
    irp->file = file;
    irp->userMode = true;
    irp->caller = caller;
    NTSTATUS st = wdf::SendAndWait(*to, irp);
    if (status != nullptr)
        *status = st;
    if (!NT_SUCCESS(st))
        return nullptr;
    return std::unique_ptr<UserFile>(new UserFile(std::move(to), file, caller));
}

std::unique_ptr<UserFile> UserFile::Open(const std::string& link, NTSTATUS* status, wdf::Caller caller) {
    return OpenStack(wdf::DeviceOfLink(link), status, caller);
}

std::unique_ptr<UserFile> UserFile::OpenDevice(WDFDEVICE device, NTSTATUS* status, wdf::Caller caller) {
    return OpenStack(device, status, caller);
}

UserFile::~UserFile() {
    Close();
}

void UserFile::Close() {
    if (!open_)
        return;
    // Cleared first, so an explicit Close followed by the destructor sends the pair once. Cleanup
    // goes before Close and is waited for, which lets a driver end the file's waiting requests
    // before the file goes.
    open_ = false;
    for (wdf::IoType type : {wdf::IoType::Cleanup, wdf::IoType::Close}) {
        auto irp = wdf::NewIrp(type, 0, nullptr, 0, 0);
        irp->file = file_;
        irp->userMode = true;
        irp->caller = caller_;
        wdf::SendAndWait(*to_, irp);
    }
}

// The request may already be complete on return, as a driver can finish it inside Dispatch.
wdf::IrpRef UserFile::Start(wdf::IoType type, ULONG code, const std::vector<uint8_t>& in, size_t outLen) {
    auto irp = wdf::NewIrp(type, code, in.data(), in.size(), outLen);
    irp->file = file_;
    irp->userMode = true;
    irp->caller = caller_;
    to_->Dispatch(irp);
    return irp;
}

bool UserFile::Done(const wdf::IrpRef& irp) {
    auto lk = Lock();
    return irp->completed;
}

IoResult UserFile::Await(const wdf::IrpRef& irp, Ticks timeout) {
    IoResult r;
    auto lk = Lock();
    // kForever is passed on as it is; adding the current time to it would make it an ordinary or
    // overflowing deadline.
    Ticks deadline = timeout == kForever ? kForever : Now() + timeout;
    if (!Wait(
            lk, [&] { return irp->completed; }, deadline, "a user-mode request", irp.get()))
        return r; // still pending
    lk.unlock();
    SyncAcquire(irp.get());
    r.status = irp->status;
    r.information = irp->information;
    // The top two bits of a status are its severity, and 3 means error: 0xC0000120 gives 3 and no
    // data, while a warning such as 0x80000005 gives 2 and its data is still copied.
    bool error = (static_cast<ULONG>(irp->status) >> 30) == 3;
    if (!error && (irp->type == wdf::IoType::Read || irp->type == wdf::IoType::DeviceControl ||
                   irp->type == wdf::IoType::InternalDeviceControl)) {
        // Bounded by the buffer: a driver reporting 100 bytes for a 64-byte buffer yields 64 bytes
        // of data, while `information` still says 100.
        size_t n = std::min(irp->information, irp->outLen);
        r.data.assign(irp->buffer.begin(), irp->buffer.begin() + static_cast<long>(n));
    }
    return r;
}

void UserFile::Cancel(const wdf::IrpRef& irp) {
    wdf::CancelIrp(irp);
}

IoResult UserFile::Run(const wdf::IrpRef& irp, Ticks timeout) {
    IoResult r = Await(irp, timeout);
    if (r.status == STATUS_PENDING && !Done(irp)) {
        Cancel(irp);
        // This wait has no limit, so it relies on the driver below completing a cancelled request.
        // A completion that beats the cancel is returned with its own status.
        r = Await(irp);
    }
    return r;
}

wdf::IrpRef UserFile::StartRead(size_t length) {
    return Start(wdf::IoType::Read, 0, {}, length);
}

// No output length, so the result carries only a status and a byte count.
wdf::IrpRef UserFile::StartWrite(const std::vector<uint8_t>& data) {
    return Start(wdf::IoType::Write, 0, data, 0);
}

wdf::IrpRef UserFile::StartIoctl(ULONG code, const std::vector<uint8_t>& input, size_t outLen) {
    return Start(wdf::IoType::DeviceControl, code, input, outLen);
}

IoResult UserFile::Read(size_t length, Ticks timeout) {
    return Run(StartRead(length), timeout);
}

IoResult UserFile::Write(const std::vector<uint8_t>& data, Ticks timeout) {
    return Run(StartWrite(data), timeout);
}

IoResult UserFile::Ioctl(ULONG code, const std::vector<uint8_t>& input, size_t outLen, Ticks timeout) {
    return Run(StartIoctl(code, input, outLen), timeout);
}

} // namespace model::pnp
