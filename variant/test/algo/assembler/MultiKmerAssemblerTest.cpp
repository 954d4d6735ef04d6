#include <gtest/gtest.h>

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/poisson.hpp>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/MathUtils.h"
#include "readdata/ReadClip.h"

using GRAPH::ReadSequenceList;
using PruneParam = MultiKmerAssembler::PruneParam;

namespace {

// log10 P(X < c) for X binomial(n, p), computed by Boost.
double boostTailBelow(int n, int c, double p)
{
    if (c <= 1) return std::log10(boost::math::pdf(boost::math::binomial(n, p), 0.0));
    return std::log10(boost::math::cdf(boost::math::binomial(n, p), c - 1.0));
}

// The model's tails add terms with the tabulated log10_add, whose
// correction is looked up at a gap step of 1e-4; the sums therefore agree
// with an exact computation to a few 1e-5 in log10, the terms to 1e-9.
constexpr double kTailTolerance = 5e-5;

PruneParam estimated(int k, int pf, double af, double rate, double len = 80.0)
{
    PruneParam p;
    PruneParam::estimate(k, pf, p, 30, af, rate, len);
    return p;
}

}  // namespace

TEST(MultiKmerPruneParamTest, DefaultsOfTheRecord)
{
    const PruneParam p;
    EXPECT_EQ(p.af, 0.2);
    EXPECT_EQ(p.missingRate, 1e-9);
    EXPECT_EQ(p.log10MissingRate, -9.0);
    EXPECT_EQ(p.zScore, 3.0);
    EXPECT_EQ(p.baseErrorRate, 0.001);
    EXPECT_EQ(p.log10BaseErrorRate, -3.0);
    EXPECT_EQ(p.minDepth, 200);
    EXPECT_FALSE(p.local_prune);
    EXPECT_EQ(p.localPruneZ, 2.0);
}

TEST(MultiKmerPruneParamTest, EstimateMinDepthFollowsThePruneFactor)
{
    // k 10, quality 30, af 0.25, rate 1e-9, read length 80.
    const struct {
        int pf;
        int minDepth;
    } cases[] = {{1, 85}, {2, 100}, {3, 110}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pf);
        const PruneParam p = estimated(10, c.pf, 0.25, 1e-9);
        EXPECT_EQ(p.minDepth, c.minDepth);
        EXPECT_NEAR(p.zScore, 6.0, 1e-9);
        EXPECT_EQ(p.af, 0.25);
        EXPECT_EQ(p.missingRate, 1e-9);
        EXPECT_DOUBLE_EQ(p.log10MissingRate, -9.0);
        EXPECT_EQ(p.avgBQ, 30);
        EXPECT_DOUBLE_EQ(p.log10BaseErrorRate, -3.0);
        EXPECT_DOUBLE_EQ(p.baseErrorRate, 0.001);
        // An exact tail agrees on both sides of the found depth.
        const double prob = 0.25 * 70 / 80;
        EXPECT_LT(boostTailBelow(c.minDepth, c.pf, prob), -9.0);
        EXPECT_GE(boostTailBelow(c.minDepth - 5, c.pf, prob), -9.0);
    }
}

TEST(MultiKmerPruneParamTest, ZScoreOfTheMissingRate)
{
    const struct {
        double rate;
        double z;
    } cases[] = {{0.5, 3.0}, {0.05, 3.0}, {0.01, 3.0}, {0.001, 3.2}, {1e-8, 5.8}, {1e-9, 6.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const PruneParam p = estimated(10, 2, 0.25, c.rate);
        EXPECT_NEAR(p.zScore, c.z, 1e-9);
        // The upper normal tail at z is below the rate, one step lower it is not
        // (unless z is still the starting value).
        EXPECT_LT(0.5 * std::erfc(p.zScore / std::sqrt(2.0)), c.rate);
        if (c.z > 3.0) {
            EXPECT_GE(0.5 * std::erfc((p.zScore - 0.2) / std::sqrt(2.0)), c.rate * 0.999999);
        }
    }
}

TEST(MultiKmerPruneParamTest, EstimateRefusesValuesItCannotFinishOn)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        int k;
        double rate;
        const char* names;
    } refused[] = {
        {10, 1e-17, "kmer_missing_rate 1e-17"}, {10, 1.1e-16, "kmer_missing_rate 1.1e-16"},
        {10, 0.0, "kmer_missing_rate 0"},       {10, -0.5, "kmer_missing_rate -0.5"},
        {10, nan, "kmer_missing_rate nan"},     {80, 1e-9, "smallest kmer size 80"},
        {95, 1e-9, "smallest kmer size 95"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.names);
        PruneParam p;
        p.minDepth = -1;
        try {
            PruneParam::estimate(c.k, 2, p, 30, 0.25, c.rate, 80.0);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
        }
        EXPECT_EQ(p.minDepth, -1) << "refused values must leave the record untouched";
    }
    // The smallest usable values still end.
    const PruneParam p = estimated(79, 2, 0.25, 3e-16);
    EXPECT_GT(p.minDepth, 100);
    EXPECT_GT(p.zScore, 6.0);
}

