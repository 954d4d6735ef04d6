// The driver reading CRAM inputs end to end: records written by ReadWriter
// equal samtools' decoding of the same CRAM at every thread count, and bad
// CRAM inputs end the run with the file named.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "TestUtil.h"

namespace {

const std::string kDriver = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";
const std::string kRef = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
const std::string kCram = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.cram";

using Result = testutil::DriverRun;

Result runDriver(const testutil::TempDir& dir, const std::string& args) { return testutil::runDriver(args, dir.path); }

// Standard error is merged into the returned text, so a warning would also show up as a difference
// when records are compared. A non-zero exit is recorded as a non-fatal failure and the text is
// still returned, so the caller goes on.
std::string samtools(const std::string& args) {
    int st = 0;
    std::string out = testutil::run("samtools " + args + " 2>&1", &st);
    if (st != 0) ADD_FAILURE() << "samtools " << args << ": " << out;
    return out;
}

}  // namespace

TEST(DriverCramInputTest, ReadWriterCopiesCramLikeSamtoolsAtEveryThreadCount) {
    testutil::TempDir dir("qdrvcram");
    struct Case {
        const char* threads;
        const char* readOptions;  // --cram_read_options, "" none
        const char* samtoolsOptions;
    };
    const Case cases[] = {
        {"1", "", ""},
        {"2", "", ""},
        {"8", "", ""},
        {"2", "decode_md=0", "--input-fmt-option decode_md=0"},
    };
    // The three cases without read options share the key "", so four cases cost two samtools
    // decodes of the CRAM: one for "" and one for decode_md=0.
    std::map<std::string, std::string> decoded;  // samtools' records by its options
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("-t ") + c.threads + " " + c.readOptions);
        const std::string out = dir / "out.bam";
        // An empty readOptions starts with the terminating NUL, so the flag is left out altogether
        // rather than passed without a value.
        const std::string opts = *c.readOptions ? std::string(" --cram_read_options ") + c.readOptions : "";
        Result r = runDriver(dir, std::string("-t ") + c.threads + " -r " + kRef + " -i " + kCram + opts +
                                      " --algo ReadWriter " + out);
        // Must be fatal: out.bam is reused by each case, so after a failed run the checks below
        // could read the previous case's file.
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string ours = samtools("view '" + out + "'");
        auto known = decoded.find(c.samtoolsOptions);
        if (known == decoded.end())
            known = decoded
                        .emplace(c.samtoolsOptions,
                                 samtools(std::string("view ") + c.samtoolsOptions + " -T " + kRef + " " + kCram))
                        .first;
        const std::string& theirs = known->second;
        // view without -h prints one line per record and no header. The fixed count keeps two
        // equally empty or equally short outputs from passing the comparison below.
        EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), 79739);
        // A plain boolean, because EXPECT_EQ would have gtest print and diff two texts of 79739
        // lines on a mismatch.
        EXPECT_TRUE(ours == theirs);
        // The header's contigs and read group come through.
        const std::string header = samtools("view -H '" + out + "'");
        EXPECT_NE(header.find("@SQ\tSN:ecoli_MG1655\tLN:4639675"), std::string::npos);
        EXPECT_NE(header.find("@RG\tID:D1.L1"), std::string::npos);
    }
}

