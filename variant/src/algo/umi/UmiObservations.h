#ifndef ALGO_UMI_UMIOBSERVATIONS_H
#define ALGO_UMI_UMIOBSERVATIONS_H

// The observations of a UMI group's reads against its consensus frame, per
// consensus position, multiplied into likelihood rows through a
// repeat-aware model. Mates of a pair in one group (reads 2k and 2k + 1
// sharing a name) give pair observations where both cover a position.

#include <cstdint>
#include <vector>

#include "algo/umi/UmiConsensusColumns.h"
#include "algo/umi/UmiModel.h"

class BAMRead;

// priors: per read, 4 doubles per read offset, or null. likelihoods and
// counts: len x 4, or null.
void collect_base_error_data(const UMI_MODEL::RepAwareErrorModel& context, int minBaseQual,
                             const std::vector<BAMRead*>& reads, const std::vector<const double*>* priors,
                             const SoftClipList& clips, int64_t start, int64_t end, int len,
                             const std::vector<uint8_t>& rawCigar, const std::vector<uint32_t>& cigar,
                             const InsertionSet& chosen, double* likelihoods, int32_t* counts, bool skipSoftClips);

// Whether the mates of a group are paired up (the calc_overlap setting,
// read once: unset or nonzero means on).
bool umi_pair_observations_enabled();

#endif
