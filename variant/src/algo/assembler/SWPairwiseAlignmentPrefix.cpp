/*
 * Compares the two sequences from both ends before aligning anything. Equal leading bases, and
 * equal trailing bases when the suffix shortcut is on, become M operations, and only what lies
 * between goes through alignPart. The partial score, end positions and flags are then put back
 * into the coordinates of the whole pair. When the shared prefix is too short to use, or the pad
 * check fails, the whole pair goes to the thread engine instead.
 */
#include "algo/assembler/SWPairwiseAlignmentPrefix.h"

#include <algorithm>
#include <cstring>

#include "algo/assembler/AssemblerAssert.h"
#include "algo/assembler/SWPairwiseAlignmentWithAlterPath.h"

namespace SMITHWATERMAN {

namespace {
const char kPad[] = "NNNNNNNNNN";

// The first base of a gap costs w_open and each further one w_extend, so with -6 and -1 a gap of 3
// scores -8; an empty gap scores 0.
int gapScore(const Parameters& p, int n) { return n > 0 ? p.w_open + (n - 1) * p.w_extend : 0; }

// Could an indel next to a copied match run slide across the junction? The
// front test looks at the first operation after M(r), the back test at the
// last operation before M(k) (k = 0: no back test).
bool junction(const Cigar& middle, const char* ref, int R, const char* alt, int A, int r, int k)
{
    if (middle.empty()) return false;
    bool flag = false;
    if (r > 0) {
        const uint32_t code = cigarCode(middle[0]);
        const int n = (int)cigarLen(middle[0]);
        // Moving a gap one base left pairs its last base with the last base of the prefix. With r
        // = 3 and an insertion of 2, alt[4] is compared with ref[2].
        if (code == CIGAR_I && r + n - 1 < A) flag |= alt[r + n - 1] == ref[r - 1];
        if (code == CIGAR_D && r + n - 1 < R) flag |= ref[r + n - 1] == alt[r - 1];
    }
    if (k > 0) {
        const uint32_t code = cigarCode(middle.back());
        const int n = (int)cigarLen(middle.back());
        if (code == CIGAR_I && A - k - n - 1 >= 0) flag |= ref[R - k - 1] == alt[A - k - n - 1];
        if (code == CIGAR_D && R - k - n - 1 >= 0) flag |= alt[A - k - 1] == ref[R - k - n - 1];
    }
    return flag;
}
}  // namespace

void SWPairwiseAlignmentPrefix::alignPart(SWPairwiseAlignmentResult& result, const char* ref, int R, const char* alt,
                                          int A, const Parameters& params, OVERHANG_STRATEGY st)
{
    // Both call sites leave at least one base on each side, which the alternate-path aligner
    // asserts.
    if (useAltPath)
        SWPairwiseAlignmentWithAlterPath(st).align(result, ref, R, alt, A, params);
    else
        SWEngine::getThreadEngine()->align(result, ref, R, alt, A, params, st);
}

void SWPairwiseAlignmentPrefix::align(SWPairwiseAlignmentResult& result, const char* ref, int R, const char* alt, int A,
                                      const Parameters& params)
{
    ASM_ASSERT(!params.w_matrix);
    Cigar& out = *result.cigar;
    const auto whole = [&](int strategy) {
        result.reset();
        SWEngine::getThreadEngine()->align(result, ref, R, alt, A, params, (OVERHANG_STRATEGY)strategy);
    };

    bool suffixShortcut = mode == 1;
    if (mode == 0) {
        // The length test comes first so that memcmp does not read past a short reference.
        if (R < 10 || memcmp(ref, kPad, 10) != 0) return whole(OVERHANG_CLIP);
        suffixShortcut = true;
    }
    const int minLen = std::min(R, A);
    int i = 0;
    while (i < minLen && ref[i] == alt[i]) ++i;
    // Tested before i == R, so identical sequences end here and the insertion written further down
    // has at least one base.
    if (i == A) {
        out.add(A, CIGAR_M);
        result.offset = 0, result.refEnd = A, result.altEnd = A;
        return;
    }
    if (i == R) {
        out.add(R, CIGAR_M);
        out.add(A - R, CIGAR_I);
        Cigar ins;
        ins.push_back(cigarOp(A - R, CIGAR_I));
        result.junctionFlag = junction(ins, ref, R, alt, A, R, 0);
        result.offset = 0, result.refEnd = R, result.altEnd = A;
        return;
    }
    int p;
    if (allowLengthDiff) {
        const int d = R > A ? R - A : A - R;
        // The prefix gives back d matched bases so that the aligner can place the gap among them.
        // With R = 100, A = 97 and i = 40, p is 37; with i = 3 nothing would be left to copy.
        if (d >= i) return whole(mode);
        p = i - d;
    } else {
        if (i == 0) return whole(mode);
        p = i;
    }

    int k = 0;
    if (suffixShortcut)
        while (k < minLen && ref[R - 1 - k] == alt[A - 1 - k]) ++k;
    Cigar middle;
    SWPairwiseAlignmentResult sub(&middle);
    if (k == 0) {
        // Tail: everything after the copied prefix, alternate whole.
        alignPart(sub, ref + p, R - p, alt + p, A - p, params, OVERHANG_ALT_GLOBAL);
        out.add(p, CIGAR_M);
        for (uint32_t op : middle) out.add(cigarLen(op), cigarCode(op));
        result.score = sub.score + p * params.w_match;
        result.refEnd = p + sub.refEnd;
        result.altEnd = A;
        result.junctionFlag = junction(middle, ref, R, alt, A, p, 0);
    } else {
        // In repeats the prefix and suffix can overlap in the shorter sequence. With R = 10, A =
        // 8, p = 4 and k = 5, r is cut to 3, leaving refMid = 2 and altMid = 0, hence 3M 2D 5M.
        const int r = std::min(p, minLen - k);
        const int refMid = R - k - r, altMid = A - k - r;
        if (refMid == 0) {
            if (altMid > 0) middle.push_back(cigarOp(altMid, CIGAR_I));
            sub.score = gapScore(params, altMid);
        } else if (altMid == 0) {
            middle.push_back(cigarOp(refMid, CIGAR_D));
            sub.score = gapScore(params, refMid);
        } else {
            alignPart(sub, ref + r, refMid, alt + r, altMid, params, OVERHANG_GLOBAL);
        }
        out.add(r, CIGAR_M);
        for (uint32_t op : middle) out.add(cigarLen(op), cigarCode(op));
        out.add(k, CIGAR_M);
        result.score = sub.score + (k + r) * params.w_match;
        result.refEnd = R;
        result.altEnd = A;
        result.junctionFlag = junction(middle, ref, R, alt, A, r, k);
    }
    result.offset = 0;
    result.altPathFlagA = sub.altPathFlagA;
    result.altPathFlagB = sub.altPathFlagB;
    if (redoOnAltPath && (result.altPathFlagA || result.altPathFlagB || result.junctionFlag)) whole(mode);
}

}  // namespace SMITHWATERMAN
