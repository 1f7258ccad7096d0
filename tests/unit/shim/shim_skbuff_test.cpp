// Socket buffers through the kernel and KMDF models: where data buffers come from and go back to, transmit
// wrappers, reference counts, fragments, IPv6 extension headers from the modem, queues and pool returns.
#include <cstring>
#include <vector>

#include "shim_test_support.h"
#include "skbuff.h"

namespace {

using model::MemoryKind;

// Checks the life of socket buffers: allocation of a record plus its data buffer, field and
// fragment arithmetic, the IPv6 header walk, queueing, and release by freeing, by transmit
// completion or by return to a receive pool. The model's outstanding-memory record serves as the
// leak check, since it must be back at zero once a buffer is gone. Three fixtures are used: this
// one starts with an empty list of transmit completions, while the queue and pool-return fixtures
// build on ShimDriverTest because their spin locks need a driver.
class ShimSkbTest : public ShimTest {
protected:
    // The completion list is reached through a function and is not a member of the fixture, so it
    // is emptied here; tests compare its absolute size.
    void SetUp() override {
        ShimTest::SetUp();
        TxCompletions().clear();
    }
};

TEST_F(ShimSkbTest, DataBufferComesFromPoolUpTo4096AndContiguousAbove) {
    struct Case {
        u32 size;
        u32 rounded;
        MemoryKind data_kind;
    };
    // The choice follows the data size: 4096 still fits the pool, 4097 rounds to 4160 and goes
    // contiguous, and 100 rounds to 128.
    for (const Case c : {Case{4096, 4096, MemoryKind::Pool}, Case{4097, 4160, MemoryKind::Contiguous},
                         Case{100, 128, MemoryKind::Pool}}) {
        SCOPED_TRACE(c.size);
        sk_buff* skb = dev_alloc_skb(c.size, kTestTag);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb->end, c.rounded);
        EXPECT_EQ(skb->buf_size, c.rounded);
        EXPECT_EQ(skb->users, 1);
        EXPECT_EQ(skb->dataref, 1);
        EXPECT_EQ(skb->data, skb->head);
        EXPECT_EQ(skb->tail, 0u);
        EXPECT_EQ(skb->len, 0u);
        EXPECT_EQ(skb->magic, 0u);
        // The record itself is pool memory in either case; the data adds to the pool figure only
        // when it is not contiguous.
        const size_t pool_data = c.data_kind == MemoryKind::Pool ? c.rounded : 0;
        EXPECT_EQ(Outstanding(MemoryKind::Pool), sizeof(sk_buff) + pool_data);
        size_t contiguous = 0;
        for (const auto& u : model::PoolOutstanding())
            if (u.kind == MemoryKind::Contiguous)
                contiguous += u.bytes;
        EXPECT_EQ(contiguous, c.data_kind == MemoryKind::Contiguous ? c.rounded : 0u);
        skb->head[c.rounded - 1] = 0x5A; // the whole rounded buffer is usable
        dev_kfree_skb(skb, kTestTag);
        EXPECT_EQ(model::PoolOutstandingCount(), 0u) << model::PoolReport();
    }
}

TEST_F(ShimSkbTest, InjectedFailureReachesTheFailurePathAndFreesTheRecord) {
    model::PoolFailNth(1); // the record
    EXPECT_EQ(dev_alloc_skb(2000, kTestTag), nullptr);
    // The record is allocated first and the data second, so failing the second allocation leaves a
    // record that has to be released again.
    model::PoolFailNth(2); // the data buffer: the record must go again
    EXPECT_EQ(dev_alloc_skb(2000, kTestTag), nullptr);
    EXPECT_TRUE(model::wpp::Contains("no data buffer: size 2000 rounded 2048", TRACE_LEVEL_ERROR));
    EXPECT_EQ(model::PoolOutstandingCount(), 0u) << model::PoolReport();
    model::PoolFailNth(2);
    EXPECT_EQ(dev_alloc_skb(8000, kTestTag), nullptr); // contiguous data fails the same way
}

