// ReadQualCal: the table reader's cases and size checks (also fuzzed under
// AddressSanitizer), the dense tables a load builds and how reads are
// rewritten through them, static levels, and plot rows.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/qcal/AlignQualBase.h"
#include "algo/qcal/ReadQualCal.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/Read.h"
#include "readdata/ReadGroup.h"
#include "readdata/bam1.h"

namespace {

using testutil::TempDir;
using testutil::writeFile;

// A table file from its rows; every section gets the writer's header, name
// and titles lines and the closing empty line.
struct TableText {
    // The third colon-separated field is the number of tables that follow, five as str() writes
    // them. The reader accepts a 0 there and then loads nothing.
    std::string first = "#:QUANDREL_QCAL_TABLE.V1:5";
    std::vector<std::string> args = {"maximum_cycle_value\t500", "mismatches_context_size\t2",
                                     "indels_context_size\t3"};
    std::vector<std::string> quant;
    std::vector<std::string> rt0, rt1, rt2;
    std::string titles0 = "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors";
    // When false, just the last table loses its closing empty line; the empty lines between tables
    // stay. The reader needs this line to accept the file as whole.
    bool lastEmpty = true;
    std::string quantRows;  // header row count when not the row number

    std::string str() const {
        std::string s = first + "\n";
        // The count comes in as text, not as a number, so that the Arguments header can carry its
        // trailing semicolon and quantRows can state a count that disagrees with the rows written
        // below it.
        auto table = [&](const char* name, int cols, const std::vector<std::string>& rows, const std::string& count,
                         const std::string& titles, bool last) {
            s += "#:QUANDREL_QCAL_TABLE:" + std::to_string(cols) + ":" + count + "\n";
            s += std::string("#:QUANDREL_QCAL_TABLE:") + name + ":\n" + titles + "\n";
            for (const auto& r : rows) s += r + "\n";
            if (!last || lastEmpty) s += "\n";
        };
        table("Arguments", 2, args, std::to_string(args.size()) + ";", "Argument\tValue", false);
        table("Quantized", 3, quant, quantRows.empty() ? std::to_string(quant.size()) : quantRows,
              "QualityScore\tCount\tQuantizedScore", false);
        table("RecalTable0", 6, rt0, std::to_string(rt0.size()), titles0, false);
        // The short title still loads, so the reader takes the titles line as it comes; the line
        // length cases rely on the same when they fill titles0 with x characters.
        table("RecalTable1", 6, rt1, std::to_string(rt1.size()), "t", false);
        table("RecalTable2", 8, rt2, std::to_string(rt2.size()), "t", true);
        return s;
    }
};

TableText basicTable() {
    TableText t;
    for (int q = 0; q < 94; ++q) t.quant.push_back(std::to_string(q) + "\t0\t" + std::to_string(q));
    t.rt0 = {"rg1\tM\t0\t30.0000\t10000\t10.00", "rg1\tI\t0\t45.0000\t10000\t1.00", "rg1\tD\t0\t45.0000\t10000\t1.00"};
    return t;
}

// Outcome of one load. The reader reports in two places, details on stderr (err) and a summary in
// the exception (what), so both are kept.
struct Load {
    bool ok = false;
    std::string err;
    std::string what;
};

// Reads (raw) a table text; the stderr text and the exception of init.
Load load(const std::string& text, bool raw = true, ReadQualCal** keep = nullptr) {
    TempDir d;
    const std::string path = d / "t.table";
    writeFile(path, text);
    Load l;
    // On the heap because a successful load may hand the object to the caller through keep, who
    // must then delete it. In other cases it is deleted below, and *keep stays as the caller set
    // it.
    ReadQualCal* q = new ReadQualCal(path, raw);
    testing::internal::CaptureStderr();
    try {
        // Exception is the one type caught here. Anything else that init throws leaves this
        // function and fails the calling test, which is what the fuzz test counts on.
        q->init(false);
        l.ok = true;
    } catch (const Exception& e) {
        l.what = e.what();
    }
    l.err = testing::internal::GetCapturedStderr();
    if (keep && l.ok) *keep = q;
    else delete q;
    return l;
}

// The argument p is the prior quality. Tests chain calls by passing the result of a coarser level
// as p of the next finer one: read group, then quality, then context or cycle.
double emp(int64_t obs, double errors, double p) { return bayesianEmpiricalQuality(obs, 93, p, errors); }
// Expected table value: rounded, then held within 1 to 93, then shifted. With off 33 it is a BI/BD
// character: 38.6 gives 39, and 39 + 33 = 72 is 'H'. The largest result, 93 + 33 = 126, fits the
// byte.
uint8_t cell(double x, int off = 0) { return (uint8_t)(std::min(93.0, std::max(1.0, std::round(x))) + off); }

TEST(ReadQualCalTest, ReaderCasesAndMessages) {
    struct Case {
        // Also used as a key: the check after the load compares it with "line of 4094" to pick the
        // expected exception text, so that case can't be renamed alone.
        const char* what;
        std::function<void(TableText&)> edit;
        // True also where the reader prints a message but goes on: scores, cycles and quantization
        // levels out of range are skipped, while malformed rows and bad sizes end the load.
        bool ok;
        std::string message;  // found in stderr (or the exception when ok is false and it is empty)
    } cases[] = {
        {"third field 0", [](TableText& t) { t = TableText(); t.first = "x:y:0"; t.args.clear(); }, true, ""},
        {"I score 61", [](TableText& t) { t.rt1.push_back("rg1\t61\tI\t0\t5\t0.00"); }, true,
         "Warning: skip this large score 61 in this line: rg1\t61\tI\t0\t5\t0.00\n"},
        {"3-base M context", [](TableText& t) { t.rt2.push_back("rg1\t30\tACG\tContext\tM\t0\t5\t0.00"); }, false,
         "Error: length of context ACG does not meet the requirement in this line: rg1\t30\tACG\tContext\tM\t0\t5\t0.00\n"},
        {"cycle 501", [](TableText& t) { t.rt2.push_back("rg1\t30\t501\tCycle\tM\t0\t5\t0.00"); }, true,
         "Warning: skip this large cycle 501 in this line: rg1\t30\t501\tCycle\tM\t0\t5\t0.00\n"},
        {"quantized 94", [](TableText& t) { t.quant.back() = "94\t0\t93"; }, true,
         "Error: the quantization level 94 exceeds the maximum 94 in this line: 94\t0\t93\n"},
        {"line of 4093", [](TableText& t) { t.titles0 = std::string(4093, 'x'); }, true, ""},
        {"line of 4094", [](TableText& t) { t.titles0 = std::string(4094, 'x'); }, false, ""},
        {"last empty line missing", [](TableText& t) { t.lastEmpty = false; }, false,
         "Error: failed to read table file "},
        {"wrong token count", [](TableText& t) { t.rt0.push_back("rg1\tM\t0\t30"); }, false,
         "Error: there should be 6 tokens in this line: rg1\tM\t0\t30\n"},
        {"bad event", [](TableText& t) { t.rt1.push_back("rg1\t30\tX\t0\t5\t0.00"); }, false,
         "Error: invalid operation X\n"},
        // Sizes that would drive allocations: refused before allocating.
        {"context 16", [](TableText& t) { t.args.push_back("mismatches_context_size\t16"); }, false,
         "Error: mismatches_context_size 16 must be from 1 to 15 in line "},
        {"context 0", [](TableText& t) { t.args.push_back("indels_context_size\t0"); }, false,
         "Error: indels_context_size 0 must be from 1 to 15 in line "},
        {"cycle value 0", [](TableText& t) { t.args.push_back("maximum_cycle_value\t0"); }, false,
         "Error: maximum_cycle_value 0 must be from 1 to 1000000 in line "},
        {"negative row count", [](TableText& t) { t.quantRows = "-1"; }, false,
         "Error: row count -1 must be from 0 to 2147483647 in line 9 of "},
        {"quantized 257 rows", [](TableText& t) {
             // Qualities 94 to 256 add 163 rows to the 94 present, 257 in all and one over the
             // limit. The message names the header line, so the count is refused before these
             // rows, whose levels are out of range too, are looked at.
             for (int q = 94; q < 257; ++q) t.quant.push_back(std::to_string(q) + "\t0\t1");
         }, false, "Error: row count 257 must be from 0 to 256 in line 9 of "},
        {"huge errors", [](TableText& t) { t.rt0.push_back("rg1\tM\t0\t30\t5\t1e300"); }, false,
         "Error: invalid observations 5 or errors 1e300 in line "},
        {"dense tables too large", [](TableText& t) {
             // A context size of 15 is allowed by itself; the total is what fails. It gives 4^15 =
             // 1073741824 contexts, which at one byte each is already the limit, and the rows at
             // qualities 0 and 93 stretch the quality range on top of that.
             t.args.push_back("mismatches_context_size\t15");
             t.rt1.push_back("rg1\t0\tM\t0\t5\t0.00");
             t.rt1.push_back("rg1\t93\tM\t0\t5\t0.00");
         }, false, "need more than the limit of 1073741824 bytes\n"},
    };
    for (const Case& c : cases) {
        TableText t = basicTable();
        c.edit(t);
        TempDir d;
        const std::string path = d / "t.table";
        writeFile(path, t.str());
        // Not raw, so init(false) goes on to build the dense tables. Their size limit is reached
        // inside this one call, as the last case needs.
        ReadQualCal q(path, false);
        testing::internal::CaptureStderr();
        std::string what;
        bool ok = false;
        try {
            q.init(false);
            ok = true;
        } catch (const Exception& e) {
            what = e.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.ok, ok) << c.what << "\n" << err << what;
        if (!c.message.empty()) EXPECT_NE(std::string::npos, err.find(c.message)) << c.what << "\n" << err;
        // 4093 characters are the longest line that loads. One more throws its own text, without
        // the path; the other failures share one summary naming the file, and their cause is found
        // in stderr.
        if (!c.ok && std::string(c.what) == "line of 4094")
            EXPECT_EQ("Recal table line is too long\n", what);
        else if (!c.ok)
            EXPECT_EQ("Error: QualCal failed to load table file " + path, what) << c.what;
    }
}

TEST(ReadQualCalTest, RepeatedRowKeepsTheLaterOne) {
    TableText t = basicTable();
    t.rt0.push_back("rg1\tM\t0\t30.0000\t777\t3.25");
    ReadQualCal* q = nullptr;
    ASSERT_TRUE(load(t.str(), true, &q).ok);
    EXPECT_EQ(777, q->rawObservations("rg1", 0));
    // Errors are held in fixed point with 2^24 = 16777216 units to one error. 3.25 is exact in
    // binary, so 3.25 * 2^24 = 54525952 can be compared for equality. Added to the first row, the
    // errors would be 13.25 and the observations 10777.
    EXPECT_EQ((int64_t)(3.25 * 16777216), q->rawErrors("rg1", 0));
    delete q;
}

// A damaged table never crashes the reader: every byte position, a few
// replacement bytes, and random cuts.
TEST(ReadQualCalTest, FuzzDamagedTables) {
    TableText t = basicTable();
    // Rows in these two tables make the damage reach the parsing of scores, contexts, and positive
    // and negative cycles, which basicTable leaves empty.
    t.rt1 = {"rg1\t30\tM\t0\t500\t2.00", "rg1\t45\tI\t0\t500\t0.10"};
    t.rt2 = {"rg1\t30\tAC\tContext\tM\t0\t100\t1.00", "rg1\t30\t7\tCycle\tM\t0\t100\t1.00",
             "rg1\t30\t-7\tCycle\tM\t0\t100\t1.00", "rg1\t45\tACG\tContext\tI\t0\t100\t0.00"};
    const std::string good = t.str();
    // A fixed seed, so a failing input comes back on the next run.
    std::mt19937 rng(7);
    const char repl[] = {'\n', '\t', ':', '9', '-', '\0', 'x'};
    int loaded = 0;
    // The step of 3 damages one byte out of three, one per load. The replacement is drawn with
    // sizeof, not a string length, because the list holds a zero byte.
    for (size_t i = 0; i < good.size(); i += 3) {
        std::string bad = good;
        bad[i] = repl[rng() % sizeof repl];
        if (load(bad, false).ok) ++loaded;
    }
    for (int i = 0; i < 40; ++i) load(good.substr(0, rng() % good.size()), false);
    // Some damage, such as another digit in a count, must still load. Without this check the test
    // would pass even if the reader refused whatever it was given.
    EXPECT_GT(loaded, 0);
}

// State of a read after recalibration. q holds plain quality values while bi and bd hold
// characters with 33 added. ok is the return value of recalibrateRead, false when the read was
// left as it was.
struct Applied {
    std::vector<uint8_t> q;
    std::string bi, bd;
    bool ok;
};

// Loads one table for read group rg1 and runs reads through it. Call open before apply, and once
// per Fixture, since it overwrites the table pointer that the destructor deletes.
struct Fixture {
    ReadGroup rg{"rg1", 0};
    ReadQualCal* table = nullptr;
    ~Fixture() { delete table; }
    // Loads the table (with an optional set-up) and registers rg1 with pl.
    bool open(const TableText& t, const char* pl = "ILLUMINA", std::function<void(ReadQualCal&)> setup = nullptr) {
        dir.reset(new TempDir);
        const std::string path = *dir / "t.table";
        writeFile(path, t.str());
        table = new ReadQualCal(path, false);
        // Runs before init because args such as priorQuality enter the values that are computed
        // while the dense tables are built.
        if (setup) setup(*table);
        // With true, init leaves the dense tables to delayed_init, so the platform is registered
        // between the two. A null pool makes delayed_init do the work on this thread. An unknown
        // platform gives a negative index, and open returns false.
        table->init(true);
        index = table->setReadGroupPlatform("rg1", pl);
        table->delayed_init(nullptr);
        return index >= 0;
    }
    // BI and BD start as indel (all 'N' when empty, as the filter writes
    // new tags).
    Applied apply(const std::string& bases, std::vector<uint8_t> quals, int flag = 0, std::string indel = "") {
        if (indel.empty()) indel.assign(bases.size(), 'N');
        Read r;
        r.rg = &rg;
        // Borrowed, not copied: bases must outlive r, which it does within this call.
        r.bases = bases.c_str();
        r.len = (int)bases.size();
        r.flag = (uint16_t)flag;
        Applied a;
        a.bi = a.bd = indel;
        // A copy, as recalibrateRead rewrites qualities and tags in place and the second run below
        // needs the untouched input.
        a.q = quals;
        a.ok = table->recalibrateRead(r, a.q.data(), &a.bi[0], &a.bd[0], index);
        // From the record's packed bases (the filter's way): the same.
        std::vector<uint8_t> packed((bases.size() + 1) / 2);
        // Two bases share one byte and an odd length is rounded up, so 5 bases take 3 bytes. Each
        // apply call thus compares the letter path with the packed path, whatever else its test
        // checks.
        nt16_encode((int)bases.size(), bases.c_str(), packed.data());
        Applied b;
        b.bi = b.bd = indel;
        b.q = quals;
        b.ok = table->recalibrateRead(r, b.q.data(), &b.bi[0], &b.bd[0], index, packed.data());
        EXPECT_EQ(a.ok, b.ok) << bases;
        EXPECT_EQ(a.q, b.q) << bases;
        EXPECT_EQ(a.bi, b.bi) << bases;
        EXPECT_EQ(a.bd, b.bd) << bases;
        return a;
    }
    std::unique_ptr<TempDir> dir;
    int index = -1;
};

TEST(ReadQualCalTest, ReadGroupLevelOnly) {
    Fixture f;
    ASSERT_TRUE(f.open(basicTable()));
    // With read group rows alone a value depends on neither quality, context nor cycle, so one
    // cell per event is enough.
    for (int ev = 0; ev < 3; ++ev) EXPECT_EQ(1u, f.table->denseTable(0, ev)->size());
    const uint8_t m = cell(emp(10000, 10, 30)), i = cell(emp(10000, 1, 45), 33);
    Applied a = f.apply("ACGTA", {30, 5, 40, 6, 2});
    EXPECT_TRUE(a.ok);
    // Below 6 kept; every BI/BD character rewritten.
    EXPECT_EQ((std::vector<uint8_t>{m, 5, m, m, 2}), a.q);
    EXPECT_EQ(std::string(5, (char)i), a.bi);
    EXPECT_EQ(std::string(5, (char)i), a.bd);
    EXPECT_EQ(1, f.table->cycleSlots());
    // A read stored without qualities keeps them and its BI/BD.
    Applied none = f.apply("ACG", {255, 255, 255});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ((std::vector<uint8_t>{255, 255, 255}), none.q);
    EXPECT_EQ("NNN", none.bi);
}

TEST(ReadQualCalTest, QualityContextAndCycleLevels) {
    TableText t = basicTable();
    t.rt1 = {"rg1\t30\tM\t0\t5000\t20.00"};
    t.rt2 = {"rg1\t30\tCA\tContext\tM\t0\t800\t40.00", "rg1\t30\t3\tCycle\tM\t0\t900\t1.00"};
    Fixture f;
    ASSERT_TRUE(f.open(t));
    // One slot more than with no Cycle rows: cycle 3 is the one cycle that has a row.
    EXPECT_EQ(2, f.table->cycleSlots());
    const ReadQualCal::DimensionIndex d = f.table->denseDimension(0, 0);
    EXPECT_EQ(30, d.lo);
    EXPECT_EQ(30, d.hi);
    EXPECT_EQ((size_t)(2 * 17 * 2 + 1), f.table->denseTable(0, 0)->size());
    const double eRG = emp(10000, 10, 30), eQ = emp(5000, 20, eRG);
    // Context and cycle values are each worked out with the quality level as prior, and count as
    // differences from it. 40 errors in 800 (0.05) pull below the level's 20 in 5000 (0.004); 1 in
    // 900 (0.0011) pulls above it. Opposite signs show whether both were added.
    const double dc = emp(800, 40, eQ) - eQ, dy = emp(900, 1, eQ) - eQ;
    // Position 2 (context C then A, cycle 3) takes both deltas; position 1
    // (cycle 2, out of range) the quality level; 35 lies above hi.
    Applied a = f.apply("GCAT", {30, 30, 30, 35});
    EXPECT_EQ(cell(eQ), a.q[1]);
    EXPECT_EQ(cell(eQ + dc + dy), a.q[2]);
    EXPECT_EQ(cell(eRG), a.q[3]);
    // Second of pair: cycle -3 is out of range, the context delta stays.
    Applied b = f.apply("GCAT", {30, 30, 30, 30}, BAM_FPAIRED | BAM_FREAD2);
    EXPECT_EQ(cell(eQ + dc), b.q[2]);
}

// Rows with the same counts under qualities of different levels: each cell
// is worked out from its own quality's level, never reused from another.
TEST(ReadQualCalTest, EqualCountsUnderOtherLevels) {
    TableText t = basicTable();
    // The three levels have error rates of 0.0002, 0.006 and 0.04, far enough apart for the same
    // 900 observations and 3 errors to give different results.
    const int quals[3] = {20, 30, 40};
    const char* errors[3] = {"1.00", "30.00", "200.00"};
    for (int i = 0; i < 3; ++i) {
        const std::string q = std::to_string(quals[i]);
        t.rt1.push_back("rg1\t" + q + "\tM\t0\t5000\t" + errors[i]);
        // Cycles 1 to 4 cover each position of the four-base read below, so no cell falls back to
        // the quality level.
        for (int c = 1; c <= 4; ++c) t.rt2.push_back("rg1\t" + q + "\t" + std::to_string(c) + "\tCycle\tM\t0\t900\t3.00");
    }
    Fixture f;
    ASSERT_TRUE(f.open(t));
    const double eRG = emp(10000, 10, 30);
    std::vector<uint8_t> want;
    for (int p = 0; p < 4; ++p) {
        const int i = p % 3;
        const double eQ = emp(5000, std::stod(errors[i]), eRG);
        // With one difference applied, eQ + (value - eQ) is the value itself, so the expected cell
        // needs no sum.
        want.push_back(cell(emp(900, 3, eQ)));
    }
    EXPECT_EQ(want, f.apply("ACGT", {20, 30, 40, 20}).q);
}

TEST(ReadQualCalTest, PriorPlatformsAndPool) {
    Fixture f;
    ASSERT_TRUE(f.open(basicTable(), "ILLUMINA", [](ReadQualCal& q) { q.args.priorQuality = 25; }));
    Applied a = f.apply("ACGT", {30, 30, 30, 30});
    EXPECT_EQ(cell(emp(10000, 10, 25)), a.q[0]);
    EXPECT_EQ((char)cell(emp(10000, 1, 45), 33), a.bi[0]);
    Fixture s;
    EXPECT_TRUE(s.open(basicTable(), "my-solid-run"));
    EXPECT_TRUE(s.apply("ACGT", {30, 30, 30, 30}).ok);
    Fixture u;
    EXPECT_FALSE(u.open(basicTable(), "unknownplat"));

    // 16 read groups with quality, context and cycle rows: the same dense
    // tables with and without a pool.
    TableText big = basicTable();
    // Drops rg1, so that the file has g0 to g15 and nothing else, the 16 groups checked below.
    big.rt0.clear();
    std::mt19937 rng(3);
    for (int g = 0; g < 16; ++g) {
        const std::string rg = "g" + std::to_string(g);
        big.rt0.push_back(rg + "\tM\t0\t30\t100000\t" + std::to_string(rng() % 500) + ".00");
        big.rt0.push_back(rg + "\tI\t0\t45\t100000\t3.00");
        for (int q = 10; q < 40; q += 3) {
            big.rt1.push_back(rg + "\t" + std::to_string(q) + "\tM\t0\t5000\t" + std::to_string(rng() % 60) + ".00");
            big.rt2.push_back(rg + "\t" + std::to_string(q) + "\tGT\tContext\tM\t0\t500\t" +
                              std::to_string(rng() % 20) + ".00");
            big.rt2.push_back(rg + "\t" + std::to_string(q) + "\t" + std::to_string((int)(rng() % 300) - 150) +
                              "\tCycle\tM\t0\t400\t" + std::to_string(rng() % 20) + ".00");
        }
    }
    TempDir d;
    writeFile(d / "big.table", big.str());
    ReadQualCal serial(d / "big.table", false), pooled(d / "big.table", false);
    serial.init(false);
    pooled.init(true);
    thread_coop pool;
    pool.setRunning(true);
    pool.start(4);
    pooled.delayed_init(&pool);
    ASSERT_EQ(16, serial.readGroupCount());
    for (int g = 0; g < 16; ++g)
        for (int ev = 0; ev < 3; ++ev) {
            const auto* a = serial.denseTable(g, ev);
            const auto* b = pooled.denseTable(g, ev);
            // These groups have no D rows. Whether such an event gets a table or a null pointer,
            // both ways of building must agree on it.
            ASSERT_EQ(a == nullptr, b == nullptr);
            if (a) EXPECT_TRUE(*a == *b) << g << " " << ev;
        }
    pool.stop();
}

// Random reads through a table with rows of every kind for all three
// events: the packed one-pass rewrite equals the letter-based one for every
// orientation, N bases, low-quality tails, kept and unknown qualities.
TEST(ReadQualCalTest, PackedBasesRewriteLikeLetters) {
    TableText t = basicTable();
    std::mt19937 rng(17);
    auto n = [&](int m) { return std::to_string(rng() % m); };
    for (int q = 8; q < 42; q += 3)
        for (const char* e : {"M", "I", "D"}) {
            const std::string qs = std::to_string(std::string(e) == "M" || q != 41 ? q : 45);
            t.rt1.push_back("rg1\t" + qs + "\t" + e + "\t0\t5000\t" + n(80) + ".00");
            // Must match the context sizes in the arguments, since a context of another length
            // ends the load.
            const int k = std::string(e) == "M" ? 2 : 3;
            for (int c = 0; c < 6; ++c) {
                std::string ctx;
                for (int j = 0; j < k; ++j) ctx += "ACGT"[rng() % 4];
                t.rt2.push_back("rg1\t" + qs + "\t" + ctx + "\tContext\t" + e + "\t0\t900\t" + n(40) + ".00");
            }
            for (int c = 0; c < 20; ++c) {
                const int cycle = (int)(rng() % 121) - 60;
                // Draws run from -60 to 60, as far as the longest read of 60 bases reaches in
                // either direction. Cycles count from 1 or -1, so 0 gets no row.
                if (cycle)
                    t.rt2.push_back("rg1\t" + qs + "\t" + std::to_string(cycle) + "\tCycle\t" + e +
                                    "\t0\t700\t" + n(30) + ".00");
            }
        }
    Fixture f;
    ASSERT_TRUE(f.open(t));
    for (int round = 0; round < 400; ++round) {
        const int len = 1 + rng() % 60;
        std::string bases(len, 'A');
        std::vector<uint8_t> quals(len);
        for (int i = 0; i < len; ++i) {
            bases[i] = "ACGTACGTACGTN"[rng() % 13];
            quals[i] = (uint8_t)(rng() % 45);
        }
        // Tails at or below the threshold in some reads.
        if (round % 3 == 0)
            for (int i = 0; i < len && i < 3; ++i) quals[i] = 2;
        // The low three bits of round choose strand, second of pair and first of pair, so eight
        // rounds go through each combination, including reads with both pair flags.
        const int flag = (round & 1 ? BAM_FREVERSE : 0) | (round & 2 ? BAM_FPAIRED | BAM_FREAD2 : 0) |
                         (round & 4 ? BAM_FPAIRED | BAM_FREAD1 : 0);
        // BI/BD as new tags ('N') or carried values, some below 6 or unknown.
        std::string indel;
        if (round & 8)
            for (int i = 0; i < len; ++i) indel += (char)(33 + rng() % 48);
        SCOPED_TRACE(round);
        // The comparison is inside apply, which runs both paths and reports the first argument's
        // bases on a mismatch; SCOPED_TRACE adds the round.
        f.apply(bases, quals, flag, indel);
    }
}

TEST(ReadQualCalTest, StaticLevels) {
    std::vector<uint8_t> id(94);
    for (int q = 0; q < 94; ++q) id[q] = (uint8_t)q;
    std::vector<uint8_t> m = id;
    // The levels come unsorted on purpose. With true, a quality goes down to the highest level not
    // above it, and 6 serves as an added lowest level: 9 becomes 6, 19 becomes 10.
    ReadQualCal::applyStaticLevels(m, {30, 10, 20}, true);
    for (int q = 0; q < 94; ++q) {
        const int want = q < 6 ? q : q < 10 ? 6 : q < 20 ? 10 : q < 30 ? 20 : 30;
        EXPECT_EQ(want, m[q]) << q;
    }
    m = id;
    // A single level takes every quality from 6 up, so even 6 becomes 20. With several levels, as
    // below, 6 stays a level of its own.
    ReadQualCal::applyStaticLevels(m, {20}, false);
    for (int q = 0; q < 94; ++q) EXPECT_EQ(q <= 5 ? q : 20, m[q]) << q;
    // Nearest in probability-correct space: 9 is nearer 10 than 6.
    m = id;
    // The probabilities of being correct are about 0.749 for 6, 0.874 for 9 and 0.9 for 10, so 9
    // is 0.026 from 10 and 0.125 from 6.
    ReadQualCal::applyStaticLevels(m, {10, 20, 30}, false);
    EXPECT_EQ(10, m[9]);
    EXPECT_EQ(6, m[6]);
    EXPECT_EQ(30, m[93]);
}

TEST(ReadQualCalTest, PlotRows) {
    TableText t = basicTable();
    t.rt1 = {"rg1\t45\tI\t0\t10\t0.00"};
    t.rt2 = {"rg1\t20\tAC\tContext\tM\t0\t100\t1.00", "rg1\t30\tAC\tContext\tM\t0\t100\t0.50",
             "rg1\t20\t10\tCycle\tM\t0\t10\t0.00", "rg1\t20\t9\tCycle\tM\t0\t10\t0.00",
             "rg1\t20\t-1\tCycle\tM\t0\t10\t0.00", "rg1\t20\t1\tCycle\tM\t0\t10\t0.00"};
    ReadQualCal* q = nullptr;
    ASSERT_TRUE(load(t.str(), true, &q).ok);
    std::string out;
    q->writePlotRows(out, "Before");
    // Freed before the assertions, as a failing ASSERT returns from the test at once.
    delete q;
    const std::vector<std::string> rows = testutil::lines(out);
    ASSERT_EQ(6u, rows.size()) << out;
    // The AC rows at qualities 20 and 30 merge into one plot row of 200 observations and 1.5
    // errors. Its reported quality averages error probabilities, not qualities: (0.01 + 0.001) / 2
    // = 0.0055, or 22.60, where averaging the qualities would give 25. The plain mean is right
    // here because both rows have 100 observations.
    const double r = -10 * std::log10((0.01 + 0.001) / 2);
    char want[256];
    snprintf(want, sizeof want, "rg1,AC,Context,Base Substitution,200,1.50,%.2f,%.2f,%.2f,Before", emp(200, 1.5, r),
             r, emp(200, 1.5, r) - r);
    EXPECT_EQ(want, rows[0]);
    EXPECT_NE(std::string::npos, rows[0].find(",22.60,")) << rows[0];
    // Cycle texts in byte order, then the quality row of I named as such.
    EXPECT_EQ(0u, rows[1].rfind("rg1,-1,Cycle,", 0));
    // As text, '-' sorts before the digits and "10" before "9". The rfind with position 0 is a
    // test for the prefix.
    EXPECT_EQ(0u, rows[2].rfind("rg1,1,Cycle,", 0));
    EXPECT_EQ(0u, rows[3].rfind("rg1,10,Cycle,", 0));
    EXPECT_EQ(0u, rows[4].rfind("rg1,9,Cycle,", 0));
    EXPECT_EQ(0u, rows[5].rfind("rg1,45,QualityScore,Base Insertion,10,0.00,", 0));
}

} // namespace
