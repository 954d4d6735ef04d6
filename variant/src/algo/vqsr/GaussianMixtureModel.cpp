/*
 * Fits a mixture of Gaussians to annotation vectors by variational Bayes EM, then scores data with
 * it. Training places the means with k-means, alternates EStep and MStep until the mixture weights
 * settle, and ends with an estimate without priors; the responsibilities carry each datum's share
 * per component from the E-step to the sums of updateComponents. Scoring needs the trained
 * parameters: evaluateData writes a log10 likelihood into lod, or combines it with the lod of an
 * earlier pass, and findCulprit compares two models one annotation at a time. Work is cut into
 * chunks for the pool, with sums kept per chunk so that thread timing does not alter them.
 */
#include "algo/vqsr/GaussianMixtureModel.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "algo/vqsr/ChunkRunner.h"
#include "algo/vqsr/ComponentKernels.h"
#include "base/JavaRandom.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"

ERROR_FORMATS("Gaussian mixture: max_iter must be at least 1, got %d",
              "Gaussian mixture: iter_for_marginal must be at least 1, got %d",
              "Gaussian mixture: partsize must be at least 1, got %d");

// An OpenBLAS under LAPACK would start threads of its own beside the pool's.
extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace {

// Without flags in isNull, a NaN value marks the gap. With flags, the value itself is ignored, so
// a gap filled with a random draw still counts as missing.
bool isMissing(const Datum& d, int j) {
    return d.isNull.empty() ? std::isnan(d.x[size_t(j)]) : bool(d.isNull[size_t(j)]);
}

bool anyMissing(const Datum& d) {
    for (bool b : d.isNull)
        if (b) return true;
    return false;
}

// Passes whose datums are independent of each other run in pieces smaller
// than a chunk: the same results, with less waiting on the last chunks.
size_t pieceSize(int partsize) { return std::min<size_t>(size_t(partsize), 16384); }
// Rounds up: 16384 datums in pieces of 16384 make 1 piece, 16385 make 2. With n = 0 and a piece
// above 1, the division truncates toward zero and gives one piece, whose loop finds nothing to do.
int numPieces(size_t n, size_t piece) { return (int32_t(n) - 1) / int32_t(piece) + 1; }

// A scratch vector per thread, so that scoring allocates nothing per datum.
std::vector<double>& scratch(size_t k) {
    // The vector keeps its contents between calls, so a caller must write an element before
    // reading it. A second call on the same thread returns the same vector, so two uses must not
    // overlap.
    thread_local std::vector<double> v;
    v.resize(k);
    return v;
}

// Kept apart from scratch because EStep holds both at once: the quadratic forms here and the
// per-component values there. Old contents remain here too, so the accumulating callers clear it
// first.
std::vector<double>& quadScratch(size_t k) {
    thread_local std::vector<double> v;
    v.resize(k);
    return v;
}

}  // namespace

GaussianMixtureModel::GaussianMixtureModel(int numGaussians_, int numAnnotations, const VarCalParam& param_,
                                           JavaUtil::Random* rng_)
    : numGaussians(numGaussians_),
      param(param_),
      empiricalMu(size_t(numAnnotations), 0.0),
      empiricalSigma(numAnnotations, numAnnotations),
      rng(rng_) {
    // The weak symbol is null when no OpenBLAS is linked, hence the test before the call.
    if (openblas_set_num_threads) openblas_set_num_threads(1);
    // This diagonal matrix and the zero empiricalMu are the prior scatter and mean that MStep
    // hands to updateComponents.
    for (int i = 0; i < numAnnotations; ++i) empiricalSigma(i, i) = 1.0 / 200.0;
    gaussians.reserve(size_t(numGaussians));
    for (int k = 0; k < numGaussians; ++k) {
        auto* g = new BayesianMultivariateGaussian(numAnnotations);
        g->hp_a = param.prior_counts;
        g->hp_b = param.shrinkage;
        g->hp_lambda = param.dirichlet;
        gaussians.push_back(g);
    }
    // Equal weights to begin with: four Gaussians get log10(0.25), about -0.602, each. The first
    // updateMixtureWeights measures its change against these.
    mixtureWeightLog10.assign(size_t(numGaussians), std::log10(1.0 / numGaussians));
    responsibilities.resize(size_t(numGaussians));
}

GaussianMixtureModel::~GaussianMixtureModel() {
    for (auto* g : gaussians) delete g;
}

