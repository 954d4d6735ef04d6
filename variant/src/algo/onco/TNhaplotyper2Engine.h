#ifndef ALGO_ONCO_TNHAPLOTYPER2ENGINE_H
#define ALGO_ONCO_TNHAPLOTYPER2ENGINE_H

// The per-worker engine of TNhaplotyper2. It walks the loci of a shard (and a
// margin around it) one step at a time, 100 loci behind the driver: a pileup
// summary of the tumour and the normal reads per locus, the activity test
// (tumour LOD, normal evidence, germline and panel-of-normals sites), the
// activity into the active-region tracker, depth into the depth tracker, and
// the callable loci of the shard. Every per-step array is flat and reused, so
// a warm engine allocates nothing per read or locus.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/AssemblerChoice.h"
#include "algo/onco/TNhaplotyper2.h"
#include "algo/vcall/ActiveRegionTracker.h"
#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/RegionDepthTracker.h"
#include "algo/vcall/StretchOwner.h"
#include "readdata/Allele.h"
#include "readdata/Interval.h"
#include "readdata/ReadClip.h"
#include "readdata/VariantContext.h"

class AssemblyResultSet;
class TimerStats;
class Haplotype;
class Read;

// One haplotype event or given allele at a reference position: haplotype
// -1 for a given allele; an empty ALT marks a position inside an event of
// the haplotype (or a given record without ALT). ALT flags 0x80000000: not
// a substitution.
struct SiteEvent {
    int32_t haplotype = -1;
    Allele ref;
    Allele alt;
};
typedef std::map<Locus, std::vector<SiteEvent>> SiteEventMap;

// Which assemblers a region runs: the feature-graph fallback only in mode 4
// itself (not with the multi-k-mer bit).
AssemblerChoice planTumorAssemblers(int assembleMode, int depth, int resampleDepth);

// The given record's alleles at pos as the region takes them (sharing
// suffix, then prefix, removed; ALT-less records as a REF base), appended
// to out at their positions; strings keeps their bases. alts are the
// comma-separated ALT column, "." for none; windowEnd bounds the REF.
void addGivenRecord(Locus pos, const char* ref, int refLen, const char* alts, int altsLen, Locus windowEnd,
                    std::deque<std::string>& strings, SiteEventMap& out);

// Splices the given alleles into the first five haplotypes of set that can
// take them (reference first) and adds the new haplotypes to set; alleles
// that some assembled haplotype already carries are left out.
void spliceGivenAlleles(AssemblyResultSet& set, const SiteEventMap& given, int maxMnpDistance);

// The events of each haplotype by position with the placeholders inside
// them, and one allele per haplotype (flags 1 for the reference).
void listHaplotypeEvents(const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes,
                         int maxMnpDistance, SiteEventMap& events, std::vector<Allele>& haplotypeAlleles);

// The haplotype a read is realigned to from its likelihood row: the best,
// or among those within 0.2 of it the one with the fewest CIGAR operations
// (the reference first on a tie) when the runner-up is that close.
size_t chooseRealignHaplotype(const double* row, const std::vector<const Haplotype*>& haplotypes);

// The log10 likelihood a read of len bases must reach on some haplotype to
// count as explained.
double explainedThreshold(int len, double maxErrors);

// The site's allele names: REF (column 0) first, then the ALTs sorted by
// their bases, each with its column in the read x allele matrix.
typedef std::vector<std::pair<std::string, int>> SiteAlleleNames;

// The reads a clean genotype cannot explain: total less the larger of the
// largest count and twice the second largest.
int alleleCountScore(const std::vector<int>& counts, int total);

// Bytes of the padded ALT alleles of the positions in [region.start,
// region.end): an upper bound of what the site step writes.
size_t countExtendedAlleleBases(const Interval& region, const SiteEventMap& events);

// The allele a likelihood row (REF, then one per ALT) supports: -1 for a
// row not scored; an ALT no more than 0.2 above REF counts as REF (margin
// REF - best); else margin is best - runner-up. Empty ALTs take no part.
int bestAlleleOfRead(const std::vector<Allele>& alts, const double* row, double& margin);

