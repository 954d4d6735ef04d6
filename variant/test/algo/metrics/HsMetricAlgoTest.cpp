// Hybrid selection: the library-size and penalty estimates, the per-read
// accounting of TargetMetric, the stage's options and lists, and the stage
// against picard CollectHsMetrics on D1 (duplicates marked) and DS1 (two
// samples), its coverage columns recomputed from the debugDump coverage.

#include "algo/metrics/HsMetricAlgo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <typeinfo>

#include "MetricsTestUtil.h"
#include "algo/metrics/HsEstimates.h"
#include "base/Exception.h"
#include "readdata/FAHandle.h"

// Apart from the file-local names of the other files of a unity batch.
namespace hsmetricalgotest {

using metricstest::read;
using metricstest::TempDir;
using readstest::RecSpec;

// The estimate is the library size L that solves unique = L * (1 - exp(-pairs / L)). For 1000
// pairs with 500 unique, L = 627 gives 627 * (1 - exp(-1.595)), about 500. The fewer duplicates,
// the larger L: 900 unique give 4660, 999 give 499666. With no duplicates, no unique pairs, or
// counts of zero or below there is nothing to solve, and the result is 0.
TEST(HsEstimates, LibrarySize) {
    struct Case {
        int64_t pairs, unique, size;
    } cases[] = {
        {1000, 1000, 0}, {0, 0, 0}, {1000, 500, 627}, {1000, 900, 4660}, {1000, 999, 499666}, {1000, 0, 0},
        {-5, -10, 0},
    };
    // The two inputs are printed on failure, as a loop over a table does not tell which row went
    // wrong.
    for (const Case& c : cases) EXPECT_EQ(estimateLibrarySize(c.pairs, c.unique), c.size) << c.pairs << " " << c.unique;
}

// Covers the three kinds of answer: 0 for an unknown library size, -1 for a coverage goal that
// cannot be reached, and a positive penalty, which is checked by putting it back into the
// library-size equation.
TEST(HsEstimates, Penalty) {
    // The numbers are chosen so that the goal multiplier comes out as 1 for a coverage of 20:
    // 30000 / 1000 is a mean of 30, and 20 / 30 * 1.5 = 1.
    const HsPenaltyInputs base{1000, 1000, 900, 100000, 50000, 30000, 1.5};
    // A library size of 0 is what estimateLibrarySize returns when it has no estimate, so it must
    // give a penalty of 0 rather than a division by zero.
    EXPECT_EQ(estimateHsPenalty(0, base, 20), 0);
    HsPenaltyInputs noPairs = base;
    noPairs.onTargetFromPairBases = 0;  // goal multiplier 0: found at once, then -1
    EXPECT_EQ(estimateHsPenalty(4660, noPairs, 20), -1);
    // A library of 1 molecule cannot reach any coverage.
    EXPECT_EQ(estimateHsPenalty(1, base, 20), -1);

    // A reachable goal: the pair multiplier behind the penalty brings the
    // unique-pair multiplier within 0.1 % of the goal multiplier.
    const int64_t L = 4660;
    // The goal multiplier g is 20 / 30 * 1.5 = 1, and half of the bases are on target, so onTarget
    // is 0.5.
    const double g = 20 / (30000.0 / 1000) * 1.5, onTarget = 50000.0 / 100000;
    const double p = estimateHsPenalty(L, base, 20);
    // A fatal check, since the inversion below means nothing for the results 0 and -1.
    ASSERT_GT(p, 0);
    // Undoes the last step of the penalty to get the pair multiplier: x = p * 900 * 1 * 0.5 / 1500
    // = 0.3 p. A multiplier near 1 therefore belongs to a penalty near 3.33.
    const double x = p * 900 * g * onTarget / (1000 * 1.5);
    // Sequencing x times the 1000 pairs must yield g times the 900 unique pairs. With x = 1 the
    // left side is 4660 * (1 - exp(-0.2146)) / 900, which is 1 to four digits. The factor 1.0001
    // leaves room for rounding at the edge of the search's tolerance.
    EXPECT_NEAR(L * (1 - std::exp(-(1000 * x) / L)) / 900, g, 0.001 * g * 1.0001);
}

namespace {

// Targets [1000, 1100) and [1200, 1300) on c1; baits the same or given.
struct Lists {
    // Fills one contig only. Intervals are 0-based and half-open, so the territories are plain
    // sums of end - start. Overlapping intervals would be counted twice, so callers pass separate
    // ones in ascending order.
    Lists(std::vector<std::pair<Locus, Locus>> t, std::vector<std::pair<Locus, Locus>> b,
          const char* contig = "c1") {
        for (auto& x : t) targets[contig].push_back({contig, x.first, x.second, '+', "t" + std::to_string(x.first)});
        for (auto& x : b) baits[contig].push_back({contig, x.first, x.second, '+', "b" + std::to_string(x.first)});
        for (auto& x : targets[contig]) baitSet.TARGET_TERRITORY += x.end - x.start;
        for (auto& x : baits[contig]) baitSet.BAIT_TERRITORY += x.end - x.start;
        baitSet.GENOME_SIZE = 100000;
        // One GC fraction per target, in the order of the targets. A test that needs other
        // fractions replaces the whole vector and must keep its length.
        baitSet.targetGC[contig].assign(t.size(), 0.5);
        contigs.push_back({contig, 0, 100000});
    }
    // Depth arrays are keyed by the address of the target inside this vector, not by its
    // coordinates. The vector must not grow after a test has taken such a pointer. The first map
    // entry is the right one because the constructor fills a single contig.
    const IntervalList::Target* target(size_t i) { return &targets.begin()->second.at(i); }
    // The metric is handed pointers to the members of this object, so the Lists must outlive it.
    // Tests change settings and GC fractions before they call this.
    HsMetric metric() { return HsMetric(&settings, &baitSet, &targets, &baits, 2, 2); }
    // Adds the contig table to a read made by the shared helper. The read points into this object
    // too and must not be used after it is gone.
    std::unique_ptr<BAMRead> read(const RecSpec& s) {
        auto r = metricstest::read(s);
        r->contigs = &contigs;
        return r;
    }
    HsMetricSettings settings;
    HsBaitSet baitSet;
    TargetMap targets, baits;
    std::vector<Contig> contigs;
};

// Builds the description of a read on the first contig. The mate is placed 500 bases further on,
// well past the end of a 50-base read, so that overlap clipping plays no part unless a test sets
// mpos itself.
RecSpec spec(int flag, int pos, const std::string& cigar, int mapq = 60, std::vector<uint8_t> quals = {}) {
    RecSpec s;
    s.flag = flag;
    s.pos = pos;
    s.cigar = cigar;
    s.mapq = mapq;
    s.qual = quals;
    s.mtid = 0;
    s.mpos = pos + 500;
    return s;
}

}  // namespace

// One read per row, each into a fresh metric. Reads and bases are counted by different rules: a
// supplementary alignment adds bases but no read, a duplicate adds a PF read and bait bases but no
// target bases, and a QC failure shows up in TOTAL_READS alone.
TEST(TargetMetric, ReadAndBaseAccounting) {
    struct Case {
        const char* what;
        RecSpec read;
        // TOTAL, PF, PF_UNIQUE, UQ_ALIGNED reads; aligned, on bait, near bait,
        // off bait, on target bases; exclusions dupe, mapq, baseq, off target.
        int64_t total, pf, unique, uqAligned, aligned, onBait, nearBait, offBait, onTarget;
        // Base counts here, despite the PCT_ names of the fields they are compared with: the
        // fields hold sums until finalize() divides them, and this test does not call it for these
        // rows.
        double dupe, mapq, baseq, offTarget;
    };
    std::vector<uint8_t> q(50, 30);
    std::vector<uint8_t> low = q;
    // Quality 2 and qualities below 20 are both excluded from the target bases. With these 10 and
    // the 7 bases of 13 to 19 below, 17 go to the base-quality exclusion and 50 - 17 = 33 stay on
    // target.
    for (int i = 0; i < 10; i++) low[i] = 2;       // 10 bases of quality 2
    for (int i = 10; i < 20; i++) low[i] = 3 + i;  // 10 bases of 13..22: 7 below 20
    // In "half near" the read covers [1075, 1125): 25 bases lie on the bait that ends at 1100 and
    // 25 beyond it, which are near the bait but off target. In "deletion and clip" only the 20 +
    // 25 M bases count as aligned; the 5 clipped bases and the 10 deleted positions do not.
    const std::vector<Case> cases = {
        {"on target", spec(0x1 | 0x40, 1020, "50M"), 1, 1, 1, 1, 50, 50, 0, 0, 50, 0, 0, 0, 0},
        {"half near", spec(0x1 | 0x40, 1075, "50M"), 1, 1, 1, 1, 50, 25, 25, 0, 25, 0, 0, 0, 25},
        {"off bait", spec(0x1 | 0x40, 5000, "50M"), 1, 1, 1, 1, 50, 0, 0, 50, 0, 0, 0, 0, 50},
        {"secondary", spec(0x1 | 0x40 | 0x100, 1020, "50M"), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"supplementary", spec(0x1 | 0x40 | 0x800, 1020, "50M"), 0, 0, 0, 0, 50, 50, 0, 0, 50, 0, 0, 0, 0},
        {"qc failed", spec(0x1 | 0x40 | 0x200, 1020, "50M"), 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"duplicate", spec(0x1 | 0x40 | 0x400, 1020, "50M"), 1, 1, 0, 0, 50, 50, 0, 0, 0, 50, 0, 0, 0},
        {"mapq 19", spec(0x1 | 0x40, 1020, "50M", 19), 1, 1, 1, 1, 50, 50, 0, 0, 0, 0, 50, 0, 0},
        {"qualities 2 and 3-19", spec(0x1 | 0x40, 1020, "50M", 60, low), 1, 1, 1, 1, 50, 50, 0, 0, 33, 0, 0, 17, 0},
        {"deletion and clip", spec(0x1 | 0x40, 1020, "5S20M10D25M"), 1, 1, 1, 1, 45, 45, 0, 0, 45, 0, 0, 0, 0},
        {"unmapped", spec(0x1 | 0x40 | 0x4, 1020, "50M"), 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // New lists and a new metric for each row, so that no count or position in the target list
        // carries over from the read before.
        Lists lists({{1000, 1100}, {1200, 1300}}, {{1000, 1100}, {1200, 1300}});
        HsMetric m = lists.metric();
        auto r = lists.read(c.read);
        m.handleRead(r.get(), "", 0);
        EXPECT_EQ(m.TOTAL_READS, c.total) << c.what;
        EXPECT_EQ(m.PF_READS, c.pf) << c.what;
        EXPECT_EQ(m.PF_UNIQUE_READS, c.unique) << c.what;
        EXPECT_EQ(m.PF_UQ_READS_ALIGNED, c.uqAligned) << c.what;
        EXPECT_EQ(m.PF_BASES_ALIGNED, c.aligned) << c.what;
        EXPECT_EQ(m.ON_BAIT_BASES, c.onBait) << c.what;
        EXPECT_EQ(m.NEAR_BAIT_BASES, c.nearBait) << c.what;
        EXPECT_EQ(m.OFF_BAIT_BASES, c.offBait) << c.what;
        EXPECT_EQ(m.ON_TARGET_BASES, c.onTarget) << c.what;
        EXPECT_EQ(m.PCT_EXC_DUPE, c.dupe) << c.what;
        EXPECT_EQ(m.PCT_EXC_MAPQ, c.mapq) << c.what;
        EXPECT_EQ(m.PCT_EXC_BASEQ, c.baseq) << c.what;
        EXPECT_EQ(m.PCT_EXC_OFF_TARGET, c.offTarget) << c.what;
    }

    // Qualities 3-19 on target count in the base-quality histogram too.
    Lists lists({{1000, 1100}}, {{1000, 1100}});
    // A single read with the mixed qualities again, this time for the base-quality histogram,
    // which is indexed by the quality value itself.
    HsMetric m = lists.metric();
    m.handleRead(lists.read(spec(0x1 | 0x40, 1020, "50M", 60, low)).get(), "", 0);
    // The read has 10 bases of quality 2, yet none may appear here: they are left out of the
    // histogram, unlike the low but real qualities from 3 up.
    EXPECT_EQ(m.baseQualityHistogram[2], 0);
    EXPECT_EQ(m.baseQualityHistogram[13], 1);
    EXPECT_EQ(m.baseQualityHistogram[30], 30);
    // A read without qualities: counted in the base totals only.
    HsMetric none = lists.metric();
    // A quality string of 0xff bytes is how BAM marks missing qualities. Taken as numbers they
    // would pass as quality 255, so the counts below must stay at zero.
    none.handleRead(lists.read(spec(0x1 | 0x40, 1020, "50M", 60, std::vector<uint8_t>(50, 0xff))).get(), "", 0);
    EXPECT_EQ(none.PF_BASES_ALIGNED, 50);
    EXPECT_EQ(none.ON_TARGET_BASES, 0);
    for (int64_t v : none.baseQualityHistogram) EXPECT_EQ(v, 0);
}

// Near bases and selected pairs. None of these reads touches the bait itself, so the test also
// shows that a read which is merely near a bait makes its pair count as selected.
TEST(TargetMetric, NearBaitsAndSelectedPairs) {
    // The targets list alone: bases within 250 of a target are near.
    Lists lists({{1000, 1100}}, {{1000, 1100}});
    HsMetric m = lists.metric();
    m.handleRead(lists.read(spec(0x1 | 0x40, 1150, "50M")).get(), "", 0);    // near
    m.handleRead(lists.read(spec(0x1 | 0x80, 1160, "50M")).get(), "", 0);    // second of pair: no pair
    m.handleRead(lists.read(spec(0x1 | 0x40 | 0x400, 1170, "50M")).get(), "", 0);
    m.handleRead(lists.read(spec(0x1 | 0x40 | 0x8, 1180, "50M")).get(), "", 0);  // mate unmapped
    m.handleRead(lists.read(spec(0x1 | 0x40, 1351, "50M")).get(), "", 0);    // 251 past the end: off
    // The first four reads lie wholly within 250 bases of the target: 4 * 50 = 200. Flags that
    // keep a read out of the pair counts do not keep its bases out of this sum.
    EXPECT_EQ(m.NEAR_BAIT_BASES, 200);
    EXPECT_EQ(m.OFF_BAIT_BASES, 50);
    // Pairs are counted at the first read of the pair, so that a pair is not counted twice. The
    // read at 1150 and the duplicate at 1170 qualify; the second of the pair, the read with an
    // unmapped mate and the one off bait do not. Without the duplicate, one unique pair remains.
    EXPECT_EQ(m.PF_SELECTED_PAIRS, 2);
    EXPECT_EQ(m.PF_SELECTED_UNIQUE_PAIRS, 1);
    m.finalize();
    // Target territory over bait territory, here 100 / 100, as both lists hold the same interval.
    EXPECT_EQ(m.BAIT_DESIGN_EFFICIENCY, 1);
}

// When both reads of a pair cover the same bases, just one of them may add to the target depth.
// The left read gives up what reaches past its mate's start, and on equal starts the second of the
// pair gives way.
TEST(TargetMetric, OverlapClipping) {
    struct Case {
        const char* clip;  // clip_overlapping_reads
        int flag, pos, mpos;
        int64_t onTarget;
        // The number of bases given up, not a fraction, because finalize() is not called. For 50M
        // at 1000 with the mate at 1030, 30 bases stay and 20 are counted here.
        double overlap;
        const char* cigar;
    } cases[] = {
        {"true", 0x1 | 0x40, 1000, 1030, 30, 20, "50M"},         // left read clipped at the mate's start
        {"false", 0x1 | 0x40, 1000, 1030, 50, 0, "50M"},
        {"true", 0x1 | 0x80, 1030, 1000, 50, 0, "50M"},          // the right read keeps its bases
        {"true", 0x1 | 0x80, 1000, 1000, 0, 50, "50M"},          // same start: the second read gives way
        {"true", 0x1 | 0x40, 1000, 1000, 50, 0, "50M"},          // same start: the first keeps them
        {"true", 0x1 | 0x40 | 0x8, 1000, 1030, 50, 0, "50M"},    // mate unmapped
        // Read bases past the mate's start: aligned and inserted ones, not
        // deleted or clipped ones.
        {"true", 0x1 | 0x40, 1000, 1030, 30, 20, "20M5I20M10D10M5S"},
        {"true", 0x1 | 0x40, 1000, 1010, 10, 35, "20M5I20M"},
        {"true", 0x1 | 0x40, 1000, 1020, 20, 20, "20M5I20M"},   // an insertion at the mate's start stays
    };
    // The row with 20M5I20M10D10M5S traced: 20 bases, the insertion and 10 more lie before 1030,
    // leaving 10 + 10 aligned bases to clip. With 20M5I20M and the mate at 1010, the clipped part
    // is 10 + 5 + 20 = 35. An insertion that stays adds to neither count, as it covers no target
    // position.
    for (const Case& c : cases) {
        Lists lists({{1000, 1100}}, {{1000, 1100}});
        lists.settings.clipOverlappingReads = !strcmp(c.clip, "true");
        HsMetric m = lists.metric();
        RecSpec s = spec(c.flag, c.pos, c.cigar);
        // Replaces the distant mate that spec() sets, and has to come before the read is built
        // from s.
        s.mpos = c.mpos;
        m.handleRead(lists.read(s).get(), "", 0);
        EXPECT_EQ(m.ON_TARGET_BASES, c.onTarget) << c.clip << " " << c.flag << " " << c.pos << " " << c.mpos;
        EXPECT_EQ(m.PCT_EXC_OVERLAP, c.overlap) << c.clip << " " << c.flag << " " << c.pos << " " << c.mpos;
    }
}

// Follows a small case from reads through merge() and finalize() to the text output, with two
// metrics standing for two parts of the input.
TEST(TargetMetric, CoverageSummaryAndMerge) {
    Lists lists({{1000, 1010}, {1200, 1210}}, {{1000, 1010}, {1200, 1210}});
    // A cap below the real depth of 4, so that the histogram and the mean can be told apart: the
    // cap limits the histogram bins only.
    lists.settings.coverageCap = 3;
    HsMetric a = lists.metric(), b = lists.metric();
    // Four identical reads give a depth of 4 on [1000, 1005). They are not flagged as duplicates,
    // so all of them count.
    for (int i = 0; i < 4; i++) a.handleRead(lists.read(spec(0x1 | 0x40, 1000, "5M")).get(), "", 0);
    b.handleRead(lists.read(spec(0x1 | 0x40, 1005, "5M")).get(), "", 0);
    // Merging must come before finalize(), which turns sums into ratios that could no longer be
    // added up.
    a.merge(&b);
    a.finalize();
    // Target 1: 5 bases at 4 (capped to 3), 5 at 1; target 2: zero coverage.
    EXPECT_EQ(a.coverageHistogram, (std::vector<int64_t>{10, 5, 0, 5}));
    // The depth is summed without the cap: 5 * 4 + 5 * 1 = 25 over the 20 bases of both targets,
    // uncovered ones included.
    EXPECT_DOUBLE_EQ(a.MEAN_TARGET_COVERAGE, 25.0 / 20);
    EXPECT_DOUBLE_EQ(a.ZERO_CVG_TARGETS_PCT, 0.5);
    // The share of target bases at 1X is 10 / 20 and at 2X it is 5 / 20. The denominator is the
    // whole territory, not just the covered targets.
    EXPECT_DOUBLE_EQ(a.PCT_TARGET_BASES[0], 0.5);
    EXPECT_DOUBLE_EQ(a.PCT_TARGET_BASES[1], 0.25);
    // 20 % of the 10 covered-target bases is 2: reached at coverage 1.
    EXPECT_DOUBLE_EQ(a.FOLD_80_BASE_PENALTY, 1.25);
    std::vector<std::vector<std::string>> lines;
    a.getTextOutputs(lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], (std::vector<std::string>{"0\t10\t0", "1\t5\t0", "2\t0\t0", "3\t5\t0"}));
    // 50 tabs make 51 columns in the summary row. A column added to the output has to be added to
    // its title as well, and to this number.
    EXPECT_EQ(std::count(lines[0][0].begin(), lines[0][0].end(), '\t'), 50);

    // Counts saturate at 32767 when merged.
    HsMetric big = lists.metric(), more = lists.metric();
    // Arrays are put in directly under the address of the target, which saves feeding in 30000
    // reads. The sum of 35000 would pass the limit.
    big.coverage[&lists.targets["c1"][0]].assign(10, 30000);
    more.coverage[&lists.targets["c1"][0]].assign(10, 5000);
    big.merge(&more);
    EXPECT_EQ(big.coverage[&lists.targets["c1"][0]][0], 32767);
    big.clear();
    EXPECT_TRUE(big.coverage.empty());
}

// Merging depth arrays for a target known to both metrics, to one of them, or with lengths that do
// not agree.
TEST(TargetMetric, MergeAddsDepthArrays) {
    struct Case {
        const char* what;
        std::vector<uint16_t> mine, theirs;  // empty: no array
        std::vector<uint16_t> want;
        const char* error;
    } cases[] = {
        {"sums saturate at 32767", {1000, 5}, {32000, 5}, {32767, 10}, ""},
        {"a target only in the other is copied", {}, {3, 4}, {3, 4}, ""},
        {"only in this one: kept", {3, 4}, {}, {3, 4}, ""},
        {"arrays of one target with different lengths", {1, 2}, {1, 2, 3}, {1, 2}, "depth_ref.size() != size"},
    };
    for (const Case& c : cases) {
        // The first target is two bases long to match the two-entry arrays of the table. The
        // second target never gets an array, so a merged map must still have one entry.
        Lists lists({{1000, 1002}, {1200, 1210}}, {{1000, 1002}});
        HsMetric a = lists.metric(), b = lists.metric();
        // An empty vector in the table means no map entry at all, which is not the same as an
        // entry holding an empty array.
        if (!c.mine.empty()) a.coverage[lists.target(0)] = c.mine;
        if (!c.theirs.empty()) b.coverage[lists.target(0)] = c.theirs;
        // Plain counters, exclusion sums and the last bin of the quality histogram are set in the
        // other metric only, so their exact arrival in this one shows that merge() carries them
        // over.
        b.TOTAL_READS = 7;
        b.PCT_EXC_OVERLAP = 3;
        b.baseQualityHistogram[255] = 2;
        std::string what;
        try {
            a.merge(&b);
        } catch (const RuntimeError& e) {
            what = e.what();
        }
        // After a refused merge only the message is checked. The remaining checks hold for a
        // completed merge and are skipped.
        if (*c.error) {
            EXPECT_NE(what.find(c.error), std::string::npos) << c.what << ": " << what;
            continue;
        }
        EXPECT_EQ(what, "") << c.what;
        EXPECT_EQ(a.coverage.size(), 1u) << c.what;
        EXPECT_EQ(a.coverage[lists.target(0)], c.want) << c.what;
        EXPECT_EQ(a.TOTAL_READS, 7) << c.what;
        EXPECT_EQ(a.PCT_EXC_OVERLAP, 3) << c.what;
        EXPECT_EQ(a.baseQualityHistogram[255], 2) << c.what;
    }

    // Only instances of the same kind merge.
    struct Other : ReadMetrics {
        // Empty overrides, just enough to create an object of another ReadMetrics class.
        void handleRead(const Read*, const std::string&, Locus) override {}
        void merge(const ReadMetrics*) override {}
        void clear() override {}
        void finalize() override {}
        int getNumTables() const override { return 0; }
        void getTitles(std::vector<std::string>&) const override {}
        void getTextOutputs(std::vector<std::vector<std::string>>&) const override {}
        int64_t getReadCount() const override { return 0; }
    } other;
    Lists lists({{1000, 1002}}, {{1000, 1002}});
    HsMetric a = lists.metric();
    // std::bad_cast is what a dynamic_cast to a reference throws on the wrong type. The mismatch
    // has to surface as an exception instead of a read through a wrongly typed pointer.
    EXPECT_THROW(a.merge(&other), std::bad_cast);
}

// What clear() resets and what it leaves: the counters, ratios, depth arrays and the base-quality
// histogram go back to zero, while the coverage histogram computed by finalize() survives.
TEST(TargetMetric, ClearKeepsHistograms) {
    Lists lists({{1000, 1100}, {1200, 1300}}, {{1000, 1100}, {1200, 1300}});
    lists.settings.coverageCap = 50;
    HsMetric m = lists.metric();
    m.handleRead(lists.read(spec(0x1 | 0x40, 1220, "50M")).get(), "", 0);
    m.finalize();
    // A copy, taken before clear(), to compare with afterwards. With a cap of 50 it has 51 bins,
    // for depths 0 to 50, and the 50 bases of the read are in bin 1.
    const std::vector<int64_t> coverage = m.coverageHistogram;
    ASSERT_EQ(coverage.size(), 51u);
    EXPECT_EQ(coverage[1], 50);
    m.clear();
    EXPECT_EQ(m.baseQualityHistogram, std::vector<int64_t>(TargetMetric::kQualities, 0));
    EXPECT_EQ(m.coverageHistogram, coverage);
    EXPECT_TRUE(m.coverage.empty());
    EXPECT_EQ(m.TOTAL_READS, 0);
    EXPECT_EQ(m.PF_BASES_ALIGNED, 0);
    EXPECT_EQ(m.PCT_PF_READS, 0);
    EXPECT_EQ(m.MEAN_TARGET_COVERAGE, 0);
    // The cursors start again: a read before the last one counts.
    m.handleRead(lists.read(spec(0x1 | 0x40, 1000, "10M")).get(), "", 0);
    // The earlier read was at 1220 on the second target. This one starts at 1000, so its 10 bases
    // are found only if the search for targets starts again from the front.
    EXPECT_EQ(m.ON_TARGET_BASES, 10);
}

// The counters are set by hand, so each ratio of finalize() can be checked against its own
// numerator and denominator without any reads.
TEST(TargetMetric, ReadAndBaseRatios) {
    // Twice as much bait as target, 200 bases against 100, which separates the bait ratios from
    // the target ratios and gives a design efficiency of 0.5.
    Lists lists({{1000, 1100}}, {{1000, 1100}, {2000, 2100}});
    HsMetric m = lists.metric();
    m.TOTAL_READS = 100;
    m.PF_READS = 95;
    m.PF_UNIQUE_READS = 80;
    m.PF_UQ_READS_ALIGNED = 60;
    m.ON_BAIT_BASES = 600;
    m.NEAR_BAIT_BASES = 200;
    m.OFF_BAIT_BASES = 200;
    m.PF_BASES_ALIGNED = 1000;
    m.PCT_EXC_DUPE = 100;
    m.PCT_EXC_MAPQ = 50;
    m.PCT_EXC_BASEQ = 20;
    m.PCT_EXC_OVERLAP = 10;
    m.PCT_EXC_OFF_TARGET = 5;
    m.finalize();
    EXPECT_DOUBLE_EQ(m.PCT_PF_READS, 0.95);
    EXPECT_DOUBLE_EQ(m.PCT_PF_UQ_READS, 0.8);
    // Aligned unique reads are divided by the unique reads, 60 / 80, and not by the total.
    EXPECT_DOUBLE_EQ(m.PCT_PF_UQ_READS_ALIGNED, 0.75);
    EXPECT_DOUBLE_EQ(m.PCT_SELECTED_BASES, 0.8);
    EXPECT_DOUBLE_EQ(m.PCT_OFF_BAIT, 0.2);
    // On-bait bases over selected bases, where selected means on or near a bait: 600 / (600 +
    // 200).
    EXPECT_DOUBLE_EQ(m.ON_BAIT_VS_SELECTED, 0.75);
    EXPECT_DOUBLE_EQ(m.MEAN_BAIT_COVERAGE, 3);
    // The on-bait share of the aligned bases, 600 / 1000, over the bait's share of the genome, 200
    // / 100000: an enrichment of 300.
    EXPECT_DOUBLE_EQ(m.FOLD_ENRICHMENT, 0.6 / (200.0 / 100000));
    // From here the exclusion fields are fractions: finalize() has divided the sums in place by
    // the 1000 aligned bases. For duplicates that is 100 / 1000.
    EXPECT_DOUBLE_EQ(m.PCT_EXC_DUPE, 0.1);
    EXPECT_DOUBLE_EQ(m.PCT_EXC_MAPQ, 0.05);
    EXPECT_DOUBLE_EQ(m.PCT_EXC_BASEQ, 0.02);
    EXPECT_DOUBLE_EQ(m.PCT_EXC_OVERLAP, 0.01);
    EXPECT_DOUBLE_EQ(m.PCT_EXC_OFF_TARGET, 0.005);
    EXPECT_DOUBLE_EQ(m.BAIT_DESIGN_EFFICIENCY, 0.5);

    // Ratios without a denominator keep their value; no reads, no values.
    HsMetric none = lists.metric();
    none.TOTAL_READS = 10;
    none.PCT_EXC_DUPE = 4;
    none.finalize();
    EXPECT_EQ(none.PCT_PF_READS, 0);
    EXPECT_EQ(none.PCT_PF_UQ_READS_ALIGNED, 0);
    EXPECT_EQ(none.PCT_SELECTED_BASES, 0);
    EXPECT_EQ(none.ON_BAIT_VS_SELECTED, 0);
    EXPECT_EQ(none.FOLD_ENRICHMENT, 0);
    // Without aligned bases there is nothing to divide by, so the raw sum of 4 is left as it was.
    EXPECT_EQ(none.PCT_EXC_DUPE, 4);
}

// Depth arrays are set by hand and finalize() derives the histogram, mean, fold-80 penalty,
// uncovered share and coverage levels. The rows differ in where the cap applies and in when the
// penalty is 0.
TEST(TargetMetric, TargetCoverage) {
    struct Case {
        const char* what;
        std::vector<std::pair<Locus, Locus>> targets;
        std::vector<std::vector<uint16_t>> depths;  // per target; {} for none
        // Depths above the cap fall into the last histogram bin. The mean and the coverage levels
        // use the real depths: with cap 3, one base in ten still counts at 10X.
        int cap;
        std::map<int, int64_t> histogram;  // the entries that are not 0
        // The mean is over the whole territory, 271 / 10 = 27.1 in the first row. The penalty is
        // that mean over the depth at which 20 % of the bases in covered targets are reached: for
        // depths 1 to 10 that is 2 bases, so depth 2 and 5.5 / 2 = 2.75. For 4 bases 20 % rounds
        // down to 0, and the penalty is 0.
        double mean, fold80, zeroTargets;
        double pct[8];  // 1X, 2X, 10X, 20X, 30X, 40X, 50X, 100X
    } cases[] = {
        {"ten bases with cap 200", {{1000, 1010}}, {{0, 0, 3, 3, 3, 3, 3, 3, 3, 250}}, 200,
         {{0, 2}, {3, 7}, {200, 1}}, 27.1, 0 /* depth 0 alone is 20 % */, 0,
         {0.8, 0.8, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}},
        {"an uncovered and an all-zero target", {{1000, 1010}, {1200, 1205}, {1300, 1304}},
         {{}, {0, 0, 0, 0, 0}, {1, 2, 3, 4}}, 200,
         {{0, 15}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}, 10.0 / 19, 0 /* 20 % of 4 bases is none */, 2.0 / 3,
         {4.0 / 19, 3.0 / 19, 0, 0, 0, 0, 0, 0}},
        {"depths 1 to 10", {{1000, 1010}}, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, 200,
         {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}}, 5.5, 2.75, 0,
         {1, 0.9, 0.1, 0, 0, 0, 0, 0}},
        {"cap 3", {{1000, 1010}}, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, 3, {{1, 1}, {2, 1}, {3, 8}}, 5.5, 2.75, 0,
         {1, 0.9, 0.1, 0, 0, 0, 0, 0}},
        {"deep targets", {{1000, 1005}, {1100, 1105}}, {{100, 100, 100, 100, 100}, {40, 40, 40, 40, 400}}, 200,
         {{40, 4}, {100, 5}, {200, 1}}, 106, 106.0 / 40, 0, {1, 1, 1, 1, 1, 1, 0.6, 0.6}},
    };
    for (const Case& c : cases) {
        Lists lists(c.targets, c.targets);
        lists.settings.coverageCap = c.cap;
        HsMetric m = lists.metric();
        // finalize() derives nothing while TOTAL_READS is 0, so a count is needed even though no
        // read was handled.
        m.TOTAL_READS = 1;
        // Targets with an empty list get no map entry. They must count as uncovered in the same
        // way as a target whose array is all zero.
        for (size_t i = 0; i < c.depths.size(); i++)
            if (!c.depths[i].empty()) m.coverage[lists.target(i)] = c.depths[i];
        m.finalize();
        // The histogram has one bin for each depth from 0 to the cap, hence cap + 1 entries.
        std::vector<int64_t> want(c.cap + 1, 0);
        for (const auto& kv : c.histogram) want[kv.first] = kv.second;
        EXPECT_EQ(m.coverageHistogram, want) << c.what;
        EXPECT_DOUBLE_EQ(m.MEAN_TARGET_COVERAGE, c.mean) << c.what;
        EXPECT_DOUBLE_EQ(m.FOLD_80_BASE_PENALTY, c.fold80) << c.what;
        EXPECT_DOUBLE_EQ(m.ZERO_CVG_TARGETS_PCT, c.zeroTargets) << c.what;
        for (int l = 0; l < 8; l++) EXPECT_DOUBLE_EQ(m.PCT_TARGET_BASES[l], c.pct[l]) << c.what << " level " << l;
    }

