#ifndef ALGO_VCALL_GVCFTYPER_H
#define ALGO_VCALL_GVCFTYPER_H

// --algo GVCFtyper: the joint genotyper. Opens many gVCFs, merges their
// headers and sample columns into one output header, merges the records of
// all inputs site by site and genotypes all samples jointly into one
// multi-sample VCF; --merge joins partial outputs of earlier runs.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/vcall/GVCFtyperSampleData.h"
#include "algo/vcall/GVCFtyperSiteMerge.h"
#include "algo/vcall/VariantCallAlgo.h"
#include "readdata/Interval.h"

class FAHandle;

class GVCFtyper : public VariantCallAlgo {
public:
    class Engine;
    class ShardEngine;
    class Streamer;
    class StreamEngine;
    class StreamResult;
    class StreamHandler;
    struct StreamTask;
    typedef GVCFtyperParam Param;

    GVCFtyper(AlgoContext& context, int argc, char** argv);
    ~GVCFtyper() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void getStats(Stats& stats) override;
    // Streaming: every shard, NO_COOR too, takes its turn in shard order.
    bool ignoreNoCoor() const override { return !streamer; }
    void inputFiles(std::vector<std::string>& in) const override;
    // The standard annotators, then GTFixer in front of them.
    void initAnnotators() override;

    // Opens and checks every input, merges the headers into `header` and
    // fills inputCaches, inputSampleIndex, ploidies and param.modelInputs.
    void mergeVCFHeaders();

    Param param;
    int32_t ioThreads = 0;
    int32_t ioQueueDepth = 0;
    int32_t ioWindowSize = 0;
    int32_t ioMinSkip = 0;
    std::vector<std::string> inputPaths;  // in command-line order
    std::vector<std::string> annotationArgs;
    std::vector<std::vector<int32_t>> inputSampleIndex;
    std::vector<std::unique_ptr<VCFCache>> inputCaches;
    std::vector<int32_t> ploidies;
    // PL and ML: written by the genotype fix-up of joint calling, never by a
    // standard annotator.
    std::set<std::string> fixerKeys;
    bool mergeMode = false;
    std::unique_ptr<Streamer> streamer;
    // The run's targets per contig (none without an interval list).
    std::map<std::string, std::vector<Interval>> targets;
    // p is called by a run: inside a target, or any position without them.
    bool inTargets(const char* contig, Locus p) const;

private:
    void readInputList(int argc, char** argv);
};

// Reads the reference window of [start, end): 10 bases before, 110 after,
// cut at the contig's end (end is lowered to it). A contig the reference
// lacks gives an empty window; a failed read throws RuntimeError.
void fetch_ref(FAHandle* reference, const char* contig, Locus& start, Locus& end, std::vector<char>& bases,
               Locus& refStart, Locus& refEnd);

// Walks one input's records of a range (file order, sorted by start)
// position by position; the record of a position is the first that starts
// there, else the first that covers it.
class InputCursor {
public:
    void reset(const std::vector<const VCFCache::Event*>* records);
    // Positions in increasing order; null when no record covers p.
    const VCFCache::Event* advance(Locus p);

private:
    const std::vector<const VCFCache::Event*>* records_ = nullptr;
    size_t next_ = 0;
    std::vector<const VCFCache::Event*> active_;  // started, not yet ended
};

// Per-thread storage of the site merge and the joint genotyping; the
// engines of both walks derive from it and feed it positions in order.
class GVCFtyper::Engine : public VariantCallAlgo::Engine {
public:
    struct Deletion {
        const char* contig;
        Locus start, end;
    };

    Engine(const AlgoContext& context, GVCFtyper* owner);
    ~Engine() override;

    // Merges the inputs' records at pos (the window [refStart, refEnd) with
    // its bases), genotypes all samples and writes the site through
    // writeRecord. With deriveOnly nothing is written: the site only notes
    // the deletions it calls, as the position before a seam must.
    void processSite(const char* contig, Locus pos, std::vector<InputRecord>& inputs, Locus refStart, Locus refEnd,
                     const std::vector<char>* refBases, const std::vector<VCFCache::Event*>& known,
                     bool deriveOnly = false);
    // QUAL and the called ALT count of a likelihood site; keeps "*" only
    // inside a called deletion and notes the deletions called here.
    int computeSiteQual(const char* contig, Locus pos, double& qual);

    const Param* param;
    const std::vector<std::vector<int32_t>>* sampleMap;
    const std::vector<int32_t>* ploidyTable;
    GVCFtyper* owner;
    GVCFtyperSiteMerge siteMerge;
    GVCFtyperSampleData sampleData;
    std::vector<InputRecord> inputStates;
    // Called deletions that may cover later positions of the walk.
    std::vector<Deletion> pendingDeletions;

private:
    std::string bndHap_;
};

// The engine of the shard path: reads its shard's records of every input
// through its own cache clones and writes the shard's temporary VCF. A
// record is written only by the shard holding its position; the deletions
// called before the shard that reach into it are derived again first.
class GVCFtyper::ShardEngine : public GVCFtyper::Engine {
public:
    ShardEngine(const AlgoContext& context, GVCFtyper* owner);
    ~ShardEngine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    std::vector<std::unique_ptr<VCFCache>> inputClones;

private:
    void deriveSeamDeletions(Locus shardStart);
    void clearInputStates();

    std::vector<std::vector<const VCFCache::Event*>> records_;  // per input, this step
    std::vector<InputCursor> cursors_;
    std::vector<uint8_t> flags_;  // per position of the step: 1 a record starts, 2 covered
    std::vector<Locus> seamSites_;
    bool shardStart_ = true;
};

#endif
