/*
 * Builds a haplotype by merging two lists of loci from left to right and copying reference bases
 * between them. The lambda put extends the text and the Cigar together, with c as the first window
 * position not yet written. Both lists must ascend by locus, and ref must point at the base of
 * window.start, because it is indexed by the distance from there.
 */
#include "algo/assembler/FeatureHaplotype.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "algo/assembler/AssemblerAssert.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"

Haplotype* createHaplotype(const std::vector<LocusFeatureSet>& multi, const FeatureSetScaffold& scaffold,
                           const std::vector<LocusFeatureSet>& single, const Interval& window, const uint8_t* ref,
                           bool realign)
{
    const Locus start = window.start, end = window.end;
    std::string text;
    Cigar cigar;
    Locus c = start;
    bool isRef = single.empty();
    const size_t used = std::min(multi.size(), scaffold.size());
    // In a window starting at 100, allele ACG at 103 first copies three reference bases as 3M,
    // then adds 2I and 1M and moves c to 104. An empty allele deletes the one base at p.
    auto put = [&](Locus p, const std::string& allele) {
        if (p > c) {
            text.append((const char*)ref + (c - start), p - c);
            cigar.add(p - c, CIGAR_M);
        }
        if (allele.empty()) {
            cigar.add(1, CIGAR_D);
        } else {
            text += allele;
            if (allele.size() > 1) cigar.add((uint32_t)allele.size() - 1, CIGAR_I);
            cigar.add(1, CIGAR_M);
        }
        c = p + 1;
    };
    size_t m = 0, s = 0;
    while (true) {
        while (m < used && scaffold[m] < 0) ++m;
        const bool haveM = m < used, haveS = s < single.size();
        if (!haveM && !haveS) break;
        if (haveM && haveS) ASM_ASSERT(multi[m].locus != single[s].locus);
        if (haveM && (!haveS || multi[m].locus < single[s].locus)) {
            const LocusFeatureSet& set = multi[m];
            const std::string& allele = set.features[(size_t)scaffold[m]].bases;
            if (allele.size() != 1 || allele[0] != set.refBase) isRef = false;
            put(set.locus, allele);
            ++m;
        } else {
            put(single[s].locus, single[s].features[0].bases);
            ++s;
        }
    }
    if (end > c) {
        text.append((const char*)ref + (c - start), end - c);
        cigar.add(end - c, CIGAR_M);
    }
    // The buffer comes from malloc because the Haplotype destructor releases owned bases with
    // free.
    char* bases = (char*)malloc(text.size() + 1);
    if (!bases) throw std::bad_alloc();
    memcpy(bases, text.data(), text.size());
    bases[text.size()] = 0;
    std::unique_ptr<Haplotype> h(new Haplotype());
    h->bases = bases;
    h->len = text.size();
    h->ownsBases = true;
    h->isRef = isRef;
    h->cigar.swap(cigar);
    if (realign && end > start) {
        Cigar aligned;
        if (alignHaplotypeToRef((const char*)ref, end - start, h->bases, h->len, aligned)) h->cigar.swap(aligned);
    }
    return h.release();
}
