// Artifact metric tables of one library: row counts and order, an empty
// library, worst contexts and their ties, the oxidation and error summary
// rows drawn from their counters, and the number forms.

#include "algo/metrics/ArtifactLibraryMetrics.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

// A library with an explicit, zeroed counter table.
ArtifactLibraryMetrics table(int k) {
    ArtifactLibraryMetrics m(k);
    m.counters.resize(m.cx.tableSize());
    return m;
}

// Rows of one table of the library's output, split at tabs.
std::vector<std::vector<std::string>> rows(ArtifactLibraryMetrics& m, ArtifactTable t) {
    ArtifactOutput outputs[kArtifactTables];
    m.write("S1", "L1", outputs, nullptr);
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : testutil::lines(outputs[(int)t].text)) {
        if (line.empty()) continue;
        out.emplace_back();
        size_t p = 0;
        for (;;) {
            const size_t tab = line.find('\t', p);
            out.back().push_back(line.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
            if (tab == std::string::npos) break;
            p = tab + 1;
        }
    }
    return out;
}

size_t columns(ArtifactTable t) {
    size_t n = 1;
    for (const char* c = artifactHeader(t); *c; c++) n += *c == '\t';
    return n;
}

const ArtifactTable kTables[] = {ArtifactTable::PreAdapterDetail, ArtifactTable::PreAdapterSummary,
                                 ArtifactTable::BaitBiasDetail,   ArtifactTable::BaitBiasSummary,
                                 ArtifactTable::ErrorSummary,     ArtifactTable::Oxidation};

// Index of the counter of pair ref>alt and context string ctx.
size_t counterOf(const ArtifactLibraryMetrics& m, const std::string& pair, const std::string& ctx) {
    for (size_t i = 0; i < m.counters.size(); i++) {
        const size_t group = i / m.cx.contexts;
        const int r = (int)group / 3, s = (int)group % 3;
        const char ref = "ACGT"[r], alt = "ACGT"[s < r ? s : s + 1];
        if (pair == std::string(1, ref) + ">" + alt && m.contextString(i) == ctx) return i;
    }
    ADD_FAILURE() << pair << " " << ctx;
    return 0;
}

}  // namespace

TEST(ArtifactLibraryMetrics, RowsPerTableAndEmptyLibrary) {
    struct Case {
        int k;
        size_t rows[kArtifactTables];  // in kTables order
        const char* firstOxidation;
        const char* lastOxidation;
    } cases[] = {
        {1, {192, 12, 192, 12, 6, 16}, "ACA", "TCT"},
        {0, {12, 12, 12, 12, 6, 1}, "C", "C"},
        {2, {3072, 12, 3072, 12, 6, 256}, "AACAA", "TTCTT"},
    };
    for (const Case& c : cases) {
        ArtifactLibraryMetrics m(c.k);  // nothing counted
        for (int t = 0; t < kArtifactTables; t++) {
            const auto r = rows(m, kTables[t]);
            ASSERT_EQ(r.size(), c.rows[t]) << "k " << c.k << " table " << t;
            for (const auto& row : r) ASSERT_EQ(row.size(), columns(kTables[t])) << "k " << c.k << " table " << t;
        }
        // Nothing counted: minimum rates print as zero, Q 100 everywhere,
        // the first context of each group is the worst.
        for (const auto& row : rows(m, ArtifactTable::PreAdapterDetail)) {
            EXPECT_EQ(row[9], "0.000000");
            EXPECT_EQ(row[10], "100");
        }
        for (const auto& row : rows(m, ArtifactTable::BaitBiasDetail)) {
            EXPECT_EQ(row[9] + row[10] + row[11], "0.0000000.0000000.000000");
            EXPECT_EQ(row[12], "100");
        }
        const std::string f0(c.k, 'A'), n(c.k, 'N');
        for (ArtifactTable t : {ArtifactTable::PreAdapterSummary, ArtifactTable::BaitBiasSummary}) {
            for (const auto& row : rows(m, t)) {
                const std::string& r = row[2];
                EXPECT_EQ(row[4], "100");
                EXPECT_EQ(row[5], f0 + r + f0);
                EXPECT_EQ(row[6], "100");
                EXPECT_EQ(row[7], f0 + r + n);
                EXPECT_EQ(row[8], "100");
                EXPECT_EQ(row[9], n + r + f0);
                EXPECT_EQ(row[10], "100");
            }
        }
        for (const auto& row : rows(m, ArtifactTable::ErrorSummary)) EXPECT_EQ(row[5], "0.000000");
        const auto ox = rows(m, ArtifactTable::Oxidation);
        EXPECT_EQ(ox.front()[2], c.firstOxidation);
        EXPECT_EQ(ox.back()[2], c.lastOxidation);
        for (size_t i = 1; i < ox.size(); i++) EXPECT_LT(ox[i - 1][2], ox[i][2]);
        EXPECT_EQ(ox.front()[10] + " " + ox.front()[11], "0.000000 100");
    }
}

