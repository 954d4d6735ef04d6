#ifndef ALGO_VARCAL_MIXTUREMATH_H
#define ALGO_VARCAL_MIXTUREMATH_H

#include <cstddef>
#include <vector>

// Dense row-major matrix of the mixture models; the dimension is the number
// of annotations, so it stays tiny and contiguous.
class DMatrix {
public:
    DMatrix() = default;
    DMatrix(int rows, int cols) : rows_(rows), cols_(cols), data_(size_t(rows) * size_t(cols), 0.0) {}

    int size1() const { return rows_; }
    int size2() const { return cols_; }
    double& operator()(int i, int j) { return data_[size_t(i) * cols_ + j]; }
    double operator()(int i, int j) const { return data_[size_t(i) * cols_ + j]; }
    double* row(int i) { return data_.data() + size_t(i) * cols_; }
    const double* row(int i) const { return data_.data() + size_t(i) * cols_; }
    double* data() { return data_.data(); }
    const double* data() const { return data_.data(); }

    // Keeps the storage when the shape is unchanged.
    void assignZero(int rows, int cols) {
        rows_ = rows;
        cols_ = cols;
        data_.assign(size_t(rows) * size_t(cols), 0.0);
    }
    void setZero() { data_.assign(data_.size(), 0.0); }
    DMatrix& operator+=(const DMatrix& o) {
        for (size_t i = 0; i < data_.size(); ++i) data_[i] += o.data_[i];
        return *this;
    }

private:
    int rows_ = 0, cols_ = 0;
    std::vector<double> data_;
};

// The reference LAPACK routines the mixture needs (Fortran interface).
extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
}

// Cholesky factor (lower) of a copy of a symmetric matrix; the LAPACK status.
int choleskyStatus(const DMatrix& m);

// Mirrors the upper triangle into the lower one.
void copyUpperToLower(DMatrix& m);

// Log of the determinant of a symmetric positive definite matrix through its
// Cholesky factor, fn being the logarithm to use. A failed factorisation is
// reported on stderr and gives fn(smallest normal double).
double logDeterminant(const DMatrix& m, double (*fn)(double));

// Determinant through an LU factorisation, for display only.
double luDeterminant(const DMatrix& m);

// Routines on vectors of log10 values (at least one element, except for
// normalizeLog10Vector, which leaves an empty vector as it is).
void normalizeLog10Vector(std::vector<double>& v, bool takeLog10);
double log10SumOfPow10(const std::vector<double>& v);
double sumOfPow10(const std::vector<double>& v);

#endif
