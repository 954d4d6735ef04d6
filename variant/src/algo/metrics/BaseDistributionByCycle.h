#ifndef ALGO_METRICS_BASEDISTRIBUTIONBYCYCLE_H
#define ALGO_METRICS_BASEDISTRIBUTIONBYCYCLE_H

#include <cstdint>
#include <vector>

#include "algo/metrics/ReadMetricsAlgo.h"

class BaseDistributionByCycleMetricsBuilder : public ReadMetricsFactory {
public:
    struct Settings {
        bool alignedReadsOnly;
        bool pfReadsOnly;
    };
    BaseDistributionByCycleMetricsBuilder(bool alignedReadsOnly, bool pfReadsOnly)
        : settings{alignedReadsOnly, pfReadsOnly} {}
    ReadMetrics* create() override;
    Settings settings;
};

// Share of A, C, G, T and N among the bases of each sequencing cycle, per
// read end. Bases count as stored: reverse-strand reads are walked from
// their end, not complemented. Second reads of pairs follow as cycles after
// the longest read.
class BaseDistributionByCycleMetrics : public ReadMetrics {
public:
    enum { kA, kC, kG, kT, kN, kBases };

    explicit BaseDistributionByCycleMetrics(const BaseDistributionByCycleMetricsBuilder::Settings* settings)
        : settings(settings) {}

    void handleRead(const Read* read, const std::string& window, Locus windowStart) override;
    void merge(const ReadMetrics* other) override;
    void clear() override;
    void finalize() override {}
    int getNumTables() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return readCount; }

    // The base index of a letter: A, C, G, T in either case, else N.
    static int baseIndex(char c);

    const BaseDistributionByCycleMetricsBuilder::Settings* settings;
    // [end][base][cycle - 1]; end 0 holds first and unpaired reads.
    std::vector<double> counts[2][kBases];
    std::vector<int64_t> totals[2];
    int64_t readCount = 0;

private:
    void grow(size_t n);
};

// --algo BaseDistributionByCycle.
class BaseDistributionByCycle : public ReadMetricsAlgo {
public:
    BaseDistributionByCycle(AlgoContext& context, int argc, char** argv);
};

#endif
