#ifndef ALGO_VCALL_HAPLOTYPERENGINE_H
#define ALGO_VCALL_HAPLOTYPERENGINE_H

// The per-worker engine of the haplotype caller. It scans the loci of a
// shard for activity (ActivityProfile.cpp), cuts active regions, queues one
// assembly task per region it owns, and completes the tasks strictly in
// region order: gVCF reference blocks for the stretch before each region
// (RefConfidence.cpp), then the region itself.
//
// Ownership at shard seams: an active stretch (a run of regions, each
// starting where the last one ended) belongs to the shard holding its first
// position, which follows it past its own end however long it runs; the
// next shard sees the same stretch start before its own start and begins
// its output where the stretch ends. Both decide from the same activity
// values, so every position is written once and the output does not depend
// on how the genome is sharded.

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/ActiveRegionTracker.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/RegionDepthTracker.h"
#include "algo/vcall/StretchOwner.h"

class RegionCaller;

// Where reference confidence goes: likelihoods (sample s at gl + s * stride),
// indel-informative counts and depths per position, and per-read scratch.
struct RefConfTarget {
    double* gl = nullptr;
    size_t stride = 0;
    int32_t* counts = nullptr;
    int32_t* depth = nullptr;
    std::vector<int32_t>* informative = nullptr;
    std::vector<uint8_t>* qualBuf = nullptr;
    std::vector<uint8_t>* baseBuf = nullptr;
};

// A piece of an inactive stretch whose reads, reference and clips the engine
// gathered; its reference confidence is computed by whichever thread claims
// it first, and the engine writes its blocks in order.
struct Haplotyper::InactivePiece {
    Locus a = 0, b = 0, clipLo = 0, clipHi = 0;
    std::list<Read*> reads;
    std::vector<char> ref;  // from a
    std::vector<ReadClip> clips;
    std::vector<double> gl;
    std::vector<int32_t> counts, depth, informative;
    std::vector<uint8_t> qualBuf, baseBuf;
    // Shared with the pool job, which may run after the piece is reused.
    std::shared_ptr<std::atomic<bool>> claimed;
    std::future<void> future;
};

class Haplotyper::Engine : public VariantCallAlgo::Engine {
public:
    Engine(const AlgoContext& context, Haplotyper* stage);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;
    void abandon() override { dropPendingTasks(); }
    // Waits for assembly jobs still running; their reads go back.
    void dropPendingTasks();
    void writeRecord(VariantContext& vc) override;

    void scanLoci(Locus b, Locus e);
    void processRegions(bool final);
    void addRegion(const Interval& region);
    // Offers the task's job to idle pool threads; false when refused.
    bool offerTask(AssemblyTask& task);
    // Offers again the pending tasks refused before, while threads are idle.
    void reofferTasks();
    void calcRegion(AssemblyTask* task);
    // Leaves the task assembled (state 1); on a pool thread or the engine's.
    virtual void assembleTask(AssemblyTask& task);
    // What a region's pool job does, on whichever thread claims it: the
    // assembly, then the first half of its calling when the task has a
    // caller of its own, its pair HMM and realignment split into jobs of
    // pool when set.
    void runJob(AssemblyTask& task, thread_coop* pool);
    // A region caller of this engine's kind.
    virtual std::unique_ptr<RegionCaller> newRegionCaller();
    // While a pool thread assembles due, the later tasks no thread took.
    void assembleWhileWaiting(AssemblyTask& due);
    // The clips of a new task from its reads and reference.
    virtual void prepareClips(AssemblyTask& task);
    // The records of an assembled region with haplotypes.
    void callTask(AssemblyTask& task);
    // Reference of window into the reference window (non-ACGT as 'N') and
    // the reads of a selected sample with enough mapping quality; the
    // number of reference bases.
    int fetchRegion(const Interval& window, std::list<Read*>& reads);

    // Activity detection (ActivityProfile.cpp).
    void resetLocusBuffers(int n);
    void calcLocusLikelihoods(Locus b, Locus m, const char* ref, const std::list<Read*>& reads);
    void calcActivity(Locus b, Locus m, double* probs, int* spreads);

