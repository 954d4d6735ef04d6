// VarCal::close: annotation preparation, training, scoring and the outputs.
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <strings.h>

#include "algo/vqsr/GaussianMixtureModel.h"
#include "algo/vqsr/Tranche.h"
#include "algo/vqsr/VarCal.h"
#include "base/ErrorFormat.h"
#include "base/PartialOutput.h"
#include "base/TimerStats.h"

ERROR_FORMATS("%s: Failed to close file %s: %s\n",
              "There is no training data for annotation %s for var_type %s. Please remove %s from annotations\n",
              "Training data is constant for annotation %s for var_tpe %s. Please remove %s from annotations\n",
              "%s: the %s model of var_type %s: %s", "%s: the %s model of var_type %s scored a call as NaN");

namespace {

// Runs one model's training or scoring step; a failure inside (a singular
// covariance) names the model and the variant type.
template <class F>
void modelStep(const VarCal& stage, const char* model, F&& f) {
    // Only RuntimeError is reworded; other exceptions pass through unchanged.
    try {
        f();
    } catch (const RuntimeError& e) {
        throw RuntimeError(format_error("%s: the %s model of var_type %s: %s", stage.name.c_str(), model,
                                        stage.varTypeText.c_str(), e.what()));
    }
}

}  // namespace

void VarCal::close() {
    if (modes & (1 << kModeUsage)) return;
    gatherData();
    // The walk is over: its caches and the shard results go, and their
    // pages back to the system before training adds its own.
    aggregateCaches.clear();
    sources.clear();
    inputCache.reset();
    malloc_trim(0);
    fprintf(stderr, "data size = %lu\n", (unsigned long)datums.size());
    // Must precede recalibrate(), which reads missing values off as NaN: an MQ above the cap is
    // turned into NaN here.
    prepareAnnotations();
    recalibrate();
    // Only now, since both models and the plot shuffles draw from this generator.
    rng.reset();
}