    // Without reads nothing is derived, whatever the arrays hold.
    Lists lists({{1000, 1010}}, {{1000, 1010}});
    HsMetric m = lists.metric();
    m.coverage[lists.target(0)].assign(10, 5);
    m.finalize();
    // 201 bins because the cap was left at its default of 200. The uncovered bases are not counted
    // either, as bin 0 is empty.
    EXPECT_EQ(m.coverageHistogram, std::vector<int64_t>(201, 0));
    EXPECT_EQ(m.MEAN_TARGET_COVERAGE, 0);
    EXPECT_EQ(m.PCT_TARGET_BASES[0], 0);
    EXPECT_EQ(m.AT_DROPOUT + m.GC_DROPOUT, 0);
}

// Dropout compares each GC bin's share of the coverage with its share of the territory and adds up
// the shortfalls in percent: bins up to 50 for AT, bins from 50 up for GC.
TEST(TargetMetric, GcDropout) {
    struct Bin {
        double fraction;
        int bin;
    } bins[] = {{0, 0}, {0.125, 13}, {0.375, 38}, {0.5, 50}, {0.994, 99}, {1, 100}};
    // Fractions are rounded half up to a whole percent: 0.125 is 12.5 and goes to bin 13. The ends
    // 0 and 1 give bins 0 and 100, so there are 101 bins.
    for (const Bin& b : bins) EXPECT_EQ(TargetMetric::gcBin(b.fraction), b.bin) << b.fraction;

    // Two targets of 10 bases; the GC fraction and depth of each.
    struct Case {
        const char* what;
        double gc[2];
        uint16_t depth[2];  // 0: no array
        double at, gc50;
    } cases[] = {
        {"the GC-neutral target uncovered: short in both", {0.125, 0.5}, {10, 0}, 50, 50},
        {"the AT-rich target uncovered", {0.125, 0.5}, {0, 10}, 50, 0},
        {"the GC-rich target uncovered", {0.125, 0.75}, {10, 0}, 0, 50},
        {"even coverage", {0.125, 0.75}, {10, 10}, 0, 0},
        {"three times on the AT-rich target", {0.125, 0.75}, {30, 10}, 0, 25},
        {"nothing covered", {0.125, 0.75}, {0, 0}, 0, 0},
    };
    // Each target holds half of the territory. With depths 30 and 10 the GC-rich one gets 25 % of
    // the coverage, a shortfall of 25. An uncovered target at exactly 50 % GC falls short by 50 in
    // both sums, since bin 50 belongs to both. Without any coverage both stay at 0.
    for (const Case& c : cases) {
        Lists lists({{1000, 1010}, {1100, 1110}}, {{1000, 1010}, {1100, 1110}});
        // Replaces the neutral 0.5 of the constructor, and comes before the metric is made.
        lists.baitSet.targetGC["c1"] = {c.gc[0], c.gc[1]};
        HsMetric m = lists.metric();
        m.TOTAL_READS = 1;
        for (int i = 0; i < 2; i++)
            if (c.depth[i]) m.coverage[lists.target(i)].assign(10, c.depth[i]);
        m.finalize();
        EXPECT_NEAR(m.AT_DROPOUT, c.at, 1e-9) << c.what;
        EXPECT_NEAR(m.GC_DROPOUT, c.gc50, 1e-9) << c.what;
    }
}

