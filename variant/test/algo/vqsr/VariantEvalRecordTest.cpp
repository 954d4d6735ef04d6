/*
 * Checks how a single VCF record is classified: the kinds of variation among its ALTs, its allele
 * texts, its filter state and the genotype class of each sample. It also checks how two records
 * are compared by their alleles. The evaluators base their counts on these answers, so the tables
 * here pin down the edge cases. The records are parsed from text lines by the Records helper,
 * which keeps the events alive for the views that point into them.
 */
#include "algo/vqsr/VariantEvalRecord.h"

#include <gtest/gtest.h>

#include "VariantEvalTestUtil.h"
#include "readdata/Allele.h"

using namespace vareval;
using vevaltest::Records;

TEST(VariantEvalRecordTest, TypeFlagsAndAltCount) {
    struct Case {
        const char* ref;
        const char* alt;
        // One bit per kind of variation among the ALTs, joined with OR: C,T gives kSnp once while
        // altCount is 2. An ALT equal to REF counts as an allele but sets no bit.
        int typeFlags;
        int altCount;
    } cases[] = {
        {"A", "G", kSnp, 1},
        {"A", "AT", kIndel, 1},
        {"AT", "A", kIndel, 1},
        {"AT", "GC", kMnp, 1},
        {"ACG", "TGA", kMnp, 1},
        {"A", "<DEL>", kSymbolic, 1},
        {"A", "C,<NON_REF>", kSnp | kSymbolic, 2},
        {"A", "C,T", kSnp, 2},
        {"A", "C,AT", kSnp | kIndel, 2},
        {"A", ".", 0, 0},
        {"A", "A", 0, 1},
    };
    Records recs;
    for (const Case& c : cases) {
        const RecordView v = recs.site(c.ref, c.alt);
        EXPECT_EQ(v.typeFlags, c.typeFlags) << c.ref << ">" << c.alt;
        EXPECT_EQ(v.altCount, c.altCount) << c.ref << ">" << c.alt;
        EXPECT_EQ(v.refLen, (int)strlen(c.ref));
    }
    // The stored first ALT: a symbolic one as its one-character code, the
    // missing one as the whole column.
    const RecordView del = recs.site("A", "<DEL>,C");
    // The code takes one character, so altLen is 1 and not the 5 of the text.
    EXPECT_EQ(del.altLen, 1);
    EXPECT_EQ(del.alt[0], encodeSymbolicAllele("<DEL>", 5)[0]);
    EXPECT_GT(del.alt[0], 0);
    const RecordView missing = recs.site("A", ".");
    EXPECT_EQ(std::string(missing.alt, missing.altLen), ".");
    const RecordView indel = recs.site("ACG", "A");
    EXPECT_EQ(std::string(indel.alt, indel.altLen), "A");
    EXPECT_EQ(std::string(indel.ref, indel.refLen), "ACG");
}

TEST(VariantEvalRecordTest, AllelesConcordanceAndMatchQuality) {
    Records recs;
    std::vector<AlleleText> list;
    recs.site("A", "G,<DEL>,T").alleles(list);
    // REF comes first, then the ALTs in column order: 1 + 3 entries.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(std::string(list[0].text, list[0].len), "A");
    EXPECT_EQ(list[2].len, 1);
    EXPECT_EQ(std::string(list[3].text, list[3].len), "T");

    struct Case {
        const char *eref, *ealt, *cref, *calt;
        // True when REF and the ALTs of the evaluation record all occur among the alleles of the
        // comparison record, in whatever position; G,T against T,C fails on G.
        bool within;
        // 0 for kinds that do not pair, 1 for a loose pairing, 2 when REF and ALT are the same.
        int quality;
    } cases[] = {
        {"A", "G", "G", "A", true, 1},     // exchanged REF and ALT
        {"A", "G", "A", "T", false, 1},
        {"A", "G", "A", "G", true, 2},
        {"A", "G,T", "A", "T,G,C", true, 1},  // first ALTs differ: loose
        {"A", "G,T", "A", "T,C", false, 1},
        {"A", "G", "A", "AT", false, 0},   // SNP against indel
        {"A", ".", "A", "G", false, 1},    // no variation pairs loosely
        {"AT", "A", "AT", "A", true, 2},
    };
    for (const Case& c : cases) {
        const RecordView e = recs.site(c.eref, c.ealt), k = recs.site(c.cref, c.calt);
        EXPECT_EQ(e.allelesWithin(k), c.within) << c.eref << ">" << c.ealt << " vs " << c.cref << ">" << c.calt;
        EXPECT_EQ(e.matchQuality(k), c.quality) << c.eref << ">" << c.ealt << " vs " << c.cref << ">" << c.calt;
    }
}

