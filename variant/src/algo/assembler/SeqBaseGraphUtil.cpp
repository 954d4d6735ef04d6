/*
 * Works on the reference path of a graph, both to prune vertices off it and to read its text.
 * Pruning runs one reachability pass from each reference end and keeps the vertices that both
 * passes reach. Comparison with a haplotype spells the path through referencePathText, where the
 * appendText overloads hide how the two vertex kinds store their bases. Pruning uses the index and
 * colour fields of the vertices as scratch space, so values held there before the call are lost.
 */
#include "algo/assembler/SeqBaseGraphUtil.h"

#include "algo/assembler/KMerFactory.h"

namespace GRAPH {

namespace {

// A vertex's text on the reference path: a sequence-graph vertex its whole
// sequence; a k-mer vertex its whole k-mer at the source, else its last base.
void appendText(std::string& s, const SeqStringVertex& v, bool) { s += v.sequence; }

void appendText(std::string& s, const MultiSampleKmerVertex& v, bool first)
{
    if (first)
        s.append(v.kmer->bases, (size_t)v.kmer->len);
    else
        s.push_back(v.kmer->bases[v.kmer->len - 1]);
}

}  // namespace

template <class V, class E>
void SeqBaseGraphUtil<V, E>::removePathsNotConnectedToRef(SeqBaseGraph<V, E>& graph)
{
    const Vertex refSourceVertex = graph.get_ref_source();
    const Vertex refSinkVertex = graph.get_ref_sink();
    ASM_ASSERT(refSourceVertex != graph.null_vertex());
    ASM_ASSERT(refSinkVertex != graph.null_vertex());
    graph.markReachable(refSourceVertex, false, true);
    // Both passes answer through the same colour field, so the first answer is saved in index
    // before the second pass replaces it.
    for (Vertex v : graph.vertices()) v->index = v->color == COLOR_BLACK ? 1 : 0;
    graph.markReachable(refSinkVertex, true, false);
    for (Vertex v : graph.vertices())
        if (v->index == 0 || v->color != COLOR_BLACK) graph.removeVertex(v);
}

template <class V, class E>
std::string SeqBaseGraphUtil<V, E>::referencePathText(const SeqBaseGraph<V, E>& graph)
{
    std::string s;
    Vertex v = graph.get_ref_source();
    const Vertex sink = graph.get_ref_sink();
    if (!v) return s;
    appendText(s, graph[v], true);
    for (size_t steps = 0; v != sink && steps < graph.num_vertices(); ++steps) {
        Vertex next = nullptr;
        for (const auto& a : graph.out_edges(v))
            if (graph[a.edge].isRef) {
                next = a.other;
                break;
            }
        if (!next) break;
        v = next;
        // Neighbouring k-mers overlap in all but one base: ACG followed by CGT adds only T and
        // gives ACGT.
        appendText(s, graph[v], false);
    }
    return s;
}

template <class V, class E>
bool SeqBaseGraphUtil<V, E>::referencePathMatches(const SeqBaseGraph<V, E>& graph, const char* bases, size_t length,
                                                  std::string* pathText)
{
    ASM_ASSERT(graph.get_ref_source() != graph.null_vertex());
    ASM_ASSERT(graph.get_ref_sink() != graph.null_vertex());
    std::string s = referencePathText(graph);
    const bool same = s.size() == length && s.compare(0, length, bases, length) == 0;
    if (pathText) *pathText = std::move(s);
    return same;
}

// The member bodies live in this source file, so other files can link only against these two
// pairs; another vertex type also needs its own appendText overload.
template class SeqBaseGraphUtil<SeqStringVertex, SimpleEdge>;
template class SeqBaseGraphUtil<MultiSampleKmerVertex, MultiSampleEdge>;

}  // namespace GRAPH
