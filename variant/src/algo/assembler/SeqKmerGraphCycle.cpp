// The cycle test of the k-mer graph: the graph library's non-recursive
// depth-first visit over the graph's own out-edge vectors, with the vertex
// colours as its colour map.
#include <boost/graph/depth_first_search.hpp>
#include <boost/iterator/transform_iterator.hpp>

#include "algo/assembler/SeqBaseGraph.h"

namespace GRAPH {

// Turns an adjacency entry into its edge, so that transform_iterator can present an out-edge
// vector as the sequence of edges the library expects.
struct KmerGraphOutEdge {
    typedef SeqKmerGraph::Edge result_type;
    SeqKmerGraph::Edge operator()(const SeqKmerGraph::Adj& a) const { return a.edge; }
};

// Vertex colours read and written in place (white 0, gray 1, black 4 are
// the library's own colour values).
struct KmerGraphColorMap {
    typedef SeqKmerGraph::Vertex key_type;
    typedef boost::default_color_type value_type;
    typedef boost::default_color_type reference;
    typedef boost::read_write_property_map_tag category;
};

inline boost::default_color_type get(const KmerGraphColorMap&, SeqKmerGraph::Vertex v)
{
    return static_cast<boost::default_color_type>(v->color);
}
inline void put(const KmerGraphColorMap&, SeqKmerGraph::Vertex v, boost::default_color_type c) { v->color = (int)c; }

}  // namespace GRAPH

namespace boost {

// Describes the graph to the library and has to be declared before the visit below is
// instantiated. Incidence traversal is enough, because the visit only follows out-edges and
// hasCycle supplies the loop over all vertices.
template <>
struct graph_traits<GRAPH::SeqKmerGraph> {
    typedef GRAPH::SeqKmerGraph::Vertex vertex_descriptor;
    typedef GRAPH::SeqKmerGraph::Edge edge_descriptor;
    typedef directed_tag directed_category;
    typedef allow_parallel_edge_tag edge_parallel_category;
    typedef incidence_graph_tag traversal_category;
    typedef transform_iterator<GRAPH::KmerGraphOutEdge, const GRAPH::SeqKmerGraph::Adj*>
        out_edge_iterator;
    typedef size_t degree_size_type;
    typedef size_t vertices_size_type;
    typedef size_t edges_size_type;
    static vertex_descriptor null_vertex() { return nullptr; }
};

}  // namespace boost

namespace GRAPH {

typedef boost::graph_traits<SeqKmerGraph> KmerGraphTraits;

// The library finds this function and the three after it by argument-dependent lookup, so they
// must stay in the graph's own namespace. The iterators point into v->out, so edges must not be
// added or removed during a visit.
inline std::pair<KmerGraphTraits::out_edge_iterator, KmerGraphTraits::out_edge_iterator> out_edges(
    SeqKmerGraph::Vertex v, const SeqKmerGraph&)
{
    return {KmerGraphTraits::out_edge_iterator(v->out.begin()), KmerGraphTraits::out_edge_iterator(v->out.end())};
}
inline size_t out_degree(SeqKmerGraph::Vertex v, const SeqKmerGraph&) { return v->out.size(); }
inline SeqKmerGraph::Vertex source(SeqKmerGraph::Edge e, const SeqKmerGraph&) { return e->source; }
inline SeqKmerGraph::Vertex target(SeqKmerGraph::Edge e, const SeqKmerGraph&) { return e->target; }

namespace {

// The library passes visitors by value, so the result goes through a pointer that every copy
// shares.
struct BackEdgeFlag : boost::default_dfs_visitor {
    bool* found;
    explicit BackEdgeFlag(bool* f) : found(f) {}
    template <class E, class G>
    void back_edge(E, const G&) const
    {
        *found = true;
    }
};

}  // namespace

void SeqKmerGraph::cycleVisit(Vertex start, bool& found)
{
    boost::depth_first_visit(*this, start, BackEdgeFlag(&found), KmerGraphColorMap());
}

bool SeqKmerGraph::hasCycle()
{
    for (Vertex v : vertices()) v->color = COLOR_WHITE;
    bool found = false;
    // Colours persist between the visits, so each vertex is explored once. With A to B to A, the
    // second edge meets A while it is still gray and sets found. In a diamond the second branch
    // meets a black vertex, which is no cycle.
    for (Vertex v : vertices())
        if (v->color == COLOR_WHITE) cycleVisit(v, found);
    return found;
}

}  // namespace GRAPH