TEST(MultiKmerAssemblerTest, Log10MissProbMatchesAnExactTail)
{
    MultiKmerAssembler a;
    a.pruneParam = estimated(10, 2, 0.25, 1e-9);
    const ReadSequenceList empty(0, 0);
    const struct {
        int dp, len, count, k, mode;
    } cases[] = {{50, 100, 4, 20, 0}, {200, 150, 2, 31, 1}, {30, 100, 1, 15, 0}, {60, 100, 6, 40, 2},
                 {40, 30, 3, 30, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dp << " " << c.count << " " << c.k << " mode " << c.mode);
        a.estimateMode = c.mode;
        double p = std::pow(1 - 0.001, c.k) * 0.25;
        if (c.mode != 2) p *= c.k < c.len ? (double)(c.len - c.k) / c.len : 1e-10;
        EXPECT_NEAR(a.log10MissProb(c.dp, c.len, c.count, c.k, empty), boostTailBelow(c.dp, c.count, p),
                    kTailTolerance);
        // Every term of the sum on its own is exact.
        for (int i = 0; i < c.count; ++i)
            EXPECT_NEAR(log10_binomial_prob(c.dp, i, std::log10(p)),
                        std::log10(boost::math::pdf(boost::math::binomial(c.dp, p), (double)i)), 1e-9);
    }
}

TEST(MultiKmerAssemblerTest, Log10MissProbUsesTheReadsLongerThanK)
{
    // Bases in sequences of length <= k cannot carry the k-mer: 3 of 4 reads
    // are 40 long, one 100, so at k 50 the usable share is 100 / 220.
    std::string seq(100, 'A');
    ReadSequenceList list(0, 0);
    list.addSequence("ref", "s", seq.c_str(), 0, 100, 1, true, 0, 100);
    for (int i = 0; i < 3; ++i) list.addSequence("r", "s", seq.c_str(), 0, 40, 1, false, 0, 40);
    list.addSequence("r", "s", seq.c_str(), 0, 100, 1, false, 0, 100);
    MultiKmerAssembler a;
    a.pruneParam = estimated(10, 2, 0.25, 1e-9);
    const double n = (1.0 - list.getBaseFraction(50)) * 44;
    EXPECT_NEAR(n, 20.0, 1e-12);
    // A count above the usable depth misses for sure.
    EXPECT_EQ(a.log10MissProb(44, 100, 21, 50, list), 0.0);
    EXPECT_EQ(a.log10MissProb(10, 100, 11, 50, ReadSequenceList(0, 0)), 0.0);
    const double p = std::pow(0.999, 50) * 0.25 * 0.5;
    EXPECT_NEAR(a.log10MissProb(44, 100, 3, 50, list), boostTailBelow(20, 3, p), kTailTolerance);
}

