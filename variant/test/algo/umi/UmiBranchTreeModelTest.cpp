// The branch-tree error models against an enumeration of their hypotheses
// written here in long double, their tables, and family sampling.

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "algo/umi/UmiBranchTreeModel.h"
#include "base/RandomPermutations.h"

using namespace UMI_MODEL;

namespace {

typedef long double LD;

LD fact(int n) {
    LD f = 1;
    for (int i = 2; i <= n; ++i) f *= i;
    return f;
}

LD multi(int n, const int* c) { return fact(n) / (fact(c[0]) * fact(c[1]) * fact(c[2]) * fact(c[3])); }

// A group's base factor vector: agreeing reads get (M, ..., N, ..., M)
// unnormalised; disagreeing reads a posterior over the true base, summed
// over compositions of the molecules with a weight each.
void enumerate(const std::vector<double>& muv, const std::vector<bq_t>& obs, LD out[4]) {
    auto mu = [&](int d) -> LD { return muv[std::min<size_t>(d, muv.size()) - 1]; };
    auto perr = [](int q) -> LD { return std::pow((LD)10, -(LD)std::min(q, 99) / 10); };
    std::vector<int> qs[4];
    for (const bq_t& o : obs)
        if (o.qual > 1 && o.value < 4) qs[o.value].push_back(o.qual);
    int c[4], k = 0;
    for (int b = 0; b < 4; ++b) k += c[b] = (int)qs[b].size();
    const LD e1 = mu(1);
    for (int n = 0; n < 4; ++n) {
        if (c[n] != k) continue;
        LD P1 = 1, P2 = 1, S = 0;
        for (int q : qs[n]) P1 *= 1 - perr(q), P2 *= perr(q) / 3, S += perr(q) / 3 / (1 - perr(q));
        LD keep = std::pow(1 - e1, (LD)k);
        LD a = k ? mu(k) / 3 : 0, o = k >= 2 ? 2 * mu(k - 1) / 3 : 0;
        for (int m = 0; m < 4; ++m) out[m] = m == n ? keep * P1 : P1 * a + P2 * keep + (1 - e1) * o * S * P1;
        return;
    }
    auto ok = [&](int b) {
        LD p = 1;
        for (int q : qs[b]) p *= 1 - perr(q);
        return p;
    };
    auto err = [&](int b) {
        LD p = 1;
        for (int q : qs[b]) p *= perr(q) / 3;
        return p;
    };
    int major = 0;
    LD best = -1;
    for (int b = 0; b < 4; ++b) {
        LD s = 0;
        for (int q : qs[b]) s += q;
        if (s >= best) best = s, major = b;
    }
    struct H {
        int n[4];
        LD p;
    };
    std::vector<H> hyps;
    hyps.push_back({{c[0], c[1], c[2], c[3]}, ok(0) * ok(1) * ok(2) * ok(3)});
    for (int j = 0; j < 4; ++j)
        if (c[j]) {
            H h = {{0, 0, 0, 0}, multi(k, c) * ok(j)};
            h.n[j] = k;
            for (int b = 0; b < 4; ++b)
                if (b != j) h.p *= err(b);
            hyps.push_back(h);
        }
    for (int i = 0; i < 4; ++i)
        if (c[i] && i != major) {
            LD s = 0;
            for (int q : qs[i]) s += perr(q) / 3;
            H h = {{c[0], c[1], c[2], c[3]}, (c[major] + 1) * s};
            h.n[i]--, h.n[major]++;
            for (int b = 0; b < 4; ++b)
                if (b != i) h.p *= ok(b);
            hyps.push_back(h);
        }
    LD acc[4] = {0, 0, 0, 0};
    for (const H& h : hyps) {
        int A = 0;
        for (int b = 0; b < 4; ++b) A += h.n[b] > 0;
        for (int m = 0; m < 4; ++m) {
            LD w = 1;
            if (h.n[m]) {
                // The molecules of m and one of each other present base.
                w *= std::pow(1 - e1, (LD)h.n[m]) * fact(h.n[m] + A - 1) / fact(h.n[m]);
            }
            for (int x = 0; x < 4; ++x)
                if (x != m && h.n[x]) w *= mu(h.n[x]) / 3;
            acc[m] += h.p * w;
        }
    }
    LD sum = acc[0] + acc[1] + acc[2] + acc[3];
    for (int m = 0; m < 4; ++m) out[m] = acc[m] / sum;
}

std::vector<double> someMu(int d) {
    std::vector<double> mu(d);
    for (int i = 0; i < d; ++i) mu[i] = 1e-3 / (1 + i * i);
    return mu;
}

std::unique_ptr<PCRAsBranchTreeBaseErrorModel> baseTree(const std::vector<double>& mu) {
    std::unique_ptr<PCRAsBranchTreeBaseErrorModel> m(new PCRAsBranchTreeBaseErrorModel());
    m->setMu(0, mu.data(), (int)mu.size());
    return m;
}

void expectVector(const double* got, const LD* want) {
    for (int m = 0; m < 4; ++m)
        EXPECT_LE(std::fabs(got[m] - want[m]), 1e-12L * std::fabs(want[m])) << m << ": " << got[m] << " vs "
                                                                             << (double)want[m];
}

}  // namespace

