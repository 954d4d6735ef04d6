#ifndef ALGO_VQSR_VQSRMODEL_H
#define ALGO_VQSR_VQSRMODEL_H

#include <cfloat>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/vqsr/EditableRecord.h"
#include "algo/vqsr/Tranche.h"
#include "readdata/Contig.h"
#include "readdata/VCFCache.h"

// One recalibration model of ApplyVarCal: the recalibration file of a
// variant class and how its VQSLOD becomes a FILTER value, by the tranches
// at or above a truth-sensitivity level, or by a score cut-off. The stage
// loads its models once; every engine works on clones.
class VqsrModel {
public:
    static constexpr double kUnset = -DBL_MAX;

    explicit VqsrModel(const std::string& name) : name(name) {}
    ~VqsrModel();
    VqsrModel(const VqsrModel&) = delete;
    VqsrModel& operator=(const VqsrModel&) = delete;

    // Takes var_type, recal, tranches_file, sensitivity and vqslod_cutoff
    // from the settings; prints every problem (standard error) and returns
    // false when there was any.
    bool parseSettings(const std::map<std::string, std::string>& settings);
    // Reads the tranches and opens the recalibration file. False (after
    // printing why) for a level given together with a cut-off; the readers'
    // failures throw.
    bool load();
    // A copy for one engine: own tranches and a clone of the recalibration
    // cache (sharing its index).
    std::unique_ptr<VqsrModel> clone() const;

    // The recalibration records overlapping [start, end) of a contig.
    void fetch(const char* contig, Locus start, Locus end);
    // Takes the values of the recalibration record at r's position and END
    // (they replace r's own), then sets r's filter from its VQSLOD.
    void apply(EditableRecord& r);
    // The FILTER value of a score.
    const std::string& filterFor(double score) const;
    // This model's FILTER header lines, in the order written.
    std::vector<std::string> filterHeaderLines() const;

    std::string name;
    std::map<std::string, std::string> settings;
    int32_t varTypeMask = 0;
    std::string recalPath, tranchesPath;
    std::vector<std::unique_ptr<Tranche>> tranches;  // descending ts
    std::unique_ptr<VCFCache> recalCache;
    double sensitivity = kUnset;
    double vqslodCutoff = kUnset;
    bool cutoffSet = false;

    const std::string& varTypeText() const;

private:
    // The names filterFor hands out, made once the tranches are known.
    void prepareNames();

    std::string pass_ = "PASS", low_ = "LOW_VQSLOD", below_;
    std::vector<const VCFCache::Event*> recalRecords_;
    std::vector<std::pair<int32_t, uint32_t>> positionIndex_;  // (position, record), sorted
    InfoFields scratch_;
};

#endif
