/*
 * Estimates from the samples' genotype likelihoods how probable it is that the alternate alleles
 * are absent, and how many copies of each there are. The bi-allelic models build the likelihood of
 * k copies among all samples by dynamic programming, one k at a time, and stop once it has dropped
 * far enough. With several ALTs, the genotypes are collapsed into one such problem per ALT plus a
 * joint one. The multinomial model instead iterates allele frequencies with pseudocounts.
 * Likelihoods, priors and posteriors are log10 values, and GenotypeIndex supplies the genotype
 * order they are stored in.
 */
#include "algo/vcall/AlleleCount.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/MathUtils.h"

ERROR_FORMATS("Invalid sum of priors", "Allele-count model: assertion %s failed\n");

static const char* const kHetTooHigh =
    "The heterozygosity value is set too high, please reduce it to below %g\n";
static const double kNegInf = -std::numeric_limits<double>::infinity();
// The "no value" of a likelihood or posterior that was never computed.
static const double kNoValue = -1000000;
// Samples whose likelihoods sum to this or more carry no information.
static const double kFlatSum = -0.1;

// Programming errors stay checked in release builds: a wrong-sized input
// would otherwise read past its vector.
static inline void check(bool ok, const char* what) {
    if (!ok) throw RuntimeError(format_error("Allele-count model: assertion %s failed\n", what));
}

static double sumOf(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}

// ---- GenotypeIndex --------------------------------------------------------

void GenotypeIndex::first(int p, int alleles) {
    counts.assign(alleles > 0 ? alleles : 0, 0);
    ploidy = p;
    // An index of -1 means no current genotype, so a loop that runs while index >= 0 makes no pass
    // for ploidy 0 or an empty allele list.
    if (alleles <= 0 || p <= 0) {
        index = -1;
        if (alleles > 0) counts[0] = p > 0 ? p : 0;
        return;
    }
    counts[0] = p;
    index = 0;
}

// Steps to the next genotype in VCF order. Two copies over three alleles run through the counts
// 2,0,0; 1,1,0; 0,2,0; 1,0,1; 0,1,1; 0,0,2, which are indexes 0 to 5.
bool GenotypeIndex::next() {
    if (index < 0 || counts.empty()) return false;
    int k = (int)counts.size();
    if (counts[0] > 0) {
        if (k < 2) {
            index = -1;
            return false;
        }
        --counts[0];
        ++counts[1];
    } else {
        int j = 1;
        while (j < k && counts[j] == 0) ++j;
        if (j >= k - 1) {
            index = -1;
            return false;
        }
        // No reference copy is left: one copy of the lowest allele present moves up to the next
        // allele, and its remaining copies return to allele 0. So 0,2,0 becomes 1,0,1.
        counts[0] = counts[j] - 1;
        counts[j] = 0;
        ++counts[j + 1];
    }
    ++index;
    return true;
}

void GenotypeIndex::set(int allele, int c) {
    check(c >= 0, "c >= 0");
    check(allele >= 0, "allele >= 0");
    if ((size_t)allele >= counts.size()) counts.resize(allele + 1, 0);
    counts[allele] = c;
    // The old index no longer fits the counts, and ploidy is not updated here either; recalc()
    // restores both once all the counts are set.
    index = -1;
}

static int64_t choose(int64_t n, int64_t k) {
    if (k < 0 || k > n) return 0;
    if (k > n - k) k = n - k;
    // r * (n - k + i) / i stays an integer at every step; a count beyond
    // int64 saturates (no likelihood vector is that long).
    int64_t r = 1;
    for (int64_t i = 1; i <= k; ++i) {
        int64_t m;
        // A saturated count also makes the callers' size checks fail, instead of wrapping to a
        // small number that would let a short vector through.
        if (__builtin_mul_overflow(r, n - k + i, &m)) return INT64_MAX;
        r = m / i;
    }
    return r;
}

int64_t GenotypeIndex::count(int p, int alleles) {
    if (alleles <= 0 || p < 0) return 0;
    // Ways to spread p copies over the alleles: 2 copies and 3 alleles give C(4, 2) = 6. Zero
    // copies count as one genotype, although first() offers none to iterate over.
    return choose((int64_t)p + alleles - 1, alleles - 1);
}

