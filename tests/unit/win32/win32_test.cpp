// The Win32 model where the tool depends on it behaving like Windows: waits, overlapped I/O and its
// cancellation, configuration-manager lists and notifications, time, console and keyboard.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfgmgr32.h"
#include "win32/win32_model.h"
#include "windows.h"

namespace {

using namespace model;
using win32::IrpRef;

// One byte of standard input, or EOF at its end.
int ReadStdinByte() {
    char c = 0;
    DWORD read = 0;
    // A successful read of zero bytes means the end of input, so it is treated like a failed read.
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &read, nullptr) || read == 0)
        return EOF;
    // Without the cast a byte of 0xFF could become -1 where char is signed, and would look like
    // EOF.
    return static_cast<unsigned char>(c);
}

constexpr ULONG kAnswer = 1; // completes at once with "abc"
constexpr ULONG kPend = 2;   // stays pending until the test or a cancel completes it
constexpr ULONG kRefuse = 3; // fails at once with STATUS_INVALID_PARAMETER

// A driver that answers three codes; the test completes the pending ones itself.
class TestDevice : public win32::DeviceModel {
public:
    NTSTATUS Create(uint64_t) override { return STATUS_SUCCESS; }
    // Runs with the scheduler lock already held by the caller, and hands that same lock on to
    // CompleteIrp.
    void DeviceControl(const IrpRef& irp, model::SchedLock& lk) override {
        if (irp->code == kAnswer) {
            std::memcpy(irp->buffer.data(), "abc", 3);
            win32::CompleteIrp(irp, STATUS_SUCCESS, 3, lk);
        } else if (irp->code == kPend) {
            // Storing the reference and returning without completing is what leaves the request
            // pending; Finish later takes it out again.
            pending.push_back(irp);
        } else {
            win32::CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0, lk);
        }
    }
    void Cancel(const IrpRef& irp, model::SchedLock& lk) override { Finish(irp, STATUS_CANCELLED, lk); }
    void Cleanup(uint64_t fileId, model::SchedLock& lk) override {
        // The loop walks a copy because Finish erases from pending, which would invalidate
        // iterators into the vector itself.
        for (IrpRef r : std::vector<IrpRef>(pending))
            if (r->fileId == fileId)
                Finish(r, STATUS_CANCELLED, lk);
    }
    void Close(uint64_t) override {}
    void Remove(model::SchedLock& lk) override {
        for (IrpRef r : std::vector<IrpRef>(pending))
            Finish(r, STATUS_CANCELLED, lk);
    }
    // Shared end of the paths that complete a pending request. The request leaves pending before
    // it is completed, so the list never holds one that has already ended. The caller must hold
    // the scheduler lock.
    void Finish(const IrpRef& irp, NTSTATUS st, model::SchedLock& lk, size_t info = 0) {
        pending.erase(std::remove(pending.begin(), pending.end(), irp), pending.end());
        win32::CompleteIrp(irp, st, info, lk);
    }
    // Completes the oldest pending request with "xyz..." of `n` bytes.
    void CompleteOldest(size_t n) {
        // Takes the scheduler lock itself, so call it without holding that lock. With nothing
        // pending, at(0) throws, and n must fit in the request's buffer.
        auto lk = Lock();
        IrpRef r = pending.at(0);
        std::memset(r->buffer.data(), 'x', n);
        Finish(r, STATUS_SUCCESS, lk, n);
    }
    size_t Pending() {
        auto lk = Lock();
        return pending.size();
    }
    // In order of arrival, so index 0 is the oldest. Guarded by the scheduler lock.
    std::vector<IrpRef> pending;
};

// The one interface class that Machine registers, List queries and Register listens to, so the
// three must keep using the same value.
constexpr GUID kClass = {0x11112222, 0x3333, 0x4444, {1, 2, 3, 4, 5, 6, 7, 8}};

