/*
 * Checks the small containers that deduplication counts with: a histogram of unit-wide bins, a
 * counter keyed by text, the chunked string store and a set of C strings compared by content. The
 * counter cases turn on ownership: a merge hands the string chunks to the receiver, so key
 * pointers must outlive the counters that stored them. The store cases compare raw addresses,
 * which makes the order of the store calls part of what is tested.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "algo/dedup/Histogram.h"
#include "algo/dedup/TagStat.h"

TEST(DedupContainers, HistogramBinsAndSums) {
    Histogram h;
    // A value on a bin's upper edge belongs to that bin: 2 lands in bin 1 but 2.5 in bin 2. Zero
    // and negative values fall into bin 0.
    struct Case {
        double value;
        size_t bin;
    } cases[] = {{1, 0}, {2, 1}, {5, 4}, {0, 0}, {-3, 0}, {2.5, 2}, {3e9, 2147483646}};
    for (const auto& c : cases) {
        if (c.bin > 1000) continue;  // the clamp to max is checked below without a huge vector
        Histogram one;
        one.add(c.value);
        ASSERT_EQ(one.bins.size(), c.bin + 1) << c.value;
        EXPECT_EQ(one.bins[c.bin], 1) << c.value;
        h.add(c.value);
    }
    // 1, 0 and -3 share bin 0, then come 2, 2.5 and 5. Bin 3 is an empty gap, and the vector ends
    // at the highest bin used.
    EXPECT_EQ(h.bins, (std::vector<int32_t>{3, 1, 1, 0, 1}));
    EXPECT_EQ(h.largest, 5);
    Histogram small(1.0, 1.0, 3.0);
    small.add(100);  // above max: max's bin
    EXPECT_EQ(small.bins, (std::vector<int32_t>{0, 0, 1}));
    // The clamp applies to the bin only; largest keeps the raw value.
    EXPECT_EQ(small.largest, 100);

    // Three bins into one: the shorter grows, largest is the greater.
    Histogram one;
    one.add(1);
    one += h;
    EXPECT_EQ(one.bins, (std::vector<int32_t>{4, 1, 1, 0, 1}));
    EXPECT_EQ(one.largest, 5);
    Histogram three;
    three.add(1), three.add(2), three.add(3);
    Histogram target;
    target.add(1);
    target += three;
    EXPECT_EQ(target.bins, (std::vector<int32_t>{2, 1, 1}));
    EXPECT_EQ(target.largest, 3);
    target.resetLargest();
    // The reset value is 1, not 0.
    EXPECT_EQ(target.largest, 1);
}

TEST(DedupContainers, BarcodeCountsFromTwoEnginesAdd) {
    TagStat stage;
    const char* kept = nullptr;
    {
        TagStat e1, e2;
        e1.count("AAACCCGGG-1xyz", 9);  // only the first n characters count
        e1.count("AAACCCGGG");
        e1.count("TTTT");
        e2.count("AAACCCGGG");
        e2.count("CCCC");
        // Taken before the merge, because merging empties e2 and the entry could no longer be
        // found there.
        kept = e2.entries().find("CCCC")->first;
        stage.mergeFrom(e1);
        stage.mergeFrom(e2);
        EXPECT_EQ(e1.size(), 0u);
        EXPECT_EQ(e1.chunkCount(), 0u);
        // Each engine brought one chunk. Both are kept whole, since the stage's keys go on
        // pointing into them.
        EXPECT_EQ(stage.chunkCount(), 2u);
    }
    // The engines are gone; their strings now belong to the stage.
    std::map<std::string, int64_t> got;
    for (const auto& kv : stage.entries()) got[kv.first] = kv.second;
    EXPECT_EQ(got, (std::map<std::string, int64_t>{{"AAACCCGGG", 3}, {"TTTT", 1}, {"CCCC", 1}}));
    EXPECT_EQ(stage.entries().find("CCCC")->first, kept);
    EXPECT_EQ(stage.get("AAACCCGGG"), 3);
    EXPECT_EQ(stage.get("GGGG"), 0);
    stage.add("GGGG", 5);  // a merge entry keeps the caller's pointer
    EXPECT_EQ(stage.get("GGGG"), 5);
}

TEST(DedupContainers, ChunksFillExactlyAndLongStringsStandApart) {
    SmallStringStore store;
    const int32_t chunk = SmallStringStore::kChunkSize;
    // With its terminator each string takes exactly half a chunk.
    std::string a(chunk / 2 - 1, 'a'), b(chunk / 2 - 1, 'b');
    const char* pa = store.store(a.c_str(), (int32_t)a.size() + 1);
    const char* pb = store.store(b.c_str(), (int32_t)b.size() + 1);  // exactly fills the chunk
    EXPECT_EQ(store.chunkCount(), 1u);
    EXPECT_EQ(pb, pa + a.size() + 1);
    const char* pc = store.store("c", 2);  // opens a new chunk
    EXPECT_EQ(store.chunkCount(), 2u);
    std::string longText(chunk + 10, 'L');
    const char* pl = store.store(longText.c_str(), (int32_t)longText.size() + 1);
    EXPECT_EQ(store.chunkCount(), 3u);
    EXPECT_EQ(std::string(pl), longText);
    const char* pd = store.store("d", 2);  // the current chunk goes on filling
    EXPECT_EQ(store.chunkCount(), 3u);
    EXPECT_EQ(pd, pc + 2);
    EXPECT_EQ(std::string(pa), a);
    EXPECT_EQ(std::string(pb), b);

    TagStat t;
    t.count(longText.c_str());
    t.count(longText.c_str());
    EXPECT_EQ(t.get(longText.c_str()), 2);
}

TEST(DedupContainers, NameSetIsByText) {
    CStrHashSet set;
    std::string a = "read1", b = "read1";
    EXPECT_TRUE(set.insert(a.c_str()).second);
    auto again = set.insert(b.c_str());
    EXPECT_FALSE(again.second);
    EXPECT_EQ(*again.first, a.c_str());  // the first pointer stays
    EXPECT_TRUE(set.contains("read1"));
    EXPECT_FALSE(set.contains("read2"));
    // The first character weighs most: 97 * 131 + 98 = 12805.
    EXPECT_EQ(CStrHash()("ab"), (size_t)('a' * 131 + 'b'));
}