void GenotypeIndex::recalc() {
    int p = 0;
    for (int c : counts) p += c;
    ploidy = p;
    if (p == 0) {
        index = -1;
        return;
    }
    // With the copies listed as allele numbers a_1 <= ... <= a_P, the VCF
    // order puts the genotype at sum_m C(a_m + m - 1, m).
    int64_t idx = 0;
    int m = 0;
    for (int a = 0; a < (int)counts.size(); ++a)
        for (int c = 0; c < counts[a]; ++c) {
            ++m;
            // For the counts 0,1,1 (alleles 1 and 2) this adds C(1, 1) = 1 and C(3, 2) = 3, giving
            // index 4, the same place next() reaches it.
            idx += choose((int64_t)a + m - 1, m);
        }
    index = idx <= std::numeric_limits<int32_t>::max() ? (int32_t)idx : -1;
    check(index >= 0, "index >= 0");
}

// ---- priors ---------------------------------------------------------------

void AlleleFrequencyPriors::setGenotypeModel(int model) {
    if (model != 1) return;
    // The heterozygosity and its deviation fix the strength of the prior: 0.001 and 0.01 give a
    // reference pseudocount of 10 and a SNP one of 0.01. Any model other than 1 leaves the
    // pseudocounts as they are.
    refPseudocount = heterozygosity / (heterozygosityStdev * heterozygosityStdev);
    snpPseudocount = heterozygosity * refPseudocount;
    indelPseudocount = indelHeterozygosity * refPseudocount;
}

const std::vector<double>& AlleleFrequencyPriors::log10Priors(int numChr, bool snp) {
    // The result is cached by chromosome count alone, so a heterozygosity changed after the first
    // request for a count does not reach that count's priors. An entry holds at least the value
    // for 0 copies, so an empty one means not yet computed.
    std::vector<double>& v = (snp ? snpPriorCache : indelPriorCache)[numChr < 0 ? 0 : numChr];
    if (!v.empty()) return v;
    double h = snp ? heterozygosity : indelHeterozygosity;
    int n = numChr < 0 ? 0 : numChr;
    std::vector<double> p(n + 1);
    double sum = 0;
    for (int i = 1; i <= n; ++i) {
        // The prior of i copies falls as h / i and 0 copies take what is left: h = 0.001 and two
        // chromosomes give 0.001 and 0.0005, leaving 0.9985.
        p[i] = std::log10(h / i);
        sum += h / i;
    }
    if (sum > 1) {
        // h / sum is the largest heterozygosity whose priors would still sum to 1 for this many
        // chromosomes. With h = 0.5 and four of them the sum is about 1.042 and the bound about
        // 0.48.
        fprintf(stderr, kHetTooHigh, h / sum);
        throw RuntimeError(format_error("Invalid sum of priors"));
    }
    p[0] = std::log10(1 - sum);
    v.swap(p);
    return v;
}

// ---- bi-allelic models ----------------------------------------------------

static void normalizePair(double& a, double& b) {
    double p[2] = {a, b};
    normalize_log10(p, p + 2, true, false);
    a = p[0];
    b = p[1];
}

// Shared tail of both bi-allelic models: L holds L(0..last).
static void finishBiallelic(const std::vector<double>& L, int last, int mlk, int mpk,
                            const std::vector<double>& priors, AlleleCountResult& r) {
    r.log10LikelihoodAC0 = L[0];
    // If the walk ended at k = 0, no likelihood of a positive count exists and the placeholder
    // stands in for it.
    r.log10LikelihoodACGT0 = last > 0 ? log10_sum_pow10(L.data() + 1, L.data() + last + 1) : kNoValue;
    r.log10PriorAC0 = priors[0];
    r.log10PriorACGT0 = log10_sum_pow10(priors.data() + 1, priors.data() + priors.size());
    r.log10PosteriorAC0 = r.log10LikelihoodAC0 + r.log10PriorAC0;
    // The likelihoods of all positive counts and their priors are summed separately and then
    // multiplied. This differs from mpk, which KWalk picks from the products for each single k.
    r.log10PosteriorACGT0 = r.log10LikelihoodACGT0 + r.log10PriorACGT0;
    normalizePair(r.log10LikelihoodAC0, r.log10LikelihoodACGT0);
    normalizePair(r.log10PosteriorAC0, r.log10PosteriorACGT0);
    // For a single ALT this is a verdict, not a graded probability: 0 when no copies is the best
    // posterior count, else the very low placeholder.
    r.log10PosteriorAC0ByAllele.assign(1, mpk == 0 ? 0.0 : kNoValue);
    r.mleac.assign(1, mlk);
}

