#ifndef DRIVER_TRAVERSALREGIONS_H
#define DRIVER_TRAVERSALREGIONS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "readdata/Interval.h"

class IntervalList;

// Turns what the user asked to traverse into the list the sharder cuts.
//
// contigs: the contig table, ending with {"NO_COOR", 0, 0}.
// list: the --interval list, or null for every contig whole.
// shards: the --shard regions (empty outside a sharded run).
// intervals: out, the traversal intervals clipped to the contigs, in
//   contig-table order; their contig pointers are the table's names.
// regions: out, the parts of those intervals this run walks; each region's
//   index and interval name its entry in `intervals`, which must therefore
//   outlive the regions.
// Returns the number of bases of the regions on real contigs. Contigs of the
// list missing from the table are reported ("Unknown contig %s, ignored")
// and skipped. Throws InvalidArgument when the --shard regions are not one
// unbroken stretch of the contig table.
uint64_t buildRegionList(const std::vector<Contig>& contigs, const IntervalList* list,
                         const std::map<std::string, std::vector<Interval>>& shards,
                         std::vector<Interval>& intervals, std::vector<Shard>& regions);

#endif
