#include "algo/annotator/CoverageAnnotator.h"

#include <gtest/gtest.h>

#include "algo/annotator/AnnotatorTestUtil.h"

namespace {

using annottest::Reads;
using annottest::Site;

const int kPaired = 0x1, kMateReverse = 0x20;

TEST(CoverageAnnotator, PileupDepthAndMappingQuality) {
    struct Case {
        const char* what;
        std::vector<int> mapqs;  // one read each, covering the site
        bool adaptor;            // all reads cut by a short insert before the site
        std::string udp, dp, mq;
    } cases[] = {
        {"plain", {60, 20}, false, "2", "2", "44.72"},
        {"MAPQ 255 counts for depth only", {60, 255}, false, "2", "2", "60.00"},
        {"all at 255", {255, 255}, false, "2", "2", "0.00"},
        // Usable spans end before the site: UDP counts them, nothing is written.
        {"outside the usable span", {60, 60}, true, "<none>", "<none>", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reads r;
        for (int q : c.mapqs) {
            if (c.adaptor) r.add(95, "10M", "", kPaired | kMateReverse, q, {}, 0, 3, 95);
            else r.add(95, "10M", "", 0, q);
        }
        Site s("A", {"C"}, 1);
        s.addCalled("0/1");
        s.reads(r, true, false);
        s.select({"DP", "UDP", "MQ", "QD"});
        s.run();
        EXPECT_EQ(s["UDP"], c.udp);
        EXPECT_EQ(s["DP"], c.dp);
        EXPECT_EQ(s["MQ"], c.mq);
    }
}

TEST(CoverageAnnotator, QualByDepth) {
    // A single variant sample with AD 10,1 adds nothing to the QD depth
    // (fewer than two ALT reads), but its depth 11 is used when no other
    // sample qualifies; with AD 5,3 it enters the QD depth, and a second
    // variant sample with AD 10,1 is then left out.
    struct Case {
        std::vector<std::vector<std::string>> ad;
        std::string qd;
    } cases[] = {
        {{{"10", "1"}}, "9.09"},
        {{{"5", "3"}, {"10", "1"}}, "12.50"},
        {{{"0", "0"}}, "<none>"},
    };
    for (const Case& c : cases) {
        Site s("A", {"C"}, 1);
        for (size_t i = 0; i < c.ad.size(); ++i) s.addCalled("0/1");
        s.select({"QD"});
        s.ctx.fillSite(s.vc);
        s.ctx.fillGenotypes(s.vc);
        for (size_t i = 0; i < c.ad.size(); ++i)
            for (const auto& v : c.ad[i]) s.vc.setFormat(s.samples[i], "AD", "%s", v.c_str());
        s.run(false);
        EXPECT_EQ(s["QD"], c.qd) << c.ad.size();
    }
}

TEST(CoverageAnnotator, IndelLengthFactor) {
    // Four reads over the site, the sample counted by its reads. A 9-base
    // deletion in every called copy divides QD by 3 when the caller gives
    // both pileup and clips; a SNP never does.
    struct Case {
        std::string ref, alt;
        int type;
        bool clips;
        std::string qd;
    } cases[] = {
        {"ACCCCCCCCC", "A", 2, true, "8.33"},
        {"ACCCCCCCCC", "A", 2, false, "25.00"},
        {"AC", "A", 2, true, "25.00"},  // factor below 1 is 1
        {"A", "C", 1, true, "25.00"},
    };
    for (const Case& c : cases) {
        Reads r;
        for (int i = 0; i < 4; ++i) r.add(95, "10M");
        Site s(c.ref, {c.alt}, c.type);
        s.addCalled("1/1");
        s.reads(r, true, c.clips);
        s.select({"QD"});
        s.ctx.fillSite(s.vc);
        s.ctx.calls = {{0, 2}};  // no AD: depth from the reads
        s.run(false);
        EXPECT_EQ(s["QD"], c.qd) << c.ref << ">" << c.alt << " clips " << c.clips;
    }
}

TEST(CoverageAnnotator, HeaderKeysFollowTheOutputForm) {
    Site g("A", {"C"}, 1);
    g.select({"DP", "MQ", "AS_MQ"}, true);
    EXPECT_EQ(g.annotators[0]->infoKeys, (Annotator::KeySet{"AS_RAW_MQ", "DP", "RAW_MQandDP"}));
    EXPECT_EQ(g.annotators[0]->formatKeys, (Annotator::KeySet{"MIN_DP"}));
    Site v("A", {"C"}, 1);
    v.select({"RAW_MQandDP", "AS_RAW_MQ", "MIN_DP"});
    EXPECT_EQ(v.annotators[0]->infoKeys, (Annotator::KeySet{"AS_MQ", "MQ", "QD"}));
    EXPECT_TRUE(v.annotators[0]->formatKeys.empty());
}

TEST(CoverageAnnotator, RawFormsAndAlleleSpecificValues) {
    // Clips: two REF reads at MAPQ 60, two ALT reads at 30 and 40, one
    // uninformative at 50, one unscored (+NaN, dropped) and one marked -NaN
    // (depth and MQ only).
    // nonRef: rows get a third, unlikely <NON_REF> value.
    auto make = [](Reads& r, bool nonRef) {
        auto row = [&](double a, double b) {
            std::vector<double> v{a, b};
            if (nonRef) v.push_back(-9);
            return v;
        };
        r.clip(r.add(95, "10M", "", 0, 60), row(0, -3));
        r.clip(r.add(95, "10M", "", 0, 60), row(0, -3));
        r.clip(r.add(95, "10M", "", 0, 30), row(-3, 0));
        r.clip(r.add(95, "10M", "", 0, 40), row(-3, 0));
        r.clip(r.add(95, "10M", "", 0, 50), row(0, -0.2));
        r.clip(r.add(95, "10M", "", 0, 10), row(NAN, 0));
        r.clip(r.add(95, "10M", "", 0, 20), row(-NAN, 0));
    };
    Reads r, rg;
    make(r, false);
    make(rg, true);
    Site g("A", {"C", "<NON_REF>"}, 1);
    g.add(2, {-5, 0, -5, -9, -9, -9});
    g.reads(rg, false, true);
    g.select({"DP", "MQ", "AS_MQ"}, true);
    g.run();
    const long sumsq = 2 * 3600 + 900 + 1600 + 2500 + 400;
    EXPECT_EQ(g["DP"], "6");
    EXPECT_EQ(g["RAW_MQandDP"], std::to_string(sumsq) + ",6");
    EXPECT_EQ(g["AS_RAW_MQ"], "7200.000|2500.000|0.000");
    EXPECT_EQ(g["MQ"], "<none>");

    Site v("A", {"C"}, 1);
    v.add(2, {-5, 0, -5});
    v.reads(r, false, true);
    v.select({"DP", "MQ", "AS_MQ"});
    v.run();
    EXPECT_EQ(v["MQ"], "45.83");  // sqrt(sumsq / 6)
    // AD 2,2 from the informative clips: sqrt(2500 / 2).
    EXPECT_EQ(v["AS_MQ"], "35.36");

    // Pileups gather no per-allele sums: no AS_MQ, and a gVCF no AS_RAW_MQ.
    Site p("A", {"C"}, 1);
    p.add(2, {-5, 0, -5});
    p.reads(r, true, false);
    p.select({"MQ", "AS_MQ"});
    p.run();
    EXPECT_EQ(p["AS_MQ"], "<none>");
    EXPECT_NE(p["MQ"], "<none>");
    Site pg("A", {"C", "<NON_REF>"}, 1);
    pg.add(2, {-5, 0, -5, -9, -9, -9});
    pg.reads(r, true, false);
    pg.select({"MQ", "AS_MQ"}, true);
    pg.run();
    EXPECT_EQ(pg["AS_RAW_MQ"], "<none>");
    EXPECT_NE(pg["RAW_MQandDP"], "<none>");
}

TEST(CoverageAnnotator, MergedRecords) {
    struct Case {
        const char* what;
        std::string raw, asRaw;
        std::vector<std::string> ad;
        std::string mq, asMq;
    } cases[] = {
        {"finished", "50.99", "7200.000|2500.000", {"2", "2"}, "50.99", "35.36"},
        {"no raw values", "", "", {"2", "2"}, "<none>", "<none>"},
        {"malformed AS text", "50.99", "7200|x", {"2", "2"}, "50.99", "<none>"},
        {"short AS text", "50.99", "7200", {"2", "2"}, "50.99", "<none>"},
        {"AD shorter than the alleles", "50.99", "7200|2500", {"2"}, "50.99", "0.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site s("A", {"C"}, 1);
        s.add(2, {-5, 0, -5});
        s.select({"MQ", "AS_MQ", "QD"});
        s.ctx.fillSite(s.vc);
        s.ctx.fillGenotypes(s.vc);
        if (!c.raw.empty()) s.vc.addInfo("RAW_MQandDP", "%s", c.raw.c_str());
        if (!c.asRaw.empty()) s.vc.addInfo("AS_RAW_MQ", "%s", c.asRaw.c_str());
        for (const auto& v : c.ad) s.vc.setFormat("S0", "AD", "%s", v.c_str());
        s.vc.setFormat("S0", "MIN_DP", "%d", 3);
        s.run(false);
        EXPECT_EQ(s["MQ"], c.mq);
        EXPECT_EQ(s["AS_MQ"], c.asMq);
        EXPECT_EQ(s["RAW_MQandDP"], "<none>");
        EXPECT_EQ(s["AS_RAW_MQ"], "<none>");
        EXPECT_EQ(annottest::format(s.vc, "S0", "MIN_DP"), "<none>");
    }
    // A merged gVCF record keeps its merged sums and gets no "0,-1" pair.
    Site g("A", {"C", "<NON_REF>"}, 1);
    g.add(2, {-5, 0, -5, -9, -9, -9});
    g.select({"MQ", "AS_MQ"}, true);
    g.ctx.fillSite(g.vc);
    g.ctx.fillGenotypes(g.vc);
    g.vc.addInfo("RAW_MQandDP", "%s", "50.99");
    g.vc.addInfo("AS_RAW_MQ", "%s", "7200.000|2500.000|0.000");
    g.run(false);
    EXPECT_EQ(g["RAW_MQandDP"], "<none>");
    EXPECT_EQ(g["AS_RAW_MQ"], "7200.000|2500.000|0.000");
}

}  // namespace
