/*
 * Builds a panel of normals from a target-by-sample matrix by two singular value decompositions,
 * and dumps, saves and reloads such panels. save and the loader must agree on dataset names,
 * orientation and the order of names. A load has two halves: the Loading constructor reads the
 * version and the raw targets, then loadRest reads everything else, either on a thread begun by
 * start or inside finish. The halves fill separate deques, so the raw targets can be used through
 * panel() while the second half runs.
 */
#include "algo/cnv/PanelOfNormals.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <algorithm>
#include <unordered_map>

#include "algo/cnv/CnvTextFiles.h"
#include "algo/cnv/PonFile.h"
#include "algo/cnv/SvdMatrix.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/PartialOutput.h"

ERROR_FORMATS("%s: Singular value decomposition of the %s (%d x %d) failed.\n",
              "%s: The largest singular value of the %s is %g, not above 1e-9: no panel of normals can be built.\n",
              "%s: Failed to write to file %s: %s\n", "%s: Failed to load file %s: %s\n",
              "%s: Panel of Normals file %s: dataset %s %s.\n",
              "Failed to load target names from Panel of Normals input file.\n",
              "Failed to load raw target names from Panel of Normals input file.\n",
              "Failed to load panel target names from Panel of Normals input file.\n",
              "Failed to load target list from Panel of Normals input file.\n",
              "Failed to load raw target list from Panel of Normals input file.\n",
              "Failed to load panel target list from Panel of Normals input file.\n",
              "Failed to load sample names from Panel of Normals input file.\n",
              "Failed to load panel sample names from Panel of Normals input file.\n",
              "Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n",
              "Failed to load target variances from Panel of Normals input file.\n",
              "Failed to load target normalized count from Panel of Normals input file.\n",
              "Failed to load target count inverse matrix from Panel of Normals input file.\n",
              "Failed to load reduced target count matrix from Panel of Normals input file.\n",
              "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n");

