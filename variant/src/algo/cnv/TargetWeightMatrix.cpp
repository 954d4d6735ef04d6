/*
 * Holds coverage as targets by samples, one heap block per row, and trims, aligns and normalises
 * it in place. Methods that change the shape keep values, labels and sizes in step and mark as
 * stale the medians they upset, which calcMedians then works out again on demand.
 * removeLowMedianTargets drops weakly covered targets and divides each remaining row by its
 * median; runQC filters samples and targets, fills zeros, truncates outliers and ends with centred
 * log2 values. Both throw when a filter leaves nothing to work on.
 */
#include "algo/cnv/TargetWeightMatrix.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "algo/cnv/Median.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("All target probes are removed. Cannot perform CNV PoN creation. Exiting.",
              "All samples are removed. Cannot perform CNV PoN creation. Exiting.");

namespace cnv {

namespace {

std::unique_ptr<double[]> zeroRow(int nCols) {
    if (nCols < 0) throw std::bad_array_new_length();
    // The trailing parentheses set every cell to 0; without them the values would be
    // indeterminate.
    return std::unique_ptr<double[]>(new double[nCols]());
}

std::unique_ptr<double[]> copyRow(const double* src, int nCols) {
    std::unique_ptr<double[]> row(new double[nCols]);
    std::copy(src, src + nCols, row.get());
    return row;
}

// Row index per target name, the first row keeping a repeated name.
std::unordered_map<std::string, int> indexByName(const std::vector<const IntervalList::Target*>& targets) {
    std::unordered_map<std::string, int> map;
    map.reserve(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) map.emplace(targets[i]->name, (int)i);
    return map;
}

bool sameContig(const IntervalList::Target* a, const IntervalList::Target* b) {
    return strcmp(a->contig, b->contig) == 0;
}

}  // namespace

// Every cell starts at 0, and so do the medians, which is why both can be marked valid without
// being computed.
TargetWeightMatrix::TargetWeightMatrix(int nRows, int nCols)
    : Matrix(nRows, nCols), rowMedians(nRows), columnMedians(nCols), rowMediansValid(true), columnMediansValid(true) {
    rows.reserve(nRows);
    for (int i = 0; i < nRows; ++i) rows.push_back(zeroRow(nCols));
}

TargetWeightMatrix::TargetWeightMatrix(int nRows, int nCols, std::vector<std::unique_ptr<double[]>> adopted)
    : Matrix(nRows, nCols), rows(std::move(adopted)), rowMedians(nRows), columnMedians(nCols) {
    // Only the number of rows can be checked. A bare array does not know its length, so the caller
    // must make sure that each row holds nCols values.
    if ((int)rows.size() != nRows) throw std::logic_error("cnv::TargetWeightMatrix: rows.size() == nRows");
}

TargetWeightMatrix::TargetWeightMatrix(const RowMajorMatrix* m)
    : Matrix(m->nRows, m->nCols), rowMedians(m->nRows), columnMedians(m->nCols) {
    rows.reserve(nRows);
    for (int i = 0; i < nRows; ++i) rows.push_back(copyRow(m->row(i), nCols));
    calcMedians("all");
}

std::vector<std::vector<double>> TargetWeightMatrix::toRowArrays() const {
    std::vector<std::vector<double>> out;
    out.reserve(nRows);
    for (int i = 0; i < nRows; ++i) out.emplace_back(rows[i].get(), rows[i].get() + nCols);
    return out;
}

void TargetWeightMatrix::copyRowMajor(double* out) const {
    // std::copy returns the position after the last value written, which chains the rows without
    // gaps. The caller's buffer needs room for nRows * nCols values.
    for (int i = 0; i < nRows; ++i) out = std::copy(rows[i].get(), rows[i].get() + nCols, out);
}

std::unique_ptr<TargetWeightMatrix> TargetWeightMatrix::clone() const {
    std::vector<std::unique_ptr<double[]>> copies;
    copies.reserve(nRows);
    for (int i = 0; i < nRows; ++i) copies.push_back(copyRow(rows[i].get(), nCols));
    auto c = std::make_unique<TargetWeightMatrix>(nRows, nCols, std::move(copies));
    // Valid medians go along to save the copy from computing them again; stale ones are left
    // behind with their flag. Targets and names are copied as pointers and so stay shared with the
    // source.
    if (rowMediansValid) {
        c->rowMedians = rowMedians;
        c->rowMediansValid = true;
    }
    if (columnMediansValid) {
        c->columnMedians = columnMedians;
        c->columnMediansValid = true;
    }
    c->sampleNames = sampleNames;
    c->targets = targets;
    return c;
}

// The other rows keep their own medians, so the row medians stay as valid as they were, while each
// column has lost a value and its median is stale. Targets are touched only if the matrix is
// labelled.
void TargetWeightMatrix::removeRow(int index) {
    rows.erase(rows.begin() + index);
    rowMedians.erase(rowMedians.begin() + index);
    if (!targets.empty()) targets.erase(targets.begin() + index);
    --nRows;
    columnMediansValid = false;
}

void TargetWeightMatrix::removeColumn(int index) {
    // Closes the gap inside each row without reallocating, so from then on nCols alone says how
    // many cells are live: removing column 1 of 5, 6, 7 leaves 5, 7, 7 with nCols 2. nCols is the
    // end of the copy and must be lowered only afterwards.
    for (auto& row : rows) std::copy(row.get() + index + 1, row.get() + nCols, row.get() + index);
    columnMedians.erase(columnMedians.begin() + index);
    if (!sampleNames.empty()) sampleNames.erase(sampleNames.begin() + index);
    --nCols;
    rowMediansValid = false;
}

void TargetWeightMatrix::removeColumn(const char* name) {
    // Removes the first sample of that name only; an unknown name leaves the matrix as it is.
    for (size_t j = 0; j < sampleNames.size(); ++j) {
        if (strcmp(sampleNames[j], name) == 0) {
            removeColumn((int)j);
            return;
        }
    }
}

// Compacts the rows in a single pass, which needs indices in ascending order without repeats: an
// index that is passed before its turn is never matched and blocks those after it. Dropping 1 and
// 3 from five rows moves row 2 to 1 and row 4 to 2, leaving three.
void TargetWeightMatrix::removeRows(const std::vector<int>& indices) {
    if (indices.size() > rows.size()) throw std::length_error("cnv::TargetWeightMatrix::removeRows: more indices than rows");
    size_t next = 0, out = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (next < indices.size() && (size_t)indices[next] == i) {
            ++next;
            continue;
        }
        if (out != i) {
            rows[out] = std::move(rows[i]);
            rowMedians[out] = rowMedians[i];
            if (!targets.empty()) targets[out] = targets[i];
        }
        ++out;
    }
    rows.resize(out);
    rowMedians.resize(out);
    if (!targets.empty()) targets.resize(out);
    nRows = (int)out;
    columnMediansValid = false;
}

