/*
 * Implements the passes shared by the sequence graph and the k-mer graph: DOT output, trimming
 * outside the reference ends, reachability colouring and the conversion of one graph into the
 * other. The trimming and colouring passes keep their progress in the nodes' color fields, so each
 * whitens the nodes it tests first and overwrites what an earlier pass left there. Trimming
 * detaches edges and then leaves the stranded vertices to the orphan pass.
 */
#include "algo/assembler/SeqBaseGraph.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>

#include "algo/assembler/KMerFactory.h"

namespace GRAPH {

std::string kmerText(const KMer* kmer)
{
    return std::string(kmer->bases, (size_t)kmer->len);
}

// The id keeps nodes with equal sequences apart: id 7 with ACG gives SV_7_ACG. The buffer only has
// to hold the prefix and a 32-bit number, as the sequence is appended outside it.
std::string vertexDotName(const SeqStringVertex& v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "SV_%d_", v.id);
    return buf + v.sequence;
}

std::string vertexDotName(const MultiSampleKmerVertex& v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "MV_%d_", v.id);
    return buf + kmerText(v.kmer);
}

namespace {

std::string vertexLabel(const SeqStringVertex& v, bool) { return v.sequence; }

// Neighbouring k-mers overlap in all but one base, so labels along a path from a source spell its
// sequence: ACG, CGT, GTA print as ACG, T, A.
std::string vertexLabel(const MultiSampleKmerVertex& v, bool isSource)
{
    if (isSource) return kmerText(v.kmer);
    return std::string(1, v.kmer->bases[v.kmer->len - 1]);
}

}  // namespace

template <class V, class E>
std::ostream& SeqBaseGraph<V, E>::printGraph(std::ostream& out, int pruneFactor, bool writeHeader) const
{
    if (writeHeader) out << "digraph assemblyGraphs {\n";
    for (Edge e : this->edges()) {
        const std::string s = vertexDotName(e->source->data), t = vertexDotName(e->target->data);
        const E& d = e->data;
        out << '\t' << s << " -> " << t << " [";
        if (d.multiplicity > 0 && d.multiplicity < pruneFactor) out << "style=dotted,color=grey,";
        out << "label=\"" << d.labelText() << "\"];\n";
        if (d.isRef) out << '\t' << s << " -> " << t << " [color=red];\n";
    }
    for (Vertex v : this->vertices()) {
        out << '\t' << vertexDotName(v->data) << " [label=\"" << vertexLabel(v->data, v->in.empty());
        if (v->data.labelMark) out << v->data.labelMark;
        out << "\",shape=box]\n";
    }
    if (writeHeader) out << "}\n";
    return out;
}

template <class V, class E>
void SeqBaseGraph<V, E>::removeSingletonOrphanVertices()
{
    // Without a recorded source, isRefSource accepts an edgeless vertex only when it is the last
    // one: of three isolated vertices the first two go and the third stays.
    for (Vertex v : this->vertices())
        if (v->in.empty() && v->out.empty() && !isRefSource(v)) this->removeVertex(v);
}

template <class V, class E>
void SeqBaseGraph<V, E>::trimNonRefBeyondRefEnds()
{
    const Vertex source = get_ref_source(), sink = get_ref_sink();
    if (!source || !sink) return;
    // Gray edge colour: queued once. A queued non-reference edge is removed
    // when taken, so the mark never needs resetting between the two walks.
    for (Edge e : this->edges()) e->color = COLOR_WHITE;
    std::vector<Edge> pending;
    auto walk = [&](const AdjList<Adj>& start, bool upstream) {
        pending.clear();
        auto queue = [&](const AdjList<Adj>& list) {
            for (const Adj& a : list)
                if (a.edge->color == COLOR_WHITE) {
                    a.edge->color = COLOR_GRAY;
                    pending.push_back(a.edge);
                }
        };
        queue(start);
        // Indexed because queue appends to pending while it is being walked, which may move its
        // storage.
        for (size_t i = 0; i < pending.size(); ++i) {
            const Edge e = pending[i];
            // A reference edge ends the walk on its branch: it stays, and nothing behind it is
            // queued.
            if (e->data.isRef) continue;
            // Must precede the removal, which destroys e and with it the way to its end vertex.
            queue(upstream ? e->source->in : e->target->out);
            this->remove_edge(e);
        }
    };
    walk(source->in, true);
    walk(sink->out, false);
    removeSingletonOrphanVertices();
}

template <class V, class E>
void SeqBaseGraph<V, E>::markReachable(Vertex start, bool followIncoming, bool followOutgoing)
{
    for (Vertex v : this->vertices()) v->color = COLOR_WHITE;
    const size_t n = this->num_vertices();
    std::vector<Vertex> stack;
    stack.reserve(n <= 3 ? 1 : n / 2);
    stack.push_back(start);
    start->color = COLOR_GRAY;
    while (!stack.empty()) {
        const Vertex v = stack.back();
        stack.pop_back();
        // Neighbours are coloured when popped, not when pushed, so a vertex may be stacked twice;
        // the loop still ends because black vertices are never pushed.
        if (followOutgoing)
            for (const Adj& a : v->out)
                if (a.other->color == COLOR_WHITE) stack.push_back(a.other);
        if (followIncoming)
            for (const Adj& a : v->in)
                if (a.other->color == COLOR_WHITE) stack.push_back(a.other);
        v->color = COLOR_BLACK;
    }
}

// The template bodies are visible only here, so another vertex and edge pair needs its own
// instantiation line.
template class SeqBaseGraph<SeqStringVertex, SimpleEdge>;
template class SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge>;

SeqStringGraph* SeqKmerGraph::toSequenceGraph(IdFactory& ids) const
{
    std::unique_ptr<SeqStringGraph> g(new SeqStringGraph(kmerSize, ids));
    // The k-mer graph's own order is the new graph's; a sorted table of
    // (k-mer vertex, new vertex) maps edge ends in one allocation.
    std::vector<std::pair<Vertex, SeqStringGraph::Vertex>> map;
    map.reserve(num_vertices());
    for (Vertex v : vertices()) {
        SeqStringVertex sv;
        const KMer* k = v->data.kmer;
        if (v->in.empty())
            sv.sequence.assign(k->bases, (size_t)k->len);
        else
            sv.sequence.assign(1, k->bases[k->len - 1]);
        // The reference flag is not copied; addOrMergeEdge sets it on both ends when it appends a
        // reference edge.
        sv.labelMark = v->data.labelMark;
        map.emplace_back(v, g->createVertex(sv));
    }
    typedef std::pair<Vertex, SeqStringGraph::Vertex> Entry;
    // std::less orders unrelated pointers consistently, which the built-in comparison does not
    // promise.
    auto byKmerVertex = [](const Entry& a, const Entry& b) { return std::less<Vertex>()(a.first, b.first); };
    std::sort(map.begin(), map.end(), byKmerVertex);
    auto find = [&](Vertex v) {
        // The result is used unchecked because both ends of an edge are vertices of this graph and
        // so have an entry.
        return std::lower_bound(map.begin(), map.end(), Entry(v, nullptr), byKmerVertex)->second;
    };
    for (Edge e : edges()) {
        const SimpleEdge se(e->data.isRef, e->data.multiplicity);
        g->addOrMergeEdge(find(e->source), find(e->target), se);
    }
    return g.release();
}

}  // namespace GRAPH
