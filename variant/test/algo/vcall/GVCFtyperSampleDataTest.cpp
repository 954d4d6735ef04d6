// The sample half of the joint genotyper's site merge: likelihoods remapped
// to the merged alleles (<NON_REF> or REF standing in for alleles an input
// lacks), genotype counts, depths and allele depths, values carried over,
// model probabilities, the INFO raw data; damaged sample columns end in an
// error naming contig, 1-based position and sample; once warm nothing is
// allocated per site.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "GVCFtyperSite.h"
#include "TestUtil.h"
#include "base/Exception.h"

namespace {

using gvcfsite::Site;
using gvcfsite::rec;

// A record at VCF position pos with its own FORMAT keys.
std::string line(const std::string& pos, const std::string& ref, const std::string& alt, const std::string& info,
                 const std::string& format, const std::string& sample) {
    return "c1\t" + pos + "\t.\t" + ref + "\t" + alt + "\t50\t.\t" + info + "\t" + format + "\t" + sample;
}

// Likelihoods in PL form (rounded -10 x log10), comma-joined.
std::string pl(const GenotypeLikelihoods& g) {
    std::string s;
    for (double v : g.gl) s += (s.empty() ? "" : ",") + std::to_string(long(std::lround(-10 * v)));
    return s;
}

std::string counts(const SampleFormat& f) {
    std::string s;
    for (int32_t c : f.gtCounts) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

const std::string kBlock = "c1\t11\t.\tA\t<NON_REF>\t.\t.\tEND=20\tGT:DP:GQ:MIN_DP:PL\t0/0:15:30:12:0,30,300";

TEST(GVCFtyperSampleData, SamplesOfASite) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        int ploidy;           // of S2
        const char* likelihoods;  // of S2
        const char* gtCounts;
        const char* format;   // S2's FORMAT values
    } cases[] = {
        {"reference block at a SNP: <NON_REF> likelihoods, depth from MIN_DP",
         {rec("11", "A", "G,<NON_REF>"), kBlock}, 2, "0,30,300", "2,0", "AD=12,0;DP=12;MIN_DP=12"},
        {"a '.' column takes no part", {rec("11", "A", "G,<NON_REF>"), line("11", "A", "G,<NON_REF>", ".", "GT:PL", ".")},
         0, "", "", ""},
        {"./. with PL: likelihoods, no genotype counts",
         {rec("11", "A", "G,<NON_REF>"), rec("11", "A", "G,<NON_REF>", ".", "./.:30,0,40,99,99,99")}, 2, "30,0,40", "",
         ""},
        {"without <NON_REF> an allele it lacks takes REF's likelihoods",
         {rec("11", "A", "G,<NON_REF>"), line("11", "A", "C", ".", "GT:PL", "0/1:20,0,50")}, 2, "20,20,20,0,0,50",
         "1,0,1", ""},
        {"GQ without PL: made-up 0,GQ,10GQ", {rec("11", "A", "G,<NON_REF>"), line("11", "A", "<NON_REF>", ".", "GT:GQ", "0/0:20")},
         2, "0,20,200", "2,0", ""},
        {"GQ without PL in a record of two ALTs: no likelihoods",
         {rec("11", "A", "G,<NON_REF>"), line("11", "A", "C,<NON_REF>", ".", "GT:GQ", "0/0:20")}, 2, "", "2,0,0", ""},
        {"haploid PL remapped", {rec("11", "A", "G,<NON_REF>"), line("11", "A", "C,<NON_REF>", ".", "GT:PL", "1:50,0,70")},
         1, "50,70,0", "0,0,1", ""},
        {"GT allele of a spanning deletion counts for *",
         {rec("11", "A", "G,<NON_REF>"), line("10", "TAA", "T,<NON_REF>", ".", "GT:PL:DP", "0/1:30,0,40,99,99,99:9")}, 2,
         "30,99,99,0,99,40", "1,0,1", "AD=9,0,0;DP=9"},
    };
    for (const Case& c : cases) {
        Site s(c.lines);
        ASSERT_NE(s.run(), GVCFtyperSiteMerge::kDropped) << c.what;
        s.samplesStep();
        const GenotypeLikelihoods& g = s.data->likelihoods[1];
        EXPECT_EQ(g.ploidy, c.ploidy) << c.what;
        EXPECT_EQ(pl(g), c.likelihoods) << c.what;
        EXPECT_EQ(counts(s.data->formats[1]), c.gtCounts) << c.what;
        EXPECT_EQ(s.values("S2"), c.format) << c.what;
    }
    // The made-up likelihoods are marked, so that no PL is written for them.
    Site gq({rec("11", "A", "G,<NON_REF>"), line("11", "A", "<NON_REF>", ".", "GT:GQ", "0/0:20")});
    gq.run();
    gq.samplesStep();
    EXPECT_EQ(gq.data->formats[1].gq, -2);
    EXPECT_EQ(gq.data->formats[0].gq, -1);
    // The QUAL contribution of a PL sample is its hom-REF PL.
    EXPECT_DOUBLE_EQ(gq.qual, 30);
}

