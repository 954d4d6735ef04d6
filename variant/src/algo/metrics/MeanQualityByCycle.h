#ifndef ALGO_METRICS_MEANQUALITYBYCYCLE_H
#define ALGO_METRICS_MEANQUALITYBYCYCLE_H

#include <cstdint>
#include <vector>

#include "algo/metrics/ReadMetricsAlgo.h"

class MeanQualityByCycleMetricBuilder : public ReadMetricsFactory {
public:
    struct Settings {
        bool skipUnmapped;
        bool skipQcFailed;
        bool oqMode;  // the table of OQ-tag qualities: counts reads only
    };
    MeanQualityByCycleMetricBuilder(bool skipUnmapped, bool skipQcFailed, bool oqMode)
        : settings{skipUnmapped, skipQcFailed, oqMode} {}
    ReadMetrics* create() override;
    Settings settings;
};

// Mean base quality per sequencing cycle; second reads of pairs follow as
// cycles after the longest read.
class MeanQualityByCycleMetric : public ReadMetrics {
public:
    explicit MeanQualityByCycleMetric(const MeanQualityByCycleMetricBuilder::Settings* settings)
        : settings(settings) {}

    void handleRead(const Read* read, const std::string& window, Locus windowStart) override;
    void merge(const ReadMetrics* other) override;
    void clear() override;
    void finalize() override {}
    int getNumTables() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return readCount; }

    const MeanQualityByCycleMetricBuilder::Settings* settings;
    std::vector<double> sums1, sums2;  // first and unpaired reads / second reads
    std::vector<int64_t> counts1, counts2;
    int64_t readCount = 0;

private:
    void grow(size_t n);
};

// --algo MeanQualityByCycle.
class MeanQualityByCycle : public ReadMetricsAlgo {
public:
    MeanQualityByCycle(AlgoContext& context, int argc, char** argv);
};

#endif
