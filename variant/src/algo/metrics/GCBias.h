#ifndef ALGO_METRICS_GCBIAS_H
#define ALGO_METRICS_GCBIAS_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetricsAlgo.h"

// A set of reads the GC-bias counts are kept for: all reads, or one
// sample, library or read group; optionally without duplicates.
struct AccumulationUnit {
    enum Level { ALL_READS, SAMPLE, LIBRARY, READ_GROUP };
    Level level;
    bool uniqueOnly;
    std::string key;
};

struct GCBiasSettings {
    int32_t windowSize = 100;
    bool alsoIgnoreDuplicates = false;
    std::set<std::string> levels{"ALL_READS"};
    const std::vector<AccumulationUnit>* units = nullptr;
};

struct GCBiasDetailRow {
    int64_t gc, windows, readStarts;
    int32_t meanBaseQuality;
    double normalizedCoverage, errorBarWidth;
};

struct GCBiasCounts {
    int64_t windows[101] = {}, readStarts[101] = {}, bases[101] = {}, errors[101] = {};
    int64_t totalClusters = 0, alignedReads = 0;
    std::vector<GCBiasDetailRow> rows;
    double atDropout = 0, gcDropout = 0, gcNc[5] = {};
};

class GCBiasMetricMetricBuilder : public ReadMetricsFactory {
public:
    explicit GCBiasMetricMetricBuilder(const GCBiasSettings& settings) : settings(settings) {}
    ReadMetrics* create() override;
    GCBiasSettings settings;
};

// Windows, read starts, bases and errors per GC percentage and unit. Reads
// come from GCBias::Engine, which knows the windows around them.
class GCBiasMetric : public ReadMetrics {
public:
    explicit GCBiasMetric(const GCBiasSettings* settings);

    void handleRead(const Read* read, const std::string& window, Locus windowStart) override;
    void merge(const ReadMetrics* other) override;
    void clear() override {}
    void finalize() override;
    int getNumTables() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return 0; }
    std::string getSummaryTitle() const;
    void getSummaryOutputs(std::vector<std::string>& rows) const;

    // One read into every unit it belongs to; gc(windowStart) gives the GC
    // percentage of a window start, -1 for an excluded or unknown window.
    template <class GcOf>
    void addRead(const Read* read, const std::string& ref, Locus refStart, GcOf gc);
    static void computeUnitMetrics(GCBiasCounts& c);

    const GCBiasSettings* settings;
    std::vector<GCBiasCounts> counts;
    std::vector<int32_t> hasOutput;
};

// Insertions, deletions and mismatched aligned bases of a read against
// ref, which holds the reference from refStart on.
int countMismatchesWithInsDel(const Read* read, const std::string& ref, Locus refStart);

// --algo GCBias: the GC-bias detail table and its summary.
class GCBias : public ReadMetricsAlgo {
public:
    class Engine;

    GCBias(AlgoContext& context, int argc, char** argv);
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void close() override;

private:
    void buildAccumulationUnits(const GCBiasSettings& settings);

    std::string summaryPath;
    size_t summaryOutput = 0;
    std::vector<AccumulationUnit> units;
};

class GCBias::Engine : public ReadMetricsAlgo::Engine {
public:
    Engine(const AlgoContext& context, GCBias* algo);
    void init() override;
    void processReads(std::list<Read*>& reads, Locus bound, Locus stepEnd, Locus maxEnd) override;

    // Windows whose GC was computed, for checking that none is computed twice.
    int64_t windowsComputed = 0;

private:
    int calcWindowGC(const char* b);

    std::vector<int32_t> gcTable, scratch;
    Locus gcOffset = 0;
    std::string ref;
    int32_t nCount = 0, gcCount = 0;
    char priorBase = 0;
    bool restart = true;
};

#endif
