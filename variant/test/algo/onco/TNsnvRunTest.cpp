// TNsnv run by the driver on DS1: what a run writes without calls, sharded
// runs joined with --merge, and what refused and failing runs leave behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/OncoTestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace tnsnvruntest {

namespace {

using namespace oncotest;
using testutil::DriverRun;
using testutil::TempDir;
using testutil::readFile;

const std::string kPair = "-r " + kRef + " -i " + kTumor + " -i " + kNormal;
const std::string kSamples = " --algo TNsnv --tumor_sample DS1_TUMOR --normal_sample DS1_NORMAL";

// Every output of a run; the run at -t 8 with them all is made once for the
// suite's processes, which compare its tracks with samtools and its files
// with other thread counts and shardings.
const std::string kBaseOutputs = " --dbsnp " + kDbsnp +
                                 " --call_stats_out cs.txt --tumor_depth_out td.wig --normal_depth_out nd.wig "
                                 "--q20cov_out q20.wig --power_out pw.wig --stdcov_out std.wig out.vcf.gz";

DriverRun baseRun(const std::string& dir) {
    return testutil::cachedDriverRun("tnsnv-run-base", "-t 8 " + kPair + kSamples + kBaseOutputs, dir);
}

std::vector<std::string> headerLines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> v;
    for (const std::string& l : testutil::lines(text))
        if (l.rfind(prefix, 0) == 0) v.push_back(l);
    return v;
}

}  // namespace

TEST(TNsnvRunTest, OutputsOfARun) {
    TempDir dir;
    const DriverRun r = testutil::runDriver("-t 8 " + kPair + kSamples + " --dbsnp " + kDbsnp +
                                                " --call_stats_out cs.txt --power_out pw.wig --tumor_depth_out "
                                                "td.wig out.vcf.gz",
                                            dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("algo_cache_init"), std::string::npos) << r.err;
    const std::string header = testutil::peer("bcftools view -h " + dir / "out.vcf.gz");
    EXPECT_EQ(headerLines(header, "##QuandrelCommandLine.TNsnv=").size(), 1u);
    EXPECT_EQ(headerLines(header, "#CHROM").at(0),
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tDS1_TUMOR\tDS1_NORMAL");
    EXPECT_EQ(r.err.find("WARN"), std::string::npos) << r.err;
    // One call-statistics line per record, in the same order.
    const std::vector<std::string> records = testutil::lines(
        testutil::peer("bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t%FILTER\n' " + dir / "out.vcf.gz"));
    EXPECT_GT(records.size(), 100u);
    EXPECT_TRUE(testutil::exists(dir / "out.vcf.gz.tbi"));
    const std::vector<std::string> cs = testutil::lines(readFile(dir / "cs.txt"));
    ASSERT_EQ(cs.size(), records.size() + 2);
    EXPECT_EQ(cs[0], "##quandel TNsnv");
    size_t pass = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const std::vector<std::string> v = fields(records[i]), c = fields(cs[i + 2]);
        ASSERT_EQ(c.size(), 51u) << cs[i + 2];
        EXPECT_EQ(v[0] + " " + v[1] + " " + v[2] + " " + v[3], c[0] + " " + c[1] + " " + c[3] + " " + c[4]);
        EXPECT_EQ(v[4] == "PASS", c[50] == "KEEP") << records[i];
        EXPECT_TRUE(v[4] == "PASS" || v[4] == "REJECT") << records[i];
        pass += v[4] == "PASS";
    }
    EXPECT_GT(pass, 20u);
    for (const char* wig : {"pw.wig", "td.wig"}) {
        const std::vector<std::string> w = testutil::lines(readFile(dir / wig));
        ASSERT_GT(w.size(), 2u) << wig;
        EXPECT_EQ(w[0], "track type=wiggle_0 name=SomaticCoverage");
        EXPECT_EQ(w[1].rfind("fixedStep chrom=chr20_10M start=", 0), 0u) << w[1];
    }
}

