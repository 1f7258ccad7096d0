// Pieces the kernel model's own files share. Not for other models (they use kernel_model.h, processors.h,
// device_model.h).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "kernel/vclock.h"

struct DISPATCHER_HEADER;

namespace model {

// After a callback (DPC, work item, timer, ISR, system thread): the IRQL must be what it was on entry and no
// spin lock may still be held. Reports and restores.
void CheckIrqlRestored(uint8_t expected, const char* what);

// Reports a call made above `max` (rule "IRQL: <fn> above <LEVEL>"); true when the call may go on.
bool IrqlAtMost(uint8_t max, const char* fn);

// The physical address behind a mapped register address, for MmGetPhysicalAddress.
bool MmioPhysicalOf(const void* va, uint64_t* phys);

// KeInitializeDpc, KeInitializeTimer(Ex) and KeInitializeEvent note their object, so that freeing the pool
// that holds it while it is queued, armed or waited on is reported at the free. Cheap; objects outside pool
// are ignored.
enum class KernelObjectKind : uint8_t { Dpc, Timer, Event };
void NoteKernelObject(const void* object, KernelObjectKind kind);

// A processor's DPCs drained by the thread whose interrupt there just returned. TakeDpcLocked (under the
// lock, the interrupt left) claims the processor for the caller and takes its first queued DPC, when it has
// one and nobody holds the processor; RunTakenDpcs runs it, and each next one queued there while the
// processor is free, at DISPATCH_LEVEL as its DPC thread would.
struct DeferredCall;
DeferredCall* TakeDpcLocked(int processor);
void RunTakenDpcs(DeferredCall* call, int processor);

// Dispatcher objects (under the scheduler lock).
enum : uint8_t {
    kObjEventNotification = 0,
    kObjEventSynchronization = 1,
    kObjThread = 6,
    kObjTimerNotification = 8,
    kObjTimerSynchronization = 9,
};
void SignalObjectLocked(model::SchedLock& lk, DISPATCHER_HEADER* header);

// System time (100 ns since 1601) at virtual time 0: 2024-01-01 00:00 UTC.
constexpr Ticks kSystemTimeBase = 133'485'408'000'000'000LL;

// Converts a Windows time-out (negative relative, positive absolute system time, 0 poll) to a deadline, on
// the clock tick at or after it: timers and timed waits expire at clock interrupts.
Ticks DeadlineFrom(int64_t windowsTime);

// First-fit from a roving start (next fit) over page-granular extents, so that a freed range is reused as
// late as possible (a stale device address then hits nothing). Caller serialises.
class ExtentAllocator {
public:
    void Init(uint64_t base, uint64_t length);
    // Returns 0 when no free extent of `length` ends at or below `lastAllowed`.
    uint64_t Allocate(uint64_t length, uint64_t lastAllowed);
    void Free(uint64_t start, uint64_t length);

private:
    bool TryFrom(std::map<uint64_t, uint64_t>::iterator it, std::map<uint64_t, uint64_t>::iterator end,
                 uint64_t length, uint64_t lastAllowed, uint64_t* out);
    std::map<uint64_t, uint64_t> free_; // start -> length
    uint64_t rover_ = 0;
};

constexpr uint64_t kPage = 4096;
constexpr uint64_t RoundUpPage(uint64_t v) {
    return (v + kPage - 1) & ~(kPage - 1);
}

} // namespace model