TEST(DriverCramInputTest, BadCramInputsEndTheRun) {
    testutil::TempDir dir("qdrvcrambad");
    const std::string cut = dir / "cut.cram";
    // The cut needs D1.cram to be longer than 1500000 bytes, since substr returns a shorter file
    // whole. The index copied next to it is that of the uncut file, so the index itself is not
    // what breaks this case.
    testutil::writeFile(cut, testutil::readFile(kCram).substr(0, 1500000));
    testutil::writeFile(cut + ".crai", testutil::readFile(kCram + ".crai"));
    const std::string badIndex = dir / "badidx.cram";
    testutil::writeFile(badIndex, testutil::readFile(kCram));
    // Columns are reference id, start, span, container offset, slice offset and slice size. The
    // first row is an ordinary entry for reference 0; the second has the id -2, which the index
    // load has to refuse.
    testutil::writeFile(dir / "badidx.txt", "0\t1\t100\t590\t259\t314789\n-2\t0\t1\t2524063\t217\t21939\n");
    testutil::run("gzip -c '" + dir / "badidx.txt" + "' > '" + badIndex + ".crai'");
    const std::string noIndex = dir / "noidx.cram";
    // Copied into the temporary directory without a .crai or .bai, so the index beside the
    // original is not next to this one.
    testutil::writeFile(noIndex, testutil::readFile(kCram));
    struct Case {
        const char* what;
        std::string args;
        std::string message;
    };
    const Case cases[] = {
        {"truncated", "-r " + kRef + " -i " + cut, "Failed to read " },
        {"no index", "-r " + kRef + " -i " + noIndex, "Failed to find index file for "},
        {"index with refid -2", "-r " + kRef + " -i " + badIndex, "Failed to load index file " + badIndex + ".crai"},
        {"no reference", "-i " + kCram, "cram input needs reference"},
        {"unknown read option", "-r " + kRef + " -i " + kCram + " --cram_read_options zzz=1,decode_md=0",
         "cram_read_options: Unknown option keys: zzz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir / "out.bam";
        // Clears the path so that the access check below speaks of this run alone. The result is
        // ignored because the file is normally absent.
        unlink(out.c_str());
        Result r = runDriver(dir, c.args + " --algo ReadWriter " + out);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "output left behind";
    }
    // The table's message for this case stops before the path, so a second run checks that the
    // error names the cut file.
    Result cutRun = runDriver(dir, "-r " + kRef + " -i " + cut + " --algo ReadWriter " + dir / "o.bam");
    EXPECT_NE(cutRun.err.find(cut), std::string::npos) << cutRun.err;
}

TEST(DriverCramInputTest, HelpTopicListsReadKeys) {
    testutil::TempDir dir("qdrvcramhelp");
    Result r = runDriver(dir, "--help cram_read_options");
    EXPECT_EQ(r.status, 0);
    // The whole text is compared, so a new read key or a changed default has to be entered here
    // too.
    EXPECT_EQ(r.err, "supported cram read options as key/value pairs, separated by \",\":\n"
                     "  decode_md:   1/0 (default: 1)\n");
}

// Worker clones add their counters to the input's one statistics line: the
// main handle decodes nothing itself, so the line's records are the clones'.
TEST(DriverCramInputTest, CloneStatisticsAddUpOnOneLine) {
    testutil::TempDir dir("qdrvcramstat");
    for (const char* threads : {"1", "8"}) {
        int st = 0;
        // The variable is set in front of the command, so this goes through the shell instead of
        // runDriver and standard error is collected in a file.
        testutil::run("cram_dumpstat=1 " + kDriver + " -t " + threads + " -r " + kRef + " -i " + kCram +
                          " --algo ReadWriter " + dir / "o.bam" + " 2> " + dir / "err",
                      &st);
        ASSERT_EQ(WEXITSTATUS(st), 0);
        const std::string err = testutil::readFile(dir / "err");
        size_t at = err.find("cram stat: total ");
        ASSERT_NE(at, std::string::npos) << err;
        // Searching from at + 1 skips the match already found, so a line printed by each clone
        // would be caught here.
        EXPECT_EQ(err.find("cram stat: total ", at + 1), std::string::npos) << "one line per input";
        long containers, slices, rewound, reads, skipped, dropped;
        // Six conversions must succeed. The words after the last number are not verified, as
        // sscanf returns 6 whether or not they match.
        ASSERT_EQ(sscanf(err.c_str() + at,
                         "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices %ld/%ld/%ld reads/skipped/dropped",
                         &containers, &slices, &rewound, &reads, &skipped, &dropped),
                  6);
        // A lower bound, not an equality: a slice decoded more than once may count its records
        // again.
        EXPECT_GE(reads, 79739);
        EXPECT_GE(slices, 10);  // every slice of D1.cram at least once
        EXPECT_NE(err.find("CramRef stat: total "), std::string::npos);
    }
}

// With both indexes present the .crai is used unless cram_index_crai_first
// is 0: a damaged .bai next to a sound .crai shows which one was read.
TEST(DriverCramInputTest, IndexChoiceFollowsCraiFirst) {
    testutil::TempDir dir("qdrvcramidx");
    const std::string cram = dir / "x.cram";
    testutil::writeFile(cram, testutil::readFile(kCram));
    testutil::writeFile(cram + ".crai", testutil::readFile(kCram + ".crai"));
    // Starts with the BAI magic, whose fourth byte is 1, but what follows is no index.
    testutil::writeFile(cram + ".bai", "BAI\1 damaged");
    const std::string args = "-r " + kRef + " -i " + cram + " --algo ReadWriter " + dir / "o.bam";
    // Success with the damaged .bai in place shows that the default run did not depend on it.
    Result crai = runDriver(dir, args);
    EXPECT_EQ(crai.status, 0) << crai.err;
    int st = 0;
    testutil::run("cram_index_crai_first=0 " + kDriver + " " + args + " 2> " + dir / "err", &st);
    EXPECT_NE(WEXITSTATUS(st), 0);
    // A non-zero exit could have another cause, so the error must also name the .bai.
    EXPECT_NE(testutil::readFile(dir / "err").find(cram + ".bai"), std::string::npos)
        << testutil::readFile(dir / "err");
}
