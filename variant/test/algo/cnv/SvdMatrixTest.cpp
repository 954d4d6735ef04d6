// The decomposition, pseudo-inverse and rank choice of the panel of normals
// against numpy, on random and rank-deficient matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/cnv/SvdMatrix.h"

using namespace cnv;

namespace {

const std::string kReference = std::string(QUANDREL_TEST_DATA) + "/../algo/cnv/pon_reference.py";

// Returns one list per output line of the reference script. The caller relies on their order:
// singular values, U, Vt, pseudo-inverse, and the rank as a single number.
std::vector<std::vector<double>> numpySvd(const std::string& dir, int m, int n, const std::vector<double>& rowMajor) {
    std::ostringstream o;
    // 17 significant digits bring a double back exactly from text, so both sides decompose the
    // same matrix.
    o.precision(17);
    for (double v : rowMajor) o << v << '\n';
    testutil::writeFile(dir + "/a.txt", o.str());
    int st = -1;
    std::string out = testutil::run(
        "/usr/bin/python3 " + kReference + " svd " + std::to_string(m) + " " + std::to_string(n) + " " + dir + "/a.txt",
        &st);
    // An ASSERT cannot be used in a function that returns a value. After a failure the caller's
    // check for five lists stops the test.
    EXPECT_EQ(0, st) << "python3 with numpy is needed: " << out;
    std::vector<std::vector<double>> lists;
    for (const std::string& l : testutil::lines(out)) {
        std::istringstream in(l);
        // The list is added before parsing, so an empty line still takes its place and the later
        // lists keep their index.
        lists.emplace_back();
        for (double v; in >> v;) lists.back().push_back(v);
    }
    return lists;
}

// Columns of a column-major rows x cols array equal up to sign.
void expectColumnsUpToSign(const std::vector<double>& got, const std::vector<double>& want, size_t rows, size_t cols,
                           double tol, const std::string& what) {
    // ASSERT returns from this helper only; the calling test carries on after a size mismatch.
    ASSERT_EQ(rows * cols, got.size()) << what;
    ASSERT_EQ(rows * cols, want.size()) << what;
    for (size_t c = 0; c < cols; ++c) {
        // A singular vector is fixed only up to its sign, and the two libraries may choose
        // differently. For matching unit vectors the dot product is near 1 or -1, so its sign
        // tells whether to flip the column.
        double dot = 0;
        for (size_t r = 0; r < rows; ++r) dot += got[c * rows + r] * want[c * rows + r];
        const double sign = dot < 0 ? -1 : 1;
        for (size_t r = 0; r < rows; ++r)
            EXPECT_NEAR(want[c * rows + r], sign * got[c * rows + r], tol) << what << " column " << c << " row " << r;
    }
}

struct Case {
    const char* name;
    int m, n;
    std::vector<double> rowMajor;
};

std::vector<Case> cases() {
    // One generator feeds the cases in order, so a new case placed between others changes the
    // matrices of those after it.
    std::mt19937 rng(17);
    std::normal_distribution<double> g(0, 1);
    auto random = [&](int m, int n) {
        std::vector<double> v(m * n);
        for (double& x : v) x = g(rng);
        return v;
    };
    std::vector<Case> out = {{"tall 9x4", 9, 4, random(9, 4)}, {"wide 4x7", 4, 7, random(4, 7)}};
    // Two identical normals: rank 4 of 5 columns.
    std::vector<double> twins = random(8, 5);
    // Copies column 1 over column 4, which makes one singular value zero up to rounding.
    for (int i = 0; i < 8; ++i) twins[i * 5 + 4] = twins[i * 5 + 1];
    out.push_back({"twin columns 8x5", 8, 5, twins});
    // Rank 2 from an outer product sum, wider than tall.
    std::vector<double> a = random(5, 2), b = random(2, 6), low(30, 0.0);
    // Adds two outer products into an array of zeros; a sum of two such products has rank 2 at
    // most.
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 6; ++j)
            for (int k = 0; k < 2; ++k) low[i * 6 + j] += a[i * 2 + k] * b[k * 6 + j];
    out.push_back({"rank 2 of 5x6", 5, 6, low});
    return out;
}

}  // namespace

