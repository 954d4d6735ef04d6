#ifndef ALGO_METRICS_ALIGNMENTSUMMARYMETRIC_H
#define ALGO_METRICS_ALIGNMENTSUMMARYMETRIC_H

#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

// Makes AlignmentSummaryMetric instances; owns the settings they share.
class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    struct Settings {
        const std::vector<std::string>* adapterKmers = nullptr;
        bool hasReference = false;
        int32_t chimeraLimit = 100000;
        // Bisulfite-style conversions (forward C>T, reverse G>A) are left
        // out of the mismatch counts when set.
        bool conversion = false;
    };

    AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters, bool hasReference, int32_t chimeraLimit,
                                  bool conversion);
    AlignmentSummaryMetricBuilder(const AlignmentSummaryMetricBuilder&) = delete;
    AlignmentSummaryMetricBuilder& operator=(const AlignmentSummaryMetricBuilder&) = delete;
    ReadMetrics* create() override;

    // Every 16-base window of the adapters with at most one N, and its
    // reverse complement, once each.
    static void makeKmers(const std::vector<std::string>& adapters, std::vector<std::string>& kmers);

    std::vector<std::string> adapterKmers;
    Settings settings;
};

// Alignment summary of primary reads: counts, alignment, mismatch, error
// and indel rates, bad cycles, strand balance, chimeras and adapter reads.
class AlignmentSummaryMetric : public ReadMetrics {
public:
    typedef AlignmentSummaryMetricBuilder::Settings Settings;
    static const int kAdapterLength = 16;

    explicit AlignmentSummaryMetric(const Settings* settings) : settings(settings) {}

    void handleRead(const Read* read, const std::string& window, Locus windowStart) override;
    void merge(const ReadMetrics* other) override;
    void clear() override;
    void finalize() override;
    int getNumTables() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return TOTAL_READS; }

    const Settings* settings;

    int64_t adapterReads = 0;
    int64_t forwardReads = 0;
    int64_t chimeraCandidates = 0;
    int64_t chimeras = 0;
    int64_t readLengthSum = 0;
    int64_t indels = 0;
    int64_t mismatches = 0;
    int64_t mismatchBases = 0;    // bases counted for the mismatch rate
    int64_t hqErrorBases = 0;     // high-quality bases counted for the error rate
    // Flat by index, grown to the longest read seen and cleared up to the
    // used part only, so that the per-read scratch allocates nothing once
    // warm: no-calls and mismatches per cycle (1-based), reads per
    // high-quality mismatch count.
    std::vector<int64_t> cycleCounts;
    std::vector<int64_t> mismatchHistogram;
    size_t cyclesUsed = 0;
    size_t histogramUsed = 0;

    int64_t TOTAL_READS = 0;
    int64_t PF_READS = 0;
    double PCT_PF_READS = 0;
    int64_t PF_NOISE_READS = 0;
    int64_t PF_READS_ALIGNED = 0;
    double PCT_PF_READS_ALIGNED = 0;
    int64_t PF_ALIGNED_BASES = 0;
    int64_t PF_HQ_ALIGNED_READS = 0;
    int64_t PF_HQ_ALIGNED_BASES = 0;
    int64_t PF_HQ_ALIGNED_Q20_BASES = 0;
    double PF_HQ_MEDIAN_MISMATCHES = 0;
    double PF_MISMATCH_RATE = 0;
    double PF_HQ_ERROR_RATE = 0;
    double PF_INDEL_RATE = 0;
    double MEAN_READ_LENGTH = 0;
    int64_t READS_ALIGNED_IN_PAIRS = 0;
    double PCT_READS_ALIGNED_IN_PAIRS = 0;
    int64_t BAD_CYCLES = 0;
    double STRAND_BALANCE = 0;
    double PCT_CHIMERAS = 0;
    double PCT_ADAPTER = 0;

private:
    void countCycle(int cycle);
    void countNoCalls(const char* bases, int len, bool reverse);
    bool isAdapter(const char* bases) const;
    void chimeraCheck(const Read* read);
};

#endif