TEST(GVCFtyperSampleData, InfoRawData) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        const char* info;
    } cases[] = {
        {"DP and MQ without raw pair give (MQ*MQ*DP, DP); a raw pair is taken as it is",
         {rec("11", "A", "G,<NON_REF>", "DP=30;MQ=50"), rec("11", "A", "G,<NON_REF>", "DP=10;RAW_MQandDP=1000,10")},
         "DP=40;RAW_MQandDP=43.59"},
        {"a record that began before the site gives its DP only",
         {rec("11", "A", "G,<NON_REF>", "BaseQRankSum=-1.0;DP=30;MQ=50"),
          line("10", "TAA", "T,<NON_REF>", "BaseQRankSum=2.5;DP=7;MQ=20", "GT:PL", "0/1:30,0,40,99,99,99")},
         "BaseQRankSum=-1.000;DP=37;RAW_MQandDP=50.00"},
        {"without INFO DP the samples' DP count",
         {rec("11", "A", "G,<NON_REF>", "DP=5"), kBlock}, "DP=17;RAW_MQandDP=60.00"},
        {"END, DB and BNDHAP are not accumulated",
         {rec("11", "A", "G,<NON_REF>", "DB;DP=5;END=11;BNDHAP=AC|2M")}, "DP=5;RAW_MQandDP=60.00"},
    };
    for (const Case& c : cases) {
        Site s(c.lines);
        ASSERT_NE(s.run(), GVCFtyperSiteMerge::kDropped) << c.what;
        s.samplesStep();
        EXPECT_EQ(s.values(""), c.info) << c.what;
        // The accumulators start empty at the next site.
        s.samplesStep();
        EXPECT_EQ(s.values(""), c.info) << c.what;
    }
}

TEST(GVCFtyperSampleData, ModelProbabilities) {
    // ML over REF, G, <NON_REF>: hom-REF 0.1, het G 0.8.
    Site s({line("11", "A", "G,<NON_REF>", ".", "GT:ML", "0/1:0.1,0.8,0.1,0,0,0"),
            line("10", "AA", "CC", ".", "GT:ML", "0/1:0.2,0.5,0.3")});
    ASSERT_EQ(s.run(), GVCFtyperSiteMerge::kMerged);
    s.samplesStep();
    const SampleFormat& a = s.data->formats[0];
    EXPECT_EQ(counts(a), "1,1");
    EXPECT_EQ(a.gq, 7);  // -10 log10(1 - 0.8)
    EXPECT_EQ(s.values("S1"), "ML=0.1,0.8,0.1");
    // The upstream MNP does not apply here: its genotypes count for REF.
    const SampleFormat& b = s.data->formats[1];
    EXPECT_EQ(counts(b), "2,0");
    EXPECT_EQ(b.gq, 1);
    EXPECT_NEAR(s.qual, 10, 1e-9);  // -10 log10 0.1, plus -10 log10 1
}

