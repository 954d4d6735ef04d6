#ifndef ALGO_VQSR_COLLECTVCMETRICS_H
#define ALGO_VQSR_COLLECTVCMETRICS_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/metrics/VariantCallingMetrics.h"

class VCFCache;

// --algo CollectVCMetrics -v calls.vcf -d dbsnp.vcf PREFIX: counts every
// call against the dbSNP records at and over its position and writes
// PREFIX.variant_calling_summary_metrics (all samples) and
// PREFIX.variant_calling_detail_metrics (one row per sample).
class CollectVCMetrics : public Algo {
public:
    class Engine;
    class Result;

    CollectVCMetrics(AlgoContext& context, int argc, char** argv);
    ~CollectVCMetrics() override;

    // Mode check, then the outputs are emptied (they were opened, not
    // truncated, at construction, so that the driver can refuse an output
    // over an input first).
    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;

    const std::vector<std::string>& sampleNames() const { return samples; }

private:
    struct Output {
        std::string path;
        int fd = -1;
        FILE* file = nullptr;
        bool created = false;
    };
    void discardOutputs();
    void write(Output& out, const std::string& text);

    std::string vcfPath, dbsnpPath, prefix, commandLine;
    std::vector<std::string> samples;
    VariantCallingSummaryMetrics summary;
    std::vector<VariantCallingDetailMetrics> details;
    std::unique_ptr<VCFCache> calls, dbsnp;
    Output outputs[2];  // summary, detail

    friend class Engine;
};

class CollectVCMetrics::Result : public Algo::Result {
public:
    VariantCallingSummaryMetrics summary;
    std::vector<VariantCallingDetailMetrics> details;
};

class CollectVCMetrics::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, CollectVCMetrics* algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    std::unique_ptr<VCFCache> calls, dbsnp;
    VariantCallingCounter counter;
    std::vector<const VCFCache::Event*> callRecords, knownRecords;
    std::vector<int> knownClasses;
    size_t samples;
};

#endif
