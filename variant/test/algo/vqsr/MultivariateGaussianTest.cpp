/*
 * Checks the Gaussian component mathematics in two ways: against numpy and scipy, and against
 * values worked out by hand. For the library comparisons a test builds matrices or components,
 * prints them as one text line per case, runs a short Python script on that text and reads back
 * one result line per case in the same order. Numbers travel with 17 significant digits, so both
 * sides start from the same doubles and differ through their arithmetic alone. The other tests pin
 * down the repair of singular covariances, the random start, the dump text, and the log10 vector
 * routines with their underflowing and empty inputs.
 */
#include "algo/vqsr/MultivariateGaussian.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "MixtureTestUtil.h"
#include "TestUtil.h"
#include "algo/vqsr/GaussianMixtureModel.h"
#include "base/JavaRandom.h"
#include "base/Exception.h"

namespace {

using mixturetest::num;

// Random symmetric positive definite matrix: A·Aᵀ plus a little diagonal.
DMatrix randomSpd(int n, std::mt19937& rng) {
    // Seeding the caller's generator fixes the whole sequence of matrices, so a failing case
    // number points to the same matrix on the next run with the same library.
    std::normal_distribution<double> z(0, 1);
    DMatrix a(n, n), m(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a(i, j) = z(rng);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // The 0.1 on the diagonal lifts the eigenvalues of the product, which are not
            // negative, to about 0.1 or more. Without it a nearly singular A would give a matrix
            // whose inverse is too ill conditioned for the tolerances below.
            double s = i == j ? 0.1 : 0;
            for (int k = 0; k < n; ++k) s += a(i, k) * a(j, k);
            m(i, j) = s;
        }
    return m;
}

// Writes the size first and then the elements row by row, because the scripts read n from the
// first word and reshape the next n * n numbers.
std::string matrixText(const DMatrix& m) {
    std::string s = std::to_string(m.size1());
    for (int i = 0; i < m.size1(); ++i)
        for (int j = 0; j < m.size2(); ++j) s += " " + num(m(i, j));
    return s;
}

// Runs the script with the input file as its first argument and returns the printed lines. Error
// output is merged into the result, so a failing interpreter shows its message in the report; it
// also means that a warning would count as a line. The status check does not stop the test, so
// callers assert the number of lines before they index into them.
std::vector<std::string> python(const std::string& script, const std::string& input) {
    testutil::TempDir dir("mvg");
    testutil::writeFile(dir.path + "/s.py", script);
    testutil::writeFile(dir.path + "/in.txt", input);
    int status = 0;
    std::string out = testutil::run("/usr/bin/python3 " + dir.path + "/s.py " + dir.path + "/in.txt 2>&1", &status);
    EXPECT_EQ(status, 0) << "python3-numpy and python3-scipy are needed (scripts/install-deps.sh): " << out;
    return testutil::lines(out);
}

// Purely relative comparison: a zero matches another zero but no other value when rel is below 1,
// and a NaN on either side gives false.
bool near(double a, double b, double rel) { return std::fabs(a - b) <= rel * std::max(std::fabs(a), std::fabs(b)); }

// Covers 30 matrices, five for each size from 1 to 6. The logarithm is passed to logDeterminant as
// a function, so the one numpy value serves both bases: the log10 result must be the natural one
// divided by ln 10.
TEST(MultivariateGaussian, LogDeterminantAndInverseEqualNumpy) {
    std::mt19937 rng(56);
    std::vector<DMatrix> ms;
    std::string in;
    for (int n = 1; n <= 6; ++n)
        for (int rep = 0; rep < 5; ++rep) {
            ms.push_back(randomSpd(n, rng));
            in += matrixText(ms.back()) + "\n";
        }
    auto want = python(
        "import sys, numpy as np\n"
        "for line in open(sys.argv[1]):\n"
        "    v = line.split(); n = int(v[0]); m = np.array([float(t) for t in v[1:]]).reshape(n, n)\n"
        "    print(repr(np.linalg.slogdet(m)[1]), ' '.join(repr(x) for x in np.linalg.inv(m).flatten()))\n",
        in);
    ASSERT_EQ(want.size(), ms.size());
    for (size_t c = 0; c < ms.size(); ++c) {
        const int n = ms[c].size1();
        // A result line holds the log determinant first and then the inverse row by row; the
        // stream is read in that order.
        std::istringstream w(want[c]);
        double ld;
        w >> ld;
        EXPECT_TRUE(near(MultivariateGaussian::logDeterminant(ms[c], std::log), ld, 1e-12)) << "case " << c;
        EXPECT_TRUE(near(MultivariateGaussian::logDeterminant(ms[c], std::log10), ld / std::log(10.0), 1e-12));
        MultivariateGaussian g(n);
        g.sigma = ms[c];
        // The inverse is a cache derived from sigma, so it has to be computed after the assignment
        // above.
        g.computeSigmaInverse();
        // Relative to the largest element: small elements carry the
        // condition number's rounding.
        double scale = 0;
        std::vector<double> inv(size_t(n) * size_t(n));
        // Reads an element and updates the largest magnitude in one pass, so that scale is
        // complete before the comparisons start.
        for (double& x : inv) w >> x, scale = std::max(scale, std::fabs(x));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                EXPECT_NEAR(g.cachedSigmaInverse(i, j), inv[size_t(i) * size_t(n) + size_t(j)], 1e-10 * scale)
                    << "case " << c << " (" << i << "," << j << ")";
                // Exact equality on purpose: the two halves of the inverse must be identical bit
                // for bit, not just close.
                EXPECT_EQ(g.cachedSigmaInverse(i, j), g.cachedSigmaInverse(j, i));
            }
    }
}

