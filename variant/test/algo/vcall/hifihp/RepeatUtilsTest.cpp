/*
 * Checks the repeat model from packing a context into a Code, through collecting length histograms
 * and fitting them, to parsing model text and looking up distributions. The helpers build contexts
 * from letters and pass models and statistics through temporary files or memory handles, so the
 * tests compare exact text and table rows. A histogram or row for count n has 3n entries, indexed
 * by observed length. Fitted rows hold -10 log10 of a probability with -1 for a missing entry,
 * whereas parsed rows hold plain log10 with the gaps filled in.
 */
#include "algo/vcall/hifihp/RepeatUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "TestUtil.h"
#include "base/Exception.h"
#include "readdata/IOHandle.h"
#include "readdata/MemoryIOHandle.h"

using namespace RepeatUtils;
using testutil::readFile;
using testutil::TempDir;

namespace {

// A context given as reference text: L flank bases, one unit, L flank bases.
Code ctx(const std::string& left, const std::string& unit, const std::string& right, int count)
{
    // Only the left flank's length is passed on, so both flanks must be equally long.
    return makeCode(count, unit.data(), int(unit.size()), int(left.size()), left.data(), right.data());
}

std::string writeModel(const Model& m)
{
    TempDir dir("repmodel");
    std::string path = dir / "model.txt";
    std::unique_ptr<IOHandle> h(IOHandle::open(path.c_str(), "w"));
    EXPECT_TRUE(h);
    EXPECT_TRUE(m.write(h.get()));
    // The handle is closed before the file is read back, so that buffered text has reached it. The
    // checks above are EXPECT because ASSERT cannot be used in a function that returns a value.
    h->close();
    h.reset();
    return readFile(path);
}

std::string printStat(const Stat& s)
{
    TempDir dir("repstat");
    std::string path = dir / "detail.txt";
    FILE* f = fopen(path.c_str(), "w");
    EXPECT_TRUE(f);
    s.print(f);
    fclose(f);
    return readFile(path);
}

Stat::Hist hist(std::initializer_list<uint32_t> v) { return Stat::Hist(v); }

}  // namespace

TEST(RepeatUtilsTest, CodesPackFieldsAndPrintContexts)
{
    // A unit prints in upper case and flanks in lower case, whatever the case of the input. The
    // last row sits at the limits: a unit of 4, flanks of 10 and a count of 1023.
    struct Case {
        std::string left, unit, right;
        int count;
        std::string text;
    } cases[] = {
        {"", "A", "", 10, "A"},
        {"", "a", "", 10, "A"},
        {"gt", "CA", "tg", 7, "gtCAtg"},
        {"ACGTACGTAC", "GATC", "TTGGCCAATT", 1023, "acgtacgtacGATCttggccaatt"},
    };
    for (const auto& c : cases) {
        Code code = ctx(c.left, c.unit, c.right, c.count);
        ASSERT_NE(code, 0u) << c.text;
        EXPECT_EQ(contextString(code), c.text);
        EXPECT_EQ(codeCount(code), c.count);
        EXPECT_EQ(codeUnitLen(code), int(c.unit.size()));
        EXPECT_EQ(codeFlankLen(code), int(c.left.size()));
    }
    // Bit layout: outermost flank bases in pair 0, right flank complemented.
    Code g = ctx("GT", "CA", "TG", 7);
    // Bases take two bits, A 0, C 1, G 2, T 3, the first in the lowest pair. CA gives 1 and the
    // left flank GT gives 2 + 12 = 14. The right flank TG is read from its outer end and
    // complemented: G becomes 1 and T becomes 0, which gives 1.
    EXPECT_EQ(codeUnitField(g), 1u | (0u << 2));
    EXPECT_EQ(codeLeftField(g), 2u | (3u << 2));
    EXPECT_EQ(codeRightField(g), (3u - 2u) | ((3u - 3u) << 2));

    // Shortening drops the outermost base of both flanks.
    EXPECT_EQ(shorten(g), ctx("T", "CA", "T", 7));
    EXPECT_EQ(shorten(shorten(g)), ctx("", "CA", "", 7));

    // What does not fit, or has no base code, gives no Code.
    EXPECT_EQ(ctx("", "ACGTA", "", 5), 0u);
    EXPECT_EQ(ctx("", "A", "", 1024), 0u);
    EXPECT_EQ(ctx("", "AN", "", 5), 0u);
    EXPECT_EQ(ctx("R", "A", "C", 5), 0u);
    EXPECT_EQ(ctx("ACGTACGTACG", "A", "ACGTACGTACG", 5), 0u);
}

