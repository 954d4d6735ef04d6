#ifndef ALGO_CNV_ARCSEARCH_H
#define ALGO_CNV_ARCSEARCH_H

#include <cstdint>
#include <vector>

namespace cnv {

// The arc of a stretch (read as a circle) that differs most from the rest:
// the values x(i+1)..x(j) against the others, 0 <= i < j <= n - 1.
struct BestArc {
    int i;
    int j;
    double statistic;
};

// The two exact arc searches of circular binary segmentation over centred
// values x0..x(n-1) with sum of squares tss. An object keeps its working
// arrays between calls, so a permutation loop that reuses one allocates
// nothing once warm.
class ArcSearch {
public:
    // Over all arcs, blocks of candidate arcs pruned by upper bounds and
    // searched in descending order of their estimate. An all-equal stretch
    // gives the empty arc at n - 1 with statistic 0.
    // Arcs whose sum of squares lies below floor may be left out: a caller
    // that only asks whether the best reaches a level gives the level's sum
    // of squares, and the answer is exact at and above it.
    BestArc findBestArc(const double* x, int n, double tss, int minWidth, double floor = 0);
    // findBestArc's statistic alone, for the permutations, where no arc is
    // kept: the same value, found with fewer steps.
    double bestArcStatistic(const double* x, int n, double tss, int minWidth, double floor = 0);
    // The largest statistic over arcs (and complements) of length minWidth
    // to kmax; n / kmax is at least 4. floor as above.
    double maxShortArcStatistic(const double* x, int n, double tss, int minWidth, int kmax, double floor = 0);
    // The two statistics above for kLanes stretches of one length and sum
    // of squares at once, search[k] working on x[k] into out[k]: the values
    // equal those of one stretch at a time. The partial sums, a chain of
    // dependent additions, run side by side.
    static constexpr int kLanes = 2;
    static void bestArcStatistics(ArcSearch* const* search, const double* const* x, int n, double tss, int minWidth,
                                  double floor, double* out);
    static void maxShortArcStatistics(ArcSearch* const* search, const double* const* x, int n, double tss,
                                      int minWidth, int kmax, double floor, double* out);

private:
    struct Candidate {
        int p;
        int q;
        double bound;
        double estimate;
        int len;
        double spread;  // the largest difference of sums between the blocks
    };
    // The partial sums and each block's extremes; with Indexes also where
    // each extreme first occurs.
    template <bool Indexes>
    void blockPass(const double* x, int n, int nb);
    // blockPass over kLanes stretches, each into its own search.
    template <bool Indexes>
    static void blockPasses(ArcSearch* const* search, const double* const* x, int n, int nb);
    // The block split of n values; kept while n and nb stay.
    void split(int n, int nb);
    // Where block k's extremes first occur, after a pass without indexes.
    void findExtremes(int k);
    template <bool KeepArc>
    BestArc search(const double* x, int n, double tss, int minWidth, double floor);
    // The parts of the two searches after the block pass over nb blocks.
    template <bool KeepArc>
    BestArc searchPassed(int n, int nb, double tss, int minWidth, double floor);
    double shortArcsPassed(int n, int nb, double tss, int minWidth, int kmax, double floor);
    static int fullSearchBlocks(int n);

    std::vector<double> S;
    std::vector<int> blockEnd;
    std::vector<double> blockMin;
    std::vector<double> blockMax;
    std::vector<int> blockMinAt;
    std::vector<int> blockMaxAt;
    std::vector<Candidate> candidates;
    // Every block pair p <= q, row by row (row p from q = p), with the
    // least L (n - L) over its allowed arc lengths, that less a margin far
    // above rounding, and a mask of all ones where some length is allowed;
    // the same for every permutation of one stretch.
    struct PairShape {
        int p;
        int q;
        double minDen;
    };
    std::vector<PairShape> pairs;
    std::vector<double> pairBelowDen;
    std::vector<uint64_t> pairAllowed;
    std::vector<int> passing;
    int pairsN = -1, pairsBlocks = -1, pairsWidth = -1;
    std::vector<double> lengthFactors;
    int factorsN = -1, factorsWidth = -1, factorsKmax = -1;
    // The values count and block count blockEnd was made for.
    int splitN = -1, splitBlocks = -1;
};

BestArc findBestArc(const double* x, int n, double tss, int minWidth);
double maxShortArcStatistic(const double* x, int n, double tss, int minWidth, int kmax);

}  // namespace cnv

#endif
