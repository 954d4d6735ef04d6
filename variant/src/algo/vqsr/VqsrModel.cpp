/*
 * Turns the scores of a recalibration file into FILTER values. parseSettings stores the options,
 * load reads the tranches and opens the cache, and clone makes a separate copy to work with. For
 * each region fetch builds a position index, which apply then searches for the record matching a
 * call, so fetch has to come first. A sensitivity of zero or more selects filtering by tranche,
 * otherwise the score cut-off decides; filterFor and filterHeaderLines make the same choice, so
 * the header declares the filters that calls receive.
 */
#include "algo/vqsr/VqsrModel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "algo/vqsr/VarCalData.h"
#include "base/ErrorFormat.h"
#include "base/Logger.h"
#include "base/StringUtil.h"

ERROR_FORMATS("%s: Invalid %s value %s\n", "%s: %s val %s is out of range [%s, %s]\n", "%s: Unknown param %s\n",
              "%s: Missing param %s\n", "%s: Cannot set both --sensitivity and --vqslod_cutoff\n");

namespace {

Logger logger("ApplyVarCal");

// Keys of the recalibration file that a matching record brings along; the
// flags among them are dropped from the call first, so that re-applying
// another recalibration leaves no stale flag behind.
const char* const kRecalKeys[] = {"VQSLOD", "culprit", "POSITIVE_TRAIN_SITE", "NEGATIVE_TRAIN_SITE"};

}  // namespace

VqsrModel::~VqsrModel() = default;

const std::string& VqsrModel::varTypeText() const {
    // Static, so the returned reference stays valid when the setting is absent.
    static const std::string none;
    auto it = settings.find("var_type");
    return it == settings.end() ? none : it->second;
}

bool VqsrModel::parseSettings(const std::map<std::string, std::string>& values) {
    settings = values;
    // Problems only clear this flag and the loop goes on, so one run reports them all. A rejected
    // value leaves its member unchanged.
    bool ok = true;
    const char* n = name.c_str();
    auto invalid = [&](const std::string& key, const std::string& value) {
        fputs(format_error("%s: Invalid %s value %s\n", n, key.c_str(), value.c_str()), stderr);
        ok = false;
    };
    for (const auto& kv : settings) {
        const std::string& key = kv.first;
        const char* value = kv.second.c_str();
        if (key == "var_type") {
            if (!strcasecmp(value, "SNP"))
                varTypeMask = kVarTypeSNP;
            else if (!strcasecmp(value, "INDEL"))
                varTypeMask = kVarTypeINDEL;
            else if (!strcasecmp(value, "BOTH"))
                varTypeMask = kVarTypeBOTH;
            else
                invalid(key, kv.second);
        } else if (key == "recal") {
            recalPath = kv.second;
        } else if (key == "tranches_file") {
            tranchesPath = kv.second;
        } else if (key == "sensitivity") {
            double v = 0;
            // v is stored only on a return of zero; 22 is reported as an invalid value and other
            // codes as out of range.
            const int rc = str_to_double_range(value, 0.0, 100.0, &v);
            if (rc == 22) {
                invalid(key, kv.second);
            } else if (rc != 0) {
                char lo[32], hi[32];
                snprintf(lo, sizeof lo, "%f", 0.0);
                snprintf(hi, sizeof hi, "%f", 100.0);
                fputs(format_error("%s: %s val %s is out of range [%s, %s]\n", n, key.c_str(), value, lo, hi),
                      stderr);
                ok = false;
            } else {
                sensitivity = v;
            }
        } else if (key == "vqslod_cutoff") {
            double v = 0;
            if (str_to_double(value, &v) == 22) {
                invalid(key, kv.second);
            } else {
                vqslodCutoff = v;
                // Needs its own flag because a negative cut-off is legitimate, whereas a negative
                // sensitivity can stand for unset.
                cutoffSet = true;
            }
        } else {
            fputs(format_error("%s: Unknown param %s\n", n, key.c_str()), stderr);
            ok = false;
        }
    }
    // Only the presence of the key is tested; an empty value counts as given.
    for (const char* key : {"recal", "var_type", "tranches_file"})
        if (!settings.count(key)) {
            fputs(format_error("%s: Missing param %s\n", n, key), stderr);
            ok = false;
        }
    return ok;
}

