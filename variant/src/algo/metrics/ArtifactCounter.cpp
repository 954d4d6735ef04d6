/*
 * Counts how often a reference base is read as another base within its sequence context, and turns
 * the counts into error rates and phred scores. Each observation enters the table twice: as seen,
 * and as its reverse complement with pro and con exchanged. computeRates works on the summed
 * counts, so it has to follow the last addition. Helpers widen 32-bit tallies to 64 bits and
 * provide zeroed, aligned blocks.
 */
#include "algo/metrics/ArtifactCounter.h"

#include <algorithm>
#include <cmath>

#include <sys/mman.h>

namespace {

double boundedRate(int64_t alt, int64_t total) {
    if (alt <= 0) return ArtifactCounter::kMinErrorRate;  // the commonest: no division
    return total > 0 ? std::max((double)alt / (double)total, ArtifactCounter::kMinErrorRate)
                     : ArtifactCounter::kMinErrorRate;
}

// The floor rate, the commonest, skips the logarithm (it rounds to 100).
double phred(double rate) {
    return rate == ArtifactCounter::kMinErrorRate ? 100.0 : std::round(-10.0 * std::log10(rate));
}

// pro and con observations of base alt at a window.
void addWindow(std::vector<ArtifactCounter>& table, const ArtifactContexts& cx, uint32_t window, int alt,
               int64_t pro, int64_t con) {
    const int ref = cx.centre(window);
    const uint32_t m = cx.contextCode(window);
    const int rref = 3 - ref;
    const uint32_t rm = cx.contextCode(cx.reverseComplement(window));
    const int64_t n = pro + con;
    if (alt == ref) {
        // A reference base belongs to the denominator of all three possible substitutions, so it
        // is added to each slot.
        for (int s = 0; s < 3; s++) {
            ArtifactCounter& f = table[cx.counterIndex(ref, s, m)];
            f.PRO_REF_BASES += pro;
            f.CON_REF_BASES += con;
            f.FWD_CXT_REF_BASES += n;
            ArtifactCounter& r = table[cx.counterIndex(rref, s, rm)];
            r.PRO_REF_BASES += con;
            r.CON_REF_BASES += pro;
            r.REV_CXT_REF_BASES += n;
        }
        return;
    }
    ArtifactCounter& f = table[cx.counterIndex(ref, ArtifactContexts::slot(ref, alt), m)];
    f.PRO_ALT_BASES += pro;
    f.CON_ALT_BASES += con;
    f.FWD_CXT_ALT_BASES += n;
    ArtifactCounter& r = table[cx.counterIndex(rref, ArtifactContexts::slot(rref, 3 - alt), rm)];
    r.PRO_ALT_BASES += con;
    r.CON_ALT_BASES += pro;
    r.REV_CXT_ALT_BASES += n;
}

}  // namespace

void ArtifactCounter::computeRates() {
    // With 30 pro and 10 con alternates and 1960 reference bases, the rate is 20 / 2000 = 0.01 and
    // QSCORE is 20. If con equals or exceeds pro, the floor rate applies.
    ERROR_RATE = boundedRate(PRO_ALT_BASES - CON_ALT_BASES, PRO_REF_BASES + PRO_ALT_BASES + CON_REF_BASES + CON_ALT_BASES);
    QSCORE = phred(ERROR_RATE);
    FWD_ERROR_RATE = boundedRate(FWD_CXT_ALT_BASES, FWD_CXT_REF_BASES + FWD_CXT_ALT_BASES);
    REV_ERROR_RATE = boundedRate(REV_CXT_ALT_BASES, REV_CXT_REF_BASES + REV_CXT_ALT_BASES);
    BAIT_ERROR_RATE = std::max(FWD_ERROR_RATE - REV_ERROR_RATE, kMinErrorRate);
    BAIT_QSCORE = phred(BAIT_ERROR_RATE);
}

ArtifactContexts::ArtifactContexts(int k_) : k(k_) {
    // k = 1 gives 4 flanks, 16 contexts and 64 windows. A window takes 4k + 2 bits, so uint32_t
    // suffices up to k = 7.
    flanks = 1u << (2 * k);
    contexts = flanks * flanks;
    windows = contexts * 4;
}

uint32_t ArtifactContexts::reverseComplement(uint32_t window) const {
    uint32_t out = 0;
    // Takes bases from the low end and complements each as 3 - code: with k = 1, codes 0, 1, 2
    // (window 6) become 1, 2, 3 (window 27).
    for (int i = 0; i < 2 * k + 1; i++, window >>= 2) out = out * 4 + (3 - (window & 3));
    return out;
}

uint32_t ArtifactContexts::reverseComplementFlank(uint32_t flank) const {
    uint32_t out = 0;
    for (int i = 0; i < k; i++, flank >>= 2) out = out * 4 + (3 - (flank & 3));
    return out;
}

void countObservation(std::vector<ArtifactCounter>& table, const ArtifactContexts& cx, uint32_t window, int alt,
                      bool pro, int64_t n) {
    addWindow(table, cx, window, alt, pro ? n : 0, pro ? 0 : n);
}

void addToTally(uint64_t* tally, uint32_t window, int base, bool pro, uint64_t n) {
    tally[tallyIndex(window, base, pro)] += n;
}

void TallyCarries::widen(const uint32_t* tally, size_t n, uint64_t* out) {
    for (size_t i = 0; i < n; i++) out[i] = tally[i];
    // The lock covers fixes_ alone; tally is read outside it. Corrections for indexes at or past n
    // are skipped.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& w : fixes_)
        if (w.first < n) out[w.first] += w.second;
}

namespace {
const size_t kHugePage = (size_t)2 << 20;
const size_t kMapped = (size_t)8 << 20;  // smaller blocks come from calloc
const size_t kLine = 64;
}  // namespace

void* allocZeroed(size_t bytes, void** handle, size_t* length) {
    if (bytes >= kMapped) {
        // The spare huge page leaves room to round the start up and still have all the bytes.
        // Fresh anonymous pages read as zero.
        const size_t n = bytes + kHugePage;
        void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        *handle = m;
        *length = n;
        char* at = (char*)(((uintptr_t)m + kHugePage - 1) & ~(uintptr_t)(kHugePage - 1));
        madvise(at, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);  // advice only: failure is harmless
        return at;
    }
    void* m = calloc(bytes + kLine, 1);
    if (!m) throw std::bad_alloc();
    *handle = m;
    *length = 0;
    // Rounded up to a 64-byte boundary, so the result can differ from the block's start; release
    // goes through handle, not this pointer.
    return (void*)(((uintptr_t)m + kLine - 1) & ~(uintptr_t)(kLine - 1));
}

// Takes the handle and length set by allocZeroed. Length 0 marks a calloc block; any other value
// is the full size of the mapping.
void freeZeroed(void* handle, size_t length) {
    if (length)
        munmap(handle, length);
    else
        free(handle);
}
