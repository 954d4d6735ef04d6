#ifndef ALGO_VARCAL_TRANCHE_H
#define ALGO_VARCAL_TRANCHE_H

#include <string>
#include <vector>

struct Datum;

// Variant model names by code: NON_VARIANT, SNP, INDEL, BOTH, MNP.
extern const char* const variantModelNames[5];
// The name of codes 0 to 4, "" for any other.
std::string variantModelName(int model);

// A cut through the scored calls of one model: every call whose VQSLOD is at
// least minVQSLod, chosen to keep ts percent of the calls at truth sites.
struct Tranche {
    Tranche(double ts, double minVQSLod, int numKnown, double knownTiTv, int numNovel, double novelTiTv,
            int accessibleTruthSites, int callsAtTruthSites, int model, const std::string& name);

    std::string name;  // "anonymous" when computed, the filterName column when read
    double ts;
    double minVQSLod;
    double knownTiTv;
    double novelTiTv;
    int numKnown;
    int numNovel;
    int model;
    int accessibleTruthSites;
    int callsAtTruthSites;
};

// Decides where a tranche is cut over calls sorted by ascending score.
class SelectionMetric {
public:
    SelectionMetric(const std::string& name, const std::vector<Datum*>* data) : metricName(name), data(data) {}
    virtual ~SelectionMetric() = default;
    virtual double thresholdForLevel(double level) const = 0;
    virtual void computeRunningValues() = 0;
    virtual double runningValue(int index) const { return runningValues[size_t(index)]; }

    std::string metricName;
    std::vector<double> runningValues;
    const std::vector<Datum*>* data;  // not owned
};

// 1 - (truth calls at or above a position) / (all truth calls): rises with the
// index; NaN everywhere without truth calls.
class TruthSensitivityMetric : public SelectionMetric {
public:
    TruthSensitivityMetric(const std::vector<Datum*>* sorted, int truthSiteCount);
    double thresholdForLevel(double level) const override { return 1.0 - level / 100.0; }
    void computeRunningValues() override;

    int truthSiteCount;
};

// Tranche of one level over calls sorted by ascending lod, or null when the
// level cannot be cut. Known and novel Ti/Tv both count single SNPs only.
Tranche* trancheForLevel(const std::vector<Datum*>& sorted, const SelectionMetric& metric, double level, int model);

// Appends one tranche per level that can be cut, in ascending level order.
// The data are VariantDatum objects.
void computeTranches(std::vector<Tranche*>& result, const std::vector<Datum*>& data,
                     const std::vector<double>& levels, int model);

// The tranches file, rows in ascending ts; the list itself is not reordered.
void writeTranchesFile(const std::vector<Tranche*>& tranches, const std::string& path);

// The file's tranches, highest ts first, owned by the caller. Every failure
// is an InvalidArgument naming the file.
std::vector<Tranche*> readTranchesFile(const std::string& path);

#endif