bool VqsrModel::load() {
    bool ok = true;
    // kUnset is negative, so >= 0 tells whether a sensitivity was given.
    if (sensitivity >= 0 && cutoffSet) {
        fputs(format_error("%s: Cannot set both --sensitivity and --vqslod_cutoff\n", name.c_str()), stderr);
        ok = false;
    } else if (!(sensitivity >= 0) && !cutoffSet) {
        // With neither option the cut-off is 0, so negative scores get LOW_VQSLOD.
        vqslodCutoff = 0;
        cutoffSet = true;
    }
    tranches.clear();
    // The reader returns raw pointers; each one is owned by the list from here on.
    for (Tranche* t : readTranchesFile(tranchesPath)) tranches.emplace_back(t);
    if (!tranches.empty()) {
        // Only the tranches at or above the level (all of them without one).
        tranches.erase(std::remove_if(tranches.begin(), tranches.end(),
                                      [&](const std::unique_ptr<Tranche>& t) {
                                          // A sensitivity of 99 applied to ts values 100, 99.9, 99
                                          // and 90 drops only the 90. remove_if keeps the order of
                                          // the rest, which filterFor depends on.
                                          return sensitivity >= 0 && !(t->ts >= sensitivity);
                                      }),
                       tranches.end());
    }
    // The calls of this model are then cut by the score alone.
    if (tranches.empty()) logger.warn("no tranche in the tranches file %s", tranchesPath.c_str());
    if (!recalPath.empty()) recalCache.reset(new VCFCache(recalPath.c_str(), GenomeIndex::Param()));
    prepareNames();
    return ok;
}

// The first tranche has the highest ts, and scores below even its minimum get its name with a plus
// sign. This has to run again whenever tranches changes.
void VqsrModel::prepareNames() { below_ = tranches.empty() ? std::string() : tranches.front()->name + "+"; }

std::unique_ptr<VqsrModel> VqsrModel::clone() const {
    std::unique_ptr<VqsrModel> m(new VqsrModel(name));
    m->settings = settings;
    m->varTypeMask = varTypeMask;
    m->recalPath = recalPath;
    m->tranchesPath = tranchesPath;
    // Copies each tranche, so the clone shares none with its source.
    for (const auto& t : tranches) m->tranches.emplace_back(new Tranche(*t));
    if (recalCache) m->recalCache.reset(new VCFCache(*recalCache));
    m->sensitivity = sensitivity;
    m->vqslodCutoff = vqslodCutoff;
    m->cutoffSet = cutoffSet;
    // below_ is derived from the tranches and is rebuilt here. Fetched records are not carried
    // over, so a clone needs its own fetch before apply.
    m->prepareNames();
    return m;
}

void VqsrModel::fetch(const char* contig, Locus start, Locus end) {
    // Cleared before the cache test, so that without a cache apply finds no record instead of one
    // from an earlier region.
    recalRecords_.clear();
    positionIndex_.clear();
    if (!recalCache) return;
    recalCache->setContig(contig);
    recalCache->advance(start, end);
    recalCache->fetch(start, end, recalRecords_);
    for (size_t i = 0; i < recalRecords_.size(); ++i) positionIndex_.emplace_back(recalRecords_[i]->pos, uint32_t(i));
    // Stable and by position alone: records at the same position keep their fetched order, and
    // apply takes the first one that matches.
    std::stable_sort(positionIndex_.begin(), positionIndex_.end(),
                     [](const std::pair<int32_t, uint32_t>& a, const std::pair<int32_t, uint32_t>& b) {
                         return a.first < b.first;
                     });
}

