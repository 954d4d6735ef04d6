/*
 * Declares the base-quality histogram, the factory that makes its instances and the stage that
 * runs it. The settings live in the factory, and the instances only point to them.
 */
#ifndef ALGO_METRICS_QUALDISTRIBUTION_H
#define ALGO_METRICS_QUALDISTRIBUTION_H

#include <cstdint>

#include "algo/metrics/ReadMetricsAlgo.h"

class QualityDistributionMetricBuilder : public ReadMetricsFactory {
public:
    struct Settings {
        bool skipUnmapped;
        bool skipQcFailed;
        bool countNoCalls;  // bases '.', 'n' and 'N' count too
        bool oqMode;        // the table of OQ-tag qualities: takes no read
    };
    QualityDistributionMetricBuilder(bool skipUnmapped, bool skipQcFailed, bool countNoCalls, bool oqMode)
        : settings{skipUnmapped, skipQcFailed, countNoCalls, oqMode} {}
    ReadMetrics* create() override;
    // create() hands out the address of this member, so the factory must stay alive and in place
    // while its instances are in use.
    Settings settings;
};

// Bases per base-quality value.
class QualityDistributionMetric : public ReadMetrics {
public:
    // Size of the histogram: qualities 0 to 127 have a counter, and handleRead must check the
    // range before indexing.
    static const int kQualities = 128;

    explicit QualityDistributionMetric(const QualityDistributionMetricBuilder::Settings* settings)
        : settings(settings) {}

    void handleRead(const Read* read, const std::string& window, Locus windowStart) override;
    void merge(const ReadMetrics* other) override;
    void clear() override;
    void finalize() override {}
    int getNumTables() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return readCount; }

    const QualityDistributionMetricBuilder::Settings* settings;
    int64_t counts[kQualities] = {};
    // Reads that passed the filters, including those that added no base to counts.
    int64_t readCount = 0;
};

// --algo QualDistribution.
class QualDistribution : public ReadMetricsAlgo {
public:
    QualDistribution(AlgoContext& context, int argc, char** argv);
};

#endif
