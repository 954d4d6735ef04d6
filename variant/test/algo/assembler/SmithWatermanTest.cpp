// The full-matrix engines: the documented cases on every scalar engine, the
// engines against each other on random pairs, engine choice per thread and
// the problem dumps.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

#include "AllocCounter.h"
#include "SWTestUtil.h"
#include "algo/assembler/SWEngineAR.h"
#include "algo/assembler/SWEngineOrig.h"
#include "algo/assembler/SWEngineRA.h"
#include "algo/assembler/SWEngineSSE2.h"
#include "algo/assembler/SWEngineSSE4.h"
#include "algo/assembler/SmithWaterman.h"
#include "base/Exception.h"

using namespace SMITHWATERMAN;

namespace {

using swtest::Outcome;
using swtest::run;

// Decides both which engines the tests may run and which default engine they expect.
bool cpuHasSSE41() { return __builtin_cpu_supports("sse4.1"); }

// Whether the vector twins keep a problem in their 16-bit lanes.
struct LaneProbe : SWEngineAR {
    // Asks the engine's own rule from a derived class, so the tests cannot drift from the limit
    // the engines apply.
    static bool fits(const Parameters& p, int refLen, int altLen) { return fitsSixteenBits(p, refLen, altLen); }
};

// orig first: the others are compared with it. The SSE4.1 twins only where
// the processor runs them.
std::vector<std::unique_ptr<SWEngine>> allEngines()
{
    // Yields five engines, or seven with SSE4.1. Tests rely on index 0 being orig, either as the
    // yardstick or to leave it out.
    std::vector<std::unique_ptr<SWEngine>> v;
    v.emplace_back(new SWEngineOrig);
    v.emplace_back(new SWEngineRA);
    v.emplace_back(new SWEngineAR);
    v.emplace_back(new SWEngineRASSE2);
    v.emplace_back(new SWEngineARSSE2);
    if (cpuHasSSE41()) {
        v.emplace_back(new SWEngineRASSE4);
        v.emplace_back(new SWEngineARSSE4);
    }
    return v;
}

// Marks a number in the table that a row leaves unchecked. No real score or position comes near
// INT_MIN.
constexpr int ANY = INT_MIN;

// One documented alignment. Row 3M7D shows the arithmetic: three matches give 600, a gap of 7
// costs 260 + 6 * 11 = 326, and 274 remains.
struct Case {
    const char* ref;
    const char* alt;
    int strategy;
    const char* cigar;
    // offset is where the alignment starts on the reference and is negative when the alternate
    // hangs over its start, as in 13M at -3. The ends are counts of bases consumed, so they point
    // one past the last aligned base.
    int score, offset, refEnd, altEnd;
};

// Default scores 200, -150, -260, -11.
const Case kCases[] = {
    {"ACGT", "ACGT", 0, "4M", 800, 0, 4, 4},
    // Equal placements: M steps first from the end put the deletion left.
    {"AAAACCCC", "AAAACCC", 1, "4M1D3M", 1140, 0, 8, 7},
    {"AAAACCCC", "AAAACCC", 0, "7M", 1400, 0, 7, 7},
    // Both leading overhangs cannot be free; the insertion wins the tie.
    {"GGGGGACGTACGT", "TTTTTACGTACGT", 0, "5I8M", 1296, 5, 13, 13},
    {"ACGTACGTAC", "TTTACGTACGTAC", 0, "3S10M", 2000, 0, 10, 13},
    {"ACGTACGTAC", "TTTACGTACGTAC", 3, "13M", ANY, -3, 10, 13},
    {"ACGTTTTTTT", "ACG", 1, "3M7D", 274, 0, 10, 3},
    {"ACGTTTTTTT", "ACG", 2, "3M", 600, 0, 3, 3},
    // The best cell on the last reference position beats the last alternate row.
    {"ACGT", "GGGG", 0, "2M2S", 50, 2, 4, 2},
    {"ACGT", "GGGG", 2, "4M", -250, 0, 4, 4},
    {"TTTTACGTTTTT", "GGACGTGG", 4, "2S4M2S", 800, 4, 8, 6},
    {"TTTTACGTTTTT", "GGACGTGG", 0, "2I4M2I", 258, 4, 8, 8},
    // The boundary end cell wins.
    {"AAAA", "CCCC", 0, "4S", 0, 0, 0, 4},
    {"AAAA", "CCCC", 4, "4S", 0, 0, ANY, ANY},
    {"AAAA", "CCCC", 3, "4M", ANY, -4, ANY, ANY},
    // Two gaps of four cost less than four mismatches.
    {"AAAA", "CCCC", 1, "4D4I", -586, 0, 4, 4},
    // Every base inserted: the boundary cell of the alternate-global end.
    {"AAAA", "CCCCCCCCCCCCCCCCCCCC", 2, "20I", -260 - 19 * 11, 0, 0, 20},
    // N matches N, a lower-case base matches its upper-case letter.
    {"ACNNGT", "ACNNGT", 1, "6M", 1200, 0, 6, 6},
    {"acgtACGT", "ACGTacgt", 1, "8M", 1600, 0, 8, 8},
    {"ACXGT", "ACXGT", 1, "5M", 650, 0, 5, 5},
};

}  // namespace

