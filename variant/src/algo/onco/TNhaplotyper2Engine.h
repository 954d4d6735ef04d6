#ifndef ALGO_ONCO_TNHAPLOTYPER2ENGINE_H
#define ALGO_ONCO_TNHAPLOTYPER2ENGINE_H

// The per-worker engine of TNhaplotyper2. It walks the loci of a shard (and a
// margin around it) one step at a time, 100 loci behind the driver: a pileup
// summary of the tumour and the normal reads per locus, the activity test
// (tumour LOD, normal evidence, germline and panel-of-normals sites), the
// activity into the active-region tracker, depth into the depth tracker, and
// the callable loci of the shard. Every per-step array is flat and reused, so
// a warm engine allocates nothing per read or locus.

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/TNhaplotyper2.h"
#include "algo/vcall/ActiveRegionTracker.h"
#include "algo/vcall/RegionDepthTracker.h"
#include "readdata/Interval.h"

class Read;
struct ReadClip;
struct Allele;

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
    enum { CLIP_PASS_BASE_FILTER = 1 };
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

    // Clips too short for the pair HMM get a NaN first likelihood; the others
    // pass the base filter.
    virtual void filterShortClips(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                  std::vector<uint32_t>& clipStatus, double* likelihoods);
    // The region driver: cuts the regions the tracker has made ready.
    virtual void processRegions();
    // One ready region.
    virtual void processRegion(const Interval& region);

    void calcLoci(Locus begin, Locus end);
    void lociCalcSingleRead1(Locus begin, Locus end, const std::list<Read*>& reads);
    void checkActiveLoci(Locus begin);
    void dumpPileupForRead(FILE* out, Locus begin, Locus end, const Read* read, Locus locus) const;

    // The step's state after calcLoci, by locus minus step start.
    bool isActive(size_t i) const { return (locusFlags[i] & 0xff) == 0; }
    double tumorLod(size_t i) const;

    TNhaplotyper2* stage;
    ActiveRegionTracker tracker;
    RegionDepthTracker depthTracker;
    const PairHMM* pairhmm;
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
    std::vector<double> activity_;
    std::vector<int32_t> limits_, depths_;
    std::list<Read*> reads_;
    std::vector<const VCFCache::Event*> events_;
    Locus pileupDumpLocus_ = 0;
    bool hasPileupDump_ = false;
};

#endif
