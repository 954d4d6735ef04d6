#ifndef TEST_ALGO_VCALL_REGIONCALLFIXTURE_H
#define TEST_ALGO_VCALL_REGIONCALLFIXTURE_H

// Hand-made haplotypes and an engine that keeps its records as VCF lines,
// for the region-calling tests of the haplotype callers.

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/vcall/Haplotyper.h"
#include "readdata/ReadClip.h"
#include "readdata/VariantContext.h"

namespace regioncall {

// A haplotype over [s, e) of ref with edits: a substitution (pos, "X"), an
// insertion after pos (pos, "+BASES") or a deletion of n bases after pos
// (pos, "-n"), in ascending position order; lead and tail are foreign
// bases soft-clipped before s and after e.
inline std::unique_ptr<Haplotype> hapOf(const std::string& ref, int s, int e,
                                        const std::vector<std::pair<int, std::string>>& edits = {},
                                        const std::string& lead = "", const std::string& tail = "") {
    std::string bases = lead;
    std::string cigar = lead.empty() ? "" : std::to_string(lead.size()) + "S";
    int p = s, m = 0;
    auto flush = [&] {
        if (m) cigar += std::to_string(m) + "M";
        m = 0;
    };
    for (const auto& ed : edits) {
        for (; p <= ed.first; ++p, ++m) bases += ref[size_t(p)];
        if (ed.second[0] == '+') {
            flush();
            bases += ed.second.substr(1);
            cigar += std::to_string(ed.second.size() - 1) + "I";
        } else if (ed.second[0] == '-') {
            flush();
            const int n = std::stoi(ed.second.substr(1));
            cigar += std::to_string(n) + "D";
            p += n;
        } else {
            bases.back() = ed.second[0];
        }
    }
    for (; p < e; ++p, ++m) bases += ref[size_t(p)];
    flush();
    if (!tail.empty()) {
        bases += tail;
        cigar += std::to_string(tail.size()) + "S";
    }
    char* owned = static_cast<char*>(malloc(bases.size()));
    memcpy(owned, bases.data(), bases.size());
    std::unique_ptr<Haplotype> h(
        new Haplotype(owned, bases.size(), GenomeLoc("c1", s, e), edits.empty() && lead.empty() && tail.empty()));
    h->ownsBases = true;
    h->cigar = parseCigar(cigar);
    return h;
}

// A task of region [rs, re) padded by 100, haplotypes over [rs - 50,
// re + 50), with the given reads cut into clips with clipFlags.
inline std::unique_ptr<Haplotyper::AssemblyTask> makeTask(const std::string& ref, const std::list<Read*>& reads,
                                                          const Haplotyper::Param& param, int rs, int re,
                                                          std::vector<std::unique_ptr<Haplotype>> haps,
                                                          uint32_t clipFlags) {
    std::unique_ptr<Haplotyper::AssemblyTask> t(new Haplotyper::AssemblyTask);
    t->region = t->trimmedRegion = Interval("c1", Locus(rs), Locus(re));
    t->padded = Interval("c1", Locus(rs - 100), Locus(re + 100));
    t->trimmedPadded = Interval("c1", Locus(rs - 50), Locus(re + 50));
    t->refBases.assign(ref.begin() + (rs - 100), ref.begin() + (re + 100));
    t->reads = reads;
    makeReadClips(t->padded.start, t->padded.end, 10, t->reads, t->clips, clipFlags);
    linkMateClips(t->clips, 20, 0, 255);
    t->haplotypes = std::move(haps);
    t->param = &param;
    t->state = 2;
    return t;
}

// An engine of type E whose records land in a list of VCF lines.
template <class E>
class Capturing : public E {
public:
    using E::E;
    void writeRecord(VariantContext& vc) override {
        if (this->bufferRecords) {
            const size_t before = this->pendingRecords.size();
            E::writeRecord(vc);
            if (this->pendingRecords.size() != before) return;
        }
        std::string line;
        vc.format(line, *this->samples);
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

}  // namespace regioncall

#endif