TEST(MultiKmerAssemblerTest, EstimateByDepthPoissonAndNormalPruneFactors)
{
    const struct {
        int dp, k, pf, cap;
        double rate;
        int expectPf;
    } cases[] = {
        {400, 60, 2, 15, 1e-9, 9},      // lambda 40, Poisson rule
        {400, 60, 12, 15, 1e-9, 12},    // never lowered
        {400, 60, 2, 5, 1e-9, 5},       // capped
        {400, 60, 2, 15, 1e-30, 2},     // missingRate / e^-lambda <= 1 gives 0
        {2000, 60, 2, 1000, 1e-9, 159}, // lambda 200, normal rule: 200 - 3 * sqrt(180)
        {2000, 60, 2, 15, 1e-9, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dp << " pf " << c.pf << " cap " << c.cap << " rate " << c.rate);
        MultiKmerAssembler a;
        a.pruneParam.af = 0.25;
        a.pruneParam.missingRate = c.rate;
        a.pruneParam.log10MissingRate = std::log10(c.rate);
        a.dp = c.dp;
        a.minKmerSize = c.k;
        a.pruneFactor = c.pf;
        a.maxPruneFactor = c.cap;
        a.estimateByDepth(100);
        EXPECT_EQ(a.minKmerSize, c.k);
        EXPECT_EQ(a.pruneFactor, c.expectPf);
    }
    // The Poisson rule: the first n whose CDF at lambda 40 reaches 1e-9.
    const boost::math::poisson_distribution<double> poisson(40.0);
    EXPECT_LT(boost::math::cdf(poisson, 8.0), 1e-9);
    EXPECT_GE(boost::math::cdf(poisson, 9.0), 1e-9);
}

TEST(MultiKmerAssemblerTest, EstimateByDepthRaisesKOrReturnsEarly)
{
    MultiKmerAssembler a;
    a.pruneParam.af = 0.25;
    // Shallow: the first step from 10 to 15 already risks the allele.
    a.dp = 20;
    a.minKmerSize = 10;
    a.pruneFactor = 2;
    a.estimateByDepth(100);
    EXPECT_EQ(a.minKmerSize, 10);
    EXPECT_EQ(a.pruneFactor, 2);

    // Deep: k climbs in steps of 5 to 60 (0.6 x 100), then the prune factor follows.
    a.dp = 400;
    a.estimateByDepth(100);
    EXPECT_EQ(a.minKmerSize, 60);
    EXPECT_EQ(a.pruneFactor, 9);

    // In between, k stops at the last step whose tail stays below the rate.
    a.dp = 120;
    a.minKmerSize = 10;
    a.pruneFactor = 2;
    a.estimateByDepth(100);
    int expectK = 10;
    while (expectK < 60 && boostTailBelow(120, 2, (100.0 - expectK - 5) * 0.25 / 100) <= -9.0) expectK += 5;
    EXPECT_EQ(a.minKmerSize, expectK);
    EXPECT_GT(a.minKmerSize, 10);
    EXPECT_LT(a.minKmerSize, 60);
    EXPECT_EQ(a.pruneFactor, 2);
}

TEST(MultiKmerAssemblerTest, EstimateByReadsLowersPfAndRaisesK)
{
    const ReadSequenceList empty(0, 0);
    MultiKmerAssembler a;
    a.estimateMode = 1;
    a.pruneParam = estimated(10, 2, 0.25, 1e-9);
    for (int dp : {0, 1, 3, 10, 25, 40, 80, 200, 1000}) {
        for (int pf0 : {1, 2, 5, 15}) {
            for (int k0 : {10, 25, 60}) {
                SCOPED_TRACE(testing::Message() << "dp " << dp << " pf " << pf0 << " k " << k0);
                int k = k0, pf = pf0;
                a.estimateByReads(dp, 100, 80, k, pf, empty);
                EXPECT_LE(pf, pf0);
                EXPECT_GE(pf, 1);
                EXPECT_GE(k, k0);
                EXPECT_LE(k, std::max(k0, 80));
                EXPECT_EQ((k - k0) % 5, 0);
                if (dp < pf) {
                    EXPECT_EQ(k, k0);
                }
                // Independent: the count is the first i whose CDF reaches the rate.
                const double p = std::pow(0.999, k0) * 0.25 * (100.0 - k0) / 100;
                int c = 1;
                if (dp > 0 && boost::math::pdf(boost::math::binomial(dp, p), 0.0) < 1e-9) {
                    c = dp;
                    for (int i = 1; i <= dp; ++i)
                        if (boost::math::cdf(boost::math::binomial(dp, p), (double)i) >= 1e-9) {
                            c = i;
                            break;
                        }
                }
                EXPECT_EQ(pf, std::min(pf0, c));
            }
        }
    }
    // No reads: prune factor 1 and k kept.
    int k = 10, pf = 4;
    a.estimateByReads(0, 100, 80, k, pf, empty);
    EXPECT_EQ(pf, 1);
    EXPECT_EQ(k, 10);
}

