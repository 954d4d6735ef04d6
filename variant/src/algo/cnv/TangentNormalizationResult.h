#ifndef ALGO_CNV_TANGENTNORMALIZATIONRESULT_H
#define ALGO_CNV_TANGENTNORMALIZATIONRESULT_H

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/Matrix.h"
#include "algo/cnv/TargetWeightMatrix.h"

namespace cnv {

class PanelOfNormals;

// Coverage with what the panel of normals explains taken out: the
// tangent-normalised log2 ratios (targets x samples), the coefficients on the
// eigen-samples, the input as given (its targets and sample names label the
// outputs) and the centred log2 values before the projection was subtracted.
struct TangentNormalizationResult {
    std::unique_ptr<RowMajorMatrix> tangentNormalized;
    std::unique_ptr<RowMajorMatrix> betaHats;
    std::unique_ptr<TargetWeightMatrix> counts;
    std::unique_ptr<TargetWeightMatrix> preTangent;

    // prefix + ".tn.tsv", and at a non-zero debug level prefix +
    // ".betaHats.txt" and prefix + ".preTangent.txt". Rows are labelled with
    // contig, 1-based start, end and name; the header names the first sample.
    void write(const std::string& prefix) const;
    // Samples whose tangent-normalised coverage drifts along a contig of at
    // least four targets: a quarter's median ratio 0.12 or more away from
    // the contig's median. Names point into counts' sample names.
    std::vector<const char*> findSuspiciousSamples() const;
};

// input: targets x samples in the panel's target order, pon->numTargets
// rows; it is kept as the result's counts. The log2 of each value over its
// sample's mean (floored at 1e-9) is centred on the sample's median, fitted
// on the reduced panel with the floored cells left out, and the fit is
// subtracted.
std::unique_ptr<TangentNormalizationResult> tangentNormalize(std::unique_ptr<TargetWeightMatrix> input,
                                                             const PanelOfNormals* pon);
// The same on a copy of input.
std::unique_ptr<TangentNormalizationResult> tangentNormalize(const TargetWeightMatrix* input,
                                                             const PanelOfNormals* pon);

}  // namespace cnv

#endif
