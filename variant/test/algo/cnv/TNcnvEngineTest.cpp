// Het-site allele counting of --algo TNcnv: the base slots, the binomial
// test against scipy's values, the per-position decision, and the counting
// rules through the driver on hand-placed reads at every step and shard size.
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "TNcnvFixture.h"
#include "algo/cnv/HetSite.h"
#include "algo/cnv/TNcnvEngine.h"

TEST(TNcnvEngine, BaseSlots) {
    for (int b = 0; b < 256; ++b) {
        const char* acgt = "ACGTacgt";
        const char* at = b ? strchr(acgt, b) : nullptr;
        const int want = at ? (int)(at - acgt) % 4 : 4;
        EXPECT_EQ(want, TNcnv::Engine::baseSlot((char)b)) << b;
    }
}

// 2 P(X <= total - major), X ~ Binomial(total, 1/2), from scipy's binom.cdf
// (its binomtest gives the same below 1 and clamps at 1).
TEST(TNcnvEngine, BinomialPValues) {
    struct Case {
        int major, total;
        double p;
    } cases[] = {
        {10, 20, 1.1761970520019531}, {20, 22, 0.00012111663818359375}, {15, 25, 0.42435622215270996},
        {12, 22, 0.8318119049072266}, {8, 16, 1.196380615234375},      {1, 2, 1.5},
        {30, 31, 2.9802322387695312e-08}, {50, 100, 1.0795892373871785}, {70, 100, 7.85013964559367e-05},
        {400, 700, 0.00017847631448562662}, {5000, 9000, 5.581401567014391e-26}, {3, 12, 1.96142578125},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(c.p, HetSiteTest::pValue(c.major, c.total), c.p * 1e-12) << c.major << "/" << c.total;
}

// The cached per-total bound decides as the p-value itself does.
TEST(TNcnvEngine, CachedTestEqualsPValue) {
    for (double t : {0.0, 1e-6, 0.0001211, 0.05, 0.5, 0.999, 1.0, 1.2}) {
        HetSiteTest test(t);
        // Totals in a scattered order, so that the cache grows unevenly.
        for (int k = 0; k < 400; ++k) {
            const int total = 2 + (k * 37) % 400;
            for (int major = 1; major < total; ++major)
                ASSERT_EQ(HetSiteTest::pValue(major, total) > t, test.passes(major, total))
                    << major << "/" << total << " at " << t;
        }
        EXPECT_EQ(HetSiteTest::pValue(50000, 100000) > t, test.passes(50000, 100000));
        EXPECT_EQ(HetSiteTest::pValue(51000, 100000) > t, test.passes(51000, 100000));
    }
}

TEST(TNcnvEngine, CallHetSite) {
    struct Case {
        int counts[5];  // A C G T N
        char ref;
        bool normal;
        int minRaw;
        double pThresh;
        int wantRef, wantAlt;
    } cases[] = {
        {{20, 0, 0, 0, 3}, 'A', true, 15, 0.05, 0, 0},     // one base: never het
        {{20, 0, 0, 0, 3}, 'A', true, 15, 0.0, 0, 0},
        {{0, 0, 0, 0, 30}, 'A', true, 15, 0.0, 0, 0},      // N only
        {{10, 10, 0, 0, 0}, 'A', true, 15, 0.05, 10, 10},  // p > 1
        {{10, 10, 0, 0, 0}, 'C', true, 15, 0.999, 10, 10},
        {{10, 10, 0, 0, 0}, 'A', true, 15, 1.0, 10, 10},
        {{20, 2, 0, 0, 0}, 'A', true, 15, 0.05, 0, 0},     // p 1.2e-4
        {{20, 2, 0, 0, 0}, 'A', true, 15, 0.0001, 20, 2},
        {{2, 20, 0, 0, 0}, 'A', true, 15, 0.0001, 2, 20},
        {{7, 7, 0, 0, 1}, 'A', true, 15, 0.05, 7, 7},      // depth 15 with the N
        {{7, 7, 0, 0, 0}, 'A', true, 15, 0.05, 0, 0},      // depth 14
        {{7, 7, 0, 0, 0}, 'A', true, 14, 0.05, 7, 7},
        {{5, 4, 3, 3, 0}, 'G', true, 15, 0.05, 3, 12},     // every other base is alternate
        {{8, 8, 0, 0, 2}, 'R', true, 15, 0.05, 2, 14},     // IUPAC reference: the N count
        {{8, 8, 0, 0, 2}, 'N', true, 15, 0.05, 2, 14},
        {{8, 8, 0, 0, 20}, 'N', true, 15, 0.05, 0, 0},     // more N than bases: no alternate count
        {{8, 8, 0, 0, 2}, 'a', true, 15, 0.05, 8, 8},      // a soft-masked reference
        {{15, 0, 0, 0, 0}, 'A', false, 15, 0.05, 15, 0},   // tumour: depth only
        {{0, 14, 0, 0, 1}, 'A', false, 15, 0.05, 0, 14},
        {{8, 6, 0, 0, 0}, 'A', false, 15, 0.05, 0, 0},
        {{0, 0, 0, 0, 15}, 'A', false, 15, 0.05, 0, 0},    // N only: nothing to report
        {{0, 0, 0, 0, 0}, 'A', false, 0, 0.05, 0, 0},
    };
    for (const Case& c : cases) {
        HetSiteTest test(c.pThresh);
        int ref = -1, alt = -1;
        TNcnv::Engine::callHetSite(c.counts, c.ref, c.minRaw, test, c.normal, ref, alt);
        EXPECT_EQ(c.wantRef, ref) << c.counts[0] << " " << c.counts[1] << " ref " << c.ref << " normal " << c.normal;
        EXPECT_EQ(c.wantAlt, alt) << c.counts[0] << " " << c.counts[1] << " ref " << c.ref << " normal " << c.normal;
    }
}

namespace {

const char* const kNormal =
    "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n"
    "c1\t151\t10\t10\nc1\t251\t7\t7\nc1\t351\t8\t8\nc1\t1101\t10\t10\nc1\t1200\t10\t10\nc1\t1501\t2\t14\n"
    "c1\t1701\t10\t10\nc1\t2551\t12\t10\nc1\t2851\t10\t10\n";
const char* const kTumor = "c1\t151\t15\t0\nc1\t251\t0\t14\nc1\t1101\t10\t10\n";

// kNormal with a line inserted before the one of position `before`.
std::string with(const std::string& text, const std::string& before, const std::string& line) {
    const size_t at = text.find("c1\t" + before + "\t");
    return text.substr(0, at) + line + text.substr(at);
}

}  // namespace

// Every counting rule on the fixture's reads, as the files show them.
TEST(TNcnvEngine, CountingRules) {
    testutil::TempDir dir;
    tncnvtest::writeInputs(dir.path);
    const std::string n = kNormal, t = kTumor;
    struct Case {
        std::string driverArgs, algoArgs, normal, tumor;
    } cases[] = {
        {"", "", n, t},
        {" -t 8 --traverse_param 1000/100", "", n, t},     // a target over eight steps
        {" -t 4 --traverse_param 300/100", "", n, t},      // and over three shards
        {" -t 2 --traverse_param 10000/1000", "", n, t},
        {" --traverse_param 1000000/1000", "", n, t},
        {"", " --min_map_qual 29", with(n, "1101", "c1\t401\t15\t10\n"), t},
        {"", " --min_base_qual 19", with(n, "1101", "c1\t1051\t15\t10\n"), t},
        {"", " --read_flag_mask pass=dup", with(n, "2851", "c1\t2601\t10\t10\n"), t},
        {"", " --min_raw_reads 14", with(n, "351", "c1\t301\t7\t7\n"),
         with(t, "1101", "c1\t351\t8\t6\n")},
        {"", " --pThresh 0", with(n, "251", "c1\t201\t20\t2\n"), t},
        {"", " --pThresh 0.0001", with(n, "251", "c1\t201\t20\t2\n"), t},
        {"", " --pThresh 1", "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nc1\t151\t10\t10\nc1\t251\t7\t7\nc1\t351\t8\t8\n"
                             "c1\t1101\t10\t10\nc1\t1200\t10\t10\nc1\t1501\t2\t14\nc1\t1701\t10\t10\nc1\t2851\t10\t10\n",
         t},
    };
    for (const Case& c : cases) {
        testutil::DriverRun r = testutil::runDriver(
            tncnvtest::run(" -i in.bam --interval t.bed" + c.driverArgs) + c.algoArgs + " out", dir.path);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(c.normal, testutil::readFile(dir.path + "/out_normal.het")) << c.driverArgs << c.algoArgs;
        EXPECT_EQ(c.tumor, testutil::readFile(dir.path + "/out_tumor.het")) << c.driverArgs << c.algoArgs;
        // Read back: the 1-based positions stored 0-based, in file order.
        const std::vector<cnv::HetSite> back = cnv::readHetSites((dir.path + "/out_normal.het").c_str());
        ASSERT_FALSE(back.empty());
        EXPECT_EQ("c1", back[0].contig);
        EXPECT_EQ(150u, back[0].pos);
        EXPECT_EQ(testutil::lines(c.normal).size() - 1, back.size());
    }
}