void TargetWeightMatrix::alignRows(const std::vector<const Target*>& list) {
    // Has to be built before targets is replaced, since it maps names to the old row positions.
    std::unordered_map<std::string, int> map = indexByName(targets);
    std::vector<std::unique_ptr<double[]>> aligned;
    aligned.reserve(list.size());
    for (const Target* t : list) {
        auto it = map.find(t->name);
        if (it != map.end()) {
            // Rows are moved, not copied. Erasing the name afterwards gives a repeated target a
            // zero row instead of the null pointer left by the move.
            aligned.push_back(std::move(rows[it->second]));
            map.erase(it);
        } else {
            aligned.push_back(zeroRow(nCols));
        }
    }
    rows = std::move(aligned);  // rows no entry took are freed here
    targets = list;
    nRows = (int)list.size();
    // Only the length is put right here; the values belong to the old order, hence both flags are
    // cleared.
    rowMedians.resize(nRows);
    rowMediansValid = columnMediansValid = false;
}

bool TargetWeightMatrix::matchRows(const std::vector<const Target*>& list, bool ordered) const {
    if (list.size() != (size_t)nRows) {
        if (cnvDebugLevel) fprintf(stderr, "Number of rows do not match: %zu vs. %zu.\n", list.size(), (size_t)nRows);
        return false;
    }
    if (ordered) {
        for (int i = 0; i < nRows; ++i) {
            const Target* a = list[i];
            const Target* b = targets[i];
            if (!sameContig(a, b) || a->start != b->start || a->end != b->end || a->name != b->name) {
                if (cnvDebugLevel)
                    fprintf(stderr, "mismatch row: %s:%u-%u vs. %s:%u-%u", a->contig, (unsigned)a->start,
                            (unsigned)a->end, b->contig, (unsigned)b->start, (unsigned)b->end);
                return false;
            }
        }
        return true;
    }
    // Looks in one direction only: when names are distinct, equal lengths and every listed name
    // found mean that both sides hold the same targets.
    std::unordered_map<std::string, int> map = indexByName(targets);
    for (const Target* a : list) {
        auto it = map.find(a->name);
        if (it == map.end()) return false;
        const Target* b = targets[it->second];
        if (!sameContig(a, b) || a->start != b->start || a->end != b->end) return false;
    }
    return true;
}

