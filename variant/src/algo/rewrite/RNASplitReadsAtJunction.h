#ifndef ALGO_REWRITE_RNASPLITREADSATJUNCTION_H
#define ALGO_REWRITE_RNASPLITREADSATJUNCTION_H

// The stage "RNASplitReadsAtJunction": rewrites RNA alignments so that no
// record spans a skipped region. Each step processes a window lagging
// readahead bases behind the walk, so the junctions of reads ahead of it are
// known when its overhangs are judged.

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/ReadWriterAlgo.h"
#include "algo/rewrite/JunctionSplitter.h"

class RNASplitReadsAtJunction : public ReadWriterAlgo {
public:
    class Engine;
    class Result;
    typedef std::map<int32_t, int32_t> Histogram;

    RNASplitReadsAtJunction(AlgoContext& context, int argc, char** argv);
    ~RNASplitReadsAtJunction() override;

    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void outputFiles(std::vector<std::string>& out) const override;

    // One "%zu %d" line per bin; bins widen with the largest value.
    static void writeStepHistogram(FILE* out, const Histogram& h);
    static int32_t binWidth(int32_t largest);

    int32_t readbehind = 600;
    int32_t readahead = 300;
    int32_t ignoreOverhang = 0;
    int32_t overhangMaxBases = 40;
    int32_t overhangMaxMismatches = 1;
    int32_t mapqFrom = -1, mapqTo = -1;
    std::string readsHistPath, splicesHistPath;
    Histogram readsPerStep, splicesPerStep;

private:
    void writeHistogramFile(const std::string& path, const Histogram& h) const;
};

class RNASplitReadsAtJunction::Result : public ReadWriterAlgo::Result {
public:
    Result(const std::string& part, WriterDataImpl* data) : ReadWriterAlgo::Result(part, data) {}
    Histogram readsPerStep, splicesPerStep;
};

class RNASplitReadsAtJunction::Engine : public ReadWriterAlgo::Engine {
public:
    Engine(const AlgoContext& context, RNASplitReadsAtJunction* algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    void processStep(Locus procStart, Locus procEnd, const std::list<Read*>& reads);

    uint32_t refStart = 0, refEnd = 0;
    std::vector<char> refBases;
    rnasplit::OverhangFixer fixer;
    Histogram readsPerStep, splicesPerStep;

private:
    RNASplitReadsAtJunction* splitter() const { return static_cast<RNASplitReadsAtJunction*>(algo); }

    std::list<Read*> fetched_;
    std::vector<rnasplit::OutputRead> out_;
};

#endif
