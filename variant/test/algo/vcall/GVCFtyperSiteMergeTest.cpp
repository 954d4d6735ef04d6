// The allele half of the joint genotyper's site merge: allele union and
// maps, spanning deletions, reference-only sites, the ALT limit, breakend
// haplotypes and trimming, on hand-written gVCF records; damaged records
// end in the error that names contig, position and sample.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "GVCFtyperSite.h"
#include "TestUtil.h"
#include "algo/vcall/GVCFtyperSiteMerge.h"
#include "base/Exception.h"

namespace {

using gvcfsite::Site;
using gvcfsite::kPos;
using gvcfsite::alleleText;
using gvcfsite::rec;

// Each case feeds one record per input to a site at VCF position 11. When REFs differ in length,
// the longest becomes the site's and shorter records are padded: A to G under REF ACT turns into
// GCT, with CT appended to both sides.
TEST(GVCFtyperSiteMerge, AlleleUnionAndMaps) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        const char* ref;
        const char* alts;
        // One group per input, split by spaces, with one number per ALT in the record's own order:
        // 1 and up is the place in the merged list, 0 is <NON_REF>, -1 is "*", and -2 is an allele
        // that does not apply here. "-" marks an input without a record.
        const char* maps;
    } cases[] = {
        {"shorter REF extended", {rec("11", "A", "G,<NON_REF>"), rec("11", "ACT", "A,<NON_REF>")}, "ACT", "GCT,A",
         "1,0 2,0"},
        {"one SNP in two inputs", {rec("11", "A", "G,<NON_REF>"), rec("11", "A", "G,<NON_REF>")}, "A", "G", "1,0 1,0"},
        {"upstream deletion gives * last",
         {rec("11", "A", "G,<NON_REF>"), rec("9", "TAA", "T,<NON_REF>")}, "A", "G,*", "1,0 -1,0"},
        {"upstream MNP does not apply", {rec("11", "A", "C,<NON_REF>"), rec("10", "AA", "CC,<NON_REF>")}, "A", "C",
         "1,0 -2,0"},
        {"* of a record beginning here", {rec("11", "A", "*,G,<NON_REF>", ".", "0/1:0,1,2,3,4,5,6,7,8,9")}, "A",
         "G,*", "-1,1,0"},
        {"input without a record", {rec("11", "A", "T,<NON_REF>"), ""}, "A", "T", "1,0 -"},
        {"empty ALT piece does not apply", {rec("11", "A", "G,,<NON_REF>", ".", "0/1:0,1,2,3,4,5,6,7,8,9")}, "A",
         "G", "1,-2,0"},
    };
    for (const Case& c : cases) {
        Site s(c.lines);
        EXPECT_EQ(s.run(), GVCFtyperSiteMerge::kMerged) << c.what;
        EXPECT_EQ(alleleText(s.merge->siteRef), c.ref) << c.what;
        EXPECT_EQ(s.alts(), c.alts) << c.what;
        EXPECT_EQ(s.maps(), c.maps) << c.what;
    }
}

// With nothing but <NON_REF> in the inputs, the emit mode alone decides the outcome: mode 0 drops
// the site, modes 1 and 2 keep it with <NON_REF> as its single ALT.
TEST(GVCFtyperSiteMerge, ReferenceBlocksOnly) {
    const std::string block = "c1\t11\t.\tA\t<NON_REF>\t.\t.\tEND=20\tGT:DP:GQ:MIN_DP:PL\t0/0:30:60:28:0,60,900";
    for (int mode : {0, 1, 2}) {
        Site s({block, block}, 100, mode);
        const GVCFtyperSiteMerge::Outcome o = s.run();
        if (mode == 0) {
            EXPECT_EQ(o, GVCFtyperSiteMerge::kDropped);
            continue;
        }
        EXPECT_EQ(o, GVCFtyperSiteMerge::kNonRefOnly) << mode;
        EXPECT_EQ(s.alts(), "<NON_REF>");
        // <NON_REF> keeps the number 0 in the maps even when it is itself the first entry of the
        // merged list.
        EXPECT_EQ(s.maps(), "0 0");
        // The symbolic ALT sets no limit: REF keeps one base.
        EXPECT_EQ(s.merge->trimLength(), 0);
    }
}

