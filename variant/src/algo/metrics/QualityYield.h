#ifndef ALGO_METRICS_QUALITYYIELD_H
#define ALGO_METRICS_QUALITYYIELD_H

#include <cstdint>
#include <vector>

#include "algo/metrics/ReadMetricsAlgo.h"

class QualityYieldMetricsBuilder : public ReadMetricsFactory {
public:
    struct Settings {
        bool includeSecondary;
        bool includeSupplementary;
    };
    QualityYieldMetricsBuilder(bool includeSecondary, bool includeSupplementary)
        : settings{includeSecondary, includeSupplementary} {}
    ReadMetrics* create() override;
    Settings settings;
};

// Reads, bases and bases of quality 20 and 30 and up, over all reads and
// over those passing the vendor checks; one row.
class QualityYieldMetrics : public ReadMetrics {
public:
    explicit QualityYieldMetrics(const QualityYieldMetricsBuilder::Settings* settings) : settings(settings) {}

    void handleRead(const Read* read, const std::string& window, Locus windowStart) override;
    void merge(const ReadMetrics* other) override;
    void clear() override;
    // READ_LENGTH, and the quality sums turned into Q20-equivalent bases.
    void finalize() override;
    int getNumTables() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return TOTAL_READS; }

    const QualityYieldMetricsBuilder::Settings* settings;
    int64_t TOTAL_READS = 0, PF_READS = 0, READ_LENGTH = 0, TOTAL_BASES = 0, PF_BASES = 0, Q20_BASES = 0,
            PF_Q20_BASES = 0, Q30_BASES = 0, PF_Q30_BASES = 0, Q20_EQUIVALENT_YIELD = 0, PF_Q20_EQUIVALENT_YIELD = 0;
};

// --algo QualityYield.
class QualityYield : public ReadMetricsAlgo {
public:
    QualityYield(AlgoContext& context, int argc, char** argv);
};

#endif
