/*
 * Ties together an algo that owns the interval data, a builder that holds pointers into it and a
 * metric that reports on it. Options and lists flow from the algo through the builder into each
 * metric, and the metric's own fields are filled only at the end, by finalize().
 */
#ifndef ALGO_METRICS_HSMETRICALGO_H
#define ALGO_METRICS_HSMETRICALGO_H

#include <memory>

#include "algo/metrics/ReadMetricsAlgo.h"
#include "algo/metrics/TargetMetric.h"

// Owns nothing: the pointers lead to members of the algo, so create() may only be called while
// that algo exists.
class HsMetricBuilder : public ReadMetricsFactory {
public:
    HsMetricBuilder(const HsMetricSettings* settings, const HsBaitSet* baitSet, const TargetMap* targets,
                    const TargetMap* baits, int64_t targetIntervals, int64_t baitIntervals)
        : settings(settings), baitSet(baitSet), targets(targets), baits(baits), targetIntervals(targetIntervals),
          baitIntervals(baitIntervals) {}
    ReadMetrics* create() override;

    const HsMetricSettings* settings;
    const HsBaitSet* baitSet;
    const TargetMap* targets;
    const TargetMap* baits;
    int64_t targetIntervals, baitIntervals;
};

// The hybrid-selection row and the coverage / base-quality histograms.
class HsMetric : public TargetMetric {
public:
    using TargetMetric::TargetMetric;

    void finalize() override;
    int getNumTables() const override { return 2; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return TOTAL_READS; }

    // These stay 0 until finalize() runs, and afterwards too where the divisor is 0.
    double BAIT_DESIGN_EFFICIENCY = 0, PCT_USABLE_BASES_ON_BAIT = 0, PCT_USABLE_BASES_ON_TARGET = 0;
    int64_t HS_LIBRARY_SIZE = 0;
    double HS_PENALTY[6] = {};  // 10, 20, 30, 40, 50 and 100X
    // Set on the first finalize(), so that later calls return at once.
    bool finalized = false;
};

// --algo HsMetricAlgo.
class HsMetricAlgo : public ReadMetricsAlgo {
public:
    HsMetricAlgo(AlgoContext& context, int argc, char** argv);
    ~HsMetricAlgo() override;

    // The name of a bait set: the path cut at its last '.', then its last
    // component.
    static std::string baitSetName(const std::string& path);

private:
    void loadList(const std::string& path, const std::vector<Contig>& contigs, const char* which,
                  std::unique_ptr<IntervalList>& list, TargetMap& map, int64_t& intervals);

    // The builder keeps the addresses of settings, baitSet and both maps, so they must stay in
    // place while metrics are in use.
    HsMetricSettings settings;
    HsBaitSet baitSet;
    std::unique_ptr<IntervalList> targetList, baitList;
    TargetMap targets, baits;
};

#endif
