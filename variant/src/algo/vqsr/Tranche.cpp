/*
 * Turns scored calls into truth sensitivity tranches and moves tranches to and from a
 * comma-separated file. computeTranches sorts the calls by lod, lets the metric compute its
 * running values over that order, and asks trancheForLevel for one cut per requested level. Each
 * cut becomes a Tranche holding its lowest lod and the counts of the calls at or above it. The
 * writer orders rows by rising ts, while the reader returns them by falling ts. Tranches are
 * handed out as raw pointers that the receiver must delete.
 */
#include "algo/vqsr/Tranche.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

#include "algo/vqsr/VariantDatum.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/PartialOutput.h"

ERROR_FORMATS("%s: Failed to close file %s: %s\n", "Unsupported model=%s in tranche file %s",
              "Invalid targetTruthSensitivity %f: should be in range [0.0, 100.0] in tranch file %s");

// Indexed by model code. The writer masks the code to the first four entries, and the reader
// accepts only entries 1 to 3.
const char* const variantModelNames[5] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};

std::string variantModelName(int model) {
    return model >= 0 && model < 5 ? variantModelNames[model] : "";
}

Tranche::Tranche(double ts, double minVQSLod, int numKnown, double knownTiTv, int numNovel, double novelTiTv,
                 int accessibleTruthSites, int callsAtTruthSites, int model, const std::string& name)
    : name(name),
      ts(ts),
      minVQSLod(minVQSLod),
      knownTiTv(knownTiTv),
      novelTiTv(novelTiTv),
      numKnown(numKnown),
      numNovel(numNovel),
      model(model),
      accessibleTruthSites(accessibleTruthSites),
      callsAtTruthSites(callsAtTruthSites) {
    assert(ts >= 0.0 && ts <= 100.0);
}

TruthSensitivityMetric::TruthSensitivityMetric(const std::vector<Datum*>* sorted, int truthSiteCount)
    : SelectionMetric("TruthSensitivity", sorted), truthSiteCount(truthSiteCount) {
    runningValues.assign(sorted->size(), 0.0);
}

// Walks down from the highest lod, so each value is the share of truth sites lost by cutting at
// that index. Truth flags 1, 0, 1, 1 in rising lod order give 0, 0.333, 0.333, 0.667. With a
// truthSiteCount of zero the values are NaN or infinite, not usable shares.
void TruthSensitivityMetric::computeRunningValues() {
    const std::vector<Datum*>& d = *data;
    runningValues.resize(d.size());
    int seen = 0;
    for (size_t i = d.size(); i-- > 0;) {
        if (static_cast<const VariantDatum*>(d[i])->truth) ++seen;
        runningValues[i] = 1.0 - double(seen) / double(truthSiteCount);
    }
}

// Scans from the lowest lod and stops at the first value reaching the threshold, which keeps as
// many calls as the level allows: running values 0, 0.333, 0.333, 0.667 and a threshold of 0.3 cut
// at index 1. Returns null for empty input or when no value qualifies.
Tranche* trancheForLevel(const std::vector<Datum*>& sorted, const SelectionMetric& metric, double level, int model) {
    if (sorted.empty()) return nullptr;
    const double threshold = metric.thresholdForLevel(level);
    size_t cut = sorted.size();
    for (size_t i = 0; i < sorted.size(); ++i)
        if (metric.runningValue(int(i)) >= threshold) {
            cut = i;
            break;
        }
    if (cut == sorted.size()) return nullptr;
    const double minLod = sorted[cut]->lod;
    int numKnown = 0, numNovel = 0, accessible = 0, atTruth = 0;
    int knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0;
    for (const Datum* p : sorted) {
        const VariantDatum& d = *static_cast<const VariantDatum*>(p);
        // Compares lod rather than position, so calls that tie with the cut but sort before it are
        // kept too. With lods 1, 2, 2, 3 and the cut at index 2, three calls are kept, not two.
        const bool kept = d.lod >= minLod;
        if (kept) {
            // Ti/Tv is a property of single SNPs: an indel is neither, known or novel.
            if (d.known) {
                ++numKnown;
                if (d.snp) ++(d.ti ? knownTi : knownTv);
            } else {
                ++numNovel;
                if (d.snp) ++(d.ti ? novelTi : novelTv);
            }
        }
        // Truth sites below the cut count as accessible as well, which makes atTruth / accessible
        // the sensitivity actually reached.
        if (d.truth) {
            ++accessible;
            if (kept) ++atTruth;
        }
    }
    // Without transversions the ratio is reported as 0 instead of dividing by zero.
    const double knownTiTv = knownTv ? double(knownTi) / knownTv : 0.0;
    const double novelTiTv = novelTv ? double(novelTi) / novelTv : 0.0;
    return new Tranche(level, minLod, numKnown, knownTiTv, numNovel, novelTiTv, accessible, atTruth, model,
                       "anonymous");
}

