/*
 * Narrows an active region to the variation inside it and cuts the haplotypes down to match. Both
 * entry points, trim and trimByEvents, collect events from the caller and from the haplotypes,
 * derive an active and an extended region, let haplotypeRegion widen the latter where its ends are
 * awkward for indels, and pass the result to trimHaplotypes, which makes shortened copies. They
 * differ in padding: trim uses one padding for all events and extends both sides equally, while
 * trimByEvents pads each event by itself. Without events they return early and leave the outputs
 * untouched.
 */
#include "algo/assembler/Trimmer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "algo/assembler/AssemblerAssert.h"

namespace {

bool overlaps(const Event& e, const GenomeLoc& r) { return e.loc.start < r.stop && r.start < e.loc.stop; }

bool isIndelLike(const Event& e) { return e.type != Event::SUBSTITUTION; }

// Counts the bases of text[0, n) matching the repeat unit from index first
// on, stopping at the first mismatch.
int matchUnit(const char* unit, int g, const char* text, int n, int first)
{
    int k = 0;
    while (k < n && text[k] == unit[(first + k) % g]) ++k;
    return k;
}

// Equal length and equal bases make two haplotypes duplicates for the set in trimHaplotypes, even
// if their CIGARs or locations differ. Comparing lengths first also keeps memcmp within both
// buffers.
struct HaplotypeOrder {
    bool operator()(const Haplotype* a, const Haplotype* b) const
    {
        if (a->len != b->len) return a->len < b->len;
        return memcmp(a->bases, b->bases, (size_t)a->len) < 0;
    }
};

}  // namespace

// Cuts a CIGAR to the reference window [start, end), counted from the haplotype's first reference
// base, and returns the matching range of haplotype bases as [alnStart, alnEnd). For 10M2I10M with
// start 5 and end 15, the first M loses 5 bases and sets alnStart to 5, the insertion is kept
// whole, and the second M loses 5 and sets alnEnd to 12 + 10 - 5 = 17. The output is 5M2I5M over
// 12 bases.
void trimHaplotypeCigar(const Cigar& cigar, int start, int end, Cigar& out, int& alnStart, int& alnEnd)
{
    int refPos = 0, readPos = 0;
    alnStart = alnEnd = -1;
    const size_t n = cigar.size();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t code = cigarCode(cigar[i]);
        const int len = (int)cigarLen(cigar[i]);
        bool stop = false;
        switch (code) {
        case CIGAR_M:
        case CIGAR_EQ:
        case CIGAR_X:
        case CIGAR_D: {
            const int newRef = refPos + len;
            const bool del = code == CIGAR_D;
            if (start < newRef) {
                const int cutStart = std::max(0, start - refPos), cutEnd = std::max(0, newRef - end);
                const int keep = len - cutStart - cutEnd;
                if (keep > 0) out.add((uint32_t)keep, code);
                if (alnStart == -1 && start >= refPos) alnStart = del ? readPos : readPos + cutStart;
                refPos = newRef;
                if (newRef - cutEnd == end) alnEnd = del ? readPos : readPos + len - cutEnd;
            } else {
                refPos = newRef;
            }
            if (!del) readPos += len;
            break;
        }
        case CIGAR_I:
            // An insertion exactly at start is kept and then leads the output, which makes
            // trimHaplotypes drop that haplotype.
            if (refPos >= start) out.push_back(cigar[i]);
            readPos += len;
            break;
        case CIGAR_S:
            // A leading clip survives only if the window begins at the haplotype's first reference
            // base; otherwise its bases are just stepped over. A trailing clip is taken whole and
            // ends the walk.
            if (i == 0) {
                if (start == 0) {
                    out.push_back(cigar[i]);
                    alnStart = 0;
                }
                readPos += len;
            } else {
                out.push_back(cigar[i]);
                alnEnd = readPos + len;
                stop = true;
            }
            break;
        default:
            ASM_ASSERT(0);
        }
        // Reaching end stops the walk, which leaves out an insertion sitting exactly at end. A
        // soft clip there is still visited, because it belongs to the last kept base.
        if (stop || i + 1 == n || end < refPos || (end == refPos && cigarCode(cigar[i + 1]) != CIGAR_S)) break;
    }
    ASM_ASSERT(alnStart >= 0 && alnEnd >= 0);
}

