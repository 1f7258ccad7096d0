// Memory half of the kernel shim: pool and contiguous allocations, receive buffers, device-memory fill, user
// copies, character-device nodes, net devices, bit operations.
#include "linux_shim.h"
#include "netdevice.h"
#include "tarvex_trace.h"

namespace {

// align must be a power of two, since only then does the mask clear exactly the low bits. A value
// already on a boundary is kept: with align 32, 33 becomes 64 and 64 stays 64.
constexpr u64 AlignUp(u64 value, u64 align) {
    return (value + align - 1) & ~(align - 1);
}

PHYSICAL_ADDRESS HighestContiguous() {
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0x7FFFFFFFFFFFFFFFLL; // any address below 2^63
    return highest;
}

} // namespace

// GFP_CONTIGUOUS is the one flag that changes the result; other bits only reach the trace. The
// branches need different release calls: pool memory goes to kfree with the same tag, contiguous
// memory to MmFreeContiguousMemory, which takes no tag. The contents are undefined either way,
// because POOL_FLAG_UNINITIALIZED turns off the zeroing that ExAllocatePool2 does by default.
void* kmalloc(size_t size, gfp_t flags, ULONG tag) {
    void* p;
    if ((flags & GFP_CONTIGUOUS) != 0)
        p = MmAllocateContiguousMemory(size, HighestContiguous());
    else
        p = ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, size, tag);
    if (p == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "no memory: size %zu flags 0x%x tag 0x%08x", size, flags,
                tag);
        return nullptr;
    }
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%p size %zu flags 0x%x", p, size, flags);
    return p;
}

void* kzalloc(size_t size, gfp_t flags, ULONG tag) {
    void* p = kmalloc(size, flags, tag);
    if (p != nullptr)
        RtlZeroMemory(p, size);
    return p;
}

// Takes pool memory only, with the tag it was allocated under. Null is accepted, so memset_io can
// release its staging buffer without knowing whether it got one.
void kfree(const void* ptr, ULONG tag) {
    if (ptr == nullptr)
        return;
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%p", ptr);
    ExFreePoolWithTag(const_cast<void*>(ptr), tag);
}

// The rounded size picks the memory: up to SHIM_POOL_BUFFER_MAX it is zeroed pool, above that
// contiguous memory with undefined contents. Whoever releases the buffer must choose the matching
// call from the rounded size, not from the size asked for.
void* netdev_alloc_frag(u32 size, ULONG tag) {
    // Rounding in 64 bits lets a size just below 4 GB grow past 32 bits instead of wrapping to a
    // tiny allocation.
    const u64 rounded = AlignUp(size, SHIM_BUFFER_ALIGN);
    void* p =
        rounded <= SHIM_POOL_BUFFER_MAX ? kzalloc(rounded, 0, tag) : kmalloc(rounded, GFP_CONTIGUOUS, tag);
    if (p == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "no buffer: size %u rounded %llu", size,
                static_cast<unsigned long long>(rounded));
        return nullptr;
    }
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%p size %u rounded %llu", p, size,
            static_cast<unsigned long long>(rounded));
    return p;
}

void memset_io(volatile void* addr, int value, size_t length, ULONG tag) {
    if (addr == nullptr || length == 0) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "nothing to fill: %p length %zu", const_cast<void*>(addr),
                length);
        return;
    }
    auto* reg = static_cast<volatile UCHAR*>(addr);
    const UCHAR fill = static_cast<UCHAR>(value);
    // The buffer write copies from ordinary memory, so the pattern is laid out there first; this
    // costs a temporary pool block as large as the fill.
    auto* temp = static_cast<UCHAR*>(kmalloc(length, 0, tag));
    if (temp != nullptr) {
        RtlFillMemory(temp, length, fill);
        for (size_t done = 0; done < length;) {
            // The register call counts in ULONG while length is a size_t, so long fills go out in
            // pieces of at most 2 GB. A 5 GB fill takes three passes: 2, 2 and 1 GB.
            const ULONG chunk = static_cast<ULONG>(length - done > 0x80000000u ? 0x80000000u : length - done);
            WRITE_REGISTER_BUFFER_UCHAR(reg + done, temp + done, chunk);
            done += chunk;
        }
    } else {
        // Without the staging buffer the device memory is still filled, a byte at a time.
        TraceFn(TRACE_LEVEL_WARNING, TRACE_FLAG_SHIM, "no staging buffer for %zu bytes, filling bytewise",
                length);
        for (size_t i = 0; i < length; i++)
            WRITE_REGISTER_UCHAR(reg + i, fill);
    }
    // Keeps the fill ordered before any memory access the caller makes afterwards.
    KeMemoryBarrier();
    kfree(temp, tag);
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%p value %d length %zu", const_cast<void*>(addr), value,
            length);
}

