/*
 * Wraps the alignment summary in a multi-category metric and plugs it into the read metrics algo
 * through a factory.
 */
#ifndef ALGO_METRICS_ALIGNMENTSTAT_H
#define ALGO_METRICS_ALIGNMENTSTAT_H

#include <string>
#include <vector>

#include "algo/metrics/AlignmentSummaryMetric.h"
#include "algo/metrics/MultiLevelMetrics.h"
#include "algo/metrics/ReadMetricsAlgo.h"

// The alignment summary kept per pairing category.
class MultiCategroyAlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    typedef MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder> Metric;
    MultiCategroyAlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters, bool hasReference,
                                               int32_t chimeraLimit, bool conversion)
        : builder(adapters, hasReference, chimeraLimit, conversion) {}
    // The settings go in by address and live in builder, so this factory has to outlive the
    // metrics it creates.
    ReadMetrics* create() override { return new Metric(&builder.settings); }

    // Expands the adapters into k-mers once, at construction; the metrics made later share that
    // list.
    AlignmentSummaryMetricBuilder builder;
};

// --algo AlignmentStat: the alignment summary table.
class AlignmentStat : public ReadMetricsAlgo {
public:
    AlignmentStat(AlgoContext& context, int argc, char** argv);
    // The adapters used unless --adapter_seq replaces them.
    static std::vector<std::string> defaultAdapters();
};

#endif