TEST(SvdMatrix, AgainstNumpy) {
    testutil::TempDir dir;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const size_t m = c.m, n = c.n, k = std::min(m, n);
        // The script reads rows, the decomposition columns: element (i, j) moves from i * n + j to
        // i + j * m. In the 4x7 case, (1, 0) goes from index 7 to index 1.
        std::vector<double> colMajor(m * n);
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < n; ++j) colMajor[i + j * m] = c.rowMajor[i * n + j];
        const std::vector<double> input = colMajor;
        svdMatrix svd(c.m, c.n);
        ASSERT_TRUE(svd.decompose(colMajor.data(), 'S', 'S', true));
        EXPECT_EQ(input, colMajor);  // copied, not overwritten
        svd.calcInverse();
        std::vector<std::vector<double>> ref = numpySvd(dir.path, c.m, c.n, c.rowMajor);
        ASSERT_EQ(5u, ref.size());
        const double rank = ref[4][0];
        ASSERT_EQ(k, svd.s.size());
        // The tolerance scales with the largest singular value, as rounding errors do. One
        // relative to each value could not be met by those that should be zero.
        for (size_t i = 0; i < k; ++i) EXPECT_NEAR(ref[0][i], svd.s[i], 1e-12 * ref[0][0]) << "s " << i;
        // Vectors of the zero singular values are any basis of their space:
        // only those of the rank are compared.
        std::vector<double> u(svd.u.begin(), svd.u.begin() + m * (size_t)rank);
        std::vector<double> refU(ref[1].begin(), ref[1].begin() + m * (size_t)rank);
        expectColumnsUpToSign(u, refU, m, (size_t)rank, 1e-10, "U");
        // Vt (k x n, column-major) row r is column r of V.
        std::vector<double> v, refV;
        // Gathers the rows of Vt as consecutive columns of length n, the layout the helper
        // expects. Vt has k rows, hence the stride k in r + j * k.
        for (size_t r = 0; r < (size_t)rank; ++r)
            for (size_t j = 0; j < n; ++j) {
                v.push_back(svd.vt[r + j * k]);
                refV.push_back(ref[2][r + j * k]);
            }
        expectColumnsUpToSign(v, refV, n, (size_t)rank, 1e-10, "V");
        ASSERT_EQ(n * m, svd.inverse.size());
        double largest = 0;
        // The pseudo-inverse is n x m. Its tolerance is absolute for entries below 1 and relative
        // above.
        for (size_t i = 0; i < n * m; ++i) {
            EXPECT_NEAR(ref[3][i], svd.inverse[i], 1e-10 * std::max(1.0, std::fabs(ref[3][i]))) << "pinv " << i;
            largest = std::max(largest, std::fabs(svd.inverse[i]));
        }
        // Inverting a singular value of rounding noise would give ~1e15.
        EXPECT_LT(largest, 1e3);
    }
}

TEST(SvdMatrix, FullRankInverseAndJobs) {
    // diag(2, 4): the pseudo-inverse is diag(0.5, 0.25).
    std::vector<double> d = {2, 0, 0, 4};
    svdMatrix svd(2, 2);
    // The input need not survive here, as d is not read again. The matrix a below is reused by
    // several calls and is therefore passed with true, which leaves it unchanged.
    ASSERT_TRUE(svd.decompose(d.data(), 'S', 'S', false));
    svd.calcInverse();
    const double want[] = {0.5, 0, 0, 0.25};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(want[i], svd.inverse[i], 1e-15) << i;
    // 3 x 2 of full column rank: pinv times the matrix is the identity.
    std::vector<double> a = {1, 2, 3, 4, 5, 7};  // column-major
    svdMatrix tall(3, 2);
    ASSERT_TRUE(tall.decompose(a.data(), 'S', 'S', true));
    tall.calcInverse();
    // The inverse is 2 x 3 and stored by column, so (r, i) is at r + i * 2, while (i, c) of the
    // matrix is at i + c * 3. Only this order of the product gives the identity; the other gives a
    // 3 x 3 projection.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) {
            double sum = 0;
            for (int i = 0; i < 3; ++i) sum += tall.inverse[r + i * 2] * a[i + c * 3];
            EXPECT_NEAR(r == c ? 1.0 : 0.0, sum, 1e-12);
        }
    svdMatrix noVectors(3, 2);
    // With 'N' for both jobs only the singular values are computed. The inverse is built from the
    // vectors, so asking for it must throw instead of reading empty arrays.
    ASSERT_TRUE(noVectors.decompose(a.data(), 'N', 'N', true));
    EXPECT_TRUE(noVectors.u.empty());
    EXPECT_TRUE(noVectors.vt.empty());
    EXPECT_NEAR(tall.s[0], noVectors.s[0], 1e-12);
    EXPECT_THROW(noVectors.calcInverse(), std::logic_error);
    // A job letter that is not supported makes decompose return false, not throw, so callers have
    // to check the result.
    EXPECT_FALSE(noVectors.decompose(a.data(), 'A', 'S', true));
    EXPECT_FALSE(noVectors.decompose(a.data(), 'S', 'x', true));
}

TEST(SvdMatrix, LowRankChoice) {
    // Singular values 10, 5, 1, 0.5: 0.7 x mean = 2.8875 keeps two.
    struct {
        int numEigen;
        int rank;
    } table[] = {{0, 2}, {-1, 2}, {1, 1}, {3, 3}, {4, 4}, {9, 4}};
    // Zero and negative requests fall back to the automatic choice, 1 to 4 are taken as given, and
    // 9 is cut to the four values there are.
    for (const auto& t : table) {
        svdMatrix svd(5, 4);
        // The values and vectors are set by hand, so the choice of rank is tested without a
        // decomposition.
        svd.s = {10, 5, 1, 0.5};
        svd.u.resize(5 * 4);
        for (size_t i = 0; i < svd.u.size(); ++i) svd.u[i] = 0.1 * (double)i;
        svd.calcLowRank(t.numEigen);
        EXPECT_EQ(t.rank, svd.rank) << t.numEigen;
        ASSERT_EQ(5u * t.rank, svd.lowRank.size());
        // Each kept column of u is scaled by its singular value: column 1, row 0 is 0.5 * 5 = 2.5.
        // Exact equality holds because both sides do the same single multiplication.
        for (int c = 0; c < t.rank; ++c)
            for (int r = 0; r < 5; ++r) EXPECT_EQ(svd.u[c * 5 + r] * svd.s[c], svd.lowRank[c * 5 + r]);
    }
    // Nothing has been decomposed, so even an explicit rank of 1 has to be refused.
    svdMatrix empty(3, 2);
    EXPECT_THROW(empty.calcLowRank(1), std::logic_error);
}