namespace cnv {

// Storage behind a loaded panel. Deques are used because push_back leaves existing elements in
// place: targets point at the text of strings, and the tables and target lists point at targets,
// so a container that moved its elements would leave those pointers dangling. The tables come
// after the deques they point into and are therefore destroyed first.
struct PanelOfNormals::Owned {
    std::deque<Target> targets;
    std::deque<std::string> strings;
    // The raw targets' own: read on one thread while another adds the rest.
    std::deque<Target> rawTargets;
    std::deque<std::string> rawStrings;
    std::unique_ptr<TargetWeightMatrix> fnt;
    std::unique_ptr<TargetWeightMatrix> log;
};

// pinv is samples x targets, lowRank is targets x eigen-samples and lowRankPinv has the mirrored
// shape, all column-major; the matrix constructors throw when a length does not match. An empty
// pinv leaves logNormalsPinv null. The targets are held by pointer only and must outlive the
// panel.
PanelOfNormals::PanelOfNormals(int numTargets_, int numSamples_, int numSingularValues_, int numEigenSamples_,
                               std::vector<double> pinv, std::vector<double> s, std::vector<double> lowRank,
                               std::vector<double> lowRankPinv, const std::vector<const Target*>& targets)
    : numTargets(numTargets_),
      numSamples(numSamples_),
      numSingularValues(numSingularValues_),
      numEigenSamples(numEigenSamples_),
      logNormalsPinv(pinv.empty() ? nullptr : new ColumnMajorMatrix(numSamples_, numTargets_, std::move(pinv))),
      singularValues(std::move(s)),
      reducedPon(new ColumnMajorMatrix(numTargets_, numEigenSamples_, std::move(lowRank))),
      reducedPonPinv(new ColumnMajorMatrix(numEigenSamples_, numTargets_, std::move(lowRankPinv))),
      rawTargets(targets) {}

PanelOfNormals::PanelOfNormals() {}

PanelOfNormals::~PanelOfNormals() {}

namespace {

// Decomposes a (column-major, as svd's shape) or ends the run: without a
// decomposition or with a largest singular value at noise level there is
// no panel to build.
void decomposeOrThrow(svdMatrix& svd, double* a, bool copyInput, const char* what) {
    if (!svd.decompose(a, 'S', 'S', copyInput))
        throw RuntimeError(format_error("%s: Singular value decomposition of the %s (%d x %d) failed.\n", "CNV", what,
                                        svd.nRows, svd.nCols));
    const double s0 = svd.nSingular > 0 ? svd.s[0] : 0.0;
    // Written as a negated comparison so that NaN is refused too.
    if (!(std::fabs(s0) > 1e-9))
        throw RuntimeError(format_error(
            "%s: The largest singular value of the %s is %g, not above 1e-9: no panel of normals can be built.\n",
            "CNV", what, s0));
}

}  // namespace

// Rows are targets and columns are samples. The first decomposition supplies the inverse, the
// singular values and the low-rank matrix, the second the inverse of that low-rank matrix. Large
// arrays are dropped as soon as the last step that needs them is over, which fixes the order of
// the calls.
std::unique_ptr<PanelOfNormals> TargetWeightMatrix::svd(int numEigenSamples, bool inverse) const {
    const int m = nRows, n = nCols;
    svdMatrix first(m, n);
    {
        // Scoped so that this full copy of the matrix is freed before the next arrays are made.
        std::vector<double> a = toColumnMajorArray();
        decomposeOrThrow(first, a.data(), false, "log-normal matrix");
    }
    if (inverse) first.calcInverse();
    // Swapping with an empty vector gives the memory back, which clear() would not.
    std::vector<double>().swap(first.vt);
    // numEigenSamples goes in, but the count used from here on is first.rank, which sizes both the
    // second decomposition and the panel.
    first.calcLowRank(numEigenSamples);
    std::vector<double>().swap(first.u);
    // The low-rank matrix stays in the panel: decomposed from a copy.
    svdMatrix second(m, first.rank);
    decomposeOrThrow(second, first.lowRank.data(), true, "reduced panel");
    second.calcInverse();
    return std::unique_ptr<PanelOfNormals>(
        new PanelOfNormals(m, n, first.nSingular, first.rank, std::move(first.inverse), std::move(first.s),
                           std::move(first.lowRank), std::move(second.inverse), targets));
}

// Needs logNormals and fntControlMatrix set, which the constructor used by svd does not do.
void PanelOfNormals::dump(const std::string& prefix) const {
    // Whole names: a long prefix must not send two files to one cut name.
    writeMatrix(logNormalsPinv.get(), (prefix + "_inverse.txt").c_str());
    writeMatrix(reducedPon.get(), (prefix + "_reduced_counts.txt").c_str());
    writeMatrix(reducedPonPinv.get(), (prefix + "_reduced_counts_inverse.txt").c_str());
    // numSingularValues is -1 for a panel loaded from a file without them, and then no value is
    // written.
    writeValues((prefix + "_singular.txt").c_str(), singularValues.data(), std::max(0, numSingularValues));
    writeValues((prefix + "_targetVar.txt").c_str(), targetVariances.data(),
                (int)std::min<size_t>(numTargets, targetVariances.size()));
    writeValues((prefix + "_targetFactor.txt").c_str(), targetFactors.data(),
                (int)std::min<size_t>(numTargets, targetFactors.size()));
    writeTargetList((prefix + "_logNormTargetList.txt").c_str(), logNormals->targets);
    writeTargetList((prefix + "_rawTargetList.txt").c_str(), rawTargets);
    writeTargetList((prefix + "_targetList.txt").c_str(), fntControlMatrix->targets);
}

namespace {

std::vector<std::string> namesOf(const std::vector<const IntervalList::Target*>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const IntervalList::Target* t : list) out.push_back(t->name);
    return out;
}

std::vector<std::string> samplesOf(const TargetWeightMatrix* m) {
    std::vector<std::string> out;
    for (int j = 0; j < m->nCols; ++j) out.emplace_back(m->sampleNames[j]);
    return out;
}

}  // namespace

