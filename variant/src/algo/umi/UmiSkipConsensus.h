#ifndef ALGO_UMI_UMISKIPCONSENSUS_H
#define ALGO_UMI_UMISKIPCONSENSUS_H

// Consensus of reads with reference skips (CIGAR N): the column consensus
// does not model skips, so the reads are cut at the union of their skips,
// each section gets its own consensus, and the section records are joined
// into one record with the skips put back.

#include <deque>
#include <string>

#include "algo/umi/UmiCaller.h"

struct bam1_t;

// 1 when it appended the joined record to out; -1 (declined) when no read
// has a skip; 0 when a section gives no record (the join would lose that
// section's bases). Nothing is appended unless it returns 1.
int consensus_with_Nsections(const UMIConsensusCaller& caller, const std::string& name,
                              const UMIConsensusCaller::Window& window, const ReadArray& reads,
                              std::deque<bam1_t*>& out, ConsensusCounts& stat);

#endif