// The dump has one line per covered target: contig, 1-based start, end, sum of the depths, then
// the depths themselves. The half-open [999, 1002) with depths 5, 6, 7 becomes 1000-1002 with the
// sum 18. The fourth target has no array and is not listed either.
TEST(TargetMetric, DepthDump) {
    Lists lists({{999, 1002}, {2000, 2001}, {3000, 3002}, {4000, 4010}}, {{999, 4010}}, "chr1");
    HsMetric m = lists.metric();
    m.TOTAL_READS = 1;
    m.coverage[lists.target(0)] = {5, 6, 7};
    m.coverage[lists.target(1)] = {4};     // one entry
    m.coverage[lists.target(2)] = {0, 0};  // all zero: not listed
    // The switch is an environment variable and thus applies to the whole process; it is removed
    // again below so that other tests stay quiet.
    setenv("debugDump", "", 1);
    // Capturing has to start before finalize(), which is where the dump is written to stderr.
    testing::internal::CaptureStderr();
    m.finalize();
    const std::string dumped = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dumped, "chr1:1000-1002:18:5, 6, 7\nchr1:2001-2001:4:4\n");

    // No reads: no dump.
    HsMetric none = lists.metric();
    none.coverage[lists.target(0)] = {5, 6, 7};
    testing::internal::CaptureStderr();
    none.finalize();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    unsetenv("debugDump");
    // The same depths as before, with reads but without the variable: nothing may be written.
    HsMetric quiet = lists.metric();
    quiet.TOTAL_READS = 1;
    quiet.coverage[lists.target(0)] = {5, 6, 7};
    testing::internal::CaptureStderr();
    quiet.finalize();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A run at the scale of a large target panel, checking the totals of merge() and finalize() over
