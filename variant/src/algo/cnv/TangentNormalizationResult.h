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
    // Null from tangentNormalizeValues.
    std::unique_ptr<TargetWeightMatrix> counts;
    std::unique_ptr<TargetWeightMatrix> preTangent;
    // The rows' targets and the columns' samples.
    std::vector<const IntervalList::Target*> targets;
    std::vector<const char*> sampleNames;

    // prefix + ".tn.tsv", and at a non-zero debug level prefix +
    // ".betaHats.txt" and prefix + ".preTangent.txt" (when kept). Rows are labelled with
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
// The same values from input's rows taken in the order of targets (a target
// input lacks, or a second entry of one, as a zero row), computed in the
// result's one matrix: no copy of the input and no pre-tangent values are
// kept, so a panel's normals are normalised in one matrix's room.
std::unique_ptr<TangentNormalizationResult> tangentNormalizeValues(
    const TargetWeightMatrix& input, const std::vector<const IntervalList::Target*>& targets,
    const PanelOfNormals* pon);

// The variances (standard deviations with stdDev) of the rows of
// tangentNormalizeValues(input, targets, pon)->tangentNormalized, equal to
// rowVariances of that matrix, computed a row at a time without it.
std::vector<double> tangentNormalizedRowVariances(const TargetWeightMatrix& input,
                                                  const std::vector<const IntervalList::Target*>& targets,
                                                  const PanelOfNormals* pon, bool stdDev);

}  // namespace cnv

#endif
