// The UMI consensus caller on groups built here, with models loaded from
// model files: the choice of procedure, single-read translation, per
// position calls checked against their formulas, indel qualities, read
// pairs, soft-clip consensus and the duplex step's likelihood hand-over.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "UmiCallerTestUtil.h"
#include "base/Exception.h"

using namespace callertest;
using UMI_MODEL::BaseErrorModel;
using UMI_MODEL::IndelErrorModel;

namespace {

const Models& models() {
    static Models m;
    return m;
}

UMIParam paramOf(int mode) {
    UMIParam p;
    p.mode = mode;
    p.prepare();
    return p;
}

const UMIConsensusCaller::Window kAll = UMIConsensusCaller::noWindow();

// The P(A | A) of a one-rate base model at quality q, from its definition.
double keepA(double e, int q) {
    const double pe = std::pow(10.0, -q / 10.0);
    return q ? (1 - e) * (1 - pe) + e * pe / 3 : e / 3;
}

TEST(UmiCallerTest, GroupOfOneReadByMode) {
    const Models& m = models();
    const std::string seq = "ACGTNACGTA";
    const std::vector<uint8_t> q = {0, 2, 10, 20, 35, 30, 40, 41, 60, 93};
    for (int mode : {2, 0}) {
        SCOPED_TRACE(mode);
        UMIParam p = paramOf(mode);
        UMIConsensusCaller caller(p, m.base.get(), m.indel.get());
        Group g;
        g.add("r", 0, 100, "2S8M", seq, q, 37);
        Out out;
        ConsensusCounts st;
        ConsensusLikelihoods lik;
        ASSERT_EQ(caller.callConsensus("UMI-1", kAll, g.reads, nullptr, out.recs, st, &lik), 1);
        const bam1_t* b = out[0];
        EXPECT_STREQ(bam1_qname(b), "UMI-1");
        EXPECT_EQ(b->core.pos, 100);
        EXPECT_EQ(cigarOf(b), "2S8M");
        EXPECT_EQ(b->core.qual, 37);
        const IndelErrorModel& im = *m.indelModel();
        const std::vector<uint8_t> got = qualsOf(b);
        ASSERT_EQ(lik.baseLik.size(), 40u);
        ASSERT_EQ(lik.indelLik.size(), 10u * im.dim);
        if (mode == 2) {
            // Translated through the 256-entry table; N keeps its quality.
            EXPECT_EQ(basesOf(b), seq);
            for (int i = 0; i < 10; ++i) {
                const int want = i == 4 ? 35 : std::min(93, (int)std::nearbyint(-10 * std::log10(1 - keepA(1e-3, q[i]))));
                EXPECT_EQ(got[i], want) << i;
            }
            EXPECT_EQ(got[6], 30);  // a 40 is capped near the amplification error rate
            const std::string bi = ztag(b, "BI");
            EXPECT_EQ(bi, std::string(10, expectedIndelChar(im, nullptr, 1, 255, 93)));
            EXPECT_EQ(ztag(b, "BD"), std::string(10, expectedIndelChar(im, nullptr, -1, 255, 93)));
            for (int i = 0; i < 10; ++i)
                for (int k = 0; k < 4; ++k)
                    EXPECT_EQ(lik.baseLik[i * 4 + k], i == 4 ? 1.0 : m.baseModel()->lookup(baseCodes[(uint8_t)seq[i]], q[i])[k]);
            for (int i = 0; i < 10; ++i)
                for (int k = 0; k < im.dim; ++k) EXPECT_EQ(lik.indelLik[(size_t)i * im.dim + k], im.priors()[k]);
            EXPECT_EQ(st.nobs, 0);
        } else {
            // One read has one key: the aligned consensus, qualities from
            // the read's likelihood vector; the N has no observation.
            std::string want = seq;
            int subs = 0;
            for (int i = 0; i < 10; ++i) {
                int wq = 0;
                if (i != 4) {
                    // Quality 0 is evidence against the base read (the model
                    // gives it no weight): another base is called.
                    const double* v = m.baseModel()->lookup(baseCodes[(uint8_t)seq[i]], q[i]);
                    int k = 0;
                    for (int j = 1; j < 4; ++j)
                        if (v[j] > v[k]) k = j;
                    wq = expectedQual(v[k] / (v[0] + v[1] + v[2] + v[3]), p.pre_error_prob, 93);
                    want[(size_t)i] = wq ? "ACGT"[k] : 'N';
                    subs += k != baseCodes[(uint8_t)seq[i]];
                }
                EXPECT_EQ(got[i], wq) << i;
            }
            EXPECT_EQ(basesOf(b), want);
            std::vector<double> row(im.priors(), im.priors() + im.dim);
            EXPECT_EQ(ztag(b, "BI"), std::string(10, expectedIndelChar(im, row.data(), 1, 255, 93)));
            EXPECT_EQ(ztag(b, "BD"), std::string(10, expectedIndelChar(im, row.data(), -1, 255, 93)));
            EXPECT_EQ(st.nobs, 0);  // weight (1 - 1) / 1
            EXPECT_EQ(st.nsub, subs);
            EXPECT_EQ(subs, 1);
        }
    }
}

TEST(UmiCallerTest, UnmappedTemplateIsCopied) {
    UMIParam p = paramOf(2);
    UMIConsensusCaller caller(p, models().base.get(), models().indel.get());
    Group g;
    readstest::RecSpec s;
    s.name = "u";
    s.flag = 0x4 | 0x1 | 0x40;
    s.pos = 500;
    s.cigar = "";
    s.seq = "ACGTTGCA";
    s.qual = {5, 6, 7, 8, 9, 10, 11, 12};
    s.mtid = 0;
    s.mpos = 500;
    g.add(s, {{"RX", "AAC"}});
    g.add("m", 0x1 | 0x80, 500, "8M", "ACGTTGCA");
    Out out;
    ConsensusCounts st;
    ASSERT_EQ(caller.callConsensus("UMI-u", kAll, g.reads, nullptr, out.recs, st, nullptr), 1);
    const bam1_t* b = out[0];
    EXPECT_STREQ(bam1_qname(b), "UMI-u");
    EXPECT_EQ(b->core.flag, 0x4 | 0x1 | 0x40);
    EXPECT_EQ(basesOf(b), "ACGTTGCA");
    EXPECT_EQ(qualsOf(b), s.qual);
    EXPECT_EQ(ztag(b, "BI"), "-");
    EXPECT_EQ(ztag(b, "BD"), "-");
    EXPECT_EQ(ztag(b, "RX"), "AAC");
}

TEST(UmiCallerTest, ProcedureByKeysAndMode) {
    const Models& m = models();
    const IndelErrorModel& im = *m.indelModel();
    const std::string seq = "ACGTACGTAC";
    // Hard clips are no part of a key: the aligned consensus keeps the
    // template's CIGAR, the column consensus builds its own.
    struct Case {
        int mode;
        const char* cigar;
    } cases[] = {{2, "3H10M"}, {9, "3H10M"}, {10, "10M"}, {0, "3H10M"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        UMIParam p = paramOf(c.mode);
        UMIConsensusCaller caller(p, m.base.get(), m.indel.get());
        Group g;
        g.add("a", 0, 100, "3H10M", seq, {}, 10);
        g.add("b", 0, 100, "10M", seq, {}, 50);
        g.add("c", 0, 100, "10M", seq, {}, 30);
        Out out;
        ConsensusCounts st;
        ASSERT_EQ(caller.callConsensus("UMI-3", kAll, g.reads, nullptr, out.recs, st, nullptr), 1);
        EXPECT_EQ(cigarOf(out[0]), c.cigar);
        EXPECT_EQ(basesOf(out[0]), seq);
        EXPECT_EQ(out[0]->core.qual, 50);  // the largest mapping quality
        EXPECT_EQ(st.nobs, 20);            // 30 observations weighted 2/3
        EXPECT_EQ(st.nsub, 0);
        if (c.mode <= 9) {
            // Priors to the power 3, no-indel counted three times: one value.
            std::vector<double> row(im.dim);
            for (int k = 0; k < im.dim; ++k) row[k] = im.priors()[k] * im.priors()[k] * im.priors()[k];
            EXPECT_EQ(ztag(out[0], "BI"), std::string(10, expectedIndelChar(im, row.data(), 1, 255, 93)));
            EXPECT_EQ(ztag(out[0], "BD"), std::string(10, expectedIndelChar(im, row.data(), -1, 255, 93)));
        }
        EXPECT_EQ(st.nins + st.ndel, 0);
    }
}

TEST(UmiCallerTest, DisagreeingCigarByMode) {
    const Models& m = models();
    const std::string seq = "ACGTACGTAC";
    // c: a 1-base deletion at 104 and a different base at offset 2.
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        UMIParam p = paramOf(mode);
        UMIConsensusCaller caller(p, m.base.get(), m.indel.get());
        Group g;
        g.add("a", 0, 100, "10M", seq);
        g.add("b", 0, 100, "10M", seq);
        g.add("c", 0, 100, "4M1D5M", "ACTT" "CGTAC");
        Out out;
        ConsensusCounts st;
        ASSERT_EQ(caller.callConsensus("UMI-d", kAll, g.reads, nullptr, out.recs, st, nullptr), 1);
        EXPECT_EQ(cigarOf(out[0]), "10M");
        EXPECT_EQ(basesOf(out[0]), seq);
        if (mode == 1) {
            EXPECT_EQ(st.nobs, 10);  // a and b only: 20 weighted 1/2
            EXPECT_EQ(st.nsub, 0);
            EXPECT_EQ(st.ndel, 0);
        } else {
            EXPECT_EQ(st.nobs, 19);  // 29 weighted 2/3
            EXPECT_EQ(st.nsub, 1);
            EXPECT_EQ(st.ndel, 1);
            EXPECT_LT(qualsOf(out[0])[2], qualsOf(out[0])[1]);
        }
    }
}

TEST(UmiCallerTest, CallBasesCases) {
    UMIParam capped = paramOf(2), forty = paramOf(2), uncapped = paramOf(2);
    forty.pre_umi_error_rate = 40;
    forty.prepare();
    uncapped.cap_base_qual = false;
    uncapped.prepare();
    UMIConsensusCaller a(capped, nullptr, nullptr), b(forty, nullptr, nullptr), c(uncapped, nullptr, nullptr);
    struct Case {
        const UMIConsensusCaller* caller;
        std::vector<double> lik;
        char base;
        int qual;
    } cases[] = {
        {&a, {1, 1, 1, 1}, 'N', 0},              // no observation
        {&a, {1, 1, 1, 0.5}, 'A', expectedQual(1 / 3.5, capped.pre_error_prob, 93)},  // a tie calls A
        {&a, {0, 0, 0, 0}, 'N', 0},              // all underflowed
        {&a, {1e-30, 1e-30, 1, 1e-30}, 'G', 93}, // capped at 93
        {&b, {1e-30, 1e-30, 1, 1e-30}, 'G', 40}, // capped at the error rate
        {&c, {1e-12, 1, 1e-12, 1e-12}, 'C', expectedQual(1 / (1 + 3e-12), uncapped.pre_error_prob, 255)},
        {&a, {0.2, 0.2, 0.2, 0.4}, 'T', expectedQual(0.4, capped.pre_error_prob, 93)},
    };
    for (const Case& k : cases) {
        std::vector<char> bases;
        std::vector<uint8_t> quals;
        ConsensusCounts st;
        const int32_t counts[4] = {2, 1, 0, 3};
        k.caller->callBases(nullptr, k.lik.data(), counts, 1, bases, 0.5, quals, st);
        ASSERT_EQ(bases.size(), 2u);
        EXPECT_EQ(bases[0], k.base) << k.lik[0] << " " << k.lik[3];
        EXPECT_EQ(quals[0], k.qual) << k.lik[0];
        EXPECT_EQ(bases[1], 0);
        const bool none = k.lik == std::vector<double>{1, 1, 1, 1};
        EXPECT_EQ(st.nobs, none ? 0 : 3);  // 6 weighted 1/2
        const int called = k.base == 'N' ? 0 : (int)(std::string("ACGT").find(k.base));
        EXPECT_EQ(st.nsub, none ? 0 : 6 - counts[called]);
    }
    // The weighted total is taken to the nearest integer, halves to even.
    for (auto t : {std::make_pair(5, 2), std::make_pair(7, 4)}) {
        std::vector<char> bases;
        std::vector<uint8_t> quals;
        ConsensusCounts st;
        const double lik[4] = {1, 0.5, 0.5, 0.5};
        const int32_t counts[4] = {t.first, 0, 0, 0};
        a.callBases(nullptr, lik, counts, 1, bases, 0.5, quals, st);
        EXPECT_EQ(st.nobs, t.second);
    }
}

TEST(UmiCallerTest, IndelQualities) {
    const Models& m = models();
    const IndelErrorModel& im = *m.indelModel();
    const int dim = im.dim, n = im.maxLen;
    UMIParam p = paramOf(2);
    UMIConsensusCaller caller(p, m.base.get(), m.indel.get());
    std::vector<char> bi, bd;
    ConsensusCounts st;
    // Without likelihoods: one value, from the priors.
    caller.callIndelQuals(&im, nullptr, nullptr, 6, bi, bd, st);
    EXPECT_EQ(std::string(bi.data()), std::string(6, expectedIndelChar(im, nullptr, 1, 255, 93)));
    EXPECT_EQ(std::string(bd.data()), std::string(6, expectedIndelChar(im, nullptr, -1, 255, 93)));
    EXPECT_EQ(bi.size(), 7u);
    // Rows: plain, a 2-base insertion favoured, a copy, a 3-base deletion
    // favoured, no observation.
    std::vector<double> rows((size_t)5 * dim);
    std::vector<int32_t> counts((size_t)5 * dim, 0);
    for (int r = 0; r < 5; ++r)
        for (int k = 0; k < dim; ++k) rows[(size_t)r * dim + k] = im.priors()[k];
    rows[(size_t)1 * dim + n + 2] = 0.9;
    for (int k = 0; k < dim; ++k) rows[(size_t)2 * dim + k] = rows[(size_t)1 * dim + k];
    rows[(size_t)3 * dim + n - 3] = 0.7;
    for (int k = 0; k < dim; ++k) rows[(size_t)4 * dim + k] = 1.0;
    counts[(size_t)0 * dim + n] = 3;
    counts[(size_t)1 * dim + n + 2] = 2;
    counts[(size_t)1 * dim + n] = 1;
    counts[(size_t)2 * dim + n + 2] = 2;
    counts[(size_t)3 * dim + n - 3] = 1;
    st = ConsensusCounts();
    caller.callIndelQuals(&im, rows.data(), counts.data(), 5, bi, bd, st);
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(bi[r], expectedIndelChar(im, &rows[(size_t)r * dim], 1, 255, 93)) << r;
        EXPECT_EQ(bd[r], expectedIndelChar(im, &rows[(size_t)r * dim], -1, 255, 93)) << r;
    }
    EXPECT_EQ(bi[4], expectedIndelChar(im, nullptr, 1, 255, 93));  // no counts: the priors
    EXPECT_EQ(bi[2], bi[1]);
    EXPECT_LT(bi[1], bi[0]);
    EXPECT_LT(bd[3], bd[0]);
    EXPECT_EQ(st.nins, 4);
    EXPECT_EQ(st.ndel, 1);

