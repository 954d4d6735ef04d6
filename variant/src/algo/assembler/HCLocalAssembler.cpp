/*
 * Turns a region's reads into haplotypes by way of one graph per k-mer size. runLocalAssembly adds
 * the reference to the result, collects the graphs, drops those whose reference path has the wrong
 * length and passes the rest to findBestPaths. Each graph begins as a k-mer graph that is tested
 * for cycles and repeats, pruned and repaired, and then becomes a sequence graph that
 * cleanSequenceGraph trims and simplifies. A null result from one size means that another size may
 * still work, while a result with a status ends the fallback search.
 */
#include "algo/assembler/HCLocalAssembler.h"

#include <algorithm>
#include <climits>
#include <string>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/GraphDump.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqBaseGraphUtil.h"
#include "algo/assembler/SeqGraphPaths.h"
#include "algo/assembler/SeqGraphSimplifier.h"
#include "algo/assembler/SeqKmerGraphUtil.h"
#include "base/TimerStats.h"

using GRAPH::SeqKmerGraph;
using GRAPH::SeqStringGraph;

namespace {

// Timer names carry their quote characters.
#define ASSEMBLY_TIMER(var, name)                                       \
    static TimerStats* const var##Stats = TimerStats::lookup("\"" name "\""); \
    ScopedTimer var(var##Stats)

// A path must cover at least this many reference bases to be a candidate.
constexpr int64_t kMinCandidateRefBases = 30;

// The settings leave debugFlags at 0, so these dumps go to files only, whatever the assembler's
// own debugFlags say.
template <class G>
void dumpStep(const AssemblerBase& a, const G& graph, const std::string& name)
{
    if (!a.debugGraphs) return;
    GraphDumpSettings s;
    s.dumpGraphs = true;
    s.pruneFactor = a.pruneFactor;
    dumpGraph(s, graph, name.c_str());
}

// The reference source, or (none recorded) the first vertex starting the
// reference edges, or a lone vertex.
SeqStringGraph::Vertex findRefSource(const SeqStringGraph& g) { return g.get_ref_source(); }

// Relies on the colours left by the markReachable call just before it.
void removeUnmarked(SeqStringGraph& g, int keepColor)
{
    for (SeqStringGraph::Vertex v : g.vertices())
        if (v->color != keepColor) g.removeVertex(v);
}

}  // namespace

void HCLocalAssembler::runLocalAssembly(GRAPH::ReadSequenceList* list, const Haplotype& ref,
                                        AssemblyResultSet& result)
{
    result.add(&ref);
    std::vector<std::unique_ptr<AssemblyResult>> results;
    {
        ASSEMBLY_TIMER(t, "assemble");
        results = assembleKmerSizes(*list, ref);
    }
    // These pointers borrow the graphs owned by results, which therefore has to live until
    // findBestPaths returns.
    std::vector<SeqStringGraph*> graphs;
    {
        ASSEMBLY_TIMER(t, "checkGraph");
        // The reference path spells the reference between its anchors.
        const std::string anchors((size_t)std::max(0, anchorLength), 'Z');
        // With anchorLength 2 and reference ACGT the path has to spell ZZACGTZZ. A negative
        // anchorLength counts as 0.
        const std::string expected = anchors + std::string(ref.bases, ref.len) + anchors;
        const char* refBases = expected.data();
        const size_t refLen = expected.size();
        for (const auto& r : results) {
            // The status is tested before the graph is touched, because a FAILED result can carry
            // a null graph.
            if (r->status != AssemblyResult::VARIATION_FOUND) continue;
            SeqStringGraph& g = *r->pGraph_;
            std::string path;
            if (!GRAPH::SeqBaseGraphUtil<GRAPH::SeqStringVertex, GRAPH::SimpleEdge>::referencePathMatches(
                    g, refBases, refLen, &path)) {
                const std::string where = ref.loc.toString();
                // A path of another length cannot be aligned as the reference:
                // that graph stays out of the search.
                const bool usable = path.size() == refLen;
                hcAssemblerLogger.warn("Reference path of the graph with kmer size %d in %s differs from the "
                                       "reference (%zu bases against %zu)%s",
                                       g.kmerSize, where.c_str(), path.size(), refLen,
                                       usable ? "" : "; graph not used");
                // A path of the right length with different bases only causes the warning, and its
                // graph is still searched.
                if (!usable) continue;
            }
            graphs.push_back(&g);
        }
    }
    {
        ASSEMBLY_TIMER(t, "findHaplotype");
        findBestPaths(graphs, ref, result);
    }
}

// Runs each configured k-mer size and keeps every non-null result. If there is none and
// keepKmerSizes is off, up to six larger sizes follow until one gives a result: with 25 as the
// largest configured size they are 35, 45 and so on up to 85. Without configured sizes they run
// from 10 to 60.
std::vector<std::unique_ptr<AssemblyResult>> HCLocalAssembler::assembleKmerSizes(const GRAPH::ReadSequenceList& list,
                                                                                 const Haplotype& ref)
{
    std::vector<std::unique_ptr<AssemblyResult>> out;
    int largest = 0;
    if (kmerSizes) {
        for (int k : *kmerSizes) {
            largest = std::max(largest, k);
            // keepKmerSizes also waives the repeat test here, as no larger size will be tried in
            // place of a rejected one.
            auto r = assembleWithKmerSize(list, ref, k, keepKmerSizes, allowNonUniqueRefKmers, pruneBeforeCycleCheck);
            if (r) out.push_back(std::move(r));
        }
    }
    if (!out.empty() || keepKmerSizes) return out;
    for (int attempt = 1; attempt <= 6; ++attempt) {
        const bool last = attempt == 6;
        // The sixth attempt accepts low complexity and non-unique reference k-mers, since no
        // attempt follows it. A cycle still rejects the graph.
        auto r = assembleWithKmerSize(list, ref, largest + 10 * attempt, last, last || allowNonUniqueRefKmers,
                                      pruneBeforeCycleCheck);
        if (r) {
            out.push_back(std::move(r));
            break;
        }
    }
    return out;
}

// Builds and cleans the graph for one k. Null means that no graph was built or that it was
// rejected, which lets assembleKmerSizes move on to a larger size.
std::unique_ptr<AssemblyResult> HCLocalAssembler::assembleWithKmerSize(const GRAPH::ReadSequenceList& list,
                                                                       const Haplotype& ref, int k,
                                                                       bool allowLowComplexity,
                                                                       bool allowNonUniqueRef, bool pruneFirst)
{
    // No k-mer of this size fits into the reference. The non-null FAILED result also stops the
    // fallback loop, where larger sizes would fit no better.
    if (k > (int64_t)ref.len)
        return std::make_unique<AssemblyResult>(AssemblyResult::FAILED, nullptr);
    const std::string where = ref.loc.toString();
    auto stepName = [&](const char* step) {
        return dumpFileName("%s-sequenceGraph.%d.%s.dot", where, k, step);
    };
    KMerFactory factory;
    GRAPH::ReadSequenceKmerGraphBuilder builder(factory, list, k, true, false, (char)allowNonUniqueRef,
                                                pruningSampleCount, !recoverDanglingBranches);
    std::unique_ptr<SeqKmerGraph> graph;
    {
        ASSEMBLY_TIMER(t, "assemble_kg_build_prepare");
        builder.buildKmerCaches();
    }
    {
        ASSEMBLY_TIMER(t, "assemble_buildGraph");
        graph.reset(builder.buildGraph(kmerGraphIds, debugFlags));
    }
    if (!graph) return nullptr;
    dumpStep(*this, *graph, stepName("0.0.raw_readthreading_graph"));

    const char* rejected = nullptr;
    {
        ASSEMBLY_TIMER(t, "assemble_kg_op1");
        // All vertices are reset to white first, and only those still white start a new search, so
        // a vertex that an earlier start has coloured is not used as a start again.
        auto cyclic = [&]() {
            for (SeqKmerGraph::Vertex v : graph->vertices()) v->color = GRAPH::COLOR_WHITE;
            bool found = false;
            for (SeqKmerGraph::Vertex v : graph->vertices()) {
                if (v->color == GRAPH::COLOR_WHITE) graph->findCycleFrom(v, found);
                if (found) return true;
            }
            return false;
        };
        // The cycle test runs once, either here on the full graph or, with pruneFirst, after
        // pruning, so that a cycle held together by weak chains has the chance to disappear first.
        if (!pruneFirst && cyclic()) rejected = "it contains a cycle";
        if (!rejected && !allowLowComplexity) {
            const size_t m = builder.nonUniqueCount.size();
            size_t N = 0, U = 0;
            for (int32_t c : builder.nonUniqueCount) N += c != 0;
            for (size_t i = 0; i < m && i < builder.uniqueVertex.size(); ++i) U += builder.uniqueVertex[i] != nullptr;
            // Rejects the graph when the non-zero counts exceed a quarter of the unique vertices.
            // With N = 3, U = 11 is rejected because 12 > 11, while U = 12 passes. The product
            // avoids the rounding of an integer division.
            if (m > 0 && 4 * N > U) rejected = "it does not produce a graph with enough complexity";
        }
        if (!rejected) {
            // Pruning comes after the repeat test and before the repair of dangling branches, so
            // chains removed here are not there to be merged back.
            if (adaptivePruning)
                graph->pruneChainsAdaptively(adaptiveLimit, adaptiveErrorRate, adaptiveLogOdds, adaptiveSeedLogOdds);
            else
                graph->pruneChains(pruneFactor);
            dumpStep(*this, *graph, stepName("0.0.pruneLowWeightChains"));
            if (pruneFirst && cyclic()) rejected = "it contains a cycle";
        }
        if (rejected && debugGraphs)
            hcAssemblerLogger.info("Not using kmer size of %d in read threading assembler because %s", k, rejected);
    }
    {
        ASSEMBLY_TIMER(t, "assemble_kg_op2");
        if (!rejected && recoverDanglingBranches) {
            GRAPH::SeqKmerGraphDanglingChainMerger merger(-1, factory, *graph);
            merger.recoverDanglingTails(pruneFactor, minDanglingBranchLength);
            dumpStep(*this, *graph, stepName("0.0.recoverDanglingTails"));
            merger.recoverDanglingHeads(pruneFactor, minDanglingBranchLength);
            dumpStep(*this, *graph, stepName("0.0.recoverDanglingHeads"));
        }
    }
    {
        ASSEMBLY_TIMER(t, "assemble_kg_op3");
        // A graph rejected in an earlier block leaves here; the steps in between have skipped it.
        if (rejected) return nullptr;
        if (removeUnconnectedPaths) {
            GRAPH::SeqBaseGraphUtil<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge>::removePathsNotConnectedToRef(
                *graph);
            dumpStep(*this, *graph, stepName("0.1.cleaned_readthreading_graph"));
        }
    }
    std::unique_ptr<SeqStringGraph> seqGraph;
    {
        ASSEMBLY_TIMER(t, "assemble_sg_create");
        seqGraph.reset(graph->toSequenceGraph(sequenceGraphIds));
        dumpStep(*this, *seqGraph, stepName("0.1.initial_seqgraph"));
    }
    // Nothing below reads the k-mer graph, so its memory is released before the cleaning steps.
    graph.reset();
    // The raw graph is reported as VARIATION_FOUND without being examined, so that
    // runLocalAssembly does not filter it out by status. Reference ends and paths are left
    // untrimmed.
    if (returnRawSequenceGraph)
        return std::make_unique<AssemblyResult>(AssemblyResult::VARIATION_FOUND, seqGraph.release());
    ASSEMBLY_TIMER(t, "assemble_sg_clean");
    if (debugGraphs) hcAssemblerLogger.info("Using kmer size of %d in read threading assembler", seqGraph->kmerSize);
    dumpStep(*this, *seqGraph, stepName("0.2.initial_seqgraph"));
    seqGraph->removeNonRefEnds();
    const AssemblyResult::AssemblyStatus status = cleanSequenceGraph(*seqGraph);
    return std::make_unique<AssemblyResult>(status, seqGraph.release());
}

// Trims the graph in place to the part that lies between the reference source and sink. FAILED
// means that a simplification pass gave up, and REFERENCE_ONLY that no source or sink was left. In
// both cases runLocalAssembly ignores the graph.
AssemblyResult::AssemblyStatus HCLocalAssembler::cleanSequenceGraph(SeqStringGraph& graph)
{
    char q[64];
    snprintf(q, sizeof q, "sequenceGraph.%d.", graph.kmerSize);
    const std::string Q = q;
    dumpStep(*this, graph, Q + "1.dot");
    GRAPH::zipLinearChains(graph);
    dumpStep(*this, graph, Q + "2.zipped.dot");
    graph.removeSingletonOrphanVertices();
    dumpStep(*this, graph, Q + "3.removeSingletonOrphanVertices.dot");
    if (SeqStringGraph::Vertex src = findRefSource(graph)) {
        // Edges are followed in both directions here, so a branch that only leads into the
        // reference is kept for now. The stricter source-to-sink test comes after the first
        // simplification.
        graph.markReachable(src, true, true);
        removeUnmarked(graph, GRAPH::COLOR_BLACK);
    } else {
        graph.freeStorage();
    }
    dumpStep(*this, graph, Q + "3.pruned.dot");
    const bool debug = (debugFlags & 4) != 0;
    if (!GRAPH::simplifyGraph(debug, graph, Q + "1_", INT_MAX)) return AssemblyResult::FAILED;
    dumpStep(*this, graph, Q + "4.merged.dot");
    // The ends are looked up anew because simplification can replace vertices, so src from the
    // block above must not be reused.
    const SeqStringGraph::Vertex src = graph.get_ref_source(), sink = graph.get_ref_sink();
    if (!src || !sink) return AssemblyResult::REFERENCE_ONLY;
    // Keep what lies on some way from the source to the sink.
    graph.markReachable(src, false, true);
    // The forward set is saved because the next markReachable call overwrites the colours.
    std::vector<SeqStringGraph::Vertex> forward;
    for (SeqStringGraph::Vertex v : graph.vertices())
        if (v->color == GRAPH::COLOR_BLACK) forward.push_back(v);
    graph.markReachable(sink, true, false);
    // index serves as scratch space: bit 1 means that the vertex leads to the sink, bit 2 that the
    // source leads to it. Only 3 survives, so a dead end reached from the source has 2 and is
    // removed. The assignment has to precede the loop that adds bit 2.
    for (SeqStringGraph::Vertex v : graph.vertices()) v->index = v->color == GRAPH::COLOR_BLACK;
    for (SeqStringGraph::Vertex v : forward) v->index |= 2;
    for (SeqStringGraph::Vertex v : graph.vertices())
        if (v->index != 3) graph.removeVertex(v);
    // Removing side branches can leave new chains to merge, hence a second pass. Its prefix 2_
    // keeps its dumps apart from those of the first.
    if (!GRAPH::simplifyGraph(debug, graph, Q + "2_", INT_MAX)) return AssemblyResult::FAILED;
    if (graph.num_vertices() == 1) {
        // A lone reference vertex gets an empty successor so the path search
        // still sees a source and a sink.
        SeqStringGraph::Vertex only = *graph.vertices().begin();
        SeqStringGraph::Vertex dummy = graph.createVertex(GRAPH::SeqStringVertex{});
        graph.addEdge(only, dummy, GRAPH::SimpleEdge(true, 0));
    }
    dumpStep(*this, graph, Q + "5.final.dot");
    return AssemblyResult::VARIATION_FOUND;
}

// Enumerates up to maxPathsPerGraph paths per graph and adds the acceptable ones to result. The
// reference path gets a plain match Cigar, while the other paths are gathered and aligned to the
// reference in one batch per graph.
void HCLocalAssembler::findBestPaths(std::vector<SeqStringGraph*>& graphs, const Haplotype& ref,
                                     AssemblyResultSet& result, const std::map<SeqStringGraph*, AssemblyResult*>*)
{
    if (ref.len == 0) {
        hcAssemblerLogger.warn("Warning in Smith-Waterman: zero ref length");
        return;
    }
    std::vector<HaplotypeInfo> paths;
    std::vector<std::pair<const char*, size_t>> altSeqs;
    std::vector<const HaplotypeInfo*> alts;
    for (SeqStringGraph* g : graphs) {
        GRAPH::enumerateSeqGraphPaths(*g, maxPathsPerGraph, paths, false);
        if (anchorLength != 0) handleAnchor(ref, paths);
        ASSEMBLY_TIMER(t, "assemble_computecigar");
        altSeqs.clear();
        alts.clear();
        for (const HaplotypeInfo& hi : paths) {
            if (hi.isRef) {
                // Anchors must be gone from the path by now: runLocalAssembly checked the graph
                // against the anchored reference, but this length is that of the bare one.
                ASM_ASSERT(ref.len == hi.bases.size());
                Haplotype h(hi.bases.data(), hi.bases.size(), ref.loc, true);
                h.score = hi.score;
                h.cigar.add((uint32_t)hi.bases.size(), CIGAR_M);
                result.add(&h);
                continue;
            }
            // altSeqs and alts grow in step, so that cigars[i] belongs to alts[i]. Both point into
            // paths, which must not change until the loop over the Cigars is done.
            altSeqs.emplace_back(hi.bases.data(), hi.bases.size());
            alts.push_back(&hi);
        }
        // Only the reference path was found, so there is nothing to align.
        if (altSeqs.empty()) continue;
        const std::vector<Cigar> cigars = alignHaplotypesToRef(ref.bases, ref.len, altSeqs);
        ASM_ASSERT(altSeqs.size() == cigars.size());
        for (size_t i = 0; i < cigars.size(); ++i) {
            const Cigar& c = cigars[i];
            // An empty Cigar gives no alignment to build a haplotype from, so the path is dropped.
            if (c.empty()) continue;
            bool hasN = false;
            // The low four bits of a Cigar element hold the operation, the rest its length.
            for (uint32_t op : c) hasN = hasN || (op & 0xf) == CIGAR_N;
            const int64_t refBases = c.getReferenceLength();
            // An alternative has to span the whole reference: against 300 bases, an alignment that
            // covers 298 is dropped. If the reference itself is shorter than
            // kMinCandidateRefBases, no alternative is accepted.
            if (hasN || refBases < kMinCandidateRefBases || refBases != (int64_t)ref.len) continue;
            Haplotype h(alts[i]->bases.data(), alts[i]->bases.size(), ref.loc, false);
            h.score = alts[i]->score;
            h.cigar = c;
            result.add(&h);
            if (debugGraphs || (debugFlags & 4))
                hcAssemblerLogger.info("Adding haplotype %s from graph with kmer %d", formatCigar(c).c_str(),
                                       g->kmerSize);
        }
    }
}
