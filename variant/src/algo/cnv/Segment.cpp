#include "algo/cnv/Segment.h"

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdio>

#include "algo/cnv/ArcSearch.h"
#include "base/MTRandom.h"
#include "algo/cnv/Matrix.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/StoppingBoundaries.h"
#include "algo/cnv/WorkTeam.h"

namespace cnv {

namespace {

PermutationStats gStats;

using Clock = std::chrono::steady_clock;

void addTime(Clock::time_point t0) { gStats.seconds += std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

const PermutationStats& permutationStats() { return gStats; }

Segment::Segment(const Segments& list)
    : owner(&list),
      minWidth(list.minWidth),
      alpha(list.alpha),
      nperm(list.nperm),
      pMethod(list.pMethod),
      kmax(list.kmax),
      nmin(list.nmin),
      eta(list.eta),
      trim(list.trim),
      undoPrune(list.undoPrune),
      undoSD(list.undoSD) {}

Segment::Segment(const Segment& parent, int start_, int end_)
    : contig(parent.contig),
      owner(parent.owner),
      start(start_),
      end(end_),
      numProbes(end_ - start_),
      values(parent.owner->signal.begin() + start_, parent.owner->signal.begin() + end_),
      minWidth(parent.minWidth),
      alpha(parent.alpha),
      nperm(parent.nperm),
      pMethod(parent.pMethod),
      kmax(parent.kmax),
      nmin(parent.nmin),
      eta(parent.eta),
      trim(parent.trim),
      undoPrune(parent.undoPrune),
      undoSD(parent.undoSD) {}

void Segment::resize(int start_, int end_) {
    start = start_;
    end = end_;
    numProbes = end - start;
    values.assign(owner->signal.begin() + start, owner->signal.begin() + end);
}

void Segment::prepareTest() {
    work.assign(values.begin(), values.end());
    double total = 0;
    for (double v : work) total += v;
    const double m = numProbes ? total / numProbes : 0;
    tss = 0;
    for (double& v : work) {
        v -= m;
        tss += v * v;
    }
    hybrid = pMethod == "hybrid" && nmin < numProbes;
    if (hybrid) delta = (kmax + 1.0) / numProbes;
}

static void applyShuffle(double* w, int n, const int* idx) {
    for (int t = 0; t < n; ++t) {
        // j == i swaps a value with itself: no branch needed.
        const int i = n - 1 - t, j = idx[t];
        const double v = w[j];
        w[j] = w[i];
        w[i] = v;
    }
}

void Segment::shuffle(const double* source) {
    std::copy(source, source + numProbes, work.begin());
    segmentation_random.shuffle(work.data(), numProbes);
}

double Segment::tTestPValue(int nLeft, int nRight, const double* x) const {
    if (nLeft == 1 || nRight == 1) return 1;
    const int n = nLeft + nRight;
    std::vector<double> w(x, x + n);
    double sumLeft = 0, sumRight = 0, ss = 0;
    for (int i = 0; i < nLeft; ++i) sumLeft += w[i];
    for (int i = nLeft; i < n; ++i) sumRight += w[i];
    for (double v : w) ss += v * v;
    const double mean = (sumLeft + sumRight) / n;
    ss -= n * mean * mean;
    int m;
    double o, t;
    if (nLeft <= nRight) {
        m = nLeft;
        o = 0.99999 * std::fabs(sumLeft / nLeft - mean);
        t = o * o * nLeft * n / nRight;
    } else {
        m = nRight;
        o = 0.99999 * std::fabs(sumRight / nRight - mean);
        t = o * o * nRight * n / nLeft;
    }
    t = t / ((ss - t) / (n - 2));
    if (t > 25 && m >= 10) return 0;
    MTRandom& rng = segmentation_random;
    const Clock::time_point t0 = Clock::now();
    int rejections = 0;
    // The swaps of each permutation run beside the sum of the one before:
    // the values each one takes are kept, then summed in the same order.
    std::vector<double> taken(2 * (size_t)m);
    double* current = taken.data();
    double* next = current + m;
    if (nperm > 0) rng.partialShuffle(w.data(), n, m, [&](int t, double v) { current[t] = v; });
    for (int p = 0; p < nperm; ++p) {
        double total = 0;
        if (p + 1 < nperm) {
            rng.partialShuffle(w.data(), n, m, [&](int t, double v) {
                next[t] = v;
                total += current[t];
            });
        } else {
            for (int t = 0; t < m; ++t) total += current[t];
        }
        if (std::fabs(total / m - mean) >= o) ++rejections;
        std::swap(current, next);
    }
    ++gStats.tests;
    gStats.permutations += nperm;
    addTime(t0);
    return (double)rejections / nperm;
}

namespace {

// Gauss-Legendre nodes and weights on [-1, 1], found once by Newton steps on
// the Legendre polynomial.
struct GaussLegendre24 {
    static constexpr int N = 24;
    double x[N], w[N];
    GaussLegendre24() {
        for (int i = 0; i < N; ++i) {
            double z = std::cos(M_PI * (i + 0.75) / (N + 0.5)), dp = 1;
            for (int it = 0; it < 100; ++it) {
                double p1 = 1, p2 = 0;
                for (int j = 1; j <= N; ++j) {
                    const double p3 = p2;
                    p2 = p1;
                    p1 = ((2 * j - 1) * z * p2 - (j - 1) * p3) / j;
                }
                dp = N * (z * p1 - p2) / (z * z - 1);
                const double z1 = z;
                z = z1 - p1 / dp;
                if (std::fabs(z - z1) < 1e-16) break;
            }
            x[i] = z;
            w[i] = 2 / ((1 - z * z) * dp * dp);
        }
    }
};

// From this term on, nu's sum goes block by block in closed form: direct
// summation costs one erfc per term, and small x needs millions of terms.
constexpr double kBlockFrom = 256;

// The sum over d in [a, b] of erfc(c sqrt(d)) / d by Euler-Maclaurin: the
// integral (2 times that of erfc(s) / s over [c sqrt(a), c sqrt(b)], by
// quadrature), the end terms and the first- and third-derivative terms. The
// remainder is below 1e-16 for a >= kBlockFrom; nu then agrees with a long
// double direct sum to ~5e-15, closer than the direct sum in double does.
double erfcBlockSum(double c, double a, double b) {
    static const GaussLegendre24 gl;
    const double s1 = c * std::sqrt(a), s2 = c * std::sqrt(b);
    const double mid = (s1 + s2) / 2, half = (s2 - s1) / 2;
    double integral = 0;
    for (int i = 0; i < GaussLegendre24::N; ++i) {
        const double s = mid + half * gl.x[i];
        integral += gl.w[i] * std::erfc(s) / s;
    }
    integral *= 2 * half;
    // With z = c sqrt(u), g = erfc(z) and E = z exp(-z^2) / sqrt(pi), the
    // first and third derivatives of g / u are -(E + g) / u^2 and
    // -(E (33/4 + 4 z^2 + z^4) + 6 g) / u^4.
    struct End {
        double f, f1, f3;
    };
    auto end = [](double u, double z) {
        const double g = std::erfc(z), E = z * std::exp(-z * z) / std::sqrt(M_PI), u2 = u * u;
        return End{g / u, -(E + g) / u2, -(E * (8.25 + 4 * z * z + z * z * z * z) + 6 * g) / (u2 * u2)};
    };
    const End ea = end(a, s1), eb = end(b, s2);
    return integral + (ea.f + eb.f) / 2 + (eb.f1 - ea.f1) / 12 - (eb.f3 - ea.f3) / 720;
}

}  // namespace

double tailNu(double x, double tol) {
    if (x <= 0.01) return std::exp(-0.583 * x);
    double l = std::log(2.0) - 2 * std::log(x);
    double l0 = l;
    double d = 0;
    int k = 2;
    const double c = x / (2 * std::sqrt(2.0));
    auto addTerms = [&](int count) {
        if (d >= kBlockFrom) {
            l -= erfcBlockSum(c, d + 1, d + count);
            d += count;
            return;
        }
        for (int t = 0; t < count; ++t) {
            d += 1;
            l -= std::erfc(c * std::sqrt(d)) / d;
        }
    };
    addTerms(k);
    while (std::fabs((l - l0) / l) > tol) {
        l0 = l;
        addTerms(k);
        k *= 2;
    }
    return std::exp(l);
}

double tailProbability(double b, int n, double delta, int ngrid, double tol) {
    const double dincr = (0.5 - delta) / ngrid;
    const double bn = b / std::sqrt((double)n);
    double tl = 0.5 - dincr;
    double t = 0.5 - 0.5 * dincr;
    double total = 0;
    auto G = [](double y) { return 8 * y / (1 - 4 * y * y) + 2 * std::log((1 + 2 * y) / (1 - 2 * y)); };
    for (int g = 0; g < ngrid; ++g) {
        tl += dincr;
        t += dincr;
        const double x = bn / std::sqrt(t * (1 - t));
        const double nu = tailNu(x, tol);
        total += nu * nu * (G(tl + dincr - 0.5) - G(tl - 0.5));
    }
    return 0.19947114 * b * b * b * std::exp(-b * b / 2) * total;
}

namespace {

using SegmentList = std::vector<std::unique_ptr<Segment>>;

// One segmentation of a contig: the search buffers live as long as it, so
// the permutation loops allocate nothing once warm.
class Segmenter {
public:
    SegmentList run(std::unique_ptr<Segment> s);

private:
    // Whether the arc a of s is significant by the permutation test.
    bool permutationTest(const Segment& s, const Segment& a, double p);
    static void announce(int from, int to) {
        if (cnvDebugLevel >= 1) fprintf(stderr, "Identified new segment: %d -> %d.\n", from, to);
    }

    ArcSearch search;
    // The other lanes of the permutations found side by side, and their
    // shuffled values.
    ArcSearch laneSearch[ArcSearch::kLanes - 1];
    std::vector<double> laneValues[ArcSearch::kLanes - 1];
    std::vector<uint32_t> laneWords;
};

SegmentList join(SegmentList first, SegmentList second, SegmentList third = SegmentList()) {
    for (auto& s : second) first.push_back(std::move(s));
    for (auto& s : third) first.push_back(std::move(s));
    return first;
}

bool Segmenter::permutationTest(const Segment& s, const Segment& a, double p) {
    const StoppingBoundaries& bounds = buildStoppingBoundaries(s.nperm, s.alpha, s.eta);
    const int rows = (int)bounds.levels.size();
    int r = s.hybrid ? (int)((s.alpha - p) * s.nperm) : (int)(s.nperm * s.alpha);
    // The table has a row for every limit that nperm and alpha allow.
    if (r > rows - 1) r = rows - 1;
    if (r < 0) return false;
    Segment w(s);
    long k = (long)r * (r + 1) / 2;
    int e = 0;
    const int n = s.numProbes;
    const Clock::time_point t0 = Clock::now();
    bool significant = true;
    int np = 0;
    // Only whether a permutation's statistic reaches a.stat counts: arcs
    // whose sum of squares is too small to give it need not be searched. The
    // statistic grows with the sum of squares b as b / ((tss - b) / (n - 2))
    // up to tss - 0.0001; the level is kept a little low, and none is set
    // near that switch of form.
    const double level = a.stat * w.tss / (n - 2 + a.stat);
    const double floor = level < w.tss - 0.0002 ? level * (1 - 1e-9) : 0;
    WorkTeam* team = s.owner ? s.owner->team : nullptr;
    // With helpers, the statistics of a batch of permutations are found at
    // once from their index draws; they are then read in order as below,
    // and the generator is put back to just after the last one read.
    std::vector<double> batchStats;
    std::vector<int> batchIndexes;
    int batchAt = 0, batchSize = 0;
    auto statisticOf = [&](ArcSearch& arcs, const double* x) {
        return s.hybrid ? arcs.maxShortArcStatistic(x, n, w.tss, s.minWidth, s.kmax, floor)
                        : arcs.bestArcStatistic(x, n, w.tss, s.minWidth, floor);
    };
    MTRandom& rng = segmentation_random;
    std::unique_ptr<MTRandom> batchStart;
    if (team) batchStart = std::make_unique<MTRandom>(rng);
    // Without helpers, the permutations go kLanes at a time: drawn one
    // after another, their statistics found side by side, then read in
    // order. The draws of those after the one that ends the test are taken
    // back: by count while they came from one state of the generator, else
    // from a copy made before them.
    constexpr int kLanes = ArcSearch::kLanes;
    ArcSearch* laneArcs[kLanes] = {&search};
    const double* laneX[kLanes] = {w.work.data()};
    for (int l = 1; l < kLanes; ++l) {
        laneArcs[l] = &laneSearch[l - 1];
        laneValues[l - 1].resize(n);
        laneX[l] = laneValues[l - 1].data();
    }
    static_assert(kLanes == 2, "the draws of two lanes at a time");
    double laneStats[kLanes];
    bool laneCopied = false;
    std::unique_ptr<MTRandom> laneStart;
    int laneAt = 0, laneCount = 0;
    for (; np < s.nperm; ++np) {
        double q;
        if (team) {
            if (batchAt == batchSize) {
                // Batches grow, so that a test that stops early draws little
                // ahead, and stay within a few million values.
                batchSize = std::min({s.nperm - np, std::max(8, 2 * batchSize), std::max(1, (1 << 22) / n), 256});
                batchAt = 0;
                *batchStart = rng;
                batchIndexes.resize((size_t)batchSize * n);
                for (int b = 0; b < batchSize; ++b) rng.drawShuffleIndexes(n, batchIndexes.data() + (size_t)b * n);
                batchStats.resize(batchSize);
                team->run(batchSize, [&](size_t b) {
                    static thread_local ArcSearch arcs;
                    static thread_local std::vector<double> x;
                    x.assign(s.work.begin(), s.work.begin() + n);
                    applyShuffle(x.data(), n, batchIndexes.data() + b * n);
                    batchStats[b] = statisticOf(arcs, x.data());
                });
            }
            q = batchStats[batchAt++];
        } else {
            if (laneAt == laneCount) {
                laneAt = 0;
                laneCount = s.nperm - np < kLanes ? 1 : kLanes;
                if (laneCount == 1) {
                    w.shuffle(s.work.data());
                    laneStats[0] = statisticOf(search, w.work.data());
                } else {
                    // The second lane is taken back from a copy made before
                    // both, moved on by the first lane's draws.
                    laneCopied = rng.drawsLeftInState() < 2 * n;
                    if (laneCopied) {
                        if (!laneStart) laneStart = std::make_unique<MTRandom>(rng);
                        *laneStart = rng;
                    }
                    double* v = laneValues[0].data();
                    std::copy(s.work.begin(), s.work.begin() + n, w.work.begin());
                    std::copy(s.work.begin(), s.work.begin() + n, v);
                    laneWords.resize(2 * (size_t)n);
                    rng.shuffleTwo(w.work.data(), v, n, laneWords.data());
                    if (s.hybrid)
                        ArcSearch::maxShortArcStatistics(laneArcs, laneX, n, w.tss, s.minWidth, s.kmax, floor, laneStats);
                    else
                        ArcSearch::bestArcStatistics(laneArcs, laneX, n, w.tss, s.minWidth, floor, laneStats);
                }
            }
            q = laneStats[laneAt++];
        }
        if (q >= a.stat) {
            ++e;
            ++k;
        }
        if (e > r) {
            if (cnvDebugLevel >= 2)
                fprintf(stderr, "nrej reached %d with np = %d in %s mode.\n", r, np, s.hybrid ? "Hybrid" : "Brute-force");
            significant = false;
            break;
        }
        if (np + 1 >= bounds.entries[k]) {
            if (cnvDebugLevel >= 2)
                fprintf(stderr, "seg bdry reached %d with np = %d in %s mode.\n", bounds.entries[k], np,
                        s.hybrid ? "Hybrid" : "Brute-force");
            break;
        }
    }
    // The draws of the permutations read, and no more.
    if (team && batchAt < batchSize) {
        rng = *batchStart;
        for (int b = 0; b < batchAt; ++b) rng.drawShuffleIndexes(n, batchIndexes.data());
    }
    if (!team && laneAt < laneCount) {
        if (laneCopied) {
            rng = *laneStart;
            rng.discard(laneAt * n);
        } else {
            rng.unread((laneCount - laneAt) * n);
        }
    }
    ++gStats.tests;
    gStats.permutations += np < s.nperm ? np + 1 : np;
    addTime(t0);
    return significant;
}

SegmentList Segmenter::run(std::unique_ptr<Segment> s) {
    if (cnvDebugLevel >= 1)
        fprintf(stderr, "Performing segmentation on segment from %d to %d (%d probes).\n", s->start, s->end, s->numProbes);
    SegmentList whole;
    if (s->numProbes < 2 * s->minWidth) {
        whole.push_back(std::move(s));
        return whole;
    }
    s->prepareTest();
    const BestArc best = search.findBestArc(s->work.data(), s->numProbes, s->tss, s->minWidth);
    const double T = best.statistic;
    const double b = std::sqrt(T);
    if (!(b > 0.1)) {
        whole.push_back(std::move(s));
        return whole;
    }
    auto a = std::make_unique<Segment>(*s, s->start + best.i + 1, s->start + best.j + 1);
    a->stat = 0.99999 * T;
    const int L = a->numProbes;
    if (!(b >= 7 && std::min(L, s->numProbes - L) >= 10)) {
        double p = 0;
        if (s->hybrid) {
            p = tailProbability(b, s->numProbes, s->delta, s->ngrid, s->tol);
            if (p > s->alpha) {
                whole.push_back(std::move(s));
                return whole;
            }
        }
        if (!permutationTest(*s, *a, p)) {
            whole.push_back(std::move(s));
            return whole;
        }
    }
    const int s0 = s->start, s1 = s->end, a0 = a->start, a1 = a->end;
    if (a1 == s1) {
        s->resize(s0, a0);
        SegmentList right = run(std::move(a));
        SegmentList left = run(std::move(s));
        return join(std::move(left), std::move(right));
    }
    const double p1 = s->tTestPValue(a0 - s0, a1 - a0, s->work.data());
    const double p2 = a->tTestPValue(a1 - a0, s1 - a1, s->work.data() + (a0 - s0));
    if (p2 <= s->alpha) {
        announce(a1, s1);
        SegmentList right = run(std::make_unique<Segment>(*a, a1, s1));
        if (p1 <= s->alpha) {
            announce(s0, a0);
            announce(a0, a1);
            s->resize(s0, a0);
            SegmentList middle = run(std::move(a));
            SegmentList left = run(std::move(s));
            return join(std::move(left), std::move(middle), std::move(right));
        }
        announce(s0, a1);
        s->resize(s0, a1);
        a.reset();
        SegmentList left = run(std::move(s));
        return join(std::move(left), std::move(right));
    }
    if (p1 <= s->alpha) {
        announce(a0, s1);
        announce(s0, a0);
        a->resize(a0, s1);
        s->resize(s0, a0);
        SegmentList right = run(std::move(a));
        SegmentList left = run(std::move(s));
        return join(std::move(left), std::move(right));
    }
    whole.push_back(std::move(s));
    return whole;
}

}  // namespace

std::vector<std::unique_ptr<Segment>> segmentStretch(std::unique_ptr<Segment> s) {
    Segmenter segmenter;
    return segmenter.run(std::move(s));
}

}  // namespace cnv
