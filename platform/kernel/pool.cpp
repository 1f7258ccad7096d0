// Pool, contiguous memory and host memory registered by other models: the ledger, fault injection, fake
// physical addresses, and DMA resolution against the live allocations.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>

#include "kernel/device_model.h"
#include "kernel/kernel_internal.h"
#include "kernel/kernel_model.h"
#include "kernel/processors.h"
#include "ntddk.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace model {

namespace {

// Physical host memory as devices see it: one range, handed out page by page with a guard page after each
// allocation, so two allocations are never adjacent and a run past one end hits nothing.
constexpr uint64_t kPhysBase = 0x0000'0000'1000'0000ULL;
constexpr uint64_t kPhysLength = 0x0000'0010'0000'0000ULL; // 64 GiB of address space
constexpr uint8_t kUninitializedFill = 0xA5;

struct Block {
    uintptr_t va;
    size_t size;
    uint64_t phys;
    uint64_t physSpan;
    uint32_t tag;
    MemoryKind kind;
    bool owned; // the model allocated it (freed here)
};

struct Pool {
    std::shared_mutex mu;
    std::map<uintptr_t, Block> byVa;
    std::map<uint64_t, Block*> byPhys;
    ExtentAllocator phys;
    unsigned failNth = 0;
    std::set<uint32_t> failTags;
    Pool() { phys.Init(kPhysBase, kPhysLength); }
};

Pool& P() {
    static Pool* p = new Pool;
    return *p;
}

bool InjectLocked(Pool& p, uint32_t tag) {
    if (p.failNth > 0 && --p.failNth == 0)
        return true;
    return p.failTags.count(tag) != 0;
}

// Caller holds the pool lock exclusively. Returns the physical address, 0 when none fits.
uint64_t AddLocked(Pool& p, void* va, size_t size, uint32_t tag, MemoryKind kind, uint64_t highest,
                   bool owned) {
    uint64_t span = RoundUpPage(size == 0 ? 1 : size) + kPage;
    uint64_t phys = p.phys.Allocate(span, highest);
    if (phys == 0)
        return 0;
    auto [it, fresh] =
        p.byVa.emplace(reinterpret_cast<uintptr_t>(va),
                       Block{reinterpret_cast<uintptr_t>(va), size, phys, span, tag, kind, owned});
    if (!fresh) {
        p.phys.Free(phys, span);
        return 0;
    }
    p.byPhys[phys] = &it->second;
    return phys;
}

void RemoveLocked(Pool& p, std::map<uintptr_t, Block>::iterator it) {
    p.phys.Free(it->second.phys, it->second.physSpan);
    p.byPhys.erase(it->second.phys);
    p.byVa.erase(it);
}

// Allocates page-aligned memory (so a block up to a page never crosses one) and enters it in the ledger.
void* Allocate(size_t size, uint32_t tag, MemoryKind kind, bool zero, uint64_t highest, uint64_t* physOut) {
    Pool& p = P();
    void* va = nullptr;
    {
        std::unique_lock g(p.mu);
        if (InjectLocked(p, tag))
            return nullptr;
    }
    if (posix_memalign(&va, kPage, size == 0 ? 1 : size) != 0)
        return nullptr;
    std::memset(va, zero ? 0 : kUninitializedFill, size);
    uint64_t phys;
    {
        std::unique_lock g(p.mu);
        phys = AddLocked(p, va, size, tag, kind, highest, true);
    }
    if (phys == 0) {
        std::free(va);
        return nullptr;
    }
    if (physOut != nullptr)
        *physOut = phys;
    return va;
}

// Frees a block the model owns after the checks Driver Verifier makes.
void Release(void* va, MemoryKind kind, bool checkTag, uint32_t tag, const char* fn) {
    if (va == nullptr) {
        Violation("pool: free of a null pointer", fn);
        return;
    }
    Pool& p = P();
    std::string problem;
    bool freeIt = false;
    {
        std::unique_lock g(p.mu);
        auto it = p.byVa.find(reinterpret_cast<uintptr_t>(va));
        if (it == p.byVa.end()) {
            problem = "pool: free of an unknown pointer";
        } else if (it->second.kind != kind) {
            problem = std::string("pool: free with the wrong function (") + MemoryKindName(it->second.kind) +
                      " memory)";
        } else {
            if (checkTag && it->second.tag != tag)
                problem = "pool: free with the wrong tag (allocated as " + PoolTagText(it->second.tag) + ")";
            freeIt = it->second.owned;
            if (freeIt)
                std::memset(va, 0xFE, it->second.size); // freed memory never reads as live data
            RemoveLocked(p, it);
        }
    }
    if (freeIt)
        std::free(va);
    if (!problem.empty()) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "%s of %p, tag %s", fn, va, PoolTagText(tag).c_str());
        Violation(problem, detail);
    }
}

