/*
 * Aligns by filling whole matrices of scores and run lengths, then choosing an end cell and
 * following the run lengths back towards the start. One fill serves both a form that returns
 * vectors and one that writes into a scratch lease. In the engine, an align against a kept
 * reference goes through the plain align, which runs the alignment and, while the process-wide
 * dump count is below its cap, prints the problem with its result. A reference record comes before
 * the alternates that use it and is skipped while the last one this engine printed still applies.
 */
#include "algo/assembler/SWEngineOrig.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "algo/assembler/AssemblerAssert.h"

namespace SMITHWATERMAN {

namespace {
// How many problems the process may dump (swcap, read on first use) and how
// many it has dumped, shared by every thread.
int dumpCap()
{
    // An unset variable or text that does not start with a number gives 0, which turns dumping
    // off.
    static const int cap = [] {
        const char* v = getenv("swcap");
        return v ? atoi(v) : 0;
    }();
    return cap;
}
std::atomic<int> dumpedCount{0};

void writeLines(const char* s, int n)
{
    // A length of 130 gives lines of 60, 60 and 10; a length of 0 writes nothing.
    for (int k = 0; k < n; k += 60) {
        const int m = n - k < 60 ? n - k : 60;
        fwrite(s + k, 1, (size_t)m, stdout);
        fputc('\n', stdout);
    }
}

void writeRefRecord(const char* ref, int refLen, const Parameters& p, int strategy, int maxAltLen)
{
    printf(">ref %d %d,%d,%d,%d %d\n", strategy, p.w_match, p.w_mismatch, p.w_open, p.w_extend, maxAltLen);
    writeLines(ref, refLen);
}

bool sameScoring(const Parameters& a, const Parameters& b)
{
    return a.w_match == b.w_match && a.w_mismatch == b.w_mismatch && a.w_open == b.w_open &&
           a.w_extend == b.w_extend && a.w_matrix == b.w_matrix && a.alphabet == b.alphabet;
}
}  // namespace

namespace detail {

namespace {
// The rows of the full matrix. Local and ties are fixed per call, so they
// are template arguments rather than tests in every cell; a row's scores
// come from a profile of the reference base's code against every alternate
// position.
template <bool Local, bool Ties>
void fillRows(const char* ref, int R, int A, const PairScorer& scorer, const int32_t* prof, int open, int ext,
              int* scores, int* traceback, uint8_t* ties, int* dval, int* dlen)
{
    const size_t W = (size_t)A + 1;
    for (int i = 0; i < R; ++i) {
        const int32_t* sc = prof + (size_t)scorer.code((uint8_t)ref[i]) * (size_t)A;
        const int* prev = scores + (size_t)i * W;
        int* cur = scores + (size_t)(i + 1) * W;
        int* tb = traceback + (size_t)(i + 1) * W;
        uint8_t* tie = Ties ? ties + (size_t)(i + 1) * W : nullptr;
        // The length starts at 0, so at the first column both choices below make it 1: opening
        // sets 1, extending adds 1 to 0.
        int ival = cur[0] + open, ilen = 0;
        for (int j = 0; j < A; ++j) {
            // The deletion is opened from the score above or extended down the column. A tie
            // extends: 50 - 10 against 41 - 1 keeps the longer run.
            const int dOpen = prev[j + 1] + open, dExt = dval[j] + ext;
            if (dOpen > dExt)
                dval[j] = dOpen, dlen[j] = 1;
            else
                dval[j] = dExt, dlen[j] += 1;
            const int iOpen = cur[j] + open, iExt = ival + ext;
            if (iOpen > iExt)
                ival = iOpen, ilen = 1;
            else
                ival = iExt, ilen += 1;
            const int m = prev[j] + sc[j];
            const int d = dval[j];
            // A gap must beat the diagonal outright, and a deletion must also beat the insertion:
            // m = 5 with both gaps at 7 takes the insertion, m = 7 with both gaps at 7 takes the
            // diagonal.
            int h, t;
            if (d > m && d > ival)
                h = d, t = dlen[j];
            else if (ival > m)
                h = ival, t = -ilen;
            else
                h = m, t = 0;
            // A floored cell carries no run; the walk in run() stops at its score of 0 before it
            // reads the step.
            if (Local && h <= 0) h = 0, t = 0;
            cur[j + 1] = h;
            tb[j + 1] = t;
            // t == 0 means that the diagonal was taken, so equality marks a cell where a gap would
            // have scored the same. Floored cells are left out.
            if (Ties) tie[j + 1] = t == 0 && !(Local && h == 0) && m == (d > ival ? d : ival);
        }
    }
}
}  // namespace

namespace {
// The boundaries and every cell of the rows; ties, when given, is written at
// every cell of the rows.
void fillInto(const char* ref, int R, const char* alt, int A, int* scores, int* traceback, uint8_t* ties, int* dval,
              int* dlen, int32_t* prof, const Parameters& params, OVERHANG_STRATEGY st)
{
    const PairScorer scorer(params);
    const size_t W = (size_t)A + 1;
    const int open = params.w_open, ext = params.w_extend;
    const bool local = st == OVERHANG_LOCAL;
    scores[0] = 0;
    for (int j = 0; j < A; ++j) scores[j + 1] = boundaryH(st, params, j);
    for (int i = 0; i < R; ++i) scores[(i + 1) * W] = boundaryH(st, params, i);
    // Running gap values and lengths: deletions per column, the insertion
    // along the current row. A boundary gap has length 0 so that a run
    // opened from the boundary counts its own bases only.
    for (int j = 0; j < A; ++j) dval[j] = scores[j + 1] + open, dlen[j] = 0;
    scorer.buildProfile(prof, alt, A, false);
    if (local && ties)
        fillRows<true, true>(ref, R, A, scorer, prof, open, ext, scores, traceback, ties, dval, dlen);
    else if (local)
        fillRows<true, false>(ref, R, A, scorer, prof, open, ext, scores, traceback, ties, dval, dlen);
    else if (ties)
        fillRows<false, true>(ref, R, A, scorer, prof, open, ext, scores, traceback, ties, dval, dlen);
    else
        fillRows<false, false>(ref, R, A, scorer, prof, open, ext, scores, traceback, ties, dval, dlen);
}

}  // namespace

void fillFullMatrix(const char* ref, int R, const char* alt, int A, std::vector<int>& scores, std::vector<int>& traceback,
                    const Parameters& params, OVERHANG_STRATEGY st, std::vector<uint8_t>* ties)
{
    const size_t W = (size_t)A + 1;
    scores.assign((size_t)(R + 1) * W, 0);
    // The fill never writes row 0 or column 0 of the traceback and the ties, so these zeros are
    // what a reader finds there.
    traceback.assign((size_t)(R + 1) * W, 0);
    if (ties) ties->assign((size_t)(R + 1) * W, 0);
    std::vector<int> dval(A), dlen(A);
    std::vector<int32_t> prof((size_t)PairScorer(params).codeCount() * (size_t)A);
    fillInto(ref, R, alt, A, scores.data(), traceback.data(), ties ? ties->data() : nullptr, dval.data(), dlen.data(),
             prof.data(), params, st);
}

void fillFullMatrixKept(const char* ref, int R, const char* alt, int A, ScratchLease& lease, FullMatrixScratch& s,
                        const Parameters& params, OVERHANG_STRATEGY st)
{
    const size_t cells = (size_t)(R + 1) * ((size_t)A + 1);
    // All offsets are collected before the one reserve, so the arrays share a single block. The
    // pointers put in s are good only while the lease holds it.
    ScratchCarver carve;
    const size_t scoresAt = carve.add<int>(cells), tracebackAt = carve.add<int>(cells);
    const size_t tiesAt = carve.add<uint8_t>(cells), dvalAt = carve.add<int>((size_t)A);
    const size_t dlenAt = carve.add<int>((size_t)A);
    const size_t profAt = carve.add<int32_t>((size_t)PairScorer(params).codeCount() * (size_t)A);
    uint8_t* block = lease.reserve(carve.bytes());
    s.scores = (int*)(block + scoresAt);
    s.traceback = (int*)(block + tracebackAt);
    s.ties = block + tiesAt;
    fillInto(ref, R, alt, A, s.scores, s.traceback, s.ties, (int*)(block + dvalAt), (int*)(block + dlenAt),
             (int32_t*)(block + profAt), params, st);
}

void chooseFullEnd(const int* scores, int R, int A, const Parameters& params, OVERHANG_STRATEGY st, int& iEnd,
                   int& jEnd, int& score)
{
    const size_t W = (size_t)A + 1;
    EndChooser ends;
    ends.start(st, R, A, params);
    // With R = 3 and A = 4 a matrix row is 5 wide: the last column starts at index 9 and the last
    // row at 16. The corner cell is offered by both loops.
    for (int i = 0; i < R; ++i) ends.lastAlt(i, scores[(i + 1) * W + A]);
    for (int j = 0; j < A; ++j) ends.lastRef(j, scores[R * W + j + 1]);
    if (st == OVERHANG_LOCAL)
        for (int i = 0; i < R; ++i)
            for (int j = 0; j < A; ++j) ends.any(i, j, scores[(i + 1) * W + j + 1]);
    ends.finish(iEnd, jEnd, score);
}

}  // namespace detail

void calculateMatrix(const char* ref, int refLen, const char* alt, int altLen, std::vector<int>& scores,
                     std::vector<int>& traceback, const Parameters& params, OVERHANG_STRATEGY strategy)
{
    ASM_ASSERT(refLen > 0);
    ASM_ASSERT(altLen > 0);
    detail::fillFullMatrix(ref, refLen, alt, altLen, scores, traceback, params, strategy, nullptr);
}

void calculateMatrixWithCutoff(const char* ref, int refLen, const char* alt, int altLen, std::vector<int>& scores,
                               std::vector<int>& traceback, const Parameters& params, OVERHANG_STRATEGY strategy)
{
    ASM_ASSERT(refLen > 0);
    ASM_ASSERT(altLen > 0);
    // The scores are floored at 0 whatever strategy is passed.
    detail::fillFullMatrix(ref, refLen, alt, altLen, scores, traceback, params, OVERHANG_LOCAL, nullptr);
}

void SWEngineOrig::run(SWPairwiseAlignmentResult& result, const char* ref, int R, const char* alt, int A,
                       const Parameters& params, OVERHANG_STRATEGY st)
{
    using namespace detail;
    std::vector<int> scores, traceback;
    if (st == OVERHANG_LOCAL)
        calculateMatrixWithCutoff(ref, R, alt, A, scores, traceback, params, st);
    else
        calculateMatrix(ref, R, alt, A, scores, traceback, params, st);
    int iEnd, jEnd, score;
    chooseFullEnd(scores.data(), R, A, params, st, iEnd, jEnd, score);
    ReverseCigar rc;
    // Operations are collected from the end backwards, so the unaligned tail of the alternate goes
    // in first.
    addTrailing(rc, st, A, jEnd);
    const size_t W = (size_t)A + 1;
    int i = iEnd, j = jEnd;
    // Lengths count up from 0 at the boundary, so a run is at most i + 1 or j + 1 long and a jump
    // never passes -1. A deletion of 5 at i = 4 leaves i = -1 and ends the walk.
    while (i >= 0 && j >= 0) {
        if (st == OVERHANG_LOCAL && scores[(i + 1) * W + j + 1] == 0) break;
        const int t = traceback[(i + 1) * W + j + 1];
        if (t == 0) {
            rc.add(1, CIGAR_M);
            --i, --j;
        } else if (t > 0) {
            rc.add(t, CIGAR_D);
            i -= t;
        } else {
            rc.add(-t, CIGAR_I);
            // t is negative here: -3 at j = 9 moves to j = 6.
            j += t;
        }
    }
    finishResult(result, rc, st, iEnd, jEnd, score, i, j);
}

void SWEngineOrig::align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                         const Parameters& params, OVERHANG_STRATEGY strategy)
{
    const bool dump = dumpedCount.load() < dumpCap();
    if (dump && (ref != dumpedRef_ || refLen != dumpedRefLen_ || strategy != dumpedStrategy_ ||
                 !sameScoring(params, dumpedParams_))) {
        writeRefRecord(ref, refLen, params, strategy, altLen);
        dumpedRef_ = ref, dumpedRefLen_ = refLen, dumpedStrategy_ = strategy, dumpedParams_ = params;
    }
    run(result, ref, refLen, alt, altLen, params, strategy);
    if (dump) {
        const int n = dumpedCount.fetch_add(1);
        // Threads may pass the first test together with one place left. With a cap of 2 and a
        // count of 1, two of them draw n = 1 and n = 2, and only the first prints, as seq2.
        if (n < dumpCap()) {
            printf(">seq%d %s %d,%d,%d,%d\n", n + 1, formatCigar(*result.cigar).c_str(), result.offset, result.score,
                   result.refEnd, result.altEnd);
            writeLines(alt, altLen);
        }
    }
}

void SWEngineOrig::setReference(const char* ref, int refLen, int maxAltLen, const Parameters& params,
                                OVERHANG_STRATEGY strategy)
{
    SWEngine::setReference(ref, refLen, maxAltLen, params, strategy);
    if (dumpedCount.load() < dumpCap()) {
        writeRefRecord(ref, refLen, params, strategy, maxAltLen);
        // Remembering the reference here lets a later align with the same pointer, length,
        // strategy and scoring go without a second record.
        dumpedRef_ = ref, dumpedRefLen_ = refLen, dumpedStrategy_ = strategy, dumpedParams_ = params;
    }
}

void SWEngineOrig::align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int hint)
{
    // Each alternate fills new matrices, so hint changes nothing. A reference must have been set
    // first, as the kept parameters are dereferenced.
    align(result, keptRef_, keptRefLen_, alt, altLen, *keptParams_, keptStrategy_);
}

}  // namespace SMITHWATERMAN
