#ifndef ALGO_DEDUP_TOLERANCEGROUPING_H
#define ALGO_DEDUP_TOLERANCEGROUPING_H

// Read ends within a coordinate tolerance of each other, directly or through
// a chain of neighbours, form one group with one unmarked record.

#include <cstdint>
#include <vector>

#include "algo/dedup/DedupImpl.h"

class thread_coop;

// Sorts the records, sets group and rep of each, and isDup on all but the
// last record (in SingleInfoCmp order) of each group.
void groupByTolerance(std::vector<SingleInfo>& records, int32_t byName, int32_t umi, int32_t coordTol,
                      int32_t debug, thread_coop* pool);

#endif
