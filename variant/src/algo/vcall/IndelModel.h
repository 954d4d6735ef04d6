#ifndef ALGO_PHMM_INDELMODEL_H
#define ALGO_PHMM_INDELMODEL_H

#include <vector>

#include "algo/vcall/PairHMMModel.h"

// The pileup genotyper's model: gap-open penalties from homopolymer run
// lengths (or the read's BI/BD tags), base qualities as they are, no
// post-processing.
class IndelModel : public PairHMM::Model {
public:
    IndelModel(uint8_t gop, uint8_t gcp);
    bool setParams(const Params& params) override;
    int scratchSize(int maxReadLength) const override { return maxReadLength; }
    int setupRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const override;
    void postProcessRow(const ReadClip&, double*, int, int) const override {}

    std::vector<uint8_t> gopTable;  // by run length 1..19
    uint8_t indelGOP;
    uint8_t indelGCP;

private:
    void buildGopTable();
};

#endif
