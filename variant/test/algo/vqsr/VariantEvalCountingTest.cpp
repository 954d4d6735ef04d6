/*
 * Feeds pairs of an evaluation and a comparison record to the counting evaluators and compares the
 * rows they print with counts worked out by hand. update takes the slot pointer by reference and
 * sets it when it needs an object, so a pointer still null after a call shows that the pair left
 * no trace. Rows come back through row, which splits the printed text, and col, which finds a
 * value by column name, so checks through col do not depend on column order. The Records object
 * owns the parsed lines and must outlive the views made from it.
 */
#include "algo/vqsr/VariantEvalCounting.h"

#include <gtest/gtest.h>

#include "VariantEvalTestUtil.h"

using namespace vareval;
using vevaltest::col;
using vevaltest::Records;
using vevaltest::row;

namespace {

// A slot's object, deleted at the end of the test.
struct Slot {
    Evaluation* e = nullptr;
    ~Slot() { delete e; }
};

// Stands for the side of a pair that has no record.
const RecordView none(nullptr, 0);

} // namespace

TEST(VariantEvalCountingTest, CompOverlap) {
    Records r;
    CompOverlap ev;
    Slot s;
    ev.update(s.e, {none, r.site("A", "G")});  // no evaluation record: nothing
    EXPECT_EQ(s.e, nullptr);
    ev.update(s.e, {r.site("A", "G"), r.site("G", "A")});           // exchanged alleles: concordant
    ev.update(s.e, {r.site("A", "G"), r.site("A", "T")});           // at comp, not concordant
    ev.update(s.e, {r.site("A", "G"), r.site("A", "G", "", "LowQual")});  // filtered comp: novel
    ev.update(s.e, {r.site("A", "C"), none});
    const auto v = row(ev, s.e);
    // Four evaluation records, two at an unfiltered comparison record and two novel: 2 / 4 gives
    // 50.00. One of the two at a comparison record agrees in its alleles, and 1 / 2 gives the last
    // 50.00.
    EXPECT_EQ(v, (std::vector<std::string>{"4", "2", "2", "50.00", "1", "50.00"}));

    Slot t;
    ev.update(t.e, {r.site("A", "C"), r.site("A", "C")});
    // Rates are formed from the summed counts: 3 / 5 gives 60.00 and 2 / 3 gives 66.67. Each slot
    // deletes what it holds at scope end, so the two pointers must not end up on one object.
    ev.merge(s.e, t.e);
    EXPECT_EQ(row(ev, s.e), (std::vector<std::string>{"5", "2", "3", "60.00", "2", "66.67"}));
}

TEST(VariantEvalCountingTest, CountVariants) {
    Records r;
    uint64_t processed = 1000;
    CountVariants ev(&processed);
    Slot s;
    ev.update(s.e, {r.site("A", "G", "0/1:3 0/0:4 0/0:2"), none});  // singleton SNP
    ev.update(s.e, {r.site("A", "G", "0/1:3 1/1:4 ./.:2"), none});  // allele count 3: no singleton
    ev.update(s.e, {r.site("AT", "A", "1/1:3 0/0:1 0/0:1"), none});  // deletion
    ev.update(s.e, {r.site("A", "AT", "0/1:3 0/1:1 0/0:1"), none});  // insertion
    ev.update(s.e, {r.site("AT", "CG", "0/1:3 0/0:1 0/0:1"), none});  // MNP, singleton
    ev.update(s.e, {r.site("AT", "GCC"), none});      // first bases differ: complex
    ev.update(s.e, {r.site("A", "AT,ATT"), none});    // multi-allelic indel: complex
    ev.update(s.e, {r.site("A", "C,AT"), none});      // mixed
    ev.update(s.e, {r.site("A", "<DEL>"), none});     // symbolic: not a variant locus
    ev.update(s.e, {r.site("A", "."), none});         // reference locus
    const auto v = row(ev, s.e);
    // The ten called loci are 8 variant ones (2 SNPs, 1 MNP, 1 insertion, 1 deletion, 2 complex, 1
    // mixed) plus the symbolic and the reference one. indelRate takes insertions, deletions and
    // complex loci together, 4 / 1000; the per-base rates are the inverse, such as 1000 / 8 = 125.
    struct {
        const char* column;
        const char* value;
    } want[] = {{"nProcessedLoci", "1000"}, {"nCalledLoci", "10"}, {"nRefLoci", "1"}, {"nVariantLoci", "8"},
                {"variantRate", "0.00800000"}, {"variantRatePerBp", "125.00000000"}, {"nSNPs", "2"},
                {"nMNPs", "1"}, {"nInsertions", "1"}, {"nDeletions", "1"}, {"nComplex", "2"}, {"nSymbolic", "1"},
                {"nMixed", "1"}, {"nNoCalls", "1"}, {"nHets", "5"}, {"nHomRef", "7"}, {"nHomVar", "2"},
                {"nSingletons", "2"}, {"nHomDerived", "0"}, {"heterozygosity", "5.00e-03"},
                {"heterozygosityPerBp", "200.00"}, {"hetHomRatio", "2.50"}, {"indelRate", "4.00e-03"},
                {"indelRatePerBp", "250.00"}, {"insertionDeletionRatio", "1.00"}};
    for (const auto& w : want) EXPECT_EQ(col(ev, v, w.column), w.value) << w.column;
    // The processed loci are the run's, read when printing.
    processed = 2000;
    EXPECT_EQ(col(ev, row(ev, s.e), "variantRate"), "0.00400000");
}