// many partly overlapping metrics and printing the time they take.
TEST(TargetMetric, MergeAndCloseOf200000Targets) {
    // Targets of 100 bases every 150; 40 shards each covering its slice and
    // the first target of the next, as reads across a shard seam do.
    const int kTargets = 200000, kShards = 40;
    std::vector<std::pair<Locus, Locus>> t;
    for (int i = 0; i < kTargets; i++) t.push_back({(Locus)i * 150, (Locus)i * 150 + 100});
    Lists lists(t, t);
    std::vector<std::unique_ptr<HsMetric>> shards;
    for (int s = 0; s < kShards; s++) {
        shards.emplace_back(new HsMetric(lists.metric()));
        HsMetric& m = *shards.back();
        m.TOTAL_READS = 1000;
        // Shard 0 covers targets 0 to 5000, shard 1 covers 5000 to 10000, and so on: one target is
        // shared by each two neighbours. The minimum keeps the last shard, which has no neighbour
        // after it, inside the list.
        const int from = s * (kTargets / kShards), to = std::min(kTargets, from + kTargets / kShards + 1);
        for (int i = from; i < to; i++) {
            std::vector<uint16_t>& d = m.coverage[lists.target(i)];
            // Depths run from 20 to 42 and vary by target and shard, so no target is uncovered and
            // the mean must come out above 20.
            d.assign(100, (uint16_t)(20 + (i + s) % 23));
        }
    }
    HsMetric total = lists.metric();
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& m : shards) total.merge(m.get());
    total.finalize();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The time is a figure to read (target: under 2 s), not a pass mark: a
    // loaded machine would fail a correct build.
    std::cout << "merge of " << kShards << " shards and close over " << kTargets << " targets: " << seconds << " s\n";
    EXPECT_EQ(total.TOTAL_READS, 1000 * kShards);
    // The shared targets are merged into one entry each; separate entries for them would give 39
    // more.
    EXPECT_EQ(total.coverage.size(), (size_t)kTargets);
    EXPECT_EQ(total.ZERO_CVG_TARGETS_PCT, 0);
    EXPECT_GT(total.MEAN_TARGET_COVERAGE, 20);
}

