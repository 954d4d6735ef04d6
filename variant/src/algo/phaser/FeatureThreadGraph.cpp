/*
 * Wraps a Boost adjacency list as a weighted directed graph whose counts are numbers of reads.
 * Features and read totals sit in plain vectors beside the Boost graph under the same vertex ids,
 * so addNode has to grow them all together. addEdge raises the edge's count and the totals of its
 * ends, while removeEdge touches the edge alone. prune measures edges against those totals and
 * copies the ones it keeps into another graph.
 */
#include "algo/phaser/FeatureThreadGraph.h"

#include <boost/graph/adjacency_list.hpp>

#include "algo/phaser/PhaseBlock.h"

namespace PHASER {

namespace {

struct EdgeProp {
    int32_t count = 0;
};

// Vectors of out- and in-edges keep insertion order through removals; the
// list of all edges keeps it too.
typedef boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS, boost::no_property, EdgeProp,
                              boost::no_property, boost::listS>
    Graph;

}  // namespace

struct FeatureThreadGraph::Impl {
    Graph g;
};

FeatureThreadGraph::FeatureThreadGraph() : g_(new Impl) {}

FeatureThreadGraph::~FeatureThreadGraph() = default;

FeatureThreadGraph::Vertex FeatureThreadGraph::addNode(const Feature& f) {
    const Vertex v = Vertex(boost::add_vertex(g_->g));
    // Boost's vecS storage numbers vertices from 0 in order of adding; the assert ties that number
    // to the slot the feature is about to take in v2features.
    PHASER_ASSERT(v == v2features.size());
    v2features.push_back(f);
    inCount.push_back(0);
    outCount.push_back(0);
    return v;
}

// Looks the edge up first, since vecS edge storage accepts parallel edges. Two calls with counts 1
// and 4 thus leave one edge of count 5.
void FeatureThreadGraph::addEdge(Vertex s, Vertex t, int cnt) {
    PHASER_ASSERT(s < numVertices() && t < numVertices());
    auto found = boost::edge(s, t, g_->g);
    Graph::edge_descriptor e = found.first;
    if (!found.second) {
        auto edge_ret = boost::add_edge(s, t, g_->g);
        PHASER_ASSERT(edge_ret.second);
        e = edge_ret.first;
    }
    g_->g[e].count += cnt;
    outCount[s] += cnt;
    inCount[t] += cnt;
}

bool FeatureThreadGraph::removeEdge(Vertex s, Vertex t) {
    if (s >= numVertices() || t >= numVertices() || !boost::edge(s, t, g_->g).second) return false;
    boost::remove_edge(s, t, g_->g);
    return true;
}

bool FeatureThreadGraph::hasEdge(Vertex s, Vertex t) const {
    return s < numVertices() && t < numVertices() && boost::edge(s, t, g_->g).second;
}

int32_t FeatureThreadGraph::edgeCount(Vertex s, Vertex t) const {
    if (s >= numVertices() || t >= numVertices()) return 0;
    auto found = boost::edge(s, t, g_->g);
    return found.second ? g_->g[found.first].count : 0;
}

size_t FeatureThreadGraph::numEdges() const { return boost::num_edges(g_->g); }

std::vector<FeatureThreadGraph::Edge> FeatureThreadGraph::edges() const {
    std::vector<Edge> out;
    out.reserve(numEdges());
    for (auto range = boost::edges(g_->g); range.first != range.second; ++range.first) {
        const auto e = *range.first;
        out.push_back({Vertex(boost::source(e, g_->g)), Vertex(boost::target(e, g_->g)), g_->g[e].count});
    }
    return out;
}

size_t FeatureThreadGraph::outDegree(Vertex v) const { return boost::out_degree(v, g_->g); }

size_t FeatureThreadGraph::inDegree(Vertex v) const { return boost::in_degree(v, g_->g); }

void FeatureThreadGraph::outEdges(Vertex v, std::vector<Vertex>& targets) const {
    targets.clear();
    for (auto range = boost::out_edges(v, g_->g); range.first != range.second; ++range.first)
        targets.push_back(Vertex(boost::target(*range.first, g_->g)));
}

void FeatureThreadGraph::inEdges(Vertex v, std::vector<Vertex>& sources) const {
    sources.clear();
    for (auto range = boost::in_edges(v, g_->g); range.first != range.second; ++range.first)
        sources.push_back(Vertex(boost::source(*range.first, g_->g)));
}

// Adding the vertices in id order to an empty graph gives them the same ids, so edges are copied
// without translation.
void FeatureThreadGraph::prune(int minCount, FeatureThreadGraph& out, double ratio) const {
    for (const Feature& f : v2features) out.addNode(f);
    for (const Edge& e : edges()) {
        const double c = e.count;
        // With minCount 5 and ratio 0.25, an edge of 3 reads from a source with outCount 12 stays,
        // as 3 reaches 0.25 * 12.
        if (e.count >= minCount || c >= ratio * double(outCount[e.source]) || c >= ratio * double(inCount[e.source]))
            out.addEdge(e.source, e.target, e.count);
    }
}

}  // namespace PHASER