    // Tiny priors keep both at the caps; a Phred setting bounds them.
    Models tiny(1e-3, {1e-40, 0.1, 1e-40, 0.1});
    const IndelErrorModel& tm = *tiny.indelModel();
    for (bool cap : {true, false}) {
        UMIParam q = paramOf(2);
        q.cap_base_qual = cap;
        q.prepare();
        UMIConsensusCaller t(q, tiny.base.get(), tiny.indel.get());
        caller.callIndelQuals(&tm, nullptr, nullptr, 3, bi, bd, st);
        t.callIndelQuals(&tm, nullptr, nullptr, 3, bi, bd, st);
        // BI and BD are text: never past '~', even without the cap.
        EXPECT_EQ(std::string(bi.data()), "~~~");
        EXPECT_EQ(std::string(bd.data()), "~~~");
    }
    UMIParam q = paramOf(2);
    q.ins_error_qual = 30;
    q.del_error_qual = 20;
    q.prepare();
    UMIConsensusCaller t(q, tiny.base.get(), tiny.indel.get());
    EXPECT_EQ(t.insQualCap(), 30);
    t.callIndelQuals(&tm, nullptr, nullptr, 2, bi, bd, st);
    EXPECT_EQ(std::string(bi.data()), std::string(2, (char)(33 + 30)));
    EXPECT_EQ(std::string(bd.data()), std::string(2, (char)(33 + 20)));
}

