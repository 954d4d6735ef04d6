/*
 * Computes the log-likelihood of alternate and reference read counts at heterozygous sites and
 * fits the model's parameters to it. A site is a mixture of an outlier and two het branches, one
 * for either allele being the minor one, with the reference bias integrated out under a gamma
 * prior. segmentSums() does the main work: it evaluates a segment's distinct count pairs, on
 * several threads when worthwhile, and adds the sites in a fixed order. estimateParameters()
 * alternates between the shared parameters and the fractions per segment. The tables in SiteTerms
 * outlive a call and must be dropped when counts change.
 */
#include "algo/cnv/AllelicFraction.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

#include <atomic>
#include <future>

#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "algo/cnv/WorkTeam.h"
#include "base/thread_coop.h"

namespace cnv {

BrentOptimizer allelicFractionOptimizer(1000, 0.001, 0.001);
// 0x5DEECE66D is scrambled to state 0.
JavaUtil::Random mergeTieRandom(0x5DEECE66DLL);

namespace {

using NoPromotion = boost::math::policies::policy<boost::math::policies::promote_double<false>>;

// The policy keeps Boost's calculation in double instead of promoting it to long double; changing
// it could shift the last bits of the likelihoods.
double lnGamma(double x) { return boost::math::lgamma(x, NoPromotion()); }

// The outlier's count terms: ln(a! r! / (a + r + 1)!), the log of the
// integral of a uniform allele fraction.
double countTerm(int a, int r) { return (lnGamma(a + 1.0) + lnGamma(r + 1.0)) - lnGamma(a + r + 2.0); }

// The parts of a mixture evaluation shared by all its sites.
struct MixtureConstants {
    double logPi, logHalfNotPi;
    double alpha, beta, priorTerm;  // priorTerm = alpha ln beta - lnGamma(alpha)
    double f, logF, log1mF;         // for the alternate-minor branch
};

MixtureConstants mixtureConstants(double mu, double variance, double pi, double f) {
    MixtureConstants c;
    c.logPi = std::log(pi);
    c.logHalfNotPi = std::log((1 - pi) / 2);
    // A gamma prior of this shape and rate has mean alpha / beta = mu and variance alpha / beta^2
    // = variance. mu = 1 and variance = 0.1 give alpha = beta = 10.
    c.alpha = mu * mu / variance;
    c.beta = mu / variance;
    c.priorTerm = c.alpha * std::log(c.beta) - lnGamma(c.alpha);
    c.f = f;
    c.logF = std::log(f);
    c.log1mF = std::log(1 - f);
    return c;
}

// hetSiteLogLikelihood with the terms that do not depend on the counts given.
double hetSiteKernel(int a, int r, double alpha, double beta, double priorTerm, double f, double logF,
                     double log1mF) {
    // The bias lambda is integrated out approximately. Up to constants, the log of the integrand
    // is (r + alpha - 1) ln lambda - beta lambda - n ln(f + g lambda). Setting its derivative to
    // zero gives a quadratic, and lambda0 is the positive root, where the integrand peaks. beta
    // and g are divisors, so beta must be positive and f below 1.
    const double n = double(a) + r;
    const double g = 1 - f;
    const double w = g * (a - alpha + 1) + beta * f;
    const double lambda0 = (std::sqrt(w * w + 4 * beta * f * g * (r + alpha - 1)) - w) / (2 * beta * g);
    const double y = g / (f + g * lambda0);
    // kappa is the second derivative of the log integrand at lambda0. The gamma curve of shape rho
    // and rate tau has the same peak, (rho - 1) / tau = lambda0, and the same curvature there, so
    // its known integral Gamma(rho) / tau^rho can replace the exact one.
    const double kappa = n * y * y - (r + alpha - 1) / (lambda0 * lambda0);
    const double rho = 1 - kappa * lambda0 * lambda0;
    const double tau = -kappa * lambda0;
    // The gamma curve's integral is scaled by the ratio of the two heights at lambda0: the powers
    // of lambda0 combine into r + alpha - rho and the exponentials into tau - beta.
    return priorTerm + a * logF + r * log1mF + (r + alpha - rho) * std::log(lambda0) + (tau - beta) * lambda0 -
           n * std::log(f + g * lambda0) + lnGamma(rho) - rho * std::log(tau);
}

// The two het branches of a site, before their weight (1 - pi) / 2.
struct Kernels {
    double k1, k2;
};

Kernels siteKernels(int a, int r, const MixtureConstants& c) {
    // The second branch swaps the roles of the alleles: f becomes 1 - f, and the two logarithms
    // change places instead of being taken again.
    return {hetSiteKernel(a, r, c.alpha, c.beta, c.priorTerm, c.f, c.logF, c.log1mF),
            hetSiteKernel(a, r, c.alpha, c.beta, c.priorTerm, 1 - c.f, c.log1mF, c.logF)};
}

// Adds three probabilities held as logs. Taking out the largest, M, keeps the exponentials from
// all underflowing: two terms of -1000 give -1000 + ln 2, about -999.31, while exp(-1000) itself
// is 0 in double.
double mixtureOf(double outlierCountTerm, Kernels k, const MixtureConstants& c) {
    const double O = c.logPi + outlierCountTerm;
    const double H1 = c.logHalfNotPi + k.k1;
    const double H2 = c.logHalfNotPi + k.k2;
    double M = O;
    int top = 0;
    if (H1 > M) M = H1, top = 1;
    if (H2 > M) M = H2, top = 2;
    // The largest term's exp(0) is exactly 1; NaN and infinities take the
    // general form.
    if (!std::isfinite(M)) return M + std::log(std::exp(O - M) + std::exp(H1 - M) + std::exp(H2 - M));
    const double eO = top == 0 ? 1.0 : std::exp(O - M);
    const double e1 = top == 1 ? 1.0 : std::exp(H1 - M);
    const double e2 = top == 2 ? 1.0 : std::exp(H2 - M);
    return M + std::log(eO + e1 + e2);
}

double mixtureTerm(int a, int r, double outlierCountTerm, const MixtureConstants& c) {
    return mixtureOf(outlierCountTerm, siteKernels(a, r, c), c);
}

// Sites are summed in fixed blocks, each over four interleaved partial sums
// (the order is fixed, so any thread may add any block).
constexpr int kSumBlock = 2048;

template <class Term>
double blockSum(int n, Term term) {
    // With n = 6, p0 takes terms 0 and 4, p1 takes 1 and 5, p2 takes 2 and p3 takes 3.
    // Floating-point addition depends on the order, so another grouping could change the low bits
    // of the result.
    double p0 = 0, p1 = 0, p2 = 0, p3 = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        p0 += term(i);
        p1 += term(i + 1);
        p2 += term(i + 2);
        p3 += term(i + 3);
    }
    if (i < n) p0 += term(i);
    if (i + 1 < n) p1 += term(i + 1);
    if (i + 2 < n) p2 += term(i + 2);
    return (p0 + p1) + (p2 + p3);
}

// Bitwise, so that kept values are reused for exactly the same inputs; == would also take 0.0 and
// -0.0 as equal.
bool sameBits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

double fitSiteFraction(int a, int r, double lambda) {
    return allelicFractionOptimizer
        .optimize([&](double f) { return siteFractionLogLikelihood(a, r, lambda, f); }, false, 0, 0.5,
                  siteFractionStart(a, r))
        .first;
}

}  // namespace

