#include "base/ThreadScratch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace ThreadScratchTestFile {

// On a fresh thread: a fresh block, whatever ran before on the test's thread.
template <class F>
void onNewThread(F f) {
    std::thread(f).join();
}

// Leases in turn share the thread's block, which keeps the largest size
// asked for; growing may move it, and every start is 64-byte aligned.
TEST(ThreadScratch, LeasesInTurnShareOneBlockThatKeepsTheLargestSize) {
    onNewThread([] {
        uint8_t* first;
        {
            ScratchLease a;
            first = a.reserve(100000);
            EXPECT_EQ((uintptr_t)first % 64, 0u);
            EXPECT_EQ(a.capacity(), 100000u);
            first[99999] = 7;
        }
        {
            ScratchLease b;
            EXPECT_EQ(b.reserve(5000), first);
            EXPECT_EQ(b.capacity(), 100000u);
            EXPECT_EQ(first[99999], 7);  // not cleared
            uint8_t* grown = b.reserve(300000);
            EXPECT_EQ((uintptr_t)grown % 64, 0u);
            EXPECT_EQ(b.capacity(), 300000u);
            first = grown;
        }
        ScratchLease c;
        EXPECT_EQ(c.reserve(1), first);
        EXPECT_EQ(c.capacity(), 300000u);
        c.release();
        EXPECT_EQ(c.capacity(), 0u);
        // A released lease takes the block again.
        EXPECT_EQ(c.reserve(1), first);
    });
}

// A lease made while the thread's block is out, and a private one, get
// blocks of their own that go with them; the thread's block is unchanged.
TEST(ThreadScratch, NestedAndPrivateLeasesHaveTheirOwnBlocks) {
    onNewThread([] {
        uint8_t* shared;
        {
            ScratchLease warm;
            shared = warm.reserve(65536);
        }
        ScratchLease outer;
        ASSERT_EQ(outer.reserve(1000), shared);
        {
            ScratchLease inner;
            uint8_t* own = inner.reserve(1 << 20);
            EXPECT_NE(own, shared);
            EXPECT_EQ(inner.capacity(), size_t(1) << 20);
        }
        outer.release();
        {
            ScratchLease priv(ScratchLease::PRIVATE);
            EXPECT_NE(priv.reserve(100), shared);
            EXPECT_EQ(priv.capacity(), 100u);
        }
        ScratchLease again;
        EXPECT_EQ(again.reserve(1), shared);
        EXPECT_EQ(again.capacity(), 65536u);
    });
}

TEST(ThreadScratch, EachThreadHasItsOwnBlock) {
    ScratchLease mine;
    uint8_t* here = mine.reserve(4096);
    uint8_t* there = nullptr;
    size_t size = 0;
    std::thread([&] {
        ScratchLease other;
        there = other.reserve(4096);
        size = other.capacity();
    }).join();
    EXPECT_NE(there, here);
    EXPECT_EQ(size, 4096u);
}

// A thread-local owner made before the thread's block ends after it: its
// lease's bytes still go back (a leak or a write to a freed block under the
// sanitizers otherwise).
TEST(ThreadScratch, ALeaseGivenBackAfterTheThreadsBlockEndedStillFreesIt) {
    onNewThread([] {
        struct Holder {
            ScratchLease lease;
        };
        thread_local Holder holder;
        EXPECT_NE(holder.lease.reserve(1 << 16), nullptr);
    });
}

TEST(ThreadScratch, CarvedArraysAreAlignedAndDisjoint) {
    ScratchCarver carve;
    const size_t a = carve.add<int32_t>(3), b = carve.add<uint8_t>(65), c = carve.add<double>(1);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 64u);
    EXPECT_EQ(c, 192u);
    EXPECT_EQ(carve.bytes(), 256u);
}

}  // namespace ThreadScratchTestFile