TEST(UmiCallerTest, PairsByOverlapMode) {
    const Models& m = models();
    UMIParam p = paramOf(2);
    UMIConsensusCaller caller(p, m.base.get(), m.indel.get());
    const std::string s = "ACGTTGCAACGTTGCAACGT";
    struct Case {
        int overlapMode;
        int matePos;
        int records;
    } cases[] = {{-1, 300, 2}, {-1, 105, 1}, {0, 105, 2}, {1, 300, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.overlapMode) + " " + std::to_string(c.matePos));
        Group g;
        std::vector<std::pair<BAMRead*, BAMRead*>> pairs;
        for (int k = 0; k < 3; ++k) {
            const std::string name = "p" + std::to_string(k);
            BAMRead* a = g.add(name, 0x1 | 0x40 | 0x20, 100, "20M", s);
            BAMRead* b = g.add(name, 0x1 | 0x80 | 0x10, c.matePos, "20M", s);
            pairs.emplace_back(a, b);
        }
        Out out;
        ConsensusCounts st;
        std::vector<ConsensusLikelihoods> lik(5);
        EXPECT_EQ(caller.callPairConsensus("UMI-p", kAll, pairs, c.overlapMode, out.recs, st, &lik), c.records);
        ASSERT_EQ((int)out.size(), c.records);
        EXPECT_EQ((int)lik.size(), c.records);
        EXPECT_EQ(out[0]->core.flag & 0xc0, 0x40);
        if (c.records == 2) {
            EXPECT_EQ(out[1]->core.flag & 0xc0, 0x80);
            EXPECT_EQ(out[1]->core.pos, c.matePos);
        } else if (c.matePos == 105) {
            // Both mates in one record over their joint span.
            EXPECT_EQ(out[0]->core.pos, 100);
            EXPECT_EQ(cigarOf(out[0]), "25M");
        }
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(lik[i].baseLik.size(), 4u * out[i]->core.l_qseq);
    }
}

