#ifndef ALGO_ASSEMBLER_KMERPATHGRAPHFIXUP_H
#define ALGO_ASSEMBLER_KMERPATHGRAPHFIXUP_H

#include <vector>

#include "algo/assembler/HaplotypeInfo.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/MultiKmerAssembler.h"

class TimerStats;

// Rebuilds next as the path graph for k + 1 from prev (at k) and the read
// occurrences stored with prev's branching k-mers, without threading reads
// again. prev hands its longer sequences over and is only fit for a reset
// afterwards. Isolated (k + 1)-mers are dropped; with keepIsoKmers they are
// appended to extra as candidate haplotypes. simpleConnect links every pair
// through a k-mer with a single in- or out-path; local pruning (param's
// local_prune, never with hasLoop) drops weakly supported pairs. A given
// enclosing counter times the whole step from the clock readings of its
// three phases.
void fixupKmerPathGraph(GRAPH::KmerPathGraph& prev, GRAPH::KmerPathGraph& next, std::vector<HaplotypeInfo>& extra,
                        bool keepIsoKmers, bool dump, bool simpleConnect, MultiKmerAssembler::PruneParam& param,
                        bool hasLoop, TimerStats* enclosing = nullptr);

#endif
