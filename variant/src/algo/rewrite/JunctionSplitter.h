#ifndef ALGO_REWRITE_JUNCTIONSPLITTER_H
#define ALGO_REWRITE_JUNCTIONSPLITTER_H

// Cutting RNA reads at their N operators and clipping short overhangs into
// introns that other reads of the same step show as junctions.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <vector>

#include "readdata/Contig.h"

class BAMRead;
class Read;

namespace rnasplit {

struct Junction {
    int32_t start, end;  // [start, end) of one N operator
    bool operator<(const Junction& o) const { return start != o.start ? start < o.start : end < o.end; }
};

// One record in the making.
struct SplitPiece {
    Read* read = nullptr;
    int32_t unclippedStart = 0;
    int32_t unclippedEnd = 0;
    int32_t keepStart = 0, keepEnd = 0;
    int32_t owned = 0;
    int32_t length = 0;

    static SplitPiece make(Read* read, int32_t owned);
    // Replaces the read by its copy cut to the keep window.
    void applyClip();
    // The read cut to [keepStart, keepEnd), or the read itself.
    Read* clipToWindow() const;
};

struct OutputRead {
    Read* read;
    int32_t owned;
};

class OverhangFixer {
public:
    void reset(int32_t maxBases, int32_t maxMismatches, const char* reference, int32_t refStart, int32_t refEnd);
    void addPiece(const SplitPiece& piece);
    void addJunction(const Junction& j);
    void checkOverhang(const Junction& j, SplitPiece& piece);
    size_t junctionCount() const { return known_; }

    std::vector<SplitPiece> pieces;
    // The step's pieces in splitReads, kept for their room between steps.
    std::vector<SplitPiece> stepPieces;

private:
    int32_t maxBases_ = 40, maxMismatches_ = 1;
    const char* ref_ = nullptr;
    int32_t refStart_ = 0, refEnd_ = 0;
    std::map<int32_t, std::set<Junction>> byStart_, byEnd_;
    size_t known_ = 0;
    std::vector<Junction> near_;
};

// Soft-clip lengths at the front and back (hard clips skipped; all soft clips
// count as leading when every operator is a clip).
void softClipLengths(const Read* read, int& lead, int& trail);
// Folds D and N operators next to the outer hard clips into them; returns the
// length folded at the front.
int foldClipGaps(std::vector<uint32_t>& cigar);
BAMRead* buildPieceRead(const Read* read, int pos, const std::vector<uint32_t>& cigar, int baseOffset, int baseCount);
// The record for CIGAR operators [firstOp, endOp).
BAMRead* makePiece(const Read* read, int firstOp, int endOp);
// Cuts one read into pieces within [windowStart, windowEnd), registering its
// junctions with the fixer when there is one.
void splitRead(Read* read, std::vector<SplitPiece>& queue, Locus windowStart, Locus windowEnd, OverhangFixer* fixer);

// The work of one step. Pieces are kept when keepFrom < end and position <
// procEnd; the counts are those of the histograms (0 without a fixer).
struct StepSplit {
    int32_t readahead = 300;
    bool ignoreOverhang = false;
    int32_t maxBases = 40, maxMismatches = 1;
    const char* reference = nullptr;
    int32_t refStart = 0, refEnd = 0;
};
void splitReads(const StepSplit& params, OverhangFixer& fixer, Locus procStart, Locus procEnd, Locus keepFrom,
                const std::list<Read*>& reads, std::vector<OutputRead>& out, int32_t& pieceCount,
                int32_t& junctionCount);

} // namespace rnasplit

#endif
