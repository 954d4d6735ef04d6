#ifndef ALGO_VCALL_HIFIHP_HIFIHPMODELER_H
#define ALGO_VCALL_HIFIHP_HIFIHPMODELER_H

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/vcall/hifihp/ReadCursors.h"
#include "algo/vcall/hifihp/RepeatUtils.h"
#include "readdata/Read.h"
#include "readdata/VCFCache.h"

class VCFCache;

// --algo RepeatModel: counts the repeat lengths that reads show at the
// reference's short tandem repeats and fits the repeat-length error model.
class HiFiHPModeler : public Algo {
public:
    struct Params {
        uint32_t readFlagMask = 0x370704;
        uint32_t fixedFlagBits = 0x360204;
        int32_t maxUnit = 2;
        int32_t minCount = 4;
        int32_t maxCount = 100;
        int32_t extension = 0;
        int32_t minMapQual = 20;
        int32_t minGroupCount = 100;
        double minDecay = 1.5;
        bool phased = false;
    };
    class Engine;
    class Result;

    HiFiHPModeler(AlgoContext& context, int argc, char** argv);
    ~HiFiHPModeler() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    // Sites belong to the step holding their anchor and their counts are
    // summed: only the steps shape the output.
    bool shardCutsFree() const override { return true; }
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;

    const Params& params() const { return param_; }
    const RepeatUtils::Stat& stat() const { return stat_; }

private:
    Params param_;
    std::string outputPath_;
    std::string detailPath_;
    std::vector<std::string> knownPaths_;
    std::vector<std::unique_ptr<VCFCache>> known_;
    RepeatUtils::Stat stat_;
    int64_t unfit_ = 0;
};

class HiFiHPModeler::Result : public Algo::Result {
public:
    RepeatUtils::Stat stat;
    int64_t unfit = 0;
};

class HiFiHPModeler::Engine : public Algo::Engine {
public:
    // A reference repeat whose first base follows the anchor position.
    struct Site {
        Locus anchor;
        int unitLen;
        int count;
    };

    // A read of the step with its alignment walk moved to the reference
    // window's start.
    typedef ReadCursors::Cursor Cursor;

    Engine(const AlgoContext& context, HiFiHPModeler* algo, const std::vector<std::unique_ptr<VCFCache>>& known);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    // Repeats anchored in [begin, end) of the reference window, which starts
    // at windowStart; exposed for tests.
    static void findRepeats(const char* window, Locus windowStart, Locus windowEnd, Locus begin, Locus end,
                            const Params& p, std::vector<Site>& out);
    // Drops the sites anchored at a known site of [begin, end) (scratch holds
    // the records read).
    static void dropKnown(std::vector<std::unique_ptr<VCFCache>>& known, Locus begin, Locus end,
                          std::vector<const VCFCache::Event*>& scratch, std::vector<Site>& sites);
    // Length histograms of the sites (in anchor order) from the reads of one
    // haplotype group; each read's walk starts from its cursor and moves on
    // from site to site (walks holds the group's reads and those walks).
    static void collect(const char* window, Locus windowStart, Locus windowEnd, const std::vector<Cursor>& reads,
                        const std::vector<Site>& sites, int haplotype, const Params& p, std::vector<int32_t>& noise,
                        std::vector<Cursor>& walks, RepeatUtils::Stat& stat);
    // The same with walks from the reads' first elements.
    static void collect(const char* window, Locus windowStart, Locus windowEnd, const std::list<Read*>& reads,
                        const std::vector<Site>& sites, int haplotype, const Params& p, std::vector<int32_t>& noise,
                        RepeatUtils::Stat& stat);

    RepeatUtils::Stat stat;
    int64_t unfit = 0;  // sites whose unit or count does not fit a Code

private:
    const Params* param_;
    std::vector<std::unique_ptr<VCFCache>> known_;
    std::vector<char> window_;
    std::vector<Site> sites_;
    std::vector<const VCFCache::Event*> records_;
    std::vector<int32_t> noise_;
    std::list<Read*> reads_;
    ReadCursors cursors_;
    std::vector<Cursor> walks_;
};

#endif
