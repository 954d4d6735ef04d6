#include "algo/cnv/PonFile.h"

#include <algorithm>

#include <H5Cpp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("%s: Failed to open file %s: %s\n");

namespace cnv {

struct PonFile::Impl {
    std::unique_ptr<H5::H5File> open;
    H5::H5File& file() { return *open; }
};

namespace {

// H5::Exception does not derive from std::exception: every library call
// goes through here so that callers see one exception kind.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const H5::Exception& e) {
        throw PonFile::Failure(e.getDetailMsg());
    }
}

bool exists(H5::H5File& file, const std::string& path) {
    // Checks each component, so a missing group is no library error.
    return H5Lexists(file.getId(), path.c_str(), H5P_DEFAULT) > 0;
}

bool existsPath(H5::H5File& file, const std::string& group, const std::string& dataset) {
    if (!exists(file, group)) {
        file.createGroup(group).close();
        return false;
    }
    return exists(file, dataset);
}

H5::StrType stringType() {
    H5::StrType type(H5::PredType::C_S1);
    type.setSize(H5T_VARIABLE);
    return type;
}

// A d0 x d1 dataset written one stored row at a time: row(i, out) gives row
// i's d1 values. A matrix is never copied whole for its file.
template <class Row>
void writeMatrixData(H5::H5File& file, const std::string& group, const std::string& dataset, hsize_t d0, hsize_t d1,
                     Row row) {
    if (existsPath(file, group, dataset)) return;
    hsize_t dims[2] = {d0, d1};
    H5::DataSpace space(2, dims);
    H5::DataSet ds = file.createDataSet(dataset, H5::PredType::NATIVE_DOUBLE, space);
    if (d0 && d1) {
        std::vector<double> buf(d1);
        hsize_t one[2] = {1, d1};
        H5::DataSpace memSpace(2, one);
        for (hsize_t i = 0; i < d0; ++i) {
            row(i, buf.data());
            hsize_t at[2] = {i, 0};
            space.selectHyperslab(H5S_SELECT_SET, one, at);
            ds.write(buf.data(), H5::PredType::NATIVE_DOUBLE, memSpace, space);
        }
    }
    ds.close();
}

}  // namespace

PonFile::PonFile() : impl_(new Impl) {}

PonFile::~PonFile() {
    try {
        close();
    } catch (const Failure&) {
    }
}

void PonFile::open(const std::string& p, bool forWriting) {
    H5::Exception::dontPrint();
    errno = 0;
    try {
        // The constructor creates (truncating) for TRUNC and opens otherwise.
        impl_->open.reset(new H5::H5File(p, forWriting ? H5F_ACC_TRUNC : H5F_ACC_RDONLY));
    } catch (const H5::Exception& e) {
        const std::string detail = e.getDetailMsg();
        throw InvalidArgument(format_error("%s: Failed to open file %s: %s\n", "CNV", p.c_str(),
                                           errno ? strerror(errno) : detail.c_str()));
    }
    path = p;
}

void PonFile::close() {
    if (!impl_->open) return;
    H5::H5File* f = impl_->open.release();
    try {
        f->close();
    } catch (const H5::Exception& e) {
        // A close that failed (a full disk) leaves the library's handle in a
        // state that a second close, as the destructor would make, crashes
        // on: the object is left to the process's end.
        throw Failure(e.getDetailMsg());
    }
    delete f;
}

void PonFile::writeDoubles(const std::string& group, const std::string& dataset, const double* values, size_t n) {
    if (!values || n == 0) return;
    guarded([&] {
        if (existsPath(impl_->file(), group, dataset)) return;
        hsize_t dims[1] = {n};
        H5::DataSpace space(1, dims);
        H5::DataSet ds = impl_->file().createDataSet(dataset, H5::PredType::NATIVE_DOUBLE, space);
        ds.write(values, H5::PredType::NATIVE_DOUBLE);
        ds.close();
    });
}

void PonFile::writeRows(const std::string& group, const std::string& dataset, const Matrix* m) {
    if (!m) return;
    guarded([&] {
        writeMatrixData(impl_->file(), group, dataset, m->nRows, m->nCols, [m](hsize_t i, double* out) {
            for (int j = 0; j < m->nCols; ++j) out[j] = m->get((int)i, j);
        });
    });
}

void PonFile::writeColumns(const std::string& group, const std::string& dataset, const Matrix* m) {
    if (!m) return;
    guarded([&] {
        writeMatrixData(impl_->file(), group, dataset, m->nCols, m->nRows, [m](hsize_t j, double* out) {
            for (int i = 0; i < m->nRows; ++i) out[i] = m->get(i, (int)j);
        });
    });
}

