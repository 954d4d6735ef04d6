#ifndef ALGO_VARCAL_GAUSSIANMIXTUREMODEL_H
#define ALGO_VARCAL_GAUSSIANMIXTUREMODEL_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "algo/vqsr/Datum.h"
#include "algo/vqsr/MixtureMath.h"
#include "algo/vqsr/MultivariateGaussian.h"
#include "algo/vqsr/VarCalParam.h"

class thread_coop;
namespace JavaUtil {
class Random;
}

// An allocator whose new elements are left unset. The E-step writes every
// responsibility before anything reads it, so its pages are first touched by
// the pool's chunk tasks instead of being zeroed on one thread.
template <class T>
struct UnsetAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

// A mixture of Gaussians over the annotation vectors of variant calls:
// trained by k-means and variational Bayes EM, then scoring calls. Every pass
// over the data is cut into chunks of param.partsize datums, one task per
// chunk on the pool, combined in chunk order on the calling thread, so results
// depend on the seed and partsize but never on the number of threads.
class GaussianMixtureModel {
public:
    GaussianMixtureModel(int numGaussians, int numAnnotations, const VarCalParam& param, JavaUtil::Random* rng);
    virtual ~GaussianMixtureModel();
    GaussianMixtureModel(const GaussianMixtureModel&) = delete;
    GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

    void dump(FILE* f) const;

    // Training. Refuses max_iter or partsize below 1 (InvalidArgument).
    void train(std::vector<Datum*>& data);
    void initRandomModel(std::vector<Datum*>& data, int numKMeansIterations);
    void kmeansAssign(std::vector<Datum*>& data);
    void kmeansUpdate(std::vector<Datum*>& data);
    void EStep(std::vector<Datum*>& data);
    void MStep(std::vector<Datum*>& data);
    double updateMixtureWeights();
    void evaluateModelParam(std::vector<Datum*>& data);
    void updateComponents(std::vector<Datum*>& data, const std::vector<double>& m0, const DMatrix& S0,
                          double shrinkage, double dirichlet, double priorCounts, bool mle);

    // Scoring: lod becomes the mixture's log10 likelihood, or with contrastive
    // prior + lod - likelihood. Missing values are averaged over draws from
    // per-chunk generators. Refuses iter_for_marginal below 1.
    void evaluateData(std::vector<Datum*>& data, bool contrastive);
    double log10Likelihood(Datum& d, JavaUtil::Random& g) const;
    double marginalLog10Likelihood(Datum& d, JavaUtil::Random& g) const;
    double log10LikelihoodInDimension(const Datum& d, int j) const;
    // logScales: dimensionLogScales() of this model, or null.
    double log10LikelihoodInDimension(const Datum& d, int j, const double* logScales) const;
    // log10(sigma(j, j) sqrt(2 pi)) of every component k and annotation j, at k n + j.
    std::vector<double> dimensionLogScales() const;

    int32_t numGaussians;
    VarCalParam param;
    std::vector<double> empiricalMu;
    DMatrix empiricalSigma;
    std::vector<BayesianMultivariateGaussian*> gaussians;  // owned
    std::vector<double> mixtureWeightLog10;
    using Responsibilities = std::vector<double, UnsetAllocator<double>>;
    std::vector<Responsibilities> responsibilities;  // per component, one per datum
    bool readyForEvaluation = false;
    std::atomic<bool> ok{true};
    JavaUtil::Random* rng;       // not owned
    thread_coop* pool = nullptr;  // not owned; null runs every pass inline

private:
    int numChunks(size_t n) const;
    void evaluateChunk(std::vector<Datum*>& data, size_t begin, size_t end, bool contrastive,
                       JavaUtil::Random& g);
};

// Sets each datum's culprit: the annotation whose one-dimensional good minus
// bad log10 likelihood is lowest (-1 when none can be scored).
void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel* good, GaussianMixtureModel* bad);

#endif