// The switches are read once per process: each case runs in a process of
// its own with the switch set, and its log line and debug output are
// checked there too.
TEST(UmiCallerTest, SwitchesInTheirOwnProcess) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [](const char* var) {
        setenv(var, "1", 1);
        const Models& m = models();
        UMIParam p = paramOf(10);
        UMIConsensusCaller caller(p, m.base.get(), m.indel.get());
        Group g;
        std::vector<std::pair<BAMRead*, BAMRead*>> pairs;
        for (int k = 0; k < 2; ++k) {
            const std::string name = "p" + std::to_string(k);
            pairs.emplace_back(g.add(name, 0x1 | 0x40, 100, "10M", "ACGTACGTAC"),
                               g.add(name, 0x1 | 0x80 | 0x10, 104, "10M", "ACGTACGTAC"));
        }
        Out out;
        ConsensusCounts st;
        const int n = caller.callPairConsensus("UMI-s", kAll, pairs, 1, out.recs, st, nullptr);
        fflush(stderr);
        exit(n);
    };
    EXPECT_EXIT(run("skip_overlap_consensus"), testing::ExitedWithCode(2),
                "environment switch skip_overlap_consensus=1");
    // Overlap consensus of 14 columns: its CIGAR, a digit per base, BI, BD.
    EXPECT_EXIT(run("debug_bibd"), testing::ExitedWithCode(1),
                "environment switch debug_bibd=1(.|\n)*output UMI-s 14M\n01234567890123\n[!-~]{14}\n[!-~]{14}\n");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(UmiCallerTest, ColumnConsensusFrame) {
    const Models& m = models();
    UMIParam p = paramOf(10);
    UMIConsensusCaller caller(p, m.base.get(), m.indel.get());
    // A leading 5S: the record starts 5 columns after the window column.
    Group g;
    for (int k = 0; k < 3; ++k) g.add("c" + std::to_string(k), 0, 105, "5S10M", "GGGGGACGTACGTAC", {}, 20 + k);
    Out out;
    ConsensusCounts st;
    ASSERT_EQ(caller.callConsensus("UMI-c", kAll, g.reads, nullptr, out.recs, st, nullptr), 1);
    EXPECT_EQ(cigarOf(out[0]), "5S10M");
    EXPECT_EQ(out[0]->core.pos, 105);
    EXPECT_EQ(out[0]->core.qual, 22);
    EXPECT_EQ(out[0]->core.bin, bam_reg2bin(105, 115));

    // A window cutting the reads: only its columns.
    ASSERT_EQ(caller.callConsensus("UMI-w", {108, 112}, g.reads, nullptr, out.recs, st, nullptr), 1);
    EXPECT_EQ(cigarOf(out[1]), "4M");
    EXPECT_EQ(out[1]->core.pos, 108);
    EXPECT_EQ(basesOf(out[1]), "TACG");
    EXPECT_EQ(ztag(out[1], "BI").size(), 4u);

    // Windows that leave nothing: no record, not one without bases.
    for (auto w : {UMIConsensusCaller::Window(200, 300), UMIConsensusCaller::Window(110, 110),
                   UMIConsensusCaller::Window(112, 108)}) {
        ConsensusCounts none;
        EXPECT_EQ(caller.callConsensus("UMI-x", w, g.reads, nullptr, out.recs, none, nullptr), 0);
        EXPECT_EQ(none.nobs, 0);
    }
    // Columns each covered by one read of four: below the majority, all
    // trimmed.
    Group apart;
    for (int k = 0; k < 4; ++k) apart.add("s" + std::to_string(k), 0, 100 + 20 * k, "10M", "ACGTACGTAC");
    EXPECT_EQ(caller.callConsensus("UMI-y", kAll, apart.reads, nullptr, out.recs, st, nullptr), 0);
    EXPECT_EQ(out.size(), 2u);
    Group empty;
    EXPECT_EQ(caller.callConsensus("UMI-z", kAll, empty.reads, nullptr, out.recs, st, nullptr), 0);
}

