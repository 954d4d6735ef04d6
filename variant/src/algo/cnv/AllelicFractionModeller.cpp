/*
 * Samples the posterior of the allele-fraction parameters with a Markov chain that redraws one
 * parameter at a time by slice sampling, the others held at their current values. The chain starts
 * from the maximum-likelihood fit, which also supplies the point where each slice width is
 * measured. The single-parameter samplers only return a draw; run stores it and collects the draws
 * after burn-in, which the posterior methods then summarise. Initialize must therefore come before
 * run, and run before the summaries. The AllelicFraction is shared, not copied: its minor
 * fractions are overwritten as the chain moves.
 */
#include "algo/cnv/AllelicFractionModeller.h"

#include <limits>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/SliceSampler.h"

namespace cnv {

// Keeps the pointer, so af must outlive the sampling. Position i in the list serves as segment
// number i in af, so both must have the same order.
void AllelicFractionModeller::initialize(const std::vector<ACNVSegment>& list, AllelicFraction* af) {
    segments = list;
    allelicFraction = af;
    af->estimateParameters();
    meanBias = af->meanBias;
    biasVariance = af->biasVariance;
    outlierProbability = af->outlierProbability;
    minorFractions = af->minorFractions;
    // Each width is measured along one parameter with the other ones fixed at these fitted values.
    const double mu = meanBias, var = biasVariance, pi = outlierProbability;
    meanBiasWidth = estimateSliceWidth([af, var, pi](double x) { return af->totalLogLikelihood(x, var, pi); }, mu);
    biasVarianceWidth = estimateSliceWidth([af, mu, pi](double x) { return af->totalLogLikelihood(mu, x, pi); }, var);
    outlierProbabilityWidth =
        estimateSliceWidth([af, mu, var](double x) { return af->totalLogLikelihood(mu, var, x); }, pi);
    minorFractionWidths.assign(segments.size(), 0);
    for (size_t i = 0; i < segments.size(); ++i) {
        const int s = (int)i;
        const double f = i < minorFractions.size() ? minorFractions[i] : 0.5;
        minorFractionWidths[i] = estimateSliceWidth(
            [af, s, mu, var, pi](double x) { return af->segmentLogLikelihood(s, mu, var, pi, x); }, f);
    }
    // Only here are the kept draws dropped; a second run without initialize continues the chain
    // and appends to them.
    keptMeanBiases.clear();
    keptBiasVariances.clear();
    keptOutlierProbabilities.clear();
    keptMinorFractions.clear();
}

double AllelicFractionModeller::sampleMeanBias(JavaUtil::Random& rng) {
    AllelicFraction* af = allelicFraction;
    const double var = biasVariance, pi = outlierProbability;
    return sliceSample(
        rng, [af, var, pi](double x) { return af->totalLogLikelihood(x, var, pi); }, 0, 5, meanBias, meanBiasWidth);
}

double AllelicFractionModeller::sampleBiasVariance(JavaUtil::Random& rng) {
    AllelicFraction* af = allelicFraction;
    const double mu = meanBias, pi = outlierProbability;
    return sliceSample(
        rng, [af, mu, pi](double x) { return af->totalLogLikelihood(mu, x, pi); }, 0, 1, biasVariance,
        biasVarianceWidth);
}

double AllelicFractionModeller::sampleOutlierProbability(JavaUtil::Random& rng) {
    AllelicFraction* af = allelicFraction;
    const double mu = meanBias, var = biasVariance;
    return sliceSample(
        rng, [af, mu, var](double x) { return af->totalLogLikelihood(mu, var, x); }, 0, 0.1, outlierProbability,
        outlierProbabilityWidth);
}

std::vector<double> AllelicFractionModeller::sampleMinorFractions(JavaUtil::Random& rng) {
    AllelicFraction* af = allelicFraction;
    const double mu = meanBias, var = biasVariance, pi = outlierProbability;
    std::vector<double> out(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        // Without SNPs there is no likelihood to sample from. The NaN holds the segment's place so
        // that later indexes still match the list, and no random numbers are spent on it.
        if (segments[i].numSnps == 0) {
            out[i] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        const int s = (int)i;
        out[i] = sliceSample(
            rng, [af, s, mu, var, pi](double x) { return af->segmentLogLikelihood(s, mu, var, pi, x); }, 0, 0.5,
            minorFractions[i], minorFractionWidths[i]);
    }
    return out;
}

void AllelicFractionModeller::run(JavaUtil::Random& rng, int samples, int burnIn) {
    if (samples < 2) return;
    for (int i = 1; i < samples; ++i) {
        // Each draw is stored at once because the next sampler conditions on it.
        meanBias = sampleMeanBias(rng);
        biasVariance = sampleBiasVariance(rng);
        outlierProbability = sampleOutlierProbability(rng);
        minorFractions = sampleMinorFractions(rng);
        // The next iteration's total likelihood reads the fractions there.
        allelicFraction->minorFractions = minorFractions;
        // The starting point counts as sample 0 and is never kept: samples 200 with burnIn 50
        // keeps iterations 50 to 199, 150 draws, while burnIn 0 keeps 199.
        if (i >= burnIn) {
            keptMeanBiases.push_back(meanBias);
            keptBiasVariances.push_back(biasVariance);
            keptOutlierProbabilities.push_back(outlierProbability);
            keptMinorFractions.push_back(minorFractions);
        }
    }
}

std::vector<PosteriorSummary> AllelicFractionModeller::minorFractionPosteriors(double alpha) const {
    std::vector<PosteriorSummary> out;
    std::vector<double> column(keptMinorFractions.size());
    for (size_t s = 0; s < segments.size(); ++s) {
        // Draws are stored per iteration, so one segment's values are gathered across them; the
        // buffer is fully overwritten for each segment.
        for (size_t k = 0; k < keptMinorFractions.size(); ++k) column[k] = keptMinorFractions[k][s];
        out.push_back(posteriorSummary(column, alpha));
    }
    return out;
}

PosteriorSummary AllelicFractionModeller::meanBiasPosterior(double alpha) const {
    return posteriorSummary(keptMeanBiases, alpha);
}

PosteriorSummary AllelicFractionModeller::biasVariancePosterior(double alpha) const {
    return posteriorSummary(keptBiasVariances, alpha);
}

PosteriorSummary AllelicFractionModeller::outlierProbabilityPosterior(double alpha) const {
    return posteriorSummary(keptOutlierProbabilities, alpha);
}

}  // namespace cnv
