/*
 * Exercises the modeller's merging, its pass-and-refit loop and its output files without running a
 * fit. Merging works on hand-made records whose posterior summaries are assigned directly, and
 * each outcome is read back as a string of spans. The loop is driven through counting lambdas, so
 * passes and fits can be told apart from real sampling. The output test fills the kept chain
 * samples by hand, compares the written text with expected rows, and then makes one output
 * impossible to open to check the cleanup.
 */
#include "algo/cnv/ACNVModeller.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "base/Exception.h"
#include "base/PartialOutput.h"

using namespace cnv;

namespace {

// Marks a posterior that has no data behind it, such as the copy ratio of a segment without
// targets.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

PosteriorSummary summary(double mode, double low, double high) {
    PosteriorSummary s;
    s.values[0] = mode;
    s.values[1] = low;
    s.values[2] = high;
    return s;
}

ACNVSegment record(const std::string& contig, uint32_t start, uint32_t end, int targets, int sites) {
    ACNVSegment r;
    r.contig = contig;
    r.start = start;
    r.end = end;
    r.numTargets = targets;
    r.numSnps = sites;
    return r;
}

// A modeller over hand-made records and summaries (no fit).
ACNVModeller modeller(const std::vector<ACNVSegment>& records, const std::vector<PosteriorSummary>& cr,
                      const std::vector<PosteriorSummary>& af) {
    // No fit runs here, so the caller must give one copy-ratio and one allele-fraction summary per
    // record, in record order; merging pairs them by index.
    ACNVModeller m(records, nullptr, 100, 50, 200, 100);
    m.copyRatioSummaries = cr;
    m.alleleFractionSummaries = af;
    return m;
}

std::vector<std::string> split(const std::string& line) {
    // Starting with one empty field makes n tabs give n + 1 fields, so an empty line yields one
    // field and a trailing tab yields an empty last one.
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == '\t')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// Every record is followed by a space, the last one too, which is why the expected strings end in
// a space and an empty list gives "".
std::string spans(const ACNVModeller& m) {
    std::string s;
    for (const ACNVSegment& r : m.segments) s += r.contig + ":" + std::to_string(r.start) + "-" + std::to_string(r.end) + " ";
    return s;
}

}  // namespace

// Neighbours merge only if they share a contig and both the copy-ratio and the allele-fraction
// test pass. A test compares the distance between modes with a threshold times an interval width,
// and a merged record is compared again with its next neighbour.
TEST(ACNVModeller, MergeSimilarSegments) {
    const PosteriorSummary none = summary(kNaN, kNaN, kNaN);
    // A and B are both 2 wide and 1.5 apart, so they merge at threshold 1. C is only 0.4 wide and
    // lies 3 from A, beyond A's width, so that pair stays apart.
    const PosteriorSummary A = summary(0, -1, 1), B = summary(1.5, 0.5, 2.5), C = summary(3, 2.8, 3.2);
    // In the NaN case the first two records merge because each lacks one of the summaries. The
    // result must keep the known value of each kind, copy ratio 9 and fraction 0.1: the third
    // record then matches on copy ratio but fails on fraction, 0.3 apart with widths of 0.02. Had
    // the fraction become NaN, all three would have merged.
    struct Case {
        const char* name;
        std::vector<ACNVSegment> records;
        std::vector<PosteriorSummary> cr, af;
        double tc, ta;
        std::string want;
    } cases[] = {
        // C is similar to B (1.5 < B's width 2) but not to the combined AB
        // (mode 0.75, width sqrt 2).
        {"C against the combined AB",
         {record("c1", 0, 10, 3, 3), record("c1", 10, 20, 3, 3), record("c1", 20, 30, 3, 3)},
         {A, B, C}, {none, none, none}, 1, 1, "c1:0-20 c1:20-30 "},
        {"contigs never merge",
         {record("c1", 0, 10, 3, 3), record("c2", 0, 10, 3, 3), record("c2", 10, 20, 3, 3)},
         {A, A, A}, {A, A, A}, 2, 2, "c1:0-10 c2:0-20 "},
        {"a NaN summary passes either test",
         {record("c1", 0, 10, 0, 3), record("c1", 10, 20, 3, 0), record("c1", 20, 30, 3, 3)},
         {none, summary(9, 8.9, 9.1), summary(9, 8.9, 9.1)}, {summary(0.1, 0.09, 0.11), none, summary(0.4, 0.39, 0.41)}, 2, 2,
         "c1:0-20 c1:20-30 "},
        {"nothing similar stays", {record("c1", 0, 10, 3, 3), record("c1", 10, 20, 3, 3)}, {A, C}, {A, C}, 1, 1,
         "c1:0-10 c1:10-20 "},
        {"one allele test fails", {record("c1", 0, 10, 3, 3), record("c1", 10, 20, 3, 3)}, {A, A}, {A, C}, 1, 1,
         "c1:0-10 c1:10-20 "},
        {"empty list", {}, {}, {}, 2, 2, ""},
        {"a run collapses in one pass",
         {record("c1", 0, 10, 3, 3), record("c1", 10, 20, 3, 3), record("c1", 20, 30, 3, 3), record("c1", 30, 40, 3, 3)},
         {A, A, A, A}, {A, A, A, A}, 2, 2, "c1:0-40 "},
    };
    for (const Case& c : cases) {
        // Merging changes the modeller in place, so each case needs its own.
        ACNVModeller m = modeller(c.records, c.cr, c.af);
        m.mergeSimilarSegments(c.tc, c.ta);
        EXPECT_EQ(c.want, spans(m)) << c.name;
        // Both summary lists must shrink together with the segments, or later lookups by index
        // would pair a segment with another's posterior.
        EXPECT_EQ(m.segments.size(), m.copyRatioSummaries.size()) << c.name;
        EXPECT_EQ(m.segments.size(), m.alleleFractionSummaries.size()) << c.name;
    }
    // The merged record carries the combined summaries and both counts.
    ACNVModeller m = modeller(cases[0].records, cases[0].cr, cases[0].af);
    m.mergeSimilarSegments(1, 1);
    EXPECT_DOUBLE_EQ(0.75, m.copyRatioSummaries[0].mode());
    // Two half-widths of 1 combine to sqrt(1 / (1 + 1)) = sqrt(0.5), so the merged interval is
    // narrower than either input.
    EXPECT_DOUBLE_EQ(0.75 - std::sqrt(0.5), m.copyRatioSummaries[0].low());
    // With NaN on both sides there is nothing to take over, and the merged fraction stays NaN.
    EXPECT_TRUE(std::isnan(m.alleleFractionSummaries[0].mode()));
    // C was not merged but moves from index 2 to 1, behind the combined AB.
    EXPECT_EQ(3, m.copyRatioSummaries[1].mode());
}

