#ifndef ALGO_PHMM_TUMORNORMALMODEL_H
#define ALGO_PHMM_TUMORNORMALMODEL_H

#include "algo/vcall/HaploModel.h"

// Two HaploModels: one for the reads of the normal sample (mapping-quality
// cap 60 by default), one for the rest. Settings prefixed "normal:" or
// "tumor:" reach one side, others both.
class TumorNormalModel : public PairHMM::Model {
public:
    explicit TumorNormalModel(int normalSampleIndex);
    bool setParams(const Params& params) override;
    int scratchSize(int maxReadLength) const override { return 4 * maxReadLength; }
    int setupRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const override;
    void postProcessRow(const ReadClip& clip, double* row, int haplotypes, int refIndex) const override;

    const HaploModel& side(const ReadClip& clip) const;

    int32_t normalSampleIndex;
    HaploModel tumor;
    HaploModel normal;
};

#endif
