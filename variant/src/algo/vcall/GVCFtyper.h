#ifndef ALGO_VCALL_GVCFTYPER_H
#define ALGO_VCALL_GVCFTYPER_H

// --algo GVCFtyper: the joint genotyper. Opens many gVCFs, merges their
// headers and sample columns into one output header and merges the records
// of all inputs site by site; --merge joins partial outputs of earlier runs.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/vcall/GVCFtyperSiteMerge.h"
#include "algo/vcall/VariantCallAlgo.h"

class GVCFtyper : public VariantCallAlgo {
public:
    class Engine;
    typedef GVCFtyperParam Param;

    GVCFtyper(AlgoContext& context, int argc, char** argv);
    ~GVCFtyper() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void getStats(Stats& stats) override;
    void inputFiles(std::vector<std::string>& in) const override;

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

private:
    void readInputList(int argc, char** argv);
};

// Per-thread storage of the site merge; engines of both walks derive from it.
class GVCFtyper::Engine : public VariantCallAlgo::Engine {
public:
    Engine(const AlgoContext& context, GVCFtyper* owner);
    ~Engine() override;

    // The shard walk that fills inputStates and calls processSite is not
    // built yet: a step merges nothing.
    void exec(Locus begin, Locus end) override;

    // Merges the inputs' records at pos (the window [refStart, refEnd) with
    // its bases) into one site.
    void processSite(const char* contig, Locus pos, std::vector<InputRecord>& inputs, Locus refStart, Locus refEnd,
                     const char* refBases, const std::vector<VCFCache::Event*>& known);

    const Param* param;
    const std::vector<std::vector<int32_t>>* sampleMap;
    const std::vector<int32_t>* ploidyTable;
    GVCFtyper* owner;
    GVCFtyperSiteMerge siteMerge;
    std::vector<InputRecord> inputStates;
};

#endif
