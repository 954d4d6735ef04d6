/*
 * Compares PackedComponents, which handles several Gaussian components at once, with plain loops
 * over one component at a time. Random components and datums are built from a fixed seed, a range
 * of components is packed, and three passes run on it: quadratic forms, weighted mean sums and
 * weighted scatter sums. All results are interleaved, with one slot per packed component and
 * stride() slots per row. The reference loops must keep their order and grouping, since the
 * comparison is bit by bit.
 */
#include "algo/vqsr/ComponentKernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "algo/vqsr/MultivariateGaussian.h"

namespace {

// Compares the bytes, so 0.0 and -0.0 differ and two NaNs with the same bits match, neither of
// which holds for ==.
bool sameBits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// n is the number of dimensions and K the number of components built; those from k0 up to but not
// including k1 are packed.
struct Case {
    int n, K, k0, k1;
};

// Components with random means and (not necessarily positive definite)
// inverses, and datums spread over several magnitudes.
struct Components {
    std::vector<std::unique_ptr<BayesianMultivariateGaussian>> owned;
    // Plain pointers in the order of owned. The components are allocated one by one, so their
    // addresses hold while the vectors grow.
    std::vector<BayesianMultivariateGaussian*> g;
    std::vector<Datum> store;
    std::vector<Datum*> data;
    // The weights, indexed by component first and then by datum.
    std::vector<std::vector<double>> r;

