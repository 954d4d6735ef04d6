// End-to-end runs of the driver executable: statuses and messages, the walk
// with the hidden counting stage against samtools, back-pressure, standard
// error formats and the temporary directory.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "base/ModelFile.h"

namespace {

const std::string kBuild = QUANDREL_BUILD_DIR;
const std::string kDriver = kBuild + "/variant/driver";
const std::string kTestDriver = kBuild + "/variant/test/driver_teststages";
const std::string kRef = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
const std::string kBam = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";

using testutil::readFile;

struct TempDir : testutil::TempDir {
    TempDir() : testutil::TempDir("driver_test_") {}
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
    long maxRssKb = 0;  // of the process run, read by a small parent (GNU time)
};

pid_t spawn(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath) {
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

RunResult finish(pid_t pid, const std::string& outPath, const std::string& errPath) {
    RunResult r;
    int st = 0;
    struct rusage ru;
    wait4(pid, &st, 0, &ru);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
}

RunResult run(const std::vector<std::string>& args) {
    TempDir t;
    pid_t pid = spawn(args, t / "out", t / "err");
    return finish(pid, t / "out", t / "err");
}

// Linux keeps a process's peak RSS across exec, so a child forked from this
// (large, late in the suite) test process would report this process's size
// as a floor: the peak is read by GNU time, which forks from its own small
// image.
RunResult runMeasured(const std::vector<std::string>& args) {
    TempDir t;
    std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", t / "rss"};
    timed.insert(timed.end(), args.begin(), args.end());
    RunResult r = run(timed);
    // The figure is the last line (a failed run's status line comes first).
    std::vector<std::string> lines = testutil::lines(readFile(t / "rss"));
    r.maxRssKb = lines.empty() ? 0 : std::atol(lines.back().c_str());
    return r;
}

std::string shell(const std::string& cmd) { return testutil::run(cmd); }

long samtoolsCount(const std::string& region) {
    return std::atol(testutil::peer("samtools view -c " + kBam + " " + region).c_str());
}

// "total <contig> <reads> <bases>" lines of a _count output.
std::map<std::string, std::pair<long, long>> totals(const std::string& text) {
    std::map<std::string, std::pair<long, long>> t;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "total\t") != 0) continue;
        std::istringstream f(line.substr(6));
        std::string contig;
        long reads, bases;
        f >> contig >> reads >> bases;
        t[contig].first += reads;
        t[contig].second += bases;
    }
    return t;
}

bool isEmptyDir(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (!d) return false;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") n++;
    closedir(d);
    return n == 0;
}

