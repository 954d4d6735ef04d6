// Region assembly over every active region of the shared D1 sample: the
// truth alleles in those regions must appear among the events of the
// trimmed haplotypes.

#include <gtest/gtest.h>

#include <cstdio>

#include "RegionAssemblyD1.h"

namespace {

void expectRecall(int assembleMode) {
    const d1asm::Recall r = d1asm::assemblyRecall(assembleMode);
    printf("assemble_mode %d: %d regions, %d trimmed haplotypes; truth SNPs %d/%d, indels %d/%d, %d outside active "
           "regions; missed:%s\n",
           assembleMode, r.regions, r.haplotypes, r.snpHits, r.snps, r.indelHits, r.indels, r.outside,
           r.misses.c_str());
    // Nearly every truth site lies in an active region.
    EXPECT_GT(r.snps + r.indels, 380);
    EXPECT_GE(r.snpHits, 0.99 * r.snps) << r.misses;
    EXPECT_GE(r.indelHits, 0.95 * r.indels) << r.misses;
}

}  // namespace

TEST(RegionAssemblyD1, ReadThreadingRecallsTruthAlleles) { expectRecall(1); }

TEST(RegionAssemblyD1, MultiKmerRecallsTruthAlleles) { expectRecall(9); }