TEST(MultivariateGaussian, SingularAndRepairedCovariances) {
    // Returns the text of the RuntimeError, or an empty string when nothing is thrown. The boolean
    // result of ensurePositiveDefinite is dropped here, so the case that needs it calls the method
    // directly.
    auto message = [](MultivariateGaussian& g, bool repair) -> std::string {
        try {
            if (repair)
                g.ensurePositiveDefinite(1e-4);
            else
                g.computeSigmaInverse();
        } catch (const RuntimeError& e) {
            return e.what();
        }
        return "";
    };
    // A new component starts with a zero covariance, which has no inverse. The same matrix serves
    // at the end of the test, where logDeterminant must return the logarithm of the smallest
    // normal double, about -708.4.
    MultivariateGaussian zero(3);
    EXPECT_NE(message(zero, false).find("Singular matrix"), std::string::npos);

    // Second attempt succeeds: one step on the whole diagonal.
    MultivariateGaussian g(2);
    // The matrix is diag(1, 0), which is singular. One step of 1e-4 makes it diag(1.0001, 0.0001),
    // so the second diagonal element of the inverse is 1 / 0.0001 = 10000. The off-diagonal zero
    // must not change.
    g.sigma(0, 0) = 1;
    EXPECT_TRUE(g.ensurePositiveDefinite(1e-4));
    EXPECT_EQ(g.sigma(0, 0), 1 + 1e-4);
    EXPECT_EQ(g.sigma(1, 1), 1e-4);
    EXPECT_EQ(g.sigma(0, 1), 0);
    EXPECT_NEAR(g.cachedSigmaInverse(1, 1), 1e4, 1e-6);

    // One addition for n = 1, false without a second test, then the inverse
    // refuses.
    MultivariateGaussian neg(1);
    // A single step leaves -0.9999, which is still not positive, so the attempt ends in the
    // exception with the diagonal already changed.
    neg.sigma(0, 0) = -1;
    EXPECT_NE(message(neg, true).find("Singular matrix"), std::string::npos);
    EXPECT_EQ(neg.sigma(0, 0), -1 + 1e-4);

    // The failed factorisation of logDeterminant is reported, not thrown.
    EXPECT_EQ(MultivariateGaussian::logDeterminant(zero.sigma, std::log), std::log(2.2250738585072014e-308));
}

