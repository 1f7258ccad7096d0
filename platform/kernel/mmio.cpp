// Device register space: BAR decoding to the devices' handlers, I/O-space mappings inside a reserved
// inaccessible region (so a plain dereference faults), and the register access functions.
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "kernel/device_model.h"
#include "kernel/kernel_internal.h"
#include "kernel/processors.h"
#include "ntddk.h"

namespace model {

namespace {

// Simulates memory-mapped device registers by routing each access to a device's handler instead of
// real memory. Devices register physical regions, and MmMapIoSpaceEx then gives a driver addresses
// inside one of them. Access turns such an address back into a region and offset under the shared
// lock, counts itself in flight, and calls the handler with that lock released. UnregisterMmio
// marks the region removed and waits for that count to reach zero. Both lookup maps and the
// address allocator live in one Space and change only under its exclusive lock.
constexpr uint64_t kMmioSpace = 1ULL << 30; // reserved address space for all mappings

// Shared by the region map and each mapping made from it, so a driver's mapping stays valid after
// the device unregisters. The handler is a plain pointer and is not owned.
struct Region {
    uint64_t phys;
    uint64_t length;
    MmioHandler* handler;
    DmaRequester requester;
    // Accesses that have picked this region under the lock and not yet finished.
    std::atomic<int> inflight{0};
    std::atomic<bool> removed{false};
};

struct Mapping {
    uintptr_t va;
    uint64_t length;
    uint64_t phys;
    uint64_t span;  // reserved bytes from the page start, guard page included
    uintptr_t page; // first page of the mapping
    std::shared_ptr<Region> region;
};

struct Space {
    std::shared_mutex mu;
    std::map<uint64_t, std::shared_ptr<Region>> regions; // by physical base
    std::map<uintptr_t, Mapping> mappings;               // by virtual address
    ExtentAllocator va;
    uintptr_t base = 0;
    Space() {
#if __has_include(<sys/mman.h>)
        // PROT_NONE makes any direct load or store fault, and MAP_NORESERVE keeps the 1 GiB from
        // counting as committed memory.
        void* p = mmap(nullptr, kMmioSpace, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("mmio: reserving register space");
            std::abort();
        }
#else
        // A host without mmap runs only programs that map no registers (the GNSS tool).
        void* p = nullptr;
        std::fputs("mmio: no register space on this host\n", stderr);
        std::abort();
#endif
        base = reinterpret_cast<uintptr_t>(p);
        va.Init(base, kMmioSpace);
    }
};

Space& S() {
    // Never deleted, so register accesses still work while static objects are being destroyed at
    // exit.
    static Space* s = new Space;
    return *s;
}

// Finds the region decoding [phys, phys + length). Caller holds the lock.
std::shared_ptr<Region> FindRegionLocked(Space& s, uint64_t phys, uint64_t length) {
    // Regions never overlap, so the last one starting at or below phys is the only candidate.
    auto it = s.regions.upper_bound(phys);
    if (it == s.regions.begin())
        return nullptr;
    auto& r = std::prev(it)->second;
    uint64_t off = phys - r->phys;
    // Written as a subtraction so that off + length cannot overflow. In a region of 0x1000 bytes,
    // 8 bytes at offset 0xFFC fail because only 4 remain.
    if (off >= r->length || length > r->length - off)
        return nullptr;
    return r;
}

// The returned pointer is good only while the caller holds the lock, since an unmap erases the
// entry.
const Mapping* FindMappingLocked(Space& s, uintptr_t va, uint64_t width) {
    auto it = s.mappings.upper_bound(va);
    if (it == s.mappings.begin())
        return nullptr;
    const Mapping& m = std::prev(it)->second;
    uint64_t off = va - m.va;
    if (off >= m.length || width > m.length - off)
        return nullptr;
    return &m;
}

// What an access costs the caller on the clock: a read waits for the completion from the device, a write is
// posted.
constexpr Ticks kReadCost = 10; // 1 us
constexpr Ticks kWriteCost = 2; // 200 ns

uint32_t WidthMask(unsigned width) {
    // A shift by 32 would be undefined, hence the separate case for 4 bytes. Width 2 gives (1 <<
    // 16) - 1 = 0xFFFF.
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

// Registers are reached only at their natural alignment, as the bus and the CPU's uncached accesses require.
bool Aligned(volatile void* reg, unsigned width, bool write) {
    auto va = reinterpret_cast<uintptr_t>(reg);
    if (va % width == 0)
        return true;
    char detail[96];
    std::snprintf(detail, sizeof detail, "%s of %u bytes at %p", write ? "write" : "read", width,
                  const_cast<void*>(reg));
    Violation("MMIO: misaligned register access", detail);
    return false;
}

// One register access routed to its device. A device that is gone answers all ones, as a lost link does.
uint32_t Access(volatile void* reg, unsigned width, bool write, uint32_t value) {
    SchedulePoint("register access");
    KnownThread(write ? "WRITE_REGISTER" : "READ_REGISTER");
    // Charged before the checks, so a misaligned or unmapped access costs time too.
    Spend(write ? kWriteCost : kReadCost);
    if (!Aligned(reg, width, write))
        return WidthMask(width);
    Space& s = S();
    auto va = reinterpret_cast<uintptr_t>(reg);
    std::shared_ptr<Region> r;
    uint64_t offset = 0;
    {
        std::shared_lock g(s.mu);
        const Mapping* m = FindMappingLocked(s, va, width);
        if (m != nullptr) {
            r = m->region;
            // The handler wants an offset from the region's base, not the mapping's. If the
            // mapping starts 0x2000 into the region, its byte 0x10 is offset 0x2010.
            offset = m->phys + (va - m->va) - r->phys;
            // Must happen under the lock. UnregisterMmio sets removed under the exclusive lock, so
            // an access is either counted before that wait begins or finds removed already set.
            r->inflight.fetch_add(1);
        }
    }
    if (!r) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "%s of %u bytes at %p", write ? "write" : "read", width,
                      const_cast<void*>(reg));
        Violation("MMIO: register access outside any mapping", detail);
        return WidthMask(width);
    }
    uint32_t result = WidthMask(width);
    if (!r->removed.load()) {
        if (write)
            r->handler->MmioWrite(offset, value & WidthMask(width), width);
        else
            result = r->handler->MmioRead(offset, width) & WidthMask(width);
    }
    // fetch_sub returns the old count, so 1 means this was the last access out. The decrement
    // comes before the test of removed, while UnregisterMmio stores removed before reading the
    // count, so at least one side sees the other.
    if (r->inflight.fetch_sub(1) == 1 && r->removed.load()) {
        auto lk = Lock();
        Notify(lk);
    }
    return result;
}

// A 64-bit register is two 32-bit accesses, low half first, as on a bus that splits them.
uint64_t Access64(volatile void* reg, bool write, uint64_t value) {
    SchedulePoint("register access");
    // Checked for 8 bytes here because the halves would not catch it: an address ending in 4 is
    // aligned for both 4-byte accesses.
    if (!Aligned(reg, 8, write))
        return ~0ULL;
    auto* lo = static_cast<volatile uint8_t*>(reg);
    // Each half is a full access with its own lookup and cost, so a 64-bit read takes 20 ticks and
    // another thread's access may fall between the halves.
    uint64_t low = Access(lo, 4, write, static_cast<uint32_t>(value));
    uint64_t high = Access(lo + 4, 4, write, static_cast<uint32_t>(value >> 32));
    return write ? 0 : (high << 32 | low);
}

} // namespace