// Builds the stage from command-line options without running it: which options and lists are
// refused and with what message, then what the constructor derives from accepted lists.
TEST(HsMetricAlgoStage, OptionsAndLists) {
    TempDir dir("hsopts");
    // On c1 the first 60 bases are G and the last 40 are A; c2 is all A. This makes the GC
    // fractions at the end easy to work out by hand.
    std::string fa = ">c1\n" + std::string(60, 'G') + "\n" + std::string(40, 'A') + "\n>c2\n" + std::string(60, 'A') + "\n";
    testutil::writeFile(dir / "ref.fa", fa);
    testutil::run("samtools faidx " + dir / "ref.fa");
    const std::string header = "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:100\n@SQ\tSN:c2\tLN:60\n";
    // Interval lists are 1-based with the end included: 1 to 80 is 80 bases. The second interval
    // of c1 lies wholly past the contig's 100 bases, on purpose.
    testutil::writeFile(dir / "t.interval_list", header + "c1\t1\t80\t+\ta\nc1\t151\t200\t+\tbeyond\nc2\t11\t20\t+\tb\n");
    testutil::run("mkdir -p " + dir / "run.1 && cp " + dir / "t.interval_list " + dir / "run.1/baits && cp " +
                  dir / "t.interval_list " + dir / "panel.b.interval_list");
    // Two lists that do not fit the reference: one names a contig it does not have, the next gives
    // c1 a length of 999 instead of 100.
    testutil::writeFile(dir / "other.interval_list", "@HD\tVN:1.6\n@SQ\tSN:c9\tLN:100\nc9\t1\t10\t+\tx\n");
    testutil::writeFile(dir / "len.interval_list", "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:999\nc1\t1\t10\t+\tx\n");
    FAHandle fasta((dir / "ref.fa").c_str());

    struct Case {
        // The accepted value FALSE shows that case does not matter for the flag. The upper limit
        // of the coverage cap is 32767, the same value at which merged depths saturate.
        std::vector<std::string> args;
        std::string message;  // "" for success
    } cases[] = {
        {{"--targets_list", dir / "t.interval_list", "--clip_overlapping_reads", "yes"},
         "HsMetricAlgo: clip_overlapping_reads possible values: {true, false} "},
        {{"--targets_list", dir / "t.interval_list", "--clip_overlapping_reads", "FALSE"}, ""},
        {{"--targets_list", dir / "t.interval_list", "--coverage_cap", "0"},
         "HsMetricAlgo: coverage_cap value 0 is out of range [1, 32767].\n"},
        {{"--targets_list", dir / "t.interval_list", "--coverage_cap", "32768"},
         "HsMetricAlgo: coverage_cap value 32768 is out of range [1, 32767].\n"},
        {{"--targets_list", dir / "t.interval_list", "--coverage_cap", "-5"},
         "HsMetricAlgo: coverage_cap value -5 is out of range [1, 32767].\n"},
        {{"--targets_list", dir / "t.interval_list", "--coverage_cap", "abc"},
         "HsMetricAlgo: Invalid coverage_cap value abc.\n"},
        {{"--targets_list", dir / "t.interval_list", "--bogus"}, "HsMetricAlgo: invalid option ?"},
        {{}, "HsMetricAlgo: missing options --targets_list and --baits_list"},
        {{"--targets_list", dir / "missing.interval_list"},
         "HsMetricAlgo: cannot open interval list file " + std::string(dir / "missing.interval_list")},
        {{"--targets_list", dir / "t.interval_list", "--baits_list", dir / "other.interval_list"},
         "HsMetricAlgo: the contigs in baits list don't match the reference"},
        {{"--targets_list", dir / "len.interval_list"},
         "HsMetricAlgo: the contigs in target list don't match the reference"},
    };
    for (const Case& c : cases) {
        AlgoContext ctx;
        ctx.commandLine = "driver";
        ctx.reference = &fasta;
        // A non-null pointer to no object. It works here because the stage is constructed but no
        // reads are processed; nothing in this test may follow it.
        ctx.readCache = reinterpret_cast<ReadCache*>(1);
        std::vector<std::string> args = c.args;
        // The arguments are laid out as the driver would pass them: the stage's name first, the
        // output file last.
        args.insert(args.begin(), "HsMetricAlgo");
        args.push_back(dir / "hs.txt");
        testutil::ArgVector argv(args);
        std::string what;
        try {
            // Constructed inside the try block, so the stage is destroyed again before the output
            // file is looked for and removed.
            HsMetricAlgo stage(ctx, argv.argc(), argv.argv());
        } catch (const std::exception& e) {
            what = e.what();
        }
        if (c.message.empty())
            EXPECT_EQ(what, "") << args[1];
        else
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        // A refused construction leaves no output behind.
        if (!c.message.empty()) EXPECT_NE(access((dir / "hs.txt").c_str(), F_OK), 0) << c.message;
        // Removes what an accepted row may have written, so that the next row's check for a
        // left-over file starts without one.
        unlink((dir / "hs.txt").c_str());
    }

    // The name is cut from the path at its last dot, and then the part after the last slash is
    // taken. Only the final extension goes, hence panel.b. The dot may also sit in a directory
    // name, as in the second line.
    EXPECT_EQ(HsMetricAlgo::baitSetName("/data/panel.b.interval_list"), "panel.b");
    EXPECT_EQ(HsMetricAlgo::baitSetName("/data/run.1/baits"), "run");
    EXPECT_EQ(HsMetricAlgo::baitSetName("baits"), "baits");

    // GC fractions over the part of a target inside its contig; one wholly
    // beyond keeps 0.5. Targets alone serve as baits: the set is named
    // after the targets file.
    AlgoContext ctx;
    ctx.commandLine = "driver";
    ctx.reference = &fasta;
    ctx.readCache = reinterpret_cast<ReadCache*>(1);
    // Only one list is given, here through --baits_list, and it serves as targets and baits alike.
    // Both territories below are therefore 140.
    testutil::ArgVector argv({"HsMetricAlgo", "--baits_list", dir / "panel.b.interval_list", dir / "hs.txt"});
    HsMetricAlgo stage(ctx, argv.argc(), argv.argv());
    const HsMetric* m = static_cast<const HsMetric*>(stage.getMetrics()[0]);
    EXPECT_EQ(m->baitSet->name, "panel.b");
    // The summed lengths of the reference contigs, 100 + 60.
    EXPECT_EQ(m->baitSet->GENOME_SIZE, 160);
    // The interval beyond the end of c1 still adds its 50 bases to the territory, although it
    // covers no reference bases.
    EXPECT_EQ(m->baitSet->TARGET_TERRITORY, 80 + 50 + 10);
    EXPECT_EQ(m->baitSet->BAIT_TERRITORY, 140);
    // The first target has 60 G among its 80 bases, which gives 0.75. The second has no reference
    // bases to count and gets the neutral 0.5.
    EXPECT_EQ(m->baitSet->targetGC.at("c1"), (std::vector<double>{60.0 / 80, 0.5}));
    EXPECT_EQ(m->baitSet->targetGC.at("c2"), (std::vector<double>{0.0}));
}

