/*
 * Assembles windows around D1 truth sites from their reads and checks two things: that the truth
 * alleles are found among the candidates, and that the outcome does not depend on the number of
 * threads. Each region takes the same path: its reads are cut into clips, the clips are assembled
 * against the window, and the result is reduced to texts that can be compared after the result set
 * is gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "D1RegionSet.h"
#include "RegionAssembly.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/Haplotype.h"

namespace {

// Loaded on first use and kept until the program ends, so an exception from a missing input falls
// inside the test that asked for the set.
const asmtest::D1RegionSet& regionSet()
{
    static const asmtest::D1RegionSet set(1);
    return set;
}

// The region's clips as the haplotype caller cuts them: soft clips kept.
std::vector<ReadClip> softClips(const asmtest::D1Region& r)
{
    // The list only borrows the reads; the region goes on owning them and must outlive the clips.
    std::list<Read*> reads;
    for (const auto& read : r.reads) reads.push_back(read.get());
    std::vector<ReadClip> clips;
    makeReadClips(r.beg, r.end, 0, reads, clips, 0);
    return clips;
}

std::vector<asmtest::HapText> assembleRegion(const asmtest::D1Region& r, bool extend, std::vector<double>* scores)
{
    FeatureGraphAssembler::Param p;
    p.fg_extend_softclip = extend;
    Haplotype ref(r.window.data(), r.window.size(), GenomeLoc(r.contig.c_str(), r.beg, r.end), true);
    // The reference aligns to itself: 300M for the 300-base window.
    ref.cigar.add((uint32_t)r.window.size(), CIGAR_M);
    AssemblyResultSet result;
    FeatureGraphAssembler(p, 0).assemble(ref, softClips(r), result);
    if (scores)
        for (const auto& h : result.getHaplotypeList()) scores->push_back(h->score);
    return asmtest::hapTexts(result);
}

}  // namespace

// Some candidate carries each truth allele with 10 reference bases on each
// side, with and without soft-clip extension; every CIGAR spans the window.
TEST(FeatureGraphAssemblerD1Test, TruthAllelesAmongCandidates)
{
    const asmtest::D1RegionSet& set = regionSet();
    for (bool extend : {false, true}) {
        const auto all = asmtest::assembleAll(set, 4, [&](const asmtest::D1Region& r) {
            return assembleRegion(r, extend, nullptr);
        });
        asmtest::TruthRecall recall;
        for (size_t i = 0; i < set.regions.size(); ++i) {
            const asmtest::D1Region& r = set.regions[i];
            // Stops the test here on an empty list, since the next check reads its first entry,
            // the reference.
            ASSERT_FALSE(all[i].empty());
            EXPECT_EQ(all[i][0].bases, r.window);
            for (const asmtest::HapText& h : all[i]) {
                // The two lengths are checked apart: a candidate with a one-base deletion has 299
                // bases but must still cover 300 of the reference.
                const Cigar c = parseCigar(h.cigar);
                EXPECT_EQ(c.getReferenceLength(), (int64_t)r.window.size()) << r.name() << " " << h.cigar;
                EXPECT_EQ(c.getQueryLength(), (int64_t)h.bases.size()) << r.name() << " " << h.cigar;
            }
            recall.add(r, all[i]);
        }
        printf("extension %d: %s\n", (int)extend, recall.summary().c_str());
        EXPECT_GE(recall.snpHits, 0.99 * recall.snps) << recall.misses;
        EXPECT_GE(recall.indelHits, 0.95 * recall.indels) << recall.misses;
    }
}

// Equal haplotypes, CIGARs, scores and order on 1, 2 and 8 threads.
TEST(FeatureGraphAssemblerD1Test, SameResultsOnAnyThreadCount)
{
    const asmtest::D1RegionSet& set = asmtest::threadCheckSet();
    auto run = [&](int threads) {
        return asmtest::assembleAll(set, threads, [](const asmtest::D1Region& r) {
            std::vector<double> scores;
            std::vector<asmtest::HapText> h = assembleRegion(r, true, &scores);
            return std::make_pair(h, scores);
        });
    };
    const auto one = run(1);
    size_t candidates = 0;
    // Leaves out the reference, which heads each list.
    for (const auto& v : one) candidates += v.first.size() - 1;
    // Without alternatives the comparison below would prove little, so there must be more than one
    // per region on average.
    EXPECT_GT(candidates, set.regions.size());
    for (int threads : {2, 8}) {
        const auto again = run(threads);
        ASSERT_EQ(again.size(), one.size());
        // Equality is exact, scores included: a sum added up in another order and off in its last
        // bit would fail.
        for (size_t i = 0; i < one.size(); ++i)
            EXPECT_TRUE(again[i] == one[i]) << set.regions[i].name() << " " << threads;
    }
}
