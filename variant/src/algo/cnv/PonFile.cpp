/*
 * Writes and reads named datasets of doubles, matrices and strings in one HDF5 file, through a
 * library loaded at run time. open must succeed before a read or write; it stores the file
 * identifier that the other methods use. A writer first asks existsPath, which creates a missing
 * group and makes the writer skip a dataset that is already there, then builds a file space,
 * creates the dataset, fills it and closes it with a checked close. A reader starts with
 * openDataSet, returns false for an absent dataset, checks the stored type and copies the values
 * into the caller's vector. Failed library calls surface as Failure, except in open, which turns
 * them into InvalidArgument.
 */
#include "algo/cnv/PonFile.h"

#include <algorithm>

#include <dlfcn.h>
#include <hdf5.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("%s: Failed to open file %s: %s\n");

#ifndef QUANDREL_HDF5_LIBRARY
// Must stay a string literal: hdf5() joins it to the neighbouring literals of an error text.
#define QUANDREL_HDF5_LIBRARY "libhdf5_serial.so.103"
#endif

namespace cnv {

namespace {

// The HDF5 library (and the network libraries it brings) is loaded only
// when a panel file is opened: linked in, it would add its start-up to every
// run of the driver. Only names declared by hdf5.h are looked up, so each
// pointer has the declared type.
struct Hdf5 {
// One list drives both the members and their lookup, so a function added here gets its pointer and
// its dlsym call together. The names carry their version suffix because hdf5.h defines unsuffixed
// ones such as H5Dcreate as macros.
#define QUANDREL_H5_FUNCTIONS(X)                                                                                  \
    X(H5open) X(H5Eset_auto2) X(H5Fcreate) X(H5Fopen) X(H5Fclose) X(H5Lexists) X(H5Gcreate2) X(H5Gclose)          \
    X(H5Screate_simple) X(H5Sclose) X(H5Sselect_hyperslab) X(H5Sget_simple_extent_ndims)                         \
    X(H5Sget_simple_extent_dims) X(H5Sget_simple_extent_npoints) X(H5Dcreate2) X(H5Dopen2) X(H5Dclose)           \
    X(H5Dwrite) X(H5Dread) X(H5Dget_space) X(H5Dget_type) X(H5Dvlen_reclaim) X(H5Tcopy) X(H5Tset_size)           \
    X(H5Tclose) X(H5Tget_class) X(H5Tis_variable_str)
// decltype does not evaluate its operand, so naming the function here creates no link-time
// reference to it.
#define QUANDREL_H5_MEMBER(name) decltype(&::name) name = nullptr;
    QUANDREL_H5_FUNCTIONS(QUANDREL_H5_MEMBER)
#undef QUANDREL_H5_MEMBER
    hid_t nativeDouble = -1;
    hid_t cS1 = -1;
    std::string error;  // empty once loaded
};

// Returns the filled table or throws Failure. The load is tried once per process: the lambda
// returns normally even on failure, so call_once counts it as done and later calls throw the
// stored error again. The handle is not closed, as the table's pointers lead into the library.
const Hdf5& hdf5() {
    static Hdf5 lib;
    static std::once_flag once;
    std::call_once(once, [] {
        void* h = dlopen(QUANDREL_HDF5_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* e = dlerror();
            lib.error = std::string("cannot load the HDF5 library: ") + (e ? e : QUANDREL_HDF5_LIBRARY);
            return;
        }
        bool ok = true;
#define QUANDREL_H5_LOOKUP(name)                                                                   \
    lib.name = reinterpret_cast<decltype(&::name)>(dlsym(h, #name));                              \
    if (!lib.name) ok = false;
        QUANDREL_H5_FUNCTIONS(QUANDREL_H5_LOOKUP)
#undef QUANDREL_H5_LOOKUP
        // The predefined types are variables that H5open sets.
        const hid_t* nd = ok ? static_cast<const hid_t*>(dlsym(h, "H5T_NATIVE_DOUBLE_g")) : nullptr;
        const hid_t* s1 = ok ? static_cast<const hid_t*>(dlsym(h, "H5T_C_S1_g")) : nullptr;
        // dlsym gave only the addresses of the type variables; their values are read below, after
        // H5open has set them. H5open is reached only if all the lookups succeeded, so a null
        // pointer is not called.
        if (!nd || !s1 || lib.H5open() < 0) {
            lib.error = "cannot load the HDF5 library: " QUANDREL_HDF5_LIBRARY " lacks a function";
            return;
        }
        lib.nativeDouble = *nd;
        lib.cS1 = *s1;
        // Failures come back as values; the library prints nothing itself.
        lib.H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    });
    if (!lib.error.empty()) throw PonFile::Failure(lib.error);
    return lib;
}

// Flags of H5Fcreate and H5Fopen (their header macros call into the library).
constexpr unsigned kAccRdonly = 0x0000u;
constexpr unsigned kAccTrunc = 0x0002u;

// One identifier, closed once by the function that matches its kind.
class Id {
public:
    Id() = default;
    Id(hid_t id, herr_t (*closer)(hid_t)) : id_(id), closer_(closer) {}
    ~Id() { reset(); }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    // The source is set to -1 so that its destructor does not close the identifier a second time.
    Id(Id&& o) noexcept : id_(o.id_), closer_(o.closer_) { o.id_ = -1; }
    Id& operator=(Id&& o) noexcept {
        if (this != &o) {
            reset();
            id_ = o.id_;
            closer_ = o.closer_;
            o.id_ = -1;
        }
        return *this;
    }
    hid_t get() const { return id_; }
    // Hands the identifier over without closing it; the caller must close it.
    hid_t release() {
        hid_t id = id_;
        id_ = -1;
        return id;
    }
    // Ignores the closer's result, since it also runs in the destructor. Where a failed close must
    // be noticed, use closeDataSet.
    void reset() {
        if (id_ >= 0 && closer_) closer_(id_);
        id_ = -1;
    }

private:
    hid_t id_ = -1;
    herr_t (*closer_)(hid_t) = nullptr;
};

// A negative result of a library call: the call's name in the failure.
template <class T>
T check(T result, const char* call) {
    if (result < 0) throw PonFile::Failure(std::string(call) + " failed");
    return result;
}

// The null maximum dimensions fix the extent at dims: a dataset made with this space cannot grow.
Id space(int rank, const hsize_t* dims) {
    const Hdf5& h = hdf5();
    return Id(check(h.H5Screate_simple(rank, dims, nullptr), "H5Screate_simple"), h.H5Sclose);
}

// A variable-length C string type, whose elements in memory are char pointers. It is built on a
// copy because the library's predefined types cannot be modified.
Id stringType() {
    const Hdf5& h = hdf5();
    Id type(check(h.H5Tcopy(h.cS1), "H5Tcopy"), h.H5Tclose);
    check(h.H5Tset_size(type.get(), H5T_VARIABLE), "H5Tset_size");
    return type;
}

// name is the full path. With default link properties the library does not create missing groups,
// so existsPath must have run first.
Id createDataSet(hid_t file, const std::string& name, hid_t type, hid_t fileSpace) {
    const Hdf5& h = hdf5();
    return Id(check(h.H5Dcreate2(file, name.c_str(), type, fileSpace, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                    "H5Dcreate2"),
              h.H5Dclose);
}

// Closing can fail while data is being written out, so the result is checked here. release() comes
// first, so that the destructor of ds does not close the identifier again when check throws.
void closeDataSet(Id& ds) {
    check(hdf5().H5Dclose(ds.release()), "H5Dclose");
}

}  // namespace

// A negative file means that none is open; close() relies on this.
struct PonFile::Impl {
    hid_t file = -1;
};

namespace {

// The result is deliberately not passed to check: a negative value counts as absent, just like 0.
bool exists(hid_t file, const std::string& path) {
    // Checks each component, so a missing group is no library error.
    return hdf5().H5Lexists(file, path.c_str(), H5P_DEFAULT) > 0;
}

// True if the dataset is already there. Otherwise the group exists on return, created here if need
// be, and the caller can create the dataset. A new group is empty, hence false without a second
// lookup.
bool existsPath(hid_t file, const std::string& group, const std::string& dataset) {
    if (!exists(file, group)) {
        const Hdf5& h = hdf5();
        hid_t g = check(h.H5Gcreate2(file, group.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "H5Gcreate2");
        check(h.H5Gclose(g), "H5Gclose");
        return false;
    }
    return exists(file, dataset);
}

// A d0 x d1 dataset written one stored row at a time: row(i, out) gives row
// i's d1 values. A matrix is never copied whole for its file.
template <class Row>
void writeMatrixData(hid_t file, const std::string& group, const std::string& dataset, hsize_t d0, hsize_t d1,
                     Row row) {
    if (existsPath(file, group, dataset)) return;
    const Hdf5& h = hdf5();
    hsize_t dims[2] = {d0, d1};
    Id fileSpace = space(2, dims);
    Id ds = createDataSet(file, dataset, h.nativeDouble, fileSpace.get());
    // With a zero dimension the dataset is still created, with its shape but no values, and row is
    // not called.
    if (d0 && d1) {
        std::vector<double> buf(d1);
        hsize_t one[2] = {1, d1};
        Id memSpace = space(2, one);
        for (hsize_t i = 0; i < d0; ++i) {
            row(i, buf.data());
            // Selects stored row i as the target. For a 3 x 2 dataset and i = 1 the start is {1,
            // 0} and the count {1, 2}. H5S_SELECT_SET replaces the selection of the previous row,
            // so one file space serves the whole loop.
            hsize_t at[2] = {i, 0};
            check(h.H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, at, nullptr, one, nullptr),
                  "H5Sselect_hyperslab");
            check(h.H5Dwrite(ds.get(), h.nativeDouble, memSpace.get(), fileSpace.get(), H5P_DEFAULT, buf.data()),
                  "H5Dwrite");
        }
    }
    closeDataSet(ds);
}

}  // namespace

PonFile::PonFile() : impl_(new Impl) {}

// A destructor must not throw, so a failed close is lost here. Whoever writes a file should call
// close() to learn of it.
PonFile::~PonFile() {
    try {
        close();
    } catch (const Failure&) {
    }
}

// Writing truncates an existing file. impl_->file and path are set only on success, so a failed
// open leaves them as they were.
void PonFile::open(const std::string& p, bool forWriting) {
    // Cleared so that a nonzero value below stems from this attempt. The system's reason is
    // preferred in the message; detail serves when errno stayed 0.
    errno = 0;
    std::string detail;
    hid_t id = -1;
    try {
        const Hdf5& h = hdf5();
        id = forWriting ? h.H5Fcreate(p.c_str(), kAccTrunc, H5P_DEFAULT, H5P_DEFAULT)
                        : h.H5Fopen(p.c_str(), kAccRdonly, H5P_DEFAULT);
        if (id < 0) detail = forWriting ? "H5Fcreate failed" : "H5Fopen failed";
    } catch (const Failure& e) {
        detail = e.what();
    }
    if (id < 0)
        throw InvalidArgument(format_error("%s: Failed to open file %s: %s\n", "CNV", p.c_str(),
                                           errno ? strerror(errno) : detail.c_str()));
    impl_->file = id;
    path = p;
}

// Does nothing when no file is open, so it may be called twice and again by the destructor.
void PonFile::close() {
    if (impl_->file < 0) return;
    const hid_t f = impl_->file;
    // A close that failed (a full disk) is not tried again: the identifier
    // is given up either way.
    impl_->file = -1;
    check(hdf5().H5Fclose(f), "H5Fclose");
}

// Null or empty input creates no dataset, and readDoubles then returns false for that name.
void PonFile::writeDoubles(const std::string& group, const std::string& dataset, const double* values, size_t n) {
    if (!values || n == 0) return;
    if (existsPath(impl_->file, group, dataset)) return;
    const Hdf5& h = hdf5();
    hsize_t dims[1] = {n};
    Id fileSpace = space(1, dims);
    Id ds = createDataSet(impl_->file, dataset, h.nativeDouble, fileSpace.get());
    check(h.H5Dwrite(ds.get(), h.nativeDouble, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), "H5Dwrite");
    closeDataSet(ds);
}

// Stores the matrix in its own orientation, nRows x nCols. A null matrix writes nothing.
void PonFile::writeRows(const std::string& group, const std::string& dataset, const Matrix* m) {
    if (!m) return;
    writeMatrixData(impl_->file, group, dataset, m->nRows, m->nCols, [m](hsize_t i, double* out) {
        for (int j = 0; j < m->nCols; ++j) out[j] = m->get((int)i, j);
    });
}

// Stores the transpose: a 2 x 3 matrix becomes a 3 x 2 dataset whose row j is column j. As HDF5
// stores rows contiguously, readDoubles returns the values in column-major order, with element (i,
// j) at j * nRows + i.
void PonFile::writeColumns(const std::string& group, const std::string& dataset, const Matrix* m) {
    if (!m) return;
    writeMatrixData(impl_->file, group, dataset, m->nCols, m->nRows, [m](hsize_t j, double* out) {
        for (int i = 0; i < m->nRows; ++i) out[i] = m->get(i, (int)j);
    });
}

void PonFile::writeStrings(const std::string& group, const std::string& dataset,
                           const std::vector<std::string>& strings) {
    if (strings.empty()) return;
    std::vector<const char*> ptrs;
    ptrs.reserve(strings.size());
    // The pointers refer to the caller's strings, which must stay unchanged until H5Dwrite
    // returns.
    for (const std::string& s : strings) ptrs.push_back(s.c_str());
    if (existsPath(impl_->file, group, dataset)) return;
    const Hdf5& h = hdf5();
    hsize_t dims[1] = {ptrs.size()};
    Id fileSpace = space(1, dims);
    Id type = stringType();
    Id ds = createDataSet(impl_->file, dataset, type.get(), fileSpace.get());
    check(h.H5Dwrite(ds.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, ptrs.data()), "H5Dwrite");
    closeDataSet(ds);
}

// Stores a flat list of three strings per target: contig, start + 1 and end. A target with start
// 99 and end 200 on contig "1" gives "1", "100", "200". The column count goes into a dataset of
// its own.
void PonFile::writeTargets(const std::string& group, const std::string& dataset,
                           const std::vector<const IntervalList::Target*>& list) {
    if (list.empty()) return;
    const double cols = 3.0;
    writeDoubles("/num_target_cols", "/num_target_cols/values", &cols, 1);
    if (existsPath(impl_->file, group, dataset)) return;
    const Hdf5& h = hdf5();
    hsize_t dims[1] = {3 * list.size()};
    Id fileSpace = space(1, dims);
    Id type = stringType();
    Id ds = createDataSet(impl_->file, dataset, type.get(), fileSpace.get());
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
        // Pointers are taken only once the block's strings are complete: a growing vector moves
        // its strings, which would leave earlier c_str() pointers dangling.
        for (const std::string& x : strings) ptrs.push_back(x.c_str());
        // Counts and offsets are in strings, not targets. With 10000 targets the second block has
        // b = 8192 and n = 1808, so it writes 5424 strings from offset 24576 and ends at 30000.
        hsize_t count[1] = {3 * n}, at[1] = {3 * b};
        Id memSpace = space(1, count);
        check(h.H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, at, nullptr, count, nullptr),
              "H5Sselect_hyperslab");
        check(h.H5Dwrite(ds.get(), type.get(), memSpace.get(), fileSpace.get(), H5P_DEFAULT, ptrs.data()),
              "H5Dwrite");
    }
    closeDataSet(ds);
}

namespace {

// The dataset and its file space, or false when it does not exist.
bool openDataSet(hid_t file, const std::string& dataset, Id* ds, Id* fileSpace, PonFile::Shape* shape) {
    if (!exists(file, dataset)) return false;
    const Hdf5& h = hdf5();
    *ds = Id(check(h.H5Dopen2(file, dataset.c_str(), H5P_DEFAULT), "H5Dopen2"), h.H5Dclose);
    *fileSpace = Id(check(h.H5Dget_space(ds->get()), "H5Dget_space"), h.H5Sclose);
    const int rank = check(h.H5Sget_simple_extent_ndims(fileSpace->get()), "H5Sget_simple_extent_ndims");
    shape->rank = rank;
    shape->dims[0] = shape->dims[1] = 0;
    // dims holds two entries, so a higher rank must not be queried into it. For such a rank, or a
    // scalar, shape has the true rank and zero dimensions; for rank 1, dims[1] stays 0.
    if (rank >= 1 && rank <= 2) {
        hsize_t dims[2] = {0, 0};
        check(h.H5Sget_simple_extent_dims(fileSpace->get(), dims, nullptr), "H5Sget_simple_extent_dims");
        shape->dims[0] = dims[0];
        shape->dims[1] = dims[1];
    }
    return true;
}

Id dataType(hid_t ds) {
    const Hdf5& h = hdf5();
    return Id(check(h.H5Dget_type(ds), "H5Dget_type"), h.H5Tclose);
}

}  // namespace

// Gives the values flat in stored order, with shape for the caller to check. If the dataset is
// absent, it returns false and leaves values untouched.
bool PonFile::readDoubles(const std::string& dataset, std::vector<double>* values, Shape* shape) {
    Id ds, fileSpace;
    if (!openDataSet(impl_->file, dataset, &ds, &fileSpace, shape)) return false;
    const Hdf5& h = hdf5();
    // Integer datasets are refused too. Floating-point values of another width pass, and H5Dread
    // converts them to double. The temporary type identifier is closed at the end of this
    // condition.
    if (h.H5Tget_class(dataType(ds.get()).get()) != H5T_FLOAT)
        throw Failure("dataset " + dataset + " does not hold numbers");
    const hssize_t n = check(h.H5Sget_simple_extent_npoints(fileSpace.get()), "H5Sget_simple_extent_npoints");
    values->assign((size_t)n, 0.0);
    if (n > 0) check(h.H5Dread(ds.get(), h.nativeDouble, H5S_ALL, H5S_ALL, H5P_DEFAULT, values->data()), "H5Dread");
    return true;
}

bool PonFile::readStrings(const std::string& dataset, std::vector<std::string>* out, Shape* shape) {
    out->clear();
    Id ds, fileSpace;
    if (!openDataSet(impl_->file, dataset, &ds, &fileSpace, shape)) return false;
    const Hdf5& h = hdf5();
    {
        Id stored = dataType(ds.get());
        // Fixed-length strings are refused because the read below expects the library to deliver
        // one char pointer per element.
        if (h.H5Tget_class(stored.get()) != H5T_STRING || h.H5Tis_variable_str(stored.get()) <= 0)
            throw Failure("dataset " + dataset + " does not hold variable-length strings");
    }
    const hssize_t n = check(h.H5Sget_simple_extent_npoints(fileSpace.get()), "H5Sget_simple_extent_npoints");
    std::vector<char*> raw((size_t)n, nullptr);
    Id type = stringType();
    if (n > 0) check(h.H5Dread(ds.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data()), "H5Dread");
    out->reserve(raw.size());
    // Copies each text before the library's memory is given back; a null pointer becomes an empty
    // string.
    for (char* s : raw) out->emplace_back(s ? s : "");
    // H5Dread allocated the texts, so the library must free them; raw itself owns only the
    // pointers.
    if (n > 0) check(h.H5Dvlen_reclaim(type.get(), fileSpace.get(), H5P_DEFAULT, raw.data()), "H5Dvlen_reclaim");
    return true;
}

}  // namespace cnv
