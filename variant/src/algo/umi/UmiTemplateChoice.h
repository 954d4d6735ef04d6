#ifndef ALGO_UMI_UMITEMPLATECHOICE_H
#define ALGO_UMI_UMITEMPLATECHOICE_H

// The template of a paired UMI group's realignment: the candidates whose
// alignment shape lies most central among the group's shapes, and among
// them the largest mate overlap and the best qualities.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class BAMRead;
class Read;

struct AlignmentSignature {
    // Ascending, each key once.
    std::vector<int64_t> keys;
    int fwdHeadClip = 0;
    int revTailClip = 0;
    int leadClips = 0;
    int trailClips = 0;
    int distanceSum = 0;
    // Empty again, keeping the keys' buffer.
    void reset();
};

// Adds the read's operation keys (reference start + length x 2^32, negated
// unless I or S; H left out) and clip totals.
void add_alignment_signature(const Read& read, AlignmentSignature& sig);

// Appends to medoids, ascending, the indexes of the smallest key among the
// first 200 of the first count signatures (all of them by default); 1 (every
// index appended) when there are none or no signature has a key, else 0.
int select_medoid_signatures(std::vector<AlignmentSignature>& sigs, std::vector<int>& medoids,
                             size_t count = SIZE_MAX);

// N: the pairs whose mates overlap on opposite strands. With N > 0 the
// chosen overlapping pair, else the chosen first read and second read;
// flag 1 when there is nothing to realign.
std::pair<BAMRead*, BAMRead*> choose_template_pair(const std::vector<std::pair<BAMRead*, BAMRead*>>& pairs, int& N,
                                                   int& flag);

#endif
