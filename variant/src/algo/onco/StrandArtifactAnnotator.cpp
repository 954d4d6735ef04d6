/*
 * Estimates whether the tumor sample's ALT reads come from an artefact on one strand. annotate
 * finds the sample, then computeStrandArtifact counts its clear reads by strand and allele and
 * integrates binomial likelihoods over the allele fraction under three models: forward artefact,
 * reverse artefact and none. The integrals use Gauss-Legendre nodes that each thread computes once
 * per order and keeps. The model posteriors and the most probable fractions go into the sample's
 * FORMAT fields.
 */
#include "algo/onco/StrandArtifactAnnotator.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>

#include "algo/onco/SomaticAnnotationContext.h"
#include "base/MathUtils.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/VariantContext.h"

namespace {

const double kPriorForward = 0.025, kPriorReverse = 0.025, kPriorNone = 0.95;
const double kMargin = 0.2;   // log10: a read counts when its best allele beats the runner-up by more
const double kTie = 1e-4;     // log10: a column must be this far above to displace best or runner-up
const int kMapGrid = 1000;    // MAP fractions k / 1000, k = 0..1000
const double kLog10E = 0.4342944819032518;

double binomial(int n, int k, double p) { return log10_binomial_prob(n, k, std::log10(p)); }

}  // namespace

StrandArtifactAnnotator::Gauss_Legendre& StrandArtifactAnnotator::Gauss_Legendre::instance() {
    // One table per thread lets the orders be filled on demand without a lock.
    thread_local Gauss_Legendre table;
    return table;
}

const std::vector<double>& StrandArtifactAnnotator::Gauss_Legendre::get_abscissa(size_t n) {
    Gauss_Legendre* self = this;
    assert(n <= self->abscissa_weights.size());
    if (self->abscissa_weights[n - 1].first.size() != n) compute_abscissa_weight(n);
    return self->abscissa_weights[n - 1].first;
}

const std::vector<double>& StrandArtifactAnnotator::Gauss_Legendre::get_weight(size_t n) {
    Gauss_Legendre* self = this;
    assert(n <= self->abscissa_weights.size());
    if (self->abscissa_weights[n - 1].second.size() != n) compute_abscissa_weight(n);
    return self->abscissa_weights[n - 1].second;
}

// Fills nodes and weights of order n together, touching slot n - 1 alone, so references to other
// orders stay valid. n must be at least 1. Order 2 gives nodes of -0.577 and 0.577, each with
// weight 1.
void StrandArtifactAnnotator::Gauss_Legendre::compute_abscissa_weight(size_t n) {
    assert(n <= abscissa_weights.size());
    std::vector<double>& x = abscissa_weights[n - 1].first;
    std::vector<double>& w = abscissa_weights[n - 1].second;
    x.assign(n, 0.0);
    w.assign(n, 0.0);
    const double nn = double(n);
    // The roots are symmetric about 0, so half of them are solved and mirrored; for odd n the
    // middle one is written to the same place twice.
    for (size_t i = 0; i < (n + 1) / 2; ++i) {
        double z = std::cos(M_PI * (double(i) + 0.75) / (nn + 0.5)), z1 = z, d = 1;
        // Newton's method on P_n; it settles within a few steps, the bound
        // only guards against a last-bit oscillation.
        for (int step = 0; step < 100; ++step) {
            double p1 = 1, p2 = 0;
            for (size_t j = 1; j <= n; ++j) {
                const double p3 = p2;
                p2 = p1;
                p1 = ((2.0 * double(j) - 1.0) * z * p2 - (double(j) - 1.0) * p3) / double(j);
            }
            // Derivative of P_n from its last two recurrence values; the weight formula below
            // needs it too.
            d = nn * (z * p1 - p2) / (z * z - 1.0);
            z1 = z - p1 / d;
            if (std::fabs(z1 - z) <= 2.220446049250313e-16) break;
            z = z1;
        }
        x[i] = -z1;
        x[n - 1 - i] = z1;
        w[i] = w[n - 1 - i] = 2.0 / ((1.0 - z1 * z1) * d * d);
    }
}

