// The pileup genotyper: its likelihood lookup, its option checks, and driver
// runs on small BAMs built here, one behaviour per table row.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "TestUtil.h"
#include "algo/StageTestUtil.h"
#include "algo/vcall/Genotyper.h"
#include "algo/vcall/LikelihoodLookup.h"
#include "readdata/BamTestUtil.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadClip.h"

// Apart from the file-local names of the other files of a unity batch.
namespace genotypertest {

namespace {

using testutil::run;
using testutil::shellQuote;

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kDriver = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";

// ---- the lookup ----

double r6(double v) { return std::round(v * 1e6) / 1e6; }

TEST(GenotyperLookup, DiploidAndHaploidValuesOfOneBase) {
    LikelihoodLookup d;
    d.init(2, 17, 1);
    ASSERT_EQ(d.stride, 10);
    const double* v = d.single(30, 0);
    // AA, AC, CC, AG, CG, GG, AT, CT, GT, TT
    const double want[10] = {-0.000478, -0.301349, -3.435781, -0.301349, -3.435781,
                             -3.435781, -0.301349, -3.435781, -3.435781, -3.435781};
    for (int g = 0; g < 10; ++g) EXPECT_DOUBLE_EQ(r6(v[g]), want[g]) << g;
    for (int b1 = 0; b1 < 4; ++b1)
        for (int b2 = 0; b2 < 4; ++b2)
            for (int g = 0; g < 10; ++g) EXPECT_NEAR(d.pair(0, 0, b1, b2)[g], 0, 1e-12) << b1 << b2 << g;
    // Two agreeing mates count as one fragment: far less than twice one base.
    EXPECT_GT(d.pair(30, 30, 1, 1)[0], 2 * d.single(30, 1)[0] + 2);

    LikelihoodLookup h;
    h.init(1, 17, 1);
    EXPECT_EQ(h.stride, 4);
    EXPECT_EQ(h.pair(30, 30, 0, 0), nullptr);
    EXPECT_DOUBLE_EQ(r6(h.single(30, 0)[0]), -0.000435);
    for (int g = 1; g < 4; ++g) EXPECT_DOUBLE_EQ(r6(h.single(30, 0)[g]), -3.477121);
}

TEST(GenotyperLookup, StridesAndGenotypeOrder) {
    const int strides[] = {4, 10, 20, 36};
    for (int p = 1; p <= 4; ++p) {
        LikelihoodLookup l;
        l.init(p, 17, 1);
        EXPECT_EQ(l.stride, strides[p - 1]) << p;
        for (int g = 0; g < l.genotypeCount(); ++g) EXPECT_EQ(l.indexOf(l.genotypes[size_t(g)].data()), g);
        for (int g = l.genotypeCount(); g < l.stride; ++g) EXPECT_EQ(l.single(20, 2)[g], 0.0);
    }
    LikelihoodLookup l;
    l.init(2, 17, 1);
    const int32_t cg[4] = {0, 1, 1, 0};
    EXPECT_EQ(l.indexOf(cg), 4);
}

TEST(GenotyperLookup, TiesOfTheBestGenotype) {
    // Genotypes in VCF order: ploidy 1 A C G T; ploidy 2 AA AC CC AG CG GG AT CT GT TT.
    struct Case {
        int ploidy, ref;
        std::vector<int> tied;  // genotypes sharing the maximum, the rest lower
        int best;
    } cases[] = {
        {2, 1, {0, 2}, 2},     // AA against CC on reference C: the reference genotype
        {2, 0, {1, 3}, 1},     // AC against AG on reference A: the earlier genotype
        {2, 3, {4, 9}, 9},     // CG against TT on reference T
        {2, 3, {1, 4}, 1},     // no reference genotype among the tied
        {2, 0, {0, 5}, 0},     // the reference genotype is also the first
        {1, 2, {0, 2}, 2},     // A against G on reference G
        {1, 2, {1, 3}, 1},
        {3, 1, {0, 3}, 0},     // above ploidy 2 only the order counts
    };
    for (const Case& c : cases) {
        LikelihoodLookup l;
        l.ploidy = c.ploidy;
        l.genotypes.resize(c.ploidy == 1 ? 4 : c.ploidy == 2 ? 10 : 20);
        std::vector<double> v(l.genotypes.size(), -7.5);
        for (int g : c.tied) v[size_t(g)] = -1.25;
        EXPECT_EQ(l.bestGenotype(v.data(), c.ref), c.best) << "ploidy " << c.ploidy << " ref " << c.ref;
        // One genotype strictly better wins whatever the ties.
        v[v.size() - 1] = -0.5;
        EXPECT_EQ(l.bestGenotype(v.data(), c.ref), int(v.size()) - 1);
    }
}

TEST(GenotyperLookup, VectorAndScalarAccumulationAgree) {
    LikelihoodLookup l;
    l.init(2, 17, 1);
    alignas(16) double a[10] = {0}, b[10] = {0};
    for (int q = 0; q < 60; ++q)
        for (int c = 0; c < 4; ++c) {
            addVector(a, l.single(q, c), 10);
            addVectorScalar(b, l.single(q, c), 10);
        }
    for (int g = 0; g < 10; ++g) EXPECT_EQ(a[g], b[g]);
}

// ---- options ----

class GenotyperOptions : public stagetest::StageSetup<Genotyper> {
protected:
    GenotyperOptions() : StageSetup("Genotyper") {}
    void SetUp() override {
        StageSetup::SetUp();
        ref.reset(new FAHandle((kData + "/ref/ref.fa.gz").c_str()));
        ctx.reference = ref.get();
    }
    std::unique_ptr<FAHandle> ref;
};

TEST_F(GenotyperOptions, Refusals) {
    testutil::TempDir dir("gtopt");
    // A given VCF naming a contig the reference lacks.
    const std::string bad = dir / "bad.vcf.gz";
    testutil::writeFile(dir / "bad.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chr20_10M,length=100>\n"
                                         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr20_10M\t5\t.\tA\tC\t.\t.\t.\n");
    run("bgzip -c " + dir / "bad.vcf" + " > " + bad + " && tabix -p vcf " + bad);
    const struct {
        std::vector<std::string> args;
        std::string error;  // "" accepted
    } cases[] = {
        {{"out.vcf"}, ""},
        {{"--emit_mode", "gvcf", "out.vcf"}, "Genotyper: unknown emit mode gvcf"},
        {{"--emit_mode", "ALL", "out.vcf"}, ""},
        {{"--var_type", "both", "out.vcf"}, ""},
        {{"--var_type", "ALL", "out.vcf"}, ""},
        {{"--var_type", "mnp", "out.vcf"}, "Genotyper: unknown variant type mnp"},
        {{"--genotype_model", "exact", "out.vcf"}, "Genotyper: unknown genotype model exact"},
        {{"--min_base_qual", "-1", "out.vcf"}, "Genotyper: invalid min_base_qual -1"},
        {{"--min_base_qual", "256", "out.vcf"}, "Genotyper: invalid min_base_qual 256"},
        {{"--min_base_qual", "abc", "out.vcf"}, "Genotyper: invalid min_base_qual abc"},
        {{"--min_base_qual", "0", "out.vcf"}, ""},
        {{"--cap_base_qual", "2", "out.vcf"}, "Genotyper: invalid cap_base_qual 2"},
        {{"--cap_base_qual", "1x", "out.vcf"}, "Genotyper: invalid cap_base_qual 1x"},
        {{"--call_conf", "abc", "out.vcf"}, "Genotyper: invalid call_conf abc"},
        {{"--ploidy", "0", "out.vcf"}, "Genotyper: invalid ploidy 0"},
        {{"--ploidy", "3", "out.vcf"}, ""},
        {{"--phmm_param", "indelGOP=40,", "out.vcf"}, ""},
        {{"--phmm_param", "indelGOP", "out.vcf"}, "Genotyper: invalid phmm_param format indelGOP"},
        {{"--phmm_param", "indelGOP=", "out.vcf"}, "Genotyper: invalid phmm_param format indelGOP="},
        {{"--phmm_param", "indelGOP=4x", "out.vcf"}, "Genotyper: invalid phmm_param format indelGOP=4x"},
        {{"--phmm_param", "indelGOP=40.5", "out.vcf"}, "Genotyper: invalid phmm_param settings indelGOP=40.5"},
        {{"--phmm_param", "indelGCP=8", "--phmm_param", "indelGOP=300", "out.vcf"},
         "Genotyper: invalid phmm_param settings indelGCP=8,indelGOP=300"},
        {{"--bogus", "out.vcf"}, "Genotyper: unknown option"},
        {{}, "Genotyper: missing output file"},
        {{"a.vcf", "b.vcf"}, "Genotyper: extra argument after output"},
        {{"--merge", "a.vcf", "b.vcf"}, "Genotyper: --merge must not have input reference or bam files"},
        {{"--sample", "D1,D1", "out.vcf"}, "Genotyper: invalid sample list"},
        {{"--sample", "D9", "out.vcf"}, "Genotyper: invalid sample list"},
        {{"--given", bad, "out.vcf"}, "Genotyper: contigs in vcf " + bad + " are not compatible with the reference"},
    };
    for (const auto& c : cases) {
        std::string args;
        for (const std::string& a : c.args) args += a + " ";
        const std::string e = error(c.args);
        if (c.error.empty())
            EXPECT_EQ(e, "") << args;
        else
            EXPECT_NE(e.find(c.error), std::string::npos) << args << " gave: " << e;
    }
    ctx.reference = nullptr;
    EXPECT_NE(error({"out.vcf"}).find("Genotyper: Missing reference"), std::string::npos);
    ctx.readCache = nullptr;
    EXPECT_NE(error({"out.vcf"}).find("Genotyper: Missing reference and bam input"), std::string::npos);
    // Without inputs only merge mode is possible.
    EXPECT_NE(error({"--merge", "a.vcf"}).find("Genotyper: no partial files for merge"), std::string::npos);
    EXPECT_EQ(error({"--merge", "a.vcf", "b.vcf"}), "");
    ctx.reference = ref.get();
    EXPECT_NE(error({"out.vcf"}).find("Genotyper: Missing bam input"), std::string::npos);
}

TEST_F(GenotyperOptions, SampleColumnsFollowTheGivenOrder) {
    // D1 holds one sample: the column of a second one is refused by name.
    testing::internal::CaptureStderr();
    EXPECT_NE(error({"--sample", "D1,D1", "out.vcf"}), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Genotyper: sample name D1 is already specified"),
              std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_NE(error({"--sample", "B", "--sample", "D1", "out.vcf"}), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Genotyper: sample name B is not in input"),
              std::string::npos);
    // Starting the stage opens its output: keep it out of the working directory.
    testutil::TempDir dir("gtsamples");
    auto g = make({"--sample", "D1", dir / "out.vcf"});
    ASSERT_EQ(g->samples, std::vector<std::string>{"D1"});
    EXPECT_EQ(g->sampleOrder, std::vector<int>{0});
    EXPECT_EQ(g->sampleIndex, std::vector<int>{0});
    // The lookup is built when the driver starts the stage, not at set-up.
    EXPECT_EQ(g->lookup.stride, 0);
    g->init();
    EXPECT_EQ(g->lookup.stride, 10);
    auto triploid = make({"--ploidy", "3", dir / "out3.vcf"});
    triploid->init();
    EXPECT_EQ(triploid->lookup.stride, 20);
}



// Given sites at 100 and 900 of a step: the step narrows to [100, 901), the
// trimmed SNP and indel land in their maps, the rest are other sites.
TEST_F(GenotyperOptions, GivenSitesNarrowTheStep) {
    testutil::TempDir dir("gtgiven");
    const std::string vcf = dir / "given.vcf";
    testutil::writeFile(vcf, "##fileformat=VCFv4.2\n##contig=<ID=chr20_10M,length=3000000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                             "chr20_10M\t1500101\t.\tAT\tgT,NT\t.\t.\t.\n"
                             "chr20_10M\t1500501\t.\tC\tG\t.\tLowQual\t.\n"
                             "chr20_10M\t1500601\t.\tC\t*,<NON_REF>\t.\tPASS\t.\n"
                             "chr20_10M\t1500901\t.\tCAA\tCA\t.\tPASS\t.\n");
    run("bgzip -f " + vcf + " && tabix -p vcf " + vcf + ".gz");
    auto g = make({"--var_type", "both", "--given", vcf + ".gz", "out.vcf"});
    AlgoContext ectx = ctx;
    ectx.shard.contig = "chr20_10M";
    ectx.shard.start = 1500000;
    ectx.shard.end = 1510000;
    ectx.contig = cache->setContig("chr20_10M");
    Genotyper::Engine e(ectx, g.get());
    e.init();
    Locus b = 1500000, end = 1501000;
    ASSERT_TRUE(e.loadGivenAlleles(b, end));
    EXPECT_EQ(b, 1500100u);
    EXPECT_EQ(end, 1500901u);
    // AT>gT,NT: the SNP A>G, upper-cased; N has no code and is dropped.
    ASSERT_EQ(e.givenSnpAlleles.size(), 1u);
    EXPECT_EQ(e.givenSnpAlleles.begin()->first, 1500100u);
    EXPECT_EQ(std::string(e.givenSnpAlleles.begin()->second.begin(), e.givenSnpAlleles.begin()->second.end()), "G");
    ASSERT_EQ(e.indelCandidates.size(), 1u);
    EXPECT_EQ(e.indelCandidates.begin()->first, 1500900u);
    ASSERT_EQ(e.indelCandidates.begin()->second.size(), 1u);
    EXPECT_EQ(e.indelCandidates.begin()->second[0].ref, "CA");
    EXPECT_EQ(e.indelCandidates.begin()->second[0].alt, "C");
    EXPECT_EQ(e.givenOtherSites, std::set<Locus>{1500600});
    Locus b2 = 1501000, e2 = 1502000;
    EXPECT_FALSE(e.loadGivenAlleles(b2, e2));
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// The pileup of a step adds tabulated vectors into reused buffers: once warm
// neither single reads nor mate pairs allocate, and repeating the pileup
// gives the same sums.
TEST_F(GenotyperOptions, PileupAllocatesNothingOnceWarm) {
    testutil::TempDir dir("gtwarm");
    auto g = make({dir / "out.vcf"});
    g->init();
    AlgoContext ectx = ctx;
    ectx.shard.contig = "chr20_10M";
    ectx.shard.start = 1500000;
    ectx.shard.end = 1510000;
    ectx.contig = cache->setContig("chr20_10M");
    ASSERT_NE(ectx.contig, nullptr);
    Genotyper::Engine e(ectx, g.get());
    e.init();
    const Locus b = 1505000, end = 1506000;
    cache->load(b, end);
    e.exec(b, end);
    std::list<Read*> reads, pairs;
    cache->fetch(b, end, g->param.readFlagMask, reads);
    ASSERT_GT(reads.size(), 50u);
    extractOverlappingMates(reads, pairs);
    ASSERT_GT(pairs.size(), 10u);
    std::vector<double> first;
    long before = 0;
    for (int round = 0; round < 5; ++round) {
        if (round == 1) before = testutil::allocationCount();
        e.resetAccumulators(int(end - b));
        e.pileup(reads, b, end);
        e.pileupPairs(pairs, b, end);
        if (round == 0) first.assign(e.vectorAt(0, 0), e.vectorAt(0, 0) + 10 * (end - b));
    }
    EXPECT_EQ(testutil::allocationCount() - before, 0);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), e.vectorAt(0, 0)));
    int covered = 0;
    for (Locus p = 0; p < end - b; ++p) covered += e.counts()[p].depth > 0;
    EXPECT_GT(covered, 900);
}
#endif

}  // namespace

}  // namespace genotypertest
