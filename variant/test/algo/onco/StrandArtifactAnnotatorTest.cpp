// The strand-artefact annotation: Gauss-Legendre rules against numpy, the
// posteriors against a plain numerical integration, the MAP fractions, the
// reads that count, and the ALT that TLOD picks.

#include "algo/onco/StrandArtifactAnnotator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/annotator/AnnotatorTestUtil.h"
#include "algo/onco/SomaticAnnotationContext.h"
#include "readdata/VariantContext.h"

using annottest::format;

namespace {

typedef StrandArtifactAnnotator::Gauss_Legendre GaussLegendre;

std::vector<double> numbers(const std::string& text) {
    std::vector<double> v;
    std::istringstream in(text);
    std::string f;
    while (std::getline(in, f, ',')) v.push_back(f == "nan" ? NAN : std::strtod(f.c_str(), nullptr));
    return v;
}

// Binomial probability of k of n at p, in logs, 0^0 = 1.
struct Binomial {
    int n, k;
    double logC;
    Binomial(int n_, int k_) : n(n_), k(k_), logC(std::lgamma(n_ + 1.0) - std::lgamma(k_ + 1.0) - std::lgamma(n_ - k_ + 1.0)) {}
    double operator()(double p) const {
        double l = logC;
        if (k > 0) l += k * std::log(p);
        if (n > k) l += (n - k) * std::log1p(-p);
        return std::exp(l);
    }
};

// The three hypotheses' evidence by the midpoint rule on a fine grid, and
// the MAP fractions on the 1001-point grid with the annotation's rule that
// a strand without alternate reads keeps its artefact MAP at 0.
struct Reference {
    double post[3];
    double map[2];
    Reference(int nF, int aF, int nR, int aR) {
        const Binomial fwd(nF, aF), rev(nR, aR);
        const int G = 1000;
        double N = 0, F = 0, R = 0;
        for (int i = 0; i < G; ++i) {
            const double f = (i + 0.5) / G;
            const double bf = fwd(f), br = rev(f);
            N += bf * br / G;
            for (int j = 0; j < G; ++j) {
                const double e = (j + 0.5) / G, g = f + (1 - f) * e, prior = 6 * std::pow(1 - e, 5);
                F += fwd(g) * br * prior / G / G;
                R += bf * rev(g) * prior / G / G;
            }
        }
        const double s = 0.025 * F + 0.025 * R + 0.95 * N;
        post[0] = 0.025 * F / s, post[1] = 0.025 * R / s, post[2] = 0.95 * N / s;
        for (int strand = 0; strand < 2; ++strand) {
            const bool forward = strand == 0;
            if ((forward ? aR : aF) == 0) {
                map[strand] = 0;
                continue;
            }
            double best = -1;
            int at = 0;
            for (int k = 1; k <= 1000; ++k) {
                const double f = k / 1000.0;
                double d = 0;
                const int E = 1000;
                for (int j = 0; j < E; ++j) {
                    const double e = (j + 0.5) / E, g = f + (1 - f) * e, prior = 6 * std::pow(1 - e, 5);
                    d += (forward ? fwd(g) * rev(f) : fwd(f) * rev(g)) * prior / E;
                }
                if (d > best) best = d, at = k;
            }
            map[strand] = at / 1000.0;
        }
    }
};

// Tumour (read sample 0) reads with their rows over REF and the ALTs, and
// the normal's (sample 1).
struct StrandSite {
    annottest::Reads reads;
    std::vector<Allele> alts;
    VariantContext vc;

    explicit StrandSite(int nAlt = 1) {
        static const char* kBases = "GT";
        for (int k = 0; k < nAlt; ++k) alts.push_back(Allele(kBases + k, 1));
    }
    void add(int n, int allele, bool reverse, int sample = 0, int mapq = 60) {
        for (int i = 0; i < n; ++i) {
            Read* r = reads.add(100, "20M", "", reverse ? 0x10 : 0, mapq, {}, sample);
            std::vector<double> row(alts.size() + 1, -5.0);
            row[size_t(allele)] = -0.5;
            reads.clip(r, row);
        }
    }
    void addRow(std::vector<double> row, bool reverse = false) {
        Read* r = reads.add(100, "20M", "", reverse ? 0x10 : 0, 60, {}, 0);
        reads.clip(r, row);
    }
    void compute() {
        vc.clear();
        StrandArtifactAnnotator::computeStrandArtifact(vc, reads.clips, reads.rows.data(), alts, 0, "T");
    }
    std::vector<double> post() const { return numbers(format(vc, "T", "SA_POST_PROB")); }
    std::vector<double> map() const { return numbers(format(vc, "T", "SA_MAP_AF")); }
};

}  // namespace

