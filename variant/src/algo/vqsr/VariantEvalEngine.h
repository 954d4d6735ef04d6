#ifndef ALGO_VQSR_VARIANTEVALENGINE_H
#define ALGO_VQSR_VARIANTEVALENGINE_H

// One worker's part of VariantEvaluator: per step, pairs every evaluation
// record with at most one comparison record of each comparison track at the
// same position and counts the pairs into the shard's state slots.

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/Algo.h"
#include "algo/vqsr/VariantEvalRecord.h"
#include "readdata/VCFCache.h"

class VariantEvaluator;

namespace vareval {

class Evaluation;

class Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, VariantEvaluator* stage);
    ~Engine() override;

    void init() override;
    void exec(Locus start, Locus end) override;
    Algo::Result* done() override;

    // Stratifies the pair and counts it into every evaluator's slots of
    // every state combination it belongs to.
    void count(const RecordPair& pair);

    std::vector<std::unique_ptr<VCFCache>> evalCaches, compCaches;
    std::vector<Evaluation*> states;
    uint64_t processedLoci = 0;

private:
    struct Item {
        int32_t pos;
        int32_t order;  // list order within the step: eval tracks, then comp tracks
        bool eval;      // made from an evaluation record
        int32_t track;
        RecordPair pair;
    };
    void fetchTrack(VCFCache& cache, Locus start, Locus end, bool eval, int track);
    void countPosition(Item* first, Item* last);

    VariantEvaluator* stage_;
    std::vector<const VCFCache::Event*> fetched_;
    std::vector<Item> items_;
    std::vector<std::vector<bool>> bits_;
};

} // namespace vareval

#endif
