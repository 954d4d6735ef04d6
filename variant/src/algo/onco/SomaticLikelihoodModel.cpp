/*
 * Measures how much each ALT allele adds to the explanation of a set of reads. log10Odds turns
 * log10 likelihoods into linear ones, then compares the evidence of the full allele set with that
 * of each set lacking one ALT. evidence first asks posteriorInto for the Dirichlet pseudo-counts,
 * which that finds by repeating effectiveCountsInto until they settle. These steps share
 * per-thread buffers, so a vector passed down must not be one that the callee overwrites. Digamma
 * and lgamma of integers come from a process-wide table filled on demand.
 */
#include "algo/onco/SomaticLikelihoodModel.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <mutex>

#include "base/MathUtils.h"

namespace {

const double kLn10 = 2.302585092994046;

// The engines look up digamma and lgamma of read counts per locus. A run
// asks for counts up to its deepest locus only, so the tables are filled a
// block at a time on first use (filling all of them cost ~5 ms per run).
const int kTableSize = 1 << 16;
const int kBlockBits = 10;
const int kBlocks = kTableSize >> kBlockBits;

struct IntTables {
    double digamma[kTableSize];
    double lgamma[kTableSize];
    std::atomic<bool> ready[kBlocks];
    std::mutex fill;
};

IntTables g_intTables{};

// Double-checked filling: the acquire load pairs with the release store, so a thread that sees
// ready also sees the block's values, and the second check under the lock keeps a waiting thread
// from filling it again. n must lie in 0..65535; n = 1500 fills block 1, entries 1024 to 2047.
const IntTables& intTables(int n) {
    IntTables& t = g_intTables;
    const int b = n >> kBlockBits;
    if (!t.ready[b].load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(t.fill);
        if (!t.ready[b].load(std::memory_order_relaxed)) {
            const int end = (b + 1) << kBlockBits;
            // Entry 0 is skipped, since both functions have a pole there and digamma asserts x >
            // 0.
            for (int k = std::max(b << kBlockBits, 1); k < end; ++k) {
                t.digamma[k] = SomaticLikelihoodModel::digamma(k);
                t.lgamma[k] = log_gamma(double(k));
            }
            t.ready[b].store(true, std::memory_order_release);
        }
    }
    return t;
}

// Per-thread work matrices of log10Odds, so a warm caller allocates nothing.
struct OddsScratch {
    std::vector<double> linear, log10Sub, linearSub, prior, posterior, weights, counts;
};
thread_local OddsScratch tlsScratch;

double sum(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}

// digamma(alpha[a]) - digamma(sum) is the expected natural log of fraction a under the Dirichlet.
// For alpha = (1, 1) it is -1 for both, giving weights of e^-1 = 0.368; the weights therefore need
// not add up to 1.
void weightsInto(const std::vector<double>& alpha, std::vector<double>& w, bool log10) {
    const double s = SomaticLikelihoodModel::digamma(sum(alpha));
    w.resize(alpha.size());
    for (size_t a = 0; a < alpha.size(); ++a) {
        const double d = SomaticLikelihoodModel::digamma(alpha[a]) - s;
        w[a] = log10 ? d / kLn10 : std::exp(d);
    }
}

}  // namespace

double SomaticLikelihoodModel::digamma(double x) {
    assert(x > 0 && "x > 0.");
    // With the next term of the series about 0 (pi^2 / 6 x): without it the
    // value is off by up to 1.6e-10 relative just below 1e-5.
    if (x <= 1e-5) return -0.5772156649015329 - 1 / x + 1.6449340668482264 * x;
    double shift = 0;
    // Uses digamma(x) = digamma(x + 1) - 1/x to move x to 49 or more, where the few terms of the
    // asymptotic series below are accurate. For x = 1 that is 48 steps, and shift collects their
    // reciprocals.
    while (x < 49) {
        shift += 1 / x;
        x += 1;
    }
    const double d = 1 / (x * x);
    return std::log(x) - 0.5 / x - d * (1.0 / 12 - d * (1.0 / 120 - d / 252)) - shift;
}

double SomaticLikelihoodModel::digammaInt(int n) {
    return n > 0 && n < kTableSize ? intTables(n).digamma[n] : digamma(double(n));
}

double SomaticLikelihoodModel::lgammaInt(int n) {
    return n > 0 && n < kTableSize ? intTables(n).lgamma[n] : log_gamma(double(n));
}