// The rows pin down ties as well as scores, so an engine that finds an equally good but different
// path fails on the CIGAR. In AAAACCCC against AAAACCC, for example, a global end costs one gap, 7
// * 200 - 260 = 1140, while clip drops the last base for free and keeps 1400.
TEST(SmithWatermanEngines, DocumentedCasesOnEveryEngine)
{
    for (auto& e : allEngines()) {
        for (const Case& c : kCases) {
            // Names the engine and the row in every failure below, as the loop shares the same
            // check lines.
            SCOPED_TRACE(std::string(e->name()) + " " + c.ref + "/" + c.alt + " strategy " + std::to_string(c.strategy));
            const Outcome o = run(*e, c.ref, c.alt, c.strategy);
            EXPECT_EQ(o.cigar, c.cigar);
            if (c.score != ANY) {
                EXPECT_EQ(o.score, c.score);
            }
            if (c.offset != ANY) {
                EXPECT_EQ(o.offset, c.offset);
            }
            if (c.refEnd != ANY) {
                EXPECT_EQ(o.refEnd, c.refEnd);
            }
            if (c.altEnd != ANY) {
                EXPECT_EQ(o.altEnd, c.altEnd);
            }
        }
    }
}

namespace {
// Needs a non-empty letters string, since the draw is taken modulo its length.
std::string randomSeq(std::mt19937& rng, int n, const char* letters)
{
    const size_t k = strlen(letters);
    std::string s(n, 'A');
    for (char& ch : s) ch = letters[rng() % k];
    return s;
}

// A copy of s with a few substitutions, insertions and deletions, so that
// the pair aligns with gaps and ties like haplotypes against a window.
std::string mutate(std::mt19937& rng, const std::string& s, const char* letters)
{
    std::string t = s;
    // One to four edits. An erase can take everything, so the loop stops on an empty string, where
    // the position modulo t.size() would divide by zero.
    const int edits = 1 + rng() % 4;
    for (int e = 0; e < edits && !t.empty(); ++e) {
        const size_t at = rng() % t.size();
        switch (rng() % 3) {
        case 0: t[at] = letters[rng() % strlen(letters)]; break;
        case 1: t.insert(at, randomSeq(rng, 1 + rng() % 8, letters)); break;
        // Limited to what is left behind at, so an edit near the end may remove the tail of the
        // sequence, or all of it when at is 0.
        default: t.erase(at, std::min<size_t>(t.size() - at, 1 + rng() % 8)); break;
        }
    }
    // Callers always get at least one base to align.
    if (t.empty()) t = "A";
    return t;
}
}  // namespace