namespace {

// A zero length succeeds before the pointers are looked at, so null buffers are fine then.
// Otherwise the copy is all or nothing: a length above to_size writes no byte. The two ranges must
// not overlap, as RtlCopyMemory requires.
int BoundedCopy(const char* who, void* to, size_t to_size, const void* from, size_t n) {
    if (n == 0)
        return 0;
    if (to == nullptr || from == nullptr) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "%s: missing buffer: to %p from %p n %zu",
                            who, to, from, n);
        return -EINVAL;
    }
    if (n > to_size) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "%s: %zu bytes do not fit in %zu", who, n,
                            to_size);
        return -EFAULT;
    }
    RtlCopyMemory(to, from, n);
    DoTraceLevelMessage(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%s: %zu bytes", who, n);
    return 0;
}

} // namespace

// n doubles as the destination size, so the fit check cannot fail here; the caller must guarantee
// that the destination holds n bytes.
int copy_from_user(void* to, const void* from, size_t n) {
    return BoundedCopy(__func__, to, n, from, n);
}

int copy_to_user(void* to, size_t to_size, const void* from, size_t n) {
    return BoundedCopy(__func__, to, to_size, from, n);
}

int return_zero_stub() {
    return 0;
}

// Nothing is reserved: the caller gets back the base it passed in, and count is only traced. Two
// calls with the same base both succeed.
int alloc_chrdev_region(u32* first, u32 base, u32 count, const char* name) {
    if (first == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "no output for %s", name != nullptr ? name : "");
        return -EINVAL;
    }
    *first = base;
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%s base 0x%x count %u", name != nullptr ? name : "", base,
            count);
    return 0;
}

// Zeroed memory makes first and last null, which is the empty list that device_create and
// device_destroy work on.
device_class* class_create(void* owner, const char* name, ULONG tag) {
    UNREFERENCED_PARAMETER(owner);
    auto* cls = static_cast<device_class*>(kzalloc(sizeof(device_class), 0, tag));
    if (cls == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "no class %s", name != nullptr ? name : "");
        return nullptr;
    }
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%s %p", name != nullptr ? name : "", cls);
    return cls;
}

// Appends the node at the tail of the class's list. No lock is taken, so callers must serialize
// this with device_destroy on the same class. A devt already listed is accepted and gets a second
// node.
device_node* device_create(device_class* cls, device_node* parent, u32 devt, void* drvdata, ULONG tag,
                           const char* name) {
    UNREFERENCED_PARAMETER(parent);
    UNREFERENCED_PARAMETER(drvdata);
    if (cls == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "no class for 0x%x", devt);
        return nullptr;
    }
    auto* node = static_cast<device_node*>(kzalloc(sizeof(device_node), 0, tag));
    if (node == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "no node for 0x%x", devt);
        return nullptr;
    }
    node->devt = devt;
    // Only the pointer is kept, so the string must outlive the node.
    node->name = name;
    if (cls->last != nullptr)
        cls->last->next = node;
    else
        cls->first = node;
    cls->last = node;
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "0x%x %s", devt, name != nullptr ? name : "");
    return node;
}

// Unlinks and frees the first node with this devt; a later duplicate stays listed. The tag must be
// the one given to device_create.
void device_destroy(device_class* cls, u32 devt, ULONG tag) {
    if (cls == nullptr)
        return;
    device_node* prev = nullptr;
    for (device_node* node = cls->first; node != nullptr; prev = node, node = node->next) {
        if (node->devt != devt)
            continue;
        if (prev != nullptr)
            prev->next = node->next;
        else
            cls->first = node->next;
        // When the tail goes, last steps back to its predecessor, or to null if the list is now
        // empty. Otherwise the next device_create would write through a freed node.
        if (cls->last == node)
            cls->last = prev;
        kfree(node, tag);
        TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "0x%x", devt);
        return;
    }
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "0x%x not listed", devt);
}

