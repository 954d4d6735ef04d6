#ifndef ALGO_CNV_PONFILE_H
#define ALGO_CNV_PONFILE_H

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/Matrix.h"
#include "readdata/IntervalList.h"

namespace cnv {

// The HDF5 file of a panel of normals: datasets one level below the root,
// native doubles and variable-length strings, written whole in one call.
// The HDF5 library stays behind this class; its failures come out as
// PonFile::Failure with the library's detail text.
class PonFile {
public:
    struct Failure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // Dims of a dataset as read.
    struct Shape {
        int rank = 0;
        size_t dims[2] = {0, 0};
    };

    PonFile();
    ~PonFile();
    PonFile(const PonFile&) = delete;
    PonFile& operator=(const PonFile&) = delete;

    // forWriting: create or truncate; else read-only. A file the library
    // cannot open throws InvalidArgument naming "CNV", the path and errno's
    // text (or the library's when errno is not set).
    void open(const std::string& path, bool forWriting);
    void close();

    // The writers skip an existing dataset, and null or empty input.
    void writeDoubles(const std::string& group, const std::string& dataset, const double* values, size_t n);
    // [nRows][nCols], element [i][j] = m(i, j).
    void writeRows(const std::string& group, const std::string& dataset, const Matrix* m);
    // [nCols][nRows], element [j][i] = m(i, j).
    void writeColumns(const std::string& group, const std::string& dataset, const Matrix* m);
    void writeStrings(const std::string& group, const std::string& dataset, const std::vector<std::string>& strings);
    // Contig, 1-based start and end per target; writes "/num_target_cols/values" with the first list.
    void writeTargets(const std::string& group, const std::string& dataset,
                      const std::vector<const IntervalList::Target*>& list);

    // False when the dataset does not exist; shape tells its rank and dims.
    bool readDoubles(const std::string& dataset, std::vector<double>* values, Shape* shape);
    bool readStrings(const std::string& dataset, std::vector<std::string>* out, Shape* shape);

    std::string path;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cnv

#endif
