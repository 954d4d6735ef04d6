#include "algo/assembler/SWEngineAR.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "algo/assembler/AssemblerAssert.h"

namespace SMITHWATERMAN {

using namespace detail;

namespace {
// Boundary H of the reversed problem's row -1: reference bases after the
// last alternate base, paid only end to end.
int32_t trailingRefH(OVERHANG_STRATEGY st, const Parameters& p, int k)
{
    return st == OVERHANG_GLOBAL ? p.w_open + k * p.w_extend : 0;
}

// Exactly to the largest series seen: a doubling growth would hold up to
// twice the stitched state's sizes.
template <class T>
void arGrowTo(std::vector<T>& v, size_t n)
{
    if (v.size() >= n) return;
    if (v.capacity() < n) v.reserve(n);
    v.resize(n);
}

const char kForwardLetters[] = "MID.";
const char kBackwardLetters[] = ".MID";

void traceStep(const char* letters, int i, int j, int state, uint8_t b)
{
    fprintf(stderr, "  %3d,%3d %d %c|%c|%c\n", j, i, state, letters[b & 3], (b & I_OPENED) ? 'I' : '.',
            (b & D_OPENED) ? 'D' : '.');
}
}  // namespace

void SWEngineAR::setReference(const char* ref, int refLen, int maxAltLen, const Parameters& params,
                              OVERHANG_STRATEGY strategy)
{
    SWEngine::setReference(ref, refLen, maxAltLen, params, strategy);
    stitched_ = switches().stitch != 0 && strategy != OVERHANG_LOCAL && refLen > 0 && maxAltLen > 0;
    if (!stitched_) return;
    const PairScorer scorer(params);
    R_ = refLen, W_ = refLen + 1, codes_ = scorer.codeCount();
    const size_t R = (size_t)refLen, rows = (size_t)maxAltLen;
    ScratchCarver carve;
    const size_t profAt = carve.add<int32_t>(codes_ * R), revProfAt = carve.add<int32_t>(codes_ * R);
    const size_t hAt = carve.add<int32_t>(rows * W_), iAt = carve.add<int32_t>(rows * W_);
    const size_t tbAt = carve.add<uint8_t>(rows * R);
    uint8_t* block = lease_.reserve(carve.bytes());
    prof_ = (int32_t*)(block + profAt);
    revProf_ = (int32_t*)(block + revProfAt);
    rowH_ = (int32_t*)(block + hAt);
    rowI_ = (int32_t*)(block + iAt);
    rowTb_ = block + tbAt;
    scorer.buildProfile(prof_, ref, refLen, true);
    for (int c = 0; c < codes_; ++c)
        for (size_t k = 0; k < R; ++k) revProf_[c * R + k] = prof_[c * R + R - 1 - k];
    rows_ = maxAltLen;
    for (auto* v : {&fwdBoundary_, &fwdBoundaryI_, &bwdBoundary_, &bwdBoundaryI_}) arGrowTo(*v, (size_t)W_);
    fwdBoundary_[0] = bwdBoundary_[0] = 0;
    fwdBoundaryI_[0] = bwdBoundaryI_[0] = kNeg;
    for (int c = 0; c < refLen; ++c) {
        fwdBoundary_[c + 1] = boundaryH(strategy, params, c);
        fwdBoundaryI_[c + 1] = fwdBoundary_[c + 1] + params.w_open;
        bwdBoundary_[c + 1] = trailingRefH(strategy, params, c);
        bwdBoundaryI_[c + 1] = kNeg;
    }
    for (auto* s : {&prefix_, &suffix_})
        if (s->size() < rows) {
            if (s->capacity() < rows) s->reserve(rows);
            s->resize(rows);
        }
    fwdRows_ = bwdRows_ = prevAltLen_ = 0;
    crossings_.reserve(2 * R + 4);
}

void SWEngineAR::releaseReference()
{
    SWEngine::releaseReference();
    stitched_ = false;
    prof_ = revProf_ = rowH_ = rowI_ = nullptr;
    rowTb_ = nullptr;
    lease_.release();
}

size_t SWEngineAR::stitchedBytes() const
{
    const bool kept = stitched_ && prof_;
    size_t ints = kept ? 2 * (size_t)codes_ * R_ + 2 * (size_t)rows_ * W_ : 0;
    for (const auto* v : {&fwdBoundary_, &fwdBoundaryI_, &bwdBoundary_, &bwdBoundaryI_}) ints += v->capacity();
    return ints * sizeof(int32_t) + (kept ? (size_t)rows_ * R_ : 0) + prefix_.capacity() + suffix_.capacity() +
           crossings_.capacity() * sizeof(Crossing) + tail_.ops().capacity() * sizeof(uint32_t);
}

void SWEngineAR::fillRow(const int32_t* pr, const int32_t* prevH, const int32_t* prevI, int32_t* H, int32_t* I,
                         uint8_t* tb, int32_t colBoundary)
{
    H[0] = colBoundary;
    I[0] = kNeg;
    fillScoreRow<false>(pr, prevH, prevI + 1, H, I + 1, tb, R_, keptParams_->w_open, keptParams_->w_extend, false,
                        [](int, int) {});
}

void SWEngineAR::computeForward(const char* alt, int from, int to)
{
    const PairScorer scorer(*keptParams_);
    for (int r = from; r < to; ++r) {
        const int32_t* pr = prof_ + (size_t)scorer.code((uint8_t)alt[r]) * R_;
        fillRow(pr, fwdRow(r - 1), fwdIns(r - 1), rowH_ + (size_t)r * W_, rowI_ + (size_t)r * W_,
                fwdTbRow(r), boundaryH(keptStrategy_, *keptParams_, r));
        prefix_[r] = alt[r];
        ++stitchedRows_;
    }
}

void SWEngineAR::computeBackward(const char* alt, int A, int from, int to)
{
    const PairScorer scorer(*keptParams_);
    for (int t = from; t < to; ++t) {
        const char base = alt[A - 1 - t];
        const int32_t* pr = revProf_ + (size_t)scorer.code((uint8_t)base) * R_;
        const size_t at = bwdAt(t) * W_;
        fillRow(pr, bwdRow(t - 1), bwdIns(t - 1), rowH_ + at, rowI_ + at, bwdTbRow(t),
                boundaryH(keptStrategy_, *keptParams_, t));
        suffix_[t] = base;
        ++stitchedRows_;
    }
}

void SWEngineAR::align(const char* alt, int A, SWPairwiseAlignmentResult& result, int hint)
{
    ASM_ASSERT(keptParams_ != nullptr);
    ASM_ASSERT(A <= keptMaxAltLen_);
    if (!stitched_ || A <= 0) {
        SWEngine::align(alt, A, result, hint);
        return;
    }
    // Rows of a prefix or suffix shared with the previous alternate are kept.
    int p = 0, q = 0;
    if (switches().stitch == 1 && prevAltLen_ > 0) {
        const int pl = std::min(A, fwdRows_), ql = std::min(A, bwdRows_);
        while (p < pl && prefix_[p] == alt[p]) ++p;
        while (q < ql && suffix_[q] == alt[A - 1 - q]) ++q;
    }
    // Splitting at the hint computes backward exactly the rows the next
    // alternate shares with this one.
    int split;
    if (p + q >= A) {
        split = p;
    } else {
        const int e = A - q;
        if (hint < 0 || hint >= e) {
            computeForward(alt, p, e);
            split = e;
        } else if (hint > p) {
            computeForward(alt, p, hint);
            split = hint;
            computeBackward(alt, A, q, A - hint);
        } else {
            split = p;
            computeBackward(alt, A, q, A - p);
        }
    }
    fwdRows_ = split;
    bwdRows_ = A - split;
    prevAltLen_ = A;
    if (split == A)
        forwardOnly(A, result);
    else
        join(alt, A, split, result);
}

// Every row forward: the end rules of operation 3 over the kept rows.
void SWEngineAR::forwardOnly(int A, SWPairwiseAlignmentResult& result)
{
    const int R = R_;
    ends_.start(keptStrategy_, R, A, *keptParams_);
    for (int j = 0; j < A; ++j) ends_.lastRef(j, fwdRow(j)[R]);
    const int32_t* last = fwdRow(A - 1);
    for (int i = 0; i < R; ++i) ends_.lastAlt(i, last[i + 1]);
    int iEnd, jEnd, score, iStop, jStop;
    ends_.finish(iEnd, jEnd, score);
    addTrailing(rev_, keptStrategy_, A, jEnd);
    const uint8_t* tb = rowTb_;
    const auto at = [tb, R](int i, int j) -> uint8_t { return tb[(size_t)j * R + i]; };
    walkBytes(at, iEnd, jEnd, rev_, iStop, jStop);
    finishResult(result, rev_, keptStrategy_, iEnd, jEnd, score, iStop, jStop);
}

void SWEngineAR::join(const char* alt, int A, int s, SWPairwiseAlignmentResult& result)
{
    enum Kind { DIAG, DOWN, BACKWARD_START, FORWARD_END };
    const Parameters& P = *keptParams_;
    const OVERHANG_STRATEGY st = keptStrategy_;
    const int R = R_, open = P.w_open, ext = P.w_extend;
    const bool freeEnds = st == OVERHANG_CLIP || st == OVERHANG_EXTEND;
    const bool dbg = switches().swdbg != 0;
    const int t = A - 1 - s;  // the first backward row, counted from the alternate's end
    const int32_t* FH = fwdRow(s - 1);
    const int32_t* FI = s > 0 ? fwdIns(s - 1) : nullptr;
    const int32_t* BI = bwdIns(t);
    const int32_t* BP = bwdRow(t - 1);
    const PairScorer scorer(P);
    const int32_t* pr = revProf_ + (size_t)scorer.code((uint8_t)alt[s]) * R;

    // Column c of the reversed problem is reference position R - 1 - c.
    crossings_.clear();
    int best = kNeg;
    const auto offer = [&](int col, int state, int total, bool merged) {
        if (total < best) return;
        if (total > best) crossings_.clear(), best = total;
        crossings_.push_back({col, state, total, merged});
    };
    // An alignment starting on the first reference position at or below the
    // split (free leading overhang); among equals the row nearest the end.
    if (freeEnds) {
        int row = -1, v = kNeg;
        for (int t2 = 0; t2 <= t; ++t2)
            if (bwdRow(t2)[R] > v) v = bwdRow(t2)[R], row = t2;
        offer(row, BACKWARD_START, v, false);
    }
    // Diagonal steps from (s - 1, i) into (s, i + 1).
    for (int i = -1; i <= R - 2; ++i) {
        const int c = R - 2 - i;
        offer(i, DIAG, FH[i + 1] + BP[c] + pr[c], false);
    }
    // Steps down the column after reference position i: a gap along the
    // alternate, one gap when both halves have one there.
    for (int i = -1; i <= R - 1; ++i) {
        const int c = R - 2 - i;
        int suffix;
        int32_t fwdGap;
        if (i == R - 1) {
            // Alternate bases after the reference: free ends take the
            // forward-end candidates below instead.
            if (freeEnds) continue;
            suffix = bwdRow(t)[0];
            fwdGap = FI ? FI[R] : kNeg;
        } else if (i == -1) {
            // Before the reference: free ends are the backward start's.
            if (freeEnds) continue;
            suffix = BI[c + 1];
            fwdGap = s > 0 ? FH[0] : kNeg;
        } else {
            suffix = BI[c + 1];
            fwdGap = FI ? FI[i + 1] : kNeg;
        }
        const int opened = FH[i + 1] + suffix, merged = fwdGap + suffix - open + ext;
        if (merged > opened)
            offer(i, DOWN, merged, true);
        else
            offer(i, DOWN, opened, false);
    }
    if (dbg)
        for (const Crossing& x : crossings_) fprintf(stderr, "> %3d %3d %d %d\n", s, x.col, x.state, x.total);

    // An alignment ending on the last reference position above the split
    // wins only when strictly better; among equals the row nearest the
    // diagonal.
    int fwdEnd = -1, fwdEndScore = kNeg;
    if (freeEnds)
        for (int j = 0; j < s; ++j) {
            const int v = fwdRow(j)[R];
            const int d = std::abs(R - 1 - j), bd = std::abs(R - 1 - fwdEnd);
            if (v > fwdEndScore || (v == fwdEndScore && d < bd)) fwdEndScore = v, fwdEnd = j;
        }

    const uint8_t* ftb = rowTb_;
    const uint8_t* btbLast = ftb + (size_t)(rows_ - 1) * R;
    const auto fAt = [ftb, R](int i, int j) -> uint8_t { return ftb[(size_t)j * R + i]; };
    const auto bAt = [btbLast, R](int i, int j) -> uint8_t { return btbLast[i - (ptrdiff_t)j * R]; };
    const auto fStep = [dbg](int i, int j, int state, uint8_t b) {
        if (dbg) traceStep(kForwardLetters, i, j, state, b);
    };
    const auto bStep = [dbg](int i, int j, int state, uint8_t b) {
        if (dbg) traceStep(kBackwardLetters, i, j, state, b);
    };
    int iEnd, jEnd, iStop, jStop, score;

    // Every alternate base in the overhang: the boundary end of the last
    // alternate row, taken only when nothing scores as well.
    if (freeEnds && best < 0 && fwdEndScore < 0) {
        if (dbg) fprintf(stderr, "* %3d,%3d %d\n", A - 1, -1, SRC_M);
        rev_.clear();
        finishResult(result, rev_, st, -1, A - 1, 0, -1, A - 1);
        return;
    }
    if (freeEnds && fwdEnd >= 0 && fwdEndScore > best) {
        iEnd = R - 1, jEnd = fwdEnd, score = fwdEndScore;
        if (dbg) fprintf(stderr, "* %3d,%3d %d\n", jEnd, iEnd, SRC_M);
        addTrailing(rev_, st, A, jEnd);
        walkBytesFrom(fAt, iEnd, jEnd, fAt(iEnd, jEnd) & 3, rev_, iStop, jStop, fStep);
        finishResult(result, rev_, st, iEnd, jEnd, score, iStop, jStop);
        return;
    }

    // The last record of the best ones, as a walk from the end of the list
    // would take it first.
    const Crossing x = crossings_.back();
    score = x.total;
    if (dbg) fprintf(stderr, "< %3d %3d %d %d\n", s, x.col, x.state, x.total);

    // The backward half: the reversed problem's own traceback, walked from
    // the crossing, gives the path from row s to the end in forward order.
    tail_.clear();
    int ci, cj, state;
    if (x.state == BACKWARD_START)
        ci = R - 1, cj = x.col, state = bAt(ci, cj) & 3;
    else if (x.state == DIAG)
        ci = R - 2 - x.col, cj = t, state = SRC_M;
    else
        ci = R - 2 - x.col, cj = t, state = SRC_I;
    int ciStop, cjStop;
    walkBytesFrom(bAt, ci, cj, state, tail_, ciStop, cjStop, bStep);
    iEnd = R - 2 - ciStop, jEnd = A - 2 - cjStop;
    if (dbg) fprintf(stderr, "* %3d,%3d %d\n", jEnd, iEnd, state);

    rev_.clear();
    if (cjStop >= 0) {
        // Alternate bases left after the last reference base.
        if (st == OVERHANG_CLIP) {
            rev_.add(cjStop + 1, CIGAR_S);
        } else if (st != OVERHANG_EXTEND) {
            rev_.add(cjStop + 1, CIGAR_I);
            jEnd = A - 1;
        }
    } else if (ciStop >= 0 && st == OVERHANG_GLOBAL) {
        rev_.add(ciStop + 1, CIGAR_D);
        iEnd = R - 1;
    }
    const std::vector<uint32_t>& ops = tail_.ops();
    for (size_t k = ops.size(); k-- > 0;) rev_.add(cigarLen(ops[k]), cigarCode(ops[k]));

    // The forward half from the last cell before the crossing.
    if (x.state == BACKWARD_START) {
        iStop = -1, jStop = A - 2 - x.col;
    } else if (x.col < 0) {
        iStop = -1, jStop = s - 1;
    } else {
        if (s > 0)
            walkBytesFrom(fAt, x.col, s - 1, x.mergedGap ? SRC_I : (fAt(x.col, s - 1) & 3), rev_, iStop, jStop,
                          fStep);
        else
            iStop = x.col, jStop = -1;
    }
    finishResult(result, rev_, st, iEnd, jEnd, score, iStop, jStop);
}

}  // namespace SMITHWATERMAN