// Joins rows by index and does not compare targets, so other must have at least as many rows, in
// the same order; matchRows can check that beforehand.
void TargetWeightMatrix::appendColumns(const TargetWeightMatrix* other) {
    int width = nCols + other->nCols;
    for (int i = 0; i < nRows; ++i) {
        // The wider row replaces the old one at the end of each pass, so only one row exists twice
        // at a time.
        std::unique_ptr<double[]> row(new double[width]);
        std::copy(rows[i].get(), rows[i].get() + nCols, row.get());
        std::copy(other->rows[i].get(), other->rows[i].get() + other->nCols, row.get() + nCols);
        rows[i] = std::move(row);
    }
    sampleNames.insert(sampleNames.end(), other->sampleNames.begin(), other->sampleNames.end());
    nCols = width;
    columnMedians.resize(width);
    rowMediansValid = columnMediansValid = false;
}

std::vector<double> TargetWeightMatrix::getRow(int row) const {
    return std::vector<double>(rows[row].get(), rows[row].get() + nCols);
}

std::vector<double> TargetWeightMatrix::getColumn(int col) const {
    std::vector<double> out(nRows);
    for (int i = 0; i < nRows; ++i) out[i] = rows[i][col];
    return out;
}

std::vector<double> TargetWeightMatrix::columnMeans() const {
    std::vector<double> out(nCols, 0.0);
    for (int j = 0; j < nCols; ++j) {
        double sum = 0;
        for (int i = 0; i < nRows; ++i) sum += rows[i][j];
        out[j] = sum / nRows;
    }
    return out;
}

// Does only the work that is both asked for and stale, so repeated calls cost little. A word other
// than "all", "row" or "column" computes nothing.
void TargetWeightMatrix::calcMedians(const char* which) {
    bool all = strcmp(which, "all") == 0;
    bool doRows = all || strcmp(which, "row") == 0;
    bool doCols = all || strcmp(which, "column") == 0;
    std::vector<double> work;
    if (doRows && !rowMediansValid) {
        work.resize(nCols);
        for (int i = 0; i < nRows; ++i) {
            // The median is selected in a scratch copy, so the matrix keeps its order whatever the
            // selection does to its buffer.
            std::copy(rows[i].get(), rows[i].get() + nCols, work.begin());
            rowMedians[i] = selectMedian(work.data(), nCols);
        }
        rowMediansValid = true;
    }
    if (doCols && !columnMediansValid) {
        work.resize(nRows);
        for (int j = 0; j < nCols; ++j) {
            for (int i = 0; i < nRows; ++i) work[i] = rows[i][j];
            columnMedians[j] = selectMedian(work.data(), nRows);
        }
        columnMediansValid = true;
    }
}

std::vector<double> TargetWeightMatrix::getRowMedians() {
    if (!rowMediansValid) calcMedians("row");
    return rowMedians;
}

std::vector<double> TargetWeightMatrix::getColumnMedians() {
    if (!columnMediansValid) calcMedians("column");
    return columnMedians;
}

}  // namespace cnv

