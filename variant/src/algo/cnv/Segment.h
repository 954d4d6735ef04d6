#ifndef ALGO_CNV_SEGMENT_H
#define ALGO_CNV_SEGMENT_H

#include <memory>
#include <string>
#include <vector>

namespace cnv {

class ArcSearch;
class Segments;

// One segment of a Segments list: positions [start, end) into the list's
// targets and signal, a copy of the signal there, and the circular binary
// segmentation test of that stretch with the list's parameters.
class Segment {
public:
    explicit Segment(const Segments& list);
    Segment(const Segment& other) = default;
    Segment(const Segment& parent, int start, int end);
    Segment& operator=(const Segment&) = delete;

    // The values follow the owner's signal over the new range.
    void resize(int start, int end);
    // Centres a working copy of the values and takes its sum of squares;
    // decides between the hybrid and the brute-force permutation test.
    void prepareTest();
    // The working values: numProbes values of source in an order drawn from
    // the shared generator.
    void shuffle(const double* source);
    // Permutation p-value of the two-sample test between the first nLeft
    // values of x and the nRight after them.
    double tTestPValue(int nLeft, int nRight, const double* x) const;

    std::string contig;
    const Segments* owner = nullptr;
    int start = 0;
    int end = 0;
    int numProbes = 0;
    double stat = -1;
    double tss = 0;
    std::vector<double> values;
    double mean = 0;
    double sum = 0;
    double median = 0;
    int minWidth;
    double alpha;
    int nperm;
    std::string pMethod;
    int kmax;
    int nmin;
    double eta;
    double trim;
    double undoPrune;
    int undoSD;
    bool hybrid = false;
    double delta = 0;
    int ngrid = 100;
    double tol = 1e-6;
    int call = 0;
    // The centred working copy of prepareTest and shuffle.
    std::vector<double> work;
};

// The segments of stretch s in position order: s itself, narrowed to the
// leftmost piece, and the pieces right of it. Draws from the shared
// generator in a fixed order, so equal input gives equal segments.
std::vector<std::unique_ptr<Segment>> segmentStretch(std::unique_ptr<Segment> s);
// The tail approximation of the hybrid p-value.
double tailProbability(double b, int n, double delta, int ngrid, double tol);
double tailNu(double x, double tol);

// Permutation work of the segmentation since the process started.
struct PermutationStats {
    long tests = 0;
    long permutations = 0;
    double seconds = 0;
};
const PermutationStats& permutationStats();

}  // namespace cnv

#endif