namespace {

// Part of the coverage columns recomputed from the dumped per-target
// coverage, the targets list and the reference.
const char* kOracle = R"PY(
import math, re, subprocess, sys
dump, targets, ref, cap = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
tl = {}
for line in open(targets):
    if line.startswith('@') or not line.strip(): continue
    f = line.split('\t')
    tl.setdefault(f[0], []).append([int(f[1]) - 1, int(f[2])])
merged = []
for c in tl:
    for s, e in sorted(tl[c]):
        if merged and merged[-1][0] == c and s <= merged[-1][2]:
            merged[-1][2] = max(merged[-1][2], e)
        else:
            merged.append([c, s, e])
cov = {}
pat = re.compile(r'^(.*):(\d+)-(\d+):(\d+):(\d+(, \d+)*)$')
for line in open(dump):
    m = pat.match(line.rstrip('\n'))
    if m: cov[(m.group(1), int(m.group(2)) - 1, int(m.group(3)))] = [int(x) for x in m.group(5).split(', ')]
regions = ['%s:%d-%d' % (c, s + 1, e) for c, s, e in merged]
fa = subprocess.run(['samtools', 'faidx', ref] + regions, capture_output=True, text=True, check=True).stdout
seqs = []
for block in fa.split('>')[1:]:
    seqs.append(''.join(block.split('\n')[1:]).upper())
territory = sum(e - s for c, s, e in merged)
levels = [1, 2, 10, 20, 30, 40, 50, 100]
covered = [0] * 8
total = 0
zero = 0
hist = {}
bt = [0.0] * 101
bc = [0.0] * 101
for (c, s, e), seq in zip(merged, seqs):
    v = cov.get((c, s, e), [])
    tsum = sum(v)
    if tsum == 0:
        zero += 1
    else:
        total += tsum
        for x in v:
            hist[x] = hist.get(x, 0) + 1
            for i, l in enumerate(levels):
                if x >= l: covered[i] += 1
    gc = sum(1 for b in seq if b in 'CG') / len(seq)
    b = int(math.floor(100 * gc + 0.5))
    bt[b] += e - s
    bc[b] += tsum
mean = total / territory
n = sum(hist.values())
at = math.floor(0.2 * n)
fold80 = 0
if hist.get(0, 0) < at:
    run = 0
    for x in sorted(hist):
        run += hist[x]
        if run >= at:
            fold80 = mean / x
            break
print('MEAN_TARGET_COVERAGE', mean)
print('FOLD_80_BASE_PENALTY', fold80)
print('ZERO_CVG_TARGETS_PCT', zero / len(merged))
for i, l in enumerate(levels):
    print('PCT_TARGET_BASES_%dX' % l, covered[i] / territory)
T, C = sum(bt), sum(bc)
atd = gcd = 0.0
for b in range(101):
    h = (bc[b] / C - bt[b] / T) * 100
    if h < 0:
        if b <= 50: atd -= h
        if b >= 50: gcd -= h
print('AT_DROPOUT', atd)
print('GC_DROPOUT', gcd)
)PY";

// Equal to the six significant digits of "%g" or the six decimals picard
// prints.
bool sameSignificant(const std::string& a, const std::string& b) {
    // Equal text passes at once, even if it is not a number. Two empty cells would pass here as
    // well, so a caller has to check for missing columns itself.
    if (a == b) return true;
    char *ea, *eb;
    const double x = strtod(a.c_str(), &ea), y = strtod(b.c_str(), &eb);
    // strtod leaves the end pointer at the start when it finds no number. An empty or non-numeric
    // cell then fails instead of being compared as 0.
    if (ea == a.c_str() || eb == b.c_str()) return false;
    // picard prints six decimals, we six significant digits.
    return std::fabs(x - y) <= 5e-6 * std::fabs(y) + 1.01e-6;
}

}  // namespace