// Any difference in CIGAR, score or positions counts, not just in the score, so the vector engines
// must break ties exactly as orig does.
TEST(SmithWatermanEngines, EnginesAgreeOnRandomPairs)
{
    auto engines = allEngines();
    std::mt19937 rng(20261217);
    // Upper case with N, and the same with lower case mixed in.
    const char* alphabets[] = {"ACGTN", "ACGTNacgtn"};
    // Small scores make equal totals far more frequent than the default ones, which puts the tie
    // rules to the test.
    Parameters small(5, -4, -9, -1);
    int checked = 0;
    for (int round = 0; round < 400; ++round) {
        const char* letters = alphabets[round % 2];
        const int n = 1 + rng() % 500;
        const std::string ref = randomSeq(rng, n, letters);
        // Every third round pairs unrelated sequences; the others edit the reference, so most of
        // the pair aligns.
        const std::string alt = round % 3 == 0 ? randomSeq(rng, 1 + rng() % 500, letters) : mutate(rng, ref, letters);
        // The two branches are a variable and a temporary, so the result is a temporary copy in
        // both cases. Binding it to the const reference keeps it alive to the end of the round.
        const Parameters& p = round % 4 == 3 ? small : Parameters();
        for (int st = 0; st <= 4; ++st) {
            // The yardstick for this pair and strategy; orig runs once and every other engine is
            // held against it.
            const Outcome base = run(*engines[0], ref, alt, st, p);
            for (size_t k = 1; k < engines.size(); ++k) {
                const Outcome other = run(*engines[k], ref, alt, st, p);
                ASSERT_EQ(other, base) << engines[k]->name() << " vs orig, strategy " << st << "\nref " << ref
                                       << "\nalt " << alt;
            }
            ++checked;
        }
    }
    // 400 rounds times 5 strategies.
    EXPECT_EQ(checked, 2000);
}

TEST(SmithWatermanEngines, VectorTwinsAgreeOnLongPairsAndWideScores)
{
    // Lengths up to 1,000 (rarely whole blocks of eight), long gaps, and
    // scores as the UMI pair realignment sets them: its +-10000 pad scores
    // cannot stay in 16-bit lanes and must take the 32-bit route unchanged.
    auto engines = allEngines();
    // Five is the list without SSE4.1. It makes sure the SSE2 twins are there to be compared.
    ASSERT_GE(engines.size(), 5u);
    std::mt19937 rng(99);
    // edge: the widest scores that still run in 16-bit lanes.
    const Parameters dflt, wide(10000, -10000, -10000, -1), edge(250, -250, -240, -20);
    // Proves that the edge scores really take the 16-bit route at these lengths; otherwise the
    // rounds below would not test that limit.
    ASSERT_TRUE(LaneProbe::fits(edge, 1000, 1100));
    // A match score one higher is refused even for 10 by 10 bases, so the limit depends on the
    // scores themselves and not only on the lengths.
    ASSERT_FALSE(LaneProbe::fits(Parameters(251, -250, -240, -20), 10, 10));
    for (int round = 0; round < 60; ++round) {
        const std::string ref = randomSeq(rng, 1 + rng() % 1000, round % 2 ? "ACGTN" : "ACGTNacgtn");
        std::string alt = mutate(rng, ref, "ACGTN");
        // Removes 40 to 59 bases in one piece. The size check leaves at least 20 bases, since the
        // cut starts a third of the way in.
        if (round % 3 == 0 && alt.size() > 60) alt.erase(alt.size() / 3, 40 + rng() % 20);
        // One inserted run of 50 to 99 bases, the counterpart of the long deletion.
        if (round % 3 == 1) alt.insert(alt.size() / 2, randomSeq(rng, 50 + rng() % 50, "ACGT"));
        // Scores repeat every 4 rounds and the long gaps every 3, so within 12 rounds each score
        // set meets a long deletion, a long insertion and a pair without either.
        const Parameters& p = round % 4 == 1 ? wide : round % 4 == 2 ? edge : dflt;
        for (int st = 0; st <= 4; ++st) {
            const Outcome base = run(*engines[0], ref, alt, st, p);
            for (size_t k = 1; k < engines.size(); ++k)
                ASSERT_EQ(run(*engines[k], ref, alt, st, p), base)
                    << engines[k]->name() << " strategy " << st << " round " << round;
        }
    }
}

TEST(SmithWatermanEngines, ShortSequencesAndExtremeOverhangs)
{
    // One-base sequences and very unequal lengths exercise every boundary.
    auto engines = allEngines();
    // All 36 ordered pairs run, including a sequence against itself and one base against 25.
    const char* seqs[] = {"A", "N", "C", "AC", "GGGGGGGGGGGGGGGGGGGGGGGGG", "ACGTNACGTN"};
    for (const char* ref : seqs)
        for (const char* alt : seqs)
            for (int st = 0; st <= 4; ++st) {
                const Outcome base = run(*engines[0], ref, alt, st);
                for (size_t k = 1; k < engines.size(); ++k)
                    EXPECT_EQ(run(*engines[k], ref, alt, st), base) << engines[k]->name() << " " << ref << "/" << alt
                                                                     << " strategy " << st;
            }
}