// Copies between the device and host memory. The copy is the device's, not a CPU thread's: the race
// detector is told to look away, as it cannot see the ownership hand-offs of the descriptors.
void DeviceCopy(void* dst, const void* src, size_t n) {
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    std::memcpy(dst, src, n);
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
}

bool Dma(uint64_t phys, void* hostBuf, size_t length, bool toHost) {
    Pool& p = P();
    std::string problem;
    {
        std::shared_lock g(p.mu);
        auto it = p.byPhys.upper_bound(phys);
        if (it == p.byPhys.begin()) {
            problem = "no host memory at the address";
        } else {
            const Block& b = *std::prev(it)->second;
            uint64_t off = phys - b.phys;
            if (off >= b.size || length > b.size - off) {
                problem =
                    off >= b.size ? "no host memory at the address" : "runs past the end of the allocation";
            } else if (b.kind == MemoryKind::Pool && length > 0 &&
                       phys / kPage != (phys + length - 1) / kPage) {
                problem = "crosses a page of pool memory, which is not physically contiguous";
            } else {
                void* va = reinterpret_cast<void*>(b.va + off);
                if (toHost)
                    DeviceCopy(va, hostBuf, length);
                else
                    DeviceCopy(hostBuf, va, length);
                return true;
            }
        }
    }
    char detail[160];
    std::snprintf(detail, sizeof detail, "device %s of %zu bytes at 0x%llx: %s", toHost ? "write" : "read",
                  length, static_cast<unsigned long long>(phys), problem.c_str());
    Violation("DMA", detail);
    return false;
}

uint64_t HighestFrom(PHYSICAL_ADDRESS a) {
    return a.QuadPart <= 0 ? ~0ULL : static_cast<uint64_t>(a.QuadPart);
}

} // namespace

std::string PoolTagText(uint32_t tag) {
    std::string s(4, '.');
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        if (c >= 0x20 && c < 0x7F)
            s[static_cast<size_t>(i)] = c;
    }
    return s;
}

const char* MemoryKindName(MemoryKind kind) {
    switch (kind) {
    case MemoryKind::Pool:
        return "pool";
    case MemoryKind::Contiguous:
        return "contiguous";
    case MemoryKind::CommonBuffer:
        return "common-buffer";
    }
    return "?";
}

std::vector<PoolUsage> PoolOutstanding() {
    Pool& p = P();
    std::map<std::pair<uint32_t, int>, PoolUsage> by;
    {
        std::shared_lock g(p.mu);
        for (auto& [va, b] : p.byVa) {
            auto& u = by[{b.tag, static_cast<int>(b.kind)}];
            u.tag = b.tag;
            u.kind = b.kind;
            u.bytes += b.size;
            u.count++;
        }
    }
    std::vector<PoolUsage> out;
    for (auto& [k, u] : by)
        out.push_back(u);
    return out;
}

size_t PoolOutstandingBytes() {
    size_t n = 0;
    for (auto& u : PoolOutstanding())
        n += u.bytes;
    return n;
}

size_t PoolOutstandingCount() {
    Pool& p = P();
    std::shared_lock g(p.mu);
    return p.byVa.size();
}

std::string PoolReport() {
    std::string r;
    for (auto& u : PoolOutstanding()) {
        char line[128];
        std::snprintf(line, sizeof line, "%s %s %zu bytes in %zu allocation%s\n", PoolTagText(u.tag).c_str(),
                      MemoryKindName(u.kind), u.bytes, u.count, u.count == 1 ? "" : "s");
        r += line;
    }
    return r;
}

void PoolFailNth(unsigned n) {
    std::unique_lock g(P().mu);
    P().failNth = n;
}

void PoolFailTag(uint32_t tag) {
    std::unique_lock g(P().mu);
    P().failTags.insert(tag);
}

void PoolClearFaults() {
    std::unique_lock g(P().mu);
    P().failNth = 0;
    P().failTags.clear();
}

bool PoolFailNthPending() {
    std::unique_lock g(P().mu);
    return P().failNth > 0;
}

bool PoolInjectFailure(uint32_t tag) {
    std::unique_lock g(P().mu);
    return InjectLocked(P(), tag);
}

void* AllocateHostMemory(size_t length, uint32_t tag, MemoryKind kind, uint64_t highest, uint64_t* phys) {
    return Allocate(length, tag, kind, true, highest, phys);
}

void FreeHostMemory(void* va) {
    MemoryKind kind = MemoryKind::CommonBuffer;
    {
        std::shared_lock g(P().mu);
        auto it = P().byVa.find(reinterpret_cast<uintptr_t>(va));
        if (it != P().byVa.end())
            kind = it->second.kind;
    }
    Release(va, kind, false, 0, "FreeHostMemory");
}

