#ifndef ALGO_CNV_MATRIX_H
#define ALGO_CNV_MATRIX_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace cnv {

// Process-wide debug level of the copy-number code; set only by the CNV
// stage's debug option, read on the main thread.
extern int cnvDebugLevel;
// The TNcnv stage's own level, set by its debug option; read on the main
// thread by its close and the allelic model.
extern int tncnvDebugLevel;

class RowMajorMatrix;

// Dense matrix of doubles, 0-based int indices, row first. Exports are copies
// that belong to the caller. Shape violations are faults of the caller and
// throw std::logic_error naming the broken condition.
class Matrix {
public:
    Matrix(int nRows, int nCols) : nRows(nRows), nCols(nCols) {}
    virtual ~Matrix() {}
    Matrix(const Matrix&) = delete;
    Matrix& operator=(const Matrix&) = delete;

    virtual double get(int i, int j) const = 0;
    virtual void set(int i, int j, double v) = 0;
    virtual std::vector<std::vector<double>> toRowArrays() const;
    virtual std::vector<double> toRowMajorArray() const;
    virtual std::vector<double> toColumnMajorArray() const;

    // r := this * y; r is a third object. Sums run over k in increasing
    // order, so results do not depend on the storage classes.
    void multiply(const Matrix* y, Matrix* r) const;
    // r := this - y and r := this + y; r may be y.
    void subtract(const Matrix* y, Matrix* r) const;
    void add(const Matrix* y, Matrix* r) const;
    std::unique_ptr<RowMajorMatrix> transpose() const;
    // Tab-separated text: the header line when not empty, then one line per
    // row, led by its label and a tab when the label exists and is not empty.
    void write(const char* path, const std::string& header, const std::vector<std::string>& labels) const;

    int nRows;
    int nCols;

protected:
    void checkIndex(int i, int j) const;
    // Elements in i * nCols + j order; the storage classes override it to
    // skip the virtual call per element.
    virtual void copyRowMajor(double* out) const;
    // Row i as a plain array of nCols values, or null when rows are not
    // stored that way.
    virtual const double* rowData(int) const { return nullptr; }

private:
    std::vector<const double*> rowPointers(std::vector<double>& store) const;
    void checkSameShape(const Matrix* y, const Matrix* r) const;
};

void writeMatrix(const Matrix* m, const char* path);
void writeMatrix(const Matrix* m, const char* path, const std::string& header);

// Element (i, j) at i * nCols + j.
class RowMajorMatrix : public Matrix {
public:
    // Values left zero unless given; a given array must hold nRows * nCols
    // values in row-major order.
    RowMajorMatrix(int nRows, int nCols);
    RowMajorMatrix(int nRows, int nCols, std::vector<double> data);

    double get(int i, int j) const override;
    void set(int i, int j, double v) override;
    std::vector<std::vector<double>> toRowArrays() const override;
    std::vector<double> toRowMajorArray() const override;
    // One value per row: the sample standard deviation, or its square.
    std::vector<double> rowVariances(bool stdDev) const;
    const double* row(int i) const { return data.data() + (size_t)i * nCols; }

    std::vector<double> data;

protected:
    void copyRowMajor(double* out) const override;
    const double* rowData(int i) const override;
};

// Element (i, j) at i + j * nRows, the layout LAPACK takes.
class ColumnMajorMatrix : public Matrix {
public:
    ColumnMajorMatrix(int nRows, int nCols);
    ColumnMajorMatrix(int nRows, int nCols, std::vector<double> data);
    explicit ColumnMajorMatrix(const Matrix* m);

    double get(int i, int j) const override;
    void set(int i, int j, double v) override;
    std::vector<double> toColumnMajorArray() const override;

    std::vector<double> data;
};

// c (n x p, row-major) += a (n x m) times b (m x p), both given by row
// pointers; each sum in increasing k, the order of the plain triple loop.
void productRowMajor(const double* const* a, const double* const* b, double* c, size_t n, size_t m, size_t p);

// Sample standard deviation: NaN for one value, 0 for none.
double sampleStdDev(const double* x, int n);

}  // namespace cnv

#endif