// Target and bait lists made from D1's confident regions with picard; our
// runs (with the coverage dump) and picard's on D1 with duplicates marked,
// D1 and DS1's tumour, each with the targets alone and with wider baits.
class HsPicard : public testing::Test {
protected:
    struct Run {
        // The input BAM, the bait list, our table, the stderr of our run with the coverage dump,
        // and picard's table.
        std::string input, baits, ours, dump, theirs;
    };
    // Runs once before the tests of the suite and fills the static members. The order is fixed:
    // picard makes the lists, then the tables, and only then can our runs use the lists. An ASSERT
    // here leaves this function early, which is why each test first checks runs.
    static void SetUpTestSuite() {
        const metricstest::PicardInputs& in = metricstest::picardInputs();
        ASSERT_EQ(in.error, "");
        dir = new TempDir("hspicard");
        runs = new std::vector<Run>;
        // The order matters: the tests take the front of runs as D1 with duplicates marked and the
        // wider baits.
        const std::vector<std::string> inputs = {in.markedD1, metricstest::kD1,
                                                 std::string(QUANDREL_SHARED_DATA) + "/DS1/tumor.bam"};
        // The lists and picard's tables go to the shared peer cache, ours to
        // this run's directory.
        std::string error;
        // The function passed in fills the cache directory and returns an error text, or nothing
        // on success. It builds its paths from d and cannot use targets() or baits(), because
        // peerDir is assigned only after the call has returned.
        peerDir = new std::string(testutil::peerCache("hs-picard-panels", [&inputs](const std::string& d) -> std::string {
            // Targets of 200 bases every 1300, baits padded by 60: some hundred.
            const std::string conf = std::string(QUANDREL_SHARED_DATA) + "/D1/confident.bed";
            const std::string dict = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.dict";
            const std::string t = d + "/targets.interval_list", b = d + "/baits.interval_list";
            int status = 0;
            // A region from 1000 to 3000 yields targets at 1000 and 2300; the next one, at 3600,
            // would not fit. The bait of the first runs from 940 to 1260. Regions shorter than 200
            // bases give no target.
            testutil::run("awk 'BEGIN{OFS=\"\\t\"} {for (s=$2; s+200<=$3; s+=1300) print $1, s, s+200, \"t\" NR \"_\" s}' " +
                              conf + " > " + d + "/t.bed && awk 'BEGIN{OFS=\"\\t\"} {print $1, $2-60, $3+60, \"b\" NR}' " +
                              d + "/t.bed > " + d + "/b.bed",
                          &status);
            if (status) return std::string("cannot write the target and bait beds");
            // The lists first, then every table at once; each set in one JVM.
            const std::string lists = testutil::picardJobs(
                {{"BedToIntervalList I=" + d + "/t.bed O=" + t + " SD=" + dict,
                  "BedToIntervalList I=" + d + "/b.bed O=" + b + " SD=" + dict}},
                1, d + "/l.log");
            if (!lists.empty()) return lists;
            std::vector<std::vector<std::string>> cmds;
            // Inputs outside, lists inside, baits before targets. The number in the file name is
            // the count of commands so far: phs0 is the first input with baits, phs1 the same
            // input with the targets alone.
            for (size_t k = 0; k < inputs.size(); k++)
                for (const std::string& baits : {b, t})
                    cmds.push_back({"CollectHsMetrics R=" + metricstest::kRef + " TI=" + t + " BI=" + baits +
                                    " I=" + inputs[k] + " O=" + d + "/phs" + std::to_string(cmds.size())});
            return testutil::picardJobs(cmds, (int)cmds.size(), d + "/picard.log");
        }, &error));
        ASSERT_EQ(error, "");
        // Must go through inputs and lists in the same order as the picard commands above, since a
        // run finds picard's table by its number alone.
        for (const std::string& bam : inputs)
            for (const std::string& baits : {HsPicard::baits(), targets()}) {
                // The size before the new entry is added, which is the index the entry will have.
                const std::string n = std::to_string(runs->size());
                runs->push_back({bam, baits, *dir / ("hs" + n), *dir / ("dump" + n), *peerDir + "/phs" + n});
            }
        // Our runs are made once for all the suite's processes, and copied
        // here, where the tests write beside them.
        std::string spec;
        // One line for each run, naming the inputs, lists and options. It goes to the cache along
        // with the function that makes the runs, so a change to the command below belongs here
        // too.
        for (const Run& r : *runs)
            spec += " -t 8 -r " + metricstest::kRef + " -i " + r.input + " --algo HsMetricAlgo --targets_list " +
                    targets() + " --baits_list " + r.baits + "\n";
        // No capture is needed, as runs and targets() are static members. The list of runs must be
        // complete by now, because files are numbered by position in it.
        const std::string ours = testutil::driverCache("hs-ours", spec, [](const std::string& d) -> std::string {
            for (size_t k = 0; k < runs->size(); k++) {
                const Run& r = (*runs)[k];
                const std::string n = std::to_string(k);
                int status = 0;
                // The variable is set for this one command. The dump arrives on stderr, which is
                // therefore kept in a file of its own, and on failure that text becomes the error
                // message.
                testutil::run("debugDump=1 " + metricstest::kDriver + " -t 8 -r " + metricstest::kRef + " -i " +
                                  r.input + " --algo HsMetricAlgo --targets_list " + targets() + " --baits_list " +
                                  r.baits + " " + d + "/hs" + n + " > /dev/null 2> " + d + "/dump" + n,
                              &status);
                if (status) return testutil::readFile(d + "/dump" + n);
            }
            return "";
        }, &error);
        ASSERT_EQ(error, "");
        for (size_t k = 0; k < runs->size(); k++) {
            const Run& r = (*runs)[k];
            const std::string n = std::to_string(k);
            std::filesystem::copy_file(ours + "/hs" + n, r.ours);
            std::filesystem::copy_file(ours + "/dump" + n, r.dump);
        }
    }
    // The pointers start out null, so this also works when the set-up stopped early: deleting a
    // null pointer does nothing.
    static void TearDownTestSuite() {
        delete runs;
        delete dir;
        delete peerDir;
    }
    // Both lists live in the shared cache directory, so these two can be called only once peerDir
    // is set.
    static std::string targets() { return *peerDir + "/targets.interval_list"; }
    static std::string baits() { return *peerDir + "/baits.interval_list"; }
    static std::string name(const Run& r) {
        return r.input.substr(r.input.rfind('/') + 1) + (r.baits == targets() ? " targets alone" : " with baits");
    }
    // Static, because gtest creates a new fixture object for each test while the prepared runs are
    // shared by the whole suite.
    static TempDir* dir;
    static std::string* peerDir;
    static std::vector<Run>* runs;
};
TempDir* HsPicard::dir = nullptr;
std::string* HsPicard::peerDir = nullptr;
std::vector<HsPicard::Run>* HsPicard::runs = nullptr;