// Walks k upwards; tracks both maxima and decides when to stop.
struct KWalk {
    double best = kNegInf, bestPost = kNegInf;
    int mlk = 0, mpk = 0;
    // True when the walk goes on after k.
    bool add(int k, double l, const std::vector<double>& priors) {
        // The strict comparison keeps the smaller k on a tie.
        if (l > best) {
            best = l;
            mlk = k;
        }
        double post = l + priors[k];
        if (post > bestPost) {
            bestPost = post;
            mpk = k;
        }
        // The walk ends once a likelihood lies more than 6 log10 units under the best: with a best
        // of -10, -16 goes on and -16.5 stops. While both are minus infinity the comparison is
        // false, so a run of impossible counts at the start does not end it.
        return !(l < best - 6);
    }
};

// L_j(k) is the likelihood that the first j samples hold k ALT copies. Sample j contributes 0, 1
// or 2 of them, so row k needs only itself and the two rows before it. With T = 2j the three cases
// weigh (T-k)(T-k-1), 2k(T-k) and k(k-1), over T(T-1). For j = 2 and k = 1 that is 6/12, 6/12 and
// 0: the single copy is equally likely in either sample.
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                               const std::vector<double>& log10Priors, AlleleCountResult& result,
                               bool skip, std::vector<double>* curve) {
    result.mleac.clear();
    result.log10PosteriorAC0ByAllele.clear();
    thread_local std::vector<const double*> taken;
    thread_local std::vector<double> rows[3];
    thread_local std::vector<double> L;
    taken.clear();
    for (const GenotypeLikelihoods& s : samples) {
        if (s.gl.empty()) continue;
        // A skipped flat sample also takes its two chromosomes out of numChr. Without skip it
        // stays in and widens the range of k.
        if (skip && !(sumOf(s.gl) < kFlatSum)) continue;
        check(s.gl.size() >= 3, "(int)gl.size() == ploidy+1");
        taken.push_back(s.gl.data());
    }
    int n = (int)taken.size();
    int numChr = 2 * n;
    check((int)log10Priors.size() >= numChr + 1, "(int)log10Priors.size() >= numChr+1");
    for (auto& r : rows) r.assign(n + 1, kNegInf);
    L.assign(numChr + 1, kNegInf);
    // rows[k % 3][j] = L_j(k)
    std::vector<double>& r0 = rows[0];
    r0[0] = 0;
    for (int j = 1; j <= n; ++j) r0[j] = r0[j - 1] + taken[j - 1][0];
    L[0] = r0[n];
    // log10 of 0..2n once per call: the inner loop below runs n times per k.
    thread_local std::vector<double> lg;
    lg.resize(numChr + 2);
    for (int i = 0; i <= numChr + 1; ++i) lg[i] = log10_int(i);
    KWalk walk;
    int last = 0;
    bool more = walk.add(0, L[0], log10Priors);
    const double log2 = lg[2];
    for (int k = 1; more && k <= numChr; ++k) {
        std::vector<double>& cur = rows[k % 3];
        // Modulo 3, k + 2 is row k - 1 and k + 1 is row k - 2: at k = 4 these are slots 0 and 2,
        // which hold rows 3 and 2.
        const double* p1 = rows[(k + 2) % 3].data();
        const double* p2 = rows[(k + 1) % 3].data();
        double ab = log2 + lg[k], bb = k >= 2 ? lg[k] + lg[k - 1] : 0;
        // No samples cannot hold k > 0 copies. The slot is reused, so without this the 0 set for k
        // = 0 would come back at k = 3.
        cur[0] = kNegInf;
        for (int j = 1; j <= n; ++j) {
            int T = 2 * j;
            const double* gl = taken[j - 1];
            double v = kNegInf;
            // The bounds on k keep the logarithm's arguments at 1 or more. cur[j - 1] belongs to
            // the row being filled, so j has to run upwards.
            if (k < T - 1) v = lg[T - k] + lg[T - k - 1] + cur[j - 1] + gl[0];
            if (k < T) v = log10_add(v, ab + lg[T - k] + p1[j - 1] + gl[1]);
            if (k >= 2) v = log10_add(v, bb + p2[j - 1] + gl[2]);
            cur[j] = v - (lg[T] + lg[T - 1]);
        }
        L[k] = cur[n];
        last = k;
        more = walk.add(k, L[k], log10Priors);
    }
    // Only the counts the walk reached are handed out; the rest of L still holds minus infinity.
    if (curve) curve->assign(L.begin(), L.begin() + last + 1);
    finishBiallelic(L, last, walk.mlk, walk.mpk, log10Priors, result);
}

