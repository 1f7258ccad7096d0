// Pool, contiguous memory and host memory registered by other models: the ledger, fault injection, and the
// devices' view of host memory. A device reaches only what the driver made device-visible (common buffers,
// memory whose physical address it took), through a page table per bus master, like an IOMMU's. Freed
// device-visible ranges are quarantined before their addresses are handed out again.
#if __has_include(<execinfo.h>)
#include <execinfo.h>
#endif

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/device_model.h"
#include "kernel/kernel_internal.h"
#include "kernel/kernel_model.h"
#include "kernel/processors.h"
#include "ntddk.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace model {

namespace {

// Physical host memory as devices see it. Addresses are given to memory only when it becomes device-visible
// (or when its kind needs one: contiguous memory below a limit), each with a guard page behind it, so two
// ranges are never adjacent and a run past one end hits nothing. Constrained requests (a highest address
// below the top) come from the low range; the rest from the high range by power-of-two size classes.
constexpr uint64_t kPhysBase = 0x0000'0000'1000'0000ULL;
constexpr uint64_t kLowTop = 0x0000'0001'0000'0000ULL; // 4 GiB
constexpr uint64_t kHighBase = kLowTop;
constexpr uint64_t kHighLength = 0x0000'0010'0000'0000ULL; // 64 GiB of address space
constexpr uint8_t kUninitializedFill = 0xA5;
constexpr uint8_t kFreedFill = 0xFE;

// Freed device-visible ranges wait here, oldest first, until either limit is passed.
constexpr size_t kQuarantineRanges = 4096;
constexpr uint64_t kQuarantineBytes = 1ULL << 30;

constexpr unsigned kShards = 64;

struct KernelObjectNote {
    uintptr_t addr;
    KernelObjectKind kind;
};

// A device-visible range: the pages of its physical span point at it in the page table.
struct Visible {
    uint64_t phys;
    uint64_t span; // bytes of address space, guard included
    uintptr_t va;
    size_t size;
    uint32_t tag;
    MemoryKind kind;
    DmaRequester requester; // kAnyRequester: every bus master
    bool low;               // from the low range
};

struct Block {
    uintptr_t va;
    size_t size;
    uint32_t tag;
    MemoryKind kind;
    bool owned;    // the model allocated it (freed here)
    uint64_t phys; // 0 until it has an address
    uint64_t span; // its address range, guard included
    bool low;      // address from the low range
    Visible* vis;  // null until device-visible
    DmaRequester visibleTo;
    std::unique_ptr<std::vector<KernelObjectNote>> objects; // DPCs and timers initialised inside it
};

struct VaShard {
    QuietMutex mu;
    std::unordered_map<uintptr_t, Block> blocks; // owned blocks, by their page-aligned start
};

// Physical page number -> device-visible range, over the whole modelled address space in two levels, so
// that a device access costs two loads. An entry is read and written under its page's shard lock; a leaf,
// once made, stays.
class PageTable {
public:
    Visible* Find(uint64_t page) const {
        if (page >= kPages)
            return nullptr;
        const Leaf* leaf = top_[page / kLeafPages].load(std::memory_order_acquire);
        return leaf != nullptr ? leaf->at[page % kLeafPages] : nullptr;
    }
    void Set(uint64_t page, Visible* v) { LeafFor(page).at[page % kLeafPages] = v; }
    void Clear(uint64_t page) {
        if (Leaf* leaf = page < kPages ? top_[page / kLeafPages].load(std::memory_order_acquire) : nullptr)
            leaf->at[page % kLeafPages] = nullptr;
    }
    // Every range mapped, once per page; the caller holds every shard lock.
    template <class F> void ForEach(F&& fn) const {
        for (uint64_t t = 0; t < kLeaves; t++)
            if (const Leaf* leaf = top_[t].load(std::memory_order_acquire))
                for (const Visible* v : leaf->at)
                    if (v != nullptr)
                        fn(*v);
    }

private:
    static constexpr uint64_t kLeafPages = 512;
    static constexpr uint64_t kPages = (kHighBase + kHighLength) / kPage; // every address a range can have
    static constexpr uint64_t kLeaves = (kPages + kLeafPages - 1) / kLeafPages;
    struct Leaf {
        Visible* at[kLeafPages] = {};
    };
    Leaf& LeafFor(uint64_t page) {
        std::atomic<Leaf*>& slot = top_[page / kLeafPages];
        Leaf* leaf = slot.load(std::memory_order_acquire);
        if (leaf == nullptr) {
            auto* made = new Leaf;
            if (slot.compare_exchange_strong(leaf, made, std::memory_order_acq_rel))
                leaf = made;
            else
                delete made;
        }
        return *leaf;
    }
    std::atomic<Leaf*> top_[kLeaves] = {};
};

struct PageShard {
    QuietMutex mu; // held over a device access to one of its pages, and over mapping or unmapping them
};

struct Quarantined {
    Visible range;
};

struct Requester {
    std::string name;
    bool live;
};

struct Ledger {
    VaShard va[kShards];
    PageShard pages[kShards];
    PageTable pageTable;
    // Memory other models own and registered: not page-aligned, so looked up by range. Rare.
    QuietMutex foreignMu;
    std::map<uintptr_t, Block> foreign;
    std::atomic<uint64_t> maxPages{1}; // largest owned block seen, in pages: bounds the containing search