    // Reference confidence (RefConfidence.cpp).
    void calcRefConfidence(Locus a, Locus e, Locus o, Locus r, const char* ref, const std::vector<ReadClip>& clips,
                           int minQual, int maxIndel);
    void calcRefConfidenceInto(const RefConfTarget& out, Locus a, Locus e, Locus o, Locus r, const char* ref,
                               const std::vector<ReadClip>& clips, int minQual, int maxIndel) const;
    void calcInactive(Locus a, Locus b);
    // Whether inactive stretches are computed in pieces on the pool.
    bool poolsInactive() const;
    // Gathers the pieces of a gap and hands them to the pool.
    void dispatchInactive(const Interval& gap, std::vector<InactivePiece*>& out);
    // Whether every piece was computed by a pool job already.
    static bool piecesReady(const std::vector<InactivePiece*>& pieces);
    // Computes what no job has claimed, then writes the blocks in order.
    void finishInactive(std::vector<InactivePiece*>& pieces);

    // Likelihood values of sample s at buffer position i, width values apart.
    double* likelihoodsAt(int s, int i, int width) { return gl_.data() + size_t(s) * stride_ + size_t(i) * width; }
    int columnOf(const Read* r) const;

    Haplotyper* hstage;
    Param param;
    const PairHMM* pairhmm;
    const RefConfTable* refConf;
    ActiveRegionTracker tracker;
    RegionDepthTracker depthTracker;
    Locus lastRegionStart = 0, lastRegionEnd = 0;
    std::vector<Allele> siteAlleles;
    std::vector<GenotypeLikelihoods> sampleLikelihoods;
    std::deque<std::unique_ptr<AssemblyTask>> pendingTasks;
    std::string tempBamPath;
    std::unique_ptr<HapBamWriter> hapBam;
    AssemblyHistograms histograms;
    bool bufferRecords = false;
    std::vector<VariantContext> pendingRecords;
    std::unique_ptr<RegionCaller> regionCaller;  // its scratch lives from region to region

    // Per-position buffers.
    std::vector<int32_t> locusDepth;  // top bit: non-reference evidence
    std::vector<int32_t> counts;
    std::vector<double> values;

private:
    // Follows an owned stretch that is still active at the end of what was
    // scanned, loading reads further as needed.
    void followOwnedStretch();
    // The reads and reference of the inactive stretch [a, b) into reads and
    // ref; the span of the clips to make, [clipLo, returned end).
    Locus gatherInactive(Locus a, Locus b, std::list<Read*>& reads, std::vector<char>& ref, Locus& clipLo);
    void makeInactiveClips(Locus clipLo, Locus clipHi, const std::list<Read*>& reads,
                           std::vector<ReadClip>& clips) const;
    void computePiece(InactivePiece& piece) const;
    // Waits for (or takes back) every piece still with the pool.
    void drainPieces();

    int capacity_ = 0;
    size_t stride_ = 0;
    std::vector<double> gl_;
    std::list<Read*> reads_;
    std::vector<ReadClip> clips_;
    std::vector<int32_t> informative_;
    std::vector<double> probs_;
    std::vector<int> spreads_;
    std::vector<Interval> pieces_;
    std::vector<const VCFCache::Event*> events_;
    std::vector<uint8_t> qualBuf_;
    std::vector<uint8_t> baseBuf_;
    std::vector<char> refConfBases_;
    Locus scanned_ = 0;       // scanLoci has covered up to here
    StretchOwner stretch_;    // of the regions cut in this shard
    std::vector<std::unique_ptr<InactivePiece>> allPieces_;
    std::vector<InactivePiece*> freePieces_;
    // Callers of the regions handed to the pool, reused once a region is
    // done; only this engine's thread takes and returns them.
    std::vector<std::unique_ptr<RegionCaller>> allCallers_;
    std::vector<RegionCaller*> freeCallers_;
    RegionCaller* takeCaller();
    void returnCaller(AssemblyTask& task);
};

#endif
