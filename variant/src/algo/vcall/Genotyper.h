#ifndef ALGO_VCALL_GENOTYPER_H
#define ALGO_VCALL_GENOTYPER_H

// --algo Genotyper: the pileup germline caller. SNPs are genotyped at every
// position from per-sample sums of tabulated base likelihoods; indel
// candidates found in the reads (or given in a VCF) are scored with the
// pair HMM against one haplotype per candidate.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/vcall/LikelihoodLookup.h"
#include "algo/vcall/PileupKernels.h"
#include "algo/vcall/VariantCallAlgo.h"
#include "readdata/ReadClip.h"

class PairHMM;
class Read;

class Genotyper : public VariantCallAlgo {
public:
    class Engine;

    enum { kSnp = 1, kIndel = 2 };

    struct Param {
        int32_t varType = kSnp;
        int32_t minBaseQual = 17;
        int32_t capBaseQual = 1;
        int32_t ploidy = 2;
        std::string phmmParam;
        uint32_t readFlagMask = 0x370704;
        uint32_t fixedFlagBits = 0x360204;
    };

    Genotyper(AlgoContext& context, int argc, char** argv);
    ~Genotyper() override;

    void init() override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    void inputFiles(std::vector<std::string>& in) const override;

    Param param;
    std::unique_ptr<PairHMM> pairhmm;
    LikelihoodLookup lookup;
    std::string givenPath;

private:
    void setupPairHMM();

    bool lookupWanted_ = false;  // a calling run, not a merge or usage
};

class Genotyper::Engine : public VariantCallAlgo::Engine {
public:
    // An indel allele at a site: discovered ones (event after the key
    // position) hold the deleted or inserted bases only; given ones keep
    // their padding base.
    struct Candidate {
        std::string ref, alt;
        bool discovered;
    };

    Engine(const AlgoContext& context, Genotyper* stage);
    ~Engine() override;

    void exec(Locus begin, Locus end) override;

    bool loadGivenAlleles(Locus& begin, Locus& end);
    void resetAccumulators(int n);
    void pileup(const std::list<Read*>& reads, Locus begin, Locus end);
    void pileupPairs(const std::list<Read*>& pairs, Locus begin, Locus end);
    void callSnp(Locus h, Locus begin, Locus end);
    void findIndelCandidates(Locus begin, Locus end);
    void callIndel(Locus h, Locus begin, Locus end);

    // Accumulated vector of output sample s at step position i.
    double* vectorAt(int s, int i) { return acc_ + (size_t(s) * size_t(capacity_) + size_t(i)) * size_t(stride_); }
    SiteCounts* counts() { return counts_; }

    const Param* param;
    const PairHMM* pairhmm;
    const LikelihoodLookup* lookup;
    std::map<Locus, std::vector<Candidate>> indelCandidates;
    std::map<Locus, std::vector<char>> givenSnpAlleles;  // ALT bases, upper case
    std::set<Locus> givenOtherSites;

private:
    int columnOf(const Read* r) const;
    void addSingle(const Read* r, int col, Locus begin, Locus wb, Locus we);
    void writeNoData(Locus h, const std::vector<Allele>& alts);
    void finishLikelihoods(bool given);

    int stride_;
    const PileupKernels* kernels_;
    // The overlapping mates' additions of one pair, in order.
    std::vector<uint32_t> pairRows_;
    std::vector<const double*> pairVecs_;
    int capacity_ = 0;
    double* acc_ = nullptr;
    SiteCounts* counts_ = nullptr;
    Locus stepBegin_ = 0;
    const char* refStep_ = nullptr;
    bool refClean_ = false;  // the step's reference is A, C, G, T only
    std::list<Read*> reads_, copy_, pairs_, spare_;
    std::vector<const VCFCache::Event*> given_;
    std::vector<Allele> alleles_;
    std::vector<GenotypeLikelihoods> gls_;
    std::vector<double> norms_;
    std::vector<char> hapBuf_;
    std::vector<double> matrix_;
    std::vector<ReadClip> siteClips_;
    std::vector<int> rowSample_;
    std::vector<int> order_;
    std::vector<int32_t> coverage_, events_;
    std::vector<char> altText_;
};

#endif
