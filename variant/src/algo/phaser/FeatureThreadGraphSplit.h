#ifndef ALGO_PHASER_FEATURETHREADGRAPHSPLIT_H
#define ALGO_PHASER_FEATURETHREADGRAPHSPLIT_H

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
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
