#include "algo/cnv/CnvTextFiles.h"
#include "algo/cnv/HetSite.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "base/Exception.h"
#include "base/thread_coop.h"

namespace cnvtextfilestest {

using namespace cnv;
using Target = IntervalList::Target;

namespace {

const char kHead[] = "##fileFormat  = tsv\n##title= Read counts per target and sample\n";

// The message of the error a read raises, or "" when it succeeds.
std::string readError(const std::string& path, bool oneBased = false) {
    try {
        readTargetWeights(path.c_str(), oneBased);
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(CnvTextFiles, ReadCountTableRoundTrip) {
    testutil::TempDir dir;
    std::vector<Target> ts = {{"chr1", 0, 150, '+', "a"}, {"chrX", 4000000000u, 4000000100u, '+', "b"}};
    const char* names[] = {"S1", "S2"};
    TargetWeightMatrix m(2, 2);
    for (auto& t : ts) m.targets.push_back(&t);
    m.sampleNames.assign(names, names + 2);
    m.set(0, 0, 12);
    m.set(0, 1, 0.333333333);
    m.set(1, 0, 1234567);
    m.set(1, 1, -0.5);
    std::string path = dir.path + "/counts.tsv";
    writeReadCounts(m, path.c_str());
    EXPECT_EQ(std::string(kHead) +
                  "contig\tstart\tstop\tname\tS1\tS2\n"
                  "chr1\t0\t150\ta\t12\t0.333333\n"
                  "chrX\t-294967296\t-294967196\tb\t1.23457e+06\t-0.5\n",
              testutil::readFile(path));

    // Coordinates that fit a signed int come back unchanged, values to %g.
    ts[1].start = 2000;
    ts[1].end = 2100;
    writeReadCounts(m, path.c_str());
    TargetWeightTable t = readTargetWeights(path.c_str(), false);
    ASSERT_EQ(2, t.matrix->nRows);
    ASSERT_EQ(2, t.matrix->nCols);
    EXPECT_STREQ("S2", t.matrix->sampleNames[1]);
    std::vector<const Target*> want = {&ts[0], &ts[1]};
    EXPECT_TRUE(t.matrix->matchRows(want, true));
    EXPECT_EQ(std::vector<double>({12, 0.333333, 1234570, -0.5}), t.matrix->toRowMajorArray());
    EXPECT_FALSE(t.matrix->rowMediansValid || t.matrix->columnMediansValid);

    // A tangent-normalised table carries 1-based starts.
    testutil::writeFile(path, "contig\tstart\tstop\tname\tS1\nchr2\t101\t200\tx\t0.5\n");
    TargetWeightTable tn = readTargetWeights(path.c_str(), true);
    EXPECT_EQ(100u, tn.matrix->targets[0]->start);
    EXPECT_STREQ("chr2", tn.matrix->targets[0]->contig);
}

// Values print exactly as "%g" prints them, whole numbers included, and read
// back as strtod reads that text.
TEST(CnvTextFiles, ValuesFollowPrintfG) {
    testutil::TempDir dir;
    const double values[] = {0.0, -0.0, 1.0, -7.0, 999999.0, -999999.0, 1e6, 1234567.0, 0.5, 1e-7,
                             123456.5, 4e15, 1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0, 42.0000001};
    const int n = sizeof(values) / sizeof(values[0]);
    Target t{"chr1", 10, 20, '+', "t"};
    TargetWeightMatrix m(1, n);
    m.targets.push_back(&t);
    std::vector<std::string> names;
    for (int j = 0; j < n; ++j) names.push_back("S" + std::to_string(j));
    std::string want = std::string(kHead) + "contig\tstart\tstop\tname";
    for (const std::string& s : names) m.sampleNames.push_back(s.c_str()), want += "\t" + s;
    want += "\nchr1\t10\t20\tt";
    for (int j = 0; j < n; ++j) {
        m.set(0, j, values[j]);
        char buf[32];
        snprintf(buf, sizeof buf, "\t%g", values[j]);
        want += buf;
    }
    std::string path = dir.path + "/g.tsv";
    writeReadCounts(m, path.c_str());
    ASSERT_EQ(want + "\n", testutil::readFile(path));
    TargetWeightTable back = readTargetWeights(path.c_str(), false);
    for (int j = 0; j < n; ++j) {
        char buf[32];
        snprintf(buf, sizeof buf, "%g", values[j]);
        double read = back.matrix->get(0, j), expect = strtod(buf, nullptr);
        if (std::isnan(expect))
            EXPECT_TRUE(std::isnan(read)) << buf;
        else
            EXPECT_EQ(expect, read) << buf;
    }
    EXPECT_TRUE(std::signbit(back.matrix->get(0, 1)));
}

// The pool's threads format blocks of rows, written a round at a time: every
// row once, in order, whatever the lanes, across ragged blocks and rounds.
TEST(CnvTextFiles, TableFromAPoolKeepsRowOrder) {
    testutil::TempDir dir;
    const std::string path = dir.path + "/pool.tsv";
    const int kMost = 70001;
    std::deque<std::string> contigs = {"chr1", "chrUn_gl000220", "X"};
    std::vector<Target> ts;
    std::vector<double> values;
    ts.reserve(kMost);
    for (int i = 0; i < kMost; ++i) {
        ts.push_back(Target{contigs[i % 7 == 0 ? 1 : i % 3 == 0 ? 2 : 0].c_str(), (Locus)(100 * i), (Locus)(100 * i + 37),
                            '+', "t" + std::string(i % 5, 'x') + std::to_string(i)});
        values.push_back(i);
        values.push_back(i % 11 == 0 ? 0.25 * i : -(double)(i % 13));
    }
    const std::vector<const char*> samples = {"S1", "S2"};
    for (int rows : {0, 1, 1023, 3 * 1024 + 5, kMost}) {
        std::vector<const Target*> list;
        std::string want = std::string(kHead) + "contig\tstart\tstop\tname\tS1\tS2\n";
        for (int i = 0; i < rows; ++i) {
            list.push_back(&ts[i]);
            char line[160];
            snprintf(line, sizeof line, "%s\t%u\t%u\t%s\t%g\t%g\n", ts[i].contig, (unsigned)ts[i].start,
                     (unsigned)ts[i].end, ts[i].name.c_str(), values[2 * i], values[2 * i + 1]);
            want += line;
        }
        for (int threads : {0, 1, 3, 8}) {
            SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(threads) + " threads");
            thread_coop pool;
            if (threads) pool.start(threads);
            writeReadCounts(list, samples, values.data(), path.c_str(), threads ? &pool : nullptr);
            if (threads) pool.stop();
            const std::string got = testutil::readFile(path);
            EXPECT_EQ(want.size(), got.size());
            EXPECT_TRUE(got == want);
        }
    }
}

TEST(CnvTextFiles, ReaderLayout) {
    testutil::TempDir dir;
    std::string path = dir.path + "/in.tsv";
    struct Case {
        const char* text;
        int rows, cols;
        std::vector<double> values;
    } cases[] = {
        // '#' lines anywhere, blank line after the header.
        {"#c\ncontig\tstart\tstop\tname\tA\n#x\nc\t1\t2\tt\t3\n\n#y\nc\t5\t6\tu\t4\n", 2, 1, {3, 4}},
        // Leading blanks and a CR on the header; extra fields are ignored.
        {"  contig\tstart\tstop\tname\tA\tB\r\nc\t1\t2\tt\t3\t4\tjunk\n", 1, 2, {3, 4}},
        // A second header adds columns.
        {"contig\tstart\tstop\tname\tA\ncontig\tstart\tstop\tname\tB\nc\t1\t2\tt\t3\t4\n", 1, 2, {3, 4}},
        {"contig\tstart\tstop\tname\tA\nc\t1\t2\tt\t1e3\n", 1, 1, {1000}},
    };
    for (const Case& c : cases) {
        testutil::writeFile(path, c.text);
        TargetWeightTable t = readTargetWeights(path.c_str(), false);
        EXPECT_EQ(c.rows, t.matrix->nRows) << c.text;
        EXPECT_EQ(c.cols, t.matrix->nCols) << c.text;
        EXPECT_EQ(c.values, t.matrix->toRowMajorArray()) << c.text;
    }
}

TEST(CnvTextFiles, ReaderRefusals) {
    testutil::TempDir dir;
    std::string path = dir.path + "/in.tsv";
    const std::string head = "contig\tstart\tstop\tname\tA\tB\n";
    struct Case {
        std::string text;
        std::string want;  // after the path
    } cases[] = {
        {"contig\tstart\tstop\tname\n", ": Incomplete header in the input file."},
        {"c\t1\t2\tt\t3\n" + head, ":1: Ill-constructed input data file."},
        {"\n" + head, ":1: Ill-constructed input data file."},
        {head, ": Incorrect input target weights file."},
        {"", ": Incorrect input target weights file."},
        {"#only\n", ": Incorrect input target weights file."},
        // A truncated table: a line with one value too few.
        {head + "c\t1\t2\tt\t3\t4\nc\t5\t6\tu\t3\n", ":3: 5 fields where 6 are needed."},
        {head + "c\t010x\t2\tt\t3\t4\n", ":2: bad start value \"010x\"."},
        {head + "c\t0x10\t2\tt\t3\t4\n", ":2: bad start value \"0x10\"."},
        {head + "c\t-1\t2\tt\t3\t4\n", ":2: bad start value \"-1\"."},
        {head + "c\t1\t4294967296\tt\t3\t4\n", ":2: bad stop value \"4294967296\"."},
        {head + "c\t1\t2\tt\t3\tabc\n", ":2: bad B value \"abc\"."},
        {head + "c\t1\t2\tt\t3x\t4\n", ":2: bad A value \"3x\"."},
        {head + "c\t1\t2\tt\t\t4\n", ":2: bad A value \"\"."},
    };
    for (const Case& c : cases) {
        testutil::writeFile(path, c.text);
        EXPECT_EQ("Error: " + path + c.want, readError(path)) << c.text;
    }
    EXPECT_EQ("Error: " + dir.path + "/none.tsv: Incorrect input target weights file.",
              readError(dir.path + "/none.tsv"));
    // A 1-based start of 0 has no 0-based form.
    testutil::writeFile(path, head + "c\t0\t2\tt\t3\t4\n");
    EXPECT_EQ("Error: " + path + ":2: bad start value \"0\".", readError(path, true));
    // "010" is ten, not eight.
    testutil::writeFile(path, head + "c\t010\t20\tt\t3\t4\n");
    EXPECT_EQ(10u, readTargetWeights(path.c_str(), false).matrix->targets[0]->start);
}

TEST(CnvTextFiles, ListsAndValues) {
    testutil::TempDir dir;
    Target a{"chr1", 0, 10, '+', "x"}, b{"chr2", 99, 4294967295u, '+', ""};
    std::string p = dir.path + "/list.txt";
    writeTargetList(p.c_str(), {&a, &b});
    EXPECT_EQ("chr1\t1\t10\tx\nchr2\t100\t4294967295\t\n", testutil::readFile(p));
    const double v[] = {1, 0.1234567, -3e-9};
    writeValues(p.c_str(), v, 3);
    EXPECT_EQ("1\n0.123457\n-3e-09\n", testutil::readFile(p));
    EXPECT_THROW(writeValues((dir.path + "/no/such").c_str(), v, 3), RuntimeError);
    EXPECT_THROW(writeTargetList("/dev/full", {&a}), RuntimeError);
}

TEST(CnvTextFiles, HetSitesReadBackInFileOrder) {
    testutil::TempDir dir;
    std::string path = dir.path + "/t.het";
    // The normal file's header, a comment, CRLF ends and extra fields are read past.
    testutil::writeFile(path,
                        "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n#note\nchr2\t100\t7\t9\r\n"
                        "chr1\t1\t0\t15\textra\nchr1\t010\t20\t0\n");
    std::vector<HetSite> sites = readHetSites(path.c_str());
    std::vector<HetSite> want = {{"chr2", 99, 7, 9}, {"chr1", 0, 0, 15}, {"chr1", 9, 20, 0}};
    EXPECT_EQ(sites, want);
}

TEST(CnvTextFiles, DamagedHetSiteLinesNameFileAndLine) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"chr1\t5\t3\n", ":2: Ill-formed tumor pileup file."},
        {"\n", ":2: Ill-formed tumor pileup file."},
        {"chr1\t0x10\t3\t4\n", ":2: Ill-formed tumor pileup file: bad position \"0x10\"."},
        {"chr1\t0\t3\t4\n", ":2: Ill-formed tumor pileup file: bad position \"0\"."},
        {"chr1\t99999999999\t3\t4\n", ":2: Ill-formed tumor pileup file: bad position \"99999999999\"."},
        {"chr1\t5\tx\t4\n", ":2: Ill-formed tumor pileup file: bad reference count \"x\"."},
        {"chr1\t5\t3\t-4\n", ":2: Ill-formed tumor pileup file: bad alternate count \"-4\"."},
        {"chr1\t5\t0\t0\n", ":2: Ill-formed tumor pileup file: a site without reads."},
    };
    testutil::TempDir dir;
    std::string path = dir.path + "/t.het";
    for (const Case& c : cases) {
        testutil::writeFile(path, std::string("chr1\t4\t1\t1\n") + c.text);
        std::string message;
        try {
            readHetSites(path.c_str());
        } catch (const RuntimeError& e) {
            message = e.what();
        }
        EXPECT_NE(message.find(path + c.message), std::string::npos) << c.text << " -> " << message;
    }
    std::string missing = dir.path + "/none.het";
    EXPECT_THROW(readHetSites(missing.c_str()), InvalidArgument);
}

}  // namespace cnvtextfilestest