    QuietMutex physMu; // the address allocators and the quarantine
    ExtentAllocator low;
    uint64_t highNext = kHighBase;
    std::vector<uint64_t> highFree[40]; // by size class: 2^class pages plus the guard
    std::deque<Quarantined> quarantine;
    uint64_t quarantineBytes = 0;

    QuietMutex faultMu;
    unsigned failNth = 0;
    unsigned failSite = 0;              // counts down at each allocation site seen for the first time
    std::unordered_set<uint64_t> sites; // the sites seen since the site count was set
    std::atomic<bool> bySite{false};
    std::set<uint32_t> failTags;
    std::atomic<bool> anyFault{false};

    QuietMutex requesterMu;
    std::vector<Requester> requesters;

    Ledger() { low.Init(kPhysBase, kLowTop - kPhysBase); }
};

Ledger& L() {
    static Ledger* l = new Ledger;
    return *l;
}

VaShard& VaShardOf(uintptr_t page) {
    return L().va[(page / kPage) % kShards];
}
PageShard& PageShardOf(uint64_t physPage) {
    return L().pages[physPage % kShards];
}

unsigned SizeClass(uint64_t pages) {
    unsigned c = 0;
    while ((1ULL << c) < pages)
        c++;
    return c;
}

// Address range for `size` bytes at or below `highest`; 0 when none fits. Caller holds physMu.
uint64_t TakeRangeLocked(size_t size, uint64_t highest, uint64_t* span, bool* low) {
    Ledger& l = L();
    uint64_t pages = RoundUpPage(size == 0 ? 1 : size) / kPage;
    if (highest < kHighBase + kHighLength - 1) {
        *span = (pages + 1) * kPage;
        *low = true;
        return l.low.Allocate(*span, highest);
    }
    unsigned c = SizeClass(pages);
    if (c >= std::size(l.highFree))
        return 0;
    *span = ((1ULL << c) + 1) * kPage;
    *low = false;
    if (!l.highFree[c].empty()) {
        uint64_t a = l.highFree[c].back();
        l.highFree[c].pop_back();
        return a;
    }
    if (kHighBase + kHighLength - l.highNext < *span)
        return 0;
    uint64_t a = l.highNext;
    l.highNext += *span;
    return a;
}

void GiveBackLocked(uint64_t phys, uint64_t span, bool low) {
    Ledger& l = L();
    if (low) {
        l.low.Free(phys, span);
        return;
    }
    l.highFree[SizeClass(span / kPage - 1)].push_back(phys);
}

// A freed range that devices could reach waits in the quarantine; one that never was visible goes back.
void RetireRange(const Visible& r, bool wasVisible) {
    Ledger& l = L();
    std::lock_guard g(l.physMu);
    if (!wasVisible) {
        GiveBackLocked(r.phys, r.span, r.low);
        return;
    }
    l.quarantine.push_back(Quarantined{r});
    l.quarantineBytes += r.span;
    while (l.quarantine.size() > kQuarantineRanges || l.quarantineBytes > kQuarantineBytes) {
        const Visible& old = l.quarantine.front().range;
        l.quarantineBytes -= old.span;
        GiveBackLocked(old.phys, old.span, old.low);
        l.quarantine.pop_front();
    }
}

void MapPages(Visible* v) {
    for (uint64_t p = v->phys / kPage, end = p + RoundUpPage(v->size == 0 ? 1 : v->size) / kPage; p < end;
         p++) {
        PageShard& s = PageShardOf(p);
        std::lock_guard g(s.mu);
        L().pageTable.Set(p, v);
    }
}

// After this no device access can be inside the range (an access holds its first page's shard).
void UnmapPages(const Visible* v) {
    for (uint64_t p = v->phys / kPage, end = p + RoundUpPage(v->size == 0 ? 1 : v->size) / kPage; p < end;
         p++) {
        PageShard& s = PageShardOf(p);
        std::lock_guard g(s.mu);
        L().pageTable.Clear(p);
    }
}

// Gives the block an address if it has none. Caller holds the block's ledger lock.
bool AddressLocked(Block& b, uint64_t highest) {
    if (b.phys != 0)
        return true;
    std::lock_guard g(L().physMu);
    b.phys = TakeRangeLocked(b.size, highest, &b.span, &b.low);
    return b.phys != 0;
}

// Makes the block reachable by `requester`'s DMA. Caller holds the block's ledger lock.
bool MakeVisibleLocked(Block& b, DmaRequester requester) {
    if (b.vis != nullptr)
        return true;
    if (!AddressLocked(b, ~0ULL))
        return false;
    b.vis = new Visible{b.phys, b.span, b.va, b.size, b.tag, b.kind, requester, b.low};
    MapPages(b.vis);
    return true;
}

// Finds the block holding `va` and runs `fn` on it under its lock; false when there is none.
template <class F> bool WithBlock(uintptr_t va, F&& fn) {
    Ledger& l = L();
    uintptr_t page = va & ~(kPage - 1);
    uint64_t limit = l.maxPages.load(std::memory_order_relaxed);
    for (uint64_t k = 0; k < limit && page >= k * kPage; k++) {
        uintptr_t start = page - k * kPage;
        VaShard& s = VaShardOf(start);
        std::lock_guard g(s.mu);
        auto it = s.blocks.find(start);
        if (it == s.blocks.end())
            continue;
        Block& b = it->second;
        if (va - b.va >= (b.size == 0 ? 1 : b.size))
            break; // blocks do not overlap: nothing below contains it either
        fn(b);
        return true;
    }
    std::lock_guard g(l.foreignMu);
    auto it = l.foreign.upper_bound(va);
    if (it == l.foreign.begin())
        return false;
    Block& b = std::prev(it)->second;
    if (va - b.va >= (b.size == 0 ? 1 : b.size))
        return false;
    fn(b);
    return true;
}

// An allocation site: its tag and the return addresses of the calls that led to it, so that a loop's
// allocations are one site and two callers of one allocator are two.
uint64_t SiteKey(uint32_t tag) {
    void* frames[10];
#if __has_include(<execinfo.h>)
    const int n = backtrace(frames, 10);
#else
    const int n = 0; // a host without backtraces: one site per tag
#endif
    uint64_t h = 1469598103934665603ull ^ tag;
    for (int i = 0; i < n; i++) {
        h ^= reinterpret_cast<uintptr_t>(frames[i]);
        h *= 1099511628211ull;
    }
    return h;
}

bool InjectFailure(uint32_t tag) {
    Ledger& l = L();
    if (!l.anyFault.load(std::memory_order_relaxed))
        return false;
    const uint64_t site = l.bySite.load(std::memory_order_relaxed) ? SiteKey(tag) : 0;
    std::lock_guard g(l.faultMu);
    if (l.failNth > 0 && --l.failNth == 0)
        return true;
    if (l.failSite > 0 && l.sites.insert(site).second && --l.failSite == 0)
        return true;
    return l.failTags.count(tag) != 0;
}

void UpdateAnyFault() {
    Ledger& l = L();
    l.bySite.store(l.failSite != 0);
    l.anyFault.store(l.failNth != 0 || l.failSite != 0 || !l.failTags.empty());
}

// Page-aligned memory for blocks, in whole pages, which the C heap recycles without splitting. Without
// ASan, each thread keeps the blocks of a few pages it freed and hands them out again oldest first, once a
// class holds enough of them (a stale pointer keeps reading the freed fill for as long as possible); with
// ASan the C heap and its quarantine catch a use after free instead, and the tail of the last page stays out
// of bounds.
#if defined(_WIN32)
void* AlignedPages(size_t bytes) {
    return _aligned_malloc(bytes, kPage);
}
void FreePages(void* va) {
    _aligned_free(va);
}
#else
void* AlignedPages(size_t bytes) {
    void* va = nullptr;
    return posix_memalign(&va, kPage, bytes) == 0 ? va : nullptr;
}
void FreePages(void* va) {
    std::free(va);
}
#endif

constexpr size_t kCachedPages = 4;
constexpr size_t kCacheDepth = 128;
constexpr size_t kReuseAfter = 32;

struct PageCache {
    struct Ring {
        std::array<void*, kCacheDepth> slots{};
        size_t head = 0;
        size_t count = 0;
    };
    std::array<Ring, kCachedPages + 1> rings;
    ~PageCache() {
        for (Ring& r : rings)
            for (; r.count > 0; r.count--, r.head = (r.head + 1) % kCacheDepth)
                FreePages(r.slots[r.head]);
    }
};

#if !defined(__SANITIZE_ADDRESS__)
thread_local PageCache tlCache;
#endif

void* TakePages(size_t whole, size_t size) {
    void* va = nullptr;
#if !defined(__SANITIZE_ADDRESS__)
    if (size_t pages = whole / kPage; pages <= kCachedPages) {
        PageCache::Ring& r = tlCache.rings[pages];
        if (r.count > kReuseAfter) {
            va = r.slots[r.head];
            r.head = (r.head + 1) % kCacheDepth;
            r.count--;
        }
    }
#endif
    if (va == nullptr && (va = AlignedPages(whole)) == nullptr)
        return nullptr;
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(va) + size, whole - size);
#else
    (void)size;
#endif
    return va;
}

