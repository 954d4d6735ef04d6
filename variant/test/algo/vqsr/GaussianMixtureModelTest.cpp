/*
 * Checks how a Gaussian mixture is set up, trained and printed, where training refines random
 * means by k-means and then runs EM. Fixtures supply datums, parameters and a seed, and results
 * are compared with a numpy reference, with cluster averages or with values worked out by hand.
 * Several tests replay the expected draws from a second generator with the same seed, so a change
 * in the number or order of draws fails them even if the fit stays good. Tests that call single
 * steps directly must first set the state those steps read.
 */
#include "algo/vqsr/GaussianMixtureModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "MixtureTestUtil.h"
#include "base/JavaRandom.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"

namespace {

using mixturetest::Fixture;
using mixturetest::makeFixture;

// Returns the lines that start with prefix, in their order, each ended by a newline. A prefix that
// ends in a space matches the whole first word.
std::string lookFor(const std::string& text, const std::string& prefix) {
    std::string out;
    for (const std::string& l : testutil::lines(text))
        if (l.compare(0, prefix.size(), prefix) == 0) out += l + "\n";
    return out;
}

TEST(GaussianMixtureModel, Construction) {
    VarCalParam p;
    // Three different values, so that a mix-up of the parameters on their way into the components
    // would show.
    p.prior_counts = 11;
    p.shrinkage = 2;
    p.dirichlet = 0.25;
    JavaUtil::Random r(1);
    GaussianMixtureModel one(1, 3, p, &r);
    EXPECT_EQ(one.mixtureWeightLog10, std::vector<double>{0.0});
    GaussianMixtureModel m(4, 2, p, &r);
    // The starting weights are uniform and kept as log10, so four components each hold log10(1/4),
    // about -0.602, and a single one holds 0.
    EXPECT_EQ(m.mixtureWeightLog10, std::vector<double>(4, std::log10(0.25)));
    EXPECT_EQ(m.empiricalSigma(0, 0), 0.005);
    EXPECT_EQ(m.empiricalSigma(0, 1), 0);
    EXPECT_EQ(m.empiricalMu, std::vector<double>(2, 0.0));
    ASSERT_EQ(m.gaussians.size(), 4u);
    EXPECT_EQ(m.gaussians[3]->hp_a, 11);
    EXPECT_EQ(m.gaussians[3]->hp_b, 2);
    EXPECT_EQ(m.gaussians[3]->hp_lambda, 0.25);
    EXPECT_EQ(m.responsibilities.size(), 4u);
    EXPECT_TRUE(m.ok);
    EXPECT_EQ(m.pool, nullptr);
}

// Every state of training (after k-means, after each iteration, the final
// estimate) against the numpy reference fed the same generator draws; and
// train() itself ends exactly where the steps end.
TEST(GaussianMixtureModel, TrainingEqualsReference) {
    struct Case {
        int n, K, N, partsize;
    } cases[] = {
        {1, 1, 50, 7},    {1, 2, 200, 64},   {2, 2, 500, 131072}, {2, 4, 1000, 64},
        {4, 1, 300, 7},   {4, 2, 2000, 7},   {4, 4, 5000, 131072}, {2, 2, 64, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + " K " + std::to_string(c.K) + " N " + std::to_string(c.N) +
                     " partsize " + std::to_string(c.partsize));
        Fixture f = makeFixture(c.n, c.N, c.K, 1, uint32_t(c.N + c.K * 10 + c.n));
        f.p.partsize = c.partsize;
        std::vector<Datum*> pos = f.subset(f.pos);
        // The same seed goes to the reference, so both sides must draw the same means and
        // covariances in the same order.
        JavaUtil::Random rng(f.seed);
        GaussianMixtureModel steps(c.K, c.n, f.p, &rng);
        std::string ours = mixturetest::trainSteps(steps, pos);
        mixturetest::expectClose(ours, mixturetest::reference(f, "train"), 1e-9);
        // Iterations count from 0, so this makes sure the compared trace reaches a second one.
        EXPECT_NE(ours.find("iter1 "), std::string::npos);

        JavaUtil::Random rng2(f.seed);
        GaussianMixtureModel whole(c.K, c.n, f.p, &rng2);
        whole.train(pos);
        // Both sides are text from the same build of the model, so they must match exactly, with
        // no tolerance as against the reference.
        EXPECT_EQ(mixturetest::state("final", whole), lookFor(ours, "final "));
        // Equal states show that train() drew exactly as many numbers as the single steps did.
        EXPECT_EQ(rng.state(), rng2.state());
    }
}

// Two separated clusters: each is found, its mean within 0.05.
TEST(GaussianMixtureModel, FindsTwoClusters) {
    Fixture f = makeFixture(3, 4000, 2, 1, 99);
    std::vector<Datum*> pos = f.subset(f.pos);
    std::vector<double> a(3, 0.0), b(3, 0.0);
    int na = 0, nb = 0;
    for (Datum* d : pos) {
        // The first coordinate alone tells the clusters apart: a sums the datums from 0.25 upward,
        // b those below.
        bool second = d->x[0] < 0.25;
        for (int j = 0; j < 3; ++j) (second ? b : a)[size_t(j)] += d->x[size_t(j)];
        ++(second ? nb : na);
    }
    JavaUtil::Random rng(f.seed);
    GaussianMixtureModel m(2, 3, f.p, &rng);
    m.train(pos);
    std::vector<double> m0 = m.gaussians[0]->mu, m1 = m.gaussians[1]->mu;
    // Which component lands on which cluster depends on the random start, so the pair is put in
    // order of the first coordinate before comparing.
    if (m0[0] < m1[0]) std::swap(m0, m1);
    for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(m0[size_t(j)], a[size_t(j)] / na, 0.05) << j;
        EXPECT_NEAR(m1[size_t(j)], b[size_t(j)] / nb, 0.05) << j;
    }
    EXPECT_NEAR(std::pow(10, m.mixtureWeightLog10[0]) + std::pow(10, m.mixtureWeightLog10[1]), 1, 1e-12);
}