TEST(UmiBranchTreeModelTest, GroupLikelihoodEqualsHypothesisEnumeration) {
    const std::vector<double> mu = someMu(12);
    auto m = baseTree(mu);
    std::mt19937 gen(7);
    for (int t = 0; t < 400; ++t) {
        int n = 2 + gen() % 30;
        std::vector<bq_t> obs;
        for (int i = 0; i < n; ++i) {
            // Mostly one base, some others, a few qualities 0 and 1.
            uint8_t b = gen() % 5 == 0 ? gen() % 4 : t % 4;
            obs.push_back({b, (uint8_t)(gen() % 50)});
        }
        LD want[4];
        enumerate(mu, obs, want);
        double lik[4] = {1, 1, 1, 1};
        m->applyObs(obs, lik);
        SCOPED_TRACE(t);
        expectVector(lik, want);
    }
}

TEST(UmiBranchTreeModelTest, BaseCases) {
    const std::vector<double> mu = someMu(5);
    auto m = baseTree(mu);
    // Four reads of C: (M, N, M, M), N far above M.
    std::vector<bq_t> four(4, bq_t{1, 30});
    double lik[4] = {1, 1, 1, 1};
    m->applyObs(four, lik);
    EXPECT_EQ(lik[0], lik[2]);
    EXPECT_EQ(lik[0], lik[3]);
    EXPECT_GT(lik[1], 1e4 * lik[0]);
    LD want[4];
    enumerate(mu, four, want);
    expectVector(lik, want);
    // Three A and one C: a normalised posterior favouring A.
    std::vector<bq_t> mixed = {{0, 30}, {0, 30}, {0, 30}, {1, 30}};
    double post[4] = {1, 1, 1, 1};
    m->applyObs(mixed, post);
    EXPECT_NEAR(1.0, post[0] + post[1] + post[2] + post[3], 1e-15);
    EXPECT_GT(post[0], post[1]);
    // One observation: the per-read model; qualities 0 and 1 count toward
    // the two needed for the group formula but not in it.
    double one[4] = {1, 1, 1, 1};
    m->applyObs({{2, 25}}, one);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(m->seqModel->lookup(2, 25)[k], one[k]);
    double low[4] = {1, 1, 1, 1};
    m->applyObs({{2, 25}, {0, 1}}, low);
    enumerate(mu, {{2, 25}}, want);
    expectVector(low, want);
    // Duplex: agreeing strands take the agreement quality, a tie of
    // qualities takes strand 1's base, a better strand 2 its own.
    std::vector<DuplexBQ> d = {{0, 30, 0, 20}, {2, 30, 3, 30}, {1, 10, 3, 35}};
    std::vector<bq_t> conv = {{0, m->duplexAgreeQual[30][20]},
                              {2, m->duplexDisagreeQual[30][30]},
                              {3, m->duplexDisagreeQual[10][35]}};
    double got[4] = {1, 1, 1, 1}, ref[4] = {1, 1, 1, 1};
    m->applyDuplexObs(d, got);
    m->applyObs(conv, ref);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(ref[k], got[k]);
    EXPECT_EQ(m->duplexDisagreeQual[10][35], m->duplexDisagreeQual[35][10]);
    // Mixed: the simplex list then the converted records, one formula.
    std::vector<bq_t> simplex = {{0, 30}, {1, 30}};
    std::vector<bq_t> all = simplex;
    all.insert(all.end(), conv.begin(), conv.end());
    double mix[4] = {1, 1, 1, 1}, mixRef[4] = {1, 1, 1, 1};
    m->applyAllObs(&simplex, &d, mix);
    m->applyObs(all, mixRef);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(mixRef[k], mix[k]);
    // Quality tables: both strands agreeing at high quality is a sure call.
    EXPECT_EQ(65, m->duplexAgreeQual[30][30]);  // 3 (1e-3 / 3)^2
    EXPECT_EQ(255, m->duplexAgreeQual[255][255]);
    EXPECT_LT(m->duplexDisagreeQual[30][30], 5);
}

