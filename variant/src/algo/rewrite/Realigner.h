#ifndef ALGO_REALIGN_REALIGNER_H
#define ALGO_REALIGN_REALIGNER_H

// The stage "Realigner": rewrites the input reads into a BAM or CRAM in which
// reads around indels are realigned together and mate fields agree. Each
// engine walks its shard widened by max_isize_for_matefix + 500 bases so that
// targets and pairs across a shard seam are seen whole by both neighbours;
// only the reads placed in the shard itself are written.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/ReadWriterAlgo.h"
#include "algo/rewrite/RealignConsensus.h"
#include "algo/rewrite/RealignMateFixer.h"
#include "algo/rewrite/RealignRead.h"
#include "algo/rewrite/RealignTargets.h"
#include "readdata/Interval.h"

class Read;
class VCFCache;

class Realigner : public ReadWriterAlgo {
public:
    class Engine;
    typedef realign::Event Event;
    typedef realign::LocusState LocusState;

    // Reads that feed target creation have none of these extended-flag bits:
    // unmapped, secondary, QC fail, duplicate, and the statuses bad mate,
    // malformed, no MAPQ, MAPQ 0, bad CIGAR, N in CIGAR.
    static const uint32_t kTargetReadMask = 0x4 | 0x100 | 0x200 | 0x400 | (0x3fu << 16);
    // Reads that may be cleaned have none of these: duplicates and reads
    // without MAPQ stay eligible.
    static const uint32_t kCleanReadMask = 0x4 | 0x100 | 0x200 | ((0x1u | 0x2u | 0x8u | 0x10u | 0x20u) << 16);

    Realigner(AlgoContext& context, int argc, char** argv);
    ~Realigner() override;

    Algo::Engine* newEngine(const AlgoContext& context) override;
    void inputFiles(std::vector<std::string>& in) const override;

    std::vector<std::string> knownSitePaths;
    std::vector<std::unique_ptr<VCFCache>> knownSites;
    int32_t chunkSize = 10000;
    bool hasIntervalList = false;
    uint32_t targetReadMask = kTargetReadMask;
    std::map<std::string, std::vector<Interval>> intervalMap;
    bool allPlatformsExcluded = true;
    bool somePlatformExcluded = false;
    int32_t maxIsizeForMatefix = 3000;
};

class Realigner::Engine : public ReadWriterAlgo::Engine {
public:
    static const Locus kNoLimit = 0xffffffffu;

    Engine(const AlgoContext& context, Realigner* algo);
    ~Engine() override;

    void init() override;
    void exec(Locus stepStart, Locus stepEnd) override;

    // Hands the fetched reads after the last emitted one to the mate fixer,
    // in order, up to the first that ends past limit.
    void emitReads(Locus limit);
    typedef std::unordered_map<const Read*, realign::AlignedRead*> OutputMap;

    // Realigns the reads of a valid target when a consensus improves them
    // enough and hands them all on, in output order.
    void cleanTarget(const Event& target);
    // Fills out with the reads to rewrite (the aligned reads stay owned by
    // the engine until the target is written).
    void cleanReads(const Event& target, std::vector<Read*>& readsToClean, OutputMap& out);
    void outputCleanedReads(std::vector<Read*>& readsToClean, std::vector<Read*>& readsNotToClean,
                            const OutputMap& out);

    RealignMateFixer mateFixer;

private:
    Realigner* realigner() const { return static_cast<Realigner*>(algo); }
    bool eligible(const Read* r) const;

    Locus windowStart_ = 0;
    Locus extendedEnd_ = 0;
    Locus targetStart_ = 0;
    std::vector<Event> events_;
    std::vector<VCFCache*> known_;
    realign::TargetCreator targets_;
    const std::vector<Interval>* intervals_ = nullptr;
    size_t intervalIndex_ = 0;
    Read* lastEmitted_ = nullptr;
    std::list<Read*> fetched_;
    std::list<Read*>::iterator next_;  // the read after lastEmitted_ in fetched_
    std::vector<Read*> toClean_, notToClean_;
    std::vector<RealignMateFixer::Item*> items_;
    std::string line_;
    // Per target.
    void knownConsensuses(int32_t start, int32_t end, int32_t leftMostIndex, const std::vector<Read*>& reads,
                          const std::vector<char>& covered);
    void applyConsensus(realign::Consensus& best, int32_t leftMostIndex, OutputMap& out);
    void printConsensus(const realign::Consensus& c);
    std::string window_;
    std::vector<std::unique_ptr<realign::AlignedRead>> owned_;
    std::vector<realign::AlignedRead*> altReads_;
    std::vector<realign::Consensus> altCons_;
    std::unordered_set<std::string> conStrings_;
    std::vector<int32_t> readIdx_, positions_;
    OutputMap outMap_;
};

#endif