// The call count keeps growing across trainings, so callers must subtract a reading taken
// beforehand.
uint64_t eSteps() { return TimerStats::lookup("VBEM::EStep")->calls(); }

TEST(GaussianMixtureModel, TrainingEdgeCases) {
    Fixture f = makeFixture(2, 300, 2, 1, 5);
    std::vector<Datum*> pos = f.subset(f.pos);
    // Training stops once min_iter iterations are done and the weights changed by less than
    // prob_tol, or at max_iter. With K 1 the weight stays at log10(1) = 0 and the change is 0, so
    // min_iter alone decides: 3 gives 3 E-steps. With prob_tol 0 no change is smaller than the
    // tolerance, so all 7 iterations run.
    struct Case {
        const char* what;
        int K, minIter, maxIter;
        double probTol;
        uint64_t eSteps;
    } cases[] = {
        {"K 1 stops after min_iter", 1, 3, 50, 0.002, 3},
        {"min_iter 1 tests from the first iteration", 1, 1, 50, 0.002, 1},
        {"min_iter 0 as well", 1, 0, 50, 0.002, 1},
        {"prob_tol 0 runs max_iter", 2, 2, 7, 0.0, 7},
        {"max_iter bounds", 3, 2, 4, 0.002, 4},
    };
    for (const Case& c : cases) {
        Fixture g = f;
        g.p.min_iter = c.minIter;
        g.p.max_iter = c.maxIter;
        g.p.prob_tol = c.probTol;
        JavaUtil::Random rng(g.seed);
        GaussianMixtureModel m(c.K, 2, g.p, &rng);
        uint64_t before = eSteps();
        m.train(pos);
        EXPECT_EQ(eSteps() - before, c.eSteps) << c.what;
    }

    // kmeans_iter 0 keeps the random means.
    {
        JavaUtil::Random rng(3), ref(3);
        GaussianMixtureModel m(2, 2, f.p, &rng);
        m.initRandomModel(pos, 0);
        // A draw from [0, 1) times 8 less 4 puts each coordinate in [-4, 4), component by
        // component and dimension by dimension.
        for (int k = 0; k < 2; ++k)
            for (int d = 0; d < 2; ++d) EXPECT_EQ(m.gaussians[size_t(k)]->mu[size_t(d)], ref.nextDouble() * 8 - 4);
    }

    // An empty cluster gets a new random mean, drawn after all chunks.
    {
        std::vector<Datum> pts(10);
        std::vector<Datum*> data;
        // All datums sit far outside the range of the random means, so the nearer mean takes all
        // ten and the other cluster is left empty.
        for (Datum& d : pts) d.x = {100, 100}, data.push_back(&d);
        VarCalParam p = f.p;
        // Ten datums in chunks of 3 make four chunks, the last with one datum, so an emptiness
        // test made per chunk would show up as extra draws.
        p.partsize = 3;
        JavaUtil::Random rng(8), ref(8);
        GaussianMixtureModel m(2, 2, p, &rng);
        m.initRandomModel(data, 0);
        for (int i = 0; i < 4; ++i) ref.nextDouble();   // the means
        // Two covariances with three lower-triangle entries each, every entry taking one double
        // for its size and one boolean for its sign.
        for (int i = 0; i < 6; ++i) ref.nextDouble(), ref.nextBoolean();  // the covariances
        // Index of the component farther from the datums, the one that will be empty. It must be
        // found before kmeansUpdate moves the means.
        int far = m.gaussians[0]->squaredDistanceToMu(pts[0].x.data()) <
                          m.gaussians[1]->squaredDistanceToMu(pts[0].x.data())
                      ? 1
                      : 0;
        m.kmeansAssign(data);
        m.kmeansUpdate(data);
        EXPECT_EQ(m.gaussians[size_t(1 - far)]->mu, (std::vector<double>{100, 100}));
        std::vector<double> want = {ref.nextDouble() * 8 - 4, ref.nextDouble() * 8 - 4};
        EXPECT_EQ(m.gaussians[size_t(far)]->mu, want);
        EXPECT_EQ(rng.state(), ref.state());
    }

    // Equidistant datums join the lower index; no finite distance, no cluster.
    {
        JavaUtil::Random rng(1);
        GaussianMixtureModel m(3, 1, f.p, &rng);
        m.gaussians[0]->mu = {5};
        m.gaussians[1]->mu = {-1};
        m.gaussians[2]->mu = {1};
        std::vector<Datum> pts(3);
        // Squared distances 25, 1 and 1: the second and third components tie.
        pts[0].x = {0};
        pts[1].x = {2};  // 3 from the first, 1 from the third
        pts[2].x = {std::nan("")};
        std::vector<Datum*> data = {&pts[0], &pts[1], &pts[2]};
        m.kmeansAssign(data);
        EXPECT_EQ(pts[0].cluster, m.gaussians[1]);
        EXPECT_EQ(pts[1].cluster, m.gaussians[2]);
        EXPECT_EQ(pts[2].cluster, nullptr);
    }

    // One datum, one dimension: sigma 0 repaired to 1e-4 by one addition.
    {
        Datum d;
        d.x = {3.25};
        std::vector<Datum*> data = {&d};
        JavaUtil::Random rng(2);
        GaussianMixtureModel m(1, 1, f.p, &rng);
        m.train(data);
        // The only component takes the datum with responsibility 1, and the final estimate applies
        // no shrinkage toward the prior mean, so the mean is exactly the datum.
        EXPECT_EQ(m.gaussians[0]->mu[0], 3.25);
        EXPECT_EQ(m.gaussians[0]->sigma(0, 0), 1e-4);
        EXPECT_EQ(m.mixtureWeightLog10[0], 0);
    }

    // A component without responsibility keeps the floor and the prior.
    {
        JavaUtil::Random rng(2);
        GaussianMixtureModel m(2, 2, f.p, &rng);
        m.initRandomModel(pos, 0);
        // Replaces the E-step: component 0 gets every datum in full and component 1 gets nothing.
        m.responsibilities.assign(2, GaussianMixtureModel::Responsibilities(pos.size(), 0.0));
        std::fill(m.responsibilities[0].begin(), m.responsibilities[0].end(), 1.0);
        m.MStep(pos);
        // The sum of responsibilities starts at 1e-10, which keeps the division by it defined for
        // an empty component.
        EXPECT_EQ(m.gaussians[1]->probSum, 1e-10);
        EXPECT_EQ(m.gaussians[1]->mu, m.empiricalMu);
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) EXPECT_EQ(m.gaussians[1]->sigma(i, j), m.empiricalSigma(i, j));
        m.updateMixtureWeights();
        // The components hold N + 1e-10 and 1e-10, which add up to the N + 2e-10 in the divisor.
        EXPECT_NEAR(m.mixtureWeightLog10[1], std::log10(1e-10 / (pos.size() + 2e-10)), 1e-9);
    }
}