TEST(ArtifactLibraryMetrics, DetailRowOrderAndNames) {
    ArtifactLibraryMetrics m(1);
    const auto d = rows(m, ArtifactTable::PreAdapterDetail);
    const char* pairs[12] = {"AC", "AG", "AT", "CA", "CG", "CT", "GA", "GC", "GT", "TA", "TC", "TG"};
    for (size_t i = 0; i < d.size(); i++) {
        EXPECT_EQ(d[i][0] + d[i][1], "S1L1");
        EXPECT_EQ(d[i][2] + d[i][3], pairs[i / 16]) << i;
        EXPECT_EQ(d[i][4][1], d[i][2][0]) << i;
    }
    EXPECT_EQ(d[0][4], "AAA");
    EXPECT_EQ(d[1][4], "AAC");
    EXPECT_EQ(d[4][4], "CAA");
    EXPECT_EQ(d[15][4], "TAT");
    std::string names;
    for (ArtifactTable t : {ArtifactTable::PreAdapterSummary, ArtifactTable::BaitBiasSummary})
        for (const auto& row : rows(m, t))
            if (row[11] != "NA") names += row[2] + row[3] + ":" + row[11] + " ";
    EXPECT_EQ(names, "CT:Deamination GT:OxoG CA:Cref GT:Gref ");
}

TEST(ArtifactLibraryMetrics, WorstContextsAndTies) {
    ArtifactLibraryMetrics m = table(1);
    // A>C: contexts CAG and GAT at one error in a hundred (Q 20), GAA at
    // one in ten (Q 10); the pre- and post-aggregates follow.
    auto set = [&](const std::string& ctx, int64_t ref, int64_t alt) {
        ArtifactCounter& c = m.counters[counterOf(m, "A>C", ctx)];
        c.PRO_REF_BASES = ref;
        c.PRO_ALT_BASES = alt;
        c.FWD_CXT_REF_BASES = ref;
        c.FWD_CXT_ALT_BASES = alt;
    };
    set("CAG", 99, 1);
    set("GAT", 99, 1);
    set("TAC", 99, 1);
    const auto s = rows(m, ArtifactTable::PreAdapterSummary);
    // The first of the tied Q 20 contexts: CAG (index 6) before GAT and TAC.
    EXPECT_EQ(s[0][5] + " " + s[0][6], "CAG 20");
    // Pre-aggregates C, G, T all at Q 20: the first, C.
    EXPECT_EQ(s[0][7] + " " + s[0][8], "CAN 20");
    // Post-aggregates C (TAC), G (CAG), T (GAT): C.
    EXPECT_EQ(s[0][9] + " " + s[0][10], "NAC 20");
    // Total: 3 in 300.
    EXPECT_EQ(s[0][4], "20");
    const auto b = rows(m, ArtifactTable::BaitBiasSummary);
    EXPECT_EQ(b[0][5] + " " + b[0][6] + " " + b[0][7] + " " + b[0][9], "CAG 20 CAN NAC");

    // A strictly smaller Q later wins.
    set("TAT", 9, 1);
    const auto s2 = rows(m, ArtifactTable::PreAdapterSummary);
    EXPECT_EQ(s2[0][5] + " " + s2[0][6] + " " + s2[0][7] + " " + s2[0][9], "TAT 10 TAN NAT");
}

TEST(ArtifactLibraryMetrics, RateOneIsQZeroAndMinusZero) {
    ArtifactLibraryMetrics m = table(0);
    ArtifactCounter& gt = m.counters[counterOf(m, "G>T", "G")];
    gt.PRO_ALT_BASES = 4;
    gt.FWD_CXT_ALT_BASES = 4;
    const auto d = rows(m, ArtifactTable::PreAdapterDetail);
    EXPECT_EQ(d[8][9] + " " + d[8][10], "1.000000 0");
    const auto bd = rows(m, ArtifactTable::BaitBiasDetail);
    EXPECT_EQ(bd[8][9] + " " + bd[8][11] + " " + bd[8][12], "1.000000 1.000000 0");
    const auto s = rows(m, ArtifactTable::PreAdapterSummary);
    EXPECT_EQ(s[8][4] + " " + s[8][6] + " " + s[8][8] + " " + s[8][10], "-0 -0 -0 -0");
    // The bait rate is 1 - 1e-10: Q rounds to a positive zero.
    const auto bs = rows(m, ArtifactTable::BaitBiasSummary);
    EXPECT_EQ(bs[8][4] + " " + bs[8][6], "0 0");
    const auto ox = rows(m, ArtifactTable::Oxidation);
    EXPECT_EQ(ox[0][10] + " " + ox[0][11] + " " + ox[0][9], "1.000000 0 4");
}