// Adds small Gaussian noise to values piled up on one point, which would otherwise give a Gaussian
// component almost no variance, and maps MQ to a logit when max_mq is set. Missing values stay
// NaN.
void VarCal::prepareAnnotations() {
    std::vector<int> jittered;
    // The key list is the outer loop, so a call's draws follow this order and not the order in
    // which the annotations were requested.
    for (const char* key : {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"})
        for (size_t j = 0; j < annotations.size(); ++j)
            if (!strcasecmp(annotations[j].c_str(), key)) jittered.push_back(int(j));
    int mq = -1;
    for (size_t j = 0; j < annotations.size(); ++j)
        if (!strcasecmp(annotations[j].c_str(), "MQ")) mq = int(j);
    const double maxMq = param.max_mq;
    // The logit of an MQ equal to the cap, where the noise below is needed: for a cap of 60 it is
    // log(60.01 / 0.01), about 8.70.
    const double top = maxMq > 0 ? std::log((0.01 + maxMq) / 0.01) : 0.0;
    double largest = -DBL_MAX;
    for (VariantDatum& d : datums) {
        for (int j : jittered) {
            double& v = d.x[size_t(j)];
            if (!std::isnan(v) && std::fabs(v) < 0.01) v += 0.01 * rng->nextGaussian();
        }
        if (mq < 0 || std::isnan(d.x[size_t(mq)])) continue;
        double& f = d.x[size_t(mq)];
        if (maxMq > 0) {
            largest = std::max(largest, f);
            // A value above the cap has no usable logit and becomes missing. The 1e-6 margin
            // accepts rounding error, and the 0.01 in the denominator below keeps it positive
            // there.
            if (f >= maxMq + 1e-6) {
                f = NAN;
            } else {
                // With a cap of 60, an MQ of 30 gives log(30.01 / 30.01) = 0. The 0.01 terms keep
                // the result finite at 0 and at the cap.
                f = std::log((0.01 + f) / (maxMq + 0.01 - f));
                if (std::fabs(f - top) < 0.01) f += 0.05 * rng->nextGaussian();
            }
        } else if (std::fabs(f) < 0.01) {
            f += 0.05 * rng->nextGaussian();
        }
    }
    if (maxMq > 0 && largest >= maxMq + 1e-6)
        fprintf(stderr, "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", largest, maxMq);
}

// Opens the plot file before training so that an unwritable path fails at once and not after the
// long computation. Any earlier content is truncated.
void VarCal::probePlotFile() {
    FILE* f = fopen(plotFile.c_str(), "w");
    if (!f) throw InvalidArgument("cannot open file " + plotFile + ", " + strerror(errno));
    // Removed again should the training fail: an empty plot file must not
    // look like a finished run.
    registerPartialOutput(plotFile);
    if (fclose(f) != 0)
        throw RuntimeError(
            format_error("%s: Failed to close file %s: %s\n", name.c_str(), plotFile.c_str(), strerror(errno)));
}

// Normalizes the calls, trains the positive model on the labelled ones and scores everything with
// it, trains the negative model on the worst scores, then combines both and writes the outputs.
// The lists built here point into datums, which must not grow or shrink until the end.
void VarCal::recalibrate() {
    static TimerStats* timer = TimerStats::lookup("vqsr::recalibrate");
    ScopedTimer scoped(timer);
    if (!plotFile.empty()) probePlotFile();
    const size_t n = annotations.size();
    for (VariantDatum& d : datums) {
        // Recorded before normalizeData(), which overwrites missing values with noise and so
        // erases the NaN marks.
        d.isNull.assign(n, false);
        for (size_t j = 0; j < n; ++j) d.isNull[j] = std::isnan(d.x[j]);
    }
    // No calls is not an error: the recalibration and tranche files are still made, and the empty
    // plot file is kept.
    if (datums.empty()) {
        writeRecalFile({});
        createTranches({});
        fprintf(stderr, "could not find training data. Skip the recalibration.\n");
        if (!plotFile.empty()) releasePartialOutput(plotFile);
        return;
    }
    normalizeData();

    std::vector<Datum*> positive, negative, scored;
    for (VariantDatum& d : datums)
        if (d.training && !d.outlier) positive.push_back(&d);
    fprintf(stderr, "positive training data size %lu%s\n", (unsigned long)positive.size(),
            positive.size() < size_t(std::max(param.min_training_variants, 0))
                ? " (Warning: too few training variant sites!)"
                : "");
    const int dims = int(datums.front().x.size());
    // Both models share one random generator, so the order in which they are trained is part of
    // what a seed reproduces.
    GaussianMixtureModel good(param.max_gaussians, dims, param, rng.get());
    good.pool = context->pool;
    {
        static TimerStats* t = TimerStats::lookup("vqsr::trainGoodModel");
        ScopedTimer st(t);
        modelStep(*this, "positive", [&] {
            good.train(positive);
            // Built after training, when the responsibilities are gone.
            std::vector<Datum*> all;
            all.reserve(datums.size());
            for (VariantDatum& d : datums) all.push_back(&d);
            good.evaluateData(all, false);
        });
    }
    // Checked before lod is used to choose the negative set.
    if (!good.ok)
        throw RuntimeError(format_error("%s: the %s model of var_type %s scored a call as NaN", name.c_str(),
                                        "positive", varTypeText.c_str()));
    for (VariantDatum& d : datums) {
        // At this point lod comes from the positive model alone. With the default threshold of -5
        // a call at -6 joins the negative set, even if it is a training site. A bad flag set
        // earlier does not by itself put a call there.
        if (!d.outlier && std::isfinite(d.lod) && d.lod < param.bad_lod_thresh) {
            d.bad = true;
            negative.push_back(&d);
        }
        // Outliers stay in: they are kept out of training but still get a score and a record.
        if (!d.aggre) scored.push_back(&d);
    }
    fprintf(stderr, "negative training data size %lu\n", (unsigned long)negative.size());
    // The negative model never gets more Gaussians than the positive one.
    GaussianMixtureModel bad(std::min(param.max_neg_gaussians, param.max_gaussians), dims, param, rng.get());
    bad.pool = context->pool;
    {
        static TimerStats* t = TimerStats::lookup("vqsr::trainBadModel");
        ScopedTimer st(t);
        modelStep(*this, "negative", [&] {
            bad.train(negative);
            // Needs the lod left by the positive model's evaluation, so it cannot move ahead of
            // it.
            bad.evaluateData(scored, true);
        });
    }
    if (!bad.ok)
        throw RuntimeError(format_error("%s: the %s model of var_type %s scored a call as NaN", name.c_str(),
                                        "negative", varTypeText.c_str()));
    findCulprit(scored, &good, &bad);
    writeRecalFile(scored);
    double lo = DBL_MAX, hi = -DBL_MAX;
    for (const Datum* d : scored) {
        lo = std::min(lo, d->lod);
        hi = std::max(hi, d->lod);
    }
    if (param.debug)
        fprintf(stderr, "srand %ld training size %ld/%ld vqslod range [%.4f, %.4f]\n", long(seed),
                long(positive.size()), long(negative.size()), lo, hi);
    createTranches(scored);
    // Last, because plotting converts the sampled calls' x back from normalized units.
    writePlotData(positive, negative, &good, &bad);
}

// Turns each annotation into a z-score against the training calls, marks outliers, then reorders
// the annotations. All per-annotation data changes order together here, so an index taken before
// this call is stale after it.
void VarCal::normalizeData() {
    static TimerStats* timer = TimerStats::lookup("vqsr::normalizeData");
    ScopedTimer scoped(timer);
    const size_t n = annotations.size();
    means.assign(n, NAN);
    sigmas.assign(n, NAN);
    for (size_t j = 0; j < n; ++j) {
        double sum = 0;
        size_t count = 0;
        for (const VariantDatum& d : datums)
            if (d.training && !d.isNull[j]) {
                sum += d.x[j];
                ++count;
            }
        // Both values stay NaN, which the check further down reports as an error.
        if (!count) continue;
        const double mean = sum / double(count);
        double ss = 0;
        for (const VariantDatum& d : datums)
            if (d.training && !d.isNull[j]) ss += (d.x[j] - mean) * (d.x[j] - mean);
        means[j] = mean;
        // Population deviation, divided by count and not count - 1: training values 1, 2, 3 give
        // mean 2 and sigma 0.816.
        sigmas[j] = std::sqrt(ss / double(count));
    }
    // A missing value becomes noise of deviation 0.1 around the training mean, which is 0 in these
    // units. Dividing before sigma is checked does no harm, as a zero or NaN sigma throws below
    // before x is used.
    for (size_t j = 0; j < n; ++j)
        for (VariantDatum& d : datums)
            d.x[j] = d.isNull[j] ? 0.1 * rng->nextGaussian() : (d.x[j] - means[j]) / sigmas[j];
    for (size_t j = 0; j < n; ++j) {
        const char* a = annotations[j].c_str();
        if (param.debug) fprintf(stderr, "an[%d] %s: mean = %f sigma = %f\n", int(j), a, means[j], sigmas[j]);
        if (std::isnan(means[j]))
            throw RuntimeError(format_error(
                "There is no training data for annotation %s for var_type %s. Please remove %s from annotations\n", a,
                varTypeText.c_str(), a));
        if (sigmas[j] < 1e-5)
            throw RuntimeError(format_error(
                "Training data is constant for annotation %s for var_tpe %s. Please remove %s from annotations\n", a,
                varTypeText.c_str(), a));
    }
    // One annotation beyond the limit is enough. With the default of 10, a value 11 deviations
    // from the mean marks the call.
    for (VariantDatum& d : datums)
        for (size_t j = 0; j < n; ++j)
            if (std::fabs(d.x[j]) > param.std_thresh) d.outlier = true;

    // Annotations whose untrained calls sit farthest from the training mean
    // come first.
    std::vector<std::pair<double, size_t>> keys;
    for (size_t j = 0; j < n; ++j) {
        double sum = 0;
        size_t count = 0;
        for (const VariantDatum& d : datums)
            if (!d.training && !d.isNull[j]) {
                sum += d.x[j];
                ++count;
            }
        const double m = count ? sum / double(count) : NAN;
        keys.emplace_back(-std::fabs(means[j] - m), j);
    }
    // A NaN key (no untrained values) goes last, so the order stays a strict one.
    std::sort(keys.begin(), keys.end(), [](const std::pair<double, size_t>& a, const std::pair<double, size_t>& b) {
        const bool na = std::isnan(a.first), nb = std::isnan(b.first);
        if (na != nb) return nb;
        if (!na && a.first != b.first) return a.first < b.first;
        // Equal keys fall back to the original position, since std::sort does not keep it by
        // itself.
        return a.second < b.second;
    });
    std::vector<size_t> order;
    for (const auto& k : keys) order.push_back(k.second);
    std::vector<double> dbuf(n);
    NullMask bbuf;
    bbuf.assign(n, false);
    for (VariantDatum& d : datums) {
        // order[i] is the old index of new column i: with order {2, 0, 1} column 0 takes old
        // column 2. The buffers are needed because writing in place would overwrite columns not
        // yet read.
        for (size_t i = 0; i < n; ++i) dbuf[i] = d.x[order[i]], bbuf[i] = d.isNull[order[i]];
        for (size_t i = 0; i < n; ++i) d.x[i] = dbuf[i];
        d.isNull = bbuf;
    }
    std::vector<std::string> names(n);
    std::vector<double> m(n), s(n);
    // The same permutation as for the calls; names, means and sigmas must stay aligned with x.
    for (size_t i = 0; i < n; ++i) names[i] = annotations[order[i]], m[i] = means[order[i]], s[i] = sigmas[order[i]];
    annotations.swap(names);
    means.swap(m);
    sigmas.swap(s);
    if (param.debug) {
        fprintf(stderr, "reorder annotations by order of ");
        for (size_t i = 0; i < n; ++i) fprintf(stderr, "%s(%f) ", annotations[i].c_str(), sigmas[i]);
        fprintf(stderr, "\n");
    }
}

void VarCal::createTranches(const std::vector<Datum*>& scored) {
    static TimerStats* timer = TimerStats::lookup("vqsr::createTranches");
    ScopedTimer scoped(timer);
    // Stored in the member, so the defaults replace the empty list for good.
    if (tranches.empty()) tranches = {100.0, 99.9, 99.0, 90.0};
    std::vector<Tranche*> result;
    try {
        computeTranches(result, scored, tranches, varType);
        writeTranchesFile(result, tranchesFile);
    } catch (...) {
        // computeTranches() may have added some tranches before it threw, and this function owns
        // them as raw pointers.
        for (Tranche* t : result) delete t;
        throw;
    }
    for (Tranche* t : result) delete t;
}
