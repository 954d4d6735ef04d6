// The pieces of TNhaplotyper2's calling step on hand-made inputs: the read
// to allele assignment, germline allele matching, the padded-allele buffer
// size and the fragments of mates.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "algo/onco/TNhaplotyper2Engine.h"
#include "readdata/Read.h"

TEST(TNhaplotyper2CallTest, BestAlleleOfRead) {
    const char* bases = "GT";
    struct Case {
        const char* what;
        std::vector<double> row;
        int nAlt;
        bool secondEmpty;
        int allele;
        double margin;
    } cases[] = {
        {"ALT only 0.1 above REF counts as REF", {-1.0, -0.9}, 1, false, 0, -0.1},
        {"runner-up ALT close", {-3.0, -0.5, -0.6}, 2, false, 1, 0.1},
        {"clear REF", {-0.1, -2.0}, 1, false, 0, 1.9},
        {"equal ALTs: the first, margin 0", {-3.0, -0.5, -0.5}, 2, false, 1, 0.0},
        {"empty ALT takes no part", {-3.0, -0.5, -0.1}, 2, true, 1, 2.5},
        {"clear ALT", {-4.0, -1.0}, 1, false, 1, 3.0},
    };
    for (const Case& c : cases) {
        std::vector<Allele> alts;
        for (int k = 0; k < c.nAlt; ++k) alts.push_back(Allele(bases + k, 1));
        if (c.secondEmpty) alts[1].length = 0;
        double margin = 99;
        EXPECT_EQ(bestAlleleOfRead(alts, c.row.data(), margin), c.allele) << c.what;
        EXPECT_NEAR(margin, c.margin, 1e-12) << c.what;
    }
    std::vector<Allele> one{Allele(bases, 1)};
    const double unscored[] = {NAN, -1.0};
    double margin = 7;
    EXPECT_EQ(bestAlleleOfRead(one, unscored, margin), -1);
    EXPECT_EQ(margin, 7);
}

TEST(TNhaplotyper2CallTest, SameVariant) {
    struct Case {
        const char *r1, *a1, *r2, *a2;
        bool same;
    } cases[] = {
        {"A", "G", "A", "G", true},
        {"AT", "A", "ATT", "AT", true},   // deletion, one base appended to both
        {"ATT", "AT", "AT", "A", true},   // either order
        {"A", "G", "A", "C", false},
        {"A", "G", "AC", "GT", false},    // appended bases differ
        {"AT", "A", "ATT", "A", false},   // REF and ALT grow unevenly
        {"A", "G", "ACT", "GCT", true},   // a SNP padded by a dropped deletion
        {"AC", "A", "GCT", "GT", false},  // REF not a prefix
    };
    for (const Case& c : cases) {
        auto n = [](const char* s) { return int(std::string(s).size()); };
        EXPECT_EQ(sameVariant(c.r1, n(c.r1), c.a1, n(c.a1), c.r2, n(c.r2), c.a2, n(c.a2)), c.same)
            << c.r1 << ">" << c.a1 << " vs " << c.r2 << ">" << c.a2;
    }
}

TEST(TNhaplotyper2CallTest, ExtendedAlleleBases) {
    static const char ref[] = "ACTGACTG";
    SiteEventMap events;
    // At 10: deletion ACT>A (indel flag), SNP A>G: the SNP needs 1 + 2 bytes,
    // the deletion 1 (rebuilt for its flag).
    SiteEvent del, snp, ph;
    del.haplotype = 0, del.ref = Allele(ref, 3), del.alt = Allele(ref, 1, int(0x80000000u));
    snp.haplotype = 1, snp.ref = Allele(ref, 1), snp.alt = Allele("G", 1);
    events[10] = {del, snp};
    // At 11: a placeholder and a lone SNP: nothing to pad.
    ph.haplotype = 0, ph.ref = Allele(ref + 1, 1);
    SiteEvent snp2 = snp;
    snp2.ref = Allele(ref + 1, 1);
    events[11] = {ph, snp2};
    // Outside the region.
    events[30] = {del, snp};
    EXPECT_EQ(countExtendedAlleleBases(Interval("c", 5, 20), events), size_t(4));
    EXPECT_EQ(countExtendedAlleleBases(Interval("c", 11, 20), events), size_t(0));
}

