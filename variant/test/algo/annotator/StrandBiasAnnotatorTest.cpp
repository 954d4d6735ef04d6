/*
 * Tests how strand counts become FS, SOR and their AS_ forms, from three sources: the bases of
 * pileup reads, per-allele scores of clipped reads, and SB or AS_SB_TABLE values already in a
 * record. Each test fills a Site with genotypes and input, selects annotations, runs it, and
 * compares the results as text. The merged test fills the record itself, since its input must be
 * there before the run.
 */
#include "algo/annotator/StrandBiasAnnotator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "algo/annotator/AnnotatorTestUtil.h"
#include "algo/annotator/FisherExact.h"

namespace {

using annottest::Reads;
using annottest::Site;

// SAM flag bit of a read on the reverse strand.
const int kRev = 0x10;

TEST(StrandBiasAnnotator, PileupTables) {
    struct Case {
        const char* what;
        std::vector<std::string> bases;  // one read each; lower case: reverse
        int mapq;
        // SOR adds 1 to each cell, so an empty table gives ln(1 + 1) = 0.693. For five A forward
        // and five C reverse, 2 of 252 arrangements are as extreme: -10 * log10(2/252) = 21.004.
        std::string fs, sor;
    } cases[] = {
        // Two usable bases per sample: T2 and H stay empty, FS 0.000; SOR
        // from T0 = (1, 0, 0, 1).
        {"two bases", {"A", "c"}, 60, "0.000", "1.447"},
        // Only MAPQ 0 reads: counted, tables empty.
        {"MAPQ 0 only", {"A", "c", "C"}, 0, "0.000", "0.693"},
        // A base matching neither allele is not counted.
        {"other base", {"G", "g", "T"}, 60, "0.000", "0.693"},
        {"strand bias", {"A", "A", "A", "A", "A", "c", "c", "c", "c", "c"}, 60, "21.004", "3.584"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reads r;
        for (const std::string& b : c.bases) {
            std::string seq = "AAAAAAAAAA";
            // A 10M read placed at 95 has its base 5 on position 100, the site.
            seq[5] = char(toupper(b[0]));
            r.add(95, "10M", seq, islower(b[0]) ? kRev : 0, c.mapq);
        }
        Site s("A", {"C"}, 1);
        s.addCalled("0/1");
        s.reads(r, true, false);
        s.select({"FS", "SOR"});
        s.run();
        EXPECT_EQ(s["FS"], c.fs);
        EXPECT_EQ(s["SOR"], c.sor);
    }
    // An indel site of a pileup caller falls into merge mode: nothing.
    Reads r;
    r.add(95, "10M");
    Site d("AC", {"A"}, 2);
    d.addCalled("0/1");
    d.reads(r, true, false);
    d.select({"FS", "SOR"});
    d.run();
    EXPECT_EQ(d["FS"], "<none>");
}

// 5 REF forward, 3 REF reverse, 2 ALT forward, 4 ALT reverse; the last
// read's best is the dropped ALT when there is one.
void strandReads(Reads& r, int nAlleles) {
    // One score per allele, REF first: 0 for the best, -3 for the others.
    auto row = [&](int best) {
        std::vector<double> v(size_t(nAlleles), -3.0);
        v[size_t(best)] = 0;
        return v;
    };
    for (int i = 0; i < 5; ++i) r.clip(r.add(95, "10M", "", 0), row(0));
    for (int i = 0; i < 3; ++i) r.clip(r.add(95, "10M", "", kRev), row(0));
    for (int i = 0; i < 2; ++i) r.clip(r.add(95, "10M", "", 0), row(1));
    for (int i = 0; i < 4; ++i) r.clip(r.add(95, "10M", "", kRev), row(1));
}

TEST(StrandBiasAnnotator, ClipTables) {
    Reads r;
    strandReads(r, 3);
    Site g("A", {"C", "<NON_REF>"}, 1);
    g.add(2, {-5, 0, -5, -9, -9, -9});
    g.reads(r, false, true);
    // With true, the tables themselves are written and FS is left out; the same reads without it,
    // below, give FS and SOR.
    g.select({"FS", "SOR", "AS_FS", "SAC"}, true);
    g.run();
    EXPECT_EQ(annottest::format(g.vc, "S0", "SB"), "5,3,2,4");
    EXPECT_EQ(annottest::format(g.vc, "S0", "SAC"), "5,3,2,4,0,0");
    EXPECT_EQ(g["AS_SB_TABLE"], "5,3|2,4|0,0");
    EXPECT_EQ(g["FS"], "<none>");

    Site v("A", {"C", "<NON_REF>"}, 1);
    v.add(2, {-5, 0, -5, -9, -9, -9});
    v.reads(r, false, true);
    v.select({"FS", "SOR", "AS_FS", "AS_SOR"});
    v.run();
    int t[4] = {5, 3, 2, 4};
    char fs[32], sor[32];
    snprintf(fs, sizeof fs, "%.3f", -10 * std::log10(fisherExactTest(200, t, false)));
    snprintf(sor, sizeof sor, "%.3f", symmetricOddsRatio(t));
    EXPECT_EQ(v["FS"], fs);
    EXPECT_EQ(v["SOR"], sor);
    // The second ALT has no reads, so only one arrangement exists: p is 1 and its FS 0.000.
    EXPECT_EQ(v["AS_FS"], std::string(fs) + ",0.000");
    EXPECT_EQ(v["AS_SOR"].substr(0, v["AS_SOR"].find(',')), sor);

    // A read whose best is a dropped ALT adds nothing to SB but adds to SAC
    // when its best kept allele leads by more than 0.2.
    Reads d;
    d.clip(d.add(95, "10M"), {-1, -3, 0});
    d.clip(d.add(95, "10M", "", kRev), {-1, -1.1, 0});  // kept alleles too close
    // The empty ALT is the dropped one: it keeps its score column but gets no SAC pair. The first
    // read's kept scores differ by 2, so it counts as REF forward; the second's differ by 0.1.
    Site x("A", {"C", ""}, 1);
    x.add(2, {-5, 0, -5, -9, -9, -9});
    x.reads(d, false, true);
    x.select({"SB", "SAC"}, true);
    x.run();
    EXPECT_EQ(annottest::format(x.vc, "S0", "SB"), "0,0,0,0");
    EXPECT_EQ(annottest::format(x.vc, "S0", "SAC"), "1,0,0,0");
}

TEST(StrandBiasAnnotator, MergedRecords) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> sb;  // per sample
        std::string asTable;
        std::string fs, asFs;
    } cases[] = {
        {"two numbers: the ALT counts are 0", {{"5", "3"}}, "", "0.000", "<none>"},
        {"summed tables", {{"5", "3", "2", "4"}, {"1", "1", "6", "0"}}, "6,4|8,4", "", ""},
        {"malformed table left out", {{"5", "3", "2", "4"}}, "5,3|x", "", "<none>"},
        {"short table left out", {{"5", "3", "2", "4"}}, "5,3", "", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site s("A", {"C"}, 1);
        for (size_t i = 0; i < c.sb.size(); ++i) s.addCalled("0/1");
        s.select({"FS", "SOR", "AS_FS", "AS_SOR"});
        s.ctx.fillSite(s.vc);
        s.ctx.fillGenotypes(s.vc);
        for (size_t i = 0; i < c.sb.size(); ++i)
            for (const auto& v : c.sb[i]) s.vc.setFormat(s.samples[i], "SB", "%s", v.c_str());
        if (!c.asTable.empty()) s.vc.addInfo("AS_SB_TABLE", "%s", c.asTable.c_str());
        s.run(false);
        // Picks the summed case by the first letters of its name, so renaming a case can move it
        // to the other branch.
        if (*c.what == 's' && c.what[1] == 'u') {
            // 5+1, 3+1, 2+6, 4+0; AS_SB_TABLE holds the same numbers, so both results agree.
            int t[4] = {6, 4, 8, 4};
            char fs[32];
            snprintf(fs, sizeof fs, "%.3f", -10 * std::log10(fisherExactTest(200, t, false)));
            EXPECT_EQ(s["FS"], fs);
            EXPECT_EQ(s["AS_FS"], fs);
        } else {
            // An empty fs means the value is not compared.
            if (!c.fs.empty()) EXPECT_EQ(s["FS"], c.fs);
            EXPECT_EQ(s["AS_FS"], c.asFs);
        }
        // The input tables must not stay in the finished record.
        EXPECT_EQ(s["AS_SB_TABLE"], "<none>");
        EXPECT_EQ(annottest::format(s.vc, "S0", "SB"), "<none>");
    }
}

}  // namespace