// The strand-agreement qualities are those of the duplex table of a
// per-read model without amplification error, at every quality pair.
TEST(UmiBranchTreeModelTest, DuplexQualitiesEqualTheRateZeroDuplexTable) {
    const std::vector<double> mu = {1e-4, 1e-5, 1e-6};
    PCRAsBranchTreeBaseErrorModel m;
    m.setMu(10, mu.data(), (int)mu.size());
    SimpleBaseErrorModelWithLookupTable zero;
    zero.init(10, true, 0);
    auto qualOf = [](const double* v) -> int {
        const double g = 1 - v[0] / (v[0] + v[1] + v[2] + v[3]);
        return g < 1e-25 ? 255 : (int)(uint8_t)std::nearbyint(-10 * std::log10(g));
    };
    int wrong = 0;
    for (int q1 = 0; q1 < 256; ++q1)
        for (int q2 = 0; q2 < 256; ++q2) {
            wrong += m.duplexAgreeQual[q1][q2] != qualOf(zero.lookupDuplex(0, q1, 0, q2));
            wrong += m.duplexDisagreeQual[q1][q2] !=
                     qualOf(zero.lookupDuplex(0, std::max(q1, q2), 1, std::min(q1, q2)));
        }
    EXPECT_EQ(0, wrong);
}

TEST(UmiBranchTreeModelTest, IndelTablesAndGroups) {
    // K = 3: two rates and the ratio in each half.
    const std::vector<double> v = {1e-3, 5e-4, 0.1, 2e-3, 1e-3, 0.1};
    PCRAsBranchTreeIndelErrorModel m;
    m.setMu(4, v.data(), (int)v.size());
    ASSERT_EQ(3, m.K);
    ASSERT_EQ(10, m.dim);
    const LD del1 = v[0] / (1 - v[5]), ins1 = v[3] / (1 - v[2]);
    for (int r = 1; r <= 3; ++r)
        for (int j = -9; j <= 9; ++j) {
            LD want = j == 0 ? std::pow(1 - del1 - ins1, (LD)r)
                             : j < 0 ? v[r - 1] * std::pow((LD)v[5], (LD)(-j - 1)) : v[3 + r - 1] * std::pow((LD)v[2], (LD)(j - 1));
            EXPECT_LE(std::fabs(m.table[r - 1][9 + j] - want), 1e-12L * want) << r << "," << j;
        }
    // Groups: the product of the row of each state's count, clamped rows
    // and offsets; twelve reads of one state use row K.
    auto group = [&](const std::vector<bq_t>& obs, std::vector<LD>& want) {
        int count[10] = {};
        for (const bq_t& o : obs) count[std::min(std::max(4 + (int8_t)o.value, 0), 8)]++;
        want.assign(10, 1);
        for (int s = 0; s < 10; ++s)
            if (count[s])
                for (int t = 0; t < 10; ++t)
                    want[t] *= m.table[std::min(count[s], 3) - 1][std::min(std::max(9 + s - t, 0), 18)];
    };
    std::vector<std::vector<bq_t>> groups = {
        std::vector<bq_t>(12, bq_t{0, 30}),
        {{0, 30}, {0, 30}, {(uint8_t)(int8_t)-2, 30}, {7, 30}},  // 7 lies beyond n = 4
        {{(uint8_t)(int8_t)-9, 30}, {(uint8_t)(int8_t)-9, 30}},
    };
    for (const auto& g : groups) {
        std::vector<LD> want;
        group(g, want);
        double lik[10];
        std::fill(lik, lik + 10, 1);
        m.applyObs(g, lik);
        for (int t = 0; t < 10; ++t) EXPECT_LE(std::fabs(lik[t] - want[t]), 1e-12L * want[t]) << t;
    }
    // One observation: the per-read rows.
    double one[10];
    std::fill(one, one + 10, 1);
    m.applyObs({{2, 30}}, one);
    for (int t = 0; t < 10; ++t) EXPECT_EQ(m.row(6)[t], one[t]);
    // Duplex: agreeing records only.
    std::vector<DuplexBQ> d = {{1, 30, 1, 30}, {1, 30, 2, 30}, {1, 30, 1, 30}};
    double dg[10], dr[10];
    std::fill(dg, dg + 10, 1);
    std::fill(dr, dr + 10, 1);
    m.applyDuplexObs(d, dg);
    m.applyObs({{1, 30}, {1, 30}}, dr);
    for (int t = 0; t < 10; ++t) EXPECT_EQ(dr[t], dg[t]);
    // No-indel reads beyond K use row K.
    double ni[10];
    std::fill(ni, ni + 10, 1);
    m.applyNoIndelReads(20, ni);
    for (int t = 0; t < 10; ++t) EXPECT_EQ(m.table[2][std::min(std::max(9 + 4 - t, 0), 18)], ni[t]);
}