void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                               const std::vector<double>& log10Priors, AlleleCountResult& result,
                               bool skip) {
    biallelic_diploid_compute(samples, log10Priors, result, skip, nullptr);
}

// The same walk for samples of mixed ploidy. Sample j may take i of the k copies, weighted by C(k,
// i) * C(T_j - k, P - i) / C(T_j, P), the chance of that split when the copies lie at random among
// the T_j chromosomes. For P = 2 these are the weights of the diploid version. Flat samples are
// always left out here.
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                                 const std::vector<double>& log10Priors, AlleleCountResult& result,
                                 std::vector<double>* curve) {
    result.mleac.clear();
    result.log10PosteriorAC0ByAllele.clear();
    thread_local std::vector<const GenotypeLikelihoods*> taken;
    thread_local std::vector<int> cum;  // T_j
    thread_local std::vector<double> ring, L;
    taken.clear();
    cum.assign(1, 0);
    int maxP = 0;
    for (const GenotypeLikelihoods& s : samples) {
        if (s.gl.empty() || !(sumOf(s.gl) < kFlatSum)) continue;
        check(s.ploidy >= 0 && (int)s.gl.size() == s.ploidy + 1, "(int)gl.size() == ploidy+1");
        taken.push_back(&s);
        cum.push_back(cum.back() + s.ploidy);
        maxP = std::max(maxP, s.ploidy);
    }
    int n = (int)taken.size();
    int numChr = cum.back();
    check((int)log10Priors.size() >= numChr + 1, "(int)log10Priors.size() >= numChr+1");
    // Row of k lives at (k % depth); a step of sample j reaches back P_j rows.
    int depth = maxP + 1;
    // maxP + 1 rows are enough: the furthest row read is k - maxP, whose slot is overwritten only
    // at k + 1.
    ring.assign((size_t)depth * (n + 1), kNegInf);
    L.assign(numChr + 1, kNegInf);
    auto row = [&](int k) { return ring.data() + (size_t)(k % depth) * (n + 1); };
    KWalk walk;
    int last = -1;
    bool more = true;
    for (int k = 0; more && k <= numChr; ++k) {
        double* cur = row(k);
        cur[0] = k == 0 ? 0 : kNegInf;
        for (int j = 1; j <= n; ++j) {
            const GenotypeLikelihoods& s = *taken[j - 1];
            int P = s.ploidy, Tj = cum[j], Tp = cum[j - 1];
            if (k == 0) {
                cur[j] = cur[j - 1] + s.gl[0];
                continue;
            }
            // The earlier samples can hold at most Tp copies, so sample j must take the others:
            // with Tp = 4, P = 3 and k = 6, i runs from 2 to 3. For k above T_j the range is empty
            // and the cell is impossible.
            int lo = std::max(0, k - Tp), hi = std::min(k, P);
            double v = kNegInf;
            // At i = 0 the row read is the current one, whose column j - 1 is already filled.
            for (int i = lo; i <= hi; ++i)
                v = log10_add(v, row(k - i)[j - 1] + s.gl[i] + log10_binomial_coeff(k, i) +
                                     log10_binomial_coeff(Tj - k, P - i));
            cur[j] = lo <= hi ? v - log10_binomial_coeff(Tj, P) : kNegInf;
        }
        L[k] = cur[n];
        last = k;
        more = walk.add(k, L[k], log10Priors);
    }
    if (curve) curve->assign(L.begin(), L.begin() + last + 1);
    finishBiallelic(L, last, walk.mlk, walk.mpk, log10Priors, result);
}