TEST(VariantEvalCountingTest, IndelLengthHistogram) {
    Records r;
    IndelLengthHistogram ev;
    Slot s;
    for (const char* skipped : {"AAAAAAAAAAAA" /* 11-base insertion */})
        ev.update(s.e, {r.site("A", skipped), none});
    ev.update(s.e, {r.site("A", "AT,ATT"), none});  // multi-allelic
    ev.update(s.e, {r.site("AC", "GCT"), none});    // first bases differ
    ev.update(s.e, {r.site("A", "G"), none});
    EXPECT_EQ(s.e, nullptr);
    ev.update(s.e, {r.site("A", "AT"), none});
    ev.update(s.e, {r.site("A", "ATTTTTTTTT"), none});  // +9
    ev.update(s.e, {r.site("AT", "A"), none});
    ev.update(s.e, {r.site("ATTTTTTTTTT", "A"), none});  // -10
    EXPECT_EQ(ev.rowsPerState(), 20);
    double sum = 0;
    for (int i = 0; i < 20; ++i) {
        const auto v = row(ev, s.e, i);
        // The rows skip length 0: row 9 is -1, row 10 is +1 and row 19 is +10.
        const int length = i < 10 ? i - 10 : i - 9;
        EXPECT_EQ(v[0], std::to_string(length));
        // Four indels were counted, so each length seen has 1 / 4.
        const std::string want = length == 1 || length == 9 || length == -1 || length == -10 ? "0.25" : "0.00";
        EXPECT_EQ(v[1], want) << length;
        sum += atof(v[1].c_str());
    }
    EXPECT_DOUBLE_EQ(sum, 1.0);
}

TEST(VariantEvalCountingTest, IndelSummary) {
    Records r;
    IndelSummary ev;
    Slot s;
    ev.update(s.e, {r.site("AC", "GT"), none});  // an MNP: the row exists, nothing counted
    ASSERT_NE(s.e, nullptr);
    EXPECT_EQ(col(ev, row(ev, s.e), "n_indels"), "0");
    ev.update(s.e, {r.site("A", "AT,ATT", "0/1:2"), none});  // one multi-allelic site, two insertions
    ev.update(s.e, {r.site("ATTT", "A", "1/1:2"), r.site("ATTT", "A")});  // known 3-base deletion
    ev.update(s.e, {r.site("A", "G", "0/1:2 0/0:3"), none});  // singleton SNP
    ev.update(s.e, {r.site("A", "G,T", "1/2:2 1/1:3"), none});
    ev.update(s.e, {r.site("A", "ATTTTTTTTTTT", "0/1:1"), none});  // large insertion (11)
    // Alleles are counted, not sites: AT,ATT adds 2 indels and G,T adds 2 SNPs. The multi-allelic
    // percentage goes by site, 1 of 3 indel sites. A zero divisor is taken as 1, so two insertions
    // of 1 and 2 bases over none of 3 bases give 2.00.
    const auto v = row(ev, s.e);
    struct {
        const char* column;
        const char* value;
    } want[] = {{"n_SNPs", "3"}, {"n_singleton_SNPs", "1"}, {"n_indels", "4"}, {"n_singleton_indels", "3"},
                {"n_indels_matching_gold_standard", "0"}, {"gold_standard_matching_rate", "0.00"},
                {"n_multiallelic_indel_sites", "1"}, {"percent_of_sites_with_more_than_2_alleles", "33.33"},
                {"SNP_to_indel_ratio", "0.75"}, {"SNP_to_indel_ratio_for_singletons", "0.33"},
                {"n_novel_indels", "3"}, {"indel_novelty_rate", "75.00"}, {"n_insertions", "3"},
                {"n_deletions", "1"}, {"insertion_to_deletion_ratio", "3.00"}, {"n_large_deletions", "0"},
                {"n_large_insertions", "1"}, {"insertion_to_deletion_ratio_for_large_indels", "1.00"},
                {"n_coding_indels_frameshifting", "0"}, {"n_coding_indels_in_frame", "0"},
                {"frameshift_rate_for_coding_indels", "0.00"}, {"SNP_het_to_hom_ratio", "2.00"},
                {"indel_het_to_hom_ratio", "2.00"}, {"ratio_of_1_and_2_to_3_bp_insertions", "2.00"},
                {"ratio_of_1_and_2_to_3_bp_deletions", "0.00"}};
    for (const auto& w : want) EXPECT_EQ(col(ev, v, w.column), w.value) << w.column;
}