TEST(RepeatUtilsTest, ModelFileLinesInContextOrder)
{
    Model m;
    // Entries left at -1 are missing and must not be written. The other three also show the
    // rounding to six decimals.
    std::vector<double> row(15, -1.0);
    row[4] = 1.5;
    row[5] = 0.123456789;
    row[6] = 20;
    // Unit fields: CA 1, GA 2, AC 4, AG 8.
    m.table()[ctx("G", "AG", "T", 5)] = row;
    // Entries go in out of order, so the order of the lines has to come from write. It sorts these
    // by unit length, then unit field, then count, which puts CA (1) before GA (2), AC (4) and AG
    // (8). GA has no values, so its line ends after the third number.
    m.table()[ctx("", "AG", "", 5)] = row;
    m.table()[ctx("", "GA", "", 5)] = std::vector<double>(15, -1.0);
    m.table()[ctx("", "AC", "", 5)] = row;
    m.table()[ctx("", "CA", "", 5)] = row;
    m.table()[ctx("", "T", "", 5)] = row;
    m.table()[ctx("", "A", "", 6)] = row;
    m.table()[ctx("", "A", "", 5)] = row;
    const std::string vals = "\t4:1.500000,5:0.123457,6:20.000000\n";
    EXPECT_EQ(writeModel(m), "A\t5\t10\t10" + vals +            //
                                 "A\t6\t10\t10" + vals +        //
                                 "T\t5\t10\t10" + vals +        //
                                 "CA\t5\t10\t10" + vals +       //
                                 "GA\t5\t10\t10\n" +            //
                                 "AC\t5\t10\t10" + vals +       //
                                 "AG\t5\t10\t10" + vals +       //
                                 "gAGt\t5\t10\t10" + vals);
    EXPECT_EQ(writeModel(Model()), "");
}

TEST(RepeatUtilsTest, StatSumsShardsAndDropsLongLengths)
{
    Code a = ctx("", "A", "", 3);
    Stat s1, s2;
    Stat::Hist h = hist({0, 1, 2, 3, 0, 0, 0, 0, 0});
    s1.add(a, h);
    EXPECT_TRUE(h.empty());  // taken over, not copied
    // Count 3 allows lengths 0 to 8, so 8 is kept while 9 and 12 are dropped. The merge then gives
    // 2 + 5 = 7 at length 2 and 3 + 7 = 10 at length 3, and empties the source.
    s2.addCounts(a, {{2, 5}, {3, 7}, {8, 1}, {9, 100}, {12, 4}});
    s1.add(s2);
    EXPECT_TRUE(s2.empty());
    EXPECT_EQ(s1.table().at(a), hist({0, 1, 7, 10, 0, 0, 0, 0, 1}));

    // A histogram whose size is not three times the count, here 6 instead of 9, is refused with an
    // exception.
    Stat::Hist wrong(6, 1);
    EXPECT_THROW(s1.add(a, wrong), RuntimeError);

    // Detail lines in context order, zero counts left out.
    Stat d;
    d.addCounts(ctx("c", "AC", "g", 4), {{4, 20}});
    // A context added without counts still gets its line, just with no list.
    d.addCounts(ctx("", "C", "", 3), {});
    d.addCounts(a, {{1, 2}, {3, 30}});
    EXPECT_EQ(printStat(d), "A\t3\t1:2,3:30\nC\t3\ncACg\t4\t4:20\n");
    EXPECT_EQ(printStat(Stat()), "");
}

