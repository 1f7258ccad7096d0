// The buffer manager's size classes and pools, on a started device (the pools live from library start).
#include <gtest/gtest.h>

#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/ccci_core.h"
#include "kernel/kernel_model.h"
#include "pnp/rig.h"

using model::pnp::Rig;

namespace {

// Checks which size class a request lands in, when a pool refills, what a take from an empty pool
// gives, and how many buffers a pool keeps. The fixture starts the rig before each of its tests
// and checks after Finish that nothing is left over. Take goes through the pooled allocation path
// and records each buffer, so that TearDown can free it. Pool counts are read through Ready, and
// refills are waited for in model time with WaitReady.
constexpr ULONG kCallerTag = 0x704F5254;

class BmTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(NT_SUCCESS(rig_.Start())); }
    // Faults are cleared first because a test may end with one still armed. The buffers go back
    // before Finish, so that they do not count as leftovers.
    void TearDown() override {
        model::PoolClearFaults();
        for (auto& t : taken_)
            ccci_bm_free_skb(t.skb, t.tag);
        rig_.Finish();
        EXPECT_EQ(model::pnp::Leftovers(), "");
    }
    // Takes and keeps a pooled buffer until the end of the test.
    sk_buff* Take(int size, bool may_wait = false) {
        sk_buff* skb = ccci_bm_alloc_skb(size, 1, may_wait ? 1 : 0, kCallerTag);
        if (skb)
            taken_.push_back({skb, pool_tag(size)});
        return skb;
    }
    // Pooled buffers are freed under their pool's tag, not under the kCallerTag given to the
    // allocation. Both bounds are inclusive.
    static ULONG pool_tag(int size) {
        if (size <= CCCI_BM_SMALL_SIZE)
            return CCCI_BM_SMALL_TAG;
        return size <= CCCI_BM_MID_SIZE ? CCCI_BM_MID_TAG : CCCI_BM_LARGE_TAG;
    }
    // The ready count as the pool lock guards it (a refill may be running).
    static u32 Ready(ccci_bm_pool* pool) {
        WdfSpinLockAcquire(pool->queue.lock);
        u32 n = pool->queue.qlen;
        WdfSpinLockRelease(pool->queue.lock);
        return n;
    }
    // Polls every millisecond of model time for up to five seconds. The count is read again after
    // the loop, so a refill that lands right at the deadline still passes.
    static bool WaitReady(ccci_bm_pool* pool, u32 count) {
        model::Ticks deadline = model::Now() + 5 * model::kTicksPerSecond;
        while (Ready(pool) < count && model::Now() < deadline)
            model::SleepFor(model::kTicksPerMs);
        return Ready(pool) >= count;
    }

    struct Taken {
        sk_buff* skb;
        ULONG tag;
    };
    Rig rig_;
    std::vector<Taken> taken_;
};

TEST_F(BmTest, ClassBoundaries) {
    struct Case {
        int size;
        ccci_bm_pool* pool; // null: no buffer
        u32 buf_size;
    };
    // Each class is tried at its upper bound and one byte above it. The largest request served,
    // 64528, is 48 bytes less than the 64576-byte buffer it gets.
    const Case pooled[] = {
        {16, ccci_bm_small_pool(), 64},
        {17, ccci_bm_mid_pool(), 3584},
        {3584, ccci_bm_mid_pool(), 3584},
        {3585, ccci_bm_large_pool(), 64576},
        {64528, ccci_bm_large_pool(), 64576},
        {64529, nullptr, 0},
        {0, nullptr, 0},
    };
    for (const Case& c : pooled) {
        SCOPED_TRACE(c.size);
        // Read anew for each case, because taken buffers are kept: the mid and large pools are
        // each used twice and start one lower the second time.
        u32 before = c.pool ? Ready(c.pool) : 0;
        sk_buff* skb = Take(c.size);
        if (!c.pool) {
            EXPECT_EQ(skb, nullptr);
            continue;
        }
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(Ready(c.pool), before - 1);
        EXPECT_EQ(skb->buf_size, c.buf_size);
        EXPECT_EQ(skb->data, skb->head);
    }
    // With the second argument 0 there is a size the pools do not have: 1000 bytes get a 1536-byte
    // buffer, where a pooled take would give 3584. These are freed under the caller's tag.
    const Case fresh[] = {{1000, nullptr, 1536}, {2000, nullptr, 3584}, {16, nullptr, 64}};
    for (const Case& c : fresh) {
        SCOPED_TRACE(c.size);
        sk_buff* skb = ccci_bm_alloc_skb(c.size, 0, 0, kCallerTag);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb->buf_size, c.buf_size);
        ccci_bm_free_skb(skb, kCallerTag);
    }
}