TEST(MultivariateGaussian, RandomStartDraws) {
    // Each sigma element costs three steps, each mean value two; the
    // covariance is always positive definite.
    for (int n : {1, 2, 4, 7}) {
        // Two generators with the same seed: one is used by the component, the other repeats the
        // expected draws by hand. Equal states afterwards prove the number of steps consumed,
        // which matters because later users of a shared generator depend on its position. For n =
        // 4 a covariance has 10 elements and so costs 30 steps.
        JavaUtil::Random r(n), ref(n);
        MultivariateGaussian g(n);
        for (int rep = 0; rep < 200; ++rep) {
            g.randomizeSigma(r);
            ASSERT_EQ(choleskyStatus(g.sigma), 0) << "n " << n << " draw " << rep;
            for (int e = 0; e < n * (n + 1) / 2; ++e) ref.nextDouble(), ref.nextBoolean();
        }
        EXPECT_EQ(r.state(), ref.state());
        g.randomizeMu(r);
        for (int d = 0; d < n; ++d) {
            // Maps a draw from [0, 1) to [-4, 4), which is why the lower bound is inclusive and
            // the upper one is not.
            EXPECT_EQ(g.mu[size_t(d)], ref.nextDouble() * 8 - 4);
            EXPECT_GE(g.mu[size_t(d)], -4);
            EXPECT_LT(g.mu[size_t(d)], 4);
        }
    }
    // L(0,0) is the first draw: sigma(0,0) is its square.
    JavaUtil::Random r(5), ref(5);
    MultivariateGaussian g(1);
    g.randomizeSigma(r);
    // The draw from [0, 1) becomes a value in [0.55, 1.8). It cannot be zero, so sigma(0,0) stays
    // at least about 0.3025.
    double v = ref.nextDouble() * 1.25 + 0.55;
    ref.nextBoolean();
    EXPECT_EQ(g.sigma(0, 0), v * v);
}

// Captures what dump writes to a C stream. The file must be closed before it is read back, since
// buffered text may not have reached it yet.
std::string dumpText(const BayesianMultivariateGaussian& g, const char* prefix) {
    testutil::TempDir dir("dump");
    std::string path = dir.path + "/d.txt";
    FILE* f = fopen(path.c_str(), "w");
    g.dump(f, prefix);
    fclose(f);
    return testutil::readFile(path);
}

// The expected strings are compared character by character, so spacing, tabs, number formats and
// the prefix on each line are part of the contract. Later rows of sigma are indented to stand
// under the first.
TEST(MultivariateGaussian, DumpText) {
    BayesianMultivariateGaussian one(1);
    one.mu[0] = 1;
    one.sigma(0, 0) = 2;
    one.hp_a = 20;
    one.hp_b = 1;
    one.hp_lambda = 0.001;
    one.probSum = 0.5;
    EXPECT_EQ(dumpText(one, "    "),
              "    hp_a = 20, hp_b = 1, hp_lambda = 0.001, probSum = 0.5, cachedDenomLog10 = 0, det = 2\n"
              "    mu = [ 1.000000 ]\n"
              "    sigma = 2.000000\n");

    // det through LU with a row exchange: [[0, 1], [1, 0]] has det -1.
    BayesianMultivariateGaussian two(2);
    two.mu = {-0.5, 12.25};
    two.sigma(0, 1) = two.sigma(1, 0) = 1;
    EXPECT_EQ(dumpText(two, ""),
              "hp_a = 0, hp_b = 0, hp_lambda = 0, probSum = 0, cachedDenomLog10 = 0, det = -1\n"
              "mu = [ -0.500000\t12.250000 ]\n"
              "sigma = 0.000000\t1.000000\n"
              "        1.000000\t0.000000\n");

    // With no dimensions the determinant is the empty product 1, the mean prints as an empty list
    // and the sigma line is left out.
    BayesianMultivariateGaussian none(0);
    EXPECT_EQ(dumpText(none, "  "),
              "  hp_a = 0, hp_b = 0, hp_lambda = 0, probSum = 0, cachedDenomLog10 = 0, det = 1\n  mu = [ ]\n");
}

