/*
 * Factors a column-major matrix with LAPACK's dgesvd and derives a pseudo-inverse and a scaled
 * low-rank basis from the factors. decompose comes first and fills s, u and vt; calcInverse then
 * needs both sets of vectors, while calcLowRank gets by with u and s. Either throws logic_error
 * when the arrays it needs are empty, as after a decompose with 'N'. Results stay in the object's
 * vectors until they are replaced, moved out or dropped by release.
 */
#include "algo/cnv/SvdMatrix.h"

#include <dlfcn.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                        double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
                        const int* lwork, int* info);
// An OpenBLAS under LAPACK would start threads of its own beside the pool's.
extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace cnv {

// Calls dgesvd twice, first to ask for the workspace size and then to factor. With copyInput
// LAPACK destroys a local copy instead of the caller's array.
bool svdMatrix::decompose(double* a, char jobu, char jobvt, bool copyInput) {
    if ((jobu != 'S' && jobu != 'N') || (jobvt != 'S' && jobvt != 'N')) return false;
    if (openblas_set_num_threads) openblas_set_num_threads(1);
    const int m = nRows, n = nCols, k = nSingular;
    s.assign((size_t)k, 0.0);
    u.clear();
    vt.clear();
    if (jobu == 'S') u.assign((size_t)m * k, 0.0);
    if (jobvt == 'S') vt.assign((size_t)k * n, 0.0);
    std::vector<double> copy;
    if (copyInput) {
        copy.assign(a, a + (size_t)m * n);
        a = copy.data();
    }
    // LAPACK wants valid leading dimensions even for arrays it does not touch.
    const int ldu = std::max(1, m), ldvt = std::max(1, k);
    // An unrequested or empty array still needs a non-null address to pass, so a local double
    // stands in for it.
    double dummyU = 0, dummyVt = 0;
    double* up = u.empty() ? &dummyU : u.data();
    double* vtp = vt.empty() ? &dummyVt : vt.data();
    double query = 0;
    // lwork = -1 makes dgesvd store the best workspace size in query and return without factoring.
    int lwork = -1, info = 0;
    dgesvd_(&jobu, &jobvt, &m, &n, a, &ldu, s.data(), up, &ldu, vtp, &ldvt, &query, &lwork, &info);
    if (info != 0) return false;
    lwork = std::max(1, (int)query);
    std::vector<double> work((size_t)lwork);
    dgesvd_(&jobu, &jobvt, &m, &n, a, &ldu, s.data(), up, &ldu, vtp, &ldvt, work.data(), &lwork, &info);
    return info == 0;
}

void svdMatrix::calcInverse() {
    if (u.empty() || vt.empty()) throw std::logic_error("u && vt");
    const size_t m = nRows, n = nCols, k = nSingular;
    // numpy's rank tolerance: values below it are noise of the decomposition.
    const double tol = k ? (double)std::max(m, n) * DBL_EPSILON * s[0] : 0;
    inverse.assign(n * m, 0.0);
    std::vector<double> scaled(n);
    // inverse[i * n + j] sums vt / s * u over c in increasing order; walking
    // c outside keeps that order per element while reading u and vt by columns.
    for (size_t c = 0; c < k && s[c] > tol; ++c) {
        // Each pass adds one rank-one term; s is in descending order, so the loop can stop at the
        // first value within tol.
        for (size_t j = 0; j < n; ++j) scaled[j] = vt[c + j * k] / s[c];
        const double* uc = u.data() + c * m;
        for (size_t i = 0; i < m; ++i) {
            const double ui = uc[i];
            double* out = inverse.data() + i * n;
            for (size_t j = 0; j < n; ++j) out[j] += scaled[j] * ui;
        }
    }
}

void svdMatrix::calcLowRank(int numEigen) {
    if (u.empty() || s.empty()) throw std::logic_error("u && s");
    const int k = nSingular;
    if (numEigen > 0) {
        rank = std::min(k, numEigen);
    } else if (k > 0) {
        double sum = 0;
        for (int c = 0; c < k; ++c) sum += s[c];
        // For s = 10, 4, 1 the mean is 5 and the bound 3.5, so rank becomes 2.
        const double bound = 0.7 * (sum / k);
        rank = 0;
        while (rank < k && s[rank] > bound) ++rank;
    } else {
        rank = 0;
    }
    const size_t m = nRows;
    lowRank.resize(m * rank);
    for (int c = 0; c < rank; ++c)
        for (size_t r = 0; r < m; ++r) lowRank[c * m + r] = u[c * m + r] * s[c];
}

void svdMatrix::release() {
    // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity.
    std::vector<double>().swap(s);
    std::vector<double>().swap(u);
    std::vector<double>().swap(vt);
    std::vector<double>().swap(inverse);
    std::vector<double>().swap(lowRank);
}

const char* lapackLibrary() {
    Dl_info info;
    if (dladdr((void*)&dgesvd_, &info) && info.dli_fname) return info.dli_fname;
    return "unknown";
}

}  // namespace cnv