void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                                 const std::vector<double>& log10Priors, AlleleCountResult& result) {
    biallelic_omniploid_compute(samples, log10Priors, result, nullptr);
}

void BiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                                      const std::vector<double>& log10Priors,
                                      AlleleCountResult& result) {
    check(alts == 1, "alts == 1");
    biallelic_diploid_compute(samples, log10Priors, result, true);
}

void BiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                               const std::vector<double>& log10Priors, AlleleCountResult& result) {
    check(alts == 1, "alts == 1");
    biallelic_omniploid_compute(samples, log10Priors, result);
}

// ---- multi-allelic coalescent models --------------------------------------

// Shifts v so its largest entry is 0 and rounds every entry to 0.1.
static void shiftRound(std::vector<double>& v) {
    double m = *std::max_element(v.begin(), v.end());
    // If every entry is minus infinity, the subtraction would turn them all into NaN, so they stay
    // as they are.
    if (std::isinf(m)) return;
    // Entries -0.26 and -3.14 become 0 and -2.9.
    for (double& x : v) x = std::round((x - m) * -10) * -0.1;
}

// Collapses one sample's genotype likelihoods by copies of `allele`
// (allele 0: by non-REF copies) into out (P + 1 entries).
static void collapse(const std::vector<double>& gl, int P, int nAlleles, int allele,
                     GenotypeIndex& gi, std::vector<double>& out) {
    check(P >= 0 && (int64_t)gl.size() >= GenotypeIndex::count(P, nAlleles),
          "(int)gl.size() == ploidy+1");
    out.assign(P + 1, kNegInf);
    for (gi.first(P, nAlleles); gi.index >= 0; gi.next()) {
        // With two copies and three alleles, allele 1 gathers genotypes 0, 3 and 5 in out[0], 1
        // and 4 in out[1], and 2 in out[2]. Allele 0 gathers 0 alone, then 1 and 3, then 2, 4 and
        // 5. Copies of other ALTs thus count as reference in a per-ALT problem and as variant in
        // the joint one.
        int c = allele > 0 ? gi.counts[allele] : P - gi.counts[0];
        out[c] = log10_add(out[c], gl[gi.index]);
    }
    shiftRound(out);
}

// Fills bi with every sample's problem for `allele` (0: the joint non-REF
// problem). Flat samples are dropped from the diploid per-ALT problems and
// get P + 1 zeros otherwise.
static void buildProblem(bool diploid, int nAlleles, int allele,
                         const std::vector<GenotypeLikelihoods>& samples,
                         std::vector<GenotypeLikelihoods>& bi, GenotypeIndex& gi) {
    for (size_t s = 0; s < samples.size(); ++s) {
        const GenotypeLikelihoods& in = samples[s];
        GenotypeLikelihoods& o = bi[s];
        o.ploidy = diploid ? 2 : in.ploidy;
        // The slots are reused from problem to problem, so a sample that adds nothing must be
        // emptied; the bi-allelic models pass over empty likelihoods.
        o.gl.clear();
        if (in.gl.empty()) continue;
        // The zeros a flat sample gets matter in the joint diploid problem, where they keep its
        // two chromosomes in the count. biallelic_omniploid_compute() drops them again by its own
        // flatness test.
        if (sumOf(in.gl) < kFlatSum)
            collapse(in.gl, o.ploidy, nAlleles, allele, gi, o.gl);
        else if (!diploid || allele == 0)
            o.gl.assign(o.ploidy + 1, 0.0);
    }
}

