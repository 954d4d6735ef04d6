#include "algo/assembler/SeqBaseGraph.h"

#include <cstdio>
#include <ostream>
#include <unordered_map>

#include "algo/assembler/KMerFactory.h"

namespace GRAPH {

std::string kmerText(const KMer* kmer)
{
    return std::string(kmer->bases, (size_t)kmer->len);
}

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

template class SeqBaseGraph<SeqStringVertex, SimpleEdge>;
template class SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge>;

SeqStringGraph* SeqKmerGraph::toSequenceGraph(IdFactory& ids) const
{
    SeqStringGraph* g = new SeqStringGraph(kmerSize, ids);
    std::unordered_map<const void*, SeqStringGraph::Vertex> map;
    map.reserve(num_vertices());
    for (Vertex v : vertices()) {
        SeqStringVertex sv;
        const KMer* k = v->data.kmer;
        if (v->in.empty())
            sv.sequence.assign(k->bases, (size_t)k->len);
        else
            sv.sequence.assign(1, k->bases[k->len - 1]);
        sv.labelMark = v->data.labelMark;
        map[v] = g->createVertex(sv);
    }
    for (Edge e : edges()) {
        const SimpleEdge se(e->data.isRef, e->data.multiplicity);
        g->addOrMergeEdge(map[e->source], map[e->target], se);
    }
    return g;
}

}  // namespace GRAPH
