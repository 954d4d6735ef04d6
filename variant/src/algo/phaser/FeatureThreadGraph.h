#ifndef ALGO_PHASER_FEATURETHREADGRAPH_H
#define ALGO_PHASER_FEATURETHREADGRAPH_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace PHASER {

// The allele cluster a read belongs to at one site of a region.
struct Feature {
    int32_t locus = 0;   // the site's first event position
    int32_t allele = 0;  // cluster number from 0; -1 undetermined

    Feature() = default;
    Feature(int32_t l, int32_t a) : locus(l), allele(a) {}
    bool operator==(const Feature& o) const { return locus == o.locus && allele == o.allele; }
    bool operator!=(const Feature& o) const { return !(*this == o); }
    // by locus as unsigned, then by allele
    bool operator<(const Feature& o) const {
        return locus != o.locus ? uint32_t(locus) < uint32_t(o.locus) : allele < o.allele;
    }
};

// One read of a region as features at successive sites.
struct FeatureThread {
    std::vector<Feature> features;
    std::string name;
};

// A directed graph with one vertex per feature and one edge per pair of
// features that reads carry at successive sites, weighted by the number of
// such reads. Vertices are dense ids from 0 and never removed; out-edge,
// in-edge and edge lists keep the order in which the edges were added.
class FeatureThreadGraph {
public:
    typedef uint32_t Vertex;
    struct Edge {
        Vertex source;
        Vertex target;
        int32_t count;
    };

    FeatureThreadGraph();
    ~FeatureThreadGraph();
    FeatureThreadGraph(const FeatureThreadGraph&) = delete;
    FeatureThreadGraph& operator=(const FeatureThreadGraph&) = delete;

    Vertex addNode(const Feature& f);
    // Adds cnt to the edge s->t, making it (count 0) when missing; the
    // totals of both ends grow by cnt.
    void addEdge(Vertex s, Vertex t, int cnt);
    // Removes s->t with its count (a later edge between them starts at 0);
    // the totals stay. False when there is no such edge.
    bool removeEdge(Vertex s, Vertex t);
    bool hasEdge(Vertex s, Vertex t) const;
    // Count of s->t, 0 without the edge.
    int32_t edgeCount(Vertex s, Vertex t) const;

    size_t numVertices() const { return v2features.size(); }
    size_t numEdges() const;
    // Every edge in edge-list order.
    std::vector<Edge> edges() const;
    size_t outDegree(Vertex v) const;
    size_t inDegree(Vertex v) const;
    // Targets of v's out-edges and sources of its in-edges, in list order.
    void outEdges(Vertex v, std::vector<Vertex>& targets) const;
    void inEdges(Vertex v, std::vector<Vertex>& sources) const;

    // Fills the empty graph out with every vertex and the edges that carry
    // at least minCount reads or at least ratio of the reads leaving or
    // entering their source.
    void prune(int minCount, FeatureThreadGraph& out, double ratio) const;

    std::vector<Feature> v2features;
    std::vector<int32_t> inCount;   // reads added on each vertex's in-edges
    std::vector<int32_t> outCount;  // reads added on each vertex's out-edges

private:
    struct Impl;
    std::unique_ptr<Impl> g_;
};

}  // namespace PHASER

#endif