namespace {
// multiAllelic's buffers, kept per thread: no allocation per site once warm.
struct MultiAllelicScratch {
    std::vector<GenotypeLikelihoods> bi;
    std::vector<std::pair<double, double>> pairs;
    std::vector<double> keys;
    std::vector<int32_t> mleac;
    std::vector<int> order;
    AlleleCountResult r;
    GenotypeIndex gi;
};
}  // namespace

static void multiAllelic(bool diploid, int alts, const std::vector<GenotypeLikelihoods>& samples,
                         const std::vector<double>& priors, AlleleCountResult& result) {
    // Each ALT is first solved alone, for its copy count and its likelihoods of absence and
    // presence. The ALTs are then ranked by posterior, and each absence posterior is recomputed
    // with a prior that depends on the rank. Last, the joint problem supplies the values for the
    // site as a whole.
    result.mleac.clear();
    result.log10PosteriorAC0ByAllele.clear();
    int K = alts + 1;
    thread_local MultiAllelicScratch scratch;
    std::vector<GenotypeLikelihoods>& bi = scratch.bi;
    bi.resize(samples.size());
    for (GenotypeLikelihoods& g : bi) g.id = 0;
    std::vector<std::pair<double, double>>& pairs = scratch.pairs;
    pairs.assign(alts, std::pair<double, double>());
    std::vector<double>& keys = scratch.keys;
    keys.assign(alts, 0.0);
    std::vector<int32_t>& mleac = scratch.mleac;
    mleac.assign(alts, 0);
    AlleleCountResult& r = scratch.r;
    r.log10LikelihoodAC0 = r.log10LikelihoodACGT0 = 0;
    r.log10PriorAC0 = r.log10PriorACGT0 = 0;
    r.log10PosteriorAC0 = r.log10PosteriorACGT0 = 0;
    r.mleac.clear();
    r.log10PosteriorAC0ByAllele.clear();
    GenotypeIndex& gi = scratch.gi;
    auto run = [&]() {
        if (diploid)
            biallelic_diploid_compute(bi, priors, r, false);
        else
            biallelic_omniploid_compute(bi, priors, r);
    };
    for (int a = 1; a <= alts; ++a) {
        buildProblem(diploid, K, a, samples, bi, gi);
        run();
        mleac[a - 1] = r.mleac.empty() ? 0 : r.mleac[0];
        pairs[a - 1] = {r.log10LikelihoodAC0, r.log10LikelihoodACGT0};
        // Negated, so that the ascending sort puts the ALT most likely to be present first.
        keys[a - 1] = -r.log10PosteriorACGT0;
    }
    std::vector<int>& order = scratch.order;
    order.resize(alts);
    std::iota(order.begin(), order.end(), 0);
    // Stable insertion sort: std::stable_sort takes a heap buffer per call.
    for (size_t i = 1; i < order.size(); ++i) {
        const int v = order[i];
        size_t j = i;
        for (; j > 0 && keys[v] < keys[order[j - 1]]; --j) order[j] = order[j - 1];
        order[j] = v;
    }
    double lp = priors.size() > 1 ? log10_sum_pow10(priors.data() + 1, priors.data() + priors.size())
                                  : kNegInf;
    result.mleac = mleac;
    result.log10PosteriorAC0ByAllele.assign(alts, 0.0);
    for (int rank = 0; rank < alts; ++rank) {
        int a = order[rank];
        // Each further ALT pays the prior of being present once more: with lp = -3 the first gets
        // 10^-3 and the second 10^-6. p0 is the matching prior of absence.
        double p1 = (rank + 1) * lp;
        double p0 = std::log10(1 - std::pow(10.0, p1));
        normalizePair(p0, p1);
        double q0 = pairs[a].first + p0, q1 = pairs[a].second + p1;
        normalizePair(q0, q1);
        result.log10PosteriorAC0ByAllele[a] = q0;
    }
    // r is overwritten from here on, which is why the per-ALT results were copied out before. Its
    // copy count for the joint problem is not used.
    buildProblem(diploid, K, 0, samples, bi, gi);
    run();
    result.log10LikelihoodAC0 = r.log10LikelihoodAC0;
    result.log10LikelihoodACGT0 = r.log10LikelihoodACGT0;
    result.log10PriorAC0 = r.log10PriorAC0;
    result.log10PriorACGT0 = r.log10PriorACGT0;
    result.log10PosteriorAC0 = r.log10PosteriorAC0;
    result.log10PosteriorACGT0 = r.log10PosteriorACGT0;
}

void DiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                             const std::vector<double>& log10Priors, AlleleCountResult& result) {
    // A single ALT needs no collapsing, so its likelihoods go in unrounded, whereas the
    // multi-allelic path rounds them to 0.1.
    if (alts == 1)
        BiAllelicDiploidACModel::compute(alts, samples, log10Priors, result);
    else
        multiAllelic(true, alts, samples, log10Priors, result);
}

void GeneralPloidyACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                                   const std::vector<double>& log10Priors,
                                   AlleleCountResult& result) {
    if (alts == 1)
        BiAllelicACModel::compute(alts, samples, log10Priors, result);
    else
        multiAllelic(false, alts, samples, log10Priors, result);
}

// ---- multinomial model ----------------------------------------------------

void addReadGenotypeLikelihoods(const double* l, int alleles, int ploidy, double* gl, GenotypeIndex& gi) {
    // A read comes from one of the genotype's copies at random, so its likelihood is the mean of
    // the allele likelihoods over the copies. With l = 0 and -2, the diploid genotypes get 0,
    // about -0.3 and -2. Values are added to gl, which therefore accumulates over reads and has to
    // start at 0. The diploid and haploid shortcuts follow the same order as GenotypeIndex.
    size_t g = 0;
    if (ploidy == 2) {
        static const double log2 = std::log10(2.0);
        for (int k = 0; k < alleles; ++k)
            for (int j = 0; j <= k; ++j) gl[g++] += log10_add(l[k], l[j]) - log2;
    } else if (ploidy == 1) {
        for (int k = 0; k < alleles; ++k) gl[g++] += l[k];
    } else {
        const double logP = log10_int(ploidy);
        for (gi.first(ploidy, alleles); gi.index >= 0; gi.next()) {
            double v = -INFINITY;
            for (int a = 0; a < alleles; ++a)
                if (gi.counts[size_t(a)] > 0) v = log10_add(v, l[a] + log10_int(gi.counts[size_t(a)]));
            gl[g++] += v - logP;
        }
    }
}

// Weighs each genotype by its multinomial probability under the log10 frequencies f: a diploid
// heterozygote gets 2 * f0 * f1 in plain numbers. out needs room for every genotype of this
// ploidy.
void genotypePosteriors(double* out, const std::vector<double>& f, const double* gl, int ploidy,
                        GenotypeIndex& gi) {
    int K = (int)f.size();
    double lp = log10_factorial(ploidy);
    int n = 0;
    for (gi.first(ploidy, K); gi.index >= 0; gi.next(), ++n) {
        double v = gl[gi.index] + lp;
        for (int i = 0; i < K; ++i) {
            int c = gi.counts[i];
            // Skipping absent alleles avoids 0 times minus infinity, a NaN, when a frequency is 0.
            if (c > 0) v += c * f[i] - log10_factorial(c);
        }
        out[n] = v;
    }
    normalize_log10(out, out + n, true, false);
}

