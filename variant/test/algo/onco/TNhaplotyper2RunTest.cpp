// TNhaplotyper2 run by the driver on DS1: callable loci against samtools
// depth, the same statistics and header whatever the threads, steps or
// shards, joins of partial runs, and failing outputs.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/OncoTestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace tnhaplotyper2runtest {

using namespace oncotest;
using testutil::DriverRun;
using testutil::TempDir;

namespace {

const std::string kPair = kTNh2Pair;
const std::string kStage = kTNh2Stage;

std::string statsOf(const std::string& path) { return testutil::readFile(path + ".stats"); }

long callableOf(const std::string& path) {
    const std::vector<std::string> l = testutil::lines(statsOf(path));
    return l.size() == 2 && l[0] == "statistic\tvalue" && l[1].rfind("callable\t", 0) == 0 ? std::stol(l[1].substr(9))
                                                                                          : -1;
}

// The header without the lines that carry a date or the reading tool.
std::string stableHeader(const std::string& vcf) {
    std::string out;
    for (const std::string& l : testutil::lines(testutil::peer("bcftools view -h " + vcf)))
        if (l.rfind("##QuandrelCommandLine", 0) != 0 && l.rfind("##bcftools", 0) != 0) out += l + "\n";
    return out;
}

}  // namespace

// Callable loci of chr20_10M: where the summed depth of both BAMs (samtools
// depth -a -J -Q 20) reaches 10, plus the active loci below 10 from the
// debug lines. Our depth leaves out the adaptor part of reads whose
// fragment is shorter than the read; those positions are listed and are the
// only ones allowed to differ.
TEST(TNhaplotyper2RunTest, CallableAgainstSamtoolsDepth) {
    TempDir dir;
    const DriverRun r = runDriverWith("dbgloc='*#1'",
                                "-t 2 " + kPair + " --interval chr20_10M" + kStage + " --trim_itr_errors 0 out.vcf.gz",
                                dir.path);
    ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    std::map<long, long> depth;
    long atTen = 0;
    for (const std::string& l : testutil::lines(
             testutil::peer("samtools depth -a -J -Q 20 -r chr20_10M " + kTumor + " " + kNormal + " | awk '$3+$4>0'"))) {
        const std::vector<std::string> f = fields(l);
        const long d = std::stol(f[2]) + std::stol(f[3]);
        depth[std::stol(f[1])] = d;
        atTen += d >= 10;
    }
    std::set<long> active;
    for (const std::string& l : testutil::lines(testutil::run("grep -a ' is active$' " + dir / "stderr.txt"))) {
        const size_t a = l.find(' ') + 1;
        active.insert(std::stol(l.substr(a, l.find(' ', a) - a)));
    }
    ASSERT_GT(active.size(), 10u);
    long lowActive = 0;
    for (long p : active) {
        auto it = depth.find(p);
        lowActive += it == depth.end() || it->second < 10;
    }
    // Reads whose window the fragment cuts: a forward read past pos + tlen,
    // a reverse read before its mate's start.
    std::set<long> cut;
    for (const std::string& bam : {kTumor, kNormal})
        for (const std::string& l : testutil::lines(testutil::peer(
                 "samtools view -F 0xF0C -q 20 -e 'flag.paired && !flag.munmap && flag.reverse != flag.mreverse && "
                 "tlen != 0 && tlen < 101' " + bam + " chr20_10M | cut -f 2,4,8,9,10",
                 true))) {
            const std::vector<std::string> f = fields(l);
            const long flag = std::stol(f[0]), pos = std::stol(f[1]), mpos = std::stol(f[2]), tlen = std::stol(f[3]);
            const long span = 2000;  // generous: any base the read may cover
            if (flag & 16) {
                for (long p = pos; p < mpos; ++p) cut.insert(p);
            } else if (tlen > 0) {
                for (long p = pos + tlen; p < pos + span && p < pos + long(f[4].size()) + 200; ++p) cut.insert(p);
            }
        }
    long cutAtTen = 0;
    for (long p : cut) {
        auto it = depth.find(p);
        cutAtTen += it != depth.end() && it->second >= 10;
    }
    const long ours = callableOf(dir / "out.vcf.gz");
    RecordProperty("cut_positions", std::to_string(cut.size()));
    EXPECT_LE(ours, atTen + lowActive);
    EXPECT_GE(ours, atTen + lowActive - cutAtTen) << cut.size() << " positions under short fragments";
    if (cut.empty()) EXPECT_EQ(ours, atTen + lowActive);
}