TEST(UmiCallerTest, StaleIndelTagsOfTheTemplate) {
    // Without an indel model the template's own BI and BD would describe
    // other bases: a column consensus of another length leaves them out.
    UMIParam p = paramOf(10);
    UMIConsensusCaller caller(p, models().base.get(), nullptr);
    Group g;
    readstest::RecSpec s;
    s.pos = 100;
    s.seq = "ACGTACGTAC";
    s.cigar = "10M";
    s.name = "a";
    g.add(s, {{"BI", "IIIIIIIIII"}, {"BD", "IIIIIIIIII"}});
    s.name = "b";
    s.pos = 103;
    g.add(s);
    s.name = "c";
    g.add(s);
    Out out;
    ConsensusCounts st;
    ASSERT_EQ(caller.callConsensus("UMI-t", kAll, g.reads, nullptr, out.recs, st, nullptr), 1);
    EXPECT_EQ(out[0]->core.l_qseq, 13);
    EXPECT_EQ(ztag(out[0], "BI"), "-");
    EXPECT_EQ(ztag(out[0], "BD"), "-");
}

// Four reads with leading clips; lengths and alignment starts chosen so the
// consensus clip is 5 bases. The read with 6 clipped bases carries one
// base more before the clip ("GATTA" + "C"), which misplaces its clip by
// one column until the clips are realigned.
void clipGroup(Group& g, const std::vector<int>& lens, int lowQualAt) {
    const std::string body = "ACGTACGTACGTACG";
    int k = 0;
    for (int l : lens) {
        std::string clip = l == 5 ? "GATTA" : l == 6 ? "GATTAC" : "GATTA" + body.substr(0, 2);
        // Clips of 7 start their alignment 2 columns later.
        const int shift = l == 7 ? 2 : 0;
        const std::string seq = clip + body.substr((size_t)shift);
        std::vector<uint8_t> q(seq.size(), 30);
        if (lowQualAt >= 0) q[(size_t)lowQualAt] = 2;
        g.add("k" + std::to_string(k++), 0, 200 + shift, std::to_string(l) + "S" + std::to_string(body.size() - shift) + "M",
              seq, q);
    }
}

