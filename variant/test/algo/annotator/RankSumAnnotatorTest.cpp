/*
 * Checks the rank-sum annotations from reads to output text, and rankSumTest itself for large
 * groups. Most tests build reads over position 100, attach them to a site as a pileup or as clips
 * with per-allele likelihood rows, select annotations, run, and compare the INFO text. Others
 * start from raw "value,count" histograms, as in a merged record, or take the U statistic from
 * scipy through a Python script. Reads and site must be complete before run(), which computes the
 * values.
 */
#include "algo/annotator/RankSumAnnotator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

#include "TestUtil.h"
#include "algo/annotator/AnnotatorTestUtil.h"
#include "base/Statistics.h"

namespace {

using annottest::Reads;
using annottest::Site;

// Formats as the annotations are printed, so that a wanted text can be computed with rankSumTest
// instead of being typed in.
std::string fmt3(double v) {
    char b[32];
    snprintf(b, sizeof b, "%.3f", v);
    return b;
}

// Clip mode: each read REF or ALT by its row; site 100.
TEST(RankSumAnnotator, ClipCases) {
    // One read of ten bases starting at 95, so a plain 10M read has the site at offset 5 and four
    // bases between it and the end, which is the 4.000 in the cases. `row` holds one
    // log-likelihood per allele, REF first, and the better one must lead by more than 0.2.
    struct R {
        std::string cigar;
        int mapq;
        int qual;  // at every base
        std::vector<double> row;
    };
    struct Case {
        const char* what;
        std::vector<R> reads;
        std::string mqrs, bqrs, endDist;
    } cases[] = {
        {"no ALT read: no rank sums, the end distance from REF reads",
         {{"10M", 60, 30, {0, -3}}, {"10M", 50, 30, {0, -3}}}, "<none>", "<none>", "4.000"},
        {"all values equal", {{"10M", 60, 30, {0, -3}}, {"10M", 60, 30, {-3, 0}}}, "0.000", "0.000", "4.000"},
        {"a margin of exactly 0.2 is no support",
         {{"10M", 60, 30, {0, -3}}, {"10M", 20, 30, {-0.2, 0}}}, "<none>", "<none>", "4.000"},
        {"MAPQ 255 is not used", {{"10M", 60, 30, {0, -3}}, {"10M", 255, 30, {-3, 0}}}, "<none>", "<none>", "4.000"},
        // The site in a deletion: the base after it gives quality and
        // position (offset 5 of 10: distance 4).
        {"inside a deletion", {{"10M", 60, 30, {0, -3}}, {"4M3D6M", 60, 20, {-3, 0}}}, "0.000", "", "4.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reads r;
        for (const R& x : c.reads) {
            // Gives all ten bases the same quality, so the wanted values do not depend on which
            // base is taken.
            Read* rd = r.add(95, x.cigar, "", 0, x.mapq, std::vector<uint8_t>(10, uint8_t(x.qual)));
            r.clip(rd, x.row);
        }
        Site s("A", {"C"}, 1);
        s.addCalled("0/1");
        s.reads(r, false, true);
        s.select({"MQRankSum", "BaseQRankSum", "ReadPosEndDist"});
        s.run();
        EXPECT_EQ(s["MQRankSum"], c.mqrs);
        if (!c.bqrs.empty()) EXPECT_EQ(s["BaseQRankSum"], c.bqrs);
        EXPECT_EQ(s["ReadPosEndDist"], c.endDist);
    }
}

TEST(RankSumAnnotator, PileupCases) {
    // Base quality 5 is not used; an ALT base counts for single-base ALTs.
    Reads r;
    std::string ref(10, 'A'), alt = ref;
    // Offset 5 is position 100, the site, so this read shows the ALT base there.
    alt[5] = 'C';
    std::vector<uint8_t> q5(10, 30), q30(10, 30);
    // Only the base at the site is poor. That is enough to drop the whole read from the
    // comparison: its MAPQ 10 must not join the ALT group, which stays {20}.
    q5[5] = 5;
    r.add(95, "10M", ref, 0, 60, q30);
    r.add(95, "10M", ref, 0, 40, q30);
    r.add(95, "10M", alt, 0, 20, q30);
    r.add(95, "10M", alt, 0, 10, q5);
    Site s("A", {"C"}, 1);
    s.addCalled("0/1");
    s.reads(r, true, false);
    s.select({"MQRankSum", "NBQ", "ReadPosEndDist", "AS_MQRankSum"});
    s.run();
    // One ALT (MAPQ 20) against REF 60 and 40.
    EXPECT_EQ(s["MQRankSum"], fmt3(rankSumTest(-1, {20}, {60, 40})));
    EXPECT_EQ(s["NBQ"], "30.000");
    EXPECT_EQ(s["ReadPosEndDist"], "4.000");
    EXPECT_EQ(s["AS_MQRankSum"], "<none>");  // no histograms from pileups
}

TEST(RankSumAnnotator, RawFormsAndMergedRecords) {
    // A gVCF site with REF and two ALTs: three entries, an empty one for an
    // allele without reads.
    Reads r;
    r.clip(r.add(95, "10M", "", 0, 60), {0, -3, -3});
    r.clip(r.add(95, "10M", "", 0, 60), {0, -3, -3});
    r.clip(r.add(95, "10M", "", 0, 30), {-3, 0, -3});
    Site g("A", {"C", "<NON_REF>"}, 1);
    // Three alleles at ploidy 2 make six genotypes, ordered 0/0, 0/1, 1/1, 0/2, 1/2, 2/2; the best
    // value, 0, stands at 0/1.
    g.add(2, {-5, 0, -5, -9, -9, -9});
    g.reads(r, false, true);
    g.select({"AS_MQRankSum", "AS_ReadPosRankSum"}, true);
    g.run();
    // Groups are split by "|" in allele order, each a list of value,count pairs: MAPQ 60 twice for
    // REF, 30 once for C, nothing for <NON_REF>.
    EXPECT_EQ(g["AS_RAW_MQRankSum"], "60,2|30,1|");
    EXPECT_EQ(g["AS_RAW_ReadPosRankSum"], "4,2|4,1|");

    struct Case {
        const char* what;
        int type;
        std::string raw, want;
    } cases[] = {
        {"one ALT", 1, "60,2|30,1", fmt3(rankSumTest(-1, {30}, {60, 60}))},
        {"NaN for an ALT without reads", 1, "60,2|", "."},
        {"malformed text left out", 1, "60,2|30", "<none>"},
        {"no kept ALT differs: keys erased", 0, "60,2|30,1", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Type 0 makes the ALT equal to REF, which leaves no differing allele to annotate.
        Site s("A", {c.type ? "C" : "A"}, c.type);
        s.addCalled("0/1");
        s.select({"AS_MQRankSum", "MQRankSum"});
        // The record is filled by hand here, because the raw text and the old MQRankSum have to be
        // on it before run().
        s.ctx.fillSite(s.vc);
        s.ctx.fillGenotypes(s.vc);
        s.vc.addInfo("AS_RAW_MQRankSum", "%s", c.raw.c_str());
        s.vc.addInfo("MQRankSum", "%s", "1.5");
        s.run(false);
        EXPECT_EQ(s["AS_MQRankSum"], c.want);
        // The raw key has to go in every case, even when its text is malformed and gives no final
        // value.
        EXPECT_EQ(s["AS_RAW_MQRankSum"], "<none>");
        // A ready MQRankSum has no reads here to be recomputed from, so it passes through unless
        // the site has no real ALT.
        EXPECT_EQ(s["MQRankSum"], c.type ? "1.5" : "<none>");
    }
}

// Groups above 9: the normal approximation with U from scipy's
// Mann-Whitney test and the tie-corrected variance.
TEST(RankSumAnnotator, LargeGroupsAgainstScipy) {
    std::mt19937 rng(11);
    struct G {
        std::vector<int> alt, ref;
    };
    std::vector<G> groups;
    for (int k = 0; k < 5; ++k) {
        G g;
        // Sizes run from 10 to 39, which keeps both groups above the limit of 9. The small integer
        // ranges below make ties common, so the tie correction is exercised.
        int a = 10 + int(rng() % 30), b = 10 + int(rng() % 30);
        for (int i = 0; i < a; ++i) g.alt.push_back(20 + int(rng() % 20));
        for (int i = 0; i < b; ++i) g.ref.push_back(15 + int(rng() % 30));
        groups.push_back(g);
    }
    std::string script = "import scipy.stats as s\n";
    for (const G& g : groups) {
        std::string a, b;
        for (int v : g.alt) a += std::to_string(v) + ",";
        for (int v : g.ref) b += std::to_string(v) + ",";
        // ALT goes first, as the formula below expects U for the ALT group. Each group prints one
        // line, read back in the same order.
        script += "print('%.10g' % s.mannwhitneyu([" + a + "], [" + b + "], alternative='two-sided').statistic)\n";
    }
    testutil::TempDir dir("ranksum");
    testutil::writeFile(dir.file("u.py"), script);
    std::istringstream out(testutil::peer("/usr/bin/python3 " + dir.file("u.py")));
    for (const G& g : groups) {
        double u;
        ASSERT_TRUE(out >> u);
        std::vector<int> all(g.alt);
        all.insert(all.end(), g.ref.begin(), g.ref.end());
        std::sort(all.begin(), all.end());
        double t = 0;
        // Walks runs of equal values in the sorted list and sums c^3 - c over them: a value seen
        // once adds 0, one seen three times adds 24.
        for (size_t i = 0; i < all.size();) {
            size_t j = i;
            while (j < all.size() && all[j] == all[i]) ++j;
            double c = double(j - i);
            t += c * c * c - c;
            i = j;
        }
        double a = double(g.alt.size()), r = double(g.ref.size()), n = a + r;
        // This is (U - a*r/2 + 1/2) over the standard deviation, with both sides doubled, which
        // turns the usual divisor 12 into 3. The half is added whatever the sign of the
        // difference.
        double want = (2 * u - a * r + 1) / std::sqrt(a * r * (n + 1) * (1 - t / (n * n * n - n)) / 3);
        EXPECT_NEAR(rankSumTest(-1, g.alt, g.ref), want, 1e-9);
    }
}

// A clip linked to its overlapping mate: inside the clip the capped quality
// (the mates agree: at most 20), outside it the read's own (30); nothing is
// read from a capped buffer past the clip.
TEST(RankSumAnnotator, MateCappedQualities) {
    for (int eoff : {10, 4}) {
        Reads r;
        Read* a = r.add(95, "10M", "AAAAACAAAA", 0, 60, std::vector<uint8_t>(10, 30));
        Read* b = r.add(95, "10M", "AAAAACAAAA", 0x10, 60, std::vector<uint8_t>(10, 30));
        r.clip(a, {-3, 0, -9});
        r.clip(b, {-3, 0, -9});
        // Linked only after both clips exist, since `mate` points into the same container. Only
        // the first clip gets a mate, so the second keeps its quality 30 in both rounds.
        ReadClip& c = r.clips[0];
        c.eoff = eoff;  // 4: the site's offset 5 lies past the clip
        c.mate = &r.clips[1];
        c.ovlOff = 0;
        c.ovlLen = 10;
        c.agreeCap = 20;
        Site g("A", {"C", "<NON_REF>"}, 1);
        g.add(2, {-5, 0, -5, -9, -9, -9});
        g.reads(r, false, true);
        g.select({"AS_BaseQRankSum"}, true);
        g.run();
        // The ALT group is the middle one. With the site inside the clip, the linked read drops
        // from 30 to 20 beside the other's 30; with eoff 4 both count as 30.
        EXPECT_EQ(g["AS_RAW_BaseQRankSum"], eoff == 10 ? "|20,1,30,1|" : "|30,2|") << eoff;
    }
}

}  // namespace
