#ifndef ALGO_UMI_UMIGROUPREALIGN_H
#define ALGO_UMI_UMIGROUPREALIGN_H

// The realignment decision of one paired UMI group before its consensus:
// clipped ends projected onto the mates, then, when mates still disagree on
// indels, the pair realignment; afterwards the check of a merged record
// against the reads it came from.

#include <cstdint>
#include <utility>
#include <vector>

#include "algo/umi/UmiPairProjection.h"

struct bam1_t;
struct UMIParam;

class GroupRealignment {
public:
    GroupRealignment() = default;
    GroupRealignment(const GroupRealignment&) = delete;
    GroupRealignment& operator=(const GroupRealignment&) = delete;
    ~GroupRealignment() { clear(); }

    // Projects and realigns pairs; span is the group's range (in/out). The
    // window follows span after a projection, not after the realignment.
    void prepare(const UMIParam& p, std::pair<int64_t, int64_t>& span, UmiReadPairs& pairs);
    // Reads were realigned (beyond those of the projection).
    bool realigned() const { return reads_.size() > projected_; }
    bool changed() const { return changed_; }
    const std::pair<int64_t, int64_t>& window() const { return window_; }
    // Deletes the reads the pair realignment made (the projection's stay).
    void dropRealigned();
    void clear();

private:
    std::vector<BAMRead*> reads_;
    size_t projected_ = 0;
    bool changed_ = false;
    std::pair<int64_t, int64_t> window_{INT64_MIN, INT64_MAX};
};

// Pairs whose mates agree on indels.
int count_agreeing_pairs(const UmiReadPairs& pairs);
// A merged record holds when its unclipped span is the window and each of
// its deletions is one that some read of the pairs shows.
bool merged_record_holds(const bam1_t* record, const std::pair<int64_t, int64_t>& window, const UmiReadPairs& pairs);
// The edits of a consensus record's new alignment: an insertion at either
// end becomes a clip; with three operations or more a deletion after the
// leading clip goes (the offset grows by it), then one before the trailing clip.
void tidy_record_cigar(std::vector<uint32_t>& cigar, int& offset);
// "<name> <tid> <1-based pos> <CIGAR> (updated[*])" on standard error.
void print_updated_record(const bam1_t* record, bool failed);

#endif