double siteFractionLogLikelihood(int a, int r, double lambda, double f) {
    // T1 takes the reference allele as the minor one at fraction f, T2 as the major one at 1 - f;
    // lambda multiplies the reference share in both. A common weight of the two branches is left
    // out, which shifts the curve without moving its peak.
    const double n = double(a) + r;
    const double T1 = r * std::log(lambda * f) + a * std::log(1 - f) - n * std::log(lambda * f + 1 - f);
    const double T2 = r * std::log(lambda * (1 - f)) + a * std::log(f) - n * std::log(lambda * (1 - f) + f);
    const double M = T1 > T2 ? T1 : T2;
    const double m = T1 > T2 ? T2 : T1;
    return M + std::log(1 + std::exp(m - M));
}

double hetSiteLogLikelihood(int a, int r, double alpha, double beta, double f) {
    const double priorTerm = alpha * std::log(beta) - lnGamma(alpha);
    return hetSiteKernel(a, r, alpha, beta, priorTerm, f, std::log(f), std::log(1 - f));
}

double siteFractionStart(int a, int r) {
    // Folds the alternate share onto [0, 0.5]: 30 alternate and 10 reference reads give 0.75 and
    // so 0.25. The division needs at least one read.
    const double c = double(a) / (double(a) + r);
    return c >= 0.5 ? 1 - c : c;
}