TEST(SmithWatermanEngines, SubstitutionMatrixAndAlphabet)
{
    // A gap open of -5 makes a deletion plus an insertion cost 10, so a single mismatch of -6 is
    // still the best global path in the one-base checks.
    Parameters p(3, -2, -5, -1);
    p.setAlphabet("ACGT");
    // Four letters plus one last slot shared by everything else: N and # both map to 4. Lower case
    // maps to the slot of its upper-case letter.
    EXPECT_EQ(p.alphabetSize, 5);
    EXPECT_EQ(p.alphabetIndex['a'], 0);
    EXPECT_EQ(p.alphabetIndex['T'], 3);
    EXPECT_EQ(p.alphabetIndex['N'], 4);
    EXPECT_EQ(p.alphabetIndex['#'], 4);
    // An asymmetric matrix: the reference base picks the row on every engine.
    int32_t m[25];
    // Row r is the reference base, column c the alternate base. Above the diagonal a mismatch
    // costs 1, below it 6, so an engine that swaps the two is caught at once.
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) m[r * 5 + c] = r == c ? 4 : (r < c ? -1 : -6);
    // The shared last slot must not count as a match with itself: N against N, or N against x,
    // scores -3.
    m[4 * 5 + 4] = -3;
    // The array lives in the test body and thus outlasts every run made with p or its copy.
    p.w_matrix = m;
    auto engines = allEngines();
    // A is row 0 and C is column 1, above the diagonal; the swapped pair in the next line reads
    // row 1, column 0.
    EXPECT_EQ(run(*engines[0], "A", "C", 1, p).score, -1);
    EXPECT_EQ(run(*engines[0], "C", "A", 1, p).score, -6);
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        // N and x both lie outside the alphabet and must behave as the same letter.
        const std::string ref = randomSeq(rng, 1 + rng() % 80, "ACGTNx");
        const std::string alt = mutate(rng, ref, "ACGTNx");
        for (int st = 0; st <= 4; ++st) {
            const Outcome base = run(*engines[0], ref, alt, st, p);
            for (size_t k = 1; k < engines.size(); ++k) ASSERT_EQ(run(*engines[k], ref, alt, st, p), base);
        }
    }
    // Copies keep their own index table.
    Parameters q = p;
    // Clearing the alphabet of p must leave q intact, which would fail if both shared one table.
    p.setAlphabet(nullptr);
    EXPECT_EQ(p.alphabet, nullptr);
    EXPECT_EQ(p.alphabetSize, 0);
    EXPECT_FALSE(p.alphabetIndex);
    ASSERT_TRUE(q.alphabetIndex);
    EXPECT_EQ(q.alphabetIndex['g'], 2);
}

// With many alternates against one reference, the reference is set once and each align call passes
// only the alternate. The result must equal a run that gets both, also for the second alternate,
// when the engine has already been used.
TEST(SmithWatermanEngines, KeptReferenceRunsTheFullAlignment)
{
    const std::string ref = "NNNNNNNNNNACGTACGTTTGACCANNNNNNNNNN";
    const std::string alts[] = {"NNNNNNNNNNACGTACGTTGACCANNNNNNNNNN", "NNNNNNNNNNACGTACGGGTTTGACCANNNNNNNNNN"};
    const Parameters p;
    for (auto& e : allEngines()) {
        // 40 exceeds the lengths of both alternates, 34 and 37.
        e->setReference(ref.data(), (int)ref.size(), 40, p, OVERHANG_CLIP);
        for (const std::string& alt : alts) {
            Cigar c;
            SWPairwiseAlignmentResult r(&c);
            e->align(alt.data(), (int)alt.size(), r, -1);
            // The extra parentheses keep the commas inside the braces from splitting the macro's
            // arguments.
            EXPECT_EQ((Outcome{formatCigar(c), r.score, r.offset, r.refEnd, r.altEnd}), run(*e, ref, alt, 0)) << e->name();
        }
    }
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// Repeats the same work twice and counts heap allocations, so a buffer that is rebuilt per call
// shows up in the second pass.
TEST(SmithWatermanEngines, RowEnginesAllocateNothingOnceWarm)
{
    std::mt19937 rng(3);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int k = 0; k < 20; ++k) {
        const std::string ref = randomSeq(rng, 100 + rng() % 400, "ACGT");
        pairs.emplace_back(ref, mutate(rng, ref, "ACGT"));
    }
    const Parameters p;
    auto engines = allEngines();
    // Takes out orig, which this promise does not cover.
    engines.erase(engines.begin());
    for (auto& e : engines) {
        Cigar c;
        // Reserved up front so that growth of the caller's own CIGAR is not charged to the engine
        // in the second pass.
        c.reserve(4096);
        SWPairwiseAlignmentResult r(&c);
        long before = 0;
        // The first pass grows the buffers, the second must reuse them.
        for (int pass = 0; pass < 2; ++pass) {
            // Taken anew for each pass; after the loop it holds the count from the start of the
            // second one.
            before = testutil::allocationCount();
            for (const auto& pr : pairs)
                for (int st = 0; st <= 4; ++st) {
                    // The same result object serves all calls, so the previous alignment has to be
                    // cleared first.
                    r.reset();
                    e->align(r, pr.first.data(), (int)pr.first.size(), pr.second.data(), (int)pr.second.size(), p,
                             (OVERHANG_STRATEGY)st);
                }
            // A zero here would mean that the counter is not counting, and the check after the
            // loop would prove nothing.
            if (pass == 0) EXPECT_GT(testutil::allocationCount() - before, 0);
        }
        EXPECT_EQ(testutil::allocationCount() - before, 0) << e->name();
    }
}
#endif