TEST(RepeatUtilsTest, FitTakesDecayingWindowAroundReferenceLength)
{
    // From the reference length 5 the window grows outwards on each side while the next count is
    // at least 10 and the previous one is at least minDecay times as large. In the first row 500,
    // 40, 12 and 500, 30, 11 pass, which gives 3 to 7. A count of 400 fails since 500 / 400 =
    // 1.25. Both sides need a neighbour, and the sum must reach the minimum of 100: 10 + 60 + 10 =
    // 80 gives no entry.
    struct Case {
        const char* what;
        Stat::Hist h;
        double minDecay;
        int low, high;  // -1: no entry
    } cases[] = {
        {"reference example", hist({0, 0, 0, 12, 40, 500, 30, 11, 0, 0, 0, 0, 0, 0, 0}), 1.5, 3, 7},
        {"neighbour too close to r", hist({0, 0, 0, 12, 400, 500, 30, 11, 0, 0, 0, 0, 0, 0, 0}), 1.5, -1, -1},
        {"nine reads stop the scan", hist({0, 0, 0, 0, 9, 500, 30, 11, 0, 0, 0, 0, 0, 0, 0}), 1.5, -1, -1},
        {"ten reads are taken", hist({0, 0, 0, 0, 10, 500, 30, 11, 0, 0, 0, 0, 0, 0, 0}), 1.5, 4, 7},
        {"equal neighbours, decay 1", hist({0, 0, 0, 20, 20, 500, 20, 20, 0, 0, 0, 0, 0, 0, 0}), 1.0, 3, 7},
        {"equal neighbours, decay 1.01", hist({0, 0, 0, 20, 20, 500, 20, 20, 0, 0, 0, 0, 0, 0, 0}), 1.01, 4, 6},
        {"one side only", hist({0, 0, 0, 0, 0, 500, 30, 11, 0, 0, 0, 0, 0, 0, 0}), 1.5, -1, -1},
        {"too few reads", hist({0, 0, 0, 0, 10, 60, 10, 0, 0, 0, 0, 0, 0, 0, 0}), 1.5, -1, -1},
        {"scan reaches index 0", hist({15, 30, 60, 120, 240, 500, 30, 0, 0, 0, 0, 0, 0, 0, 0}), 1.5, 0, 6},
    };
    for (auto& c : cases) {
        Code code = ctx("", "A", "", 5);
        Stat s;
        // Adding takes the vector over, so a copy is passed and c.h stays available for the
        // expected values below.
        Stat::Hist h = c.h;
        s.add(code, h);
        Model m;
        s.fitModel(m, 100, c.minDecay);
        EXPECT_TRUE(s.empty()) << c.what;
        if (c.low < 0) {
            EXPECT_TRUE(m.table().empty()) << c.what;
            continue;
        }
        ASSERT_EQ(m.table().size(), 1u) << c.what;
        const std::vector<double>& row = m.table().at(code);
        ASSERT_EQ(row.size(), 15u);
        uint64_t total = 0;
        for (int k = c.low; k <= c.high; ++k) total += c.h[k];
        for (int k = 0; k < 15; ++k) {
            if (k < c.low || k > c.high)
                EXPECT_EQ(row[k], -1.0) << c.what << " " << k;
            else
                EXPECT_NEAR(row[k], -10 * std::log10(double(c.h[k]) / double(total)), 1e-12) << c.what << " " << k;
        }
    }
    // The reference example sums to 593 reads.
    Stat s;
    Stat::Hist h = cases[0].h;
    s.add(ctx("", "A", "", 5), h);
    Model m;
    // The minimum is inclusive: 12 + 40 + 500 + 30 + 11 = 593 is accepted at 593 and refused at
    // 594.
    s.fitModel(m, 593, 1.5);
    EXPECT_NEAR(m.table().at(ctx("", "A", "", 5))[5], -10 * std::log10(500.0 / 593), 1e-12);
    // The earlier add emptied h and the fit emptied s, so both start afresh here.
    h = cases[0].h;
    s.add(ctx("", "A", "", 5), h);
    Model none;
    s.fitModel(none, 594, 1.5);
    EXPECT_TRUE(none.table().empty());
}