TEST(ArtifactLibraryMetrics, OxidationAndErrorSummaryRows) {
    ArtifactLibraryMetrics m = table(1);
    ArtifactCounter& gt = m.counters[counterOf(m, "G>T", "TGT")];
    gt.PRO_REF_BASES = 1000;
    gt.PRO_ALT_BASES = 30;
    gt.CON_REF_BASES = 900;
    gt.CON_ALT_BASES = 10;
    gt.FWD_CXT_REF_BASES = 1200;
    gt.FWD_CXT_ALT_BASES = 25;
    gt.REV_CXT_REF_BASES = 700;
    gt.REV_CXT_ALT_BASES = 5;
    ArtifactCounter& ca = m.counters[counterOf(m, "C>A", "ACA")];
    ca.PRO_REF_BASES = 5;  // not in the oxidation row
    ca.FWD_CXT_REF_BASES = 800;
    ca.FWD_CXT_ALT_BASES = 8;
    ca.REV_CXT_REF_BASES = 600;
    ca.REV_CXT_ALT_BASES = 2;
    ca.CON_ALT_BASES = 3;
    const auto ox = rows(m, ArtifactTable::Oxidation);
    ASSERT_EQ(ox[0][2], "ACA");
    // TOTAL_SITES, TOTAL_BASES, REF_NONOXO, REF_OXO, REF_TOTAL, ALT_NONOXO,
    // ALT_OXO, then the G>T rate and Q, the C>A strand counts and the two
    // bait rates with their Q.
    std::string got;
    for (size_t i = 3; i < ox[0].size(); i++) got += ox[0][i] + " ";
    EXPECT_EQ(got,
              "0 1940 900 1000 1900 10 30 0.010309 20 800 600 8 2 0.006579 22 0.013316 19 ");
    // The error summary's C>A row sums C>A and G>T; no G>T row.
    const auto e = rows(m, ArtifactTable::ErrorSummary);
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[3][0] + e[3][1] + " " + e[3][2] + " " + e[3][3] + " " + e[3][4] + " " + e[3][5],
              "CA C>A 1905 43 0.022074");
    for (const auto& row : e) EXPECT_NE(row[2], "G>T");
    EXPECT_EQ(e[0][2], "A>C");
    EXPECT_EQ(e[5][2], "C>T");
}

TEST(ArtifactLibraryMetrics, NumberForms) {
    struct Case {
        double v;
        const char* rate;
        const char* integerQ;
        const char* summaryQ;
    } cases[] = {
        {0, "0.000000", "0", "0"},
        {-0.0, "-0.000000", "0", "-0"},  // as printf prints it
        {1e-10, "0.000000", "0", "0"},
        {0.000125, "0.000125", "0", "0"},
        {0.0000005, "0.000001", "0", "0"},
        {0.0000004, "0.000000", "0", "0"},
        // Halves of a millionth round away from zero, carrying into the
        // whole part; the largest scaled values whose halves floats hold.
        {0.0000025, "0.000003", "0", "0"},
        {0.9999995, "1.000000", "1", "1"},
        {2.0000005, "2.000001", "2", "2"},
        {8.3886075, "8.388608", "8", "8"},
        {1, "1.000000", "1", "1"},
        {0.123456789, "0.123457", "0", "0"},
        {35.4, "35.400000", "35", "35"},
        {35.5, "35.500000", "36", "36"},
        {100, "100.000000", "100", "100"},
        // Whole numbers at each change of length.
        {9, "9.000000", "9", "9"},
        {10, "10.000000", "10", "10"},
        {99, "99.000000", "99", "99"},
        {999, "999.000000", "999", "999"},
        {1000, "1000.000000", "1000", "1000"},
        {-12, "-12.000000", "-12", "-12"},
    };
    for (const Case& c : cases) {
        std::string r, q, s;
        appendRate(r, c.v);
        appendIntegerQ(q, c.v);
        appendSummaryQ(s, c.v);
        EXPECT_EQ(r, c.rate) << c.v;
        EXPECT_EQ(q, c.integerQ) << c.v;
        EXPECT_EQ(s, c.summaryQ) << c.v;
    }
}

TEST(ArtifactLibraryMetrics, Helpers) {
    EXPECT_EQ(reverseComplement("ACGTN"), "ACGT");
    EXPECT_EQ(reverseComplement("TGT"), "ACA");
    EXPECT_EQ(enumerateFlanks(0), std::vector<std::string>{""});
    EXPECT_EQ(enumerateFlanks(1), (std::vector<std::string>{"A", "C", "G", "T"}));
    EXPECT_EQ(enumerateFlanks(2)[6], "CG");
    EXPECT_STREQ(artifactName('G', 'T', ArtifactKind::PreAdapter), "OxoG");
    EXPECT_STREQ(artifactName('C', 'A', ArtifactKind::PreAdapter), "NA");
    EXPECT_STREQ(artifactName('C', 'A', ArtifactKind::BaitBias), "Cref");
    EXPECT_STREQ(artifactName('C', 'T', ArtifactKind::BaitBias), "NA");
}

