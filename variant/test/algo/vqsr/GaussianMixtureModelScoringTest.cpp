#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "MixtureTestUtil.h"
#include "algo/vqsr/GaussianMixtureModel.h"
#include "base/JavaRandom.h"
#include "base/Exception.h"
#include "base/thread_coop.h"

namespace {

using mixturetest::Fixture;
using mixturetest::makeFixture;

std::string section(const std::string& text, const std::string& prefix) {
    std::string out;
    for (const std::string& l : testutil::lines(text))
        if (l.compare(0, prefix.size(), prefix) == 0) out += l + "\n";
    return out;
}

// Training of both models, plain and contrastive scores with missing values
// filled from the per-chunk generators (or, consistent, from the mixture's),
// culprits and the last draws against the numpy reference.
TEST(MixtureScoring, EqualsReference) {
    struct Case {
        int n, Kpos, Kneg, N, partsize, mode, consistent;
    } cases[] = {
        {2, 2, 1, 400, 7, 0, 0},     {3, 3, 2, 1500, 64, 0, 0}, {3, 2, 2, 1500, 64, 1, 0},
        {4, 4, 2, 2000, 131072, 1, 0}, {2, 2, 2, 600, 64, 0, 1}, {1, 1, 1, 300, 7, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + " N " + std::to_string(c.N) + " partsize " +
                     std::to_string(c.partsize) + " mode " + std::to_string(c.mode) + " consistent " +
                     std::to_string(c.consistent));
        Fixture f = makeFixture(c.n, c.N, c.Kpos, c.Kneg, uint32_t(c.N * 3 + c.mode), 0.08);
        f.p.partsize = c.partsize;
        f.p.iter_for_marginal_mode = c.mode;
        f.p.consistent = c.consistent;
        f.p.iter_for_marginal = 5;
        std::string want = mixturetest::reference(f, "full");
        std::string ours = mixturetest::fullRun(f, nullptr);
        mixturetest::expectClose(section(ours, "good "), section(want, "good "), 1e-9);
        mixturetest::expectClose(section(ours, "bad "), section(want, "bad "), 1e-9);
        mixturetest::expectClose(section(ours, "plain "), section(want, "plain "), 1e-9);
        // The filled values exactly; culprits too, but for near ties (the
        // reference's differences of two values within 1e-12).
        std::vector<std::string> os = testutil::lines(section(ours, "score ")),
                                 ws = testutil::lines(section(want, "score ")),
                                 gaps = testutil::lines(section(want, "gap "));
        ASSERT_EQ(os.size(), f.data.size());
        ASSERT_EQ(ws.size(), os.size());
        ASSERT_EQ(gaps.size(), os.size());
        int ties = 0;
        for (size_t i = 0; i < os.size(); ++i) {
            std::istringstream a(os[i]), b(ws[i]), g(gaps[i]);
            std::string w1, w2;
            size_t ia, ib;
            double la, lb;
            int ca, cb;
            a >> w1 >> ia >> la >> ca;
            b >> w2 >> ib >> lb >> cb;
            EXPECT_NEAR(la, lb, 1e-9 * std::max(1.0, std::fabs(lb))) << os[i] << "\n" << ws[i];
            for (double xa, xb; a >> xa && b >> xb;) EXPECT_EQ(xa, xb) << os[i] << "\n" << ws[i];
            if (ca != cb) {
                std::vector<double> gap;
                g >> w1 >> ia;
                for (std::string t; g >> t;) gap.push_back(std::stod(t));
                ASSERT_TRUE(ca >= 0 && cb >= 0) << os[i] << "\n" << ws[i];
                EXPECT_NEAR(gap[size_t(ca)], gap[size_t(cb)], 1e-12) << os[i] << "\n" << ws[i];
                ++ties;
            }
        }
        EXPECT_LT(ties, 5);

        // The infinite positive scores were replaced from the chunk generators.
        for (size_t i = 5; i < f.data.size(); i += 97) {
            EXPECT_LE(f.data[i].lod, f.p.min_accept_lod);
            EXPECT_GT(f.data[i].lod, 2 * f.p.min_accept_lod);
        }
        int filled = 0;
        for (const Datum& d : f.data)
            for (size_t j = 0; j < d.isNull.size(); ++j) filled += d.isNull[j] && d.x[j] != 0.0;
        EXPECT_GT(filled, 10);
    }
}

// Models, scores and culprits do not depend on the pool or its size; with
// chunks of 1024 there are fewer chunks than threads, and the M-step also
// splits each chunk's components.
TEST(MixtureScoring, IndependentOfThreads) {
    Fixture base = makeFixture(3, 3000, 3, 2, 31, 0.05);
    base.p.partsize = 64;
    base.p.iter_for_marginal = 3;
    Fixture f0 = base;
    std::string want = mixturetest::fullRun(f0, nullptr);
    for (int partsize : {64, 1024}) {
        Fixture b = base;
        b.p.partsize = partsize;
        Fixture f1 = b;
        const std::string alone = partsize == 64 ? want : mixturetest::fullRun(f1, nullptr);
        for (int threads : {1, 2, 8}) {
            thread_coop pool;
            pool.start(threads);
            Fixture f = b;
            std::string got = mixturetest::fullRun(f, &pool);
            pool.stop();
            EXPECT_EQ(got, alone) << threads << " threads, partsize " << partsize;
        }
    }
    // Another partsize draws other fills for the missing values.
    Fixture g = base;
    g.p.partsize = 100;
    std::string other = mixturetest::fullRun(g, nullptr);
    EXPECT_NE(section(other, "score "), section(want, "score "));
}

// A NaN value that is not marked missing clears ok: its chunk stops there,
// later chunks do not start; earlier datums are scored.
TEST(MixtureScoring, UnmarkedNanStopsScoring) {
    VarCalParam p;
    p.partsize = 4;
    JavaUtil::Random rng(3);
    GaussianMixtureModel m(1, 2, p, &rng);
    m.gaussians[0]->sigma(0, 0) = m.gaussians[0]->sigma(1, 1) = 1;
    std::vector<Datum> pts(12);
    std::vector<Datum*> data;
    for (Datum& d : pts) d.x = {0.5, -0.5}, d.lod = 7, data.push_back(&d);
    pts[5].x[1] = std::nan("");
    pts[9].x[0] = std::nan("");
    pts[9].isNull = {false, false};
    m.evaluateData(data, false);
    EXPECT_FALSE(m.ok);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(pts[size_t(i)].lod == 7, i >= 5) << i;
    // ok never returns: a second pass scores nothing.
    pts[5].x[1] = 0;
    m.evaluateData(data, false);
    EXPECT_FALSE(m.ok);
    EXPECT_EQ(pts[5].lod, 7);
}

TEST(MixtureScoring, EdgeCases) {
    VarCalParam p;
    p.partsize = 3;
    JavaUtil::Random rng(3);
    GaussianMixtureModel good(1, 2, p, &rng), bad(1, 2, p, &rng);
    for (GaussianMixtureModel* m : {&good, &bad}) {
        m->gaussians[0]->sigma(0, 0) = m->gaussians[0]->sigma(1, 1) = 2;
        m->gaussians[0]->mu = {1, 1};
    }
    std::vector<Datum> pts(5);
    pts[0].x = {0.25, 0.25};  // equal differences: the lower index
    pts[1].x = {0.25, 3};
    pts[1].isNull = {true, true};  // all missing
    pts[2].x = {};                 // no values
    pts[3].x = {1, 4};
    pts[3].isNull = {false, true};
    pts[4].x = {3, 1};
    std::vector<Datum*> data;
    for (Datum& d : pts) d.culprit = 9, data.push_back(&d);
    bad.gaussians[0]->sigma(1, 1) = 0.5;  // the second value weighs more in the bad model
    findCulprit(data, &good, &bad);
    EXPECT_EQ(pts[0].culprit, 1);
    EXPECT_EQ(pts[1].culprit, -1);
    EXPECT_EQ(pts[2].culprit, -1);
    EXPECT_EQ(pts[3].culprit, 0);
    bad.gaussians[0]->sigma(1, 1) = 2;
    findCulprit(data, &good, &bad);
    EXPECT_EQ(pts[0].culprit, 0);
    EXPECT_EQ(pts[4].culprit, 0);

    // K = 1 and a complete datum: the component's density; the first pass
    // precomputes once, later passes reuse it.
    std::vector<Datum*> one = {&pts[4]};
    good.evaluateData(one, false);
    EXPECT_TRUE(good.readyForEvaluation);
    double first = pts[4].lod;
    EXPECT_EQ(first, good.gaussians[0]->log10Density(pts[4]));
    EXPECT_NEAR(first, -std::log10(2 * M_PI * 2) - 0.5 * 4 / 2 / std::log(10.0), 1e-14);
    good.gaussians[0]->sigma(0, 0) = 50;
    good.evaluateData(one, false);
    EXPECT_EQ(pts[4].lod, first);

    // One missing value, 20 draws: the value ends at the 20th draw; one
    // nextLong from the mixture's generator per pass.
    {
        VarCalParam q;
        q.iter_for_marginal = 20;
        JavaUtil::Random r(77), ref(77);
        GaussianMixtureModel m(1, 2, q, &r);
        m.gaussians[0]->sigma(0, 0) = m.gaussians[0]->sigma(1, 1) = 1;
        Datum d;
        d.x = {0, 0.5};
        d.isNull = {true, false};
        std::vector<Datum*> v = {&d};
        m.evaluateData(v, false);
        int32_t h = int32_t(uint32_t(uint64_t(ref.nextLong())));
        EXPECT_EQ(r.state(), ref.state());
        int32_t s = int32_t(uint32_t(h) ^ (0x9E3779B9u + (uint32_t(h) << 6) + uint32_t(h >> 2)));
        JavaUtil::Random g(s);
        double sum = 0, last = 0;
        for (int i = 0; i < 20; ++i) {
            last = g.nextGaussian();
            sum += std::pow(10.0, -std::log10(2 * M_PI) - 0.5 * (last * last + 0.25) / std::log(10.0));
        }
        EXPECT_EQ(d.x[0], last);
        EXPECT_NEAR(d.lod, std::log10(sum / 20), 1e-12);
    }

    // iter_for_marginal below 1 is refused.
    VarCalParam z;
    z.iter_for_marginal = 0;
    JavaUtil::Random r(1);
    GaussianMixtureModel m(1, 2, z, &r);
    EXPECT_THROW(m.evaluateData(one, false), InvalidArgument);

    // debug: one line with the count.
    VarCalParam dbg;
    dbg.debug = 1;
    GaussianMixtureModel dm(1, 2, dbg, &r);
    dm.gaussians[0]->sigma(0, 0) = dm.gaussians[0]->sigma(1, 1) = 1;
    std::vector<Datum> five(5);
    std::vector<Datum*> fiveP;
    for (Datum& d : five) d.x = {0, 1}, fiveP.push_back(&d);
    testing::internal::CaptureStderr();
    dm.evaluateData(fiveP, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "evaluating 5 variants\n");
}

}  // namespace