void PanelOfNormals::save(const char* path) const {
    // Cleared so that a non-zero errno in the handler stems from this save; with zero the
    // library's own message is used.
    errno = 0;
    PonFile f;
    // Outside the try block, so an error raised by open passes to the caller unchanged.
    f.open(path, true);
    // Released only after a successful close, so a throw in between leaves the path registered.
    registerPartialOutput(path);
    try {
        const double v = 6.0;
        f.writeDoubles("/version", "/version/values", &v, 1);
        f.writeTargets("/targets", "/targets/block0_values", fntControlMatrix->targets);
        f.writeTargets("/raw_targets", "/raw_targets/block0_values", rawTargets);
        f.writeTargets("/log_normals_targets", "/log_normals_targets/block0_values", logNormals->targets);
        // Factor k belongs to target k of fntControlMatrix, whose names are written under the same
        // group below.
        f.writeDoubles("/target_factors", "/target_factors/values", targetFactors.data(), targetFactors.size());
        f.writeDoubles("/target_variances", "/target_variances/block0_values", targetVariances.data(),
                       std::min<size_t>(numTargets, targetVariances.size()));
        // The loader expects the targets along the second dimension of all five tables. Matrices
        // with targets as rows therefore go out by columns, and the two inverses, which have them
        // as columns, by rows.
        f.writeColumns("/fnt_control_matrix", "/fnt_control_matrix/block0_values", fntControlMatrix);
        f.writeColumns("/log_normals", "/log_normals/block0_values", logNormals);
        f.writeRows("/log_normals_pinv", "/log_normals_pinv/block0_values", logNormalsPinv.get());
        f.writeColumns("/reduced_pon", "/reduced_pon/block0_values", reducedPon.get());
        f.writeRows("/reduced_pon_pinv", "/reduced_pon_pinv/block0_values", reducedPonPinv.get());
        f.writeStrings("/target_factors", "/target_factors/index", namesOf(fntControlMatrix->targets));
        f.writeStrings("/raw_targets", "/raw_targets/index", namesOf(rawTargets));
        // These are the names of the /log_normals_targets intervals, although they are stored
        // under /reduced_pon.
        f.writeStrings("/reduced_pon", "/reduced_pon/axis1", namesOf(logNormals->targets));
        f.writeStrings("/fnt_control_matrix", "/fnt_control_matrix/axis0", samplesOf(fntControlMatrix));
        f.writeStrings("/log_normals", "/log_normals/block0_items", samplesOf(logNormals));
        f.writeDoubles("/log_normals_singular_values", "/log_normals_singular_values/block0_values",
                       singularValues.data(), std::max(0, numSingularValues));
        // Inside the try block, so a failure while closing is reported as a write failure.
        f.close();
    } catch (const PonFile::Failure& e) {
        throw RuntimeError(
            format_error("%s: Failed to write to file %s: %s\n", "CNV", path, errno ? strerror(errno) : e.what()));
    }
    // The library writes its metadata at close: only now is the file whole.
    releasePartialOutput(path);
}

namespace {

// One loader run: the file, its path for messages and the panel it fills.
struct Loader {
    PonFile& f;
    const char* path;
    // Where the targets and names read go: each part of a load has its own.
    std::deque<std::string>& strings_;
    // The deques belong to the panel, so what targets and table return stays valid after the
    // Loader is gone.
    std::deque<IntervalList::Target>& targets_;

    [[noreturn]] void bad(const std::string& dataset, const std::string& problem) const {
        throw RuntimeError(format_error("%s: Panel of Normals file %s: dataset %s %s.\n", "CNV", path, dataset.c_str(),
                                        problem.c_str()));
    }

    // A dataset that is absent is answered with the caller's missing text, one of the wrong rank
    // with a message that names the dataset. Interval lists are read here too, as one flat list of
    // strings.
    std::vector<std::string> strings(const char* dataset, const char* missing) {
        std::vector<std::string> out;
        PonFile::Shape shape;
        if (!f.readStrings(dataset, &out, &shape)) {
            fprintf(stderr, "Dataset at %s is not found.\n", dataset);
            throw RuntimeError(format_error("%s", missing));
        }
        if (shape.rank != 1) bad(dataset, "is not a list (rank " + std::to_string(shape.rank) + ")");
        return out;
    }

    std::vector<double> doubles(const char* dataset, const char* missing) {
        std::vector<double> out;
        PonFile::Shape shape;
        if (!f.readDoubles(dataset, &out, &shape)) throw RuntimeError(format_error("%s", missing));
        if (shape.rank != 1) bad(dataset, "is not a list (rank " + std::to_string(shape.rank) + ")");
        return out;
    }

