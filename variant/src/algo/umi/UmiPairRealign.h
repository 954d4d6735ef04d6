#ifndef ALGO_UMI_UMIPAIRREALIGN_H
#define ALGO_UMI_UMIPAIRREALIGN_H

// Realignment of a paired UMI group's reads into one frame before the
// column consensus: onto a common reference built from an overlapping
// template pair, or, when no pair overlaps its mate, each read onto the
// template read of its slot.

#include <cstdint>
#include <utility>
#include <vector>

#include "algo/umi/UmiPairProjection.h"

class BAMRead;
class Read;
struct UMIParam;

struct TemplateWindows {
    int start[2] = {0, 0};
    int64_t extent[2][2] = {{0, 0}, {0, 0}};
    std::vector<int> lead[2], trail[2];
    UmiReadPairs pairs;
};

// N, the pairs whose mates overlap (0 after a failed overlap path and on
// the non-overlap path). When it realigns, pairs (and on the overlap path
// range) are replaced; a realignment that leaves no pair keeps both as they
// were. Reads referenced on entry are never changed; new reads go to out.
int realign_pair_consensus(const UMIParam& p, std::pair<int64_t, int64_t>& range, UmiReadPairs& pairs,
                           std::vector<BAMRead*>& out);
// Each read onto the template of its slot (first reads onto t1, second
// reads onto t2); the new pairs are left in w. a and b: the longest
// insertion and deletion seen by the gate.
int realign_to_templates(const UMIParam& p, const UmiReadPairs& pairs, std::vector<BAMRead*>& out, const Read* t1,
                         const Read* t2, int a, int b, TemplateWindows& w);
// Whether the mates show the same indels where they overlap; an insertion
// at the overlap's edge counts only where the mate is clipped there.
bool mate_indels_agree(const Read* a, const Read* b);

#endif