namespace cnv {

namespace {

// Also treats tiny remainders of arithmetic as zero, so the filters and the imputation in runQC
// agree on what counts as missing.
bool isZero(double v) { return std::fabs(v) < 1e-10; }

// Three decimals from 1 up, four significant digits below.
double roundCount(double v) {
    // Zero and negative values must leave here, because multiplying them by 10 never brings them
    // up to 1 and the loop below would not end.
    if (!(v > 1e-10)) return std::round(v * 1000) / 1000;
    double scale = 1;
    // Brings the value to at least 1, so that three decimals there make four significant digits:
    // 0.0123456 becomes 1.23456 with scale 100, rounds to 1.235 and returns as 0.01235.
    while (v < 1) {
        v *= 10;
        scale *= 10;
    }
    return std::round(v * 1000) / 1000 / scale;
}

}  // namespace

std::vector<double> TargetWeightMatrix::removeLowMedianTargets(double percentile) {
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) set(i, j, roundCount(get(i, j)));
    calcMedians("all");
    // The parameter hides the function of the same name, so the call needs the namespace.
    const double threshold = cnv::percentile(rowMedians, nRows, percentile);
    if (cnvDebugLevel) {
        fputs("Column medians: ", stderr);
        for (double m : columnMedians) fprintf(stderr, "%g, ", m);
        fputc('\n', stderr);
        fprintf(stderr, "Removing targets with low medians (threshold = %g).\n", threshold);
    }
    std::vector<int> drop;
    for (int c = 0; c < nRows; ++c) {
        const double m = rowMedians[c];
        // The relative margin keeps targets that fall below the threshold by rounding error alone:
        // with a threshold of 0.5 a median must be under 0.499995 to be dropped. With a threshold
        // of 0 the quotient is NaN or positive infinity for medians of 0 or more, and nothing is
        // dropped.
        if ((m - threshold) / threshold < -1e-5) {
            if (cnvDebugLevel > 1) fprintf(stderr, "Remove target #%d with median = %g.\n", c, m);
            drop.push_back(c);
        }
    }
    const unsigned long before = (unsigned long)nRows;
    removeRows(drop);
    fprintf(stderr, "Removed %lu out of %lu targets with low medians below threshold %g.\n",
            (unsigned long)drop.size(), before, threshold);
    if (nRows == 0)
        throw RuntimeError(format_error("All target probes are removed. Cannot perform CNV PoN creation. Exiting."));
    // removeRows moves the row medians along with their rows, so this recomputes them only if they
    // were already stale.
    calcMedians("row");
    for (int i = 0; i < nRows; ++i) {
        const double m = rowMedians[i];
        double* row = rows[i].get();
        // A row with median 0 cannot be scaled and is set to 0 throughout, also where it held
        // non-zero values.
        for (int j = 0; j < nCols; ++j) row[j] = m != 0 ? row[j] / m : 0;
    }
    rowMediansValid = columnMediansValid = false;
    // These are the divisors just used, not the medians of the matrix as it now stands; the flags
    // cleared above make a later getRowMedians call compute fresh ones.
    return rowMedians;
}