    // dims[0] x dims[1] values in C order.
    std::vector<double> matrix(const char* dataset, const char* missing, size_t dims[2]) {
        std::vector<double> out;
        PonFile::Shape shape;
        if (!f.readDoubles(dataset, &out, &shape)) {
            fprintf(stderr, "Dataset at %s is not found.\n", dataset);
            throw RuntimeError(format_error("%s", missing));
        }
        if (shape.rank != 2) bad(dataset, "is not a matrix (rank " + std::to_string(shape.rank) + ")");
        // The dimensions become int matrix sizes later, so they must fit before the casts.
        if (shape.dims[0] > (size_t)INT32_MAX || shape.dims[1] > (size_t)INT32_MAX) bad(dataset, "is too large");
        dims[0] = shape.dims[0];
        dims[1] = shape.dims[1];
        return out;
    }

    void expectShape(const char* dataset, const size_t dims[2], size_t d0, size_t d1, const char* what) {
        if (dims[0] != d0 || dims[1] != d1)
            bad(dataset, "has shape [" + std::to_string(dims[0]) + "][" + std::to_string(dims[1]) + "] where " + what +
                             " give [" + std::to_string(d0) + "][" + std::to_string(d1) + "]");
    }

    // Targets from contig, 1-based start and end triples, named in order.
    std::vector<const IntervalList::Target*> targets(const char* listSet, const std::vector<std::string>& triples,
                                                     const char* nameSet, const std::vector<std::string>& names) {
        // Three strings make one target. Fewer names than targets is an error, while surplus names
        // are ignored.
        const size_t n = triples.size() / 3;
        if (names.size() < n)
            bad(nameSet, "holds " + std::to_string(names.size()) + " names for the " + std::to_string(n) +
                             " targets of " + listSet);
        std::vector<const IntervalList::Target*> out;
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const std::string& s = triples[3 * i + 1];
            const std::string& e = triples[3 * i + 2];
            char* endS = nullptr;
            char* endE = nullptr;
            // strtol reports overflow only through errno and does not reset it on success, so one
            // reset covers both calls.
            errno = 0;
            const long start = strtol(s.c_str(), &endS, 10);
            const long end = strtol(e.c_str(), &endE, 10);
            // A start of 0 or below would wrap around as a 0-based position.
            if (s.empty() || *endS || e.empty() || *endE || errno || start < 1 || start > 0xffffffffL || end < 0 ||
                end > 0xffffffffL)
                bad(listSet, "has target " + names[i] + " at \"" + s + "\"-\"" + e + "\", not a 1-based interval");
            // The text is stored first because the target keeps a pointer to it. Only the start
            // shifts: chr1, 101, 200 becomes start 100 and end 200, a 0-based start with the end
            // exclusive.
            strings_.push_back(triples[3 * i]);
            targets_.push_back(
                IntervalList::Target{strings_.back().c_str(), (Locus)(start - 1), (Locus)end, '+', names[i]});
            out.push_back(&targets_.back());
        }
        return out;
    }

    // A [samples][targets] dataset as a targets x samples table.
    std::unique_ptr<TargetWeightMatrix> table(const char* dataset, const std::vector<const IntervalList::Target*>& ts,
                                              const char* samplesSet, const std::vector<std::string>& samples) {
        size_t dims[2];
        std::vector<double> v =
            matrix(dataset, "Failed to load target normalized count from Panel of Normals input file.\n", dims);
        // ts and samples set the expected shape, so a dataset that disagrees with its own lists is
        // refused before a table is built.
        expectShape(dataset, dims, samples.size(), ts.size(),
                    (std::string(samplesSet) + " and its target list").c_str());
        // Each stored row is one sample, so 2 samples and 3 targets are held as 2 x 3 and
        // transposed to 3 x 2.
        RowMajorMatrix stored((int)dims[0], (int)dims[1], std::move(v));
        std::unique_ptr<RowMajorMatrix> t = stored.transpose();
        std::unique_ptr<TargetWeightMatrix> m(new TargetWeightMatrix(t.get()));
        m->targets = ts;
        for (const std::string& s : samples) {
            strings_.push_back(s);
            m->sampleNames.push_back(strings_.back().c_str());
        }
        return m;
    }
};

}  // namespace