namespace {

// contig -> values by 1-based position (-1 where none was given), of a
// fixedStep track or of samtools depth's lines. Flat arrays, not a map over
// millions of "contig:position" strings, which cost most of the test's time.
using Track = std::map<std::string, std::vector<long>>;

void setAt(std::vector<long>& v, long pos, long value) {
    if (pos >= long(v.size())) v.resize(std::max<size_t>(size_t(pos) + 1, v.size() * 2), -1);
    v[size_t(pos)] = value;
}

Track readTrack(const std::string& text) {
    Track m;
    std::vector<long>* contig = nullptr;
    long pos = 0;
    for (const std::string& l : testutil::lines(text)) {
        if (l.rfind("track", 0) == 0) continue;
        if (l.rfind("fixedStep", 0) == 0) {
            const size_t c = l.find("chrom=") + 6, s = l.find(" start=");
            contig = &m[l.substr(c, s - c)];
            pos = std::stol(l.substr(s + 7));
            continue;
        }
        setAt(*contig, pos++, std::stol(l));
    }
    return m;
}

Track readDepth(const std::string& text) {
    Track m;
    std::vector<long>* contig = nullptr;
    std::string name;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = std::min(text.find('\n', at), text.size());
        const size_t t1 = text.find('\t', at);
        if (!contig || text.compare(at, t1 - at, name) != 0) {
            name = text.substr(at, t1 - at);
            contig = &m[name];
        }
        char* rest = nullptr;
        const long pos = std::strtol(text.c_str() + t1 + 1, &rest, 10);
        setAt(*contig, pos, std::strtol(rest + 1, nullptr, 10));
    }
    return m;
}

}  // namespace

// Depth tracks against samtools depth: equal wherever no overlapping mates
// disagree and no short fragment is cut back, which lower our counts (about
// 1.4% of the tumour positions of DS1). Where we count one more, samtools
// depth -s has dropped a pair whose first mate's base fails -q although the
// other mate's passes; samtools mpileup, which keeps the better mate as we
// do, agrees with us there.
TEST(TNsnvRunTest, DepthTracksAgainstSamtools) {
    TempDir dir;
    const DriverRun r = baseRun(dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* which : {"td", "nd"}) {
        SCOPED_TRACE(which);
        const Track ours = readTrack(readFile(dir / (std::string(which) + ".wig")));
        const std::string bam = std::string(which) == "td" ? kTumor : kNormal;
        const Track peer = readDepth(testutil::peer("samtools depth -a -s -q 5 -Q 1 " + bam));
        size_t size = 0, equal = 0;
        std::vector<std::string> above;
        std::map<std::string, long> aboveDepth;
        for (const auto& [contig, values] : ours) {
            const auto p = peer.find(contig);
            for (size_t pos = 0; pos < values.size(); ++pos) {
                if (values[pos] < 0) continue;
                ++size;
                const std::string at = contig + ":" + std::to_string(pos);
                ASSERT_TRUE(p != peer.end() && pos < p->second.size() && p->second[pos] >= 0) << at;
                if (values[pos] == p->second[pos]) ++equal;
                if (values[pos] > p->second[pos]) above.push_back(at), aboveDepth[at] = values[pos];
            }
        }
        ASSERT_GT(size, 100000u);
        EXPECT_LE(above.size(), 10u);
        for (const std::string& at : above) {
            const std::string pos = at.substr(at.rfind(':') + 1);
            const std::string line =
                testutil::peer("samtools mpileup -B -Q 5 -q 1 -r " + at + "-" + pos + " " + bam + " 2>/dev/null");
            EXPECT_EQ(std::stol(fields(line).at(3)), aboveDepth.at(at)) << at;
        }
        EXPECT_GT(double(equal), 0.98 * double(size)) << equal << " of " << size;
    }
}

