#ifndef ALGO_UMI_UMICONTEXT_H
#define ALGO_UMI_UMICONTEXT_H

// The UMI state a duplicate-marking stage owns: the option blocks, the
// barcode model that splits duplicate clusters by UMI, the consensus
// statistics and a reference window. Every worker engine gets a copy that
// shares the stage's barcode model and keeps its own statistics and window.
//
// In the first pass the context tallies the UMI groups of deep stretches
// into per-site tables and, at the end, fits the error models and stores
// them as Base64 lines in the score-info header. In the second pass it loads
// them and builds the consensus callers; groups are written, per UMI group,
// as consensus records (or, without models, its best read or pair unchanged)
// with the group tags, and the source reads flagged as duplicates.

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/MarkDuplicates.h"
#include "algo/umi/BarcodeEccModel.h"
#include "algo/umi/ConsensusStat.h"
#include "algo/umi/UmiParam.h"
#include "algo/umi/UmiSwitches.h"
#include "readdata/Contig.h"
#include "readdata/bam1.h"

struct AlgoContext;
class ReadFileHeader;
class VCFHeader;
class thread_coop;
class UMIConsensusCaller;
namespace UMI_MODEL {
class LocusAlleleCount;
class LocusDepthCount;
struct StepFrames;
struct TidInterval;
class UMIErrorModel;
}

// The batches of a step's clusters: clusters of sizes (pairs or reads, each
// weighing weightPer) in runs that close once their weight exceeds 1999. A
// step of at most 2000 elements, or one without a pool, is one inline run.
struct UmiBatches {
    bool inlineRun = false;
    std::vector<std::pair<int, int>> ranges;
};
UmiBatches umi_consensus_batches(const std::vector<int64_t>& sizes, int weightPer, bool pooled);
// The same into out, whose room is kept.
void umi_consensus_batches(const std::vector<int64_t>& sizes, int weightPer, bool pooled, UmiBatches& out);

// The value of umi_ecc_dist, umi_ecc_lev_dist or umi_ecc_mode, read as
// leniently as the other UMI options; a value whose arithmetic would wrap
// throws InvalidArgument "<stage>: invalid <option> <text>".
int umi_ecc_option(const std::string& stage, const char* option, const char* text);

// True when the score-info header holds the first error-model line.
bool has_consensus_model(const VCFHeader& header);

// Written records handed back for the next windows' copies, so that a warm
// run allocates no record per read. Taken by the walker and its batches,
// given back by the writer task.
class UmiRecordPool {
public:
    UmiRecordPool() = default;
    UmiRecordPool(const UmiRecordPool&) = delete;
    UmiRecordPool& operator=(const UmiRecordPool&) = delete;
    ~UmiRecordPool();
    // A spare record, else a new one.
    bam1_t* take();
    // Keeps q's records (frees what the pool will not hold) and empties q.
    void give(PassThroughQueue& q);

private:
    std::mutex mutex_;
    std::vector<bam1_t*> spare_;
};

class UmiContext {
public:
    explicit UmiContext(const ReadFileHeader* header);
    // An engine copy: settings copied, barcode model shared, own statistics
    // and reference window.
    UmiContext(const UmiContext& stage, bool engineCopy);
    ~UmiContext();
    UmiContext(const UmiContext&) = delete;
    UmiContext& operator=(const UmiContext&) = delete;

    // Applies the stage's UMI options (unknown keys are ignored); set the
    // stage name first, errors carry it.
    void setOptions(const std::map<std::string, std::string>& options);
    // Fills the model slots from the score-info header, then initConsensus.
    void loadModels(const VCFHeader& header);
    // Drops duplex models without their simplex ones, builds the callers of
    // the models present and the barcode model: exact grouping for
    // umi_ecc_dist 0, else grouping by match.
    void initConsensus();
    // Loads a dumped model set (base path + ".base", ".indel",
    // ".duplex.base", ".duplex.indel"; missing files are skipped), then
    // initConsensus.
    void loadModelFiles(const std::string& base);

    // Pass 1, per step: an empty allele table over the stretches of
    // [start, end) that reads cover at least model_locus_min_depth deep, or
    // null; also sets the training's minimum base quality from the reads.
    std::unique_ptr<UMI_MODEL::LocusAlleleCount> collectLocusDepth(Locus start, Locus end,
                                                                   const std::vector<Read*>& reads, thread_coop* pool);
    // The same, leaving the context as it is: the step's minimum quality
    // goes to minQual (-1 when the reads are too few to set it), so steps
    // may be trained side by side.
    std::unique_ptr<UMI_MODEL::LocusAlleleCount> collectLocusDepth(Locus start, Locus end,
                                                                   const std::vector<Read*>& reads, thread_coop* pool,
                                                                   int& minQual) const;
    // Pass 1, per step: false when too few of reads lie near [start, end)
    // for collectLocusDepth to find a stretch (a cheap count, no bases read).
    bool mayReachTrainingDepth(Locus start, Locus end, const std::list<Read*>& reads) const;
    // Pass 1: the observations of the clusters' UMI groups into target.
    void collectModelData(const PairedReadClusterArray& pairs, const SingleReadClusterArray& singles, Locus start,
                          Locus end, UMI_MODEL::LocusAlleleCount& target, thread_coop* pool);
    // The same with the step's minimum base quality given, and the frames it
    // shares with its neighbouring steps.
    void collectModelData(const PairedReadClusterArray& pairs, const SingleReadClusterArray& singles, Locus start,
                          Locus end, UMI_MODEL::LocusAlleleCount& target, thread_coop* pool, int minQual,
                          const UMI_MODEL::StepFrames* frames = nullptr) const;
    // Pass 1, at the end: fits the models to alleleCounts and adds the
    // consensus_mod_<n> lines; "Not enought data" when none could be.
    void saveModels(VCFHeader& header);
    // Precomputed depth counts over intervals from path (per position, in
    // interval order: the base then the indel counts, native int32) become
    // depthCounts; alleleCounts gets the sites they select (at least 1000
    // deep, at most 1000000 sites), zeroed. Not called by the stages.
    void loadTrainingPrepData(const std::vector<UMI_MODEL::TidInterval>& intervals, const std::string& path);
    // The fitted models saved to base + ".base" ... (debug).
    void dumpModels(const std::string& base);
    const UMI_MODEL::UMIErrorModel* model(int slot) const { return models_[slot].get(); }
    // An engine copy uses the stage's callers.
    const UMIConsensusCaller* simplexCaller() const { return simplexCaller_ ? simplexCaller_.get() : sharedSimplex_; }
    const UMIConsensusCaller* duplexCaller() const { return duplexCaller_ ? duplexCaller_.get() : sharedDuplex_; }

