/*
 * Pins the text helpers by tables of input and expected output: splitting, parsing of flags and
 * numbers, range messages, fixed-decimal printing and cutting text at line ends. The parsers
 * return 0 on success, 22 for text they cannot read and 34 for a number out of range, and the
 * tables fix what the output variable holds after each. Printing is compared with snprintf over
 * chosen and generated values. Cutting is checked by walking the pieces from the start of the text
 * to its end.
 */
#include "base/StringUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

using Strings = std::vector<std::string>;

// The number of pieces is one more than the number of separators, so empty text gives one empty
// piece and a trailing comma gives a last empty one, unlike split_string below.
TEST(StringUtilTest, SplitByChar) {
    struct { const char* text; Strings want; } cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {",a,,b,", {"", "a", "", "b", ""}},
        {",", {"", ""}},
    };
    for (auto& c : cases) EXPECT_EQ(split_by_char(c.text, ','), c.want) << c.text;
}

TEST(StringUtilTest, SplitStringAndInplace) {
    // Both keep inner empty pieces and drop a trailing empty one.
    struct { const char* text; const char* sep; Strings want; } cases[] = {
        {"", ",", {}},
        {"a", ",", {"a"}},
        {"a,b,", ",", {"a", "b"}},
        {",a,,b", ",", {"", "a", "", "b"}},
        {",", ",", {""}},
        {"a::b:c", "::", {"a", "b:c"}},
        {"a\t\tb\t", "\t", {"a", "", "b"}},
        {"abc", "", {"abc"}},
    };
    for (auto& c : cases) {
        // An entry already in the vector must survive, as the split appends.
        Strings got{"keep"};
        split_string(c.text, c.sep, got);
        Strings want{"keep"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(got, want) << "split_string " << c.text;

        // The call takes a writable char*, so it gets a fresh copy of the text and not the
        // literal. The copy stays alive until the pieces have been compared.
        std::string buf(c.text);
        std::vector<char*> pieces;
        char sentinel[] = "x";
        pieces.push_back(sentinel);  // not cleared
        split_inplace(&buf[0], c.sep, pieces);
        // One more than wanted, for the sentinel. This has to stop the test on a mismatch, because
        // the loop below indexes by the wanted count.
        ASSERT_EQ(pieces.size(), c.want.size() + 1) << "split_inplace " << c.text;
        // Comparing a char* with a string reads up to the terminator, so each piece must end in
        // its own: the first piece of "a,b," has to read as "a" alone.
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(pieces[i + 1], c.want[i]);
    }
    std::vector<std::string> none;
    // A null text counts as no text and appends nothing.
    split_string(nullptr, ",", none);
    EXPECT_TRUE(none.empty());
}

TEST(StringUtilTest, SplitToPairsAndMap) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    using Map = std::map<std::string, std::string>;
    // Only the first '=' divides, so "a=b=c" gives the value "b=c"; a piece without one is a key
    // with an empty value. For a repeated key the pairs keep both entries in order, while the map
    // keeps the last.
    struct { const char* text; Pairs pairs; Map map; } cases[] = {
        {"", {}, {}},
        {"b=2,a=1", {{"b", "2"}, {"a", "1"}}, {{"a", "1"}, {"b", "2"}}},
        {"k=1,k=2", {{"k", "1"}, {"k", "2"}}, {{"k", "2"}}},
        {"flag,x=", {{"flag", ""}, {"x", ""}}, {{"flag", ""}, {"x", ""}}},
        {"a=b=c", {{"a", "b=c"}}, {{"a", "b=c"}}},
        {",a=1,", {{"", ""}, {"a", "1"}}, {{"", ""}, {"a", "1"}}},
    };
    for (auto& c : cases) {
        Pairs pairs;
        split_to_pairs(c.text, ",", "=", pairs);
        EXPECT_EQ(pairs, c.pairs) << c.text;
        Map map;
        split_to_map(c.text, ",", "=", map);
        EXPECT_EQ(map, c.map) << c.text;
    }
    Map map;
    split_to_map("AC=3;DB;AF=0.5", ";", "=", map);
    EXPECT_EQ(map, (Map{{"AC", "3"}, {"AF", "0.5"}, {"DB", ""}}));
}

TEST(StringUtilTest, StrToBool) {
    // Letter case does not matter, but the whole text must be the word: a leading space or a
    // trailing letter gives 22.
    struct { const char* text; int rc; bool value; } cases[] = {
        {"true", 0, true}, {"TRUE", 0, true}, {"False", 0, false}, {"false", 0, false},
        {"1", 22, true}, {"", 22, true}, {"truex", 22, true}, {" true", 22, true},
        {nullptr, 22, true},
    };
    for (auto& c : cases) {
        bool out = true;  // unchanged on failure
        EXPECT_EQ(str_to_bool(c.text, &out), c.rc) << (c.text ? c.text : "null");
        EXPECT_EQ(out, c.value) << (c.text ? c.text : "null");
        // The reference form must agree with the pointer form on both code and value.
        bool ref = true;
        EXPECT_EQ(str_to_bool(c.text, ref), c.rc);
        EXPECT_EQ(ref, c.value);
    }
}