// The handler must stay alive until UnregisterMmio for this base has returned.
void RegisterMmio(uint64_t physBase, uint64_t length, MmioHandler* handler, DmaRequester requester) {
    Space& s = S();
    std::string problem;
    {
        std::unique_lock g(s.mu);
        // Only the two neighbours can overlap. lower_bound also catches a region at the same base,
        // while regions that merely touch are accepted.
        auto next = s.regions.lower_bound(physBase);
        bool overlap = (next != s.regions.end() && next->first < physBase + length);
        if (next != s.regions.begin()) {
            auto& prev = std::prev(next)->second;
            overlap = overlap || prev->phys + prev->length > physBase;
        }
        if (length == 0 || handler == nullptr || overlap) {
            problem = "bad or overlapping region";
        } else {
            auto r = std::make_shared<Region>();
            r->phys = physBase;
            r->length = length;
            r->handler = handler;
            r->requester = requester;
            s.regions[physBase] = r;
        }
    }
    if (!problem.empty())
        Violation("MMIO: RegisterMmio", problem);
}

// Existing mappings stay until the driver unmaps them; their reads then give all ones and their
// writes are dropped. A handler must not call this for its own region, as its access is still in
// flight and the wait would never end.
void UnregisterMmio(uint64_t physBase) {
    Space& s = S();
    std::shared_ptr<Region> r;
    {
        std::unique_lock g(s.mu);
        auto it = s.regions.find(physBase);
        if (it != s.regions.end()) {
            r = it->second;
            s.regions.erase(it);
            r->removed.store(true);
        }
    }
    if (!r) {
        Violation("MMIO: UnregisterMmio", "no region at that base");
        return;
    }
    // Accesses already inside the handler finish before the device may go.
    auto lk = Lock();
    Wait(lk, [&r] { return r->inflight.load() == 0; });
}

DmaRequester RequesterOfMmio(uint64_t physAddr) {
    Space& s = S();
    std::shared_lock g(s.mu);
    auto r = FindRegionLocked(s, physAddr, 1);
    // An address no device decodes yields kAnyRequester, not an error.
    return r ? r->requester : kAnyRequester;
}