    Components(int n, int K, size_t N, unsigned seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> z(0, 1);
        for (int k = 0; k < K; ++k) {
            owned.emplace_back(new BayesianMultivariateGaussian(n));
            auto* c = owned.back().get();
            c->mu.assign(size_t(n), 0.0);
            for (double& m : c->mu) m = z(rng) * 3;
            c->cachedSigmaInverse = DMatrix(n, n);
            for (int i = 0; i < n * n; ++i) c->cachedSigmaInverse.data()[i] = z(rng);
            g.push_back(c);
            r.emplace_back(N);
            // Weights are non-negative and scaled by 1 down to 1/128, so a changed order of
            // additions is likely to show in the last bits.
            for (double& w : r.back()) w = std::ldexp(std::fabs(z(rng)), -int(rng() % 8));
        }
        store.resize(N);
        for (size_t i = 0; i < N; ++i) {
            store[i].resize(n);
            // The exponent runs from -4 to 4, which scales values by 1/16 up to 16.
            for (int j = 0; j < n; ++j) store[i].x[size_t(j)] = std::ldexp(z(rng), int(rng() % 9) - 4);
        }
        // Pointers are taken once store has its final size, since growing it later could move the
        // datums.
        for (Datum& d : store) data.push_back(&d);
    }
};

// Both vector widths repeat the one-component arithmetic exactly: the
// training results must not depend on the processor.
TEST(PackedComponents, SameBitsAsOneComponentLoops) {
    // Counts below, at and above the lane widths are covered. {6, 8, 3, 6} packs three components
    // starting at 3, which fills no whole group of four and shows mistakes in the k0 offset.
    const Case cases[] = {{1, 1, 0, 1}, {2, 3, 0, 3}, {3, 2, 0, 2}, {4, 5, 0, 5}, {5, 8, 0, 8},
                          {6, 8, 0, 8}, {6, 8, 3, 6}, {7, 4, 1, 4}, {8, 7, 0, 7}, {8, 8, 5, 8}};
    for (const Case& c : cases) {
        Components s(c.n, c.K, 37, unsigned(c.n * 100 + c.K));
        // Starting at 3 tells datum indexes from row numbers. The 34 datums left are not a
        // multiple of four.
        const size_t begin = 3, end = 37;
        for (int lanes : {2, 4}) {
            SCOPED_TRACE("n " + std::to_string(c.n) + " K " + std::to_string(c.K) + " components [" +
                         std::to_string(c.k0) + ", " + std::to_string(c.k1) + ") lanes " + std::to_string(lanes));
            PackedComponents p(lanes);
            p.pack(s.g, c.k0, c.k1, true);
            ASSERT_EQ(p.count(), c.k1 - c.k0);
            // A row may be wider than the number of packed components, so result buffers are sized
            // by the stride.
            ASSERT_GE(p.stride(), p.count());
            std::vector<double> q(s.data.size() * size_t(p.stride()), -1.0);
            p.quadraticForms(s.data.data(), begin, end, q.data());
            for (size_t i = begin; i < end; ++i)
                for (int k = c.k0; k < c.k1; ++k) {
                    const double want = quadraticForm<0>(s.data[i]->x.data(), s.g[size_t(k)]->mu.data(),
                                                         s.g[size_t(k)]->cachedSigmaInverse.data(), c.n);
                    // Rows count from begin and slots from k0. With k0 3 and a stride of 4, datum
                    // 5 and component 4 are at (5 - 3) * 4 + 1 = 9.
                    const double got = q[(i - begin) * size_t(p.stride()) + size_t(k - c.k0)];
                    ASSERT_TRUE(sameBits(got, want)) << "datum " << i << " component " << k << ": " << got
                                                     << " != " << want;
                }

            std::vector<const double*> rp;
            // Weights of all K components are passed, not just the packed ones, so they are looked
            // up by the component's full index.
            for (const auto& w : s.r) rp.push_back(w.data());
            std::vector<double> means(size_t(c.n * p.stride()), 0.0), sums(size_t(p.stride()), 0.0);
            p.accumulateMean(s.data.data(), begin, end, rp.data(), means.data(), sums.data());
            for (int k = c.k0; k < c.k1; ++k) {
                double sum = 0;
                std::vector<double> want(size_t(c.n), 0.0);
                // Floating-point addition depends on order, so the datums are added in ascending
                // order.
                for (size_t i = begin; i < end; ++i) {
                    const double w = s.r[size_t(k)][i];
                    sum += w;
                    for (int j = 0; j < c.n; ++j) want[size_t(j)] += w * s.data[i]->x[size_t(j)];
                }
                ASSERT_TRUE(sameBits(sums[size_t(k - c.k0)], sum)) << "component " << k;
                for (int j = 0; j < c.n; ++j)
                    ASSERT_TRUE(sameBits(means[size_t(j * p.stride() + (k - c.k0))], want[size_t(j)]))
                        << "component " << k << " mean " << j;
            }

            std::vector<double> acc(size_t(c.n * c.n * p.stride()), 0.0);
            p.accumulateScatter(s.data.data(), begin, end, rp.data(), acc.data());
            for (int k = c.k0; k < c.k1; ++k) {
                std::vector<double> want(size_t(c.n * c.n), 0.0), d(size_t(c.n));
                for (size_t i = begin; i < end; ++i) {
                    const double w = s.r[size_t(k)][i];
                    for (int j = 0; j < c.n; ++j) d[size_t(j)] = s.data[i]->x[size_t(j)] - s.g[size_t(k)]->mu[size_t(j)];
                    for (int j = 0; j < c.n; ++j) {
                        // The weight is multiplied into one factor first; d[j] * d[l] * w could
                        // round differently.
                        const double dw = d[size_t(j)] * w;
                        for (int l = j; l < c.n; ++l) want[size_t(j * c.n + l)] += d[size_t(l)] * dw;
                    }
                }
                for (int j = 0; j < c.n; ++j)
                    for (int l = j; l < c.n; ++l) {
                        // Elements below the diagonal are not compared, as the reference fills the
                        // upper triangle alone. With n 6 and a stride of 4, element 1,2 of the
                        // third packed component is at (1 * 6 + 2) * 4 + 2 = 34.
                        const double got = acc[size_t((j * c.n + l) * p.stride() + (k - c.k0))];
                        ASSERT_TRUE(sameBits(got, want[size_t(j * c.n + l)]))
                            << "component " << k << " element " << j << "," << l;
                    }
            }
        }
    }
}

}  // namespace
