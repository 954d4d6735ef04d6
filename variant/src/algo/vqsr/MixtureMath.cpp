#include "algo/vqsr/MixtureMath.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

int choleskyStatus(const DMatrix& m) {
    DMatrix a = m;
    int n = a.size1(), info = 0;
    dpotrf_("L", &n, a.data(), &n, &info);
    return info;
}

void copyUpperToLower(DMatrix& m) {
    for (int i = 1; i < m.size1(); ++i)
        for (int j = 0; j < i; ++j) m(i, j) = m(j, i);
}

double logDeterminant(const DMatrix& m, double (*fn)(double)) {
    DMatrix a = m;
    int n = a.size1(), info = 0;
    dpotrf_("L", &n, a.data(), &n, &info);
    if (info != 0) {
        fprintf(stderr, "Cholesky factorization failed (info = %d)\n", info);
        return fn(2.2250738585072014e-308);
    }
    if (n <= 0) return 0;
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += fn(a(i, i));
    return 2 * sum;
}

double luDeterminant(const DMatrix& m) {
    int n = m.size1();
    if (n <= 0) return 1;
    DMatrix a = m;
    std::vector<int> piv(n);
    int info = 0;
    dgetrf_(&n, &n, a.data(), &n, piv.data(), &info);
    double det = 1;
    // Column-major LU of the row-major copy is that of the transpose: same
    // diagonal, same determinant.
    for (int i = 0; i < n; ++i) det *= piv[i] != i + 1 ? -a(i, i) : a(i, i);
    return det;
}

namespace {
// 10^e. The largest element (e = 0) is exactly 1, and below the smallest
// subnormal the power is exactly 0: both skip pow, whose underflow path is
// slow on the far components of every datum.
inline double pow10(double e) { return e == 0 ? 1.0 : e < -330 ? 0.0 : std::pow(10.0, e); }
}  // namespace

void normalizeLog10Vector(std::vector<double>& v, bool takeLog10) {
    if (v.empty()) return;
    double mx = *std::max_element(v.begin(), v.end());
    double sum = 0;
    for (double& x : v) sum += x = pow10(x - mx);
    for (double& x : v) {
        x /= sum;
        if (takeLog10) x = std::log10(x);
    }
}

namespace {
// Sum of 10^(v - max) and the max.
double scaledSum(const std::vector<double>& v, double& mx) {
    mx = *std::max_element(v.begin(), v.end());
    double s = 0;
    for (double x : v) s += pow10(x - mx);
    return s;
}
}  // namespace

double log10SumOfPow10(const std::vector<double>& v) {
    double mx;
    double s = scaledSum(v, mx);
    return std::log10(s) + mx;
}

double sumOfPow10(const std::vector<double>& v) {
    double mx;
    double s = scaledSum(v, mx);
    return std::pow(10.0, mx) * s;
}