TEST_F(BmTest, PoolRefillsOnceBelowAThird) {
    ccci_bm_pool* small = ccci_bm_small_pool();
    ASSERT_EQ(Ready(small), 64u);
    // A third of 64 is 21 in integer division, so 64 - 43 = 21 stops exactly on the threshold.
    for (int i = 0; i < 43; i++)
        ASSERT_NE(Take(16), nullptr);
    EXPECT_EQ(Ready(small), 21u);
    // Gives a refill queued too early the time to show up in the count.
    model::SleepFor(10 * model::kTicksPerMs);
    EXPECT_EQ(Ready(small), 21u); // 21 is not below a third: no refill yet
    ASSERT_NE(Take(16), nullptr); // the 44th leaves 20
    EXPECT_TRUE(WaitReady(small, 64));
    EXPECT_EQ(small->takes, 44u);
    EXPECT_GE(small->out_mark, 44u);
}

TEST_F(BmTest, EmptyPoolAnswersAtOnceOrAfterRefill) {
    ccci_bm_pool* large = ccci_bm_large_pool();
    // Refill cannot keep up while its allocations fail: the pool runs dry.
    model::PoolFailTag(CCCI_BM_LARGE_TAG);
    while (Ready(large) > 0)
        ASSERT_NE(Take(4000), nullptr);
    model::Ticks t0 = model::Now();
    EXPECT_EQ(Take(4000), nullptr);
    // Model time has not moved, so the take failed without any wait.
    EXPECT_EQ(model::Now(), t0);
    model::PoolClearFaults();
    // A caller that may wait gets a buffer as soon as the refill its empty take queued has appended one.
    EXPECT_NE(Take(4000, true), nullptr);
    EXPECT_LT(model::Now() - t0, model::kTicksPerSecond);
}

TEST_F(BmTest, MayWaitTakeEndsWhenRefillKeepsFailing) {
    ccci_bm_pool* mid = ccci_bm_mid_pool();
    model::PoolFailTag(CCCI_BM_MID_TAG);
    while (Ready(mid) > 0)
        ASSERT_NE(Take(100), nullptr);
    model::Ticks t0 = model::Now();
    EXPECT_EQ(Take(100, true), nullptr);
    model::Ticks waited = model::Now() - t0;
    // The wait goes in steps, so it may overshoot the total, but by less than one step.
    EXPECT_GE(waited, CCCI_BM_WAIT_TOTAL_MS * model::kTicksPerMs);
    EXPECT_LT(waited, (CCCI_BM_WAIT_TOTAL_MS + CCCI_BM_WAIT_STEP_MS) * model::kTicksPerMs);
}

TEST_F(BmTest, PutKeepsUpToCapacityAndReleasesTheRest) {
    // A pool of the test's own, with room for two and no buffers at first, so the get right after
    // init finds nothing.
    ccci_bm_pool queue = {};
    ASSERT_EQ(ccci_bm_pool_init(&queue, 16, 2, 0, kCallerTag), 0);
    EXPECT_EQ(queue.magic, CCCI_BM_POOL_MAGIC);
    EXPECT_EQ(queue.queue_magic, CCCI_BM_QUEUE_MAGIC);
    EXPECT_EQ(ccci_bm_pool_get(&queue), nullptr);
    for (int i = 0; i < 3; i++)
        ccci_bm_pool_put(&queue, ccci_bm_alloc_sized_skb(16, kCallerTag), kCallerTag);
    EXPECT_EQ(Ready(&queue), 2u);
    // The third put is not counted, as the pool was full and released the buffer instead of
    // keeping it.
    EXPECT_EQ(queue.puts, 2u);
    EXPECT_EQ(queue.put_mark, 2u);
    // TearDown knows nothing of this pool, so the test must drain it itself.
    while (sk_buff* skb = ccci_bm_pool_get(&queue))
        ccci_bm_free_skb(skb, kCallerTag);
    ccci_bm_free_skb(nullptr, kCallerTag);
}

// Uses no fixture, since BmTest requires a successful start. The inner scope destroys the rig
// before leftovers are checked.
TEST(CcciInit, FailureOfTheCoreEndsTheStartCleanly) {
    {
        Rig rig;
        model::PoolFailTag(CCCI_CLASS_TAG);
        EXPECT_FALSE(NT_SUCCESS(rig.Start()));
        model::PoolClearFaults();
        rig.Finish();
    }
    EXPECT_EQ(model::pnp::Leftovers(), "");
}

} // namespace