// Keeps one test device registered with the model for the length of a scope. The test and the
// model share dev, so a test can complete requests through it while handles are open. With present
// false the path is registered but cannot be opened until ArriveDevice is called.
struct Machine {
    std::shared_ptr<TestDevice> dev = std::make_shared<TestDevice>();
    win32::DeviceId id = 0;
    std::string path;
    explicit Machine(const std::string& p, bool present = true) : path(p) {
        win32::DeviceInfo info;
        info.interfaceClass = kClass;
        info.path = p;
        info.instanceId = "TEST\\" + p;
        info.driver = dev;
        auto lk = Lock();
        id = win32::AddDevice(info, present, lk);
    }
    ~Machine() {
        // The lock is held until the destructor's end, so a test must have released its own lock
        // before a Machine goes out of scope.
        auto lk = Lock();
        win32::ForgetDevice(id, lk);
    }
    HANDLE Open(bool overlapped = true) {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }
};

TEST(Win32Wait, AnyReturnsLowestSignalledIndexAndTakesAutoResetEvents) {
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE autoEv = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE hs[2] = {manual, autoEv};
    SetEvent(autoEv);
    // Only index 1 is signalled, so the result is WAIT_OBJECT_0 + 1. The zero time-out makes this
    // a poll that never blocks.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), static_cast<DWORD>(WAIT_TIMEOUT)); // taken by the wait
    SetEvent(autoEv);
    SetEvent(manual);
    // With both set, index 0 wins and only that event is taken. The auto-reset event stays
    // signalled, which the wait for both on the next line depends on.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 0), WAIT_OBJECT_0); // both: takes the auto-reset one
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);         // manual stays signalled
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // A wait for all refuses the same handle given twice, even though the event is signalled and
    // the wait could otherwise succeed.
    HANDLE twice[2] = {manual, manual};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(autoEv);
}

