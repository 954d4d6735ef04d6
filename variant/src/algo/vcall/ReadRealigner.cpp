/*
 * Moves each read from its own alignment to one that follows its likeliest haplotype, written in
 * reference coordinates. A read is first placed on the haplotype, by a plain byte search where
 * that gives the aligner's answer and by Smith-Waterman otherwise. The resulting CIGAR is composed
 * with the haplotype's own CIGAR against the reference, and its indels are then left-aligned. The
 * mapping quality is worked out separately from the same kind of likelihood row, so both depend on
 * the convention that a NaN in the first value marks a read without scores.
 */
#include "algo/vcall/ReadRealigner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "algo/assembler/AssemblerAssert.h"
#include "algo/assembler/Cigar.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/SmithWaterman.h"
#include "base/TimerStats.h"
#include "readdata/RealignedRead.h"

namespace {

void checkReadLength(const Cigar& cigar, int len, const char* what) {
    if (cigar.getQueryLength() != len) asmAssertFail(what, __FILE__, __LINE__, __PRETTY_FUNCTION__);
}

}  // namespace

bool exactReadPlacement(const char* hap, int hapLen, const char* read, int len, const SMITHWATERMAN::Parameters& scores,
                        int& offset) {
    if (len <= 0 || hapLen < len) return false;
    // With a matrix, a mismatch as good as a match or a gap that costs nothing, an all-match
    // placement need not be the best one, so the shortcut would disagree with the aligner.
    if (scores.w_matrix || scores.alphabetIndex || scores.w_match <= 0 || scores.w_mismatch >= scores.w_match ||
        scores.w_open >= 0 || scores.w_extend > 0)
        return false;
    // The aligner matches letters in either case; with upper-case read
    // letters and no lower-case ones in hap, a match is an equal byte.
    for (int j = 0; j < len; ++j)
        switch (read[j]) {
        case 'A': case 'C': case 'G': case 'T': case 'N': break;
        default: return false;
        }
    for (int i = 0; i < hapLen; ++i)
        switch (hap[i]) {
        case 'a': case 'c': case 'g': case 't': case 'n': return false;
        default: break;
        }
    // Searching from the right makes the first hit the rightmost one: for hap ACGACG and read ACG,
    // o starts at 3 and matches there, so offset 0 is not tried.
    for (int o = hapLen - len; o >= 0; --o)
        if (hap[o] == read[0] && memcmp(hap + o, read, size_t(len)) == 0) {
            offset = o;
            return true;
        }
    return false;
}

void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<double>& likelihoods,
                      const Haplotype* ref, std::vector<ReadClip>& clips, unsigned begin, unsigned end, int flags) {
    static TimerStats* timer = TimerStats::lookup("realign");
    ScopedTimer timed(timer);
    const size_t nH = haplotypes.size();
    if (nH == 0 || begin >= end) return;
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::OVERHANG_CLIP);
    Cigar swCigar;
    SMITHWATERMAN::SWPairwiseAlignmentResult result(&swCigar);
    const SMITHWATERMAN::Parameters& scores = haplotypeAlignParameters();
    // Reused for every read: once grown, they take no more allocations.
    Cigar cigar1, cigar2;
    for (unsigned k = begin; k < end; ++k) {
        const double* row = likelihoods.data() + size_t(k) * nH;
        // A NaN in the first value stands for the whole row; the read has no scores and stays as
        // it is.
        if (std::isnan(row[0])) continue;
        size_t best = nH;
        double top = -std::numeric_limits<double>::infinity();
        // The strict comparison keeps the first of equal values and passes over NaNs: {-5, -3, -3}
        // gives haplotype 1.
        for (size_t j = 0; j < nH; ++j)
            if (row[j] > top) {
                top = row[j];
                best = j;
            }
        if (best == nH) continue;
        ReadClip& clip = clips[k];
        const Haplotype& hap = *haplotypes[best];
        const int len = clip.eoff - clip.soff;
        const char* bases = clip.read->getBases() + clip.soff;
        result.reset();
        swCigar.clear();
        // The negative offset marks "not aligned" until a placement is found, and the test below
        // relies on it.
        result.offset = -1;
        int exactAt;
        if (exactReadPlacement(hap.bases, int(hap.len), bases, len, scores, exactAt)) {
            swCigar.push_back(cigarOp(uint32_t(len), CIGAR_M));
            result.offset = exactAt;
        } else {
            aligner.align(result, hap.bases, int(hap.len), bases, len, scores);
        }
        if (result.offset < 0) continue;
        cigar1.clear();
        // The composed CIGAR runs from read to reference; adding hap.loc.start to the returned
        // offset gives the read's reference start. Left-alignment needs that start as an index
        // into ref's bases, hence the subtraction of ref->loc.start.
        const int start = composeCigars(swCigar, hap.cigar, cigar1, result.offset) + hap.loc.start;
        CigarUtils::leftAlignCigarSequentially(cigar1, ref->bases, size_t(ref->len), bases, size_t(len),
                                               start - ref->loc.start, 0, cigar2, false);
        if (flags & 16) {
            checkReadLength(swCigar, len, "swCigar.getReadLength() == len");
            checkReadLength(cigar1, len, "cigar1.getReadLength() == len");
            checkReadLength(cigar2, len, "cigar2.getReadLength() == len");
        }
        clip.read = new RealignedRead(clip, start, cigar2.data(), cigar2.size(), int32_t(best), true);
    }
}

uint8_t realignedMappingQuality(const double* row, size_t n, uint8_t current) {
    if (n == 0) return 0;
    if (std::isnan(row[0])) return std::signbit(row[0]) ? current : 0;
    const double none = -std::numeric_limits<double>::infinity();
    double best = none, second = none;
    // A value equal to the best falls into the second branch, so a tie ends with a gap of 0. For
    // {-3.0, -1.2, -5.0} best is -1.2 and second -3.0, which gives 18.
    for (size_t j = 0; j < n; ++j) {
        const double v = row[j];
        if (std::isnan(v)) continue;
        if (v > best) {
            second = best;
            best = v;
        } else if (v > second) {
            second = v;
        }
    }
    // This must come before the subtraction: minus infinity less itself is NaN, which the next
    // test would turn into 254.
    if (best == none) return 0;
    const double gap = 10 * (best - second);  // +inf for a single finite value
    // Written as a negation so that an infinite gap is caught before the conversion to an integer.
    if (!(gap < 254)) return 254;
    return uint8_t(std::max(0.0, std::round(gap)));
}
