#ifndef ALGO_VQSR_VARIANTEVALUATOR_H
#define ALGO_VQSR_VARIANTEVALUATOR_H

// --algo VariantEvaluator: counts evaluation call sets against comparison
// call sets (dbSNP among them), split by comparison track, evaluation track
// and novelty, and writes the eight tables of a version 1.1 report.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/vqsr/VariantEvalCounting.h"
#include "algo/vqsr/VariantEvalStratifier.h"

class VCFCache;

class VariantEvaluator : public Algo {
public:
    static const int kEvaluators = 8;

    // Counts of one shard: the traversed loci and one slot per (state
    // combination, evaluator), each null or owned.
    class Result : public Algo::Result {
    public:
        ~Result() override;
        uint64_t processedLoci = 0;
        std::vector<vareval::Evaluation*> states;
    };

    VariantEvaluator(AlgoContext& context, int argc, char** argv);
    ~VariantEvaluator() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;

    // The report of the merged counts (the close step without the file).
    void writeReport(FILE* out) const;

    std::string outputPath;
    std::vector<std::string> evalPaths, evalNames;
    std::vector<std::string> compPaths, compNames;
    std::set<int> knownComps;
    std::vector<std::unique_ptr<vareval::Evaluator>> evaluators;
    std::vector<std::unique_ptr<vareval::Stratifier>> stratifiers;
    std::vector<std::vector<std::string>> stateNames;
    size_t slotCount = 0;
    Result merged;
    std::vector<std::unique_ptr<VCFCache>> evalCaches, compCaches;
};

#endif