TEST_F(ShimSkbTest, FreeingATransmitWrapperCompletesItOnceAndFreesNothing) {
    // A wrapper lies in its NetAdapter packet's own buffer (not pool memory: freeing it would be a fault).
    alignas(16) static u8 fragment[2048];
    std::memset(fragment, 0, sizeof fragment);
    // The record overlays the start of the fragment, and the packet data follows after the header
    // area and 16 more bytes; end is what remains of the 2048.
    auto* wrapper = reinterpret_cast<sk_buff*>(fragment);
    wrapper->head = fragment;
    wrapper->data = fragment + SKB_HEADER_SIZE + 16;
    wrapper->end = sizeof fragment - SKB_HEADER_SIZE - 16;
    wrapper->users = 1;
    wrapper->dataref = 1;
    // This value sends dev_kfree_skb down the completion path; buffers from dev_alloc_skb carry 0
    // here and are really freed.
    wrapper->magic = SKB_TX_WRAPPER_MAGIC;
    sk_buff other{};
    // A leftover chain link must be cleared before the completion runs; chain_next_seen holds what
    // the completion saw.
    wrapper->chain_next = &other;

    dev_kfree_skb(wrapper, kTestTag);
    ASSERT_EQ(TxCompletions().size(), 1u);
    EXPECT_EQ(TxCompletions()[0].skb, wrapper);
    EXPECT_EQ(TxCompletions()[0].chain_next_seen, nullptr);
    EXPECT_EQ(wrapper->users, 1) << "no reference counting on a wrapper";
    EXPECT_EQ(wrapper->head, fragment);
    dev_kfree_skb(nullptr, kTestTag);
    EXPECT_EQ(TxCompletions().size(), 1u);
}

TEST_F(ShimSkbTest, HeldDataReferenceKeepsTheData) {
    // Two users, two data references: the first free leaves both.
    sk_buff* skb = dev_alloc_skb(256, kTestTag);
    ASSERT_NE(skb, nullptr);
    std::memset(skb_put(skb, 200), 0x77, 200);
    // Both counts are set by hand to imitate a second holder. Each free lowers both by one, so the
    // first leaves 1 and 1 with the data readable, and the second releases everything.
    skb->users = 2;
    skb->dataref = 2;
    dev_kfree_skb(skb, kTestTag);
    EXPECT_EQ(skb->users, 1);
    EXPECT_EQ(skb->dataref, 1);
    ASSERT_NE(skb->head, nullptr);
    EXPECT_EQ(skb->data[199], 0x77);
    dev_kfree_skb(skb, kTestTag);
    EXPECT_EQ(model::PoolOutstandingCount(), 0u);

    // One user but the data still referenced elsewhere: the record goes, the data stays.
    skb = dev_alloc_skb(256, kTestTag);
    ASSERT_NE(skb, nullptr);
    // Saved now, because the record holding this pointer is gone after the free while the data
    // buffer is still to be released.
    u8* data = skb->head;
    skb->dataref = 2;
    dev_kfree_skb(skb, kTestTag);
    EXPECT_EQ(Outstanding(MemoryKind::Pool), 256u) << "only the data buffer is left";
    kfree(data, kTestTag);
}

TEST_F(ShimSkbTest, ConcurrentFreesOfASharedBufferFreeItExactlyOnce) {
    // Two threads drop the last two references at once, and just one may see the count reach zero.
    // If neither did, the buffer would stay in the outstanding count; repeating the race varies
    // the timing.
    for (int round = 0; round < 50; round++) {
        sk_buff* skb = dev_alloc_skb(1500, kTestTag);
        ASSERT_NE(skb, nullptr);
        skb->users = 2;
        skb->dataref = 2;
        model::Thread a, b;
        a.Start("free-a", [skb] { dev_kfree_skb(skb, kTestTag); });
        b.Start("free-b", [skb] { dev_kfree_skb(skb, kTestTag); });
        a.Join();
        b.Join();
        ASSERT_EQ(model::PoolOutstandingCount(), 0u) << "round " << round << "\n" << model::PoolReport();
    }
}

TEST_F(ShimSkbTest, FreeContiguousSkbFreesWithoutCounting) {
    // 5000 bytes gives contiguous data and 3584 gives pool data; both must go in a single call
    // although users says 3.
    for (u32 size : {5000u, 3584u}) {
        sk_buff* skb = dev_alloc_skb(size, kTestTag);
        ASSERT_NE(skb, nullptr);
        skb->users = 3;
        free_contiguous_skb(skb, kTestTag);
        EXPECT_EQ(model::PoolOutstandingCount(), 0u) << size;
    }
}