void Trimmer::computeRegions(const GenomeLoc& region, int maxExtension, const Haplotype& ref,
                             const std::vector<Event>& events, GenomeLoc& activeRegion,
                             GenomeLoc& extendedRegion) const
{
    const int32_t rs = region.start, re = region.stop, ext = maxRegionExtension;
    const int32_t refStart = ref.loc.start, refEnd = ref.loc.stop;
    const int32_t maxStart = ext <= rs ? rs - ext : 0, maxEnd = re + ext;
    int32_t vStart = 0, vEnd = 0;
    bool any = false, nonSnp = false;
    for (const Event& e : events) {
        if (!overlaps(e, region)) continue;
        vStart = any ? std::min(vStart, e.loc.start) : e.loc.start;
        vEnd = any ? std::max(vEnd, e.loc.stop) : e.loc.stop;
        any = true;
        nonSnp = nonSnp || isIndelLike(e);
    }
    if (!any) {
        vStart = rs;
        vEnd = re;
    }
    vStart = std::max(vStart, refStart);
    vEnd = std::min(vEnd, refEnd);
    const int32_t pad = nonSnp ? indelPadding : snpPadding;
    int32_t pS = std::max({refStart, maxStart, pad > vStart ? 0 : vStart - pad});
    // An event may begin further out than maxRegionExtension allows; the padded span still has to
    // contain it, as far as the reference reaches.
    pS = std::min(pS, vStart);
    int32_t pE = std::min({refEnd, maxEnd, vEnd + pad});
    pE = std::max(pE, vEnd);
    activeRegion = activeRegionUnpadded ? GenomeLoc(region.contigName, vStart, vEnd)
                                        : GenomeLoc(region.contigName, pS, pE);
    activeRegion.start = std::max(activeRegion.start, rs);
    activeRegion.stop = std::min(activeRegion.stop, re);
    GenomeLoc base = activeRegion;
    if (activeRegionUnpadded && extendFromPadded)
        base = GenomeLoc(region.contigName, std::max(pS, rs), std::min(pE, re));
    // The side that falls shorter of the padded span sets the extension for both. With region
    // [100, 200), an event at [195, 196) and padding 20, the padded active region is [175, 200)
    // and the span ends at 216, so f is 16 and the extended region [159, 216), if no limit
    // intervenes.
    const int32_t f = std::min(maxExtension, std::max({0, base.start - pS, pE - base.stop}));
    extendedRegion = GenomeLoc(region.contigName, f > base.start ? 0 : base.start - f, base.stop + f);
    extendedRegion.start = std::max(extendedRegion.start, refStart);
    extendedRegion.stop = std::min(extendedRegion.stop, refEnd);
}

// Padding for one indel, grown to cover the tandem repeat it lies in. The first base of each
// allele is taken as a shared anchor and skipped. For GCACA to G followed by CACAT, the unit is
// CA; the reference allele counts 4 + 4 = 8 repeat bases and the alternate 0 + 4 = 4, so the
// result is 8 + strPadding. If either allele has no full copy, indelPadding applies. The event
// needs a source haplotype and a start inside ref.
int Trimmer::eventPadding(const Event& event, const Haplotype& ref) const
{
    const int32_t refStart = ref.loc.start;
    const char* refAllele = ref.bases + (event.loc.start - refStart);
    const int refLen = event.loc.stop - event.loc.start;
    const char* altAllele = event.source->bases + event.offset;
    const int altLen = event.length;
    const char* unit = refLen <= altLen ? altAllele + 1 : refAllele + 1;
    const int n = (refLen <= altLen ? altLen : refLen) - 1;
    if (n <= 0) return indelPadding;
    // Finds the shortest period that divides n and repeats throughout the unit: CACA gives 2.
    // Without one, the whole sequence is the unit.
    int g = n;
    for (int c = 1; c <= n / 2; ++c) {
        if (n % c) continue;
        int i = 0;
        while (i < n - c && unit[i] == unit[i + c]) ++i;
        if (i == n - c) {
            g = c;
            break;
        }
    }
    const int afterPos = event.loc.stop - refStart;
    const char* after = ref.bases + afterPos;
    const int afterLen = std::max(0, (int)ref.len - afterPos);
    // The indel's own repeat copies, then the copies that follow it.
    auto count = [&](const char* allele, int len) {
        int k = matchUnit(unit, g, allele + 1, len - 1, 0);
        if (k == len - 1) k += matchUnit(unit, g, after, afterLen, k);
        return k;
    };
    const int h = count(refAllele, refLen) / g * g;
    const int c = count(altAllele, altLen) / g * g;
    return h > 0 && c > 0 ? std::max(h, c) + strPadding : indelPadding;
}

