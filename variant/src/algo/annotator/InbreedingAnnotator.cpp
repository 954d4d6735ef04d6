/*
 * Turns genotype likelihoods into expected genotype counts over the called diploid samples, and
 * measures how far heterozygotes depart from Hardy-Weinberg proportions. One pass over the samples
 * fills the sums for the site and for each kept allele. The coefficients use the fractional sums,
 * while the exact test takes counts rounded per sample.
 */
#include "algo/annotator/InbreedingAnnotator.h"

#include <climits>
#include <cmath>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotationReads.h"
#include "base/MathUtils.h"
#include "readdata/VariantContext.h"

// Fixes the allele counts and weighs each possible heterozygote count relative to a likely one,
// then returns the share at or above nHet. Counts (1, 2, 1) give rare = common = 4 and weights
// 1/8, 1 and 1/3 for 0, 2 and 4 heterozygotes, so the result is (1/2 + 1/3) / (35/24) = 0.571.
double excessHetTest(int nHomRef, int nHet, int nHomAlt) {
    if (nHomRef < 0 || nHet < 0 || nHomAlt < 0) return 0.5;
    const int64_t rareHom = std::min(nHomRef, nHomAlt), commonHom = std::max(nHomRef, nHomAlt);
    const int64_t rare = nHet + 2 * rareHom;
    // A single rare copy can only sit in one heterozygote, so there is nothing to compare.
    if (rare <= 1) return 0.5;
    const int64_t common = nHet + 2 * commonHom;
    const int64_t n = rareHom + nHet + commonHom;
    int64_t mid = int64_t(std::floor(double(rare) * double(common) / double(2 * n - 1)));
    // Since rare = nHet + 2 * rareHom, a heterozygote count has the parity of rare; the other
    // entries of p stay 0.
    if ((mid & 1) != (rare & 1)) ++mid;
    if (mid > rare) mid -= 2;
    // Unnormalised probabilities of the heterozygote counts of rare's parity.
    thread_local std::vector<double> p;
    p.assign(size_t(rare) + 1, 0.0);
    // Starting near the peak with weight 1 makes the terms shrink outwards instead of overflowing;
    // the division by sum at the end removes the arbitrary scale.
    p[size_t(mid)] = 1;
    for (int64_t k = mid; k + 2 <= rare; k += 2)
        p[size_t(k + 2)] = p[size_t(k)] * double(rare - k) * double(common - k) / (double(k + 1) * double(k + 2));
    for (int64_t k = mid - 2; k >= 0; k -= 2)
        p[size_t(k)] = p[size_t(k + 2)] * double(k + 1) * double(k + 2) / (double(rare - k) * double(common - k));
    double sum = 0;
    for (double v : p) sum += v;
    // The observed count enters with half its weight, which makes this a mid-p-value.
    double tail = nHet <= rare ? 0.5 * p[size_t(nHet)] : 0.0;
    for (int64_t k = int64_t(nHet) + 2; k <= rare; k += 2) tail += p[size_t(k)];
    return tail / sum;
}

namespace {

// Diploid index of the genotype u/v (u <= v).
inline size_t gtIndex(int u, int v) { return size_t(v) * size_t(v + 1) / 2 + size_t(u); }

struct InbreedingScratch {
    std::vector<int> kept;
    std::vector<double> post, het, hom;
};

}  // namespace