TEST(RepeatUtilsTest, FitPoolsIntoShorterContexts)
{
    // Neither flanked context fits on its own; pooled they do.
    Code spoilt = ctx("c", "A", "g", 5), flat = ctx("t", "A", "g", 5), fits = ctx("g", "A", "g", 5);
    // The first histogram fails on 400 beside 500 and the second has no neighbours at all. The
    // third fits, yet it is pooled as well: length 5 gets 500 + 1000 + 500 = 2000 and length 4
    // gets 400 + 40 = 440.
    Stat s;
    Stat::Hist h1 = hist({0, 0, 0, 12, 400, 500, 30, 11, 0, 0, 0, 0, 0, 0, 0});
    Stat::Hist h2 = hist({0, 0, 0, 0, 0, 1000, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    Stat::Hist h3 = hist({0, 0, 0, 0, 40, 500, 30, 0, 0, 0, 0, 0, 0, 0, 0});
    s.add(spoilt, h1);
    s.add(flat, h2);
    s.add(fits, h3);
    Model m;
    s.fitModel(m, 100, 1.5);
    EXPECT_EQ(m.table().count(spoilt), 0u);
    EXPECT_EQ(m.table().count(flat), 0u);
    ASSERT_EQ(m.table().count(fits), 1u);
    Code bare = ctx("", "A", "", 5);
    ASSERT_EQ(m.table().count(bare), 1u);
    ASSERT_EQ(m.table().size(), 2u);
    // Pooled: 12, 440, 2000, 60, 11.
    const std::vector<double>& row = m.table().at(bare);
    const double pooled[] = {12, 440, 2000, 60, 11};
    for (int k = 3; k <= 7; ++k) EXPECT_NEAR(row[k], -10 * std::log10(pooled[k - 3] / 2523), 1e-12) << k;
    // The flank-free context is written first, and its list starts at 3, the low end of the
    // window.
    EXPECT_EQ(writeModel(m).substr(0, 12), "A\t5\t10\t10\t3:");
}

// ---- the model as the caller reads it ----

namespace {

Model parsed(const std::string& text)
{
    Model m;
    MemoryIOHandle h(text.data(), text.size());
    // Skipped lines do not make parse fail, so this also holds for texts that leave the table
    // empty.
    EXPECT_TRUE(m.parse(&h));
    return m;
}

// Lines for counts lo..hi of a flank-free unit: n-1, n and n+1 present.
std::string flankFree(const std::string& unit, int lo, int hi)
{
    std::string t;
    // For n = 5 the list is 4:13.0,5:0.5,6:10.0, so the true length is by far the likeliest.
    for (int n = lo; n <= hi; ++n)
        t += unit + "\t" + std::to_string(n) + "\t10\t10\t" + std::to_string(n - 1) + ":13.0," + std::to_string(n) +
             ":0.5," + std::to_string(n + 1) + ":10.0\n";
    return t;
}

}  // namespace

TEST(RepeatModelParse, SkipsLinesThatDoNotFit)
{
    // Lower-case letters are flanks and the upper-case ones between them the unit, so the limits
    // on flank and unit length apply to each part separately. A line that does not fit leaves the
    // table empty but is no error.
    const struct {
        const char* line;
        bool kept;
    } cases[] = {
        {"A\t5\t10\t10\t5:1.0\n", true},
        {"A\t5\t10\t10 5:1.0\n", false},               // a blank after the third number
        {"A\t5\t10\n", false},                           // two numbers
        {"aaaaaaaaaaaCaaaaaaaaaaa\t5\t10\t10\t5:1\n", false},  // 11 flank letters
        {"aaaaaaaaaaCaaaaaaaaaa\t5\t10\t10\t5:1\n", true},     // 10
        {"ACGTA\t5\t10\t10\t5:1\n", false},            // a 5-base unit
        {"ACGT\t5\t10\t10\t5:1\n", true},
        {"ANA\t5\t10\t10\t5:1\n", false},              // a base without a code
        {"aAa\t5\t10\t10\t5:1\n", true},
        {"A\t1024\t10\t10\t5:1\n", false},
        {"A\t0\t10\t10\t0:1\n", false},                // nothing to score with
    };
    for (const auto& c : cases) {
        Model m = parsed(c.line);
        EXPECT_EQ(!m.table().empty(), c.kept) << c.line;
    }
    // A read error is the only failure.
    struct Failing : MemoryIOHandle {
        Failing() : MemoryIOHandle("", 0) {}
        int read_until(char*, int, int) override { return -1; }
    } bad;
    Model m;
    EXPECT_FALSE(m.parse(&bad));
}

TEST(RepeatModelParse, EntriesBecomeLog10)
{
    const std::string head = "A\t10\t10\t10\t";
    // A value v becomes -v / 10, so 20 turns into -2. Text after a second colon is ignored and a
    // hexadecimal index is accepted. Count 10 has indices 0 to 29, so 30 and -1 fall outside.
    const struct {
        std::string list;
        double at3;  // after filling: a present value stays
        bool set;
    } cases[] = {
        {"3:20,10:0", -2.0, true},
        {"3:20:7,10:0", -2.0, true},
        {"0x3:20,10:0", -2.0, true},
        {"3:20;10:0", 0, false},   // another separator ends the list and drops the entry
        {"30:20,10:0", 0, false},  // beyond 3n
        {"-1:20,10:0", 0, false},
    };
    for (const auto& c : cases) {
        // The row exists with its 30 values even when no entry of the list was usable, as with the
        // semicolon. Filling may put a value at index 3, so the check below only rules out the
        // listed -2.
        Model m = parsed(head + c.list + "\n");
        const auto& v = m.table().at(ctx("", "A", "", 10));
        ASSERT_EQ(v.size(), 30u);
        if (c.set)
            EXPECT_DOUBLE_EQ(v[3], c.at3) << c.list;
        else
            EXPECT_NE(v[3], -2.0) << c.list;
    }
    // The last entry of the text may end without a newline.
    EXPECT_DOUBLE_EQ(parsed(head + "10:0,3:20").table().at(ctx("", "A", "", 10))[3], -2.0);
}

TEST(RepeatModelParse, FillsBetweenAroundAndFromTheParent)
{
    Model m = parsed("A\t4\t10\t10\t2:10,4:1,6:20\ncAc\t4\t10\t10\t4:2\n");
    const std::vector<double>& v = m.table().at(ctx("", "A", "", 4));
    // The given points are -1 at 2, -0.1 at 4 and -2 at 6. Index 3 is halfway between its
    // neighbours, -0.55. Outside them the nearest slope goes on: 0.45 per step down to -1.9 at 0,
    // and -0.95 per step to -6.75 at 11.
    const double want[12] = {-1.9, -1.45, -1.0, -0.55, -0.1, -1.05, -2.0, -2.95, -3.9, -4.85, -5.8, -6.75};
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(v[size_t(i)], want[i], 1e-12) << i;
    // The flanked context takes its parent's shape through its own value.
    const std::vector<double>& f = m.table().at(ctx("c", "A", "c", 4));
    // The flanked line gives -0.2 at 4 where the parent has -0.1, so the whole parent row is
    // shifted by -0.1.
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(f[size_t(i)], want[i] - 0.1, 1e-12) << i;
}

TEST(RepeatModelParse, CompletesMissingCounts)
{
    // Flank-free: counts 11 to 50 are the previous count shifted by one.
    Model bare = parsed(flankFree("A", 5, 10));
    // Six counts come from the text and forty, 11 to 50, are filled in.
    EXPECT_EQ(bare.table().size(), 46u);
    EXPECT_EQ(bare.longestFlank(), 0u);
    for (int t = 11; t <= 50; ++t) {
        const auto& v = bare.table().at(ctx("", "A", "", t));
        const auto& prev = bare.table().at(ctx("", "A", "", t - 1));
        ASSERT_EQ(v.size(), size_t(3 * t));
        for (size_t i = 0; i < prev.size(); ++i) ASSERT_NEAR(v[i + 1], prev[i], 1e-9) << t << " " << i;
    }
    // With flanks only the gaps between the lowest and highest count.
    Model flanked = parsed(flankFree("AC", 5, 5) + flankFree("AC", 8, 8) + "gACt\t6\t10\t10\t6:1\n");
    EXPECT_EQ(flanked.longestFlank(), 1u);
    for (int t : {5, 6, 7, 8}) EXPECT_EQ(flanked.table().count(ctx("", "AC", "", t)), 1u) << t;
    EXPECT_EQ(flanked.table().count(ctx("", "AC", "", 9)), 0u);
    EXPECT_EQ(flanked.table().size(), 5u);
}

TEST(RepeatModelParse, LookupClampsAndBacksOff)
{
    const std::string withFlank = flankFree("A", 5, 10) + "cAg\t7\t10\t10\t7:1\n";
    // The count asked for is a separate argument; the 1 inside each code plays no part. With a
    // flanked context in the model, counts are clamped to 5 to 10 and offset is the count used
    // minus the one asked for: 5 - 3 = 2. A context that is absent loses its outermost bases until
    // one matches. Without flanked contexts 3 and 11 are not found, although parsing such a model
    // does fill in 11.
    const struct {
        std::string model;
        Code code;
        int count;
        bool found;
        Code from;  // the distribution returned
        int offset;
    } cases[] = {
        {withFlank, ctx("", "A", "", 1), 3, true, ctx("", "A", "", 5), 2},
        {withFlank, ctx("", "A", "", 1), 12, true, ctx("", "A", "", 10), -2},
        {withFlank, ctx("", "A", "", 1), 7, true, ctx("", "A", "", 7), 0},
        {withFlank, ctx("tc", "A", "gt", 1), 7, true, ctx("c", "A", "g", 7), 0},
        {withFlank, ctx("a", "A", "g", 1), 7, true, ctx("", "A", "", 7), 0},
        {withFlank, ctx("", "C", "", 1), 7, false, 0, 0},
        {flankFree("A", 5, 10), ctx("", "A", "", 1), 3, false, 0, 0},
        {flankFree("A", 5, 10), ctx("", "A", "", 1), 11, false, 0, 0},
        {flankFree("A", 5, 10), ctx("", "A", "", 1), 10, true, ctx("", "A", "", 10), 0},
    };
    for (const auto& c : cases) {
        Model m = parsed(c.model);
        Model::Lookup r;
        ASSERT_EQ(m.lookup(c.code, c.count, r), c.found) << contextString(c.code) << " " << c.count;
        if (!c.found) continue;
        const auto& v = m.table().at(c.from);
        // The result points into the model's own table, so it must not be used after the model is
        // gone. For count 7 last is 20, the highest index of 21 values.
        EXPECT_EQ(r.values, v.data()) << contextString(c.code) << " " << c.count;
        EXPECT_EQ(r.last, int(v.size()) - 1);
        EXPECT_EQ(r.offset, c.offset);
    }
}