namespace {
// Sets or clears an environment variable for one scope.
struct EnvVar {
    // Kept for the destructor, which clears the variable and does not bring back an earlier value.
    std::string name;
    EnvVar(const char* n, const char* v) : name(n)
    {
        // A null value means unset, which is different from set but empty.
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
    }
    ~EnvVar() { unsetenv(name.c_str()); }
};
}  // namespace

TEST(SmithWatermanEngineChoice, NamesAreExactAndUnknownOnesAreRefused)
{
    // With swimpl unset the choice follows the processor; a given name is taken as it stands.
    const struct {
        const char* value;
        const char* engine;
    } cases[] = {{nullptr, cpuHasSSE41() ? "sse4-ar" : "sse2-ar"},
                 {"orig", "orig"},
                 {"sse2-ra", "sse2-ra"},
                 {"sse2-ar", "sse2-ar"},
                 {"base-ra", "base-ra"},
                 {"base-ar", "base-ar"}};
    for (const auto& c : cases) {
        // Must be in place before create() reads the setting, and stays until the engine of this
        // round is gone.
        EnvVar env("swimpl", c.value);
        std::unique_ptr<SWEngine> e(SWEngine::create());
        EXPECT_STREQ(e->name(), c.engine);
    }
    // Covers wrong case, a trailing space, partial names and an unknown one. The empty string is
    // refused too, so only an unset variable selects the default.
    for (const char* bad : {"ORIG", "base", "base-ar ", "", "avx-ar", "SSE4-AR", "sse4"}) {
        EnvVar env("swimpl", bad);
        try {
            std::unique_ptr<SWEngine> e(SWEngine::create());
            // Reached only if create() did not throw.
            ADD_FAILURE() << "accepted swimpl=" << bad;
        } catch (const InvalidArgument& ex) {
            const std::string what = ex.what();
            // The space after the value makes sure the message quotes all of it, not just the
            // start of a longer name.
            EXPECT_NE(what.find(std::string("swimpl=") + bad + " "), std::string::npos) << what;
            EXPECT_NE(what.find("orig, sse2-ra, sse2-ar, sse4-ra, sse4-ar, base-ra, base-ar"), std::string::npos)
                << what;
        }
    }
}