// Nodes and weights of orders 1 to 100 within 1e-13 of numpy's leggauss;
// order 1 is the node 0 of weight 2, order 2 the nodes ±1/sqrt(3) of
// weight 1.
TEST(StrandArtifactAnnotator, GaussLegendreAgainstNumpy) {
    testutil::TempDir dir;
    testutil::writeFile(dir / "gl.py",
                        "import numpy as np\n"
                        "for n in range(1, 101):\n"
                        "    x, w = np.polynomial.legendre.leggauss(n)\n"
                        "    print(' '.join(repr(float(v)) for v in x))\n"
                        "    print(' '.join(repr(float(v)) for v in w))\n");
    const std::vector<std::string> rows = testutil::lines(testutil::peer("/usr/bin/python3 " + dir / "gl.py"));
    ASSERT_EQ(rows.size(), 200u);
    GaussLegendre& gl = GaussLegendre::instance();
    double worst = 0;
    for (size_t n = 1; n <= 100; ++n) {
        const std::vector<double>& x = gl.get_abscissa(n);
        const std::vector<double>& w = gl.get_weight(n);
        ASSERT_EQ(x.size(), n);
        ASSERT_EQ(w.size(), n);
        std::istringstream xs(rows[2 * (n - 1)]), ws(rows[2 * n - 1]);
        for (size_t i = 0; i < n; ++i) {
            double px = 0, pw = 0;
            xs >> px;
            ws >> pw;
            EXPECT_NEAR(x[i], px, 1e-13) << "order " << n << " node " << i;
            EXPECT_NEAR(w[i], pw, 1e-13) << "order " << n << " weight " << i;
            worst = std::max(worst, std::max(std::fabs(x[i] - px), std::fabs(w[i] - pw)));
            if (i > 0) EXPECT_LT(x[i - 1], x[i]) << "order " << n;
        }
    }
    printf("largest difference from numpy: %.3g\n", worst);
    EXPECT_EQ(gl.get_abscissa(1), std::vector<double>{0.0});
    EXPECT_EQ(gl.get_weight(1), std::vector<double>{2.0});
    EXPECT_NEAR(gl.get_abscissa(2)[0], -0.5773502691896258, 2e-16);
    EXPECT_NEAR(gl.get_abscissa(2)[1], 0.5773502691896258, 2e-16);
    EXPECT_NEAR(gl.get_weight(2)[0], 1.0, 1e-15);
    // Asked again, the same vectors.
    EXPECT_EQ(&gl.get_abscissa(37), &gl.get_abscissa(37));
}

// Per case the tumour's forward and reverse reads (all, alternate): the
// posteriors within 0.002 of a plain integration and the MAP fractions
// within 0.0015 of a plain scan; the hypothesis the case is about wins.
// Normal reads, reads of mapping quality 0 or 255, unsure and unscored
// reads beside them change nothing.
TEST(StrandArtifactAnnotator, PosteriorsAndMapFractions) {
    struct Case {
        const char* what;
        int nF, aF, nR, aR;
        int winner;  // 0 forward artefact, 1 reverse, 2 none, -1 no claim
    } cases[] = {
        {"20 forward alternate reads, 20 reverse without", 20, 20, 20, 0, 0},
        {"the mirror case", 20, 0, 20, 20, 1},
        {"balanced strands", 20, 10, 20, 10, 2},
        {"a few alternate reads on both strands", 15, 3, 25, 4, 2},
        {"small and lopsided", 7, 2, 3, 0, -1},
        {"only forward reads", 12, 5, 0, 0, -1},
    };
    for (const Case& k : cases) {
        StrandSite s;
        s.add(k.aF, 1, false);
        s.add(k.nF - k.aF, 0, false);
        s.add(k.aR, 1, true);
        s.add(k.nR - k.aR, 0, true);
        s.compute();
        const std::vector<double> post = s.post(), map = s.map();
        ASSERT_EQ(post.size(), 3u) << k.what;
        ASSERT_EQ(map.size(), 3u) << k.what;
        const Reference ref(k.nF, k.aF, k.nR, k.aR);
        for (int h = 0; h < 3; ++h) EXPECT_NEAR(post[size_t(h)], ref.post[h], 0.002) << k.what << " hypothesis " << h;
        EXPECT_NEAR(map[0], ref.map[0], 0.0015) << k.what;
        EXPECT_NEAR(map[1], ref.map[1], 0.0015) << k.what;
        EXPECT_NEAR(map[2], double(k.aF + k.aR) / (k.nF + k.nR), 0.0005) << k.what;
        if (k.winner >= 0)
            for (int h = 0; h < 3; ++h)
                if (h != k.winner) EXPECT_GT(post[size_t(k.winner)], post[size_t(h)]) << k.what;
        if (k.aR == 0) EXPECT_EQ(map[0], 0.0) << k.what;
        if (k.aF == 0) EXPECT_EQ(map[1], 0.0) << k.what;

        const std::string before = format(s.vc, "T", "SA_POST_PROB") + " " + format(s.vc, "T", "SA_MAP_AF");
        s.add(10, 1, false, 1);     // normal
        s.add(5, 1, false, 0, 0);   // mapping quality 0
        s.add(5, 1, true, 0, 255);  // 255: no quality
        s.addRow({-1.0, -0.85});    // alternate by only 0.15
        s.addRow({NAN, -1.0});      // not scored
        s.compute();
        EXPECT_EQ(format(s.vc, "T", "SA_POST_PROB") + " " + format(s.vc, "T", "SA_MAP_AF"), before) << k.what;
    }
}

