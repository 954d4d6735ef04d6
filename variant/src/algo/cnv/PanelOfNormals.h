#ifndef ALGO_CNV_PANELOFNORMALS_H
#define ALGO_CNV_PANELOFNORMALS_H

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/Matrix.h"
#include "readdata/IntervalList.h"

namespace cnv {

class TargetWeightMatrix;

// What the CNV stage learns from normal samples: the pseudo-inverse of the
// quality-controlled log2 matrix, its singular values, the reduced panel of
// the leading eigen-samples and that panel's pseudo-inverse, with the
// targets, target factors and variances and the two coverage matrices. A
// panel built by svd refers to the stage's matrices and targets; a loaded
// panel owns its own (ownsData).
class PanelOfNormals {
public:
    using Target = IntervalList::Target;

    PanelOfNormals();
    // Adopts the column-major arrays: pinv numSamples x numTargets, lowRank
    // numTargets x numEigenSamples, lowRankPinv numEigenSamples x numTargets.
    PanelOfNormals(int numTargets, int numSamples, int numSingularValues, int numEigenSamples, std::vector<double> pinv,
                   std::vector<double> s, std::vector<double> lowRank, std::vector<double> lowRankPinv,
                   const std::vector<const Target*>& targets);
    ~PanelOfNormals();
    PanelOfNormals(const PanelOfNormals&) = delete;
    PanelOfNormals& operator=(const PanelOfNormals&) = delete;

    // The HDF5 panel file. save needs both coverage matrices attached; load
    // refuses a file whose datasets are missing or disagree in their counts
    // and shapes, naming the file and the dataset.
    void save(const char* path) const;
    static std::unique_ptr<PanelOfNormals> load(const char* path);
    // load in two parts: the constructor reads the raw targets (all that
    // the read traversal needs; their failures are thrown there), start()
    // reads the rest on a thread of its own, and finish() joins it and
    // throws what load would have thrown. finish() without start() reads
    // the rest on the calling thread.
    class Loading {
    public:
        explicit Loading(const char* path);
        ~Loading();
        Loading(const Loading&) = delete;
        Loading& operator=(const Loading&) = delete;
        // Only rawTargets (and version) until finish().
        const PanelOfNormals& panel() const;
        void start();
        // True once a started load has failed: finish() then throws at once.
        bool failed() const;
        std::unique_ptr<PanelOfNormals> finish();

        struct State;

    private:
        std::unique_ptr<State> s_;
    };
    // The nine text files of the panel, named prefix + "_inverse.txt" and
    // so on; needs the variances and both coverage matrices.
    void dump(const std::string& prefix) const;

    int numTargets = 0;
    int numSamples = 0;
    int numSingularValues = 0;
    int numEigenSamples = 0;
    std::unique_ptr<ColumnMajorMatrix> logNormalsPinv;
    // Empty with numSingularValues -1 when a loaded file has none.
    std::vector<double> singularValues;
    std::unique_ptr<ColumnMajorMatrix> reducedPon;
    std::unique_ptr<ColumnMajorMatrix> reducedPonPinv;
    // Empty until the stage computes them.
    std::vector<double> targetVariances;
    std::vector<const Target*> rawTargets;
    std::vector<double> targetFactors;
    TargetWeightMatrix* fntControlMatrix = nullptr;
    TargetWeightMatrix* logNormals = nullptr;
    double version = 6.0;
    bool ownsData = false;

    // A loaded panel's own matrices, targets and names.
    struct Owned;
    std::unique_ptr<Owned> owned;
};

}  // namespace cnv

#endif