// Going over the limit renumbers the survivors in their merged order. With gains of 30, 5 and 30
// and a limit of 2, G is dropped, its map becomes -2, and T moves from 3 to 2. With 30, 5 and 5
// the tie goes to G, the earlier allele.
TEST(GVCFtyperSiteMerge, AltLimitKeepsTheBestScoredAlleles) {
    // Scores: the PL gain of the best genotype over hom-ref.
    auto input = [](const char* alt, int homRef) {
        // The het genotype has PL 0, so the gain equals homRef: 30,0,40 gives 30 - 0 = 30.
        return rec("11", "A", std::string(alt) + ",<NON_REF>", ".",
                   "0/1:" + std::to_string(homRef) + ",0,40,99,99,99");
    };
    struct Case {
        int a, b, c;
        const char* alts;
        const char* maps;
    } cases[] = {
        {30, 5, 30, "C,T", "1,0 -2,0 2,0"},
        {30, 5, 5, "C,G", "1,0 2,0 -2,0"},
    };
    for (const Case& c : cases) {
        Site s({input("C", c.a), input("G", c.b), input("T", c.c)}, 2);
        ASSERT_EQ(s.run(), GVCFtyperSiteMerge::kMerged);
        EXPECT_EQ(s.alts(), c.alts) << c.a << " " << c.b << " " << c.c;
        EXPECT_EQ(s.maps(), c.maps);
    }
    // No limit (0) and a limit at the count keep all three.
    for (int limit : {0, 3}) {
        // Unlike the cases above, G's low gain of 5 does not cost it its place here, since scores
        // matter just when there are more ALTs than the limit.
        Site s({input("C", 30), input("G", 5), input("T", 30)}, limit);
        s.run();
        EXPECT_EQ(s.alts(), "C,G,T") << limit;
    }
    // A dropped "*" takes the spanning deletions with it.
    Site d({input("C", 30), input("G", 30), rec("9", "TAA", "T,<NON_REF>", ".", "0/1:10,0,40,99,99,99")}, 2);
    d.run();
    EXPECT_EQ(d.alts(), "C,G");
    // "*" gains 10 against 30 for C and G, so it goes, and the upstream deletion's map reads -2
    // instead of -1.
    EXPECT_EQ(d.maps(), "1,0 2,0 -2,0");
}

// The shared bases go at the end because trailing breakends are compared from the ends of their
// haplotypes backwards.
std::string hapOf(const std::string& shared, const std::string& front) { return front + shared; }

// Two trailing breakends become one allele when their haplotypes end in enough equal bases: 25
// suffice here and 19 do not. The fronts TTTTT and GG differ in their last base, so the common end
// is exactly 25 long.
TEST(GVCFtyperSiteMerge, TrailingBreakendsJoinOnSharedHaplotype) {
    const std::string shared = "ACGTTGCAACGGTACCATGGACTGA";  // 25 bases
    ASSERT_EQ(shared.size(), 25u);
    const std::string hapLong = hapOf(shared, "TTTTT");   // 30
    const std::string hapShort = hapOf(shared, "GG");     // 27
    {
        Site s({rec("11", "A", "AG.,<NON_REF>", "BNDHAP=" + hapShort + "|27M"),
                rec("11", "A", "AGCA.,<NON_REF>", "BNDHAP=" + hapLong + "|30M")});
        ASSERT_EQ(s.run(), GVCFtyperSiteMerge::kMerged);
        EXPECT_EQ(s.alts(), "AGCA.");
        // Both inputs map to 1 although their ALT texts differ; the shorter AG. is represented by
        // AGCA. from here on.
        EXPECT_EQ(s.maps(), "1,0 1,0");
        // The longer one keeps only the shared part, its CIGAR clipped alike.
        ASSERT_TRUE(s.merge->bndHap(0));
        EXPECT_EQ(*s.merge->bndHap(0), shared + "|25M");
        std::string v;
        EXPECT_TRUE(s.merge->bndHapValue(v));
        EXPECT_EQ(v, shared + "|25M");
    }
    {
        // 19 shared bases stay apart: longest first.
        const std::string s19 = shared.substr(6);
        // The base before the 19 shared ones is C here and G in hapLong, so the match stops at 19
        // although this haplotype is itself 25 bases long.
        Site s({rec("11", "A", "AG.,<NON_REF>", "BNDHAP=CCCCCC" + s19 + "|25M"),
                rec("11", "A", "AGCA.,<NON_REF>", "BNDHAP=" + hapLong + "|30M")});
        s.run();
        EXPECT_EQ(s.alts(), "AGCA.,AG.");
        // Numbers follow the merged order and not the input order: the second input's AGCA. is
        // number 1 and the first input's AG. is number 2.
        EXPECT_EQ(s.maps(), "2,0 1,0");
    }
}

