#ifndef ALGO_CNV_ALLELICFRACTION_H
#define ALGO_CNV_ALLELICFRACTION_H

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/ACNVSegment.h"
#include "algo/cnv/HetSite.h"
#include "algo/cnv/Matrix.h"
#include "algo/cnv/Segments.h"
#include "base/BrentOptimizer.h"
#include "base/JavaRandom.h"

class thread_coop;

namespace cnv {

class WorkTeam;
// The one optimizer of the allele-fraction fits (1000 iterations, thresholds
// 0.001), and the generator of the merge tie-breaks (state 0 until
// AllelicFraction::initialize seeds it with 42). Neither is locked: the
// modelling runs on one thread.
extern BrentOptimizer allelicFractionOptimizer;
extern JavaUtil::Random mergeTieRandom;

// Log-likelihood of a site's counts (a alternate, r reference) for minor
// fraction f, either allele minor with equal weight, the reference sampled
// with relative weight lambda.
double siteFractionLogLikelihood(int a, int r, double lambda, double f);
// The same integrated over a Gamma(alpha, rate beta) bias by a Gamma shape
// matched at the integrand's mode. No guard: degenerate arguments give NaN or
// an infinity.
double hetSiteLogLikelihood(int a, int r, double alpha, double beta, double f);
// Where the fit of a site's minor fraction starts: a / n folded below 0.5.
double siteFractionStart(int a, int r);

// The tumour's heterozygous sites with a model of their allele counts: each
// segment of the SNP segmentation has a minor-allele fraction, the reference
// is sampled with a Gamma-distributed bias (mean meanBias, variance
// biasVariance) and a share outlierProbability of the sites are outliers
// with a uniform allele fraction.
class AllelicFraction {
public:
    using Target = IntervalList::Target;

    AllelicFraction();
    virtual ~AllelicFraction();
    AllelicFraction(const AllelicFraction&) = delete;
    AllelicFraction& operator=(const AllelicFraction&) = delete;
    AllelicFraction(AllelicFraction&&);
    AllelicFraction& operator=(AllelicFraction&&);

    // --- the model ---
    // One maximum-likelihood minor fraction per site at bias lambda; the
    // cache when lambda is within 1e-8 of the cache bias.
    std::vector<double> estimateSiteFractions(double lambda);
    // Sum over the sites of segment s of the outlier / alt-minor / alt-major
    // mixture; 0 for a segment without sites.
    double segmentLogLikelihood(int s, double mu, double variance, double pi, double f);
    double totalLogLikelihood(double mu, double variance, double pi);
    void initialMinorFractions();
    double fitMeanBias();
    double fitBiasVariance();
    double fitOutlierProbability();
    std::vector<double> fitMinorFractions();
    // Alternates the fits until the likelihood moves by less than 0.5 (never
    // after the first iteration, at most 50); returns the iterations run.
    int estimateParameters();

    // --- SNP segmentation ---
    // inputSites -> sites, contigs in byte order; a contig whose sites form
    // two separate runs is refused.
    void groupSitesByContig();
    // Pseudo-targets, optimizer settings, the site estimates at bias 1,
    // the tie-break seed.
    void initialize();
    // One circular binary segmentation of the log2 site estimates.
    void segmentSnps();
    // Segmentation alternated with parameter fits until the breakpoints
    // repeat or maxRounds passes have been fitted.
    void runSnpSegmentation(int maxRounds);

    // --- choosing the neighbour a segment merges into ---
    // (left, right) weights; the larger wins, a tie goes to mergeTieRandom.
    std::pair<double, double> neighbourWeights(const ACNVSegment& left, const ACNVSegment& middle,
                                               const ACNVSegment& right) const;
    std::pair<double, double> alleleNeighbourWeights(const ACNVSegment& left, const ACNVSegment& middle,
                                                     const ACNVSegment& right) const;
    std::pair<double, double> copyRatioNeighbourWeights(const ACNVSegment& left, const ACNVSegment& middle,
                                                        const ACNVSegment& right) const;

    std::vector<HetSite> sites;
    std::vector<HetSite> inputSites;
    std::vector<std::string> contigRuns;
    std::vector<std::string> sortedContigs;
    // One one-base pseudo-target per site, named contig_position; the contig
    // texts live in siteContigs so that they never move.
    std::deque<std::string> siteContigs;
    std::deque<Target> siteTargetStore;
    std::vector<const Target*> siteTargets;
    std::unique_ptr<Segments> snpSegmentation;
    std::vector<double> minorFractions;
    std::vector<double> siteFractionCache;
    double cacheBias = 1;
    double meanBias = 1;
    double biasVariance = 0.1;
    double outlierProbability = 0.01;

    // Where the debug dumps go: segmentationDumpDir when set, else beside
    // outputPath (its directory, names prefixed by its base name); each dump
    // gets a unique name.
    std::string segmentationDumpDir;
    std::string outputPath;

    // Off, every likelihood evaluation recomputes the count terms of each
    // site (the bench's baseline; the results are the same).
    bool cacheSiteConstants = true;
    // Where the mixture terms of the distinct count pairs are computed; the
    // sums then run site by site in order, so a likelihood is the same with
    // or without a pool and at any thread count.
    thread_coop* pool = nullptr;
    // Work done by runSnpSegmentation, for the callers' progress lines.
    int segmentationPasses = 0;
    int parameterFits = 0;
    // The total log-likelihood after each iteration of the last
    // estimateParameters.
    std::vector<double> fitTrace;

private:
    struct SiteTerms;
    // The likelihood sums of the given segments at their minor fractions.
    std::vector<double> segmentSums(const std::vector<int>& segments, double mu, double variance, double pi,
                                    const std::vector<double>& fractions);
    // The count terms of the sites; built on first use after grouping or
    // initialize (which drop them), and again when the number of sites changes.
    SiteTerms& siteTerms();
    void dropSiteTerms();
    // The per-range caches of the count terms, stale after a new segmentation.
    void forgetSegmentRanges();
    std::string dumpPath(const std::string& name) const;

    std::unique_ptr<SiteTerms> terms_;
    // Helpers of the pool for the likelihood sums, while they are used.
    std::unique_ptr<WorkTeam> team_;
    // The team when the pool has threads to lend, else null.
    WorkTeam* sumTeam();
};

// The two-sample Kolmogorov-Smirnov distance: the largest gap between the
// two empirical distribution functions, ties counted on both sides.
double ksDistance(std::vector<double> a, std::vector<double> b);
// The median of all differences a[i] - b[j].
double medianPairwiseDifference(const std::vector<double>& a, const std::vector<double>& b);
// (alt / (ref + alt), ref + alt); throws RuntimeError without reads.
std::pair<double, int> altAlleleFraction(int ref, int alt);

// Cuts every contig at the boundaries of both segmentations and removes
// target-only middles that are not a CNV segment of their own.
std::vector<ACNVSegment> mergeSnpAndCnvSegments(AllelicFraction& af, const Segments& cnvSegmentation);
// Merges every record with fewer than minWidth targets into a neighbour of
// its contig; returns a copy of the result.
std::vector<ACNVSegment> mergeSmallSegments(AllelicFraction& af, std::vector<ACNVSegment>& segments, int minWidth);
std::string segmentLabel(const ACNVSegment& r, uint32_t start, uint32_t end);

}  // namespace cnv

#endif
