/*
 * Checks duplicate-count metrics from three sides: the library size estimate, the text written for
 * them, and the merging of partial counts from several files. Most tests build per-library counter
 * arrays by hand, write them to a temporary directory and compare the text exactly or merge it
 * back. A mode argument of 0 to write gives the final table and 1 gives a dump that
 * mergeMetricsFiles can read, so dumps are merged first and the table is written from the sums.
 * Error tests match the message text, including the path of the file at fault. The last test runs
 * Picard and compares its metrics with ours.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "TestUtil.h"
#include "algo/dedup/DedupMetrics.h"
#include "algo/dedup/DedupTestUtil.h"
#include "base/Exception.h"

// Apart from the file-local names of the other files of a unity batch.
namespace dedupmetricstest {

using testutil::TempDir;
using testutil::readFile;
using testutil::writeFile;

namespace {

// Slots not listed stay 0, so comparing a whole result with this also proves that no other counter
// was touched.
LibraryDupStat counters(std::map<int, int64_t> values) {
    LibraryDupStat s(DS_COUNT, 0);
    for (const auto& kv : values) s[kv.first] = kv.second;
    return s;
}

// A library with P pairs, D duplicate pairs and O optical duplicates.
LibraryDupStat pairsLibrary(int64_t P, int64_t D, int64_t O) {
    // Pairs are stored as reads, two per pair, while optical duplicates are stored undoubled:
    // (600, 60, 3) gives paired 1200, duped 120 and optical_dup 3.
    return counters({{DS_PAIRED, 2 * P}, {DS_DUPED_PAIRED, 2 * D}, {DS_DUPED, 2 * D}, {DS_OPTICAL_DUP, O},
                     {DS_READS, 2 * P}});
}

std::vector<std::string> tableLines(const std::string& path) { return testutil::lines(readFile(path)); }

// An empty last field is lost, because getline yields nothing after a final tab, so a row can come
// out shorter than its header.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string f;
    while (std::getline(in, f, '\t')) out.push_back(f);
    return out;
}

// Returns the message of the InvalidArgument that the merge throws, or "" if the merge succeeds.
// Another exception type passes through and fails the calling test.
std::string mergeError(const std::string& path) {
    std::vector<LibraryDupStat> stats;
    std::vector<std::string> names;
    try {
        mergeMetricsFiles({path}, stats, names);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

} // namespace

// The estimate is the x that solves c / x = 1 - exp(-n / x), with n = P - O and c = P - D. For
// 1000, 100, 10 that is n = 990 and c = 900, and x = 5110 fits: 5110 * (1 - exp(-990 / 5110)) is
// about 900.
TEST(DedupMetrics, LibrarySizeEstimate) {
    struct Case {
        int64_t P, D, O, want;
        bool bracketMessage;
    } cases[] = {
        {1000, 100, 0, 4661, false},
        {1000, 100, 10, 5110, false},
        {0, 0, 0, 0, false},         // no pairs examined
        {1000, 0, 0, 0, false},      // c = n
        {1000, 0, 10, 0, false},     // c > n
        {10, 10, 0, -1, true},       // P = D: K = 0, no bracket
        {10, 12, 0, -1, true},       // a damaged dump: D > P
        {10, 12, 20, 0, false},      // n < 0
        {39701, 1978, 607, 544273, false},  // picard truncates to 544272
    };
    for (const auto& c : cases) {
        // Captured anew for each case, so a message from one case cannot satisfy the check of the
        // next.
        testing::internal::CaptureStderr();
        int64_t got = DedupMetrics::estimateLibrarySize(c.P, c.D, c.O);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.want) << c.P << " " << c.D << " " << c.O;
        // Compares both ways: the message must appear in the -1 cases and must be absent in the
        // others, including those that return 0.
        EXPECT_EQ(err.find("doesn't bracket a root for c = ") != std::string::npos, c.bracketMessage) << err;
    }
}

TEST(DedupMetrics, TableColumnsHistogramAndNames) {
    TempDir dir;
    std::vector<std::string> names{"libA"};
    DedupMetrics m;
    // Only a pointer is kept, so the vector must outlive the writes, and assigning new names below
    // changes what the next write prints.
    m.names = &names;
    m.stats = {pairsLibrary(1000, 100, 0)};
    m.stats[0][DS_UNPAIRED] = 5;
    m.stats[0][DS_DUPED_UNPAIRED] = 1;
    m.stats[0][DS_UNMAPPED] = 3;
    m.stats[0][DS_SECONDARY_SUPPLEMENTARY] = 2;
    // 201 is 1 unpaired duplicate plus 2 * 100 paired ones. The duplication fraction is taken over
    // reads, 201 / (5 + 2 * 1000) = 0.100249.
    m.stats[0][DS_DUPED] = 201;
    m.write(dir / "one.txt", 0, "driver --algo Dedup x");
    auto l = tableLines(dir / "one.txt");
    // Command line, column header and one library row, then a blank line, the histogram title and
    // its header, then 100 bins. Bin j is therefore at l[5 + j].
    ASSERT_EQ(l.size(), 3u + 3 + 100);
    EXPECT_EQ(l[0], "#QuandrelCommandLine: driver --algo Dedup x");
    EXPECT_EQ(fields(l[1]).size(), 10u);
    EXPECT_EQ(l[2], "libA\t5\t1000\t2\t3\t1\t100\t0\t0.100249\t4661");
    EXPECT_EQ(l[3], "");
    EXPECT_EQ(l[4], "#HISTOGRAM");
    EXPECT_EQ(l[5], "BIN\tVALUE");
    for (int j = 1; j <= 100; ++j) {
        char want[64];
        // Expected unique pairs at j times the sequencing, relative to the 900 unique pairs seen
        // now. Bin 1 is therefore about 1.0, since 4661 was solved from these same counts.
        snprintf(want, sizeof want, "%.1f\t%f", (double)j, 4661.0 * (1 - std::exp(-(j * 1000.0) / 4661.0)) / 900.0);
        ASSERT_EQ(l[5 + j], want);
    }

    // Two libraries: never a histogram; one QC-failed read adds a column to every row.
    names = {"libA", ""};
    m.stats.push_back(pairsLibrary(50, 0, 0));
    m.stats[1][DS_QCFAIL] = 1;
    m.write(dir / "two.txt", 0, "cmd");
    l = tableLines(dir / "two.txt");
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(fields(l[1]).size(), 11u);
    EXPECT_EQ(fields(l[1])[3], "QCFAIL_READS");
    EXPECT_EQ(l[2], "libA\t5\t1000\t0\t2\t3\t1\t100\t0\t0.100249\t4661");
    // An empty library name is printed as "Unknown Library", and the library without duplicates
    // gets size 0.
    EXPECT_EQ(l[3], "Unknown Library\t0\t50\t1\t0\t0\t0\t0\t0\t0.000000\t0");

    // No pairs and no duplicates: estimate 0, no histogram, no division by zero.
    names = {"empty"};
    m.stats = {counters({})};
    m.write(dir / "zero.txt", 0, "cmd");
    l = tableLines(dir / "zero.txt");
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[2], "empty\t0\t0\t0\t0\t0\t0\t0\t0.000000\t0");
}

TEST(DedupMetrics, DumpMergeAndTableRoundTrip) {
    TempDir dir;
    std::vector<std::string> names{"libA", ""};
    DedupMetrics part;
    part.names = &names;
    part.stats = {pairsLibrary(600, 60, 3), counters({{DS_UNPAIRED, 7}, {DS_QCFAIL, 2}})};
    part.write(dir / "a.dump", 1, "cmd a");
    // Only nonzero counters are dumped, sorted by key within each library index. The empty library
    // name still gets its own line, which keeps the indexes aligned with the names.
    EXPECT_EQ(readFile(dir / "a.dump"),
              "#QuandrelCommandLine: cmd a\n#LIBRARY libA\n#LIBRARY \n"
              "0 duped 120\n0 duped_paired 120\n0 optical_dup 3\n0 paired 1200\n0 reads 1200\n"
              "1 unpaired 7\n1 qcfail 2\n");
    part.stats = {pairsLibrary(400, 40, 7), counters({{DS_UNPAIRED, 1}})};
    part.write(dir / "b.dump", 1, "cmd b");

    std::vector<LibraryDupStat> stats;
    std::vector<std::string> merged;
    mergeMetricsFiles({dir / "a.dump", dir / "b.dump"}, stats, merged);
    EXPECT_EQ(merged, names);
    ASSERT_EQ(stats.size(), 2u);
    // Counters add up by library index: 600 + 400 pairs, 60 + 40 duplicates, 3 + 7 optical.
    LibraryDupStat want0 = pairsLibrary(1000, 100, 10);
    EXPECT_EQ(stats[0], want0);
    EXPECT_EQ(stats[1], counters({{DS_UNPAIRED, 8}, {DS_QCFAIL, 2}}));

    DedupMetrics whole;
    whole.names = &merged;
    whole.stats = stats;
    whole.write(dir / "table.txt", 0, "cmd");
    auto l = tableLines(dir / "table.txt");
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[2], "libA\t0\t1000\t0\t0\t0\t0\t100\t10\t0.100000\t5110");
    EXPECT_EQ(l[3], "Unknown Library\t8\t0\t2\t0\t0\t0\t0\t0\t0.000000\t0");

    // A dump with only some counters merges into zeros; names already set stay.
    writeFile(dir / "c.dump", "#QuandrelCommandLine: x\n#LIBRARY other\n2 reads 5\n");
    // stats still holds the two libraries merged above, so index 2 extends it to three entries
    // while the names stay at two.
    mergeMetricsFiles({dir / "c.dump"}, stats, merged);
    EXPECT_EQ(merged, names);
    ASSERT_EQ(stats.size(), 3u);
    EXPECT_EQ(stats[2], counters({{DS_READS, 5}}));

    // Library names of any length are read whole.
    std::string longName(10000, 'n');
    writeFile(dir / "d.dump", "#QuandrelCommandLine: x\n#LIBRARY " + longName + "\n0 reads 1\n");
    std::vector<std::string> n2;
    stats.clear();
    mergeMetricsFiles({dir / "d.dump"}, stats, n2);
    EXPECT_EQ(n2, std::vector<std::string>{longName});
}

TEST(DedupMetrics, BadDumpsNameTheFile) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string body;
        const char* message;
    } cases[] = {
        {"negative index", "#LIBRARY a\n-1 reads 5\n", "Dedup: cannot read file "},
        {"two values on a line", "#LIBRARY a\n0 reads\n", "Dedup: cannot read file "},
        {"no number", "#LIBRARY a\nzero reads 5\n", "Dedup: cannot read file "},
        {"value out of range", "0 reads 99999999999999999999999\n", "Dedup: cannot read file "},
        {"index far beyond any run", "99999999 reads 1\n", "Dedup: cannot read file "},
        {"unknown key", "#LIBRARY a\n0 readz 5\n", "Dedup: cannot merge file "},
        {"10,000-character key", "0 " + std::string(10000, 'k') + " 5\n", "Dedup: cannot merge file "},
    };
    for (const auto& c : cases) {
        std::string path = dir / "bad.dump";
        writeFile(path, "#QuandrelCommandLine: x\n" + c.body);
        std::string err = mergeError(path);
        // Position 7 is just after the "Error: " prefix, so the message has to start with the
        // expected text.
        EXPECT_EQ(err.find(c.message), 7u) << c.what << ": " << err;
        EXPECT_NE(err.find(path), std::string::npos) << c.what << ": " << err;
        // Keeps the 10,000-character key from being echoed whole into the message.
        EXPECT_LT(err.size(), 1000u) << c.what;
    }
    std::string err = mergeError(dir / "missing.dump");
    EXPECT_EQ(err, "Error: Dedup: cannot open file " + (dir / "missing.dump") + ", No such file or directory");
}

// Damages a valid dump with 1 to 8 random edits and requires one of two outcomes: a merge with
// full-sized counter arrays, or an InvalidArgument naming the file. Anything else thrown fails the
// test. The fixed seed repeats the same inputs from run to run.
TEST(DedupMetrics, FuzzedDumpsFailCleanly) {
    TempDir dir;
    const std::string seed =
        "#QuandrelCommandLine: cmd\n#LIBRARY libA\n#LIBRARY \n0 duped 120\n0 paired 1200\n1 unpaired 7\n1 qcfail 2\n";
    const std::string alphabet = "0123456789 -#\n\tabcdefghijklmnopqrstuvwxyz_LIBRARY\xff";
    std::mt19937 rng(17);
    std::string path = dir / "f.dump";
    int accepted = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        std::string s = seed;
        int edits = 1 + (int)(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            // Earlier edits can empty the string, and a modulo by zero size must not happen.
            // Inserting at 0 still works then.
            size_t at = s.empty() ? 0 : rng() % s.size();
            switch (rng() % 4) {
            case 0: if (!s.empty()) s[at] = alphabet[rng() % alphabet.size()]; break;
            case 1: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
            // The count may run past the end, where erase stops by itself.
            case 2: if (!s.empty()) s.erase(at, 1 + rng() % 8); break;
            default: s.insert(at, std::string(rng() % 5000, alphabet[rng() % alphabet.size()])); break;
            }
        }
        writeFile(path, s);
        std::vector<LibraryDupStat> stats;
        std::vector<std::string> names;
        try {
            mergeMetricsFiles({path}, stats, names);
            ++accepted;
            for (const auto& st : stats) ASSERT_EQ(st.size(), (size_t)DS_COUNT);
        } catch (const InvalidArgument& e) {
            ASSERT_NE(std::string(e.what()).find(path), std::string::npos);
        }
    }
    // Without an accepted input the size check above would never have run.
    EXPECT_GT(accepted, 0);
}

TEST(DedupMetrics, WriteFailures) {
    TempDir dir;
    std::vector<std::string> names{"a"};
    DedupMetrics m;
    m.names = &names;
    m.stats = {pairsLibrary(10, 1, 0)};
    try {
        m.write(dir / "no/such/dir/m.txt", 0, "cmd");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: Failed to open file " + (dir / "no/such/dir/m.txt") + " for write, No such file or directory\n");
    }
    // A full device: the error names the file, and the device is left alone.
    try {
        // On Linux this device opens normally and fails writes with "no space left", so the error
        // surfaces only when the buffered text is flushed at close.
        m.write("/dev/full", 0, "cmd");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Dedup: Failed to close file /dev/full: No space left on device\n");
    }
    struct stat st;
    // The path must still exist, so a failed write may not remove its output.
    EXPECT_EQ(stat("/dev/full", &st), 0);
}

// Picard's counts for D1 and DS1 give the same library size (picard truncates
// where we round) and the same return-on-investment histogram.
TEST(DedupMetrics, EstimateMatchesPicard) {
    TempDir dir;
    const std::string data = QUANDREL_SHARED_DATA;
    std::vector<std::string> bams{data + "/DS1/normal.bam", data + "/DS1/tumor.bam"};
    // D1's is the Dedup stage tests' default run (one serves both), made
    // meanwhile; picard's metrics of the others are made once for every process.
    std::string d1;
    // The thread writes d1 by reference, so d1 must not be read before the join below.
    std::thread d1Run([&] { d1 = deduptest::picardMarkedD1(); });
    // Joins on early exits too, such as a failed ASSERT, because destroying a thread that is still
    // joinable ends the whole process. Declared after the thread so that it is destroyed first.
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{d1Run};
    std::string error;
    const std::string made = testutil::peerCache(
        "dedup-metrics-picard-markdup-ds1",
        [&](const std::string& d) {
            std::string cmd;
            for (size_t i = 0; i < bams.size(); ++i) {
                const std::string m = d + "/m" + std::to_string(i) + ".txt";
                // Each run goes to the background and a plain wait returns 0 whatever the jobs
                // did, so a failure is signalled by printing FAIL and looked for in the output.
                cmd += "(PicardCommandLine MarkDuplicates I='" + bams[i] + "' O=/dev/null M='" + m +
                       "' QUIET=true VALIDATION_STRINGENCY=SILENT > '" + m + ".log' 2>&1 || echo FAIL" +
                       std::to_string(i) + ") & ";
            }
            cmd += "wait";
            const std::string out = testutil::run(cmd);
            return out.find("FAIL") == std::string::npos ? std::string() : "picard failed: " + out;
        },
        &error);
    ASSERT_EQ(error, "");
    d1Run.join();
    std::vector<std::string> tables{d1 + "/p.txt", made + "/m0.txt", made + "/m1.txt"};
    for (const std::string& m : tables) {
        auto lines = tableLines(m);
        // Finds the header by its first column, as the lines before it vary, and takes only the
        // first library row after it.
        size_t h = 0;
        while (h < lines.size() && lines[h].rfind("LIBRARY\t", 0) != 0) ++h;
        ASSERT_LT(h + 1, lines.size()) << m;
        auto head = fields(lines[h]), row = fields(lines[h + 1]);
        std::map<std::string, std::string> col;
        for (size_t k = 0; k < head.size() && k < row.size(); ++k) col[head[k]] = row[k];
        // A column that is absent or empty makes stoll throw, which fails the test rather than
        // comparing zeros.
        int64_t P = std::stoll(col["READ_PAIRS_EXAMINED"]), D = std::stoll(col["READ_PAIR_DUPLICATES"]),
                O = std::stoll(col["READ_PAIR_OPTICAL_DUPLICATES"]), E = std::stoll(col["ESTIMATED_LIBRARY_SIZE"]);
        ASSERT_GT(P, 0) << m;

        std::vector<std::string> names{col["LIBRARY"]};
        DedupMetrics ours;
        ours.names = &names;
        // Only pair counts are carried over, so the unpaired and duplication-fraction columns are
        // left out of the comparison below.
        ours.stats = {pairsLibrary(P, D, O)};
        ours.write(dir / "ours.txt", 0, "cmd");
        auto mine = tableLines(dir / "ours.txt");
        ASSERT_EQ(mine.size(), 106u) << m;
        auto myRow = fields(mine[2]);
        EXPECT_EQ(myRow[0], col["LIBRARY"]);
        EXPECT_EQ(myRow[2], col["READ_PAIRS_EXAMINED"]);
        EXPECT_EQ(myRow[6], col["READ_PAIR_DUPLICATES"]);
        EXPECT_EQ(myRow[7], col["READ_PAIR_OPTICAL_DUPLICATES"]);
        // One apart is allowed for rounding against truncation, as with 544273 and 544272 in the
        // estimate cases.
        EXPECT_LE(std::llabs(std::stoll(myRow[9]) - E), 1) << m;

        size_t b = h + 2;
        while (b < lines.size() && lines[b].rfind("BIN\t", 0) != 0) ++b;
        ASSERT_LT(b + 100, lines.size()) << m;
        EXPECT_EQ(fields(lines[b])[1], "CoverageMult");
        for (int j = 1; j <= 100; ++j) {
            auto theirs = fields(lines[b + j]);
            auto ourLine = fields(mine[5 + j]);
            ASSERT_EQ(std::stod(theirs[0]), j);
            ASSERT_EQ(std::stod(ourLine[0]), j);
            double want = std::stod(theirs[1]), got = std::stod(ourLine[1]);
            // The tolerance is relative to Picard's value, leaving room for the limited digits
            // printed in the tables.
            EXPECT_NEAR(got, want, 1e-5 * want) << m << " bin " << j;
        }
    }
}

}  // namespace dedupmetricstest