TEST(StringUtilTest, StrToDouble) {
    // Leading blanks and trailing text are accepted, so "  -2e3xyz" reads as -2000. Unreadable
    // text leaves the 7 in place, while overflow does write a value, the largest finite one with
    // the right sign.
    struct { const char* text; int rc; double value; } cases[] = {
        {"1.5", 0, 1.5},
        {"  -2e3xyz", 0, -2000},
        {"0x10", 0, 16},
        {"abc", 22, 7},
        {"", 22, 7},
        {nullptr, 22, 7},
        {"1e999", 34, DBL_MAX},
        {"-1e999", 34, -DBL_MAX},
        {"1e-400", 34, 0},  // underflow keeps the tiny value, never a huge one
        {"-1e-400", 34, -0.0},
    };
    for (auto& c : cases) {
        double out = 7;
        EXPECT_EQ(str_to_double(c.text, &out), c.rc) << (c.text ? c.text : "null");
        EXPECT_EQ(out, c.value) << (c.text ? c.text : "null");
    }
    double out = 0;
    // A spelled-out infinity is a valid number and stays infinite; 1e999 in the table above is an
    // overflow and is clamped.
    EXPECT_EQ(str_to_double("inf", &out), 0);
    EXPECT_TRUE(std::isinf(out));
}

TEST(StringUtilTest, StrToDoubleRange) {
    // A number outside the bounds gives 34 and the nearer bound, so 1.5 becomes 1; NaN gives the
    // lower bound. Unreadable text leaves the 9. Underflow to a value within the bounds counts as
    // success here, though str_to_double reports 34 for the same text.
    struct { const char* text; double lo, hi; int rc; double value; } cases[] = {
        {"0.5", 0, 1, 0, 0.5},
        {"0", 0, 1, 0, 0},
        {"1", 0, 1, 0, 1},
        {" 0.25 trailing", 0, 1, 0, 0.25},
        {"1.5", 0, 1, 34, 1},
        {"-0.1", 0, 1, 34, 0},
        {"x", 0, 1, 22, 9},
        {"1e999", 0, 1, 34, 1},
        {"-1e999", 0, 1, 34, 0},
        {"1e-400", 0, 1, 0, 0},
        {"nan", 0, 1, 34, 0},
        {"5", 0, DBL_MAX, 0, 5},
    };
    for (auto& c : cases) {
        // Every argument form gives the same code and value.
        double a = 9, b = 9, d = 9;
        EXPECT_EQ(str_to_double_range(c.text, c.lo, c.hi, &a), c.rc) << c.text;
        EXPECT_EQ(str_to_double_range(c.text, c.lo, c.hi, b), c.rc) << c.text;
        // This form takes the bounds by pointer as well.
        EXPECT_EQ(str_to_double_range(c.text, &c.lo, &c.hi, &d), c.rc) << c.text;
        EXPECT_EQ(a, c.value) << c.text;
        EXPECT_EQ(b, c.value) << c.text;
        EXPECT_EQ(d, c.value) << c.text;
    }
}

TEST(StringUtilTest, RangeText) {
    // A bound at the limit of int is no real bound, so the message names only the other one.
    struct { int lo, hi; const char* want; } ints[] = {
        {0, 255, "out of range [0, 255]"},
        {1, INT_MAX, "not an integer >= 1"},
        {INT_MIN, 10, "not an integer <= 10"},
        {-1, -1, "out of range [-1, -1]"},
    };
    for (auto& c : ints) EXPECT_EQ(range_text<int>(c.lo, c.hi), c.want);
    // DBL_MAX as the upper bound is dropped in the same way. The lower -DBL_MAX in the last check
    // is printed in full: a sign, 309 digits, a point and six decimals make 317 characters, and
    // 1e300 makes 308.
    struct { double lo, hi; const char* want; } dbls[] = {
        {0, 1, "out of range [0.000000, 1.000000]"},
        {0, 100, "out of range [0.000000, 100.000000]"},
        {0.5, DBL_MAX, "not a double >= 0.500000"},
    };
    for (auto& c : dbls) EXPECT_EQ(range_text<double>(c.lo, c.hi), c.want);
    // The widest bounds still print whole.
    EXPECT_EQ(range_text<double>(-DBL_MAX, 1e300).size(), strlen("out of range [, ]") + 317 + 308);
}

