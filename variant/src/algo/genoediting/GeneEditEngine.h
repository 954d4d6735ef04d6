#ifndef ALGO_GENOEDITING_GENEEDITENGINE_H
#define ALGO_GENOEDITING_GENEEDITENGINE_H

// The per-worker half of GeneEditEvaluator: each shard is walked with a
// margin on both sides; every step's loci yield candidates with per-sample
// depths and supporting reads, filters and a treated-versus-mock test; the
// activity they leave is cut into regions whose pieces are written to the
// shard's VCF, and the targets starting in a piece are measured.

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "algo/genoediting/GEGTAnnotator.h"
#include "algo/genoediting/GeneEditEvaluator.h"
#include "algo/vcall/ActiveRegionTracker.h"
#include "readdata/ReadClip.h"

class Read;

// Two-sided Fisher p-value of the table (x1, x2; y1, y2) as the hypergeometric
// tails at or below the table's own probability; 1 for an empty margin.
double geneEditFisherPValue(int x1, int x2, int y1, int y2);

class GeneEditEvaluator::Result : public Algo::Result {
public:
    ~Result() override;
    VariantCallAlgo::Result* caller = nullptr;
    std::deque<RegionSummary> summaries;
};

class GeneEditEvaluator::Engine : public VariantCallAlgo::Engine {
public:
    // A supporting read and its sample (0 treated, 1 mock).
    struct Support {
        Read* read;
        int32_t sample;
    };

    struct CandidateInfo {
        uint32_t adj_start = 0, adj_end = 0;
        Locus locus = 0;
        Variant key;
        uint64_t supp = 0;   // first entry in the engine's support store
        uint32_t nsupp = 0;  // entries, in the order support was added
        int depth[2] = {0, 0};
        int alt_cnt[2] = {0, 0};
        double pvalue = 0;
        int filter = 0;
    };

    Engine(const AlgoContext& context, GeneEditEvaluator* stage);
    ~Engine() override;

    void init() override;
    void exec(Locus a, Locus b) override;
    Algo::Result* done() override;

    void execLoci(Locus d, Locus e);
    // Stage of execLoci: soft clips support candidates or make breakpoints.
    void softClips(Locus d, Locus e);
    void execRegion(bool last);
    void execRegion_saveVariants(const IntervalList::Target& piece);
    void execRegion_calcMetric(const IntervalList::Target& target);
    void purgeCandidates(Locus p);
    // Measures a target now (the debug lines around it, the error report).
    void measureTarget(const IntervalList::Target& target);
    // The waiting targets whose loci are all examined (all: every one).
    void measurePending(bool all);

    // The candidates of the map in locus order, then key order.
    size_t candidateCount() const { return cands_.size() - candHead_; }
    const CandidateInfo& candidate(size_t i) const { return cands_[candHead_ + i]; }
    const Support* supportOf(const CandidateInfo& c) const { return &supp_[size_t(c.supp - suppBase_)]; }
    // Targets measured in this shard.
    std::vector<IntervalList::Target> measuredTargets;

    GeneEditEvaluator* ge;
    const GeneEditParams* params;
    const std::map<std::string, std::vector<IntervalList::Target>>* targets;
    Locus refws = 0, refwe = 0;
    std::vector<char> refBuf;

private:
    // One support found while walking a step's reads.
    struct StepSupport {
        Locus locus;
        Variant key;
        uint32_t read;  // index into stepReads_
        uint32_t seq;   // order of addition
    };

    Locus margin() const;
    // The step's candidate keys at L in key order.
    void keysAt(Locus L, std::vector<Variant>& out) const;
    char refAt(Locus p) const { return refBuf[p - refws]; }
    int sampleOf(const Read* r) const;
    // Reads of the treated and mock samples with enough mapping quality.
    void fetchReads(Locus b, Locus e, std::vector<Read*>& out, std::vector<int8_t>* samples);
    void addSupport(Locus locus, const Variant& key, uint32_t read);
    void filterCandidate(CandidateInfo& c) const;
    void compactCandidates();
    const std::vector<IntervalList::Target>* contigTargets() const;
    void runPieces(Locus r0, Locus r1);

    ActiveRegionTracker tracker_;
    std::vector<CandidateInfo> cands_;
    size_t candHead_ = 0;
    std::vector<Support> supp_;
    uint64_t suppBase_ = 0;  // absolute index of supp_[0]
    std::deque<RegionSummary> summaries_;
    Locus examinedEnd_ = 0;  // loci below it are examined
    std::vector<IntervalList::Target> pending_;
    std::vector<ReadClip> clips_;

    // execLoci scratch
    std::list<Read*> fetched_;
    std::vector<Read*> stepReads_;
    std::vector<int8_t> stepSamples_;
    std::vector<StepSupport> stepSupp_;
    std::vector<int> depth_;
    std::vector<double> activity_;
    std::vector<std::pair<Locus, Variant>> stepKeys_;
    std::vector<Locus> clipLoci_;
    std::vector<Variant> keyScratch_;

    // execRegion_saveVariants scratch
    std::vector<Read*> pieceReads_;
    std::vector<std::pair<const Read*, uint32_t>> readNumber_;
    std::vector<const CandidateInfo*> outCands_;
    std::vector<char> alleleBuf_;
    std::vector<Allele> alts_;
    std::vector<Allele> typeAlts_;
    std::vector<double> support_;
    GEAnnotationContext actx_;
};

#endif