// Densities against scipy: the plain form equals multivariate_normal.logpdf
// over ln 10, the variational normalising term the digamma formula, and the
// one-dimensional likelihood uses the diagonal element itself as the scale.
TEST(MultivariateGaussian, DensitiesEqualScipy) {
    std::mt19937 rng(7);
    std::normal_distribution<double> z(0, 1.5);
    std::string in;
    // One component with the four points at which its density is checked.
    struct Case {
        BayesianMultivariateGaussian g;
        std::vector<std::vector<double>> xs;
    };
    std::vector<Case> cases;
    for (int n = 1; n <= 5; ++n) {
        Case c{BayesianMultivariateGaussian(n), {}};
        c.g.sigma = randomSpd(n, rng);
        for (double& m : c.g.mu) m = z(rng);
        // Large enough that the digamma arguments (a - k) / 2 stay positive: for n = 5, a is 38.5
        // and the smallest argument is 17.25.
        c.g.hp_a = 20 + n * 3.7;
        c.g.hp_b = 1.5 + n;
        c.g.hp_lambda = 0.3 * n;
        in += matrixText(c.g.sigma) + " " + num(c.g.hp_a) + " " + num(c.g.hp_b) + " " + num(c.g.hp_lambda);
        // The mean follows the three hyperparameters and the points come last; the script slices
        // the line at these offsets, so the order must change on both sides together.
        for (double m : c.g.mu) in += " " + num(m);
        for (int k = 0; k < 4; ++k) {
            std::vector<double> x;
            for (int d = 0; d < n; ++d) x.push_back(z(rng));
            for (double v : x) in += " " + num(v);
            c.xs.push_back(x);
        }
        in += "\n";
        cases.push_back(std::move(c));
    }
    auto want = python(
        "import sys, math, numpy as np\n"
        "from scipy.stats import multivariate_normal\n"
        "from scipy.special import digamma\n"
        "for line in open(sys.argv[1]):\n"
        "    v = [float(t) for t in line.split()]; n = int(v[0]); s = np.array(v[1:1 + n * n]).reshape(n, n)\n"
        "    a, b, lam = v[1 + n * n: 4 + n * n]; mu = np.array(v[4 + n * n: 4 + n * n + n]); xs = v[4 + n * n + n:]\n"
        "    sl = lam + 1.25\n"
        "    den = (digamma(lam) - digamma(sl) + 0.5 * (sum(digamma((a - k) / 2) for k in range(n))\n"
        "           + n * math.log(2) - np.linalg.slogdet(s)[1]) - n / (2 * b)) / math.log(10)\n"
        "    out = [den]\n"
        "    for k in range(4):\n"
        "        out.append(multivariate_normal(mu, s).logpdf(xs[k * n:(k + 1) * n]) / math.log(10))\n"
        "    print(' '.join(repr(float(x)) for x in out))\n",
        in);
    ASSERT_EQ(want.size(), cases.size());
    for (size_t c = 0; c < cases.size(); ++c) {
        std::istringstream w(want[c]);
        double den;
        w >> den;
        BayesianMultivariateGaussian& g = cases[c].g;
        // The argument is the sum of hp_lambda over the mixture, made up here as this component's
        // value plus 1.25, the same as sl in the script. For n = 2 that is 0.6 and 1.85.
        g.precomputeForVariationalBayes(g.hp_lambda + 1.25);
        EXPECT_TRUE(near(g.cachedDenomLog10, den, 1e-12)) << g.cachedDenomLog10 << " vs " << den;
        // Evaluation needs its own preparation: the densities below are compared with the plain
        // normal density, not with the variational term checked above.
        g.precomputeForEvaluation();
        for (const auto& x : cases[c].xs) {
            double lp;
            w >> lp;
            EXPECT_TRUE(near(g.log10Density(x.data()), lp, 1e-12)) << "n " << g.numAnnotations << ": "
                                                                   << g.log10Density(x.data()) << " vs " << lp;
        }
    }

    // One dimension of a two-component mixture, the diagonal as the scale.
    VarCalParam p;
    JavaUtil::Random r(1);
    GaussianMixtureModel m(2, 2, p, &r);
    m.gaussians[0]->mu = {0.5, -1};
    m.gaussians[1]->mu = {2, 3};
    m.gaussians[0]->sigma(0, 0) = 0.7;
    m.gaussians[0]->sigma(1, 1) = 2.5;
    m.gaussians[1]->sigma(0, 0) = 1.3;
    m.gaussians[1]->sigma(1, 1) = 0.2;
    // Weights are stored as log10 values; 0.3 and 0.7 sum to one, so the result is a proper
    // mixture density.
    m.mixtureWeightLog10 = {std::log10(0.3), std::log10(0.7)};
    Datum d;
    d.x = {1.1, 0.4};
    // Each tuple holds the value and then the mean and scale of both components. For dimension 0
    // the sum is 0.3 * 0.395 + 0.7 * 0.241, about 0.287, whose log10 is about -0.54.
    auto oneDim = python(
        "import sys, math\n"
        "from scipy.stats import norm\n"
        "for (x, m0, s0, m1, s1) in ((1.1, 0.5, 0.7, 2, 1.3), (0.4, -1, 2.5, 3, 0.2)):\n"
        "    print(repr(math.log10(0.3 * norm.pdf(x, m0, s0) + 0.7 * norm.pdf(x, m1, s1))))\n",
        "");
    ASSERT_EQ(oneDim.size(), 2u);
    for (int j = 0; j < 2; ++j)
        EXPECT_TRUE(near(m.log10LikelihoodInDimension(d, j), std::stod(oneDim[size_t(j)]), 1e-12)) << j;
    // Two ways to be missing must both give NaN: a set flag in the mask, and a NaN value in a
    // datum that has no mask.
    d.isNull = {false, true};
    EXPECT_TRUE(std::isnan(m.log10LikelihoodInDimension(d, 1)));
    d.isNull.clear();
    d.x[0] = std::nan("");
    EXPECT_TRUE(std::isnan(m.log10LikelihoodInDimension(d, 0)));
}

