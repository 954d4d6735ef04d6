#ifndef ALGO_PHMM_HAPLOMODEL_H
#define ALGO_PHMM_HAPLOMODEL_H

#include <cstdint>
#include <memory>

#include "algo/vcall/IndelQualModel.h"
#include "algo/vcall/PairHMMModel.h"

// The assembly callers' model: gap-open qualities from BI/BD capped by the
// PCR indel model at each tandem repeat, base qualities capped by mapping
// quality; afterwards a floor under each read's likelihoods and a filter on
// reads that no haplotype explains.
class HaploModel : public PairHMM::Model {
public:
    HaploModel() = default;
    bool setParams(const Params& params) override;
    int scratchSize(int maxReadLength) const override { return 4 * maxReadLength; }
    int setupRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const override;
    void postProcessRow(const ReadClip& clip, double* row, int haplotypes, int refIndex) const override;

    std::unique_ptr<IndelQualModel> indelQualModel;  // null: no PCR indel model
    uint8_t insQualCap = 255;
    uint8_t delQualCap = 255;
    uint8_t constantGCP = 10;
    uint8_t mapQualCap = 0;  // 0: the read's mapping quality
    uint8_t baseQualThresh = 18;
    double log10MismapRate = -4.5;
    double maxErrorRatePerBase = 0.02;
    double maxErrorsForRead = 2.0;
    double log10QualPerBase = -4.0;
    int32_t filterPoorlyModeledRead = 1;
    int32_t useSymmetricalCap = 0;
};

// The shortest tandem repeat that starts right after position i of the n
// bases B (0 <= i <= n - 2): unit B[i+1 .. i+unitLength], counted on both
// sides; a unit of one base and count 1 when nothing repeats.
void findTandemRepeat(const uint8_t* B, int n, int i, int& unitLength, int& count);
// The same where 16 bytes from B + i + 1 may be read, whatever lies past
// B + n: one compare of those bytes with themselves per unit length.
void findTandemRepeatPadded(const uint8_t* B, int n, int i, int& unitLength, int& count);

#endif
