#ifndef TEST_ALGO_ASSEMBLER_FEATUREGRAPHFIXTURE_H
#define TEST_ALGO_ASSEMBLER_FEATUREGRAPHFIXTURE_H

// Small piles of hand-written reads over a reference window for the
// feature-graph tests: reads from a position, a CIGAR text, bases and
// qualities; clips as the haplotype caller makes them (soft clips kept).

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/LocusFeatures.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace fgtest {

// The reference window [100, 128) of most feature-graph fixtures.
//                                          0         1         2
//                                          0123456789012345678901234567
inline const std::string kRef = "ACGTACGTTGCAACGTAGCTAGGATCCA";

struct PileRead : Read {
    std::string seq, nameText;
    std::vector<uint8_t> qv;
    Cigar cig;
    PileRead(const std::string& nm, Locus at, const std::string& cigarText, const std::string& s,
             const std::vector<uint8_t>& q)
        : seq(s), nameText(nm), qv(q.empty() ? std::vector<uint8_t>(s.size(), 30) : q), cig(parseCigar(cigarText))
    {
        bases = seq.c_str();
        quals = qv.data();
        len = (int)seq.size();
        name = nameText.c_str();
        pos = at;
        mapq = 60;
        cigar = cig.data();
        ncigar = (int)cig.size();
        end = at + (Locus)cig.getReferenceLength();
    }
};

struct Pile {
    std::string contig = "chr1";
    Locus start;
    std::string ref;
    std::vector<std::unique_ptr<PileRead>> reads;

    Pile(Locus s, const std::string& r) : start(s), ref(r) {}
    Locus end() const { return start + (Locus)ref.size(); }
    const uint8_t* refBases() const { return (const uint8_t*)ref.data(); }

    // seq empty: the reference from at, as long as the CIGAR's query.
    PileRead& add(Locus at, const std::string& cigarText, std::string seq = "", std::vector<uint8_t> q = {})
    {
        if (seq.empty()) seq = ref.substr(at - start, (size_t)parseCigar(cigarText).getQueryLength());
        reads.emplace_back(new PileRead("r" + std::to_string(reads.size()), at, cigarText, seq, q));
        return *reads.back();
    }
    // The same read several times under new names.
    void addMany(int n, Locus at, const std::string& cigarText, const std::string& seq = "",
                 const std::vector<uint8_t>& q = {})
    {
        for (int i = 0; i < n; ++i) add(at, cigarText, seq, q);
    }

    std::vector<ReadClip> clips() const
    {
        std::list<Read*> list;
        for (const auto& r : reads) list.push_back(r.get());
        std::vector<ReadClip> out;
        makeReadClips(start, end(), 0, list, out, 0);
        return out;
    }

    // As the haplotype caller builds it: the window, one M over it.
    Haplotype refHaplotype() const
    {
        Haplotype h(ref.data(), ref.size(), GenomeLoc(contig.c_str(), (int32_t)start, (int32_t)end()), true);
        h.cigar.add((uint32_t)ref.size(), CIGAR_M);
        return h;
    }
};

// s with the base at offset at replaced.
inline std::string withBase(std::string s, size_t at, char b)
{
    s[at] = b;
    return s;
}

// "pos{allele:support,...}/count" per position that holds any observation;
// "-" is the empty allele.
inline std::string featureText(const std::vector<LocusFeatureSet>& sets)
{
    std::string out;
    for (const LocusFeatureSet& s : sets) {
        if (s.count == 0) continue;
        if (!out.empty()) out += ' ';
        out += std::to_string(s.locus) + "{";
        for (size_t k = 0; k < s.features.size(); ++k) {
            if (k) out += ',';
            out += (s.features[k].bases.empty() ? "-" : s.features[k].bases) + ":" +
                   std::to_string(s.features[k].support);
        }
        out += "}/" + std::to_string(s.count);
    }
    return out;
}

}  // namespace fgtest

#endif
