/*
 * Checks genotype numbering, the allele-frequency priors and the allele-count models built on
 * them. A model test turns lists of log10 genotype likelihoods into samples, takes priors for a
 * total number of chromosomes, and reads the AlleleCountResult that compute fills. Expected values
 * come from outside the models where possible: closed formulas, hand-worked sites, a brute-force
 * sum over genotype configurations, or the same site computed on a new thread. The random tests
 * use fixed seeds, so the generator yields the same numbers on every run.
 */
#include "algo/vcall/AlleleCount.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <thread>

#include "base/Exception.h"

namespace {

// Makes one sample per inner list, all with the same ploidy. The list is stored as given, so it
// must already be in genotype order, such as AA AB BB for one ALT.
std::vector<GenotypeLikelihoods> sites(std::initializer_list<std::vector<double>> gls, int ploidy = 2) {
    std::vector<GenotypeLikelihoods> v;
    for (const auto& g : gls) {
        GenotypeLikelihoods s;
        s.ploidy = ploidy;
        s.gl = g;
        v.push_back(s);
    }
    return v;
}

// Walks every genotype of each ploidy and allele number, checks the walk's order and completeness,
// and then rebuilds each index from the counts alone.
TEST(GenotypeIndex, VcfOrderCountsAndRecalcOverPloidiesAndAlleles) {
    for (int P = 1; P <= 4; ++P)
        for (int K = 2; K <= 4; ++K) {
            SCOPED_TRACE("ploidy " + std::to_string(P) + " alleles " + std::to_string(K));
            int64_t binom = 1;  // C(P + K - 1, K - 1)
            // Multiplying before dividing keeps the integer division exact, since each step ends
            // on a binomial. For ploidy 2 and 3 alleles: 1 * 3 / 1 = 3, then 3 * 4 / 2 = 6
            // genotypes.
            for (int i = 1; i < K; ++i) binom = binom * (P + i) / i;
            ASSERT_EQ(GenotypeIndex::count(P, K), binom);
            std::set<std::vector<int32_t>> seen;
            int n = 0;
            std::vector<int32_t> prevSorted;
            // The index turns negative once next() passes the last genotype, which ends the loop;
            // n counts the steps independently of it.
            for (GenotypeIndex gi(P, K); gi.index >= 0; gi.next(), ++n) {
                ASSERT_EQ(gi.index, n);
                int sum = 0;
                for (int c : gi.counts) sum += c;
                ASSERT_EQ(sum, P);
                ASSERT_TRUE(seen.insert(gi.counts).second);
                // VCF order: the copies as sorted allele numbers, compared
                // from the highest copy down, increase.
                std::vector<int32_t> a;
                // Inserting at the front puts the highest allele first: counts {1, 0, 1} become
                // {2, 0}, which sorts after {1, 1} from counts {0, 2, 0}.
                for (int k = 0; k < K; ++k) a.insert(a.begin(), gi.counts[k], k);
                if (n > 0) {
                    EXPECT_TRUE(prevSorted < a);
                }
                prevSorted = a;
                GenotypeIndex r;
                // set() changes only the counts; index stays at -1 until recalc() derives it,
                // together with the ploidy.
                for (int k = 0; k < K; ++k) r.set(k, gi.counts[k]);
                EXPECT_EQ(r.index, -1);
                r.recalc();
                EXPECT_EQ(r.index, n);
                EXPECT_EQ(r.ploidy, P);
            }
            EXPECT_EQ(n, binom);
        }
}

TEST(GenotypeIndex, DiploidThreeAllelesAndEdges) {
    const std::vector<std::vector<int32_t>> want = {
        {2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}};  // AA AB BB AC BC CC
    GenotypeIndex gi(2, 3);
    // The sixth next() steps off the end, so the index is -1 after the loop and a further next()
    // returns false.
    for (size_t i = 0; i < want.size(); ++i, gi.next()) EXPECT_EQ(gi.counts, want[i]) << i;
    EXPECT_EQ(gi.index, -1);
    EXPECT_FALSE(gi.next());

    GenotypeIndex r;
    r.counts = {1, 0, 1};
    r.recalc();
    EXPECT_EQ(r.index, 3);
    // With no copies there is no genotype to number, so recalc() gives -1, as the constructor does
    // for ploidy 0.
    r.counts = {0, 0, 0};
    r.recalc();
    EXPECT_EQ(r.index, -1);
    EXPECT_EQ(GenotypeIndex(0, 3).index, -1);
    EXPECT_EQ(GenotypeIndex::count(2, 1), 1);
    EXPECT_EQ(GenotypeIndex::count(1000, 1000), INT64_MAX);  // saturates
    EXPECT_THROW(r.set(1, -1), RuntimeError);
}

TEST(AlleleFrequencyPriors, PriorsPseudocountsAndTooHighHeterozygosity) {
    AlleleFrequencyPriors p;
    const std::vector<double>& v = p.log10Priors(2, true);
    ASSERT_EQ(v.size(), 3u);
    // The prior of k ALT copies is the heterozygosity over k: 0.001 for one, 0.0005 for two. Zero
    // copies get the rest, 1 - 0.0015.
    EXPECT_NEAR(v[1], -3, 1e-12);
    EXPECT_NEAR(v[2], std::log10(0.0005), 1e-12);
    EXPECT_NEAR(v[0], std::log10(1 - 0.0015), 1e-12);
    EXPECT_EQ(&p.log10Priors(2, true), &v);  // cached
    EXPECT_NEAR(p.log10Priors(1, false)[1], std::log10(0.000125), 1e-12);
    // Zero chromosomes leave a single entry, for no ALT copies.
    EXPECT_EQ(p.log10Priors(0, true).size(), 1u);

    p.setGenotypeModel(0);
    EXPECT_EQ(p.refPseudocount, 0);
    p.setGenotypeModel(1);
    // These are 10, 10 * 0.001 and 10 * 0.000125, the last two matching the one-copy priors
    // checked above.
    EXPECT_NEAR(p.refPseudocount, 10, 1e-9);
    EXPECT_NEAR(p.snpPseudocount, 0.01, 1e-12);
    EXPECT_NEAR(p.indelPseudocount, 0.00125, 1e-12);

    AlleleFrequencyPriors bad;
    bad.heterozygosity = 0.5;
    EXPECT_NO_THROW(bad.log10Priors(3, true));  // 0.5 * (1 + 1/2 + 1/3) < 1
    // Capture has to start before the call that prints. A fourth chromosome adds 0.5 / 4, so the
    // sum goes from about 0.917 to 1.042 and leaves nothing for zero copies.
    testing::internal::CaptureStderr();
    try {
        bad.log10Priors(4, true);
        ADD_FAILURE() << "no throw";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid sum of priors"), std::string::npos);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The heterozygosity value is set too high, please reduce it to below 0.48\n");
}

TEST(AlleleCountModels, PartCases) {
    AlleleFrequencyPriors pri;
    AlleleCountResult r;

    // A clear hom-REF sample.
    DiploidACModel::compute(1, sites({{0, -5, -10}}), pri.log10Priors(2, true), r);
    EXPECT_EQ(r.mleac, std::vector<int32_t>{0});
    // Compared exactly: the per-allele value of a clearly absent ALT is 0, not merely close to it.
    EXPECT_EQ(r.log10PosteriorAC0ByAllele, std::vector<double>{0});
    EXPECT_NEAR(r.log10LikelihoodAC0, 0, 1e-4);

    // A clear hom-ALT sample: confident, count 2.
    DiploidACModel::compute(1, sites({{-10, -5, 0}}), pri.log10Priors(2, true), r);
    EXPECT_EQ(r.mleac, std::vector<int32_t>{2});
    // A fixed mark rather than a computed posterior. The site's own value is near -6.7: no copies
    // score -10, two copies score 0 - 3.3, and the difference is what the next check bounds.
    EXPECT_EQ(r.log10PosteriorAC0ByAllele, std::vector<double>{-1000000});
    EXPECT_LT(r.log10PosteriorAC0, -5);

    // A flat sample takes no part in the single-ALT models ...
    AlleleCountResult with, without;
    // Both calls get the priors of 4 chromosomes, so the flat sample is the only difference
    // between them.
    DiploidACModel::compute(1, sites({{-6, 0, -8}, {0, 0, 0}}), pri.log10Priors(4, true), with);
    DiploidACModel::compute(1, sites({{-6, 0, -8}}), pri.log10Priors(4, true), without);
    EXPECT_DOUBLE_EQ(with.log10PosteriorAC0, without.log10PosteriorAC0);
    GeneralPloidyACModel::compute(1, sites({{-6, 0, -8}, {0, 0, 0}}), pri.log10Priors(4, true), with);
    EXPECT_DOUBLE_EQ(with.log10PosteriorAC0, without.log10PosteriorAC0);
    // ... nor in the per-ALT problems of a multi-allelic site, but the joint
    // diploid step counts its chromosomes with flat likelihoods.
    const std::vector<double> tri = {-6, 0, -8, -7, -9, -12};  // AA AB BB AC BC CC
    DiploidACModel::compute(2, sites({tri, {0, 0, 0, 0, 0, 0}}), pri.log10Priors(4, true), with);
    DiploidACModel::compute(2, sites({tri}), pri.log10Priors(4, true), without);
    EXPECT_EQ(with.mleac, without.mleac);
    EXPECT_EQ(with.log10PosteriorAC0ByAllele, without.log10PosteriorAC0ByAllele);
    AlleleCountResult joint;
    // This is tri reduced to its best value per number of ALT copies: -6 for AA, 0 for AB over AC,
    // -8 for BB over BC and CC. Keeping the flat sample makes it the joint step's expected input.
    biallelic_diploid_compute(sites({{-6, 0, -8}, {0, 0, 0}}), pri.log10Priors(4, true), joint, false);
    EXPECT_NEAR(with.log10LikelihoodAC0, joint.log10LikelihoodAC0, 1e-9);
    EXPECT_NEAR(with.log10PosteriorAC0, joint.log10PosteriorAC0, 1e-9);
    // Shows that the flat sample really shifts the joint likelihood; without this the equalities
    // above could hold trivially.
    EXPECT_NE(with.log10LikelihoodAC0, without.log10LikelihoodAC0);
    // The general model leaves the flat sample out of the joint step too.
    GeneralPloidyACModel::compute(2, sites({tri, {0, 0, 0, 0, 0, 0}}), pri.log10Priors(4, true), with);
    GeneralPloidyACModel::compute(2, sites({tri}), pri.log10Priors(4, true), without);
    EXPECT_DOUBLE_EQ(with.log10LikelihoodAC0, without.log10LikelihoodAC0);

    // Multinomial: one het sample; AC 1 and about -9.264 for both absences.
    pri.setGenotypeModel(1);
    // The pseudocounts go in allele order, reference first, and are those that setGenotypeModel(1)
    // has just set.
    MultinomialACModel::compute(1, sites({{-10, 0, -10}}), {pri.refPseudocount, pri.snpPseudocount}, r);
    EXPECT_EQ(r.mleac, std::vector<int32_t>{1});
    EXPECT_NEAR(r.log10LikelihoodAC0, -9.264, 2e-3);
    ASSERT_EQ(r.log10PosteriorAC0ByAllele.size(), 1u);
    EXPECT_NEAR(r.log10PosteriorAC0ByAllele[0], -9.264, 2e-3);
    // The same posterior on the Phred scale: -10 * -9.264 is about 92.6.
    EXPECT_NEAR(-10 * r.log10PosteriorAC0, 92.6, 0.05);
}

TEST(AlleleCountModels, EqualKeysGetRankedPriors) {
    AlleleFrequencyPriors pri;
    const std::vector<double>& p = pri.log10Priors(2, true);
    AlleleCountResult r;
    // AB and AC equally likely: the two ALTs have equal keys.
    DiploidACModel::compute(2, sites({{-8, 0, -8, 0, -8, -8}}), p, r);
    ASSERT_EQ(r.log10PosteriorAC0ByAllele.size(), 2u);
    // Each ALT's own problem: no copy (AA, AC, CC), one (AB, BC), two (BB).
    AlleleCountResult bi;
    // Best values for one ALT: AC gives 0 for no copy, AB gives 0 for one, BB gives -8 for two.
    // The other ALT has the same three by symmetry, so one result serves both.
    biallelic_diploid_compute(sites({{0, 0, -8}}), p, bi, false);
    double lp = std::log10(std::pow(10, p[1]) + std::pow(10, p[2]));
    auto posterior = [&](int rank) {
        // Each further rank multiplies in the prior of a variant once more: 0.0015 for rank 0,
        // then 0.0015 squared, or 2.25e-6. p0 is the complement, so the two always sum to 1.
        double p1 = (rank + 1) * lp, p0 = std::log10(1 - std::pow(10, p1));
        double a = bi.log10LikelihoodAC0 + p0, b = bi.log10LikelihoodACGT0 + p1;
        return a - std::log10(std::pow(10, a) + std::pow(10, b));
    };
    EXPECT_NEAR(r.log10PosteriorAC0ByAllele[0], posterior(0), 1e-4);
    EXPECT_NEAR(r.log10PosteriorAC0ByAllele[1], posterior(1), 1e-4);
    // The likelihoods are symmetric, so only the rank can make the two posteriors differ.
    EXPECT_NE(r.log10PosteriorAC0ByAllele[0], r.log10PosteriorAC0ByAllele[1]);
    // Inputs that do not fit together: two ALTs for a biallelic model, priors for 2 chromosomes
    // with two diploid samples, and two likelihoods for a diploid sample that has three genotypes.
    EXPECT_THROW(BiAllelicDiploidACModel::compute(2, sites({{0, 0, 0}}), p, r), RuntimeError);
    EXPECT_THROW(biallelic_diploid_compute(sites({{-1, 0, -1}, {-1, 0, -1}}), p, r, true), RuntimeError);
    EXPECT_THROW(BiAllelicACModel::compute(1, sites({{-1, 0}}), p, r), RuntimeError);
}

// L(k) = log10 sum over configurations with k ALT copies of
// prod C(P_m, g_m) 10^GL_m(g_m), divided by C(T, k).
std::vector<double> bruteForce(const std::vector<GenotypeLikelihoods>& s) {
    int T = 0;
    for (const auto& x : s) T += x.ploidy;
    std::vector<double> sum(T + 1, 0.0);
    std::vector<int> g(s.size(), 0);
    auto binom = [](int n, int k) {
        double r = 1;
        for (int i = 1; i <= k; ++i) r = r * (n - k + i) / i;
        return r;
    };
    while (true) {
        double prod = 1;
        int k = 0;
        for (size_t m = 0; m < s.size(); ++m) {
            // A likelihood belongs to an unordered genotype; the binomial counts the ways to place
            // its g[m] ALT copies on the sample's chromosomes.
            prod *= binom(s[m].ploidy, g[m]) * std::pow(10, s[m].gl[g[m]]);
            k += g[m];
        }
        sum[k] += prod;
        // g counts like an odometer with sample 0 fastest: a sample passing its ploidy returns to
        // 0 and carries into the next, and a carry out of the last sample ends the loop. Ploidies
        // 1 and 2 give 2 * 3 = 6 configurations.
        size_t m = 0;
        while (m < s.size() && ++g[m] > s[m].ploidy) g[m++] = 0;
        if (m == s.size()) break;
    }
    // Dividing by C(T, k) turns the sum into a mean over arrangements. For a lone het genotype, 2
    // * 10^GL / 2 gives the input likelihood back.
    for (int k = 0; k <= T; ++k) sum[k] = std::log10(sum[k] / binom(T, k));
    return sum;
}

TEST(AlleleCountModels, CoalescentModelsEqualBruteForce) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> gl(-4, 0);
    AlleleFrequencyPriors pri;
    pri.heterozygosity = 0.01;
    for (int trial = 0; trial < 300; ++trial) {
        int n = 1 + trial % 4;
        bool diploid = trial % 3 == 0;
        std::vector<GenotypeLikelihoods> s(n);
        int T = 0;
        for (auto& x : s) {
            // Every third trial is purely diploid so that the diploid routine can run on it too;
            // the others mix ploidies 1 to 3.
            x.ploidy = diploid ? 2 : 1 + rng() % 3;
            x.gl.resize(x.ploidy + 1);
            for (double& v : x.gl) v = gl(rng);
            T += x.ploidy;
        }
        std::vector<double> want = bruteForce(s);
        const std::vector<double>& priors = pri.log10Priors(T, true);
        // The second curve exists only for diploid trials; an unconditional slot would stay empty
        // and fail the check below.
        std::vector<std::vector<double>> curves(diploid ? 2 : 1);
        AlleleCountResult r;
        biallelic_omniploid_compute(s, priors, r, &curves[0]);
        if (diploid) {
            AlleleCountResult rd;
            biallelic_diploid_compute(s, priors, rd, true, &curves[1]);
            EXPECT_EQ(rd.mleac, r.mleac);
        }
        for (const auto& c : curves) {
            ASSERT_FALSE(c.empty());
            size_t best = 0;
            for (size_t k = 0; k < c.size(); ++k) {
                EXPECT_NEAR(c[k], want[k], 1e-3) << "trial " << trial << " k " << k;
                // The strict comparison keeps the smaller count on a tie. Priors play no part,
                // since mleac is the count of highest likelihood, not of highest posterior.
                if (want[k] > want[best]) best = k;
            }
            EXPECT_EQ(r.mleac[0], (int)best) << "trial " << trial;
        }
    }
}


