// Handles, events, waits, threads, time, the process heap and last-error, on the virtual clock.
#include <cstdlib>
#include <string>

#include "win32/state.h"

namespace model::win32 {

namespace {

// Answers Win32 calls from one shared Process object, with every time derived from the virtual
// clock. Most exported functions pass a SchedulePoint first and then take the scheduler lock for
// the handle table, the events or the fault rules. Handles map to table slots that hold shared
// references, so an object outlives its handle while a wait or a thread still uses it. SetEvent
// and a finishing thread change an object's state and call Notify under that lock;
// WaitForMultipleObjects tests the same state through IsSignaled and takes it through Consume.
// Last-error and the thread id are thread-local and need no lock to read.
thread_local DWORD tlLastError = 0;
thread_local DWORD tlThreadId = 0;
DWORD nextThreadId = 0x1000; // under the lock

constexpr ULONGLONG kTicksPerDay = 864'000'000'000ULL;
constexpr ULONGLONG kFileTimeLimit = 0x8000000000000000ULL;

// Days since 1970-01-01 for a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Exact inverse of DaysFromCivil: 19875 gives doe 8858, yoe 24, doy 92 and mp 3, hence 2024-06-01.
// The last step moves January and February into the next calendar year, because the internal year
// starts in March.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

constexpr int64_t kDays1601To1970 = 134774;

bool IsLeap(unsigned y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Requires m in 1..12, since it indexes the table without a check; SystemTimeToFileTime tests the
// month before it calls this.
unsigned DaysInMonth(unsigned y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Splits 100 ns units since 1601 into whole days and a remainder, then peels hours, minutes,
// seconds and milliseconds off the remainder. Anything below a millisecond is dropped.
void ToSystemTime(ULONGLONG ft, SYSTEMTIME& st) {
    const int64_t days = static_cast<int64_t>(ft / kTicksPerDay);
    ULONGLONG rest = ft % kTicksPerDay;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days - kDays1601To1970, y, m, d);
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wDayOfWeek = static_cast<WORD>((days + 1) % 7); // 1601-01-01 was a Monday
    st.wHour = static_cast<WORD>(rest / 36'000'000'000ULL);
    rest %= 36'000'000'000ULL;
    st.wMinute = static_cast<WORD>(rest / 600'000'000ULL);
    rest %= 600'000'000ULL;
    st.wSecond = static_cast<WORD>(rest / 10'000'000ULL);
    rest %= 10'000'000ULL;
    st.wMilliseconds = static_cast<WORD>(rest / 10'000ULL);
}

// Turns a relative timeout into an absolute virtual time. INFINITE has to be caught first, or it
// would become a finite wait of 0xFFFFFFFF ms.
Ticks MsDeadline(DWORD ms) {
    if (ms == INFINITE)
        return kForever;
    return Now() + static_cast<Ticks>(ms) * kTicksPerMs;
}

ULONGLONG NowFileTime() {
    auto lk = Lock();
    return SystemFileTimeLocked();
}

// Every call counts against allocFault, and the lock is dropped before the real allocation.
// Failure, injected or real, returns null and sets ERROR_NOT_ENOUGH_MEMORY.
void* Allocate(bool zero, SIZE_T bytes) {
    bool fail;
    {
        auto lk = Lock();
        fail = P().allocFault.Hit();
    }
    // malloc(0) may return null, which would look like a failure, so an empty request takes one
    // byte.
    size_t n = bytes == 0 ? 1 : bytes;
    void* p = fail ? nullptr : zero ? std::calloc(1, n) : std::malloc(n);
    if (p == nullptr)
        SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

// Only compared, never dereferenced. It lies far above the handle values of any table of ordinary
// size, so LookupHandle does not find it.
const HANDLE kProcessHeap = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFE0000));

} // namespace

// The object is leaked on purpose of lifetime: detached threads can still reach it while static
// objects are being destroyed at exit.
Process& P() {
    static Process* p = [] {
        auto* pr = new Process;
        pr->host.systemTimeAtStart = DefaultSystemTime();
        pr->stdHandles[0] = nullptr;
        return pr;
    }();
    return *p;
}

// Changes the rule on each call, so callers hold the lock. With skip 2 and count 1, calls one and
// two pass, the third hits, and later ones pass again. A default rule has count 0 and never hits.
bool FaultRule::Hit() {
    seen++;
    if (seen <= skip || count == 0)
        return false;
    if (count != UINT64_MAX)
        count--;
    return true;
}

// Replaces the whole rule, including seen, so the skip count starts from whatever the new rule
// carries.
void SetThreadFault(FaultRule rule) {
    auto lk = Lock();
    P().threadFault = rule;
}
void SetAllocFault(FaultRule rule) {
    auto lk = Lock();
    P().allocFault = rule;
}
void SetCmFault(FaultRule rule) {
    auto lk = Lock();
    P().cmFault = rule;
}

ULONGLONG DefaultSystemTime() {
    const int64_t days = DaysFromCivil(2024, 6, 1) + kDays1601To1970;
    return static_cast<ULONGLONG>(days) * kTicksPerDay + 12ULL * 36'000'000'000ULL;
}

ULONGLONG SystemFileTimeLocked() {
    const HostConfig& h = P().host;
    // A start time still in the future gives a negative difference; it is clamped so that the
    // clock shows its start value instead of wrapping. Ticks are added unscaled, so one tick
    // equals one FILETIME unit of 100 ns.
    Ticks since = Now() - h.start;
    return h.systemTimeAtStart + static_cast<ULONGLONG>(since < 0 ? 0 : since);
}

void ConfigureHost(const HostConfig& cfg) {
    auto lk = Lock();
    P().host = cfg;
    if (P().host.systemTimeAtStart == 0)
        P().host.systemTimeAtStart = DefaultSystemTime();
}

// Caller holds the lock. The most recently freed slot is reused first, so a closed handle value
// can soon name a different object. Slot 0 becomes handle 4 and slot 2 becomes 12, which keeps
// null out of the range.
HANDLE InsertHandle(ObjectRef obj) {
    Process& p = P();
    size_t slot;
    if (!p.freeSlots.empty()) {
        slot = p.freeSlots.back();
        p.freeSlots.pop_back();
        p.handles[slot] = std::move(obj);
    } else {
        slot = p.handles.size();
        p.handles.push_back(std::move(obj));
    }
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>((slot + 1) * 4));
}

// Caller holds the lock. Null, values that are not multiples of 4, slots past the table and freed
// slots all give nullptr.
ObjectRef LookupHandle(HANDLE h) {
    auto v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || v % 4 != 0)
        return nullptr;
    size_t slot = v / 4 - 1;
    Process& p = P();
    if (slot >= p.handles.size())
        return nullptr;
    return p.handles[slot];
}

bool RemoveHandle(HANDLE h) {
    // Rejecting an empty slot here keeps it from entering freeSlots twice, which would hand one
    // handle value to two objects.
    if (!LookupHandle(h))
        return false;
    size_t slot = reinterpret_cast<uintptr_t>(h) / 4 - 1;
    P().handles[slot].reset();
    P().freeSlots.push_back(slot);
    return true;
}

// Caller holds the lock. The casts rely on kind matching the concrete type; consoles and heaps
// never count as signalled.
bool IsSignaled(const Object& o) {
    switch (o.kind) {
    case Kind::Event:
        return static_cast<const EventObj&>(o).signaled;
    case Kind::Thread:
        return static_cast<const ThreadObj&>(o).finished;
    case Kind::File:
        return static_cast<const FileObj&>(o).signaled;
    default:
        return false;
    }
}

// Call it under the same lock hold as the IsSignaled test, or two waiters could both take one
// auto-reset event. Manual-reset events, threads and files stay signalled.
void Consume(Object& o) {
    if (o.kind == Kind::Event) {
        auto& e = static_cast<EventObj&>(o);
        if (!e.manual)
            e.signaled = false;
    }
}

void SetLastErrorValue(DWORD e) {
    tlLastError = e;
}

DWORD CurrentThreadId() {
    // Threads started by CreateThread already have their id; any other thread draws one here,
    // under the lock, from the same counter.
    if (tlThreadId == 0) {
        auto lk = Lock();
        tlThreadId = nextThreadId++;
    }
    return tlThreadId;
}

} // namespace model::win32

