#include "algo/cnv/TangentNormalizationResult.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/cnv/Median.h"
#include "algo/cnv/PanelOfNormals.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("The number of targets in the input tangent normalization result does not match the number of samples");

namespace cnv {

namespace {

const double kFloor = 1e-9;
const double kLogFloor = -29.897352853986263;   // log2(1e-9)
const double kZeroBound = -28.897352853986263;  // log2(1e-9) + 1

}  // namespace

std::unique_ptr<TangentNormalizationResult> tangentNormalize(const TargetWeightMatrix* input,
                                                             const PanelOfNormals* pon) {
    return tangentNormalize(input->clone(), pon);
}

std::unique_ptr<TangentNormalizationResult> tangentNormalize(std::unique_ptr<TargetWeightMatrix> input,
                                                             const PanelOfNormals* pon) {
    std::unique_ptr<TargetWeightMatrix> work = input->clone();
    const int nRows = work->nRows, nCols = work->nCols;
    const std::vector<double> means = work->columnMeans();
    for (int i = 0; i < nRows; ++i) {
        double* row = work->rows[i].get();
        for (int j = 0; j < nCols; ++j) {
            const double d = means[j] > kFloor ? means[j] : kFloor;
            const double a = row[j] / d;
            row[j] = a < kFloor ? kLogFloor : std::log2(a);
        }
    }
    work->rowMediansValid = work->columnMediansValid = false;
    const std::vector<double> m = work->getColumnMedians();
    for (int i = 0; i < nRows; ++i) {
        double* row = work->rows[i].get();
        for (int j = 0; j < nCols; ++j) row[j] -= m[j];
    }
    work->rowMediansValid = work->columnMediansValid = false;
    // betaHats := reducedPonPinv x (work with the floored cells, no
    // coverage, as 0); projection := reducedPon x betaHats; both summed in
    // increasing inner index from 0 as the plain product does, without a
    // zeroed copy or a product buffer the size of the matrix.
    const int nEigen = pon->numEigenSamples;
    if (pon->reducedPonPinv->nCols != nRows || pon->reducedPon->nRows != nRows || pon->reducedPon->nCols != nEigen ||
        pon->reducedPonPinv->nRows != nEigen)
        throw std::logic_error("cnv::tangentNormalize: input rows == panel targets");
    std::unique_ptr<RowMajorMatrix> betaHats(new RowMajorMatrix(nEigen, nCols));
    std::vector<double> zeroed(nCols);
    const double* pinv = pon->reducedPonPinv->data.data();  // (e, t) at e + t * nEigen
    double* beta = betaHats->data.data();
    for (int t = 0; t < nRows; ++t) {
        const double* row = work->rows[t].get();
        for (int j = 0; j < nCols; ++j) zeroed[j] = row[j] <= kZeroBound ? 0 : row[j];
        for (int e = 0; e < nEigen; ++e) {
            const double p = pinv[e + (size_t)t * nEigen];
            double* out = beta + (size_t)e * nCols;
            for (int j = 0; j < nCols; ++j) out[j] += p * zeroed[j];
        }
    }
    std::unique_ptr<RowMajorMatrix> projection(new RowMajorMatrix(nRows, nCols));
    const double* reduced = pon->reducedPon->data.data();  // (t, e) at t + e * nRows
    for (int t = 0; t < nRows; ++t) {
        double* out = projection->data.data() + (size_t)t * nCols;
        for (int e = 0; e < nEigen; ++e) {
            const double r = reduced[t + (size_t)e * nRows];
            const double* b = beta + (size_t)e * nCols;
            for (int j = 0; j < nCols; ++j) out[j] += r * b[j];
        }
        // The tangent-normalised values: what the projection leaves.
        const double* w = work->rows[t].get();
        for (int j = 0; j < nCols; ++j) out[j] = w[j] - out[j];
    }
    std::unique_ptr<TangentNormalizationResult> result(new TangentNormalizationResult);
    result->tangentNormalized = std::move(projection);
    result->betaHats = std::move(betaHats);
    result->counts = std::move(input);
    result->preTangent = std::move(work);
    return result;
}

void TangentNormalizationResult::write(const std::string& prefix) const {
    std::vector<std::string> labels;
    labels.reserve(counts->targets.size());
    char buf[64];
    for (const IntervalList::Target* t : counts->targets) {
        snprintf(buf, sizeof buf, "\t%u\t%u\t", (unsigned)t->start + 1, (unsigned)t->end);
        labels.push_back(std::string(t->contig) + buf + t->name);
    }
    std::string header = "contig\tstart\tstop\tname\t";
    if (!counts->sampleNames.empty()) header += counts->sampleNames[0];
    // Whole names: a long prefix must not send two outputs to one cut name.
    tangentNormalized->write((prefix + ".tn.tsv").c_str(), header, labels);
    if (cnvDebugLevel) {
        writeMatrix(betaHats.get(), (prefix + ".betaHats.txt").c_str());
        preTangent->write((prefix + ".preTangent.txt").c_str(), header, labels);
    }
}

std::vector<const char*> TangentNormalizationResult::findSuspiciousSamples() const {
    const RowMajorMatrix& tn = *tangentNormalized;
    const std::vector<const char*>& names = counts->sampleNames;
    if ((int)names.size() != tn.nCols)
        throw InvalidArgument(format_error(
            "The number of targets in the input tangent normalization result does not match the number of samples"));
    std::vector<bool> candidate(tn.nCols, true);
    std::vector<const char*> out;
    std::vector<double> all, w;
    const std::vector<const IntervalList::Target*>& ts = counts->targets;
    for (int r0 = 0; r0 < tn.nRows;) {
        int n = 1;
        while (r0 + n < tn.nRows && strcmp(ts[r0 + n]->contig, ts[r0]->contig) == 0) ++n;
        if (n >= 4) {
            // Sized once: grown by doubling, a whole-genome contig held
            // twice the block while the old buffer was still alive.
            all.resize((size_t)n * tn.nCols);
            size_t at = 0;
            for (int k = 0; k < n; ++k)
                for (int s = 0; s < tn.nCols; ++s) all[at++] = std::pow(2.0, tn.get(r0 + k, s));
            const double blockMedian = selectMedian(all.data(), (int)all.size());
            const int q = n / 4;
            w.resize(n);
            for (int s = 0; s < tn.nCols; ++s) {
                if (!candidate[s]) continue;
                for (int k = 0; k < n; ++k) w[k] = std::pow(2.0, tn.get(r0 + k, s));
                for (int t = 0; t < 4; ++t) {
                    const double partial = median(w.data() + (t * n) / 4, q);
                    if (std::fabs(partial - blockMedian) >= 0.12) {
                        fprintf(stderr,
                                "Sample #%d %s is suspicious at contig %s with partial median %g larger than %g.\n", s,
                                names[s], ts[r0]->contig, partial - blockMedian, 0.12);
                        out.push_back(names[s]);
                        candidate[s] = false;
                        break;
                    }
                }
            }
        }
        r0 += n;
    }
    return out;
}

}  // namespace cnv
