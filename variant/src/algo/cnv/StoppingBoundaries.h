#ifndef ALGO_CNV_STOPPINGBOUNDARIES_H
#define ALGO_CNV_STOPPINGBOUNDARIES_H

#include <vector>

namespace cnv {

// Sequential stopping boundaries of the segmentation's permutation test.
// For a rejection limit r, the r + 1 entries from index r(r + 1)/2 give, per
// number of exceedances seen so far, the permutation count after which the
// test stops as significant. levels holds the level each row was fitted at
// (eta itself for the first row).
struct StoppingBoundaries {
    std::vector<int> entries;
    std::vector<double> levels;
};

// The process-wide table of (nperm, alpha, eta), built on first use and then
// shared; tables of other values live beside it, so a list never reads a
// table sized for another alpha. Called from one thread at a time.
const StoppingBoundaries& buildStoppingBoundaries(int nperm, double alpha, double eta);
// Starts building that table on a thread of its own (a calling run does it
// while reads are counted); the next buildStoppingBoundaries call of any
// values waits for it, and rethrows a failure of it.
void prebuildStoppingBoundaries(int nperm, double alpha, double eta);
// Writes the k boundaries of one row for level eta; returns the
// probability of crossing them.
double fillBoundaryRow(int nperm, int k, int* row, double eta);
// Probability that at most i of `draws` items drawn without replacement
// from N, k of them marked, are marked; 0 <= i < min(k, draws).
double hypergeometricCdf(int i, int k, int draws, int N);
// Bisection for the boundary of i exceedances among k marked of nperm.
int searchBoundary(int lo, int hi, int k, int nperm, int i, double eta);

}  // namespace cnv

#endif