// Whether two REF/ALT pairs are the same variant, equal or one the other
// with the same bases appended to both REF and ALT.
bool sameVariant(const char* ref1, int refLen1, const char* alt1, int altLen1, const char* ref2, int refLen2,
                 const char* alt2, int altLen2);

// The ALTs a site keeps (given, or TLOD at least minTumorLod); with gate,
// none unless one non-empty ALT is given or passes both LODs. Dropped ALTs
// get length 0. False when nothing is kept.
bool keepSiteAlleles(std::vector<Allele>& alts, const std::vector<int>& given, const std::vector<double>& tlod,
                     const std::vector<double>& nlod, bool gate, double minTumorLod, double minNormalLod,
                     std::vector<int>& kept);
// Removes the reference bases every kept ALT carries only as padding for a
// dropped longer allele; the new REF length (at least 1).
int trimSitePadding(int refLength, std::vector<Allele>& alts, const std::vector<int>& kept);

// Per read, the reference extent of the read or of its fragment.
struct ReadSpan {
    int64_t start = 0, end = 0;
    bool overlaps(int64_t pos, int64_t refLen) const { return start < pos + refLen && pos < end; }
};
ReadSpan readClipSpan(const ReadClip& c);

// Mates scored together: per read the summed likelihood row of its
// fragment (stored at the fragment's first read, null elsewhere) and the
// fragment's span. Beyond two records of a name, rows are summed up to the
// second primary one.
void buildFragments(const std::vector<ReadClip>& reads, const double* likelihoods, size_t nH,
                    std::vector<const double*>& rows, std::vector<ReadSpan>& spans, std::vector<double>& sums);

class TNhaplotyper2::Engine : public VariantCallAlgo::Engine, public TNhaplotyper2::Param {
public:
    // Flag word of a locus; the locus is active when its low byte is 0.
    enum {
        LOCUS_LOW_TUMOR_LOD = 0x4,
        LOCUS_NO_COVERAGE = 0x8,
        LOCUS_NORMAL_EVIDENCE = 0x10,
        LOCUS_GERMLINE = 0x20,
        LOCUS_PON = 0x40,
        LOCUS_DEBUG_READS = 0x100,
        LOCUS_DEBUG_PILEUP = 0x200,
    };
    enum {
        CLIP_PASS_BASE_FILTER = 1,
        CLIP_EXPLAINED = 2,
        CLIP_SITE_OVERLAP = 4,
        CLIP_SITE_ANNOTATE = 0x80,
        CLIP_CONTAMINATION_KEEP = 0x100
    };
    // Allele codes of the pileup: 0-3 A C G T, 4 N or another letter, 5 indel
    // or soft-clip evidence.
    enum { kCodes = 6, kIndelCode = 5 };

    struct LocusStats {
        int32_t depth;
        int32_t altCount;
        int32_t qualSum;
        int32_t altAllele;
        double entropy;   // tumour only
        double logBeta;   // tumour only
        double logOdds;   // tumour only
        void reset() {
            depth = altCount = qualSum = 0;
            altAllele = -1;
            entropy = logBeta = logOdds = 0;
        }
    };

    Engine(const AlgoContext& context, TNhaplotyper2* stage);
    ~Engine() override;

    void init() override;
    void exec(Locus stepStart, Locus stepEnd) override;
    Algo::Result* done() override;
    void abandon() override { dropPendingRegions(); }

