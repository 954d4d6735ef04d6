#ifndef ALGO_UMI_UMIOBSERVATIONS_H
#define ALGO_UMI_UMIOBSERVATIONS_H

// The observations of a UMI group's reads against its consensus frame, per
// consensus position, multiplied into likelihood rows through a
// repeat-aware model (likelihood mode) or handed to a per-site tally (locus
// mode). Mates of a pair in one group (reads 2k and 2k + 1 sharing a name)
// give pair observations where both cover a position.
//
// Each collector keeps one buffer per thread and reuses it; it must not be
// re-entered on one thread. Tallies and histograms are written without locks.

#include <cstdint>
#include <map>
#include <vector>

#include "algo/umi/UmiConsensusColumns.h"
#include "algo/umi/UmiModel.h"

class BAMRead;
class LocusTally;

// Indel length -> number of observations.
using IndelHistogram = std::map<int32_t, int64_t>;

// priors: per read, 4 doubles per read offset, or null. likelihoods and
// counts: len x 4, or null. With a tally the lists go to it instead of the
// rows.
void collect_base_error_data(const UMI_MODEL::RepAwareErrorModel& context, int minBaseQual,
                             const std::vector<BAMRead*>& reads, const std::vector<const double*>* priors,
                             const SoftClipList& clips, int64_t start, int64_t end, int len,
                             const std::vector<uint8_t>& rawCigar, const std::vector<uint32_t>& cigar,
                             const InsertionSet& chosen, double* likelihoods, int32_t* counts, LocusTally* tally,
                             bool skipSoftClips);

// Signed indel lengths per consensus position: relative to the consensus in
// likelihood mode, to the reference in locus mode (a tally given). Rows
// (len + 1) x dim, row c + 1 for consensus position c; row 0 is not
// written. priors: per read, dim doubles per read offset, or null.
// coordinateEnd: reverse-strand groups also record where each read's 5' end
// falls short of or beyond the group's.
void collect_indel_error_data(const UMI_MODEL::RepAwareErrorModel& context, const std::vector<BAMRead*>& reads,
                              const std::vector<const double*>* priors, const SoftClipList& clips, int64_t start,
                              int64_t end, int len, const std::vector<uint8_t>& rawCigar,
                              const std::vector<uint32_t>& cigar, const InsertionSet& chosen, double* likelihoods,
                              int32_t* counts, LocusTally* tally, IndelHistogram* insHist, IndelHistogram* delHist,
                              IndelHistogram* repInsHist, IndelHistogram* repDelHist, bool coordinateEnd);

// Base observations on the read offsets of reads that share one alignment
// (positions are the first read's offsets; a shorter read adds its own
// length only). Rows and counts: first read's length x 4.
void collect_group_bq_data(const UMI_MODEL::RepAwareErrorModel& context, int minBaseQual,
                           const std::vector<BAMRead*>& reads, double* likelihoods, int32_t* counts,
                           LocusTally* tally);

// Whether the mates of a group are paired up (the calc_overlap setting,
// read once: unset or nonzero means on).
bool umi_pair_observations_enabled();

// One row per read position of (offset or a negative tag, signed indel
// length), as the indel collector sees a read; written to standard error.
void dump_indel_profile(const BAMRead* read, const std::vector<std::pair<int32_t, int32_t>>& profile);

#endif