    // Loads the reference around [start, end) of the shard's contig; returns
    // the window end. A failed fetch throws, naming the contig and range.
    Locus fetchRef(const AlgoContext& context, Locus start, Locus end);

    void setDuplexStrand(PairInfo& info) const;
    void setDuplexStrand(SingleInfo& info) const;

    // Splits the step's clusters by UMI and appends, for positions in
    // [emitStart, stepEnd), each group's survivor and the duplicate-flagged
    // other reads to out. Batches run on the pool when the step is large.
    void consensus(const PairedReadClusterArray& pairs, const SingleReadClusterArray& singles, Locus emitStart,
                   Locus stepStart, Locus stepEnd, std::set<Read*>& readSet, PassThroughQueue& out,
                   thread_coop* pool);
    void consensusOnePair(const PairedReadClusterArray& clusters, int first, int end, Locus emitStart,
                          Locus stepStart, Locus stepEnd, std::set<Read*>& readSet, PassThroughQueue& out,
                          std::mutex* mutex, thread_coop* pool);
    void consensusOneSingle(const SingleReadClusterArray& clusters, int first, int end, Locus emitStart,
                            Locus stepStart, Locus stepEnd, std::set<Read*>& readSet, PassThroughQueue& out,
                            std::mutex* mutex, thread_coop* pool);

    // Aligns a consensus record afresh to the step's reference over
    // [windowStart, windowEnd) (clipped to the fetched window): position,
    // CIGAR, end and bin are rewritten in place.
    void realignConsensusRecord(bam1_t* record, int windowStart, int windowEnd) const;
    // Moves the soft-clip edges of the records to where their bases start and
    // stop agreeing with the step's reference (umi_polish_sc 0: nothing
    // changes); a record the move leaves wholly clipped is freed and dropped.
    void polishConsensus(std::deque<bam1_t*>& records) const;

    BarcodeECCModelBase* barcodeModel() const { return barcode_; }
    const std::vector<char>& refBases() const { return refBases_; }
    Locus refStart() const { return refStart_; }
    Locus refEnd() const { return refEnd_; }
    bool owner() const { return !nonOwning_; }

    const ReadFileHeader* header = nullptr;
    UMIParam simplex;
    UMIParam duplex;
    const DedupParams* dedupParams = nullptr;
    int umi_ecc_dist = 1;
    int umi_ecc_lev_dist = 0;
    int umi_ecc_mode = 0;
    int rna = 0;
    int debug = 0;
    int umi_polish_sc = 1;
    int umi_model_min_base_qual = 0;
    int rewriteUmiTag = 1;
    int rmdup = 0;
    std::string stageName;
    // Debug dumps go here (beside the output); model files pass through
    // tempDir, the run's private directory (TMPDIR or /tmp when empty).
    std::string dumpDir;
    std::string tempDir;
    // Pass 1: the tallies of every step (the stage's: of every engine).
    std::unique_ptr<UMI_MODEL::LocusAlleleCount> alleleCounts;
    std::unique_ptr<UMI_MODEL::LocusDepthCount> depthCounts;
    ConsensusStat stats;
    int refPadding = 20;

    // Mate fixing: the step's fixes (set by the engine before each step),
    // applied to every source read written; each applied change is noted
    // (bits: 1 mate-unmapped flag, 2 mate-reverse flag, 4 template length)
    // for the engine's counters.
    struct MateFixNote {
        const Read* read;
        uint8_t changes;
    };
    const MateFixMap* mateFix = nullptr;
    int fixIsize = 0;
    std::vector<MateFixNote> mateFixNotes;
    void applyMateFix(const Read* r, bam1_t* b, std::vector<MateFixNote>& notes) const;

    // Where the copies of source reads come from (the engine's; none: new).
    UmiRecordPool* records = nullptr;
    bam1_t* newRecord() const { return records ? records->take() : bam1_init(); }

private:
    std::string newTempFile() const;
    // Slots: simplex base, simplex indel, duplex base, duplex indel.
    std::unique_ptr<UMI_MODEL::UMIErrorModel> models_[4];
    std::unique_ptr<UMIConsensusCaller> simplexCaller_, duplexCaller_;
    const UMIConsensusCaller* sharedSimplex_ = nullptr;
    const UMIConsensusCaller* sharedDuplex_ = nullptr;
    int nonOwning_ = 0;
    BarcodeECCModelBase* barcode_ = nullptr;
    Locus refStart_ = 0, refEnd_ = 0;
    std::vector<char> refBases_;
};

#endif
