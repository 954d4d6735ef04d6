#ifndef ALGO_ASSEMBLER_FEATUREHAPLOTYPE_H
#define ALGO_ASSEMBLER_FEATUREHAPLOTYPE_H

#include <cstdint>
#include <vector>

#include "algo/assembler/LocusFeatures.h"
#include "algo/assembler/ScaffoldGraph.h"
#include "readdata/Interval.h"

class Haplotype;

// The haplotype a scaffold describes over window: the reference with the
// scaffold's allele at each multi-allelic position it sets (entries past its
// length are unused) and the allele of every single-feature position, with
// its Cigar against the window. With realign the Cigar is replaced by an
// alignment to ref when one succeeds. A new haplotype that owns its bases,
// score 0, GenomeLoc unset.
Haplotype* createHaplotype(const std::vector<LocusFeatureSet>& multi, const FeatureSetScaffold& scaffold,
                           const std::vector<LocusFeatureSet>& single, const Interval& window, const uint8_t* ref,
                           bool realign);

#endif