TEST(Win32Wait, TimeOutsRunOnTheVirtualClock) {
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Ticks t0 = Now();
    DWORD tick0 = GetTickCount();
    // Five minutes of model time, so the elapsed time can be compared exactly and the test need
    // not really wait that long.
    EXPECT_EQ(WaitForSingleObject(ev, 300'000), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(Now() - t0, 300 * kTicksPerSecond);
    Sleep(1000);
    // tick0 was read before both waits: 300,000 ms for the time-out plus 1,000 ms for the Sleep
    // gives 301,000.
    EXPECT_EQ(GetTickCount() - tick0, 301'000u);
    // A thread sets the event after 2 s: an INFINITE wait returns then.
    HANDLE th = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            Sleep(2000);
            SetEvent(static_cast<HANDLE>(p));
            return 0;
        },
        ev, 0, nullptr);
    ASSERT_NE(th, nullptr);
    t0 = Now();
    EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(Now() - t0, 2 * kTicksPerSecond);
    // The thread still uses ev until it ends, so it is waited for before either handle is closed.
    EXPECT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
    CloseHandle(th);
    CloseHandle(ev);
}

TEST(Win32Time, FileTimeConversionsAndTheirLimits) {
    // A FILETIME counts 100 ns units from 1 January 1601, so zero is the first representable day.
    FILETIME ft{0, 0};
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wYear, 1601);
    EXPECT_EQ(st.wDayOfWeek, 1); // Monday
    ULONGLONG def = win32::DefaultSystemTime();
    // Splits the 64-bit time into halves: the first cast keeps the low 32 bits, and the shift
    // brings down the high 32.
    ft = {static_cast<DWORD>(def), static_cast<DWORD>(def >> 32)};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wMonth, 6);
    EXPECT_EQ(st.wDay, 1);
    EXPECT_EQ(st.wDayOfWeek, 6); // Saturday
    EXPECT_EQ(st.wHour, 12);
    FILETIME back;
    // SYSTEMTIME has nothing finer than a millisecond, so getting the same two halves back also
    // shows that the default time falls on a whole millisecond.
    ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
    EXPECT_EQ(back.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(back.dwHighDateTime, ft.dwHighDateTime);

    ft = {0xFFFFFFFF, 0x7FFFFFFF}; // the last convertible value
    EXPECT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wYear, 30828);
    // One unit past the value above: the high half carries bit 63, which makes the time negative
    // when read as signed.
    ft = {0, 0x80000000}; // 2^63
    EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The third field is the day of the week and the fourth the day, so this is 29 February 2023,
    // a date that does not exist.
    SYSTEMTIME bad{2023, 2, 0, 29, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &back));

    // Starts the tick count 7,296 ms short of 2^32 (4,294,967,296 - 4,294,960,000), so the Sleep
    // below lands exactly on the wrap to zero.
    win32::ConfigureHost({4'294'960'000ULL, 0, Now()});
    EXPECT_EQ(GetTickCount(), 4'294'960'000u);
    Sleep(7296);
    EXPECT_EQ(GetTickCount(), 0u); // 32-bit wrap
    GetSystemTime(&st);
    // The wall clock moved by the same 7,296 ms, which is 7 s and 296 ms past a whole minute; the
    // tick wrap does not disturb it.
    EXPECT_EQ(st.wSecond, 7);
    EXPECT_EQ(st.wMilliseconds, 296);
    // Goes back to default host settings, so that the high tick count does not carry over into
    // later tests.
    win32::ConfigureHost({});
}

TEST(Win32Io, OverlappedCompletionSignalsTheEventAndFillsTheOverlapped) {
    Machine m("\\\\?\\TEST#ov");
    HANDLE h = m.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Created already signalled, so the time-out checked after the send can only come from the
    // send resetting it.
    HANDLE ev = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    char out[16] = {};
    EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, out, sizeof out, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT)); // reset when sent
    EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_PENDING);
    DWORD bytes = 99;
    // With the wait flag FALSE this only polls, and reports a request still in flight as
    // incomplete.
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

    // The completion needs a thread of its own, because this one blocks in GetOverlappedResult
    // until the request ends.
    Thread driver;
    driver.Start("driver", [&] {
        SleepFor(5 * kTicksPerSecond);
        m.dev->CompleteOldest(5);
    });
    Ticks t0 = Now();
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &bytes, TRUE));
    EXPECT_EQ(Now() - t0, 5 * kTicksPerSecond);
    EXPECT_EQ(bytes, 5u);
    // Internal now holds the final status, where 0 is success, and InternalHigh holds the byte
    // count.
    EXPECT_EQ(ov.Internal, 0u);
    EXPECT_EQ(ov.InternalHigh, 5u);
    // The buffer was zero-filled, so the byte after the five copied ones ends the string.
    EXPECT_EQ(std::string(out), "xxxxx");
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    driver.Join();

    // Answered at once: TRUE, and the event and OVERLAPPED are still completed.
    ResetEvent(ev);
    EXPECT_TRUE(DeviceIoControl(h, kAnswer, nullptr, 0, out, sizeof out, &bytes, &ov));
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    // Refused at once: only the call reports it; the event stays reset, the OVERLAPPED pending.
    EXPECT_FALSE(DeviceIoControl(h, kRefuse, nullptr, 0, out, sizeof out, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The request before this one completed and left success here, so the pending value must have
    // been written by this send.
    EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_PENDING);
    CloseHandle(ev);
    CloseHandle(h);
}

TEST(Win32Io, SynchronousRequestWaitsForItsOwnCompletion) {
    Machine m("\\\\?\\TEST#sync");
    // Without an OVERLAPPED the call must block on either kind of handle, so both are tried.
    for (bool overlappedHandle : {true, false}) {
        HANDLE h = m.Open(overlappedHandle);
        Thread driver;
        driver.Start("driver", [&] {
            // The delay lets the main thread send its request first; CompleteOldest would throw if
            // nothing were pending yet.
            SleepFor(3 * kTicksPerSecond);
            m.dev->CompleteOldest(2);
        });
        char out[4] = {};
        DWORD bytes = 0;
        Ticks t0 = Now();
        EXPECT_TRUE(DeviceIoControl(h, kPend, nullptr, 0, out, sizeof out, &bytes, nullptr));
        EXPECT_EQ(Now() - t0, 3 * kTicksPerSecond);
        EXPECT_EQ(bytes, 2u);
        // The thread uses the device and this pass's locals, so it must end before the next pass
        // begins.
        driver.Join();
        CloseHandle(h);
    }
}