std::vector<double> SomaticLikelihoodModel::effectiveWeights(const std::vector<double>& alpha) {
    std::vector<double> w;
    weightsInto(alpha, w, false);
    return w;
}

std::vector<double> SomaticLikelihoodModel::effectiveLog10Weights(const std::vector<double>& alpha) {
    std::vector<double> w;
    weightsInto(alpha, w, true);
    return w;
}

// log10 of Gamma(sum) over the product of the Gamma(a): for (1, 1, 1) it is Gamma(3) = 2, so
// 0.301.
double SomaticLikelihoodModel::log10DirichletNormalization(const std::vector<double>& alpha) {
    double s = log_gamma(sum(alpha));
    for (double a : alpha) s -= log_gamma(a);
    return s / kLn10;
}

// Splits each read among the alleles in proportion to weight times linear likelihood, so a read
// that counts adds 1 in total. With equal weights, a row of 0.9 and 0.1 adds just those shares.
// alpha and w must be different vectors, as w is rewritten first.
void SomaticLikelihoodModel::effectiveCountsInto(size_t nRead, size_t nAllele, const double* lik,
                                                 const std::vector<double>& alpha, std::vector<double>& w,
                                                 std::vector<double>& counts) {
    weightsInto(alpha, w, false);
    counts.assign(nAllele, 0.0);
    for (size_t r = 0; r < nRead; ++r) {
        const double* row = lik + r * nAllele;
        double s = 0;
        for (size_t a = 0; a < nAllele; ++a) s += w[a] * row[a];
        // No defined shares (everything underflowed, or no number): the read
        // carries no weight.
        if (!(s > 0) || !std::isfinite(s)) continue;
        for (size_t a = 0; a < nAllele; ++a) counts[a] += w[a] * row[a] / s;
    }
}

std::vector<double> SomaticLikelihoodModel::getEffectiveCounts(size_t nRead, size_t nAllele,
                                                               const std::vector<double>& likelihoods,
                                                               const std::vector<double>& alpha) {
    std::vector<double> w, counts;
    effectiveCountsInto(nRead, nAllele, likelihoods.data(), alpha, w, counts);
    return counts;
}

// Alternates between sharing out the reads under the current pseudo-counts and adding those shares
// to the prior, starting from all ones. It stops once the summed change is below 0.1% of the
// total: for a total of 32, below 0.032. prior is read in every round, so out must not alias it.
void SomaticLikelihoodModel::posteriorInto(size_t nRead, size_t nAllele, const double* lik,
                                           const std::vector<double>& prior, std::vector<double>& out) {
    OddsScratch& s = tlsScratch;
    out.assign(nAllele, 1.0);
    for (;;) {
        effectiveCountsInto(nRead, nAllele, lik, out, s.weights, s.counts);
        double total = 0, delta = 0;
        for (size_t a = 0; a < nAllele; ++a) {
            const double v = s.counts[a] + prior[a];
            total += v;
            delta += std::fabs(v - out[a]);
            out[a] = v;
        }
        if (delta < 0.001 * total) break;
    }
}

void SomaticLikelihoodModel::getAlleleFractionsPosterior(size_t nRead, size_t nAllele,
                                                         const std::vector<double>& likelihoods,
                                                         const std::vector<double>& priorPseudocounts,
                                                         std::vector<double>& out) {
    assert(likelihoods.size() == nRead * nAllele && "likelihoods.size() == nRead * nAllele");
    assert(priorPseudocounts.size() == nAllele && "priorPseudocounts.size() == nAllele");
    posteriorInto(nRead, nAllele, likelihoods.data(), priorPseudocounts, out);
}

