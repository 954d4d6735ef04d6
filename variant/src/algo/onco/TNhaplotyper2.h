#ifndef ALGO_ONCO_TNHAPLOTYPER2_H
#define ALGO_ONCO_TNHAPLOTYPER2_H

// --algo TNhaplotyper2: somatic SNVs and indels of a tumour, with or without a
// matched normal, by local assembly of active regions. The stage checks its
// options and samples, builds what the engines share (read filters, known-site
// caches, the pair HMM), writes the VCF header, merges the shards' results in
// order and writes <output>.stats with the callable-loci total; with --merge
// it joins the outputs of partial runs. The per-shard walk is the engine's
// (TNhaplotyper2Engine.h). Members are open to the caller derived from it.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/FeatureGraphParam.h"
#include "algo/vcall/VariantCallAlgo.h"

class AlgoReadCache;
class HapBamWriter;
class PairHMM;

class TNhaplotyper2 : public VariantCallAlgo {
public:
    class Engine;
    class Result;

    // Margins handed whole to the haplotype trimmer by the region driver.
    struct TrimSettings {
        int32_t indelMargin = 75;
        int32_t snpMargin = 20;
        int32_t repeatMargin = 75;
        int32_t maxExtension = 100;
        bool first = false;
        bool second = false;  // bit 3 of assemble_mode
        bool third = false;
    };

    // One field per option, copied by every engine.
    struct Param {
        int32_t prune_factor = 0;
        int32_t assembly_min_base_qual = 10;
        std::vector<int> kmer_sizes{10, 25};
        int32_t assemble_mode = 1;
        int32_t resample_depth = 100000;
        int32_t resample_read_len = 100;
        bool adaptive_pruning = true;
        double prune_init_err = 0.001;
        double prune_min_lod = 1.0;
        double prune_min_seed_lod = 4.0;
        int32_t prune_max_variants = 100;
        FeatureGraphParam fg;
        bool detect_pon = false;
        int32_t contamination_downsample_mode = 1;
        float min_init_tumor_lod = 2.0f;
        float min_normal_lod = 2.2f;
        double min_tumor_lod = 3.0;
        double tumor_contamination_frac = 0;
        double normal_contamination_frac = 0;
        double default_af_tumor_normal = 1e-6;
        double default_af_tumor_only = 5e-8;
        uint32_t read_flag_mask = 0x360704;
        uint32_t read_flag_fixed = 0x360204;
        bool call_germline_sites = false;
        int32_t min_base_qual = 10;  // read clips
        int32_t min_map_qual = 20;   // read filter
        int32_t min_read_len = 30;
        int32_t min_clip_length = 10;
        int32_t phmm_chunk_size = 1000;
        int32_t pcr_indel_model = 3;  // 0 none, 1 hostile, 2 aggressive, 3 conservative
        std::string pcr_indel_model_file;
        std::string phmm_param;
        double max_error_per_read = 2.0;
        int32_t max_mnp_distance = 1;
        bool independent_mates = false;
        bool phasing = true;
        std::string read_flag_mask_text;
        bool call_pon_sites = false;
        double max_germline_af = 0.01;
        uint32_t trim_flags = 2;  // bit 0 soft clips, bit 1 adaptors
        int32_t callable_depth = 10;
        bool given_include_all = false;
        bool dont_boost_quals = false;

        void setDefaults() { *this = Param(); }
    };

    TNhaplotyper2(AlgoContext& context, int argc, char** argv);
    ~TNhaplotyper2() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    // A region belongs to the shard holding its start wherever the cuts fall.
    bool shardCutsFree() const override { return true; }
    bool shardsAnyOrder() const override { return true; }
    Locus shardLead() const override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void inputFiles(std::vector<std::string>& in) const override;
    void outputFiles(std::vector<std::string>& out) const override;

    // The stage's own header lines and sample columns (after the annotators').
    virtual void initHeader();
    // Adds the callable totals of the partial runs' statistics files.
    void readPartialStats(const std::vector<std::string>& paths);
    bool tumorOnly() const { return normalSample.empty(); }
    std::string statsPath() const { return outputPath + ".stats"; }

    Param param;
    TrimSettings trimSettings;
    int32_t trim_itr_errors = 1;
    std::unique_ptr<PairHMM> pairhmm;
    std::unique_ptr<AlgoReadCache> readCache;
    std::string tumorSample, normalSample;
    int32_t tumorIndex = -1, normalIndex = -1;  // read-group sample indexes
    std::string germlinePath;
    std::vector<std::string> ponPaths;
    std::unique_ptr<VCFCache> germline;
    std::vector<std::unique_ptr<VCFCache>> pons;
    std::string givenPath;
    std::string bam_output;
    std::string hapBamCommandLine;  // redacted
    std::unique_ptr<HapBamWriter> hapBam;
    // With the environment switch region_costs=<path>: one line per region
    // piece with its assembly, pair-HMM and realignment seconds, for benches.
    std::unique_ptr<FILE, int (*)(FILE*)> regionCosts{nullptr, &fclose};
    bool mergeMode = false;
    std::vector<std::string> partials;
    // Callable loci over the merged shards or the partial runs; 64 bits, as
    // a whole genome passes 2^32.
    uint64_t callable = 0;

protected:
    // Parses the segment into option values, last occurrence kept, and
    // applies them in byte order of the option names. (Called during
    // construction, so not virtual: a derived caller calls them itself.)
    void parseOptions(int argc, char** argv);
    void applyOption(const std::string& option, const char* arg);
    void selectAnnotations();
    // Read-flag mask, debug switch, samples, pair HMM, trimming settings.
    void prepare();
    void findSamples();
    void setupPairHMM();
};

// The shard's temporary VCF, temporary haplotype BAM and callable count.
class TNhaplotyper2::Result : public Algo::Result {
public:
    int64_t size() const override { return inner ? inner->size() : 1024; }
    std::unique_ptr<VariantCallAlgo::Result> inner;
    std::string tempBamPath;
    uint64_t callable = 0;
};

#endif
