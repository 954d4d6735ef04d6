#ifndef ALGO_CNV_COPYRATIOMODELLER_H
#define ALGO_CNV_COPYRATIOMODELLER_H

#include <vector>

#include "algo/cnv/ACNVSegment.h"
#include "algo/cnv/PosteriorSummary.h"
#include "base/JavaRandom.h"

namespace cnv {

// The copy-ratio half of the allelic model: each segment's targets are
// normal around the segment's mean with one shared variance, except
// outliers, uniform over the range of all values. A Gibbs chain redraws the
// variance, the outlier probability, the means and the outlier bits in turn.
class CopyRatioModeller {
public:
    CopyRatioModeller() = default;
    virtual ~CopyRatioModeller() = default;

    // Data and starting state from the segments' targets; drops all samples.
    void initialize(const std::vector<ACNVSegment>& segments);
    // n - 1 iterations; those from burnIn on (and never the 0th) are kept.
    void run(JavaUtil::Random& rng, int samples, int burnIn);

    double sampleVariance(JavaUtil::Random& rng);
    double sampleOutlierProbability(JavaUtil::Random& rng);
    std::vector<double> sampleSegmentMeans(JavaUtil::Random& rng);
    std::vector<std::vector<bool>> sampleOutlierIndicators(JavaUtil::Random& rng);

    double varianceLogLikelihood(double variance) const;
    double segmentMeanLogLikelihood(double mean, int segment) const;

    std::vector<PosteriorSummary> segmentMeanPosteriors(double alpha) const;
    PosteriorSummary variancePosterior(double alpha) const;
    PosteriorSummary outlierProbabilityPosterior(double alpha) const;

    std::vector<double> means;
    std::vector<std::vector<bool>> outliers;
    double variance = 0;
    double outlierProbability = 0.05;
    std::vector<std::vector<double>> keptMeans;
    std::vector<std::vector<std::vector<bool>>> keptOutliers;
    std::vector<double> keptVariances;
    std::vector<double> keptOutlierProbabilities;
    std::vector<ACNVSegment> segments;
    std::vector<std::vector<double>> targetValues;
    double initialVariance = 0;
    double varianceSliceWidth = 0;
    double minValue = 0;
    double maxValue = 0;
    double meanSliceWidth = 0;
    double outlierLogDensity = 0;
    int totalTargets = 0;
};

}  // namespace cnv

#endif