// Per site: the outlier's count terms and the index of its count pair, so
// that an evaluation computes each distinct pair once (sites of equal
// counts give equal terms; the sums still run site by site in order).
struct AllelicFraction::SiteTerms {
    explicit SiteTerms(const std::vector<HetSite>& sites);
    // Makes the existing stamps stale without clearing them. When the counter wraps to 0 they are
    // reset, since an old stamp could equal a number used again; 0 stays the mark of a class not
    // stamped yet.
    unsigned nextGeneration() {
        if (++generation == 0) {
            std::fill(stamp.begin(), stamp.end(), 0u);
            generation = 1;
        }
        return generation;
    }

    // The distinct classes of a range of sites, in order of first site, and
    // their het branches at the last (alpha, beta, f) they were computed for:
    // a fit of pi alone, or an evaluation repeated, reuses them.
    struct Range {
        std::vector<int> list;
        // Per site of the range, its class's place in list.
        int begin = 0;
        std::vector<int> local;
        bool haveKernels = false;
        double alpha = 0, beta = 0, f = 0;
        std::vector<Kernels> kernels;
    };
    Range& classesOf(int begin, int end) {
        auto it = rangeClasses.find({begin, end});
        if (it != rangeClasses.end()) return it->second;
        // A std::map keeps its elements in place when others are inserted, so segmentSums() can
        // hold pointers to several ranges while asking for more.
        Range& range = rangeClasses[{begin, end}];
        rangeSites += end - begin;
        range.begin = begin;
        range.local.resize(end - begin);
        const unsigned gen = nextGeneration();
        for (int i = begin; i < end; ++i) {
            const int c = classOf[i];
            // Classes 4, 7, 4, 9 give list {4, 7, 9} and local {0, 1, 0, 2}. slot[c] is valid only
            // while stamp[c] is the current generation.
            if (stamp[c] != gen) {
                stamp[c] = gen;
                slot[c] = range.list.size();
                range.list.push_back(c);
            }
            range.local[i - begin] = (int)slot[c];
        }
        return range;
    }

    size_t size;
    std::vector<double> countTerm;
    std::vector<int> classOf;
    std::vector<std::pair<int, int>> classes;  // (alt, ref)
    std::vector<double> classCountTerm;
    // A cache: the ranges of earlier segmentations go once all would hold
    // more than a few times the sites (between evaluations, never in one).
    void trimRanges() {
        // With 1000 sites the ranges go once they add up to more than 4000. segmentSums() calls
        // this before it collects pointers to ranges, which clearing would leave dangling.
        if (rangeSites <= 4 * size) return;
        rangeClasses.clear();
        rangeSites = 0;
    }
    std::map<std::pair<int, int>, Range> rangeClasses;
    size_t rangeSites = 0;
    std::vector<double> values, blockSums;
    // Per class, its place in the list of the range being built.
    std::vector<size_t> slot;
    // Values of the current evaluation, valid where stamp equals generation.
    std::vector<double> memo;
    std::vector<unsigned> stamp;
    unsigned generation = 0;
};

