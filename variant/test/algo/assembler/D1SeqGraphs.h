#ifndef TEST_ALGO_ASSEMBLER_D1SEQGRAPHS_H
#define TEST_ALGO_ASSEMBLER_D1SEQGRAPHS_H

// Sequence graphs of the D1 region set: a region's reads threaded into a
// k-mer graph and converted. Free of GoogleTest so benches can use it.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "D1RegionSet.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/HaplotypeInfo.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

namespace asmtest {

// The sequence graph of region at k with ids from ids, or null when the
// builder refuses the window (a repeated k-mer).
inline std::unique_ptr<GRAPH::SeqStringGraph> d1SequenceGraph(const D1Region& region, int k, IdFactory& ids)
{
    GRAPH::ReadSequenceList list(k, 10);
    D1RegionSet::fillReadSequenceList(region, list);
    KMerFactory factory;
    IdFactory kmerIds;
    GRAPH::ReadSequenceKmerGraphBuilder b(factory, list, k, true, false, false, 1, false);
    b.buildKmerCaches();
    std::unique_ptr<GRAPH::SeqKmerGraph> g(b.buildGraph(kmerIds, 0));
    if (!g) return nullptr;
    return std::unique_ptr<GRAPH::SeqStringGraph>(g->toSequenceGraph(ids));
}

// A region's candidate haplotypes: the window as the reference first, then
// every enumerated path that aligns to the window, spanning it whole.
struct D1Haplotypes {
    std::vector<std::unique_ptr<std::string>> texts;
    std::vector<std::unique_ptr<Haplotype>> haps;

    Haplotype* ref() const { return haps.front().get(); }
    std::vector<Haplotype*> list() const
    {
        std::vector<Haplotype*> v;
        for (const auto& h : haps) v.push_back(h.get());
        return v;
    }
};

inline void d1Haplotypes(const D1Region& region, const std::vector<HaplotypeInfo>& paths, D1Haplotypes& out)
{
    const GenomeLoc loc(region.contig.c_str(), (int32_t)region.beg, (int32_t)region.end);
    out.haps.emplace_back(new Haplotype(region.window.data(), region.window.size(), loc, true));
    out.haps.back()->cigar.add((uint32_t)region.window.size(), CIGAR_M);
    std::vector<std::pair<const char*, size_t>> seqs;
    for (const HaplotypeInfo& p : paths) seqs.emplace_back(p.bases.data(), p.bases.size());
    const std::vector<Cigar> cigars = alignHaplotypesToRef(region.window.data(), region.window.size(), seqs);
    for (size_t i = 0; i < paths.size(); ++i) {
        if (cigars[i].empty() || paths[i].bases == region.window) continue;
        out.texts.emplace_back(new std::string(paths[i].bases));
        out.haps.emplace_back(new Haplotype(out.texts.back()->data(), paths[i].bases.size(), loc));
        out.haps.back()->cigar = cigars[i];
        out.haps.back()->score = paths[i].score;
    }
}

}  // namespace asmtest

#endif
