/*
 * Checks how depths are sorted into histogram bins and what is read back from the counts. Bins are
 * built first, from a low, a high, a count and a scale; a histogram then points at them, so they
 * must outlive it, and takes depths singly or as an array. Several tests work by comparison: short
 * counts against padded ones, a batch add against single adds, one pass over the quartiles against
 * separate look-ups. The last test merges whole records whose histograms differ in length.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "algo/metrics/CoverageStats.h"
#include "base/Exception.h"

namespace {

// The name passed to build is the prefix of the messages that the refusal test expects.
DepthBins makeBins(int low, int high, int count, bool logScale) {
    DepthBins b;
    b.build("CoverageMetrics", low, high, count, logScale);
    return b;
}

// Both ends are included, so range(0, 500) holds 501 values.
std::vector<int32_t> range(int from, int to) {
    std::vector<int32_t> v;
    for (int i = from; i <= to; i++) v.push_back(i);
    return v;
}

// The linear expectations fit low plus an offset rounded half to even. From 5 to 100 in 10 bins
// the step is 9.5: offset 9.5 becomes 10 and gives 15, while 28.5 becomes 28 and gives 33. Where
// low is above 0, an extra boundary 0 comes first, so depths below low have a bin too.
TEST(DepthBins, Boundaries) {
    struct Case {
        int low, high, count;
        bool logScale;
        std::vector<int32_t> expected;
    } cases[] = {
        {1, 500, 499, true, range(0, 500)},
        {1, 500, 499, false, range(0, 500)},
        {1, 1000, 20, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 23, 32, 45, 64, 90, 126, 178, 251, 355, 501, 1000}},
        {0, 100, 8, false, {0, 12, 25, 38, 50, 62, 75, 88, 100}},
        {5, 100, 10, false, {0, 5, 15, 24, 33, 43, 53, 62, 71, 81, 91, 100}},
        {1, 10, 3, false, {0, 1, 4, 7, 10}},
        // A log-scale low of 0 starts at 1; a linear count above the range
        // becomes one bin per depth.
        {0, 4, 2, true, {0, 1, 2, 4}},
        {2, 5, 10, false, {0, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        DepthBins b = makeBins(c.low, c.high, c.count, c.logScale);
        EXPECT_EQ(b.boundaries, c.expected) << c.low << "/" << c.high << "/" << c.count << (c.logScale ? " log" : " linear");
    }
}

// A depth belongs to the last boundary that is not above it. Negative depths go to bin 0, and
// depths past the highest boundary share the last bin.
TEST(DepthBins, BinOfDepth) {
    DepthBins d = makeBins(1, 500, 499, true);
    EXPECT_EQ(d.bin(0), 0);
    EXPECT_EQ(d.bin(-3), 0);
    EXPECT_EQ(d.bin(499), 499);
    EXPECT_EQ(d.bin(500), 500);
    EXPECT_EQ(d.bin(100000), 500);
    // The boundaries are 0, 1, 4, 7 and 10: depth 3 is the last of bin 1, 4 opens bin 2, and 10
    // and 11 both land in bin 4.
    DepthBins l = makeBins(1, 10, 3, false);
    EXPECT_EQ(l.bin(0), 0);
    EXPECT_EQ(l.bin(3), 1);
    EXPECT_EQ(l.bin(4), 2);
    EXPECT_EQ(l.bin(9), 3);
    EXPECT_EQ(l.bin(10), 4);
    EXPECT_EQ(l.bin(11), 4);
    // Past the look-up table the boundaries are searched.
    DepthBins wide = makeBins(0, 200000, 4, false);
    EXPECT_EQ(wide.boundaries, (std::vector<int32_t>{0, 50000, 100000, 150000, 200000}));
    EXPECT_EQ(wide.bin(49999), 0);
    EXPECT_EQ(wide.bin(100000), 2);
    EXPECT_EQ(wide.bin(149999), 2);
    EXPECT_EQ(wide.bin(150000), 3);
    EXPECT_EQ(wide.bin(200000), 4);
}

// For a log scale the range check sees low after it was raised to 1, so low 0 with high 1 is
// refused with a message that names 1. Too many bins are refused on a log scale only; the linear
// case 2 to 5 with 10 bins is accepted above.
TEST(DepthBins, RefusesBoundariesThatDoNotRise) {
    struct Case {
        int low, high, count;
        bool logScale;
        const char* message;
    } cases[] = {
        {-1, 500, 499, false, "CoverageMetrics: histogram_low -1 must not be negative"},
        {-5, 500, 10, true, "CoverageMetrics: histogram_low -5 must not be negative"},
        {10, 10, 5, false, "CoverageMetrics: histogram_high 10 must be greater than histogram_low 10"},
        {20, 10, 5, true, "CoverageMetrics: histogram_high 10 must be greater than histogram_low 20"},
        {0, 1, 5, true, "CoverageMetrics: histogram_high 1 must be greater than histogram_low 1"},
        {1, 500, 0, true, "CoverageMetrics: histogram_bin_count 0 must be at least 1"},
        {1, 500, -2, false, "CoverageMetrics: histogram_bin_count -2 must be at least 1"},
        {1, 100, 200, true, "CoverageMetrics: histogram_bin_count 200 gives bins past histogram_high 100"},
    };
    for (const Case& c : cases) {
        try {
            makeBins(c.low, c.high, c.count, c.logScale);
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "accepted " << c.low << "/" << c.high << "/" << c.count;
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// A quantile is given as the boundary after its bin, the median as the boundary that starts its
// bin: four depths of 3 give "4" and 3. The last bin has no boundary after it and reads ">500".
TEST(DepthHistogram, QuantilesMedianAndThresholds) {
    DepthBins d = makeBins(1, 500, 499, true);
    DepthHistogram none;
    none.bins = &d;
    EXPECT_EQ(none.granularQuantile(0.5), "1");
    // With no values the share is a tiny positive number; the tolerance is tight enough that an
    // exact 0 would fail.
    EXPECT_NEAR(none.percentAtLeast(15), 1e-12, 1e-15);

    DepthHistogram zeros;
    zeros.bins = &d;
    for (int i = 0; i < 5; i++) zeros.add(0);
    EXPECT_EQ(zeros.granularQuantile(0.25), "1");
    EXPECT_EQ(zeros.granularQuantile(0.75), "1");
    EXPECT_EQ(zeros.medianBoundary(), 0);

    DepthHistogram deep;
    deep.bins = &d;
    deep.add(500);
    deep.add(7000);
    EXPECT_EQ(deep.granularQuantile(0.25), ">500");
    EXPECT_EQ(deep.granularQuantile(0.5), ">500");
    EXPECT_EQ(deep.medianBoundary(), 500);

    DepthHistogram three;
    three.bins = &d;
    for (int i = 0; i < 4; i++) three.add(3);
    EXPECT_EQ(three.medianBoundary(), 3);
    EXPECT_EQ(three.granularQuantile(0.5), "4");

    DepthHistogram mixed;
    mixed.bins = &d;
    // Three of the four depths reach 15, hence 75.0. The quartile targets are 1, 2 and 3 values,
    // met exactly at 10, 15 and 20, so the next boundaries 11, 16 and 21 are expected.
    for (int v : {10, 15, 20, 600}) mixed.add(v);
    char text[16];
    snprintf(text, sizeof text, "%.1f", mixed.percentAtLeast(15));
    EXPECT_STREQ(text, "75.0");
    EXPECT_EQ(mixed.granularQuantile(0.25), "11");
    EXPECT_EQ(mixed.granularQuantile(0.5), "16");
    EXPECT_EQ(mixed.granularQuantile(0.75), "21");
    EXPECT_EQ(mixed.medianBoundary(), 15);
    // Bins of a coarse scale: the median's bin starts below the value.
    DepthBins c = makeBins(0, 100, 8, false);
    DepthHistogram coarse;
    coarse.bins = &c;
    // Depths 30 and 31 share the bin from 25 to 37, which holds the middle one of three values.
    for (int v : {30, 31, 40}) coarse.add(v);
    EXPECT_EQ(coarse.medianBoundary(), 25);
    EXPECT_EQ(coarse.granularQuantile(0.5), "38");
}

// Counts that stop at the highest bin used answer every question as the
// same counts over all bins do.
TEST(DepthHistogram, ShortCountsReadLikeFullOnes) {
    DepthBins d = makeBins(1, 500, 499, true);
    // No set may be empty, since the loop dereferences max_element and calls back().
    const std::vector<std::vector<int64_t>> sets = {{0}, {7}, {0, 0, 1}, {3, 3, 9, 12}, {499}, {500}, {20, 499, 500}};
    for (const std::vector<int64_t>& depths : sets) {
        DepthHistogram shortCounts;
        shortCounts.bins = &d;
        for (int64_t v : depths) shortCounts.add(v);
        // Copied before padding, so that shortCounts keeps its short length for the comparison.
        DepthHistogram full = shortCounts;
        full.pad();
        ASSERT_EQ(full.counts.size(), (size_t)d.size());
        // For 3, 3, 9, 12 this allows at most 13 counts, where the padded histogram has 501.
        EXPECT_LE(shortCounts.counts.size(), (size_t)d.bin(*std::max_element(depths.begin(), depths.end())) + 1);
        for (double f : {0.25, 0.5, 0.75})
            EXPECT_EQ(shortCounts.granularQuantile(f), full.granularQuantile(f)) << depths.back() << " " << f;
        EXPECT_EQ(shortCounts.medianBoundary(), full.medianBoundary());
        for (int32_t t : {1, 5, 10, 499, 500}) EXPECT_EQ(shortCounts.percentAtLeast(t), full.percentAtLeast(t));
    }
}

// The three quartiles in one pass, each search going on from the last,
// read as three separate look-ups do: quartiles in one bin, a target met
// exactly at a bin's end, values past the last bin, coarse bins.
TEST(DepthHistogram, QuartilesInOnePassEqualEachQuantile) {
    DepthBins log = makeBins(1, 500, 499, true), coarse = makeBins(0, 100, 8, false);
    const std::vector<std::vector<int64_t>> sets = {{},           {0, 0, 0, 0, 0}, {500, 7000},  {3, 3, 3, 3},
                                                    {1, 1, 2, 2}, {1, 2, 3, 4},    {5, 5, 5, 9}, {10, 15, 20, 600},
                                                    {30, 31, 40}, {2, 700, 800},   {0, 0, 9, 9, 9, 9, 9, 9}};
    for (const DepthBins* bins : {&log, &coarse})
        for (const std::vector<int64_t>& depths : sets)
            for (bool padded : {false, true}) {
                DepthHistogram h;
                h.bins = bins;
                for (int64_t v : depths) h.add(v);
                if (padded) h.pad();
                std::string want;
                for (double f : {0.25, 0.5, 0.75}) want += "\t" + h.granularQuantile(f);
                // The leading x shows that the quartiles are appended to existing text, each after
                // a tab: depths 1, 2, 3, 4 in the fine bins give 2, 3 and 4.
                std::string got = "x";
                h.appendQuartiles(got);
                EXPECT_EQ(got, "x" + want) << depths.size() << " values, last " << (depths.empty() ? -1 : depths.back());
            }
}

TEST(DepthHistogram, AddAllCountsAsAddDoesOneByOne) {
    DepthBins log = makeBins(1, 500, 499, true), linear = makeBins(5, 100, 10, false);
    const std::vector<std::vector<int32_t>> sets = {
        {}, {0}, {0, 0, 0}, {7, 7, 8, 7}, {3, 40, 12, 3, 5}, {498, 499, 500, 501}, {20, 1023}, {1024, 2}, {6000, 9, 9}};
    for (const DepthBins* bins : {&log, &linear})
        for (const std::vector<int32_t>& depths : sets) {
            GroupDepth one, all;
            one.histogram.bins = all.histogram.bins = bins;
            // A histogram with earlier values keeps them and its length.
            for (GroupDepth* g : {&one, &all}) g->add(4);
            for (int32_t v : depths) one.add(v);
            // For the empty set data() may be null, with a size of 0.
            all.addAll(depths.data(), depths.size());
            // Comparing whole vectors also compares their lengths, so a batch may not leave extra
            // zero counts at the end.
            EXPECT_EQ(all.histogram.counts, one.histogram.counts) << depths.size() << " values";
            EXPECT_EQ(all.histogram.n, one.histogram.n);
            EXPECT_EQ(all.sum, one.sum);
        }
}

TEST(CoverageStats, AddsRecordsAndExtendsShorterHistograms) {
    // The two records use different bins on purpose, and the first has no ranks, so the merge has
    // to extend counts and supply ranks.
    DepthBins d = makeBins(1, 10, 3, false);  // 5 bins
    DepthBins longer = makeBins(1, 500, 499, true);
    CoverageStats a, b;
    a.partitions.resize(1);
    a.partitions[0].mask = 1;
    a.partitions[0].groups.resize(2);
    for (GroupDepth& g : a.partitions[0].groups) g.histogram.bins = &d;
    a.partitions[0].groups[0].add(3);
    a.loci = 1;
    a.depth = 3;

    b.partitions.resize(1);
    b.partitions[0].mask = 1;
    b.partitions[0].groups.resize(2);
    b.partitions[0].ranks.resize(2);
    for (GroupDepth& g : b.partitions[0].groups) g.histogram.bins = &longer;
    b.partitions[0].groups[0].add(200);
    b.partitions[0].groups[1].add(4);
    for (DepthHistogram& h : b.partitions[0].ranks) h.start(longer);
    b.partitions[0].ranks[0].add(200);
    b.partitions[0].ranks[1].add(4);
    b.loci = 1;
    b.depth = 204;

    a.add(b);
    EXPECT_EQ(a.loci, 2);
    EXPECT_EQ(a.depth, 207);
    const GroupDepth& g0 = a.partitions[0].groups[0];
    // Fatal on a wrong size, because counts[200] is indexed below.
    ASSERT_EQ(g0.histogram.counts.size(), 201u);  // as far as the highest bin used
    EXPECT_EQ(g0.histogram.n, 2);
    EXPECT_EQ(g0.sum, 203);
    // Counts are merged by bin index and not sorted again: depth 3 stays in bin 1, although the
    // longer bins would put it in bin 3. The sum of 203 comes from the depths themselves.
    EXPECT_EQ(g0.histogram.counts[1], 1);    // 3 in the short bins' bin 1
    EXPECT_EQ(g0.histogram.counts[200], 1);  // 200 in the long bins
    // A group empty here takes the other's counts whole.
    const GroupDepth& g1 = a.partitions[0].groups[1];
    EXPECT_EQ(g1.histogram.n, 1);
    EXPECT_EQ(g1.sum, 4);
    // Depth 4 is bin 4 of the longer bins, so five counts are enough.
    EXPECT_EQ(g1.histogram.counts.size(), 5u);
    ASSERT_EQ(a.partitions[0].ranks.size(), 2u);
    EXPECT_EQ(a.partitions[0].ranks[0].counts[200], 1);
    EXPECT_EQ(a.partitions[0].ranks[1].counts[4], 1);
    // The tables print every bin.
    a.pad();
    // Padding to 501 rather than 5 shows that the group now follows the longer bins. g1 is a
    // reference into the record, so it sees the padded counts.
    EXPECT_EQ(g1.histogram.counts.size(), 501u);
    EXPECT_EQ(g1.histogram.counts[4], 1);
    EXPECT_EQ(a.partitions[0].ranks[1].counts.size(), 501u);

    // Added again: counts sum bin by bin.
    a.add(b);
    EXPECT_EQ(a.partitions[0].groups[0].histogram.counts[200], 2);
    EXPECT_EQ(a.partitions[0].ranks[1].n, 2);
    // Without ranks (a gene's counters): groups only.
    CoverageStats gene;
    // The record starts without partitions, so the merge must create them itself.
    gene.add(b, false);
    EXPECT_EQ(gene.loci, 1);
    EXPECT_EQ(gene.partitions[0].groups[0].sum, 200);
    EXPECT_TRUE(gene.partitions[0].ranks.empty());
}

}  // namespace