// The three powers are 0.1, 0.01 and 0.5, which sum to 0.61. The sums are checked first because
// normalizeLog10Vector overwrites its argument.
TEST(MixtureMath, Log10VectorRoutines) {
    std::vector<double> v = {-1, -2, std::log10(0.5)};
    double s = 0.1 + 0.01 + 0.5;
    EXPECT_NEAR(log10SumOfPow10(v), std::log10(s), 1e-15);
    EXPECT_NEAR(sumOfPow10(v), s, 1e-15);
    // Large magnitudes stay finite through the maximum.
    EXPECT_NEAR(log10SumOfPow10({-400, -400}), -400 + std::log10(2.0), 1e-12);
    // With false the vector ends up as plain probabilities, here 0.5 / 0.61 = 0.82 for the last
    // one.
    normalizeLog10Vector(v, false);
    EXPECT_NEAR(v[0] + v[1] + v[2], 1, 1e-15);
    EXPECT_NEAR(v[2], 0.5 / s, 1e-15);
    // With true the results stay in log10. Both powers underflow to zero as doubles, so the ratio
    // 10 to 1 survives only if the maximum is taken out before exponentiation.
    std::vector<double> w = {-700, -701};
    normalizeLog10Vector(w, true);
    EXPECT_NEAR(w[0], std::log10(10 / 11.0), 1e-14);
    // An empty vector has no maximum to subtract and must come back unchanged.
    std::vector<double> empty;
    normalizeLog10Vector(empty, true);
    EXPECT_TRUE(empty.empty());
}

}  // namespace
