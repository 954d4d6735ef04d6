#ifndef ALGO_VARCAL_VARCAL_H
#define ALGO_VARCAL_VARCAL_H

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "base/JavaRandom.h"
#include "algo/vqsr/VarCalData.h"
#include "algo/vqsr/VarCalParam.h"
#include "algo/vqsr/VariantDatum.h"
#include "base/PageAllocator.h"

class GaussianMixtureModel;

// One shard's datums: made on a worker thread, freed on the main one once
// gathered (see PageAllocator).
using DatumChunk = std::vector<VariantDatum, PageAllocator<VariantDatum>>;

// --algo VarCal: labels the input calls from training resources, trains a
// good and a bad Gaussian mixture on their annotations in close, and writes
// every call's VQSLOD (the recalibration VCF), the tranches and plot data.
class VarCal : public Algo {
public:
    class Engine;
    class Result;

    VarCal(AlgoContext& context, int argc, char** argv);
    ~VarCal() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;

    int32_t varType = kVarTypeSNP;
    std::string varTypeText = "SNP";
    bool allPoly = false;
    double targetTitv = 2.15;
    int32_t plotSampleSize = 1000;
    int32_t plotSimuSteps = 60;
    std::vector<std::string> annotations;
    std::string output, plotFile, inputVcf;
    std::vector<double> tranches;
    std::string tranchesFile;
    std::set<std::string> ignoredFilters;
    std::vector<std::string> aggregatePaths;
    std::vector<std::pair<std::string, std::string>> resources;  // path, parameter text
    std::vector<VariantDatum> datums;                            // genome order, filled in close
    std::vector<double> means, sigmas;
    VarCalParam param;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    int64_t seed = 47382911;
    std::unique_ptr<JavaUtil::Random> rng;
    std::vector<std::unique_ptr<VCFCache>> aggregateCaches;
    std::vector<std::unique_ptr<TrainingDataSource>> sources;
    std::unique_ptr<VCFCache> inputCache;
    std::string commandLine;  // quoted, escaped and redacted

    // The steps of close, public for the tests.
    void prepareAnnotations();
    void recalibrate();
    void normalizeData();
    void createTranches(const std::vector<Datum*>& scored);
    void writeRecalFile(const std::vector<Datum*>& scored);
    // The plot sample and file; positive and negative are the training lists.
    void writePlotData(std::vector<Datum*>& positive, std::vector<Datum*>& negative, GaussianMixtureModel* good,
                       GaussianMixtureModel* bad);
    void writePlotFile(std::vector<Datum*>& sample, GaussianMixtureModel* good, GaussianMixtureModel* bad);

private:
    void parseOptions(int argc, char** argv);
    void probePlotFile();
    // Moves the merged shards' datums into datums, one shard at a time, so
    // that the peak stays near one copy.
    void gatherData();

    std::vector<DatumChunk> merged_;  // shard order
};

class VarCal::Result : public Algo::Result {
public:
    DatumChunk datums;
    int64_t size() const override { return 1024 + int64_t(datums.size()) * 160; }
};

class VarCal::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, VarCal* stage);
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    void collectData(Locus start, Locus end, const std::vector<const VCFCache::Event*>& records, bool aggregate);

private:
    VarCal* stage_;
    std::vector<std::unique_ptr<VCFCache>> aggregates_;
    std::vector<std::unique_ptr<TrainingDataSource>> sources_;
    std::unique_ptr<VCFCache> input_;
    std::vector<const VCFCache::Event*> records_;
    DatumChunk datums_;
    std::vector<std::pair<int32_t, uint32_t>> posIndex_;  // (pos, datum index), sorted
};

// Shuffles a list in place with the generator (nothing for fewer than two).
void shuffleDatums(std::vector<Datum*>& list, JavaUtil::Random& rng);

#endif
