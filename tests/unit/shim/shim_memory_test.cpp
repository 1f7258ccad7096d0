// Memory half of the shim through the kernel model: pool and contiguous memory by size, injected failures,
// device-memory fill, bounded copies, net devices, character-device nodes, bit operations.
#include <array>
#include <cstring>
#include <memory>
#include <thread>

#include "ipc_context.h"
#include "kernel/device_model.h"
#include "linux_shim.h"
#include "netdevice.h"
#include "shim_test_support.h"

namespace {

using model::MemoryKind;

// Exercises the shim's allocation, copy, net-device, device-node, bit and DMA helpers against a
// kernel model that records outstanding memory by kind and byte count and can make the nth
// allocation fail. Tests read that record while the memory is still held, then release each block
// with the call that matches its kind: kfree for pool, MmFreeContiguousMemory for contiguous.
// Failure cases arm PoolFailNth directly before the call under test, then check the null result or
// the fallback and, for some, the trace. The common-buffer case needs a WDF device, so it runs on
// a second fixture built on ShimDriverTest.
class ShimMemoryTest : public ShimTest {};

TEST_F(ShimMemoryTest, KmallocTakesPoolOrContiguousByFlag) {
    void* pool = kmalloc(100, GFP_ATOMIC, kTestTag);
    void* contiguous = kmalloc(8192, GFP_CONTIGUOUS, kTestTag);
    auto* zeroed = static_cast<u8*>(kzalloc(64, 0, kTestTag));
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(contiguous, nullptr);
    ASSERT_NE(zeroed, nullptr);
    // Pool holds 100 + 64 = 164 bytes; the 8192 contiguous bytes are recorded under their own kind
    // and must not show up here.
    EXPECT_EQ(Outstanding(MemoryKind::Pool), 164u);
    size_t contiguousBytes = 0;
    for (const auto& u : model::PoolOutstanding())
        if (u.kind == MemoryKind::Contiguous)
            contiguousBytes += u.bytes;
    EXPECT_EQ(contiguousBytes, 8192u);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(zeroed[i], 0);
    kfree(pool, kTestTag);
    kfree(zeroed, kTestTag);
    // Freeing null must be harmless.
    kfree(nullptr, kTestTag);
    MmFreeContiguousMemory(contiguous);
}

TEST_F(ShimMemoryTest, InjectedFailureReturnsNullAndTraces) {
    // The count starts at this call, so 1 means the very next allocation. One failure uses it up,
    // which is why it is armed again before the second case.
    model::PoolFailNth(1);
    EXPECT_EQ(kzalloc(123, 0, kTestTag), nullptr);
    EXPECT_TRUE(model::wpp::Contains("no memory: size 123", TRACE_LEVEL_ERROR));
    model::PoolFailNth(1);
    EXPECT_EQ(netdev_alloc_frag(5000, kTestTag), nullptr);
    // Sizes round up to a multiple of 64: 5000 lies between 78 * 64 = 4992 and 79 * 64 = 5056.
    EXPECT_TRUE(model::wpp::Contains("no buffer: size 5000 rounded 5056", TRACE_LEVEL_ERROR));
}

TEST_F(ShimMemoryTest, NetdevAllocFragRoundsAndChoosesBySize) {
    struct Case {
        u32 size;
        size_t rounded;
        MemoryKind kind;
    };
    // The cases sit on both sides of each limit: 1 grows to 64, 128 is already a multiple, 4096 is
    // the largest pool size, and 4097 becomes 65 * 64 = 4160 and moves to contiguous memory.
    for (const Case c : {Case{1, 64, MemoryKind::Pool}, Case{128, 128, MemoryKind::Pool},
                         Case{4096, 4096, MemoryKind::Pool}, Case{4097, 4160, MemoryKind::Contiguous}}) {
        SCOPED_TRACE(c.size);
        auto* p = static_cast<u8*>(netdev_alloc_frag(c.size, kTestTag));
        ASSERT_NE(p, nullptr);
        // Each pass frees its block, so the sum covers this allocation alone; a block of the wrong
        // kind leaves it at 0.
        size_t bytes = 0;
        for (const auto& u : model::PoolOutstanding())
            if (u.kind == c.kind)
                bytes += u.bytes;
        EXPECT_EQ(bytes, c.rounded);
        if (c.kind == MemoryKind::Pool) {
            // The last rounded byte is checked, not the last requested one: the zeroing has to
            // cover the padding too.
            EXPECT_EQ(p[c.rounded - 1], 0);
            kfree(p, kTestTag);
        } else {
            MmFreeContiguousMemory(p);
        }
    }
}

// Device memory behind a BAR: reachable only through the register functions.
class ByteRegisters : public model::MmioHandler {
public:
    // Accesses go through at(), so an offset beyond the 256 bytes throws instead of touching other
    // memory.
    std::array<uint8_t, 256> bytes{};
    uint32_t MmioRead(uint64_t offset, unsigned) override { return bytes.at(offset); }
    void MmioWrite(uint64_t offset, uint32_t value, unsigned width) override {
        // Only the low byte of the value is stored, so a wider write would lose data; the fill has
        // to arrive one byte at a time.
        ASSERT_EQ(width, 1u);
        bytes.at(offset) = static_cast<uint8_t>(value);
    }
};

TEST_F(ShimMemoryTest, MemsetIoClearsDeviceMemoryEvenWithoutItsStagingBuffer) {
    constexpr uint64_t kPhys = 0xE000'0000ull;
    ByteRegisters regs;
    model::RegisterMmio(kPhys, regs.bytes.size(), &regs);
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = kPhys;
    auto* bar =
        static_cast<volatile UCHAR*>(MmMapIoSpaceEx(pa, regs.bytes.size(), PAGE_READWRITE | PAGE_NOCACHE));
    ASSERT_NE(bar, nullptr);

    // The first pass has its staging buffer; in the second that allocation fails and the fill must
    // still finish, byte by byte. The order matters for the trace check below: no earlier fallback
    // warning can exist when the normal pass looks for one.
    for (bool failStaging : {false, true}) {
        SCOPED_TRACE(failStaging);
        // A nonzero pattern exposes both missed and excess writes: only offsets 16 to 171 may turn
        // to 0, while 0 to 15 and 172 to 255 keep 0xAA.
        regs.bytes.fill(0xAA);
        if (failStaging)
            model::PoolFailNth(1);
        memset_io(bar + 16, 0, 156, kTestTag);
        for (size_t i = 0; i < regs.bytes.size(); i++)
            ASSERT_EQ(regs.bytes[i], i >= 16 && i < 16 + 156 ? 0 : 0xAA) << i;
        EXPECT_EQ(model::wpp::Contains("filling bytewise", TRACE_LEVEL_WARNING), failStaging);
    }
    MmUnmapIoSpace(const_cast<UCHAR*>(bar), regs.bytes.size());
    model::UnregisterMmio(kPhys);
}

TEST_F(ShimMemoryTest, BoundedCopies) {
    const char src[8] = "abcdefg";
    char dst[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(copy_to_user(dst, sizeof dst, src, 4), 0);
    EXPECT_EQ(std::memcmp(dst, "abcd", 4), 0);
    std::memset(dst, 'x', sizeof dst);
    // Five bytes do not fit into four, so the whole copy is refused rather than cut short.
    EXPECT_EQ(copy_to_user(dst, sizeof dst, src, 5), -EFAULT);
    EXPECT_EQ(std::memcmp(dst, "xxxx", 4), 0) << "a copy that does not fit writes nothing";
    EXPECT_EQ(copy_to_user(nullptr, 4, src, 4), -EINVAL);
    EXPECT_EQ(copy_from_user(dst, nullptr, 2), -EINVAL);
    EXPECT_EQ(copy_from_user(dst, src, 0), 0);
    // Copies "efg" over the first three bytes; the fourth keeps the 'x' from the memset, which
    // shows the length is respected.
    EXPECT_EQ(copy_from_user(dst, src + 4, 3), 0);
    EXPECT_EQ(std::memcmp(dst, "efgx", 4), 0);
    // One error each for the oversized copy, the null destination and the null source. The
    // zero-length copy counts as success and traces nothing.
    EXPECT_EQ(model::wpp::CountMatching("copy_", TRACE_LEVEL_ERROR), 3u);
}

int g_setup_calls;
// Leaves a mark in the name, so the test can tell that alloc_netdev copies the real name after
// calling setup and not before.
void CountSetup(net_device* dev) {
    g_setup_calls++;
    dev->name[0] = '?';
}

TEST_F(ShimMemoryTest, AllocNetdevAlignsRecordAndPlacesPrivateArea) {
    g_setup_calls = 0;
    // The name has 21 characters; 15 of them and the terminator are kept.
    net_device* dev = alloc_netdev(128, "ccmni0123456789abcdef", 0, CountSetup, kTestTag);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(dev) % 32, 0u);
    // alloc_distance is the gap between the start of the allocated block and the aligned record,
    // so it stays below the alignment of 32.
    EXPECT_LT(dev->alloc_distance, 32u);
    EXPECT_EQ(g_setup_calls, 1);
    EXPECT_STREQ(dev->name, "ccmni0123456789") << "the name is cut to fit, after setup ran";
    auto* priv = static_cast<u8*>(dev->priv);
    // Rounds the record size up to a multiple of 32, as 100 would become 131 & ~31 = 128; the
    // private area begins right there.
    const size_t record = (sizeof(net_device) + 31) & ~size_t{31};
    EXPECT_EQ(priv, reinterpret_cast<u8*>(dev) + record);
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(priv[i], 0);
    priv[127] = 1; // the whole private area is inside the block (ASan would see otherwise)
    // kfree needs the address the allocator returned, so the alignment gap is subtracted first.
    kfree(reinterpret_cast<u8*>(dev) - dev->alloc_distance, kTestTag);

    // A private size of 0, a null name and a null setup are all valid: the private pointer is then
    // null and the name empty.
    net_device* bare = alloc_netdev(0, nullptr, 0, nullptr, kTestTag);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->priv, nullptr);
    EXPECT_STREQ(bare->name, "");
    kfree(reinterpret_cast<u8*>(bare) - bare->alloc_distance, kTestTag);