void VqsrModel::apply(EditableRecord& r) {
    // The comparison ignores the second member, so the 0 is only a filler and the range covers
    // every record at the call's position.
    auto range = std::equal_range(positionIndex_.begin(), positionIndex_.end(), std::make_pair(r.event->pos, 0u),
                                  [](const std::pair<int32_t, uint32_t>& a, const std::pair<int32_t, uint32_t>& b) {
                                      return a.first < b.first;
                                  });
    for (auto it = range.first; it != range.second; ++it) {
        scratch_.parse(recalRecords_[it->second]->info());
        // Position alone is not enough, since several variants can start together. For a call at
        // 100 with end 104, a record at 100 with END=100 is passed over and one with END=104 is
        // taken, provided it also has a VQSLOD.
        const InfoFields::Field* end = scratch_.find("END");
        // A value ends at ';' or the column's NUL, where a number stops.
        if (!end || !scratch_.find("VQSLOD") || strtol(end->value.data(), nullptr, 10) != long(r.event->end))
            continue;
        // Erasing comes first because the copy below only sets keys the record has; a training
        // flag missing there would otherwise survive from an earlier run.
        for (const char* k : kRecalKeys) r.info.erase(k);
        // The call's own END, when it has one, is its own to keep.
        for (size_t i = 0; i < scratch_.size(); ++i) {
            const InfoFields::Field& f = scratch_[i];
            // Every field except END is copied, not just the keys erased above. Lengths are passed
            // because a value ends at a separator, not at a NUL of its own.
            if (f.key != "END") r.info.set(f.key.data(), f.key.size(), f.value.data(), f.value.size());
        }
        break;
    }
    // Without a matching record the call's INFO is untouched, so a VQSLOD it already had decides
    // the filter; with none at all, no filter is added.
    if (const InfoFields::Field* v = r.info.find("VQSLOD")) r.addFilter(filterFor(strtod(v->value.data(), nullptr)));
}

// Returns references to strings held by the model or its tranches, valid only while those exist.
const std::string& VqsrModel::filterFor(double score) const {
    if (sensitivity >= 0) {
        // No tranche at or above the level: nothing to cut by, and the
        // header holds no filter but PASS.
        if (tranches.empty()) return pass_;
        // Goes from the lowest ts to the highest and stops at the first minimum the score reaches.
        // With minimums -5, 1 and 3 in list order, a score of 4 passes, 2 gets the middle
        // tranche's name, and -7 reaches none and gets below_.
        for (size_t i = tranches.size(); i-- > 0;) {
            if (!(score >= tranches[i]->minVQSLod)) continue;
            if (i + 1 == tranches.size()) return pass_;
            return tranches[i]->name.empty() ? below_ : tranches[i]->name;
        }
        return below_;
    }
    // The comparison is strict: a score equal to the cut-off passes.
    return score < vqslodCutoff ? low_ : pass_;
}

std::vector<std::string> VqsrModel::filterHeaderLines() const {
    std::vector<std::string> out;
    char buf[1024];
    if (sensitivity >= 0) {
        // The last tranche gets no line, as its calls pass. Each range ends at the next tranche's
        // minimum, and writing i + 1 < size keeps an empty list from wrapping around.
        for (size_t i = 0; i + 1 < tranches.size(); ++i) {
            const Tranche& t = *tranches[i];
            snprintf(buf, sizeof buf,
                     "##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for %s model at VQS Lod: %f <= x "
                     "< %f\">\n",
                     t.name.c_str(), variantModelName(t.model).c_str(), t.minVQSLod, tranches[i + 1]->minVQSLod);
            out.push_back(buf);
        }
        // Declares the name that below_ holds, for scores under the lowest minimum.
        if (!tranches.empty()) {
            const Tranche& t = *tranches.front();
            snprintf(buf, sizeof buf,
                     "##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s model at VQS Lod < %f\">\n",
                     t.name.c_str(), variantModelName(t.model).c_str(), t.minVQSLod);
            out.push_back(buf);
        }
    } else {
        snprintf(buf, sizeof buf, "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < %f\">\n", vqslodCutoff);
        out.push_back(buf);
    }
    // Written in both modes, and also when no tranche is left.
    out.push_back("##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");
    return out;
}