TEST(GVCFtyperSiteMerge, BreakendHaplotypeTextsThatAreIncomplete) {
    const std::string hap(30, 'C');
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        const char* alts;
        const char* maps;
        // Expected text of the first merged allele's haplotype; an empty string means it is not
        // checked. In the case without a bar, 22 C's match the end of A plus 30 C's, so 22 bases
        // remain, followed by the bar and no CIGAR.
        std::string bndhap;
    } cases[] = {
        // No text: nothing to join or place; the allele does not apply
        // rather than keep its collection code as a merged number.
        {"empty value", {rec("11", "A", "AG.,G,<NON_REF>", "BNDHAP=,", "0/1:0,1,2,3,4,5,6,7,8,9")}, "G", "-2,1,0",
         ""},
        {"absent key", {rec("11", "A", ".GA,<NON_REF>")}, "", "-2,0", ""},
        {"list shorter than ALTs", {rec("11", "A", "G,AG.,<NON_REF>", "BNDHAP=" + hap, "0/1:0,1,2,3,4,5,6,7,8,9")}, "G",
         "1,-2,0", ""},
        // Without '|' the text is all sequence with an empty CIGAR.
        {"no bar, joined and cut",
         {rec("11", "A", "AG.,<NON_REF>", "BNDHAP=" + std::string(22, 'C')),
          rec("11", "A", "AGCA.,<NON_REF>", "BNDHAP=A" + hap)},
         "AGCA.", "1,0 1,0", std::string(22, 'C') + "|"},
        {"leading and trailing never join",
         {rec("11", "A", ".GA,<NON_REF>", "BNDHAP=" + hap + "|30M"),
          rec("11", "A", "AGCA.,<NON_REF>", "BNDHAP=" + hap + "|30M")},
         "AGCA.,.GA", "2,0 1,0", ""},
    };
    for (const Case& c : cases) {
        Site s(c.lines);
        const GVCFtyperSiteMerge::Outcome o = s.run();
        EXPECT_EQ(s.alts(), c.alts) << c.what;
        EXPECT_EQ(s.maps(), c.maps) << c.what;
        // When no ALT is left after the unusable breakends are taken out, the site must be dropped
        // and not reported as merged.
        if (*c.alts == 0) EXPECT_EQ(o, GVCFtyperSiteMerge::kDropped) << c.what;
        if (!c.bndhap.empty()) {
            ASSERT_TRUE(s.merge->bndHap(0)) << c.what;
            EXPECT_EQ(*s.merge->bndHap(0), c.bndhap) << c.what;
        }
    }
}