    EXPECT_EQ(alloc_netdev(-1, "x", 0, nullptr, kTestTag), nullptr);
    model::PoolFailNth(1);
    EXPECT_EQ(alloc_netdev(128, "x", 0, nullptr, kTestTag), nullptr);
}

TEST_F(ShimMemoryTest, ClassNodesAppendAndDestroyByNumber) {
    u32 first = 0;
    EXPECT_EQ(alloc_chrdev_region(&first, 0x20000, 4, "ccci"), 0);
    EXPECT_EQ(first, 0x20000u);
    EXPECT_EQ(return_zero_stub(), 0);

    device_class* cls = class_create(nullptr, "ccci_node", kTestTag);
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->first, nullptr);
    // Nodes are appended at the tail, so the list keeps creation order a, b, c.
    device_node* a = device_create(cls, nullptr, 0x10001, nullptr, kTestTag, "a");
    device_node* b = device_create(cls, nullptr, 0x10002, nullptr, kTestTag, "b");
    device_node* c = device_create(cls, nullptr, 0x10003, nullptr, kTestTag, "c");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(cls->first, a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(cls->last, c);
    EXPECT_STREQ(b->name, "b");
    EXPECT_EQ(b->devt, 0x10002u);

    device_destroy(cls, 0x10002, kTestTag);
    EXPECT_EQ(a->next, c);
    // Removing the tail must move last back to a; otherwise the later append of d would link onto
    // a freed node.
    device_destroy(cls, 0x10003, kTestTag);
    EXPECT_EQ(cls->last, a);
    EXPECT_EQ(a->next, nullptr);
    device_destroy(cls, 0x99999, kTestTag); // not listed: ignored
    device_node* d = device_create(cls, nullptr, 0x10004, nullptr, kTestTag, "d");
    EXPECT_EQ(a->next, d);
    EXPECT_EQ(device_create(nullptr, nullptr, 1, nullptr, kTestTag, "x"), nullptr);
    // Removing the head and then the only remaining node must reset both ends to null. The class
    // record is freed separately.
    device_destroy(cls, 0x10001, kTestTag);
    device_destroy(cls, 0x10004, kTestTag);
    EXPECT_EQ(cls->first, nullptr);
    EXPECT_EQ(cls->last, nullptr);
    kfree(cls, kTestTag);
}