// Moves the ends of the extended region off indels, since trimHaplotypes discards a haplotype
// whose cut CIGAR begins or ends in one. Each indel is marked with one base on either side: a
// deletion at [50, 54) marks 49 to 54, so a start of 52 moves to 48 and a stop of 52 to 56.
void Trimmer::haplotypeRegion(const GenomeLoc& ext, GenomeLoc& x, const Haplotype& ref,
                              const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& events) const
{
    x = ext;
    if (!extendOverIndels && !padByDeletions) return;
    const int32_t refStart = ref.loc.start, refEnd = ref.loc.stop;
    // The extra slot lets flag be asked about refEnd itself; it is never marked.
    std::vector<char> mask((size_t)(refEnd - refStart + 1), 0);
    if (extendOverIndels)
        for (const Event& e : events) {
            if (!isIndelLike(e)) continue;
            const int32_t to = std::min(e.loc.stop + 1, refEnd);
            for (int32_t p = std::max(e.loc.start - 1, refStart); p < to; ++p) mask[(size_t)(p - refStart)] = 1;
        }
    auto flag = [&](int32_t p) { return p >= refStart && p <= refEnd && mask[(size_t)(p - refStart)]; };
    auto grow = [&]() {
        while (x.start > refStart && flag(x.start)) --x.start;
        while (x.stop < refEnd && (flag(x.stop) || flag(x.stop - 1))) ++x.stop;
    };
    if (extendOverIndels) grow();
    if (!padByDeletions) return;
    // The haplotype with the most deleted bases inside the region sets the padding for both sides,
    // making up for the bases it lacks there. The new ends may land on another indel, hence the
    // second grow.
    int64_t widest = 0;
    std::vector<Event> own;
    for (const Haplotype* h : haplotypes) {
        own.clear();
        h->getEvents(ref, own, 0);
        int64_t sum = 0;
        for (const Event& e : own)
            if (e.type == Event::DELETION)
                // A deletion outside the region must not shrink the padding.
                sum += std::max(0, std::min(e.loc.stop, x.stop) - std::max(e.loc.start, x.start));
        widest = std::max(widest, sum);
    }
    const int32_t g = (int32_t)std::min<int64_t>(widest, refEnd - refStart);
    x.start = std::max(x.start - g, refStart);
    x.stop = std::min(x.stop + g, refEnd);
    grow();
}

// Appends new haplotypes to trimmed, ordered by length and then bases, and leaves the inputs as
// they are. The caller takes ownership of the copies.
void Trimmer::trimHaplotypes(const GenomeLoc& x, const std::vector<Haplotype*>& haplotypes,
                             std::vector<Haplotype*>& trimmed) const
{
    std::set<Haplotype*, HaplotypeOrder> kept;
    // Frees the copies if an exception leaves the function. It is declared after kept so that it
    // is destroyed while the set still exists.
    struct Owner {
        std::set<Haplotype*, HaplotypeOrder>& s;
        ~Owner()
        {
            for (Haplotype* h : s) delete h;
        }
    } owner{kept};
    for (const Haplotype* h : haplotypes) {
        const int32_t s = std::max(x.start, h->loc.start), e = std::min(x.stop, h->loc.stop);
        if (s >= e) continue;
        Cigar c;
        int alnStart = 0, alnEnd = 0;
        trimHaplotypeCigar(h->cigar, s - h->loc.start, e - h->loc.start, c, alnStart, alnEnd);
        if (c.empty()) continue;
        const uint32_t first = cigarCode(c[0]), last = cigarCode(c.back());
        if (first == CIGAR_I || first == CIGAR_D || last == CIGAR_I || last == CIGAR_D) continue;
        std::unique_ptr<Haplotype> t(new Haplotype());
        const size_t n = (size_t)(alnEnd - alnStart);
        char* b = static_cast<char*>(malloc(n + 1));
        if (!b) throw std::bad_alloc();
        memcpy(b, h->bases + alnStart, n);
        b[n] = '\0';
        t->bases = b;
        t->ownsBases = true;
        t->len = n;
        t->loc = GenomeLoc(x.contigName, s, e);
        t->isRef = h->isRef;
        t->score = h->score;
        t->cigar.swap(c);
        // Of several haplotypes with equal trimmed bases the first in input order stays, with its
        // own isRef, score and CIGAR. A rejected copy is freed by t.
        if (kept.insert(t.get()).second) t.release();
    }
    // Reserving first means the insert cannot fail halfway; clearing kept then hands the pointers
    // over, so Owner deletes nothing.
    trimmed.reserve(trimmed.size() + kept.size());
    trimmed.insert(trimmed.end(), kept.begin(), kept.end());
    kept.clear();
}

