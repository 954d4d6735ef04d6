#ifndef ALGO_ONCO_KERNELSEGMENTATION_H
#define ALGO_ONCO_KERNELSEGMENTATION_H

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/JavaRandom.h"

// The part of the kernel change-point search that works on feature rows
// only: window scan, persistence ranking of boundary candidates and the
// penalised backward elimination. KernelSegmentation<R> below supplies the
// features from records.
class KernelSegmentationCore {
public:
    struct Segment {
        int start;  // record indexes [start, end)
        int end;
        double cost;
    };

    // Singular value decomposition of a square column-major matrix by LAPACK
    // dgesvd (jobu = jobvt = 'S'). Throws RuntimeError when LAPACK fails.
    struct Svd {
        char jobu = 'S', jobvt = 'S';
        int m = 0, n = 0;
        std::vector<double> s, u, vt;  // u and vt column-major, n x n
        void compute(std::vector<double>& a, int dim);
    };

    KernelSegmentationCore() : random(0) {}
    virtual ~KernelSegmentationCore() {}

    // Scatter of the records of the circular range [start, end) around their
    // mean in feature space.
    double windowCost(int start, int end) const;
    // Features must be set: fills changepoints and segments with the
    // candidate boundaries.
    void findCandidates();
    // Keeps the candidates that pay for their penalty.
    void selectChangepoints();
    // The features from the reduced kernel matrix K (p x p, column-major,
    // destroyed) and a callback giving row r of the cross matrix.
    template <class CrossRow>
    void setFeatures(std::vector<double>& K, CrossRow crossRow);

    JavaUtil::Random random;
    int seed = 0;
    int n = 0;
    int maxDimension = 100;
    int p = 0;
    int windowSize = 50;
    int maxChangepoints = 10;
    double penaltyLinear = 1.0;
    double penaltyLogLinear = 1.0;
    std::vector<double> features;  // n rows of p values
    std::vector<double> norms;     // squared norm of each row
    std::vector<int> changepoints; // a segment ends after each, ascending
    std::vector<Segment> segments;

protected:
    // The feature rows of a long series take tens of megabytes, first
    // touched row by row: large pages save most of the page faults.
    static void adviseHugePages(void* p, size_t bytes);
    // out[i][j] = sum over a = 0 .. p-1, in that order, of cross[i][a] * w[a][j]
    // for rows i < m <= kProjectRows (row-major, p columns each).
    static constexpr int kProjectRows = 4;
    static void projectRows(const double* cross, int m, int p, const double* w, double* out);
    // Steps shared by every caller: clear the outputs and reseed.
    void reset(int count);
    std::vector<double> weights_;  // p x p, row a: U[a][j] / sqrt(S[j] + 1e-10)
};

// Kernel change-point detection over an ordered series of records: the
// kernel is approximated by low-rank features from a random subsample, a
// sliding two-window statistic scores every boundary, the most persistent
// minima of that score are candidates and a penalty on their number selects
// the kept ones. The subclass supplies the kernel.
template <class R>
class KernelSegmentation : public KernelSegmentationCore {
public:
    virtual double kernel(const R& a, const R& b) const { return 0.0; }

    // Segments records: one segment [0, n) below 2 windowSize records, the
    // full search otherwise.
    void run() {
        reset(int(records.size()));
        if (n < 2 * windowSize) {
            segments.push_back({0, n, 0.0});
            return;
        }
        computeFeatures();
        findCandidates();
        selectChangepoints();
    }

    void computeFeatures() {
        std::vector<R> sample;
        const std::vector<R>* Z = &records;
        if (p < n) {
            sample.reserve(p);
            for (int i = 0; i < p; ++i) sample.push_back(records[random.nextInt(n)]);
            Z = &sample;
        }
        std::vector<double> K(size_t(p) * p);
        for (int a = 0; a < p; ++a)
            for (int c = 0; c < p; ++c) K[a + size_t(c) * p] = kernel((*Z)[a], (*Z)[c]);
        setFeatures(K, [this, Z](int r, double* row) {
            for (int c = 0; c < p; ++c) row[c] = kernel(records[r], (*Z)[c]);
        });
    }

    std::vector<R> records;
};

template <class CrossRow>
void KernelSegmentationCore::setFeatures(std::vector<double>& K, CrossRow crossRow) {
    Svd svd;
    svd.compute(K, p);
    weights_.assign(size_t(p) * p, 0.0);
    for (int a = 0; a < p; ++a)
        for (int j = 0; j < p; ++j) weights_[size_t(a) * p + j] = svd.u[a + size_t(j) * p] / std::sqrt(svd.s[j] + 1e-10);
    // Rows are appended to reserved storage: each page is written once.
    features.clear();
    features.reserve(size_t(n) * p);
    adviseHugePages(features.data(), features.capacity() * sizeof(double));
    norms.assign(n, 0.0);
    std::vector<double> cross(size_t(kProjectRows) * p), rows(size_t(kProjectRows) * p);
    for (int r0 = 0; r0 < n; r0 += kProjectRows) {
        const int m = std::min(kProjectRows, n - r0);
        for (int i = 0; i < m; ++i) crossRow(r0 + i, &cross[size_t(i) * p]);
        projectRows(cross.data(), m, p, weights_.data(), rows.data());
        for (int i = 0; i < m; ++i) {
            const double* f = &rows[size_t(i) * p];
            double s = 0;
            for (int j = 0; j < p; ++j) s += f[j] * f[j];
            features.insert(features.end(), f, f + p);
            norms[r0 + i] = s;
        }
    }
}

#endif