net_device* alloc_netdev(int sizeof_priv, const char* name, u8 name_assign_type, netdev_setup_fn setup,
                         ULONG tag) {
    UNREFERENCED_PARAMETER(name_assign_type);
    if (sizeof_priv < 0) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "bad private size %d", sizeof_priv);
        return nullptr;
    }
    constexpr u64 kAlign = 32;
    const u64 record = AlignUp(sizeof(net_device), kAlign);
    // The extra 31 bytes cover the worst shift needed to reach a 32-byte boundary. A block at an
    // address ending in 0x10 yields a record 16 bytes in, and the private area still fits behind
    // it.
    const u64 total = record + static_cast<u64>(sizeof_priv) + kAlign - 1;
    auto* block = static_cast<u8*>(kzalloc(total, 0, tag));
    if (block == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "no net device: private %d", sizeof_priv);
        return nullptr;
    }
    u8* aligned = reinterpret_cast<u8*>(AlignUp(reinterpret_cast<ULONG_PTR>(block), kAlign));
    auto* dev = reinterpret_cast<net_device*>(aligned);
    // The record may not start where the pool block does, so this distance is what leads back to
    // the address that must be freed.
    dev->alloc_distance = static_cast<u16>(aligned - block);
    dev->priv = sizeof_priv != 0 ? aligned + record : nullptr;
    // setup runs with priv already valid, but before the name is written: a name it sets is
    // overwritten below, or emptied when name is null.
    if (setup != nullptr)
        setup(dev);
    size_t i = 0;
    // Copies at most IFNAMSIZ - 1 characters, leaving room for the terminator; a longer name is
    // cut.
    for (; name != nullptr && i + 1 < IFNAMSIZ && name[i] != '\0'; i++)
        dev->name[i] = name[i];
    dev->name[i] = '\0';
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%p %s private %d", dev, dev->name, sizeof_priv);
    return dev;
}

namespace {

// Bits are numbered across an array of 64-bit words: bit 70 is in word 1 under mask 0x40 (70 % 64
// = 6). nr is not checked against the array's length.
volatile LONG64* Word(volatile u64* addr, u32 nr) {
    return reinterpret_cast<volatile LONG64*>(addr + nr / 64);
}
constexpr LONG64 Mask(u32 nr) {
    return static_cast<LONG64>(1ULL << (nr % 64));
}

} // namespace

void set_bit(u32 nr, volatile u64* addr) {
    InterlockedOr64(Word(addr, nr), Mask(nr));
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%u", nr);
}

void clear_bit(u32 nr, volatile u64* addr) {
    InterlockedAnd64(Word(addr, nr), ~Mask(nr));
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%u", nr);
}

// The acquire read keeps the caller's later reads from moving ahead of the test, so data published
// before set_bit is visible once the bit is seen.
int test_bit(u32 nr, const volatile u64* addr) {
    const u64 word =
        static_cast<u64>(ReadAcquire64(reinterpret_cast<const volatile LONG64*>(addr + nr / 64)));
    const int bit = static_cast<int>((word >> (nr % 64)) & 1);
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%u is %d", nr, bit);
    return bit;
}

// Test and set are one atomic step, so of several callers racing for a clear bit exactly one gets
// 0.
int test_and_set_bit(u32 nr, volatile u64* addr) {
    const LONG64 old = InterlockedOr64(Word(addr, nr), Mask(nr));
    TraceFn(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SHIM, "%u was %d", nr, (old & Mask(nr)) != 0);
    return (old & Mask(nr)) != 0 ? 1 : 0;
}

// Positions count from 1, so that 0 can mean no bit is set: ffs(8) is 4, ffs(0) is 0.
int ffs(int x) noexcept {
    ULONG index;
    return BitScanForward(&index, static_cast<ULONG>(x)) ? static_cast<int>(index) + 1 : 0;
}