void GivePages(void* va, size_t whole, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(va) + size, whole - size);
#else
    (void)size;
    if (size_t pages = whole / kPage; pages <= kCachedPages) {
        PageCache::Ring& r = tlCache.rings[pages];
        if (r.count < kCacheDepth) {
            r.slots[(r.head + r.count) % kCacheDepth] = va;
            r.count++;
            return;
        }
    }
#endif
    FreePages(va);
}

// Allocates page-aligned memory (so a block up to a page never crosses one) and enters it in the ledger.
void* Allocate(size_t size, uint32_t tag, MemoryKind kind, bool zero, uint64_t highest, uint64_t* physOut,
               DmaRequester visibleTo) {
    if (InjectFailure(tag))
        return nullptr;
    size_t whole = RoundUpPage(size == 0 ? 1 : size);
    void* va = TakePages(whole, size);
    if (va == nullptr)
        return nullptr;
    std::memset(va, zero ? 0 : kUninitializedFill, size);
    auto start = reinterpret_cast<uintptr_t>(va);
    Ledger& l = L();
    uint64_t pages = RoundUpPage(size == 0 ? 1 : size) / kPage;
    for (uint64_t seen = l.maxPages.load(); pages > seen && !l.maxPages.compare_exchange_weak(seen, pages);) {
    }
    bool ok = true;
    uint64_t phys = 0;
    {
        VaShard& s = VaShardOf(start);
        std::lock_guard g(s.mu);
        Block& b = s.blocks[start];
        b = Block{start, size, tag, kind, true, 0, 0, false, nullptr, kAnyRequester, nullptr};
        // Contiguous memory and common buffers have their address from the start (within the limit).
        if (kind != MemoryKind::Pool)
            ok = AddressLocked(b, highest);
        if (ok && kind == MemoryKind::CommonBuffer)
            ok = MakeVisibleLocked(b, visibleTo);
        phys = b.phys;
        if (!ok) {
            if (b.phys != 0) {
                std::lock_guard pg(l.physMu);
                GiveBackLocked(b.phys, b.span, b.low);
            }
            s.blocks.erase(start);
        }
    }
    if (!ok) {
        GivePages(va, whole, size);
        return nullptr;
    }
    if (physOut != nullptr)
        *physOut = phys;
    return va;
}

