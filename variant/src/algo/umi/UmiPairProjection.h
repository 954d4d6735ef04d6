#ifndef ALGO_UMI_UMIPAIRPROJECTION_H
#define ALGO_UMI_UMIPAIRPROJECTION_H

// Carries an indel of a mate across the other read's soft clip: a read
// clipped where its mate, covering the same bases, shows an insertion or a
// deletion is rewritten to follow the mate's alignment across it, when the
// clipped bases agree with the mate's closely enough. Group-wide first (one
// event shared by every pair), then pair by pair where the mates overlap.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "readdata/Contig.h"

class BAMRead;
class Read;
struct UMIParam;

struct ReadEvent {
    int op = 0;   // BAM_CINS, BAM_CDEL or BAM_CSOFT_CLIP
    int len = 0;
    int off = 0;  // read offset where the operation starts
};
typedef std::map<uint32_t, ReadEvent> ReadEventMap;

struct ProjectionEvent {
    int op = 0;    // 1 insertion, 2 deletion
    int n = 0;     // 0: no event
    uint32_t x = 0;
    int side = 0;  // -1: the read's leading part is rewritten, 1: its trailing part
    bool operator==(const ProjectionEvent& o) const { return op == o.op && n == o.n && x == o.x && side == o.side; }
};

typedef std::vector<std::pair<BAMRead*, BAMRead*>> UmiReadPairs;

// The read's I, D and S operations by reference position (replaces map).
void collect_read_events(const Read& read, ReadEventMap& map);
// The read offset where the read's first M, I or D segment at or after p
// starts, when that segment starts at p; -1 otherwise.
int read_offset_at(const Read& read, Locus p);
// A copy of the read with a new CIGAR, start and end moved by the shifts.
// The read comes from this thread's list of reads given back when it has
// one; it may also simply be deleted.
BAMRead* copy_read_with_cigar(const Read& read, const uint32_t* cigar, int n, int startShift, int endShift);
// Hands a read made by copy_read_with_cigar back for later copies (the list
// keeps up to 1,024 reads with their buffers; null is ignored).
void give_back_read_copy(BAMRead* r);
// The read rewritten to follow its mate across the event; null when the
// new CIGAR does not consume exactly the read's bases.
BAMRead* project_read_onto_mate(const Read& read, const Read& mate, const ProjectionEvent& e);
// Applies the events to the pair's reads; new reads go to out.
bool project_pair(std::pair<BAMRead*, BAMRead*>& pair, std::vector<BAMRead*>& out, const ProjectionEvent& e1,
                  const ProjectionEvent& e2);
// Both phases over the group; 1 when a projection was applied (the range
// may then have changed), else 0. Every pair leaves in forward-first order.
int project_clipped_pairs(const UMIParam& p, std::pair<int64_t, int64_t>& range, UmiReadPairs& pairs,
                          std::vector<BAMRead*>& out);
// The bases of the read aligned at [a, b) in its first aligned segment
// meeting the range; null when that segment ends before b.
const char* aligned_base_at(const Read& read, Locus a, Locus b);

#endif
