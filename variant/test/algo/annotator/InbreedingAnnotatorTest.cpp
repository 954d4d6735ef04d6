#include "algo/annotator/InbreedingAnnotator.h"

#include <gtest/gtest.h>

#include <cmath>

#include "algo/annotator/AnnotatorTestUtil.h"

namespace {

using annottest::Site;

TEST(InbreedingAnnotator, ExcessHetTest) {
    struct Case {
        int ref, het, alt;
        double p;
        const char* phred;
    } cases[] = {
        {0, 10, 0, 0.0027712, "25.5733"}, {10, 0, 0, 0.5, "3.0103"},   {9, 1, 0, 0.5, "3.0103"},
        {5, 0, 5, 0.99932, "0.0030"},     {25, 50, 25, 0.51967, "2.8427"},
    };
    for (const Case& c : cases) {
        double p = excessHetTest(c.ref, c.het, c.alt);
        EXPECT_NEAR(p, c.p, 5e-6) << c.ref << "," << c.het << "," << c.alt;
        char b[32];
        snprintf(b, sizeof b, "%.4f", -10 * std::log10(p));
        EXPECT_STREQ(b, c.phred);
    }
    // Deep sites: no overflow, a probability.
    double p = excessHetTest(20000, 40000, 20000);
    EXPECT_TRUE(p > 0 && p < 1) << p;
}

TEST(InbreedingAnnotator, SiteValues) {
    // 10^-400 is 0: posteriors wholly on one genotype.
    const std::vector<double> het{-400, 0, -400}, homRef{0, -400, -400}, homAlt{-400, -400, 0};
    struct Case {
        const char* what;
        int nHet, nHomRef, nHomAlt;
        std::string coeff, asCoeff, excess;
    } cases[] = {
        {"ten certain heterozygotes", 10, 0, 0, "-1.0000", "-1.0000", "25.5733"},
        {"nine samples: no coefficient", 9, 0, 0, "<none>", "<none>", ""},
        // Every sample wholly homozygous REF: 0/0 divisors, no value.
        {"all homozygous REF", 0, 10, 0, "<none>", "<none>", "3.0103"},
        {"all homozygous ALT", 0, 0, 10, "<none>", "<none>", "3.0103"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site s("A", {"C"}, 1);
        for (int i = 0; i < c.nHet; ++i) s.add(2, het);
        for (int i = 0; i < c.nHomRef; ++i) s.add(2, homRef);
        for (int i = 0; i < c.nHomAlt; ++i) s.add(2, homAlt);
        s.select({"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"});
        s.run();
        EXPECT_EQ(s["InbreedingCoeff"], c.coeff);
        EXPECT_EQ(s["AS_InbreedingCoeff"], c.asCoeff);
        if (*c.excess.c_str()) EXPECT_EQ(s["ExcessHet"], c.excess);
        else EXPECT_NE(s["ExcessHet"], "<none>");
    }
    // Two ALTs, ten samples 0/1, none carrying the second ALT: its value is
    // "." and the first keeps its own. A haploid sample enters T only.
    Site m("A", {"C", "G"}, 1);
    for (int i = 0; i < 10; ++i) m.add(2, {-400, 0, -400, -400, -400, -400});
    m.add(1, {-400, 0, -400});
    m.select({"AS_InbreedingCoeff", "ExcessHet"});
    m.run();
    EXPECT_EQ(m["AS_InbreedingCoeff"], "-1.0045,.");  // q = 10 / 21
    EXPECT_EQ(m["ExcessHet"], "25.5733");
    // A 1/2 sample adds to V and nAlt only.
    m.add(2, {-400, -400, -400, -400, 0, -400});
    m.run();
    char want[32];
    snprintf(want, sizeof want, "%.4f", -10 * std::log10(excessHetTest(0, 10, 1)));
    EXPECT_EQ(m["ExcessHet"], want);
}

}  // namespace
