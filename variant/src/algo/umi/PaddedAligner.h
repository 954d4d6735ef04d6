#ifndef ALGO_UMI_PADDEDALIGNER_H
#define ALGO_UMI_PADDEDALIGNER_H

// Smith-Waterman pieces of the read-pair realignment: the anchoring weight
// matrix over "ACGTZ", an aligner that pads both sequences on one side to
// pull the alignment's ends together and strips the pad again, a CIGAR
// scorer, and the common reference of an overlapping template pair.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/SmithWaterman.h"

class Read;

// 6 x 6 row-major over A, C, G, T, Z and any other byte: match on the ACGT
// diagonal, mismatch off it, Z-Z +10000, Z against anything else -10000,
// other against a base 0 and other against other `other`.
std::vector<int32_t> make_weight_matrix(int match, int mismatch, int other, int anchor = 10000);

// One choice of weights in three forms. full: as above. plain: Z entries
// 0, for sequences without Z (the same results). light: anchors of 450,
// small enough for the 16-bit vector lanes at the realignment's weights;
// an alignment that still runs through both Z anchors is the one the full
// weights give (every such path gains the same), otherwise the full
// weights are used.
struct AlignWeights {
    static constexpr int kLightAnchor = 450;
    std::vector<int32_t> full, plain, light;
    SMITHWATERMAN::Parameters pFull, pPlain, pLight;
    AlignWeights(int match, int mismatch, int other, int gapOpen, int gapExtend);
    AlignWeights(const AlignWeights&) = delete;
    AlignWeights& operator=(const AlignWeights&) = delete;
};

// Parameters over the alphabet "ACGTZ" with a weight matrix (kept by
// pointer: it must outlive the parameters).
void set_weight_parameters(SMITHWATERMAN::Parameters& p, const std::vector<int32_t>& matrix, int gapOpen,
                           int gapExtend);

struct AlignmentScore {
    int matches = 0, mismatches = 0, leadClip = 0, trailClip = 0, score = 0;
};

struct ScoreParams {
    int match = 1, mismatch = -2, gapOpen = -6, gapExtend = -1;
    const int32_t* matrix = nullptr;  // match/mismatch from its A-A and A-C entries when set
};

// Scores the CIGAR placed at offset on ref; comparisons past either
// sequence's end count as mismatches.
int score_alignment(const ScoreParams& p, const char* ref, int refLen, const char* query, int queryLen, int offset,
                    const uint32_t* cigar, int n, AlignmentScore& out);

class PaddedAligner {
public:
    PaddedAligner(unsigned strategy, const SMITHWATERMAN::Parameters* params);
    PaddedAligner(const PaddedAligner&) = delete;
    PaddedAligner& operator=(const PaddedAligner&) = delete;

    void setParameters(const SMITHWATERMAN::Parameters* params) {
        params_ = params;
        weights_ = nullptr;
    }
    // Results under weights (fixed once made) are kept for later calls.
    void setWeights(const AlignWeights* w) {
        params_ = &w->pFull;
        weights_ = w;
    }
    unsigned strategy() const { return strategy_; }

    // Pads both sequences with `pad` N (one Z when pad > 999) before them
    // (side 0) or after them (side != 0), aligns, and strips the pad. 0 on
    // success (cigar, offset and span set), -1 on failure. Under weights, a
    // query seen before against the same reference bases takes the earlier
    // results.
    int align(const char* ref, int refLen, const char* query, int queryLen, int pad, int side);

    const std::vector<uint32_t>& cigar() const { return work_; }
    int offset() const { return offset_; }
    int span() const { return span_; }
    // The engine's own result of the last call, before the pad was stripped.
    const SMITHWATERMAN::SWPairwiseAlignmentResult& rawResult() const { return result_; }
    const Cigar& rawCigar() const { return resultCigar_; }

private:
    // An earlier call's inputs and results, for copies of one read aligned
    // again to the same reference (the engine gives them the same answer).
    struct Memo {
        std::vector<char> query;
        int pad = 0, side = 0, ret = 0;
        const SMITHWATERMAN::Parameters* params = nullptr;
        const AlignWeights* weights = nullptr;
        int32_t score = 0, rawOffset = -1, refEnd = -1, altEnd = -1;
        std::vector<uint32_t> raw, work;
        int offset = -1, span = 0;
    };
    static constexpr size_t kMemoSize = 64;

    int fail();
    void dump();
    int alignFresh(int refLen, int queryLen, int pad, int side, char padChar);
    Memo* findMemo(const char* ref, int refLen, const char* query, int queryLen, int pad, int side);
    void keepMemo(const char* query, int queryLen, int pad, int side, int ret);

    Cigar resultCigar_;
    unsigned strategy_;
    const SMITHWATERMAN::Parameters* params_;
    const AlignWeights* weights_ = nullptr;
    SMITHWATERMAN::SWPairwiseAlignmentResult result_;
    SMITHWATERMAN::SWPairwiseAlignment sw_;
    std::vector<uint32_t> work_;
    int offset_ = -1;
    int span_ = 0;
    std::vector<char> refBuf_, queryBuf_;
    std::vector<char> memoRef_;
    std::vector<Memo> memos_;
    size_t memoUsed_ = 0, memoNext_ = 0;
};

// Strips a pad of `pad` bases (one Z when above 999) at the end (side != 0)
// or the start (side 0) of an alignment of the padded sequences: the far
// edge loses a deletion and turns an insertion into a clip; a clip shorter
// than the pad is set aside and the operation beside the pad must be an M
// at least as long. A lone soft clip left is one M for sequences of one or
// two bases. 0 on success, -1 on failure, -2 when the operation beside the
// pad is not M (or nothing is left).
int strip_pad(std::vector<uint32_t>& cigar, int& offset, int pad, int side, int queryLen, int refLen);

// One template's part in the common reference: the segment is bases
// [off, off + len) of the read, followed by `after` more of its bases;
// margin as chosen by the caller.
struct TemplateSegment {
    const Read* read = nullptr;
    int off = 0, len = 0, after = 0, margin = 0;
    int lead = 0, trail = 0;  // the read's soft clips
};

// Merges the overlapping templates F (reference side) and V (query side)
// into one reference: the better of two candidates (overhang strategies 0
// and 4). On success out holds it and the range becomes [F.pos, F.pos +
// its length). p1 aligns the templates to each other, p2 the templates to
// a candidate.
bool build_common_reference(int debug, const AlignWeights& p1, const AlignWeights& p2, std::vector<char>& out,
                            int& outLen, int64_t& rangeStart, int64_t& rangeEnd, const TemplateSegment& f,
                            const TemplateSegment& v);

// CIGAR text, "*" when empty.
void cigar_text(const uint32_t* cigar, int n, std::string& out);

#endif
