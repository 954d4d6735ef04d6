#ifndef TEST_ALGO_ASSEMBLER_KMERPATHGRAPHTESTUTIL_H
#define TEST_ALGO_ASSEMBLER_KMERPATHGRAPHTESTUTIL_H

// Path graphs from real reads for the tests and benches of the k-mer path
// graph: the multi-k-mer assembler's first graph (threaded at the smallest
// k, pruned, converted, read occurrences distributed to the branching
// k-mers) and a walk that checks the reference is still spelled. Free of
// GoogleTest so bench programs can use it too.

#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqBaseGraph.h"

namespace asmtest {

// The k-mer graph at k of list, pruned at pruneFactor, as a path graph in
// pg. False (pg untouched) when no branching k-mer is left. factory and
// list must outlive pg's threading records.
inline bool buildFirstPathGraph(const GRAPH::ReadSequenceList& list, int k, int pruneFactor, KMerFactory& factory,
                                GRAPH::KmerPathGraph& pg)
{
    typedef GRAPH::SeqKmerGraph::Vertex Vertex;
    GRAPH::ReadSequenceKmerGraphBuilder builder(factory, list, k, true, false, true, 1, false);
    builder.buildKmerCaches();
    IdFactory ids;
    std::unique_ptr<GRAPH::SeqKmerGraph> g(builder.rethreadGraph(ids, 0));
    if (pruneFactor > 0) g->pruneLowWeightChains(pruneFactor);

    auto branching = [&](Vertex v) {
        return g->in_degree(v) != 1 || g->out_degree(v) != 1 || (*g)[v].kmerIdx == g->refSourceKmerIdx ||
               (*g)[v].kmerIdx == g->refSinkKmerIdx;
    };
    std::vector<int> vertexOf((size_t)factory.size(), -1);
    std::vector<Vertex> order;
    for (Vertex v : g->vertices())
        if (branching(v)) {
            vertexOf[(size_t)(*g)[v].kmerIdx] = (int)order.size();
            order.push_back(v);
        }
    const int n = (int)order.size();
    if (n == 0) return false;

    pg.reset(k);
    for (int i = 0; i < n; ++i) {
        const bool ref = (*g)[order[(size_t)i]].isRef;
        pg.addVertex(ref);
        pg.kmers[(size_t)i].refKmer = ref ? i : -1;
        pg.kmers[(size_t)i].readKmer = n + i;
    }
    for (int i = 0; i < 2 * n; ++i) pg.allocThreadingInfo(k);
    for (int i = 0; i < n; ++i) {
        const Vertex u = order[(size_t)i];
        for (const auto& a : g->out_edges(u)) {
            std::string seq(u->data.kmer->bases, (size_t)k);
            Vertex w = a.other;
            seq.push_back(w->data.kmer->bases[k - 1]);
            while (!branching(w)) {
                w = g->out_edges(w)[0].other;
                seq.push_back(w->data.kmer->bases[k - 1]);
            }
            pg.addPath(i, vertexOf[(size_t)w->data.kmerIdx], seq, a.edge->data.isRef);
        }
    }
    builder.indexKmerOccurrences(vertexOf, pg.threadingInfos, n);
    pg.ref_source = g->refSourceKmerIdx >= 0 ? vertexOf[(size_t)g->refSourceKmerIdx] : -1;
    pg.ref_sink = g->refSinkKmerIdx >= 0 ? vertexOf[(size_t)g->refSinkKmerIdx] : -1;
    if (pg.ref_source < 0 || pg.ref_sink < 0) return false;
    pg.set_refidx_start_end();
    return true;
}

// True when reference paths lead from ref_source to ref_sink spelling ref.
inline bool spellsReference(const GRAPH::KmerPathGraph& g, const std::string& ref)
{
    struct Walk {
        const GRAPH::KmerPathGraph& g;
        const std::string& ref;
        int steps = 0;
        bool from(int v, size_t at)
        {
            if (++steps > 100000) return false;
            if (v == g.ref_sink && at == ref.size()) return true;
            for (int32_t id : g.kmers[(size_t)v].outEdges) {
                const GRAPH::KmerPath& p = g.paths[(size_t)id];
                if (!p.isRef || p.not_valid) continue;
                const size_t add = p.seq.size() - (size_t)g.k;
                if (at + add > ref.size() || ref.compare(at, add, p.seq, (size_t)g.k, add) != 0) continue;
                if (from(p.end_kmer_id, at + add)) return true;
            }
            return false;
        }
    };
    if (g.ref_source < 0 || g.ref_sink < 0 || g.kmers[(size_t)g.ref_source].not_valid) return false;
    // The source k-mer is the first k bases of every path leaving it.
    for (int32_t id : g.kmers[(size_t)g.ref_source].outEdges)
        if (g.paths[(size_t)id].seq.compare(0, (size_t)g.k, ref, 0, (size_t)g.k) == 0) {
            Walk w{g, ref};
            return w.from(g.ref_source, (size_t)g.k);
        }
    return false;
}

}  // namespace asmtest

#endif
