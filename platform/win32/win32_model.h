// The Win32 and configuration-manager model: what tests and device models see of it.
//
// Every object lives under the one scheduler lock (kernel/vclock.h). A device model is the driver behind a
// device-interface path: the I/O manager hands it buffered requests (Irp) under the lock and it completes
// them at once or later, from any model thread, with CompleteIrp.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/vclock.h"
#include "windows.h"

namespace model::win32 {

// ---------------------------------------------------------------------------------------------------------
// Device I/O.

struct IrpPrivate;

struct Irp {
    uint64_t seq = 0;             // per process, from 1
    ULONG code = 0;               // the IOCTL code
    ULONG inLen = 0;              // bytes of input at the start of buffer
    ULONG outLen = 0;             // bytes the caller can take back
    uint64_t fileId = 0;          // the file object the request was sent on
    std::vector<uint8_t> buffer;  // the system buffer: max(inLen, outLen) bytes, input copied in
    bool cancelRequested = false; // set before DeviceModel::Cancel is called
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    size_t information = 0;
    std::unique_ptr<IrpPrivate> io; // the I/O manager's part
    ~Irp();
};
using IrpRef = std::shared_ptr<Irp>;

// The driver behind a device. Every call is made with the scheduler lock held; none may block.
class DeviceModel {
public:
    virtual ~DeviceModel() = default;
    virtual NTSTATUS Create(uint64_t fileId) = 0;
    // Completes the request (CompleteIrp) now or keeps it and completes it later.
    virtual void DeviceControl(const IrpRef& irp, model::SchedLock& lk) = 0;
    // A pending request is to be cancelled: complete it (now or soon) with STATUS_CANCELLED.
    virtual void Cancel(const IrpRef& irp, model::SchedLock& lk) = 0;
    // The last handle of the file was closed (IRP_MJ_CLEANUP), then the file goes (IRP_MJ_CLOSE).
    virtual void Cleanup(uint64_t fileId, model::SchedLock& lk) = 0;
    virtual void Close(uint64_t fileId) = 0;
    // The device is being removed: end what is pending; later requests fail.
    virtual void Remove(model::SchedLock& lk) = 0;
};

// Buffered completion: `information` bytes of the system buffer go back to the caller unless the status is
// an error. Caller holds the scheduler lock.
void CompleteIrp(const IrpRef& irp, NTSTATUS status, size_t information, model::SchedLock& lk);

// RtlNtStatusToDosError for the statuses the models use; ERROR_MR_MID_NOT_FOUND for the others.
DWORD NtStatusToWin32(NTSTATUS status);
// "STATUS_..." for the statuses of nt_types.h, else empty.
const char* NtStatusName(NTSTATUS status);
// Parses a status name of nt_types.h; false when unknown.
bool NtStatusFromName(const std::string& name, NTSTATUS& out);

// Lets every other model thread that can run at this instant run until it waits, with the lock released
// meanwhile: what the caller does next comes after all that. Callers themselves go in order of `rank`
// (notification callbacks 0, then the receiver's and the devices' scripted events 1, then typed input 2), so
// the order of a run does not depend on the host.
constexpr int kRankCallbacks = 0;
constexpr int kRankScript = 1;
constexpr int kRankInput = 2;
void RunLast(model::SchedLock& lk, int rank);

// ---------------------------------------------------------------------------------------------------------
// Devices and the PnP side of the configuration manager. Caller holds the scheduler lock.

using DeviceId = uint64_t;

struct DeviceInfo {
    GUID interfaceClass{};
    std::string path;       // the interface's symbolic link, as CM_Get_Device_Interface_ListA gives it
    std::string instanceId; // device instance id
    DWORD openError = 0;    // CreateFileA fails with this Win32 error when non-zero
    std::shared_ptr<DeviceModel> driver;
};

enum class Removal { Surprise, Query };

// Registers a device; `present` makes it present at once, with no notification.
DeviceId AddDevice(DeviceInfo info, bool present, model::SchedLock& lk);
// Its interface arrives (notifications to interface-class and instance registrations).
void ArriveDevice(DeviceId id, model::SchedLock& lk);
// Removes it with the notifications Windows sends; for a query removal waits for the query-remove callbacks
// (the lock is released meanwhile) and returns false when one vetoed it.
bool RemoveDevice(DeviceId id, Removal kind, model::SchedLock& lk);
// Takes devices out of the machine without notifications (a test loading a new machine).
void ForgetDevice(DeviceId id, model::SchedLock& lk);
bool DevicePresent(DeviceId id);

// ---------------------------------------------------------------------------------------------------------
// The host: clocks, input, fault injection. Caller does not hold the lock.

struct HostConfig {
    ULONGLONG tickCountAtStart = 3'600'000; // GetTickCount64 at the start
    ULONGLONG systemTimeAtStart = 0;        // FILETIME at the start; 0: 2024-06-01 12:00:00.000 UTC
    Ticks start = 0;                        // virtual time of the start
};
void ConfigureHost(const HostConfig& cfg);
// 2024-06-01 12:00:00.000 UTC as a FILETIME.
ULONGLONG DefaultSystemTime();
// The system time now as a FILETIME; caller holds the scheduler lock.
ULONGLONG SystemFileTimeLocked();

// Standard input: keys typed at a virtual time (in order), and its end.
void TypeKey(int code, Ticks at);
void CloseStdin(Ticks at);
void ResetStdin(); // open, no keys
// Standard input is the process's own from now on: each byte read from it is a key typed when it came, and
// its end (or a read error) ends the input. For an interactive run on the wall clock.
void ReadHostStdin();

struct FaultRule {
    uint64_t skip = 0;
    uint64_t count = 0; // uses left; UINT64_MAX: always
    uint64_t seen = 0;
    bool Hit();
};
void SetThreadFault(FaultRule rule);
void SetAllocFault(FaultRule rule);
void SetCmFault(FaultRule rule);

// ---------------------------------------------------------------------------------------------------------
// The console.

// Colour changes go to stdout as ANSI sequences unless plain (QUARNGNSS_CONSOLE=plain sets plain at start).
void SetConsolePlain(bool plain);
// The ANSI sequence written for a console attribute.
std::string AnsiForAttribute(WORD attr);
// Every attribute set on the output handles, in order.
std::vector<WORD> ConsoleAttributes();
// ConsoleAttributes starts empty again (a long run would otherwise keep every one).
void ForgetConsoleAttributes();

// Captures what the process writes to stdout (fd 1) while it lives: printf text and colour sequences alike.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string Text(); // everything written so far

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// Text split at the colour sequences: each piece with the attribute in force (7 before the first change).
struct ConsoleSegment {
    WORD attr;
    std::string text;
    bool operator==(const ConsoleSegment&) const = default;
};
std::vector<ConsoleSegment> SplitByColour(const std::string& text);

// The Win32 thread id of the caller (assigned on first use for threads not made by CreateThread).
DWORD CurrentThreadId();

} // namespace model::win32