// Appends to result and leaves data in its own order. The elements must really be VariantDatum
// objects, because they are downcast unchecked. A level without a cut adds nothing, so there can
// be fewer tranches than levels.
void computeTranches(std::vector<Tranche*>& result, const std::vector<Datum*>& data,
                     const std::vector<double>& levels, int model) {
    std::vector<Datum*> sorted(data);
    std::sort(sorted.begin(), sorted.end(), [](const Datum* a, const Datum* b) { return a->lod < b->lod; });
    int truthCount = 0;
    for (const Datum* p : sorted)
        if (static_cast<const VariantDatum*>(p)->truth) ++truthCount;
    TruthSensitivityMetric metric(&sorted, truthCount);
    metric.computeRunningValues();
    std::vector<double> sortedLevels(levels);
    std::sort(sortedLevels.begin(), sortedLevels.end());
    for (double level : sortedLevels)
        if (Tranche* t = trancheForLevel(sorted, metric, level, model)) result.push_back(t);
}

void writeTranchesFile(const std::vector<Tranche*>& tranches, const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) throw InvalidArgument("cannot open file " + path + ", " + strerror(errno));
    // The path stays registered until the file has closed without error, so a throw in between
    // leaves it registered.
    registerPartialOutput(path);
    std::vector<Tranche*> sorted(tranches);
    std::sort(sorted.begin(), sorted.end(), [](const Tranche* a, const Tranche* b) { return a->ts < b->ts; });
    fprintf(f, "# Variant quality score tranches file\n# Version number %d\n", 5);
    fputs("targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
          "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n",
          f);
    // Each filter name spans from the previous row's ts to its own, which is why the rows are
    // sorted first. SNP levels 90 and 99 give VQSRTrancheSNP0.00to90.00 and
    // VQSRTrancheSNP90.00to99.00.
    double previous = 0.0;
    for (const Tranche* t : sorted) {
        const char* model = variantModelNames[t->model & 3];
        const double sensitivity =
            t->accessibleTruthSites < 1 ? 0.0 : double(t->callsAtTruthSites) / double(t->accessibleTruthSites);
        fprintf(f, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n", t->ts, t->numKnown,
                t->numNovel, t->knownTiTv, t->novelTiTv, t->minVQSLod, model, previous, t->ts, model,
                t->accessibleTruthSites, t->callsAtTruthSites, sensitivity);
        previous = t->ts;
    }
    // The stream's error state and errno are taken before fclose, which ends the stream and may
    // change errno. fclose stands first in the condition so that it runs even after a failed
    // write.
    const bool writeFailed = ferror(f) != 0;
    const int writeErrno = errno;
    if (fclose(f) != 0 || writeFailed)
        throw RuntimeError(format_error("%s: Failed to close file %s: %s\n", "VarCal", path.c_str(),
                                        strerror(writeFailed ? writeErrno : errno)));
    releasePartialOutput(path);
}

std::vector<Tranche*> readTranchesFile(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "r"), fclose);
    if (!f) throw InvalidArgument("cannot open file " + path + ", " + strerror(errno));
    std::vector<std::unique_ptr<Tranche>> list;
    char* line = nullptr;
    size_t cap = 0;
    // Holds the address of the pointer, not its value, since getline may reallocate the buffer;
    // the last buffer is freed on return and on a throw.
    std::unique_ptr<char*, void (*)(char**)> lineOwner(&line, [](char** p) { free(*p); });
    while (getline(&line, &cap, f.get()) >= 0) {
        if (line[0] == '#' || strncmp(line, "targetTruthSensitivity", 22) == 0) continue;
        double ts, knownTiTv, novelTiTv, minLod, sensitivity;
        int numKnown, numNovel, accessible, atTruth;
        char filterName[256], modelText[64];
        // The field widths leave room for the terminating null in both arrays. All 11 fields must
        // parse, so a blank line is refused too; sensitivity is read but not stored.
        if (sscanf(line, "%lf,%d,%d,%lf,%lf,%lf,%255[^,],%63[^,],%d,%d,%lf", &ts, &numKnown, &numNovel, &knownTiTv,
                   &novelTiTv, &minLod, filterName, modelText, &accessible, &atTruth, &sensitivity) != 11)
            throw InvalidArgument("Unsupported tranche file " + path);
        int model = 0;
        for (int m = 1; m <= 3; ++m)
            if (strcasecmp(modelText, variantModelNames[m]) == 0) model = m;
        if (!model)
            throw InvalidArgument(format_error("Unsupported model=%s in tranche file %s", modelText, path.c_str()));
        // Written as a negated range test so that NaN is refused as well. It comes before the
        // constructor, whose assert would otherwise meet the bad value.
        if (!(ts >= 0.0 && ts <= 100.0))
            throw InvalidArgument(format_error(
                "Invalid targetTruthSensitivity %f: should be in range [0.0, 100.0] in tranch file %s", ts,
                path.c_str()));
        list.emplace_back(new Tranche(ts, minLod, numKnown, knownTiTv, numNovel, novelTiTv, accessible, atTruth,
                                      model, "anonymous"));
        list.back()->name = filterName;
    }
    std::sort(list.begin(), list.end(), [](const std::unique_ptr<Tranche>& a, const std::unique_ptr<Tranche>& b) {
        return a->ts < b->ts;
    });
    std::vector<Tranche*> out;
    // Ownership passes to the caller only here; until then a throw frees the tranches already
    // read.
    for (auto it = list.rbegin(); it != list.rend(); ++it) out.push_back(it->release());
    return out;
}