TEST_F(ShimSkbTest, FieldOperations) {
    sk_buff* skb = dev_alloc_skb(512, kTestTag);
    ASSERT_NE(skb, nullptr);
    // From here on, data is a pointer, while tail is an offset from head, not from data. Reserving
    // 16 moves both without changing len.
    skb_reserve(skb, 16);
    EXPECT_EQ(skb->data, skb->head + 16);
    EXPECT_EQ(skb->tail, 16u);
    u8* old_tail = skb_put(skb, 100);
    EXPECT_EQ(old_tail, skb->head + 16);
    EXPECT_EQ(skb->len, 100u);
    EXPECT_EQ(skb->tail, 116u);
    // Push takes back the 16 reserved bytes, so len is 100 + 16 = 116; the pull of 40 then leaves
    // 76 and puts data at head + 40.
    EXPECT_EQ(skb_push(skb, 16), skb->head);
    EXPECT_EQ(skb->len, 116u);
    EXPECT_EQ(skb_pull(skb, 40), skb->head + 40);
    EXPECT_EQ(skb->len, 76u);
    // The argument counts from data, so the stored tail is 40 + 10 = 50.
    skb_set_tail_pointer(skb, 10);
    EXPECT_EQ(skb->tail, 50u);
    EXPECT_EQ(skb_trim(skb, 10), skb->data);
    EXPECT_EQ(skb->len, 10u);
    EXPECT_EQ(skb_headlen(skb), 10u);
    skb->chain_next = skb;
    skb->next = skb;
    // Resets the pointers and clears both links but keeps len, so a caller reusing the buffer must
    // not rely on the length being zero.
    skb_reinit(skb, skb->buf_size);
    EXPECT_EQ(skb->data, skb->head);
    EXPECT_EQ(skb->tail, 0u);
    EXPECT_EQ(skb->end, 512u);
    EXPECT_EQ(skb->chain_next, nullptr);
    EXPECT_EQ(skb->next, nullptr);
    EXPECT_EQ(skb->len, 10u) << "reinit leaves the lengths";
    dev_kfree_skb(skb, kTestTag);
}

TEST_F(ShimSkbTest, AddRxFragRefusesIndicesPastTheArray) {
    sk_buff skb{};
    skb.len = 50;
    u8 page[64];
    // Index 16 is the last valid one, and nr_frags becomes index + 1 = 17. The fragment's 100
    // bytes count in len and data_len, while truesize grows by the 128 passed separately.
    skb_add_rx_frag(&skb, 16, page, 8, 100, 128);
    EXPECT_EQ(skb.nr_frags, 17);
    EXPECT_EQ(skb.frags[16].page, page);
    EXPECT_EQ(skb.frags[16].page_offset, 8u);
    EXPECT_EQ(skb_frag_size(&skb.frags[16]), 100u);
    EXPECT_EQ(skb.len, 150u);
    EXPECT_EQ(skb.data_len, 100u);
    EXPECT_EQ(skb.truesize, 128u);
    // The linear part is len - data_len = 150 - 100 = 50, unchanged by the added fragment.
    EXPECT_EQ(skb_headlen(&skb), 50u);

    for (u32 bad : {17u, 18u, 1000u}) {
        sk_buff before;
        // A raw byte copy also carries the padding, which the memcmp over the whole record needs
        // to be dependable.
        std::memcpy(&before, &skb, sizeof skb);
        skb_add_rx_frag(&skb, bad, page, 0, 10, 10);
        EXPECT_EQ(std::memcmp(&before, &skb, sizeof skb), 0) << bad;
    }
    EXPECT_EQ(model::wpp::CountMatching("refused", TRACE_LEVEL_ERROR), 3u);
}