TEST(Win32Io, CancelIoExCloseHandleAndThreadExitAbortPendingRequests) {
    Machine m("\\\\?\\TEST#cancel");
    HANDLE h = m.Open();
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED a{}, b{};
    a.hEvent = ev;
    char out[8];
    DWORD bytes;
    // Nothing has been sent with this OVERLAPPED yet, so there is nothing to cancel.
    EXPECT_FALSE(CancelIoEx(h, &a));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, out, sizeof out, nullptr, &a));
    EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, out, sizeof out, nullptr, &b));
    // The OVERLAPPED selects the request, so of the two pending on this handle b is left, and
    // Pending() drops from 2 to 1.
    EXPECT_TRUE(CancelIoEx(h, &a)); // only a
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    // The request has already ended, so even a waiting call returns at once; STATUS_CANCELLED
    // shows up as ERROR_OPERATION_ABORTED.
    EXPECT_FALSE(GetOverlappedResult(h, &a, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(m.dev->Pending(), 1u);
    // b has no event: the file object is signalled when it ends.
    CloseHandle(h);
    // Closing the only handle leads to Cleanup, which finishes what that file still had pending.
    EXPECT_EQ(m.dev->Pending(), 0u);
    EXPECT_EQ(static_cast<NTSTATUS>(b.Internal), STATUS_CANCELLED);

    // A thread's exit cancels what it sent.
    h = m.Open();
    // Lives in the test's frame and not in the thread's, because the OVERLAPPED is still written
    // to after the thread function has returned.
    struct Ctx {
        HANDLE h;
        OVERLAPPED ov;
        char out[8];
    } ctx{h, {}, {}};
    ctx.ov.hEvent = ev;
    // The manual-reset event is still set from the first cancellation; left that way, the check
    // after the thread's exit would pass without proving anything.
    ResetEvent(ev);
    HANDLE th = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* c = static_cast<Ctx*>(p);
            // Returns with the request still pending, and the thread then ends without waiting for
            // it.
            DeviceIoControl(c->h, kPend, nullptr, 0, c->out, sizeof c->out, nullptr, &c->ov);
            return 0;
        },
        &ctx, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
    // A zero time-out is enough: by the time the thread's handle is signalled, its requests must
    // have been cancelled.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(static_cast<NTSTATUS>(ctx.ov.Internal), STATUS_CANCELLED);
    CloseHandle(th);
    CloseHandle(h);
    CloseHandle(ev);
}

// ---------------------------------------------------------------------------------------------------------
// Configuration manager.

std::vector<std::string> List(ULONG flags = CM_GET_DEVICE_INTERFACE_LIST_PRESENT) {
    // The calls take a pointer to a non-const GUID, so the constant is copied first.
    GUID cls = kClass;
    ULONG len = 0;
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeA(&len, &cls, nullptr, flags),
              static_cast<CONFIGRET>(CR_SUCCESS));
    // The length counts characters and includes the final terminator, so a successful query gives
    // at least 1 and the loop below can read the first character even for an empty list.
    std::vector<char> buf(len);
    EXPECT_EQ(CM_Get_Device_Interface_ListA(&cls, nullptr, buf.data(), len, flags),
              static_cast<CONFIGRET>(CR_SUCCESS));
    std::vector<std::string> out;
    // Paths lie end to end, each with its own terminator, and an empty string closes the list. For
    // "ab", "c" the pointer moves by 3, then by 2, and stops on the closing zero.
    for (const char* p = buf.data(); *p != '\0'; p += std::strlen(p) + 1)
        out.emplace_back(p);
    return out;
}

// One notification, copied so that the test can look at it after the callback has returned.
struct Seen {
    DWORD thread;
    CM_NOTIFY_ACTION action;
    std::u16string link;
};
// Guards seen, which the notification thread fills and the test thread reads. vetoAnswer is atomic
// because it crosses the same two threads without this lock.
std::mutex seenMu;
std::vector<Seen> seen;
std::atomic<DWORD> vetoAnswer{ERROR_SUCCESS};