TEST(VariantEvalRecordTest, FilterAndGenotypeClasses) {
    Records recs;
    for (const char* f : {"PASS", ".", ""}) EXPECT_FALSE(recs.site("A", "G", "", f).isFiltered()) << f;
    EXPECT_TRUE(recs.site("A", "G", "", "LowQual").isFiltered());

    struct Case {
        const char* gt;
        int cls;
    } cases[] = {{"0/0", kGtHomRef}, {"0|1", kGtHet},      {"1/1", kGtHomVar},   {"1/2", kGtHet},
                 {"./.", kGtNoCall}, {".", kGtUnparsed},   {"1", kGtUnparsed},   {"./1", kGtUnparsed},
                 {".|.", kGtNoCall}, {"2|2", kGtHomVar},   {"0:5", kGtUnparsed}, {"0/0/1", kGtHomRef}};
    std::string samples;
    for (const Case& c : cases) {
        const auto classes = genotypeClasses(*recs.event(std::string("chr1 1 . A G 1 PASS . GT ") + c.gt));
        ASSERT_EQ(classes.size(), 1u);
        EXPECT_EQ(classes[0], c.cls) << c.gt;
        // Adding :7 makes the sample fit GT:DP. 0:5 becomes 0:5:7, and its class still comes from
        // the text before the first colon.
        samples += std::string(samples.empty() ? "" : " ") + c.gt + ":7";
    }
    // All samples of one record, each read from its own column.
    const VCFCache::Event* multi = recs.event("chr1 1 . A G 1 PASS . GT:DP " + samples);
    const auto classes = genotypeClasses(*multi);
    ASSERT_EQ(classes.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < classes.size(); ++i) EXPECT_EQ(classes[i], cases[i].cls) << cases[i].gt;
    const RecordView v(multi, 0);
    EXPECT_EQ(v.gt.classes, (int)classes.size());
    // Of the twelve samples two fall in each of these four classes; the four left over (., 1, ./1
    // and 0:5) are unparsed and enter no count here.
    EXPECT_EQ(v.gt.het, 2);
    EXPECT_EQ(v.gt.homVar, 2);
    EXPECT_EQ(v.gt.homRef, 2);
    EXPECT_EQ(v.gt.noCall, 2);
    EXPECT_TRUE(v.gt.hasSamples);

    // Sites only: one class, not parsed.
    const VCFCache::Event* sites = recs.event("chr1 1 . A G 1 PASS DP=3");
    EXPECT_EQ(genotypeClasses(*sites), std::vector<int>{kGtUnparsed});
    const RecordView s(sites, 0);
    EXPECT_EQ(s.gt.classes, 1);
    // A one-sample record has one class too, so hasSamples is what tells the two apart.
    EXPECT_FALSE(s.gt.hasSamples);

    EXPECT_TRUE(isTransition('A', 'G') && isTransition('G', 'A') && isTransition('C', 'T') && isTransition('T', 'C'));
    EXPECT_FALSE(isTransition('a', 'g') || isTransition('A', 'C') || isTransition('G', 'T'));
}
