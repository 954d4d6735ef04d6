/*
 * Dense double matrices in row-major and column-major storage, with products, sums, exports and
 * text output on top. The base class reaches elements through the virtual get and set, and the
 * storage classes override what their own vector can serve directly. multiply takes row pointers
 * for both operands, lets productRowMajor accumulate into a zeroed buffer, and writes the result
 * through set only once it is complete.
 */
#include "algo/cnv/Matrix.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "algo/cnv/TextOut.h"

namespace cnv {

int cnvDebugLevel = 0;
int tncnvDebugLevel = 0;

namespace {

// Rejects a negative dimension before the cast would turn it into a huge count. The product is
// taken in size_t: 50000 x 50000 gives 2500000000, which int cannot hold.
size_t cellCount(int nRows, int nCols) {
    if (nRows < 0 || nCols < 0) throw std::bad_array_new_length();
    return (size_t)nRows * (size_t)nCols;
}

typedef double Pair __attribute__((vector_size(16)));

// Copies through memcpy because p need only be aligned for a double, not for the 16 bytes of a
// Pair.
inline Pair loadPair(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void storePair(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

// c (n x p, row-major) += a (n x m) times b (m x p), given by rows. Every c(i, j) takes
// its products one at a time in increasing k, as the plain triple loop does,
// so the sums are bit for bit those of that loop: the speed comes from
// working on eight columns at once and from reusing a block of b's rows,
// small enough to stay in cache, for every row of a.
void productRowMajor(const double* const* a, const double* const* b, double* c, size_t n, size_t m, size_t p) {
    // Rows of b per block, so that a block holds about 32768 doubles: p = 1000 gives 32 rows. Wide
    // matrices still get 16 rows, and the inner max keeps p = 0 from dividing by zero.
    const size_t kStep = std::max<size_t>(16, 32768 / std::max<size_t>(p, 1));
    for (size_t k0 = 0; k0 < m; k0 += kStep) {
        const size_t k1 = std::min(m, k0 + kStep);
        for (size_t i = 0; i < n; ++i) {
            const double* ai = a[i];
            double* ci = c + i * p;
            size_t j = 0;
            for (; j + 8 <= p; j += 8) {
                // The sums start from what c already holds, which carries the earlier blocks'
                // products into this one.
                Pair s0 = loadPair(ci + j), s1 = loadPair(ci + j + 2);
                Pair s2 = loadPair(ci + j + 4), s3 = loadPair(ci + j + 6);
                for (size_t k = k0; k < k1; ++k) {
                    const double* bk = b[k] + j;
                    const Pair x = {ai[k], ai[k]};
                    s0 += x * loadPair(bk);
                    s1 += x * loadPair(bk + 2);
                    s2 += x * loadPair(bk + 4);
                    s3 += x * loadPair(bk + 6);
                }
                storePair(ci + j, s0);
                storePair(ci + j + 2, s1);
                storePair(ci + j + 4, s2);
                storePair(ci + j + 6, s3);
            }
            // The last p % 8 columns go one at a time: p = 19 leaves columns 16 to 18 to this
            // loop.
            for (; j < p; ++j) {
                double s = ci[j];
                for (size_t k = k0; k < k1; ++k) s += ai[k] * b[k][j];
                ci[j] = s;
            }
        }
    }
}

void Matrix::checkIndex(int i, int j) const {
    if (!(i < nRows && j < nCols)) throw std::logic_error("cnv::Matrix: i< nRows && j < nCols");
}

void Matrix::copyRowMajor(double* out) const {
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) *out++ = get(i, j);
}

std::vector<std::vector<double>> Matrix::toRowArrays() const {
    std::vector<std::vector<double>> rows(nRows, std::vector<double>(nCols));
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) rows[i][j] = get(i, j);
    return rows;
}

std::vector<double> Matrix::toRowMajorArray() const {
    std::vector<double> out(cellCount(nRows, nCols));
    copyRowMajor(out.data());
    return out;
}

std::vector<double> Matrix::toColumnMajorArray() const {
    std::vector<double> out(cellCount(nRows, nCols));
    for (int j = 0; j < nCols; ++j)
        for (int i = 0; i < nRows; ++i) out[i + (size_t)j * nRows] = get(i, j);
    return out;
}

// Row pointers of the matrix: its own rows when it stores them as arrays,
// else rows of a row-major copy kept in store.
std::vector<const double*> Matrix::rowPointers(std::vector<double>& store) const {
    std::vector<const double*> ptrs(nRows);
    for (int i = 0; i < nRows; ++i) {
        ptrs[i] = rowData(i);
        // A single row without an array switches the whole matrix to the copy and replaces the
        // pointers already taken. They stay valid only while store is neither resized nor
        // destroyed.
        if (!ptrs[i]) {
            store = toRowMajorArray();
            for (int k = 0; k < nRows; ++k) ptrs[k] = store.data() + (size_t)k * nCols;
            break;
        }
    }
    return ptrs;
}

void Matrix::multiply(const Matrix* y, Matrix* r) const {
    if (!(nRows == r->nRows && nCols == y->nRows && y->nCols == r->nCols))
        throw std::logic_error("cnv::Matrix::multiply: nRows == r->nRows && nCols == y->nRows && y->nCols == r->nCols");
    // Plain arrays instead of a virtual call per element, without copying
    // storage that already holds rows.
    std::vector<double> aStore, bStore;
    // The stores are declared in this scope because a and b may point into them until the product
    // is done.
    std::vector<const double*> a = rowPointers(aStore);
    std::vector<const double*> b = y->rowPointers(bStore);
    std::vector<double> c(cellCount(nRows, y->nCols), 0.0);
    productRowMajor(a.data(), b.data(), c.data(), nRows, nCols, y->nCols);
    const double* v = c.data();
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < y->nCols; ++j) r->set(i, j, *v++);
}

void Matrix::checkSameShape(const Matrix* y, const Matrix* r) const {
    if (!(nRows == y->nRows && y->nRows == r->nRows && nCols == y->nCols && y->nCols == r->nCols))
        throw std::logic_error(
            "cnv::Matrix: nRows == y->nRows && y->nRows == r->nRows && nCols == y->nCols && y->nCols == r->nCols");
}

void Matrix::subtract(const Matrix* y, Matrix* r) const {
    checkSameShape(y, r);
    // Both operands' elements are read before the same position of r is written, which lets r be
    // one of them.
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) r->set(i, j, get(i, j) - y->get(i, j));
}

