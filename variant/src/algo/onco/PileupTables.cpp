/*
 * Scores read bases against alleles and diploid genotypes in log10, and picks which mate counts
 * where two overlap. build turns qualities into error probabilities and per-read likelihoods.
 * baseLikelihoods gives the chance of an observed base for each true base; the diploid model mixes
 * two of these per genotype, and the cached model stores the same increments. Bases are numbered
 * by their place in "ACGT", genotypes by their row in diploidGenotypes.
 */
#include "algo/onco/PileupTables.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "readdata/Read.h"

const char PileupTables::indexBase[5] = "ACGT";
const char PileupTables::diploidGenotypes[10][2] = {{'A', 'A'}, {'A', 'C'}, {'C', 'C'}, {'A', 'G'}, {'C', 'G'},
                                                    {'G', 'G'}, {'A', 'T'}, {'C', 'T'}, {'G', 'T'}, {'T', 'T'}};

namespace {

const double kLog10Three = 0.47712125471966244;
const double kLog10Half = -0.3010299956639812;

// Index of a base letter in "ACGT".
int letterIndex(char c) { return int(strchr(PileupTables::indexBase, c) - PileupTables::indexBase); }

// log10(10^a + 10^b) without losing the smaller term.
double log10Add(double a, double b) {
    const double m = std::max(a, b);
    // Two zero probabilities return early: a - m would be -inf minus -inf, which is NaN.
    if (std::isinf(m) && m < 0) return m;
    return m + std::log10(std::pow(10.0, a - m) + std::pow(10.0, b - m));
}

}  // namespace

void PileupTables::build(int minBaseQual) {
    std::fill(baseIndex, baseIndex + 256, uint8_t(4));
    for (int i = 0; i < 4; ++i) baseIndex[(unsigned char)indexBase[i]] = uint8_t(i);
    for (int q = 0; q < kQualities; ++q) {
        const double e = std::pow(10.0, q / -10.0);
        qualErrorProb[q] = e;
        log10OtherBaseProb[q] = std::log10((e + e) / 3);
        qualPass[q] = q >= minBaseQual;
        qualIsQ20[q] = q > 19;
    }
    for (int r = 0; r < 4; ++r)
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                for (int q = 0; q < kQualities; ++q) {
                    // The two bases that are neither r nor a share one pooled term, 2e/3. At q =
                    // 20, e is 0.01: the reference scores 0.99, the alt 0.0033, anything else
                    // 0.0067.
                    const double e = qualErrorProb[q];
                    refLikelihood[r][a][b][q] =
                        b == r ? std::log10(1 - e) : b == a ? std::log10(e / 3) : log10OtherBaseProb[q];
                }
}

// Sums over the base k that the read may really carry: P(k | d) comes from x, P(b | k) from the
// quality. With x = 0 and q = 20, out[b] is log10 0.99 and the others log10 0.0033.
void baseLikelihoods(int b, int q, double out[4], double x) {
    const double lSame = std::log10(1 - x), lOther = std::log10(x) - kLog10Three;
    const double lRight = std::log10(1 - std::pow(10.0, -q / 10.0)), lWrong = -q / 10.0 - kLog10Three;
    for (int d = 0; d < 4; ++d) {
        // At quality 0 the base says nothing: the sum of P(k | d), the same
        // for every true base (summed once, so exactly the same).
        if (q == 0 && d > 0) {
            out[d] = out[0];
            continue;
        }
        double sum = -std::numeric_limits<double>::infinity();
        for (int k = 0; k < 4; ++k) {
            double t = k == d ? lSame : lOther;
            if (q != 0) t += k == b ? lRight : lWrong;
            sum = log10Add(sum, t);
        }
        out[d] = sum;
    }
}

VarAlleleDiploidModel::VarAlleleDiploidModel(double f, double x) : substitutionRate(x) {
    for (int r = 0; r < 4; ++r)
        for (int g = 0; g < 10; ++g) {
            const int g1 = letterIndex(PileupTables::diploidGenotypes[g][0]);
            const int g2 = letterIndex(PileupTables::diploidGenotypes[g][1]);
            double w1 = kLog10Half, w2 = kLog10Half;
            // A heterozygote holding the reference weighs it 1 - f and the other allele f, in
            // either order: for r = A and f = 0.1, AC gets 0.9 and 0.1. Homozygotes keep two
            // halves, which add up to the full likelihood of their one base.
            if (g1 != g2 && g1 == r) {
                w1 = std::log10(1 - f);
                w2 = std::log10(f);
            } else if (g1 != g2 && g2 == r) {
                w1 = std::log10(f);
                w2 = std::log10(1 - f);
            }
            firstWeight[r][g] = w1;
            secondWeight[r][g] = w2;
        }
}

void VarAlleleDiploidModel::accumulate(int r, int b, int q, double gl[10]) const {
    double out[4];
    baseLikelihoods(b, q, out, substitutionRate);
    for (int g = 0; g < 10; ++g) {
        const int g1 = letterIndex(PileupTables::diploidGenotypes[g][0]);
        const int g2 = letterIndex(PileupTables::diploidGenotypes[g][1]);
        gl[g] += std::log10(std::pow(10.0, out[g1] + firstWeight[r][g]) + std::pow(10.0, out[g2] + secondWeight[r][g]));
    }
}

void VarAlleleDiploidModelWithCache::init(double f, double x) {
    // accumulate adds to its target, so each cell must start at 0.
    memset(cache, 0, sizeof cache);
    const VarAlleleDiploidModel model(f, x);
    for (int r = 0; r < 4; ++r)
        for (int b = 0; b < 4; ++b)
            for (int q = 0; q < PileupTables::kQualities; ++q) model.accumulate(r, b, q, cache[r][b][q]);
}

// seen_ maps a read name to the element now standing for it, so a later mate meets the current
// winner. Among equal values the higher quality wins, and a tie keeps the earlier element.
void MateOverlapResolver::resolve(std::vector<PileupElement>& elements, uint8_t base, bool keepOne) {
    seen_.reset(elements.size());
    const int kNoBase = 255;
    auto value = [](const PileupElement& e) { return e.flags & PileupElement::Base ? int(e.base) : kNoBase; };
    for (size_t i = 0; i < elements.size(); ++i) {
        PileupElement& cur = elements[i];
        cur.flags |= PileupElement::Kept;
        bool inserted = false;
        const size_t slot = seen_.insert(cur.read->name, i, inserted);
        if (inserted) continue;
        PileupElement& mate = elements[seen_.value(slot)];
        if (value(cur) == value(mate)) {
            if (cur.qual > mate.qual) {
                mate.flags &= ~PileupElement::Kept;
                seen_.value(slot) = i;
            } else {
                cur.flags &= ~PileupElement::Kept;
            }
        } else if (!keepOne) {
            cur.flags &= ~PileupElement::Kept;
            mate.flags &= ~PileupElement::Kept;
            seen_.erase(slot);
        } else if (value(cur) == base) {
            cur.flags &= ~PileupElement::Kept;
        } else {
            mate.flags &= ~PileupElement::Kept;
            seen_.value(slot) = i;
        }
    }
}

bool cigarHasIndel(int n, const uint32_t* cigar) {
    for (int i = 0; i < n; ++i) {
        // The low 4 bits are the BAM operation, the rest its length: 33 is 2 << 4 | 1, a two-base
        // insertion.
        const uint32_t op = cigar[i] & 0xf;
        if (op == 1 || op == 2) return true;
    }
    return false;
}