// Number of chunks of partsize datums, rounded up: 25 datums with partsize 10 give 24 / 10 + 1 =
// 3. The check comes first because partsize is the divisor, and other methods call this for the
// check alone.
int GaussianMixtureModel::numChunks(size_t n) const {
    if (param.partsize < 1)
        throw InvalidArgument(format_error("Gaussian mixture: partsize must be at least 1, got %d", param.partsize));
    return (int32_t(n) - 1) / param.partsize + 1;
}

void GaussianMixtureModel::dump(FILE* f) const {
    fputs("GaussianMixtureModel: \n", f);
    std::vector<std::pair<double, int>> order;
    for (int k = 0; k < numGaussians; ++k) order.emplace_back(mixtureWeightLog10[size_t(k)], k);
    // Ascending order read backwards prints the heaviest component first; equal weights come out
    // with the higher index first.
    std::sort(order.begin(), order.end());
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        fprintf(f, "Gaussians[%d]:\n", it->second);
        fprintf(f, "    mixtureWeightLog10 = %f\n", it->first);
        gaussians[size_t(it->second)]->dump(f, "    ");
    }
}

// ---- training ----

void GaussianMixtureModel::train(std::vector<Datum*>& data) {
    // Without one E-step there are no responsibilities for the final estimate.
    if (param.max_iter < 1)
        throw InvalidArgument(format_error("Gaussian mixture: max_iter must be at least 1, got %d", param.max_iter));
    numChunks(data.size());  // refuses a bad partsize before any draw
    initRandomModel(data, param.kmeans_iter);
    if (param.debug) {
        fputs("Model after random init\n", stderr);
        dump(stderr);
    }
    // Convergence is tested from iteration min_iter - 1 on, so min_iter 5 allows the earliest stop
    // after the fifth pass (i = 4). Delta is the sum of the absolute changes in the log10 weights;
    // the means and covariances play no part in the test.
    for (int i = 0; i < param.max_iter; ++i) {
        EStep(data);
        MStep(data);
        double delta = updateMixtureWeights();
        if (param.debug) fprintf(stderr, "iter %d: mixture weight delta %.5f\n", i, delta);
        if (i >= param.min_iter - 1 && delta < param.prob_tol) break;
    }
    // Uses the responsibilities of the last E-step as they are, so it has to run before they are
    // given away below.
    evaluateModelParam(data);
    // One value per datum and Gaussian: not kept beside the scoring. Giving
    // hundreds of megabytes back takes a while: a pool task does it beside
    // what follows.
    std::vector<Responsibilities> spent(static_cast<size_t>(numGaussians));
    // The swap leaves one empty vector per Gaussian in the member, so its outer size still fits
    // and a later EStep can resize the inner ones.
    spent.swap(responsibilities);
    // The task owns the moved vectors and refers to nothing in the model, so it may finish after
    // train has returned or the model is gone.
    thread_coop::submit(pool, [r = std::move(spent)]() mutable { std::vector<Responsibilities>().swap(r); });
    if (param.debug) {
        fputs("Model after EM\n", stderr);
        dump(stderr);
    }
}

void GaussianMixtureModel::initRandomModel(std::vector<Datum*>& data, int numKMeansIterations) {
    static TimerStats* timer = TimerStats::lookup("VBEM::initRandomModel");
    ScopedTimer t(timer);
    // Draws come from the shared generator on the calling thread in component order, so a given
    // generator state leads to the same start.
    for (auto* g : gaussians) g->randomizeMu(*rng);
    for (int it = 0; it < numKMeansIterations; ++it) {
        kmeansAssign(data);
        kmeansUpdate(data);
    }
    // k-means served to place the means; its cluster assignments are not used by EM. Covariances
    // and equal masses are set here because the first EStep runs before any MStep has estimated
    // them.
    for (auto* g : gaussians) {
        g->probSum = 1.0 / numGaussians;
        g->randomizeSigma(*rng);
    }
}

void GaussianMixtureModel::kmeansAssign(std::vector<Datum*>& data) {
    numChunks(data.size());  // refuses a bad partsize
    // Each datum gets its own answer, so the smaller pieces cannot change the result.
    const size_t N = data.size(), ps = pieceSize(param.partsize);
    runChunks(pool, numPieces(N, ps), [&](int c) {
        size_t end = std::min(N, (size_t(c) + 1) * ps);
        withDimension(gaussians.empty() ? 0 : gaussians[0]->numAnnotations, [&](auto dim) {
            constexpr int D = decltype(dim)::value;
            for (size_t i = size_t(c) * ps; i < end; ++i) {
                Datum* d = data[i];
                // Starting at the largest finite double with a strict comparison gives ties to the
                // component with the lowest index. A NaN distance never compares as smaller, so a
                // datum with nothing but NaN distances keeps a null cluster and kmeansUpdate
                // counts it nowhere.
                double best = 1.7976931348623157e308;
                BayesianMultivariateGaussian* nearest = nullptr;
                for (auto* g : gaussians) {
                    double dist = g->squaredDistanceToMu<D>(d->x.data());
                    if (dist < best) {
                        best = dist;
                        nearest = g;
                    }
                }
                d->cluster = nearest;
            }
        });
    });
}