void InbreedingAnnotator::annotate(VariantContext& vc, const AnnotationContext& c) const {
    if (c.variantType == 0 || !c.gls) return;
    thread_local InbreedingScratch sc;
    annot::keptAlleles(c, sc.kept);
    const int np = int(sc.kept.size());
    if (np < 2) return;
    const size_t nGenotypes = gtIndex(np - 1, np - 1) + 1;
    sc.het.assign(size_t(np), 0.0);
    sc.hom.assign(size_t(np), 0.0);
    double R = 0, H = 0, V = 0;
    int64_t N = 0, nRef = 0, nHet = 0, nAlt = 0, calledPloidy = 0;
    for (size_t s = 0; s < c.calls.size() && s < c.gls->size(); ++s) {
        const std::vector<int>& call = c.calls[s];
        if (call.empty()) continue;
        const GenotypeLikelihoods& g = (*c.gls)[s];
        calledPloidy += g.ploidy;
        if (g.ploidy != 2) continue;
        // Posteriors over the kept alleles, renumbered 0, 1, 2, ...
        sc.post.resize(nGenotypes);
        bool ok = true;
        for (int i = 0; i < np && ok; ++i)
            for (int j = 0; j <= i; ++j) {
                // The likelihoods are ordered by the original allele numbers. With alleles 0 and 2
                // kept, genotype 0/2 is read from index 3 and stored at index 1.
                size_t k = gtIndex(sc.kept[size_t(j)], sc.kept[size_t(i)]);
                if (k >= g.gl.size()) {
                    ok = false;
                    break;
                }
                sc.post[gtIndex(j, i)] = g.gl[k];
            }
        if (!ok) continue;
        ++N;
        normalize_log10(sc.post.data(), sc.post.data() + sc.post.size(), false, false);
        // The call holds copies per allele. Counts {1, 1} give u = 0, v = 1, and {0, 2} give u = v
        // = 1.
        int u = -1, v = -1;
        for (int i = 0; i < np; ++i) {
            int n = size_t(sc.kept[size_t(i)]) < call.size() ? call[size_t(sc.kept[size_t(i)])] : 0;
            for (int k = 0; k < n; ++k) (u < 0 ? u : v) = i;
        }
        if (v < 0) v = u;
        // Two different ALTs leave no REF copy, so the sample counts whole as non-reference,
        // without using its posteriors.
        if (u > 0 && v > 0 && u != v) {
            V += 1;
            nAlt += 1;
        } else {
            // A sample with an ALT is weighed against that ALT; a homozygous REF sample uses the
            // first kept ALT.
            int x = v > 0 ? v : 1;
            double p00 = sc.post[gtIndex(0, 0)], p0x = sc.post[gtIndex(0, x)], pxx = sc.post[gtIndex(x, x)];
            R += p00;
            H += p0x;
            V += pxx;
            // Rounding is per sample: posteriors 0.4, 0.3 and 0.3 add to none of the three counts,
            // so these may sum to less than N.
            nRef += std::llround(p00);
            nHet += std::llround(p0x);
            nAlt += std::llround(pxx);
        }
        for (int i = 0; i < np; ++i) {
            for (int j = 0; j < i; ++j) {
                double p = sc.post[gtIndex(j, i)];
                // A heterozygote counts once for both of its alleles, and a homozygote twice for
                // its one, so het + hom is the expected number of copies.
                sc.het[size_t(i)] += p;
                sc.het[size_t(j)] += p;
            }
            sc.hom[size_t(i)] += 2 * sc.post[gtIndex(i, i)];
        }
    }
    if (N >= 10) {
        // p is the REF frequency and div the expected number of heterozygotes. For R = 5, H = 0, V
        // = 5, p is 0.5 and div is 5, giving a coefficient of 1; ten sure heterozygotes give -1.
        double p = (R + H / 2) / (R + H + V);
        double div = (1 - p) * 2 * double(N) * p;
        // Every sample wholly on one homozygous genotype: 0/0, no value.
        if (div != 0 && std::isfinite(div)) setInfo(vc, "InbreedingCoeff", "%.4f", 1 - H / div);
        if (isInfoSelected("AS_InbreedingCoeff")) {
            double T = 0;
            if (np == 2) {
                for (int a = 0; a < np; ++a) T += sc.het[size_t(a)] + sc.hom[size_t(a)];
            } else {
                T = double(calledPloidy);
            }
            bool any = false;
            thread_local std::vector<double> values;
            values.assign(size_t(np - 1), NAN);
            for (int a = 1; a < np; ++a) {
                if (T == 0) continue;
                double q = (sc.het[size_t(a)] + sc.hom[size_t(a)]) / T;
                double d = (1 - q) * 2 * double(N) * q;
                if (d != 0 && std::isfinite(d)) {
                    values[size_t(a - 1)] = 1 - sc.het[size_t(a)] / d;
                    any = true;
                }
            }
            if (any)
                for (double x : values) {
                    if (std::isnan(x)) setInfo(vc, "AS_InbreedingCoeff", "%s", ".");
                    else setInfo(vc, "AS_InbreedingCoeff", "%.4f", x);
                }
        }
    }
    if (N >= 1 && isInfoSelected("ExcessHet")) {
        auto clampInt = [](int64_t x) { return int(x > INT_MAX ? INT_MAX : x); };
        double pv = excessHetTest(clampInt(nRef), clampInt(nHet), clampInt(nAlt));
        // The log of 0 is infinite, so a vanished p-value gets a large finite score. A p-value of
        // 0.05 gives 13.0103.
        setInfo(vc, "ExcessHet", "%.4f", pv == 0 ? 2147483647.0 : -10 * std::log10(pv));
    }
}