void PonFile::writeStrings(const std::string& group, const std::string& dataset,
                           const std::vector<std::string>& strings) {
    if (strings.empty()) return;
    std::vector<const char*> ptrs;
    ptrs.reserve(strings.size());
    for (const std::string& s : strings) ptrs.push_back(s.c_str());
    guarded([&] {
        if (existsPath(impl_->file(), group, dataset)) return;
        hsize_t dims[1] = {ptrs.size()};
        H5::DataSpace space(1, dims);
        H5::StrType type = stringType();
        H5::DataSet ds = impl_->file().createDataSet(dataset, type, space);
        ds.write(ptrs.data(), type);
        ds.close();
    });
}

void PonFile::writeTargets(const std::string& group, const std::string& dataset,
                           const std::vector<const IntervalList::Target*>& list) {
    if (list.empty()) return;
    const double cols = 3.0;
    writeDoubles("/num_target_cols", "/num_target_cols/values", &cols, 1);
    guarded([&] {
        if (existsPath(impl_->file(), group, dataset)) return;
        hsize_t dims[1] = {3 * list.size()};
        H5::DataSpace space(1, dims);
        H5::StrType type = stringType();
        H5::DataSet ds = impl_->file().createDataSet(dataset, type, space);
        // Texts of a block of targets at a time, not of the whole list.
        const size_t block = 8192;
        std::vector<std::string> strings;
        std::vector<const char*> ptrs;
        char buf[16];
        for (size_t b = 0; b < list.size(); b += block) {
            const size_t n = std::min(block, list.size() - b);
            strings.clear();
            ptrs.clear();
            for (size_t k = b; k < b + n; ++k) {
                const IntervalList::Target* t = list[k];
                strings.emplace_back(t->contig);
                snprintf(buf, sizeof buf, "%u", (unsigned)t->start + 1);
                strings.emplace_back(buf);
                snprintf(buf, sizeof buf, "%u", (unsigned)t->end);
                strings.emplace_back(buf);
            }
            for (const std::string& x : strings) ptrs.push_back(x.c_str());
            hsize_t count[1] = {3 * n}, at[1] = {3 * b};
            H5::DataSpace memSpace(1, count);
            space.selectHyperslab(H5S_SELECT_SET, count, at);
            ds.write(ptrs.data(), type, memSpace, space);
        }
        ds.close();
    });
}

namespace {

bool openDataSet(H5::H5File& file, const std::string& dataset, H5::DataSet* ds, PonFile::Shape* shape) {
    if (!exists(file, dataset)) return false;
    *ds = file.openDataSet(dataset);
    H5::DataSpace space = ds->getSpace();
    const int rank = space.getSimpleExtentNdims();
    shape->rank = rank;
    shape->dims[0] = shape->dims[1] = 0;
    if (rank >= 1 && rank <= 2) {
        hsize_t dims[2] = {0, 0};
        space.getSimpleExtentDims(dims);
        shape->dims[0] = dims[0];
        shape->dims[1] = dims[1];
    }
    return true;
}

}  // namespace

bool PonFile::readDoubles(const std::string& dataset, std::vector<double>* values, Shape* shape) {
    return guarded([&] {
        H5::DataSet ds;
        if (!openDataSet(impl_->file(), dataset, &ds, shape)) return false;
        if (ds.getTypeClass() != H5T_FLOAT) throw Failure("dataset " + dataset + " does not hold numbers");
        const hssize_t n = ds.getSpace().getSimpleExtentNpoints();
        values->assign((size_t)n, 0.0);
        if (n > 0) ds.read(values->data(), H5::PredType::NATIVE_DOUBLE);
        return true;
    });
}

bool PonFile::readStrings(const std::string& dataset, std::vector<std::string>* out, Shape* shape) {
    out->clear();
    return guarded([&] {
        H5::DataSet ds;
        if (!openDataSet(impl_->file(), dataset, &ds, shape)) return false;
        if (ds.getTypeClass() != H5T_STRING || !ds.getStrType().isVariableStr())
            throw Failure("dataset " + dataset + " does not hold variable-length strings");
        H5::DataSpace space = ds.getSpace();
        const hssize_t n = space.getSimpleExtentNpoints();
        std::vector<char*> raw((size_t)n, nullptr);
        H5::StrType type = stringType();
        if (n > 0) ds.read(raw.data(), type);
        out->reserve(raw.size());
        for (char* s : raw) out->emplace_back(s ? s : "");
        if (n > 0) H5::DataSet::vlenReclaim(raw.data(), type, space);
        return true;
    });
}

}  // namespace cnv
