#ifndef ALGO_VARCAL_VARCALDATA_H
#define ALGO_VARCAL_VARCALDATA_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/vqsr/VariantDatum.h"
#include "readdata/VCFCache.h"

// Variant classes of --var_type.
enum { kVarTypeSNP = 1, kVarTypeINDEL = 2, kVarTypeBOTH = 3 };

// A training resource: a VCF and the labels its passing sites give.
struct TrainingDataSource {
    std::unique_ptr<VCFCache> cache;
    bool known = false, training = false, bad = false, truth = false, consensus = false;
    double prior = 0.0;
    std::string name;

    TrainingDataSource() = default;
    // Same labels, cache cloned for one worker.
    TrainingDataSource(const TrainingDataSource& other);
    TrainingDataSource& operator=(const TrainingDataSource&) = delete;

    // "name,key=value,...": RuntimeError without a comma or on a bad value.
    void parse(const std::string& text);
};

// Type mask of a record's alleles (1 SNP, 2 INDEL, 4 MNP); 0 when no ALT
// differs from REF. numAlts, when given, gets the number of ALT pieces.
int classifyAlleles(const char* ref, const char* alt, int16_t* numAlts = nullptr);

// True when every ';' piece of FILTER is empty, ".", PASS (any case) or in ignored.
bool passesFilters(const char* filter, const std::set<std::string>* ignored);

// Fills pos, refLen, contig, snp/ti, qual and the annotation values of a datum
// whose varType and numAlts are set; false when its filters exclude it.
bool extractVariantDatum(const VCFCache::Event& record, VariantDatum& datum,
                         const std::vector<std::string>& annotations, const std::map<std::string, int>& contigIndex,
                         const std::set<std::string>* ignored, int debug);

// Applies one resource record found at the datum's position.
void labelDatum(VariantDatum& datum, const TrainingDataSource& source, const char* ref, const char* alt,
                const char* filter);

// Phred-scaled prior to log10 odds, in the form the scores are made in.
double priorToLog10Odds(double phred);

#endif
