#ifndef ALGO_CNV_TARGETWEIGHTMATRIX_H
#define ALGO_CNV_TARGETWEIGHTMATRIX_H

#include <memory>
#include <vector>

#include "algo/cnv/Matrix.h"
#include "readdata/IntervalList.h"

namespace cnv {

class PanelOfNormals;

// The target-by-sample table of the copy-number code: one row per target, one
// column per sample. Rows are separate arrays so that removing, re-ordering
// and cloning rows moves pointers. Sample names and targets are shared by
// pointer with clones and never freed here. The median vectors are caches:
// a change clears the flag it invalidates and leaves the old values in place
// until calcMedians runs.
class TargetWeightMatrix : public Matrix {
public:
    using Target = IntervalList::Target;

    // Zero-filled, both medians valid (zeros).
    TargetWeightMatrix(int nRows, int nCols);
    // Adopts nRows arrays of nCols values; medians not valid.
    TargetWeightMatrix(int nRows, int nCols, std::vector<std::unique_ptr<double[]>> rows);
    // A copy of m's rows, with both medians computed.
    explicit TargetWeightMatrix(const RowMajorMatrix* m);

    double get(int i, int j) const override { return rows[i][j]; }
    void set(int i, int j, double v) override {
        rows[i][j] = v;
        rowMediansValid = columnMediansValid = false;
    }
    std::vector<std::vector<double>> toRowArrays() const override;

    std::unique_ptr<TargetWeightMatrix> clone() const;
    void removeRow(int index);
    void removeColumn(int index);
    // The first column of that name; none, no change.
    void removeColumn(const char* name);
    // Indices strictly ascending, each below nRows.
    void removeRows(const std::vector<int>& indices);
    // Re-orders the rows by target name to follow the list; a name the
    // matrix lacks, or a second entry of a name, gets a zero row.
    void alignRows(const std::vector<const Target*>& list);
    // Whether the rows are the list's targets (names and coordinates), in
    // list order when ordered is set.
    bool matchRows(const std::vector<const Target*>& list, bool ordered) const;
    // Appends other's columns; other has at least nRows rows.
    void appendColumns(const TargetWeightMatrix* other);

    std::vector<double> getRow(int row) const;
    std::vector<double> getColumn(int col) const;
    std::vector<double> columnMeans() const;

    // which: "all", "row" or "column"; any other text does nothing. Valid
    // medians are not recomputed.
    void calcMedians(const char* which);
    std::vector<double> getRowMedians();
    std::vector<double> getColumnMedians();

    // Panel quality control, in place. Rounds the values, drops the targets
    // whose median falls below the percentile of all target medians and
    // divides each remaining row by its median; returns those medians.
    std::vector<double> removeLowMedianTargets(double percentile);
    // Drops zero-heavy samples and targets (a target zero in every sample
    // too, having no median to impute from) and samples of extreme median,
    // imputes zeros by row medians, clamps outliers and turns the values
    // into median-centred log2 ratios. Percentages as the stage's options.
    void runQC(double maxZeroSamplePercent, double maxZeroTargetPercent, double outlierPercent, double truncatePercent);
    // The panel of normals decomposed from this matrix; its matrices and
    // factors are left for the caller to attach. Without inverse the panel
    // has no logNormalsPinv (a panel that only normalises).
    std::unique_ptr<PanelOfNormals> svd(int numEigenSamples, bool inverse = true) const;

    std::vector<const char*> sampleNames;
    std::vector<const Target*> targets;
    std::vector<std::unique_ptr<double[]>> rows;
    std::vector<double> rowMedians;
    std::vector<double> columnMedians;
    bool rowMediansValid = false;
    bool columnMediansValid = false;

protected:
    void copyRowMajor(double* out) const override;
    const double* rowData(int i) const override { return rows[i].get(); }
};

}  // namespace cnv

#endif
