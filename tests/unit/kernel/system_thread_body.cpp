// A start routine built like the driver image (no exceptions): PsTerminateSystemThread must leave it from a
// nested call.
#include "ntddk.h"

namespace {

void Leave(volatile LONG* state) {
    InterlockedExchange(state, 1);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

void KernelTestSystemThread(PVOID context) {
    auto* state = static_cast<volatile LONG*>(context);
    LARGE_INTEGER t;
    t.QuadPart = -5 * 10'000'000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    Leave(state);
    InterlockedExchange(state, 2); // not reached
}
