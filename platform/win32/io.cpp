// Files on device-interface paths and buffered device I/O, synchronous and overlapped, with cancellation, as
// kernel32 and the I/O manager do it.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

#include "win32/state.h"

namespace model::win32 {

// Irp owns its IrpPrivate through a std::unique_ptr, which can delete only a complete type, so the
// destructor is defined where that type is known.
Irp::~Irp() = default;

namespace {

struct StatusEntry {
    NTSTATUS status;
    DWORD error;
    const char* name;
};

// The `#` turns the argument into text before macro expansion, so the stored name is the
// constant's own spelling.
#define S(name, err)                                                                                         \
    { name, err, #name }
// Searched from the top by status or by name. Several statuses share one Win32 error, such as
// STATUS_DATA_ERROR and STATUS_DEVICE_DATA_ERROR with ERROR_CRC, so an error cannot be mapped back
// to one status.
const StatusEntry kStatuses[] = {
    S(STATUS_SUCCESS, ERROR_SUCCESS),
    S(STATUS_PENDING, ERROR_IO_PENDING),
    S(STATUS_TIMEOUT, WAIT_TIMEOUT),
    S(STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA),
    S(STATUS_NO_MORE_ENTRIES, 259),
    S(STATUS_DEVICE_BUSY, ERROR_BUSY),
    S(STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE),
    S(STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION),
    S(STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER),
    S(STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH),
    S(STATUS_ACCESS_VIOLATION, ERROR_NOACCESS),
    S(STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE),
    S(STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER),
    S(STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND),
    S(STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION),
    S(STATUS_END_OF_FILE, 38),
    S(STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY),
    S(STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED),
    S(STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER),
    S(STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE),
    S(STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND),
    S(STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS),
    S(STATUS_PORT_DISCONNECTED, ERROR_INVALID_HANDLE),
    S(STATUS_DATA_ERROR, ERROR_CRC),
    S(STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED),
    S(STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES),
    S(STATUS_DEVICE_DATA_ERROR, ERROR_CRC),
    S(STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED),
    S(STATUS_DEVICE_NOT_READY, ERROR_NOT_READY),
    S(STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT),
    S(STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED),
    S(STATUS_INTERNAL_ERROR, 1359),
    S(STATUS_INVALID_PARAMETER_1, ERROR_INVALID_PARAMETER),
    S(STATUS_INVALID_PARAMETER_2, ERROR_INVALID_PARAMETER),
    S(STATUS_INVALID_PARAMETER_3, ERROR_INVALID_PARAMETER),
    S(STATUS_CANCELLED, ERROR_OPERATION_ABORTED),
    S(STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND),
    S(STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER),
    S(STATUS_TRANSACTION_ABORTED, 6704),
    S(STATUS_NOT_FOUND, ERROR_NOT_FOUND),
    S(STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED),
};
#undef S

// Tests the two severity bits: 0xC0000120 >> 30 is 3, an error, while 0x80000005 >> 30 is 2, a
// warning. Warnings still carry data, though NT_SUCCESS rejects them too. The unsigned cast keeps
// the shift from copying the sign bit.
bool NtError(NTSTATUS s) {
    return static_cast<uint32_t>(s) >> 30 == 3;
}

bool SamePath(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

BOOL Fail(DWORD error) {
    SetLastErrorValue(error);
    return FALSE;
}

// The result kernel32 gives for a finished request.
BOOL Result(const Irp& irp, LPDWORD bytes) {
    // Written for failures too. An error has a count of 0, but a warning such as
    // STATUS_BUFFER_OVERFLOW returns FALSE with ERROR_MORE_DATA and the number of bytes that were
    // copied.
    if (bytes != nullptr)
        *bytes = static_cast<DWORD>(irp.information);
    if (!NT_SUCCESS(irp.status))
        return Fail(NtStatusToWin32(irp.status));
    return TRUE;
}

void Unlist(FileObj& f, const Irp* irp) {
    auto& v = f.pending;
    v.erase(std::remove_if(v.begin(), v.end(), [irp](const IrpRef& r) { return r.get() == irp; }), v.end());
}

// Passes at most one cancel per request to the driver. The request is finished when the driver
// calls CompleteIrp, which may happen inside this call or later.
void RequestCancel(const IrpRef& irp, model::SchedLock& lk) {
    if (irp->done || irp->cancelRequested)
        return;
    irp->cancelRequested = true;
    irp->io->file->device->info.driver->Cancel(irp, lk);
}

} // namespace

// A status outside the table gives ERROR_MR_MID_NOT_FOUND.
DWORD NtStatusToWin32(NTSTATUS status) {
    for (const StatusEntry& e : kStatuses)
        if (e.status == status)
            return e.error;
    return ERROR_MR_MID_NOT_FOUND;
}

const char* NtStatusName(NTSTATUS status) {
    for (const StatusEntry& e : kStatuses)
        if (e.status == status)
            return e.name;
    return "";
}

// The match is exact, including case; `out` is left alone when the name is unknown.
bool NtStatusFromName(const std::string& name, NTSTATUS& out) {
    for (const StatusEntry& e : kStatuses)
        if (name == e.name) {
            out = e.status;
            return true;
        }
    return false;
}

// The one place where a request finishes, whether the driver calls it from within DeviceControl or
// later. The caller holds the lock.
void CompleteIrp(const IrpRef& irp, NTSTATUS status, size_t information, model::SchedLock& lk) {
    if (irp->done) {
        Violation("request completed twice", "IOCTL " + std::to_string(irp->code));
        return;
    }
    // STATUS_PENDING in the OVERLAPPED is what GetOverlappedResult takes for unfinished, so it
    // cannot serve as a final status.
    if (status == STATUS_PENDING) {
        Violation("request completed with STATUS_PENDING", "IOCTL " + std::to_string(irp->code));
        return;
    }
    IrpPrivate& io = *irp->io;
    if (!NtError(status) && information > irp->outLen) {
        Violation("driver returned more bytes than the output buffer holds",
                  std::to_string(information) + " > " + std::to_string(irp->outLen));
        // Keeps the copy below inside the caller's buffer: 20 bytes reported for a 16-byte buffer
        // become 16.
        information = irp->outLen;
    }
    irp->done = true;
    irp->status = status;
    irp->information = NtError(status) ? 0 : information;
    // From here on cancellation no longer finds the request.
    Unlist(*io.file, irp.get());
    // The data goes out before the status and the signal. The caller's buffer and OVERLAPPED are
    // written directly, so they must stay valid until the request completes.
    if (irp->information > 0 && io.userOut != nullptr)
        std::memcpy(io.userOut, irp->buffer.data(), irp->information);
    // An overlapped request that fails before it was pending is reported by the call alone: neither the
    // OVERLAPPED nor the event are touched.
    const bool reportedByCall = io.async && io.inDispatch && NtError(status);
    // A synchronous request gets its OVERLAPPED filled in even on error, as does an asynchronous
    // one that fails after DeviceControl has returned.
    if (!reportedByCall) {
        if (io.ov != nullptr) {
            io.ov->InternalHigh = irp->information;
            // Widened through uint32_t so that a negative status is not sign-extended:
            // STATUS_CANCELLED is stored as 0xC0000120 in a 64-bit field as well.
            io.ov->Internal = static_cast<ULONG_PTR>(static_cast<uint32_t>(status));
        }
        // With no event the file object itself is signaled, matching what GetOverlappedResult
        // waits on.
        if (io.event)
            io.event->signaled = true;
        else
            io.file->signaled = true;
    }
    // Wakes the synchronous caller in DeviceIoControl and waiters in GetOverlappedResult.
    Notify(lk);
}

void CancelThreadIo(DWORD tid, model::SchedLock& lk) {
    auto& files = P().files;
    // Collected first and cancelled afterwards: a driver may complete a request inside Cancel,
    // which removes it from the `pending` list that the loop would be walking.
    std::vector<IrpRef> mine;
    for (auto& w : files)
        if (auto f = w.lock())
            for (const IrpRef& r : f->pending)
                if (r->io->tid == tid)
                    mine.push_back(r);
    // The list holds weak references, so entries of destroyed files are swept out here.
    files.erase(std::remove_if(files.begin(), files.end(), [](auto& w) { return w.expired(); }), files.end());
    for (const IrpRef& r : mine)
        RequestCancel(r, lk);
}

// Called once per closed handle. With two handles open the first call just lowers the count to 1;
// the last one runs the driver's Cleanup and then its Close.
void CloseFile(const std::shared_ptr<FileObj>& f, model::SchedLock& lk) {
    if (--f->handles > 0)
        return;
    DeviceModel& drv = *f->device->info.driver;
    drv.Cleanup(f->id, lk);
    drv.Close(f->id);
}

} // namespace model::win32

using namespace model::win32;
using model::Lock;

namespace {

// Asks the driver to cancel the file's pending requests that `pick` chooses.
BOOL CancelWhere(HANDLE hFile, const std::function<bool(const Irp&)>& pick, bool failWhenNone) {
    auto lk = Lock();
    auto f = Lookup<FileObj>(hFile, Kind::File);
    if (!f)
        return Fail(ERROR_INVALID_HANDLE);
    // The copies keep the requests alive and the loop valid while drivers complete them and shrink
    // `pending`.
    std::vector<IrpRef> targets;
    for (const IrpRef& r : f->pending)
        if (pick(*r))
            targets.push_back(r);
    // CancelIoEx reports ERROR_NOT_FOUND when nothing matches, whereas CancelIo counts that as
    // success.
    if (targets.empty() && failWhenNone)
        return Fail(ERROR_NOT_FOUND);
    for (const IrpRef& r : targets)
        RequestCancel(r, lk);
    // Means that cancellation was requested; a request may still be pending, or may finish with
    // another status.
    return TRUE;
}

} // namespace

extern "C" {

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                          DWORD dwFlagsAndAttributes, HANDLE) {
    model::SchedulePoint("CreateFileA");
    if (lpFileName == nullptr) {
        SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (lpFileName[0] == '\0') {
        SetLastErrorValue(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto lk = Lock();
    std::shared_ptr<DeviceNode> dev;
    // Matches present devices alone, ignoring case. The loop runs to the end, so the last match
    // would win.
    for (auto& d : P().devices)
        if (d->present && !d->forgotten && SamePath(d->info.path, lpFileName))
            dev = d;
    if (!dev) {
        SetLastErrorValue(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // A device can be set up to refuse opening with a given error; the driver is not asked then.
    if (dev->info.openError != 0) {
        SetLastErrorValue(dev->info.openError);
        return INVALID_HANDLE_VALUE;
    }
    auto f = std::make_shared<FileObj>();
    f->id = P().nextFileId++;
    f->device = dev;
    // Remembered for DeviceIoControl: without this flag a request completes synchronously even if
    // an OVERLAPPED is passed.
    f->overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    (void)dwDesiredAccess;
    // On failure the file object is dropped before it gets a handle or a place in `files`, so the
    // driver sees no Cleanup or Close for it.
    NTSTATUS st = dev->info.driver->Create(f->id);
    if (!NT_SUCCESS(st)) {
        SetLastErrorValue(NtStatusToWin32(st));
        return INVALID_HANDLE_VALUE;
    }
    f->handles = 1;
    P().files.push_back(f);
    SetLastErrorValue(ERROR_SUCCESS);
    return InsertHandle(f);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
    model::SchedulePoint("DeviceIoControl");
    if (lpOverlapped == nullptr && lpBytesReturned == nullptr) {
        model::Violation("DeviceIoControl without lpBytesReturned and without an OVERLAPPED",
                         "kernel32 writes the byte count through lpBytesReturned");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if ((nInBufferSize > 0 && lpInBuffer == nullptr) || (nOutBufferSize > 0 && lpOutBuffer == nullptr))
        return Fail(ERROR_NOACCESS);
    // Stored with the request so that CancelIo and CancelThreadIo can pick out what this thread
    // issued.
    const DWORD tid = CurrentThreadId();
    auto lk = Lock();
    auto f = Lookup<FileObj>(hDevice, Kind::File);
    if (!f)
        return Fail(ERROR_INVALID_HANDLE);
    auto irp = std::make_shared<Irp>();
    irp->io = std::make_unique<IrpPrivate>();
    IrpPrivate& io = *irp->io;
    if (lpOverlapped != nullptr && lpOverlapped->hEvent != nullptr) {
        // The low bit of hEvent only keeps the completion from a completion port.
        HANDLE ev =
            reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(lpOverlapped->hEvent) & ~uintptr_t{1});
        // Resolved before anything is listed or written, so a bad event handle fails without side
        // effects. The request holds the event object itself, not its handle.
        io.event = Lookup<EventObj>(ev, Kind::Event);
        if (!io.event)
            return Fail(ERROR_INVALID_HANDLE);
    }
    irp->seq = P().nextIrpSeq++;
    irp->code = dwIoControlCode;
    irp->inLen = nInBufferSize;
    irp->outLen = nOutBufferSize;
    irp->fileId = f->id;
    // One buffer serves both directions: 4 bytes in and 16 out give 16 bytes, the input first and
    // 12 zeros after it. The driver's output overwrites the input.
    irp->buffer.assign(std::max(nInBufferSize, nOutBufferSize), 0);
    if (nInBufferSize > 0)
        std::memcpy(irp->buffer.data(), lpInBuffer, nInBufferSize);
    io.file = f;
    io.userOut = lpOutBuffer;
    io.ov = lpOverlapped;
    io.tid = tid;
    io.async = lpOverlapped != nullptr && f->overlapped;
    io.inDispatch = true;
    if (lpOverlapped != nullptr) {
        // Must come before the dispatch, as the driver may complete the request inside
        // DeviceControl and its final status would be overwritten.
        lpOverlapped->Internal = static_cast<ULONG_PTR>(static_cast<uint32_t>(STATUS_PENDING));
        lpOverlapped->InternalHigh = 0;
    }
    // Cleared before the dispatch for the same reason, so that an old signal is not taken for this
    // request's completion.
    if (io.event)
        io.event->signaled = false;
    else
        f->signaled = false;
    // Listed first so that a completion inside DeviceControl can take it off again.
    f->pending.push_back(irp);
    f->device->info.driver->DeviceControl(irp, lk);
    // A failure after this point goes through the OVERLAPPED, since the call no longer reports it.
    io.inDispatch = false;
    if (!irp->done) {
        // Returns with the byte count untouched; the result comes later through
        // GetOverlappedResult.
        if (io.async)
            return Fail(ERROR_IO_PENDING);
        // A synchronous caller waits for its own request.
        model::Wait(lk, [&irp] { return irp->done; });
    }
    // Also reached by an overlapped request that the driver finished at once: the call then
    // returns its result directly instead of ERROR_IO_PENDING.
    return Result(*irp, lpBytesReturned);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
    model::SchedulePoint("GetOverlappedResult");
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    auto lk = Lock();
    // Once the request has finished this returns at once, without waiting on or consuming the
    // event.
    if (static_cast<uint32_t>(lpOverlapped->Internal) == static_cast<uint32_t>(STATUS_PENDING)) {
        if (!bWait)
            return Fail(ERROR_IO_INCOMPLETE);
        // Like kernel32: wait on the event (or the file), then read the OVERLAPPED as it stands.
        ObjectRef waitOn;
        if (lpOverlapped->hEvent != nullptr)
            waitOn = LookupHandle(
                reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(lpOverlapped->hEvent) & ~uintptr_t{1}));
        else
            waitOn = LookupHandle(hFile);
        if (!waitOn || (waitOn->kind != Kind::Event && waitOn->kind != Kind::File))
            return Fail(ERROR_INVALID_HANDLE);
        // The test and Consume run in one evaluation under the lock, so no other waiter can take
        // the signal in between.
        model::Wait(lk, [&] {
            if (!IsSignaled(*waitOn))
                return false;
            Consume(*waitOn);
            return true;
        });
    }
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    // If something else signaled the event, this may still be STATUS_PENDING, which NT_SUCCESS
    // accepts, and the call returns TRUE.
    NTSTATUS st = static_cast<NTSTATUS>(static_cast<uint32_t>(lpOverlapped->Internal));
    if (!NT_SUCCESS(st))
        return Fail(NtStatusToWin32(st));
    return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    model::SchedulePoint("CancelIoEx");
    // A null OVERLAPPED selects every pending request of the file, whichever thread issued it.
    return CancelWhere(
        hFile, [lpOverlapped](const Irp& r) { return lpOverlapped == nullptr || r.io->ov == lpOverlapped; },
        true);
}

BOOL WINAPI CancelIo(HANDLE hFile) {
    model::SchedulePoint("CancelIo");
    const DWORD tid = CurrentThreadId();
    // Limited to the calling thread's own requests; those of other threads on the same file stay
    // pending.
    return CancelWhere(
        hFile, [tid](const Irp& r) { return r.io->tid == tid; }, false);
}

} // extern "C"