// Counters split into small chunks on a pool give the same six tables as
// one chunk per pair on the caller: worst contexts, ties across chunk
// seams and flank aggregates included.
TEST(ArtifactLibraryMetrics, ChunksOnAPoolWriteTheSameTables) {
    const ArtifactContexts cx(2);
    std::mt19937 rng(11);
    std::vector<uint64_t> tally((size_t)cx.windows * kTallyWidth, 0);
    for (uint64_t& v : tally) v = rng() % 5 == 0 ? rng() % 3 : rng() % 2000;
    ArtifactOutput whole[kArtifactTables], chunked[kArtifactTables];
    ArtifactLibraryMetrics a(2, tally.data());
    a.write("S", "L", whole, nullptr);
    testutil::Pool pool(3);
    ArtifactLibraryMetrics b(2, tally.data());
    b.chunkCounters = 7;
    b.write("S", "L", chunked, &pool.pool);
    for (int t = 0; t < kArtifactTables; t++) {
        EXPECT_EQ(chunked[t].text, whole[t].text) << t;
        EXPECT_FALSE(whole[t].text.empty());
    }
}

// Rows far longer than usual (counts of 16 digits, a long sample name) in
// chunks of 64 rows: every row is written whole, its counts those of its
// counter, on the caller and on a pool.
TEST(ArtifactLibraryMetrics, RowsLongerThanUsualAreWrittenWhole) {
    const ArtifactContexts cx(2);
    std::mt19937_64 rng(23);
    std::vector<uint64_t> tally((size_t)cx.windows * kTallyWidth, 0);
    for (uint64_t& v : tally) v = 1000000000000000ull + rng() % 1000000000000000ull;
    const std::string alias(40, 'S');
    testutil::Pool pool(3);
    for (thread_coop* on : {(thread_coop*)nullptr, &pool.pool}) {
        SCOPED_TRACE(on ? "pool" : "caller");
        ArtifactLibraryMetrics m(2, tally.data());
        m.chunkCounters = 64;
        ArtifactOutput out[kArtifactTables];
        m.write(alias, "L1", out, on);
        const std::vector<std::string> pre = testutil::lines(out[(int)ArtifactTable::PreAdapterDetail].text);
        const std::vector<std::string> bait = testutil::lines(out[(int)ArtifactTable::BaitBiasDetail].text);
        const std::vector<std::string> ox = testutil::lines(out[(int)ArtifactTable::Oxidation].text);
        ASSERT_GE(pre.size(), cx.tableSize());
        ASSERT_GE(bait.size(), cx.tableSize());
        ASSERT_GE(ox.size(), (size_t)cx.contexts);
        for (size_t i = 0; i < cx.tableSize(); i++) {
            const ArtifactCounter c = counterFromTally(tally.data(), cx, i);
            const std::string lead = alias + "\tL1\t";
            const std::string counts = "\t" + std::to_string(c.PRO_REF_BASES) + "\t" + std::to_string(c.PRO_ALT_BASES) +
                                       "\t" + std::to_string(c.CON_REF_BASES) + "\t" + std::to_string(c.CON_ALT_BASES) + "\t";
            EXPECT_EQ(pre[i].compare(0, lead.size(), lead), 0) << i;
            EXPECT_NE(pre[i].find(m.contextString(i) + counts), std::string::npos) << i << " " << pre[i];
            const std::string sides = "\t" + std::to_string(c.FWD_CXT_REF_BASES) + "\t" +
                                      std::to_string(c.FWD_CXT_ALT_BASES) + "\t" + std::to_string(c.REV_CXT_REF_BASES) +
                                      "\t" + std::to_string(c.REV_CXT_ALT_BASES) + "\t";
            EXPECT_EQ(bait[i].compare(0, lead.size(), lead), 0) << i;
            EXPECT_NE(bait[i].find(m.contextString(i) + sides), std::string::npos) << i << " " << bait[i];
        }
        for (size_t e = 0; e < cx.contexts; e++) {
            const OxoGContextMetric o = m.oxidation(e);
            const std::string want = alias + "\tL1\t" + m.oxidationKey(e) + "\t" + std::to_string(o.TOTAL_SITES) + "\t" +
                                     std::to_string(o.TOTAL_BASES) + "\t" + std::to_string(o.REF_NONOXO_BASES) + "\t";
            EXPECT_EQ(ox[e].compare(0, want.size(), want), 0) << e << " " << ox[e];
        }
    }
}

