/*
 * Turns the text of a cached VCF event into a view and compares views for pairing. The constructor
 * splits the ALT column once for the type bits and the first ALT, then tallies the genotypes;
 * later walks over all ALT alleles read the column again. A view points into text it does not own,
 * so the event must outlive it. Allele texts are not terminated at their length and must be used
 * together with it.
 */
#include "algo/vqsr/VariantEvalRecord.h"

#include <cstdlib>
#include <cstring>

#include "readdata/Allele.h"

namespace vareval {

AlleleText storedAllele(const char* text, int32_t len) {
    if (isSymbolicText(text, len)) return {encodeSymbolicAllele(text, len), 1};
    return {text, len};
}

// A null event keeps only the track number, which the track stratifiers still need for a one-sided
// pair.
RecordView::RecordView(const VCFCache::Event* event, int32_t track_) : record(event), track(track_) {
    if (!event) return;
    ref = event->ref();
    refLen = event->refLength();
    if (refLen <= 0) refLen = (int32_t)strlen(ref);
    if (isSymbolicText(ref, refLen)) {
        const AlleleText r = storedAllele(ref, refLen);
        ref = r.text;
        refLen = r.len;
    }
    const char* p = event->alt();
    const char* end = p + strlen(p);
    bool first = true;
    for (;;) {
        const char* c = p;
        while (c < end && *c != ',') ++c;
        const int32_t len = (int32_t)(c - p);
        const bool missing = len == 1 && *p == '.';
        if (first) {
            if (missing) {
                alt = event->alt();
                altLen = (int32_t)(end - event->alt());
            } else {
                const AlleleText a = storedAllele(p, len);
                alt = a.text;
                altLen = a.len;
            }
        }
        // A "." adds neither to altCount nor to the type bits, so a record with only "." has
        // typeFlags 0.
        if (!missing) {
            ++altCount;
            const bool symbolic = isSymbolicText(p, len);
            // The raw ALT length decides. REF A with ALT G,AT gives kSnp | kIndel = 3; "<DEL>"
            // against a five-base REF has equal length, hence the symbolic test in this branch
            // too. An ALT equal to REF sets no bit.
            if (len == refLen) {
                if (memcmp(p, ref, len) != 0)
                    typeFlags |= len == 1 ? kSnp : len == 2 ? kMnp : symbolic ? kSymbolic : kMnp;
            } else {
                typeFlags |= symbolic ? kSymbolic : kIndel;
            }
        }
        first = false;
        if (c >= end) break;
        p = c + 1;
    }
    gt.classes = forEachGenotypeClass(*event, [this](int, int cls) {
        switch (cls) {
        case kGtNoCall: ++gt.noCall; break;
        case kGtHomRef: ++gt.homRef; break;
        case kGtHomVar: ++gt.homVar; break;
        case kGtHet: ++gt.het; break;
        default: break;
        }
    });
    // hasSamples must be taken before classes is raised to 1. Unparsed genotypes count in classes
    // but in none of the four tallies.
    gt.hasSamples = gt.classes > 0;
    if (!gt.hasSamples) gt.classes = 1;
}

void RecordView::alleles(std::vector<AlleleText>& out) const {
    out.clear();
    if (!record) return;
    out.push_back({ref, refLen});
    forEachAlt([&out](const char* t, int32_t n) { out.push_back({t, n}); });
}

static bool sameAllele(const char* a, int32_t alen, const char* b, int32_t blen) {
    return alen == blen && memcmp(a, b, alen) == 0;
}

// Containment runs one way only: A to G lies within A to G,T, but not the reverse. The first
// branch settles two single-ALT records from the stored fields, without rereading the ALT column.
bool RecordView::allelesWithin(const RecordView& other) const {
    if (altCount == 1 && other.altCount == 1) {
        return (sameAllele(ref, refLen, other.ref, other.refLen) || sameAllele(ref, refLen, other.alt, other.altLen)) &&
               (sameAllele(alt, altLen, other.ref, other.refLen) || sameAllele(alt, altLen, other.alt, other.altLen));
    }
    // Small lists: compared in place, no allele vectors built per record.
    auto inOther = [&other](const char* t, int32_t n) {
        if (sameAllele(t, n, other.ref, other.refLen)) return true;
        bool found = false;
        other.forEachAlt([&](const char* u, int32_t m) { found = found || sameAllele(t, n, u, m); });
        return found;
    };
    if (!inOther(ref, refLen)) return false;
    bool all = true;
    forEachAlt([&](const char* t, int32_t n) { all = all && inOther(t, n); });
    return all;
}

// A side without type bits matches anything loosely. Otherwise the bit sets must be equal: a pure
// SNP record (1) does not match one with SNP and indel alleles (3).
int RecordView::matchQuality(const RecordView& other) const {
    if (typeFlags == 0 || other.typeFlags == 0) return 1;
    if (typeFlags != other.typeFlags) return 0;
    return sameAllele(alt, altLen, other.alt, other.altLen) && sameAllele(ref, refLen, other.ref, other.refLen) ? 2 : 1;
}

// An empty filter, "." and "PASS" count as unfiltered, and so does a null record.
bool RecordView::isFiltered() const {
    const char* f = record ? record->filter() : "";
    return *f && strcmp(f, ".") != 0 && strcmp(f, "PASS") != 0;
}

// Reads an integer as scanf's %d does: blanks, a sign, at least one digit.
static bool scanInt(const char*& p, long& v) {
    // Scanning uses a copy, so p moves only on success.
    const char* q = p;
    // A tab ends the sample column, so it is not skipped as a blank.
    while (*q == ' ' || *q == '\n' || *q == '\v' || *q == '\f' || *q == '\r') ++q;
    char* e = nullptr;
    // Tested before strtol, which skips tabs as white space and would read on into the next
    // sample's column.
    if (!(*q == '-' || *q == '+' || (*q >= '0' && *q <= '9'))) return false;
    // Allele indexes are mostly one digit: those skip strtol, which is most
    // of the time spent on genotypes otherwise.
    if (*q >= '0' && *q <= '9' && !(q[1] >= '0' && q[1] <= '9')) {
        v = *q - '0';
        p = q + 1;
        return true;
    }
    v = strtol(q, &e, 10);
    // A sign without digits ends up here.
    if (e == q) return false;
    p = e;
    return true;
}

// "0/1:35" gives het, "1|1" hom-var, "0/0" hom-ref; "./1" is unparsed.
int genotypeClassAt(const char* c) {
    if (c[0] == '.' && (c[1] == '/' || c[1] == '|') && c[2] == '.') return kGtNoCall;
    const char* p = c;
    long a = 0, b = 0;
    if (!scanInt(p, a)) return kGtUnparsed;
    const char sep = *p;
    // Stops at the column's end, before a second number could be read from the next sample.
    if (!sep || sep == '\t') return kGtUnparsed;
    ++p;
    if (!scanInt(p, b)) return kGtUnparsed;
    // Rejects a single allele followed by other fields: "1:30" scans as 1 and 30, but its
    // separator is ':'.
    if (sep != '/' && sep != '|') return kGtUnparsed;
    return a != b ? kGtHet : a != 0 ? kGtHomVar : kGtHomRef;
}

std::vector<int> genotypeClasses(const VCFCache::Event& event) {
    std::vector<int> out;
    if (forEachGenotypeClass(event, [&out](int, int cls) { out.push_back(cls); }) == 0) out.push_back(kGtUnparsed);
    return out;
}

} // namespace vareval