TEST(UmiCallerTest, SoftClipConsensus) {
    const Models& m = models();
    struct Case {
        std::vector<int> lens;
        int lowQualAt;
        bool realigned, replaced;
    } cases[] = {
        {{5, 5, 6, 7}, -1, false, false},  // 2 of 4 agree with the clip: not fewer than (4 + 1) / 2
        {{5, 6, 7, 7}, -1, true, true},
        {{5, 6, 7, 7}, 1, true, false},  // the sub-consensus has an N: clip kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.lens) + " " + std::to_string(c.lowQualAt));
        UMIParam base = paramOf(2), polish = paramOf(2);
        base.min_base_qual = polish.min_base_qual = 10;
        polish.softclip_consensus_mode = 1;
        UMIConsensusCaller plain(base, m.base.get(), m.indel.get()), withClip(polish, m.base.get(), m.indel.get());
        Group g;
        clipGroup(g, c.lens, c.lowQualAt);
        Out a, b;
        ConsensusCounts sa, sb;
        ASSERT_EQ(plain.callConsensus("UMI-k", kAll, g.reads, nullptr, a.recs, sa, nullptr), 1);
        ASSERT_EQ(withClip.callConsensus("UMI-k", kAll, g.reads, nullptr, b.recs, sb, nullptr), 1);
        ASSERT_EQ(cigarOf(a[0]).substr(0, 2), "5S");
        EXPECT_EQ(basesOf(a[0]).substr(0, 5), c.lowQualAt == 1 ? "GTTTA" : "GATTA");
        EXPECT_EQ(sb.nobs > sa.nobs, c.realigned);
        EXPECT_EQ(basesOf(b[0]), basesOf(a[0]));
        const std::vector<uint8_t> qa = qualsOf(a[0]), qb = qualsOf(b[0]);
        EXPECT_EQ(std::vector<uint8_t>(qa.begin() + 5, qa.end()), std::vector<uint8_t>(qb.begin() + 5, qb.end()));
        // Realigned, all four clips agree on every clip base: higher quality
        // where the misplaced clip had disagreed (all but the third base).
        for (int i = 0; i < 5; ++i)
            if (c.replaced && i != 2)
                EXPECT_GT(qb[i], qa[i]) << i;
            else
                EXPECT_EQ(qb[i], qa[i]) << i;
    }
}

