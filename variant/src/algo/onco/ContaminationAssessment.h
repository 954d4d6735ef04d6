#ifndef ALGO_ONCO_CONTAMINATIONASSESSMENT_H
#define ALGO_ONCO_CONTAMINATIONASSESSMENT_H

// --algo ContaminationAssessment: cross-sample contamination from the bases
// reads show where a genotype VCF says the sample is homozygous for a
// population's minor allele. Engines collect the bases of every such site
// per category (the whole input, each sample or each read group); close
// writes one line per category with the estimate and its 95% interval, and
// the base report lists the counts of every site used.

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/onco/ContaminationLikelihood.h"
#include "readdata/VCFCache.h"

class Read;

// The event loci of a step and, for every locus of the step, how many
// events lie before it: whether a read's window holds an event is one
// comparison of two counts.
class SparseEvents {
public:
    // loci ascending; those outside [first, end) are ignored.
    void init(Locus first, Locus end, const std::vector<Locus>& loci);
    // The number of event loci below ls, for ls in [l_s, l_e].
    uint32_t getEventCntBefore(Locus ls) const;

    Locus l_s = 0, l_e = 0;
    std::vector<Locus> event_locus;

private:
    std::vector<uint32_t> before_;
};

class ContaminationAssessment : public Algo {
public:
    class Engine;
    class Result;
    enum Type { SAMPLE = 0, READGROUP = 1, META = 2 };

    // A block of one shard's sites: the records of every category and the
    // base groups they point into.
    struct SiteBlock {
        std::vector<ContaminationBaseGroup> groups;
        std::vector<std::vector<ContaminationSite>> categorySites;
    };

    ContaminationAssessment(AlgoContext& context, int argc, char** argv);
    ~ContaminationAssessment() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    // A site is tallied in the step holding it and the sums are integers:
    // where shards are cut changes nothing.
    bool shardCutsFree() const override { return true; }
    // An engine keeps nothing from one shard to the next but its VCF
    // readers, which seek back when a shard lies behind the last.
    bool shardsAnyOrder() const override { return true; }
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;

    // The category of a read, -1 when it has none.
    int categoryOf(const Read& r) const;
    size_t categoryCount() const { return categories.size(); }

    // Options.
    int type = META;
    int minBaseQual = 20;
    int minMapQual = 20;
    double trimFrac = 0.01;
    double trimThresh = 0.95;
    double precision = 0.1;
    int minBaseCount = 500;
    std::string population = "CEU";
    int minDepth = 0;
    std::string popVcfPath, genotypeVcfPath, output, baseReport;
    uint32_t readFlagMask;

    int debugLevel = 0;  // dbglevel: bit 0 per-site dumps, bit 1 per-category dumps
    std::vector<std::string> categories;
    std::unique_ptr<ContaminationGrid> grid;
    std::unique_ptr<VCFCache> popVcf, genotypeVcf;
    double errorProb[257];

private:
    void parseOptions(int argc, char** argv);
    void openOutputs();
    void discardOutputs();
    void copyBaseReport(const std::string& tempPath);

    struct Output {
        std::string path;
        int fd = -1;
        bool created = false;
        FILE* file = nullptr;
    };
    Output table_, report_;
    std::unique_ptr<Result> merged_;
    std::vector<std::unique_ptr<SiteBlock>> blocks_;
};

class ContaminationAssessment::Result : public Algo::Result {
public:
    int64_t size() const override;

    std::string name;  // the shard's base-report part, empty without a base report
    uint64_t lociCount = 0, populationSites = 0, homVarSites = 0, coveredSites = 0, siteCount = 0;
    std::unique_ptr<SiteBlock> block;
    // Per category: the fixed-point log-likelihood sum of its sites, empty
    // while none had a base.
    std::vector<std::vector<ContaminationFixed>> sums;
};

class ContaminationAssessment::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, ContaminationAssessment* stage);
    ~Engine() override;

    void init() override;
    void exec(Locus first, Locus end) override;
    Algo::Result* done() override;

    enum { LOCUS_POPULATION = 1, LOCUS_HOMVAR = 2 };
    enum { PILEUP_PASS = 1, PILEUP_SELECTED = 2 };

    struct PileupEntry {
        const Read* read;
        uint8_t base;  // 0-3 for A, C, G, T; 4 otherwise
        uint8_t qual;
        uint32_t flags;
    };

private:
    void readSites(Locus first, Locus end);
    void listHomVarAhead(Locus from, Locus step);
    Locus nextLoadStart(Locus first, Locus end);
    void collectPileups(Locus first, Locus end);
    void calcSiteData(size_t event);
    void printPileup(FILE* out, const std::vector<PileupEntry>& entries, const std::vector<uint32_t>& which);
    void closeReport();

    ContaminationAssessment* stage_;
    // The ahead readers list sites ahead of the steps.
    std::unique_ptr<VCFCache> popVcf_, genotypeVcf_, popAhead_, genotypeAhead_;
    std::string reportPath_;
    FILE* report_ = nullptr;
    std::unique_ptr<Result> result_;
    ContaminationSiteModel model_;

    // Per shard, listed once reads may be passed over: the single-base
    // hom-var loci of the genotype that the population has a usable
    // single-base record for, in [some step's start, listedTo_), ascending,
    // and the first of them not yet passed.
    std::vector<Locus> homVarAhead_, popAheadLoci_;
    size_t nextHomVar_ = 0;
    Locus listedTo_ = 0;

    // Per step.
    Locus first_ = 0;
    std::vector<char> ref_;
    std::vector<int> flags_;
    std::vector<ContaminationLocus> loci_;
    std::vector<Locus> homVar_;
    SparseEvents events_;
    std::vector<std::vector<PileupEntry>> pileups_;
    std::list<Read*> reads_;
    std::vector<const VCFCache::Event*> vcfRecords_;

    // Per site.
    struct Selected {
        uint32_t entry;
        int32_t category;
        uint8_t allele;  // 0 minor, 1 major, 2 any other base
        uint8_t qual;
    };
    std::vector<Selected> selected_;
    std::vector<ContaminationBaseGroup> groups_;
    std::vector<double> siteVector_;
    std::vector<uint32_t> debugEntries_;
    std::string line_;
};

#endif
