#ifndef ALGO_ONCO_TNSNV_H
#define ALGO_ONCO_TNSNV_H

// --algo TNsnv: the pileup somatic SNV caller of a tumour and an optional
// matched normal. The stage checks its options and samples, builds its power
// tables and diploid caches, opens its outputs (VCF, call-statistics table,
// coverage and power tracks) and joins the shard files in order, track
// blocks continued across shard seams; with --merge it joins the outputs of
// partial runs.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/onco/DetectionPower.h"
#include "algo/onco/PileupTables.h"
#include "algo/onco/TNsnvCalls.h"
#include "readdata/Read.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"
#include "readdata/VariantContext.h"

class TNsnv : public Algo {
public:
    class Engine;
    class Result;

    // Output slots.
    enum { kCallStats = 0, kVcf = 1, kStdCov = 2, kQ20Cov = 3, kPower = 4, kTumorDepth = 5, kNormalDepth = 6,
           kSlots = 7 };

    // Where the track lines stand: whether the next line needs a new block.
    struct TrackCursor {
        std::string firstContig;
        int firstStart = 0;
        std::string blockContig;
        int nextPosition = 0;
        bool first = true;
        bool startBlock(const std::string& contig, int position);
    };

    struct DebugLocus {
        std::string contig;
        Locus start, end;
    };

    TNsnv(AlgoContext& context, int argc, char** argv);
    ~TNsnv() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void getStats(Stats& stats) override;
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;

    // The powers of a reported position, and the value of the power track.
    void fillPowers(LocusCall& call) const;
    double trackPower(const LocusRecord& record) const;
    bool hasNormal() const { return !normalSample.empty(); }

    // Options.
    std::string dbsnpPath;
    std::string tumorSample, normalSample;
    std::vector<std::string> cosmicPaths, ponPaths;
    std::string outputs[kSlots];
    bool detectPon = false;
    bool outOnlyPass = false;
    float minInitTumorLod = 4.0f;
    float minTumorLod = 6.3f;
    float contaminationFrac = 0.02f;
    float minCellMutationFrac = 0;
    double minNormalLod = double(2.2f);
    float minStrandBiasLod = 2.0f;
    float minStrandBiasPower = 0.9f;
    float minDbsnpNormalLod = 5.5f;
    float minNormalAlleleFrac = 0;
    float minTumorAlleleFrac = 0.005f;
    int minBaseQual = 5;
    int maxIndel = 3;
    float maxReadClipFrac = 0.3f;
    float maxMapq0Frac = 0.5f;
    double minPirMedian = 10;
    double minPirMad = 3;
    uint8_t maxAltMapq = 20;
    int maxNormalAltCnt = 2;
    int maxNormalAltQsum = 20;
    double maxNormalAltFrac = 0.03;
    double powerAlleleFrac = double(0.3f);
    bool outAllLocus = false;
    bool outAllAllele = false;
    bool verboseWiggle = false;
    bool moreInfoInVcf = false;  // this stage's own, never the run's
    int mergeTxt = 0;
    bool mergeMode = false;  // a --merge run: joins partial outputs in init
    uint32_t readFlagMask = 0x360704;

    int tumorSampleIndex = -1, normalSampleIndex = -1;
    double contaminationFloor = 0;
    static const double kErrorRate;
    static const int kCachedDepths = 1024;
    std::vector<DebugLocus> debugLoci;
    int debugLevel = 0;
    // Positions of steps with reads, and those reaching the LOD screen and
    // the pileups.
    std::atomic<uint64_t> lociSeen{0}, lociStage2{0}, lociStage3{0};

    // Tables the engines share, read-only once built.
    PileupTables tables;
    TumorPowerTable tumorPower;
    PowerCalculator strandPower;
    NormalPowerTable normalPower, dbsnpNormalPower;
    VarAlleleDiploidModelWithCache diploidHalf, diploidContamination;

    TNsnvOutputSettings outputSettings;
    VCFHeader header;
    std::unique_ptr<VCFWriter> writer;
    std::unique_ptr<VCFCache> dbsnp;
    std::vector<std::unique_ptr<VCFCache>> cosmic, pon;
    FILE* files[kSlots] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    TrackCursor cursor;
    std::vector<std::string> partials;  // --merge inputs

private:
    void parseOptions(int argc, char** argv, bool& mergeMode);
    void setUp();
    void readDebugLoci();
    void findSamples();
    void mergeTextFiles();
    void mergeVcfFiles();
    void copyInto(int slot, const std::string& tempPath);
    void closeFile(int slot);
};

class TNsnv::Result : public Algo::Result, public VCFWriter::Result {
public:
    std::string tempPaths[kSlots];
    TrackCursor cursor;
};

