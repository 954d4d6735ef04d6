#ifndef ALGO_PHASER_REGIONCLUSTERING_H
#define ALGO_PHASER_REGIONCLUSTERING_H

// The steps of phasing one region by read clustering, apart from the
// engine so that each can be driven on its own: cluster blocks over groups
// of nearby events, reads as feature threads over them, the high-confidence
// ranges of the diploid programme's paths and the linking of the ranges'
// event phase blocks into one.

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "algo/phaser/EvtPhaseBlock.h"
#include "algo/phaser/FeatureThreadGraph.h"
#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/ReadEvtThread.h"

namespace PHASER {

// Cluster block status bits.
enum { kClusterPoor = 1, kClusterOneCenter = 2, kClusterAlike = 4 };

// Events of one group lie at most this far after its first event.
const uint32_t kGroupSpan = 2000;

// Two centers can come out of the clustering as mosaics of both
// haplotypes, switching where few reads span two neighbouring events; each
// switch would be written as a switch of the phase. Swaps the tails of the
// two centers at every event where that, with the centers rebuilt from the
// reads then nearest, lowers the summed distance of the reads, until no swap
// does. True when a swap was made.
bool repairSwitchedCenters(const std::vector<std::vector<int32_t>>& reads, std::vector<std::vector<int32_t>>& centers,
                           std::vector<int32_t>& nearest, std::vector<int32_t>& distance);

// One cluster block per group of events: the group's reads clustered by
// their alleles (at most four centers). status gets 0 (two or three
// centers), 2 (one center) or 3 (poor group: one center of unknowns).
void buildClusterBlocks(const char* chr, const std::deque<SNPEvent>& events, const std::vector<ReadEvtThread>& reads,
                        std::deque<PhaseBlock>& blocks, std::deque<uint8_t>& status);

// Every center of every block as a feature, and per read the center it
// matches best in each block it overlaps (-1 without a single best).
void buildFeatureThreads(const std::deque<PhaseBlock>& blocks, const std::vector<ReadEvtThread>& reads,
                         std::vector<Feature>& features, std::vector<FeatureThread>& threads);

// The two haplotype allele vectors (one value per region event) of the
// centers the paths chose, and the half-open event ranges of the runs of
// blocks where the haplotypes differ in center (status without bit 4).
void highConfidenceRanges(const std::deque<PhaseBlock>& blocks, const std::deque<uint8_t>& status,
                          const std::vector<std::vector<Feature>>& paths, std::vector<std::vector<int>>& haps,
                          std::vector<std::pair<int32_t, int32_t>>& ranges);

// The weights of the reads phased in both blocks: equal phases add to keep,
// differing ones to flip (each read counts its smaller weight).
void linkWeights(const EvtPhaseBlock& combined, const EvtPhaseBlock& b, double& keep, double& flip);

// Links b into combined: flipped when the shared reads say so, both cut to
// their own ranges where the link is poor, then b's haplotypes and reads
// merged in. True when the link was poor. index numbers b in the trace.
bool linkBlock(EvtPhaseBlock& combined, EvtPhaseBlock& b, bool* flipped = nullptr, int index = 0);

}  // namespace PHASER

#endif
