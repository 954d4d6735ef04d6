#ifndef ALGO_CNV_SVDMATRIX_H
#define ALGO_CNV_SVDMATRIX_H

#include <vector>

namespace cnv {

// One singular value decomposition A = U diag(s) Vt of an m x n matrix,
// k = min(m, n), every array column-major. The arrays are plain vectors that
// the panel takes over by moving them.
class svdMatrix {
public:
    svdMatrix(int nRows, int nCols) : nRows(nRows), nCols(nCols), nSingular(nRows < nCols ? nRows : nCols) {}
    virtual ~svdMatrix() {}

    // a: m x n, leading dimension m. jobu and jobvt are 'S' (the first k
    // vectors) or 'N' (none); any other letter fails. Without copyInput
    // LAPACK overwrites a. False when LAPACK fails.
    bool decompose(double* a, char jobu, char jobvt, bool copyInput);
    // inverse := V diag(1/s) Ut (n x m). Singular values at or below
    // max(m, n) * eps * s[0] count as zero, so a rank-deficient matrix gets
    // its pseudo-inverse instead of entries near 1/eps.
    void calcInverse();
    // rank := min(k, numEigen) for numEigen > 0, else the leading values
    // above 0.7 times the mean; lowRank := first rank columns of U times s.
    void calcLowRank(int numEigen);
    void release();

    int nRows;
    int nCols;
    int nSingular;
    int rank = 0;
    std::vector<double> s;
    std::vector<double> u;
    std::vector<double> vt;
    std::vector<double> inverse;
    std::vector<double> lowRank;
};

// The file of the LAPACK in use, for the run log; "unknown" when the
// loader cannot tell.
const char* lapackLibrary();

}  // namespace cnv

#endif
