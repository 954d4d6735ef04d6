/*
 * Checks fisherExactTest and symmetricOddsRatio on 2x2 tables held as four ints, row by row. Small
 * tables and the scaling of large ones have hand-worked answers, and the odds ratio is compared
 * with its formula written out. The two-sided p-value is compared with scipy: random tables go to
 * a file, a Python script prints one p-value per line, and results are matched to tables by
 * position, so both must keep the same order.
 */
#include "algo/annotator/FisherExact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "TestUtil.h"

namespace {

TEST(FisherExact, PartCases) {
    const double c2010 = 184756;  // C(20, 10)
    struct Case {
        int t[4];
        bool oneSided;
        double want;
    } cases[] = {
        {{0, 0, 0, 0}, false, 1},
        {{0, 0, 0, 0}, true, 1},
        {{10, 0, 0, 10}, false, 2 / c2010},
        {{10, 0, 0, 10}, true, 1 / c2010},
        {{0, 10, 10, 0}, false, 2 / c2010},
        {{5, 5, 5, 5}, false, 1},  // capped at 1
    };
    // The tolerance is relative to the wanted value, because 1 / 184756 is about 5.4e-6 and a
    // fixed tolerance could hide a large error there.
    for (const Case& c : cases)
        EXPECT_NEAR(fisherExactTest(200, c.t, c.oneSided), c.want, c.want * 1e-9)
            << c.t[0] << "," << c.t[1] << "," << c.t[2] << "," << c.t[3] << " one-sided " << c.oneSided;

    // Scaling: every cell times target / n, truncated, so 4000 reads at
    // target 200 become (50, 50, 50, 50); a total of exactly 400 is kept.
    const int big[4] = {1000, 1000, 1000, 1000}, scaled[4] = {50, 50, 50, 50};
    EXPECT_EQ(fisherExactTest(200, big, false), fisherExactTest(200, scaled, false));
    const int skew[4] = {1234, 20, 31, 2015}, skewScaled[4] = {74, 1, 1, 122};
    EXPECT_EQ(fisherExactTest(200, skew, false), fisherExactTest(200, skewScaled, false));
    const int at400[4] = {150, 50, 60, 140}, at400b[4] = {151, 50, 60, 140};
    // The bound shows that 400 reads are not scaled: halved to (75, 25, 30, 70), the p-value would
    // be many orders of magnitude larger.
    EXPECT_LT(fisherExactTest(200, at400, false), 1e-15);
    const int at400bScaled[4] = {75, 24, 29, 69};  // 200/401 of each cell, truncated
    EXPECT_EQ(fisherExactTest(200, at400b, false), fisherExactTest(200, at400bScaled, false));
}

TEST(FisherExact, SymmetricOddsRatio) {
    const int zero[4] = {0, 0, 0, 0}, diag[4] = {9, 0, 0, 9}, other[4] = {3, 7, 2, 11};
    EXPECT_NEAR(symmetricOddsRatio(zero), std::log(2.0), 1e-12);
    EXPECT_NEAR(symmetricOddsRatio(diag), std::log(100.01), 1e-12);
    // Each cell of `other` has 1 added, which also keeps zero cells out of the divisors. Here r =
    // 48/24 + 24/48 = 2.5 and the row factor is 0.5 / 0.25 = 2, so the wanted value is ln 5.
    double a = 4, b = 8, c = 3, d = 12, r = a * d / (b * c) + b * c / (a * d);
    EXPECT_NEAR(symmetricOddsRatio(other), std::log(r * (a / b) / (c / d)), 1e-12);
}

// Two-sided p-values of random tables, zeros included, against scipy.
TEST(FisherExact, TwoSidedEqualsScipy) {
    std::mt19937 rng(112);
    std::vector<std::array<int, 4>> tables;
    for (int i = 0; i < 400; ++i) {
        // No table exceeds 400 reads, the largest total kept unscaled at target 200; above it
        // scipy would be given a different table from the one tested.
        int n = i < 100 ? rng() % 20 : i < 300 ? rng() % 400 + 1 : 400;
        std::array<int, 4> t{0, 0, 0, 0};
        // Skewed cell weights so that small and empty cells are common.
        double w[4], s = 0;
        for (double& x : w) s += x = std::pow((rng() % 1000) / 1000.0, 3);
        for (int k = 0; k < n; ++k) {
            double u = std::uniform_real_distribution<double>(0, s)(rng);
            // Picks a cell with probability proportional to its weight; the c < 3 bound keeps
            // rounding from walking past the last cell.
            int c = 0;
            while (c < 3 && u > w[c]) u -= w[c++];
            ++t[c];
        }
        tables.push_back(t);
    }
    testutil::TempDir dir("fisher");
    std::ostringstream in;
    for (const auto& t : tables) in << t[0] << " " << t[1] << " " << t[2] << " " << t[3] << "\n";
    testutil::writeFile(dir / "tables.txt", in.str());
    testutil::writeFile(dir / "fisher.py",
                        "import sys\n"
                        "from scipy.stats import fisher_exact\n"
                        "for line in open(sys.argv[1]):\n"
                        "    a, b, c, d = map(int, line.split())\n"
                        "    print(repr(fisher_exact([[a, b], [c, d]])[1]))\n");
    int status = 0;
    std::string out = testutil::run("/usr/bin/python3 " + dir / "fisher.py" + " " + dir / "tables.txt", &status);
    ASSERT_EQ(status, 0) << "python3-scipy is needed (scripts/install-deps.sh)";
    std::vector<std::string> want = testutil::lines(out);
    // Must stop the test on a mismatch, since want[i] is indexed by table number below.
    ASSERT_EQ(want.size(), tables.size());
    int zeros = 0;
    for (size_t i = 0; i < tables.size(); ++i) {
        const auto& t = tables[i];
        zeros += t[0] == 0 || t[1] == 0 || t[2] == 0 || t[3] == 0;
        double w = std::stod(want[i]);
        double got = fisherExactTest(200, t.data(), false);
        EXPECT_NEAR(got, w, 1e-6 * w) << t[0] << "," << t[1] << "," << t[2] << "," << t[3];
    }
    // Guards the generator: without enough tables with an empty cell, the zero cases would go
    // untested unnoticed.
    EXPECT_GT(zeros, 50);
}

}  // namespace