// Passes, refits and the final fit: the fits the loop adds to the initial
// one, for the option values the stage passes.
TEST(ACNVModeller, MergingLoopFits) {
    // A refit follows every r-th pass, except that the last or converging pass is followed by the
    // final fit alone. With r 2 and m 5, passes 2 and 4 refit and the final fit makes 3;
    // converging at pass 3 leaves one refit plus the final, 2. With r 0 only the final fit runs,
    // and without passes there is none at all.
    struct Case {
        const char* name;
        int m, r;
        std::vector<int> shrinkBy;  // per pass; 0 = nothing merged
        int passes, fits;
        bool converged;
    } cases[] = {
        {"defaults, both passes merge", 2, 1, {2, 1}, 2, 2, false},
        {"defaults, converged at once", 2, 1, {0}, 1, 1, true},
        {"defaults, second pass converges", 2, 1, {1, 0}, 2, 2, true},
        {"no merging", 0, 1, {}, 0, 0, false},
        {"negative passes", -1, 1, {}, 0, 0, false},
        {"r 0, m 3", 3, 0, {1, 1, 1}, 3, 1, false},
        {"r 0, m 3, converges at 2", 3, 0, {1, 0}, 2, 1, true},
        {"r 2, m 5", 5, 2, {1, 1, 1, 1, 1}, 5, 3, false},
        {"r 2, m 5, converges at 3", 5, 2, {1, 1, 0}, 3, 2, true},
        {"r 1, m 1", 1, 1, {1}, 1, 1, false},
    };
    for (const Case& c : cases) {
        size_t count = 100;
        int pass = 0, fits = 0;
        testing::internal::CaptureStderr();
        // The lambdas stand in for segment count, merge and fit. A merge that removes nothing is
        // what signals convergence, and at() throws if the loop makes more passes than the case
        // lists.
        const int passes = runMergingLoop(
            c.m, c.r, [&] { return count; }, [&] { count -= c.shrinkBy.at(pass++); }, [&] { ++fits; }, true);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.passes, passes) << c.name;
        EXPECT_EQ(c.fits, fits) << c.name;
        // The return value tells only how many passes ran, so convergence has to be read from the
        // log: two passes can end with or without it.
        EXPECT_EQ(c.converged, err.find("Number of segments have converged. \n") != std::string::npos) << c.name << err;
        if (c.passes > 0) {
            EXPECT_NE(std::string::npos, err.find("Iteration 1: before merging: 100 segments, after merging: ")) << err;
            EXPECT_NE(std::string::npos, err.find("Performing final model fitting.\n")) << c.name;
        } else {
            EXPECT_EQ("", err);
        }
    }
}