    // Clips too short for the pair HMM get a NaN first likelihood; the others
    // pass the base filter.
    virtual void filterShortClips(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                  std::vector<uint32_t>& clipStatus, double* likelihoods);
    // An owned region piece on its way: reads, clips and depth taken on the
    // engine thread, assembled and trimmed on a pool thread (or the
    // engine's), then scored and called on the engine thread in region
    // order, so that a shard's regions assemble side by side.
    // What scoring a region's reads against its haplotypes leaves for its
    // calls; realigned reads other than the clips' own belong to it.
    struct RegionScore {
        SiteEventMap events;
        std::vector<Allele> haplotypeAlleles;
        std::vector<ReadClip> clips, mateClips, realigned;
        std::vector<double> matrix;
        std::vector<uint32_t> clipStatus;
        std::vector<const Haplotype*> outHaplotypes;
        double costPairHmm = 0, costRealign = 0;
        ~RegionScore();
        void releaseRealigned();
    };
    struct RegionTask {
        Interval region, readWindow, trimmed, padded;
        std::list<Read*> reads;
        std::vector<char> ref;  // of readWindow
        Locus refStart = 0;
        std::vector<ReadClip> clips;
        SiteEventMap given;
        std::deque<std::string> givenStrings;  // the bases given points into
        int depth = 0;
        std::unique_ptr<Haplotype> refHap;
        std::unique_ptr<AssemblyResultSet> set;  // what the trimmed haplotypes came from
        std::vector<std::unique_ptr<Haplotype>> haplotypes;
        RegionScore score;
        double costAssembly = 0;
        bool assembled = false;
        bool hasFuture = false;
        // Claimed ahead of its turn by the engine, while it waited for an
        // older region: its queued job will find it taken.
        bool selfClaimed = false;
        // Set by whoever assembles the task, its pool job or the engine;
        // shared with the job, which may run after the task is gone.
        std::shared_ptr<std::atomic<bool>> claimed;
        std::future<void> future;
        RegionTask();
        ~RegionTask();
    };

