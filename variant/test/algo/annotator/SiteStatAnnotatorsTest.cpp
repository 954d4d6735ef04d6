#include "algo/annotator/SiteStatAnnotators.h"

#include <gtest/gtest.h>

#include "algo/annotator/AnnotatorTestUtil.h"
#include "readdata/RealignedRead.h"

namespace {

using annottest::Reads;
using annottest::Site;

TEST(SiteStatAnnotators, AlleleCountsAndGenotypeQualities) {
    struct Case {
        const char* what;
        std::vector<std::string> alts;
        std::vector<const char*> calls;
        std::vector<int> mleac;
        std::string an, ac, af, mleacText, mleaf, ncc;
    } cases[] = {
        {"three samples", {"C"}, {"0/1", "1/1", "./."}, {3}, "4", "3", "0.75", "3", "0.75", "1"},
        {"MLEAF capped at 1", {"C"}, {"0/1", "1/1"}, {5}, "4", "3", "0.75", "5", "1", "0"},
        {"no called sample", {"C"}, {"./.", "./."}, {}, "<none>", "<none>", "<none>", "<none>", "<none>", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site s("A", c.alts, 1);
        for (const char* g : c.calls) s.addCalled(g);
        s.ac.mleac = c.mleac;
        s.select({"AN", "AC", "AF", "MLEAC", "MLEAF", "NCC"});
        s.run();
        EXPECT_EQ(s["AN"], c.an);
        EXPECT_EQ(s["AC"], c.ac);
        EXPECT_EQ(s["AF"], c.af);
        EXPECT_EQ(s["MLEAC"], c.mleacText);
        EXPECT_EQ(s["MLEAF"], c.mleaf);
        EXPECT_EQ(s["NCC"], c.ncc);
    }
    // The first of two ALTs dropped: one value each, for the second ALT.
    Site d("A", {"", "T"}, 1);
    d.add(2, {-9, -9, -9, -5, -9, 0});  // 2/2
    d.ac.mleac = {0, 2};
    d.select({"AC", "AF", "MLEAC", "MLEAF", "GQ_MEAN", "GQ_STDDEV"});
    d.run();
    EXPECT_EQ(d["AC"], "2");
    EXPECT_EQ(d["AF"], "1");
    EXPECT_EQ(d["MLEAC"], "2");
    EXPECT_EQ(d["GQ_MEAN"], "50.00");
    EXPECT_EQ(d["GQ_STDDEV"], "<none>");  // one GQ only
}

TEST(SiteStatAnnotators, MappingQualityZero) {
    // Ten covering reads: two at MAPQ 0, one whose adaptor-cut window ends
    // before the site (not counted): MQ0 2 of 9.
    Reads r;
    for (int i = 0; i < 7; ++i) r.add(95, "10M");
    r.add(95, "10M", "", 0, 0);
    r.add(95, "10M", "", 0, 0);
    r.add(95, "10M", "", 0x1 | 0x20, 60, {}, 0, 3, 95);
    Site s("A", {"C"}, 1);
    s.addCalled("0/1");
    s.reads(r, true, false);
    s.select({"MQ0"});
    s.run();
    EXPECT_EQ(s["MQ0"], "2");
    // Clips: a row starting with +NaN does not count.
    Reads c;
    c.clip(c.add(95, "10M", "", 0, 0), {NAN, 0});
    c.clip(c.add(95, "10M", "", 0, 0), {-NAN, 0});
    c.clip(c.add(95, "10M", "", 0, 60), {0, -1});
    Site t("AC", {"A"}, 2);
    t.addCalled("0/1");
    t.reads(c, false, true);
    t.select({"MQ0"});
    t.run();
    EXPECT_EQ(t["MQ0"], "1");
    Site n("A", {"C"}, 1);  // no reads at all: nothing
    n.addCalled("0/1");
    n.select({"MQ0"});
    n.run();
    EXPECT_EQ(n["MQ0"], "<none>");
}

TEST(SiteStatAnnotators, GCContent) {
    struct Case {
        std::string window, gc;
    } cases[] = {{"ACGTNNGG", "66.67"}, {"", "0.00"}, {"ATat", "0.00"}, {"gcGC", "100.00"}};
    for (const Case& c : cases) {
        Site s("A", {"C"}, 1);
        s.addCalled("0/1");
        s.setWindow(96, c.window);
        s.select({"GC"});
        s.run();
        EXPECT_EQ(s["GC"], c.gc) << c.window;
    }
}

TEST(SiteStatAnnotators, Entropy) {
    // Four reads on haplotype 0 and four on haplotype 1: log10(70) / 8.
    Reads r;
    std::vector<std::unique_ptr<RealignedRead>> rr;
    for (int i = 0; i < 8; ++i) {
        rr.emplace_back(new RealignedRead(*r.add(95, "10M"), i % 2));
        r.clip(rr.back().get(), {0, -1});
    }
    // Not counted: a row with -NaN, and a clip not over the site.
    r.clip(r.add(95, "10M"), {-NAN, 0});
    r.clip(r.add(101, "10M"), {0, -1});
    Site s("A", {"C"}, 1);
    s.addCalled("0/1");
    s.reads(r, false, true);
    s.select({"Entropy"});
    s.run();
    EXPECT_EQ(s["Entropy"], "0.23");
    // With a pileup, or with no counted clip: nothing.
    Reads none;
    Site e("A", {"C"}, 1);
    e.addCalled("0/1");
    e.reads(none, false, true);
    e.select({"Entropy"});
    e.run();
    EXPECT_EQ(e["Entropy"], "<none>");
    s.reads(r, true, true);
    s.run();
    EXPECT_EQ(s["Entropy"], "<none>");
}

}  // namespace