const char* KernelObjectName(KernelObjectKind k) {
    return k == KernelObjectKind::Timer ? "timer" : k == KernelObjectKind::Event ? "event" : "DPC";
}

const char* KernelObjectState(KernelObjectKind k) {
    return k == KernelObjectKind::Timer ? "armed" : k == KernelObjectKind::Event ? "waited on" : "queued";
}

// Freeing memory that holds a queued DPC, an armed timer or an event a thread waits on, as Driver Verifier
// checks at the free.
void CheckKernelObjects(const std::vector<KernelObjectNote>& objects, uintptr_t va, size_t size,
                        const char* fn) {
    std::string problem;
    const char* kind = nullptr;
    {
        auto lk = Lock();
        for (const KernelObjectNote& o : objects) {
            if (o.addr - va >= size)
                continue;
            // Once reported, the object is taken off the queues (its waiters time out), so the run goes on
            // without touching freed memory.
            bool live = false;
            if (o.kind == KernelObjectKind::Event) {
                live = EndWaitsOnLocked(lk, o.addr, sizeof(KEVENT));
            } else if (o.kind == KernelObjectKind::Dpc) {
                auto* call = reinterpret_cast<DeferredCall*>(reinterpret_cast<KDPC*>(o.addr)->DpcData);
                live = CancelDpcLocked(lk, call);
            } else {
                auto* e = reinterpret_cast<TimerEntry*>(reinterpret_cast<KTIMER*>(o.addr)->TimerData);
                live = DisarmTimerLocked(lk, e);
                live = CancelDpcLocked(lk, &e->call) || live;
            }
            if (live && problem.empty()) {
                char detail[160];
                std::snprintf(detail, sizeof detail, "%s of %p: the %s at %p is still %s", fn,
                              reinterpret_cast<void*>(va), KernelObjectName(o.kind),
                              reinterpret_cast<void*>(o.addr), KernelObjectState(o.kind));
                problem = detail;
                kind = KernelObjectName(o.kind);
            }
        }
    }
    if (!problem.empty())
        Violation(std::string("pool: free of memory holding a live kernel ") + kind, problem);
}

