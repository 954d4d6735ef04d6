/*
 * Feeds record pairs to the evaluators that print summary tables and checks whole rows or named
 * columns against values worked out by hand. Counts gather in the object behind a slot pointer,
 * which update creates when a pair is first counted, and ratios are formed when the row is
 * printed. Evaluators built with a pointer to the processed loci read it for their row, so that
 * variable must outlive them. The cases centre on what is left out, on empty divisors and on
 * merging objects of different size.
 */
#include "algo/vqsr/VariantEvalSummary.h"

#include <gtest/gtest.h>

#include "VariantEvalTestUtil.h"

using namespace vareval;
using vevaltest::col;
using vevaltest::Records;
using vevaltest::row;

namespace {

// Owns the object that update puts into the null pointer; a slot never filled is harmless, as
// deleting null does nothing.
struct SummarySlot {
    Evaluation* e = nullptr;
    ~SummarySlot() { delete e; }
};

const RecordView kNoneView(nullptr, 0);

} // namespace

TEST(VariantEvalSummaryTest, MultiallelicSummary) {
    Records r;
    uint64_t processed = 100;
    MultiallelicSummary ev(&processed);
    SummarySlot s;
    ev.update(s.e, {r.site("AT", "GC"), kNoneView});  // an MNP: not counted at all
    EXPECT_EQ(s.e, nullptr);
    ev.update(s.e, {r.site("A", "G,T"), r.site("A", "T,G")});  // complete
    ev.update(s.e, {r.site("A", "G,T"), r.site("A", "T,C")});  // partial
    ev.update(s.e, {r.site("A", "G,T"), r.site("A", "C")});    // neither
    ev.update(s.e, {r.site("A", "G"), kNoneView});                  // biallelic SNP: nSNPs only
    ev.update(s.e, {r.site("A", "AT"), kNoneView});                 // biallelic indel: nIndels only
    ev.update(s.e, {r.site("A", "AT,ATT"), kNoneView});
    // Three of 4 SNP sites are multi-allelic: 3 / 100 loci and 3 / 4 sites. The Ti and Tv counts
    // of 3 each come from the multi-allelic sites alone, A>G and A>T in each; the biallelic A>G
    // would make it 4. With one site complete and one partial, one of three is novel, 33.33.
    EXPECT_EQ(row(ev, s.e), (std::vector<std::string>{"100", "4", "3", "0.03000", "0.750", "2", "1", "0.01000",
                                                     "0.500", "3", "3", "1.00", "1", "1", "33.33"}));
}

TEST(VariantEvalSummaryTest, TiTv) {
    Records r;
    TiTvVariantEvaluator ev;
    SummarySlot s;
    ev.update(s.e, {r.site("A", "G"), r.site("C", "A")});
    // Each side of the pair has its own counts. With no transversion the divisor is taken as 1, so
    // 1 / 0 prints 1.00.
    EXPECT_EQ(row(ev, s.e), (std::vector<std::string>{"1", "0", "1.00", "0", "1", "0.00", "0", "0", "0.00"}));
    ev.update(s.e, {r.site("a", "g"), kNoneView});       // lower case: a transversion
    ev.update(s.e, {r.site("A", "G,T"), kNoneView});     // not biallelic
    ev.update(s.e, {kNoneView, r.site("C", "T")});       // comparison only
    EXPECT_EQ(row(ev, s.e), (std::vector<std::string>{"1", "1", "1.00", "1", "1", "1.00", "0", "0", "0.00"}));
    SummarySlot t;
    ev.update(t.e, {r.site("AT", "A"), r.site("AT", "A")});  // no SNP on either side: no object
    EXPECT_EQ(t.e, nullptr);
}

TEST(VariantEvalSummaryTest, ValidationReport) {
    Records r;
    ValidationReport ev;
    SummarySlot tpOnly;
    ev.update(tpOnly.e, {r.site("A", "G", "0/1:3"), r.site("A", "G", "0/1:3")});
    ev.update(tpOnly.e, {r.site("A", "G", "1/1:3"), kNoneView});  // no comparison record: not counted
    auto v = row(ev, tpOnly.e);
    EXPECT_EQ(col(ev, v, "nComp"), "1");
    EXPECT_EQ(col(ev, v, "TP"), "1");
    // Specificity has no negative sites here, and the empty 0 / 0 prints as 100.00.
    for (const char* c : {"sensitivity", "specificity", "PPV"}) EXPECT_EQ(col(ev, v, c), "100.00") << c;
    EXPECT_EQ(col(ev, v, "FDR"), "0.00");

    SummarySlot s;
    // In m[a][b] a is the state of the comparison record and b that of the evaluation record: 0 no
    // record, 1 filtered, 2 no sample with an ALT allele, 3 polymorphic.
    ev.update(s.e, {kNoneView, r.site("A", "G", "0/1:3")});                                  // FN m[3][0]
    ev.update(s.e, {r.site("A", "G", "0/1:3", "LowQual"), r.site("A", "G", "0/1:3")});  // FN m[3][1]
    ev.update(s.e, {r.site("A", "G", "0/0:3"), r.site("A", "G")});   // sites-only comp is polymorphic: m[3][2]
    ev.update(s.e, {r.site("A", "G", "0/1:3"), r.site("A", "G", "0/0:3")});  // FP m[2][3]
    ev.update(s.e, {kNoneView, r.site("A", "G", "0/0:3 ./.:1")});                 // TN m[2][0]
    ev.update(s.e, {r.site("A", "G"), r.site("A", "G", "", "LowQual")});    // comp filtered
    ev.update(s.e, {r.site("A", "G"), r.site("A", ".")});                    // comp without variation
    v = row(ev, s.e);
    // All seven comparison records are in nComp, but the filtered one and the one without
    // variation join none of TP, FP, FN and TN: 0 + 1 + 3 + 1 = 5. Specificity is TN / (TN + FP) =
    // 1 / 2. The eight cells m[2][0] to m[3][3] follow the rates.
    EXPECT_EQ(v, (std::vector<std::string>{"7", "0", "1", "3", "1", "0.00", "50.00", "0.00", "100.00", "1", "0", "0",
                                           "1", "1", "1", "1", "0", "1", "0"}));
}