TEST(MultiKmerAssemblerTest, PrintPruneTable)
{
    MultiKmerAssembler a;
    a.estimateMode = 1;
    a.pruneParam = estimated(10, 3, 0.5, 1e-6);
    testing::internal::CaptureStderr();
    a.printPruneTable(20, 22, 10, 100, 3);
    const std::string out = testing::internal::GetCapturedStderr();

    std::string expect = "Af 0.500000 AvgBQ 30 MissingRate 0.000001\nDp\tPf=1\tPf=2\tPf=3\tpf,K\n";
    const ReadSequenceList empty(0, 0);
    for (int d = 20; d <= 22; ++d) {
        expect += std::to_string(d);
        for (int pf = 1; pf <= 3; ++pf) {
            int k = 10;
            while (k + 5 <= 100 && a.log10MissProb(d, 100, pf, k + 5, empty) <= std::log10(1e-6)) k += 5;
            expect += "\t" + std::to_string(k);
        }
        int k = 10, pf = 3;
        a.estimateByReads(d, 100, 100, k, pf, empty);
        expect += "\t" + std::to_string(pf) + "," + std::to_string(k) + "\n";
    }
    EXPECT_EQ(out, expect);
}

TEST(MultiKmerAssemblerTest, TraceEntryIsDisabled)
{
    MultiKmerAssembler a;
    const ReadSequenceList list(0, 0);
    AssemblyResultSet result;
    const std::vector<ReadClip> clips;
    const Haplotype ref("ACGT", 4, GenomeLoc(), true);
    try {
        a.runLocalAssemblyByTrace(clips, list, ref, result);
        ADD_FAILURE() << "accepted";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("MultiKmerAssembler::runLocalAssemblyByTrace not valid now!"),
                  std::string::npos);
    }
    EXPECT_EQ(result.getHaplotypeCount(), 0u);
}

namespace {

// A window without short repeats (no base three times in a row), so its
// k-mers are unique for the k used here.
std::string pipelineWindow(size_t n, uint32_t seed)
{
    std::string s;
    while (s.size() < n) {
        seed = seed * 1103515245u + 12345u;
        const char b = "ACGT"[(seed >> 16) & 3];
        if (s.size() >= 2 && s[s.size() - 1] == b && s[s.size() - 2] == b) continue;
        s.push_back(b);
    }
    return s;
}

char changed(char b) { return b == 'A' ? 'C' : 'A'; }

struct Logged {
    std::string text;
    FILE* f = tmpfile();
    Logged() { Logger::setOutput(f); }
    ~Logged()
    {
        Logger::setOutput(nullptr);
        if (f) fclose(f);
    }
    const std::string& read()
    {
        Logger::setOutput(nullptr);
        fflush(f);
        rewind(f);
        char buf[4096];
        size_t n;
        text.clear();
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        return text;
    }
};

// A path graph with one source and one sink joined by the given parallel
// paths (the first is the reference).
void parallelPaths(GRAPH::KmerPathGraph& g, int k, std::vector<std::string> seqs)
{
    g.reset(k);
    g.addVertex(true);
    g.addVertex(true);
    for (size_t i = 0; i < seqs.size(); ++i) g.addPath(0, 1, seqs[i], i == 0);
    g.ref_source = 0;
    g.ref_sink = 1;
    g.set_refidx_start_end();
}

}  // namespace