// Large tables read each counter's reverse-complement row from a copy
// gathered centre by centre in tiles: the tables equal those built from
// explicit counters, with one tile (context size 3) and with many
// (context size 4, gathered in 16 parts on the pool).
TEST(ArtifactLibraryMetrics, GatheredReverseRowsGiveTheCountersTables) {
    for (int k : {3, 4}) {
        const ArtifactContexts cx(k);
        std::mt19937 rng(5 + k);
        std::vector<uint64_t> tally((size_t)cx.windows * kTallyWidth, 0);
        for (uint64_t& v : tally) v = rng() % 3 == 0 ? rng() % 40 : 0;
        ArtifactOutput gathered[kArtifactTables], explicitRows[kArtifactTables];
        testutil::Pool pool(3);
        ArtifactLibraryMetrics a(k, tally.data());
        a.chunkCounters = 1000;
        a.write("S", "L", gathered, &pool.pool);
        ArtifactLibraryMetrics b(k, tally.data());
        b.counters.resize(cx.tableSize());
        for (size_t i = 0; i < b.counters.size(); i++) b.counters[i] = counterFromTally(tally.data(), cx, i);
        b.write("S", "L", explicitRows, nullptr);
        for (int t = 0; t < kArtifactTables; t++) EXPECT_TRUE(gathered[t].text == explicitRows[t].text) << k << " " << t;
        // Buffers of the caller, still holding another library's rows.
        ArtifactLibraryMetrics c(k, tally.data());
        c.chunkCounters = 1000;
        ASSERT_EQ(c.reverseRowsSize(), (size_t)cx.contexts * kTallyWidth);
        std::vector<uint64_t> stale[2];
        for (int i = 0; i < 2; i++) {
            stale[i].assign(c.reverseRowsSize(), 7 + i);
            c.reverseBuffers[i] = stale[i].data();
        }
        ArtifactOutput reused[kArtifactTables];
        c.write("S", "L", reused, &pool.pool);
        for (int t = 0; t < kArtifactTables; t++) EXPECT_TRUE(reused[t].text == explicitRows[t].text) << k << " " << t;
    }
}

// Rows of counters without a substitution, read from gathered rows, are
// written apart from the others: with counts far longer than usual (the
// texts grow between such rows), a few substitutions among them, and leads
// of every block size, the tables equal those of explicit counters.
TEST(ArtifactLibraryMetrics, LongRowsWithoutSubstitutionGiveTheCountersTables) {
    const int k = 3;
    const ArtifactContexts cx(k);
    std::mt19937_64 rng(41);
    std::vector<uint64_t> tally((size_t)cx.windows * kTallyWidth, 0);
    for (uint32_t w = 0; w < cx.windows; w++) {
        // Only the centre's base is seen, but at one window in 50.
        const int centre = cx.centre(w);
        for (int b = 0; b < 4; b++)
            for (int side = 0; side < 2; side++)
                if (b == centre || rng() % 50 == 0)
                    tally[tallyIndex(w, b, side == 0)] = 100000000000000ull + rng() % 900000000000000ull;
    }
    testutil::Pool pool(3);
    for (size_t aliasSize : {1, 20, 50, 70}) {
        SCOPED_TRACE(aliasSize);
        const std::string alias(aliasSize, 'S');
        ArtifactLibraryMetrics a(k, tally.data());
        ASSERT_NE(a.reverseRowsSize(), 0u);
        a.chunkCounters = 1000;
        ArtifactOutput gathered[kArtifactTables];
        a.write(alias, "L1", gathered, &pool.pool);
        ArtifactLibraryMetrics b(k, tally.data());
        b.counters.resize(cx.tableSize());
        for (size_t i = 0; i < b.counters.size(); i++) b.counters[i] = counterFromTally(tally.data(), cx, i);
        ArtifactOutput explicitRows[kArtifactTables];
        b.write(alias, "L1", explicitRows, nullptr);
        for (int t = 0; t < kArtifactTables; t++) EXPECT_TRUE(gathered[t].text == explicitRows[t].text) << t;
        const std::string& pre = gathered[(int)ArtifactTable::PreAdapterDetail].text;
        EXPECT_EQ((size_t)std::count(pre.begin(), pre.end(), '\n'), cx.tableSize());
    }
}

// Tables written into regular files from a pool hold what the texts hold,
// two libraries one after the other and after a header still in the
// file's buffer; the file's position ends past the last row.
TEST(ArtifactLibraryMetrics, FilesWrittenOnAPoolHoldTheTexts) {
    const ArtifactContexts cx(3);
    std::mt19937 rng(17);
    std::vector<uint64_t> tally((size_t)cx.windows * kTallyWidth, 0);
    for (uint64_t& v : tally) v = rng() % 4 == 0 ? rng() % 300 : rng() % 9;
    testutil::TempDir dir;
    testutil::Pool pool(4);
    ArtifactOutput texts[kArtifactTables], files[kArtifactTables];
    for (int t = 0; t < kArtifactTables; t++) {
        texts[t].text = files[t].text = "head\n";
        files[t].file = fopen((dir / std::to_string(t)).c_str(), "w");
        ASSERT_TRUE(files[t].file);
    }
    for (const char* library : {"L1", "L2"}) {
        ArtifactLibraryMetrics a(3, tally.data()), b(3, tally.data());
        a.write("S", library, texts, nullptr);
        b.chunkCounters = 64;  // many pieces in flight
        b.write("S", library, files, &pool.pool);
    }
    for (int t = 0; t < kArtifactTables; t++) {
        EXPECT_EQ(ftello(files[t].file), (off_t)texts[t].text.size()) << t;
        EXPECT_EQ(files[t].writeErrno, 0) << t;
        ASSERT_EQ(fclose(files[t].file), 0);
        EXPECT_TRUE(testutil::readFile(dir / std::to_string(t)) == texts[t].text) << t;
    }
}

