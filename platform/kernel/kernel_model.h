// The kernel model's own interface, for tests and for the other models: the pool ledger and its fault
// injection, host memory that other models hand to devices (KMDF common buffers), and captured debug output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace model {

// A pool tag from its four characters in memory order ("Tvx0" -> the value the allocator is passed).
constexpr uint32_t PoolTag(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}
std::string PoolTagText(uint32_t tag); // four characters, '.' for unprintable ones

enum class MemoryKind { Pool, Contiguous, CommonBuffer };
const char* MemoryKindName(MemoryKind kind);

struct PoolUsage {
    uint32_t tag;
    MemoryKind kind;
    size_t bytes;
    size_t count;
};

// Outstanding allocations grouped by tag and kind, in tag order.
std::vector<PoolUsage> PoolOutstanding();
size_t PoolOutstandingBytes();
size_t PoolOutstandingCount();
// One line per tag and kind ("Tvx0 pool 4096 bytes in 2 allocations"); empty when nothing is outstanding.
std::string PoolReport();

// Low-resource injection: the nth allocation from now fails (1 = the next one); every allocation of a tag
// fails; or nothing fails. Counted are pool, contiguous memory and AllocateHostMemory.
void PoolFailNth(unsigned n);
// As Driver Verifier's systematic low-resource simulation: the first allocation at the nth allocation site
// seen from now fails (a site is the tag and the chain of calls that led to it: every pass of a loop is one
// site, and a site fails only the first time it is seen).
void PoolFailNthSite(unsigned n);
void PoolFailTag(uint32_t tag);
void PoolClearFaults();
// True while a PoolFailNth or PoolFailNthSite failure is still to come.
bool PoolFailNthPending();
// Counts one allocation attempt against the injection and tells whether it must fail (for models that
// allocate host memory their own way).
bool PoolInjectFailure(uint32_t tag);

// Host memory the device may reach by DMA: page-aligned, zero-filled, with a physical address at or below
// `highest`. Null when injection or the physical range says no. A common buffer is visible to the bus
// master `visibleTo` only (a model::DmaRequester; 0: to every one).
void* AllocateHostMemory(size_t length, uint32_t tag, MemoryKind kind, uint64_t highest, uint64_t* phys,
                         uint32_t visibleTo = 0);
void FreeHostMemory(void* va);
// Registers memory a model allocated itself (it stays the owner) as device-visible until it is
// unregistered (the OS's packet buffers while the driver owns them): returns its physical address, 0 on
// failure.
uint64_t RegisterHostMemory(void* va, size_t length, uint32_t tag, MemoryKind kind, uint64_t highest = ~0ULL);
void UnregisterHostMemory(void* va);

// Text written by DbgPrint/DbgPrintEx since the last clear. It also goes to stderr when the environment
// variable TARVEX_TRACE_LEVEL is 5 (verbose) or more.
std::string DebugOutput();
void ClearDebugOutput();

} // namespace model

#include "nt_types.h"

namespace model {

// Power settings (PoRegisterPowerSettingCallback): the machine's current value of a setting (a ULONG) and its
// change, which calls every registered callback with the new value on the calling thread, at PASSIVE_LEVEL.
// The PCIe ASPM policy starts at 1 (moderate power savings).
void SetPowerSetting(const GUID& setting, uint32_t value);
uint32_t PowerSetting(const GUID& setting);
// Callbacks registered now, for one setting.
size_t PowerSettingCallbacks(const GUID& setting);

} // namespace model
