/*
 * Maps bases to score codes, picks the cell where an alignment ends and completes the CIGAR around
 * a traceback. An EndChooser takes start, then the cells, then finish. The chosen end goes to
 * addTrailing, the traceback adds its steps to the same ReverseCigar, and finishResult adds the
 * leading part and reverses the operations into the result.
 */
#include "algo/assembler/SWAlignCore.h"

#include <array>

namespace SMITHWATERMAN {
namespace detail {

namespace {
// Built-in codes: A C G T N (either case) 0..4, anything else 5.
constexpr std::array<uint8_t, 256> makeLetterCodes()
{
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = 5;
    t['A'] = t['a'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    t['N'] = t['n'] = 4;
    return t;
}
constexpr std::array<uint8_t, 256> kLetterCodes = makeLetterCodes();

// Codes of the built-in matrix rows: A C G T 0..3, every other byte 4.
constexpr std::array<uint8_t, 256> makeBaseIndex()
{
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = 4;
    t['A'] = t['a'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    return t;
}
constexpr std::array<uint8_t, 256> kBaseIndex = makeBaseIndex();
}

PairScorer::PairScorer(const Parameters& p)
    : matrix_(p.w_matrix), match_(p.w_match), mismatch_(p.w_mismatch)
{
    // A supplied alphabet takes precedence over both built-in tables. Only a plain pointer to its
    // table is kept, so the owner must outlive the scorer.
    if (p.alphabetIndex && p.alphabetSize > 0) {
        table_ = p.alphabetIndex.get();
        nCodes_ = size_ = p.alphabetSize;
        other_ = p.alphabetSize - 1;
    } else if (matrix_) {
        table_ = kBaseIndex.data();
        nCodes_ = size_ = 5;
        other_ = -1;
    } else {
        table_ = kLetterCodes.data();
        nCodes_ = 6;
        size_ = 6;
        // Code 5 mismatches even itself, while N has code 4 and so matches N.
        other_ = 5;
    }
}

void PairScorer::buildProfile(int32_t* prof, const char* col, int n, bool colIsRef) const
{
    for (int c = 0; c < nCodes_; ++c) {
        int32_t* row = prof + (size_t)c * n;
        for (int k = 0; k < n; ++k) {
            const int cc = table_[(uint8_t)col[k]];
            // Matrix rows are reference codes, so the argument order matters when the matrix is
            // not symmetric.
            row[k] = colIsRef ? score(cc, c) : score(c, cc);
        }
    }
}

void EndChooser::start(OVERHANG_STRATEGY st, int R, int A, const Parameters& p)
{
    st_ = st, R_ = R, A_ = A;
    // The boundary cell (-1, A - 1) takes part as the lowest reference position.
    aI_ = -1;
    // With w_open -10, w_extend -1 and A = 4 this is -13: all four alternate bases in one gap.
    aScore_ = st == OVERHANG_ALT_GLOBAL ? p.w_open + (A - 1) * p.w_extend : 0;
    hasB_ = false;
    bScore_ = 0, bJ_ = 0;
    // The boundary corner (-1, -1) with its floor score 0 ends an alignment
    // that found nothing better.
    lScore_ = 0, lI_ = -1, lJ_ = -1;
}

void EndChooser::finish(int& iEnd, int& jEnd, int& score) const
{
    switch (st_) {
    case OVERHANG_GLOBAL:
        // cornerH_ is set only when lastAlt gets i = R - 1, so that cell must come before finish.
        iEnd = R_ - 1, jEnd = A_ - 1, score = cornerH_;
        return;
    case OVERHANG_ALT_GLOBAL:
        iEnd = aI_, jEnd = A_ - 1, score = aScore_;
        return;
    case OVERHANG_LOCAL:
        iEnd = lI_, jEnd = lJ_, score = lScore_;
        return;
    default:
        // A tie goes to the cell nearer the diagonal, and to the last alternate position if still
        // equal. With R = 10 and A = 8, bJ_ = 6 is 3 away and aI_ = 5 is 2 away, so aI_ wins.
        if (hasB_ && (bScore_ > aScore_ || (bScore_ == aScore_ && dist(R_ - 1, bJ_) < dist(aI_, A_ - 1)))) {
            iEnd = R_ - 1, jEnd = bJ_, score = bScore_;
        } else {
            iEnd = aI_, jEnd = A_ - 1, score = aScore_;
        }
    }
}

void addTrailing(ReverseCigar& rc, OVERHANG_STRATEGY st, int A, int jEnd)
{
    rc.clear();
    if (jEnd < A - 1 && st != OVERHANG_EXTEND) rc.add(A - 1 - jEnd, CIGAR_S);
}

void finishResult(SWPairwiseAlignmentResult& result, ReverseCigar& rc, OVERHANG_STRATEGY st, int iEnd, int jEnd,
                  int score, int iStop, int jStop)
{
    switch (st) {
    case OVERHANG_GLOBAL:
    case OVERHANG_ALT_GLOBAL:
        if (iStop >= 0) rc.add(iStop + 1, CIGAR_D);
        if (jStop >= 0) rc.add(jStop + 1, CIGAR_I);
        result.offset = 0;
        break;
    case OVERHANG_EXTEND:
        // Unaligned leading bases count as M, so the offset can be negative: iStop = -1 and jStop
        // = 2 give 3M at offset -3.
        if (jStop >= 0) rc.add(jStop + 1, CIGAR_M);
        result.offset = iStop - jStop;
        break;
    default:
        if (jStop >= 0) rc.add(jStop + 1, CIGAR_S);
        result.offset = iStop >= 0 ? iStop + 1 : 0;
        break;
    }
    result.score = score;
    result.refEnd = iEnd + 1;
    result.altEnd = jEnd + 1;
    const std::vector<uint32_t>& ops = rc.ops();
    // Operations were stored last first, so they are read backwards; the cigar is appended to, not
    // cleared.
    for (size_t k = ops.size(); k-- > 0;) result.cigar->push_back(ops[k]);
}

}  // namespace detail
}  // namespace SMITHWATERMAN