// Takes the block out of the ledger: unmaps it from the devices and retires its address. The caller frees
// the memory itself.
void Retire(Block& b) {
    if (b.vis != nullptr) {
        UnmapPages(b.vis);
        Visible copy = *b.vis;
        delete b.vis;
        b.vis = nullptr;
        RetireRange(copy, true);
    } else if (b.phys != 0) {
        Visible r{b.phys, b.span, b.va, b.size, b.tag, b.kind, kAnyRequester, b.low};
        RetireRange(r, false);
    }
}

// Frees a block the model owns after the checks Driver Verifier makes.
void Release(void* va, MemoryKind kind, bool checkTag, uint32_t tag, const char* fn) {
    if (va == nullptr) {
        Violation("pool: free of a null pointer", fn);
        return;
    }
    auto start = reinterpret_cast<uintptr_t>(va);
    std::string problem;
    bool found = false;
    Block taken{};
    if ((start & (kPage - 1)) == 0) {
        VaShard& s = VaShardOf(start);
        std::lock_guard g(s.mu);
        auto it = s.blocks.find(start);
        if (it != s.blocks.end()) {
            found = true;
            if (it->second.kind != kind) {
                problem = std::string("pool: free with the wrong function (") +
                          MemoryKindName(it->second.kind) + " memory)";
            } else {
                taken = std::move(it->second);
                s.blocks.erase(it);
            }
        }
    }
    if (!found) {
        std::lock_guard g(L().foreignMu);
        auto it = L().foreign.find(start);
        if (it == L().foreign.end())
            problem = "pool: free of an unknown pointer";
        else if (it->second.kind != kind)
            problem = std::string("pool: free with the wrong function (") + MemoryKindName(it->second.kind) +
                      " memory)";
        else {
            found = true;
            taken = std::move(it->second);
            L().foreign.erase(it);
        }
    }
    if (taken.va != 0) {
        if (checkTag && taken.tag != tag)
            problem = "pool: free with the wrong tag (allocated as " + PoolTagText(taken.tag) + ")";
        if (taken.objects)
            CheckKernelObjects(*taken.objects, taken.va, taken.size == 0 ? 1 : taken.size, fn);
        Retire(taken);
        if (taken.owned) {
            std::memset(va, kFreedFill, taken.size); // freed memory never reads as live data
            GivePages(va, RoundUpPage(taken.size == 0 ? 1 : taken.size), taken.size);
        }
    }
    if (!problem.empty()) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "%s of %p, tag %s", fn, va, PoolTagText(tag).c_str());
        Violation(problem, detail);
    }
}

// Copies between the device and host memory. The copy is the device's, not a CPU thread's: the race
// detector is told to look away, as it cannot see the ownership hand-offs of the descriptors (those go
// through the ordered word accesses, which it does see).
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

std::string RequesterName(DmaRequester r) {
    if (r == kAnyRequester)
        return "device";
    std::lock_guard g(L().requesterMu);
    return r <= L().requesters.size() ? L().requesters[r - 1].name : "device";
}

