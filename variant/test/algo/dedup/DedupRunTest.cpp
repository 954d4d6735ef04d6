// Whole driver runs of LocusCollector then Dedup on the shared data, against
// picard MarkDuplicates (flags by read, every metrics column, REMOVE_DUPLICATES)
// and FixMateInformation, samtools (index queries, view -N, cat); the same
// output at any thread count, step and shard cut; the names outputs; and the
// failures that must leave nothing looking complete.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "algo/dedup/DedupTestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace dedupruntest {

namespace {

using testutil::TempDir;
using testutil::peer;
using testutil::readFile;
using testutil::run;
using namespace deduptest;

// These strings are built in the order they stand, so kData must stay above the paths made from
// it.
const std::string kData = QUANDREL_SHARED_DATA;
const std::string kD1 = kData + "/D1/D1.bam";
const std::string kTumor = kData + "/DS1/tumor.bam";
const std::string kNormal = kData + "/DS1/normal.bam";
const std::string kDriver = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";

// Runs the driver through the shell from inside dir, so relative output names in args land there.
// Each call overwrites driver.out and driver.err, so the report of one run must be read before the
// next run in the same dir. The result is the exit status, or -1 when the command did not exit
// normally; a check for status 1 therefore asks for an orderly refusal, while a check for not 0
// also accepts a crash. prefix goes straight before the program and can carry shell set-up or a
// wrapper command.
int driver(const std::string& args, const std::string& dir, const std::string& prefix = "") {
    int st = 0;
    run("cd '" + dir + "' && " + prefix + " '" + kDriver + "' " + args + " >driver.out 2>driver.err", &st);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// True for whatever stat finds, an empty file included, so the failure tests also notice a
// leftover of zero bytes.
bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Records as text, without the header.
std::string records(const std::string& bam, const std::string& extra = "") {
    // extra goes before the file name and takes samtools view options such as flag filters. With
    // -c in it the result is the count as text with its newline, which is why some checks compare
    // with a trailing newline.
    return peer("samtools view " + extra + " '" + bam + "'", true);
}

// Records with the duplicate flag cleared.
std::string unflagged(const std::string& bam) {
    // The arithmetic tests bit 0x400 without bit operators: flag 1187 gives int(1187/1024) = 1,
    // odd, and becomes 163, while 2211 (2048 + 163) gives 2, even, and stays. Changing $2 makes
    // awk rejoin the line with OFS, so without the tab there the changed records would no longer
    // compare equal to the input's.
    return peer("samtools view '" + bam + "' | awk 'BEGIN{OFS=\"\\t\"} {if (int($2/1024)%2) $2-=1024; print}'", true);
}

// The first pass over the shared inputs, made once for every test process.
struct Inputs {
    TempDir tmp{"dedupruns"};
    std::string d1Score, ds1Score;
    // EXPECT and not ASSERT, because a fatal gtest assertion returns from its function and cannot
    // be used in a constructor. After a failed first pass the paths are still set, and the tests
    // that use them go on to fail by themselves.
    Inputs() {
        const testutil::DriverRun d1 = testutil::cachedDriverRun(
            "dedup-d1-score", "-t 4 -i " + kD1 + " --algo LocusCollector d1.txt.gz", tmp.path);
        EXPECT_EQ(d1.status, 0) << d1.err;
        const testutil::DriverRun ds1 = testutil::cachedDriverRun(
            "dedup-ds1-score", "-t 4 -i " + kTumor + " -i " + kNormal + " --algo LocusCollector ds1.txt.gz", tmp.path);
        EXPECT_EQ(ds1.status, 0) << ds1.err;
        d1Score = tmp.file("d1.txt.gz");
        ds1Score = tmp.file("ds1.txt.gz");
    }
};

// Built at the first call, so a run of tests that need no shared score info does not pay for it.
// The object, and with it the directory holding both files, lasts until the process ends, so later
// tests can use the same paths.
Inputs& inputs() {
    static Inputs in;
    return in;
}

// Drops order, repeats and empty lines. Where a repeat would be an error the caller has to compare
// the number of lines as well, as the names check in D1AgainstPicard does.
std::set<std::string> lineSet(const std::string& text) {
    std::set<std::string> out;
    for (const std::string& l : testutil::lines(text))
        if (!l.empty()) out.insert(l);
    return out;
}

} // namespace

TEST(DedupRun, D1AgainstPicard) {
    Inputs& in = inputs();
    TempDir t("dedupd1");
    // The later peer runs are made meanwhile (the lookups below then find them).
    std::thread peers([] {
        // The labels and options are the same as in the calls further down. Change one of them in
        // both places, or the work done here is no longer what those calls ask for.
        picardMarkDuplicates({kD1}, "dedup-D1-2500", "OPTICAL_DUPLICATE_PIXEL_DISTANCE=2500");
        picardMarkDuplicates({kD1}, "dedup-D1-rmdup", "REMOVE_DUPLICATES=true");
    });
    // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
    // ends the whole process through std::terminate. The guard is declared after the thread, so it
    // is destroyed first and joins on every way out.
    struct Join {
        std::thread& t;
        ~Join() { t.join(); }
    } join{peers};
    const std::string si = " --algo Dedup --score_info " + in.d1Score;
    ASSERT_EQ(driver("-t 3 -i " + kD1 + si + " --metrics m.txt o.bam", t.path), 0) << readFile(t.file("driver.err"));
    const std::string out = t.file("o.bam");
    const auto templates = templatesOf({kD1});
    const std::string peer100 = picardMarkedD1();
    const std::set<ReadKey> ours = flaggedDups(out), theirs = flaggedDups(peer100 + "/p.bam");
    // Guards the comparison below from passing on two nearly empty sets.
    EXPECT_GT(theirs.size(), 1000u);
    expectPicardDups(ours, theirs, templates, "D1");
    expectPicardMetrics(readMetrics(peer100 + "/p.txt"), readMetrics(t.file("m.txt")), "D1");
    // Apart from 0x400 every input record is there once, unchanged.
    EXPECT_TRUE(unflagged(out) == records(kD1));
    int st = 0;
    run("samtools quickcheck '" + out + "'", &st);
    EXPECT_EQ(st, 0);
    const std::string v = run("PicardCommandLine ValidateSamFile I='" + out + "' MODE=SUMMARY 2>&1");
    EXPECT_NE(v.find("No errors found"), std::string::npos) << v;
    // samtools indexes a copy of the output, and the same regions are then read through both
    // indexes, so the index written by the driver must find the same records as the one samtools
    // makes. A copy is used so that the driver's own .bai is not overwritten. The regions are a
    // short interval, two whole contigs and the unplaced reads.
    peer("cp '" + out + "' '" + t.file("copy.bam") + "' && samtools index '" + t.file("copy.bam") + "' && echo ok");
    auto query = [](const std::string& bam, const char* region) {
        return peer("samtools view -X '" + bam + "' '" + bam + ".bai' '" + region + "'", true);
    };
    for (const char* region : {"chr20_10M:1500000-1510000", "ecoli_MG1655", "chr20_34M", "*"})
        EXPECT_EQ(query(out, region), query(t.file("copy.bam"), region)) << region;
    // The report, and the @PG line with the first pass's command line.
    const std::string err = readFile(t.file("driver.err"));
    EXPECT_NE(err.find("library D1-lib1:\n"), std::string::npos) << err;
    // --no-PG keeps samtools from adding a @PG line of its own to the header it prints. The line
    // sought holds both commands, the first pass's ending in a semicolon, so the output tells how
    // its score info was made.
    const std::string pg = peer("samtools view --no-PG -H '" + out + "' | grep '^@PG' | grep Dedup");
    EXPECT_NE(pg.find("--algo LocusCollector d1.txt.gz;"), std::string::npos) << pg;
    EXPECT_NE(pg.find("--algo Dedup --score_info"), std::string::npos) << pg;

    // At 2500 pixels, as picard at 2500.
    ASSERT_EQ(driver("-t 4 -i " + kD1 + si + " --metrics m2500.txt --optical_dup_pix_dist 2500 o2500.bam", t.path), 0);
    const std::string peer2500 =
        picardMarkDuplicates({kD1}, "dedup-D1-2500", "OPTICAL_DUPLICATE_PIXEL_DISTANCE=2500");
    expectPicardMetrics(readMetrics(peer2500 + "/p.txt"), readMetrics(t.file("m2500.txt")), "D1 2500");
    // The two distances must give different tables; otherwise an ignored --optical_dup_pix_dist
    // could go unnoticed.
    EXPECT_NE(readMetrics(t.file("m2500.txt")), readMetrics(t.file("m.txt")));
    // Without --metrics nothing optical is counted.
    ASSERT_EQ(driver("-t 4 -i " + kD1 + si + " n.bam", t.path), 0);
    const std::string plainErr = readFile(t.file("driver.err"));
    EXPECT_NE(plainErr.find("total optical dup pairs 0\n"), std::string::npos) << plainErr;
    EXPECT_EQ(plainErr.find("optical_dup "), std::string::npos) << plainErr;
    // The counting of optical duplicates must not influence which reads are flagged, so the
    // records equal those of the run with --metrics.
    EXPECT_EQ(records(t.file("n.bam")), records(out));

    // --rmdup: picard's REMOVE_DUPLICATES=true.
    ASSERT_EQ(driver("-t 4 -i " + kD1 + si + " --rmdup r.bam", t.path), 0);
    // Compared inside EXPECT_TRUE, as a failing EXPECT_EQ would print both texts, here the whole
    // content of two BAM files. The removed set must be exactly what the marking run flags.
    EXPECT_TRUE(records(t.file("r.bam")) == records(out, "-F 0x400"));
    const std::string peerRm = picardMarkDuplicates({kD1}, "dedup-D1-rmdup", "REMOVE_DUPLICATES=true");
    // Against picard only the numbers of records are compared, because among tied pairs the two
    // programs may keep different ones.
    EXPECT_EQ(records(t.file("r.bam"), "-c"), records(peerRm + "/p.bam", "-c"));

    // Names of duplicates, as text and as an LMDB set.
    ASSERT_EQ(driver("-t 4 -i " + kD1 + si + " --output_dup_read_name names.txt", t.path), 0)
        << readFile(t.file("driver.err"));
    EXPECT_FALSE(exists(t.file("names.bam")));
    // Names mode breaks ties by name: another tied pair may be kept than in
    // the marking run, so the list is held against picard's, tie rule and all.
    const std::set<std::string> listedNames = lineSet(readFile(t.file("names.txt")));
    EXPECT_EQ(testutil::lines(readFile(t.file("names.txt"))).size(), listedNames.size());  // each once
    std::set<ReadKey> listedKeys;
    // The list holds names without read numbers, while picard's set is keyed by read, so each name
    // is entered as both read 1 and read 2 of its pair.
    for (const std::string& n : listedNames) listedKeys.insert({n, 1}), listedKeys.insert({n, 2});
    expectPicardDups(listedKeys, theirs, templates, "D1 names");
    ASSERT_EQ(driver("-t 4 -i " + kD1 + si + " --output_dup_read_name names.db", t.path), 0)
        << readFile(t.file("driver.err"));
    std::set<std::string> dbNames;
    // mdb_dump begins its key and value lines with a space and its header lines without one, so
    // the test on the first character picks out the data and substr takes the space off. Values
    // that are empty come out as an empty string, which is erased before the names are compared
    // with the text list.
    for (const std::string& l : testutil::lines(peer("mdb_dump -n -p '" + t.file("names.db") + "'")))
        if (!l.empty() && l[0] == ' ') dbNames.insert(l.substr(1));
    dbNames.erase("");
    EXPECT_EQ(dbNames, listedNames);
}

// Two inputs with a library each go through one run. The metrics must have one row for each
// library, and the report must name both, so duplicates are not counted under a joint library.
TEST(DedupRun, TumourAndNormalTwoLibraries) {
    Inputs& in = inputs();
    TempDir t("dedupds1");
    ASSERT_EQ(driver("-t 3 -i " + kTumor + " -i " + kNormal + " --algo Dedup --score_info " + in.ds1Score +
                         " --metrics m.txt o.bam",
                     t.path),
              0)
        << readFile(t.file("driver.err"));
    const std::string p = picardMarkDuplicates({kTumor, kNormal}, "dedup-DS1-100", "OPTICAL_DUPLICATE_PIXEL_DISTANCE=100");
    const MetricsTable ours = readMetrics(t.file("m.txt"));
    EXPECT_EQ(ours.size(), 2u);
    expectPicardMetrics(readMetrics(p + "/p.txt"), ours, "DS1");
    expectPicardDups(flaggedDups(t.file("o.bam")), flaggedDups(p + "/p.bam"), templatesOf({kTumor, kNormal}), "DS1");
    const std::string err = readFile(t.file("driver.err"));
    EXPECT_NE(err.find("library DS1T-lib1:"), std::string::npos);
    EXPECT_NE(err.find("library DS1N-lib1:"), std::string::npos);
}

// One thread count's output is taken as the reference, first as bytes and then as decoded records,
// and every other way of cutting the work must reproduce it and its metrics. The shard part does
// this twice: first the score pass is sharded and Dedup runs whole, then Dedup itself is sharded
// and its pieces are joined.
TEST(DedupRun, SameOutputAnyThreadsStepsAndShards) {
    Inputs& in = inputs();
    TempDir t("dedupshards");
    const std::string si = " --algo Dedup --score_info " + in.d1Score;
    std::vector<std::string> bodies;
    for (int n : {1, 2, 8}) {
        const std::string o = "t" + std::to_string(n) + ".bam";
        ASSERT_EQ(driver("-t " + std::to_string(n) + " -i " + kD1 + si + " --metrics m" + std::to_string(n) + ".txt " + o,
                         t.path),
                  0)
            << readFile(t.file("driver.err"));
        // Only the part after the header is kept, since the header records the command line, which
        // differs in the thread count and the file names.
        bodies.push_back(bodyAfterHeader(t.file(o)));
    }
    // Makes sure that the byte comparisons below have a body of real size to work on.
    EXPECT_GT(bodies[0].size(), 1000000u);
    EXPECT_TRUE(bodies[0] == bodies[1]);
    EXPECT_TRUE(bodies[0] == bodies[2]);
    const std::string want = records(t.file("t2.bam"));
    const MetricsTable metrics = readMetrics(t.file("m2.txt"));
    EXPECT_EQ(readMetrics(t.file("m1.txt")), metrics);
    EXPECT_EQ(readMetrics(t.file("m8.txt")), metrics);
    // Other traversal steps move the borders at which the work is cut. Pairs lying across such a
    // border must still be resolved as before, in the flags as well as in the metrics.
    for (const char* tp : {"10000/1000", "1000000/1000"}) {
        ASSERT_EQ(driver("-t 4 --traverse_param " + std::string(tp) + " -i " + kD1 + si + " --metrics mp.txt p.bam",
                         t.path),
                  0);
        EXPECT_TRUE(records(t.file("p.bam")) == want) << tp;
        EXPECT_EQ(readMetrics(t.file("mp.txt")), metrics) << tp;
    }
    // The four shards follow the order of the reference and touch without gap or overlap: the
    // first ends at 1530000 and the second begins at 1530001 and goes on into the next contig.
    // NO_COOR gives the unplaced reads to the last one. A gap would lose records and an overlap
    // would repeat them in the joined output. The loops below count to 4 and must follow if a
    // shard is added.
    const char* shards[] = {"chr20_10M:1-1530000", "chr20_10M:1530001-3000000,chr20_34M",
                            "ecoli_MG1655:1-2030000", "ecoli_MG1655:2030001-4639675,NO_COOR"};
    // Shard runs of the first pass as several score-info files.
    std::string scores;
    for (int i = 0; i < 4; ++i) {
        const std::string s = "s" + std::to_string(i) + ".txt.gz";
        ASSERT_EQ(driver("-t 2 --shard " + std::string(shards[i]) + " -i " + kD1 + " --algo LocusCollector " + s, t.path),
                  0)
            << readFile(t.file("driver.err"));
        // --score_info is repeated for each file, so one Dedup run reads the four pieces together.
        scores += " --score_info " + s;
    }
    ASSERT_EQ(driver("-t 4 -i " + kD1 + " --algo Dedup" + scores + " --metrics ms.txt sc.bam", t.path), 0)
        << readFile(t.file("driver.err"));
    EXPECT_TRUE(records(t.file("sc.bam")) == want);
    EXPECT_EQ(readMetrics(t.file("ms.txt")), metrics);
    // Shard runs of Dedup joined: samtools cat, and --merge of the dumps.
    std::string parts, dumps;
    for (int i = 0; i < 4; ++i) {
        const std::string o = "d" + std::to_string(i);
        ASSERT_EQ(driver("-t 2 --shard " + std::string(shards[i]) + " -i " + kD1 + si + " --metrics " + o + ".txt " + o +
                             ".bam",
                         t.path),
                  0)
            << readFile(t.file("driver.err"));
        parts += " " + o + ".bam";
        dumps += " " + o + ".txt";
    }
    // In a shard run the --metrics file is a dump of partial counts, which --merge turns into the
    // final table.
    EXPECT_NE(readFile(t.file("d0.txt")).find("#LIBRARY D1-lib1"), std::string::npos);
    // samtools cat joins the files in the order given and does not sort, so parts must list them
    // in shard order for the result to equal the unsharded run.
    peer("cd '" + t.path + "' && samtools cat -o joined.bam" + parts + " && echo ok");
    EXPECT_TRUE(records(t.file("joined.bam")) == want);
    // The merge takes no -i: its first name is the output and the rest are the dumps. It prints
    // the library report as well, which the check after it looks for.
    ASSERT_EQ(driver("--algo Dedup --merge merged.txt" + dumps, t.path), 0) << readFile(t.file("driver.err"));
    EXPECT_EQ(readMetrics(t.file("merged.txt")), metrics);
    EXPECT_NE(readFile(t.file("driver.err")).find("library D1-lib1:"), std::string::npos);
}

TEST(DedupRun, ReadNamesAndMateFixing) {
    TempDir t("dedupnames");
    // Listed names: placed pairs, a secondary copy's name and unplaced reads.
    const std::string names = peer("samtools view " + kD1 + " | awk 'NR % 997 == 0 {print $1}' | head -40; "
                                   "samtools view " + kD1 + " '*' | awk 'NR % 50 == 1 {print $1}'");
    // The driver and samtools -N read this same file, heading line included, so samtools gives the
    // expected set of listed reads.
    testutil::writeFile(t.file("list.txt"), "# listed\n" + names);
    ASSERT_EQ(driver("-t 4 -i " + kD1 + " --algo Dedup --dup_read_name list.txt o.bam", t.path), 0)
        << readFile(t.file("driver.err"));
    const std::string listed = peer("samtools view -N " + t.file("list.txt") + " " + kD1);
    // At most 40 names come from the placed reads; these two checks make sure that the list really
    // reaches further records and unplaced reads, so that the comparison below covers them.
    EXPECT_GT(testutil::lines(listed).size(), 40u);
    EXPECT_NE(peer("samtools view -N " + t.file("list.txt") + " " + kD1 + " '*' | wc -l"), "0\n");
    // The expected records are the listed input reads with 1024 added to the flag, for example 99
    // to 1123. Adding equals setting the bit only while the input has it clear; a read already
    // flagged would carry into 0x800. The input must therefore hold no marked duplicates.
    EXPECT_EQ(lineSet(records(t.file("o.bam"), "-f 0x400")), lineSet(peer(
        "samtools view -N " + t.file("list.txt") + " " + kD1 + " | awk 'BEGIN{OFS=\"\\t\"} {$2+=1024; print}'")));
    EXPECT_TRUE(unflagged(t.file("o.bam")) == records(kD1));
    ASSERT_EQ(driver("-t 4 -i " + kD1 + " --algo Dedup --dup_read_name list.txt --rmdup r.bam", t.path), 0);
    EXPECT_TRUE(records(t.file("r.bam")) == records(t.file("o.bam"), "-F 0x400"));
    // An unreadable list fails at set-up, naming it.
    EXPECT_EQ(driver("-t 2 -i " + kD1 + " --algo Dedup --dup_read_name nolist.txt x.bam", t.path), 1);
    EXPECT_NE(readFile(t.file("driver.err")).find("nolist.txt"), std::string::npos);
    EXPECT_FALSE(exists(t.file("x.bam")));

    // --fun fixmate --fixisize on reads with damaged mate fields, against
    // picard FixMateInformation.
    peer("samtools view -h " + kD1 + " chr20_10M:1500000-1560000 ecoli_MG1655:2000000-2060000 | awk 'BEGIN{OFS=\"\\t\"} "
         "/^@/ {print; next} {n++; f=$2; if (n%7==0 && int(f/8)%2==0) f+=8; "
         "if (n%5==0) f += int(f/32)%2 ? -32 : 32; if (n%3==0) $9=12345; "
         "$2=f; print}' | samtools view -b -o " + t.file("dmg.bam") + " - && samtools index " + t.file("dmg.bam") +
         " && echo ok");
    ASSERT_EQ(driver("-t 4 -i dmg.bam --algo LocusCollector --fun fixmate fx.txt.gz", t.path), 0);
    ASSERT_EQ(driver("-t 4 -i dmg.bam --algo Dedup --fun fixmate --fixisize --score_info fx.txt.gz fixed.bam", t.path), 0)
        << readFile(t.file("driver.err"));
    // Kept now because the counters are checked much later, and the next driver call in this
    // directory overwrites driver.err.
    const std::string err = readFile(t.file("driver.err"));
    peer("PicardCommandLine FixMateInformation I=" + t.file("dmg.bam") + " O=" + t.file("p.bam") +
         " VALIDATION_STRINGENCY=SILENT QUIET=true 2>&1 && echo ok");
    std::map<std::string, std::pair<int, int>> theirs, before;
    // Maps name/read number/position to the flag and the template length, for example q/1/1500101
    // to (99, 300). Callers filter with -F 0x900, since a secondary or supplementary copy could
    // take the place of the primary record under the same key. Lines with fewer than nine fields
    // are skipped.
    auto keyed = [](const std::string& text, std::map<std::string, std::pair<int, int>>& out) {
        for (const std::string& l : testutil::lines(text)) {
            std::vector<std::string> f = splitTabs(l);
            if (f.size() < 9) continue;
            const int flag = std::stoi(f[1]);
            out[f[0] + "/" + std::to_string((flag & 0x80) ? 2 : 1) + "/" + f[3]] = {flag, std::stoi(f[8])};
        }
    };
    keyed(records(t.file("p.bam"), "-F 0x900"), theirs);
    keyed(records(t.file("dmg.bam"), "-F 0x900"), before);
    std::map<std::string, std::pair<int, int>> ours;
    keyed(records(t.file("fixed.bam"), "-F 0x900"), ours);
    ASSERT_EQ(ours.size(), theirs.size());
    // 0x28 is 0x08 + 0x20, the two flag bits damaged above. The lower bounds that follow make sure
    // that enough of each kind of damage was there to repair, and the upper bound on tied keeps
    // the excused cases few.
    const MateFixCounts n = compareMateFixes(ours, theirs, before, 0x28);
    const int64_t u = n.u, r = n.r, isize = n.isize, tied = n.tied;
    EXPECT_GT(u, 100);
    EXPECT_GT(r, 100);
    EXPECT_GT(isize, 1000);
    EXPECT_LT(tied, 50);
    // The counters count every change.
    EXPECT_NE(err.find("u_errors "), std::string::npos) << err;
    auto counter = [&](const std::string& key) { return driverCounter(err, key); };
    EXPECT_EQ(counter("u_errors"), u);
    EXPECT_EQ(counter("r_errors"), r);
    EXPECT_EQ(counter("isize_errors"), isize);
    EXPECT_EQ(records(t.file("fixed.bam"), "-c"), records(t.file("dmg.bam"), "-c"));
    // Marking with --fixmate fixes the same fields and flags duplicates too.
    ASSERT_EQ(driver("-t 4 -i dmg.bam --algo LocusCollector --fixmate fm.txt.gz", t.path), 0);
    ASSERT_EQ(driver("-t 4 -i dmg.bam --algo Dedup --fixmate --fixisize --score_info fm.txt.gz fm.bam", t.path), 0)
        << readFile(t.file("driver.err"));
    EXPECT_GT(std::stoi(records(t.file("fm.bam"), "-c -f 0x400")), 500);
    // Once the duplicate flag is cleared, the marking run must equal the mate-fixing run record
    // for record, so both ways repair the same fields.
    EXPECT_TRUE(unflagged(t.file("fm.bam")) == records(t.file("fixed.bam")));
}

TEST(DedupRun, FailuresLeaveNothingLookingComplete) {
    Inputs& in = inputs();
    TempDir t("dedupfail");
    const std::string si = " --algo Dedup --score_info ";
    // Looks for the BAM, its index and the metrics under one stem. Each failing run therefore uses
    // a stem of its own, or a leftover of one run would be blamed on another.
    auto nothingLeft = [&](const std::string& stem) {
        EXPECT_FALSE(exists(t.file(stem + ".bam"))) << stem;
        EXPECT_FALSE(exists(t.file(stem + ".bam.bai"))) << stem;
        EXPECT_FALSE(exists(t.file(stem + ".txt"))) << stem;
    };
    // A damaged score-info record where reads are.
    peer("cd '" + t.path + "' && (bgzip -dc " + in.d1Score + "; printf 'chr20_10M\\t1500101\\t*\\t*\\t*\\t*\\t*\\t12x;;\\n') "
         "| bgzip > bad.txt.gz && tabix -p vcf bad.txt.gz && echo ok");
    EXPECT_NE(driver("-t 4 -i " + kD1 + si + "bad.txt.gz --metrics a.txt a.bam", t.path), 0);
    EXPECT_NE(readFile(t.file("driver.err")).find("bad.txt.gz"), std::string::npos) << readFile(t.file("driver.err"));
    nothingLeft("a");
    // A score-info file without its index.
    peer("cp " + in.d1Score + " '" + t.file("noidx.txt.gz") + "' && echo ok");
    EXPECT_EQ(driver("-t 4 -i " + kD1 + si + "noidx.txt.gz --metrics b.txt b.bam", t.path), 1);
    EXPECT_NE(readFile(t.file("driver.err")).find("noidx.txt.gz"), std::string::npos) << readFile(t.file("driver.err"));
    nothingLeft("b");
    // A BAM cut in the middle.
    peer("cd '" + t.path + "' && head -c 3000000 " + kD1 + " > cut.bam && cp " + kD1 + ".bai cut.bam.bai && echo ok");
    EXPECT_NE(driver("-t 4 -i cut.bam" + si + in.d1Score + " --metrics c.txt c.bam", t.path), 0);
    EXPECT_NE(readFile(t.file("driver.err")).find("cut.bam"), std::string::npos) << readFile(t.file("driver.err"));
    nothingLeft("c");
    // A full disk: a file size limit stands in for a small file system.
    EXPECT_NE(driver("-t 4 -i " + kD1 + si + in.d1Score + " --metrics d.txt d.bam", t.path,
                     "trap '' XFSZ; prlimit --fsize=1000000"),
              0);
    EXPECT_NE(readFile(t.file("driver.err")).find("d.bam"), std::string::npos) << readFile(t.file("driver.err"));
    nothingLeft("d");
    // Opening /dev/full succeeds and writing to it fails for lack of space, so this reaches the
    // write or flush error and not the open error tested further down.
    EXPECT_NE(driver("-t 4 -i " + kD1 + si + in.d1Score + " --output_dup_read_name /dev/full", t.path), 0);
    EXPECT_NE(readFile(t.file("driver.err")).find("/dev/full"), std::string::npos) << readFile(t.file("driver.err"));
    // Unwritable metrics and names files: refused before the walk.
    EXPECT_EQ(driver("-t 4 -i " + kD1 + si + in.d1Score + " --metrics no/dir/m.txt e.bam", t.path), 1);
    EXPECT_NE(readFile(t.file("driver.err")).find("no/dir/m.txt"), std::string::npos);
    nothingLeft("e");
    EXPECT_NE(driver("-t 4 -i " + kD1 + si + in.d1Score + " --output_dup_read_name no/dir/n.txt", t.path), 0);
    EXPECT_NE(readFile(t.file("driver.err")).find("no/dir/n.txt"), std::string::npos);
    // The merge of unreadable or damaged dumps names the file.
    testutil::writeFile(t.file("dump.txt"), "#LIBRARY x\n0 reads 5\n0 nonsense 3\n");
    EXPECT_EQ(driver("--algo Dedup --merge f.txt dump.txt", t.path), 1);
    EXPECT_NE(readFile(t.file("driver.err")).find("dump.txt"), std::string::npos);
    EXPECT_FALSE(exists(t.file("f.txt")));
    EXPECT_EQ(driver("--algo Dedup --merge f.txt missing.txt", t.path), 1);
    EXPECT_NE(readFile(t.file("driver.err")).find("missing.txt"), std::string::npos);
}

// Spliced pairs with mates 30-60 kb apart through LocusCollector --rna and
// Dedup (far mates fetched through the large-span cache): the flags equal a
// whole-contig grouping by both five-prime ends and the reference skips,
// keeping the best-scored template of each group.
TEST(DedupRun, RnaMatesFarApart) {
    TempDir t("deduprna");
    // A fixed seed with plain remainders of the generator's output gives the same reads on each
    // platform; the standard distributions would not promise that.
    std::mt19937 rng(7);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrR\tLN:2000000\n@RG\tID:r1\tSM:s\tLB:rlib\n";
    std::vector<std::string> lines;
    std::map<std::string, std::vector<std::pair<int, std::string>>> groups;  // key -> (score, name)
    const std::string bases(60, 'A');
    int serial = 0;
    for (int k = 0; k < 400; ++k) {
        // Positions here are zero-based. The highest p1 is 1599999 and the largest gap 59999, so
        // the far mate ends by 1660058, inside the contig of 2000000.
        const int p1 = 100000 + (int)(rng() % 1500000);
        const int gap = 30000 + (int)(rng() % 30000);
        const std::string cigar1 = rng() % 2 ? "60M" : "20M" + std::to_string(20000 + rng() % 20000) + "N40M";
        // About a quarter of the templates get one or two further copies at the same place, so a
        // draw makes one to three templates.
        const int copies = rng() % 4 == 0 ? 1 + (int)(rng() % 2) : 0;
        for (int c = 0; c <= copies; ++c) {
            const std::string name = "t" + std::to_string(serial++);
            std::string q1, q2;
            int score = 0;
            for (int i = 0; i < 60; ++i) {
                q1 += (char)(33 + 20 + rng() % 20);
                q2 += (char)(33 + 20 + rng() % 20);
                // The score is the sum of both mates' base qualities. Each lies between 20 and 39,
                // so a template of 120 bases scores from 2400 to 4680.
                score += q1.back() - 33 + q2.back() - 33;
            }
            const int p2 = p1 + gap;
            const std::string tl = std::to_string(p2 + 60 - p1);
            // Flag 97 is 1 + 32 + 64, the first read of a pair with its mate reversed; 145 is 1 +
            // 16 + 128, the second read, itself reversed. SAM positions start at one, hence the +
            // 1.
            lines.push_back(name + "\t97\tchrR\t" + std::to_string(p1 + 1) + "\t60\t" + cigar1 + "\t=\t" +
                            std::to_string(p2 + 1) + "\t" + tl + "\t" + bases + "\t" + q1 + "\tRG:Z:r1");
            lines.push_back(name + "\t145\tchrR\t" + std::to_string(p2 + 1) + "\t60\t60M\t=\t" + std::to_string(p1 + 1) +
                            "\t-" + tl + "\t" + bases + "\t" + q2 + "\tRG:Z:r1");
            // The far mate is reversed and is always 60M, so p2 fixes its five-prime end at p2 +
            // 60. The first mate's CIGAR is part of the key because two reads starting together
            // but skipping differently are no duplicates. As the key comes from the values and not
            // from k, two draws that happen to agree fall into one group.
            groups[std::to_string(p1) + "/" + cigar1 + "/" + std::to_string(p2)].push_back({score, name});
        }
    }
    for (const std::string& l : lines) sam += l + "\n";
    testutil::writeFile(t.file("in.sam"), sam);
    peer("cd '" + t.path + "' && samtools sort -o in.bam in.sam 2>/dev/null && samtools index in.bam && echo ok");
    std::set<std::string> want;
    for (auto& g : groups) {
        // Sorting by score and then name puts the template to keep last, and the loop lists the
        // others: three templates give two duplicates, and a single one gives none.
        std::sort(g.second.begin(), g.second.end());
        for (size_t i = 0; i + 1 < g.second.size(); ++i) want.insert(g.second[i].second);
    }
    ASSERT_GT(want.size(), 50u);
    ASSERT_EQ(driver("-t 4 -i in.bam --algo LocusCollector --rna rna.txt.gz", t.path), 0)
        << readFile(t.file("driver.err"));
    EXPECT_NE(peer("bgzip -dc '" + t.file("rna.txt.gz") + "' | grep rna_options").find("max_read_span="),
              std::string::npos);
    for (const char* threads : {"1", "4"}) {
        // Dedup gets no --rna here; it has to take that mode from the score-info file, which the
        // check of its report after the loop confirms.
        ASSERT_EQ(driver(std::string("-t ") + threads + " -i in.bam --algo Dedup --score_info rna.txt.gz o.bam", t.path),
                  0)
            << readFile(t.file("driver.err"));
        std::set<std::string> flagged;
        for (const std::string& l : testutil::lines(records(t.file("o.bam"), "-f 0x400"))) {
            std::vector<std::string> f = splitTabs(l);
            flagged.insert(f[0]);
        }
        EXPECT_EQ(flagged, want) << threads;
        // The set above holds names only and would not show a pair with just one mate flagged. Two
        // records for each expected name prove that both were.
        EXPECT_EQ(records(t.file("o.bam"), "-c -f 0x400"), std::to_string(2 * want.size()) + "\n");
        EXPECT_TRUE(unflagged(t.file("o.bam")) == records(t.file("in.bam"))) << threads;
    }
    EXPECT_NE(readFile(t.file("driver.err")).find("rna mode, max_read_span"), std::string::npos);
    EXPECT_NE(readFile(t.file("driver.err")).find("fetchLargeSpan: "), std::string::npos);
    // Together with the line before, this shows that far mates really went through the large-span
    // fetch; otherwise the test could pass without touching that path. driver.err is here that of
    // the last run, with 4 threads.
    EXPECT_EQ(readFile(t.file("driver.err")).find("fetchLargeSpan: 0 calls"), std::string::npos);
    // Dedup --fun score_info is the first pass.
    ASSERT_EQ(driver("-t 4 -i in.bam --algo Dedup --fun score_info --rna same.txt.gz", t.path), 0)
        << readFile(t.file("driver.err"));
    // The command-line record differs between the two runs by design and is left out, so the rest
    // of the text can be compared whole.
    auto text = [&](const std::string& f) { return peer("bgzip -dc '" + t.file(f) + "' | grep -v CommandLine"); };
    EXPECT_GT(testutil::lines(text("rna.txt.gz")).size(), 1000u);
    EXPECT_EQ(text("same.txt.gz"), text("rna.txt.gz"));
    EXPECT_NE(peer("bgzip -dc '" + t.file("same.txt.gz") + "' | grep CommandLine").find("--algo Dedup --fun score_info"),
              std::string::npos);
}

// 300,000 duplicate names outgrow the names set's first 10 MiB map.
TEST(DedupRun, NamesSetGrowsPastItsFirstMap) {
    TempDir t("dedupdb");
    // 303000 unpaired reads fall on 3000 positions, 101 on each, so one is kept and 100 are
    // duplicates: 300000 names. Since 3000 is a multiple of 40, reads at one position also share
    // their first quality character, so reads 0 and 3000 both start at 1001 with equal scores, and
    // each group has to be settled by a tie rule.
    peer("cd '" + t.path + "' && awk 'BEGIN { OFS = \"\\t\"; print \"@HD\\tVN:1.6\\tSO:coordinate\"; "
         "print \"@SQ\\tSN:c1\\tLN:100000\"; for (i = 0; i < 303000; i++) { p = 1001 + (i % 3000) * 20; "
         "print \"read_with_a_longer_name_\" i, 0, \"c1\", p, 60, \"30M\", \"*\", 0, 0, "
         "\"ACGTACGTACGTACGTACGTACGTACGTAC\", sprintf(\"%c\", 53 + i % 40) \"IIIIIIIIIIIIIIIIIIIIIIIIIIIII\" } }' "
         "| samtools sort -o in.bam - 2>/dev/null && samtools index in.bam && echo ok");
    ASSERT_EQ(driver("-t 4 -i in.bam --algo LocusCollector s.txt.gz", t.path), 0) << readFile(t.file("driver.err"));
    ASSERT_EQ(driver("-t 4 -i in.bam --algo Dedup --score_info s.txt.gz --output_dup_read_name n.db", t.path), 0)
        << readFile(t.file("driver.err"));
    struct stat st;
    ASSERT_EQ(stat(t.file("n.db").c_str(), &st), 0);
    // 10485760 is 10 MiB. Names of up to 30 characters make nearly 9 MB of keys alone, and the
    // storage around each entry takes the file past that size.
    EXPECT_GT(st.st_size, 10485760);
    // Counts the key lines, which mdb_dump begins with a space. The exact number shows that no
    // name was lost or entered twice when the map grew.
    EXPECT_EQ(peer("mdb_dump -n -p '" + t.file("n.db") + "' | grep -c '^ read_with'"), "300000\n");
}

}  // namespace dedupruntest