DWORD CALLBACK Record(HCMNOTIFICATION, PVOID, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA data, DWORD) {
    Seen s{win32::CurrentThreadId(), action, {}};
    // The event data is a union, so the link is read only for interface events; for handle events
    // it stays empty.
    if (data->FilterType == CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE)
        s.link = data->u.DeviceInterface.SymbolicLink;
    std::lock_guard<std::mutex> g(seenMu);
    seen.push_back(s);
    // Only a query can be refused, so vetoAnswer has no effect on the other actions.
    return action == CM_NOTIFY_ACTION_DEVICEQUERYREMOVE ? vetoAnswer.load() : ERROR_SUCCESS;
}

// Empties the record as it reads it, so each call returns just what arrived since the previous
// one. Call Drain first, or queued notifications turn up in a later check.
std::vector<CM_NOTIFY_ACTION> Actions() {
    std::lock_guard<std::mutex> g(seenMu);
    std::vector<CM_NOTIFY_ACTION> out;
    for (const Seen& s : seen)
        out.push_back(s.action);
    seen.clear();
    return out;
}

HCMNOTIFICATION Register(CM_NOTIFY_FILTER_TYPE type, HANDLE target = nullptr) {
    CM_NOTIFY_FILTER f{};
    f.cbSize = sizeof f;
    f.FilterType = type;
    // The filter is a union too: the type decides which member is filled, and target is ignored
    // for interface notifications.
    if (type == CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE)
        f.u.DeviceInterface.ClassGuid = kClass;
    else
        f.u.DeviceHandle.hTarget = target;
    HCMNOTIFICATION n = nullptr;
    EXPECT_EQ(CM_Register_Notification(&f, nullptr, Record, &n), static_cast<CONFIGRET>(CR_SUCCESS));
    return n;
}

// Lets the notification thread run what is queued.
void Drain() {
    // Call it with the scheduler lock released; the tests close the locked block first for that
    // reason.
    Sleep(1);
}