void Matrix::add(const Matrix* y, Matrix* r) const {
    checkSameShape(y, r);
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) r->set(i, j, get(i, j) + y->get(i, j));
}

std::unique_ptr<RowMajorMatrix> Matrix::transpose() const {
    // The column-major array of a matrix is the row-major array of its transpose. In a 2 x 3
    // matrix (1, 2) sits at 1 + 2 * 2 = 5, and in the 3 x 2 result (2, 1) sits at 2 * 2 + 1 = 5.
    return std::make_unique<RowMajorMatrix>(nCols, nRows, toColumnMajorArray());
}

void Matrix::write(const char* path, const std::string& header, const std::vector<std::string>& labels) const {
    TextOut out(path);
    FILE* f = out.get();
    if (!header.empty()) fprintf(f, "%s\n", header.c_str());
    for (int i = 0; i < nRows; ++i) {
        // labels is either empty or has an entry for each row, as it is indexed by row.
        if (!labels.empty() && !labels[i].empty()) fprintf(f, "%s\t", labels[i].c_str());
        // %g keeps six significant digits, so 1234567 is written as 1.23457e+06 and the text does
        // not restore exact values.
        for (int j = 0; j < nCols; ++j) fprintf(f, j ? "\t%g" : "%g", get(i, j));
        fputc('\n', f);
    }
    out.close();
}

void writeMatrix(const Matrix* m, const char* path) { m->write(path, std::string(), {}); }

