/*
 * Aligns an alternate to a reference by filling the score matrix row by row. Two score rows, a row
 * of running gaps and a profile sit in a reused buffer, while one traceback byte per cell goes to
 * a scratch lease. Each finished row offers its last cell to the end chooser, the final row offers
 * all of its cells, and a walk runs back from the chosen end. A separate test tells whether a
 * problem's scores fit 16-bit lanes.
 */
#include "algo/assembler/SWEngineBase.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace SMITHWATERMAN {

void SWEngineBase::reserve(int nCodes, int cols)
{
    // Five codes over 100 columns take 500 profile words and 3 * 101 row words, 803 in all.
    // Growing may move the buffer, so pointers into it are taken after this call.
    const size_t words = (size_t)nCodes * cols + 3 * ((size_t)cols + 1);
    if (scratch_.size() < words) scratch_.resize(words);
}

// The chooser, the walk and the result take reference and alternate positions in both layouts, so
// r and c trade places when the rows are the alternate.
template <bool ROWS_ARE_REF>
void SWEngineBase::alignRows(SWPairwiseAlignmentResult& result, const char* ref, int R, const char* alt, int A,
                             const Parameters& params, OVERHANG_STRATEGY st)
{
    using namespace detail;
    const PairScorer scorer(params);
    const char* rowSeq = ROWS_ARE_REF ? ref : alt;
    const char* colSeq = ROWS_ARE_REF ? alt : ref;
    const int rows = ROWS_ARE_REF ? R : A, cols = ROWS_ARE_REF ? A : R;
    reserve(scorer.codeCount(), cols);
    ScratchLease lease;
    int32_t* prof = scratch_.data();
    int32_t* prevH = prof + (size_t)scorer.codeCount() * cols;
    int32_t* curH = prevH + cols + 1;
    int32_t* vgap = curH + cols + 1;
    uint8_t* tb = lease.reserve((size_t)rows * cols);
    scorer.buildProfile(prof, colSeq, cols, !ROWS_ARE_REF);

    const int open = params.w_open, ext = params.w_extend;
    const bool local = st == OVERHANG_LOCAL;

    ends_.start(st, R, A, params);
    prevH[0] = 0;
    for (int c = 0; c < cols; ++c) {
        prevH[c + 1] = boundaryH(st, params, c);
        vgap[c] = prevH[c + 1] + open;
    }
    for (int r = 0; r < rows; ++r) {
        const int32_t* pr = prof + (size_t)scorer.code((uint8_t)rowSeq[r]) * cols;
        curH[0] = boundaryH(st, params, r);
        fillScoreRow<ROWS_ARE_REF>(pr, prevH, vgap, curH, vgap, tb + (size_t)r * cols, cols, open, ext, local,
                                   [&](int c, int h) {
                                       if (!local) return;
                                       if (ROWS_ARE_REF)
                                           ends_.any(r, c, h);
                                       else
                                           ends_.any(c, r, h);
                                   });
        if (ROWS_ARE_REF)
            ends_.lastAlt(r, curH[cols]);
        else
            ends_.lastRef(r, curH[cols]);
        // After the swap prevH is the row just filled, which is why the final row is read through
        // prevH below.
        std::swap(prevH, curH);
    }
    for (int c = 0; c < cols; ++c) {
        if (ROWS_ARE_REF)
            ends_.lastRef(c, prevH[c + 1]);
        else
            ends_.lastAlt(c, prevH[c + 1]);
    }

    int iEnd, jEnd, score, iStop, jStop;
    ends_.finish(iEnd, jEnd, score);
    addTrailing(rev_, st, A, jEnd);
    // Unlike the score rows, the bytes have no boundary row or column: with 100 columns and rows
    // over the reference, cell (2, 5) is byte 205.
    const auto at = [tb, cols](int i, int j) -> uint8_t {
        return ROWS_ARE_REF ? tb[(size_t)i * cols + j] : tb[(size_t)j * cols + i];
    };
    walkBytes(at, iEnd, jEnd, rev_, iStop, jStop);
    finishResult(result, rev_, st, iEnd, jEnd, score, iStop, jStop);
}

// The body lives here while the engines call it from headers, so both layouts are instantiated by
// name.
template void SWEngineBase::alignRows<true>(SWPairwiseAlignmentResult&, const char*, int, const char*, int,
                                            const Parameters&, OVERHANG_STRATEGY);
template void SWEngineBase::alignRows<false>(SWPairwiseAlignmentResult&, const char*, int, const char*, int,
                                             const Parameters&, OVERHANG_STRATEGY);

}  // namespace SMITHWATERMAN

namespace SMITHWATERMAN {

size_t SWEngineBase::scratchBytes() const
{
    return scratch_.capacity() * sizeof(int32_t) +
           (vprof_.capacity() + vH_.capacity() + vV_.capacity() + vDelta_.capacity()) * sizeof(int16_t) +
           vBase_.capacity() * sizeof(int32_t) + rev_.ops().capacity() * sizeof(uint32_t);
}

bool SWEngineBase::fitsSixteenBits(const Parameters& p, int R, int A)
{
    // The row scan resolves the gap along a row as a prefix maximum, which
    // is exact only while reopening a gap never beats extending it.
    if (p.w_open > p.w_extend || p.w_extend > 0) return false;
    long long smax = 0;
    if (p.w_matrix) {
        const int n = p.alphabetIndex && p.alphabetSize > 0 ? p.alphabetSize : 5;
        for (int k = 0; k < n * n; ++k) smax = std::max(smax, std::llabs((long long)p.w_matrix[k]));
    } else {
        smax = std::max(std::llabs((long long)p.w_match), std::llabs((long long)p.w_mismatch));
    }
    const long long open = -(long long)p.w_open, ext = -(long long)p.w_extend;
    // Neighbouring cells differ by at most smax + open + ext; a block of
    // eight, its neighbours and the row steps between two rebases of the
    // block bases (eight rows) stay well inside 16 bits.
    const long long step = 2 * smax + 2 * open + ext;
    // The step may reach 1000: match 200, mismatch -150, open -260 and extend -11 give 400 + 520 +
    // 11 = 931 and pass, while open -300 gives 1011 and fails.
    if (32 * step > 32000) return false;
    // Block bases are 32-bit.
    return ((long long)R + A + 2) * (smax + open + ext) < (1LL << 30);
}

}  // namespace SMITHWATERMAN