std::string Describe(const Visible& v, const char* state) {
    char s[160];
    std::snprintf(s, sizeof s, "%s %s block of %zu bytes at 0x%llx (tag %s)", state, MemoryKindName(v.kind),
                  v.size, static_cast<unsigned long long>(v.phys), PoolTagText(v.tag).c_str());
    return s;
}

// The device-visible or quarantined range nearest to `phys`, for the fault report. Slow path.
std::string NearestTo(uint64_t phys) {
    Ledger& l = L();
    uint64_t best = ~0ULL;
    std::string what = "none";
    auto consider = [&](const Visible& v, const char* state) {
        uint64_t d = phys < v.phys ? v.phys - phys : (phys - v.phys < v.size ? 0 : phys - (v.phys + v.size));
        if (d < best) {
            best = d;
            what = Describe(v, state);
        }
    };
    {
        // The only place that holds more than one shard lock: taken in order, none can wait on another.
        std::array<std::unique_lock<QuietMutex>, kShards> held;
        for (unsigned k = 0; k < kShards; k++)
            held[k] = std::unique_lock<QuietMutex>(l.pages[k].mu);
        l.pageTable.ForEach([&](const Visible& v) { consider(v, "live"); });
    }
    {
        std::lock_guard g(l.physMu);
        for (const Quarantined& q : l.quarantine)
            consider(q.range, "freed");
    }
    return what;
}

// Resolves a device access and runs `fn` on the host address while the range cannot go away.
template <class F> bool Resolve(const DmaSource& src, uint64_t phys, size_t length, bool write, F&& fn) {
    const char* problem = nullptr;
    {
        uint64_t page = phys / kPage;
        PageShard& s = PageShardOf(page);
        std::lock_guard g(s.mu);
        const Visible* found = L().pageTable.Find(page);
        if (found == nullptr) {
            problem = "no device-visible memory at the address";
        } else {
            const Visible& v = *found;
            uint64_t off = phys - v.phys;
            if (v.requester != kAnyRequester && src.requester != kAnyRequester &&
                v.requester != src.requester)
                problem = "the range belongs to another device";
            else if (off >= v.size)
                problem = "no device-visible memory at the address";
            else if (length > v.size - off)
                problem = "runs past the end of the device-visible range";
            else if (v.kind == MemoryKind::Pool && length > 0 && phys / kPage != (phys + length - 1) / kPage)
                problem = "crosses a page of pool memory, which is not physically contiguous";
            else {
                // The device's access itself is checked: the ledger's lock hides only the lookup.
                quiet::IgnoreAccesses(false);
                fn(reinterpret_cast<void*>(v.va + off));
                quiet::IgnoreAccesses(true);
                return true;
            }
        }
    }
    char detail[384];
    std::snprintf(detail, sizeof detail, "%s %s %s of %zu bytes at 0x%llx: %s; nearest: %s",
                  RequesterName(src.requester).c_str(), src.engine != nullptr ? src.engine : "engine",
                  write ? "write" : "read", length, static_cast<unsigned long long>(phys), problem,
                  NearestTo(phys).c_str());
    Violation("DMA: device access outside device-visible memory", detail);
    return false;
}

uint64_t HighestFrom(PHYSICAL_ADDRESS a) {
    return a.QuadPart <= 0 ? ~0ULL : static_cast<uint64_t>(a.QuadPart);
}

const DmaSource kTestSource{kAnyRequester, "device"};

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
    Ledger& l = L();
    std::map<std::pair<uint32_t, int>, PoolUsage> by;
    auto count = [&by](const Block& b) {
        auto& u = by[{b.tag, static_cast<int>(b.kind)}];
        u.tag = b.tag;
        u.kind = b.kind;
        u.bytes += b.size;
        u.count++;
    };
    for (VaShard& s : l.va) {
        std::lock_guard g(s.mu);
        for (auto& [va, b] : s.blocks)
            count(b);
    }
    {
        std::lock_guard g(l.foreignMu);
        for (auto& [va, b] : l.foreign)
            count(b);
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
    size_t n = 0;
    for (auto& u : PoolOutstanding())
        n += u.count;
    return n;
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
    std::lock_guard g(L().faultMu);
    L().failNth = n;
    UpdateAnyFault();
}

void PoolFailTag(uint32_t tag) {
    std::lock_guard g(L().faultMu);
    L().failTags.insert(tag);
    UpdateAnyFault();
}

