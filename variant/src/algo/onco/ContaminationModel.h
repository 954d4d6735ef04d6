/*
 * Declares the contamination algorithm together with its per-worker Engine and the Result that
 * passes between them. Options and gathered records sit in the algorithm, which the engine reaches
 * through stage(). An engine works step by step with buffers of its own and collects finished
 * records in a Result; done() releases that object and merge() moves its contents out and deletes
 * it.
 */
#ifndef ALGO_ONCO_CONTAMINATIONMODEL_H
#define ALGO_ONCO_CONTAMINATIONMODEL_H

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/onco/ContaminationEstimate.h"

class Read;
class VCFCache;

// --algo ContaminationModel: base counts of the tumour (and normal) at
// common population SNVs, then cross-sample contamination and the tumour's
// minor-allele-fraction segments. A sharded run writes its unestimated
// counts to a partial file; --merge joins partial files.
class ContaminationModel : public Algo {
public:
    typedef ContaminationPileupRecord PileupRecord;
    typedef ContaminationEstimate Contamination;
    class Engine;
    class Result;

    ContaminationModel(AlgoContext& context, int argc, char** argv);
    ~ContaminationModel() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;

    int minBaseQual = 0;
    int minMapQual = 50;
    std::string vcfPath;
    double minAf = 0.01;
    double maxAf = 0.2;
    std::string tumorSample;
    std::string normalSample;
    int minDepth = 10;
    std::string tumorPileup;
    std::string normalPileup;
    std::string tumorSegments;
    // Has no initialiser here because the constructor sets it to the default mask before options
    // are parsed.
    uint32_t readFlagMask;
    bool mergeMode = false;
    // This factor and the next are handed to the depth filter in close(); no command-line option
    // sets them.
    double meanDepthFactor = 3.0;
    double medianDepthFactor = 0.5;

    std::string output;
    std::vector<std::string> partials;
    std::vector<PileupRecord> tumorRecords;
    std::vector<PileupRecord> normalRecords;
    // Opened for traversal runs and null in a merge run; engines build their own cache from it.
    std::unique_ptr<VCFCache> vcf;

private:
    void parseOptions(int argc, char** argv);
    void readPartials();
    void openOutputs();
    void writePileups();
    void finishFile(FILE*& fp, const std::string& path);

    FILE* out_ = nullptr;
    FILE* segOut_ = nullptr;
};

class ContaminationModel::Result : public Algo::Result {
public:
    // Approximate size in bytes: 100 tumour and 100 normal records give 200 times the record size,
    // plus 1024.
    int64_t size() const override {
        return int64_t((tumor.size() + normal.size()) * sizeof(PileupRecord)) + 1024;
    }
    std::vector<PileupRecord> tumor;
    std::vector<PileupRecord> normal;
};

class ContaminationModel::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, ContaminationModel* algo);
    ~Engine() override;
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    struct Site {
        Locus pos;
        char ref, alt;
        double af;
        // Points into stepRecords_ and is valid for the current step; the second entry stays null
        // without a normal.
        PileupRecord* rec[2];
    };
    ContaminationModel* stage() { return static_cast<ContaminationModel*>(algo); }
    void pileup(const Read& r, int sample, Locus begin, Locus end);

    std::unique_ptr<VCFCache> vcf_;
    std::vector<int> sampleOfGroup_;  // read-group index -> 0 tumour, 1 normal, -1 other
    int samples_ = 1;
    std::vector<char> ref_;
    std::vector<Site> sites_;
    std::vector<PileupRecord> stepRecords_;  // two per site when a normal is named
    std::list<Read*> fetched_;
    std::unique_ptr<Result> result_;
};

#endif