void writeMatrix(const Matrix* m, const char* path, const std::string& header) { m->write(path, header, {}); }

RowMajorMatrix::RowMajorMatrix(int nRows, int nCols) : Matrix(nRows, nCols), data(cellCount(nRows, nCols)) {}

RowMajorMatrix::RowMajorMatrix(int nRows, int nCols, std::vector<double> values)
    : Matrix(nRows, nCols), data(std::move(values)) {
    // get, set and row derive offsets from nRows and nCols alone, so a data vector of another
    // length must not get through.
    if (data.size() != cellCount(nRows, nCols))
        throw std::logic_error("cnv::RowMajorMatrix: data.size() == nRows * nCols");
}

double RowMajorMatrix::get(int i, int j) const {
    checkIndex(i, j);
    return data[(size_t)i * nCols + j];
}

void RowMajorMatrix::set(int i, int j, double v) {
    checkIndex(i, j);
    data[(size_t)i * nCols + j] = v;
}

std::vector<std::vector<double>> RowMajorMatrix::toRowArrays() const {
    std::vector<std::vector<double>> rows;
    rows.reserve(nRows);
    for (int i = 0; i < nRows; ++i) rows.emplace_back(row(i), row(i) + nCols);
    return rows;
}

std::vector<double> RowMajorMatrix::toRowMajorArray() const { return data; }

const double* RowMajorMatrix::rowData(int i) const { return row(i); }

void RowMajorMatrix::copyRowMajor(double* out) const { std::copy(data.begin(), data.end(), out); }

// Divides by nCols - 1: the row 1, 2, 3, 4 has mean 2.5 and squared deviations summing to 5, hence
// a variance of 5 / 3. A single column gives 0 / 0, which is NaN.
std::vector<double> RowMajorMatrix::rowVariances(bool stdDev) const {
    std::vector<double> out(nRows);
    for (int i = 0; i < nRows; ++i) {
        const double* x = row(i);
        double mean = 0;
        for (int j = 0; j < nCols; ++j) mean += x[j];
        mean /= nCols;
        double s = 0;
        for (int j = 0; j < nCols; ++j) s += (x[j] - mean) * (x[j] - mean);
        double sd = std::sqrt(s / (nCols - 1));
        // The variance is the square of the rounded root, so its last bits can differ from s /
        // (nCols - 1).
        out[i] = stdDev ? sd : sd * sd;
    }
    return out;
}

ColumnMajorMatrix::ColumnMajorMatrix(int nRows, int nCols) : Matrix(nRows, nCols), data(cellCount(nRows, nCols)) {}

ColumnMajorMatrix::ColumnMajorMatrix(int nRows, int nCols, std::vector<double> values)
    : Matrix(nRows, nCols), data(std::move(values)) {
    if (data.size() != cellCount(nRows, nCols))
        throw std::logic_error("cnv::ColumnMajorMatrix: data.size() == nRows * nCols");
}

ColumnMajorMatrix::ColumnMajorMatrix(const Matrix* m)
    : Matrix(m->nRows, m->nCols), data(cellCount(m->nRows, m->nCols)) {
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) data[i + (size_t)j * nRows] = m->get(i, j);
}

double ColumnMajorMatrix::get(int i, int j) const {
    checkIndex(i, j);
    return data[i + (size_t)j * nRows];
}

void ColumnMajorMatrix::set(int i, int j, double v) {
    checkIndex(i, j);
    data[i + (size_t)j * nRows] = v;
}

std::vector<double> ColumnMajorMatrix::toColumnMajorArray() const { return data; }

double sampleStdDev(const double* x, int n) {
    double mean = 0;
    for (int i = 0; i < n; ++i) mean += x[i];
    mean /= n;
    double s = 0;
    for (int i = 0; i < n; ++i) s += (x[i] - mean) * (x[i] - mean);
    // With n = 0 the NaN mean is never used and the root of 0 / -1 is a zero; one value gives 0 /
    // 0.
    return std::sqrt(s / (n - 1));
}

}  // namespace cnv
