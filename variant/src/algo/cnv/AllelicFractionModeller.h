#ifndef ALGO_CNV_ALLELICFRACTIONMODELLER_H
#define ALGO_CNV_ALLELICFRACTIONMODELLER_H

#include <vector>

#include "algo/cnv/ACNVSegment.h"
#include "algo/cnv/PosteriorSummary.h"
#include "base/JavaRandom.h"

namespace cnv {

class AllelicFraction;

// The allele-fraction half of the allelic model: a chain over the mean
// allelic bias, its variance, the outlier probability and one minor-allele
// fraction per segment, started at the maximum-likelihood estimates of the
// AllelicFraction (whose segments must match the list one to one).
class AllelicFractionModeller {
public:
    AllelicFractionModeller() = default;
    virtual ~AllelicFractionModeller() = default;

    void initialize(const std::vector<ACNVSegment>& segments, AllelicFraction* af);
    void run(JavaUtil::Random& rng, int samples, int burnIn);

    double sampleMeanBias(JavaUtil::Random& rng);
    double sampleBiasVariance(JavaUtil::Random& rng);
    double sampleOutlierProbability(JavaUtil::Random& rng);
    std::vector<double> sampleMinorFractions(JavaUtil::Random& rng);

    std::vector<PosteriorSummary> minorFractionPosteriors(double alpha) const;
    PosteriorSummary meanBiasPosterior(double alpha) const;
    PosteriorSummary biasVariancePosterior(double alpha) const;
    PosteriorSummary outlierProbabilityPosterior(double alpha) const;

    double meanBias = 0;
    double biasVariance = 0;
    double outlierProbability = 0;
    std::vector<double> minorFractions;
    std::vector<double> keptMeanBiases;
    std::vector<double> keptBiasVariances;
    std::vector<double> keptOutlierProbabilities;
    std::vector<std::vector<double>> keptMinorFractions;
    std::vector<ACNVSegment> segments;
    AllelicFraction* allelicFraction = nullptr;
    double meanBiasWidth = 0;
    double biasVarianceWidth = 0;
    double outlierProbabilityWidth = 0;
    std::vector<double> minorFractionWidths;
};

}  // namespace cnv

#endif