void GaussianMixtureModel::kmeansUpdate(std::vector<Datum*>& data) {
    // Full partsize chunks, not the smaller pieces: the chunk bounds decide how the floating-point
    // sums are grouped, and other bounds could round the means differently.
    const size_t N = data.size(), ps = size_t(param.partsize);
    const int K = numGaussians, n = int(empiricalMu.size());
    // The old means are wiped here, so kmeansAssign must have finished with them.
    for (auto* g : gaussians) g->mu.assign(size_t(n), 0.0);
    const int nc = numChunks(N);
    // Per chunk: K counters, then K sums of n values.
    std::vector<std::vector<int64_t>> counts(size_t(nc), std::vector<int64_t>(size_t(K), 0));
    // Each task writes just the counters and sums of its own chunk, so no locking is needed.
    std::vector<std::vector<double>> sums(size_t(nc), std::vector<double>(size_t(K) * size_t(n), 0.0));
    runChunks(pool, nc, [&](int c) {
        size_t end = std::min(N, (size_t(c) + 1) * ps);
        std::vector<int64_t>& cnt = counts[size_t(c)];
        std::vector<double>& sum = sums[size_t(c)];
        withDimension(n, [&](auto dim) {
            constexpr int D = decltype(dim)::value;
            const int nn = D > 0 ? D : n;
            for (size_t i = size_t(c) * ps; i < end; ++i) {
                const Datum* d = data[i];
                const double* x = d->x.data();
                for (int k = 0; k < K; ++k)
                    if (gaussians[size_t(k)] == d->cluster) {
                        ++cnt[size_t(k)];
                        double* s = &sum[size_t(k) * size_t(n)];
#pragma GCC unroll 8
                        for (int j = 0; j < nn; ++j) s[j] += x[j];
                        break;  // a datum has one nearest mean
                    }
            }
        });
    });
    // Chunks are merged in index order on the calling thread. Floating-point addition depends on
    // order, so merging them as they finish could change the means from run to run.
    std::vector<int64_t> total(size_t(K), 0);
    for (int c = 0; c < nc; ++c)
        for (int k = 0; k < K; ++k) {
            auto& mu = gaussians[size_t(k)]->mu;
            for (int j = 0; j < n; ++j) mu[size_t(j)] += sums[size_t(c)][size_t(k) * size_t(n) + size_t(j)];
            total[size_t(k)] += counts[size_t(c)][size_t(k)];
        }
    for (int k = 0; k < K; ++k) {
        auto* g = gaussians[size_t(k)];
        // The count is also the divisor, so a cluster without datums must take the other branch.
        // This loop is serial, which keeps the generator's draws in component order.
        if (total[size_t(k)] != 0) {
            for (double& v : g->mu) v /= double(total[size_t(k)]);
        } else {
            // An empty cluster restarts at a random mean.
            g->randomizeMu(*rng);
        }
    }
}