AllelicFraction::SiteTerms::SiteTerms(const std::vector<HetSite>& sites) : size(sites.size()) {
    countTerm.resize(sites.size());
    classOf.resize(sites.size());
    std::unordered_map<uint64_t, int> ids;
    for (size_t i = 0; i < sites.size(); ++i) {
        const HetSite& s = sites[i];
        // Both counts are packed into one key; the cast to 32 bits keeps a sign extension out of
        // the upper half.
        const uint64_t key = uint64_t(uint32_t(s.altCount)) << 32 | uint32_t(s.refCount);
        // emplace() leaves a known key alone and returns its class. For a new key the number
        // stored is the index that the push_back below fills.
        auto it = ids.emplace(key, (int)classes.size());
        classOf[i] = it.first->second;
        // The cnv:: is needed because the member vector of the same name hides the function.
        countTerm[i] = cnv::countTerm(s.altCount, s.refCount);
        if (it.second) {
            classes.push_back({s.altCount, s.refCount});
            classCountTerm.push_back(countTerm[i]);
        }
    }
    slot.resize(classes.size());
    memo.resize(classes.size());
    stamp.assign(classes.size(), 0);
}

// SiteTerms is completed in this source file, so the members that may destroy one are defaulted
// here, after its definition.
AllelicFraction::AllelicFraction() = default;
AllelicFraction::~AllelicFraction() = default;
AllelicFraction::AllelicFraction(AllelicFraction&&) = default;
AllelicFraction& AllelicFraction::operator=(AllelicFraction&&) = default;

AllelicFraction::SiteTerms& AllelicFraction::siteTerms() {
    // This notices a changed number of sites but not counts changed in place; after such a change
    // dropSiteTerms() has to be called.
    if (!terms_ || terms_->size != sites.size()) terms_ = std::make_unique<SiteTerms>(sites);
    return *terms_;
}

void AllelicFraction::dropSiteTerms() { terms_.reset(); }

WorkTeam* AllelicFraction::sumTeam() {
    if (!pool || pool->threadCount() < 2) return nullptr;
    if (!team_ || team_->pool() != pool) team_ = std::make_unique<WorkTeam>(pool);
    return team_.get();
}

void AllelicFraction::forgetSegmentRanges() {
    if (terms_) {
        terms_->rangeClasses.clear();
        // Reset together with the map, or trimRanges() would go on counting ranges that are gone.
        terms_->rangeSites = 0;
    }
}

std::vector<double> AllelicFraction::estimateSiteFractions(double lambda) {
    if (!siteFractionCache.empty() && std::fabs(lambda - cacheBias) < 1e-8) return siteFractionCache;
    std::vector<double> est(sites.size());
    if (cacheSiteConstants) {
        // A site's estimate depends on its counts only: fit each pair once.
        SiteTerms& t = siteTerms();
        // classesOf() uses the same stamps, so without a new generation its marks would make old
        // memo values look valid.
        const unsigned gen = t.nextGeneration();
        for (size_t i = 0; i < sites.size(); ++i) {
            const int k = t.classOf[i];
            if (t.stamp[k] != gen) {
                t.stamp[k] = gen;
                t.memo[k] = fitSiteFraction(t.classes[k].first, t.classes[k].second, lambda);
            }
            est[i] = t.memo[k];
        }
    } else {
        for (size_t i = 0; i < sites.size(); ++i) est[i] = fitSiteFraction(sites[i].altCount, sites[i].refCount, lambda);
    }
    return est;
}

double AllelicFraction::segmentLogLikelihood(int s, double mu, double variance, double pi, double f) {
    if (!snpSegmentation || s < 0 || s >= (int)snpSegmentation->segments.size()) return 0;
    return segmentSums({s}, mu, variance, pi, {f})[0];
}

