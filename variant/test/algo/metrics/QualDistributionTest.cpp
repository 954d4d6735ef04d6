// Quality distribution: which bases count, and the whole stage against
// picard QualityScoreDistribution on D1.

#include "algo/metrics/QualDistribution.h"

#include <gtest/gtest.h>

#include "MetricsTestUtil.h"

namespace {

using metricstest::read;
using readstest::RecSpec;

std::vector<std::string> rows(const QualityDistributionMetric& m) {
    std::vector<std::vector<std::string>> lines;
    m.getTextOutputs(lines);
    EXPECT_EQ(lines.size(), 1u);
    return lines.at(0);
}

RecSpec spec(int flag, const std::string& seq, std::vector<uint8_t> quals) {
    RecSpec s;
    s.flag = flag;
    s.cigar = std::to_string(seq.size()) + "M";
    s.seq = seq;
    s.qual = quals;
    return s;
}

}  // namespace

TEST(QualityDistributionMetric, CountsBasesByQuality) {
    QualityDistributionMetricBuilder builder(false, true, false, false);
    QualityDistributionMetric m(&builder.settings);
    m.handleRead(read(spec(0, "ACNT", {30, 30, 2, 40})).get(), "", 0);
    EXPECT_EQ(rows(m), (std::vector<std::string>{"30\t2", "40\t1"}));
    // No-calls count when asked.
    QualityDistributionMetricBuilder withN(false, true, true, false);
    QualityDistributionMetric n(&withN.settings);
    n.handleRead(read(spec(0, "AC.n", {30, 30, 2, 2})).get(), "", 0);
    EXPECT_EQ(rows(n), (std::vector<std::string>{"2\t2", "30\t2"}));

    struct Case {
        int flag;
        std::vector<uint8_t> quals;
        int64_t reads;
        std::vector<std::string> rows;
    } cases[] = {
        {0x100, {30, 30}, 0, {}},
        {0x800, {30, 30}, 0, {}},
        {0x200, {30, 30}, 0, {}},
        {0x4, {30, 31}, 1, {"30\t1", "31\t1"}},
        {0, {0xff, 0xff}, 1, {}},          // no qualities: no quality counted
        {0, {127, 128}, 1, {"127\t1"}},    // past the 128 counters
    };
    for (const Case& c : cases) {
        QualityDistributionMetric q(&builder.settings);
        q.handleRead(read(spec(c.flag, "AC", c.quals)).get(), "", 0);
        EXPECT_EQ(q.getReadCount(), c.reads) << c.flag;
        EXPECT_EQ(rows(q), c.rows) << c.flag;
    }

    // The OQ table takes no read: empty title, no rows.
    QualityDistributionMetricBuilder oqBuilder(false, true, false, true);
    QualityDistributionMetric oq(&oqBuilder.settings);
    oq.handleRead(read(spec(0, "AC", {30, 30})).get(), "", 0);
    std::vector<std::string> titles;
    oq.getTitles(titles);
    EXPECT_EQ(titles, std::vector<std::string>{""});
    EXPECT_TRUE(rows(oq).empty());

    QualityDistributionMetric total(&builder.settings);
    total.merge(&m);
    total.merge(&m);
    EXPECT_EQ(rows(total), (std::vector<std::string>{"30\t4", "40\t2"}));
}

TEST(QualDistributionStage, MatchesPicardOnD1) {
    metricstest::TempDir dir("qdist");
    const std::string ours = dir / "qd.txt", theirs = dir / "picard.txt";
    std::string err;
    ASSERT_EQ(metricstest::driver("-t 4 -r " + metricstest::kRef + " -i " + metricstest::kD1 +
                                      " --algo QualDistribution " + ours,
                                  &err, dir.path),
              0)
        << err;
    int status = 0;
    testutil::run("PicardCommandLine QualityScoreDistribution I=" + metricstest::kD1 + " O=" + theirs +
                      " CHART_OUTPUT=" + dir / "qd.pdf" + " PF_READS_ONLY=true 2>&1",
                  &status);
    ASSERT_EQ(status, 0) << "picard QualityScoreDistribution failed";
    metricstest::Table a = metricstest::table(ours), b = metricstest::table(theirs);
    EXPECT_FALSE(b.empty());
    EXPECT_EQ(a, b);
    const std::string text = testutil::readFile(ours);
    EXPECT_EQ(text.substr(text.find('\n') + 1, 21), "QUALITY\tCOUNT_OF_Q\n2\t");
    EXPECT_EQ(text.substr(text.size() - 4), "\n\n\n\n");
}
