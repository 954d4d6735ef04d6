// Region assembly over every active region of the shared D1 sample: the
// truth alleles in those regions must appear among the events of the
// trimmed haplotypes.

#include <gtest/gtest.h>

#include <cstdio>

#include "RegionAssemblyD1.h"

using d1asm::expectRecall;

TEST(RegionAssemblyD1, ReadThreadingRecallsTruthAlleles) { expectRecall(1); }

TEST(RegionAssemblyD1, MultiKmerRecallsTruthAlleles) { expectRecall(9); }

TEST(RegionAssemblyD1, FeatureGraphRecallsTruthAlleles) { expectRecall(2); }
