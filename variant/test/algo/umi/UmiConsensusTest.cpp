// Cluster consensus without models: batch cuts, the group survivor, the
// duplicate copies, min_reads, the emission window, rmdup, and a failing
// batch on the pool.
#include <gtest/gtest.h>

#include <algorithm>

#include "TestUtil.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiTestUtil.h"
#include "base/thread_coop.h"

namespace {

using umitest::tagOf;

TEST(UmiConsensus, BatchCuts) {
    struct Case {
        std::vector<int64_t> sizes;
        int weight;
        bool pooled;
        bool inlineRun;
        std::vector<std::pair<int, int>> ranges;
    } cases[] = {
        {{}, 2, true, true, {{0, 0}}},
        {std::vector<int64_t>(2000, 1), 2, true, true, {{0, 2000}}},
        {std::vector<int64_t>(2001, 1), 2, true, false, {{0, 1000}, {1000, 2000}, {2000, 2001}}},
        {std::vector<int64_t>(2001, 1), 2, false, true, {{0, 2001}}},
        {{5000}, 2, true, false, {{0, 1}}},
        {{1500, 10, 600, 3}, 1, true, false, {{0, 3}, {3, 4}}},
        {std::vector<int64_t>(2001, 1), 1, true, false, {{0, 2000}, {2000, 2001}}},
    };
    // One list filled case after case, as a step's scheduler keeps it,
    // must hold nothing of the case before.
    UmiBatches kept;
    for (const Case& c : cases) {
        UmiBatches b = umi_consensus_batches(c.sizes, c.weight, c.pooled);
        EXPECT_EQ(b.inlineRun, c.inlineRun) << c.sizes.size();
        EXPECT_EQ(b.ranges, c.ranges) << c.sizes.size();
        umi_consensus_batches(c.sizes, c.weight, c.pooled, kept);
        EXPECT_EQ(kept.inlineRun, c.inlineRun) << c.sizes.size();
        EXPECT_EQ(kept.ranges, c.ranges) << c.sizes.size();
    }
}

struct Fixture {
    umitest::Reads reads;
    std::unique_ptr<UmiContext> uc;
    explicit Fixture(std::map<std::string, std::string> extra = {}) {
        uc.reset(new UmiContext(nullptr));
        extra["umi_tag"] = "RX";
        extra["umi_ecc_dist"] = "0";
        uc->setOptions(extra);
        uc->stageName = "Dedup";
        uc->initConsensus();
        uc->barcodeModel()->setDual(0);  // as the stage's tag check decides for plain values
    }
    // Template name, UMI, positions of both reads, quality (score).
    ReadPair pair(const std::string& name, const char* umi, int pos1, int pos2, uint8_t qual = 30) {
        BAMRead* a = reads.add(name, 0x63, pos1, umi, "10M", 'Z', "RX", pos2, qual);
        BAMRead* b = reads.add(name, 0x93, pos2, umi, "10M", 'Z', "RX", pos1, qual);
        return {a, b};
    }
};

// "name flag pos MI XZ RX" per record, sorted.
std::vector<std::string> lines(PassThroughQueue& q) {
    std::vector<std::string> v;
    for (auto& e : q) {
        const bam1_t* b = e.first;
        v.push_back(std::string(bam1_qname(b)) + " " + std::to_string(b->core.flag) + " " +
                    std::to_string(b->core.pos) + " " + tagOf(b, "MI") + " " + tagOf(b, "XZ") + " " + tagOf(b, "RX"));
        bam1_destroy(e.first);
    }
    q.clear();
    std::sort(v.begin(), v.end());
    return v;
}

PairedReadCluster cluster(const std::vector<ReadPair>& pairs, const std::string& key, std::vector<int32_t> scores = {}) {
    PairedReadCluster c;
    c.name = key;
    c.pairs = pairs;
    c.scores = scores;
    return c;
}

TEST(UmiConsensus, PairSurvivorsAndCopies) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> options;
        Locus emitStart, stepEnd;
        std::vector<std::string> want;
    } cases[] = {
        {"best pair per UMI, ties by name", {}, 0, 1000,
         {"a 1123 100 AAA-k - AAA", "a 1171 300 AAA-k - AAA", "b 1123 100 AAA-k - AAA", "b 1171 300 AAA-k - AAA",
          "c 99 100 CCC-k 2 CCC", "c 147 300 CCC-k 2 CCC", "d 1123 100 CCC-k - CCC", "d 1171 300 CCC-k - CCC",
          "e 99 100 AAA-k 3 AAA", "e 147 300 AAA-k 3 AAA", "u 99 100 k 1 -", "u 147 300 k 1 -"}},
        {"window holds only the first reads", {}, 50, 200,
         {"a 1123 100 AAA-k - AAA", "b 1123 100 AAA-k - AAA", "c 99 100 CCC-k 2 CCC", "d 1123 100 CCC-k - CCC",
          "e 99 100 AAA-k 3 AAA", "u 99 100 k 1 -"}},
        {"rmdup drops the copies", {{"umi_min_reads", "1"}}, 250, 1000,
         {"c 147 300 CCC-k 2 CCC", "e 147 300 AAA-k 3 AAA", "u 147 300 k 1 -"}},
        {"min_reads 3: only the large group keeps a survivor", {{"umi_min_reads", "3"}}, 0, 200,
         {"a 1123 100 AAA-k - AAA", "b 1123 100 AAA-k - AAA", "c 1123 100 CCC-k - CCC", "d 1123 100 CCC-k - CCC",
          "e 99 100 AAA-k 3 AAA", "u 1123 100 k - -"}},
    };
    for (const Case& c : cases) {
        Fixture f(c.options);
        if (std::string(c.what) == "rmdup drops the copies") f.uc->rmdup = 1;
        // Group AAA: e best, a and b tie below it (a wins by name); CCC: c, d tie.
        std::vector<ReadPair> pairs = {f.pair("b", "AAA", 100, 300), f.pair("a", "AAA", 100, 300),
                                       f.pair("e", "AAA", 100, 300), f.pair("d", "CCC", 100, 300),
                                       f.pair("c", "CCC", 100, 300, 20), f.pair("u", nullptr, 100, 300)};
        PairedReadClusterArray arr{cluster(pairs, "k", {10, 10, 50, 7, 7, 1})};
        std::set<Read*> readSet;
        PassThroughQueue out;
        f.uc->consensus(arr, SingleReadClusterArray(), c.emitStart, c.emitStart, c.stepEnd, readSet, out, nullptr);
        std::vector<std::string> want = c.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(lines(out), want) << c.what;
        EXPECT_EQ(f.uc->stats.groupSizes, (std::map<int, int64_t>{{1, 1}, {2, 1}, {3, 1}})) << c.what;
    }
}