// Bubbles of one alternate read: 2 per SNP, 3 for two SNPs whose bubbles
// share a vertex, 2 for the reference ends; 501 in all against a limit of
// 500 fails the attempt before any path graph is made.
TEST(MultiKmerAssemblerTest, TooManyNonPathVerticesLeaveReferenceOnly)
{
    const int k = 15, spacing = 40;
    const std::string ref = pipelineWindow(252 * spacing, 7);
    std::string alt = ref;
    for (int i = 1; i <= 249; ++i) alt[(size_t)(i * spacing)] = changed(alt[(size_t)(i * spacing)]);
    // Next to the last SNP, k + 1 bases on: the two bubbles share a vertex.
    alt[(size_t)(249 * spacing + k + 1)] = changed(alt[(size_t)(249 * spacing + k + 1)]);
    for (int limit : {500, 501}) {
        ReadSequenceList list(0, 0);
        list.addSequence("ref", GRAPH::defaultSampleName, ref.c_str(), 0, (int)ref.size(), 1, true, 0,
                         (int)ref.size());
        list.addSequence("alt", "s1", alt.c_str(), 0, (int)alt.size(), 1, false, 0, (int)alt.size());
        Haplotype h(ref.c_str(), ref.size(), GenomeLoc("chr1", 1000, 1000 + (int)ref.size()), true);
        MultiKmerAssembler a;
        a.minKmerSize = k;
        a.pruneFactor = 1;
        a.maxNonPathVertexNum = limit;
        AssemblyResultSet result;
        Logged log;
        if (limit == 500) {
            a.runLocalAssembly(&list, h, result);
            EXPECT_EQ(result.getHaplotypeCount(), 1u);
            EXPECT_NE(log.read().find("failed to assemble chr1:1001-" + std::to_string(1000 + ref.size()) +
                                      " due to big non_path_vertex_num 501"),
                      std::string::npos)
                << log.text;
        } else {
            a.runLocalAssembly(&list, h, result);
            EXPECT_GE(result.getHaplotypeCount(), 2u);
            EXPECT_EQ(log.read().find("non_path_vertex_num"), std::string::npos) << log.text;
        }
    }
}

// A k above the reference length (as depth-mode estimation can make it)
// cannot thread the reference: a failed attempt, reference only.
TEST(MultiKmerAssemblerTest, KmerSizeAboveReferenceLengthFails)
{
    const std::string ref = pipelineWindow(40, 3);
    ReadSequenceList list(0, 0);
    list.addSequence("ref", GRAPH::defaultSampleName, ref.c_str(), 0, (int)ref.size(), 1, true, 0, (int)ref.size());
    Haplotype h(ref.c_str(), ref.size(), GenomeLoc("chr1", 1, 41), true);
    MultiKmerAssembler a;
    a.minKmerSize = 60;
    AssemblyResultSet result;
    a.runLocalAssembly(&list, h, result);
    EXPECT_EQ(result.getHaplotypeCount(), 1u);
    EXPECT_EQ(a.assembleKmerPathGraph(list, h, -1)->status, AssemblyResult::FAILED);
}

// Selection by read evidence runs at 20 candidates x 5,000 reads and is
// skipped with a WARN line at 20,000 x 5,000.
TEST(MultiKmerAssemblerTest, FindHaplotypeSelectsOrSkipsSelection)
{
    const int k = 10;
    const std::string ref = pipelineWindow(60, 11);
    Haplotype h(ref.c_str(), ref.size(), GenomeLoc("chr1", 100, 160), true);
    for (int H : {20, 20000}) {
        std::vector<std::string> seqs{ref};
        std::set<std::string> distinct{ref};
        for (int i = 0; (int)seqs.size() < H && i < 36 * 36 * 36; ++i) {
            std::string s = ref;
            s[(size_t)(12 + i % 36)] = changed(s[(size_t)(12 + i % 36)]);
            s[(size_t)(12 + (i / 36) % 36)] = 'G';
            s[(size_t)(12 + (i / 1296) % 36)] = 'T';
            if (distinct.insert(s).second) seqs.push_back(s);
        }
        ASSERT_EQ((int)seqs.size(), H);
        // Every read supports the last candidate only.
        const std::string favourite = seqs.back();
        ReadSequenceList list(0, 0);
        for (int r = 0; r < 5000; ++r)
            list.addSequence("r", "s1", favourite.c_str(), 0, (int)favourite.size(), 1, false, 0,
                             (int)favourite.size());
        KmerPathAssemblyResult r;
        r.status = AssemblyResult::VARIATION_FOUND;
        r.graph = std::make_unique<GRAPH::KmerPathGraph>();
        r.extra = std::make_unique<std::vector<HaplotypeInfo>>();
        parallelPaths(*r.graph, k, seqs);
        MultiKmerAssembler a;
        a.maxHapCnt = 16;
        a.coalignHap = false;
        AssemblyResultSet result;
        result.add(&h);
        Logged log;
        a.findHaplotype(r, h, result, list);
        std::set<std::string> got;
        for (const auto& x : result.getHaplotypeList()) got.emplace(x->bases, x->len);
        EXPECT_TRUE(got.count(favourite)) << H;
        if (H == 20) {
            EXPECT_EQ(log.read().find("skip selectHaplotype"), std::string::npos) << log.text;
            EXPECT_LE(result.getHaplotypeCount(), 17u);
        } else {
            EXPECT_NE(log.read().find("skip selectHaplotype chr1:101-160 due to big read number 5000 and big hap "
                                      "number 20000"),
                      std::string::npos)
                << log.text;
            // No selection: (nearly) every candidate is aligned and kept.
            EXPECT_GT(result.getHaplotypeCount(), 19900u);
        }
    }
}