// No read that counts: orders 1 and 3 give exactly the priors, the MAP
// fractions 0 and the observed fraction 0/0, written "nan".
TEST(StrandArtifactAnnotator, NoCountedReads) {
    StrandSite s;
    s.add(4, 1, false, 1);
    s.add(3, 1, true, 0, 255);
    s.compute();
    EXPECT_EQ(format(s.vc, "T", "SA_POST_PROB"), "0.025,0.025,0.950");
    EXPECT_EQ(format(s.vc, "T", "SA_MAP_AF"), "0.000,0.000,nan");
    EXPECT_EQ(format(s.vc, "N", "SA_POST_PROB"), "<none>");
}

// The tested ALT is the first with the largest TLOD among the kept ALTs;
// without TLOD the first kept ALT.
TEST(StrandArtifactAnnotator, AlternateAlleleFromTLOD) {
    struct Case {
        const char* what;
        const char* tlod;  // null: no TLOD
        bool dropFirst;
        bool artefact;  // the forward-only ALT 2 is the tested one
    } cases[] = {
        {"ALT 2 has the larger TLOD", "2.5,7.1", false, true},
        {"ALT 1 has the larger TLOD", "7.1,2.5", false, false},
        {"equal TLODs: the first", "4,4", false, false},
        {"no TLOD: the first", nullptr, false, false},
        {"TLODs below -1: the first", "-3,-2", false, false},
        {"ALT 1 dropped: its one TLOD is ALT 2's", "7.1", true, true},
    };
    for (const Case& k : cases) {
        StrandSite s(2);
        if (k.dropFirst) s.alts[0].length = 0;
        for (int i = 0; i < 15; ++i) s.addRow({-5.0, -6.0, -0.5}, false);
        s.add(15, 0, true);
        s.add(15, 0, false);
        s.vc.clear();
        if (k.tlod)
            for (const std::string& v : testutil::lines(std::string(k.tlod) + "\n")) {
                std::istringstream in(v);
                std::string x;
                while (std::getline(in, x, ',')) s.vc.addInfo("TLOD", "%s", x.c_str());
            }
        StrandArtifactAnnotator::computeStrandArtifact(s.vc, s.reads.clips, s.reads.rows.data(), s.alts, 0, "T");
        const std::vector<double> post = s.post(), map = s.map();
        ASSERT_EQ(post.size(), 3u) << k.what;
        EXPECT_EQ(post[0] > 0.5, k.artefact) << k.what << " " << format(s.vc, "T", "SA_POST_PROB");
        EXPECT_NEAR(map[2], k.artefact ? 15.0 / 45 : 0.0, 0.0005) << k.what;
    }
}

// Through the annotator: the tumour's column only, from its read-group
// sample; nothing without reads.
TEST(StrandArtifactAnnotator, AnnotatesTheTumourColumn) {
    StrandSite s;
    s.add(10, 1, false);
    s.add(10, 0, true);
    s.add(10, 1, true, 1);
    std::vector<std::string> samples{"N", "T"};
    std::vector<int> order{1, 0}, index{1, 0};
    Allele ref("A", 1);
    SomaticAnnotationContext c;
    c.ref = &ref;
    c.alts = &s.alts;
    c.samples = &samples;
    c.sampleOrder = &order;
    c.sampleIndex = &index;
    c.tumorSample = 0;
    c.normalSample = 1;
    StrandArtifactAnnotator a;
    a.annotate(s.vc, c);
    EXPECT_TRUE(s.vc.FORMAT.empty());
    c.clips = &s.reads.clips;
    c.readLikelihoods = s.reads.rows.data();
    a.annotate(s.vc, c);
    EXPECT_EQ(format(s.vc, "N", "SA_POST_PROB"), "<none>");
    const std::vector<double> post = s.post();
    ASSERT_EQ(post.size(), 3u);
    EXPECT_GT(post[0], 0.5);
    EXPECT_EQ(format(s.vc, "T", "SA_MAP_AF").substr(0, 6), "0.000,");
}