// Alternates two steps until they settle: genotype posteriors under the current frequencies give
// expected copies of each allele, and these plus the pseudocounts give new frequencies. A final
// pass with the settled frequencies yields the absence probabilities. The third argument holds
// pseudocounts here, one per allele with the reference first, not priors per copy count.
void MultinomialACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                                 const std::vector<double>& pseudocounts,
                                 AlleleCountResult& result) {
    result.mleac.clear();
    result.log10PosteriorAC0ByAllele.clear();
    int K = alts + 1;
    check((int)pseudocounts.size() >= K, "pseudocounts.size() >= alleles");
    std::vector<double> f(K, std::log10(1.0 / K)), logE(K), E(K, 0.0), prev(K, 0.0), post;
    GenotypeIndex gi;
    for (const GenotypeLikelihoods& s : samples)
        if (!s.gl.empty())
            check(s.ploidy >= 0 && (int64_t)s.gl.size() >= GenotypeIndex::count(s.ploidy, K),
                  "(int)gl.size() == ploidy+1");
    double change;
    do {
        std::fill(logE.begin(), logE.end(), kNegInf);
        for (const GenotypeLikelihoods& s : samples) {
            if (s.gl.empty()) continue;
            post.resize(GenotypeIndex::count(s.ploidy, K));
            genotypePosteriors(post.data(), f, s.gl.data(), s.ploidy, gi);
            int g = 0;
            for (gi.first(s.ploidy, K); gi.index >= 0; gi.next(), ++g)
                for (int i = 0; i < K; ++i)
                    if (gi.counts[i] > 0)
                        logE[i] = log10_add(logE[i], log10_int(gi.counts[i]) + post[g]);
        }
        change = 0;
        double total = 0;
        for (int i = 0; i < K; ++i) {
            E[i] = std::pow(10.0, logE[i]);
            // The iteration ends when no allele's expected count moved by more than 0.1. prev
            // starts at 0, so the first pass measures the counts themselves.
            change = std::max(change, std::fabs(E[i] - prev[i]));
            prev[i] = E[i];
            total += E[i] + pseudocounts[i];
        }
        // Expected copies 3.9 and 0.1 with pseudocounts 10 and 0.01 total 14.01, which gives
        // frequencies of about 0.993 and 0.008.
        for (int i = 0; i < K; ++i) f[i] = std::log10((E[i] + pseudocounts[i]) / total);
    } while (change > 0.1);
    for (int i = 1; i < K; ++i) result.mleac.push_back((int32_t)std::lround(E[i]));
    result.log10PosteriorAC0ByAllele.assign(alts, 0.0);
    double L0 = 0;
    for (const GenotypeLikelihoods& s : samples) {
        if (s.gl.empty()) continue;
        int ng = (int)GenotypeIndex::count(s.ploidy, K);
        post.resize(ng);
        genotypePosteriors(post.data(), f, s.gl.data(), s.ploidy, gi);
        for (int i = 1; i < K; ++i) {
            // Summed exactly: 1 - 10^q cancels, so a tabulated log10_add
            // would swamp the absence of a confident ALT.
            double sum = 0;
            int g = 0;
            for (gi.first(s.ploidy, K); gi.index >= 0; gi.next(), ++g)
                if (gi.counts[i] > 0) sum += std::pow(10.0, post[g]);
            double q = std::log10(sum);
            double& a = result.log10PosteriorAC0ByAllele[i - 1];
            // The ALT is absent only if no sample carries it, so the samples' absence
            // probabilities multiply: a carrier probability of 0.9 adds -1. Rounding can bring q
            // to 0 or above, where the logarithm would have no finite value, so absence is then
            // taken as impossible.
            a = q >= 0 ? kNegInf : a + std::log10(1 - std::pow(10.0, q));
        }
        // Genotype 0 has all its copies on the reference, so L0 becomes the log10 probability that
        // no sample carries any ALT.
        L0 += post[0];
    }
    result.log10LikelihoodAC0 = L0;
    result.log10LikelihoodACGT0 = std::log10(1 - std::pow(10.0, L0));
    // The pseudocounts have already acted as the prior. Both sides get the same tiny constant,
    // which leaves the difference between them unchanged.
    result.log10PriorAC0 = result.log10PriorACGT0 = -1e-10;
    result.log10PosteriorAC0 = L0 - 1e-10;
    result.log10PosteriorACGT0 = result.log10LikelihoodACGT0 - 1e-10;
    normalizePair(result.log10LikelihoodAC0, result.log10LikelihoodACGT0);
    normalizePair(result.log10PosteriorAC0, result.log10PosteriorACGT0);
}
