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
    // the other (y): false when one side dominates, or there are none.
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
};

}  // namespace PHASER

#endif