TEST_F(ShimMemoryTest, BitOperationsAcrossWords) {
    volatile u64 words[3] = {};
    // Bit n lives in word n / 64 at position n % 64: 63 is the top bit of word 0, 64 the lowest of
    // word 1, and 130 is bit 2 of word 2, value 4.
    for (u32 n : {0u, 63u, 64u, 130u})
        EXPECT_EQ(test_and_set_bit(n, words), 0) << n;
    EXPECT_EQ(words[0], 0x8000000000000001ull);
    EXPECT_EQ(words[1], 1ull);
    EXPECT_EQ(words[2], 4ull);
    // The return value is the bit's previous state, so setting it again gives 1.
    EXPECT_EQ(test_and_set_bit(130, words), 1);
    EXPECT_EQ(test_bit(63, words), 1);
    clear_bit(63, words);
    EXPECT_EQ(test_bit(63, words), 0);
    set_bit(5, words);
    // Bits 0 and 5 remain, 1 + 32 = 0x21, because bit 63 was cleared above.
    EXPECT_EQ(words[0], 0x21ull);
}

TEST_F(ShimMemoryTest, BitOperationsOnOneWordFromSeveralThreadsLoseNothing) {
    volatile u64 word = 0;
    constexpr int kThreads = 4;
    std::array<model::Thread, kThreads> threads;
    // Each thread owns 16 bits of the shared word, thread 1 for instance bits 16 to 31. A
    // read-modify-write that is not atomic would write back stale copies of its neighbours' bits.
    for (int t = 0; t < kThreads; t++)
        threads[t].Start("bits-" + std::to_string(t), [t, &word] {
            for (int round = 0; round < 2000; round++)
                for (u32 b = static_cast<u32>(t) * 16; b < static_cast<u32>(t) * 16 + 16; b++) {
                    set_bit(b, &word);
                    if (round % 2 == 0)
                        clear_bit(b, &word);
                }
            // Other threads may still be in their rounds here, so a stale write of theirs could
            // undo these bits and show in the final value.
            for (u32 b = static_cast<u32>(t) * 16; b < static_cast<u32>(t) * 16 + 16; b++)
                set_bit(b, &word);
        });
    for (auto& t : threads)
        t.Join();
    EXPECT_EQ(word, ~0ull);
}

