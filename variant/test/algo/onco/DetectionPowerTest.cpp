/*
 * Checks the detection power functions against a separate calculation in Python, depth by depth,
 * and then their edge cases and the median helper. The script prints one line per depth, which is
 * read into a row and compared with tables set up from the same constants. In the script a power
 * is the chance of reaching the smallest alternate count that meets a log-odds threshold, plus a
 * share of the chance of the count just below it. The expected values depend on scipy being
 * installed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/DetectionPower.h"

namespace {

// The stage's settings: single-precision values widened to double.
const double kError = double(0.001f);
const double kTumorLod = double(6.3f);
const double kContamination = double(0.02f);
const double kAlleleFraction = double(0.3f);
const double kNormalLod = double(2.2f);
const double kDbsnpNormalLod = double(5.5f);
const double kStrandLod = double(2.0f);
const int kCached = 1024;
// Lies above kCached, so the comparison also covers depths past the end of the cached tables.
const int kLastDepth = 1100;

// The formulas evaluated independently, with scipy's binomial: per depth
// k, fraction, tumour power, the two normal powers and the strand-artifact
// power at two allele fractions.
const char kScript[] = R"PY(
import math, sys
from scipy.stats import binom
e, T, c, f, TN1, TN2, TS = [float(x) for x in sys.argv[1:8]]
last = int(sys.argv[8])

def min_alt(n, e, c, T):
    prev = 0.0
    for i in range(n + 1):
        fi = i / n
        g = c if fi > c else fi
        L = ((n - i) * math.log10(e * fi + (1 - e) * (1 - fi)) + i * math.log10((1 - e) * fi + e * (1 - fi))
             - ((n - i) * math.log10(e * g + (1 - e) * (1 - g)) + i * math.log10((1 - e) * g + e * (1 - g))))
        if L >= T:
            return i, 1 - (T - prev) / (L - prev)
        prev = L
    return -1, 0.0

def power(n, k, phi, p):
    if k < 0:
        return 0.0
    s = sum(binom.pmf(range(k, n + 1), n, p))
    if k > 0:
        s += phi * binom.pmf(k - 1, n, p)
    return s

def normal(n, e, T):
    h = 0.5 * e + 0.5 * (1 - e)
    L = lambda i: i * math.log10(1 - e) + (n - i) * math.log10(e) - n * math.log10(h)
    m = next((i for i in range(n + 1) if L(i) >= T), -1)
    if m < 0:
        return 0.0
    s = sum(binom.pmf([n - j for j in range(m, n + 1)], n, e))
    if m > 0:
        s += (1 - (T - L(m - 1)) / (L(m) - L(m - 1))) * binom.pmf(n - m + 1, n, e)
    return s

for n in range(last + 1):
    k, phi = min_alt(n, e, c, T) if n > 0 else (-1, 0.0)
    tp = power(n, k, phi, (1 - e) * f + (1 - f) * e)
    ks, phis = min_alt(n, e, 0.0, TS) if n > 0 else (-1, 0.0)
    sa = [power(n, ks, phis, (1 - e) * a + (1 - a) * e) for a in (0.05, 0.3)]
    print(n, k, repr(phi), repr(tp), repr(normal(n, e, TN1)), repr(normal(n, e, TN2)), repr(sa[0]), repr(sa[1]))
)PY";

struct Row {
    // k is the smallest alternate count whose log-odds reach the threshold, or -1 if none does at
    // this depth.
    int n, k;
    // The fields stand in the order in which the script prints them. The fraction interpolates
    // between the last count below the threshold and k: with log-odds 5.8 and 7.0 around a
    // threshold of 6.3 it is 1 - 0.5 / 1.2, about 0.58.
    double fraction, tumor, normal, dbsnpNormal, strand05, strand30;
};

std::vector<Row> reference() {
    testutil::TempDir dir;
    testutil::writeFile(dir / "power.py", kScript);
    char args[512];
    // Seventeen significant digits carry a double through text unchanged, so both sides calculate
    // with exactly the same settings.
    snprintf(args, sizeof args, " %.17g %.17g %.17g %.17g %.17g %.17g %.17g %d", kError, kTumorLod, kContamination,
             kAlleleFraction, kNormalLod, kDbsnpNormalLod, kStrandLod, kLastDepth);
    int status = 0;
    std::istringstream in(testutil::run("/usr/bin/python3 " + dir / "power.py" + args, &status));
    EXPECT_EQ(status, 0) << "python3 with scipy is needed";
    std::vector<Row> rows;
    Row r;
    // Stops at the first line that does not parse in full. A script that failed half way thus
    // gives fewer rows, which the caller's size check catches.
    while (in >> r.n >> r.k >> r.fraction >> r.tumor >> r.normal >> r.dbsnpNormal >> r.strand05 >> r.strand30)
        rows.push_back(r);
    return rows;
}

void expectClose(double ours, double theirs, const char* what, int n) {
    // The tolerance is relative, so a very small probability is checked on its own scale: 5e-10
    // for a value of 0.5, but 1e-29 for 1e-20. A true zero against any value of ordinary size
    // fails.
    const double tol = 1e-9 * std::max(std::fabs(ours), std::fabs(theirs)) + 1e-300;
    EXPECT_LE(std::fabs(ours - theirs), tol) << what << " at depth " << n << ": " << ours << " vs " << theirs;
}

}  // namespace

// Every depth of the cache and beyond it, as the stage sets the tables up.
TEST(DetectionPowerTest, MatchesScipyAtEveryDepth) {
    const std::vector<Row> rows = reference();
    ASSERT_EQ(rows.size(), size_t(kLastDepth + 1));

    TumorPowerTable tumor;
    tumor.init(kCached, kError, kContamination, kTumorLod, kAlleleFraction, 1.0);
    PowerCalculator strand;
    // Contamination is 0 here, as in the script's strand column. The allele fraction is not part
    // of this setup but is passed with each call, which is why one calculator serves both 0.05 and
    // 0.3.
    strand.init(kCached, kError, 0, kStrandLod, 1.0);
    NormalPowerTable normal, dbsnpNormal;
    normal.init(kCached, kError, kNormalLod);
    dbsnpNormal.init(kCached, kError, kDbsnpNormalLod);

    for (const Row& r : rows) {
        // Values that no result can have, set again at each depth, so an output that was not
        // written shows up.
        int k = -7;
        double fraction = -7;
        minAltCountForLod(r.n, &k, &fraction, kError, kContamination, kTumorLod);
        // Fatal, because the fraction and the powers depend on this count and would only repeat
        // the failure.
        ASSERT_EQ(k, r.k) << "depth " << r.n;
        if (k >= 0) expectClose(fraction, r.fraction, "fraction", r.n);
        else EXPECT_EQ(fraction, -7) << "no fraction is written without a count";
        expectClose(tumor.getPower(r.n), r.tumor, "tumour power", r.n);
        expectClose(normal.getPower(r.n), r.normal, "normal power", r.n);
        expectClose(dbsnpNormal.getPower(r.n), r.dbsnpNormal, "dbSNP normal power", r.n);
        expectClose(strand.calcPower(r.n, 0.05), r.strand05, "strand power 0.05", r.n);
        expectClose(strand.calcPower(r.n, 0.3), r.strand30, "strand power 0.3", r.n);
    }
    // The figures are not all trivial: power rises from 0 towards 1.
    EXPECT_EQ(tumor.getPower(0), 0);
    EXPECT_GT(tumor.getPower(kLastDepth), 0.999);
    EXPECT_GT(normal.getPower(50), 0.99);
}

TEST(DetectionPowerTest, EdgeCases) {
    int k = 0;
    double fraction = 0.25;
    minAltCountForLod(0, &k, &fraction, kError, kContamination, kTumorLod);
    EXPECT_EQ(k, -1);
    // The count is reported as -1, while the caller's fraction keeps the value it had.
    EXPECT_EQ(fraction, 0.25);
    PowerCalculator pc;
    pc.init(8, kError, 0, kStrandLod, 1.0);
    EXPECT_EQ(pc.calcPower(0, 0.5), 0);

    // At contamination 0.3 the counts 0 to 3 of 10 reads have L = 0.
    for (double threshold : {1e-9, 0.5, 3.0}) {
        // From count 4 on the log-odds are positive, about 0.1 at 4, so the smallest threshold is
        // met there and the others need more. A count below 4 would mean that a difference of zero
        // had passed a positive threshold.
        minAltCountForLod(10, &k, &fraction, kError, 0.3, threshold);
        EXPECT_GE(k, 4) << threshold;
    }

    // With no reads the log-odds are exactly 0. That misses the threshold 2.2, so the power is 0,
    // but it meets 0 and -1, where the power is 1.
    EXPECT_EQ(calcNormalPower(0, kError, kNormalLod), 0);
    EXPECT_EQ(calcNormalPower(0, kError, 0), 1);
    EXPECT_EQ(calcNormalPower(0, kError, -1), 1);
}

TEST(DetectionPowerTest, MedianAndMad) {
    struct Case {
        std::vector<size_t> in;
        double median, mad;
    } cases[] = {
        {{5}, 5, 0},
        {{11, 2, 10, 1}, 6, 4.5},
        {{}, -1, -1},
        {{3, 1, 2}, 2, 1},
        {{7, 7}, 7, 0},
    };
    for (Case& c : cases) {
        // A copy, because the function leaves its input sorted, as checked below, and the messages
        // should show the original order.
        std::vector<size_t> v = c.in;
        double median = 0, mad = 0;
        calcMedianAndMad(v, &median, &mad);
        EXPECT_EQ(median, c.median) << testing::PrintToString(c.in);
        EXPECT_EQ(mad, c.mad) << testing::PrintToString(c.in);
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    }
}
