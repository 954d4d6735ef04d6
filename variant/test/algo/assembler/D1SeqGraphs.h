#ifndef TEST_ALGO_ASSEMBLER_D1SEQGRAPHS_H
#define TEST_ALGO_ASSEMBLER_D1SEQGRAPHS_H

// Sequence graphs of the D1 region set: a region's reads threaded into a
// k-mer graph and converted. Free of GoogleTest so benches can use it.

#include <memory>

#include "D1RegionSet.h"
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

}  // namespace asmtest

#endif