// The raw targets (all the read traversal needs) are read at once; the
// rest may follow on a thread of its own while reads are counted.
struct PanelOfNormals::Loading::State {
    // A copy, since the thread may still need the path after the caller's string is gone.
    std::string path;
    std::unique_ptr<PanelOfNormals> pon;
    PonFile f;
    std::thread rest;
    std::exception_ptr error;
    std::atomic<bool> failed{false};  // set once error holds the load's failure
    // Guards the joinable test and the join together: the exit handler and the owner may both try,
    // and joining a thread twice is an error.
    std::mutex joining;
    bool started = false;

    void join() {
        std::lock_guard<std::mutex> lock(joining);
        if (rest.joinable()) rest.join();
    }
};

namespace {

// exit() during a traversal must not close the library under a running
// load: each started load is joined first (HDF5 registers its own exit
// handler when the file is opened, so this one runs before it).
std::mutex loadingRegistryMutex;
// Allocated on first use and not deleted, so it is still there when the exit handler runs.
std::vector<PanelOfNormals::Loading::State*>* loadingRegistry = nullptr;

void joinLoadingsAtExit() {
    // Held during the joins, so a State cannot be unregistered and freed meanwhile. The loading
    // thread does not take this mutex and can therefore finish.
    std::lock_guard<std::mutex> lock(loadingRegistryMutex);
    if (loadingRegistry)
        for (PanelOfNormals::Loading::State* s : *loadingRegistry) s->join();
}

void registerLoading(PanelOfNormals::Loading::State* s) {
    std::lock_guard<std::mutex> lock(loadingRegistryMutex);
    if (!loadingRegistry) {
        loadingRegistry = new std::vector<PanelOfNormals::Loading::State*>();
        atexit(joinLoadingsAtExit);
    }
    loadingRegistry->push_back(s);
}

// Must run before the State is freed; after it the exit handler no longer sees s.
void unregisterLoading(PanelOfNormals::Loading::State* s) {
    std::lock_guard<std::mutex> lock(loadingRegistryMutex);
    if (loadingRegistry)
        loadingRegistry->erase(std::remove(loadingRegistry->begin(), loadingRegistry->end(), s),
                               loadingRegistry->end());
}

// Has to be called on the thread that read the file, as errno belongs to that thread.
[[noreturn]] void rethrowLoadFailure(const PonFile::Failure& e, const char* path) {
    throw RuntimeError(
        format_error("%s: Failed to load file %s: %s\n", "CNV", path, errno ? strerror(errno) : e.what()));
}

// Reads everything but the version and the raw targets into the panel, then closes the file. Names
// and value lists come first, then the targets they describe, then the tables and matrices, so
// that sizes can be checked against those already known. On failure it throws and the panel stays
// half filled.
void loadRest(PanelOfNormals& panel, PonFile& f, const char* path) {
    PanelOfNormals* pon = &panel;
    using Target = PanelOfNormals::Target;
    // Works on the deques apart from the raw ones, which other threads may be reading through
    // panel().
    Loader l{f, path, pon->owned->strings, pon->owned->targets};
    PonFile::Shape shape;
    // errno is per thread: cleared on the one that reads.
    errno = 0;
    try {
        std::vector<std::string> fntNames =
            l.strings("/target_factors/index", "Failed to load target names from Panel of Normals input file.\n");
        std::vector<std::string> logNames =
            l.strings("/reduced_pon/axis1", "Failed to load panel target names from Panel of Normals input file.\n");
        std::vector<std::string> fntList =
            l.strings("/targets/block0_values", "Failed to load target list from Panel of Normals input file.\n");
        std::vector<std::string> logList =
            l.strings("/log_normals_targets/block0_values",
                      "Failed to load panel target list from Panel of Normals input file.\n");
        std::vector<std::string> fntSamples =
            l.strings("/fnt_control_matrix/axis0", "Failed to load sample names from Panel of Normals input file.\n");
        std::vector<std::string> logSamples = l.strings(
            "/log_normals/block0_items", "Failed to load panel sample names from Panel of Normals input file.\n");
        pon->targetFactors = l.doubles(
            "/target_factors/values",
            "Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n");
        pon->targetVariances = l.doubles("/target_variances/block0_values",
                                         "Failed to load target variances from Panel of Normals input file.\n");
        // Provisional: replaced below by the column count of logNormalsPinv, which the checks
        // force to be the same number.
        pon->numTargets = (int)pon->targetVariances.size();

        std::vector<const Target*> fntTargets =
            l.targets("/targets/block0_values", fntList, "/target_factors/index", fntNames);
        pon->owned->fnt =
            l.table("/fnt_control_matrix/block0_values", fntTargets, "/fnt_control_matrix/axis0", fntSamples);
        pon->fntControlMatrix = pon->owned->fnt.get();
        std::vector<const Target*> logTargets =
            l.targets("/log_normals_targets/block0_values", logList, "/reduced_pon/axis1", logNames);
        pon->owned->log = l.table("/log_normals/block0_values", logTargets, "/log_normals/block0_items", logSamples);
        pon->logNormals = pon->owned->log.get();
        const size_t nT = logTargets.size(), nS = logSamples.size();
        // Calling has no targets to follow without these.
        if (nT == 0) l.bad("/log_normals_targets/block0_values", "holds no targets");
        if (pon->targetFactors.size() != fntTargets.size())
            l.bad("/target_factors/values", "holds " + std::to_string(pon->targetFactors.size()) + " factors for " +
                                                std::to_string(fntTargets.size()) + " targets");
        // Calling divides each panel target by its factor.
        std::unordered_map<std::string, double> factorByName;
        // If a name occurs twice, emplace keeps the first factor.
        for (size_t k = 0; k < fntTargets.size(); ++k) factorByName.emplace(fntTargets[k]->name, pon->targetFactors[k]);
        for (const Target* t : logTargets) {
            auto it = factorByName.find(t->name);
            // A missing, infinite, NaN or zero factor would spoil that division, so the load stops
            // here.
            if (it == factorByName.end() || !std::isfinite(it->second) || it->second == 0)
                l.bad("/target_factors/values", "has no usable factor for panel target " + t->name);
        }
        if (pon->targetVariances.size() != nT)
            l.bad("/target_variances/block0_values", "holds " + std::to_string(pon->targetVariances.size()) +
                                                         " values for " + std::to_string(nT) + " panel targets");

        size_t d1[2], d2[2], d3[2];
        std::vector<double> pinv =
            l.matrix("/log_normals_pinv/block0_values",
                     "Failed to load target count inverse matrix from Panel of Normals input file.\n", d1);
        std::vector<double> reduced =
            l.matrix("/reduced_pon/block0_values",
                     "Failed to load reduced target count matrix from Panel of Normals input file.\n", d2);
        std::vector<double> reducedPinv =
            l.matrix("/reduced_pon_pinv/block0_values",
                     "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n", d3);
        l.expectShape("/log_normals_pinv/block0_values", d1, nS, nT, "the panel's samples and targets");
        // The first dimension of /reduced_pon defines the number of eigen-samples, so it only has
        // to be above zero here; /reduced_pon_pinv is then held to it.
        if (d2[0] == 0) l.bad("/reduced_pon/block0_values", "holds no eigen-samples");
        l.expectShape("/reduced_pon/block0_values", d2, d2[0], nT, "its eigen-samples and the panel's targets");
        l.expectShape("/reduced_pon_pinv/block0_values", d3, d2[0], nT,
                      "the reduced panel's eigen-samples and targets");
        {
            // Stored by rows as [sample][target] and rearranged to column-major order. The block
            // frees the row-major copy before the next matrix is built.
            RowMajorMatrix stored((int)d1[0], (int)d1[1], std::move(pinv));
            pon->logNormalsPinv.reset(new ColumnMajorMatrix(&stored));
        }
        // [eigen][target] in C order is the column-major targets x eigen matrix.
        pon->reducedPon.reset(new ColumnMajorMatrix((int)d2[1], (int)d2[0], std::move(reduced)));
        {
            RowMajorMatrix stored((int)d3[0], (int)d3[1], std::move(reducedPinv));
            pon->reducedPonPinv.reset(new ColumnMajorMatrix(&stored));
        }
        pon->numSamples = pon->logNormalsPinv->nRows;
        pon->numTargets = pon->logNormalsPinv->nCols;
        pon->numEigenSamples = pon->reducedPonPinv->nRows;

        std::vector<double> s;
        if (f.readDoubles("/log_normals_singular_values/block0_values", &s, &shape)) {
            // A targets x samples matrix has as many singular values as its shorter side: 50000
            // targets and 100 samples give 100.
            const size_t k = std::min(nS, nT);
            if (shape.rank != 1 || s.size() != k)
                l.bad("/log_normals_singular_values/block0_values",
                      "holds " + std::to_string(s.size()) + " values where the panel has " + std::to_string(k));
            pon->singularValues = std::move(s);
            pon->numSingularValues = (int)k;
        } else {
            // This dataset is optional, and -1 marks its absence.
            pon->numSingularValues = -1;
        }
        f.close();
    } catch (const PonFile::Failure& e) {
        rethrowLoadFailure(e, path);
    }
}

}  // namespace