// The statistics, the header and the records do not depend on threads, step
// lengths or the sharding of the run; sharded runs joined by --merge give
// the direct run's callable total and records.
TEST(TNhaplotyper2RunTest, SameAcrossThreadsStepsAndShards) {
    TempDir dir;
    DriverRun r = testutil::runDriver("-t 1 " + kPair + kStage + " base.vcf.gz", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string stats = statsOf(dir / "base.vcf.gz"), header = stableHeader(dir / "base.vcf.gz");
    ASSERT_GT(callableOf(dir / "base.vcf.gz"), 100000);
    auto records = [](const std::string& vcf) { return testutil::peer("bcftools view -H " + vcf); };
    const std::string calls = records(dir / "base.vcf.gz");
    const std::vector<std::string> variants = {"-t 2", "-t 8", "-t 8 --traverse_param 10000/1000",
                                               "-t 8 --traverse_param 1000000/1000", "-t 3 --traverse_param 50000/700"};
    for (size_t i = 0; i < variants.size(); ++i) {
        SCOPED_TRACE(variants[i]);
        const std::string out = dir / ("v" + std::to_string(i) + ".vcf.gz");
        r = testutil::runDriver(variants[i] + " " + kPair + kStage + " " + out, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(statsOf(out), stats);
        EXPECT_EQ(stableHeader(out), header);
        EXPECT_EQ(records(out), calls);
    }
    const std::vector<std::string> shards = {"chr20_10M:1-1234567", "chr20_10M:1234568-3000000,chr20_34M",
                                             "ecoli_MG1655"};
    std::string parts;
    for (size_t i = 0; i < shards.size(); ++i) {
        const std::string out = "p" + std::to_string(i) + ".vcf.gz";
        r = testutil::runDriver("-t 4 --traverse_param 20000/1000 " + kPair + " --shard " + shards[i] + kStage + " " +
                                    out,
                                dir.path);
        ASSERT_EQ(r.status, 0) << shards[i] << "\n" << r.err;
        parts += " " + out;
    }
    r = testutil::runDriver("--algo TNhaplotyper2 --merge joined.vcf.gz" + parts, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(statsOf(dir / "joined.vcf.gz"), stats);
    EXPECT_EQ(stableHeader(dir / "joined.vcf.gz"), header);
    EXPECT_EQ(records(dir / "joined.vcf.gz"), calls);
    EXPECT_TRUE(testutil::exists(dir / "joined.vcf.gz.tbi"));
}

// Joins of partial statistics: totals in 64 bits, and partial files that are
// missing or cut.
TEST(TNhaplotyper2RunTest, MergeOfPartials) {
    TempDir dir;
    DriverRun r = testutil::runDriver("-t 4 " + kPair + kStage + " part.vcf.gz", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // The first partial holds the calls; the others, later parts of the
    // genome, none.
    testutil::run("cp " + dir / "part.vcf.gz " + dir / "a.vcf.gz && cp " + dir / "part.vcf.gz.tbi " + dir / "a.vcf.gz.tbi");
    for (const char* p : {"b", "c"})
        testutil::peer("bcftools view --no-version -h -Oz -o " + dir / p + ".vcf.gz " + dir / "part.vcf.gz && tabix -f -p vcf " +
                           dir / p + ".vcf.gz",
                       true);
    struct Case {
        std::string a, b, c;
        long total;  // -1: refused
        std::string message;
    };
    const std::vector<Case> cases = {
        {"statistic\tvalue\ncallable\t100\n", "statistic\tvalue\ncallable\t200\n", "statistic\tvalue\ncallable\t300\n",
         600, ""},
        {"statistic\tvalue\ncallable\t4294967295\n", "statistic\tvalue\ncallable\t1\n",
         "statistic\tvalue\ncallable\t2147483648\n", 6442450944L, ""},
        {"statistic\tvalue\ncallable\t100\n", "", "statistic\tvalue\ncallable\t300\n", -1,
         "TNhaplotyper2: cannot open file b.vcf.gz.stats, No such file or directory"},
        {"statistic\tvalue\ncallable\t100\n", "statistic\tvalue\n", "statistic\tvalue\ncallable\t300\n", -1,
         "TNhaplotyper2: failed to read file b.vcf.gz.stats, "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.b);
        for (const auto& kv : std::map<std::string, std::string>{{"a", k.a}, {"b", k.b}, {"c", k.c}}) {
            const std::string path = dir / (kv.first + ".vcf.gz.stats");
            std::remove(path.c_str());
            if (!kv.second.empty()) testutil::writeFile(path, kv.second);
        }
        for (const char* out : {"m.vcf.gz", "m.vcf.gz.tbi", "m.vcf.gz.stats"}) std::remove((dir / out).c_str());
        r = testutil::runDriver("--algo TNhaplotyper2 --merge m.vcf.gz a.vcf.gz b.vcf.gz c.vcf.gz", dir.path);
        if (k.total < 0) {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
            EXPECT_FALSE(testutil::exists(dir / "m.vcf.gz"));
            EXPECT_FALSE(testutil::exists(dir / "m.vcf.gz.stats"));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testutil::readFile(dir / "m.vcf.gz.stats"),
                  "statistic\tvalue\ncallable\t" + std::to_string(k.total) + "\n");
        EXPECT_EQ(stableHeader(dir / "m.vcf.gz"), stableHeader(dir / "part.vcf.gz"));
    }
}

// A statistics file that cannot be created fails the run, naming it, and
// takes the VCF with it; dbgloc logs one INFO line and changes no output.
TEST(TNhaplotyper2RunTest, FailingStatisticsAndDebugSwitch) {
    TempDir dir;
    testutil::run("mkdir " + dir / "out.vcf.gz.stats");
    DriverRun r = testutil::runDriver("-t 4 " + kPair + kStage + " out.vcf.gz", dir.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("TNhaplotyper2: cannot create statistics file out.vcf.gz.stats, Is a directory"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(testutil::exists(dir / "out.vcf.gz"));
    EXPECT_FALSE(testutil::exists(dir / "out.vcf.gz.tbi"));

    r = testutil::runDriver("-t 4 " + kPair + kStage + " plain.vcf.gz", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("dbgloc"), std::string::npos);
    r = runDriverWith("dbgloc='chr20_10M:1000-2000,nonsense:x#0'", "-t 4 " + kPair + kStage + " debug.vcf.gz", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t infoLines = 0;
    for (const std::string& l : testutil::lines(r.err))
        if (l.find(" INFO ") != std::string::npos && l.find("dbgloc=") != std::string::npos) ++infoLines;
    EXPECT_EQ(infoLines, 1u) << r.err;
    EXPECT_NE(r.err.find("debug level 0, 1 regions"), std::string::npos) << r.err;
    EXPECT_EQ(statsOf(dir / "debug.vcf.gz"), statsOf(dir / "plain.vcf.gz"));
    EXPECT_EQ(stableHeader(dir / "debug.vcf.gz"), stableHeader(dir / "plain.vcf.gz"));
}

}  // namespace tnhaplotyper2runtest
