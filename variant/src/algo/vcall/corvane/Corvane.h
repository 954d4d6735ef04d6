#ifndef ALGO_VCALL_CORVANE_CORVANE_H
#define ALGO_VCALL_CORVANE_CORVANE_H

// --algo Corvane: the germline caller by local assembly for long reads. It
// runs the haplotype caller's stage and engine (task scheduling, region
// ownership at shard seams, reference confidence, haplotype BAM, merge,
// histograms) with its own options and defaults: no adaptor clipping,
// regions valued by a choice of activity metrics, long deletions showing
// only at their ends, soft-clip evidence spread without centring, and
// phasing fields in every emit mode of a diploid run; its region assembly
// hands anchors and its own haplotype limits to the assemblers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "algo/vcall/Haplotyper.h"

class Corvane : public Haplotyper {
public:
    class Engine;
    class ModelApply;

    // The settings of this caller beyond those of the family (param).
    struct Params {
        std::string pcrModelFile;  // a PCR indel model file named by pcr_indel_model
        int32_t trim_str_errors = 0;
        int32_t anchor_thresh = 0;
        int32_t anchor_length = 5;
        int32_t filter_chimeric_reads = -1;  // -1: on unless breakends are called
        int32_t check_softclip_len = 0;
        int32_t mk_avg_bq = 30;
    };

    Corvane(AlgoContext& context, int argc, char** argv);
    ~Corvane() override;

    void init() override;
    void close() override;
    Algo::Engine* newEngine(const AlgoContext& context) override;

    Params params;
    std::string applyPath;
    std::unique_ptr<ModelApply> modelApply;  // with --apply
    std::atomic<bool> traceRefusalLogged{false};

private:
    void parseOptions(int argc, char** argv, ParsedLists& lists);
};

#endif
