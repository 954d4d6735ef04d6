#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "D1RegionSet.h"
#include "RegionAssembly.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Cigar.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"

// Apart from the file-local names of the other files of a unity batch.
namespace hclocalassemblerd1test {

namespace {

const asmtest::D1RegionSet& regionSet()
{
    static const asmtest::D1RegionSet set(1);
    return set;
}

struct HapText {
    std::string bases, cigar;
    double score;
    bool operator==(const HapText& o) const { return bases == o.bases && cigar == o.cigar && score == o.score; }
};

// One region assembled as the haplotype caller does: k 10 and 25, prune
// factor 2, clips in clip order.
std::vector<HapText> assembleRegion(const asmtest::D1Region& r)
{
    return asmtest::assembleReadThreadingWith(r, [](const AssemblyResultSet& result) {
        std::vector<HapText> out;
        for (const auto& h : result.getHaplotypeList())
            out.push_back(HapText{std::string(h->bases, h->len), formatCigar(h->cigar), h->score});
        return out;
    });
}

std::vector<std::vector<HapText>> assembleAll(const asmtest::D1RegionSet& set, int threads)
{
    return asmtest::assembleAll(set, threads, assembleRegion);
}

}  // namespace

// Some candidate carries each truth allele (its flanks included), and every
// candidate's CIGAR spans the window and the haplotype exactly.
TEST(HCLocalAssemblerD1Test, TruthAllelesAmongCandidates)
{
    const asmtest::D1RegionSet& set = regionSet();
    const std::vector<std::vector<HapText>> all = assembleAll(set, 4);
    int snps = 0, snpHits = 0, indels = 0, indelHits = 0;
    std::string misses;
    for (size_t i = 0; i < set.regions.size(); ++i) {
        const asmtest::D1Region& r = set.regions[i];
        const std::vector<HapText>& haps = all[i];
        ASSERT_FALSE(haps.empty());
        EXPECT_EQ(haps[0].bases, r.window);
        for (size_t j = 1; j < haps.size(); ++j) {
            const Cigar c = parseCigar(haps[j].cigar);
            EXPECT_EQ(c.getReferenceLength(), (int64_t)r.window.size()) << r.name() << " " << haps[j].cigar;
            EXPECT_EQ(c.getQueryLength(), (int64_t)haps[j].bases.size()) << r.name() << " " << haps[j].cigar;
        }
        // Each allele of a multi-allelic site is a truth allele of its own.
        const size_t at = (size_t)(r.site - r.beg), flank = 10;
        std::string alts = r.altAllele + ",";
        for (size_t b = 0, e; (e = alts.find(',', b)) != std::string::npos; b = e + 1) {
            const std::string alt = alts.substr(b, e - b);
            const std::string want =
                r.window.substr(at - flank, flank) + alt + r.window.substr(at + r.refAllele.size(), flank);
            bool hit = false;
            for (size_t j = 1; j < haps.size() && !hit; ++j) hit = haps[j].bases.find(want) != std::string::npos;
            const bool snp = r.refAllele.size() == 1 && alt.size() == 1;
            (snp ? snps : indels) += 1;
            (snp ? snpHits : indelHits) += hit;
            if (!hit) misses += " " + r.name() + " " + r.refAllele + ">" + alt;
        }
    }
    printf("truth SNPs %d/%d, indels %d/%d; missed:%s\n", snpHits, snps, indelHits, indels, misses.c_str());
    EXPECT_GE(snpHits, 0.99 * snps) << misses;
    EXPECT_GE(indelHits, 0.95 * indels) << misses;
}

// Equal result sets (bases, CIGARs, scores, order) whatever the thread count
// and on a second run.
TEST(HCLocalAssemblerD1Test, SameResultsOnAnyThreadCount)
{
    const asmtest::D1RegionSet& set = asmtest::threadCheckSet();
    const std::vector<std::vector<HapText>> one = assembleAll(set, 1);
    size_t candidates = 0;
    for (const auto& v : one) candidates += v.size() - 1;
    EXPECT_GT(candidates, set.regions.size());
    for (int threads : {1, 2, 8}) {
        const std::vector<std::vector<HapText>> again = assembleAll(set, threads);
        ASSERT_EQ(again.size(), one.size());
        for (size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(again[i] == one[i]) << set.regions[i].name() << " " << threads;
    }
}

}  // namespace hclocalassemblerd1test