// First half of a load: opens the file and reads the version and the raw targets. The file stays
// open for loadRest. No thread exists yet, so a throw from here has nothing to join.
PanelOfNormals::Loading::Loading(const char* path) : s_(new State) {
    s_->path = path;
    s_->pon.reset(new PanelOfNormals());
    PanelOfNormals& pon = *s_->pon;
    pon.owned.reset(new Owned);
    PonFile& f = s_->f;
    errno = 0;
    f.open(path, false);
    Loader l{f, path, pon.owned->rawStrings, pon.owned->rawTargets};
    try {
        std::vector<double> version;
        PonFile::Shape shape;
        if (!f.readDoubles("/version/values", &version, &shape) || version.empty())
            l.bad("/version/values", "is missing or empty");
        pon.version = version[0];
        pon.ownsData = true;
        std::vector<std::string> rawNames =
            l.strings("/raw_targets/index", "Failed to load raw target names from Panel of Normals input file.\n");
        std::vector<std::string> rawList = l.strings(
            "/raw_targets/block0_values", "Failed to load raw target list from Panel of Normals input file.\n");
        pon.rawTargets = l.targets("/raw_targets/block0_values", rawList, "/raw_targets/index", rawNames);
        // Calling has no targets to follow without these.
        if (pon.rawTargets.empty()) l.bad("/raw_targets/block0_values", "holds no targets");
    } catch (const PonFile::Failure& e) {
        rethrowLoadFailure(e, path);
    }
}

