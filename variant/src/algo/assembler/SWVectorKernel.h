#ifndef ALGO_ASSEMBLER_SWVECTORKERNEL_H
#define ALGO_ASSEMBLER_SWVECTORKERNEL_H

// The row fill of the vector twins, included only by the translation units
// that are compiled for one instruction set each. Everything here has
// internal linkage on purpose: an inline function shared by two such units
// could be merged by the linker into the variant of the wider set and then
// run on a processor without it.

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "algo/assembler/SWAlignCore.h"
#include "algo/assembler/SmithWaterman.h"
#include "base/ThreadScratch.h"

namespace SMITHWATERMAN {
namespace {

struct VecBuffers {
    std::vector<int32_t>& prof32;
    std::vector<int16_t>& prof;
    std::vector<int16_t>& H;
    std::vector<int16_t>& V;
    std::vector<int16_t>& delta;
    std::vector<int32_t>& base;
    ScratchLease& tb;
    detail::ReverseCigar& rev;
    detail::EndChooser& ends;
};

template <class T>
void growTo(std::vector<T>& v, size_t n)
{
    if (v.size() < n) v.resize(n);
}

inline int16_t clamp16(long long v)
{
    return (int16_t)std::max(-32768LL, std::min(32767LL, v));
}

// Rows of eight 16-bit lanes over a 32-bit base per block of columns. Ops
// supplies the lane shifts of one instruction set. Bases move only every
// kRebaseRows rows, so the base differences between neighbouring blocks are
// kept as broadcast lanes and reused; the lanes drift at most that many
// row steps, well inside what fitsSixteenBits allows.
constexpr int kRebaseRows = 8;

template <class Ops, bool ROWS_ARE_REF, bool LOCAL>
void vecAlignRowsFor(VecBuffers& b, SWPairwiseAlignmentResult& result, const char* ref, int R, const char* alt, int A,
                  const Parameters& params, OVERHANG_STRATEGY st)
{
    using namespace detail;
    const PairScorer scorer(params);
    const char* rowSeq = ROWS_ARE_REF ? ref : alt;
    const char* colSeq = ROWS_ARE_REF ? alt : ref;
    const int rows = ROWS_ARE_REF ? R : A, cols = ROWS_ARE_REF ? A : R;
    const int nBlocks = (cols + 7) / 8, stride = nBlocks * 8;
    const int nCodes = scorer.codeCount();

    growTo(b.prof32, (size_t)nCodes * cols);
    growTo(b.prof, (size_t)nCodes * stride);
    growTo(b.H, (size_t)stride);
    growTo(b.V, (size_t)stride);
    growTo(b.delta, (size_t)(LOCAL ? 2 : 1) * stride);
    growTo(b.base, (size_t)nBlocks);
    uint8_t* const tbBase = b.tb.reserve((size_t)rows * stride);
    scorer.buildProfile(b.prof32.data(), colSeq, cols, !ROWS_ARE_REF);
    for (int c = 0; c < nCodes; ++c) {
        int16_t* dst = b.prof.data() + (size_t)c * stride;
        const int32_t* src = b.prof32.data() + (size_t)c * cols;
        for (int k = 0; k < cols; ++k) dst[k] = (int16_t)src[k];
        for (int k = cols; k < stride; ++k) dst[k] = 0;
    }

    const int open = params.w_open, ext = params.w_extend;
    constexpr bool local = LOCAL;
    constexpr uint8_t V_OPENED = ROWS_ARE_REF ? D_OPENED : I_OPENED, H_OPENED = ROWS_ARE_REF ? I_OPENED : D_OPENED;
    const __m128i vOpen = _mm_set1_epi16((int16_t)open), vExt = _mm_set1_epi16((int16_t)ext);
    const __m128i vExt2 = _mm_set1_epi16((int16_t)(2 * ext)), vExt4 = _mm_set1_epi16((int16_t)(4 * ext));
    // The gap entering a block's lane 0, extended across lanes 1 to 7.
    const __m128i ramp = _mm_setr_epi16(0, (int16_t)ext, (int16_t)(2 * ext), (int16_t)(3 * ext), (int16_t)(4 * ext),
                                        (int16_t)(5 * ext), (int16_t)(6 * ext), (int16_t)(7 * ext));
    const __m128i vOpenedBit = _mm_set1_epi16(V_OPENED), hOpenedBit = _mm_set1_epi16(H_OPENED);
    const __m128i two = _mm_set1_epi16(2), three = _mm_set1_epi16(3);

    b.ends.start(st, R, A, params);
    int16_t* H = b.H.data();
    int16_t* V = b.V.data();
    int16_t* delta = b.delta.data();
    int32_t* base = b.base.data();
    // delta: the previous block's base less this block's, per lane; with
    // local scores then the floor 0 on each block's base.
    const auto setDeltas = [&]() {
        for (int blk = 0; blk < nBlocks; ++blk) {
            const int16_t dv = blk == 0 ? 0 : clamp16((long long)base[blk - 1] - base[blk]);
            for (int k = 0; k < 8; ++k) delta[blk * 8 + k] = dv;
            if (local)
                for (int k = 0; k < 8; ++k) delta[stride + blk * 8 + k] = clamp16(-(long long)base[blk]);
        }
    };
    for (int blk = 0; blk < nBlocks; ++blk) {
        base[blk] = boundaryH(st, params, blk * 8);
        for (int k = 0; k < 8; ++k) {
            const int c = blk * 8 + k;
            const int16_t h = c < cols ? (int16_t)(boundaryH(st, params, c) - base[blk]) : 0;
            H[c] = h;
            V[c] = (int16_t)(h + open);
        }
    }
    setDeltas();

    for (int r = 0; r < rows; ++r) {
        const int16_t* pr = b.prof.data() + (size_t)scorer.code((uint8_t)rowSeq[r]) * stride;
        uint8_t* tbr = tbBase + (size_t)r * stride;
        const bool rebase = r % kRebaseRows == kRebaseRows - 1;
        // Carries into block 0 come from the boundary column; later ones
        // are the previous block's lane 7, moved onto this block's base.
        const int32_t bs0 = base[0];
        __m128i diagCarry = _mm_set1_epi16(clamp16((long long)(r == 0 ? 0 : boundaryH(st, params, r - 1)) - bs0));
        __m128i hCarry = _mm_set1_epi16(clamp16((long long)boundaryH(st, params, r) - bs0));
        __m128i gCarry = _mm_adds_epi16(hCarry, vOpen);
        __m128i lastPrevH = _mm_setzero_si128(), lastH = lastPrevH, lastG = lastPrevH;
        for (int blk = 0; blk < nBlocks; ++blk) {
            const __m128i prevH = _mm_loadu_si128((const __m128i*)(H + blk * 8));
            const __m128i prevV = _mm_loadu_si128((const __m128i*)(V + blk * 8));
            if (blk > 0) {
                const __m128i dv = _mm_loadu_si128((const __m128i*)(delta + blk * 8));
                diagCarry = _mm_adds_epi16(lastPrevH, dv);
                hCarry = _mm_adds_epi16(lastH, dv);
                gCarry = _mm_adds_epi16(lastG, dv);
            }

            const __m128i vo = _mm_adds_epi16(prevH, vOpen), ve = _mm_adds_epi16(prevV, vExt);
            const __m128i v = _mm_max_epi16(vo, ve);
            const __m128i vOpened = _mm_cmpgt_epi16(vo, ve);
            const __m128i diag = Ops::shiftIn(prevH, diagCarry);
            const __m128i m = _mm_adds_epi16(diag, _mm_loadu_si128((const __m128i*)(pr + blk * 8)));
            __m128i x = _mm_max_epi16(m, v);
            __m128i floorV = _mm_setzero_si128();
            if constexpr (local) {
                floorV = _mm_loadu_si128((const __m128i*)(delta + stride + blk * 8));
                x = _mm_max_epi16(x, floorV);
            }

            // The gap along the row: a prefix maximum over the lanes of this
            // block alone, then the carry from the block before spread over
            // them, so the scan stays off the chain from block to block.
            __m128i g = Ops::template shiftMin<1>(_mm_adds_epi16(x, vOpen));
            g = _mm_max_epi16(g, _mm_adds_epi16(Ops::template shiftMin<1>(g), vExt));
            g = _mm_max_epi16(g, _mm_adds_epi16(Ops::template shiftMin<2>(g), vExt2));
            g = _mm_max_epi16(g, _mm_adds_epi16(Ops::template shiftMin<4>(g), vExt4));
            const __m128i g0 = _mm_max_epi16(_mm_adds_epi16(hCarry, vOpen), _mm_adds_epi16(gCarry, vExt));
            g = _mm_max_epi16(g, _mm_adds_epi16(Ops::lane7(g0), ramp));

            const __m128i h = _mm_max_epi16(x, g);
            // Among equal scores M wins, then I; D only when strictly best.
            // The floor's code 3 covers whatever these bits say.
            __m128i isD, isI;
            if (ROWS_ARE_REF) {
                isD = _mm_cmpgt_epi16(v, _mm_max_epi16(m, g));
                isI = _mm_andnot_si128(isD, _mm_cmpgt_epi16(g, m));
            } else {
                isD = _mm_cmpgt_epi16(g, x);
                isI = _mm_andnot_si128(isD, _mm_cmpgt_epi16(v, m));
            }
            __m128i src = _mm_sub_epi16(_mm_and_si128(isD, two), isI);
            if constexpr (local) {
                const __m128i floored = _mm_cmpeq_epi16(_mm_max_epi16(h, floorV), floorV);
                src = _mm_or_si128(src, _mm_and_si128(floored, three));
            }
            // The gap along the row was opened at a lane unless it equals
            // the extension of the lane before (ties extend).
            const __m128i gExt = _mm_adds_epi16(Ops::shiftIn(g, gCarry), vExt);
            __m128i bits = _mm_or_si128(src, _mm_and_si128(vOpened, vOpenedBit));
            bits = _mm_or_si128(bits, _mm_andnot_si128(_mm_cmpeq_epi16(g, gExt), hOpenedBit));
            _mm_storel_epi64((__m128i*)(tbr + blk * 8), _mm_packus_epi16(bits, bits));

            lastPrevH = prevH, lastH = h, lastG = g;

            if constexpr (local) {
                const int32_t bs = base[blk];
                const long long t = (long long)b.ends.localScore() - bs;
                const __m128i thr = _mm_set1_epi16(clamp16(t - 1));
                if (t <= 32767 && _mm_movemask_epi8(_mm_cmpgt_epi16(h, thr))) {
                    alignas(16) int16_t lanes[8];
                    _mm_store_si128((__m128i*)lanes, h);
                    for (int k = 0; k < 8 && blk * 8 + k < cols; ++k) {
                        const int c = blk * 8 + k;
                        if (ROWS_ARE_REF)
                            b.ends.any(r, c, bs + lanes[k]);
                        else
                            b.ends.any(c, r, bs + lanes[k]);
                    }
                }
            }
            if (rebase) {
                // Rebase the block on its first lane so the lanes stay small.
                base[blk] += (int16_t)_mm_cvtsi128_si32(h);
                const __m128i sv = Ops::lane0(h);
                _mm_storeu_si128((__m128i*)(H + blk * 8), _mm_subs_epi16(h, sv));
                _mm_storeu_si128((__m128i*)(V + blk * 8), _mm_subs_epi16(v, sv));
            } else {
                _mm_storeu_si128((__m128i*)(H + blk * 8), h);
                _mm_storeu_si128((__m128i*)(V + blk * 8), v);
            }
        }
        if (rebase) setDeltas();
        const int last = base[(cols - 1) / 8] + H[cols - 1];
        if (ROWS_ARE_REF)
            b.ends.lastAlt(r, last);
        else
            b.ends.lastRef(r, last);
    }
    for (int c = 0; c < cols; ++c) {
        const int h = base[c / 8] + H[c];
        if (ROWS_ARE_REF)
            b.ends.lastRef(c, h);
        else
            b.ends.lastAlt(c, h);
    }

    int iEnd, jEnd, score, iStop, jStop;
    b.ends.finish(iEnd, jEnd, score);
    addTrailing(b.rev, st, A, jEnd);
    const uint8_t* tb = tbBase;
    const auto at = [tb, stride](int i, int j) -> uint8_t {
        return ROWS_ARE_REF ? tb[(size_t)i * stride + j] : tb[(size_t)j * stride + i];
    };
    walkBytes(at, iEnd, jEnd, b.rev, iStop, jStop);
    finishResult(result, b.rev, st, iEnd, jEnd, score, iStop, jStop);
}

// The floor of the local strategy is decided once, outside the cell loop.
template <class Ops, bool ROWS_ARE_REF>
void vecAlignRows(VecBuffers& b, SWPairwiseAlignmentResult& result, const char* ref, int R, const char* alt, int A,
                  const Parameters& params, OVERHANG_STRATEGY st)
{
    if (st == OVERHANG_LOCAL)
        vecAlignRowsFor<Ops, ROWS_ARE_REF, true>(b, result, ref, R, alt, A, params, st);
    else
        vecAlignRowsFor<Ops, ROWS_ARE_REF, false>(b, result, ref, R, alt, A, params, st);
}

}  // namespace
}  // namespace SMITHWATERMAN

// Operation 3 of one vector twin; a problem that could leave the 16-bit
// lanes runs the 32-bit rows of its family instead, with identical results.
#define SW_VECTOR_TWIN(Cls, RowsAreRef, Ops)                                                                          \
    SWEngine* Cls::newInstance() const { return new Cls; }                                                           \
    void Cls::align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,     \
                    const Parameters& params, OVERHANG_STRATEGY strategy)                                            \
    {                                                                                                                \
        if (!fitsSixteenBits(params, refLen, altLen)) {                                                              \
            alignRows<RowsAreRef>(result, ref, refLen, alt, altLen, params, strategy);                               \
            return;                                                                                                  \
        }                                                                                                            \
        ScratchLease traceback;                                                                                      \
        VecBuffers b{scratch_, vprof_, vH_, vV_, vDelta_, vBase_, traceback, rev_, ends_};                           \
        vecAlignRows<Ops, RowsAreRef>(b, result, ref, refLen, alt, altLen, params, strategy);                        \
    }

#endif
