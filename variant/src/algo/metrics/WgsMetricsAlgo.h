#ifndef ALGO_METRICS_WGSMETRICSALGO_H
#define ALGO_METRICS_WGSMETRICSALGO_H

#include <list>
#include <string>

#include "algo/metrics/ReadMetricsAlgo.h"
#include "algo/metrics/WgsCoverageStats.h"
#include "algo/metrics/WgsStepCounter.h"

// --algo WgsMetricsAlgo: depth of coverage over every reference position
// walked, the bases left out and why, and the het-SNP sensitivity that the
// depths allow. Engines count shards into records, the merger adds them in
// shard order, close derives the table and writes it with the histogram.
// The output handling (first line, created file removed on failure) is
// the per-read metric stages'.
class WgsMetricsAlgo : public ReadMetricsAlgo {
public:
    class Engine;
    class Result;

    WgsMetricsAlgo(AlgoContext& context, int argc, char** argv);

    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    bool ignoreNoCoor() const override { return true; }

    const WgsMetricsOptions& getOptions() const { return options; }
    const WgsCoverageStats& getTotals() const { return totals; }

    // Options beyond these would make the histograms or the sampler's
    // lists too large for memory.
    static const int32_t kMaxCoverageCap = 100000000;
    static const int32_t kMaxSampleSize = 1000000;

protected:
    void writeTables() override;

private:
    WgsMetricsOptions options;
    WgsCoverageStats totals;
};

class WgsMetricsAlgo::Result : public Algo::Result {
public:
    WgsCoverageStats stats;
};

class WgsMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, WgsMetricsAlgo* algo);

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    WgsCoverageStats stats;
    WgsStepCounter counter;
    std::string ref;  // the step's reference, capacity kept
    std::list<Read*> reads;
};

#endif