// Waits for a running load, because the thread uses the State freed here. An error that finish has
// not collected is dropped.
PanelOfNormals::Loading::~Loading() {
    if (!s_) return;
    s_->join();
    if (s_->started) unregisterLoading(s_.get());
}

// While the second half runs, only the version and the raw targets may be read. After finish the
// panel has been handed over, so this must not be called.
const PanelOfNormals& PanelOfNormals::Loading::panel() const { return *s_->pon; }

void PanelOfNormals::Loading::start() {
    if (s_->started) return;
    // Registered before the thread exists, so no running load is unknown to the exit handler.
    registerLoading(s_.get());
    s_->started = true;
    // The thread captures the State rather than the Loading object, and the State outlives it
    // because the destructor joins.
    State* s = s_.get();
    s->rest = std::thread([s] {
        try {
            loadRest(*s->pon, s->f, s->path.c_str());
        } catch (...) {
            // An exception leaving a thread function would end the process, so it is kept for
            // finish. The release store comes second so that whoever sees failed also sees error.
            s->error = std::current_exception();
            s->failed.store(true, std::memory_order_release);
        }
    });
}

// Lets the reading side stop early without a join; it is false for a load that finish runs itself.
bool PanelOfNormals::Loading::failed() const { return s_->started && s_->failed.load(std::memory_order_acquire); }

// Ends the load on the calling thread, either by waiting for the started thread or by reading the
// rest right here. It gives the panel away, so it can be used once.
std::unique_ptr<PanelOfNormals> PanelOfNormals::Loading::finish() {
    if (s_->started)
        s_->join();
    else
        loadRest(*s_->pon, s_->f, s_->path.c_str());
    if (s_->error) std::rethrow_exception(s_->error);
    return std::move(s_->pon);
}

// The temporary is destroyed after the panel has been moved out; what the panel points to moves
// along in owned.
std::unique_ptr<PanelOfNormals> PanelOfNormals::load(const char* path) { return Loading(path).finish(); }

}  // namespace cnv
