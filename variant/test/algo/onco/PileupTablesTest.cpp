/*
 * Checks the pileup helpers one by one against numbers derived from the Phred error rate e =
 * 10^(-q/10): quality tables, base likelihoods, diploid genotype models, the marks left on
 * overlapping mates, and the cigar test for indels. Bases are coded 0 to 3 for A, C, G, T
 * throughout. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/PileupTables.h"
#include "readdata/Read.h"

TEST(PileupTablesTest, TablesFollowTheirQualityCut) {
    // Both tables are alive at once with different cuts, so a cut kept in shared storage would
    // show up in the checks on t after u is built.
    std::unique_ptr<PileupTables> t(new PileupTables), u(new PileupTables);
    t->build(5);
    u->build(30);
    EXPECT_EQ(t->baseIndex['A'], 0);
    EXPECT_EQ(t->baseIndex['T'], 3);
    // Lower case is not folded: 'a' gets the same index 4 as N, outside the four bases.
    EXPECT_EQ(t->baseIndex['a'], 4);
    EXPECT_EQ(t->baseIndex['N'], 4);
    EXPECT_EQ(std::string(PileupTables::diploidGenotypes[4], 2), "CG");
    // Each stage keeps its own cut.
    EXPECT_EQ(t->qualPass[5], 1);
    EXPECT_EQ(t->qualPass[4], 0);
    EXPECT_EQ(u->qualPass[29], 0);
    EXPECT_EQ(u->qualPass[30], 1);
    EXPECT_EQ(t->qualIsQ20[19], 0);
    EXPECT_EQ(t->qualIsQ20[20], 1);
    EXPECT_DOUBLE_EQ(t->qualErrorProb[30], 0.001);
    EXPECT_EQ(t->qualErrorProb[0], 1);
    // At quality 30 e is 0.001, so these three entries are the logs of 1 - e, e / 3 and 2e / 3.
    EXPECT_DOUBLE_EQ(t->refLikelihood[0][1][0][30], std::log10(0.999));
    EXPECT_DOUBLE_EQ(t->refLikelihood[0][1][1][30], std::log10(0.001 / 3));
    EXPECT_DOUBLE_EQ(t->refLikelihood[0][1][2][30], std::log10(0.002 / 3));
}

TEST(PileupTablesTest, BaseLikelihoods) {
    double out[4];
    baseLikelihoods(2, 30, out, 0);
    EXPECT_DOUBLE_EQ(out[2], std::log10(0.999));
    EXPECT_DOUBLE_EQ(out[0], std::log10(0.001 / 3));
    // A substitution rate mixes the true bases.
    baseLikelihoods(2, 30, out, 0.03);
    // A rate of 0.03 gives 0.01 to each of the three other bases. For true base 1 and observed 2:
    // unchanged and misread 0.97 * e / 3, turned into 2 and read correctly 0.01 * (1 - e), turned
    // into one of the other two and misread 0.02 * e / 3.
    EXPECT_NEAR(std::pow(10, out[2]), 0.97 * 0.999 + 0.03 * 0.001 / 3, 1e-15);
    EXPECT_NEAR(std::pow(10, out[1]), 0.97 * 0.001 / 3 + 0.01 * 0.999 + 0.02 * 0.001 / 3, 1e-15);
    // Quality 0 says nothing about the true base.
    for (double x : {0.0, 0.03}) {
        // At quality 0 e is 1, and the plain formula would give the observed base 1 - e = 0 and
        // the others 1/3; all four must come out equal instead.
        baseLikelihoods(1, 0, out, x);
        for (int d = 1; d < 4; ++d) EXPECT_EQ(out[d], out[0]) << x;
    }
}

TEST(PileupTablesTest, DiploidModels) {
    // The cache holds exactly what the plain model adds, everywhere.
    for (double f : {0.5, double(0.02f)}) {
        const VarAlleleDiploidModel plain(f, 0);
        std::unique_ptr<VarAlleleDiploidModelWithCache> cached(new VarAlleleDiploidModelWithCache);
        cached->init(f, 0);
        for (int r = 0; r < 4; ++r)
            for (int b = 0; b < 4; ++b)
                for (int q = 0; q < PileupTables::kQualities; ++q) {
                    // accumulate adds to what is there, so both arrays start from zero for each
                    // combination.
                    double a[10] = {0}, c[10] = {0};
                    plain.accumulate(r, b, q, a);
                    cached->accumulate(r, b, q, c);
                    // Compares bits, not values, so even a difference in the last place or in the
                    // sign of a zero fails.
                    ASSERT_EQ(memcmp(a, c, sizeof a), 0) << f << " " << r << " " << b << " " << q;
                }
    }
    // Reference A, observed C at quality 20 and f = 0.1: AC expects C in a
    // tenth of the reads; CC and the genotypes without A weigh halves.
    const VarAlleleDiploidModel m(0.1, 0);
    double gl[10] = {0};
    m.accumulate(0, 1, 20, gl);
    // Quality 20 gives e = 0.01, so right is 0.99 and wrong 0.0033. AC is then 0.9 * 0.0033 + 0.1
    // * 0.99 = 0.102, and CG is 0.5 * 0.99 + 0.5 * 0.0033 = 0.497.
    const double e = 0.01, right = 1 - e, wrong = e / 3;
    EXPECT_NEAR(gl[0], std::log10(wrong), 1e-12);                     // AA
    EXPECT_NEAR(gl[1], std::log10(0.9 * wrong + 0.1 * right), 1e-12);  // AC
    EXPECT_NEAR(gl[2], std::log10(right), 1e-12);                     // CC
    EXPECT_NEAR(gl[4], std::log10(0.5 * right + 0.5 * wrong), 1e-12);  // CG
    EXPECT_NEAR(gl[9], std::log10(wrong), 1e-12);                     // TT
}

namespace {

struct Pile {
    // Elements point at these reads; separate heap blocks keep the addresses valid as the vector
    // grows.
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<PileupElement> elements;
    void add(const char* name, int base, int qual, bool hasBase = true) {
        reads.emplace_back(new Read);
        reads.back()->name = name;
        PileupElement e;
        e.read = reads.back().get();
        e.base = uint8_t(base);
        e.qual = uint8_t(qual);
        // Without the Base flag the element stands for a deletion, and its base code is not
        // compared.
        e.flags = hasBase ? uint32_t(PileupElement::Base) : 0u;
        elements.push_back(e);
    }
    std::string kept() const {
        std::string s;
        for (const PileupElement& e : elements) s += e.flags & PileupElement::Kept ? '1' : '0';
        return s;
    }
};

}  // namespace

TEST(PileupTablesTest, MateOverlap) {
    struct Case {
        const char* what;
        std::vector<std::tuple<const char*, int, int, bool>> elements;
        bool keepOne;
        // One digit per element in order, 1 where the resolver set Kept.
        const char* kept;
    } cases[] = {
        {"same base, better second", {{"a", 1, 20, true}, {"a", 1, 30, true}}, false, "01"},
        {"same base, better first", {{"a", 1, 30, true}, {"a", 1, 20, true}}, false, "10"},
        {"same base, equal", {{"a", 2, 30, true}, {"a", 2, 30, true}}, false, "10"},
        {"different bases dropped", {{"a", 0, 30, true}, {"a", 1, 30, true}, {"b", 1, 10, true}}, false, "001"},
        {"third of a forgotten name starts anew", {{"a", 0, 30, true}, {"a", 1, 30, true}, {"a", 3, 9, true}}, false,
         "001"},
        {"keepOne keeps the later non-reference", {{"a", 0, 30, true}, {"a", 1, 10, true}}, true, "01"},
        {"keepOne keeps the earlier non-reference", {{"a", 1, 10, true}, {"a", 0, 30, true}}, true, "10"},
        {"a deletion differs from every base", {{"a", 0, 30, false}, {"a", 0, 30, true}}, false, "00"},
        {"two deletions agree", {{"a", 0, 30, false}, {"a", 3, 40, false}}, false, "01"},
    };
    // One resolver serves all cases, and the name "a" comes back in each, so names left over from
    // an earlier call would spoil the next case.
    MateOverlapResolver resolver;
    for (const Case& c : cases) {
        Pile p;
        for (const auto& e : c.elements) p.add(std::get<0>(e), std::get<1>(e), std::get<2>(e), std::get<3>(e));
        // The 0 makes A the reference base, so in the keepOne cases the C of quality 10 is kept
        // over the A of quality 30.
        resolver.resolve(p.elements, 0, c.keepOne);
        EXPECT_EQ(p.kept(), c.kept) << c.what;
    }
}

TEST(PileupTablesTest, CigarHasIndel) {
    // Length sits above the low four bits, the operation code within them: M 0, I 1, D 2, N 3, S
    // 4. Skips and soft clips are not indels.
    const uint32_t m = 10 << 4, i = 2 << 4 | 1, d = 3 << 4 | 2, s = 5 << 4 | 4, n = 100 << 4 | 3;
    const uint32_t plain[] = {s, m, n, m}, ins[] = {m, i, m}, del[] = {m, d};
    EXPECT_FALSE(cigarHasIndel(4, plain));
    EXPECT_TRUE(cigarHasIndel(3, ins));
    EXPECT_TRUE(cigarHasIndel(2, del));
    // Only the first operation, the M, is within the given count, so the D behind it must not be
    // seen.
    EXPECT_FALSE(cigarHasIndel(1, del));
    // With a count of 0 the null array must not be read.
    EXPECT_FALSE(cigarHasIndel(0, nullptr));
}
