#ifndef ALGO_CNV_TNCNVENGINE_H
#define ALGO_CNV_TNCNVENGINE_H

#include <array>
#include <list>
#include <string>
#include <vector>

#include "algo/cnv/TNcnv.h"

class Read;

// The normal's heterozygosity test: the two-sided exact binomial test of the
// major base count against a fraction of one half. p is not clamped (it
// exceeds 1 once the major base holds at most half of the reads).
class HetSiteTest {
public:
    explicit HetSiteTest(double pThresh) : pThresh_(pThresh) {}
    static double pValue(int major, int total);
    // pValue(major, total) > pThresh, for 0 < major < total. The p-value
    // falls as the major count rises, so each total needs only the largest
    // major count that passes, found once.
    bool passes(int major, int total);

private:
    int largestPassing(int total) const;
    double pThresh_;
    std::vector<int> largest_;  // by total; -1 until found
};

// One shard's sites in position order: the tumour's first, then the normal's.
class TNcnv::Result : public Algo::Result {
public:
    std::vector<cnv::HetSite> tumorSites;
    std::vector<cnv::HetSite> normalSites;
    int64_t size() const override {
        return 1024 + (int64_t)((tumorSites.size() + normalSites.size()) * sizeof(cnv::HetSite));
    }
};

// Counts, per step, the bases of the tumour's and the normal's reads at the
// step's target positions, calls the normal's heterozygous positions and
// records both samples' counts there.
class TNcnv::Engine : public Algo::Engine {
public:
    // Count slots: A, C, G, T, then N for every other letter.
    enum { kSlots = 5, kN = 4 };

    Engine(const AlgoContext& context, TNcnv* stage);
    ~Engine() override;
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    // The count slot of a base letter (either case).
    static int baseSlot(char base) { return kBaseSlot[(unsigned char)base]; }
    // The decision at one position from its five counts: ref and alt set to
    // the reported counts, both 0 when the position is not reported. The
    // normal must also pass the two-sided exact binomial test of its major
    // base (p above pThresh); the tumour only the depth floor.
    static void callHetSite(const int* counts, char refBase, int minRawReads, HetSiteTest& test, bool isNormal,
                            int& ref, int& alt);

private:
    static const std::array<signed char, 256> kBaseSlot;

    // Adds the read's bases over the step [start_, start_ + n_) to counts.
    void countBases(const Read& read, int* counts);

    TNcnv* stage_;
    HetSiteTest test_;
    std::string contig_;
    const TNcnv::TargetVector* targets_ = nullptr;
    // First target of the contig still of interest; steps come in position
    // order, so it never moves back within a shard.
    size_t cursor_ = 0;
    Locus start_ = 0;
    Locus n_ = 0;
    std::vector<char> refBuffer_;
    // Per step position: set inside a target.
    std::vector<char> marked_;
    // kSlots ints per step position.
    std::vector<int> tumorCounts_;
    std::vector<int> normalCounts_;
    std::vector<cnv::HetSite> normalSites_;
    std::vector<cnv::HetSite> tumorSites_;
    std::list<Read*> reads_;
};

#endif