// Returns one sum per entry of segs, fractions[j] belonging to segs[j]. It uses snpSegmentation
// unchecked; the callers here test it first.
std::vector<double> AllelicFraction::segmentSums(const std::vector<int>& segs, double mu, double variance, double pi,
                                                 const std::vector<double>& fractions) {
    std::vector<double> sums(segs.size(), 0.0);
    std::vector<MixtureConstants> constants;
    for (size_t j = 0; j < segs.size(); ++j) constants.push_back(mixtureConstants(mu, variance, pi, fractions[j]));
    auto range = [&](size_t j) -> std::pair<int, int> {
        const Segment& seg = *snpSegmentation->segments[segs[j]];
        // A segment without sites becomes an empty range, whose sum is 0.
        if (seg.start < 0 || seg.end <= seg.start) return {0, 0};
        return {seg.start, seg.end};
    };
    if (!cacheSiteConstants) {
        for (size_t j = 0; j < segs.size(); ++j) {
            const std::pair<int, int> r = range(j);
            const MixtureConstants& c = constants[j];
            double s = 0;
            // The terms and the block order are those of the cached path below, so both paths give
            // the same sum.
            for (int b = r.first; b < r.second; b += kSumBlock)
                s += blockSum(std::min(kSumBlock, r.second - b), [&](int i) {
                    const HetSite& h = sites[b + i];
                    return mixtureTerm(h.altCount, h.refCount, countTerm(h.altCount, h.refCount), c);
                });
            sums[j] = s;
        }
        return sums;
    }
    // The mixture term of every distinct count pair of every segment (the
    // costly part), then each segment's sites summed block by block; both
    // steps on the team when there is enough to share.
    SiteTerms& t = siteTerms();
    t.trimRanges();
    struct Job {
        size_t segment, offset, begin, end;
    };
    const size_t kClassChunk = 32;
    std::vector<SiteTerms::Range*> ranges(segs.size());
    // Per segment: reuse its range's het branches, or compute and keep them.
    enum Kept : char { kReuse, kStore, kNone };
    // kNone is for a range that occurs again in the same call, perhaps with another fraction. Its
    // jobs compute for themselves and leave the shared kernels alone, which the first one's jobs
    // may be reading or writing at that moment.
    std::vector<Kept> kept(segs.size());
    std::vector<size_t> offsets(segs.size());
    std::vector<Job> jobs;
    struct Block {
        size_t segment;
        int begin, end;  // sites
    };
    std::vector<Block> blocks;
    std::vector<size_t> firstBlock(segs.size() + 1);
    size_t total = 0;
    for (size_t j = 0; j < segs.size(); ++j) {
        const std::pair<int, int> r = range(j);
        SiteTerms::Range& cached = t.classesOf(r.first, r.second);
        ranges[j] = &cached;
        const MixtureConstants& c = constants[j];
        if (cached.haveKernels && sameBits(cached.alpha, c.alpha) && sameBits(cached.beta, c.beta) &&
            sameBits(cached.f, c.f)) {
            kept[j] = kReuse;
        } else {
            kept[j] = kStore;
            // Cleared before the jobs overwrite the kernels and set again once they are done, so a
            // call that ends early leaves no half-written set marked as usable.
            cached.haveKernels = false;
            cached.kernels.resize(cached.list.size());
        }
        // A range named twice in one call keeps the first one's values.
        for (size_t i = 0; i < j; ++i)
            if (ranges[i] == &cached) kept[j] = kNone;
        offsets[j] = total;
        const size_t nc = cached.list.size();
        // Jobs write to separate stretches of values and need no lock: a segment of 70 classes at
        // offset 100 gets jobs for places 100-131, 132-163 and 164-169.
        for (size_t b = 0; b < nc; b += kClassChunk) jobs.push_back({j, total, b, std::min(nc, b + kClassChunk)});
        total += nc;
        firstBlock[j] = blocks.size();
        // A segment of 5000 sites gives blocks of 2048, 2048 and 904, counted from its own first
        // site, so its sum is the same whichever segments are evaluated with it.
        for (int b = r.first; b < r.second; b += kSumBlock) blocks.push_back({j, b, std::min(r.second, b + kSumBlock)});
    }
    firstBlock[segs.size()] = blocks.size();
    // Scratch kept between calls: every place is written before it is read.
    std::vector<double>& values = t.values;
    if (values.size() < total) values.resize(total);
    auto terms = [&](size_t k) {
        const Job& job = jobs[k];
        const SiteTerms::Range& rc = *ranges[job.segment];
        const MixtureConstants& c = constants[job.segment];
        Kernels* kernels = ranges[job.segment]->kernels.data();
        const Kept how = kept[job.segment];
        // This k is a place in the range's class list and hides the job number of the same name.
        for (size_t k = job.begin; k < job.end; ++k) {
            const int cls = rc.list[k];
            Kernels h;
            if (how == kReuse) {
                h = kernels[k];
            } else {
                h = siteKernels(t.classes[cls].first, t.classes[cls].second, c);
                if (how == kStore) kernels[k] = h;
            }
            values[job.offset + k] = mixtureOf(t.classCountTerm[cls], h, c);
        }
    };
    std::vector<double>& blockSums = t.blockSums;
    if (blockSums.size() < blocks.size()) blockSums.resize(blocks.size());
    auto add = [&](size_t k) {
        const Block& b = blocks[k];
        const SiteTerms::Range& rc = *ranges[b.segment];
        const double* v = values.data() + offsets[b.segment];
        const int* local = rc.local.data() + (b.begin - rc.begin);
        blockSums[k] = blockSum(b.end - b.begin, [&](int i) { return v[local[i]]; });
    };
    // Even a batch of a hundred terms is worth sharing with helpers that spin.
    WorkTeam* team = total >= 96 ? sumTeam() : nullptr;
    // The terms must be in values before a block is added, so the two steps run one after the
    // other.
    if (team) {
        team->run(jobs.size(), terms);
    } else {
        for (size_t k = 0; k < jobs.size(); ++k) terms(k);
    }
    for (size_t j = 0; j < segs.size(); ++j)
        if (kept[j] == kStore) {
            ranges[j]->haveKernels = true;
            ranges[j]->alpha = constants[j].alpha;
            ranges[j]->beta = constants[j].beta;
            ranges[j]->f = constants[j].f;
        }
    if (team && blocks.size() >= 8) {
        team->run(blocks.size(), add);
    } else {
        for (size_t k = 0; k < blocks.size(); ++k) add(k);
    }
    for (size_t j = 0; j < segs.size(); ++j) {
        double s = 0;
        // Added here in block order, so the sum does not depend on which thread did which block.
        for (size_t k = firstBlock[j]; k < firstBlock[j + 1]; ++k) s += blockSums[k];
        sums[j] = s;
    }
    return sums;
}

