// Panel quality control of the target weight matrix: rounding and the
// low-median target filter, the sample and target filters, imputation,
// truncation and centring, and the suspicious-sample search.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/Median.h"
#include "algo/cnv/TangentNormalizationResult.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/Exception.h"

using namespace cnv;

namespace {

std::unique_ptr<TargetWeightMatrix> fromRows(const std::vector<std::vector<double>>& rows) {
    auto m = std::make_unique<TargetWeightMatrix>((int)rows.size(), (int)rows[0].size());
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = 0; j < rows[i].size(); ++j) m->set((int)i, (int)j, rows[i][j]);
    return m;
}

const char* const kNames[] = {"s0", "s1", "s2", "s3", "s4", "s5"};

void name(TargetWeightMatrix& m) { m.sampleNames.assign(kNames, kNames + m.nCols); }

struct DebugLevel {
    explicit DebugLevel(int level) { cnvDebugLevel = level; }
    ~DebugLevel() { cnvDebugLevel = 0; }
};

bool panelHas(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// runQC on m fails with the text.
void expectQcError(TargetWeightMatrix& m, double p1, double p2, const std::string& text) {
    testing::internal::CaptureStderr();
    try {
        m.runQC(p1, p2, 0, 0);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_TRUE(panelHas(e.what(), text)) << e.what();
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(PanelQc, LowMedianTargets) {
    // Rounding: each row v, 1, 1 keeps the median 1, so the rounded v shows.
    struct {
        double v, want;
    } rounding[] = {{0.123456, 1.235 / 10}, {2.34567, 2.346}, {0.00012344, 1.234 / 1e4}, {0, 0},
                    {-0.5, -0.5},           {1.0005, 1.001}};
    for (const auto& r : rounding) {
        auto m = fromRows({{r.v, 1, 1}, {1, 1, 1}, {1, 1, 1}});
        testing::internal::CaptureStderr();
        std::vector<double> f = m->removeLowMedianTargets(0);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(3u, f.size()) << r.v;
        EXPECT_EQ(r.want, m->get(0, 0)) << r.v;
    }
    struct {
        std::vector<double> medians;
        double percentile;
        std::vector<double> factors;
        std::string message;
    } table[] = {
        {{1, 2, 3, 4}, 25, {2, 3, 4}, "Removed 1 out of 4 targets with low medians below threshold 1.25.\n"},
        // 0.0005 % below the threshold stays; 0.005 % below goes.
        {{1999.99, 2000, 3000}, 50, {1999.99, 2000, 3000}, "Removed 0 out of 3 targets"},
        {{1999.9, 2000, 3000}, 50, {2000, 3000}, "Removed 1 out of 3 targets"},
    };
    for (const auto& t : table) {
        std::vector<std::vector<double>> rows;
        for (double m : t.medians) rows.push_back({m, m, m * 1.5});
        auto m = fromRows(rows);
        testing::internal::CaptureStderr();
        std::vector<double> f = m->removeLowMedianTargets(t.percentile);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(t.factors, f);
        EXPECT_TRUE(panelHas(err, t.message)) << err;
        ASSERT_EQ((int)t.factors.size(), m->nRows);
        for (int i = 0; i < m->nRows; ++i) {
            EXPECT_EQ(1.0, m->get(i, 0));
            EXPECT_EQ(1.5, m->get(i, 2));
        }
    }
}

TEST(PanelQc, ZeroHeavySamplesAndTargets) {
    for (int targets : {50, 49}) {
        // maxZeros = ceil(targets * 2 / 100) = 1: two zeros remove sample 1,
        // one zero keeps sample 2.
        std::vector<std::vector<double>> rows(targets, std::vector<double>{5, 6, 7, 8});
        rows[0][1] = rows[1][1] = 0;
        rows[3][2] = 0;
        auto m = fromRows(rows);
        name(*m);
        DebugLevel d(2);
        testing::internal::CaptureStderr();
        m->runQC(2, 50, 0, 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(panelHas(err, "Remove sample #1 with # of zeros = 2.\n")) << err;
        EXPECT_TRUE(panelHas(err, "Removed 1 out of 4 samples with too many zeros (>1).\n")) << err;
        ASSERT_EQ(3, m->nCols);
        EXPECT_STREQ("s2", m->sampleNames[1]);
        EXPECT_EQ(targets, m->nRows);
        EXPECT_TRUE(panelHas(err, "Set element (3, 1) 0 -> 6.5.\n")) << err;
    }
    // A target zero in every sample has no median to impute from: it goes
    // even where the percentage would keep it.
    auto m = fromRows({{0, 0, 0}, {1, 2, 3}, {2, 3, 4}, {3, 4, 5}, {4, 5, 6}});
    name(*m);
    testing::internal::CaptureStderr();
    m->runQC(100, 100, 0, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(4, m->nRows);
    for (int i = 0; i < m->nRows; ++i)
        for (int j = 0; j < m->nCols; ++j) EXPECT_TRUE(std::isfinite(m->get(i, j))) << i << " " << j;
    EXPECT_TRUE(panelHas(err, "Removed 1 out of 5 targets with too many zeros (>3).\n")) << err;
    // Nothing left: the error, not an empty matrix.
    auto none = fromRows({{0, 0, 0}, {0, 0, 0}});
    name(*none);
    expectQcError(*none, 100, 100, "All target probes are removed. Cannot perform CNV PoN creation. Exiting.");
    auto noSample = fromRows({{0, 1, 1}, {1, 0, 1}, {1, 1, 0}});
    name(*noSample);
    expectQcError(*noSample, 0, 100, "All samples are removed. Cannot perform CNV PoN creation. Exiting.");
}

TEST(PanelQc, MediansImputationTruncationCentring) {
    DebugLevel d(2);
    // Three samples at 2.5 %: the bounds are the smallest and largest column
    // medians, so nobody goes; a fourth far sample goes at 30 %.
    auto m = fromRows({{0, 4, 2, 0}, {1, 2, 3, 9}, {2, 3, 4, 9}, {3, 4, 5, 9}, {4, 5, 6, 9}});
    name(*m);
    testing::internal::CaptureStderr();
    m->runQC(50, 50, 2.5, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(panelHas(err, "Removed 0 out of 4 samples with extreme medians")) << err;
    // 0, 4, 2, 0 imputed as 3, 4, 2, 3 (the median of 4 and 2).
    EXPECT_TRUE(panelHas(err, "Set element (0, 0) 0 -> 3.\n")) << err;
    EXPECT_TRUE(panelHas(err, "Set element (0, 3) 0 -> 3.\n")) << err;
    EXPECT_TRUE(panelHas(err, "Imputed 2 elements with row medians.\n")) << err;
    // p4 = 0: the bounds are the minimum and the maximum.
    EXPECT_TRUE(panelHas(err, "Truncated 0 elements outside the bound [1, 9].\n")) << err;
    // Five targets (odd): each column median is log2(1) = 0, so no shift.
    EXPECT_TRUE(panelHas(err, "subtract all matrix values with median of colMedians 0.\n")) << err;
    EXPECT_DOUBLE_EQ(std::log2(3.0 / 3.0), m->get(0, 0));
    EXPECT_DOUBLE_EQ(std::log2(4.0 / 4.0), m->get(0, 1));

    // Two equal smallest medians keep the lower bound at them.
    auto far = fromRows({{1, 1, 2, 90}, {2, 2, 3, 90}, {3, 3, 4, 90}, {4, 4, 5, 90}});
    name(*far);
    testing::internal::CaptureStderr();
    far->runQC(50, 50, 30, 10);
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(panelHas(err, "Remove sample #3 (s3) with median = 90.\n")) << err;
    EXPECT_EQ(3, far->nCols);
    // Even number of targets: the centre is the median of non-zero column
    // medians, and the centred column medians have median 0.
    EXPECT_FALSE(panelHas(err, "median of colMedians 0.\n")) << err;
    far->calcMedians("column");
    EXPECT_NEAR(0, median(far->columnMedians, far->nCols), 1e-15);
    // Truncation at 10 %: bounds inside the values, both ends clamped.
    EXPECT_TRUE(panelHas(err, "Truncate element (3, 2) 5 -> 4.7\n")) << err;
}

namespace {

// A result whose tangent-normalised values are log2 of the given ratios,
// one contig per entry of blocks (its number of targets).
std::unique_ptr<TangentNormalizationResult> result(const std::vector<int>& blocks,
                                                   const std::vector<std::vector<double>>& ratios,
                                                   std::vector<IntervalList::Target>& store) {
    int n = 0;
    for (int b : blocks) n += b;
    const int cols = (int)ratios[0].size();
    auto r = std::make_unique<TangentNormalizationResult>();
    r->tangentNormalized.reset(new RowMajorMatrix(n, cols));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < cols; ++j) r->tangentNormalized->set(i, j, std::log2(ratios[i][j]));
    r->counts.reset(new TargetWeightMatrix(n, cols));
    name(*r->counts);
    static const char* const contigs[] = {"c1", "c2", "c3", "c4"};
    store.clear();
    store.reserve(n);
    for (size_t b = 0; b < blocks.size(); ++b)
        for (int k = 0; k < blocks[b]; ++k)
            store.push_back({contigs[b], (Locus)(100 * k), (Locus)(100 * k + 50), '+', "t"});
    for (const IntervalList::Target& t : store) r->counts->targets.push_back(&t);
    r->targets = r->counts->targets;
    r->sampleNames = r->counts->sampleNames;
    return r;
}

}  // namespace

TEST(PanelQc, SuspiciousSamples) {
    std::vector<IntervalList::Target> store;
    // Quarters of 8 targets: rows 0-1, 2-3, 4-5, 6-7. Sample 1 is high in
    // rows 6-7 only; sample 0 high in rows 2-3; sample 2 flat.
    std::vector<std::vector<double>> r8(8, std::vector<double>{1, 1, 1});
    r8[2][0] = r8[3][0] = 1.5;
    r8[6][1] = r8[7][1] = 0.7;
    auto res = result({8}, r8, store);
    testing::internal::CaptureStderr();
    std::vector<const char*> s = res->findSuspiciousSamples();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(2u, s.size());
    EXPECT_STREQ("s0", s[0]);
    EXPECT_STREQ("s1", s[1]);
    EXPECT_TRUE(panelHas(err, "Sample #0 s0 is suspicious at contig c1 with partial median 0.5 larger than 0.12.\n")) << err;
    EXPECT_TRUE(panelHas(err, "Sample #1 s1 is suspicious at contig c1 with partial median -0.3 larger than 0.12.\n"))
        << err;

    // 10 targets: q = 2, quarters start at 0, 2, 5, 7; row 4 belongs to none,
    // so a change there alone is not seen, one at rows 5-6 is.
    std::vector<std::vector<double>> r10(10, std::vector<double>{1, 1, 1});
    r10[4][0] = 3;
    r10[5][1] = r10[6][1] = 2;
    res = result({10}, r10, store);
    testing::internal::CaptureStderr();
    s = res->findSuspiciousSamples();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(1u, s.size());
    EXPECT_STREQ("s1", s[0]);

    // A contig of 3 targets and a last one of 1 are never examined; a sample
    // flagged on the first contig is listed once.
    std::vector<std::vector<double>> mixed(4 + 3 + 1 + 4, std::vector<double>{1, 1, 1});
    mixed[0][0] = mixed[1][0] = 2;  // c1, sample 0
    mixed[4][1] = mixed[5][1] = 3;  // c2 (3 targets), sample 1
    mixed[7][2] = 5;                // c3 (1 target), sample 2
    mixed[8][0] = mixed[9][0] = 2;  // c4, sample 0 again
    res = result({4, 3, 1, 4}, mixed, store);
    testing::internal::CaptureStderr();
    s = res->findSuspiciousSamples();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(1u, s.size());
    EXPECT_STREQ("s0", s[0]);

    res->sampleNames.pop_back();
    EXPECT_THROW(res->findSuspiciousSamples(), InvalidArgument);
}
