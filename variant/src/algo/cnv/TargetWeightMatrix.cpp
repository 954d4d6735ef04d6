#include "algo/cnv/TargetWeightMatrix.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "algo/cnv/Median.h"

namespace cnv {

namespace {

std::unique_ptr<double[]> zeroRow(int nCols) {
    if (nCols < 0) throw std::bad_array_new_length();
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

TargetWeightMatrix::TargetWeightMatrix(int nRows, int nCols)
    : Matrix(nRows, nCols), rowMedians(nRows), columnMedians(nCols), rowMediansValid(true), columnMediansValid(true) {
    rows.reserve(nRows);
    for (int i = 0; i < nRows; ++i) rows.push_back(zeroRow(nCols));
}

TargetWeightMatrix::TargetWeightMatrix(int nRows, int nCols, std::vector<std::unique_ptr<double[]>> adopted)
    : Matrix(nRows, nCols), rows(std::move(adopted)), rowMedians(nRows), columnMedians(nCols) {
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
    for (int i = 0; i < nRows; ++i) out = std::copy(rows[i].get(), rows[i].get() + nCols, out);
}

std::unique_ptr<TargetWeightMatrix> TargetWeightMatrix::clone() const {
    std::vector<std::unique_ptr<double[]>> copies;
    copies.reserve(nRows);
    for (int i = 0; i < nRows; ++i) copies.push_back(copyRow(rows[i].get(), nCols));
    auto c = std::make_unique<TargetWeightMatrix>(nRows, nCols, std::move(copies));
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

void TargetWeightMatrix::removeRow(int index) {
    rows.erase(rows.begin() + index);
    rowMedians.erase(rowMedians.begin() + index);
    if (!targets.empty()) targets.erase(targets.begin() + index);
    --nRows;
    columnMediansValid = false;
}

void TargetWeightMatrix::removeColumn(int index) {
    for (auto& row : rows) std::copy(row.get() + index + 1, row.get() + nCols, row.get() + index);
    columnMedians.erase(columnMedians.begin() + index);
    if (!sampleNames.empty()) sampleNames.erase(sampleNames.begin() + index);
    --nCols;
    rowMediansValid = false;
}

void TargetWeightMatrix::removeColumn(const char* name) {
    for (size_t j = 0; j < sampleNames.size(); ++j) {
        if (strcmp(sampleNames[j], name) == 0) {
            removeColumn((int)j);
            return;
        }
    }
}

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
    std::unordered_map<std::string, int> map = indexByName(targets);
    std::vector<std::unique_ptr<double[]>> aligned;
    aligned.reserve(list.size());
    for (const Target* t : list) {
        auto it = map.find(t->name);
        if (it != map.end()) {
            aligned.push_back(std::move(rows[it->second]));
            map.erase(it);
        } else {
            aligned.push_back(zeroRow(nCols));
        }
    }
    rows = std::move(aligned);  // rows no entry took are freed here
    targets = list;
    nRows = (int)list.size();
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
    std::unordered_map<std::string, int> map = indexByName(targets);
    for (const Target* a : list) {
        auto it = map.find(a->name);
        if (it == map.end()) return false;
        const Target* b = targets[it->second];
        if (!sameContig(a, b) || a->start != b->start || a->end != b->end) return false;
    }
    return true;
}

void TargetWeightMatrix::appendColumns(const TargetWeightMatrix* other) {
    int width = nCols + other->nCols;
    for (int i = 0; i < nRows; ++i) {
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

void TargetWeightMatrix::calcMedians(const char* which) {
    bool all = strcmp(which, "all") == 0;
    bool doRows = all || strcmp(which, "row") == 0;
    bool doCols = all || strcmp(which, "column") == 0;
    std::vector<double> work;
    if (doRows && !rowMediansValid) {
        work.resize(nCols);
        for (int i = 0; i < nRows; ++i) {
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