// Leaves *phys untouched on failure. It works from the mapping alone, so it still answers after
// the device has unregistered.
bool MmioPhysicalOf(const void* va, uint64_t* phys) {
    Space& s = S();
    std::shared_lock g(s.mu);
    const Mapping* m = FindMappingLocked(s, reinterpret_cast<uintptr_t>(va), 1);
    if (m == nullptr)
        return false;
    *phys = m->phys + (reinterpret_cast<uintptr_t>(va) - m->va);
    return true;
}

} // namespace model

using namespace model;

PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, ULONG) {
    // A zero length returns null without a report, unlike a range no device decodes.
    if (!IrqlAtMost(kDispatchLevel, "MmMapIoSpaceEx") || NumberOfBytes == 0)
        return nullptr;
    Space& s = S();
    auto phys = static_cast<uint64_t>(PhysicalAddress.QuadPart);
    // The offset in the page is carried over to the virtual address, so a register keeps its
    // natural alignment.
    uint64_t inPage = phys & (kPage - 1);
    // With 4 KiB pages, 0x1000 bytes at page offset 0x10 round up to 0x2000, and the guard page
    // makes the span 0x3000.
    uint64_t span = RoundUpPage(inPage + NumberOfBytes) + kPage;
    uintptr_t va = 0;
    {
        std::unique_lock g(s.mu);
        // The whole range must lie in one region; a range running across two adjacent regions is
        // refused.
        auto r = FindRegionLocked(s, phys, NumberOfBytes);
        if (r) {
            uintptr_t page = s.va.Allocate(span, ~0ULL);
            if (page != 0) {
                va = page + inPage;
                s.mappings[va] = Mapping{va, NumberOfBytes, phys, span, page, r};
            }
        }
    }
    if (va == 0) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "0x%llx + %zu is not decoded by any device (or no space left)",
                      static_cast<unsigned long long>(phys), NumberOfBytes);
        Violation("MMIO: map of an undecoded range", detail);
        return nullptr;
    }
    return reinterpret_cast<PVOID>(va);
}

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE) {
    // The caching type is ignored, and MmMapIoSpaceEx does not look at the protection flags passed
    // here.
    return MmMapIoSpaceEx(PhysicalAddress, NumberOfBytes, PAGE_READWRITE | PAGE_NOCACHE);
}

// Needs the exact address and length of the mapping; on a mismatch the mapping stays. It does not
// wait for accesses in flight, which hold their own reference to the region.
VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
    if (!IrqlAtMost(kDispatchLevel, "MmUnmapIoSpace"))
        return;
    Space& s = S();
    std::string problem;
    {
        std::unique_lock g(s.mu);
        auto it = s.mappings.find(reinterpret_cast<uintptr_t>(BaseAddress));
        if (it == s.mappings.end()) {
            problem = "not a mapped base address";
        } else if (it->second.length != NumberOfBytes) {
            problem = "length differs from the mapping's";
        } else {
            // Returns the span from its first page, guard included, and must precede the erase
            // that invalidates the iterator.
            s.va.Free(it->second.page, it->second.span);
            s.mappings.erase(it);
        }
    }
    if (!problem.empty())
        Violation("MMIO: MmUnmapIoSpace", problem);
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register) {
    return static_cast<UCHAR>(Access(Register, 1, false, 0));
}
USHORT READ_REGISTER_USHORT(volatile USHORT* Register) {
    return static_cast<USHORT>(Access(Register, 2, false, 0));
}
ULONG READ_REGISTER_ULONG(volatile ULONG* Register) {
    return Access(Register, 4, false, 0);
}
VOID WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value) {
    Access(Register, 1, true, Value);
}
VOID WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value) {
    Access(Register, 2, true, Value);
}
VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) {
    Access(Register, 4, true, Value);
}
ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* Register) {
    return Access64(Register, false, 0);
}
VOID WRITE_REGISTER_ULONG64(volatile ULONG64* Register, ULONG64 Value) {
    Access64(Register, true, Value);
}

// The buffer forms walk consecutive registers, like a string move over the mapping.
VOID READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count) {
    // Each element is checked separately, so bytes past the mapping's end are each reported and
    // stored as 0xFF.
    for (ULONG i = 0; i < Count; i++)
        Buffer[i] = static_cast<UCHAR>(Access(Register + i, 1, false, 0));
}
VOID READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; i++)
        Buffer[i] = Access(Register + i, 4, false, 0);
}
VOID WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count) {
    // The handler sees single-byte writes, never merged into words.
    for (ULONG i = 0; i < Count; i++)
        Access(Register + i, 1, true, Buffer[i]);
}
VOID WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
    // Each element is charged separately: 16 values cost 32 ticks.
    for (ULONG i = 0; i < Count; i++)
        Access(Register + i, 4, true, Buffer[i]);
}
