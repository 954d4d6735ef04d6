// Mean quality by cycle: the cycle rules on reads built in memory, and the
// whole stage against picard MeanQualityByCycle on D1.

#include "algo/metrics/MeanQualityByCycle.h"

#include <gtest/gtest.h>

#include "MetricsTestUtil.h"

namespace {

using metricstest::read;
using readstest::RecSpec;

// One M operation spans the whole read and the quality vector gets the same length, so the CIGAR
// and the qualities agree. A test that replaces the qualities must keep that length.
RecSpec spec(int flag, int length, uint8_t qual) {
    RecSpec s;
    s.flag = flag;
    s.cigar = std::to_string(length) + "M";
    s.qual.assign(length, qual);
    return s;
}

std::vector<std::string> rows(const MeanQualityByCycleMetric& m) {
    std::vector<std::vector<std::string>> lines;
    // The one block holds both mates' rows. at(0) throws when no block came back, which ends the
    // test instead of reading past an empty vector.
    m.getTextOutputs(lines);
    EXPECT_EQ(lines.size(), 1u);
    return lines.at(0);
}

}  // namespace

TEST(MeanQualityByCycleMetric, CyclesOfStrandsAndMates) {
    MeanQualityByCycleMetricBuilder builder(false, true, false);
    MeanQualityByCycleMetric m(&builder.settings);
    RecSpec s = spec(0x10, 4, 0);
    // Flag 0x10 marks the reverse strand, where BAM stores qualities in reference order, last
    // sequenced base first. Cycle 1 is therefore the last stored value, 40.
    s.qual = {10, 20, 30, 40};
    m.handleRead(read(s).get(), "", 0);
    EXPECT_EQ(rows(m), (std::vector<std::string>{"1\t40.000000", "2\t30.000000", "3\t20.000000", "4\t10.000000"}));

    // First reads of 100 bases, second reads of 150: the first block runs to
    // the longest read with 0/0 rows past 100, the second from 151 to 300.
    MeanQualityByCycleMetric p(&builder.settings);
    p.handleRead(read(spec(0x41, 100, 30)).get(), "", 0);
    // 0x41 is a paired first read and 0x81 a paired second one. Second-read cycles start after the
    // longest read, so their cycle 1 is row 151 and the table has 150 + 150 rows.
    p.handleRead(read(spec(0x81, 150, 20)).get(), "", 0);
    std::vector<std::string> r = rows(p);
    ASSERT_EQ(r.size(), 300u);
    EXPECT_EQ(r[99], "100\t30.000000");
    char nan[64];
    // A NaN prints as nan or -nan, and its sign can differ between a folded constant and a
    // division done at run time. Using the metric's own zero count keeps the expected 0/0 a
    // run-time division.
    snprintf(nan, sizeof(nan), "%d\t%lf", 101, 0.0 / (p.counts1[100] * 0.0));
    EXPECT_EQ(r[100], nan);
    EXPECT_NE(r[100].find("nan"), std::string::npos);
    EXPECT_EQ(r[150], "151\t20.000000");
    EXPECT_EQ(r[299], "300\t20.000000");
}

TEST(MeanQualityByCycleMetric, WhichReadsCount) {
    MeanQualityByCycleMetricBuilder builder(false, true, false);
    struct Case {
        int flag;
        int64_t reads;
        int64_t bases;
    } cases[] = {
        {0x100, 0, 0}, {0x800, 0, 0}, {0x200, 0, 0}, {0x4, 1, 4}, {0x1 | 0x40 | 0x10, 1, 4}, {0x80, 1, 4},
    };
    for (const Case& c : cases) {
        MeanQualityByCycleMetric m(&builder.settings);
        m.handleRead(read(spec(c.flag, 4, 30)).get(), "", 0);
        int64_t bases = 0;
        // Only counts1, the first block, is summed. The 0x80 case lacks the paired bit 0x1, and
        // its four bases are still expected here, not in the second block.
        for (int64_t n : m.counts1) bases += n;
        EXPECT_EQ(m.getReadCount(), c.reads) << c.flag;
        EXPECT_EQ(bases, c.bases) << c.flag;
    }
    // A read stored without qualities adds no quality of 255.
    MeanQualityByCycleMetric m(&builder.settings);
    // 0xff in every position is how BAM marks absent qualities. The read still counts, but cycle 1
    // stays at 30 where averaging it in would give (255 + 30) / 2 = 142.5.
    m.handleRead(read(spec(0, 4, 0xff)).get(), "", 0);
    m.handleRead(read(spec(0, 4, 30)).get(), "", 0);
    EXPECT_EQ(m.getReadCount(), 2);
    EXPECT_EQ(rows(m)[0], "1\t30.000000");

    // The OQ table counts reads and has neither title nor rows; an empty
    // metric has its title and no rows.
    MeanQualityByCycleMetricBuilder oqBuilder(false, true, true);
    MeanQualityByCycleMetric oq(&oqBuilder.settings);
    oq.handleRead(read(spec(0, 4, 30)).get(), "", 0);
    EXPECT_EQ(oq.getReadCount(), 1);
    std::vector<std::string> titles;
    oq.getTitles(titles);
    EXPECT_EQ(titles, std::vector<std::string>{""});
    EXPECT_TRUE(rows(oq).empty());
    MeanQualityByCycleMetric empty(&builder.settings);
    titles.clear();
    empty.getTitles(titles);
    EXPECT_EQ(titles, std::vector<std::string>{"CYCLE\tMEAN_QUALITY"});
    EXPECT_TRUE(rows(empty).empty());
}

