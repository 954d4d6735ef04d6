// Artifact counters: where one observed base lands in the table, the rates
// of a counter, orientation classes, and the engines' per-window tallies
// against counting base by base.

#include "algo/metrics/ArtifactCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>

namespace {

uint32_t windowOf(const std::string& bases) {
    uint32_t w = 0;
    for (char c : bases) w = w * 4 + (uint32_t)std::string("ACGT").find(c);
    return w;
}

// The non-zero counters of a table, by index.
std::map<size_t, ArtifactCounter> touched(const std::vector<ArtifactCounter>& table) {
    std::map<size_t, ArtifactCounter> out;
    for (size_t i = 0; i < table.size(); i++) {
        const ArtifactCounter& c = table[i];
        if (c.PRO_REF_BASES || c.PRO_ALT_BASES || c.CON_REF_BASES || c.CON_ALT_BASES || c.FWD_CXT_REF_BASES ||
            c.FWD_CXT_ALT_BASES || c.REV_CXT_REF_BASES || c.REV_CXT_ALT_BASES)
            out[i] = c;
    }
    return out;
}

// Counts as "PRO_REF PRO_ALT CON_REF CON_ALT FWD_REF FWD_ALT REV_REF REV_ALT".
std::string counts(const ArtifactCounter& c) {
    std::string s;
    for (int64_t v : {c.PRO_REF_BASES, c.PRO_ALT_BASES, c.CON_REF_BASES, c.CON_ALT_BASES, c.FWD_CXT_REF_BASES,
                      c.FWD_CXT_ALT_BASES, c.REV_CXT_REF_BASES, c.REV_CXT_ALT_BASES})
        s += (s.empty() ? "" : " ") + std::to_string(v);
    return s;
}

}  // namespace

TEST(ArtifactCounter, OneObservationLandsOnItsCounters) {
    struct Case {
        int k;
        const char* window;
        char read;
        bool pro;
        std::map<size_t, std::string> want;
    } cases[] = {
        // k = 1, ACG read as C, pro: three forward counters of C in ACG,
        // three reverse ones of G in CGT with pro and con swapped.
        {1, "ACG", 'C', true,
         {{50, "1 0 0 0 1 0 0 0"}, {66, "1 0 0 0 1 0 0 0"}, {82, "1 0 0 0 1 0 0 0"},
          {103, "0 0 1 0 0 0 1 0"}, {119, "0 0 1 0 0 0 1 0"}, {135, "0 0 1 0 0 0 1 0"}}},
        // Read as T: C>T of ACG and G>A of CGT.
        {1, "ACG", 'T', true, {{82, "0 1 0 0 0 1 0 0"}, {103, "0 0 0 1 0 0 0 1"}}},
        {1, "ACG", 'T', false, {{82, "0 0 0 1 0 1 0 0"}, {103, "0 1 0 0 0 0 0 1"}}},
        // k = 0: the index is 3r + s; C read as C raises C>A, C>G, C>T and
        // G>A, G>C, G>T.
        {0, "C", 'C', true,
         {{3, "1 0 0 0 1 0 0 0"}, {4, "1 0 0 0 1 0 0 0"}, {5, "1 0 0 0 1 0 0 0"},
          {6, "0 0 1 0 0 0 1 0"}, {7, "0 0 1 0 0 0 1 0"}, {8, "0 0 1 0 0 0 1 0"}}},
        {0, "A", 'G', false, {{1, "0 0 0 1 0 1 0 0"}, {10, "0 1 0 0 0 0 0 1"}}},
        {1, "ACG", 'A', true, {{50, "0 1 0 0 0 1 0 0"}, {135, "0 0 0 1 0 0 0 1"}}},
        // TAA read as T: A>T of TAA and T>A of TTA.
        {1, "TAA", 'T', true, {{44, "0 1 0 0 0 1 0 0"}, {156, "0 0 0 1 0 0 0 1"}}},
    };
    for (const Case& c : cases) {
        const ArtifactContexts cx(c.k);
        std::vector<ArtifactCounter> table(cx.tableSize());
        ASSERT_EQ(table.size(), c.k == 1 ? 192u : 12u);
        countObservation(table, cx, windowOf(c.window), (int)std::string("ACGT").find(c.read), c.pro);
        std::map<size_t, std::string> got;
        for (const auto& t : touched(table)) got[t.first] = counts(t.second);
        EXPECT_EQ(got, c.want) << c.window << " read " << c.read << (c.pro ? " pro" : " con");
    }
}