TEST(UmiCallerTest, DuplexPriorsFromInputLikelihoods) {
    const Models& m = models();
    UMIParam p = paramOf(2);
    UMIConsensusCaller caller(p, m.base.get(), m.indel.get());
    Group g;
    g.add("x", 0x1 | 0x40, 100, "6M", "ACGTAC", {30, 30, 30, 30, 30, 30});
    g.add("y", 0x1 | 0x40, 100, "6M", "ACGTAC", {20, 20, 20, 20, 20, 20});
    ConsensusLikelihoods l1, l2;
    std::mt19937 rng(4);
    for (int i = 0; i < 24; ++i) {
        l1.baseLik.push_back(0.01 + (rng() % 100) / 100.0);
        l2.baseLik.push_back(0.01 + (rng() % 100) / 100.0);
    }
    std::vector<ConsensusLikelihoods*> in = {&l1, &l2};
    Out out;
    ConsensusCounts st;
    ConsensusLikelihoods res;
    ASSERT_EQ(caller.callConsensus("CSS-1", kAll, g.reads, &in, out.recs, st, &res), 1);
    ASSERT_EQ(res.baseLik.size(), 24u);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(res.baseLik[i], 1.0 * l1.baseLik[i] * l2.baseLik[i]) << i;
    // An empty likelihood record: that read counts as an observation through
    // the group's model instead of a prior.
    l2.baseLik.clear();
    out.clear();
    ASSERT_EQ(caller.callConsensus("CSS-2", kAll, g.reads, &in, out.recs, st, &res), 1);
    const BaseErrorModel* bm = caller.getBaseModel(g.reads);
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(res.baseLik[i * 4 + k], 1.0 * l1.baseLik[i * 4 + k] * bm->lookup(baseCodes[(uint8_t)"ACGTAC"[i]], 20)[k]);
}

