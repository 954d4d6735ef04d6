#ifndef TEST_ALGO_VARCAL_MIXTURETESTUTIL_H
#define TEST_ALGO_VARCAL_MIXTURETESTUTIL_H

// Fixtures of the mixture tests and the bridge to the numpy reference: the
// same data and parameters go to our models and to the reference, and both
// print their states in one line format, compared number by number.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MixtureReference.h"
#include "TestUtil.h"
#include "algo/vqsr/GaussianMixtureModel.h"
#include "base/JavaRandom.h"

namespace mixturetest {

inline std::string num(double v) {
    char b[40];
    snprintf(b, sizeof b, "%.17g", v);
    return b;
}

struct Fixture {
    int Kpos = 2, Kneg = 1, n = 2;
    int64_t seed = 1;
    VarCalParam p;
    std::vector<Datum> data;
    std::vector<int> pos, neg;  // training subsets of data

    std::vector<Datum*> all() {
        std::vector<Datum*> v;
        for (Datum& d : data) v.push_back(&d);
        return v;
    }
    std::vector<Datum*> subset(const std::vector<int>& idx) {
        std::vector<Datum*> v;
        for (int i : idx) v.push_back(&data[size_t(i)]);
        return v;
    }
};

// N datums in two clusters of n dimensions (around +2 and -1.5, sd 0.6). A
// share `missing` of the values is missing (0.0 and marked); every fifth
// datum without missing values has no mask at all. The positive set is every
// complete datum, the negative set the complete datums of the second cluster.
inline Fixture makeFixture(int n, int N, int Kpos, int Kneg, uint32_t gen, double missing = 0.0) {
    Fixture f;
    f.n = n;
    f.Kpos = Kpos;
    f.Kneg = Kneg;
    f.seed = int64_t(gen) * 7919 - 3;
    f.p.kmeans_iter = 10;
    f.p.max_iter = 25;
    std::mt19937 rng(gen);
    std::normal_distribution<double> noise(0.0, 0.6);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < N; ++i) {
        Datum d;
        bool second = unit(rng) < 0.4;
        d.prior = unit(rng) * 2 - 1;
        d.isNull.assign(size_t(n), false);
        bool anyMissing = false;
        for (int j = 0; j < n; ++j) {
            double v = (second ? -1.5 : 2.0) + (j % 2 ? 0.5 : -0.3) * (second ? 1 : -1) + noise(rng);
            if (unit(rng) < missing) {
                v = 0.0;
                d.isNull[size_t(j)] = true;
                anyMissing = true;
            }
            d.x.push_back(v);
        }
        if (!anyMissing) {
            if (i % 5 == 0) d.isNull.clear();
            f.pos.push_back(i);
            if (second) f.neg.push_back(i);
        }
        f.data.push_back(d);
    }
    return f;
}

inline std::string fixtureText(const Fixture& f) {
    std::ostringstream o;
    const VarCalParam& p = f.p;
    o << f.Kpos << " " << f.Kneg << " " << f.n << " " << f.seed << "\n"
      << num(p.shrinkage) << " " << num(p.dirichlet) << " " << num(p.prior_counts) << " " << p.kmeans_iter << " "
      << p.max_iter << " " << p.min_iter << " " << num(p.prob_tol) << " " << p.iter_for_marginal << " "
      << p.iter_for_marginal_mode << " " << num(p.min_accept_lod) << " " << p.partsize << " " << p.consistent
      << "\n"
      << f.data.size() << "\n";
    for (const Datum& d : f.data) {
        o << num(d.prior) << " " << num(d.lod) << " ";
        if (d.isNull.empty()) o << "-";
        for (bool b : d.isNull) o << (b ? '1' : '0');
        for (double v : d.x) o << " " << num(v);
        o << "\n";
    }
    o << f.pos.size();
    for (int i : f.pos) o << " " << i;
    o << "\n" << f.neg.size();
    for (int i : f.neg) o << " " << i;
    o << "\n";
    return o.str();
}

// The reference's output for a fixture: mode "train" (the states of the
// positive model after k-means, each iteration and the final estimate) or
// "full" (both models trained, then plain and contrastive scores, culprits
// and the filled values).
inline std::string reference(const Fixture& f, const std::string& mode) {
    testutil::TempDir dir("mixref");
    testutil::writeFile(dir.path + "/ref.py", kMixtureReferencePy);
    testutil::writeFile(dir.path + "/fixture.txt", fixtureText(f));
    int status = 0;
    std::string out = testutil::run("/usr/bin/python3 " + dir.path + "/ref.py " + mode + " " + dir.path +
                                        "/fixture.txt 2>&1",
                                    &status);
    EXPECT_EQ(status, 0) << "python3-numpy and python3-scipy are needed (scripts/install-deps.sh): " << out;
    return out;
}

