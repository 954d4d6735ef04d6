#ifndef ALGO_METRICS_TARGETMETRIC_H
#define ALGO_METRICS_TARGETMETRIC_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "readdata/IntervalList.h"

struct HsMetricSettings {
    int32_t nearDistance = 250;
    int32_t minMapQual = 20;
    int32_t minBaseQual = 20;
    bool clipOverlappingReads = true;
    int32_t coverageCap = 200;  // 1 to 32767
};

typedef std::map<std::string, std::vector<IntervalList::Target>> TargetMap;

struct HsBaitSet {
    std::string name;
    int64_t BAIT_TERRITORY = 0, TARGET_TERRITORY = 0, GENOME_SIZE = 0;
    // Per contig, the GC fraction of each merged target in target order.
    std::map<std::string, std::vector<double>> targetGC;
};

// Read, base and coverage accounting of reads against sorted, merged
// targets and baits, and the summary values derived from it.
class TargetMetric : public ReadMetrics {
public:
    static const int kQualities = 256;
    static constexpr int kMaxDepth = 32767;
    // Per target (by its address in the target map), a depth per base.
    typedef std::map<const IntervalList::Target*, std::vector<uint16_t>> DepthMap;

    TargetMetric(const HsMetricSettings* settings, const HsBaitSet* baitSet, const TargetMap* targets,
                 const TargetMap* baits, int64_t targetIntervals, int64_t baitIntervals);

    void handleRead(const Read* read, const std::string& window, Locus windowStart) override;
    void merge(const ReadMetrics* other) override;
    void clear() override;
    // Once, on the instance that holds the whole run: the ratios, the
    // exclusion shares, the target coverage and the AT/GC dropout.
    void finalize() override;
    // One line per covered target: contig:start-end:sum:depth, depth, ...
    void dumpDepths(FILE* out) const;
    // The GC percentage a target's GC fraction falls in, 0 to 100.
    static int gcBin(double fraction);

    // Aligned bases of a read at or past its mate's start, when both reads
    // of a pair overlap and this one is to give way.
    static int countOverlappingBases(const Read* read);

    const HsMetricSettings* settings;
    const HsBaitSet* baitSet;
    const TargetMap* targets;
    const TargetMap* baits;
    int64_t targetIntervals, baitIntervals;

    int64_t TOTAL_READS = 0, PF_READS = 0, PF_BASES = 0, PF_UNIQUE_READS = 0, PF_SELECTED_PAIRS = 0,
            PF_SELECTED_UNIQUE_PAIRS = 0, PF_UQ_READS_ALIGNED = 0, PF_UQ_BASES_ALIGNED = 0, ON_BAIT_BASES = 0,
            NEAR_BAIT_BASES = 0, OFF_BAIT_BASES = 0, ON_TARGET_BASES = 0, ON_TARGET_FROM_PAIR_BASES = 0;
    // Per target, its high-quality coverage per base (saturating at 32767).
    DepthMap coverage;
    std::vector<int64_t> baseQualityHistogram;  // kQualities entries
    std::vector<int64_t> coverageHistogram;     // coverage cap + 1 entries
    double PCT_PF_READS = 0, PCT_PF_UQ_READS = 0, PCT_PF_UQ_READS_ALIGNED = 0, PCT_SELECTED_BASES = 0,
           PCT_OFF_BAIT = 0, ON_BAIT_VS_SELECTED = 0, MEAN_BAIT_COVERAGE = 0, FOLD_ENRICHMENT = 0,
           MEAN_TARGET_COVERAGE = 0, ZERO_CVG_TARGETS_PCT = 0;
    int64_t PF_BASES_ALIGNED = 0;
    double PCT_EXC_DUPE = 0, PCT_EXC_MAPQ = 0, PCT_EXC_BASEQ = 0, PCT_EXC_OVERLAP = 0, PCT_EXC_OFF_TARGET = 0;
    double FOLD_80_BASE_PENALTY = 0;
    double PCT_TARGET_BASES[8] = {};  // 1, 2, 10, 20, 30, 40, 50 and 100X
    double AT_DROPOUT = 0, GC_DROPOUT = 0;

private:
    void collect(const std::vector<IntervalList::Target>* list, int32_t& cursor, int32_t margin, Locus s, Locus e,
                 std::vector<const IntervalList::Target*>& out);
    void computeTargetCoverage();
    void computeDropout();

    int32_t targetCursor = 0, baitCursor = 0;
    const char* contig = nullptr;  // of the cursors
    const std::vector<IntervalList::Target>* contigTargets = nullptr;
    const std::vector<IntervalList::Target>* contigBaits = nullptr;
    std::vector<const IntervalList::Target*> overlapping, near;  // scratch
};

#endif