// The three files from kept chain samples: headers, %.8f rows, NaN as printf
// prints it, parameter rows with their own deciles.
TEST(ACNVModeller, ResultFiles) {
    // The second record has no targets, so its copy-ratio mean is NaN in every sample below and
    // its row must still be written.
    ACNVModeller m({record("chr1", 100, 5000, 12, 7), record("chr2", 0, 900, 0, 4)}, nullptr, 100, 50, 200, 100);
    for (int k = 0; k < 10; ++k) {
        m.copyRatio.keptMeans.push_back({0.25, kNaN});
        // Only the variance differs between samples, which makes it the one parameter whose
        // interval and deciles are distinct; the other rows repeat one number.
        m.copyRatio.keptVariances.push_back(0.01 * (k + 1));
        m.copyRatio.keptOutlierProbabilities.push_back(0.02);
        m.alleleFraction.keptMinorFractions.push_back({0.125, 0.5});
        m.alleleFraction.keptMeanBiases.push_back(1.0);
        m.alleleFraction.keptBiasVariances.push_back(0.05);
        m.alleleFraction.keptOutlierProbabilities.push_back(0.001);
    }
    // The chains are not initialised here, so they are given the records by hand, in the same
    // order as the entries of each kept vector.
    m.copyRatio.segments = m.segments;
    m.alleleFraction.segments = m.segments;
    testutil::TempDir dir;
    const std::string out = dir.path + "/r";
    m.writeResults(out, "TUMOR");
    std::string header = "Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\t"
                         "Segment_Mean_Post_Lo\tSegment_Mean_Post_Hi";
    for (int p = 10; p <= 90; p += 10) header += "\tSegment_Mean_Post_" + std::to_string(p);
    header += "\tMAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi";
    for (int p = 10; p <= 90; p += 10) header += "\tMAF_Post_" + std::to_string(p);
    // Joins n copies with tabs and no trailing tab. The count 12 used below is mode, low and high
    // plus nine deciles.
    auto repeat = [](const std::string& v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (i ? "\t" : "") + v;
        return s;
    };
    const std::string seg = header + "\n" + "TUMOR\tchr1\t100\t5000\t12\t7\t" + repeat("0.25000000", 12) + "\t" +
                            repeat("0.12500000", 12) + "\n" + "TUMOR\tchr2\t0\t900\t0\t4\t" + repeat("nan", 12) +
                            "\t" + repeat("0.50000000", 12) + "\n";
    EXPECT_EQ(seg, testutil::readFile(out + ".seg"));
    // 6 leading columns plus 12 for the copy ratio and 12 for the minor allele fraction.
    EXPECT_EQ(30u, split(testutil::lines(seg)[0]).size());

    const std::string paramHeader =
        "Parameter\tPost_Mode\tPost_Lo\tPost_Hi\tPost_10\tPost_20\tPost_30\tPost_40\tPost_50\tPost_60\tPost_70\tPost_80\t"
        "Post_90\n";
    EXPECT_EQ(paramHeader + "MEAN_BIAS\t" + repeat("1.00000000", 12) + "\nBIAS_VARIANCE\t" + repeat("0.05000000", 12) +
                  "\nOUTLIER_PROBABILITY\t" + repeat("0.00100000", 12) + "\n",
              testutil::readFile(out + ".af.param"));
    // Variances 0.01 .. 0.1: deciles at (n + 1) p; the one window of 9 steps
    // is not narrower than the range.
    const std::vector<std::string> cr = testutil::lines(testutil::readFile(out + ".cr.param"));
    ASSERT_EQ(3u, cr.size());
    EXPECT_EQ(paramHeader, cr[0] + "\n");
    // Field 0 is the name, 1 to 3 are mode, low and high, and 4 to 12 are the deciles. The mode,
    // field 1, is not compared.
    const std::vector<std::string> v = split(cr[1]);
    ASSERT_EQ(13u, v.size());
    EXPECT_EQ("VARIANCE", v[0]);
    EXPECT_EQ("0.01000000", v[2]);
    EXPECT_EQ("0.10000000", v[3]);
    EXPECT_EQ("0.01100000", v[4]);  // 1.1 -> 0.01 + 0.1 * 0.01
    // The median position is 11 * 0.5 = 5.5, halfway between the fifth and sixth values, 0.05 and
    // 0.06; the 90% one is 9.9, giving 0.09 + 0.9 * 0.01.
    EXPECT_EQ("0.05500000", v[8]);
    EXPECT_EQ("0.09900000", v[12]);
    EXPECT_EQ("OUTLIER_PROBABILITY\t" + repeat("0.02000000", 12), cr[2]);

    // A file that cannot be opened: nothing of the three is left once the
    // run's partial outputs are removed.
    testutil::run("mkdir " + dir.path + "/bad.cr.param");
    try {
        m.writeResults(dir.path + "/bad", "TUMOR");
        ADD_FAILURE() << "an unopenable output passed";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Failed to open file " + dir.path + "/bad.cr.param: Is a directory"))
            << e.what();
    }
    // The exception alone does not promise that the sibling files are gone; this call does the
    // cleanup, and it must spare the finished files of the earlier successful write.
    removePartialOutputs();
    EXPECT_FALSE(testutil::exists(dir.path + "/bad.seg"));
    EXPECT_FALSE(testutil::exists(dir.path + "/bad.af.param"));
    EXPECT_TRUE(testutil::exists(out + ".seg"));  // complete: not removed
}
