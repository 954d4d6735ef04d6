#ifndef ALGO_ASSEMBLER_SWALIGNCORE_H
#define ALGO_ASSEMBLER_SWALIGNCORE_H

#include <cstdint>
#include <vector>

#include "algo/assembler/SmithWaterman.h"

// What every engine shares, so that they cannot drift apart: the pair score,
// the choice of the end cell and the overhang rules of the CIGAR.
namespace SMITHWATERMAN {
namespace detail {

// Pair scores by base code. Without a matrix two bases match when they are the
// same letter of the alphabet, letter case ignored; the "other" code matches
// nothing. With a matrix the entry [code(ref) * size + code(alt)] is used.
class PairScorer {
public:
    explicit PairScorer(const Parameters& p);
    int code(uint8_t b) const { return table_[b]; }
    int codeCount() const { return nCodes_; }
    int score(int refCode, int altCode) const
    {
        if (matrix_) return matrix_[refCode * size_ + altCode];
        return refCode == altCode && refCode != other_ ? match_ : mismatch_;
    }
    // prof[c * n + k] = the score of the row base of code c against col[k].
    void buildProfile(int32_t* prof, const char* col, int n, bool colIsRef) const;

private:
    const uint8_t* table_;
    int nCodes_, other_, size_;
    const int32_t* matrix_;
    int match_, mismatch_;
};

// The end cell and score by strategy, whatever order the cells come in.
// i indexes the reference, j the alternate; -1 is the boundary.
class EndChooser {
public:
    void start(OVERHANG_STRATEGY st, int R, int A, const Parameters& p);
    // A cell of the last alternate position (j = A - 1).
    void lastAlt(int i, int h)
    {
        if (i == R_ - 1) cornerH_ = h;
        if (h > aScore_ || (h == aScore_ && i > aI_)) aScore_ = h, aI_ = i;
    }
    // A cell of the last reference position (i = R - 1).
    void lastRef(int j, int h)
    {
        const int d = dist(R_ - 1, j);
        if (!hasB_ || h > bScore_ || (h == bScore_ && (d < dist(R_ - 1, bJ_) || (d == dist(R_ - 1, bJ_) && j < bJ_))))
            hasB_ = true, bScore_ = h, bJ_ = j;
    }
    // Any cell (local strategy).
    void any(int i, int j, int h)
    {
        if (h < lScore_) return;
        if (h > lScore_) {
            lScore_ = h, lI_ = i, lJ_ = j;
            return;
        }
        const int d = dist(i, j), bd = dist(lI_, lJ_);
        if (d < bd || (d == bd && (i < lI_ || (i == lI_ && j < lJ_)))) lI_ = i, lJ_ = j;
    }
    void finish(int& iEnd, int& jEnd, int& score) const;
    // The best local score so far: cells below it cannot change the end.
    int localScore() const { return lScore_; }

private:
    static int dist(int i, int j) { return i > j ? i - j : j - i; }
    OVERHANG_STRATEGY st_ = OVERHANG_CLIP;
    int R_ = 0, A_ = 0;
    int aScore_ = 0, aI_ = -1, cornerH_ = 0;
    bool hasB_ = false;
    int bScore_ = 0, bJ_ = 0;
    int lScore_ = 0, lI_ = -1, lJ_ = -1;
};

// A CIGAR built from its end.
class ReverseCigar {
public:
    void clear() { ops_.clear(); }
    void add(uint32_t len, uint32_t code)
    {
        if (len == 0) return;
        if (!ops_.empty() && cigarCode(ops_.back()) == code)
            ops_.back() += len << 4;
        else
            ops_.push_back(cigarOp(len, code));
    }
    const std::vector<uint32_t>& ops() const { return ops_; }

private:
    std::vector<uint32_t> ops_;
};

// Starts the reverse CIGAR with the trailing overhang of the end cell.
void addTrailing(ReverseCigar& rc, OVERHANG_STRATEGY st, int A, int jEnd);
// Adds the leading overhang at the cell where the traceback stopped, sets
// score, offset, refEnd and altEnd and appends the CIGAR in order.
void finishResult(SWPairwiseAlignmentResult& result, ReverseCigar& rc, OVERHANG_STRATEGY st, int iEnd, int jEnd,
                  int score, int iStop, int jStop);

// Boundary H of a leading gap of k + 1 bases (k >= 0), or 0 where overhangs are free.
inline int boundaryH(OVERHANG_STRATEGY st, const Parameters& p, int k)
{
    return st == OVERHANG_GLOBAL || st == OVERHANG_ALT_GLOBAL ? p.w_open + k * p.w_extend : 0;
}

// Traceback bytes of the row engines: the source of H in bits 0-1, the
// deletion opened at the cell in bit 2, the insertion opened in bit 3.
enum : uint8_t { SRC_M = 0, SRC_I = 1, SRC_D = 2, SRC_FLOOR = 3, D_OPENED = 4, I_OPENED = 8 };

// One row of the affine-gap recurrence of the row engines. H[0] holds the
// row's boundary column; prevH[c + 1] and H[c + 1] are the cells of column
// c, prevGap[c] and gap[c] the gap between rows at column c (they may be one
// array). Among equal scores M wins, then I; D only when strictly best.
// cell(c, h) sees every cell; with local scores are floored at 0.
template <bool ROWS_ARE_REF, class Cell>
inline void fillScoreRow(const int32_t* pr, const int32_t* prevH, const int32_t* prevGap, int32_t* H, int32_t* gap,
                         uint8_t* tb, int cols, int open, int ext, bool local, const Cell& cell)
{
    // The gap between rows is a deletion when rows walk the reference, an
    // insertion when they walk the alternate; the one along a row the other.
    constexpr uint8_t V_OPENED = ROWS_ARE_REF ? D_OPENED : I_OPENED, H_OPENED = ROWS_ARE_REF ? I_OPENED : D_OPENED;
    int hgap = H[0] + open;
    for (int c = 0; c < cols; ++c) {
        uint8_t bits = 0;
        const int vOpen = prevH[c + 1] + open, vExt = prevGap[c] + ext;
        int v = vExt;
        if (vOpen > vExt) v = vOpen, bits |= V_OPENED;
        const int hOpen = H[c] + open, hExt = hgap + ext;
        int hz = hExt;
        if (hOpen > hExt) hz = hOpen, bits |= H_OPENED;
        const int m = prevH[c] + pr[c];
        const int d = ROWS_ARE_REF ? v : hz, ins = ROWS_ARE_REF ? hz : v;
        int h;
        uint8_t src;
        if (d > m && d > ins)
            h = d, src = SRC_D;
        else if (ins > m)
            h = ins, src = SRC_I;
        else
            h = m, src = SRC_M;
        if (local && h <= 0) h = 0, src = SRC_FLOOR;
        tb[c] = bits | src;
        gap[c] = v;
        hgap = hz;
        H[c + 1] = h;
        cell(c, h);
    }
}

// The state walk over traceback bytes from a cell in a given state; at(i, j)
// gives the byte of a cell, step(i, j, state, byte) sees every step. Sets the
// cell where the walk stopped.
template <class At, class Step>
void walkBytesFrom(const At& at, int i, int j, int state, ReverseCigar& rc, int& iStop, int& jStop, const Step& step)
{
    while (i >= 0 && j >= 0) {
        if (state == SRC_FLOOR) break;
        step(i, j, state, at(i, j));
        if (state == SRC_M) {
            rc.add(1, CIGAR_M);
            --i, --j;
            if (i >= 0 && j >= 0) state = at(i, j) & 3;
        } else if (state == SRC_D) {
            const bool extended = !(at(i, j) & D_OPENED);
            rc.add(1, CIGAR_D);
            --i;
            if (i >= 0) state = extended ? SRC_D : (at(i, j) & 3);
        } else {
            const bool extended = !(at(i, j) & I_OPENED);
            rc.add(1, CIGAR_I);
            --j;
            if (j >= 0) state = extended ? SRC_I : (at(i, j) & 3);
        }
    }
    iStop = i, jStop = j;
}

// The walk from the end cell in the state of its own byte.
template <class At>
void walkBytes(const At& at, int iEnd, int jEnd, ReverseCigar& rc, int& iStop, int& jStop)
{
    const int state = iEnd >= 0 && jEnd >= 0 ? (at(iEnd, jEnd) & 3) : SRC_M;
    walkBytesFrom(at, iEnd, jEnd, state, rc, iStop, jStop, [](int, int, int, uint8_t) {});
}

}  // namespace detail
}  // namespace SMITHWATERMAN

#endif