// Large writes into a regular file with blocks allocated ahead of them: the
// file holds every byte in order (a header still in the stream's buffer,
// writes across the end of what was allocated, small writes between), and
// once released no block stays allocated past the file's end.
TEST(ArtifactLibraryMetrics, BlocksAllocatedAheadAreFreedAtTheEnd) {
    testutil::TempDir dir;
    const std::string path = dir / "t";
    ArtifactOutput out;
    out.file = fopen(path.c_str(), "w");
    ASSERT_TRUE(out.file);
    std::string want = "head\n";
    ASSERT_GE(fputs(want.c_str(), out.file), 0);
    const size_t sizes[] = {ArtifactOutput::kAllocateAhead + 3, 17, (size_t)3 << 20, ArtifactOutput::kAllocateAhead,
                            (size_t)ArtifactOutput::kAllocateStep + 4099, 1, (size_t)1 << 20};
    for (size_t n : sizes) {
        std::string piece(n, 'x');
        for (size_t i = 0; i < n; i++) piece[i] = (char)('a' + (i * 7 + n) % 26);
        out.write(piece.data(), piece.size());
        want += piece;
    }
    const bool allocated = out.allocateAhead;  // the file system may refuse
    struct stat st;
    ASSERT_EQ(fstat(fileno(out.file), &st), 0);
    const off_t past = (off_t)st.st_blocks * 512 - (off_t)want.size();
    if (allocated) EXPECT_GT(past, (off_t)16 << 20);  // allocated well past what is written
    out.releaseAhead();
    EXPECT_EQ(out.writeErrno, 0);
    EXPECT_EQ(ftello(out.file), (off_t)want.size());
    ASSERT_EQ(fclose(out.file), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (off_t)want.size());
    EXPECT_LE((off_t)st.st_blocks * 512, ((off_t)want.size() + 4095) / 4096 * 4096 + (1 << 16));
    EXPECT_TRUE(testutil::readFile(path) == want);
}