void PoolFailNthSite(unsigned n) {
    std::lock_guard g(L().faultMu);
    L().failSite = n;
    L().sites.clear();
    UpdateAnyFault();
}

void PoolClearFaults() {
    std::lock_guard g(L().faultMu);
    L().failNth = 0;
    L().failSite = 0;
    L().sites.clear();
    L().failTags.clear();
    UpdateAnyFault();
}

bool PoolFailNthPending() {
    std::lock_guard g(L().faultMu);
    return L().failNth > 0 || L().failSite > 0;
}

bool PoolInjectFailure(uint32_t tag) {
    return InjectFailure(tag);
}

void* AllocateHostMemory(size_t length, uint32_t tag, MemoryKind kind, uint64_t highest, uint64_t* phys,
                         uint32_t visibleTo) {
    return Allocate(length, tag, kind, true, highest, phys, visibleTo);
}

void FreeHostMemory(void* va) {
    MemoryKind kind = MemoryKind::CommonBuffer;
    WithBlock(reinterpret_cast<uintptr_t>(va), [&kind](Block& b) { kind = b.kind; });
    Release(va, kind, false, 0, "FreeHostMemory");
}

uint64_t RegisterHostMemory(void* va, size_t length, uint32_t tag, MemoryKind kind, uint64_t highest) {
    Ledger& l = L();
    auto start = reinterpret_cast<uintptr_t>(va);
    std::lock_guard g(l.foreignMu);
    auto next = l.foreign.lower_bound(start);
    if (next != l.foreign.end() && next->first < start + (length == 0 ? 1 : length))
        return 0;
    if (next != l.foreign.begin()) {
        const Block& prev = std::prev(next)->second;
        if (start - prev.va < (prev.size == 0 ? 1 : prev.size))
            return 0;
    }
    Block& b = l.foreign[start];
    b = Block{start, length, tag, kind, false, 0, 0, false, nullptr, kAnyRequester, nullptr};
    if (!AddressLocked(b, highest) || !MakeVisibleLocked(b, kAnyRequester)) {
        if (b.phys != 0) {
            std::lock_guard pg(l.physMu);
            GiveBackLocked(b.phys, b.span, b.low);
        }
        l.foreign.erase(start);
        return 0;
    }
    return b.phys;
}

void UnregisterHostMemory(void* va) {
    Ledger& l = L();
    Block taken{};
    {
        std::lock_guard g(l.foreignMu);
        auto it = l.foreign.find(reinterpret_cast<uintptr_t>(va));
        if (it != l.foreign.end()) {
            taken = std::move(it->second);
            l.foreign.erase(it);
        }
    }
    if (taken.va == 0) {
        Violation("host memory: unregister of memory that was not registered", "UnregisterHostMemory");
        return;
    }
    Retire(taken);
}

void NoteKernelObject(const void* object, KernelObjectKind kind) {
    auto addr = reinterpret_cast<uintptr_t>(object);
    WithBlock(addr, [&](Block& b) {
        if (!b.objects)
            b.objects = std::make_unique<std::vector<KernelObjectNote>>();
        for (const KernelObjectNote& o : *b.objects)
            if (o.addr == addr && o.kind == kind)
                return;
        b.objects->push_back(KernelObjectNote{addr, kind});
    });
}

DmaRequester CreateDmaRequester(const char* name) {
    std::lock_guard g(L().requesterMu);
    L().requesters.push_back(Requester{name != nullptr ? name : "device", true});
    return static_cast<DmaRequester>(L().requesters.size());
}

void DeleteDmaRequester(DmaRequester requester) {
    std::lock_guard g(L().requesterMu);
    if (requester != kAnyRequester && requester <= L().requesters.size())
        L().requesters[requester - 1].live = false;
}

bool DmaRead(const DmaSource& src, uint64_t physAddr, void* dst, size_t length) {
    SchedulePoint("DMA access");
    return Resolve(src, physAddr, length, false, [&](void* host) { DeviceCopy(dst, host, length); });
}

bool DmaWrite(const DmaSource& src, uint64_t physAddr, const void* data, size_t length) {
    SchedulePoint("DMA access");
    return Resolve(src, physAddr, length, true, [&](void* host) { DeviceCopy(host, data, length); });
}