// The bound is the change in Dirichlet normalisation from prior to posterior, plus each read's
// expected log10 likelihood under its allele shares f, plus the entropy of those shares. l10 and
// lik must hold the same values in log10 and linear scale.
double SomaticLikelihoodModel::evidence(size_t nRead, size_t nAllele, const double* l10, const double* lik,
                                        const std::vector<double>& prior) {
    OddsScratch& s = tlsScratch;
    std::vector<double> alpha;
    // Borrows the thread's buffer and swaps it back at the end to keep its capacity; posteriorInto
    // writes to weights and counts meanwhile, so alpha must be neither.
    alpha.swap(s.posterior);
    posteriorInto(nRead, nAllele, lik, prior, alpha);
    double e = log10DirichletNormalization(prior) - log10DirichletNormalization(alpha);
    weightsInto(alpha, s.weights, false);
    const std::vector<double>& w = s.weights;
    for (size_t r = 0; r < nRead; ++r) {
        const double* row = lik + r * nAllele;
        const double* lrow = l10 + r * nAllele;
        double sum = 0;
        for (size_t a = 0; a < nAllele; ++a) sum += row[a] * w[a];
        if (!(sum > 0) || !std::isfinite(sum)) continue;
        for (size_t a = 0; a < nAllele; ++a) {
            const double f = row[a] * w[a] / sum;
            e += f * lrow[a];
            // Tiny shares are left out because f = 0 would give 0 * -inf, a NaN; the cut drops
            // less than 1e-7 per term.
            if (f >= 1e-8) e -= f * std::log10(f);
        }
    }
    alpha.swap(s.posterior);
    return e;
}

double SomaticLikelihoodModel::log10Evidence(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                             const std::vector<double>& likelihoods,
                                             const std::vector<double>& priorPseudocounts) {
    assert(log10Likelihoods.size() == nRead * nAllele && "log10Likelihoods.size() == nRead*nAllele");
    assert(likelihoods.size() == log10Likelihoods.size() && "likelihoods.size() == log10Likelihoods.size()");
    assert(priorPseudocounts.size() == nAllele && "priorPseudocounts.size() == nAllele");
    return evidence(nRead, nAllele, log10Likelihoods.data(), likelihoods.data(), priorPseudocounts);
}

void SomaticLikelihoodModel::log10Odds(size_t nRead, size_t nAllele, const std::vector<double>& l10,
                                       std::vector<double>& out) {
    out.assign(nAllele > 0 ? nAllele - 1 : 0, 0.0);
    if (nAllele < 2) return;
    OddsScratch& s = tlsScratch;
    s.linear.resize(l10.size());
    for (size_t i = 0; i < l10.size(); ++i) s.linear[i] = std::pow(10.0, l10[i]);
    s.prior.assign(nAllele, 1.0);
    const double full = evidence(nRead, nAllele, l10.data(), s.linear.data(), s.prior);
    const size_t m = nAllele - 1;
    // The full evidence has to be taken before this point, since the prior is now shortened to the
    // smaller allele set.
    s.prior.assign(m, 1.0);
    s.log10Sub.resize(nRead * m);
    s.linearSub.resize(nRead * m);
    for (size_t drop = 1; drop < nAllele; ++drop) {
        for (size_t r = 0; r < nRead; ++r)
            for (size_t a = 0, k = 0; a < nAllele; ++a) {
                // Packs the remaining columns together: with three alleles and drop = 1, columns 0
                // and 2 become 0 and 1, and the result goes to out[0]. The reference is never
                // dropped.
                if (a == drop) continue;
                s.log10Sub[r * m + k] = l10[r * nAllele + a];
                s.linearSub[r * m + k] = s.linear[r * nAllele + a];
                ++k;
            }
        out[drop - 1] = full - evidence(nRead, m, s.log10Sub.data(), s.linearSub.data(), s.prior);
    }
}

std::vector<double> SomaticLikelihoodModel::getFlatEffectiveCounts(size_t nRead, size_t nAllele,
                                                                   const std::vector<double>& log10Likelihoods) {
    std::vector<double> counts(nAllele, 0.0), row(nAllele);
    for (size_t r = 0; r < nRead; ++r) {
        // Normalises a copy, so the caller's matrix stays as it is; no allele weights or iteration
        // enter here.
        for (size_t a = 0; a < nAllele; ++a) row[a] = log10Likelihoods[r * nAllele + a];
        normalize_log10(row.data(), row.data() + nAllele, false, false);
        for (size_t a = 0; a < nAllele; ++a) counts[a] += row[a];
    }
    return counts;
}

double SomaticLikelihoodModel::log10CarrierPosterior(double a, double b, double f, double p) {
    const double notP = std::log10(1 - std::pow(10.0, p));
    const double carrier = std::log10(2 * f * (1 - f) + f * f) + a + b + notP;
    const double somatic = b + 2 * std::log10(1 - f) + p;
    const double neither = notP + 2 * std::log10(1 - f);
    return carrier - log10_add(carrier, log10_add(somatic, neither));
}