// IPv6 extension headers as the modem delivers them: the walk must stay inside the linear data.
TEST_F(ShimSkbTest, Ipv6SkipExthdrTable) {
    struct Case {
        const char* name;
        u8 first;            // next header of the fixed header
        std::vector<u8> ext; // bytes behind the 40-byte fixed header
        u32 in_frags;        // bytes of `ext` counted as fragment data, not linear
        int want;            // offset, or -1
        u8 want_next;
        u16 want_frag_off;
    };
    // Byte 0 names the next header, 6 for TCP; byte 1 is the length in 8-byte units beyond the
    // first 8. A 0 therefore means 8 bytes, and the walk ends at 40 + 8 = 48.
    const std::vector<u8> hop0 = {6, 0, 0, 0, 0, 0, 0, 0};
    std::vector<u8> ah4(24, 0);
    ah4[0] = 17;
    // The authentication header counts differently, in 4-byte units minus 2: (4 + 2) * 4 = 24
    // bytes, ending at 64.
    ah4[1] = 4;
    // The 16-bit field is 0x0101; dropping its three low flag bits leaves 0x0100, an offset of 256
    // bytes.
    const std::vector<u8> frag = {6, 0, 0x01, 0x01, 0, 0, 0, 1}; // offset 256 bytes, more fragments
    std::vector<u8> chain = {43, 0, 0, 0, 0, 0, 0, 0, 60, 1};    // hop -> routing (16 bytes) -> dest -> TCP
    // Pads the routing header to its (1 + 1) * 8 = 16 bytes. With 8 for hop-by-hop and 8 for
    // destination options, the walk covers 32 bytes.
    chain.resize(8 + 16, 0);
    chain.insert(chain.end(), {6, 0, 0, 0, 0, 0, 0, 0});
    std::vector<u8> long_hop = {6, 2}; // claims 24 bytes
    // Only 10 of the claimed 24 bytes are present, so trusting the length field would lead past
    // the data.
    long_hop.resize(10, 0);
    const Case cases[] = {
        {"tcp", 6, {}, 0, 40, 6, 0},
        {"hop-by-hop 0", 0, hop0, 0, 48, 6, 0},
        {"auth 4", 51, ah4, 0, 64, 17, 0},
        {"fragment", 44, frag, 0, 48, 6, 256},
        {"chain", 0, chain, 0, 40 + 32, 6, 0},
        {"no next header", 59, {}, 0, -1, 59, 0},
        {"no next header after hop", 0, {59, 0, 0, 0, 0, 0, 0, 0}, 0, -1, 0, 0},
        {"truncated", 0, {6}, 0, -1, 0, 0},
        {"header longer than the data", 0, long_hop, 0, -1, 0, 0},
        {"header in the fragments", 0, hop0, 6, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> pkt(40, 0);
        pkt[6] = c.first;
        pkt.insert(pkt.end(), c.ext.begin(), c.ext.end());
        sk_buff skb{};
        skb.head = skb.data = pkt.data();
        skb.len = static_cast<u32>(pkt.size());
        // Bytes counted here are not linear. With 6 of 48 in fragments only 42 are linear, so the
        // extension header's first two bytes are readable but not its full 8.
        skb.data_len = c.in_frags;
        u8 next = c.first;
        // Starts nonzero, so the check below shows that the walk sets the offset to 0 even when it
        // returns -1.
        u16 frag_off = 0xFFFF;
        EXPECT_EQ(ipv6_skip_exthdr(&skb, 40, &next, &frag_off), c.want);
        // On failure the next-header value is not compared, so want_next in those rows has no
        // effect.
        if (c.want >= 0) {
            EXPECT_EQ(next, c.want_next);
        }
        EXPECT_EQ(frag_off, c.want_frag_off);
    }
    sk_buff empty{};
    u8 next = 0;
    // A negative start offset on an empty buffer must be refused before any read; the
    // fragment-offset pointer may be null.
    EXPECT_EQ(ipv6_skip_exthdr(&empty, -8, &next, nullptr), -1);
}

// Queues and pools take WDF spin locks, which need a driver.
class ShimQueueTest : public ShimDriverTest {};

TEST_F(ShimQueueTest, LockedAndUnlockedOperations) {
    sk_buff_head q;
    // Creates the queue's spin lock, which the test has to delete itself at the end.
    ASSERT_EQ(skb_queue_head_init(&q), 0);
    EXPECT_TRUE(skb_queue_empty(&q));
    EXPECT_EQ(skb_dequeue(&q), nullptr);
    EXPECT_EQ(q.qlen, 0u);
    EXPECT_EQ(skb_peek(&q), nullptr);

    sk_buff a{}, b{}, c{};
    EXPECT_EQ(skb_queue_tail(&q, &a), 0);
    // The double-underscore forms work on the same list without taking the lock, which is fine
    // here because no other thread uses the queue.
    __skb_queue_tail(&q, &b);
    EXPECT_EQ(skb_queue_tail(&q, &c), 0);
    EXPECT_EQ(q.qlen, 3u);
    EXPECT_FALSE(skb_queue_empty(&q));
    EXPECT_EQ(skb_peek(&q), &a);
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(c.prev, &b);

    EXPECT_EQ(skb_dequeue(&q), &a);
    // Dequeuing clears both links, so the buffer can go onto another list without stale
    // neighbours.
    EXPECT_EQ(a.next, nullptr);
    EXPECT_EQ(a.prev, nullptr);
    EXPECT_EQ(__skb_dequeue(&q), &b);
    EXPECT_EQ(skb_dequeue(&q), &c);
    EXPECT_EQ(skb_dequeue(&q), nullptr);
    EXPECT_EQ(__skb_dequeue(&q), nullptr);
    EXPECT_EQ(q.qlen, 0u);
    EXPECT_TRUE(skb_queue_empty(&q));
    // An empty queue is a ring of just the head, which points to itself in both directions rather
    // than to null.
    EXPECT_EQ(q.next, reinterpret_cast<sk_buff*>(&q));
    EXPECT_EQ(q.prev, reinterpret_cast<sk_buff*>(&q));
    WdfObjectDelete(q.lock);
}

TEST_F(ShimQueueTest, QueueWithoutLockRefusesAndLeavesTheBufferToTheCaller) {
    sk_buff_head q{};
    // Builds a valid empty ring by hand and leaves the lock null, so the refusal can only come
    // from the missing lock.
    q.next = q.prev = reinterpret_cast<sk_buff*>(&q);
    sk_buff* skb = dev_alloc_skb(64, kTestTag);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb_queue_tail(&q, skb), -EINVAL);
    EXPECT_EQ(q.qlen, 0u);
    EXPECT_TRUE(skb_queue_empty(&q));
    EXPECT_EQ(skb->next, nullptr);
    EXPECT_EQ(skb_dequeue(&q), nullptr);
    EXPECT_TRUE(model::wpp::Contains("has no lock", TRACE_LEVEL_WARNING));
    dev_kfree_skb(skb, kTestTag); // still the caller's
}

