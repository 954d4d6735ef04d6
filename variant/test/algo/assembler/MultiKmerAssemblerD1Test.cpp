#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "D1RegionSet.h"
#include "RegionAssembly.h"

using asmtest::HapText;

namespace {

const asmtest::D1RegionSet& d1()
{
    static const asmtest::D1RegionSet set(1);
    return set;
}

const asmtest::D1RegionSet& ds1()
{
    static const asmtest::D1RegionSet set(1, QUANDREL_SHARED_DATA, "DS1/tumor.bam", "DS1/truth_somatic.vcf.gz", true);
    return set;
}

std::vector<HapText> germline(const asmtest::D1Region& r) { return asmtest::assembleMultiKmer(r); }

std::vector<HapText> tumour(const asmtest::D1Region& r)
{
    asmtest::MultiKmerSettings s;
    s.maxHapCnt = 128;
    s.af = 0.05;
    return asmtest::assembleMultiKmer(r, s);
}

// Every accepted CIGAR spans its placement inside the window and the
// haplotype exactly; the reference comes first.
void checkCigars(const asmtest::D1Region& r, const std::vector<HapText>& haps)
{
    ASSERT_FALSE(haps.empty()) << r.name();
    EXPECT_EQ(haps[0].bases, r.window);
    for (size_t j = 1; j < haps.size(); ++j) {
        const Cigar c = parseCigar(haps[j].cigar);
        const HapText& h = haps[j];
        EXPECT_FALSE(c.empty()) << r.name() << " " << h.cigar;
        EXPECT_EQ(c.getQueryLength(), (int64_t)h.bases.size()) << r.name() << " " << h.cigar;
        EXPECT_EQ(c.getReferenceLength(), h.stop - h.start) << r.name() << " " << h.cigar;
        EXPECT_TRUE(h.start >= r.beg && h.stop <= r.end) << r.name() << " " << h.start << "-" << h.stop;
    }
}

}  // namespace

// Germline settings on the D1 truth windows: a candidate carries the truth
// allele for 99% of SNPs and 95% of indels.
TEST(MultiKmerAssemblerD1Test, GermlineTruthAllelesAmongCandidates)
{
    const asmtest::D1RegionSet& set = d1();
    const auto all = asmtest::assembleAll(set, 4, germline);
    asmtest::TruthRecall recall;
    for (size_t i = 0; i < set.regions.size(); ++i) {
        checkCigars(set.regions[i], all[i]);
        recall.add(set.regions[i], all[i]);
    }
    printf("multi-k D1: %s\n", recall.summary().c_str());
    EXPECT_GE(recall.snpHits, 0.99 * recall.snps) << recall.misses;
    EXPECT_GE(recall.indelHits, 0.95 * recall.indels) << recall.misses;
}

// Tumour-normal settings on the DS1 tumour reads: 90% of the somatic events
// with a VAF of 0.1 or more are among the candidates.
TEST(MultiKmerAssemblerD1Test, SomaticTruthEventsAmongCandidates)
{
    const asmtest::D1RegionSet& set = ds1();
    const auto all = asmtest::assembleAll(set, 4, tumour);
    int events = 0, hits = 0;
    std::string misses;
    for (size_t i = 0; i < set.regions.size(); ++i) {
        const asmtest::D1Region& r = set.regions[i];
        checkCigars(r, all[i]);
        if (r.vaf < 0.1) continue;
        ++events;
        const bool hit = asmtest::carriesAllele(r, r.altAllele, all[i]);
        hits += hit;
        if (!hit) misses += " " + r.name() + " " + r.refAllele + ">" + r.altAllele;
    }
    printf("multi-k DS1: somatic events %d/%d; missed:%s\n", hits, events, misses.c_str());
    ASSERT_GT(events, 0);
    EXPECT_GE(hits, 0.9 * events) << misses;
}

// Equal haplotypes (bases, CIGARs, order) on 1, 2 and 8 threads and on a
// second run.
TEST(MultiKmerAssemblerD1Test, SameResultsOnAnyThreadCount)
{
    const asmtest::D1RegionSet& set = asmtest::threadCheckSet();
    const auto one = asmtest::assembleAll(set, 1, germline);
    size_t candidates = 0;
    for (const auto& v : one) candidates += v.size() - 1;
    EXPECT_GT(candidates, set.regions.size());
    for (int threads : {1, 2, 8}) {
        const auto again = asmtest::assembleAll(set, threads, germline);
        ASSERT_EQ(again.size(), one.size());
        for (size_t i = 0; i < one.size(); ++i)
            EXPECT_TRUE(again[i] == one[i]) << set.regions[i].name() << " " << threads;
    }
}