TEST(SmithWatermanEngineChoice, SSE41EnginesRefusedOnAProcessorWithoutIt)
{
    // A destructor, so the override is reset to -1 however the test ends and later tests are not
    // affected.
    struct Restore {
        ~Restore() { SWEngine::overrideSSE41(-1); }
    } restore;
    // Makes the engine choice behave as on a processor without SSE4.1, whatever this machine has.
    SWEngine::overrideSSE41(0);
    {
        EnvVar env("swimpl", nullptr);
        std::unique_ptr<SWEngine> e(SWEngine::create());
        EXPECT_STREQ(e->name(), "sse2-ar");
    }
    for (const char* name : {"sse4-ar", "sse4-ra"}) {
        EnvVar env("swimpl", name);
        // Refused at the settings check, before any engine exists.
        const int before = SWEngine::instanceCount();
        try {
            SWEngine::checkSettings();
            ADD_FAILURE() << "accepted swimpl=" << name;
        } catch (const RuntimeError& ex) {
            const std::string what = ex.what();
            EXPECT_NE(what.find(std::string("swimpl=") + name), std::string::npos) << what;
            EXPECT_NE(what.find("SSE4.1 instructions are not supported"), std::string::npos) << what;
        }
        // If create() did return an engine, the delete would free it and the missing exception
        // would be reported.
        EXPECT_THROW(delete SWEngine::create(), RuntimeError);
        // Neither the refused check nor the refused creation may leave an engine behind.
        EXPECT_EQ(SWEngine::instanceCount(), before);
    }
    // The engines that need no SSE4.1 stay available by name.
    for (const char* name : {"sse2-ar", "sse2-ra", "base-ar", "orig"}) {
        EnvVar env("swimpl", name);
        std::unique_ptr<SWEngine> e(SWEngine::create());
        EXPECT_STREQ(e->name(), name);
    }
    // The engine is only created and asked for its name here, with no alignment run, so the
    // override may claim SSE4.1 on any machine.
    SWEngine::overrideSSE41(1);
    EnvVar env("swimpl", nullptr);
    std::unique_ptr<SWEngine> e(SWEngine::create());
    EXPECT_STREQ(e->name(), "sse4-ar");
}

TEST(SmithWatermanEngineChoice, OneEnginePerThreadFreedAtThreadExit)
{
    // Counts are compared with this value because the main thread may already hold an engine from
    // an earlier test.
    const int before = SWEngine::instanceCount();
    SWEngine* mine = nullptr;
    std::thread t([&] {
        SWPairwiseAlignment a(OVERHANG_CLIP), b(OVERHANG_GLOBAL);
        // Two aligners with different strategies share the thread's engine, so the strategy cannot
        // be a fixed property of the engine.
        EXPECT_EQ(a.engine, b.engine);
        mine = a.engine;
        EXPECT_EQ(SWEngine::instanceCount(), before + 1);
        Cigar c;
        SWPairwiseAlignmentResult r(&c);
        a.align(r, "ACGT", 4, "ACGT", 4, Parameters());
        EXPECT_EQ(formatCigar(c), "4M");
    });
    // The count is read only after the join, when the thread has ended and its engine has been
    // destroyed.
    t.join();
    EXPECT_EQ(SWEngine::instanceCount(), before);
    // A later thread must be given an engine of its own after the first one was freed.
    std::thread u([&] {
        SWPairwiseAlignment a(OVERHANG_CLIP);
        SWPairwiseAlignment b(OVERHANG_CLIP);
        EXPECT_EQ(a.engine, b.engine);
        EXPECT_EQ(SWEngine::instanceCount(), before + 1);
    });
    u.join();
    EXPECT_EQ(SWEngine::instanceCount(), before);
    (void)mine;
    // Two live threads hold two engines at once.
    SWEngine* e1 = nullptr;
    SWEngine* e2 = nullptr;
    std::thread v([&] {
        e1 = SWEngine::getThreadEngine();
        // The inner thread runs and is joined while the outer one still lives, so e1 exists when
        // e2 is made and the two addresses cannot be one reused block.
        std::thread w([&] { e2 = SWEngine::getThreadEngine(); });
        w.join();
    });
    v.join();
    // Both engines are gone by now; only the pointer values are compared.
    EXPECT_NE(e1, e2);
    EXPECT_EQ(SWEngine::instanceCount(), before);
}

