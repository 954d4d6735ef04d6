/*
 * Collects insert sizes into per-orientation histograms and condenses them into one statistics
 * record each. The algo passes three numbers through its builder to every metric, which then works
 * on its own data alone. The histograms, counts and statistics are parallel arrays indexed by
 * orientation; counts, threshold and statistics are valid only after finalize().
 */
#ifndef ALGO_METRICS_INSERTSIZEMETRICALGO_H
#define ALGO_METRICS_INSERTSIZEMETRICALGO_H

#include <cstdint>
#include <map>

#include "algo/metrics/ReadMetricsAlgo.h"

class InsertSizeMetricBuilder : public ReadMetricsFactory {
public:
    InsertSizeMetricBuilder(double deviation, double minReadRatio, int32_t histWidth)
        : deviation(deviation), min_read_ratio(minReadRatio), hist_width(histWidth) {}
    ReadMetrics* create() override;

    double deviation;
    double min_read_ratio;
    int32_t hist_width;
};

// Zeros throughout are the starting state and also what an orientation that is not reported keeps.
struct InsertSizeStats {
    int64_t READ_PAIRS = 0;
    int32_t MAX_INSERT_SIZE = 0;
    int32_t MIN_INSERT_SIZE = 0;
    double MEDIAN_INSERT_SIZE = 0;
    double MEDIAN_ABSOLUTE_DEVIATION = 0;
    double MEAN_INSERT_SIZE = 0;
    double STANDARD_DEVIATION = 0;
    // Width of the window around the median that first holds the given share of pairs; it is odd,
    // as the window grows on both sides at once.
    int64_t WIDTH_OF[10] = {};  // 10, 20, ..., 90 and 99 percent
};

// Insert sizes of pairs per orientation, each pair counted on its read that
// is not the first of the pair.
class InsertSizeMetric : public ReadMetrics {
public:
    // The values index the arrays below and the name tables of the output, so their order is also
    // the order of rows and columns.
    enum { FR = 0, TANDEM = 1, RF = 2, kOrientations = 3 };
    typedef std::map<int32_t, int64_t> Histogram;

    InsertSizeMetric(double deviation, double minReadRatio, int32_t histWidth)
        : deviation(deviation), min_read_ratio(minReadRatio), hist_width(histWidth) {}

    void handleRead(const Read* read, const std::string& window, Locus windowStart) override;
    void merge(const ReadMetrics* other) override;
    void clear() override;
    // Trims the reported histograms in place; runs once.
    void finalize() override;
    int getNumTables() const override { return 2; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return total; }

    // Statistics of h, then h trimmed at the width limit.
    static void computeInsertSizeStats(Histogram& h, int64_t pairs, double deviation, int32_t histWidth,
                                       InsertSizeStats& out);
    // The comparison is strict, so an orientation without pairs is never reported, even at a
    // threshold of 0.
    bool reported(int orientation) const { return counts[orientation] > threshold; }

    Histogram hist[kOrientations];
    // Taken before the trimming, so a count can exceed the sum of its histogram afterwards.
    int64_t counts[kOrientations] = {};
    int64_t total = 0;
    int64_t threshold = 0;
    InsertSizeStats stats[kOrientations];
    double deviation;
    double min_read_ratio;
    int32_t hist_width;
    // Guards against a second pass, which would recount the already trimmed histograms.
    bool finalized = false;
};

// --algo InsertSizeMetricAlgo.
class InsertSizeMetricAlgo : public ReadMetricsAlgo {
public:
    InsertSizeMetricAlgo(AlgoContext& context, int argc, char** argv);
};

#endif