namespace {

// A file with the run's command-line header line left out.
std::string withoutCommandLine(const std::string& text) {
    std::string out;
    for (const std::string& l : testutil::lines(text))
        if (l.rfind("##QuandrelCommandLine", 0) != 0) out += l + "\n";
    return out;
}

}  // namespace

// The calls, call statistics and tracks do not depend on the thread count,
// the step length or the sharding of the run.
TEST(TNsnvRunTest, SameOutputsAtAnyThreadCountStepAndShard) {
    TempDir base;
    const DriverRun r = baseRun(base.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string vcf = withoutCommandLine(testutil::peer("bgzip -dc " + base / "out.vcf.gz"));
    const std::string cs = readFile(base / "cs.txt");
    for (const std::string& run : {std::string("-t 1 "), std::string("-t 2 "),
                                   std::string("-t 2 --traverse_param 10000/1000 "),
                                   std::string("-t 8 --traverse_param 1000000/1000 ")}) {
        SCOPED_TRACE(run);
        TempDir other;
        const DriverRun o = testutil::runDriver(run + kPair + kSamples + kBaseOutputs, other.path);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(withoutCommandLine(testutil::peer("bgzip -dc " + other / "out.vcf.gz")), vcf);
        for (const char* f : {"cs.txt", "td.wig", "nd.wig", "q20.wig", "pw.wig", "std.wig"})
            EXPECT_EQ(readFile(other / f), readFile(base / f)) << f;
    }
    // Shards of the genome run apart and joined.
    TempDir dir;
    for (const char* part : {"1", "2"}) {
        const std::string shard = std::string(part) == "1" ? "chr20_10M,chr20_34M" : "ecoli_MG1655";
        const DriverRun o = testutil::runDriver("-t 2 " + kPair + " --shard " + shard + kSamples + " --dbsnp " +
                                                    kDbsnp + " --call_stats_out cs" + part + ".txt p" + part +
                                                    ".vcf.gz",
                                                dir.path);
        ASSERT_EQ(o.status, 0) << o.err;
    }
    DriverRun m = testutil::runDriver("--algo TNsnv --merge out.vcf.gz p1.vcf.gz p2.vcf.gz", dir.path);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(withoutCommandLine(testutil::peer("bgzip -dc " + dir / "out.vcf.gz")), vcf);
    m = testutil::runDriver("--algo TNsnv --merge --merge_txt cs.txt cs1.txt cs2.txt", dir.path);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(readFile(dir / "cs.txt"), cs);
}

// Two stages of one run: each writes with its own settings.
TEST(TNsnvRunTest, TwoStagesInOneRun) {
    TempDir dir;
    const DriverRun r = testutil::runDriver(
        "-t 4 " + kPair + kSamples + " --min_base_qual 30 --more_info_in_vcf a.vcf" + kSamples + " b.vcf", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string a = testutil::peer("bcftools view -h " + dir / "a.vcf");
    const std::string b = testutil::peer("bcftools view -h " + dir / "b.vcf");
    EXPECT_EQ(headerLines(a, "##FILTER=").size(), 14u);
    EXPECT_EQ(headerLines(b, "##FILTER=").size(), 2u);
    EXPECT_EQ(headerLines(a, "##INFO=<ID=TLOD").size(), 1u);
    EXPECT_EQ(headerLines(b, "##INFO=<ID=TLOD").size(), 0u);
    EXPECT_NE(headerLines(a, "##QuandrelCommandLine.TNsnv=").at(0).find("--min_base_qual 30 --more_info_in_vcf"),
              std::string::npos);
}

TEST(TNsnvRunTest, ShardedRunsJoined) {
    TempDir dir;
    const std::string stage = kSamples + " --call_stats_out ";
    for (const char* part : {"1", "2"}) {
        const std::string shard = std::string(part) == "1" ? "chr20_10M" : "chr20_34M,ecoli_MG1655";
        const DriverRun r = testutil::runDriver("-t 2 " + kPair + " --shard " + shard + stage + "cs" + part +
                                                    ".txt p" + part + ".vcf.gz",
                                                dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    DriverRun r = testutil::runDriver("--algo TNsnv --merge out.vcf.gz p1.vcf.gz p2.vcf.gz", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // The first part's header once, then the records of both parts in order.
    const std::string p1 = testutil::peer("bgzip -dc " + dir / "p1.vcf.gz");
    std::string p2;
    for (const std::string& l : testutil::lines(testutil::peer("bgzip -dc " + dir / "p2.vcf.gz")))
        if (l[0] != '#') p2 += l + "\n";
    EXPECT_NE(p2, "");
    EXPECT_EQ(testutil::peer("bgzip -dc " + dir / "out.vcf.gz"), p1 + p2);
    EXPECT_TRUE(testutil::exists(dir / "out.vcf.gz.tbi"));
    r = testutil::runDriver("--algo TNsnv --merge --merge_txt cs.txt cs1.txt cs2.txt", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string cs2 = readFile(dir / "cs2.txt");
    size_t body = 0;
    for (int k = 0; k < 2; ++k) body = cs2.find('\n', body) + 1;
    EXPECT_EQ(readFile(dir / "cs.txt"), readFile(dir / "cs1.txt") + cs2.substr(body));
}

// Refused runs: the message, exit status 1 and no output.
TEST(TNsnvRunTest, RefusedRuns) {
    const struct {
        std::string args, message;
    } cases[] = {
        {kPair + kSamples + " --max_alt_mapq 300 out.vcf", "TNsnv: invalid max_alt_mapq 300"},
        {kPair + kSamples + " --bogus out.vcf", "TNsnv: unknown option"},
        {kPair + " --algo TNsnv --tumor_sample DS1_TUMOR out.vcf",
         "TNsnv: the input bam file has SM tags that are not being used"},
        {kPair + " --algo TNsnv --detect_pon out.vcf", "TNsnv: multiple tumor sample id"},
        {"-r " + kRef + " -i " + kNormal + " --algo TNsnv --tumor_sample DS1_TUMOR out.vcf",
         "TNsnv: tumor sample SM tag \"DS1_TUMOR\" is not present in the bam file"},
        {"-i " + kTumor + " --algo TNsnv --tumor_sample DS1_TUMOR out.vcf", "TNsnv: Missing reference"},
        {"-r " + kRef + " --algo TNsnv --tumor_sample DS1_TUMOR out.vcf", "TNsnv: Missing bam input"},
        {kPair + " --algo TNsnv --merge out.vcf p.vcf", "TNsnv: --merge must not have input reference or bam files"},
        {"--algo TNsnv --merge out.vcf", "TNsnv: no partial files for merge"},
        {kPair + kSamples + " out.vcf extra.vcf", "TNsnv: extra argument after output"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const DriverRun r = testutil::runDriver(c.args, dir.path);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_FALSE(testutil::exists(dir / "out.vcf")) << c.args;
    }
}

// Failing runs: the file at fault named, a non-zero status, and nothing
// left that looks complete.
TEST(TNsnvRunTest, FailingRuns) {
    const struct {
        std::string args, named;
    } cases[] = {
        {kPair + kSamples + " --call_stats_out /dev/full out.vcf.gz", "/dev/full"},
        {kPair + kSamples + " --power_out no/such/dir/p.wig out.vcf.gz", "no/such/dir/p.wig"},
        {kPair + kSamples + " no/such/dir/out.vcf.gz", "no/such/dir/out.vcf.gz"},
        {"--temp_dir no/such/dir " + kPair + kSamples + " out.vcf.gz", "no/such/dir"},
        {"-r missing.fa -i " + kTumor + " --algo TNsnv --tumor_sample DS1_TUMOR out.vcf.gz", "missing.fa"},
        {"-r " + kRef + " -i missing.bam --algo TNsnv --tumor_sample DS1_TUMOR out.vcf.gz", "missing.bam"},
        {kPair + kSamples + " --dbsnp missing.vcf.gz out.vcf.gz", "missing.vcf.gz"},
        {"--algo TNsnv --merge out.vcf.gz missing.vcf.gz", "missing.vcf.gz"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const DriverRun r = testutil::runDriver(c.args, dir.path);
        EXPECT_NE(r.status, 0) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_FALSE(testutil::exists(dir / "out.vcf.gz")) << c.args;
        EXPECT_FALSE(testutil::exists(dir / "out.vcf.gz.tbi")) << c.args;
    }
}

// dbgloc traces the debug loci only, on standard error, and leaves every
// output as it was.
TEST(TNsnvRunTest, DebugLociLeaveOutputsAlone) {
    const std::string outs = " --dbsnp " + kDbsnp + " --call_stats_out cs.txt out.vcf.gz";
    TempDir plain, traced;
    DriverRun r = testutil::runDriver("-t 2 " + kPair + kSamples + outs, plain.path);
    ASSERT_EQ(r.status, 0) << r.err;
    setenv("dbgloc", "chr20_10M:1542900-1542905#7", 1);
    r = testutil::runDriver("-t 2 " + kPair + kSamples + outs, traced.path);
    unsetenv("dbgloc");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(traced / "cs.txt"), readFile(plain / "cs.txt"));
    EXPECT_EQ(withoutCommandLine(testutil::peer("bgzip -dc " + traced / "out.vcf.gz")),
              withoutCommandLine(testutil::peer("bgzip -dc " + plain / "out.vcf.gz")));
    // A PASS call at 1,542,902 (0-based 1542901 in the traces).
    for (const char* line : {"debugLevel=7 at chr20_10M:1542901", "single reads in chr20_10M:",
                             "c org tumor pileup at 1542901", "c final normal pileup at 1542901",
                             "c calc contaminant likelihood at locus 1542901", "refHetHom[]=",
                             "c tumorLOD at locus 1542901", "candidate score = ", "Total cnt = "})
        EXPECT_NE(r.err.find(line), std::string::npos) << line;
    size_t traces = 0;
    for (const std::string& l : testutil::lines(r.err)) {
        if (l.rfind("c org tumor pileup at ", 0) != 0) continue;
        const long p = std::stol(l.substr(22));
        EXPECT_TRUE(p >= 1542899 && p < 1542905) << l;
        ++traces;
    }
    EXPECT_GE(traces, 1u);
}

// Inputs that fail during the run: a BAM damaged in its middle (its index
// still matching) and a known-site file without an index.
TEST(TNsnvRunTest, DamagedInputs) {
    TempDir dir;
    testutil::peer("cp " + kTumor + " " + dir / "bad.bam && cp " + kTumor + ".bai " + dir / "bad.bam.bai && chmod u+w " +
                       dir / "bad.bam && printf '%2000s' | dd of=" + dir / "bad.bam" +
                       " bs=1 seek=6000000 conv=notrunc 2>/dev/null && bcftools view -Oz -o " + dir / "noindex.vcf.gz " +
                       kDbsnp,
                   true);
    const struct {
        std::string args, named;
    } cases[] = {
        {"-r " + kRef + " -i bad.bam -i " + kNormal + kSamples, "bad.bam"},
        {kPair + kSamples + " --dbsnp noindex.vcf.gz", "noindex.vcf.gz"},
    };
    for (const auto& c : cases) {
        const DriverRun r =
            testutil::runDriver("-t 4 " + c.args + " --call_stats_out cs.txt --tumor_depth_out td.wig out.vcf.gz", dir.path);
        EXPECT_NE(r.status, 0) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << c.args << "\n" << r.err;
        for (const char* f : {"out.vcf.gz", "out.vcf.gz.tbi", "cs.txt", "td.wig"})
            EXPECT_FALSE(testutil::exists(dir / f)) << c.args << " " << f;
    }
}

}  // namespace tnsnvruntest