void Trimmer::printTrimmedHaplotypes(FILE* debug, const Haplotype& ref, const GenomeLoc& activeRegion,
                                     const GenomeLoc& extendedRegion, const GenomeLoc& haplotypeRegion,
                                     const std::vector<Haplotype*>& trimmed) const
{
    fprintf(debug, "after trim :\n");
    fprintf(debug, "active region %s\n", activeRegion.toString().c_str());
    fprintf(debug, "extended active region %s\n", extendedRegion.toString().c_str());
    fprintf(debug, "haplotype region %s\n", haplotypeRegion.toString().c_str());
    for (const Haplotype* h : trimmed)
        if (h->isRef) {
            fprintf(debug, "refHaplotype : ");
            h->printEvents(debug, ref, false);
            fputc('\n', debug);
        }
    for (size_t i = 0; i < trimmed.size(); ++i) {
        fprintf(debug, "%d : ", (int)i);
        trimmed[i]->printEvents(debug, ref, false);
        fputc('\n', debug);
    }
}

void Trimmer::trim(const GenomeLoc& region, int maxExtension, const Haplotype& ref,
                   const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& givenEvents,
                   GenomeLoc& activeRegion, GenomeLoc& extendedRegion, std::vector<Haplotype*>& trimmed,
                   FILE* debug) const
{
    std::vector<Event> events(givenEvents);
    for (const Haplotype* h : haplotypes) h->getEvents(ref, events, 0);
    if (events.empty()) return;
    computeRegions(region, maxExtension, ref, events, activeRegion, extendedRegion);
    GenomeLoc x;
    haplotypeRegion(extendedRegion, x, ref, haplotypes, events);
    trimHaplotypes(x, haplotypes, trimmed);
    if (debug && trimmed.size() >= 2) printTrimmedHaplotypes(debug, ref, activeRegion, extendedRegion, x, trimmed);
}

// Takes the outermost padded ends over all events overlapping the region. With an SNP at [120,
// 121) padded by 20 and an indel at [150, 154) padded by 30, the span is [100, 184). The active
// region stays unpadded and inside region, and the extended one is limited only by
// maxRegionExtension and the reference.
void Trimmer::trimByEvents(const GenomeLoc& region, const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                           const std::vector<Event>& givenEvents, GenomeLoc& activeRegion,
                           GenomeLoc& extendedRegion, std::vector<Haplotype*>& trimmed, FILE* debug) const
{
    std::vector<Event> events(givenEvents);
    for (const Haplotype* h : haplotypes) h->getEvents(ref, events, 0);
    if (events.empty()) return;
    const int32_t rs = region.start, re = region.stop, ext = maxRegionExtension;
    const int32_t maxStart = std::max(ref.loc.start, ext <= rs ? rs - ext : 0);
    const int32_t maxEnd = std::min(ref.loc.stop, re + ext);
    // These starting values stand when no event overlaps the region, which then becomes both the
    // active and, within the limits, the extended region.
    int32_t vStart = rs, vEnd = re, pS = rs, pE = re;
    bool any = false;
    for (const Event& e : events) {
        if (!overlaps(e, region)) continue;
        const int32_t pad = e.type == Event::SUBSTITUTION ? snpPadding : eventPadding(e, ref);
        if (!any) {
            vStart = e.loc.start;
            vEnd = e.loc.stop;
            pS = e.loc.start - pad;
            pE = e.loc.stop + pad;
            any = true;
            continue;
        }
        vStart = std::min(vStart, e.loc.start);
        vEnd = std::max(vEnd, e.loc.stop);
        pS = std::min(pS, e.loc.start - pad);
        pE = std::max(pE, e.loc.stop + pad);
    }
    activeRegion = GenomeLoc(region.contigName, std::max(vStart, rs), std::min(vEnd, re));
    extendedRegion = GenomeLoc(region.contigName, std::max(maxStart, pS), std::min(pE, maxEnd));
    GenomeLoc x;
    haplotypeRegion(extendedRegion, x, ref, haplotypes, events);
    trimHaplotypes(x, haplotypes, trimmed);
    if (debug && trimmed.size() >= 2) printTrimmedHaplotypes(debug, ref, activeRegion, extendedRegion, x, trimmed);
}
