#ifndef TEST_ALGO_ASSEMBLER_D1GRAPHPASSES_H
#define TEST_ALGO_ASSEMBLER_D1GRAPHPASSES_H

// The graph steps of the read-threading assembler on one D1 region, for the
// tests and benches of the graph passes: build the k-mer graph, test it for
// cycles, prune it (fixed or adaptive), test again, recover dangling ends,
// remove what is not on a reference path, convert, trim the sequence graph
// beyond the reference ends and clean it. Every step may be dumped; the
// result text (DOT of every step, cycle flags, reference paths) is what
// must not change with the dumps on.

#include <memory>
#include <sstream>
#include <string>

#include "D1RegionSet.h"
#include "algo/assembler/GraphDump.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqBaseGraphUtil.h"
#include "algo/assembler/SeqKmerGraphUtil.h"

namespace asmtest {

struct PassOptions {
    bool adaptive = false;
    int pruneFactor = 2;
    GraphDumpSettings dump;  // dumps named as the assemblers name them
    std::string dumpDir;     // where the dump files go (the caller's directory)
};

inline std::string runGraphPasses(const D1Region& region, int k, const PassOptions& o)
{
    typedef GRAPH::SeqBaseGraphUtil<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge> KmerUtil;
    typedef GRAPH::SeqBaseGraphUtil<GRAPH::SeqStringVertex, GRAPH::SimpleEdge> StringUtil;
    std::ostringstream out;
    const std::string where = region.name();
    auto dumpStep = [&](const auto& graph, const std::string& name) {
        graph.printGraph(out, o.pruneFactor, true);
        if (o.dump.active()) dumpGraph(o.dump, graph, (o.dumpDir + "/" + name).c_str());
    };
    GRAPH::ReadSequenceList list(10, 10);
    D1RegionSet::fillReadSequenceList(region, list);
    KMerFactory factory;
    IdFactory kmerIds, seqIds;
    std::unique_ptr<GRAPH::SeqKmerGraph> g;
    {
        GRAPH::ReadSequenceKmerGraphBuilder b(factory, list, k, true, false, false, 1, false);
        b.buildKmerCaches();
        g.reset(b.buildGraph(kmerIds, 0));
    }
    out << where << " k=" << k << (o.adaptive ? " adaptive" : " fixed") << (g ? "\n" : " refused\n");
    if (!g) return out.str();
    dumpStep(*g, dumpFileName("%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot", where, k));
    out << "cycle before pruning " << g->hasCycle() << "\n";
    if (o.adaptive)
        g->adaptivePrune(100, 0.001, 1.0, 4.0);
    else
        g->pruneLowWeightChains(o.pruneFactor);
    dumpStep(*g, dumpFileName("%s-sequenceGraph.%d.0.0.pruneLowWeightChains.dot", where, k));
    out << "cycle after pruning " << g->hasCycle() << "\n";
    GRAPH::SeqKmerGraphDanglingChainMerger m(-1, factory, *g);
    m.recoverDanglingTails(o.pruneFactor, 4);
    dumpStep(*g, dumpFileName("%s-sequenceGraph.%d.0.0.recoverDanglingTails.dot", where, k));
    m.recoverDanglingHeads(o.pruneFactor, 4);
    dumpStep(*g, dumpFileName("%s-sequenceGraph.%d.0.0.recoverDanglingHeads.dot", where, k));
    KmerUtil::removePathsNotConnectedToRef(*g);
    dumpStep(*g, dumpFileName("%s-sequenceGraph.%d.0.1.cleaned_readthreading_graph.dot", where, k));
    std::unique_ptr<GRAPH::SeqStringGraph> s(g->toSequenceGraph(seqIds));
    dumpStep(*s, dumpFileName("%s-sequenceGraph.%d.0.1.initial_seqgraph.dot", where, k));
    s->trimNonRefBeyondRefEnds();
    StringUtil::removePathsNotConnectedToRef(*s);
    dumpStep(*s, dumpFileName("%s-sequenceGraph.%d.0.2.initial_seqgraph.dot", where, k));
    out << "reference path " << KmerUtil::referencePathText(*g) << "\n";
    out << "reference path " << StringUtil::referencePathText(*s) << "\n";
    return out.str();
}

// Both prunings at k = 10 and 25; the dumps of each pruning go into their
// own subdirectory "fixed" or "adaptive" (their step names are the same).
inline std::string runAllGraphPasses(const D1Region& region, const PassOptions& base)
{
    std::string out;
    for (int k : {10, 25})
        for (bool adaptive : {false, true}) {
            PassOptions o = base;
            o.adaptive = adaptive;
            o.dumpDir += adaptive ? "/adaptive" : "/fixed";
            out += runGraphPasses(region, k, o);
        }
    return out;
}

}  // namespace asmtest

#endif