TEST(Win32Cm, InterfaceListsThePresentPathsInOrder) {
    EXPECT_TRUE(List().empty());
    GUID cls = kClass;
    // Starts at a wrong value, so that the 1 checked below must have been written by the call.
    ULONG len = 7;
    ASSERT_EQ(CM_Get_Device_Interface_List_SizeA(&len, &cls, nullptr, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(len, 1u); // an empty list is its terminator
    {
        // The third device is registered but not present, so it is missing from the list and
        // opening it fails.
        Machine a("\\\\?\\TEST#a"), b("\\\\?\\TEST#b"), late("\\\\?\\TEST#late", false);
        EXPECT_EQ(List(), (std::vector<std::string>{a.path, b.path}));
        EXPECT_EQ(late.Open(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        char small[4];
        // The two present paths have 10 characters each, so with their terminators and the closing
        // one the list needs 23, far more than 4.
        EXPECT_EQ(CM_Get_Device_Interface_ListA(&cls, nullptr, small, sizeof small, 0),
                  static_cast<CONFIGRET>(CR_BUFFER_SMALL));
        win32::SetCmFault({0, 1, 0});
        EXPECT_EQ(CM_Get_Device_Interface_List_SizeA(&len, &cls, nullptr, 0),
                  static_cast<CONFIGRET>(CR_FAILURE));
        // List makes both a size call and a list call, so this shows that neither is failed once
        // the planted fault has been used up.
        EXPECT_EQ(List().size(), 2u); // one failure only
    }
    EXPECT_EQ(CreateFileA("", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(Win32Cm, NotificationsRunOnTheirOwnThreadInWindowsOrder) {
    // Registered as absent, so that its arrival happens after the notification is set up and can
    // be recorded.
    Machine m("\\\\?\\TEST#notify", false);
    HCMNOTIFICATION cls = Register(CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE);
    {
        auto lk = Lock();
        win32::ArriveDevice(m.id, lk);
    }
    Drain();
    {
        // Looks at the entry in place to check thread and link; the Actions() call after this
        // block then removes it.
        std::lock_guard<std::mutex> g(seenMu);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_NE(seen[0].thread, win32::CurrentThreadId());
        EXPECT_EQ(seen[0].link, u"\\\\?\\TEST#notify");
    }
    EXPECT_EQ(Actions(), std::vector<CM_NOTIFY_ACTION>{CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL});

    HANDLE h = m.Open();
    HCMNOTIFICATION dev = Register(CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE, h);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    char out[4];
    // Left pending on purpose, so that the later removal has a request to end.
    DeviceIoControl(h, kPend, nullptr, 0, out, sizeof out, nullptr, &ov);

    vetoAnswer = ERROR_CANCELLED; // an orderly removal the callback refuses
    {
        auto lk = Lock();
        // The refusal comes back as the return value, so the callback's answer has been taken
        // before vetoAnswer is changed below.
        EXPECT_FALSE(win32::RemoveDevice(m.id, win32::Removal::Query, lk));
    }
    Drain();
    // Both entries belong to the handle registration; interface registrations hear only of
    // arrivals and removals.
    EXPECT_EQ(Actions(), (std::vector<CM_NOTIFY_ACTION>{CM_NOTIFY_ACTION_DEVICEQUERYREMOVE,
                                                        CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED}));
    EXPECT_TRUE(win32::DevicePresent(m.id));
    vetoAnswer = ERROR_SUCCESS;
    {
        auto lk = Lock();
        EXPECT_TRUE(win32::RemoveDevice(m.id, win32::Removal::Query, lk));
    }
    Drain();
    // The interface removal comes from the class registration and the other three from the handle
    // registration, so this also fixes the order between the two.
    EXPECT_EQ(Actions(), (std::vector<CM_NOTIFY_ACTION>{CM_NOTIFY_ACTION_DEVICEQUERYREMOVE,
                                                        CM_NOTIFY_ACTION_DEVICEREMOVEPENDING,
                                                        CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL,
                                                        CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE}));
    EXPECT_FALSE(win32::DevicePresent(m.id));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0); // the removal ended the pending request
    EXPECT_TRUE(List().empty());
    // The device is gone but not forgotten: until Machine is destroyed, its path still appears
    // when absent devices are asked for.
    EXPECT_EQ(List(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES), std::vector<std::string>{m.path});

    // A surprise removal after a new arrival: interface removal, then remove-complete.
    {
        auto lk = Lock();
        win32::ArriveDevice(m.id, lk);
        // Arrival and removal share one hold of the lock, so the device is already gone again when
        // Drain lets the callbacks run; both changes must still be reported.
        win32::RemoveDevice(m.id, win32::Removal::Surprise, lk);
    }
    Drain();
    // A surprise removal asks nobody, so there is no query and no remove-pending entry.
    EXPECT_EQ(Actions(), (std::vector<CM_NOTIFY_ACTION>{CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL,
                                                        CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL,
                                                        CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE}));
    EXPECT_EQ(CM_Unregister_Notification(cls), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(CM_Unregister_Notification(dev), static_cast<CONFIGRET>(CR_SUCCESS));
    // The handle was released by the call before, and a second attempt must be rejected.
    EXPECT_EQ(CM_Unregister_Notification(dev), static_cast<CONFIGRET>(CR_INVALID_POINTER));
    CloseHandle(h);
    CloseHandle(ev);
}

// ---------------------------------------------------------------------------------------------------------
// Console and keyboard.

TEST(Win32Console, ColoursGoIntoStdoutInOrderWithPrintf) {
    // Plain mode would leave out the colour sequences this test looks for.
    win32::SetConsolePlain(false);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    std::string text;
    {
        win32::StdoutCapture cap;
        std::printf("a");
        SetConsoleTextAttribute(out, 10);
        std::printf("ok\n");
        SetConsoleTextAttribute(out, 12);
        std::printf("bad");
        SetConsoleTextAttribute(out, 15);
        // Read inside the block, while the capture still exists.
        text = cap.Text();
    }
    // Attribute 10 is bright green (92), 12 bright red (91) and 15 bright white (97). Each
    // sequence sits between the texts printed around it, so colour changes and printf share one
    // order.
    EXPECT_EQ(text, "a\x1b[92mok\n\x1b[91mbad\x1b[97m");
    // Text before the first colour change counts as attribute 7. The last sequence has no text
    // after it and so gives no segment.
    EXPECT_EQ(win32::SplitByColour(text),
              (std::vector<win32::ConsoleSegment>{{7, "a"}, {10, "ok\n"}, {12, "bad"}}));
    // Attributes not covered by the segments above, each turned into its sequence and parsed back
    // to the same number.
    for (WORD a : {6, 7, 8, 9, 11, 13, 14})
        EXPECT_EQ(win32::SplitByColour(win32::AnsiForAttribute(a) + "x").at(0).attr, a);
    EXPECT_FALSE(SetConsoleTextAttribute(GetStdHandle(STD_INPUT_HANDLE), 10));
}

TEST(Win32Console, KeysArriveAtTheirTimeAndTheEndOfInputEndsEveryRead) {
    // Drops input left by earlier tests, which would otherwise be read before the keys typed here.
    win32::ResetStdin();
    Ticks t0 = Now();
    // The key is due four seconds from now, so the read below has to block until then.
    win32::TypeKey('q', t0 + 4 * kTicksPerSecond);
    EXPECT_EQ(ReadStdinByte(), 'q');
    EXPECT_EQ(Now() - t0, 4 * kTicksPerSecond);
    // Two readers wait; the end of the input releases both.
    std::atomic<int> eofs{0};
    Thread r1, r2;
    for (Thread* r : {&r1, &r2})
        r->Start("reader", [&] {
            if (ReadStdinByte() == EOF)
                eofs++;
        });
    // The end of input is set two seconds ahead, so that both readers can already be blocked when
    // it comes.
    win32::CloseStdin(Now() + 2 * kTicksPerSecond);
    r1.Join();
    r2.Join();
    EXPECT_EQ(eofs.load(), 2);
    // The end of input is a lasting state: a read that starts after it gets EOF as well.
    EXPECT_EQ(ReadStdinByte(), EOF);
    // Opens the input again; without this the keys typed below could not be read.
    win32::ResetStdin();

    // A key typed at the very time a wait times out comes after that time-out has run.
    std::atomic<int> order{0}, waiterSaw{-1};
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Thread waiter;
    waiter.Start("waiter", [&] {
        // Whichever thread gets to order first takes 0. waiterSaw keeps its -1 if the wait ends in
        // any other way than a time-out.
        if (WaitForSingleObject(never, 1000) == static_cast<DWORD>(WAIT_TIMEOUT))
            waiterSaw = order++;
    });
    // Due in one second, the same moment at which the waiter's 1,000 ms run out.
    win32::TypeKey('k', Now() + kTicksPerSecond);
    EXPECT_EQ(ReadStdinByte(), 'k');
    // Taking 1 here means the waiter had already taken 0 when this read returned.
    EXPECT_EQ(order++, 1);
    waiter.Join();
    EXPECT_EQ(waiterSaw.load(), 0);
    CloseHandle(never);

    // Keys typed by the time of a read come in that read, up to its length; only standard input reads.
    char keys[4] = {};
    DWORD n = 0;
    win32::TypeKey('a', Now());
    win32::TypeKey('b', Now());
    // Four bytes are asked for and two are due, so the read returns those two and does not wait to
    // fill the buffer.
    EXPECT_TRUE(ReadFile(GetStdHandle(STD_INPUT_HANDLE), keys, sizeof(keys), &n, nullptr));
    EXPECT_EQ(std::string(keys, n), "ab");
    EXPECT_FALSE(ReadFile(GetStdHandle(STD_OUTPUT_HANDLE), keys, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Leaves standard input fresh for whichever test runs next.
    win32::ResetStdin();
}

} // namespace