TEST(MeanQualityByCycleMetric, MergeGrows) {
    MeanQualityByCycleMetricBuilder builder(false, true, false);
    MeanQualityByCycleMetric a(&builder.settings), b(&builder.settings);
    a.handleRead(read(spec(0, 2, 10)).get(), "", 0);
    b.handleRead(read(spec(0, 3, 40)).get(), "", 0);
    // Merging has to combine sums and counts, not means, and lengthen a from two cycles to three:
    // cycles 1 and 2 give (10 + 40) / 2 = 25, and cycle 3 comes from b alone.
    a.merge(&b);
    EXPECT_EQ(rows(a), (std::vector<std::string>{"1\t25.000000", "2\t25.000000", "3\t40.000000"}));
    EXPECT_EQ(a.getReadCount(), 2);
    a.clear();
    EXPECT_TRUE(rows(a).empty());
    EXPECT_EQ(a.getReadCount(), 0);
}

TEST(MeanQualityByCycleStage, MatchesPicardOnD1) {
    metricstest::TempDir dir("mqcycle");
    const std::string ours = dir / "mq.txt", theirs = dir / "picard.txt";
    std::string err;
    ASSERT_EQ(metricstest::driver("-t 4 -r " + metricstest::kRef + " -i " + metricstest::kD1 +
                                      " --algo MeanQualityByCycle " + ours,
                                  &err, dir.path),
              0)
        << err;
    int status = 0;
    // PF_READS_ONLY makes picard drop reads that failed vendor checks, as the 0x200 case above
    // expects of the metric. Picard demands a chart path, though the chart is not looked at.
    testutil::run("PicardCommandLine MeanQualityByCycle I=" + metricstest::kD1 + " O=" + theirs +
                      " CHART_OUTPUT=" + dir / "mq.pdf" + " PF_READS_ONLY=true 2>&1",
                  &status);
    ASSERT_EQ(status, 0) << "picard MeanQualityByCycle failed";
    metricstest::Table a = metricstest::table(ours), b = metricstest::table(theirs);
    ASSERT_EQ(a.size(), 300u);
    ASSERT_EQ(a.size(), b.size());
    for (const auto& row : b) {
        // With equal sizes, finding each picard cycle in our table proves the same set of cycles.
        // The check must come before a[row.first], which would insert an empty row for a missing
        // key.
        ASSERT_TRUE(a.count(row.first)) << "cycle " << row.first;
        EXPECT_TRUE(metricstest::sameNumber(a[row.first]["MEAN_QUALITY"], row.second.at("MEAN_QUALITY")))
            << "cycle " << row.first << ": " << a[row.first]["MEAN_QUALITY"] << " vs " << row.second.at("MEAN_QUALITY");
    }
    // The layout: command line, title, rows, then the OQ block's empty title.
    const std::string text = testutil::readFile(ours);
    EXPECT_EQ(text.rfind("#QuandrelCommandLine: ", 0), 0u);
    // The 300 rows asserted above guarantee that the text is long enough for size() - 4 not to
    // wrap around.
    EXPECT_EQ(text.substr(text.size() - 4), "\n\n\n\n");
}
