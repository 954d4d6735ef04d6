#ifndef ALGO_GENOEDITING_GEREGIONMETRIC_H
#define ALGO_GENOEDITING_GEREGIONMETRIC_H

// The per-target measures of the gene-edit stage: which reads of a target
// each candidate counts as edited, accumulated per position and category,
// and written as the target's metric files and its summary counts. Reads
// are identified by their 30-bit name hash; a set of reads is a sorted
// vector of hash values.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/genoediting/GeneEditEngine.h"

typedef std::vector<uint32_t> ReadHashSet;

// a |= b
void hashUnion(ReadHashSet& a, const ReadHashSet& b);
// a - b
ReadHashSet hashDifference(const ReadHashSet& a, const ReadHashSet& b);
// The hash texts in byte order joined by '|', "." when empty.
std::string hashList(const ReadHashSet& s);

// The span [adj_start, adj_end) the metrics give the candidate at its locus:
// an indel's starts after its anchor and reaches one past the last reference
// base, a NON_REF's is the base after the locus.
void setAdjustedSpan(GeneEditEvaluator::Engine::CandidateInfo& c);

// One output file of a target: every failure to create, write or close it
// ends the run naming it.
class GEMetricFile {
public:
    GEMetricFile(const std::string& stage, const std::string& path);
    ~GEMetricFile();
    void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void close();

private:
    void fail();
    std::string stage_, path_;
    FILE* f_ = nullptr;
};

class GERegionMetric {
public:
    typedef GeneEditEvaluator::Engine::CandidateInfo CandidateInfo;
    struct Context {
        const IntervalList::Target* target;  // the measured copy (end + 1)
        std::string prefix;                  // out_prefix + "_" + name
        std::string stage;
        const char* refBases;  // the target's reference bases
        bool hasControl;
        int debug;
        const ReadHashSet* inRegion;  // per sample
    };
    explicit GERegionMetric(const Context& c) : ctx(c) {}
    virtual ~GERegionMetric() {}
    // rnamehash: the candidate's supporting reads per sample; edit: the reads
    // it counts as edited per sample; passing: filter 0 (else control-flagged).
    virtual void processVariant(Locus v, const GeneEditEvaluator::Variant& key, const CandidateInfo& vi,
                                const ReadHashSet* rnamehash, const ReadHashSet* edit, bool passing) = 0;
    virtual void done() = 0;

    Context ctx;
};

class GERegionMetric_Mutations : public GERegionMetric {
public:
    explicit GERegionMetric_Mutations(const Context& c);
    void processVariant(Locus v, const GeneEditEvaluator::Variant& key, const CandidateInfo& vi,
                        const ReadHashSet* rnamehash, const ReadHashSet* edit, bool passing) override;
    void done() override;

private:
    GEMetricFile mutations_, nonRef_;
};

class GERegionMetric_IndelSize : public GERegionMetric {
public:
    using GERegionMetric::GERegionMetric;
    void processVariant(Locus v, const GeneEditEvaluator::Variant& key, const CandidateInfo& vi,
                        const ReadHashSet* rnamehash, const ReadHashSet* edit, bool passing) override;
    void done() override;

private:
    std::map<int, ReadHashSet> indelSupport_;
};

class GERegionMetric_Nucleotide : public GERegionMetric {
public:
    explicit GERegionMetric_Nucleotide(const Context& c);
    void processVariant(Locus v, const GeneEditEvaluator::Variant& key, const CandidateInfo& vi,
                        const ReadHashSet* rnamehash, const ReadHashSet* edit, bool passing) override;
    void done() override;

private:
    size_t n_;
    // [sample][position * 5 + A, C, G, T, deletion]
    std::vector<ReadHashSet> support_[2];
};

class GERegionMetric_MutationFreq : public GERegionMetric {
public:
    GERegionMetric_MutationFreq(const Context& c, int32_t (*counts)[8], bool omitFiles);
    void processVariant(Locus v, const GeneEditEvaluator::Variant& key, const CandidateInfo& vi,
                        const ReadHashSet* rnamehash, const ReadHashSet* edit, bool passing) override;
    void done() override;

private:
    size_t n_;
    int32_t (*counts_)[8];
    bool omit_;
    // [sample][position * 4 + substitutions, insertions, deletions, NON_REF]
    std::vector<ReadHashSet> support_[2];
};

#endif