// One line per component: probSum, hp_a, hp_b, hp_lambda, weight, mu, sigma.
inline std::string state(const std::string& stage, const GaussianMixtureModel& m) {
    std::string s;
    for (int k = 0; k < m.numGaussians; ++k) {
        const BayesianMultivariateGaussian& g = *m.gaussians[size_t(k)];
        s += stage + " " + std::to_string(k);
        for (double v : {g.probSum, g.hp_a, g.hp_b, g.hp_lambda, m.mixtureWeightLog10[size_t(k)]}) s += " " + num(v);
        for (double v : g.mu) s += " " + num(v);
        for (int i = 0; i < g.sigma.size1(); ++i)
            for (int j = 0; j < g.sigma.size2(); ++j) s += " " + num(g.sigma(i, j));
        s += "\n";
    }
    return s;
}

// Training step by step, with the state after k-means, each iteration and
// the final estimate, in the order of train().
inline std::string trainSteps(GaussianMixtureModel& m, std::vector<Datum*>& data) {
    std::string out;
    m.initRandomModel(data, m.param.kmeans_iter);
    out += state("kmeans", m);
    for (int i = 0; i < m.param.max_iter; ++i) {
        m.EStep(data);
        m.MStep(data);
        double delta = m.updateMixtureWeights();
        out += state("iter" + std::to_string(i), m);
        if (i >= m.param.min_iter - 1 && delta < m.param.prob_tol) break;
    }
    m.evaluateModelParam(data);
    out += state("final", m);
    return out;
}

// The "full" run of the reference with our code: train both models on one
// generator, score plainly and contrastively, find the culprits.
inline std::string fullRun(Fixture& f, thread_coop* pool) {
    JavaUtil::Random rng(f.seed);
    std::string out;
    GaussianMixtureModel good(f.Kpos, f.n, f.p, &rng);
    good.pool = pool;
    std::vector<Datum*> pos = f.subset(f.pos), neg = f.subset(f.neg), all = f.all();
    good.train(pos);
    out += state("good", good);
    GaussianMixtureModel bad(f.Kneg, f.n, f.p, &rng);
    bad.pool = pool;
    bad.train(neg);
    out += state("bad", bad);
    good.evaluateData(all, false);
    for (size_t i = 0; i < all.size(); ++i) {
        out += "plain " + std::to_string(i) + " " + num(all[i]->lod) + "\n";
        // Infinite positive scores, which the contrastive pass replaces.
        if (i % 97 == 5) all[i]->lod = HUGE_VAL;
        if (i % 97 == 50) all[i]->lod = -HUGE_VAL;
    }
    bad.evaluateData(all, true);
    findCulprit(all, &good, &bad);
    for (size_t i = 0; i < all.size(); ++i) {
        out += "score " + std::to_string(i) + " " + num(all[i]->lod) + " " + std::to_string(all[i]->culprit);
        for (double v : all[i]->x) out += " " + num(v);
        out += "\n";
    }
    EXPECT_TRUE(good.ok && bad.ok);
    return out;
}

// Compares two outputs line by line: the first two words exactly, numbers to
// a relative tolerance (words that are not numbers exactly). `exactFrom`
// words on, numbers must be equal (the culprit and the drawn fills).
inline void expectClose(const std::string& got, const std::string& want, double rel, size_t exactFrom = SIZE_MAX) {
    std::vector<std::string> g = testutil::lines(got), w = testutil::lines(want);
    ASSERT_EQ(g.size(), w.size()) << "ours:\n" << got.substr(0, 3000) << "\nreference:\n" << want.substr(0, 3000);
    int bad = 0;
    for (size_t i = 0; i < g.size() && bad < 10; ++i) {
        std::istringstream a(g[i]), b(w[i]);
        std::vector<std::string> ta, tb;
        for (std::string t; a >> t;) ta.push_back(t);
        for (std::string t; b >> t;) tb.push_back(t);
        if (ta.size() != tb.size() || ta.size() < 2 || ta[0] != tb[0] || ta[1] != tb[1]) {
            ADD_FAILURE() << "line " << i << "\nours: " << g[i] << "\nreference: " << w[i];
            ++bad;
            continue;
        }
        for (size_t k = 2; k < ta.size(); ++k) {
            double x = std::stod(ta[k]), y = std::stod(tb[k]);
            bool same = (std::isnan(x) && std::isnan(y)) || x == y;
            bool close = std::fabs(x - y) <= rel * std::max(std::fabs(x), std::fabs(y)) + 1e-12;
            bool ok = k >= exactFrom ? same : same || close;
            if (!ok) {
                ADD_FAILURE() << "line " << i << " word " << k << ": " << ta[k] << " vs " << tb[k] << "\nours: " << g[i]
                              << "\nreference: " << w[i];
                ++bad;
                break;
            }
        }
    }
}

}  // namespace mixturetest

#endif