TEST(VariantEvalSummaryTest, VariantSummary) {
    Records r;
    uint64_t processed = 10;
    VariantSummary ev(&processed);
    SummarySlot s;
    // The two lengths lie on either side of the limit: 50 inserted bases are still an indel, 60
    // are a structural variant.
    const std::string ins60 = "A" + std::string(60, 'T'), ins50 = "A" + std::string(50, 'T');
    ev.update(s.e, {r.site("A", ins60), kNoneView});  // SV
    ev.update(s.e, {r.site("A", ins50), kNoneView});  // indel
    ev.update(s.e, {r.site("A", "<DEL>"), kNoneView});  // SV
    ev.update(s.e, {r.site("AT", "GC"), kNoneView});    // MNP: not counted
    ev.update(s.e, {r.site("A", "C,AT"), kNoneView});   // mixed: not counted
    // Sites only: one sample group, no per-sample counts.
    auto v = row(ev, s.e);
    // The novelty rate of a kind with no sites, here the SNPs, prints as 100.00.
    EXPECT_EQ(v, (std::vector<std::string>{"1", "10", "0", "0.00", "100.00", "0", "0.00", "0.0", "1", "100.00", "0",
                                           "0.0", "2", "100.00", "0"}));

    // Two samples, then three: the list grows and keeps the earlier counts.
    SummarySlot g;
    ev.update(g.e, {r.site("A", "G", "0/1:5 1/1:3"), r.site("A", "G")});      // Ti, known
    ev.update(g.e, {r.site("A", "C", "0/1:5 0/0:3 1/1:2"), kNoneView});            // Tv
    ev.update(g.e, {r.site("A", "AT", "0/0:5 0/1:3 0/1:2", "PASS", 0, "X=1"), kNoneView});  // no INFO DP
    // Per-sample counts are whole numbers cut off, not rounded: the indel is carried by two of
    // three samples, and 2 / 3 prints 0.
    v = row(ev, g.e);
    EXPECT_EQ(static_cast<VariantSummary::Counters*>(g.e)->samples(), 3);
    struct {
        const char* column;
        const char* value;
    } want[] = {{"nSamples", "3"}, {"nSNPs", "2"}, {"TiTvRatio", "1.00"}, {"SNPNoveltyRate", "50.00"},
                // samples: 2, 1, 1 SNPs -> 4 / 3
                {"nSNPsPerSample", "1"},
                // ti/tv per sample: 1/max(1,1)=1, 1/1=1, 0/1=0 -> 2/3
                {"TiTvRatioPerSample", "0.67"}, {"SNPDPPerSample", "1.3"}, {"nIndels", "1"},
                {"IndelNoveltyRate", "100.00"}, {"nIndelsPerSample", "0"}, {"IndelDPPerSample", "0.7"},
                {"nSVs", "0"}, {"SVNoveltyRate", "100.00"}};
    for (const auto& w : want) EXPECT_EQ(col(ev, v, w.column), w.value) << w.column;

    // Merging: the longer list receives, whichever slot holds it.
    SummarySlot a, b;
    ev.update(a.e, {r.site("A", "G"), kNoneView});
    ev.update(b.e, {r.site("A", "G", "0/1:1 0/1:1 0/1:1"), kNoneView});
    Evaluation* longer = b.e;
    // Both slots delete their pointer at scope end, so b.e must no longer hold the longer object
    // once a.e has it.
    ev.merge(a.e, b.e);
    EXPECT_EQ(a.e, longer);
    v = row(ev, a.e);
    EXPECT_EQ(col(ev, v, "nSamples"), "3");
    EXPECT_EQ(col(ev, v, "nSNPs"), "2");
    EXPECT_EQ(col(ev, v, "nSNPsPerSample"), "1");
}