void GaussianMixtureModel::EStep(std::vector<Datum*>& data) {
    static TimerStats* timer = TimerStats::lookup("VBEM::EStep");
    static TimerStats* taskTimer = TimerStats::lookup("EStep_compute");
    ScopedTimer t(timer);
    numChunks(data.size());  // refuses a bad partsize
    const size_t N = data.size(), ps = pieceSize(param.partsize);
    const int K = numGaussians;
    double sumLambda = 0;
    // The Dirichlet total over all components, which each one needs for its own precomputation.
    for (auto* g : gaussians) sumLambda += g->hp_lambda;
    for (int k = 0; k < K; ++k) {
        // Must come before the cached inverse and denominator are read below, and before the tasks
        // start. Sizing the responsibilities here as well means that tasks only write elements,
        // each at the indices of its own datums, and never move the storage.
        gaussians[size_t(k)]->precomputeForVariationalBayes(sumLambda);
        responsibilities[size_t(k)].resize(N);
    }
    // The components' terms side by side, so that the datum loop below
    // computes log10Density inline with the dimension fixed.
    const int n = int(empiricalMu.size());
    std::vector<const double*> mus(static_cast<size_t>(K)), invs(static_cast<size_t>(K));
    std::vector<double> denoms(static_cast<size_t>(K));
    for (int k = 0; k < K; ++k) {
        // These pointers stay valid during the pass because the tasks only read the components.
        mus[size_t(k)] = gaussians[size_t(k)]->mu.data();
        invs[size_t(k)] = gaussians[size_t(k)]->cachedSigmaInverse.data();
        denoms[size_t(k)] = gaussians[size_t(k)]->cachedDenomLog10;
    }
    PackedComponents packed;
    const bool vectors = PackedComponents::usable(n);
    if (vectors) packed.pack(gaussians, 0, K, true);
    runChunks(pool, numPieces(N, ps), [&](int c) {
        ScopedTimer tt(taskTimer);
        std::vector<double>& v = scratch(size_t(K));
        size_t end = std::min(N, (size_t(c) + 1) * ps);
        if (vectors) {
            // The quadratic forms of a block of datums, all components at once.
            constexpr size_t kBlock = 256;
            // One row of stride values for each datum in the block. Working in blocks bounds this
            // scratch: a full piece of 16384 datums is done as 64 blocks of 256.
            std::vector<double>& q = quadScratch(kBlock * size_t(packed.stride()));
            for (size_t b = size_t(c) * ps; b < end; b += kBlock) {
                const size_t e = std::min(end, b + kBlock);
                packed.quadraticForms(data.data(), b, e, q.data());
                for (size_t i = b; i < e; ++i) {
                    // Rows are stride apart, not K, so the offset must use the packed layout's own
                    // width.
                    const double* qi = q.data() + (i - b) * size_t(packed.stride());
                    // The component's constant less its scaled quadratic form: a form of 2 lowers
                    // the log10 value by about 0.434. The scalar path below uses the same formula.
                    for (int k = 0; k < K; ++k) v[size_t(k)] = denoms[size_t(k)] - 0.21714724095162588 * qi[k];
                    // Turns the log10 values of one datum into its shares among the components.
                    // With false the result is used as plain weights, which the M-step multiplies
                    // into its sums.
                    normalizeLog10Vector(v, false);
                    for (int k = 0; k < K; ++k) responsibilities[size_t(k)][i] = v[size_t(k)];
                }
            }
            return;
        }
        withDimension(n, [&](auto dim) {
            constexpr int D = decltype(dim)::value;
            for (size_t i = size_t(c) * ps; i < end; ++i) {
                const double* x = data[i]->x.data();
                for (int k = 0; k < K; ++k)
                    v[size_t(k)] = denoms[size_t(k)] -
                                   0.21714724095162588 * quadraticForm<D>(x, mus[size_t(k)], invs[size_t(k)], n);
                normalizeLog10Vector(v, false);
                for (int k = 0; k < K; ++k) responsibilities[size_t(k)][i] = v[size_t(k)];
            }
        });
    });
}

void GaussianMixtureModel::MStep(std::vector<Datum*>& data) {
    static TimerStats* timer = TimerStats::lookup("VBEM::MStep");
    ScopedTimer t(timer);
    // The regularised estimate: the priors pull the components, and mle is false.
    // evaluateModelParam calls the same routine without priors.
    updateComponents(data, empiricalMu, empiricalSigma, param.shrinkage, param.dirichlet, param.prior_counts, false);
}