// The mirror image of the trailing case: leading breakends are compared from the first base on.
// The two haplotypes agree on 24 G's and part at A against T, and the longer .CA stands for both.
TEST(GVCFtyperSiteMerge, LeadingBreakendsJoinOnSharedStart) {
    const std::string shared(24, 'G');
    Site s({rec("11", "A", ".A,<NON_REF>", "BNDHAP=" + shared + "AAAA|20M2I6M"),
            rec("11", "A", ".CA,<NON_REF>", "BNDHAP=" + shared + "TTTTTT|30M")});
    ASSERT_EQ(s.run(), GVCFtyperSiteMerge::kMerged);
    EXPECT_EQ(s.alts(), ".CA");
    EXPECT_EQ(s.maps(), "1,0 1,0");
    // First 24 bases; CIGAR query positions [0, 24 + 3 - 2).
    EXPECT_EQ(*s.merge->bndHap(0), shared + "|25M");
}

// The trim length is the number of end bases shared by REF and the ALTs that have a sequence, with
// at least one base left in each. ACTT, ATT and GCTT share TT, so it is 2; C against A stops it
// there.
TEST(GVCFtyperSiteMerge, TrimmingToTheCommonSuffix) {
    {
        Site s({rec("11", "ACTT", "ATT,GCTT,<NON_REF>", ".", "0/1:" + std::string("0,1,2,3,4,5,6,7,8,9"))});
        ASSERT_EQ(s.run(), GVCFtyperSiteMerge::kMerged);
        EXPECT_EQ(s.merge->trimLength(), 2);
        // Trimming changes the site REF and the merged alleles in place, so the length has to be
        // computed before this call.
        s.merge->applyTrim(2);
        EXPECT_EQ(alleleText(s.merge->siteRef), "AC");
        EXPECT_EQ(s.alts(), "A,GC");
    }
    {
        Site s({rec("11", "ACTT", "ATT,A,<NON_REF>", ".", "0/1:0,1,2,3,4,5,6,7,8,9")});
        s.run();
        // The one-base ALT A does not end in T and has no base to spare, so nothing can be cut.
        EXPECT_EQ(s.merge->trimLength(), 0);
    }
    {
        // "*" and symbolic alleles set no limit; an ALT with no bases left
        // ends the site.
        Site s({rec("11", "ACTT", "AGTT,<NON_REF>"), rec("9", "TAA", "T,<NON_REF>")});
        s.run();
        EXPECT_EQ(s.alts(), "AGTT,*");
        EXPECT_EQ(s.merge->trimLength(), 2);
        s.merge->mergedAlleles[0].length = 0;
        // -1 is a signal and not a length, so callers must check the sign before passing the
        // result to applyTrim.
        EXPECT_EQ(s.merge->trimLength(), -1);
    }
}

// The PL count must fit the ploidy read from GT and the three alleles REF, C and <NON_REF>: 3
// values for haploid, 6 for diploid, 10 for triploid. Five values for 0/1 and six for 0/1/1 are
// therefore refused, while a missing PL or a ./. genotype with six values is accepted.
TEST(GVCFtyperSiteMerge, DamagedGenotypeDataNamesTheSample) {
    auto input = [](const std::string& sample) { return rec("11", "A", "C,<NON_REF>", ".", sample); };
    struct Case {
        std::string sample;
        const char* error;  // null: no error
    } cases[] = {
        {"0/1:30,0,40,99,99", "Inconsistent PL length at c1:11 for sample S2"},
        {"0/1/1:30,0,40,99,99,99", "Inconsistent PL length at c1:11 for sample S2"},
        {"0:30,0,40", nullptr},
        {"0/1:30,x,40,99,99,99", "Invalid PL value at c1:11 for sample S2"},
        {"0/1:30,,40,99,99,99", "Invalid PL value at c1:11 for sample S2"},
        {"0/1:.", nullptr},
        {"0/1", nullptr},
        {"./.:30,0,40,99,99,99", nullptr},
    };
    for (const Case& c : cases) {
        // Three different ALTs against a limit of 1 force the merge to score them, which is what
        // makes it read the PL columns. The record under test comes second, so the error has to
        // name S2 and not simply the first sample.
        Site s({input("0/1:30,0,40,99,99,99"), input(c.sample), rec("11", "A", "G,<NON_REF>"),
                rec("11", "A", "T,<NON_REF>")},
               1);
        // The sample step is left out, so an error found here was raised by the allele merge
        // itself.
        const std::string error = s.errorOf(false);
        if (c.error)
            EXPECT_NE(error.find(c.error), std::string::npos) << c.sample << ": " << error;
        else
            EXPECT_EQ(error, "(none)") << c.sample;
    }
}