void StrandArtifactAnnotator::annotate(VariantContext& vc, const AnnotationContext& ctx) const {
    if (!carriesReads(ctx)) return;
    // The reference cast throws std::bad_cast if a context with reads is of another type.
    const SomaticAnnotationContext& c = dynamic_cast<const SomaticAnnotationContext&>(ctx);
    if (!c.samples || !c.sampleIndex || !c.sampleOrder) return;
    const int t = c.tumorSample;
    if (t < 0 || size_t(t) >= c.sampleIndex->size()) return;
    // Translates the tumor's sample index into its place among the output samples; sampleOrder at
    // that place gives the index that reads are matched by.
    const int column = (*c.sampleIndex)[size_t(t)];
    if (column < 0 || size_t(column) >= c.samples->size()) return;
    computeStrandArtifact(vc, *c.clips, c.readLikelihoods, *c.alts, (*c.sampleOrder)[size_t(column)],
                          (*c.samples)[size_t(column)]);
}

void StrandArtifactAnnotator::computeStrandArtifact(VariantContext& vc, const std::vector<ReadClip>& reads,
                                                    const double* matrix, const std::vector<Allele>& alts,
                                                    int sampleIndex, const std::string& sampleName) {
    // The ALT of the first largest TLOD is the one tested.
    size_t t = 0;
    auto tlod = vc.INFO.find("TLOD");
    if (tlod != vc.INFO.end()) {
        double best = -1;
        for (size_t i = 0; i < tlod->second.size(); ++i) {
            const double v = strtod(tlod->second[i].c_str(), nullptr);
            if (v > best) {
                best = v;
                t = i;
            }
        }
    }
    size_t altColumn = 1;
    // t counts alleles of nonzero length, whereas matrix columns count all of them after the
    // reference. With lengths 1, 0, 2 and t = 1, the third allele is meant, in column 3.
    for (size_t j = 0, seen = 0; j < alts.size(); ++j)
        if (alts[j].length != 0 && seen++ == t) {
            altColumn = j + 1;
            break;
        }

    const size_t nCol = alts.size() + 1;
    int nF = 0, nR = 0, aF = 0, aR = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        const Read* r = reads[i].read;
        if (r->sampleIndex() != sampleIndex) continue;
        const double* row = matrix + i * nCol;
        // Mapping quality 0 is dropped, and so is 255, which in SAM means unavailable.
        if (std::isnan(row[0]) || r->mapq < 1 || r->mapq > 254) continue;
        size_t best = 0;
        long second = -1;
        for (size_t col = 1; col < nCol; ++col) {
            if (alts[col - 1].length == 0) continue;
            // A near-tie leaves the earlier column in place, starting with the reference. A row of
            // -5, -3, -3.1 ends with best 1 and runner-up 2, and its gap of 0.1 is within kMargin,
            // so the read is not counted.
            if (row[col] > row[best] + kTie) {
                second = long(best);
                best = col;
            } else if (second < 0 || row[col] > row[size_t(second)] + kTie) {
                second = long(col);
            }
        }
        if (second >= 0 && !(row[best] - row[size_t(second)] > kMargin)) continue;
        const bool alt = best == altColumn;
        // SAM flag 0x10 marks a read aligned to the reverse strand.
        if (r->flag & 0x10) {
            ++nR;
            aR += alt;
        } else {
            ++nF;
            aF += alt;
        }
    }

    const int n = nF + nR;
    // An m-point rule is exact up to degree 2m - 1. The likelihood has degree n in f, and the
    // prior's (1 - e)^5 adds 5 in e: n = 30 needs 16 and 18 points. The cap also keeps j inside
    // the arrays e and prior.
    const size_t m1 = size_t(std::min(n / 2 + 1, int(Gauss_Legendre::kMaxOrder)));
    const size_t m2 = size_t(std::min((n + 5) / 2 + 1, int(Gauss_Legendre::kMaxOrder)));
    Gauss_Legendre& gl = Gauss_Legendre::instance();
    const std::vector<double>& x1 = gl.get_abscissa(m1);
    const std::vector<double>& w1 = gl.get_weight(m1);
    const std::vector<double>& x2 = gl.get_abscissa(m2);
    const std::vector<double>& w2 = gl.get_weight(m2);
    // The artefact's extra fraction e on its strand: Beta(1, 6), in log10.
    const double log10Beta16 = (log_gamma(1.0) + log_gamma(6.0) - log_gamma(7.0)) * kLog10E;
    double e[Gauss_Legendre::kMaxOrder], prior[Gauss_Legendre::kMaxOrder];
    for (size_t j = 0; j < m2; ++j) {
        // Maps a node from [-1, 1] to [0, 1]; the factors 0.5 and 0.25 on the weights below are
        // the matching scale for one and two integrals.
        e[j] = 0.5 * x2[j] + 0.5;
        prior[j] = 5.0 * std::log10(1.0 - e[j]) - log10Beta16;
    }

    double N = 0, F = 0, R = 0;
    for (size_t i = 0; i < m1; ++i) {
        const double f = 0.5 * x1[i] + 0.5;
        const double bf = binomial(nF, aF, f), br = binomial(nR, aR, f);
        N += 0.5 * w1[i] * std::pow(10.0, bf + br);
        for (size_t j = 0; j < m2; ++j) {
            // The artefact turns a share e of the non-ALT reads on its strand into ALT: f = 0.1
            // and e = 0.5 give g = 0.55. The other strand keeps f.
            const double g = f + (1.0 - f) * e[j], w = 0.25 * w1[i] * w2[j];
            F += w * std::pow(10.0, binomial(nF, aF, g) + br + prior[j]);
            R += w * std::pow(10.0, bf + binomial(nR, aR, g) + prior[j]);
        }
    }
    // Were the three integrals equal, the posteriors would fall back to the priors 0.025, 0.025
    // and 0.95.
    const double pF = kPriorForward * F, pR = kPriorReverse * R, pN = kPriorNone * N, S = pF + pR + pN;
    if (S > 0) {
        vc.setFormat(sampleName, "SA_POST_PROB", "%.3f", pF / S);
        vc.setFormat(sampleName, "SA_POST_PROB", "%.3f", pR / S);
        vc.setFormat(sampleName, "SA_POST_PROB", "%.3f", pN / S);
    }

    // MAP fractions: a scan that only moves to a strictly larger density, so
    // a density that is not a number at f = 0 (0 * log 0 of a strand without
    // alternate reads) keeps the scan there.
    double topF = 0, topR = 0;
    int kF = 0, kR = 0;
    for (int k = 0; k <= kMapGrid; ++k) {
        const double f = double(k) / kMapGrid;
        const double bf = binomial(nF, aF, f), br = binomial(nR, aR, f);
        double dF = 0, dR = 0;
        for (size_t j = 0; j < m2; ++j) {
            const double g = f + (1.0 - f) * e[j];
            // Integrates over e alone, keeping f fixed; the model prior is left out, as a constant
            // factor does not move the maximum.
            dF += 0.5 * w2[j] * std::pow(10.0, binomial(nF, aF, g) + br + prior[j]);
            dR += 0.5 * w2[j] * std::pow(10.0, bf + binomial(nR, aR, g) + prior[j]);
        }
        if (k == 0) {
            topF = dF;
            topR = dR;
            continue;
        }
        if (dF > topF) topF = dF, kF = k;
        if (dR > topR) topR = dR, kR = k;
    }
    // Order of the values: fraction under the forward artefact, under the reverse artefact, then
    // the plain ALT share of counted reads. kF = 137 is written as 0.137.
    vc.setFormat(sampleName, "SA_MAP_AF", "%.3f", double(kF) / kMapGrid);
    vc.setFormat(sampleName, "SA_MAP_AF", "%.3f", double(kR) / kMapGrid);
    // Without counted reads the fraction is 0/0: written "nan" whatever the
    // sign bit the division left.
    vc.setFormat(sampleName, "SA_MAP_AF", "%.3f", std::fabs(double(aF + aR) / double(n)));
}
