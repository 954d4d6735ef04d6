// The steps of region phasing by read clustering on hand-made reads: event
// groups and their cluster blocks, reads as feature threads, the
// high-confidence ranges of the two paths and the linking of ranges.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "algo/phaser/AlleleClustering.h"
#include "algo/phaser/RegionClustering.h"

namespace {

using PHASER::Feature;
using PHASER::FeatureThread;
using PHASER::PhaseBlock;
using PHASER::ReadEvtThread;
using PHASER::SNPEvent;

std::deque<SNPEvent> events(const std::vector<uint32_t>& pos) {
    std::deque<SNPEvent> out;
    for (uint32_t p : pos) {
        SNPEvent e;
        e.chr = "chr1";
        e.pos = p;
        e.ref = 'A';
        e.alts = {'C'};
        out.push_back(e);
    }
    return out;
}

// A read over the events [s, s + alleles.size()) ('0' the reference, '1'
// the alternate, '.' a base of quality 5), spanning [start, end).
ReadEvtThread read(const char* name, size_t s, const std::string& alleles, uint32_t start, uint32_t end) {
    ReadEvtThread t;
    t.name = name;
    t.start = start;
    t.end = end;
    t.len = int32_t(end - start);
    t.iEvt_s = s;
    t.iEvt_e = s + alleles.size();
    for (char c : alleles) t.basequals.emplace_back(uint8_t(c == '1' ? 'C' : 'A'), uint8_t(c == '.' ? 5 : 30));
    return t;
}

struct Blocks {
    std::deque<PhaseBlock> blocks;
    std::deque<uint8_t> status;
    Blocks(const std::deque<SNPEvent>& ev, const std::vector<ReadEvtThread>& reads) {
        PHASER::buildClusterBlocks("chr1", ev, reads, blocks, status);
    }
};

TEST(RegionClustering, EventsGroupWithinTwoThousandBases) {
    const auto ev = events({100, 2100, 4101, 4200});
    const Blocks b(ev, {});
    ASSERT_EQ(b.blocks.size(), 2u);
    EXPECT_EQ(b.blocks[0].evt_s, 0);
    EXPECT_EQ(b.blocks[0].evt_e, 2);
    EXPECT_EQ(b.blocks[0].s, 100u);
    EXPECT_EQ(b.blocks[0].e, 2101u);
    EXPECT_EQ(b.blocks[1].evt_s, 2);
    EXPECT_EQ(b.blocks[1].evt_e, 4);
    EXPECT_EQ(b.blocks[1].variants.size(), 2u);
    EXPECT_STREQ(b.blocks[1].chr, "chr1");
}

TEST(RegionClustering, ClusterBlockStatusTable) {
    struct Case {
        const char* what;
        std::vector<std::string> reads;  // each over both events
        uint8_t status;
        std::vector<std::vector<int32_t>> centers;
    } cases[] = {
        {"no read", {}, 3, {{-1, -1}}},
        {"only unknown values", {"..", "..", ".."}, 2, {{0, 0}}},
        {"all agree", {"10", "10", "10"}, 2, {{1, 0}}},
        {"two haplotypes", {"10", "01", "10", "01", "10", "01"}, 0, {{1, 0}, {0, 1}}},
        // four centers survive the clustering: poor whatever the poor reads
        {"four centers",
         {"00", "00", "00", "00", "00", "11", "11", "11", "11", "11", "01", "01", "01", "01", "01", "10", "10", "10",
          "10", "10"},
         3,
         {{-1, -1}}},
    };
    for (const Case& c : cases) {
        const auto ev = events({100, 150});
        std::vector<std::string> names;
        for (size_t i = 0; i < c.reads.size(); ++i) names.push_back("r" + std::to_string(i));
        std::vector<ReadEvtThread> reads;
        for (size_t i = 0; i < c.reads.size(); ++i) reads.push_back(read(names[i].c_str(), 0, c.reads[i], 90, 200));
        const Blocks b(ev, reads);
        ASSERT_EQ(b.blocks.size(), 1u) << c.what;
        EXPECT_EQ(b.status[0], c.status) << c.what;
        EXPECT_EQ(b.blocks[0].haps, c.centers) << c.what;
        EXPECT_EQ(b.blocks[0].reads.size(), reads.size()) << c.what;
        // the block's one feature per center enters the feature list, even
        // for the block without reads
        std::vector<Feature> features;
        std::vector<FeatureThread> threads;
        PHASER::buildFeatureThreads(b.blocks, reads, features, threads);
        ASSERT_EQ(features.size(), c.centers.size()) << c.what;
        EXPECT_EQ(features[0], Feature(100, 0)) << c.what;
    }
}

TEST(RegionClustering, ReadScoresAndFeatureThreads) {
    // two groups: events at 100 and 150, then 3000 and 3050
    const auto ev = events({100, 150, 3000, 3050});
    // in position order, as the read cache hands them out
    std::vector<ReadEvtThread> reads = {
        read("h0", 0, "10", 90, 200), read("h1", 0, "01", 90, 200), read("h0b", 0, "10", 90, 200),
        read("h1b", 0, "01", 90, 200), read("h0c", 0, "10", 90, 200), read("h1c", 0, "01", 90, 200),
        read("h0d", 0, "10", 90, 200), read("h1d", 0, "01", 90, 200),
        // equally near both centers of the first group (too few for a center of its own)
        read("tie", 0, "11", 90, 200),
        // mates: the later one's scores replace the earlier ones
        read("m", 0, "10", 95, 160), read("m", 0, "01", 120, 199),
        read("g0", 2, "10", 2990, 3100), read("g1", 2, "01", 2990, 3100), read("g0b", 2, "10", 2990, 3100),
        read("g1b", 2, "01", 2990, 3100),
        // no event of either group, but inside the second group's span
        read("empty", 4, "", 3010, 3040),
    };
    const Blocks b(ev, reads);
    ASSERT_EQ(b.blocks.size(), 2u);
    ASSERT_EQ(b.blocks[0].haps.size(), 2u);
    const std::vector<std::vector<int32_t>> centers = b.blocks[0].haps;
    const int h0 = centers[0] == std::vector<int32_t>({1, 0}) ? 0 : 1;
    EXPECT_EQ(b.blocks[0].reads.at("h0").scores[size_t(h0)], 0);
    EXPECT_EQ(b.blocks[0].reads.at("h0").scores[size_t(1 - h0)], -2);
    EXPECT_EQ(b.blocks[0].reads.at("tie").scores, std::vector<double>({-1, -1}));
    EXPECT_EQ(b.blocks[0].reads.at("m").scores[size_t(1 - h0)], 0);
    EXPECT_EQ(b.blocks[0].reads.count("g0"), 0u);
    EXPECT_EQ(b.blocks[1].reads.count("empty"), 1u);

    std::vector<Feature> features;
    std::vector<FeatureThread> threads;
    PHASER::buildFeatureThreads(b.blocks, reads, features, threads);
    EXPECT_EQ(features, std::vector<Feature>({{100, 0}, {100, 1}, {3000, 0}, {3000, 1}}));
    ASSERT_EQ(threads.size(), reads.size());
    EXPECT_EQ(threads[0].name, "h0");
    EXPECT_EQ(threads[0].features, std::vector<Feature>({{100, h0}}));
    EXPECT_EQ(threads[8].features, std::vector<Feature>({{100, -1}}));  // tie
    // both mates take the later mate's best center
    EXPECT_EQ(threads[9].features, std::vector<Feature>({{100, 1 - h0}}));
    EXPECT_EQ(threads[10].features, threads[9].features);
    // equal scores of 0 against both centers: -1
    EXPECT_EQ(threads[15].features, std::vector<Feature>({{3000, -1}}));
    // a read absent from a block it overlaps gets -1 there
    std::vector<ReadEvtThread> other = {read("stranger", 0, "10", 90, 3100)};
    PHASER::buildFeatureThreads(b.blocks, other, features, threads);
    EXPECT_EQ(threads[0].features, std::vector<Feature>({{100, -1}, {3000, -1}}));
}

TEST(RegionClustering, HighConfidenceRangesOfThePaths) {
    // three blocks of 2, 1 and 2 events with two centers each
    std::deque<PhaseBlock> blocks(3);
    const int32_t bounds[4] = {0, 2, 3, 5};
    for (int i = 0; i < 3; ++i) {
        blocks[size_t(i)].evt_s = bounds[i];
        blocks[size_t(i)].evt_e = bounds[i + 1];
        const size_t n = size_t(bounds[i + 1] - bounds[i]);
        blocks[size_t(i)].haps = {std::vector<int32_t>(n, 0), std::vector<int32_t>(n, 1)};
    }
    auto paths = [](std::vector<int32_t> a, std::vector<int32_t> b) {
        std::vector<std::vector<Feature>> p(2);
        for (size_t i = 0; i < a.size(); ++i) {
            p[0].emplace_back(int32_t(i), a[i]);
            p[1].emplace_back(int32_t(i), b[i]);
        }
        return p;
    };
    struct Case {
        std::deque<uint8_t> status;
        std::vector<int32_t> c0, c1;
        std::vector<std::pair<int32_t, int32_t>> ranges;
        std::vector<int> h0, h1;
    } cases[] = {
        {{0, 0, 0}, {0, 1, 0}, {1, 0, 1}, {{0, 5}}, {0, 0, 1, 0, 0}, {1, 1, 0, 1, 1}},
        // the same center at the middle block cuts the range there
        {{0, 4, 0}, {0, 1, 0}, {1, 1, 1}, {{0, 2}, {3, 5}}, {0, 0, -1, 0, 0}, {1, 1, -1, 1, 1}},
        // alike everywhere: no range
        {{4, 6, 7}, {0, 0, 0}, {0, 0, 0}, {}, {-1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1}},
        // no choice takes the other's, none at all the first center
        {{0, 0, 0}, {-1, 1, -1}, {1, -1, -1}, {{0, 5}}, {1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}},
        // a range may start at the first block after an alike one
        {{4, 0, 0}, {0, 1, 0}, {0, 0, 1}, {{2, 5}}, {-1, -1, 1, 0, 0}, {-1, -1, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<int>> haps;
        std::vector<std::pair<int32_t, int32_t>> ranges;
        PHASER::highConfidenceRanges(blocks, c.status, paths(c.c0, c.c1), haps, ranges);
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(haps[0], c.h0);
        EXPECT_EQ(haps[1], c.h1);
    }
}

// An event phase block over 4 events and 3 reads with the given phases and
// weights, its own range [s, e) and haplotypes 0/1 there.
EvtPhaseBlock linked(int32_t s, int32_t e, std::vector<int32_t> phase, std::vector<double> wt) {
    EvtPhaseBlock b;
    b.evts = b.hc_evts = b.ext_evts = s;
    b.evte = b.hc_evte = b.ext_evte = e;
    for (int h = 0; h < 2; ++h) b.haps[h].assign(4, -1);
    for (int32_t j = s; j < e; ++j) {
        b.haps[0][size_t(j)] = 0;
        b.haps[1][size_t(j)] = 1;
    }
    b.read_phase = phase;
    b.read_wt = wt;
    b.read_flags.assign(phase.size(), 0);
    return b;
}

TEST(RegionClustering, LinkingKeepsFlipsAndCutsPoorLinks) {
    struct Case {
        std::vector<int32_t> pc, pb;
        std::vector<double> wc, wb;
        bool flipped, poor;
    } cases[] = {
        // the disagreeing weight is larger: flip; 5 against 30 conflicts is poor
        {{1, 2, 1}, {2, 1, 1}, {10, 20, 5}, {30, 40, 5}, true, true},
        // equal weights keep
        {{1, 2, 0}, {1, 1, 0}, {10, 10, 0}, {10, 10, 0}, false, true},
        // a conflict of exactly 0.05 times the larger weight is poor ...
        {{1, 1, 0}, {1, 2, 0}, {100, 5, 0}, {100, 5, 0}, false, true},
        // ... and just below it is not
        {{1, 1, 0}, {1, 2, 0}, {100, 4.99, 0}, {100, 4.99, 0}, false, false},
        // no shared read: both weights 0 is a keep, and poor
        {{1, 0, 0}, {0, 0, 2}, {10, 0, 0}, {0, 0, 10}, false, true},
    };
    for (const Case& c : cases) {
        EvtPhaseBlock comb = linked(0, 2, c.pc, c.wc), b = linked(2, 4, c.pb, c.wb);
        comb.hc_evte = 3;  // extended into b's range
        b.hc_evts = 1;
        comb.haps[0][2] = 0;
        comb.haps[1][2] = 1;
        b.haps[0][1] = 0;
        b.haps[1][1] = 1;
        bool flipped = false;
        EXPECT_EQ(PHASER::linkBlock(comb, b, &flipped), c.poor) << c.wc[0] << " " << c.wc[1];
        EXPECT_EQ(flipped, c.flipped) << c.wc[0] << " " << c.wc[1];
        EXPECT_EQ(comb.hc_evte, 4);
        EXPECT_EQ(comb.evte, 4);
        if (c.flipped) {
            EXPECT_EQ(comb.haps[0][0], 1);
            EXPECT_EQ(comb.read_phase[0], 2);
        }
        if (c.poor) {
            // both cut to their own ranges before the merge
            EXPECT_EQ(b.hc_evts, 2);
            EXPECT_EQ(b.haps[0][1], -1);
        }
    }
    // merging: an unknown combined value takes b's, a disagreement unsets
    // both, and reads of opposite phases become unphased
    EvtPhaseBlock comb = linked(0, 2, {1, 1, 2}, {100, 100, 7}), b = linked(0, 4, {1, 1, 1}, {100, 300, 9});
    b.haps[0][1] = 1;
    b.haps[1][1] = 0;
    PHASER::linkBlock(comb, b);
    EXPECT_EQ(comb.haps[0], std::vector<int32_t>({0, -1, 0, 0}));
    EXPECT_EQ(comb.haps[1], std::vector<int32_t>({1, -1, 1, 1}));
    EXPECT_EQ(comb.read_phase, std::vector<int32_t>({1, 1, 0}));
    EXPECT_EQ(comb.read_wt, std::vector<double>({100, 300, 7}));
}

TEST(RegionClustering, SwappedCenterTailsAreRepaired) {
    // reads of two haplotypes 0101 and 1010 spanning neighbouring events;
    // the centers switch after the second event
    std::vector<AlleleVector> reads;
    for (int k = 0; k < 3; ++k)
        for (int s = 0; s < 3; ++s) {
            AlleleVector a(4, -1), b(4, -1);
            for (int j = s; j < s + 2; ++j) {
                a[size_t(j)] = j % 2;
                b[size_t(j)] = 1 - j % 2;
            }
            reads.push_back(a);
            reads.push_back(b);
        }
    std::vector<AlleleVector> centers = {{0, 1, 1, 0}, {1, 0, 0, 1}};
    std::vector<int32_t> nearest, distance;
    AlleleClustering::assign(reads, centers, nearest, distance);
    EXPECT_TRUE(PHASER::repairSwitchedCenters(reads, centers, nearest, distance));
    EXPECT_EQ(centers, std::vector<AlleleVector>({{0, 1, 0, 1}, {1, 0, 1, 0}}));
    for (int32_t d : distance) EXPECT_EQ(d, 0);
    // consistent centers, or other than two, stay
    EXPECT_FALSE(PHASER::repairSwitchedCenters(reads, centers, nearest, distance));
    // a switch where both centers hold the same value: the swap rebuilds
    // that value from the reads as well
    centers = {{0, 1, 1, 0}, {1, 0, 1, 1}};
    AlleleClustering::assign(reads, centers, nearest, distance);
    EXPECT_TRUE(PHASER::repairSwitchedCenters(reads, centers, nearest, distance));
    EXPECT_EQ(centers, std::vector<AlleleVector>({{0, 1, 0, 1}, {1, 0, 1, 0}}));
    std::vector<AlleleVector> one = {{0, 1, 1, 0}};
    AlleleClustering::assign(reads, one, nearest, distance);
    EXPECT_FALSE(PHASER::repairSwitchedCenters(reads, one, nearest, distance));
}

}  // namespace
