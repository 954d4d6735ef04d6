#include "algo/metrics/ArtifactCounter.h"

#include <algorithm>
#include <cmath>

namespace {

double boundedRate(int64_t alt, int64_t total) {
    return total > 0 ? std::max((double)alt / (double)total, ArtifactCounter::kMinErrorRate)
                     : ArtifactCounter::kMinErrorRate;
}

double phred(double rate) { return std::round(-10.0 * std::log10(rate)); }

// pro and con observations of base alt at a window.
void addWindow(std::vector<ArtifactCounter>& table, const ArtifactContexts& cx, uint32_t window, int alt,
               int64_t pro, int64_t con) {
    const int ref = cx.centre(window);
    const uint32_t m = cx.contextCode(window);
    const int rref = 3 - ref;
    const uint32_t rm = cx.contextCode(cx.reverseComplement(window));
    const int64_t n = pro + con;
    if (alt == ref) {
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
    ERROR_RATE = boundedRate(PRO_ALT_BASES - CON_ALT_BASES, PRO_REF_BASES + PRO_ALT_BASES + CON_REF_BASES + CON_ALT_BASES);
    QSCORE = phred(ERROR_RATE);
    FWD_ERROR_RATE = boundedRate(FWD_CXT_ALT_BASES, FWD_CXT_REF_BASES + FWD_CXT_ALT_BASES);
    REV_ERROR_RATE = boundedRate(REV_CXT_ALT_BASES, REV_CXT_REF_BASES + REV_CXT_ALT_BASES);
    BAIT_ERROR_RATE = std::max(FWD_ERROR_RATE - REV_ERROR_RATE, kMinErrorRate);
    BAIT_QSCORE = phred(BAIT_ERROR_RATE);
}

void ArtifactCounter::addCounts(const ArtifactCounter& o) {
    PRO_REF_BASES += o.PRO_REF_BASES;
    PRO_ALT_BASES += o.PRO_ALT_BASES;
    CON_REF_BASES += o.CON_REF_BASES;
    CON_ALT_BASES += o.CON_ALT_BASES;
    FWD_CXT_REF_BASES += o.FWD_CXT_REF_BASES;
    FWD_CXT_ALT_BASES += o.FWD_CXT_ALT_BASES;
    REV_CXT_REF_BASES += o.REV_CXT_REF_BASES;
    REV_CXT_ALT_BASES += o.REV_CXT_ALT_BASES;
}

ArtifactContexts::ArtifactContexts(int k_) : k(k_) {
    flanks = 1u << (2 * k);
    contexts = flanks * flanks;
    windows = contexts * 4;
}

uint32_t ArtifactContexts::reverseComplement(uint32_t window) const {
    uint32_t out = 0;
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

void addToTally(uint64_t* tally, const ArtifactContexts& cx, uint32_t window, int base, bool pro, uint64_t n) {
    tally[tallyIndex(window, 0, base, pro)] += n;
    tally[tallyIndex(cx.reverseComplement(window), 1, 3 - base, !pro)] += n;
}

ArtifactCounter counterFromTally(const uint64_t* tally, const ArtifactContexts& cx, size_t counter) {
    ArtifactCounter out;
    if (!tally) return out;
    const int k = cx.k;
    const size_t group = counter / cx.contexts;
    const int ref = (int)group / 3, s = (int)group % 3;
    const int alt = s < ref ? s : s + 1;
    const uint32_t m = (uint32_t)(counter % cx.contexts);
    const uint32_t window = ((m / cx.flanks) << (2 * k + 2)) | ((uint32_t)ref << (2 * k)) | (m % cx.flanks);
    const uint64_t* f = tally + (size_t)window * 16;  // seen at this window
    const uint64_t* r = f + 8;                          // seen at its reverse complement
    out.PRO_REF_BASES = (int64_t)(f[2 * ref] + r[2 * ref]);
    out.CON_REF_BASES = (int64_t)(f[2 * ref + 1] + r[2 * ref + 1]);
    out.PRO_ALT_BASES = (int64_t)(f[2 * alt] + r[2 * alt]);
    out.CON_ALT_BASES = (int64_t)(f[2 * alt + 1] + r[2 * alt + 1]);
    out.FWD_CXT_REF_BASES = (int64_t)(f[2 * ref] + f[2 * ref + 1]);
    out.FWD_CXT_ALT_BASES = (int64_t)(f[2 * alt] + f[2 * alt + 1]);
    out.REV_CXT_REF_BASES = (int64_t)(r[2 * ref] + r[2 * ref + 1]);
    out.REV_CXT_ALT_BASES = (int64_t)(r[2 * alt] + r[2 * alt + 1]);
    return out;
}