// The multi-allelic models keep their buffers per thread: a site computed
// after sites of other shapes gives what it gives on a fresh thread.
TEST(AlleleCountModels, MultiAllelicSitesAfterOtherShapesEqualFreshThreads) {
    struct Case {
        bool diploid;
        int alts;
        std::vector<int> ploidies;  // 0: a sample without likelihoods
    };
    // Sizes rise and fall between neighbours, such as five ALTs followed by two, so values left in
    // a buffer by a larger site would show up in the next.
    const std::vector<Case> cases = {{true, 3, {2, 2, 2}}, {false, 4, {2, 1, 3, 2}}, {true, 2, {2}},
                                     {true, 5, {2, 0, 2}}, {false, 2, {3}},          {false, 3, {1, 0, 2}},
                                     {true, 2, {2, 2, 2, 2}}};
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> gl(-6, 0);
    std::vector<std::vector<GenotypeLikelihoods>> inputs;
    for (size_t k = 0; k < cases.size(); ++k) {
        std::vector<GenotypeLikelihoods> s;
        for (int P : cases[k].ploidies) {
            GenotypeLikelihoods g;
            // A sample without likelihoods still carries ploidy 2, but its gl stays empty.
            g.ploidy = P ? P : 2;
            // One value per genotype: ploidy 3 with 4 ALTs has 5 alleles and C(7, 4) = 35
            // genotypes.
            if (P) g.gl.resize(size_t(GenotypeIndex::count(P, cases[k].alts + 1)));
            for (double& v : g.gl) v = gl(rng);
            s.push_back(g);
        }
        // Every third site has a flat sample, which the models treat apart.
        if (k % 3 == 1) s.front().gl.assign(s.front().gl.size(), 0.0);
        inputs.push_back(s);
    }
    AlleleFrequencyPriors pri;
    auto compute = [&](size_t k, AlleleCountResult& r) {
        int T = 0;
        // Only samples with likelihoods add chromosomes: ploidies {2, 0, 2} give T = 4, not 6.
        for (const GenotypeLikelihoods& g : inputs[k]) T += g.gl.empty() ? 0 : g.ploidy;
        const std::vector<double> priors = pri.log10Priors(T, true);
        if (cases[k].diploid)
            DiploidACModel::compute(cases[k].alts, inputs[k], priors, r);
        else
            GeneralPloidyACModel::compute(cases[k].alts, inputs[k], priors, r);
    };
    std::vector<AlleleCountResult> inTurn(cases.size());
    // The whole series runs on this thread first, so each site meets the buffers its predecessors
    // left.
    for (size_t k = 0; k < cases.size(); ++k) compute(k, inTurn[k]);
    for (size_t k = 0; k < cases.size(); ++k) {
        AlleleCountResult fresh;
        // Joining at once makes fresh complete before it is read, and keeps two threads from using
        // pri at the same time.
        std::thread([&] { compute(k, fresh); }).join();
        const AlleleCountResult& a = inTurn[k];
        // Exact equality is intended: the same arithmetic on the same input must not depend on
        // what the thread computed earlier.
        EXPECT_EQ(a.log10LikelihoodAC0, fresh.log10LikelihoodAC0) << "case " << k;
        EXPECT_EQ(a.log10LikelihoodACGT0, fresh.log10LikelihoodACGT0) << "case " << k;
        EXPECT_EQ(a.log10PriorAC0, fresh.log10PriorAC0) << "case " << k;
        EXPECT_EQ(a.log10PriorACGT0, fresh.log10PriorACGT0) << "case " << k;
        EXPECT_EQ(a.log10PosteriorAC0, fresh.log10PosteriorAC0) << "case " << k;
        EXPECT_EQ(a.log10PosteriorACGT0, fresh.log10PosteriorACGT0) << "case " << k;
        EXPECT_EQ(a.mleac, fresh.mleac) << "case " << k;
        EXPECT_EQ(a.log10PosteriorAC0ByAllele, fresh.log10PosteriorAC0ByAllele) << "case " << k;
        EXPECT_EQ(a.mleac.size(), size_t(cases[k].alts)) << "case " << k;
    }
}

}  // namespace
