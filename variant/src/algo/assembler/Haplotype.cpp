/*
 * Derives variant events from a haplotype's Cigar against a reference haplotype, and prints both.
 * collectEvents walks the Cigar with one cursor in the reference and one in the haplotype's bases,
 * and the public variants differ only in whether irregular bases suppress an event. An Event
 * stores a pointer to its haplotype and an offset instead of a copy of the allele, so it must not
 * outlive or be separated from that haplotype's bases.
 */
#include "algo/assembler/Haplotype.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/AssemblerAssert.h"
#include "algo/assembler/BaseCode.h"

std::string Event::allele() const
{
    return std::string(source->bases + offset, (size_t)length);
}

Haplotype::Haplotype(Haplotype&& o) noexcept
    : bases(o.bases), len(o.len), loc(o.loc), isRef(o.isRef), ownsBases(o.ownsBases), score(o.score)
{
    cigar.swap(o.cigar);
    // Without this reset both destructors would free the same buffer.
    o.bases = nullptr;
    o.len = 0;
    o.ownsBases = false;
}

Haplotype::~Haplotype()
{
    if (ownsBases) free(const_cast<char*>(bases));
}

namespace {
bool allRegular(const char* p, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        if (!isRegularBase((uint8_t)p[i])) return false;
    return true;
}
}

template <bool CHECK>
void Haplotype::collectEvents(const Haplotype& ref, std::vector<Event>& events, int maxMnpDistance) const
{
    const int32_t refStart = ref.loc.start;
    // The haplotype may start inside the reference: with starts 1010 and 1000, the walk begins at
    // reference offset 10.
    int64_t refPos = (int64_t)loc.start - refStart;
    int64_t altPos = 0;
    const size_t nOps = cigar.size();
    auto emit = [&](int32_t type, int64_t locStart, int64_t locStop, int64_t offset, int64_t length) {
        Event e;
        e.type = type;
        e.loc = GenomeLoc(ref.loc.contigName, (int32_t)locStart, (int32_t)locStop);
        e.source = this;
        e.offset = (int32_t)offset;
        e.length = (int32_t)length;
        events.push_back(e);
    };
    for (size_t iC = 0; iC < nOps; ++iC) {
        const uint32_t code = cigarCode(cigar[iC]);
        const int64_t n = cigarLen(cigar[iC]);
        switch (code) {
        case CIGAR_M:
        case CIGAR_EQ:
        case CIGAR_X: {
            // Nearby mismatches are joined into one event, which closes after maxMnpDistance
            // matching bases in a row. With a distance of 2, mismatches at offsets 3 and 5 stay
            // together, and the match at 7 emits one event of length 3. A distance of 0 or less
            // reports each mismatch alone.
            int64_t first = -1, last = -1, since = 0;
            for (int64_t i = 0; i < n; ++i) {
                const uint8_t a = (uint8_t)bases[altPos + i], r = (uint8_t)ref.bases[refPos + i];
                const bool diff = a != r && (!CHECK || (isRegularBase(a) && isRegularBase(r)));
                if (maxMnpDistance <= 0) {
                    if (diff) emit(Event::SUBSTITUTION, refStart + refPos + i, refStart + refPos + i + 1, altPos + i, 1);
                    continue;
                }
                if (diff) {
                    if (first < 0) first = i;
                    last = i;
                    since = 0;
                } else if (first >= 0 && ++since >= maxMnpDistance) {
                    emit(Event::SUBSTITUTION, refStart + refPos + first, refStart + refPos + last + 1, altPos + first, last - first + 1);
                    first = -1;
                }
                // An open run is closed at the end of its Cigar element, so no substitution
                // reaches across an indel.
                if (i == n - 1 && first >= 0)
                    emit(Event::SUBSTITUTION, refStart + refPos + first, refStart + refPos + last + 1, altPos + first, last - first + 1);
            }
            refPos += n;
            altPos += n;
            break;
        }
        case CIGAR_I:
            // A leading or trailing insertion has no anchor in the alignment.
            if (iC != 0 && iC != nOps - 1 && refPos > 0 &&
                (!CHECK || (isRegularBase((uint8_t)ref.bases[refPos - 1]) && allRegular(bases + altPos, n))))
                emit(Event::INSERTION, refStart + refPos - 1, refStart + refPos, altPos - 1, n + 1);
            // The cursor advances even when no event was emitted, otherwise all later offsets
            // would be wrong.
            altPos += n;
            break;
        case CIGAR_D:
            // The event starts at the base before the gap, and that base is its whole allele. With
            // reference start 100, 5M3D4M gives 104 to 108 and length 1.
            if (refPos > 0 && (!CHECK || (isRegularBase((uint8_t)ref.bases[refPos - 1]) && allRegular(ref.bases + refPos, n))))
                emit(Event::DELETION, refStart + refPos - 1, refStart + refPos + n, altPos - 1, 1);
            refPos += n;
            break;
        case CIGAR_S: {
            ASM_ASSERT(iC == 0 || iC == cigar.size() - 1);
            // A leading clip is anchored on the first base after it, a trailing one on the last
            // base before it. For 3S10M the allele is thus the first four bases.
            const int64_t delta = iC == 0 ? 0 : -1;
            ASM_ASSERT(refPos + delta >= 0);
            if (!CHECK || (isRegularBase((uint8_t)ref.bases[refPos + delta]) && allRegular(bases + altPos, n)))
                emit(Event::SOFT_CLIP, refStart + refPos + delta, refStart + refPos + delta + 1, altPos + delta, n + 1);
            altPos += n;
            break;
        }
        default:
            if (consumesRef(code)) refPos += n;
            if (consumesQuery(code)) altPos += n;
            break;
        }
    }
}

void Haplotype::getEvents(const Haplotype& ref, std::vector<Event>& events, int maxMnpDistance) const
{
    collectEvents<true>(ref, events, maxMnpDistance);
}

void Haplotype::getEventsWithoutBaseCheck(const Haplotype& ref, std::vector<Event>& events, int maxMnpDistance) const
{
    collectEvents<false>(ref, events, maxMnpDistance);
}

std::string Haplotype::toString(bool withScore) const
{
    ASM_ASSERT(loc.contigName);
    std::string s = "bases=";
    s.append(bases, (size_t)len);
    // The tail is bounded: debug lines of haplotypes with huge CIGARs stay short.
    char buf[1024];
    // The score is printed in whole thousandths, so 1.5 appears as 1500*.001.
    const long long milli = withScore ? llround(score * 1000) : 0;
    snprintf(buf, sizeof buf, ",len=%llu,GenomeLoc=%s,isRef=%c,score=%lld*.001,cigar=%s", (unsigned long long)len,
             loc.toString().c_str(), isRef ? 't' : 'f', milli, formatCigar(cigar).c_str());
    s += buf;
    return s;
}

void Haplotype::printEvents(FILE* out, const Haplotype& ref, bool withScore) const
{
    std::vector<Event> events;
    // Distance 0 lists every mismatch as its own event.
    getEvents(ref, events, 0);
    fprintf(out, "%s,events=EventMap{", toString(withScore).c_str());
    for (const Event& e : events) fprintf(out, "%s/%s,", e.loc.toString().c_str(), e.allele().c_str());
    fputc('}', out);
}