using namespace model::win32;
using model::Lock;

namespace {

// When a live event has the name, the result is a new handle to that same object, and manual and
// initial are ignored. Last-error tells the two outcomes apart, which is why success also sets it.
HANDLE NewEvent(BOOL manual, BOOL initial, const std::string* name) {
    auto lk = Lock();
    Process& p = P();
    if (name != nullptr) {
        auto it = p.namedEvents.find(*name);
        if (it != p.namedEvents.end()) {
            // The map holds weak references, so a name whose event is gone fails to lock and falls
            // through to be replaced below.
            if (auto existing = it->second.lock()) {
                SetLastErrorValue(ERROR_ALREADY_EXISTS);
                return InsertHandle(existing);
            }
        }
    }
    auto e = std::make_shared<EventObj>();
    e->manual = manual != FALSE;
    e->signaled = initial != FALSE;
    if (name != nullptr) {
        e->name = *name;
        p.namedEvents[*name] = e;
    }
    SetLastErrorValue(ERROR_SUCCESS);
    return InsertHandle(e);
}

BOOL Fail(DWORD error) {
    SetLastErrorValue(error);
    return FALSE;
}

BOOL SetEventState(HANDLE h, bool signaled) {
    auto lk = Lock();
    auto e = Lookup<EventObj>(h, Kind::Event);
    if (!e)
        return Fail(ERROR_INVALID_HANDLE);
    e->signaled = signaled;
    // Waiters must look again once the event is set. A reset cannot satisfy a wait, so it wakes
    // nobody.
    if (signaled)
        model::Notify(lk);
    return TRUE;
}

} // namespace