double AllelicFraction::totalLogLikelihood(double mu, double variance, double pi) {
    if (!snpSegmentation) return 0;
    const size_t n = snpSegmentation->segments.size();
    std::vector<int> segs(n);
    std::vector<double> fractions(n);
    for (size_t s = 0; s < n; ++s) {
        segs[s] = (int)s;
        fractions[s] = s < minorFractions.size() ? minorFractions[s] : 0.5;
    }
    double total = 0;
    for (double v : segmentSums(segs, mu, variance, pi, fractions)) total += v;
    return total;
}

void AllelicFraction::initialMinorFractions() {
    minorFractions.clear();
    if (!snpSegmentation) return;
    for (const auto& seg : snpSegmentation->segments) {
        if (seg->start < 0 || seg->end <= seg->start) {
            // Keeps one entry per segment, so that an index means the same in both lists.
            minorFractions.push_back(0.5);
            continue;
        }
        // The incomplete beta of each site on the team, the sums in order.
        const int begin = seg->start, n = seg->end - seg->start;
        std::vector<double> c(n);
        const int kChunk = 512;
        auto job = [&](size_t k) {
            for (int i = (int)k * kChunk; i < std::min(n, ((int)k + 1) * kChunk); ++i) {
                const HetSite& h = sites[begin + i];
                // The probability that the alternate share is below one half, given the counts and
                // a uniform prior. It serves below as the weight for the alternate allele being
                // the minor one.
                c[i] = boost::math::ibeta(h.altCount + 1.0, h.refCount + 1.0, 0.5);
            }
        };
        const size_t chunks = (n + kChunk - 1) / kChunk;
        if (WorkTeam* team = sumTeam()) {
            team->run(chunks, job);
        } else {
            for (size_t k = 0; k < chunks; ++k) job(k);
        }
        double minorReads = 0, depth = 0;
        for (int i = 0; i < n; ++i) {
            const HetSite& h = sites[begin + i];
            minorReads += (1 - c[i]) * h.refCount + c[i] * h.altCount;
            depth += double(h.altCount) + h.refCount;
        }
        // The added 1 and 2 pull the estimate towards one half and keep it off 0. A single site
        // with 10 alternate and 30 reference reads has c close to 1 and gives about 11 / 42 =
        // 0.26; 20 and 20 give 21 / 42 = 0.5.
        minorFractions.push_back((minorReads + 1) / (depth + 2));
    }
}