TEST(DriverMainTest, StatusesAndMessages) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string errStart;     // standard error starts with this
        std::string errContains;  // and contains this
    };
    const std::vector<Case> cases = {
        {"no argument", {kDriver}, 0, "Usage: ", "--algo"},
        {"help", {kDriver, "--help"}, 0, "Usage: ", "--thread_count"},
        {"no algo", {kDriver, "-r", kRef, "-i", kBam}, 1, "Please specify at least one algo.\nUsage: ", ""},
        {"algo without name", {kDriver, "-i", kBam, "--algo"}, 1, "cmdline: " + kDriver + " -i " + kBam + " --algo\n",
         "\nMissing algo name\n"},
        {"unknown algo", {kDriver, "-i", kBam, "--algo", "Nope"}, 1, "cmdline: ", "\nUnknown algo Nope\n"},
        {"test stages stay out of the real driver", {kDriver, "-i", kBam, "--algo", "_count"}, 1, "cmdline: ",
         "\nUnknown algo _count\n"},
        {"help for two stages", {kTestDriver, "--help", "--algo", "_count", "--algo", "Nope"}, 0, "Usage: _count",
         "\n\nUnknown algo Nope\n"},
        {"stage failing in init", {kTestDriver, "-r", kRef, "--algo", "_count", "--fail", "init"}, 255, "cmdline: ",
         "_count: injected failure in init\n"},
        {"stage failing in a walker", {kTestDriver, "-t", "2", "-r", kRef, "-i", kBam, "--algo", "_count", "-o",
                                       "/dev/null", "--fail", "exec"},
         255, "cmdline: ", "_count: injected failure in exec\n"},
        {"stage failing in the merger", {kTestDriver, "-r", kRef, "-i", kBam, "--algo", "_count", "-o", "/dev/null",
                                         "--fail", "merge"},
         255, "cmdline: ", "_count: injected failure in merge\n"},
        {"stage failing in close", {kTestDriver, "-r", kRef, "--algo", "_count", "-o", "/dev/null", "--fail", "close"},
         255, "cmdline: ", "_count: injected failure in close\n"},
        {"interval list naming no contig of the run",
         {kTestDriver, "-i", kBam, "--interval", "chrZZ:1-100", "--algo", "_count", "-o", "/dev/null"}, 1,
         "cmdline: ", "Unknown contig chrZZ, ignored\n"},
        {"interval list against the reference",
         {kTestDriver, "-r", kRef, "--interval", "chrZZ:1-100", "--algo", "_count", "-o", "/dev/null"}, 1,
         "cmdline: ", "The contigs in the interval list don't match the reference"},
        {"discontinuous shards",
         {kTestDriver, "-r", kRef, "--shard", "chr20_10M:1-1000,ecoli_MG1655:1-1000", "--algo", "_count", "-o",
          "/dev/null"},
         1, "cmdline: ",
         "Discontinuity between shard chr20_10M:1-1000 and ecoli_MG1655:1-1000\n"},
        {"credentials are not printed",
         {kTestDriver, "--passthru", "--algo", "_count", "-o", "https://user:secret@example.com/out"}, 0,
         "cmdline: ", "example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.compare(0, c.errStart.size(), c.errStart), 0) << r.err;
        EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    }

    RunResult v = run({kDriver, "--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(!v.out.empty() && v.out.back() == '\n');
    RunResult q = run({kDriver, "--query_error_format"});
    EXPECT_EQ(q.status, 0);
    EXPECT_NE(q.err.find("Unknown algo %s"), std::string::npos);
    EXPECT_NE(q.err.find("Discontinuity between shard %s and %s"), std::string::npos);
}

// The directory that could not be made is named, in the driver's own words,
// when a stage first asks for it; a run whose stages never ask makes none.
TEST(DriverMainTest, TemporaryDirectoryFailureText) {
    TempDir t;
    const std::string root = t / "absent";
    for (const char* threads : {"1", "2"}) {
        SCOPED_TRACE(threads);
        RunResult r = run({kTestDriver, "-t", threads, "--temp_dir", root, "-r", kRef, "--algo", "_count", "-o",
                           t / "count", "--tmp_file"});
        EXPECT_EQ(r.status, 1) << r.err;
        const std::regex line("(^|\n)Failed to create temporary directory " + root +
                              "/job[0-9]+\\.[A-Za-z0-9]{6}: No such file or directory\n$");
        EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
    }
    // A parent that cannot take it fails the run at start, right after the
    // command line, whether or not a stage would ask.
    RunResult early = run({kTestDriver, "--temp_dir", root, "-r", kRef, "--algo", "_count", "-o", t / "count"});
    EXPECT_EQ(early.status, 1) << early.err;
    const std::regex only("^cmdline: [^\\n]*\\nFailed to create temporary directory " + root +
                          "/job[0-9]+\\.[A-Za-z0-9]{6}: No such file or directory\n$");
    EXPECT_TRUE(std::regex_search(early.err, only)) << early.err;
    // One that can: a run whose stages never ask makes none.
    const std::string made = t / "made";
    mkdir(made.c_str(), 0700);
    RunResult quiet = run({kTestDriver, "--temp_dir", made, "-r", kRef, "--algo", "_count", "-o", t / "count"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_TRUE(std::filesystem::is_empty(made)) << quiet.err;
}

// Inputs, cache and reference go before the statistics: what a handle
// prints when released comes ahead of the final report.
TEST(DriverMainTest, InputsReleasedBeforeTheReport) {
    TempDir t;
    setenv("BAMCACHE_DUMPSTAT", "1", 1);
    RunResult r = run({kTestDriver, "-t", "2", "-r", kRef, "-i", kBam, "--algo", "_count", "-o", t / "count"});
    unsetenv("BAMCACHE_DUMPSTAT");
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t dump = r.err.find(" BAMHandle INFO :" + kBam + ": ");
    const size_t stats = r.err.find("\ninput file size: ");
    const size_t timers = r.err.find("\noverall: ");
    ASSERT_NE(dump, std::string::npos) << r.err;
    ASSERT_NE(stats, std::string::npos) << r.err;
    ASSERT_NE(timers, std::string::npos) << r.err;
    EXPECT_LT(dump, stats) << r.err;
    EXPECT_LT(stats, timers) << r.err;
}

// Every run pays for what the driver links: the panel-file library (and the
// network libraries it needs) is loaded only when a panel is opened.
TEST(DriverMainTest, StartsWithoutThePanelFileLibraries) {
    setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
    RunResult r = run({kDriver});
    unsetenv("LD_TRACE_LOADED_OBJECTS");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("libhts"), std::string::npos) << r.out;  // the loader listed the libraries
    for (const char* lib : {"libhdf5", "libcurl", "libgnutls", "libkrb5", "libcrypto", "libssl"})
        EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " loaded at start-up:\n" << r.out;
}

// Nor is OpenSSL linked in (its tables were most of the pages relocated at
// start), nor a module that registers printf hooks (with one registered,
// every printf-family call of the process takes the C library's slow path).
TEST(DriverMainTest, LinksNeitherOpenSSLNorPrintfHooks) {
    for (const std::string& driver : {kDriver, kTestDriver}) {
        SCOPED_TRACE(driver);
        const std::string defined = shell("nm --defined-only " + driver);
        ASSERT_NE(defined.find(" T main\n"), std::string::npos) << "no symbol table";
        // The forwarders are there, the library's own entry points are not.
        EXPECT_NE(defined.find(" T EVP_DigestUpdate\n"), std::string::npos);
        EXPECT_EQ(defined.find(" T OPENSSL_init_crypto\n"), std::string::npos);
        EXPECT_EQ(defined.find(" T EVP_MD_CTX_reset\n"), std::string::npos);
        const std::string imported = shell("nm -D --undefined-only " + driver);
        ASSERT_NE(imported.find(" U malloc"), std::string::npos) << imported;
        EXPECT_EQ(imported.find("register_printf"), std::string::npos) << imported;
    }
}

// A model file the stage cannot use ends the set-up with the file's error
// and status 1, never with an exception escaping main.
TEST(DriverMainTest, ModelFileErrorsEndTheSetUp) {
    TempDir t;
    struct Case {
        const char* name;
        const char* body;
    };
    const Case cases[] = {
        {"stage member of the wrong type", R"({"threshold":"high"})"},
        {"identifier of the wrong type", R"({"model_ID":3})"},
        {"parameters of the wrong type", R"({"algo_param":["-o"]})"},
        {"malformed body", R"({"threshold":)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string model = t / (std::string(c.name) + ".model");
        ASSERT_TRUE(save_model_file(model, "# test\n", c.body));
        for (const char* mode : {"-r", "--passthru"}) {
            std::vector<std::string> args = {kTestDriver, mode, "--algo", "_count", "--model", model, "-o", t / "count"};
            if (std::string(mode) == "-r") args.insert(args.begin() + 2, kRef);
            RunResult r = run(args);
            EXPECT_EQ(r.status, 1) << mode << "\n" << r.err;
            EXPECT_NE(r.err.find("\nError: _count: Invalid model file " + model + ": "), std::string::npos) << r.err;
        }
    }
    // A good one is used.
    const std::string good = t / "good.model";
    ASSERT_TRUE(save_model_file(good, "# test\n", R"({"threshold":0.5,"algo_name":"_count"})"));
    RunResult r = run({kTestDriver, "--passthru", "--algo", "_count", "--model", good, "-o", t / "count"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// The same merged results whatever the thread count; per-contig totals
// whatever the shard length; read counts equal samtools'.
TEST(DriverMainTest, CountsAreIdenticalAcrossThreadsAndShardLengths) {
    TempDir t;
    std::map<std::string, std::pair<long, long>> reference;
    for (const char* param : {"1000000/1000", "10000/1000"}) {
        std::string first;
        for (const char* threads : {"1", "2", "8"}) {
            SCOPED_TRACE(std::string(param) + " -t " + threads);
            std::string out = t / (std::string("count_") + threads);
            RunResult r = run({kTestDriver, "-t", threads, "-r", kRef, "-i", kBam, "--traverse_param", param, "--algo",
                         "_count", "-o", out, "--no_coor"});
            ASSERT_EQ(r.status, 0) << r.err;
            std::string text = readFile(out);
            if (first.empty()) first = text;
            EXPECT_EQ(text, first);
            if (reference.empty()) reference = totals(text);
            EXPECT_EQ(totals(text), reference);
        }
    }
    long all = samtoolsCount("");
    EXPECT_EQ(reference["all"].first, all);
    EXPECT_EQ(reference["chr20_10M"].first, samtoolsCount("chr20_10M"));
    EXPECT_EQ(reference["ecoli_MG1655"].first, samtoolsCount("ecoli_MG1655"));
    EXPECT_EQ(reference["NO_COOR"].first, all - samtoolsCount("chr20_10M chr20_34M ecoli_MG1655"));
}

TEST(DriverMainTest, IntervalCountsMatchSamtools) {
    TempDir t;
    {
        std::ofstream bed(t / "targets.bed");
        bed << "chr20_10M\t1500000\t1520000\necoli_MG1655\t0\t30000\necoli_MG1655\t4600000\t4700000\n";
    }
    struct Case {
        const char* name;
        std::string interval;
        const char* padding;
        std::vector<std::string> samtoolsRegions;  // one count each, summed
    };
    const std::vector<Case> cases = {
        {"regions", "chr20_10M:1000001-1100000,ecoli_MG1655:200001-300000", "0",
         {"chr20_10M:1000001-1100000", "ecoli_MG1655:200001-300000"}},
        {"padded regions", "chr20_10M:1000001-1100000,ecoli_MG1655:200001-300000", "150",
         {"chr20_10M:999851-1100150", "ecoli_MG1655:199851-300150"}},
        {"bed file, clipped at the contig end", t / "targets.bed", "0",
         {"chr20_10M:1500001-1520000", "ecoli_MG1655:1-30000", "ecoli_MG1655:4600001-4639675"}},
        {"thousands separators", "chr20_10M:1,000,001-1,100,000,ecoli_MG1655:200,001+100,000", "0",
         {"chr20_10M:1,000,001-1,100,000", "ecoli_MG1655:200,001-300,000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        long expected = 0;
        for (const std::string& region : c.samtoolsRegions) expected += samtoolsCount(region);
        for (const char* param : {"1000000/1000", "7000/1000"}) {
            std::string out = t / "count";
            RunResult r = run({kTestDriver, "-t", "3", "-r", kRef, "-i", kBam, "--interval", c.interval,
                         "--interval_padding", c.padding, "--traverse_param", param, "--algo", "_count", "-o", out});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(totals(readFile(out))["all"].first, expected) << param;
        }
    }
}

// A bad --interval value or interval file line ends the run with status 1
// and a message that names the value, or the file and line, and the fault.
TEST(DriverMainTest, IntervalErrorsNameTheValueOrLine) {
    TempDir t;
    const std::string negative = t / "negative.bed", twoColumns = t / "two_columns", regions = t / "regions.txt";
    std::ofstream(negative) << "chr20_10M\t100\t200\nchr20_10M\t-5\t100\n";
    std::ofstream(twoColumns) << "# targets\nchr20_10M\t100\n";
    std::ofstream(regions) << "chr20_10M:1-100\nchr20_10M:5-10 chrQ:1,000-2,000\n";
    struct Case {
        std::string interval, message;
    } cases[] = {
        {"chr20_10M:2,000-1,000", "Invalid interval 'chr20_10M:2,000-1,000': end before start\n"},
        {"chr20_10M:0-10", "Invalid interval 'chr20_10M:0-10': start 0; positions start at 1\n"},
        {"chrQ:1,000-2,000",
         "The contigs in the interval list don't match the reference: unknown contig chrQ in 'chrQ:1,000-2,000'\n"},
        {negative, "Bad line 2 in " + negative + ": negative start -5\n"},
        {twoColumns, "Bad line 2 in " + twoColumns + ": expected contig, start and end; found 2 columns\n"},
        {regions, "The contigs in the interval list don't match the reference: unknown contig chrQ in " + regions +
                      " line 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        RunResult r = run({kTestDriver, "-r", kRef, "--interval", c.interval, "--algo", "_count", "-o", t / "out"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Runs over --shard parts, joined afterwards, give the whole run's counts.
TEST(DriverMainTest, ShardedRunsJoinToTheWholeRun) {
    TempDir t;
    std::string whole = t / "whole";
    RunResult r = run({kTestDriver, "-r", kRef, "-i", kBam, "--traverse_param", "300000/1000", "--algo", "_count", "-o",
                 whole, "--no_coor"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::pair<long, long>> joined;
    int part = 0;
    for (const char* shard :
         {"chr20_10M:1-1500000", "chr20_10M:1500001-3000000,chr20_34M,ecoli_MG1655:1-1000000",
          "ecoli_MG1655:1000001-4639675,NO_COOR"}) {
        SCOPED_TRACE(shard);
        std::string out = t / ("part" + std::to_string(part++));
        RunResult p = run({kTestDriver, "-t", "4", "-r", kRef, "-i", kBam, "--shard", shard, "--traverse_param",
                     "300000/1000", "--algo", "_count", "-o", out, "--no_coor"});
        ASSERT_EQ(p.status, 0) << p.err;
        for (const auto& e : totals(readFile(out))) {
            joined[e.first].first += e.second.first;
            joined[e.first].second += e.second.second;
        }
    }
    EXPECT_EQ(joined, totals(readFile(whole)));
}

// Large results piling up behind a first shard that waits for 80 others.
// The stage reports the result bytes pending behind that shard when it went
// on. Nothing merges meanwhile, so the figure does not depend on how the
// threads were scheduled: without a byte capacity all 80 results and its
// own (it waits up to a minute for them); with one, at most the capacity
// plus one result per worker (a worker blocks only after queueing its
// result). With the capacity it gives up once the others stand still, and
// how soon only changes the run time.
TEST(DriverMainTest, BackPressureBoundsMemory) {
    TempDir t;
    const long long kResult = 4000000, kCapacity = 32LL << 20;
    const int kThreads = 4, kHeld = 80;
    struct Peak {
        long long pending = -1;
        long rssMb = 0;
    };
    // base: the same walk with results of no size, so that what the
    // process holds besides them (reference, caches, thread heaps; it
    // varies from run to run) is not counted as results held.
    auto peak = [&](bool bounded, bool base = false) {
        std::vector<std::string> args = {kTestDriver, "-t", std::to_string(kThreads), "-r", kRef, "-i", kBam,
                                         "--traverse_param", "100000/1000", "--progress", "0"};
        if (bounded) {
            args.push_back("--scheduler_memory_capacity");
            args.push_back(std::to_string(kCapacity));
        }
        for (const std::string& a : std::vector<std::string>{
                 "--algo", "_count", "--result_bytes", std::to_string(base ? 0 : kResult), "--hold_first", std::to_string(kHeld),
                 "--hold_stall_ms", bounded ? "500" : "60000", "-o", t / "count"})
            args.push_back(a);
        RunResult r = runMeasured(args);
        EXPECT_EQ(r.status, 0) << r.err;
        Peak p;
        p.rssMb = r.maxRssKb / 1024;
        std::smatch m;
        if (std::regex_search(r.err, m, std::regex("_count: ([0-9]+) result bytes pending behind the held shard\n")))
            p.pending = std::stoll(m[1]);
        if (!base) EXPECT_GE(p.pending, 0) << "nothing reported:\n" << r.err;
        return p;
    };
    const long long perResult = kResult + 1024;  // the stage's size() of a result
    Peak unbounded = peak(false);
    Peak bounded = peak(true);
    Peak base = peak(true, true);
    EXPECT_GE(unbounded.pending, (kHeld + 1) * perResult);
    EXPECT_LE(bounded.pending, kCapacity + kThreads * perResult);
    // The memory itself follows: over the base run, the bounded run holds a
    // fraction of what the unbounded one holds.
    EXPECT_LT(bounded.rssMb - base.rssMb, (unbounded.rssMb - base.rssMb) / 2)
        << "bounded " << bounded.rssMb << " MB, unbounded " << unbounded.rssMb << " MB, base " << base.rssMb << " MB";
}

TEST(DriverMainTest, StandardErrorFormats) {
    TempDir t;
    RunResult r = run({kTestDriver, "-t", "2", "-r", kRef, "-i", kBam, "--progress", "2", "--algo", "_count", "-o",
                 t / "count", "--no_coor"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::regex shardLine(
        "[0-9]+: [A-Za-z0-9_]+:[0-9]+-[0-9]+ rcv'd at [0-9]+\\.[0-9]{3} s, finished in [0-9]+\\.[0-9]{3} s, "
        "[0-9]+ reads, mem = [0-9]+M, timestamp [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}");
    const std::regex progressLine(
        "progress [0-9]+% @[A-Za-z0-9_]+:[0-9]+, elapsed [0-9]+\\.[0-9]s, est remaining [0-9]+\\.[0-9]s, "
        "peak mem [0-9]+MB, user [0-9]+\\.[0-9]s, sys [0-9]+\\.[0-9]s, output queue size [0-9]+");
    const std::regex timerLine("[a-z_]+: [0-9]+ calls [0-9.]+ user [0-9.]+ sys [0-9.]+ real");
    int shards = 0, progress = 0, timers = 0;
    bool hundred = false;
    std::istringstream in(r.err);
    std::string line;
    std::vector<std::string> stats;
    while (std::getline(in, line)) {
        if (std::regex_match(line, shardLine)) shards++;
        else if (std::regex_match(line, progressLine)) progress++, hundred = hundred || line.find(" 100% ") != std::string::npos;
        else if (std::regex_match(line, timerLine)) timers++;
        else if (line.find("input file size: ") == 0 || line.find("reads: ") == 0 || line.find("contig: ") == 0 ||
                 line.find("threads: ") == 0 || line.find("algo: ") == 0 || line.find("sw version: ") == 0)
            stats.push_back(line);
    }
    EXPECT_EQ(shards, 12);  // 3 + 3 + 5 coordinate shards and the unplaced one
    EXPECT_GE(progress, 1);
    EXPECT_LE(progress, 20);
    EXPECT_TRUE(hundred);
    EXPECT_GE(timers, 5);
    std::string size = std::to_string(std::atol(shell("stat -c %s " + kBam).c_str()));
    const std::vector<std::string> expectedStats = {
        "sw version: " + shell(kDriver + " --version").substr(0, shell(kDriver + " --version").size() - 1),
        "threads: 2 max " + std::to_string(std::thread::hardware_concurrency()),
        "algo: _count",
        "input file size: " + size,
        "reads: " + std::to_string(samtoolsCount("")),
        "contig: 4 intervals 10639675 bases",
    };
    EXPECT_EQ(stats, expectedStats);
    EXPECT_EQ(r.err.find("cmdline: "), 0u);

    RunResult quiet = run({kTestDriver, "-r", kRef, "-i", kBam, "--progress", "0", "--algo", "_count", "-o", t / "q"});
    EXPECT_EQ(quiet.err.find("\nprogress "), std::string::npos);
    EXPECT_EQ(quiet.err.find("rcv'd"), std::string::npos);
}

// The run's temporary directory goes after success, after a failed stage and
// after SIGINT or SIGTERM. Every run has one: without --temp_dir it is made
// under TMPDIR.
TEST(DriverMainTest, TemporaryDirectoryIsRemoved) {
    struct Case {
        const char* name;
        const char* fail;  // null: no failure
        int signal;        // 0: none
        int status;
        const char* threads;
        bool viaTmpdir = false;  // TMPDIR instead of --temp_dir
    };
    const std::vector<Case> cases = {
        {"success", nullptr, 0, 0, "2"},
        {"failed walker", "exec", 0, 255, "2"},
        {"every walker failing at once", "exec", 0, 255, "8"},
        {"failed merge", "merge", 0, 255, "2"},
        {"SIGTERM", nullptr, SIGTERM, 128 + SIGTERM, "2"},
        {"SIGINT", nullptr, SIGINT, 128 + SIGINT, "2"},
        {"no --temp_dir", nullptr, 0, 0, "2", true},
        {"no --temp_dir, failed walker", "exec", 0, 255, "2", true},
    };
    // The roots the driver may take from the environment, put back at the end.
    struct SavedEnv {
        const char* name;
        bool set;
        std::string value;
        explicit SavedEnv(const char* n) : name(n), set(getenv(n) != nullptr), value(set ? getenv(n) : "") {}
        ~SavedEnv() {
            if (set)
                setenv(name, value.c_str(), 1);
            else
                unsetenv(name);
        }
    } savedRoot("QUANDREL_TMPDIR"), savedTmpdir("TMPDIR");
    unsetenv("QUANDREL_TMPDIR");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        std::string root = t / "tmp";
        mkdir(root.c_str(), 0755);
        std::vector<std::string> args = {kTestDriver, "-t", c.threads, "-r", kRef, "-i", kBam, "--temp_dir", root,
                                         "--algo", "_count", "-o", t / "count", "--tmp_file"};
        if (c.viaTmpdir) {
            args.erase(args.begin() + 7, args.begin() + 9);
            setenv("TMPDIR", root.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        if (c.fail) {
            args.push_back("--fail");
            args.push_back(c.fail);
        }
        if (c.signal) {
            args.push_back("--sleep_ms");
            args.push_back("500");
        }
        pid_t pid = spawn(args, t / "out", t / "err");
        if (c.signal) {
            // Wait until the stage has written into the directory.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (readFile(t / "err").find("_count: temp dir") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(isEmptyDir(root));
            kill(pid, c.signal);
        }
        RunResult r = finish(pid, t / "out", t / "err");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find("_count: temp dir " + root + "/job"), std::string::npos) << r.err;
        EXPECT_TRUE(isEmptyDir(root)) << shell("ls -laR " + root);
    }
}

}  // namespace