// Threads adding into a shared 32-bit tally, slot by slot and in pairs of
// slots: counts that pass 2^32 once, many times, or land exactly on it come
// back exact when widened, a pair's low count carrying into a high count
// that wraps too; slots nobody added to stay as they were.
TEST(ArtifactLibraryMetrics, SharedCountsPastTwoToThe32StayExact) {
    const size_t n = 64;
    std::vector<uint32_t> tally(n, 0);
    std::vector<uint64_t> want(n, 0);
    tally[3] = 0xfffffff0u;   // passes 2^32 after a few adds
    tally[9] = 0xffffffffu;   // one add of 1 lands on 2^32
    tally[20] = 12345;        // never added to
    tally[24] = 0xfffffff0u;  // pair 24-25: the low carry wraps the high
    tally[25] = 0xffffffffu;
    tally[30] = 5;            // pair 30-31: the high count wraps alone
    tally[31] = 0xfffffff8u;
    for (size_t i : {3, 9, 20, 24, 25, 30, 31}) want[i] = tally[i];
    TallyCarries carries;
    const int threads = 4, rounds = 2000;
    auto adds = [&](int t) {
        for (int r = 0; r < rounds; r++) {
            addShared(tally.data(), 3, 0x10, carries);
            addShared(tally.data(), 40 + t, 0xf0000000u, carries);  // a wrap nearly every add
            if (t == 0 && r == 0) addShared(tally.data(), 9, 1, carries);
            addSharedPair(tally.data(), 24, 0x10, 3, carries);
            addSharedPair(tally.data(), 30, 0, 0x11, carries);
            addSharedPair(tally.data(), 50 + 2 * t, 0xf0000000u, 0xe0000000u, carries);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) pool.emplace_back(adds, t);
    for (std::thread& t : pool) t.join();
    want[3] += (uint64_t)threads * rounds * 0x10;
    want[9] += 1;
    want[24] += (uint64_t)threads * rounds * 0x10;
    want[25] += (uint64_t)threads * rounds * 3;
    want[31] += (uint64_t)threads * rounds * 0x11;
    for (int t = 0; t < threads; t++) {
        want[40 + t] = (uint64_t)rounds * 0xf0000000u;
        want[50 + 2 * t] = (uint64_t)rounds * 0xf0000000u;
        want[51 + 2 * t] = (uint64_t)rounds * 0xe0000000u;
    }
    EXPECT_FALSE(carries.empty());
    std::vector<uint64_t> wide(n, 7);
    carries.widen(tally.data(), n, wide.data());
    EXPECT_EQ(wide, want);
    EXPECT_EQ(wide[9], (uint64_t)1 << 32);
    TallyCarries none;
    EXPECT_TRUE(none.empty());
}

// The tables from 32-bit counts equal those from the same counts held in
// 64 bits: counts near 2^32 whose sums pass it, small and large tables,
// chunks on a pool and on the caller, the caller's stale buffers reused.
TEST(ArtifactLibraryMetrics, NarrowTallyWritesTheTablesOfItsCounts) {
    for (int k : {2, 4}) {
        const ArtifactContexts cx(k);
        std::mt19937 rng(31 + k);
        std::vector<uint32_t> narrow((size_t)cx.windows * kTallyWidth, 0);
        for (uint32_t& v : narrow) v = rng() % 7 == 0 ? 0xffffffffu - rng() % 1000 : rng() % 3 == 0 ? rng() % 50 : 0;
        const std::vector<uint64_t> wide(narrow.begin(), narrow.end());
        testutil::Pool pool(3);
        ArtifactOutput fromWide[kArtifactTables], fromNarrow[kArtifactTables], onCaller[kArtifactTables];
        ArtifactLibraryMetrics a(k, wide.data());
        a.chunkCounters = 1000;
        a.write("S", "L", fromWide, &pool.pool);
        ArtifactLibraryMetrics b(k, narrow.data());
        b.chunkCounters = 1000;
        std::vector<uint32_t> stale[2];
        if (b.reverseRowsSize())
            for (int i = 0; i < 2; i++) {
                stale[i].assign(b.reverseRowsSize(), 5 + i);
                b.reverseBuffers[i] = stale[i].data();
            }
        b.write("S", "L", fromNarrow, &pool.pool);
        ArtifactLibraryMetrics c(k, narrow.data());
        c.write("S", "L", onCaller, nullptr);
        for (int t = 0; t < kArtifactTables; t++) {
            EXPECT_FALSE(fromWide[t].text.empty());
            EXPECT_TRUE(fromNarrow[t].text == fromWide[t].text) << k << " " << t;
            EXPECT_TRUE(onCaller[t].text == fromWide[t].text) << k << " " << t;
        }
        // A count past 2^32 shows whole.
        EXPECT_NE(fromNarrow[(int)ArtifactTable::BaitBiasDetail].text.find("\t8589"), std::string::npos);
    }
}

// Tables from a sparse tally (most counters without a substitution), in
// chunks that start inside a left flank's run, on the caller and on a
// pool: every detail and oxidation field is what the counter's own values
// give, and every summary names the worst contexts and groups found here
// by summing the counters directly.
TEST(ArtifactLibraryMetrics, SparseTallyRowsAndSummariesFromTheCounters) {
    auto split = [](const std::string& text) {
        std::vector<std::vector<std::string>> out;
        for (const std::string& line : testutil::lines(text)) {
            if (line.empty()) continue;
            out.emplace_back();
            size_t p = 0;
            for (size_t tab; (tab = line.find('\t', p)) != std::string::npos; p = tab + 1)
                out.back().push_back(line.substr(p, tab - p));
            out.back().push_back(line.substr(p));
        }
        return out;
    };
    auto rate = [](double v) {
        std::string s;
        appendRate(s, v);
        return s;
    };
    auto q = [](double v) {
        std::string s;
        appendIntegerQ(s, v);
        return s;
    };
    auto summaryQ = [](double v) {
        std::string s;
        appendSummaryQ(s, v);
        return s;
    };
    auto worst = [](const std::vector<ArtifactCounter>& cs, bool bait, size_t* at) {
        double best = 0;
        for (size_t i = 0; i < cs.size(); i++) {
            const double v = bait ? cs[i].BAIT_QSCORE : cs[i].QSCORE;
            if (i == 0 || v < best) {
                best = v;
                *at = i;
            }
        }
        return best;
    };
    testutil::Pool pool(3);
    for (int k : {2, 3}) {
        const ArtifactContexts cx(k);
        std::mt19937 rng(40 + k);
        std::vector<uint64_t> tally((size_t)cx.windows * kTallyWidth, 0);
        for (uint64_t& v : tally) v = rng() % 4 == 0 ? rng() % 30 : 0;
        for (size_t chunk : {(size_t)7, (size_t)1000, (size_t)1 << 14})
            for (thread_coop* on : {(thread_coop*)nullptr, &pool.pool}) {
                SCOPED_TRACE("k " + std::to_string(k) + " chunk " + std::to_string(chunk) + (on ? " pool" : ""));
                ArtifactLibraryMetrics m(k, tally.data());
                m.chunkCounters = chunk;
                ArtifactOutput out[kArtifactTables];
                m.write("S", "L", out, on);
                const auto pre = split(out[(int)ArtifactTable::PreAdapterDetail].text);
                const auto bait = split(out[(int)ArtifactTable::BaitBiasDetail].text);
                const auto ox = split(out[(int)ArtifactTable::Oxidation].text);
                const auto preSummary = split(out[(int)ArtifactTable::PreAdapterSummary].text);
                const auto baitSummary = split(out[(int)ArtifactTable::BaitBiasSummary].text);
                ASSERT_EQ(pre.size(), cx.tableSize());
                ASSERT_EQ(bait.size(), cx.tableSize());
                ASSERT_EQ(ox.size(), (size_t)cx.contexts);
                ASSERT_EQ(preSummary.size(), 12u);
                ASSERT_EQ(baitSummary.size(), 12u);
                size_t plain = 0, failures = 0;
                for (size_t pair = 0; pair < 12; pair++) {
                    std::vector<ArtifactCounter> cs(cx.contexts), left(cx.flanks), right(cx.flanks);
                    ArtifactCounter total;
                    for (uint32_t c = 0; c < cx.contexts; c++) {
                        const size_t i = pair * cx.contexts + c;
                        ArtifactCounter& n = cs[c];
                        n = counterFromTally(tally.data(), cx, i);
                        plain += !(n.PRO_ALT_BASES | n.CON_ALT_BASES | n.FWD_CXT_ALT_BASES | n.REV_CXT_ALT_BASES);
                        total.addCounts(n);
                        left[c / cx.flanks].addCounts(n);
                        right[c % cx.flanks].addCounts(n);
                        n.computeRates();
                        const std::vector<std::string> wantPre = {
                            std::to_string(n.PRO_REF_BASES), std::to_string(n.PRO_ALT_BASES),
                            std::to_string(n.CON_REF_BASES), std::to_string(n.CON_ALT_BASES), rate(n.ERROR_RATE),
                            q(n.QSCORE)};
                        const std::vector<std::string> wantBait = {
                            std::to_string(n.FWD_CXT_REF_BASES), std::to_string(n.FWD_CXT_ALT_BASES),
                            std::to_string(n.REV_CXT_REF_BASES), std::to_string(n.REV_CXT_ALT_BASES),
                            rate(n.FWD_ERROR_RATE), rate(n.REV_ERROR_RATE), rate(n.BAIT_ERROR_RATE), q(n.BAIT_QSCORE)};
                        const bool preOk = pre[i][4] == m.contextString(i) &&
                                           std::vector<std::string>(pre[i].begin() + 5, pre[i].end()) == wantPre;
                        const bool baitOk = bait[i][4] == m.contextString(i) &&
                                            std::vector<std::string>(bait[i].begin() + 5, bait[i].end()) == wantBait;
                        if ((!preOk || !baitOk) && failures++ < 5)
                            ADD_FAILURE() << "counter " << i << ": " << testutil::lines(
                                                 out[(int)ArtifactTable::PreAdapterDetail].text)[i + 0];
                    }
                    for (bool baitKind : {false, true}) {
                        const auto& row = (baitKind ? baitSummary : preSummary)[pair];
                        ArtifactCounter t = total;
                        t.computeRates();
                        for (auto* g : {&left, &right})
                            for (ArtifactCounter& c : *g) c.computeRates();
                        size_t w = 0, l = 0, r = 0;
                        const double wq = worst(cs, baitKind, &w), lq = worst(left, baitKind, &l),
                                     rq = worst(right, baitKind, &r);
                        const std::string ref = m.contextString(pair * cx.contexts).substr(k, 1);
                        const std::string unknown(k, 'N');
                        const std::vector<std::string> want = {
                            summaryQ(baitKind ? t.BAIT_QSCORE : t.QSCORE),
                            m.contextString(pair * cx.contexts + w),
                            summaryQ(wq),
                            m.flankStrings[l] + ref + unknown,
                            summaryQ(lq),
                            unknown + ref + m.flankStrings[r],
                            summaryQ(rq)};
                        EXPECT_EQ(std::vector<std::string>(row.begin() + 4, row.begin() + 11), want)
                            << "pair " << pair << (baitKind ? " bait" : " pre");
                    }
                }
                for (size_t e = 0; e < cx.contexts; e++) {
                    const OxoGContextMetric o = m.oxidation(e);
                    std::vector<std::string> want = {m.oxidationKey(e)};
                    for (int64_t v : {o.TOTAL_SITES, o.TOTAL_BASES, o.REF_NONOXO_BASES, o.REF_OXO_BASES,
                                      o.REF_TOTAL_BASES, o.ALT_NONOXO_BASES, o.ALT_OXO_BASES})
                        want.push_back(std::to_string(v));
                    want.push_back(rate(o.OXIDATION_ERROR_RATE));
                    want.push_back(q(o.OXIDATION_Q));
                    for (int64_t v : {o.C_REF_REF_BASES, o.G_REF_REF_BASES, o.C_REF_ALT_BASES, o.G_REF_ALT_BASES})
                        want.push_back(std::to_string(v));
                    want.push_back(rate(o.C_REF_OXO_ERROR_RATE));
                    want.push_back(q(o.C_REF_OXO_Q));
                    want.push_back(rate(o.G_REF_OXO_ERROR_RATE));
                    want.push_back(q(o.G_REF_OXO_Q));
                    if (std::vector<std::string>(ox[e].begin() + 2, ox[e].end()) != want && failures++ < 5)
                        ADD_FAILURE() << "oxidation row " << e << ": " << testutil::lines(
                                             out[(int)ArtifactTable::Oxidation].text)[e];
                }
                EXPECT_EQ(failures, 0u);
                // Both kinds of counter are many.
                EXPECT_GT(plain, cx.tableSize() / 4);
                EXPECT_LT(plain, cx.tableSize() * 3 / 4);
            }
    }
}