// Re-estimates the components from the responsibilities in two parallel passes, first weighted
// means, then weighted scatter. finishMean must run between them because the scatter is taken
// about the new means. Each component has one accumulator slot per chunk, written by a single task
// in each pass, and the finish calls combine the slots.
void GaussianMixtureModel::updateComponents(std::vector<Datum*>& data, const std::vector<double>& m0,
                                            const DMatrix& S0, double shrinkage, double dirichlet, double priorCounts,
                                            bool mle) {
    static TimerStats* muTimer = TimerStats::lookup("accumMu_compute");
    static TimerStats* sigmaTimer = TimerStats::lookup("accumSigma_compute");
    const size_t N = data.size(), ps = size_t(param.partsize);
    const int K = numGaussians, n = int(m0.size());
    const int nSlots = numChunks(N);
    for (auto* g : gaussians) g->resetAccumulators(nSlots, mle);
    // With fewer chunks than threads to keep busy, each chunk's components
    // are also split into groups, one task each: every sum still adds its
    // chunk's datums in order, so the results stay the same.
    const int threads = pool ? pool->threadCount() + 1 : 1;
    // Aims at about two tasks per thread: 8 threads and 3 chunks give (16 + 2) / 3 = 6 groups, so
    // 18 tasks. The cap at K keeps a group from being empty.
    const int groups = nSlots >= 2 * threads ? 1 : std::min(K, (2 * threads + nSlots - 1) / nSlots);
    // Spreads the components evenly: K = 8 in 6 groups starts them at 0, 1, 2, 4, 5 and 6, and the
    // bound after the last is 8.
    auto groupBegin = [&](int g) { return g * K / groups; };

    runChunks(pool, nSlots * groups, [&](int task) {
        ScopedTimer tt(muTimer);
        // The task number encodes chunk and group. With 6 groups and K = 8, task 8 is chunk 1,
        // group 2, which covers components 2 and 3.
        const int c = task / groups, k0 = groupBegin(task % groups), k1 = groupBegin(task % groups + 1);
        size_t begin = size_t(c) * ps, end = std::min(N, (size_t(c) + 1) * ps);
        if (PackedComponents::usable(n)) {
            // The same sums as below, the group's components side by side.
            PackedComponents packed;
            packed.pack(gaussians, k0, k1, false);
            const size_t kp = size_t(packed.stride());
            // Holds n rows of kp mean sums, then one row of weight sums. With n = 8 and kp = 8
            // that is 72 values, the weights starting at 64.
            std::vector<double>& acc = quadScratch((size_t(n) + 1) * kp);
            // The scratch may still hold another task's sums, and the kernel adds to what it
            // finds.
            std::fill(acc.begin(), acc.end(), 0.0);
            std::vector<const double*> r(static_cast<size_t>(K));
            for (int k = 0; k < K; ++k) r[size_t(k)] = responsibilities[size_t(k)].data();
            double* sum = acc.data() + size_t(n) * kp;
            packed.accumulateMean(data.data(), begin, end, r.data(), acc.data(), sum);
            for (int k = k0; k < k1; ++k) {
                std::vector<double>& m = gaussians[size_t(k)]->slotMuSum[size_t(c)];
                // Component k sits in lane k - k0, so the sums are gathered across the rows into
                // the component's own slot for this chunk.
                for (int j = 0; j < n; ++j) m[size_t(j)] = acc[size_t(j) * kp + size_t(k - k0)];
                gaussians[size_t(k)]->slotProbSum[size_t(c)] += sum[k - k0];
            }
            return;
        }
        // One pass over the chunk's datums for the group's components; each
        // sum still adds the datums in order.
        std::vector<const double*> r(static_cast<size_t>(K));
        std::vector<double*> m(static_cast<size_t>(K));
        // Weights gather in a local array and reach the shared slots once at the end, so the inner
        // loop does not write to the components for them.
        std::vector<double> s(static_cast<size_t>(K), 0.0);
        for (int k = k0; k < k1; ++k) {
            r[size_t(k)] = responsibilities[size_t(k)].data();
            m[size_t(k)] = gaussians[size_t(k)]->slotMuSum[size_t(c)].data();
        }
        withDimension(n, [&](auto dim) {
            constexpr int D = decltype(dim)::value;
            const int nn = D > 0 ? D : n;
            for (size_t i = begin; i < end; ++i) {
                const double* x = data[i]->x.data();
                for (int k = k0; k < k1; ++k) {
                    const double w = r[size_t(k)][i];
                    double* mk = m[size_t(k)];
                    s[size_t(k)] += w;
#pragma GCC unroll 8
                    for (int j = 0; j < nn; ++j) mk[j] += w * x[j];
                }
            }
        });
        for (int k = k0; k < k1; ++k) gaussians[size_t(k)]->slotProbSum[size_t(c)] += s[size_t(k)];
    });
    // Needs the slots of every chunk, so it waits for the whole first pass. The second pass reads
    // the means it sets.
    for (auto* g : gaussians) g->finishMean(nSlots, m0, shrinkage);

    runChunks(pool, nSlots * groups, [&](int task) {
        ScopedTimer tt(sigmaTimer);
        const int c = task / groups, k0 = groupBegin(task % groups), k1 = groupBegin(task % groups + 1);
        size_t begin = size_t(c) * ps, end = std::min(N, (size_t(c) + 1) * ps);
        if (PackedComponents::usable(n)) {
            // The group's components side by side; each slot sum gets the
            // same additions in the same order as below.
            PackedComponents packed;
            // Packed afresh, not kept from the first pass, because finishMean has changed the
            // means and the scatter is measured from them.
            packed.pack(gaussians, k0, k1, false);
            const size_t kp = size_t(packed.stride());
            // One lane per component for each entry of an n by n matrix, cleared below for the
            // same reason as in the mean pass.
            std::vector<double>& acc = quadScratch(size_t(n) * size_t(n) * kp);
            std::fill(acc.begin(), acc.end(), 0.0);
            std::vector<const double*> r(static_cast<size_t>(K));
            for (int k = 0; k < K; ++k) r[size_t(k)] = responsibilities[size_t(k)].data();
            packed.accumulateScatter(data.data(), begin, end, r.data(), acc.data());
            for (int k = k0; k < k1; ++k) {
                double* a = gaussians[size_t(k)]->slotSigmaSum[size_t(c)].data();
                // Only the upper triangle is copied, 6 of 9 entries for n = 3. The scalar path
                // fills the same half, so finishSigma can treat both alike.
                for (int j = 0; j < n; ++j)
                    for (int l = j; l < n; ++l) a[j * n + l] = acc[(size_t(j) * size_t(n) + size_t(l)) * kp + size_t(k - k0)];
            }
            return;
        }
        // The deviations from the mean use the stack up to 16 dimensions and the heap beyond,
        // allocated once per task and not per datum.
        double dsmall[16];
        std::vector<double> dbig;
        double* d = dsmall;
        if (n > 16) {
            dbig.resize(size_t(n));
            d = dbig.data();
        }
        std::vector<const double*> r(static_cast<size_t>(K)), mu(static_cast<size_t>(K));
        std::vector<double*> A(static_cast<size_t>(K));
        for (int k = 0; k < K; ++k) {
            r[size_t(k)] = responsibilities[size_t(k)].data();
            mu[size_t(k)] = gaussians[size_t(k)]->mu.data();
            A[size_t(k)] = gaussians[size_t(k)]->slotSigmaSum[size_t(c)].data();
        }
        withDimension(n, [&](auto dim) {
            constexpr int D = decltype(dim)::value;
            const int nn = D > 0 ? D : n;
            for (size_t i = begin; i < end; ++i) {
                const double* x = data[i]->x.data();
                for (int k = k0; k < k1; ++k) {
                    const double w = r[size_t(k)][i];
                    const double* mk = mu[size_t(k)];
#pragma GCC unroll 8
                    for (int j = 0; j < nn; ++j) d[j] = x[j] - mk[j];
                    double* a = A[size_t(k)];
#pragma GCC unroll 8
                    // Adds w * d[j] * d[l] for l >= j, with a stepping one row at a time. For d =
                    // (1, 2) and w = 0.5 the additions are 0.5 and 1 in the first row and 2 in the
                    // second.
                    for (int j = 0; j < nn; ++j, a += nn) {
                        const double dw = d[j] * w;
#pragma GCC unroll 8
                        for (int l = j; l < nn; ++l) a[l] += d[l] * dw;
                    }
                }
            }
        });
    });
    // Takes mle and the prior strengths, so this is where the regularised and the plain estimate
    // part ways for the covariances.
    for (auto* g : gaussians) g->finishSigma(nSlots, m0, S0, mle, shrinkage, dirichlet, priorCounts);
}