extern "C" {

DWORD WINAPI GetLastError(void) {
    model::SchedulePoint("GetLastError");
    return tlLastError;
}
VOID WINAPI SetLastError(DWORD dwErrCode) {
    model::SchedulePoint("SetLastError");
    tlLastError = dwErrCode;
}

DWORD WINAPI GetCurrentProcessId(void) {
    model::SchedulePoint("GetCurrentProcessId");
    // Read once, on the first call. Base 0 accepts decimal, 0x hexadecimal and leading-zero octal,
    // so "0x10" gives 16; trailing characters or a value over 32 bits fall back to 4242.
    static const DWORD pid = [] {
        if (const char* e = std::getenv("QUARNGNSS_PID")) {
            char* end = nullptr;
            unsigned long v = std::strtoul(e, &end, 0);
            if (end != e && *end == '\0' && v <= 0xFFFFFFFFul)
                return static_cast<DWORD>(v);
        }
        return static_cast<DWORD>(4242);
    }();
    return pid;
}

DWORD WINAPI GetCurrentThreadId(void) {
    model::SchedulePoint("GetCurrentThreadId");
    return CurrentThreadId();
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    model::SchedulePoint("CreateEventA");
    if (lpName == nullptr)
        return NewEvent(bManualReset, bInitialState, nullptr);
    std::string name(lpName);
    return NewEvent(bManualReset, bInitialState, &name);
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    model::SchedulePoint("SetEvent");
    return SetEventState(hEvent, true);
}
BOOL WINAPI ResetEvent(HANDLE hEvent) {
    model::SchedulePoint("ResetEvent");
    return SetEventState(hEvent, false);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
    model::SchedulePoint("WaitForMultipleObjects");
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Taken before the lock, so time spent getting the lock counts towards the timeout.
    const model::Ticks deadline = MsDeadline(dwMilliseconds);
    auto lk = Lock();
    // These references keep the objects alive if another thread closes the handles during the
    // wait.
    std::vector<ObjectRef> objs;
    for (DWORD i = 0; i < nCount; i++) {
        ObjectRef o = LookupHandle(lpHandles[i]);
        if (!o || o->kind == Kind::Console || o->kind == Kind::Heap) {
            SetLastErrorValue(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (bWaitAll) {
            // Compares objects, not handle values, so two handles to one named event also count as
            // a duplicate. Waiting for any one object allows duplicates.
            for (const ObjectRef& seen : objs)
                if (seen == o) {
                    SetLastErrorValue(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
        }
        objs.push_back(std::move(o));
    }
    DWORD index = 0;
    auto tryFn = [&] {
        if (bWaitAll) {
            // Nothing is consumed until all objects are signalled; otherwise a wait that times out
            // could swallow an auto-reset event.
            for (const ObjectRef& o : objs)
                if (!IsSignaled(*o))
                    return false;
            for (const ObjectRef& o : objs)
                Consume(*o);
            index = 0;
            return true;
        }
        // The lowest signalled index wins. If objects 1 and 2 are both set, the call returns
        // WAIT_OBJECT_0 + 1 and leaves object 2 untouched.
        for (DWORD i = 0; i < nCount; i++) {
            if (IsSignaled(*objs[i])) {
                Consume(*objs[i]);
                index = i;
                return true;
            }
        }
        return false;
    };
    if (!model::Wait(lk, tryFn, deadline))
        return WAIT_TIMEOUT;
    return WAIT_OBJECT_0 + index;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

// Creation flags are refused, so a thread always starts at once. The security attributes and stack
// size are ignored.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress,
                           LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    model::SchedulePoint("CreateThread");
    if (lpStartAddress == nullptr || dwCreationFlags != 0) {
        SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<ThreadObj> t;
    HANDLE h;
    {
        auto lk = Lock();
        // Comes after the parameter check, so a call with bad arguments does not use up the fault
        // rule.
        if (P().threadFault.Hit()) {
            SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        t = std::make_shared<ThreadObj>();
        t->tid = nextThreadId++;
        h = InsertHandle(t);
    }
    // Written before the thread starts, so the new thread can already find its id there.
    if (lpThreadId != nullptr)
        *lpThreadId = t->tid;
    model::Thread th;
    // The lambda holds its own reference to the thread object, so closing the handle early does
    // not end its life.
    th.Start("win32-thread-" + std::to_string(t->tid), [t, lpStartAddress, lpParameter] {
        tlThreadId = t->tid;
        lpStartAddress(lpParameter);
        auto lk = Lock();
        // Runs before finished is set, so a wait on the thread's handle cannot succeed until this
        // call has returned.
        CancelThreadIo(t->tid, lk);
        t->finished = true;
        model::Notify(lk);
    });
    th.Detach();
    return h;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    model::SchedulePoint("CloseHandle");
    auto lk = Lock();
    // This reference keeps the object alive after its slot is emptied, which CloseFile below
    // needs.
    ObjectRef o = LookupHandle(hObject);
    if (!o || o->kind == Kind::Console || o->kind == Kind::Heap)
        return Fail(ERROR_INVALID_HANDLE);
    RemoveHandle(hObject);
    if (o->kind == Kind::File)
        CloseFile(std::static_pointer_cast<FileObj>(o), lk);
    return TRUE;
}

VOID WINAPI Sleep(DWORD dwMilliseconds) {
    // Sleep(0) gives the rest of the time slice to another thread that can run.
    model::SchedulePoint("Sleep", dwMilliseconds == 0);
    if (dwMilliseconds == 0)
        return;
    model::SleepFor(dwMilliseconds == INFINITE
                        ? model::kForever
                        : static_cast<model::Ticks>(dwMilliseconds) * model::kTicksPerMs);
}

// Whole virtual milliseconds since the host's start, added to the configured count: 1500 ms after
// a default start it returns 3601500.
ULONGLONG WINAPI GetTickCount64(void) {
    model::SchedulePoint("GetTickCount64");
    auto lk = Lock();
    const HostConfig& h = P().host;
    model::Ticks since = model::Now() - h.start;
    return h.tickCountAtStart + static_cast<ULONGLONG>(since < 0 ? 0 : since / model::kTicksPerMs);
}

// Keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days.
DWORD WINAPI GetTickCount(void) {
    return static_cast<DWORD>(GetTickCount64());
}

VOID WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    model::SchedulePoint("GetSystemTime");
    ToSystemTime(NowFileTime(), *lpSystemTime);
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    model::SchedulePoint("FileTimeToSystemTime");
    if (lpFileTime == nullptr || lpSystemTime == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    ULONGLONG ft = (static_cast<ULONGLONG>(lpFileTime->dwHighDateTime) << 32) | lpFileTime->dwLowDateTime;
    if (ft >= kFileTimeLimit)
        return Fail(ERROR_INVALID_PARAMETER);
    ToSystemTime(ft, *lpSystemTime);
    return TRUE;
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    model::SchedulePoint("SystemTimeToFileTime");
    if (lpSystemTime == nullptr || lpFileTime == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    const SYSTEMTIME& st = *lpSystemTime;
    // wDayOfWeek is not looked at. Years up to 30827 keep the result below kFileTimeLimit, so
    // FileTimeToSystemTime accepts every value produced here.
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
        st.wMilliseconds > 999)
        return Fail(ERROR_INVALID_PARAMETER);
    const int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDays1601To1970;
    ULONGLONG ft = static_cast<ULONGLONG>(days) * kTicksPerDay + st.wHour * 36'000'000'000ULL +
                   st.wMinute * 600'000'000ULL + st.wSecond * 10'000'000ULL + st.wMilliseconds * 10'000ULL;
    lpFileTime->dwLowDateTime = static_cast<DWORD>(ft);
    lpFileTime->dwHighDateTime = static_cast<DWORD>(ft >> 32);
    return TRUE;
}

HANDLE WINAPI GetProcessHeap(void) {
    model::SchedulePoint("GetProcessHeap");
    return kProcessHeap;
}

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    model::SchedulePoint("HeapAlloc");
    if (hHeap != kProcessHeap) {
        model::Violation("HeapAlloc on a heap that does not exist", "handle is not the process heap");
        return nullptr;
    }
    // Only HEAP_ZERO_MEMORY has an effect; other flags are ignored.
    return Allocate((dwFlags & HEAP_ZERO_MEMORY) != 0, dwBytes);
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
    model::SchedulePoint("HeapFree");
    if (hHeap != kProcessHeap) {
        model::Violation("HeapFree on a heap that does not exist", "handle is not the process heap");
        return FALSE;
    }
    // Matches the malloc and calloc in Allocate; a null pointer is accepted and does nothing.
    std::free(lpMem);
    return TRUE;
}

} // extern "C"