TEST(GaussianMixtureModel, RefusalsAndDebugOutput) {
    Fixture f = makeFixture(2, 100, 2, 1, 5);
    std::vector<Datum*> pos = f.subset(f.pos);
    struct Case {
        int maxIter, partsize;
        const char* text;
    } cases[] = {
        {0, 64, "max_iter must be at least 1, got 0"},
        {-3, 64, "max_iter must be at least 1, got -3"},
        {5, 0, "partsize must be at least 1, got 0"},
    };
    for (const Case& c : cases) {
        VarCalParam p = f.p;
        p.max_iter = c.maxIter;
        p.partsize = c.partsize;
        JavaUtil::Random rng(1);
        GaussianMixtureModel m(2, 2, p, &rng);
        try {
            m.train(pos);
            ADD_FAILURE() << c.text;
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        // A fresh generator with the same seed has the state from before the model was built, so
        // neither the constructor nor the refused train() may draw.
        EXPECT_EQ(rng.state(), JavaUtil::Random(1).state()) << "refused before any draw";
    }

    // A singular covariance in an E-step is a RuntimeError out of train.
    {
        JavaUtil::Random rng(1);
        GaussianMixtureModel m(1, 2, f.p, &rng);
        m.gaussians[0]->sigma(0, 0) = 1;  // second row all zero
        // EStep is called directly because train() would first overwrite this covariance with a
        // random one.
        EXPECT_THROW(m.EStep(pos), RuntimeError);
    }

    VarCalParam p = f.p;
    p.debug = 1;
    // With one component the weight change is 0, so training ends after iteration 0 and the
    // expected text stays short.
    p.min_iter = 1;
    JavaUtil::Random rng(1);
    GaussianMixtureModel m(1, 2, p, &rng);
    testing::internal::CaptureStderr();
    m.train(pos);
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the start, so this tests how the output begins.
    EXPECT_EQ(err.rfind("Model after random init\nGaussianMixtureModel: \nGaussians[0]:\n"
                        "    mixtureWeightLog10 = 0.000000\n"
                        "    hp_a = 20, ",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("\niter 0: mixture weight delta 0.00000\nModel after EM\nGaussianMixtureModel: \n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("iter 1:"), std::string::npos);
}

TEST(GaussianMixtureModel, DumpOrdersByWeight) {
    VarCalParam p;
    JavaUtil::Random r(1);
    GaussianMixtureModel m(3, 1, p, &r);
    // The heaviest component prints first, and of the two equal ones the higher index comes first,
    // giving the order 1, 2, 0.
    m.mixtureWeightLog10 = {-1, -0.5, -1};
    testutil::TempDir dir("gmmdump");
    std::string path = dir.path + "/d.txt";
    FILE* f = fopen(path.c_str(), "w");
    m.dump(f);
    // Closing flushes the buffered text, so it has to come before the file is read back.
    fclose(f);
    std::string text = testutil::readFile(path);
    size_t a = text.find("Gaussians[1]:"), b = text.find("Gaussians[2]:"), c = text.find("Gaussians[0]:");
    EXPECT_EQ(text.rfind("GaussianMixtureModel: \nGaussians[1]:\n    mixtureWeightLog10 = -0.500000\n    hp_a = 20",
                         0),
              0u)
        << text;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // An untrained model still has zero means and covariances, and dump prints them without
    // needing an inverse.
    EXPECT_NE(text.find("    mu = [ 0.000000 ]\n    sigma = 0.000000\n"), std::string::npos);
}

}  // namespace
