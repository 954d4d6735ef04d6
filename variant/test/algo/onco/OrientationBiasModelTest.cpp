/*
 * Checks the orientation bias model from its tables and probabilities up to a learnt prior table
 * and the posteriors drawn from it. Depth histograms and alt site rows go into learn(), which fits
 * priors for the 32 canonical contexts. writePriorTable expands these to 64 rows, and
 * loadPriorTable followed by initDistributions gives a model that also answers for
 * reverse-complement contexts. learntModel supplies the same fitted model to several tests. Tests
 * that read warnings redirect the Logger's output, which is shared by the whole process, and put
 * it back before closing the file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/BetaBinomial.h"
#include "algo/onco/HistogramSet.h"
#include "algo/onco/OrientationBias.h"
#include "algo/onco/OrientationBiasModel.h"
#include "algo/onco/OrientationContexts.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/thread_coop.h"

namespace {

using testutil::TempDir;

// Learnt from empty sets over depths 1..maxDepth, unless the caller fills them.
struct Sets {
    // Both sets are initialised with this object's address, and callers take bin numbers from it
    // too, so a count lands at the depth it was meant for.
    OrientationDepthBins bins;
    HistogramSet ref, alt;
    explicit Sets(int maxDepth = 50) {
        setOrientationDepthBins(bins, maxDepth);
        ref.init(&bins, canonicalContexts());
        alt.init(&bins, canonicalAltNames());
    }
};

TEST(BetaBinomialTest, MatchesScipyLogPmf) {
    struct Case {
        double a, b;
        int n, k;
    };
    // Includes the edges n = 0, k = 0 and k = n, and strongly lopsided alpha and beta.
    const std::vector<Case> cases = {
        {1, 9, 10, 0},   {3, 10000, 0, 0}, {3, 10000, 40, 2}, {5, 5, 37, 18},  {2, 5, 60, 13},
        {10000, 3, 55, 54}, {100, 1, 7, 7}, {1, 100, 7, 0},   {10, 10, 250, 3}, {1, 9, 200, 200},
    };
    std::ostringstream script;
    script << "from scipy.stats import betabinom\n";
    // One script prints a line per case in order, so Python starts once. scipy takes k before n,
    // the reverse of logProbability.
    for (const Case& c : cases) script << "print(repr(float(betabinom.logpmf(" << c.k << "," << c.n << "," << c.a << "," << c.b << "))))\n";
    TempDir dir;
    testutil::writeFile(dir / "bb.py", script.str());
    const std::vector<std::string> want = testutil::lines(testutil::peer("/usr/bin/python3 " + dir / "bb.py"));
    ASSERT_EQ(want.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const double got = BetaBinomial(c.a, c.b).logProbability(c.n, c.k);
        // The tolerance is relative for large logs and never below 1e-9, so a log near 0, as for n
        // = 0, can still pass.
        EXPECT_NEAR(got, std::stod(want[i]), 1e-9 * std::max(1.0, std::fabs(got)))
            << "alpha " << c.a << " beta " << c.b << " n " << c.n << " k " << c.k;
    }
    // With alpha 1 and k = 0 the probability is B(1, 19) / B(1, 9) = (1/19) / (1/9) = 9/19.
    EXPECT_NEAR(BetaBinomial(1, 9).logProbability(10, 0), std::log(9.0 / 19.0), 1e-12);
    // A k outside 0..n yields NaN rather than an error.
    EXPECT_TRUE(std::isnan(BetaBinomial(1, 9).logProbability(3, 4)));
    EXPECT_TRUE(std::isnan(BetaBinomial(1, 9).logProbability(3, -1)));
}

TEST(OrientationContextsTest, TablesAndFolding) {
    ASSERT_EQ(allContexts().size(), 64u);
    // A context of odd length cannot be its own reverse complement, so the 64 form 32 pairs. Alt
    // names multiply contexts by 3 alt bases and 2 orientations: 384 and 192.
    ASSERT_EQ(canonicalContexts().size(), 32u);
    ASSERT_EQ(allAltNames().size(), 384u);
    ASSERT_EQ(canonicalAltNames().size(), 192u);
    EXPECT_EQ(canonicalContexts().front(), "AAA");
    // TCA comes last rather than TCT, whose reverse complement AGA sorts before it.
    EXPECT_EQ(canonicalContexts().back(), "TCA");
    EXPECT_EQ(allAltNames()[0], "AAA_C_F1R2");
    EXPECT_EQ(allAltNames()[5], "AAA_T_F2R1");
    // Ties altNameIndex to the order of the name table: by context, then alt base in ACGT order
    // without the reference base, then F1R2 before F2R1.
    for (size_t ci = 0; ci < allContexts().size(); ++ci) {
        const std::string& x = allContexts()[ci];
        EXPECT_EQ(contextIndex(x.c_str()), (int)ci);
        const int r = baseCode[(unsigned char)x[1]];
        for (int a = 0; a < 4; ++a) {
            if (a == r) continue;
            for (bool f1r2 : {true, false})
                EXPECT_EQ(allAltNames()[altNameIndex((int)ci, r, a, f1r2)],
                          x + "_" + "ACGT"[a] + (f1r2 ? "_F1R2" : "_F2R1"));
        }
    }
    // Only upper-case A, C, G and T count as bases; a lower-case letter is refused like N.
    EXPECT_EQ(contextIndex("ANA"), -1);
    EXPECT_EQ(contextIndex("aCA"), -1);
    EXPECT_EQ(contextReverseComplement("TGTN"), "NACA");

    struct StateCase {
        char c;
        int f1r2, f2r1;
    };
    // F1R2 states take 0 to 3 and F2R1 states 4 to 7, both in ACGT order. 13 lies past the twelve
    // states and marks a letter without an artefact state.
    for (const StateCase& s : std::vector<StateCase>{{'A', 0, 4}, {'T', 3, 7}, {'a', 13, 13}, {'N', 13, 13}}) {
        EXPECT_EQ(f1r2StateIndex(s.c), s.f1r2) << s.c;
        EXPECT_EQ(f2r1StateIndex(s.c), s.f2r1) << s.c;
    }

    // An alt row on the reverse strand: TGT, alt A, 5 alt reads of which 1
    // F1R2 is ACA, alt T, 4 F1R2.
    SiteStats row;
    memcpy(row.context, "TGT", 3);
    row.ref_count = 7;
    row.ref_f1r2 = 2;
    row.alt_count = 5;
    row.alt_f1r2 = 1;
    row.alt = 'A';
    // The row is changed in place. Reference reads swap orientation as well: 7 - 2 = 5.
    ASSERT_TRUE(canonicalizeSite(row));
    EXPECT_EQ(std::string(row.context, 3), "ACA");
    EXPECT_EQ(row.alt, 'T');
    EXPECT_EQ(row.alt_f1r2, 4);
    EXPECT_EQ(row.ref_f1r2, 5);
    SiteStats other;
    memcpy(other.context, "ARA", 3);
    EXPECT_FALSE(canonicalizeSite(other));
}

TEST(OrientationContextsTest, HistogramFoldingMovesMirrorNames) {
    OrientationDepthBins bins;
    setOrientationDepthBins(bins, 10);
    HistogramSet alt, ref;
    alt.init(&bins, allAltNames());
    ref.init(&bins, allContexts());
    const int tgt = alt.find("TGT_A_F2R1"), aca = alt.find("ACA_T_F1R2"), acaOther = alt.find("ACA_T_F2R1");
    alt.addToBin(tgt, bins.bin(7), 3);
    alt.addToBin(aca, bins.bin(7), 2);
    // Depth 40 exceeds the maximum of 10, so this goes to the last bin, index 9.
    alt.addToBin(alt.find("TGT_A_F1R2"), bins.bin(40), 5);
    (void)acaOther;
    ref.addToBin(ref.find("TGT"), bins.bin(12), 4);
    ref.addToBin(ref.find("ACA"), bins.bin(12), 1);
    OrientationBias::foldAltHistograms(alt);
    OrientationBias::foldRefHistograms(ref);
    EXPECT_EQ(alt.names, canonicalAltNames());
    EXPECT_EQ(ref.names, canonicalContexts());
    EXPECT_EQ(alt.find("TGT_A_F2R1"), -1);
    // The fold replaces the name list, so indexes found before it no longer apply and names are
    // looked up again. TGT_A_F2R1 is ACA_T_F1R2 on the other strand, hence 3 + 2 = 5.
    EXPECT_EQ(alt.count(alt.find("ACA_T_F1R2"), bins.bin(7)), 5);
    EXPECT_EQ(alt.totals[alt.find("ACA_T_F1R2")], 5);
    // The last bin holds every depth from max_depth on.
    EXPECT_EQ(alt.count(alt.find("ACA_T_F2R1"), 9), 5);
    EXPECT_EQ(ref.count(ref.find("ACA"), 9), 5);
    EXPECT_EQ(ref.totals[ref.find("ACA")], 5);
}

TEST(OrientationBiasModelTest, EmptyContextsKeepPseudoCountPriors) {
    OrientationBiasModel m;
    m.init();
    Sets s;
    OrientationBiasModel::AltSites none;
    m.learn(s.ref, s.alt, none);
    for (const std::string& c : canonicalContexts()) {
        const int r = baseCode[(unsigned char)c[1]];
        // An artefact towards the reference base cannot exist, so states r and r + 4 get 0. The
        // other ten of the twelve states share the prior equally, 0.1 each.
        for (int st = 0; st < kNumStates; ++st) EXPECT_DOUBLE_EQ(m.priors[c][st], st == r || st == r + 4 ? 0 : 0.1) << c;
        EXPECT_EQ(m.num_examples[c], 0);
    }
}

// A model learnt from a strong F1R2 G>T artefact in ACG-like contexts plus
// reference sites and germline rows; shared by the round-trip checks.
OrientationBiasModel learntModel(int maxIterations = 20, thread_coop* pool = nullptr) {
    OrientationBiasModel m;
    m.max_iterations = maxIterations;
    m.init();
    Sets s(60);
    // Reference sites vary with the first letter: 1000 + 17 * 65 = 2105 for contexts starting with
    // A, 2428 for T.
    for (const std::string& c : canonicalContexts())
        s.ref.addToBin(s.ref.find(c), s.bins.bin(40), 1000 + 17 * (int)c[0]);
    // 120 F1R2 sites against 3 F2R1 sites give ACG its one-sided signal.
    s.alt.addToBin(s.alt.find("ACG_T_F1R2"), s.bins.bin(40), 120);
    s.alt.addToBin(s.alt.find("ACG_T_F2R1"), s.bins.bin(40), 3);
    s.alt.addToBin(s.alt.find("CCG_A_F2R1"), s.bins.bin(35), 9);
    OrientationBiasModel::AltSites rows;
    // Gives each canonical context an entry, even an empty one, as loadAltTable does.
    for (const std::string& c : canonicalContexts()) rows[c];
    for (int i = 0; i < 30; ++i) {
        SiteStats site;
        memcpy(site.context, "ACG", 3);
        site.alt = 'T';
        site.depth = 40;
        // Cycles through 6, 7 and 8 alt reads of 40.
        site.alt_count = 6 + i % 3;
        site.alt_f1r2 = site.alt_count;  // every alt read F1R2
        rows["ACG"].push_back(site);
        SiteStats het;
        memcpy(het.context, "CAG", 3);
        het.alt = 'T';
        het.depth = 40;
        // Half the reads carry the alt and half of those are F1R2, which points to a heterozygous
        // germline site and not to an artefact.
        het.alt_count = 20;
        het.alt_f1r2 = 10;
        rows["CAG"].push_back(het);
    }
    m.learn(s.ref, s.alt, rows, pool);
    return m;
}

TEST(OrientationBiasModelTest, LearnsAnArtefactAndWritesRowsThatReadBack) {
    OrientationBiasModel m = learntModel();
    const auto& acg = m.priors["ACG"];
    EXPECT_GT(acg[f1r2StateIndex('T')], 10 * acg[f2r1StateIndex('T')]);
    EXPECT_GT(m.priors["CAG"][kGermlineHetState], m.priors["CAG"][f1r2StateIndex('T')]);
    // 120 + 3 sites from the alt histograms plus the 30 ACG rows.
    EXPECT_EQ(m.num_alt_examples["ACG"], 123 + 30);
    EXPECT_EQ(m.num_examples["ACG"], m.num_alt_examples["ACG"] + m.num_ref_examples["ACG"]);

    TempDir dir;
    const std::string path = dir / "prior.tsv";
    m.writePriorTable(path, "T1", "OrientationBias");
    const std::vector<std::string> rows = testutil::lines(testutil::readFile(path));
    // The sample line, the column line and 64 contexts, although only 32 were learnt.
    ASSERT_EQ(rows.size(), 66u);
    EXPECT_EQ(rows[0], "#<METADATA>SAMPLE=T1");
    EXPECT_EQ(rows[1],
              "context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\thom_ref\t"
              "germline_het\tsomatic_het\thom_var\tnum_examples\tnum_alt_examples");

    OrientationBiasModel back;
    back.loadPriorTable(path, "T1");
    back.initDistributions();
    ASSERT_EQ(back.priors.size(), 64u);
    for (const std::string& x : allContexts()) {
        const std::string& c = canonicalContextOf().at(x);
        const auto& v = back.priors[x];
        double sum = 0;
        for (int st = 0; st < kNumStates; ++st) {
            sum += v[st];
            // The reverse-complement row mirrors states: F1R2 alt b is F2R1
            // alt complement(b) of the canonical context.
            int from = st;
            // For a base b in 0..3 the complement is 3 - b, and changing orientation adds 4, so
            // state b becomes 7 - b: F1R2 T (3) comes from F2R1 A (4). The same formula maps back.
            // States from 8 on do not depend on the strand.
            if (x != c) from = st < 8 ? 7 - st : st;
            // The table keeps six significant digits, a relative error of at most 5e-6. The tiny
            // constants keep the bound above zero for a prior of 0.
            EXPECT_NEAR(v[st], m.priors[c][from], 5e-6 * std::max(1e-300, m.priors[c][from]) + 1e-300) << x << " " << st;
        }
        EXPECT_NEAR(sum, 1.0, 1e-5) << x;
        const int r = baseCode[(unsigned char)x[1]];
        EXPECT_EQ(v[r], 0) << x;
        EXPECT_EQ(v[r + 4], 0) << x;
        EXPECT_TRUE(std::isinf(back.log_priors[x][r]));
    }
    // CGT is ACG read from the other strand: ACG's F2R1 artefact with alt A
    // is CGT's F1R2 artefact with alt T.
    std::istringstream cgt(rows[2 + contextIndex("CGT")]);
    std::vector<std::string> f;
    for (std::string t; std::getline(cgt, t, '\t');) f.push_back(t);
    ASSERT_EQ(f.size(), 16u);
    EXPECT_EQ(f[0], "CGT");
    EXPECT_EQ(f[1], "ACG");
    char want[32];
    // Formatted with %g like the table, so the strings can be compared exactly. Two name columns
    // come before the states, hence the offset of 2.
    snprintf(want, sizeof want, "%g", m.priors["ACG"][f2r1StateIndex('A')]);
    EXPECT_EQ(f[2 + f1r2StateIndex('T')], want);
    snprintf(want, sizeof want, "%g", m.priors["ACG"][f1r2StateIndex('T')]);
    EXPECT_EQ(f[2 + f2r1StateIndex('A')], want);
    // A reverse-complement row repeats the counts of its canonical context.
    EXPECT_EQ(f[14], std::to_string(m.num_examples["ACG"]));
}

TEST(OrientationBiasModelTest, ContextsStillMovingAtTheLastIterationAreNamed) {
    TempDir dir;
    FILE* log = fopen((dir / "log").c_str(), "w+");
    ASSERT_TRUE(log);
    Logger::setOutput(log);
    // Only the log matters here, so the models are dropped. One iteration must leave ACG moving,
    // while twenty must be enough for each context.
    learntModel(1);
    learntModel(20);
    // Must come before fclose, or later log lines would go to a closed file.
    Logger::setOutput(nullptr);
    fclose(log);
    const std::string text = testutil::readFile(dir / "log");
    EXPECT_NE(text.find("WARN :Reference context ACG failed to converge in 1 iterations."), std::string::npos) << text;
    EXPECT_EQ(text.find("in 20 iterations"), std::string::npos) << text;
}

// Contexts fitted on a pool: the same priors to the bit, and the same
// warnings in context order, whether they settle or not.
TEST(OrientationBiasModelTest, PoolFitsEqualSerialFits) {
    thread_coop pool;
    pool.start(4);
    // One iteration is known to produce warnings and twenty none, so both kinds of log are
    // compared.
    for (int iterations : {1, 3, 20}) {
        TempDir dir;
        std::string text[2];
        OrientationBiasModel m[2];
        for (int k = 0; k < 2; ++k) {
            // Opening with "w+" empties the file, so the second log does not include the first.
            FILE* log = fopen((dir / "log").c_str(), "w+");
            ASSERT_TRUE(log);
            Logger::setOutput(log);
            // k = 0 fits serially and k = 1 on the pool.
            m[k] = learntModel(iterations, k ? &pool : nullptr);
            Logger::setOutput(nullptr);
            fclose(log);
            // Time stamps differ between runs and are removed before comparing.
            text[k] = testutil::withoutStamps(testutil::readFile(dir / "log"));
        }
        // Exact comparison of doubles: a sum taken in another order on the pool could already
        // break it.
        EXPECT_EQ(m[0].priors, m[1].priors) << iterations;
        EXPECT_EQ(m[0].log_priors, m[1].log_priors) << iterations;
        EXPECT_EQ(text[0], text[1]) << iterations;
    }
    pool.stop();
}

TEST(OrientationBiasModelTest, StatePosteriors) {
    OrientationBiasModel m = learntModel();
    struct Case {
        const char* context;
        char alt;
        int altCount, altF1R2, depth;
        bool excludeHomRef;
    };
    const std::vector<Case> cases = {
        {"ACG", 'T', 8, 8, 40, false}, {"ACG", 'T', 8, 4, 40, true}, {"ACG", 'C', 5, 2, 40, false},
        {"ACG", 'N', 5, 2, 40, false}, {"CAG", 'T', 0, 0, 30, true},
    };
    for (const Case& c : cases) {
        const auto p = m.statePosteriors(c.context, c.alt, c.altCount, c.altF1R2, c.depth, c.excludeHomRef);
        double sum = 0;
        for (double v : p) sum += v;
        EXPECT_NEAR(sum, 1.0, 1e-9) << c.context << " " << c.alt;
        // Artefact states count only if the alt is a real base other than the reference base. Then
        // just the two states of that alt may be non-zero; for N all eight stay 0.
        const bool artefactScored = f1r2StateIndex(c.alt) != kNoState && c.alt != c.context[1];
        for (int st = 0; st < 8; ++st) {
            if (!artefactScored || (st != f1r2StateIndex(c.alt) && st != f2r1StateIndex(c.alt))) {
                EXPECT_EQ(p[st], 0) << c.context << " " << c.alt << " state " << st;
            }
        }
        if (c.excludeHomRef) {
            // The sum is still 1, so the remaining states are normalised without it.
            EXPECT_EQ(p[kHomRefState], 0);
        }
    }
    // An all-F1R2 pile in ACG looks like the learnt artefact; so does its
    // mirror in CGT (alt A, all F2R1).
    const auto acg = m.statePosteriors("ACG", 'T', 8, 8, 40, false);
    EXPECT_GT(acg[f1r2StateIndex('T')], 0.5);
    OrientationBiasModel loaded;
    TempDir dir;
    m.writePriorTable(dir / "p.tsv", "S", "OrientationBias");
    loaded.loadPriorTable(dir / "p.tsv", "S");
    loaded.initDistributions();
    // ACG with 8 of 8 alt reads F1R2 becomes CGT with alt A and 8 - 8 = 0 F1R2 reads. The
    // tolerance leaves room for the rounding of the written priors.
    const auto cgt = loaded.statePosteriors("CGT", 'A', 8, 0, 40, false);
    EXPECT_NEAR(cgt[f2r1StateIndex('A')], acg[f1r2StateIndex('T')], 1e-4);
    EXPECT_THROW(m.statePosteriors("CGT", 'A', 8, 0, 40, false), RuntimeError);  // learnt model: canonical only
}

TEST(OrientationBiasModelTest, PriorTableReading) {
    const std::string header =
        "context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\thom_ref\tgermline_het\t"
        "somatic_het\thom_var\tnum_examples\tnum_alt_examples\n";
    // The two example counts at the end are optional: 16 and 14 fields load, 13 do not.
    const std::string row16 = "ACG\tCGT\t0.1\t0\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t12\t3\n";
    const std::string row14 = "ACA\tTGT\t0\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\n";
    const std::string row13 = "ACT\tAGT\t0\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\n";
    struct Case {
        const char* what;
        std::string text;
        const char* error;  // substring of the error, "" for success
        size_t rows;
    };
    // The first line must start with '#', but it need not name a sample, and then no name is
    // compared. A number too large for a double is refused like text that is no number, and a line
    // without a tab adds no row.
    const std::vector<Case> cases = {
        {"own sample", "#<METADATA>SAMPLE=T1\n" + header + row16 + row14, "", 2},
        {"another sample", "#<METADATA>SAMPLE=T2\n" + header + row16,
         "does not match tumor sample name", 0},
        {"no SAMPLE", "# written by hand\n" + header + row16, "", 1},
        {"no '#' line", header + row16, "Empty orientation bias prior table file", 0},
        {"13 fields", "#<METADATA>SAMPLE=T1\n" + header + row13, "Incomplete line in orientation bias prior table", 0},
        {"not a number", "#<METADATA>SAMPLE=T1\n" + header + "ACG\tCGT\tx1\t0\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\n",
         "Invalid value \"x1\" in orientation bias prior table file", 0},
        {"too large", "#<METADATA>SAMPLE=T1\n" + header + "ACG\tCGT\t1e999\t0\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\n",
         "Invalid value \"1e999\"", 0},
        {"line without tab", "#<METADATA>SAMPLE=T1\nnothing here\n" + row14, "", 1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir / "t.tsv";
        testutil::writeFile(path, c.text);
        // A fresh model for each case, so the row count comes from this table alone.
        OrientationBiasModel m;
        std::string error;
        try {
            m.loadPriorTable(path, "T1");
        } catch (const Exception& e) {
            error = e.what();
        }
        if (*c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
            // The message must also name the file, not just the problem.
            EXPECT_NE(error.find(path), std::string::npos) << c.what << ": " << error;
            continue;
        }
        EXPECT_EQ(error, "") << c.what;
        EXPECT_EQ(m.priors.size(), c.rows) << c.what;
    }
    // A prior of 0 loads as a log prior of -inf.
    testutil::writeFile(dir / "z.tsv", "#x\n" + row14);
    OrientationBiasModel m;
    // This table has no column line and no SAMPLE entry, so the name passed here goes unchecked.
    m.loadPriorTable(dir / "z.tsv", "anyone");
    EXPECT_EQ(m.priors["ACA"][0], 0);
    // The sign is checked too, since isinf also accepts +inf.
    EXPECT_TRUE(std::isinf(m.log_priors["ACA"][0]) && m.log_priors["ACA"][0] < 0);
    EXPECT_DOUBLE_EQ(m.log_priors["ACA"][1], std::log(0.1));
    EXPECT_THROW(m.loadPriorTable(dir / "missing.tsv", "T1"), InvalidArgument);
}

}  // namespace
