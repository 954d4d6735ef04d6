// Metric stages that are listed already but not built yet: creating one ends
// set-up with a clear message. Each line goes when its stage arrives.

#include "algo/Algo.h"
#include "base/ErrorFormat.h"

ERROR_FORMATS("%s: not available yet\n");

namespace {

struct PendingMetricStage : Algo {
    PendingMetricStage(AlgoContext& context, int argc, char** argv) : Algo(context, argv[0]) {
        if (context.mode == kModeUsage) {
            modes |= 1 << kModeUsage;
            fprintf(stderr, "Usage for %s: not available yet\n\n", name.c_str());
            return;
        }
        throw InvalidArgument(format_error("%s: not available yet\n", name.c_str()));
    }
    void merge(const Shard&, Result* result) override { delete result; }
    Engine* newEngine(const AlgoContext&) override { return nullptr; }
};

TemplateAlgoBuilder<PendingMetricStage> baseDistribution("BaseDistributionByCycle", "Metrics");
TemplateAlgoBuilder<PendingMetricStage> qualityYield("QualityYield", "Metrics");

}  // namespace
