/*
 * Checks an edit distance that takes shortcuts against a plain full-table Levenshtein and against
 * worked examples. Distances within the configured maximum must be exact; above it, a result only
 * has to exceed the maximum, which is what allows early exits. Further tests cover two-part
 * barcodes, the quick exceeds() test that may rule out a pair beforehand, and very long inputs.
 * Where allocations are counted, the last test demands that repeated calls allocate nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "readdata/filters/EditDistance.h"

namespace {

// The maximum selects the mode: -1 gives the full distance, 0 compares position by position, and a
// positive value lets the calculation stop once the distance must be larger.
EditDistanceCalc calc(int bound, int maxd, int dangling, int check) {
    EditDistanceCalc c;
    c.compositionBound = bound;
    c.maxDistance = maxd;
    c.dangling = dangling;
    c.checkComposition = check;
    return c;
}

int dist(const EditDistanceCalc& c, const std::string& a, const std::string& b) {
    return c.distance(a.data(), (int)a.size(), b.data(), (int)b.size());
}

// The whole table, no shortcuts.
int levenshtein(const std::string& a, const std::string& b) {
    std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
    // The borders hold the cost of turning a prefix into the empty string, which is its length.
    // Each inner cell then takes the cheapest of deletion, insertion and match or substitution.
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = (int)i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = (int)j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j)
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
    return d[a.size()][b.size()];
}

TEST(EditDistanceTest, HammingAndComposition) {
    EXPECT_EQ(hammingDistance("ACGT", "ACGA", 4), 1);
    EXPECT_EQ(hammingDistance("ACGT", "TGCA", 4), 4);
    EXPECT_EQ(hammingDistance("acgt", "ACGT", 4), 4);  // case-sensitive
    EXPECT_EQ(hammingDistance("ACGT", "ACGA", 0), 0);
    // A negative length counts as empty instead of running through memory.
    EXPECT_EQ(hammingDistance("ACGT", "ACGA", -3), 0);

    BaseComposition a, b;
    countBaseComposition("ACGTNacgt", 9, a);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a[3], 1);
    EXPECT_EQ(a[4], 5);  // N and lower case are "other"
    countBaseComposition("ACGT", 4, a);  // adds, does not clear
    EXPECT_EQ(a[0], 2);
    countBaseComposition("TTTTTTTT", 8, b);
    // After two counts, a holds two of each base and five others, while b holds eight T. The
    // differences add up to 17.
    EXPECT_EQ(a.distance(b), 2 + 2 + 2 + 6 + 5);
    countBaseComposition("AAA", -1, b);
    // The negative length above adds nothing, so the count of A stays at zero.
    EXPECT_EQ(b[0], 0);
}

TEST(EditDistanceTest, Examples) {
    struct Case {
        const char* a;
        const char* b;
        int bound, maxd, dangling, check;
        // Above the maximum, the result is just a value over the limit. ACGTACGT against eight T
        // is truly 6 apart but gives 3 for a maximum of 2, and INT_MAX marks different lengths in
        // Hamming mode.
        int want;
    } cases[] = {
        {"ACGTACGT", "ACGTACGTA", 0, 0, 0, 0, INT_MAX},      // Hamming mode, lengths differ
        {"ACGTACGT", "TGCATGCA", 0, 0, 0, 1, 8},             // Hamming mode, above any bound
        {"", "", 2, 2, 0, 1, 0},
        {"", "", 2, 2, 1, 1, 0},
        {"", "", 0, 0, 0, 0, 0},
        {"", "", 0, -1, 0, 0, 0},
        {"", "ACGTA", 0, -1, 0, 0, 5},
        {"", "ACGTA", 0, -1, 1, 0, 5},
        {"ACGTACGT", "ACGTACGTACG", 2, 2, 0, 1, 3},          // length test
        {"ACGTACGT", "ACGAACGA", 2, 2, 0, 1, 2},             // Hamming shortcut
        {"ACGTACGT", "TTTTTTTT", 2, 2, 0, 1, 3},             // composition pre-check
        {"ACGTACGT", "TTTTTTTT", 2, 2, 0, 0, 3},             // row-minimum exit instead
        {"ACGTA", "ACGT", 2, 2, 1, 1, 0},                    // dangling end forgiven
        {"ACGTA", "ACGT", 2, 2, 0, 1, 1},
        {"AAAAAA", "CCCCCCG", 0, 1, 0, 0, 2},                // row-minimum exit at row 2
        {"ACGTACGT", "CGTACGTA", 0, -1, 0, 0, 2},            // shift: one deletion, one insertion
    };
    for (const Case& c : cases)
        EXPECT_EQ(dist(calc(c.bound, c.maxd, c.dangling, c.check), c.a, c.b), c.want)
            << c.a << " / " << c.b << " bound " << c.bound << " max " << c.maxd << " dangling " << c.dangling;
}

TEST(EditDistanceTest, Dual) {
    EditDistanceCalc c = calc(2, 2, 0, 1);
    // With the last argument 1 both texts are split at '-' and the larger distance of the two part
    // pairs counts; a '-' in only one of them gives INT_MAX. With 0 the '-' is an ordinary
    // character, so ACGT and AC-GT are one insertion apart.
    auto dual = [&](const std::string& a, const std::string& b, int d) {
        return c.distanceDual(a.data(), (int)a.size(), b.data(), (int)b.size(), d);
    };
    EXPECT_EQ(dual("AC-GT", "AC-GA", 1), 1);
    EXPECT_EQ(dual("ACGT", "AC-GT", 1), INT_MAX);
    EXPECT_EQ(dual("AC-GT", "ACGT", 1), INT_MAX);
    EXPECT_EQ(dual("ACGT", "AC-GT", 0), 1);
    EXPECT_EQ(dual("-", "-", 1), 0);
    EXPECT_EQ(dual("AAAA-C", "AA-CC", 1), 2);  // the larger of heads (2) and tails (1)
    // A '-' beyond the given length does not count, and nothing past the
    // length is read (the buffers are not NUL-terminated).
    char a[5] = {'A', 'C', 'G', 'T', '-'};
    char b[5] = {'A', '-', 'G', 'T', 'T'};
    // Length 4 hides the '-' at index 4 of a, while b has one at index 1, so only one text counts
    // as split.
    EXPECT_EQ(c.distanceDual(a, 4, b, 4, 1), INT_MAX);
    EXPECT_EQ(c.distanceDual(a, 5, b, 5, 1), 3);  // heads ACGT/A (3), tails ""/"GTT" (3)
}

TEST(EditDistanceTest, RandomPairsAgainstFullTable) {
    std::mt19937 rng(17);
    const char letters[] = "ACGT";
    auto randomSeq = [&](int len) {
        std::string s(len, 'A');
        for (char& ch : s) ch = letters[rng() % 4];
        return s;
    };
    // Mutate a copy so that near pairs (what the bounds are about) are common.
    auto mutate = [&](std::string s) {
        int edits = rng() % 5;
        for (int e = 0; e < edits; ++e) {
            int kind = rng() % 3;
            // The position may equal the length, which is valid for an insertion at the end.
            // Substitution and deletion need an existing base and are skipped there.
            size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
            if (kind == 0 && at < s.size()) s[at] = letters[rng() % 4];
            else if (kind == 1 && s.size() < 30) s.insert(s.begin() + at, letters[rng() % 4]);
            else if (kind == 2 && at < s.size()) s.erase(s.begin() + at);
        }
        return s;
    };
    int compared = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string a = randomSeq(rng() % 31);
        // Odd rounds compare a with a mutated copy and even rounds use unrelated sequences, so
        // distances on both sides of the limits occur.
        std::string b = (n % 2) ? mutate(a) : randomSeq(rng() % 31);
        const int truth = levenshtein(a, b);
        EXPECT_EQ(dist(calc(0, -1, 0, 0), a, b), truth) << a << " " << b;
        for (int m = 1; m <= 4; ++m) {
            for (int check = 0; check <= 1; ++check) {
                // The contract under test: up to m the answer is the true distance, while above m
                // any larger value will do. The composition check may save work but must not
                // change this.
                const int got = dist(calc(m, m, 0, check), a, b);
                if (truth <= m)
                    EXPECT_EQ(got, truth) << a << " " << b << " max " << m << " check " << check;
                else
                    EXPECT_GT(got, m) << a << " " << b << " max " << m << " check " << check;
                ++compared;
            }
        }
    }
    // Each pair is tried with four maxima, with and without the composition check, so eight
    // comparisons per pair must have run.
    EXPECT_EQ(compared, 20000 * 8);
}

// The band bound never rejects a pair distance() puts within e, and it
// rejects nearly every pair above e (the walk and exit rules of the full
// programme are what it leaves undecided).
TEST(EditDistanceTest, ExceedsRejectsOnlyPairsAboveTheBound) {
    std::mt19937 rng(23);
    const char letters[] = "ACGT";
    auto randomSeq = [&](int len) {
        std::string s(len, 'A');
        for (char& ch : s) ch = letters[rng() % 4];
        return s;
    };
    auto mutate = [&](std::string s) {
        for (int e = rng() % 4; e > 0; --e) {
            const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
            const int kind = rng() % 3;
            if (kind == 0 && at < s.size()) s[at] = letters[rng() % 4];
            else if (kind == 1) s.insert(s.begin() + at, letters[rng() % 4]);
            else if (at < s.size()) s.erase(s.begin() + at);
        }
        return s;
    };
    long above = 0, rejected = 0, within = 0;
    for (int n = 0; n < 20000; ++n) {
        // Barcode-like lengths mostly, some long enough for the heap rows.
        const int len = n % 100 == 0 ? 140 + rng() % 20 : rng() % 25;
        const std::string a = randomSeq(len);
        // One pair in three is unrelated, with lengths at most two apart, so that length alone
        // does not settle most pairs.
        const std::string b = n % 3 ? mutate(a) : randomSeq(std::max(0, len + (int)(rng() % 5) - 2));
        for (const int m : {-1, 0, 1, 2, 3})
            for (const int dangling : {0, 1})
                for (const int check : {0, 1})
                    for (const int bound : {0, 2}) {
                        const EditDistanceCalc c = calc(bound, m, dangling, check);
                        const int d = dist(c, a, b);
                        // The bounds tested go up to the configured maximum, or up to 3 when the
                        // maximum is -1 or 0.
                        for (int e = 0; e <= (m > 0 ? m : 3); ++e) {
                            const bool x = c.exceeds(a.data(), (int)a.size(), b.data(), (int)b.size(), e);
                            // A pair within e must not be rejected, as a caller that skips the
                            // full distance on true would lose a valid match. The opposite error
                            // only costs time, so it is counted instead of failing at once.
                            if (d <= e) {
                                ++within;
                                EXPECT_FALSE(x) << a << " " << b << " m " << m << " dangling " << dangling << " check "
                                                << check << " bound " << bound << " e " << e << " d " << d;
                            } else {
                                ++above;
                                rejected += x;
                            }
                        }
                    }
    }
    EXPECT_GT(within, 100000);
    // An exceeds() that returned false for everything would pass the check inside the loop, so at
    // least about 97 percent of the pairs above the bound must be rejected.
    EXPECT_GT(rejected, above * 97 / 100) << rejected << " of " << above;
}

TEST(EditDistanceTest, LongInputsAreExactAndSafe) {
    // Longer than the stack rows: a 20,000-base tag must not overflow the stack.
    std::string a(20000, 'A'), b(20000, 'A');
    b[100] = 'C';
    b[19000] = 'G';
    b[5000] = 'T';
    EXPECT_EQ(dist(calc(0, -1, 0, 0), a, b), 3);
    std::string c = a.substr(0, 19990);
    EXPECT_EQ(dist(calc(0, -1, 0, 0), a, c), 10);
    // The lengths differ by ten, which is already over the maximum of 2, so the answer is 3 and
    // not 10.
    EXPECT_EQ(dist(calc(2, 2, 0, 1), a, c), 3);
    EXPECT_EQ(dist(calc(0, -1, 1, 0), a, c), 10 - 1);  // K = 1 here: one base forgiven
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
TEST(EditDistanceTest, NoAllocationPerCall) {
    // At 300 bases these texts are too long for the stack rows, so they exercise the storage that
    // is kept between calls.
    const std::string longA(300, 'A'), longB = std::string(150, 'C') + std::string(150, 'A');
    EditDistanceCalc modes[] = {calc(2, 2, 0, 1), calc(2, 2, 1, 1), calc(0, -1, 0, 0), calc(0, 0, 0, 0)};
    for (const EditDistanceCalc& c : modes) {  // warm the per-thread rows
        dist(c, longA, longB);
        c.exceeds(longA.data(), 300, longB.data(), 300, 0);
    }
    // The count is taken after the warm-up, so the first growth of the per-thread rows is not held
    // against the calls below.
    const long before = testutil::allocationCount();
    // Adding the results to a volatile keeps the compiler from removing calls whose values are
    // otherwise unused.
    volatile int sink = 0;
    for (int n = 0; n < 1000; ++n)
        for (const EditDistanceCalc& c : modes) {
            sink += c.distance("ACGTACGTACGTACGT", 16, "ACGTTCGTACGAACGG", 16);
            sink += c.distance("ACGTACGTACGTACGT", 16, "CGTACGTACGTACGT", 15);
            sink += c.distance(longA.data(), 300, longB.data(), 300);
            sink += c.distanceDual("AC-GT", 5, "AC-GA", 5, 1);
            sink += c.exceeds(longA.data(), 300, longB.data(), 300, 0);
        }
    EXPECT_EQ(testutil::allocationCount(), before);
}
#endif

} // namespace