uint64_t RegisterHostMemory(void* va, size_t length, uint32_t tag, MemoryKind kind, uint64_t highest) {
    std::unique_lock g(P().mu);
    return AddLocked(P(), va, length, tag, kind, highest, false);
}

void UnregisterHostMemory(void* va) {
    std::string problem;
    {
        std::unique_lock g(P().mu);
        auto it = P().byVa.find(reinterpret_cast<uintptr_t>(va));
        if (it == P().byVa.end() || it->second.owned)
            problem = "host memory: unregister of memory that was not registered";
        else
            RemoveLocked(P(), it);
    }
    if (!problem.empty())
        Violation(problem, "UnregisterHostMemory");
}

bool DmaRead(uint64_t physAddr, void* dst, size_t length) {
    return Dma(physAddr, dst, length, false);
}
bool DmaWrite(uint64_t physAddr, const void* src, size_t length) {
    return Dma(physAddr, const_cast<void*>(src), length, true);
}
bool DmaReadAcquire32(uint64_t physAddr, uint32_t* value) {
    bool ok = Dma(physAddr, value, sizeof *value, false);
    std::atomic_thread_fence(std::memory_order_acquire);
    return ok;
}
bool DmaWriteRelease32(uint64_t physAddr, uint32_t value) {
    std::atomic_thread_fence(std::memory_order_release);
    return Dma(physAddr, &value, sizeof value, true);
}

} // namespace model

using namespace model;

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    if (!IrqlAtMost(kDispatchLevel, "ExAllocatePool2"))
        return nullptr;
    if ((Flags & POOL_FLAG_PAGED) != 0 && !IrqlAtMost(kApcLevel, "ExAllocatePool2 (paged)"))
        return nullptr;
    if ((Flags & (POOL_FLAG_PAGED | POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE)) == 0 || Tag == 0) {
        Violation("pool: bad allocation request",
                  "ExAllocatePool2 needs a pool type flag and a non-zero tag");
        return nullptr;
    }
    return Allocate(NumberOfBytes, Tag, MemoryKind::Pool, (Flags & POOL_FLAG_UNINITIALIZED) == 0, ~0ULL,
                    nullptr);
}

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    if (!IrqlAtMost(PoolType == PagedPool ? kApcLevel : kDispatchLevel, "ExAllocatePoolWithTag"))
        return nullptr;
    if (Tag == 0) {
        Violation("pool: bad allocation request", "ExAllocatePoolWithTag needs a non-zero tag");
        return nullptr;
    }
    return Allocate(NumberOfBytes, Tag, MemoryKind::Pool, false, ~0ULL, nullptr);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    if (IrqlAtMost(kDispatchLevel, "ExFreePoolWithTag"))
        Release(P, MemoryKind::Pool, true, Tag, "ExFreePoolWithTag");
}

VOID ExFreePool(PVOID P) {
    if (IrqlAtMost(kDispatchLevel, "ExFreePool"))
        Release(P, MemoryKind::Pool, false, 0, "ExFreePool");
}

PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS Highest,
                                             PHYSICAL_ADDRESS, MEMORY_CACHING_TYPE) {
    if (!IrqlAtMost(kDispatchLevel, "MmAllocateContiguousMemory") || NumberOfBytes == 0)
        return nullptr;
    return Allocate(NumberOfBytes, 0, MemoryKind::Contiguous, false, HighestFrom(Highest), nullptr);
}

PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress) {
    PHYSICAL_ADDRESS zero;
    zero.QuadPart = 0;
    return MmAllocateContiguousMemorySpecifyCache(NumberOfBytes, zero, HighestAcceptableAddress, zero,
                                                  MmCached);
}

VOID MmFreeContiguousMemory(PVOID BaseAddress) {
    if (IrqlAtMost(kDispatchLevel, "MmFreeContiguousMemory"))
        Release(BaseAddress, MemoryKind::Contiguous, false, 0, "MmFreeContiguousMemory");
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress) {
    PHYSICAL_ADDRESS r;
    r.QuadPart = 0;
    auto va = reinterpret_cast<uintptr_t>(BaseAddress);
    {
        std::shared_lock g(P().mu);
        auto it = P().byVa.upper_bound(va);
        if (it != P().byVa.begin()) {
            const Block& b = std::prev(it)->second;
            if (va - b.va < (b.size == 0 ? 1 : b.size)) {
                r.QuadPart = static_cast<LONGLONG>(b.phys + (va - b.va));
                return r;
            }
        }
    }
    uint64_t phys;
    if (MmioPhysicalOf(BaseAddress, &phys)) {
        r.QuadPart = static_cast<LONGLONG>(phys);
        return r;
    }
    char detail[64];
    std::snprintf(detail, sizeof detail, "%p is not pool, contiguous or common-buffer memory", BaseAddress);
    Violation("MmGetPhysicalAddress of unknown memory", detail);
    return r;
}
