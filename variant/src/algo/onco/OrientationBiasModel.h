#ifndef ALGO_ONCO_ORIENTATIONBIASMODEL_H
#define ALGO_ONCO_ORIENTATIONBIASMODEL_H

// Per-context priors of the twelve orientation states, learnt by the
// OrientationBias stage and read back by the filtering stage: the
// beta-binomial likelihoods, the posteriors of one site, the
// expectation-maximisation over depth histograms and alt-site rows, and the
// prior table file.

#include <array>
#include <map>
#include <string>
#include <vector>

#include "algo/onco/BetaBinomial.h"
#include "algo/onco/OrientationContexts.h"

class thread_coop;

class HistogramSet;

class OrientationBiasModel {
public:
    typedef std::array<double, kNumStates> StateVector;
    typedef std::map<std::string, std::vector<SiteStats>> AltSites;

    // Fixed hyper-parameters; the learner and the filtering stage share them.
    int max_iterations = 20;
    double convergence_threshold = 0.0001;
    double artifact_depth_alpha = 1.0;
    double artifact_depth_beta = 9.0;
    double hom_depth_first = 3.0;
    double hom_depth_second = 10000.0;
    double germline_het_depth = 5.0;
    double genotype_f1r2 = 10.0;
    double somatic_het_depth_alpha = 2.0;
    double somatic_het_depth_beta = 5.0;
    double artifact_f1r2_first = 100.0;
    double artifact_f1r2_second = 1.0;

    std::vector<std::string> contexts;
    std::map<std::string, StateVector> pseudo_counts;
    std::map<std::string, StateVector> priors;
    std::map<std::string, StateVector> log_priors;
    std::map<std::string, int> num_ref_examples;
    std::map<std::string, int> num_alt_examples;
    std::map<std::string, int> num_examples;
    std::vector<BetaBinomial> alt_depth_dists;
    std::vector<BetaBinomial> f1r2_dists;

    // The canonical contexts with their initial priors, distributions and
    // zero example counts.
    void init();
    void initPriors();
    void initDistributions();

    // Replaces the priors with the rows of a prior table; the SAMPLE= line,
    // when present, must name tumorSample.
    void loadPriorTable(const std::string& path, const std::string& tumorSample);
    // The prior table of all 64 contexts (a non-canonical one mirrors its
    // canonical context). stage prefixes the messages.
    void writePriorTable(const std::string& path, const std::string& sample, const std::string& stage) const;

    // Posterior probabilities of the twelve states at one site (they sum to
    // 1). The context is looked up as given (RuntimeError when unknown).
    StateVector statePosteriors(const std::string& context, char alt, int altCount, int altF1R2, int depth,
                                bool excludeHomRef) const;

    // Expectation-maximisation on folded inputs: the reference set named by
    // canonical contexts, the single-alt set by canonical single-alt names,
    // the alt-site rows by canonical context. Contexts that have not settled
    // after the last iteration are named in a warning and keep its priors.
    // Contexts are fitted apart (on the pool when one is given): each one's
    // iterations read only its own priors, so the result does not depend on it.
    void learn(const HistogramSet& ref, const HistogramSet& alt, const AltSites& altSites,
               thread_coop* pool = nullptr);

    // The base-10 scores of the states for one site before normalisation;
    // -1000000 (times log10 e) where a state is not scored.
    void scoreStates(const StateVector& logPriors, int refCode, int altCode, int depth, int altCount, int altF1R2,
                     double* out) const;

private:
    const StateVector& logPriorsOf(const std::string& context) const;
};

#endif