namespace {
bool WordAligned(const DmaSource& src, uint64_t physAddr, bool write) {
    if (physAddr % sizeof(uint32_t) == 0)
        return true;
    char detail[160];
    std::snprintf(detail, sizeof detail, "%s %s ordered %s of the word at 0x%llx",
                  RequesterName(src.requester).c_str(), src.engine != nullptr ? src.engine : "engine",
                  write ? "write" : "read", static_cast<unsigned long long>(physAddr));
    Violation("DMA: ownership word not naturally aligned", detail);
    return false;
}
} // namespace

bool DmaReadAcquire32(const DmaSource& src, uint64_t physAddr, uint32_t* value) {
    SchedulePoint("DMA access");
    if (!WordAligned(src, physAddr, false))
        return false;
    return Resolve(src, physAddr, sizeof *value, false, [&](void* host) {
        *value = std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(host)).load(std::memory_order_acquire);
    });
}

bool DmaWriteRelease32(const DmaSource& src, uint64_t physAddr, uint32_t value) {
    SchedulePoint("DMA access");
    if (!WordAligned(src, physAddr, true))
        return false;
    return Resolve(src, physAddr, sizeof value, true, [&](void* host) {
        std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(host)).store(value, std::memory_order_release);
    });
}

bool DmaRead(uint64_t physAddr, void* dst, size_t length) {
    return DmaRead(kTestSource, physAddr, dst, length);
}
bool DmaWrite(uint64_t physAddr, const void* src, size_t length) {
    return DmaWrite(kTestSource, physAddr, src, length);
}
bool DmaReadAcquire32(uint64_t physAddr, uint32_t* value) {
    return DmaReadAcquire32(kTestSource, physAddr, value);
}
bool DmaWriteRelease32(uint64_t physAddr, uint32_t value) {
    return DmaWriteRelease32(kTestSource, physAddr, value);
}

} // namespace model

using namespace model;

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    SchedulePoint("pool");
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
                    nullptr, kAnyRequester);
}

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    SchedulePoint("pool");
    if (!IrqlAtMost(PoolType == PagedPool ? kApcLevel : kDispatchLevel, "ExAllocatePoolWithTag"))
        return nullptr;
    if (Tag == 0) {
        Violation("pool: bad allocation request", "ExAllocatePoolWithTag needs a non-zero tag");
        return nullptr;
    }
    return Allocate(NumberOfBytes, Tag, MemoryKind::Pool, false, ~0ULL, nullptr, kAnyRequester);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    SchedulePoint("pool");
    if (IrqlAtMost(kDispatchLevel, "ExFreePoolWithTag"))
        Release(P, MemoryKind::Pool, true, Tag, "ExFreePoolWithTag");
}

VOID ExFreePool(PVOID P) {
    SchedulePoint("pool");
    if (IrqlAtMost(kDispatchLevel, "ExFreePool"))
        Release(P, MemoryKind::Pool, false, 0, "ExFreePool");
}

PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS Highest,
                                             PHYSICAL_ADDRESS, MEMORY_CACHING_TYPE) {
    SchedulePoint("pool");
    if (!IrqlAtMost(kDispatchLevel, "MmAllocateContiguousMemory") || NumberOfBytes == 0)
        return nullptr;
    return Allocate(NumberOfBytes, 0, MemoryKind::Contiguous, false, HighestFrom(Highest), nullptr,
                    kAnyRequester);
}

PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress) {
    PHYSICAL_ADDRESS zero;
    zero.QuadPart = 0;
    return MmAllocateContiguousMemorySpecifyCache(NumberOfBytes, zero, HighestAcceptableAddress, zero,
                                                  MmCached);
}

VOID MmFreeContiguousMemory(PVOID BaseAddress) {
    SchedulePoint("pool");
    if (IrqlAtMost(kDispatchLevel, "MmFreeContiguousMemory"))
        Release(BaseAddress, MemoryKind::Contiguous, false, 0, "MmFreeContiguousMemory");
}

// Taking the physical address is what hands memory to devices: from here until it is freed, every device
// may reach the block (no remapping narrows it to one).
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress) {
    PHYSICAL_ADDRESS r;
    r.QuadPart = 0;
    auto va = reinterpret_cast<uintptr_t>(BaseAddress);
    bool known = WithBlock(va, [&](Block& b) {
        if (MakeVisibleLocked(b, b.vis != nullptr ? b.vis->requester : kAnyRequester))
            r.QuadPart = static_cast<LONGLONG>(b.phys + (va - b.va));
    });
    if (known) {
        if (r.QuadPart == 0)
            Violation("MmGetPhysicalAddress: no physical address left", "the modelled address space is full");
        return r;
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