double GaussianMixtureModel::updateMixtureWeights() {
    double total = 0;
    for (auto* g : gaussians) total += g->probSum;
    std::vector<double> w(static_cast<size_t>(numGaussians));
    for (int k = 0; k < numGaussians; ++k) w[size_t(k)] = std::log10(gaussians[size_t(k)]->probSum / total);
    // Here the flag is true because the result is stored as log10 weights, unlike the plain shares
    // in EStep.
    normalizeLog10Vector(w, true);
    double delta = 0;
    for (int k = 0; k < numGaussians; ++k) delta += std::fabs(mixtureWeightLog10[size_t(k)] - w[size_t(k)]);
    mixtureWeightLog10 = std::move(w);
    return delta;
}

void GaussianMixtureModel::evaluateModelParam(std::vector<Datum*>& data) {
    static TimerStats* timer = TimerStats::lookup("VBEM::evaluateModelParam");
    ScopedTimer t(timer);
    const int n = int(empiricalMu.size());
    // Zero prior mean, scatter and strengths with mle set: the data alone decide the final
    // parameters.
    updateComponents(data, std::vector<double>(size_t(n), 0.0), DMatrix(n, n), 0, 0, 0, true);
    // Without a prior, a component with few or nearly collinear datums can end up with a singular
    // covariance, which a density cannot use. This has to precede scoring, which needs the
    // inverse.
    for (auto* g : gaussians) g->ensurePositiveDefinite(1e-4);
    updateMixtureWeights();
}

// ---- scoring ----

double GaussianMixtureModel::log10Likelihood(Datum& d, JavaUtil::Random& g) const {
    // A datum with flagged gaps has no usable value there, so its likelihood is averaged over
    // random fills instead.
    if (anyMissing(d)) return marginalLog10Likelihood(d, g);
    std::vector<double>& v = scratch(size_t(numGaussians));
    for (int k = 0; k < numGaussians; ++k)
        v[size_t(k)] = mixtureWeightLog10[size_t(k)] + gaussians[size_t(k)]->log10Density(d);
    // Adds the components' likelihoods, given as log10 of weight times density, and returns the
    // log10 of the sum.
    return log10SumOfPow10(v);
}