TEST(GVCFtyperSampleData, DamagedColumnsNameContigPositionAndSample) {
    struct Case {
        std::string record;
        const char* error;
    } cases[] = {
        {line("11", "A", "G,<NON_REF>", ".", "GT:PL", "0/1:30,0,40,99,99,99:7"),
         "FORMAT column corrupted at c1:11 for sample S2"},
        {line("11", "A", "G,<NON_REF>", ".", "GT:PL", "0/1:30,0,40,99,99"), "Inconsistent PL length at c1:11 for sample S2"},
        {line("11", "A", "G,<NON_REF>", ".", "GT:ML", "0/1:0.1,0.9"), "Inconsistent ML length at c1:11 for sample S2"},
        {line("11", "A", "G,C", ".", "GT:AD", "0/1:10,5"), "Inconsistent AD length at c1:11 for sample S2"},
        {line("11", "A", "G,<NON_REF>", ".", "GT:SAC", "0/1:1,2,3,4"), "Inconsistent SAC length at c1:11 for sample S2"},
        {line("11", "A", "G,<NON_REF>", ".", "GT:PL", "0/3:30,0,40,99,99,99"), "Invalid GT value at c1:11 for sample S2"},
        {line("11", "A", "G,<NON_REF>", ".", "GT:PL", "0/x:30,0,40,99,99,99"), "Invalid GT value at c1:11 for sample S2"},
        {line("11", "A", "G,<NON_REF>", ".", "GT:ML", "0/1:0.1,a,0,0,0,0"), "Invalid ML value at c1:11 for sample S2"},
        {line("11", "A", "G,<NON_REF>", ".", "GT:AD:SAC", "0/.:3,4,0:1,2,3,4,0,0"), nullptr},
    };
    for (const Case& c : cases) {
        Site s({rec("11", "A", "G,<NON_REF>"), c.record});
        const std::string error = s.errorOf(true);
        if (c.error)
            EXPECT_NE(error.find(c.error), std::string::npos) << c.record << ": " << error;
        else
            EXPECT_EQ(error, "(none)") << c.record;
    }
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// D1's truth sites as a variant record of one input beside a reference
// block of another: once warm, the sample step allocates nothing.
TEST(GVCFtyperSampleData, WarmSampleStepAllocatesNothingOverD1Sites) {
    std::vector<std::unique_ptr<Site>> sites;
    for (const std::vector<std::string>& f : gvcfsite::d1TruthSites()) {
        const std::string variant = "c1\t11\t.\t" + f[3] + "\t" + f[4] +
                                    ",<NON_REF>\t50\t.\tDP=20;MQ=60;MQRankSum=0.5\tGT:AD:DP:GQ:PL:SB\t"
                                    "0/1:10,9,1:20:99:300,0,400,330,430,760:5,5,4,6";
        const std::string block = "c1\t11\t.\t" + f[3].substr(0, 1) +
                                  "\t<NON_REF>\t.\t.\tEND=30\tGT:DP:GQ:MIN_DP:PL\t0/0:15:30:12:0,30,300";
        sites.emplace_back(new Site({variant, block}));
        if (sites.back()->run() == GVCFtyperSiteMerge::kDropped) sites.pop_back();
    }
    ASSERT_GT(sites.size(), 400u);
    // One engine's sample data for every site, as in a walk.
    Site& engine = *sites[0];
    auto pass = [&] {
        for (std::unique_ptr<Site>& s : sites) {
            engine.vc.clear();
            engine.data->reset();
            const size_t M = s->merge->mergedAlleles.size();
            for (size_t i = 0; i < s->inputs.size(); ++i)
                engine.data->readSampleData("c1", gvcfsite::kPos, i, s->inputs[i], M);
            for (size_t i = 0; i < s->inputs.size(); ++i) {
                const int depth = engine.data->writeSampleFormats(engine.vc, i, s->merge->mergedAlleles);
                engine.data->accumulateInfo(i, s->inputs[i], gvcfsite::kPos, depth);
            }
            engine.data->outputInfo(engine.vc);
        }
    };
    pass();
    const long before = testutil::allocationCount();
    pass();
    const long allocations = testutil::allocationCount() - before;
    EXPECT_EQ(allocations, 0) << "over " << sites.size() << " sites";
    printf("sample step: %ld allocations over %zu warm sites\n", allocations, sites.size());
}
#endif

}  // namespace