TEST(UmiConsensus, SingleSurvivorsAndReadTwoGroupsUncounted) {
    Fixture f;
    SingleReadCluster sc;
    sc.name = "s";
    sc.reads = {f.reads.add("x", 0, 100, "GG"), f.reads.add("w", 0, 100, "GG"), f.reads.add("v", 0x81, 100, "TT")};
    sc.scores = {5, 5, 9};
    SingleReadClusterArray arr{sc};
    std::set<Read*> readSet;
    PassThroughQueue out;
    f.uc->consensus(PairedReadClusterArray(), arr, 0, 0, 1000, readSet, out, nullptr);
    EXPECT_EQ(lines(out), (std::vector<std::string>{"v 129 100 TT-s 1 TT", "w 0 100 GG-s 2 GG", "x 1024 100 GG-s - GG"}));
    // The group led by a read-2 read is not counted.
    EXPECT_EQ(f.uc->stats.groupSizes, (std::map<int, int64_t>{{2, 1}}));
}

// Group sizes are counted in a flat array up to a bound and in the map
// past it; either way each group counts once, also in a batch run after
// another on the same thread.
TEST(UmiConsensus, GroupSizesAroundTheFlatCountBound) {
    for (int run = 0; run < 2; ++run) {
        Fixture f;
        PairedReadClusterArray arr;
        int k = 0;
        for (int n : {4095, 4096, 1, 4097}) {
            std::vector<ReadPair> pairs;
            for (int i = 0; i < n; ++i) pairs.push_back(f.pair("p" + std::to_string(k++), "ACG", 100, 300));
            arr.push_back(cluster(pairs, "k" + std::to_string(n)));
        }
        std::set<Read*> readSet;
        PassThroughQueue out;
        f.uc->consensus(arr, SingleReadClusterArray(), 0, 0, 1000, readSet, out, nullptr);
        EXPECT_EQ(out.size(), 2u * (size_t)k) << run;
        EXPECT_EQ(f.uc->stats.groupSizes, (std::map<int, int64_t>{{1, 1}, {4095, 1}, {4096, 1}, {4097, 1}})) << run;
        lines(out);
    }
}

TEST(UmiConsensus, FailingBatchOnPoolStillPublishesTheOthers) {
    testutil::Pool pool(4);
    Fixture f;
    PairedReadClusterArray arr;
    for (int i = 0; i < 3000; ++i) {
        const std::string n = "t" + std::to_string(i);
        arr.push_back(cluster({f.pair(n, "ACG", 100 + i, 5000 + i)}, "k" + std::to_string(i), {1}));
    }
    arr[1500].scores.push_back(2);  // scores no longer match the pairs
    std::set<Read*> readSet;
    PassThroughQueue out;
    EXPECT_THROW(f.uc->consensus(arr, SingleReadClusterArray(), 0, 0, 100000, readSet, out, &pool.pool),
                 std::logic_error);
    // Batches of 1000 pairs: the two without the damaged cluster published.
    EXPECT_EQ(out.size(), 2u * 2000u);
    EXPECT_EQ(f.uc->stats.groupSizes[1], 2000);
    lines(out);
}

} // namespace