// More paths than the enumeration bound: reference only, with a WARN line
// naming the region and the count.
TEST(MultiKmerAssemblerTest, FindHaplotypeBoundsThePathCount)
{
    const int k = 10, diamonds = 20;
    const std::string ref = pipelineWindow(diamonds * 12 + k, 5);
    Haplotype h(ref.c_str(), ref.size(), GenomeLoc("chr1", 1, 1 + (int)ref.size()), true);
    KmerPathAssemblyResult r;
    r.status = AssemblyResult::VARIATION_FOUND;
    r.graph = std::make_unique<GRAPH::KmerPathGraph>();
    r.extra = std::make_unique<std::vector<HaplotypeInfo>>();
    GRAPH::KmerPathGraph& g = *r.graph;
    g.reset(k);
    for (int v = 0; v <= diamonds; ++v) g.addVertex(true);
    for (int d = 0; d < diamonds; ++d) {
        std::string s = ref.substr((size_t)(d * 12), 12 + k);
        std::string alt = s;
        alt[k + 1] = changed(alt[k + 1]);
        g.addPath(d, d + 1, s, true);
        g.addPath(d, d + 1, alt, false);
    }
    g.ref_source = 0;
    g.ref_sink = diamonds;
    g.set_refidx_start_end();
    ASSERT_EQ(g.countPaths(), 1u << diamonds);
    ReadSequenceList list(0, 0);
    MultiKmerAssembler a;
    AssemblyResultSet result;
    result.add(&h);
    Logged log;
    a.findHaplotype(r, h, result, list);
    EXPECT_EQ(result.getHaplotypeCount(), 1u);
    EXPECT_NE(log.read().find("chr1:2-" + std::to_string(1 + ref.size()) + ": 1048576 graph paths"),
              std::string::npos)
        << log.text;
}

namespace {

// A 100-base window with 4 alleles at offset 30 and 3 at offset 70, one
// read per allele: 12 source-to-sink paths at k 15.
struct TwelvePaths {
    std::string ref = pipelineWindow(100, 21);
    std::vector<std::string> alts;
    ReadSequenceList list{0, 0};
    std::unique_ptr<Haplotype> h;