// Monte Carlo estimate of the likelihood of a datum with gaps, each filled from a standard normal.
// The fills are written into d.x and the last ones stay there. Coming from log10Likelihood, isNull
// holds the flags, so overwriting a value does not change which dimensions count as missing.
double GaussianMixtureModel::marginalLog10Likelihood(Datum& d, JavaUtil::Random& g) const {
    const int n = int(d.x.size()), I = param.iter_for_marginal;
    std::vector<double>& v = scratch(size_t(numGaussians));
    auto S = [&]() {
        for (int k = 0; k < numGaussians; ++k)
            v[size_t(k)] = mixtureWeightLog10[size_t(k)] + gaussians[size_t(k)]->log10Density(d);
        // Summed as plain probabilities, because the mean must be taken over likelihoods and not
        // over their logarithms.
        return sumOfPow10(v);
    };
    double total = 0;
    int64_t count = 0;
    // Mode 0 redraws one missing dimension at a time and leaves the others at their current
    // values; the other mode redraws all of them for each sample. Both evaluate the same number of
    // points: 2 gaps and 20 iterations give 40.
    if (param.iter_for_marginal_mode == 0) {
        for (int j = 0; j < n; ++j) {
            if (!isMissing(d, j)) continue;
            for (int it = 0; it < I; ++it) {
                d.x[size_t(j)] = g.nextGaussian();
                total += S();
                ++count;
            }
        }
    } else {
        int64_t m = 0;
        for (int j = 0; j < n; ++j) m += isMissing(d, j);
        for (int64_t it = 0; it < int64_t(I) * m; ++it) {
            for (int j = 0; j < n; ++j)
                if (isMissing(d, j)) d.x[size_t(j)] = g.nextGaussian();
            total += S();
            ++count;
        }
    }
    // The count is above zero as long as there is a gap and iter_for_marginal is at least 1, which
    // evaluateData checks.
    return std::log10(total / double(count));
}

double GaussianMixtureModel::log10LikelihoodInDimension(const Datum& d, int j) const {
    return log10LikelihoodInDimension(d, j, nullptr);
}

// Precomputes the term of the one-dimensional density that depends on component and dimension but
// not on the datum. Entry k * n + j belongs to component k and dimension j: with n = 8, k = 2 and
// j = 3 it is entry 19. It must match the fallback expression in log10LikelihoodInDimension, and
// be taken anew when a covariance changes.
std::vector<double> GaussianMixtureModel::dimensionLogScales() const {
    const int n = int(empiricalMu.size());
    std::vector<double> out(size_t(numGaussians) * size_t(n));
    for (int k = 0; k < numGaussians; ++k)
        for (int j = 0; j < n; ++j)
            out[size_t(k) * size_t(n) + size_t(j)] = std::log10(gaussians[size_t(k)]->sigma(j, j) * 2.5066282746310002);
    return out;
}

double GaussianMixtureModel::log10LikelihoodInDimension(const Datum& d, int j, const double* logScales) const {
    // NaN tells findCulprit to pass over this dimension.
    if (isMissing(d, j)) return std::nan("");
    std::vector<double>& v = scratch(size_t(numGaussians));
    const double x = d.x[size_t(j)];
    const size_t n = empiricalMu.size();
    for (int k = 0; k < numGaussians; ++k) {
        const auto* g = gaussians[size_t(k)];
        double s = g->sigma(j, j), m = g->mu[size_t(j)];
        double z = (x - m) / s;
        // Weight, squared distance and scale term combine in log10. A null logScales computes the
        // last one on the spot, with the same result.
        v[size_t(k)] = mixtureWeightLog10[size_t(k)] - 0.21714724095162588 * (z * z) -
                       (logScales ? logScales[size_t(k) * n + size_t(j)] : std::log10(s * 2.5066282746310002));
    }
    return log10SumOfPow10(v);
}