// Random damage to gVCF lines: any record that parses is merged, its sample
// columns read and written, without a fault, or refused with an error naming
// the site and the sample.
TEST(GVCFtyperSiteMerge, FuzzedRecordsNeverBreakTheMerge) {
    const std::vector<std::string> seeds = {
        rec("11", "A", "C,<NON_REF>", "BNDHAP=AAAA|4M"),
        rec("11", "ACT", "A,*,<NON_REF>", ".", "1/2:90,60,0,99,99,99,99,99,99,99"),
        rec("11", "A", "AG.,.GA,<NON_REF>", "BNDHAP=" + std::string(25, 'A') + "|25M," + std::string(21, 'A')),
        rec("11", "A", "AGCA.,<NON_REF>", "BNDHAP=" + std::string(25, 'A') + "|3M2D22M"),
        rec("9", "TAA", "T,<NON_REF>", ".", "0/1:30,0,40,99,99,99"),
        "c1\t11\t.\tA\t<NON_REF>\t.\t.\tEND=20\tGT:DP:GQ:MIN_DP:PL\t0/0:30:60:28:0,60,900",
        "c1\t11\t.\tA\tG,<NON_REF>\t50\t.\tDP=9;MQ=50;RAW_MQandDP=900,9;MQRankSum=0.5\t"
        "GT:AD:DP:GQ:PL:SAC:SB\t0/1:4,5,0:9:99:90,0,80,99,99,99:2,2,3,2,0,0:2,2,3,2",
        "c1\t11\t.\tA\tC,<NON_REF>\t50\t.\t.\tGT:GQ:ML:MIN_DP\t0/1:20:0.1,0.7,0.1,0.05,0.05,0:4",
        "c1\t11\t.\tA\t<NON_REF>\t.\t.\tEND=20\tGT:GQ:DP\t0/0:20:8",
    };
    // Tabs, commas, colons, bars and slashes are included so that an edit can shift columns or
    // split lists, not just change a value.
    const std::string alphabet = "ACGT.,|:/*<>0123456789\t;=M-e";
    // The fixed seed lets the same build repeat the same rounds when one of them fails.
    std::mt19937 rng(7);
    int refused = 0, merged = 0;
    for (int round = 0; round < 4000; ++round) {
        std::vector<std::string> lines;
        for (int i = 0; i < 3; ++i) {
            std::string l = seeds[rng() % seeds.size()];
            const int edits = int(rng() % 4);
            // The loop ends once the line is empty, because the modulo by its size would then
            // divide by zero.
            for (int e = 0; e < edits && !l.empty(); ++e) {
                const size_t at = rng() % l.size();
                switch (rng() % 3) {
                case 0: l[at] = alphabet[rng() % alphabet.size()]; break;
                case 1: l.erase(at, 1 + rng() % 8); break;
                default: l.resize(at); break;  // truncated line
                }
            }
            VCFCache::Event probe;
            // Site expects its lines to parse, and the merge runs at a fixed position, so a line
            // that no longer parses or has moved is replaced by the first seed. Positions are
            // 0-based after parsing: 11 must give 10, and the upstream record at 9 must give 8,
            // which is the 2 subtracted when the fourth character is 9.
            if (l.empty() || probe.parse(l.data(), l.size()) < 0 || probe.pos != int32_t(kPos) - 2 * (l[3] == '9'))
                l = seeds[0];
            lines.push_back(l);
        }
        // The small limits of 1 and 2 make the scoring run often, and the three emit modes are
        // mixed in.
        Site s(lines, 1 + int(rng() % 2), int(rng() % 3));
        try {
            if (s.run() != GVCFtyperSiteMerge::kDropped) {
                const int t = s.merge->trimLength();
                std::string v;
                s.merge->bndHapValue(v);
                // The trim comes before the sample step, which writes its values through the
                // merged alleles; -1 is kept away from applyTrim.
                if (t >= 0) s.merge->applyTrim(t);
                s.samplesStep();
            }
            // Dropped sites are counted here too: the counter stands for rounds that ended without
            // an error.
            ++merged;
        } catch (const RuntimeError& e) {
            ++refused;
            // The error gives the site's position, 11, even when the damaged record began upstream
            // at 9.
            EXPECT_NE(std::string(e.what()).find(" at c1:11 for sample S"), std::string::npos) << e.what();
        }
    }
    EXPECT_GT(merged, 0);
    // Both counters must move, or the test could pass without ever reaching one of the two
    // outcomes.
    EXPECT_GT(refused, 0);
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// Two inputs carrying D1's truth sites as gVCF records, merged site by site:
// once warm, the allele part allocates nothing.
TEST(GVCFtyperSiteMerge, WarmMergeAllocatesNothingOverD1Sites) {
    // The records are parsed ahead of the passes, so that parsing does not count towards the
    // allocations measured below.
    std::vector<std::unique_ptr<VCFCache::Event>> a, b;
    for (const std::vector<std::string>& f : gvcfsite::d1TruthSites()) {
        const std::string rest = "\t50\t.\t.\tGT:PL\t0/1:30,0,40,99,99,99";
        const std::string first = f[0] + "\t" + f[1] + "\t.\t" + f[3] + "\t" + f[4] + ",<NON_REF>" + rest;
        // The second input's ALT is the first REF base plus T, so the inputs usually disagree: REF
        // A with truth ALT G gives G and AT, one more than the limit of 1.
        const std::string second = f[0] + "\t" + f[1] + "\t.\t" + f[3] + "\t" + f[3].substr(0, 1) + "T,<NON_REF>" + rest;
        a.emplace_back(new VCFCache::Event);
        b.emplace_back(new VCFCache::Event);
        ASSERT_GE(a.back()->parse(first.data(), first.size()), 0);
        ASSERT_GE(b.back()->parse(second.data(), second.size()), 0);
    }
    ASSERT_GT(a.size(), 400u);
    GVCFtyperParam param;
    param.maxAltAlleles = 1;  // the scores run at every site
    std::vector<std::vector<int32_t>> columns = {{0}, {1}};
    std::vector<std::string> samples = {"A", "B"};
    // One merge object and one inputs vector serve all sites, so buffers grown at one site can be
    // reused at the next.
    GVCFtyperSiteMerge merge(&param, &columns, &samples, 0);
    std::vector<InputRecord> inputs(2);
    long sites = 0;
    auto pass = [&] {
        for (size_t i = 0; i < a.size(); ++i) {
            inputs[0].set(a[i].get());
            inputs[1].set(b[i].get());
            const Locus pos = Locus(a[i]->pos);
            // The reference window handed over is just the record's own REF, from pos to pos plus
            // its length; both inputs have the same REF, so no base beyond it is needed for
            // padding.
            if (merge.mergeAlleles(a[i]->chrom(), pos, inputs, pos, pos + Locus(a[i]->refLength()), a[i]->ref()) !=
                GVCFtyperSiteMerge::kDropped) {
                const int t = merge.trimLength();
                if (t > 0) merge.applyTrim(t);
                ++sites;
            }
        }
    };
    // The first pass lets the buffers grow to the largest site; just the second, over the same
    // sites, is measured.
    pass();
    const long before = testutil::allocationCount();
    pass();
    const long allocations = testutil::allocationCount() - before;
    EXPECT_EQ(allocations, 0) << "over " << a.size() << " sites";
    printf("allele merge: %ld allocations over %zu warm sites\n", allocations, a.size());
    // The counter runs through both passes, hence twice the number of sites. It also proves that
    // no site was dropped, which would have made the zero allocations meaningless.
    EXPECT_EQ(sites, long(2 * a.size()));
}
#endif

}  // namespace