// Random families sharing one alignment (aligned consensus) and families
// with indels and clips (column consensus): every quality from its
// likelihood row by the formula, every BI and BD character from the model
// and its row, and, for the aligned ones, the rows, nobs and nsub counted
// here from the reads.
TEST(UmiCallerTest, BruteForceAgainstFormulas) {
    const Models& m = models();
    const IndelErrorModel& im = *m.indelModel();
    const BaseErrorModel& bm = *m.baseModel();
    std::mt19937 rng(11);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const uint8_t bins[] = {2, 12, 23, 37};
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const bool aligned = round % 2 == 0;
        UMIParam p = paramOf(aligned ? 2 : 10);
        p.min_base_qual = 10;
        p.pre_umi_error_rate = round % 3 ? 255 : 45;
        p.prepare();
        UMIConsensusCaller caller(p, m.base.get(), m.indel.get());
        std::string truth;
        for (int i = 0; i < 40; ++i) truth += "ACGT"[pick(0, 3)];
        Group g;
        const int n = pick(2, 12);
        for (int r = 0; r < n; ++r) {
            std::string seq = truth, cigar = "40M";
            int pos = 1000;
            if (!aligned && pick(0, 3) == 0) {
                seq.erase(20, 2);
                cigar = "20M2D18M";
            } else if (!aligned && pick(0, 4) == 0) {
                seq = truth.substr(3);
                cigar = "37M";
                pos += 3;
            }
            std::vector<uint8_t> q(seq.size());
            for (size_t i = 0; i < seq.size(); ++i) {
                q[i] = bins[pick(0, 3)];
                if (pick(0, 9) == 0) seq[i] = "ACGTN"[pick(0, 4)];
            }
            g.add("f" + std::to_string(r), 0, pos, cigar, seq, q);
        }
        Out out;
        ConsensusCounts st;
        ConsensusLikelihoods lik;
        ASSERT_EQ(caller.callConsensus("UMI-b", kAll, g.reads, nullptr, out.recs, st, &lik), 1);
        const bam1_t* b = out[0];
        const int len = b->core.l_qseq;
        const std::string bases = basesOf(b);
        const std::vector<uint8_t> quals = qualsOf(b);
        ASSERT_EQ(lik.baseLik.size(), (size_t)len * 4);
        ASSERT_EQ(lik.indelLik.size(), (size_t)len * im.dim);
        ASSERT_EQ(ztag(b, "BI").size(), (size_t)len);
        ASSERT_EQ(ztag(b, "BD").size(), (size_t)len);
        int64_t obs = 0, sub = 0;
        for (int i = 0; i < len; ++i) {
            const double* l = &lik.baseLik[(size_t)i * 4];
            if (aligned) {
                // The row: the product of every usable observation, in read order.
                double want[4] = {1, 1, 1, 1};
                int counts[4] = {0, 0, 0, 0};
                for (const BAMRead* r : g.reads) {
                    const int code = baseCodes[(uint8_t)r->getBases()[i]];
                    if (code > 3 || r->getQuals()[i] < 10) continue;
                    for (int k = 0; k < 4; ++k) want[k] *= bm.lookup(code, r->getQuals()[i])[k];
                    ++counts[code];
                }
                for (int k = 0; k < 4; ++k) ASSERT_EQ(l[k], want[k]);
                const int total = counts[0] + counts[1] + counts[2] + counts[3];
                if (total) {
                    int kk = 0;
                    for (int k = 1; k < 4; ++k)
                        if (want[k] > want[kk]) kk = k;
                    obs += total;
                    sub += total - counts[kk];
                }
            }
            int wq = 0;
            char wb = 'N';
            if (!(l[0] == 1 && l[1] == 1 && l[2] == 1 && l[3] == 1)) {
                int k = 0;
                for (int j = 1; j < 4; ++j)
                    if (l[j] > l[k]) k = j;
                wq = expectedQual(l[k] / (l[0] + l[1] + l[2] + l[3]), p.pre_error_prob, std::min(93, p.pre_umi_error_rate));
                wb = wq ? "ACGT"[k] : 'N';
            }
            EXPECT_EQ(quals[i], wq) << i;
            EXPECT_EQ(bases[i], wb) << i;
            const double* row = &lik.indelLik[(size_t)i * im.dim];
            bool ones = true;
            for (int k = 0; k < im.dim; ++k) ones &= row[k] == 1.0;
            EXPECT_EQ(ztag(b, "BI")[i], expectedIndelChar(im, ones ? nullptr : row, 1, 255, 93)) << i;
            EXPECT_EQ(ztag(b, "BD")[i], expectedIndelChar(im, ones ? nullptr : row, -1, 255, 93)) << i;
        }
        if (aligned) {
            EXPECT_EQ(st.nobs, (int64_t)std::nearbyint((n - 1.0) / n * obs));
            EXPECT_EQ(st.nsub, sub);
        }
    }
}

TEST(UmiCallerTest, TranslationTables) {
    const Models& m = models();
    UMIParam p = paramOf(2);
    UMIConsensusCaller withModel(p, m.base.get(), m.indel.get()), without(p, nullptr, nullptr);
    // One table per model a group of one read can get: the loaded model
    // answers every read flag, and the fall-back model has its own.
    EXPECT_EQ(withModel.lookupMap().size(), 2u);
    EXPECT_EQ(without.lookupMap().size(), 1u);
    const uint8_t* t = without.lookupMap().table(without.defaultModel());
    ASSERT_NE(t, nullptr);
    // The fall-back model's rate is tiny: qualities pass unchanged up to the cap.
    for (int q = 1; q < 256; ++q) EXPECT_EQ(t[q], std::min(q, 93)) << q;
    uint8_t out[1];
    const uint8_t in[1] = {30};
    EXPECT_THROW(without.lookupMap().lookup(m.baseModel(), in, out, 1), RuntimeError);
    // Repeat marking on: tables all the same.
    UMIParam r = paramOf(2);
    r.model.max_rep_unit_len = 2;
    UMIConsensusCaller rep(r, m.base.get(), m.indel.get());
    EXPECT_EQ(rep.lookupMap().size(), 2u);
}

} // namespace