void GaussianMixtureModel::evaluateChunk(std::vector<Datum*>& data, size_t begin, size_t end, bool contrastive,
                                         JavaUtil::Random& g) {
    for (size_t i = begin; i < end; ++i) {
        // The flag is shared by the chunks: one NaN likelihood makes the others stop at their next
        // datum. Datums not reached keep their old lod, so a caller has to look at ok before using
        // the scores.
        if (!ok.load(std::memory_order_relaxed)) return;
        Datum& d = *data[i];
        double v = log10Likelihood(d, g);
        if (std::isnan(v)) {
            ok.store(false);
            return;
        }
        // In the contrastive pass lod still holds the score of the earlier pass, so that one must
        // run first. With lod -2, prior 1 and v = -5 the result is (1 + 5) - 2 = 4. An infinite
        // lod is replaced by a random value between one and two times min_accept_lod: for -5, from
        // -5 down towards -10.
        if (!contrastive)
            d.lod = v;
        else if (std::fabs(d.lod) > 1.7976931348623157e308)
            d.lod = (1 + g.nextDouble()) * param.min_accept_lod;
        else
            d.lod = (d.prior - v) + d.lod;
    }
}

void GaussianMixtureModel::evaluateData(std::vector<Datum*>& data, bool contrastive) {
    static TimerStats* timer = TimerStats::lookup("VBEM::evaluateData");
    ScopedTimer t(timer);
    // Checked before any scoring, since zero iterations would make the marginal average 0 / 0.
    if (param.iter_for_marginal < 1)
        throw InvalidArgument(format_error("Gaussian mixture: iter_for_marginal must be at least 1, got %d",
                                           param.iter_for_marginal));
    // Full partsize chunks, because each chunk has its own generator below: other bounds would
    // give a datum with gaps different random fills.
    const size_t N = data.size(), ps = size_t(param.partsize);
    const int nc = numChunks(N);
    // Done once per model and before the tasks start, which then only read the components. The
    // parameters must not change after the first scoring, as the cached terms would not follow.
    if (!readyForEvaluation) {
        for (auto* g : gaussians) g->precomputeForEvaluation();
        readyForEvaluation = true;
    }
    if (param.debug) fprintf(stderr, "evaluating %lu variants\n", (unsigned long)N);
    // Consistent mode scores the chunks in order on the calling thread with the model's own
    // generator, so the draws follow the order of the data and do not depend on partsize.
    if (param.consistent) {
        for (int c = 0; c < nc; ++c)
            evaluateChunk(data, size_t(c) * ps, std::min(N, (size_t(c) + 1) * ps), contrastive, *rng);
        return;
    }
    // Per-chunk generators from one draw, so that the fills do not depend on
    // which thread scores which chunk.
    const int32_t h = int32_t(uint32_t(uint64_t(rng->nextLong())));
    runChunks(pool, nc, [&](int c) {
        // Mixes the chunk number into the seed. Chunks differ in c alone, and adding c and the
        // exclusive or both keep different values apart, so no two chunks share a seed. Unsigned
        // arithmetic lets the sums wrap without undefined behaviour.
        uint32_t mix = 0x9E3779B9u + (uint32_t(h) << 6) + uint32_t(h >> 2) + uint32_t(c);
        int32_t s = int32_t(uint32_t(h) ^ mix);
        JavaUtil::Random g{int64_t(s)};
        evaluateChunk(data, size_t(c) * ps, std::min(N, (size_t(c) + 1) * ps), contrastive, g);
    });
}

// Names for each datum the annotation that speaks most against the good model: the dimension with
// the smallest good minus bad log10 likelihood. Both models must have their final parameters.
void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel* good, GaussianMixtureModel* bad) {
    static TimerStats* timer = TimerStats::lookup("findCulprit");
    ScopedTimer t(timer);
    const size_t N = data.size();
    // Chunk size and pool come from the good model; the bad one is only read.
    const int ps = good->param.partsize;
    if (ps < 1) throw InvalidArgument(format_error("Gaussian mixture: partsize must be at least 1, got %d", ps));
    const size_t pp = pieceSize(ps);
    const int nc = numPieces(N, pp);
    // The per-component scale terms, computed once instead of per datum.
    const std::vector<double> goodScales = good->dimensionLogScales(), badScales = bad->dimensionLogScales();
    runChunks(good->pool, nc, [&](int c) {
        size_t end = std::min(N, (size_t(c) + 1) * pp);
        for (size_t i = size_t(c) * pp; i < end; ++i) {
            Datum& d = *data[i];
            // Stays -1 when no dimension can be compared, for instance when all are missing.
            d.culprit = -1;
            double best = 1.7976931348623157e308;
            for (int j = 0; j < int(d.x.size()); ++j) {
                double a = good->log10LikelihoodInDimension(d, j, goodScales.data()),
                       b = bad->log10LikelihoodInDimension(d, j, badScales.data());
                // Differences 0.5, -1.2 and 0.3 make dimension 1 the culprit. The comparison is
                // strict, so the first of equal differences wins.
                if (!std::isnan(a) && !std::isnan(b) && a - b < best) {
                    best = a - b;
                    d.culprit = j;
                }
            }
        }
    });
}
