#ifndef ALGO_CNV_ACNVMODELLER_H
#define ALGO_CNV_ACNVMODELLER_H

#include <functional>
#include <string>
#include <vector>

#include "algo/cnv/ACNVSegment.h"
#include "algo/cnv/AllelicFractionModeller.h"
#include "algo/cnv/CopyRatioModeller.h"
#include "algo/cnv/PosteriorSummary.h"
#include "base/JavaRandom.h"

namespace cnv {

class AllelicFraction;

// The joint allelic copy-number model of the tumour: both chains fitted to
// the current segments (each from seed 42), one copy-ratio and one
// minor-fraction summary per segment, merging of similar neighbours, and
// the result files.
class ACNVModeller {
public:
    ACNVModeller(const std::vector<ACNVSegment>& segments, AllelicFraction* af, int copyRatioSamples,
                 int copyRatioBurnIn, int alleleFractionSamples, int alleleFractionBurnIn);
    virtual ~ACNVModeller() = default;

    void fit();
    // One left-to-right pass; a merged record carries the combined summaries.
    void mergeSimilarSegments(double copyRatioThresh, double alleleFractionThresh);
    // out.seg, out.af.param and out.cr.param: all three complete or none left.
    void writeResults(const std::string& out, const std::string& sample) const;
    size_t segmentCount() const { return segments.size(); }

    std::vector<ACNVSegment> segments;
    AllelicFraction* allelicFraction;
    JavaUtil::Random rng;
    int copyRatioSamples, copyRatioBurnIn, alleleFractionSamples, alleleFractionBurnIn;
    std::vector<PosteriorSummary> copyRatioSummaries;
    std::vector<PosteriorSummary> alleleFractionSummaries;
    CopyRatioModeller copyRatio;
    AllelicFractionModeller alleleFraction;
    // Fits done so far (the progress lines and tests read it).
    int fits = 0;
};

// The merging passes after the initial fit: up to maxPasses passes, a refit
// after every pass that is a multiple of refitEvery (0: none), and a final
// fit when the count stops changing or at the last pass. Returns the passes
// run. Debug lines go to stderr when debug is set.
int runMergingLoop(int maxPasses, int refitEvery, const std::function<size_t()>& count,
                   const std::function<void()>& merge, const std::function<void()>& fit, bool debug);

}  // namespace cnv

#endif
