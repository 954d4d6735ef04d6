#ifndef ALGO_ONCO_ORIENTATIONBIAS_H
#define ALGO_ONCO_ORIENTATIONBIAS_H

// --algo OrientationBias: counts, per trinucleotide context, the bases seen
// on F1R2 and F2R1 reads of one tumour sample and learns the orientation
// prior table. A sharded run writes a partial file instead; a run with
// --merge joins partial files and learns from their sum.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/onco/OrientationBiasFiles.h"

class AlgoReadCache;
class Read;

class OrientationBias : public Algo {
public:
    class Engine;
    class Result;

    OrientationBias(AlgoContext& context, int argc, char** argv);
    ~OrientationBias() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;

    // Fold the sets (all contexts, all single-alt names) onto the canonical
    // contexts and names.
    static void foldRefHistograms(HistogramSet& ref);
    static void foldAltHistograms(HistogramSet& alt);

    // Options.
    int minBaseQual = 20;
    int minMapQual = 20;
    int minMedianMapQual = 50;
    int maxDepth = 200;
    static const int kMaxDepthLimit = OrientationBiasFiles::kMaxDepth;
    std::string tumorSample;
    float maxIndelRatio = 0.01f;
    std::string f1r2Stats;
    int trimItrErrors = 1;
    uint32_t readFlagMask = 0x360704;
    bool mergeMode = false;

    std::string output;
    std::string altTablePath;  // empty until known (a temporary one at init)
    std::string refHistogramPath, altHistogramPath;
    std::vector<std::string> partials;
    int tumorSampleIndex = -1;

    std::unique_ptr<AlgoReadCache> readCache;
    OrientationCounts counts;
    std::vector<SiteStats> mergedRows;  // a merge run's alt rows, file by file

private:
    void parseOptions(int argc, char** argv);
    void checkTraversal();
    void setUpTraversal();
    void mergePartialFiles();
    void openAltTable();
    void closeAltTable();
    void writePartialFile();
    void learnAndWrite();

    FILE* altTable = nullptr;
    bool altTableTemporary = false;
};

// Per-shard counts: non-zero cells of the flat (name x bin) arrays and the
// rows of sites with two or more alt reads.
class OrientationBias::Result : public Algo::Result {
public:
    struct Cell {
        uint32_t index;  // name * bins + bin
        uint32_t count;
    };
    std::vector<Cell> ref;
    std::vector<Cell> alt;
    std::vector<SiteStats> altSites;
};

class OrientationBias::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, OrientationBias* stage);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    // Sites of [chunkStart, chunkEnd) built from the reference and the reads;
    // public for the tests, which feed reads of their own.
    void countChunk(Locus chunkStart, Locus chunkEnd, const char* ref, int refLength, Locus refStart,
                    const std::list<Read*>& reads);

    // Positions per pass: bounds the per-site arrays whatever the step length.
    static const int kChunk = 4096;

private:
    void countRead(const Read* read, Locus stepStart, Locus stepEnd);
    void summarizeSites(const char* ref);
    int medianMapQual(int site);
    // Counts per (name, depth bin) of one shard: a flat array over the first
    // bins, a map beyond them (only deep max_depth settings get there).
    struct Cells {
        int width = 0;                  // bins held flat
        int numBins = 0;
        std::vector<int32_t> flat;      // names x width
        std::vector<uint32_t> touched;  // flat cells that are not zero
        std::map<uint32_t, uint32_t> deep;
        void init(size_t names, int bins);
        void add(int name, int bin) {
            if (bin < width) {
                const uint32_t i = (uint32_t)name * width + bin;
                if (flat[i]++ == 0) touched.push_back(i);
            } else {
                ++deep[(uint32_t)name * numBins + bin];
            }
        }
        // Moves the non-zero cells out (index name * bins + bin).
        void flush(std::vector<Result::Cell>& out);
    };

    OrientationBias* stage_;
    std::unique_ptr<AlgoReadCache> cache_;
    std::list<Read*> reads_;
    std::vector<char> ref_;

    // Per site of the current chunk.
    Locus siteBase_ = 0;
    int numSites_ = 0;
    std::vector<int32_t> bases_;     // per site A, C, G, T, then F1R2 A, C, G, T
    std::vector<int32_t> indels_;
    std::vector<uint32_t> mq_;       // per site 256 mapping-quality bins
    std::vector<int32_t> mqCount_;
    std::vector<uint8_t> mqLo_, mqHi_;

    // Per shard.
    Cells refCells_, altCells_;
    std::vector<SiteStats> altSites_;
};

#endif
