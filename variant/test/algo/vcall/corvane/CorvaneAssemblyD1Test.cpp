// The long-read caller's region assembly over every active region of the
// shared D1 sample: its clips cleaned as the options ask, the truth alleles
// of those regions appear among the events of the trimmed haplotypes.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/vcall/RegionAssemblyD1.h"
#include "algo/vcall/corvane/Corvane.h"

namespace {

void expectRecall(int assembleMode, const std::vector<std::string>& args = {}) {
    const d1asm::Recall r = d1asm::assemblyRecall(assembleMode, 4, "Corvane", args);
    printf("Corvane assemble_mode %d: %d regions, %d trimmed haplotypes; truth SNPs %d/%d, indels %d/%d, %d "
           "outside active regions; missed:%s\n",
           assembleMode, r.regions, r.haplotypes, r.snpHits, r.snps, r.indelHits, r.indels, r.outside,
           r.misses.c_str());
    EXPECT_GT(r.snps + r.indels, 380);
    EXPECT_GE(r.snpHits, 0.99 * r.snps) << r.misses;
    EXPECT_GE(r.indelHits, 0.95 * r.indels) << r.misses;
}

TEST(CorvaneAssemblyD1, MultiKmerByDefault) { expectRecall(8); }

TEST(CorvaneAssemblyD1, ReadThreading) { expectRecall(0); }

TEST(CorvaneAssemblyD1, FeatureGraph) { expectRecall(2); }

TEST(CorvaneAssemblyD1, CleanedClips) {
    expectRecall(8, {"--trim_str_errors", "1", "--trim_large_insert", "30", "--anchor_thresh", "10"});
}

}  // namespace
