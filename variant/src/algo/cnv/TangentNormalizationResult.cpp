/*
 * Takes out of a coverage matrix the part that a panel of normals can explain. Each value becomes
 * a log2 ratio to its sample's mean, is centred on the sample's median, fitted through
 * reducedPonPinv and reducedPon, and reduced by that fit. normalizeInPlace does this inside one
 * matrix for the functions that return a result; tangentNormalizedRowVariances repeats the same
 * arithmetic without storing the matrix, so a change to one must be made in the other. A finished
 * result can be written to disk or searched for samples that drift along a contig.
 */
#include "algo/cnv/TangentNormalizationResult.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "algo/cnv/Median.h"
#include "algo/cnv/PanelOfNormals.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("The number of targets in the input tangent normalization result does not match the number of samples");

namespace cnv {

namespace {

const double kFloor = 1e-9;
const double kLogFloor = -29.897352853986263;   // log2(1e-9)
// The bound lies one log2 unit above the floor because cells are tested after centring, which
// moves them. A floored cell in a sample with median -0.2 stands at about -29.697 and is still
// recognised; this holds while the median is not below -1.
const double kZeroBound = -28.897352853986263;  // log2(1e-9) + 1

}  // namespace

std::unique_ptr<TangentNormalizationResult> tangentNormalize(const TargetWeightMatrix* input,
                                                             const PanelOfNormals* pon) {
    return tangentNormalize(input->clone(), pon);
}

namespace {

// x: targets x samples, the values in, the tangent-normalised values out;
// the centred log2 values before the fit is subtracted go to pre when
// given. Returns the coefficients on the eigen-samples.
std::unique_ptr<RowMajorMatrix> normalizeInPlace(RowMajorMatrix& x, const PanelOfNormals* pon,
                                                 std::unique_ptr<TargetWeightMatrix>* pre) {
    const int nRows = x.nRows, nCols = x.nCols;
    const int nEigen = pon->numEigenSamples;
    // The products below index the raw arrays with no bounds checks, so a panel of another shape
    // has to be stopped here.
    if (pon->reducedPonPinv->nCols != nRows || pon->reducedPon->nRows != nRows || pon->reducedPon->nCols != nEigen ||
        pon->reducedPonPinv->nRows != nEigen)
        throw std::logic_error("cnv::tangentNormalize: input rows == panel targets");
    double* data = x.data.data();
    // The cast to size_t comes before the multiplication, so the offset cannot overflow int in a
    // large matrix.
    auto row = [&](int i) { return data + (size_t)i * nCols; };
    std::vector<double> means(nCols, 0.0);
    // All means must be known before the next loop, which overwrites the values they are taken
    // from.
    for (int j = 0; j < nCols; ++j) {
        double sum = 0;
        for (int i = 0; i < nRows; ++i) sum += row(i)[j];
        means[j] = sum / nRows;
    }
    for (int i = 0; i < nRows; ++i) {
        double* r = row(i);
        for (int j = 0; j < nCols; ++j) {
            // A sample without coverage has mean 0; the floored divisor makes its ratios 0 rather
            // than NaN, and they then take the log floor. In an ordinary sample a value of 50
            // against a mean of 100 becomes -1.
            const double d = means[j] > kFloor ? means[j] : kFloor;
            const double a = r[j] / d;
            r[j] = a < kFloor ? kLogFloor : std::log2(a);
        }
    }
    std::vector<double> m(nCols), column(nRows);
    for (int j = 0; j < nCols; ++j) {
        // Rows are contiguous and columns are not, so each sample is gathered into one run before
        // its median is selected.
        for (int i = 0; i < nRows; ++i) column[i] = row(i)[j];
        m[j] = selectMedian(column.data(), nRows);
    }
    // Swapping with an empty vector gives the memory back now, before the optional copy of the
    // whole matrix below; clear() would keep it.
    std::vector<double>().swap(column);
    for (int i = 0; i < nRows; ++i) {
        double* r = row(i);
        for (int j = 0; j < nCols; ++j) r[j] -= m[j];
    }
    // This is the last point at which x holds the centred values, since the final loop overwrites
    // them. The copy carries no targets or sample names, so write passes the labels in.
    if (pre) pre->reset(new TargetWeightMatrix(&x));
    // betaHats := reducedPonPinv x (x with the floored cells, no coverage,
    // as 0); projection := reducedPon x betaHats; both summed in increasing
    // inner index from 0 as the plain product does, without a zeroed copy
    // or a product buffer the size of the matrix.
    std::unique_ptr<RowMajorMatrix> betaHats(new RowMajorMatrix(nEigen, nCols));
    std::vector<double> buf(nCols);
    const double* pinv = pon->reducedPonPinv->data.data();  // (e, t) at e + t * nEigen
    double* beta = betaHats->data.data();
    // Going target by target reads each row of x once and keeps the inner loops on contiguous
    // samples. With nEigen = 2, the weight of target 3 for eigen-sample 1 is pinv[1 + 3 * 2],
    // element 7.
    for (int t = 0; t < nRows; ++t) {
        const double* r = row(t);
        // Only this buffer takes the 0. The row in x keeps its floored value, so the cell has no
        // pull on the fit but still comes out very low after the subtraction.
        for (int j = 0; j < nCols; ++j) buf[j] = r[j] <= kZeroBound ? 0 : r[j];
        for (int e = 0; e < nEigen; ++e) {
            const double p = pinv[e + (size_t)t * nEigen];
            double* out = beta + (size_t)e * nCols;
            for (int j = 0; j < nCols; ++j) out[j] += p * buf[j];
        }
    }
    const double* reduced = pon->reducedPon->data.data();  // (t, e) at t + e * nRows
    // Needs the finished coefficients, because every target contributes to each of them. A row's
    // projection depends on that row of reducedPon alone, so one buffer serves and the row can be
    // overwritten at once.
    for (int t = 0; t < nRows; ++t) {
        std::fill(buf.begin(), buf.end(), 0.0);
        for (int e = 0; e < nEigen; ++e) {
            const double r = reduced[t + (size_t)e * nRows];
            const double* b = beta + (size_t)e * nCols;
            for (int j = 0; j < nCols; ++j) buf[j] += r * b[j];
        }
        // The tangent-normalised values: what the projection leaves.
        double* w = row(t);
        for (int j = 0; j < nCols; ++j) w[j] = w[j] - buf[j];
    }
    return betaHats;
}

}  // namespace

std::unique_ptr<TangentNormalizationResult> tangentNormalize(std::unique_ptr<TargetWeightMatrix> input,
                                                             const PanelOfNormals* pon) {
    // Works on a separate matrix because input, with its values unchanged, becomes the result's
    // counts.
    std::unique_ptr<RowMajorMatrix> x(new RowMajorMatrix(input->nRows, input->nCols, input->toRowMajorArray()));
    std::unique_ptr<TangentNormalizationResult> result(new TangentNormalizationResult);
    result->betaHats = normalizeInPlace(*x, pon, &result->preTangent);
    result->tangentNormalized = std::move(x);
    // The labels have to be copied before input is moved away below. They are plain pointers, so
    // the targets and names they point to must outlive the result.
    result->targets = input->targets;
    result->sampleNames = input->sampleNames;
    result->counts = std::move(input);
    return result;
}

std::unique_ptr<TangentNormalizationResult> tangentNormalizeValues(
    const TargetWeightMatrix& input, const std::vector<const IntervalList::Target*>& targets,
    const PanelOfNormals* pon) {
    std::unordered_map<std::string, int> rowOf;
    // emplace leaves an existing key alone, so the first row of a repeated name is the one used.
    for (int i = 0; i < input.nRows; ++i) rowOf.emplace(input.targets[i]->name, i);
    const int nCols = input.nCols;
    std::unique_ptr<RowMajorMatrix> x(new RowMajorMatrix((int)targets.size(), nCols));
    for (size_t t = 0; t < targets.size(); ++t) {
        auto it = rowOf.find(targets[t]->name);
        if (it == rowOf.end()) continue;
        std::copy(input.rows[it->second].get(), input.rows[it->second].get() + nCols,
                  x->data.begin() + (std::ptrdiff_t)(t * nCols));
        // An input row is handed out once: for targets a, b, a the third row finds nothing and
        // stays zero, just as alignRows treats a repeated name.
        rowOf.erase(it);
    }
    std::unique_ptr<TangentNormalizationResult> result(new TangentNormalizationResult);
    result->betaHats = normalizeInPlace(*x, pon, nullptr);
    result->tangentNormalized = std::move(x);
    result->targets = targets;
    result->sampleNames = input.sampleNames;
    return result;
}

std::vector<double> tangentNormalizedRowVariances(const TargetWeightMatrix& input,
                                                  const std::vector<const IntervalList::Target*>& targets,
                                                  const PanelOfNormals* pon, bool stdDev) {
    const int nRows = (int)targets.size(), nCols = input.nCols;
    const int nEigen = pon->numEigenSamples;
    if (pon->reducedPonPinv->nCols != nRows || pon->reducedPon->nRows != nRows || pon->reducedPon->nCols != nEigen ||
        pon->reducedPonPinv->nRows != nEigen)
        throw std::logic_error("cnv::tangentNormalize: input rows == panel targets");
    // Each row of the aligned input, a zero row where it has none.
    const std::vector<double> zeros(nCols, 0.0);
    // Holds pointers into input, not copies, and all missing targets share the one zero row.
    // Nothing may write through them, and input has to stay unchanged until the function returns.
    std::vector<const double*> src(nRows, zeros.data());
    {
        std::unordered_map<std::string, int> rowOf;
        for (int i = 0; i < input.nRows; ++i) rowOf.emplace(input.targets[i]->name, i);
        for (int t = 0; t < nRows; ++t) {
            auto it = rowOf.find(targets[t]->name);
            if (it == rowOf.end()) continue;
            src[t] = input.rows[it->second].get();
            rowOf.erase(it);
        }
    }
    // The steps of normalizeInPlace, each log2 value formed again where it
    // is needed instead of kept.
    std::vector<double> means(nCols, 0.0);
    for (int j = 0; j < nCols; ++j) {
        double sum = 0;
        for (int i = 0; i < nRows; ++i) sum += src[i][j];
        means[j] = sum / nRows;
    }
    // Runs three times for each cell: for the median, for the coefficients and for the remainder.
    // That is the price of never holding the log2 matrix.
    auto logValue = [&](int i, int j) {
        const double d = means[j] > kFloor ? means[j] : kFloor;
        const double a = src[i][j] / d;
        return a < kFloor ? kLogFloor : std::log2(a);
    };
    std::vector<double> m(nCols);
    {
        std::vector<double> column(nRows);
        for (int j = 0; j < nCols; ++j) {
            for (int i = 0; i < nRows; ++i) column[i] = logValue(i, j);
            m[j] = selectMedian(column.data(), nRows);
        }
    }
    std::vector<double> w(nCols), buf(nCols);
    // Fills the shared buffer w with one row, so a row lasts only until the next call.
    auto centred = [&](int t) {
        for (int j = 0; j < nCols; ++j) {
            w[j] = logValue(t, j);
            w[j] -= m[j];
        }
    };
    std::vector<double> beta((size_t)nEigen * nCols, 0.0);
    const double* pinv = pon->reducedPonPinv->data.data();
    for (int t = 0; t < nRows; ++t) {
        centred(t);
        for (int j = 0; j < nCols; ++j) buf[j] = w[j] <= kZeroBound ? 0 : w[j];
        for (int e = 0; e < nEigen; ++e) {
            const double p = pinv[e + (size_t)t * nEigen];
            double* out = beta.data() + (size_t)e * nCols;
            for (int j = 0; j < nCols; ++j) out[j] += p * buf[j];
        }
    }
    const double* reduced = pon->reducedPon->data.data();
    std::vector<double> out(nRows);
    for (int t = 0; t < nRows; ++t) {
        // The first pass left the last target's values in w, so each row is formed afresh here.
        centred(t);
        std::fill(buf.begin(), buf.end(), 0.0);
        for (int e = 0; e < nEigen; ++e) {
            const double r = reduced[t + (size_t)e * nRows];
            const double* b = beta.data() + (size_t)e * nCols;
            for (int j = 0; j < nCols; ++j) buf[j] += r * b[j];
        }
        for (int j = 0; j < nCols; ++j) w[j] = w[j] - buf[j];
        // As RowMajorMatrix::rowVariances.
        double mean = 0;
        for (int j = 0; j < nCols; ++j) mean += w[j];
        mean /= nCols;
        double s = 0;
        for (int j = 0; j < nCols; ++j) s += (w[j] - mean) * (w[j] - mean);
        // Dividing by nCols - 1 gives the sample deviation and needs at least two columns; a
        // single column yields 0 / 0, which is NaN. Values 1 and 3 have mean 2 and s = 2, so the
        // variance is 2.
        const double sd = std::sqrt(s / (nCols - 1));
        out[t] = stdDev ? sd : sd * sd;
    }
    return out;
}

void TangentNormalizationResult::write(const std::string& prefix) const {
    std::vector<std::string> labels;
    labels.reserve(targets.size());
    char buf[64];
    for (const IntervalList::Target* t : targets) {
        // Intervals are held with a 0-based start and an exclusive end, so only the start is
        // shifted: 99 to 200 prints as 100 and 200. The contig and the name are joined outside the
        // fixed buffer and can be of any length.
        snprintf(buf, sizeof buf, "\t%u\t%u\t", (unsigned)t->start + 1, (unsigned)t->end);
        labels.push_back(std::string(t->contig) + buf + t->name);
    }
    std::string header = "contig\tstart\tstop\tname\t";
    if (!sampleNames.empty()) header += sampleNames[0];
    // Whole names: a long prefix must not send two outputs to one cut name.
    tangentNormalized->write((prefix + ".tn.tsv").c_str(), header, labels);
    if (cnvDebugLevel) {
        writeMatrix(betaHats.get(), (prefix + ".betaHats.txt").c_str());
        if (preTangent) preTangent->write((prefix + ".preTangent.txt").c_str(), header, labels);
    }
}

std::vector<const char*> TangentNormalizationResult::findSuspiciousSamples() const {
    const RowMajorMatrix& tn = *tangentNormalized;
    const std::vector<const char*>& names = sampleNames;
    if ((int)names.size() != tn.nCols)
        throw InvalidArgument(format_error(
            "The number of targets in the input tangent normalization result does not match the number of samples"));
    // A sample stops being a candidate at the first contig that flags it, so it is reported at
    // most once.
    std::vector<bool> candidate(tn.nCols, true);
    std::vector<const char*> out;
    std::vector<double> all, w;
    const std::vector<const IntervalList::Target*>& ts = targets;
    // Blocks are runs of neighbouring rows on one contig. The rows must be grouped by contig, or a
    // contig in two pieces is judged as two blocks.
    for (int r0 = 0; r0 < tn.nRows;) {
        int n = 1;
        while (r0 + n < tn.nRows && strcmp(ts[r0 + n]->contig, ts[r0]->contig) == 0) ++n;
        // With fewer than four targets q would be 0 and the quarters would have no values.
        if (n >= 4) {
            // Sized once: grown by doubling, a whole-genome contig held
            // twice the block while the old buffer was still alive.
            all.resize((size_t)n * tn.nCols);
            size_t at = 0;
            for (int k = 0; k < n; ++k)
                for (int s = 0; s < tn.nCols; ++s) all[at++] = std::pow(2.0, tn.get(r0 + k, s));
            // This median is taken over all samples of the block together, so a sample is measured
            // against the group and not against its own level.
            const double blockMedian = selectMedian(all.data(), (int)all.size());
            const int q = n / 4;
            w.resize(n);
            for (int s = 0; s < tn.nCols; ++s) {
                if (!candidate[s]) continue;
                for (int k = 0; k < n; ++k) w[k] = std::pow(2.0, tn.get(r0 + k, s));
                for (int t = 0; t < 4; ++t) {
                    // The quarters never overlap but can miss a few rows: for n = 10, q is 2 and
                    // the starts are 0, 2, 5 and 7, which leaves out rows 4 and 9.
                    const double partial = median(w.data() + (t * n) / 4, q);
                    // The log2 values were turned back into ratios, so 0.12 is a difference of
                    // plain ratios, and a shift either way counts: against a block median of 1.0,
                    // quarters at 0.85 and 1.15 are both flagged.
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