    // The region driver (TNhaplotyper2Region.cpp): cuts the regions the
    // tracker has made ready and runs the owned ones; final completes every
    // pending one.
    virtual void processRegions(bool final = false);
    // One piece of an owned region at once: reads, assembly, trimming,
    // calcRegion. Used while debug output is on, which keeps its order.
    virtual void processRegion(const Interval& region);
    // The same in three steps through a RegionTask.
    void addRegion(const Interval& region);
    // Offers the task's assembly to idle pool threads; false when refused.
    bool offerRegion(RegionTask& task);
    // Offers again the pending tasks refused before, while threads are idle.
    void reofferRegions();
    void assembleTask(RegionTask& task);
    void finishRegion(RegionTask& task);
    // Finishes the pending tasks that are assembled, then the oldest until
    // at most two per pool thread remain (none when final).
    void completeRegions(bool final);
    // Waits for the job running region k, meanwhile assembling later
    // regions no job has started and running other pool work.
    void awaitRegion(RegionTask& k);
    // Waits for assembly jobs still running; their reads go back.
    void dropPendingRegions();
    // Reference of window into regionRef and its reads; the number of
    // reference bases.
    int fetchRegion(const Interval& window, std::list<Read*>& reads);
    // Keeps one read per group of reads whose mates lie on another contig
    // or very far away.
    static void pruneDiscordantReads(std::list<Read*>& reads);
    void collectGivenAlleles(const Interval& region, const Interval& window, SiteEventMap& given);
    void assembleRegion(const Interval& window, const Haplotype& ref, const std::vector<ReadClip>& clips,
                        AssemblyResultSet& set, int depth, const SiteEventMap& given);
    void trimRegion(const Interval& region, AssemblyResultSet& set, Interval& trimmed, Interval& padded,
                    std::vector<Haplotype*>& haplotypes);
    // Scores the region's reads against its haplotypes, realigns them,
    // writes the haplotype BAM and hands everything to call_region; what
    // the scoring left stays in score_.
    void calcRegion(const Interval& region, const Interval& hapRegion, const Interval& padded, const Haplotype& ref,
                    const std::vector<const Haplotype*>& haplotypes, std::list<Read*>& reads,
                    const SiteEventMap& given);
    // The scoring and realignment of calcRegion, on any thread (debug
    // lines only with debug set).
    void scoreRegion(const Interval& hapRegion, const Interval& padded, const Haplotype& ref,
                     const std::vector<const Haplotype*>& haplotypes, std::list<Read*>& reads, int debug,
                     RegionScore& score);
    // The rest, on the engine thread in region order.
    void callScored(const Interval& region, const Interval& hapRegion, const Haplotype& ref,
                    const std::vector<const Haplotype*>& haplotypes, std::list<Read*>& reads,
                    const SiteEventMap& given, int debug, RegionScore& score);
    void pairhmm(const Interval& hapRegion, const Interval& padded, const std::vector<Allele>& haplotypeAlleles,
                 const std::vector<ReadClip>& clips, int debug, std::vector<uint32_t>& clipStatus,
                 std::vector<double>& matrix);
    void realign(const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes,
                 const std::vector<Allele>& haplotypeAlleles, const std::vector<double>& matrix, int debug,
                 std::vector<const Haplotype*>& outHaplotypes, std::vector<ReadClip>& clips);
    // The somatic calls of the region's sites, written at its end with ECNT
    // and the phaser's values (TNhaplotyper2Call.cpp).
    virtual void call_region(const Interval& hapRegion, const Haplotype& ref, std::list<Read*>& reads,
                             std::vector<ReadClip>& clips, const std::vector<Allele>& haplotypeAlleles, int debug,
                             const std::vector<double>& matrix, SiteEventMap& events, const SiteEventMap& given,
                             std::vector<uint32_t>& clipStatus, int& counter);
    // The site's alleles at pos, all padded to one REF, and the read (and
    // fragment) x allele likelihood matrices; events are padded in place.
    // False when no read takes part.
    bool siteAlleleLikelihoods(Locus pos, const std::vector<ReadClip>& reads, const std::vector<double>& hapLikelihoods,
                               size_t nH, std::vector<SiteEvent>& events, const std::vector<SiteEvent>& given,
                               int debug, std::vector<uint32_t>& clipStatus);
    // Assigns the annotation reads to alleles and runs the annotators.
    void annotateSite(Locus pos, const Allele& ref, const std::list<Read*>& reads, const std::vector<ReadClip>& clips,
                      const std::vector<Allele>& alts, VariantContext& vc);
    // af per site ALT from the germline resource at pos (unchanged without
    // a match); a record whose AF and ALT counts differ is an error.
    void populationAF(Locus pos, const Allele& ref, const std::vector<Allele>& alts, std::vector<double>& af);
    // Contamination downsampling of a site (TNhaplotyper2Downsample.cpp):
    // CLIP_CONTAMINATION_KEEP for the eligible reads (status bits 1, 2 and 4)
    // the annotators see, after the stated contamination fraction of each
    // sample's confidently assigned reads is taken away. likelihoods: one
    // row of names.size() log10 values per read.
    void downsampleSamples(const std::vector<ReadClip>& reads, const SiteAlleleNames& names,
                           const std::vector<double>& likelihoods, int debug, std::vector<uint32_t>& clipStatus);
    void contaminationDownsample(const std::vector<ReadClip>& reads, std::vector<uint32_t>& clipStatus,
                                 uint32_t mask, bool isTumor, double fraction, int debug,
                                 const SiteAlleleNames& names, const std::vector<double>& likelihoods);
    // Scans on past the shard's end while the stretch this shard owns is
    // still active there.
    void followOwnedStretch();

    void calcLoci(Locus begin, Locus end);
    // The step's reads into reads_, those of the step before given back.
    void fetchStepReads(Locus begin, Locus limit);
    void lociCalcSingleRead1(Locus begin, Locus end, const std::list<Read*>& reads);
    void checkActiveLoci(Locus begin);
    void dumpPileupForRead(FILE* out, Locus begin, Locus end, const Read* read, Locus locus) const;

    // The step's state after calcLoci, by locus minus step start.
    bool isActive(size_t i) const { return (locusFlags[i] & 0xff) == 0; }
    double tumorLod(size_t i) const;