TEST(SmithWatermanEngineChoice, ProblemDumpsOnlyWhenCapped)
{
    // swcap is read once per process, so the dump runs in a child process.
    char exe[4096];
    // readlink writes no terminating zero, so one byte is held back for it and set below.
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(len, 0);
    exe[len] = '\0';
    for (const char* cap : {"", "2"}) {
        // Puts swcap=2 in front of the command, or nothing at all for the run without a cap.
        std::string cmd = std::string(*cap ? "swcap=" : "") + cap + (*cap ? " " : "") + std::string(exe) +
                          " --gtest_filter=SmithWatermanDumpChild.* --gtest_also_run_disabled_tests 2>/dev/null";
        FILE* f = popen(cmd.c_str(), "r");
        ASSERT_TRUE(f);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
        // The first > in the output marks the start of the dump.
        const size_t first = out.find('>');
        if (!*cap) {
            EXPECT_EQ(first, std::string::npos) << out;
            continue;
        }
        ASSERT_NE(first, std::string::npos) << out;
        // Cuts the dump out of the test runner's own output, up to the line that reports the child
        // test as passed.
        const std::string dump = out.substr(first, out.find("[       OK", first) - first);
        const std::string seq61(61, 'C');
        // The second score adds up as 200 - 150 for 2M, -260 - 11 for 2D and -260 - 58 * 11 for
        // 59I, together -1119. Sequences wrap after 60 bases, so 61 C's take two lines.
        const std::string expected = ">ref 0 200,-150,-260,-11 4\nACGT\n"
                                     ">seq1 4M 0,800,4,4\nACGT\n"
                                     ">ref 1 200,-150,-260,-11 61\nACGT\n"
                                     ">seq2 2M2D59I 0,-1119,4,61\n" +
                                     seq61.substr(0, 60) + "\nC\n";
        EXPECT_EQ(dump, expected);
    }
}

TEST(SmithWatermanEngineChoice, EngineAndSetSwitchesAreLoggedOnce)
{
    char exe[4096];
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(len, 0);
    exe[len] = '\0';
    // Without settings only the engine is reported; with them the engine line names its source and
    // each switch gets a line of its own.
    const struct {
        const char* env;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {std::string("Smith-Waterman engine ") + (cpuHasSSE41() ? "sse4-ar" : "sse2-ar")}},
        {"swimpl=orig stitch=0 swdbg=1",
         {"Smith-Waterman engine orig (swimpl)", "Smith-Waterman switch stitch=0", "Smith-Waterman switch swdbg=1"}},
    };
    for (const auto& c : cases) {
        // env -u strips settings inherited from the caller. The order of the redirections matters:
        // stderr goes to the pipe first, and only then is stdout thrown away.
        const std::string cmd = std::string("env -u swimpl -u stitch -u swdbg -u swcap ") + c.env + " " + exe +
                                " --gtest_filter=SmithWatermanLogChild.* --gtest_also_run_disabled_tests 2>&1 >/dev/null";
        FILE* f = popen(cmd.c_str(), "r");
        ASSERT_TRUE(f);
        std::vector<std::string> got;
        char buf[4096];
        while (fgets(buf, sizeof buf, f)) {
            std::string l(buf);
            // Anything a log line carries in front of this text is ignored.
            const size_t at = l.find("Smith-Waterman ");
            if (at != std::string::npos) got.push_back(l.substr(at, l.find_last_not_of('\n') + 1 - at));
        }
        pclose(f);
        // Compares the whole list, so a line repeated by the child's second thread fails, as does
        // a changed order.
        EXPECT_EQ(got, c.expected) << c.env;
    }
}

// Disabled so that it runs only as a child of the logging test. The first thread ends before the
// second starts, so two engines are made in turn and the second must log nothing.
TEST(SmithWatermanLogChild, DISABLED_TwoThreads)
{
    std::thread a([] { SWPairwiseAlignment s(OVERHANG_CLIP); });
    a.join();
    std::thread b([] { SWPairwiseAlignment s(OVERHANG_CLIP); });
    b.join();
}

// Produces the three problems for the dump test, which starts it as a child process with and
// without swcap.
TEST(SmithWatermanDumpChild, DISABLED_Problems)
{
    SWEngineOrig e;
    const std::string seq61(61, 'C');
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    e.align(r, "ACGT", 4, "ACGT", 4, Parameters(), OVERHANG_CLIP);
    r.reset();
    // Global, so that all 61 alternate bases must be accounted for and the dump shows both gap
    // kinds and a wrapped sequence.
    e.align(r, "ACGT", 4, seq61.data(), 61, Parameters(), OVERHANG_GLOBAL);
    r.reset();
    // The cap is reached: nothing more is written.
    e.align(r, "ACGT", 4, "ACGT", 4, Parameters(), OVERHANG_CLIP);
    fflush(stdout);
}