TEST_F(ShimMemoryTest, FfsTable) {
    // The result is the 1-based position of the lowest set bit, with 0 for no bit: 6 is binary 110
    // and gives 2, and INT32_MIN has only bit 31 and gives 32.
    const std::pair<int, int> cases[] = {{0, 0}, {1, 1},           {0x10, 5},
                                         {6, 2}, {0x40000000, 31}, {INT32_MIN, 32}};
    for (auto [x, want] : cases)
        EXPECT_EQ(ffs(x), want) << x;
}

TEST_F(ShimMemoryTest, DmaAllocCoherentWithoutEnablerUsesZeroedPool) {
    // make_unique zeroes the record, so its dma_enabler is null and the pool path is taken.
    auto pdev = std::make_unique<pci_dev>();
    dma_addr_t dma = 1;
    auto* va = static_cast<u8*>(dma_alloc_coherent(pdev.get(), 1000, &dma, 0, kTestTag));
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(dma, static_cast<dma_addr_t>(MmGetPhysicalAddress(va).QuadPart));
    EXPECT_NE(dma, 0u);
    EXPECT_EQ(va[999], 0);
    EXPECT_EQ(Outstanding(MemoryKind::Pool), 1000u);
    kfree(va, kTestTag);

    model::PoolFailNth(1);
    // Starts nonzero to prove that a failed allocation clears the address.
    dma = 1;
    EXPECT_EQ(dma_alloc_coherent(nullptr, 64, &dma, 0, kTestTag), nullptr);
    EXPECT_EQ(dma, 0u);
}

class ShimDmaTest : public ShimDriverTest {};

TEST_F(ShimDmaTest, DmaAllocCoherentWithEnablerMakesAZeroedCommonBufferTheDeviceReaches) {
    WDF_DMA_ENABLER_CONFIG config;
    WDF_DMA_ENABLER_CONFIG_INIT(&config, WdfDmaProfileScatterGather64Duplex, 0x63000);
    auto pdev = std::make_unique<pci_dev>();
    ASSERT_TRUE(
        NT_SUCCESS(WdfDmaEnablerCreate(device_, &config, WDF_NO_OBJECT_ATTRIBUTES, &pdev->dev.dma_enabler)));

    dma_addr_t dma = 0;
    auto* va = static_cast<u8*>(dma_alloc_coherent(pdev.get(), 65536, &dma, 0, kTestTag));
    ASSERT_NE(va, nullptr);
    EXPECT_NE(dma, 0u);
    EXPECT_EQ(Outstanding(MemoryKind::Pool), 0u) << "not pool memory";
    bool common = false;
    // The size is compared with >=, so a common buffer larger than the request also passes.
    for (const auto& u : model::PoolOutstanding())
        common |= u.kind == MemoryKind::CommonBuffer && u.bytes >= 65536;
    EXPECT_TRUE(common) << model::PoolReport();
    va[100] = 0x42;
    std::array<uint8_t, 4> seen{};
    // Reads offsets 99 to 102 through the device address. Finding 0x42 second proves both
    // addresses reach the same memory, and its zero neighbours prove the clearing.
    ASSERT_TRUE(model::DmaRead(dma + 99, seen.data(), seen.size()));
    EXPECT_EQ(seen, (std::array<uint8_t, 4>{0, 0x42, 0, 0}));
    // The buffer lives as long as the enabler, which goes with the device at the end.
}

} // namespace