// Compares our summary row and coverage histogram with picard's for each of the runs.
TEST_F(HsPicard, ColumnsEqualPicard) {
    const char* columns[] = {
        "GENOME_SIZE", "BAIT_TERRITORY", "TARGET_TERRITORY", "BAIT_DESIGN_EFFICIENCY", "TOTAL_READS", "PF_READS",
        "PF_UNIQUE_READS", "PCT_PF_READS", "PCT_PF_UQ_READS", "PF_UQ_READS_ALIGNED", "PCT_PF_UQ_READS_ALIGNED",
        "PF_BASES_ALIGNED", "PF_UQ_BASES_ALIGNED", "ON_BAIT_BASES", "NEAR_BAIT_BASES", "OFF_BAIT_BASES",
        "ON_TARGET_BASES", "PCT_SELECTED_BASES", "PCT_OFF_BAIT", "ON_BAIT_VS_SELECTED", "MEAN_BAIT_COVERAGE",
        "MEAN_TARGET_COVERAGE", "PCT_USABLE_BASES_ON_BAIT", "PCT_USABLE_BASES_ON_TARGET", "FOLD_ENRICHMENT",
        "ZERO_CVG_TARGETS_PCT", "PCT_EXC_DUPE", "PCT_EXC_MAPQ", "PCT_EXC_BASEQ", "PCT_EXC_OVERLAP",
        "PCT_EXC_OFF_TARGET", "FOLD_80_BASE_PENALTY", "PCT_TARGET_BASES_1X", "PCT_TARGET_BASES_2X",
        "PCT_TARGET_BASES_10X", "PCT_TARGET_BASES_20X", "PCT_TARGET_BASES_30X", "PCT_TARGET_BASES_40X",
        "PCT_TARGET_BASES_50X", "PCT_TARGET_BASES_100X", "HS_LIBRARY_SIZE", "HS_PENALTY_10X", "HS_PENALTY_20X",
        "HS_PENALTY_30X", "HS_PENALTY_40X", "HS_PENALTY_50X", "HS_PENALTY_100X", "AT_DROPOUT", "GC_DROPOUT"};
    ASSERT_TRUE(runs);
    // Three inputs with two bait lists each.
    ASSERT_EQ(runs->size(), 6u);
    for (const Run& r : *runs) {
        auto a = metricstest::tables(r.ours), b = metricstest::tables(r.theirs);
        ASSERT_EQ(a.size(), 2u);
        ASSERT_GE(b.size(), 2u);
        // The set is named after the bait list file, without its directory and extension.
        EXPECT_EQ(metricstest::cell(a[0], 0, "BAIT_SET"), r.baits == targets() ? "targets" : "baits");
        for (const char* col : columns) {
            const std::string x = metricstest::cell(a[0], 0, col);
            std::string y = metricstest::cell(b[0], 0, col);
            // picard leaves the library size empty without duplicates.
            if (y.empty() && !strcmp(col, "HS_LIBRARY_SIZE")) y = "0";
            // Needed beside the comparison below, which would accept two empty cells as equal.
            EXPECT_FALSE(x.empty()) << col;
            EXPECT_TRUE(sameSignificant(x, y)) << name(r) << " " << col << ": " << x << " vs " << y;
        }
        // The coverage histogram, row by row: picard's high-quality count.
        ASSERT_EQ(a[1].size(), 1 + 201u);  // coverage 0..200
        ASSERT_GE(b[1].size(), 2u);
        ASSERT_EQ(b[1][0].at(1), "high_quality_coverage_count");
        // Picard's counts by coverage value. Each value we print is looked up and then erased, so
        // that what is left over at the end are the rows we do not have.
        std::map<std::string, std::string> theirs;
        for (size_t i = 1; i < b[1].size(); i++) theirs[b[1][i].at(0)] = b[1][i].at(1);
        int64_t bases = 0;
        for (size_t i = 1; i < a[1].size(); i++) {
            const std::string& coverage = a[1][i].at(0);
            // A coverage value that picard does not list counts as zero bases there.
            const std::string y = theirs.count(coverage) ? theirs[coverage] : "0";
            EXPECT_EQ(a[1][i].at(1), y) << name(r) << " coverage " << coverage;
            bases += std::stoll(a[1][i].at(1));
            theirs.erase(coverage);
        }
        // Rows picard has and we do not may be present, but only with a count of zero.
        for (const auto& kv : theirs) EXPECT_EQ(kv.second, "0") << name(r) << " coverage " << kv.first;
        // Every target base falls into exactly one bin, uncovered ones into bin 0, so the bins add
        // up to the territory.
        EXPECT_EQ(std::to_string(bases), metricstest::cell(a[0], 0, "TARGET_TERRITORY")) << name(r);
    }
    // Duplicates are marked in the first input: a library size to estimate.
    EXPECT_NE(metricstest::cell(metricstest::tables(runs->front().ours)[0], 0, "HS_LIBRARY_SIZE"), "0");
}

// Recomputes coverage columns from the dumped depths with a separate script. Agreement shows that
// the table follows from the dumped depths; the comparison with picard is repeated on the same
// columns.
TEST_F(HsPicard, CoverageColumnsFollowTheDumpedCoverage) {
    ASSERT_TRUE(runs);
    testutil::writeFile(*dir / "oracle.py", kOracle);
    for (const Run& r : *runs) {
        int status = 0;
        const std::string out = r.ours + ".oracle";
        // Errors of the script go into the same file as its results, so that the failure message
        // below can show them.
        testutil::run("python3 " + *dir / "oracle.py " + r.dump + " " + targets() + " " + metricstest::kRef +
                          " 200 > " + out + " 2>&1",
                      &status);
        ASSERT_EQ(status, 0) << testutil::readFile(out);
        auto a = metricstest::tables(r.ours);
        auto b = metricstest::tables(r.theirs);
        int checked = 0;
        for (const std::string& line : testutil::lines(testutil::readFile(out))) {
            // Results are lines of a column name, a space and a value; a line without a space is
            // not a result.
            const size_t sp = line.find(' ');
            if (sp == std::string::npos) continue;
            const std::string col = line.substr(0, sp), want = line.substr(sp + 1);
            const std::string x = metricstest::cell(a[0], 0, col);
            EXPECT_TRUE(sameSignificant(x, want)) << r.input << " " << col << ": " << x << " vs " << want;
            // picard agrees on these too.
            EXPECT_TRUE(sameSignificant(x, metricstest::cell(b[0], 0, col)))
                << r.input << " " << col << ": " << x << " vs picard " << metricstest::cell(b[0], 0, col);
            checked++;
        }
        // Mean, fold-80 penalty and uncovered share, eight coverage levels and two dropouts: 3 + 8
        // + 2. The count catches a script that printed too little, which the loop alone would let
        // pass.
        EXPECT_EQ(checked, 13) << testutil::readFile(out);
        // The switch is announced once, in a log line of its own.
        const std::string dump = testutil::readFile(r.dump);
        const std::string line = "INFO :debugDump is set";
        const size_t said = dump.find(line);
        ASSERT_NE(said, std::string::npos) << name(r);
        // Searches on from the end of the first hit, so any second mention of the switch fails the
        // test.
        EXPECT_EQ(dump.find("debugDump is set", said + line.size()), std::string::npos) << name(r);
    }
}

// The split of the input among threads and steps decides which metrics are merged and where the
// seams lie. None of that may show in the output, so each variant has to match the run made with 8
// threads.
TEST_F(HsPicard, SameFilesAtAnyThreadCountAndStepSize) {
    ASSERT_TRUE(runs);
    // The first run used the wider baits, so the commands below must pass baits() to be
    // comparable.
    const Run& r = runs->front();
    for (const std::string opts :
         {"-t 1", "-t 2", "-t 8 --traverse_param 10000/1000", "-t 8 --traverse_param 1000000/1000"}) {
        const std::string out = *dir / "again.txt";
        std::string err;
        ASSERT_EQ(metricstest::driver(opts + " -r " + metricstest::kRef + " -i " + r.input +
                                          " --algo HsMetricAlgo --targets_list " + targets() + " --baits_list " +
                                          baits() + " " + out,
                                      &err, dir->path),
                  0)
            << err;
        EXPECT_EQ(metricstest::body(out), metricstest::body(r.ours)) << opts;
    }
    std::string err;
    // On Linux, writes to /dev/full fail for lack of space. With buffered output that may not show
    // until the file is closed, so a failed close has to give an error exit and name the file.
    EXPECT_NE(metricstest::driver("-r " + metricstest::kRef + " -i " + r.input + " --algo HsMetricAlgo --targets_list " +
                                      targets() + " /dev/full",
                                  &err, dir->path),
              0);
    EXPECT_NE(err.find("HsMetricAlgo: Failed to close file /dev/full"), std::string::npos) << err;
}

// Three stages share one pass over the reads and write four files between them. Each file must
// equal the one from a run with that stage alone, so a stage may not disturb the others.
TEST_F(HsPicard, FourFilesInOnePass) {
    ASSERT_TRUE(runs);
    const Run& r = runs->front();
    const std::string base = "-t 8 -r " + metricstest::kRef + " -i " + r.input;
    const std::string gc = *dir / "gc.txt", gs = *dir / "gs.txt", is = *dir / "is.txt", hs = *dir / "hs.txt";
    std::string err;
    ASSERT_EQ(metricstest::driver(base + " --algo GCBias --summary " + gs + " " + gc + " --algo InsertSizeMetricAlgo " +
                                      is + " --algo HsMetricAlgo --targets_list " + targets() + " --baits_list " +
                                      baits() + " " + hs,
                                  &err, dir->path),
              0)
        << err;
    // The stage's run alone already exists from the set-up; the other two stages are run alone
    // below.
    EXPECT_EQ(metricstest::body(hs), metricstest::body(r.ours));
    const std::string gc1 = *dir / "gc1.txt", gs1 = *dir / "gs1.txt", is1 = *dir / "is1.txt";
    ASSERT_EQ(metricstest::driver(base + " --algo GCBias --summary " + gs1 + " " + gc1, &err, dir->path), 0) << err;
    ASSERT_EQ(metricstest::driver(base + " --algo InsertSizeMetricAlgo " + is1, &err, dir->path), 0) << err;
    EXPECT_EQ(metricstest::body(gc), metricstest::body(gc1));
    EXPECT_EQ(metricstest::body(gs), metricstest::body(gs1));
    EXPECT_EQ(metricstest::body(is), metricstest::body(is1));
    // Two empty files would compare equal too, so the summary must also have some content.
    EXPECT_GT(metricstest::body(gs).size(), 100u);
}

}  // namespace hsmetricalgotest
