/*
 * Checks what the pair-HMM models hand to an engine for a read, and what they do to a row of
 * results afterwards. Many tests build a read, pass its clip through setup() and compare the
 * recorded qualities, column by column, with values worked out by hand. Others call parameter
 * setting, row post-processing or the tandem repeat search directly. Caps and tables are fields of
 * the models, so a test can change one and expect the next set-up to show it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "PhmmTestUtil.h"
#include "algo/vcall/HaploModel.h"
#include "algo/vcall/IndelModel.h"
#include "algo/vcall/IndelQualModel.h"
#include "algo/vcall/TumorNormalModel.h"

using namespace phmmtest;
using P = Recorded::Pos;

namespace {

// Sizes the engine by the padded range, not the bare clip, because the model's scratch need is
// asked for that same length. It also checks that setupRead returns the number of positions it
// handed over, and that they arrive as 0, 1, 2 and so on without a gap.
Recorded setup(const PairHMM::Model& model, const ReadClip& clip) {
    RecordingEngine e;
    int s, t;
    clip.getPaddedRange(s, t);
    e.initialize(t - s, 10, model.scratchSize(t - s));
    const int n = model.setupRead(clip, &e, false);
    EXPECT_EQ(n, (int)e.calls.size());
    for (int p = 0; p < (int)e.calls.size(); ++p) EXPECT_EQ(e.calls[p].p, p);
    return Recorded(e);
}

std::unique_ptr<OriginalIndelQualModel> original(double rate) {
    auto m = std::make_unique<OriginalIndelQualModel>();
    m->init(rate);
    return m;
}

}  // namespace

TEST(PairHMMModelTest, IndelModelHomopolymerPenalties) {
    IndelModel m(45, 10);
    // The index is the run length. Up to 3 the full 45 holds, each further base takes off 1, and
    // 30 is the floor: length 10 gives 45 - 7 = 38, length 18 reaches 30 and 19 stays there.
    EXPECT_EQ(m.gopTable, (std::vector<uint8_t>{45, 45, 45, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34,
                                                 33, 32, 31, 30, 30}));
    // A run of 4, an isolated base, a run of 20; base qualities as they are.
    const std::string bases = "CCCC" "A" + std::string(20, 'T') + "G";
    std::vector<uint8_t> q(bases.size(), 3);
    TestRead r(bases, q);
    Recorded e = setup(m, clipOf(r));
    std::vector<int> want;
    // Every base of a run gets the penalty of the whole run, here entry 4, which is 44. The run of
    // 20 lies past the last entry, 19, and has to be held to it.
    for (int i = 0; i < 4; ++i) want.push_back(44);
    want.push_back(45);
    for (int i = 0; i < 20; ++i) want.push_back(30);
    want.push_back(45);
    EXPECT_EQ(e.column(&P::iq), want);
    EXPECT_EQ(e.column(&P::dq), want);
    EXPECT_EQ(e.column(&P::bq), std::vector<int>(bases.size(), 3));
    EXPECT_EQ(e.column(&P::gcp), std::vector<int>(bases.size(), 10));

    // Both tags present: they win; a clip uses its own offsets.
    TestRead t("ACGTA", 30);
    // Tag letters are quality plus 33. The clip starts at offset 1, so the first insertion value
    // is B, 66 - 33 = 33. The deletion letter # gives 2, which this model passes on without
    // raising it.
    t.setTags("ABCDE", "@@@@#");
    Recorded et = setup(m, clipOf(t, 1, 5));
    EXPECT_EQ(et.column(&P::iq), (std::vector<int>{33, 34, 35, 36}));
    EXPECT_EQ(et.column(&P::dq), (std::vector<int>{31, 31, 31, 2}));

    // An empty clip hands nothing to the engine.
    Recorded none = setup(m, clipOf(t, 2, 2));
    EXPECT_TRUE(none.calls.empty());

    // A new gap-open penalty reaches the table.
    EXPECT_TRUE(m.setParams({{"indelGOP", 40}, {"indelGCP", 12}}));
    EXPECT_EQ(m.gopTable[1], 40);
    EXPECT_EQ(m.gopTable[4], 39);
    EXPECT_EQ(m.gopTable[19], 30);
    Recorded after = setup(m, clipOf(r));
    EXPECT_EQ(after.calls[0].iq, 39);
    EXPECT_EQ(after.calls[4].iq, 40);
    EXPECT_EQ(after.calls[0].gcp, 12);
}

TEST(PairHMMModelTest, HaploModelCaps) {
    HaploModel m;
    // The mapping quality and mapQualCap both limit the base quality, a cap of 0 being no cap, and
    // values under the threshold of 18 become 6. So 17 drops to 6 while 18 stays, and a cap of 5
    // still ends at 6, not 5.
    struct Case {
        uint8_t bq, mapq, mapQualCap;
        int want;
    } cases[] = {
        {17, 60, 0, 6}, {18, 60, 0, 18}, {40, 20, 0, 20}, {65, 70, 60, 60}, {65, 70, 0, 65}, {10, 70, 5, 6},
    };
    for (const Case& c : cases) {
        m.mapQualCap = c.mapQualCap;
        TestRead r("ACGT", c.bq, c.mapq);
        Recorded e = setup(m, clipOf(r));
        EXPECT_EQ(e.calls[1].bq, c.want) << int(c.bq) << " mq " << int(c.mapq) << " cap " << int(c.mapQualCap);
    }
    // Gap-open qualities: tags below 6 rise to 6; no tag means 45; the caps apply.
    m.mapQualCap = 0;
    TestRead t("ACGT", 30);
    // Less 33, the insertion letters are 2, 10, 40 and 46. The 46 passes although it is above 45,
    // since 45 is the default for reads without tags and not a limit.
    t.setTags("#+IO", "!5II");
    Recorded e = setup(m, clipOf(t));
    EXPECT_EQ(e.column(&P::iq), (std::vector<int>{6, 10, 40, 46}));
    EXPECT_EQ(e.column(&P::dq), (std::vector<int>{6, 20, 40, 40}));
    EXPECT_EQ(e.column(&P::gcp), (std::vector<int>{10, 10, 10, 10}));
    m.insQualCap = 30;
    TestRead plain("ACGT", 30);
    Recorded capped = setup(m, clipOf(plain));
    EXPECT_EQ(capped.column(&P::iq), (std::vector<int>{30, 30, 30, 30}));
    EXPECT_EQ(capped.column(&P::dq), (std::vector<int>{45, 45, 45, 45}));
}

TEST(PairHMMModelTest, OriginalIndelQualTables) {
    // Each table has 21 entries, for repeat counts 0 to 20. The higher the rate, the slower the
    // quality falls: at count 10 the three rates give 17, 36 and 38.
    const std::vector<uint8_t> hostile = {40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17,
                                          10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
    const std::vector<uint8_t> aggressive = {40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36,
                                             35, 34, 33, 32, 30, 28, 26, 23, 20, 17};
    const std::vector<uint8_t> conservative = {40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38,
                                               38, 37, 37, 37, 36, 36, 35, 34, 33, 33};
    EXPECT_EQ(original(1.0)->qualByRepeatCount, hostile);
    EXPECT_EQ(original(2.0)->qualByRepeatCount, aggressive);
    EXPECT_EQ(original(3.0)->qualByRepeatCount, conservative);
}

TEST(PairHMMModelTest, TandemRepeats) {
    // The repeat is sought around the gap after base i, so copies on both sides count. In ACACAC
    // at 1, one AC ends at i and two follow, which makes 3. In TACGACGACG at 0, the T belongs to
    // no copy and the three ACG after it count. Without a repeat the answer is unit 1, count 1.
    struct Case {
        const char* bases;
        int i, L, c;
    } cases[] = {
        {"AAAC", 0, 1, 3},      {"ACACAC", 1, 2, 3},  {"ACGT", 0, 1, 1},       {"ACGT", 2, 1, 1},
        {"TACGACGACG", 0, 3, 3}, {"GACGACGT", 0, 3, 2}, {"ZZZACG", 0, 1, 3}, {"AA", 0, 1, 2},
        {"CAGAGAGAGAGAGAGAGAGAGT", 0, 2, 10},
    };
    for (const Case& c : cases) {
        int L = 0, k = 0;
        findTandemRepeat((const uint8_t*)c.bases, (int)strlen(c.bases), c.i, L, k);
        EXPECT_EQ(L, c.L) << c.bases << " at " << c.i;
        EXPECT_EQ(k, c.c) << c.bases << " at " << c.i;
    }
}

// The read set-up's repeat search reads 16 bytes from each position: the
// bytes past the read, here the repeat's own letters or others, must never
// lengthen a unit or a count. Sequences of short units with breaks, every
// position, against the plain search.
TEST(PairHMMModelTest, PaddedTandemRepeatsAreThePlainOnes) {
    std::mt19937 rng(77);
    int repeats = 0, compared = 0;
    for (int round = 0; round < 4000; ++round) {
        const int n = 2 + int(rng() % 40);
        const int unit = 1 + int(rng() % 9);
        std::string motif;
        for (int k = 0; k < unit; ++k) motif += "ACGT"[rng() % 4];
        std::string s;
        for (int k = 0; k < n; ++k) s += rng() % 8 ? motif[k % unit] : "ACGTN"[rng() % 5];
        std::vector<uint8_t> padded(s.begin(), s.end());
        // Odd rounds carry the motif on past the end, where a search that ignored n would count
        // extra copies; even rounds put arbitrary bytes there.
        for (int k = 0; k < 16; ++k) padded.push_back(round % 2 ? uint8_t(motif[(n + k) % unit]) : uint8_t(rng()));
        for (int i = 0; i + 1 < n; ++i) {
            int L = 0, c = 0, PL = 0, Pc = 0;
            findTandemRepeat(padded.data(), n, i, L, c);
            findTandemRepeatPadded(padded.data(), n, i, PL, Pc);
            ASSERT_EQ(PL, L) << s << " at " << i;
            ASSERT_EQ(Pc, c) << s << " at " << i;
            repeats += c > 1;
            ++compared;
        }
    }
    // Agreement would prove little if nearly every answer were a count of 1, so more than half of
    // the positions must hold a real repeat.
    EXPECT_GT(repeats, compared / 2);
}

TEST(PairHMMModelTest, PcrCapsByRepeatCount) {
    // The wanted value is the table entry for the run's length, which is below the untagged 45.
    // Rate 1.0 with a run of 11 reads entry 11, which is 10; a run of 30 is past the table and
    // takes its last entry, 33 at rate 3.0.
    struct Case {
        double rate;
        int run, want;
    } cases[] = {{1.0, 11, 10}, {1.0, 5, 36}, {3.0, 11, 38}, {3.0, 20, 33}, {3.0, 30, 33}, {2.0, 1, 40}};
    for (const Case& c : cases) {
        HaploModel m;
        m.indelQualModel = original(c.rate);
        // Position 0 is followed by the run; the last position is never capped.
        TestRead r("C" + std::string(c.run, 'A') + "G", 30);
        Recorded e = setup(m, clipOf(r));
        EXPECT_EQ(e.calls[0].iq, c.want) << c.rate << " run " << c.run;
        EXPECT_EQ(e.calls[0].dq, c.want) << c.rate << " run " << c.run;
        EXPECT_EQ(e.calls.back().iq, 45);
    }
}

TEST(PairHMMModelTest, PostProcessFloorAndFilter) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    HaploModel m;
    // The best cell of the row is tested against the threshold, and a filtered row gets NaN in its
    // first cell only. The floor is the best alternative haplotype's value plus log10MismapRate,
    // -4.5 by default: with -7 as the best alternative, -30 and -50 both rise to -11.5. In the
    // first case it is -20 - 4.5 = -24.5 and changes nothing.
    struct Case {
        int len;
        std::vector<double> row;
        int ref;
        std::vector<double> want;  // NaN first cell: filtered
    } cases[] = {
        // 50 bases: threshold -4; 51 bases: -8 (ceil(1.02) = 2).
        {50, {-3.9, -20}, 0, {-3.9, -20}},
        {50, {-4.5, -4.1}, 0, {nan, -4.1}},
        {51, {-4.5, -4.1}, 0, {-4.5, -4.1}},
        {51, {-30, -7, -50}, 0, {-11.5, -7, -11.5}},
        // The reference alone: no floor; filtered only by its own value.
        {100, {-9}, 0, {nan}},
        {100, {-7.5}, 0, {-7.5}},
        // NaN cells stay; no reference.
        {100, {-1, nan, -10}, -1, {-1, nan, -5.5}},
    };
    for (const Case& c : cases) {
        TestRead r(std::string(c.len, 'A'), 30);
        std::vector<double> row = c.row;
        m.postProcessRow(clipOf(r), row.data(), (int)row.size(), c.ref);
        for (size_t h = 0; h < row.size(); ++h) {
            if (std::isnan(c.want[h])) {
                EXPECT_TRUE(std::isnan(row[h])) << c.len << " cell " << h;
            } else {
                EXPECT_DOUBLE_EQ(row[h], c.want[h]) << c.len << " cell " << h;
            }
        }
    }
    // Symmetrical cap: the reference counts for the floor too.
    m.useSymmetricalCap = 1;
    TestRead r(std::string(100, 'A'), 30);
    std::vector<double> row = {-1, -30};
    m.postProcessRow(clipOf(r), row.data(), 2, 0);
    EXPECT_DOUBLE_EQ(row[1], -5.5);
}

TEST(PairHMMModelTest, ParameterMessages) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    // Integer parameters tolerate a tiny rounding error, so 20 + 1e-10 is stored as 20. NaN is
    // reported as out of range, but under an unknown name it is passed over with success and no
    // message.
    struct Case {
        const char* name;
        double value;
        bool ok;
        const char* message;  // "" for none
    } cases[] = {
        {"baseQualThresh", 20, true, ""},
        {"baseQualThresh", 20.5, false, "PairHMM param baseQualThresh value 20.500000 is not an integer\n"},
        {"baseQualThresh", 300, false, "PairHMM param baseQualThresh value 300.000000 is out of range\n"},
        {"baseQualThresh", -0.4, false, "PairHMM param baseQualThresh value -0.400000 is not an integer\n"},
        {"baseQualThresh", -1, false, "PairHMM param baseQualThresh value -1.000000 is out of range\n"},
        {"baseQualThresh", 20 + 1e-10, true, ""},
        {"baseQualThresh", nan, false, "PairHMM param baseQualThresh value nan is out of range\n"},
        {"filterPoorlyModeledRead", 3e9, false,
         "PairHMM param filterPoorlyModeledRead value 3000000000.000000 is out of range\n"},
        {"filterPoorlyModeledRead", nan, false, "PairHMM param filterPoorlyModeledRead value nan is out of range\n"},
        {"log10MismapRate", -3, true, ""},
        {"log10MismapRate", inf, false, "PairHMM param log10MismapRate value inf is out of range\n"},
        {"log10MismapRate", nan, false, "PairHMM param log10MismapRate value nan is out of range\n"},
        {"unknownName", nan, true, ""},
    };
    for (const Case& c : cases) {
        HaploModel m;
        testing::internal::CaptureStderr();
        const bool ok = m.setParams({{c.name, c.value}});
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.name << " " << c.value;
        // glibc prints NaN as "nan" or "-nan" by sign.
        std::string got = out;
        const size_t minus = got.find("-nan");
        if (minus != std::string::npos) got.erase(minus, 1);
        EXPECT_EQ(got, c.message) << c.name << " " << c.value;
        const std::string name = c.name;
        if (name == "baseQualThresh") {
            EXPECT_EQ(m.baseQualThresh, c.ok ? 20 : 18) << c.value;
        }
        if (!c.ok && name == "log10MismapRate") {
            EXPECT_EQ(m.log10MismapRate, -4.5);
        }
    }
    // Every value is looked at, also after a rejection.
    HaploModel m;
    testing::internal::CaptureStderr();
    // The refused delQualCap sorts before the other two names, so in name order both good values
    // come after the refusal and must still be stored.
    EXPECT_FALSE(m.setParams({{"insQualCap", 40}, {"delQualCap", 1000}, {"useSymmetricalCap", 1}}));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.insQualCap, 40);
    EXPECT_EQ(m.delQualCap, 255);
    EXPECT_EQ(m.useSymmetricalCap, 1);

    IndelModel im(45, 10);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(im.setParams({{"indelGOP", nan}}));
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(im.gopTable[1], 45);
}

TEST(PairHMMModelTest, TumorNormalSidesAndPrefixes) {
    {
        // The argument is the normal sample's index. A name without a prefix reaches both sides,
        // but baseQualThresh sorts before tumor:baseQualThresh, so on the tumour side the 20 is
        // replaced by the 10.
        TumorNormalModel m(1);
        EXPECT_EQ(m.normal.mapQualCap, 60);
        EXPECT_EQ(m.tumor.mapQualCap, 0);
        EXPECT_TRUE(m.setParams({{"tumor:baseQualThresh", 10}, {"baseQualThresh", 20}}));
        EXPECT_EQ(m.tumor.baseQualThresh, 10);
        EXPECT_EQ(m.normal.baseQualThresh, 20);
    }
    {
        TumorNormalModel m(1);
        EXPECT_TRUE(m.setParams({{"tumor:mapQualCap", 60}}));
        EXPECT_EQ(m.tumor.mapQualCap, 60);
        EXPECT_EQ(m.normal.mapQualCap, 60);
    }
    {
        // Name order decides: mapQualCap < normal:... ; tumor:useSymmetricalCap < useSymmetricalCap.
        TumorNormalModel m(1);
        EXPECT_TRUE(m.setParams({{"mapQualCap", 30}, {"normal:mapQualCap", 40}, {"tumor:mapQualCap", 50},
                                 {"tumor:useSymmetricalCap", 5}, {"useSymmetricalCap", 7}}));
        EXPECT_EQ(m.normal.mapQualCap, 40);
        EXPECT_EQ(m.tumor.mapQualCap, 50);
        EXPECT_EQ(m.tumor.useSymmetricalCap, 7);
        EXPECT_EQ(m.normal.useSymmetricalCap, 7);
    }
    {
        // A rejected tumour value leaves the normal side alone.
        TumorNormalModel m(1);
        testing::internal::CaptureStderr();
        // The normal side keeps its default 18 although 25 is in range and its name sorts first. A
        // single pass that stored values as it met them would fail here.
        EXPECT_FALSE(m.setParams({{"tumor:baseQualThresh", 300}, {"normal:baseQualThresh", 25}}));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(m.normal.baseQualThresh, 18);
    }
    // Normal reads meet the normal side's cap 60, tumour reads their own mapping quality.
    TumorNormalModel m(1);
    // Base quality 65 and mapping quality 70 are both above 60, so the bases tell which side set
    // up the read: only the normal side's cap brings them down to 60.
    TestRead normal("ACGT", 65, 70), tumor("ACGT", 65, 70), none("ACGT", 65, 70);
    normal.setSample(1);
    tumor.setSample(0);
    EXPECT_EQ(setup(m, clipOf(normal)).calls[0].bq, 60);
    EXPECT_EQ(setup(m, clipOf(tumor)).calls[0].bq, 65);
    EXPECT_EQ(setup(m, clipOf(none)).calls[0].bq, 65);
    // Without a normal sample, a read without a read group is a tumour read.
    TumorNormalModel alone(-1);
    EXPECT_EQ(setup(alone, clipOf(none)).calls[0].bq, 65);
}