TEST(ArtifactCounter, RatesAndQScores) {
    struct Case {
        const char* what;
        int64_t proRef, proAlt, conRef, conAlt, fwdRef, fwdAlt, revRef, revAlt;
        double rate, q, fwd, rev, bait, baitQ;
    } cases[] = {
        {"empty", 0, 0, 0, 0, 0, 0, 0, 0, 1e-10, 100, 1e-10, 1e-10, 1e-10, 100},
        {"pro alt below con alt", 500, 1, 500, 5, 0, 0, 0, 0, 1e-10, 100, 1e-10, 1e-10, 1e-10, 100},
        {"only pro alt", 0, 7, 0, 0, 0, 7, 0, 0, 1.0, -0.0, 1.0, 1e-10, 1.0 - 1e-10, 0},
        {"one in a hundred", 490, 10, 500, 0, 990, 10, 1000, 0, 0.01, 20, 0.01, 1e-10, 0.01 - 1e-10, 20},
        {"reverse above forward", 0, 0, 0, 0, 99, 1, 98, 2, 1e-10, 100, 0.01, 0.02, 1e-10, 100},
    };
    for (const Case& c : cases) {
        ArtifactCounter a;
        a.PRO_REF_BASES = c.proRef;
        a.PRO_ALT_BASES = c.proAlt;
        a.CON_REF_BASES = c.conRef;
        a.CON_ALT_BASES = c.conAlt;
        a.FWD_CXT_REF_BASES = c.fwdRef;
        a.FWD_CXT_ALT_BASES = c.fwdAlt;
        a.REV_CXT_REF_BASES = c.revRef;
        a.REV_CXT_ALT_BASES = c.revAlt;
        a.computeRates();
        EXPECT_DOUBLE_EQ(a.ERROR_RATE, c.rate) << c.what;
        EXPECT_EQ(a.QSCORE, c.q) << c.what;
        EXPECT_EQ(std::signbit(a.QSCORE), std::signbit(c.q)) << c.what;
        EXPECT_DOUBLE_EQ(a.FWD_ERROR_RATE, c.fwd) << c.what;
        EXPECT_DOUBLE_EQ(a.REV_ERROR_RATE, c.rev) << c.what;
        EXPECT_DOUBLE_EQ(a.BAIT_ERROR_RATE, c.bait) << c.what;
        EXPECT_EQ(a.BAIT_QSCORE, c.baitQ) << c.what;
        EXPECT_GE(a.QSCORE, 0);
        EXPECT_LE(a.QSCORE, 100);
    }
}

TEST(ArtifactCounter, OrientationClasses) {
    struct Case {
        uint16_t flag;
        bool pro, proTandem;
    } cases[] = {
        {0x0, true, true},                  // unpaired, forward
        {0x10, false, false},               // unpaired, reverse
        {0x1 | 0x40, true, true},           // first, forward
        {0x1 | 0x40 | 0x10, false, false},  // first, reverse
        {0x1 | 0x80, false, true},          // second, forward
        {0x1 | 0x80 | 0x10, true, false},   // second, reverse
        {0x80, true, true},                 // 0x80 without 0x1: a first read
        {0x80 | 0x10, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proOrientation(c.flag, false), c.pro) << c.flag;
        EXPECT_EQ(proOrientation(c.flag, true), c.proTandem) << c.flag;
    }
}

// Random observations counted one by one and through the per-window
// tallies give the same counters; forward and reverse sums agree.
TEST(ArtifactCounter, TalliesGiveTheSameCounters) {
    std::mt19937 rng(7);
    for (int k = 0; k <= 2; k++) {
        const ArtifactContexts cx(k);
        std::vector<ArtifactCounter> direct(cx.tableSize());
        std::vector<uint64_t> tally((size_t)cx.windows * kTallyWidth, 0);
        for (int i = 0; i < 5000; i++) {
            const uint32_t w = rng() % cx.windows;
            const int b = i % 3 == 0 ? (int)(rng() % 4) : cx.centre(w);
            const bool pro = rng() % 2;
            countObservation(direct, cx, w, b, pro);
            addToTally(tally.data(), w, b, pro);
        }
        int64_t fwdRef = 0, revRef = 0, fwdAlt = 0, revAlt = 0;
        for (size_t i = 0; i < direct.size(); i++) {
            ASSERT_EQ(counts(direct[i]), counts(counterFromTally(tally.data(), cx, i))) << "k " << k << " counter " << i;
            fwdRef += direct[i].FWD_CXT_REF_BASES;
            revRef += direct[i].REV_CXT_REF_BASES;
            fwdAlt += direct[i].FWD_CXT_ALT_BASES;
            revAlt += direct[i].REV_CXT_ALT_BASES;
        }
        EXPECT_EQ(fwdRef, revRef);
        EXPECT_EQ(fwdAlt, revAlt);
        EXPECT_GT(fwdAlt, 0);
        EXPECT_EQ(counts(counterFromTally(nullptr, cx, 0)), "0 0 0 0 0 0 0 0");
    }
}

TEST(ArtifactCounter, ReverseComplementCodes) {
    const ArtifactContexts cx(2);
    EXPECT_EQ(cx.reverseComplement(windowOf("AACGT")), windowOf("ACGTT"));
    EXPECT_EQ(cx.reverseComplement(windowOf("GGGGC")), windowOf("GCCCC"));
    EXPECT_EQ(cx.reverseComplementFlank(windowOf("AC")), windowOf("GT"));
    EXPECT_EQ(cx.contextCode(windowOf("ACGTA")), windowOf("ACTA"));
    EXPECT_EQ(cx.centre(windowOf("ACGTA")), 2);
}