TEST_F(ShimQueueTest, LockedQueueFromSeveralThreads) {
    sk_buff_head q;
    ASSERT_EQ(skb_queue_head_init(&q), 0);
    constexpr int kThreads = 3, kEach = 200;
    // Static storage keeps the 600 records off the stack.
    static sk_buff bufs[kThreads][kEach];
    std::memset(bufs, 0, sizeof bufs);
    model::Thread producers[kThreads];
    for (int t = 0; t < kThreads; t++)
        producers[t].Start("producer-" + std::to_string(t), [&q, t] {
            for (auto& b : bufs[t])
                ASSERT_EQ(skb_queue_tail(&q, &b), 0);
        });
    int got = 0;
    // An empty queue only means the producers are behind, so the consumer waits and retries. The
    // loop ends after 3 * 200 = 600 buffers, when no producer has anything left to add.
    while (got < kThreads * kEach) {
        if (skb_dequeue(&q) != nullptr)
            got++;
        else
            model::SleepFor(1);
    }
    for (auto& p : producers)
        p.Join();
    EXPECT_EQ(q.qlen, 0u);
    WdfObjectDelete(q.lock);
}

// Supplies pools with a real lock and buffers tied to them. The free list runs through nodes
// inside the buffers, so a Pool deletes only its lock; the buffers belong to all_ and are freed in
// TearDown, whether or not they were returned.
class ShimPoolReturnTest : public ShimDriverTest {
protected:
    struct Pool {
        dpmaif_rx_buf_pool pool{};
        Pool() {
            InitializeListHead(&pool.free_list);
            EXPECT_TRUE(NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &pool.lock)));
            pool.buf_size = 3584;
        }
        ~Pool() { WdfObjectDelete(pool.lock); }
        // Walks the list without taking the lock, so it may run only when nobody is returning
        // buffers. Each link leads to its skb_pool_node, whose skb field names the buffer.
        std::vector<sk_buff*> FreeList() {
            std::vector<sk_buff*> out;
            for (LIST_ENTRY* e = pool.free_list.Flink; e != &pool.free_list; e = e->Flink)
                out.push_back(CONTAINING_RECORD(e, skb_pool_node, link)->skb);
            return out;
        }
    };

    sk_buff* Buffer(dpmaif_rx_buf_pool* pool) {
        sk_buff* skb = dev_alloc_skb(3584, kTestTag);
        EXPECT_NE(skb, nullptr);
        skb->pool = pool;
        // The node must point back to its buffer, or FreeList could not map a list entry to it.
        skb->pool_link.skb = skb;
        // Leaves data at head + 20 and tail at 100, so a return that failed to reset the buffer
        // would be noticed.
        skb_put(skb, 100);
        skb_pull(skb, 20);
        all_.push_back(skb);
        return skb;
    }
    // Links the buffers through chain_next in the given order and returns the first. The list must
    // not be empty, since its first element is read.
    static sk_buff* Chain(std::initializer_list<sk_buff*> skbs) {
        sk_buff* prev = nullptr;
        for (sk_buff* s : skbs) {
            if (prev != nullptr)
                prev->chain_next = s;
            prev = s;
        }
        return *skbs.begin();
    }
    void TearDown() override {
        for (sk_buff* s : all_)
            dev_kfree_skb(s, kTestTag);
        ShimDriverTest::TearDown();
    }
    std::vector<sk_buff*> all_;
};