TEST(StringUtilTest, AppendFixedPrintsAsPrintf) {
    // The longest value printed here, 1e300 with four decimals, takes 306 characters, so the
    // buffer holds it whole.
    auto printed = [](double v, int decimals) {
        char buf[400];
        snprintf(buf, sizeof buf, "%.*f", decimals, v);
        return std::string(buf);
    };
    // The leading "x" shows that the text is appended: if it were overwritten, dropping the first
    // character would spoil the comparison.
    auto appended = [](double v, int decimals) {
        std::string out = "x";
        append_fixed(out, v, decimals);
        return out.substr(1);
    };
    // Exact ties go to the even digit; near-ties by the exact binary value;
    // subnormals, the 2^52 and 2^53 edges, and values the library prints.
    const double edges[] = {0.0, 0.125, 0.375, 0.625, 2.5, 3.5, 0.25, 0.75, 0.05, 0.35, 1.005, 2.675, 99.95,
                            99.995, 100.0, 30.01 + 1e-12, 1e-12, 0.0049999999999999999, 0.005, 0.0005, 0.0015,
                            4.9e-324, 2.2250738585072014e-308, 1e-310, 4503599627370495.5, 4503599627370496.0,
                            9007199254740991.0, 9007199254740992.0, 1e300, -0.0, -1.5, -0.125,
                            std::numeric_limits<double>::infinity(), std::nan("")};
    // With two decimals 0.125 is an exact tie and prints 0.12, while 2.675 is stored slightly
    // below its decimal form and prints 2.67.
    for (double v : edges)
        for (int d = 0; d <= 4; d++) EXPECT_EQ(appended(v, d), printed(v, d)) << v << " at " << d;
    // Random values over many scales, and random dyadic values (every tie).
    uint64_t state = 88172645463325252ull;
    // A xorshift generator with a fixed start, so a failure repeats from run to run. The state
    // must not be 0, which would give only zeros.
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    size_t wrong = 0;
    for (int i = 0; i < 200000; i++) {
        const uint64_t r = next();
        double v;
        if (i % 2) {
            // The top 53 bits convert to a double exactly, and scaling by a power of two keeps
            // them exact, so true ties do occur.
            v = std::ldexp((double)(r >> 11), -(int)(next() % 80));
        } else {
            // A fraction in [0, 1) times a power of ten from 1e-4 to 1e15.
            v = (double)(r >> 11) / 9007199254740992.0 * std::pow(10.0, (double)(next() % 20) - 4);
        }
        const int d = (int)(next() % 4);
        // The count goes up on every mismatch, but only the first five are printed, so a broken
        // routine does not flood the log.
        if (appended(v, d) != printed(v, d) && wrong++ < 5) ADD_FAILURE() << v << " at " << d;
    }
    EXPECT_EQ(wrong, 0u);
}

}  // namespace

// Pieces cover the text in order without a gap, and every piece but the last
// ends at a newline, at the text's end or is empty.
TEST(StringUtilTest, CutAtNewlinesGivesWholeLines) {
    const std::string texts[] = {"", "no newline", "a\n", "a\nbb\nccc\n", "line\nlast without newline",
                                 std::string(100, 'x') + "\n" + std::string(3, 'y') + "\n\n\nz"};
    for (const std::string& t : texts)
        for (size_t parts : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(7), size_t(200)}) {
            // With 200 parts there are more parts than bytes in every text here, so many pieces
            // must be empty; the checks below allow for that.
            const auto pieces = cut_at_newlines(t.data(), t.size(), parts);
            // Asking for 0 parts gives one piece, as asking for 1 does.
            ASSERT_EQ(pieces.size(), std::max<size_t>(parts, 1)) << t;
            const char* at = t.data();
            for (size_t i = 0; i < pieces.size(); ++i) {
                // Each piece has to start where the one before it ended, which rules out gaps and
                // overlaps.
                EXPECT_EQ(pieces[i].first, at) << t << " part " << i << " of " << parts;
                EXPECT_LE(pieces[i].first, pieces[i].second);
                // An empty piece has no last character of its own, and one that reaches the end of
                // the text may lack a newline, so both are left out.
                if (i + 1 < pieces.size() && pieces[i].second > pieces[i].first &&
                    pieces[i].second < t.data() + t.size())
                    EXPECT_EQ(pieces[i].second[-1], '\n') << t << " part " << i << " of " << parts;
                at = pieces[i].second;
            }
            EXPECT_EQ(at, t.data() + t.size()) << t << " in " << parts;
        }
    // Sizes follow the cut points: three equal lines in three parts.
    const std::string even = "aaa\nbbb\nccc\n";
    // Even cuts of these 12 bytes fall at 4 and 8. Both are line starts already, yet each moves
    // past the next newline, to 8 and 12, so the first piece gets two lines and the last none.
    const auto pieces = cut_at_newlines(even.data(), even.size(), 3);
    EXPECT_EQ(std::string(pieces[0].first, pieces[0].second), "aaa\nbbb\n");
    EXPECT_EQ(std::string(pieces[1].first, pieces[1].second), "ccc\n");
    EXPECT_EQ(pieces[2].first, pieces[2].second);
}
