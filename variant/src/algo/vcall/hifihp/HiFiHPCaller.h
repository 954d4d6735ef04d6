#ifndef ALGO_VCALL_HIFIHP_HIFIHPCALLER_H
#define ALGO_VCALL_HIFIHP_HIFIHPCALLER_H

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/VariantCallAlgo.h"
#include "readdata/ReadClip.h"
#include "algo/vcall/hifihp/HiFiHPModeler.h"
#include "algo/vcall/hifihp/ReadCursors.h"
#include "algo/vcall/hifihp/RepeatUtils.h"

class VCFCache;

// --algo CorvaneHP: germline length variants of short tandem repeats, every
// read's repeat length scored with the repeat-length error model that
// --algo RepeatModel fits. Without inputs it merges partial VCFs (--merge)
// or packs a JSON parameter file and the model into a model file
// (--model_param).
class HiFiHPCaller : public VariantCallAlgo {
public:
    struct Params {
        int32_t ploidy = 2;
        uint32_t readFlagMask = 0x370704;
        uint32_t fixedFlagBits = 0x360204;
        int32_t maxUnit = 2;
        int32_t minCount = 4;
        int32_t maxCount = 100;
        int32_t flank = 0;  // the model's longest flank
        int32_t minMapQual = 20;
        double lambda = 0.01;
        double beta = 0.0;
    };
    class Engine;

    HiFiHPCaller(AlgoContext& context, int argc, char** argv);
    ~HiFiHPCaller() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    // Sites belong to the step holding their anchor; shard parts are joined
    // in order.
    bool shardCutsFree() const override { return true; }
    Algo::Engine* newEngine(const AlgoContext& context) override;
    bool loadModel(const std::string& text) override;
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;

    // Packs the JSON parameter file and the model text held into a model
    // file at output.
    void buildModelFile(const std::string& paramPath, const std::string& output);

    const Params& params() const { return param_; }
    const std::string& modelText() const { return modelText_; }
    const RepeatUtils::Model& model() const { return model_; }
    const std::string& statPath() const { return statPath_; }

private:
    void readModelText(const char* path);

    Params param_;
    std::vector<std::string> knownPaths_;
    std::vector<std::unique_ptr<VCFCache>> known_;
    std::string statPath_;
    FILE* stat_ = nullptr;
    std::string modelText_;
    std::string modelPath_;  // the file the model text came from, if any
    std::string paramPath_;
    RepeatUtils::Model model_;
};

class HiFiHPCaller::Engine : public VariantCallAlgo::Engine {
public:
    // A repeat in the reference: first base after the anchor.
    typedef HiFiHPModeler::Engine::Site Site;
    // A read that showed a clean repeat length.
    struct Observation {
        Read* read;
        int soff, eoff;  // read offsets touched inside the repeat
        int length;      // observed repeat length in bases
        int qual;        // base quality at the repeat's first base read
    };
    // Observed lengths in bases with their reads, ascending.
    typedef std::vector<std::pair<int, int>> Lengths;
    // The reads of one site.
    struct SiteReads {
        Lengths lengths;
        std::vector<Observation> obs;
        int rejected = 0;
    };

    Engine(const AlgoContext& context, HiFiHPCaller* algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    // Non-reference events per window position over reads of mapping
    // quality minMapQual or more.
    static void countEvents(const char* window, Locus ws, Locus we, const std::vector<ReadCursors::Cursor>& reads,
                            int minMapQual, std::vector<int32_t>& events);
    // Measures every read that spans the site; walks move on from site to
    // site, so sites must come in anchor order.
    static void measure(const char* window, Locus ws, const Site& site, std::vector<ReadCursors::Cursor>& walks,
                        int minMapQual, const std::vector<int32_t>& events, SiteReads& out);
    // The read-support test of a site.
    static bool supported(const SiteReads& s, int ploidy);
    // Moves lengths that are not whole units down to the unit below.
    static void fold(Lengths& lengths, int unitLen);
    static void addLength(Lengths& lengths, int length, int reads);

    // REF (text of the anchor, N unless A, C, G or T, and the unit cycle)
    // and one ALT per other length, all prefixes of text; counts gets the
    // repeat count of every allele, REF first. lengths holds S.
    static void buildAlleles(char anchor, const char* unit, int unitLen, int S, const Lengths& lengths,
                             std::string& text, Allele& ref, std::vector<Allele>& alts, std::vector<int>& counts);
    // Cuts the common tail so that the shortest kept allele is one base.
    static void trim(Allele& ref, std::vector<Allele>& alts);
    // Per-sample genotype likelihoods from a read x allele log10 matrix
    // (alleles with repeat counts counts; NaN in a row's REF column leaves
    // the read out), in VCF genotype order, normalised and rounded to 0.1.
    static void genotype(const std::vector<double>& matrix, const std::vector<int>& counts,
                         const std::vector<int>& readSample, int samples, int ploidy, double beta,
                         std::vector<GenotypeLikelihoods>& out);
    // Fills column allele of a matrix of `alleles` columns: the model's
    // distribution when it has one for this repeat count, else the Poisson
    // fallback (code 0: always the fallback). An infinite score makes the
    // row's REF cell NaN.
    static void scoreAllele(const RepeatUtils::Model& model, RepeatUtils::Code code, int alleleCount, int allele,
                            int alleles, int unitLen, double lambda, const std::vector<Observation>& obs,
                            std::vector<double>& matrix);

private:
    void callSite(const Site& site, SiteReads& reads);
    void writeStatLine(const Site& site, const SiteReads& reads);

    HiFiHPCaller* stage_;
    const Params* param_;
    std::vector<std::unique_ptr<VCFCache>> known_;
    std::string statTemp_;
    FILE* stat_ = nullptr;
    std::list<Read*> reads_;
    ReadCursors cursors_;
    std::vector<ReadCursors::Cursor> walks_;
    std::vector<Site> sites_;
    std::vector<int32_t> events_;
    SiteReads site_;
    std::vector<const VCFCache::Event*> records_;
    std::vector<GenotypeLikelihoods> gls_;
    std::string refText_;
    std::vector<Allele> alts_;
    std::vector<int> counts_, readSample_;
    std::vector<double> matrix_;
    std::vector<ReadClip> clips_;
};

#endif