TEST(UmiBranchTreeModelTest, MultinomialIsExact) {
    for (int n = 0; n <= 20; ++n)
        for (int a = 0; a <= n; ++a)
            for (int b = 0; a + b <= n; ++b)
                for (int c = 0; a + b + c <= n; ++c) {
                    int d = n - a - b - c;
                    unsigned __int128 f[21];
                    f[0] = 1;
                    for (int i = 1; i <= 20; ++i) f[i] = f[i - 1] * i;
                    ASSERT_EQ((double)(uint64_t)(f[n] / (f[a] * f[b] * f[c] * f[d])), multinomial(n, a, b, c, d));
                }
    // Beyond 20! from log factorials, still within 1e-12.
    unsigned __int128 f = 1;
    for (int i = 2; i <= 30; ++i) f *= i;
    unsigned __int128 f3 = 6, f7 = 5040, f10 = 3628800;
    EXPECT_NEAR(1.0, multinomial(30, 10, 10, 7, 3) / (double)(f / (f10 * f10 * f7 * f3)), 1e-12);
    EXPECT_NEAR(1.0, multinomial(30, 30, 0, 0, 0), 1e-12);
}

TEST(UmiBranchTreeModelTest, FamilySampling) {
    std::vector<bq_t> nine;
    for (int i = 0; i < 9; ++i) nine.push_back({(uint8_t)(i % 4), (uint8_t)i});
    const std::vector<bq_t>& s = sample_family(nine);
    const int row8[8] = {5, 6, 0, 8, 4, 1, 3, 7};
    ASSERT_EQ(8u, s.size());
    for (int j = 0; j < 8; ++j) EXPECT_EQ(row8[j], s[j].qual);
    // Above 256 members: the first 8 of a seeded full shuffle.
    std::vector<DuplexBQ> big;
    for (int i = 0; i < 300; ++i) big.push_back({(uint8_t)(i >> 8), (uint8_t)i, 0, 0});
    std::vector<int32_t> p(300);
    std::iota(p.begin(), p.end(), 0);
    std::mt19937 gen(41777);
    shuffle_pairwise(gen, p.data(), 300);
    const std::vector<DuplexBQ>& t = sample_family(big);
    ASSERT_EQ(8u, t.size());
    for (int j = 0; j < 8; ++j) EXPECT_EQ(p[j], t[j].value1 * 256 + t[j].qual1);
    // The same members every call.
    EXPECT_EQ(p[0], sample_family(big)[0].value1 * 256 + sample_family(big)[0].qual1);
}