TEST_F(ShimPoolReturnTest, BufferReturnedTwiceIsReportedAndListedOnce) {
    Pool a;
    sk_buff* b1 = Buffer(&a.pool);
    EXPECT_EQ(skb_free_chain_to_pool(b1), 1u);
    // The second return still reports one buffer handled, but must not link it again: inserting a
    // node already on the list would corrupt the ring.
    EXPECT_EQ(skb_free_chain_to_pool(b1), 1u);
    EXPECT_EQ(a.pool.count, 1u);
    EXPECT_EQ(a.FreeList(), (std::vector<sk_buff*>{b1}));
    EXPECT_TRUE(model::wpp::Contains("returned to its pool twice"));
}

TEST_F(ShimPoolReturnTest, ChainOfOnePoolGoesBackInOrder) {
    Pool a;
    sk_buff* b1 = Buffer(&a.pool);
    sk_buff* b2 = Buffer(&a.pool);
    EXPECT_EQ(skb_free_chain_to_pool(Chain({b1, b2})), 2u);
    EXPECT_EQ(a.pool.count, 2u);
    EXPECT_EQ(a.FreeList(), (std::vector<sk_buff*>{b1, b2}));
    // A returned buffer is ready for reuse: data back at head, tail 0, end at the full 3584 and
    // the chain link cleared.
    for (sk_buff* s : {b1, b2}) {
        EXPECT_EQ(s->data, s->head);
        EXPECT_EQ(s->tail, 0u);
        EXPECT_EQ(s->end, 3584u);
        EXPECT_EQ(s->chain_next, nullptr);
    }
}

TEST_F(ShimPoolReturnTest, PoolLessAndMixedPoolChainsEachGoToTheirOwnPool) {
    Pool a, b;
    sk_buff* loose1 = Buffer(nullptr);
    sk_buff* a1 = Buffer(&a.pool);
    sk_buff* a2 = Buffer(&a.pool);
    sk_buff* b1 = Buffer(&b.pool);
    sk_buff* loose2 = Buffer(nullptr);
    sk_buff* a3 = Buffer(&a.pool);
    // Moves data off head, so a reset of this buffer, which has no pool, would show up.
    loose2->data = loose2->head + 8;
    // The chain changes pool several times: none, a, a, b, none, a. All six count as handled,
    // including the two without a pool, and a3 must still land behind a1 and a2 although another
    // pool's buffer came between.
    EXPECT_EQ(skb_free_chain_to_pool(Chain({loose1, a1, a2, b1, loose2, a3})), 6u);
    EXPECT_EQ(a.pool.count, 3u);
    EXPECT_EQ(b.pool.count, 1u);
    EXPECT_EQ(a.FreeList(), (std::vector<sk_buff*>{a1, a2, a3}));
    EXPECT_EQ(b.FreeList(), (std::vector<sk_buff*>{b1}));
    EXPECT_EQ(loose2->data, loose2->head + 8) << "a buffer without a pool is left alone";
    EXPECT_EQ(skb_free_chain_to_pool(nullptr), 0u);
}

} // namespace