// Searches from 0 to 5, starting at the current bias, with the other parameters held. The result
// is returned and not stored, so that estimateParameters() decides when it takes effect.
double AllelicFraction::fitMeanBias() {
    return allelicFractionOptimizer
        .optimize([&](double mu) { return totalLogLikelihood(mu, biasVariance, outlierProbability); }, false, 0, 5,
                  meanBias)
        .first;
}

double AllelicFraction::fitBiasVariance() {
    return allelicFractionOptimizer
        .optimize([&](double v) { return totalLogLikelihood(meanBias, v, outlierProbability); }, false, 0, 1,
                  biasVariance)
        .first;
}

double AllelicFraction::fitOutlierProbability() {
    // Trying another pi leaves alpha, beta and the fractions as they were, so with cached site
    // terms segmentSums() can reuse the het branches and redo just the mixing, which makes this
    // the cheapest of the shared fits.
    return allelicFractionOptimizer
        .optimize([&](double pi) { return totalLogLikelihood(meanBias, biasVariance, pi); }, false, 0, 0.1,
                  outlierProbability)
        .first;
}

std::vector<double> AllelicFraction::fitMinorFractions() {
    std::vector<double> out;
    if (!snpSegmentation) return out;
    // With the shared parameters held, a segment's likelihood depends on its own fraction alone.
    // The fractions can therefore be fitted one by one, an evaluation visiting a single segment's
    // sites.
    for (size_t s = 0; s < snpSegmentation->segments.size(); ++s) {
        const double start = s < minorFractions.size() ? minorFractions[s] : 0.5;
        out.push_back(allelicFractionOptimizer
                          .optimize(
                              [&](double f) {
                                  return segmentLogLikelihood((int)s, meanBias, biasVariance, outlierProbability, f);
                              },
                              false, 0, 0.5, start)
                          .first);
    }
    return out;
}

int AllelicFraction::estimateParameters() {
    cacheBias = 1;
    meanBias = 1;
    biasVariance = 0.1;
    outlierProbability = 0.01;
    initialMinorFractions();
    fitTrace.clear();
    double previous = 0;
    for (int i = 1;; ++i) {
        // The three fits see the values of the previous round, as the members are assigned after
        // the last of them. Storing mu at once would let the variance fit use it and lead to other
        // steps. The minor fractions, in contrast, are fitted with the new values.
        const double mu = fitMeanBias();
        const double variance = fitBiasVariance();
        const double pi = fitOutlierProbability();
        meanBias = mu;
        biasVariance = variance;
        outlierProbability = pi;
        minorFractions = fitMinorFractions();
        const double L = totalLogLikelihood(meanBias, biasVariance, outlierProbability);
        fitTrace.push_back(L);
        // previous holds no likelihood in the first round, hence i > 1. Values of -10250.0,
        // -10230.4 and -10230.1 stop at round 3, the last change being 0.3; otherwise round 50
        // ends the loop.
        if (i > 1 && (std::fabs(L - previous) < 0.5 || i == 50)) return i;
        previous = L;
    }
}

}  // namespace cnv