    TwelvePaths()
    {
        for (char b : std::string("ACGT")) {
            if (b != ref[30]) alts.push_back(ref.substr(0, 30) + b + ref.substr(31));
        }
        for (char b : std::string("ACGT")) {
            if (b != ref[70] && alts.size() < 5) alts.push_back(ref.substr(0, 70) + b + ref.substr(71));
        }
        list.addSequence("ref", GRAPH::defaultSampleName, ref.c_str(), 0, (int)ref.size(), 1, true, 0,
                         (int)ref.size());
        for (const std::string& a : alts)
            list.addSequence("alt", "s1", a.c_str(), 0, (int)a.size(), 1, false, 0, (int)a.size());
        h.reset(new Haplotype(ref.c_str(), ref.size(), GenomeLoc("chr1", 0, 100), true));
    }
    void setUp(MultiKmerAssembler& a, int maxInit) const
    {
        a.minKmerSize = 15;
        a.pruneFactor = 1;
        a.setPruneParam(PruneParam(), 10, maxInit);
    }
};

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// Too many initial paths at pruneFactor 1 fail the attempt; the missing rate
// is raised tenfold per attempt, the limit holding below 0.05: nine attempts
// from 1e-9, the last one without the limit.
TEST(MultiKmerAssemblerTest, RetryLoopRaisesTheMissingRate)
{
    TwelvePaths t;
    ASSERT_EQ(t.alts.size(), 5u);
    for (int maxInit : {10, 12, -1}) {
        MultiKmerAssembler a;
        t.setUp(a, maxInit);
        a.debugFlags = 4;
        AssemblyResultSet result;
        testing::internal::CaptureStderr();
        a.runLocalAssembly(&t.list, *t.h, result);
        const std::string err = testing::internal::GetCapturedStderr();
        const size_t attempts = count(err, "MultiKmerAssembler::runLocalAssembly_ dp=10");
        EXPECT_EQ(attempts, maxInit == 10 ? 9u : 1u) << maxInit;
        EXPECT_NEAR(a.pruneParam.missingRate, maxInit == 10 ? 0.1 : 1e-9, maxInit == 10 ? 1e-9 : 1e-20);
        EXPECT_NEAR(a.pruneParam.log10MissingRate, std::log10(a.pruneParam.missingRate), 1e-12);
        EXPECT_NE(err.find("initHapCnt 12 "), std::string::npos) << err;
        // k is raised past the 40 bases between the sites: only the
        // combinations that reads carry are left, the reference and 5 alts.
        EXPECT_EQ(result.getHaplotypeCount(), 6u) << maxInit;
    }
    // A retry at 1e-2 with the threshold fails and the last attempt runs.
    MultiKmerAssembler a;
    t.setUp(a, 10);
    EXPECT_EQ(a.assembleKmerPathGraph(t.list, *t.h, 10)->status, AssemblyResult::FAILED);
    EXPECT_EQ(a.assembleKmerPathGraph(t.list, *t.h, 12)->status, AssemblyResult::VARIATION_FOUND);
}

// The summary line comes with any debug flag and never without one; read
// mode stops raising k once the paths fit maxHapCnt, depth mode goes on
// until raising k cannot change the graph.
TEST(MultiKmerAssemblerTest, SummaryLineAndDepthAgainstReadMode)
{
    TwelvePaths t;
    auto number = [](const std::string& err, const std::string& key) {
        const size_t at = err.find(key);
        return at == std::string::npos ? -1 : atoi(err.c_str() + at + key.size());
    };
    int minK[2] = {0, 0}, finalK[2] = {0, 0};
    for (int mode : {0, 1})
        for (int flags : {0, 1, 4}) {
            MultiKmerAssembler a;
            t.setUp(a, -1);
            a.estimateMode = mode;
            a.debugFlags = flags;
            AssemblyResultSet result;
            testing::internal::CaptureStderr();
            a.runLocalAssembly(&t.list, *t.h, result);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(count(err, "#chr1:1-100 regionSize 100 dp 10 "), flags ? 1u : 0u) << err;
            // Read mode keeps the 12 paths of k 15 (the reference among them).
            EXPECT_EQ(result.getHaplotypeCount(), mode ? 12u : 6u);
            if (flags == 4) {
                minK[mode] = number(err, "minKmerSize=");
                finalK[mode] = number(err, " finalK ");
            }
        }
    EXPECT_EQ(minK[0], 15);
    EXPECT_GT(finalK[0], minK[0]);
    EXPECT_GE(minK[1], 15);
    EXPECT_EQ(finalK[1], minK[1]);
}

// A tandem repeat insertion whose unit repeats past the reference length
// keeps a cycle at every k up to it: a failed attempt, reference only.
TEST(MultiKmerAssemblerTest, LoopUpToTheReferenceLengthFails)
{
    const std::string ref = pipelineWindow(40, 31);
    const std::string unit = "GATTCAGGTCAG";
    std::string read = ref.substr(0, 20);
    for (int i = 0; i < 6; ++i) read += unit;
    read += ref.substr(20);
    ReadSequenceList list(0, 0);
    list.addSequence("ref", GRAPH::defaultSampleName, ref.c_str(), 0, (int)ref.size(), 1, true, 0, (int)ref.size());
    list.addSequence("r", "s1", read.c_str(), 0, (int)read.size(), 1, false, 0, (int)read.size());
    Haplotype h(ref.c_str(), ref.size(), GenomeLoc("chr1", 0, 40), true);
    MultiKmerAssembler a;
    a.minKmerSize = 15;
    a.pruneFactor = 1;
    a.debugFlags = 4;
    testing::internal::CaptureStderr();
    auto r = a.assembleKmerPathGraph(list, h, -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r->status, AssemblyResult::FAILED);
    ASSERT_TRUE(r->graph);
    EXPECT_EQ(r->graph->k, 40);
    EXPECT_NE(err.find("Failed to assemble, still has loop!"), std::string::npos);
    AssemblyResultSet result;
    a.debugFlags = 0;
    a.runLocalAssembly(&list, h, result);
    EXPECT_EQ(result.getHaplotypeCount(), 1u);
}
