// A race between two Win32 threads of a program like the tool: each claims the next slot by reading a count
// and writing it back one higher, with a Win32 call between the two (the time of the claim). Free running,
// the thread CreateThread starts is still being scheduled when the creating thread has long written its
// claim; a schedule that runs the new thread inside that window loses one claim.
#include <atomic>

#include "windows.h"

namespace planted {

namespace {

struct Claims {
    std::atomic<LONG> count{0};
    std::atomic<ULONGLONG> lastAt{0};
};

DWORD WINAPI Claim(LPVOID context) {
    auto& c = *static_cast<Claims*>(context);
    const LONG seen = c.count.load(std::memory_order_relaxed);
    c.lastAt.store(GetTickCount64(), std::memory_order_relaxed);
    c.count.store(seen + 1, std::memory_order_relaxed);
    return 0;
}

} // namespace

bool Win32ThreadsLoseAClaim() {
    static Claims c;
    HANDLE other = CreateThread(nullptr, 0, Claim, &c, 0, nullptr);
    if (other == nullptr)
        return false;
    Claim(&c);
    WaitForSingleObject(other, INFINITE);
    CloseHandle(other);
    return c.count.load() != 2;
}

} // namespace planted
