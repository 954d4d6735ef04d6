#ifndef ALGO_PHASER_FEATURETHREADGRAPHSPLIT_H
#define ALGO_PHASER_FEATURETHREADGRAPHSPLIT_H

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/phaser/FeatureThreadGraph.h"

namespace PHASER {

// The working object of one region's graph: the feature-thread graph of
// the region's features and read threads, with the settings of its
// splitting and of the diploid search.
class FeatureThreadGraphSplit {
public:
    typedef FeatureThreadGraph::Vertex Vertex;

    // One haplotype path of the diploid search so far.
    struct HaplotypeInfo {
        std::vector<Vertex> vss;                          // vertex per site
        std::vector<Feature> hap;                         // feature per site
        std::vector<int32_t> done;                        // threads consumed to their end
        std::vector<std::pair<int32_t, int32_t>> r_pos;   // open threads: (thread, matched position)
        int32_t penalty = 0;                              // steps that follow no edge
    };
    // A shared chain of vertices that several paths run into and out of
    // again, with the reads that cross it counted per (in, out) pair.
    struct XShape {
        std::vector<Vertex> path;  // first vertex: >= 2 in-edges; last: >= 2 out-edges
        std::vector<Feature> features;
        int64_t len = 0;
        int32_t stage = 0;  // 1 after one failed split
        double priority = 0;
        int64_t inCount = 0, outCount = 0;
        std::vector<Vertex> in_vs, out_vs;
        std::vector<uint16_t> in_out_cnt;  // inCount x outCount, saturating
        std::vector<uint8_t> in_out_link;
        uint64_t serial = 0;  // queue order among equals
        std::string text() const;
    };
    // (edge number, vertices reached) of a thread followed from a vertex.
    typedef std::vector<std::pair<int, std::vector<Vertex>>> MatchList;

    // A pair of vertices at one site with the best pair of paths ending there.
    struct DynamicProgrammingNode {
        std::pair<Vertex, Vertex> vs;
        std::pair<HaplotypeInfo, HaplotypeInfo> haps;
        // distinct threads held by both paths, and that less both penalties
        size_t matches() const;
        int64_t score() const;
        void debugPrint() const;
    };

    // features: every cluster of every site in site order (allele >= 0);
    // threads: one per read. Both stay owned by the caller.
    FeatureThreadGraphSplit(const std::vector<Feature>* features, const std::vector<FeatureThread>* threads,
                            int pruneFactor, double pruneRatio, bool dotOutput, const std::string& name);
    ~FeatureThreadGraphSplit();

    // One vertex per feature, one edge per pair of known features that a
    // thread carries at successive entries, counted per thread.
    void initFtGraph();
    // The graph in dot form, when dotOutput is set.
    void writeDot(std::ostream& out) const;

    // The positions of every feature in the threads.
    void indexReadFeatures();
    // Copies the chains that the reads keep apart, one per supported
    // (in, out) pair, until no crossing can be split.
    void splitByReadThread();
    // The edges of v (out-edges forward, in-edges backward) whose far end
    // the thread, from position pos on, can be followed through alone.
    void match(Vertex v, const FeatureThread& thread, int pos, bool forward, MatchList& result) const;
    bool findXShape(Vertex v, XShape& x) const;
    // Fresh in/out lists and counts; false when the crossing is gone.
    bool prepareXShape(XShape& x) const;
    void countXShapeReads(XShape& x) const;

    // Two paths through the graph, one vertex per site, that together hold
    // the most threads: haps gets their features, flags 1 where both share
    // the vertex, readSets (made two sets) the threads of each. False, with
    // haps empty, when no pair is supported, the support is too one-sided or
    // the paths do not reach every site.
    bool callDipoldyByDP(std::vector<std::vector<Feature>>& haps, std::vector<unsigned char>& flags,
                         std::vector<std::set<int32_t>>& readSets) const;
    // The thread from position depth on can be followed from v.
    bool fullMatch(Vertex v, const FeatureThread& thread, int depth) const;
    // A step from a to b (-1: no vertex) follows an edge or a break of the graph.
    bool canLink(int64_t a, int64_t b) const;
    // to = from extended by v with feature f; open threads advance, finish or drop.
    void updateHaplotypeInfo(const HaplotypeInfo& from, Vertex v, const Feature& f, HaplotypeInfo& to) const;
    // The balance of the threads supporting only one haplotype (x) or only
    // the other (y): false when one side dominates, or there are none; a
    // side of two fifths or more never counts as dominated.
    static bool balanced(size_t x, size_t y);

    const std::vector<Feature>* features;
    const std::vector<FeatureThread>* threads;
    int32_t pruneFactor;
    double pruneRatio;
    bool dotOutput;
    std::string name;
    std::map<Feature, int32_t> featureIndex;
    std::vector<std::vector<std::pair<int32_t, int32_t>>> featureOccurrences;  // (thread, position)
    std::unique_ptr<FeatureThreadGraph> graph;

private:
    int dotCounter_ = 0;
};

}  // namespace PHASER

#endif