class TNsnv::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, TNsnv* stage);
    ~Engine() override;

    void init() override;
    // One traversal step: counts at every position, a first LOD at the
    // candidates, pileups and the somatic test at the survivors.
    void exec(Locus start, Locus end) override;
    Algo::Result* done() override;

    // One call-statistics line; a null stream writes nothing.
    void writeCallStats(FILE* out, uint32_t position, const LocusCall& locus, const AlleleCall& call);
    // The call-statistics line to the shard's table and the record to the
    // shard's VCF part.
    void writeVcfRecord(uint32_t position, const LocusCall& locus, const AlleleCall& call);
    // One line in each open track file of the shard.
    void writeTrackLine(const LocusRecord& record);

    TNsnv* stage;
    std::unique_ptr<VCFCache> dbsnp;
    std::vector<std::unique_ptr<VCFCache>> cosmic, pon;
    std::string tempPaths[kSlots];
    FILE* files[kSlots] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    std::unique_ptr<VCFWriter> writer;
    TrackCursor cursor;
    // Reference bases of the step, from refStart.
    std::vector<char> refBases;
    Locus refStart = 0;
    VariantContext record;

    // Locus status bits.
    enum { kBadRef = 1, kClosedByFraction = 2, kClosedByLod = 4 };
    // Allele status values.
    enum { kAlleleRef = 1, kAlleleLowFraction = 2, kAlleleLowLod = 4 };

    // The step and its per-locus state (index = position - curStart).
    Locus curStart = 0, curEnd = 0, fetchStart = 0, fetchEnd = 0;
    std::vector<const VCFCache::Event*> dbsnpEvents, cosmicEvents, ponEvents;
    std::vector<LocusRecord> loci;
    std::vector<int32_t> locusStatus;
    std::vector<int32_t> stage1Prefix, stage2Prefix;
    std::vector<uint32_t> stage1Loci, stage2Loci;  // each ends with curEnd

    // Narrows a fresh iterator's window to the read's own fragment for a
    // short opposite-strand pair.
    static void clipToFragment(const Read& read, Read::AlignIter& it);
    // Reference positions under the read's deletions.
    static void getDeletedLoci(const Read& read, std::vector<uint32_t>& out);
    // Reference position per read base (all ones where none), a mark per
    // read base (1 near an insertion, 2 near a deletion) and the deleted
    // positions.
    static void getIndelProximity(const Read& read, std::vector<uint32_t>& refPos, std::vector<uint8_t>& marks,
                                  std::vector<uint32_t>& deletedOut);
    // A read whose bases are not trusted as evidence: XT:A:M, heavily
    // clipped, or many confident mismatches against the step's reference.
    bool isSuspectRead(const Read& read) const;
    bool isTumor(const Read& read) const { return read.sampleIndex() == stage->tumorSampleIndex; }
    char refAt(Locus position) const {
        return position < refStart ? 'N' : refBases[position - refStart];
    }
    bool debugging() const;
    // The LOD term of a base b of quality q for the alternate alt at fraction f.
    double lodTerm(int ref, int alt, int b, int q, double f) const {
        const PileupTables& tb = stage->tables;
        const double e = tb.qualErrorProb[q];
        if (b == ref) return std::log10(f * e / 3 + (1 - f) * (1 - e)) - tb.refLikelihood[ref][alt][b][q];
        if (b == alt) return std::log10(f * (1 - e) + (1 - f) * e / 3) - tb.refLikelihood[ref][alt][b][q];
        return 0;
    }

    // Stage 1: base counts, coverage, tracks, the allele-fraction screen.
    void countSingleReads(const std::list<Read*>& reads);
    void countReadPairs(const std::list<Read*>& pairs);
    void selectByAlleleFraction();
    // Stage 2: the first tumour LOD at the stage-1 loci.
    void scoreSingleReads(const std::list<Read*>& reads);
    void scoreReadPairs(const std::list<Read*>& pairs);
    void selectByInitLod();
    // Stage 3: pileups at the stage-2 loci and the somatic test there.
    void buildPileups(const std::vector<const Read*>& reads);
    void addPileupElement(std::vector<PileupElement>& pileup, const Read& read, int offset, bool tumor, bool suspect,
                          uint8_t mark) const;
    void callLoci();
    // Sum of the per-base LOD terms of the elements carrying every bit of mask.
    double calcAlleleLod(const std::vector<PileupElement>& pileup, uint32_t mask, int ref, int alt, bool debug,
                         double f) const;
    // The elements carrying every bit of mask, one sorted line each.
    static void dumpPileup(FILE* out, const std::vector<PileupElement>& pileup, uint32_t mask);

    std::vector<std::vector<PileupElement>> tumorPileups, normalPileups;

private:
    void closeFiles();
    void fetchKnownSites();
    void setDebugLevels();
    void markKnownSites();
    void dumpReadLists();
    void countBase(LocusRecord& r, bool tumor, char letter, uint8_t qual, uint8_t mapq) const;
    void scoreBase(LocusRecord& r, char letter, uint8_t qual, uint8_t mapq) const;
    // Records one mate of a pair into the pair buffers; only where open is
    // non-null are positions restricted to those loci.
    void recordMate(const Read& mate, int which, bool markTouched, const std::vector<uint32_t>* open);
    // The base the pair-merge rule keeps at locus i: 0 none, 1 first, 2 second mate.
    int pickMate(size_t i, bool mode) const;

    // The somatic test of one candidate base; fills call and sets its status.
    void testAllele(LocusCall& call, int ref, int alt, const std::vector<PileupElement>& tumor,
                    const std::vector<PileupElement>& normal, size_t finalCount, const uint64_t hqCount[4],
                    const uint64_t normalCount[4], const uint64_t normalSum[4]);
    void setFailureReasons(const LocusCall& call, AlleleCall& a) const;
    void reportLocus(LocusCall& call);

    std::list<Read*> fetched, singles, pairs;
    std::vector<const Read*> fetchOrder;
    // Reused by the pileups and the somatic test.
    std::vector<uint32_t> proxRefPos, proxDeleted;
    std::vector<uint8_t> proxMarks;
    std::vector<size_t> forwardOffsets, reverseOffsets;
    MateOverlapResolver mateResolver;
    std::vector<uint32_t> deleted;
    // Pair buffers, one entry per position of the step.
    std::vector<uint8_t> pairBits, pairLetter[2], pairQual[2];
};


#endif
