/*
 * Decides whether the ALTs of an indel site add or remove copies of a repeat unit, and if so
 * records the unit and the copy numbers. For each ALT it finds the smallest unit of the longer
 * allele's tail, then counts how far that unit runs on through the caller's reference window.
 * Results are written after the loop, so an early return leaves the variant untouched.
 */
#include "algo/annotator/TandemRepeatAnnotator.h"

#include <algorithm>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "readdata/VariantContext.h"

namespace {

// Length of the match of t[0, n) against the unit repeated from phase ph.
int periodicMatch(const char* t, int n, const char* unit, int u, int ph) {
    // Unit CA from phase 1 reads A, C, A, C, so the text ACAG gives 3.
    int k = 0;
    while (k < n && t[k] == unit[(ph + k) % u]) ++k;
    return k;
}

}  // namespace

void TandemRepeatAnnotator::annotate(VariantContext& vc, const AnnotationContext& c) const {
    if (!c.ref || !c.alts || c.ref->length < 1) return;
    // The reference after the anchor base, from the caller's window.
    const char* ctxBases = nullptr;
    int ctxLen = 0;
    if (c.refBases && int64_t(c.pos) + 1 >= int64_t(c.refStart) && int64_t(c.pos) + 1 < int64_t(c.refEnd)) {
        size_t off = size_t(int64_t(c.pos) + 1 - int64_t(c.refStart));
        // The window and the string may differ in length; the shorter one bounds the context.
        size_t end = std::min<size_t>(c.refBases->size(), size_t(c.refEnd - c.refStart));
        if (off < end) {
            ctxBases = c.refBases->data() + off;
            ctxLen = int(end - off);
        }
    }
    const char* refTail = c.ref->bases + 1;
    const int refTailLen = c.ref->length - 1;
    thread_local std::vector<int> altCounts;
    altCounts.assign(c.alts->size(), 0);
    std::string unit;
    int refCount = 0;
    bool any = false;
    for (size_t i = 0; i < c.alts->size(); ++i) {
        const Allele& a = (*c.alts)[i];
        if (a.length == 0) continue;
        // One symbolic ALT, or one as long as REF, ends the annotation for the whole site.
        if (a.length == c.ref->length || a.isSymbolic()) return;
        const char* e = a.length > c.ref->length ? a.bases + 1 : refTail;
        const int m = (a.length > c.ref->length ? a.length : c.ref->length) - 1;
        int u = m;
        // Smallest period that divides the tail: CACACA fails at 1 and holds at 2, so its unit is
        // CA.
        for (int d = 1; d <= m / 2; ++d) {
            if (m % d) continue;
            bool rep = true;
            for (int k = 0; k < m - d && rep; ++k) rep = e[k] == e[k + d];
            if (rep) {
                u = d;
                break;
            }
        }
        if (u <= 0) return;
        const char* U = e;
        const int kr = periodicMatch(refTail, refTailLen, U, u, 0);
        const int ka = periodicMatch(a.bases + 1, a.length - 1, U, u, 0);
        if (kr < refTailLen) return;
        const int tR = ctxBases ? periodicMatch(ctxBases, ctxLen, U, u, refTailLen % u) : 0;
        // The context starts right after the anchor and so holds REF's own tail again, hence the
        // subtraction. With three CAG after the anchor, REF ACAG gives (3 + 9) / 3 - 1 = 3 and ALT
        // A gives (0 + 9) / 3 - 1 = 2.
        refCount = (refTailLen + tR) / u - refTailLen / u;
        int altCount;
        if (ka < a.length - 1) {
            // The ALT leaves the repeat within its own bases, so the reference after it can't
            // extend the run.
            altCount = ka / u - refTailLen / u;
        } else {
            const int tA = ctxBases ? periodicMatch(ctxBases, ctxLen, U, u, (a.length - 1) % u) : 0;
            altCount = (a.length - 1 + tA) / u - refTailLen / u;
        }
        altCounts[i] = altCount;
        // Without context refCount is 0, so the site ends here too.
        if (altCount == 0 || refCount == 0) return;
        unit.assign(U, size_t(u));
        any = true;
    }
    // No kept ALT: nothing to describe.
    if (!any) return;
    setInfo(vc, "RU", "%s", unit.c_str());
    if (isInfoSelected("STR")) vc.setInfoFlag("STR", true);
    setInfo(vc, "RPA", "%d", refCount);
    for (size_t i = 0; i < c.alts->size(); ++i)
        if ((*c.alts)[i].length != 0) setInfo(vc, "RPA", "%d", altCounts[i]);
}
