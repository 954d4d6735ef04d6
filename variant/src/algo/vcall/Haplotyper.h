#ifndef ALGO_VCALL_HAPLOTYPER_H
#define ALGO_VCALL_HAPLOTYPER_H

// --algo Haplotyper: the germline caller by local assembly. The stage holds
// the settings, the stage-wide objects built once (pair HMM, reference
// confidence table, haplotype BAM writer, debug loci) and merges the shards'
// temporary outputs in shard order; the per-shard walk is the engine's
// (HaplotyperEngine.h).

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/vcall/DebugLoci.h"
#include "algo/vcall/FeatureGraphParam.h"
#include "algo/vcall/RefConfTable.h"
#include "algo/vcall/VariantCallAlgo.h"
#include "readdata/Interval.h"
#include "readdata/ReadClip.h"

class HapBamWriter;
class Haplotype;
class Logger;
class PairHMM;
class Read;
class RegionCaller;

// Region counts by haplotype number (129 bins, the last 128 and more) and by
// a percentage of reads (101 bins).
struct AssemblyHistograms {
    int64_t hist_org_hcnt[129];
    int64_t hist_unmatched_read_ratio[101];
    int64_t hist_hcnt[129];
    int64_t hist_poor_read_ratio[101];

    AssemblyHistograms() { clear(); }
    void clear();
    void add(const AssemblyHistograms& other);
    // The report of --output_assemble_metric.
    void print(FILE* out) const;
};

class Haplotyper : public VariantCallAlgo {
public:
    class Engine;
    class Result;
    struct AssemblyTask;
    struct InactivePiece;

    typedef ::FeatureGraphParam FeatureGraphParam;

    struct Param {
        int32_t prune_factor = 2;
        int32_t min_base_qual = 10;
        int32_t min_map_qual = 20;
        int32_t max_alt_alleles = 0;
        int32_t ploidy = 2;
        int32_t phasing = -1;
        int32_t phmm_chunk_size = 1000;
        int32_t pcr_indel_model = 3;
        std::string phmm_param;
        uint32_t refConfExcludeFlags = 0x10000;
        uint32_t clipFlags = 2;
        uint32_t read_flag_mask = 0x360704;
        uint32_t readFlagFixed = 0x360204;
        int32_t assemble_qlen = -1;
        int32_t refconf_margin = 20;
        std::vector<int> kmer_sizes{10, 25};
        double kmer_missing_rate = 1e-9;
        int32_t assemble_mode = 1;
        int32_t resample_depth = 10000;
        int32_t resample_read_len = 100;
        int32_t max_region_size = 300;
        int32_t region_extension = 100;
        bool output_assemble_metric = false;
        bool coalign_hap = false;
        int32_t expect_dcov_MK = 1000;
        int32_t assemblerMinBaseQual = 10;
        FeatureGraphParam fg;
        MultiKmerAssembler::PruneParam pruneParam;
        // Activity settings another caller of this family may change.
        int32_t active_metric = 0;  // region value: 0 probability, 1 QUAL, 2 QUAL per read
        double active_thresh = 0;   // above 0: the tracker's threshold
        int32_t trim_large_insert = 0;  // a longer deletion shows only at its ends
        bool fragmentClipsActivity = true;  // false: short fragments narrow only the depth
        bool centredSpread = true;
        // Assembly settings another caller of this family may change.
        int32_t mk_max_hapcnt = 16;
        int32_t mk_max_init_hapcnt = -1;
        int32_t mk_estimate_param = 0;
        int32_t prune_min_depth = 0;  // shallower regions prune with factor 1
        int32_t anchorLength = -1;    // -1: no anchors and no trimming by deletions
        bool longIndelWarning = false;  // debug regions: warn of assembled indels over 100
        int32_t mk_max_nonpath_vertices = 500;  // a bigger first path graph fails the region
        int32_t mk_check_softclip_len = 0;      // dangling path ends tested against soft clips
        bool downsampleMatesByMode = false;     // bit value 16 of assemble_mode keeps mates in the thinning
        bool reportDownsample = false;          // verbose regions print the thinning's counts
        const Logger* assemblyLog = nullptr;    // INFO lines of verbose regions; null: this stage's
        // Set: bit value 16 of assemble_mode is a modifier outside the mode
        // table, and the multi-k-mer trace assembly is tried first; it
        // refuses, and the first refusal is logged here.
        std::atomic<bool>* traceRefusalLogged = nullptr;
    };