    TNhaplotyper2* stage;
    // Seconds of the current region piece, written when the stage keeps costs.
    double costAssembly_ = 0, costPairHmm_ = 0, costRealign_ = 0;
    // Writes the piece's cost line (when the stage keeps costs) however the
    // piece ends.
    struct CostLine {
        Engine& e;
        const Interval& r;
        ~CostLine();
    };
    ActiveRegionTracker tracker;
    RegionDepthTracker depthTracker;
    const PairHMM* hmm;  // the stage's
    std::unique_ptr<AlgoReadCache> readCache;
    int32_t tumorIndex, normalIndex;
    Locus lastRegionStart = 0, lastRegionEnd = 0;
    std::unique_ptr<VCFCache> germline;
    std::vector<std::unique_ptr<VCFCache>> pons;
    std::string bamOutput, tempBamPath;
    std::unique_ptr<HapBamWriter> hapBam;
    uint64_t callable = 0;  // of the current shard
    const Interval* bounds = nullptr;

    std::vector<LocusStats> tumorStats, normalStats;
    std::vector<uint32_t> locusFlags;
    std::vector<char> refBases;  // of the current step, from refStart
    Locus refStart = 0;
    // Work lists of the region steps.
    std::vector<char> siteAlleleBases;
    // The current site, rebuilt at every position.
    Allele siteRef;
    std::vector<Allele> siteAlts;
    std::vector<const SiteEvent*> siteEvents;
    std::vector<int> siteGiven;
    std::vector<std::vector<int>> siteHaplotypes;  // REF, then per ALT
    SiteAlleleNames siteNames;
    std::vector<double> alleleMatrix, fragmentMatrix;
    size_t siteCursor = 0;  // into siteAlleleBases
    std::vector<const double*> fragmentRows;
    std::vector<ReadSpan> fragmentSpans;
    std::vector<ReadSpan> readSpans;
    std::unique_ptr<VCFCache> siteGermline;  // the calling step's own cursors
    std::vector<std::unique_ptr<VCFCache>> sitePons;

protected:
    void addObservation(size_t locus, bool tumor, int code, int qual);
    void summarizeLoci(size_t n);
    void markGivenAlleles(Locus begin, Locus limit);
    bool germlineSite(Locus p, double& af);
    int debugFlags(Locus b, Locus e) const;

    // Tumour observations of the step, flat: code << 16 | quality, with
    // their locus; sorted stably by locus for the summaries.
    std::vector<uint32_t> obsValue_, obsLocus_, obsSorted_, obsStart_;
    // Per locus and code: quality sums and counts.
    std::vector<int32_t> tumorQual_, tumorCount_, normalQual_, normalCount_;
    // Per locus: depth changes of the step's reads (+1 where a covered
    // stretch starts, -1 past its end), summed into the stats' depths.
    std::vector<int32_t> tumorDepthDelta_, normalDepthDelta_;
    std::vector<double> activity_;
    std::vector<int32_t> limits_, depths_;
    std::list<Read*> reads_;
    std::vector<const VCFCache::Event*> events_;
    // The region pipeline's work objects, reused from region to region.
    std::deque<std::unique_ptr<RegionTask>> pendingRegions_;
    StretchOwner stretch_;
    std::vector<Interval> pieces_;
    std::vector<char> regionRef_;
    Locus regionRefStart_ = 0;
    std::unique_ptr<Haplotype> regionRefHap_;
    std::list<Read*> regionReads_;
    std::vector<ReadClip> windowClips_;
    RegionScore score_;
    std::deque<std::string> givenStrings_;
    // Work lists of the calling step.
    std::vector<double> fragmentSums_, tumorRows_, normalRows_, linear_, lods_, nlods_, nalods_, posterior_, af_;
    std::vector<double> prior_;
    std::vector<int> kept_, readAllele_, alleleReadCount_, readSiteOffset_, readSample_;
    std::vector<char> presence_;
    std::vector<std::vector<int>> spareLists_;
    std::vector<SiteEvent> givenAt_;
    std::vector<VariantContext> records_;
    std::vector<GenotypeLikelihoods> noGenotypes_;
    struct AnnotatorClock {
        TimerStats* timer;
        int64_t nanos;  // not yet handed to the timer
    };
    std::vector<AnnotatorClock> annotatorClocks_;  // per annotator of the stage
    std::string altText_;
    Locus refLength_ = 0;  // of the shard's contig in the reference; 0 when unknown
    Locus pileupDumpLocus_ = 0;
    bool hasPileupDump_ = false;
};

#endif