TEST(TNhaplotyper2CallTest, FragmentsOfMates) {
    // Reads: 0 A (first mate), 1 B, 2 A (mate), 3 C alone, 4 D unscored.
    // Then a name group E: primary, supplementary, primary, secondary.
    struct R {
        const char* name;
        uint16_t flag;
        Locus sloc, eloc;
    } specs[] = {{"A", 0x41, 100, 200}, {"B", 0x1, 150, 250}, {"A", 0x81, 300, 400}, {"C", 0, 500, 600},
                 {"D", 0, 50, 150},     {"E", 0x41, 1000, 1100}, {"E", 0x841, 5000, 5050},
                 {"E", 0x81, 1200, 1300}, {"E", 0x141, 7000, 7100}};
    const size_t n = sizeof(specs) / sizeof(specs[0]), nH = 2;
    std::vector<Read> reads(n);
    std::vector<ReadClip> clips(n);
    std::vector<double> lk(n * nH);
    for (size_t i = 0; i < n; ++i) {
        reads[i].name = specs[i].name;
        reads[i].flag = specs[i].flag;
        reads[i].len = 100;
        clips[i].read = &reads[i];
        clips[i].sloc = specs[i].sloc;
        clips[i].eloc = specs[i].eloc;
        clips[i].soff = 0;
        clips[i].eoff = 100;
        lk[i * nH] = -double(i + 1);
        lk[i * nH + 1] = -10.0 * double(i + 1);
    }
    lk[4 * nH] = NAN;
    std::vector<const double*> rows;
    std::vector<ReadSpan> spans;
    std::vector<double> sums;
    buildFragments(clips, lk.data(), nH, rows, spans, sums);
    ASSERT_TRUE(rows[0]);
    EXPECT_EQ(rows[0][0], -1.0 - 3.0);
    EXPECT_EQ(rows[0][1], -10.0 - 30.0);
    EXPECT_EQ(spans[0].start, 98);
    EXPECT_EQ(spans[0].end, 402);
    EXPECT_FALSE(rows[2]);  // stored at the first read only
    EXPECT_EQ(rows[1], &lk[1 * nH]);  // a lone read keeps its own row
    EXPECT_EQ(spans[1].start, 148);
    EXPECT_FALSE(rows[4]);  // not scored: no fragment
    // E: the first three rows up to the second primary; its span from the
    // two primaries.
    ASSERT_TRUE(rows[5]);
    EXPECT_EQ(rows[5][0], -6.0 - 7.0 - 8.0);
    EXPECT_EQ(spans[5].start, 998);
    EXPECT_EQ(spans[5].end, 1302);
    // A mate outside the site still brings its fragment in through the span.
    EXPECT_TRUE(spans[0].overlaps(350, 1));
    EXPECT_FALSE(readClipSpan(clips[0]).overlaps(350, 1));
}

TEST(TNhaplotyper2CallTest, SiteGateAndAlleleSelection) {
    const double nan = NAN;
    struct Case {
        const char* what;
        std::vector<double> tlod, nlod;
        std::vector<int> given;
        bool gate;
        std::vector<int> kept;
    } cases[] = {
        {"TLOD 3.5, NLOD 1.0 alone: site dropped", {3.5}, {1.0}, {0}, true, {}},
        {"beside a passing ALT: both kept", {3.5, 3.0}, {1.0, 2.2}, {0, 0}, true, {0, 1}},
        {"a given allele alone opens the gate", {0.1}, {0.0}, {1}, true, {0}},
        {"given kept, weak one dropped", {0.1, 2.9}, {0.0, 5.0}, {1, 0}, true, {0}},
        {"germline sites: no gate", {3.5}, {1.0}, {0}, false, {0}},
        {"tumour-only: TLOD alone", {2.99, 3.0}, {0, 0}, {0, 0}, false, {1}},
        {"NaN fails every threshold", {nan, 4.0}, {nan, 0.5}, {0, 0}, true, {}},
        {"NaN given stays", {nan}, {nan}, {1}, true, {0}},
    };
    for (const Case& c : cases) {
        std::vector<Allele> alts;
        for (size_t j = 0; j < c.tlod.size(); ++j) alts.push_back(Allele("GT" + j, 1));
        std::vector<int> kept{99};
        EXPECT_EQ(keepSiteAlleles(alts, c.given, c.tlod, c.nlod, c.gate, 3.0, 2.2, kept), !c.kept.empty()) << c.what;
        EXPECT_EQ(kept, c.kept) << c.what;
        for (size_t j = 0; j < alts.size(); ++j)
            EXPECT_EQ(alts[j].length != 0, std::count(c.kept.begin(), c.kept.end(), int(j)) == 1) << c.what << " " << j;
    }
}

TEST(TNhaplotyper2CallTest, PaddingTrimmedToKeptAlleles) {
    // Site REF ACT: deletion ACT>A (pad 0) dropped, SNP padded to GCT (pad
    // 2) kept: REF A, ALT G.
    std::vector<Allele> alts{Allele("A", 0, 0), Allele("GCT", 3, 2)};
    EXPECT_EQ(trimSitePadding(3, alts, {1}), 1);
    EXPECT_EQ(std::string(alts[1].bases, size_t(alts[1].length)), "G");
    // Both kept: nothing trimmed.
    std::vector<Allele> both{Allele("A", 1, 0), Allele("GCT", 3, 2)};
    EXPECT_EQ(trimSitePadding(3, both, {0, 1}), 3);
    EXPECT_EQ(both[1].length, 3);
    // An insertion and a padded SNP: the REF keeps its first base.
    std::vector<Allele> ins{Allele("ACC", 3, 1), Allele("GC", 2, 1)};
    EXPECT_EQ(trimSitePadding(2, ins, {0, 1}), 1);
    EXPECT_EQ(std::string(ins[0].bases, size_t(ins[0].length)), "AC");
    EXPECT_EQ(std::string(ins[1].bases, size_t(ins[1].length)), "G");
}