    Haplotyper(AlgoContext& context, int argc, char** argv);
    ~Haplotyper() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    // Regions and blocks have one owner at every seam.
    bool shardCutsFree() const override { return true; }
    bool shardsAnyOrder() const override { return true; }
    Locus shardLead() const override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void inputFiles(std::vector<std::string>& in) const override;
    void outputFiles(std::vector<std::string>& out) const override;

    Param param;
    std::unique_ptr<PairHMM> pairhmm;
    RefConfTable refConf;
    std::string bam_output;
    std::string givenPath;
    std::string hapBamCommandLine;  // redacted
    std::unique_ptr<HapBamWriter> hapBam;
    AssemblyHistograms histograms;

protected:
    // The caller base only: a derived stage parses its own options.
    Haplotyper(AlgoContext& context, const char* name);

    struct ParsedLists {
        std::vector<std::string> annotations, sampleNames;
        bool mergeMode = false;
    };
    // One option this family of callers shares; false for any other name.
    bool applyOption(const char* opt, const char* arg, ParsedLists& lists);
    // From the model file when one is named, else from pcr_indel_model.
    void setupPairHMM(const std::string& modelFile, bool trailingComma);
    // Refuses k-mer settings the pruning estimate never ends on, then estimates.
    void estimatePruning(int avgBaseQual, double alleleFraction);
    void setupHapBam(AlgoContext& context);
    // Largest ALT count whose genotype count C(P + n, n) stays within 1,000,000.
    static int32_t defaultMaxAltAlleles(int ploidy);

private:
    void parseOptions(int argc, char** argv, ParsedLists& lists);
};

// The shard's temporary VCF, its temporary haplotype BAM and histograms.
class Haplotyper::Result : public Algo::Result {
public:
    int64_t size() const override { return inner ? inner->size() : 1024; }
    std::unique_ptr<VariantCallAlgo::Result> inner;
    std::string tempBamPath;
    AssemblyHistograms histograms;
};

// An allele of a region to call: from the given VCF (haplotype -1) or from a
// haplotype's event.
struct GivenAllele {
    int haplotype = -1;
    std::string ref;
    std::string alt;  // empty: the given record had no usable ALT
};
typedef std::map<Locus, std::vector<GivenAllele>> VarMap;

// The unit of region work: built by the engine, assembled (maybe on a pool
// thread), then completed in region order on the engine's thread.
struct Haplotyper::AssemblyTask {
    int state = 0;  // 0 new, 1 assembled, 2 called
    std::future<void> future;
    bool hasFuture = false;
    // Set by whoever assembles the task: its pool job, or the engine when
    // the region is due before any pool thread took it. Shared with the job,
    // which may run after the task is gone.
    std::shared_ptr<std::atomic<bool>> claimed;
    Interval gap;     // the inactive stretch before the region
    Interval region;  // empty for a gap-only task
    Interval padded;
    Interval trimmedRegion;
    Interval trimmedPadded;
    std::vector<char> refBases;  // of padded
    std::list<Read*> reads;
    std::vector<ReadClip> clips;
    std::vector<std::unique_ptr<Haplotype>> haplotypes;
    VarMap givenAlleles;
    int depth = 0;
    int gvcf = 0;
    int variantTypes = 3;
    const Param* param = nullptr;
    AssemblyHistograms* histograms = nullptr;
    // The gap's pieces already handed to the pool, in order (owned by the
    // engine); empty when the gap is computed at completion.
    std::vector<InactivePiece*> gapPieces;
    // The engine's caller that holds the task's prepared calling (set when
    // the task went to the pool), and whether its job prepared it.
    RegionCaller* caller = nullptr;
    bool prepared = false;

    AssemblyTask();
    ~AssemblyTask();
};

std::mutex& haplotyperHistogramLock();

#endif
