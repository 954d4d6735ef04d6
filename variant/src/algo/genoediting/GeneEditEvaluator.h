#ifndef ALGO_GENOEDITING_GENEEDITEVALUATOR_H
#define ALGO_GENOEDITING_GENEEDITEVALUATOR_H

// --algo GeneEditEvaluator: candidate edits of a treated sample tested
// against an optional mock sample, written as a VCF, with a summary row per
// edit target.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "algo/vcall/VariantCallAlgo.h"
#include "readdata/Allele.h"
#include "readdata/IntervalList.h"

struct GeneEditParams {
    int min_base_qual = 6;
    int min_map_qual = 10;
    int max_indel_len = 100;
    int min_softclip_len = 1;
    uint32_t read_flag_mask = 0x360704;
    uint32_t read_flag_fixed = 0x360204;
    int clip_flags = 6;
    double min_af = 0.0;
    double min_af_diff_abs = 0.001;
    double min_af_diff_ratio = 1.0;
    int min_treat_depth = 10;
    int min_mock_depth = 10;
    int min_alt_cnt = 0;
    double max_fisher_pv = 0.05;
    double active_thresh = 0.0;
    int region_ext = 200;
    bool omit_target_specfic_metrics = false;
    int debug = 0;

    // Widening of fetches around pieces and targets, and the purge distance.
    int fetchPad() const { return region_ext + max_indel_len; }
};

class GeneEditEvaluator : public VariantCallAlgo {
public:
    class Engine;
    class Result;

    // A candidate key: the reference then the alternate allele, compared
    // byte-wise over the common length with a proper prefix first.
    struct Variant {
        Allele ref;
        Allele alt;
        bool operator<(const Variant& o) const;
        bool operator==(const Variant& o) const { return ref == o.ref && alt == o.alt; }
        bool isNonRef() const { return alt.length == 1 && alt.bases == NON_REF_ALLELE.bases; }
        // "REF->ALT", "<NON_REF>" for the symbolic allele.
        std::string text() const;
    };

    // One target's read counts per sample: total reads, Substitutions,
    // Deletions, Insertions, Indels, NON_REF, Modified_without_NON_REF,
    // Modified_with_NON_REF.
    struct RegionSummary {
        IntervalList::Target target;
        uint32_t start = 0;
        uint32_t end = 0;
        int32_t counts[2][8] = {};
    };

    GeneEditEvaluator(AlgoContext& context, int argc, char** argv);
    ~GeneEditEvaluator() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void outputFiles(std::vector<std::string>& out) const override;

    std::string summaryPath() const { return outPrefix + "_summary.txt"; }

    GeneEditParams params;
    std::string treatedSample;
    std::string mockSample;
    std::string targetListPath;
    std::string outPrefix;
    IntervalList targetList;
    std::map<std::string, std::vector<IntervalList::Target>> targets;
    std::deque<RegionSummary> summaries;

private:
    void parseOptions(int argc, char** argv);
    void selectSamples();
    void loadTargets();
    void writeSummary();
};

#endif