void TargetWeightMatrix::runQC(double p1, double p2, double p3, double p4) {
    // 1. Samples with too many zeros.
    int maxZeros = (int)std::ceil(nRows * p1 / 100);
    if (cnvDebugLevel) fprintf(stderr, "Remove samples with too many zeros. Max # of zeros = %d.\n", maxZeros);
    int before = nCols, removed = 0;
    // s counts the original samples for the messages and j is the live column. After a removal the
    // next column slides into place j, so j must not advance.
    for (int s = 0, j = 0; s < before; ++s) {
        int zeros = 0;
        for (int i = 0; i < nRows; ++i) zeros += isZero(rows[i][j]);
        if (zeros > maxZeros) {
            if (cnvDebugLevel > 1) fprintf(stderr, "Remove sample #%d with # of zeros = %d.\n", s, zeros);
            removeColumn(j);
            ++removed;
        } else {
            ++j;
        }
    }
    fprintf(stderr, "Removed %d out of %d samples with too many zeros (>%d).\n", removed, before, maxZeros);
    if (nCols == 0) throw RuntimeError(format_error("All samples are removed. Cannot perform CNV PoN creation. Exiting."));
    // 3. Targets with too many zeros, and targets zero everywhere, which
    // leave imputation nothing to take a median of.
    maxZeros = (int)std::ceil(nCols * p2 / 100);
    if (cnvDebugLevel) fprintf(stderr, "Remove targets with too many zeros. Max # of zeros = %d.\n", maxZeros);
    before = nRows;
    std::vector<int> drop;
    for (int t = 0; t < before; ++t) {
        int zeros = 0;
        for (int j = 0; j < nCols; ++j) zeros += isZero(rows[t][j]);
        // The second test matters when the limit reaches the number of samples: 3 samples at 80
        // percent give 2.4, rounded up to 3, which even a row of three zeros does not exceed.
        if (zeros > maxZeros || zeros == nCols) {
            if (cnvDebugLevel > 1) fprintf(stderr, "Remove target #%d with # of zeros = %d.\n", t, zeros);
            drop.push_back(t);
        }
    }
    removeRows(drop);
    fprintf(stderr, "Removed %d out of %d targets with too many zeros (>%d).\n", (int)drop.size(), before, maxZeros);
    if (nRows == 0) throw RuntimeError(format_error("All target probes are removed. Cannot perform CNV PoN creation. Exiting."));
    // 5. Samples of extreme median.
    calcMedians("column");
    // Both bounds are fixed before the loop, so removing one sample does not shift the limits for
    // the next. With p3 = 10, samples between the 10th and 90th percentiles stay, bounds included.
    const double high = percentile(columnMedians, nCols, 100 - p3);
    const double low = percentile(columnMedians, nCols, p3);
    if (cnvDebugLevel) fprintf(stderr, "Remove samples with extreme median (%g - %g).\n", low, high);
    before = nCols;
    removed = 0;
    for (int s = 0, j = 0; s < before; ++s) {
        // removeColumn also erases the matching entry of columnMedians, which keeps index j
        // pointing at the same sample in both.
        const double m = columnMedians[j];
        if (low > m || m > high) {
            if (cnvDebugLevel > 1) fprintf(stderr, "Remove sample #%d (%s) with median = %g.\n", s, sampleNames[j], m);
            removeColumn(j);
            ++removed;
        } else {
            ++j;
        }
    }
    fprintf(stderr, "Removed %d out of %d samples with extreme medians (>%g or <%g).\n", removed, before, high, low);
    if (nCols == 0) throw RuntimeError(format_error("All samples are removed. Cannot perform CNV PoN creation. Exiting."));
    // 7. Imputation by the row's non-zero median.
    if (cnvDebugLevel) fputs("Impute the elements of zero values with non-zero sample median.\n", stderr);
    int imputed = 0;
    std::vector<double> nonZero;
    for (int i = 0; i < nRows; ++i) {
        double* row = rows[i].get();
        nonZero.clear();
        for (int j = 0; j < nCols; ++j)
            if (!isZero(row[j])) nonZero.push_back(row[j]);
        if ((int)nonZero.size() == nCols) continue;
        // Leaves the zeros out so that they do not pull the fill value down: for 0, 2, 3, 9 the
        // median of the rest is 3, and the row becomes 3, 2, 3, 9. Filling is needed because log2
        // of 0 in step 9 would be minus infinity.
        const double med = median(nonZero.data(), (int)nonZero.size(), true);
        for (int j = 0; j < nCols; ++j) {
            if (!isZero(row[j])) continue;
            if (cnvDebugLevel > 1) fprintf(stderr, "Set element (%d, %d) %g -> %g.\n", i, j, row[j], med);
            row[j] = med;
            ++imputed;
        }
    }
    rowMediansValid = columnMediansValid = false;
    fprintf(stderr, "Imputed %d elements with row medians.\n", imputed);
    // 8. Truncation of outliers.
    std::vector<double> all;
    all.reserve((size_t)nRows * nCols);
    for (int i = 0; i < nRows; ++i) all.insert(all.end(), rows[i].get(), rows[i].get() + nCols);
    // Both bounds come from one copy of all cells. Should the first selection reorder the buffer,
    // the second is unaffected, since a percentile depends only on the set of values.
    const double lowBound = selectPercentile(all.data(), (int)all.size(), p4);
    const double highBound = selectPercentile(all.data(), (int)all.size(), 100 - p4);
    // Releases a buffer as large as the whole matrix before the remaining steps.
    std::vector<double>().swap(all);
    if (cnvDebugLevel) fprintf(stderr, "Truncate outlier elements (%g - %g).\n", lowBound, highBound);
    int truncated = 0;
    for (int i = 0; i < nRows; ++i) {
        double* row = rows[i].get();
        for (int j = 0; j < nCols; ++j) {
            const double old = row[j];
            // The bounds are shared by the whole matrix, so a cell is judged against all targets
            // and samples, not against its own row.
            if (old > highBound)
                row[j] = highBound;
            else if (old < lowBound)
                row[j] = lowBound;
            else
                continue;
            if (cnvDebugLevel > 1) fprintf(stderr, "Truncate element (%d, %d) %g -> %g\n", i, j, old, row[j]);
            ++truncated;
        }
    }
    fprintf(stderr, "Truncated %d elements outside the bound [%g, %g].\n", truncated, lowBound, highBound);
    // 9. log2 of the ratio to the column median.
    calcMedians("column");
    if (cnvDebugLevel) fputs("Normalize by column median and apply log_2.\n", stderr);
    // The divisors stay fixed while the cells change, because the flags are cleared only after the
    // loop. A value of 6 in a column with median 3 becomes 1, and a value equal to the median
    // becomes 0.
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) rows[i][j] = std::log2(rows[i][j] / columnMedians[j]);
    rowMediansValid = columnMediansValid = false;
    // 10. Centring on the median of the column medians.
    calcMedians("column");
    // One number is subtracted from every cell, so the differences between samples and between
    // targets stay as they were; only the common level moves.
    const double center = median(columnMedians, nCols);
    if (cnvDebugLevel) fprintf(stderr, "subtract all matrix values with median of colMedians %g.\n", center);
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) rows[i][j] -= center;
    rowMediansValid = columnMediansValid = false;
}

}  // namespace cnv
