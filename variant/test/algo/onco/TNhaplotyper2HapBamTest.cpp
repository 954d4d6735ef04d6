// TNhaplotyper2's haplotype BAM on DS1: the same records whatever the
// threads, the shard size, the pair-HMM chunks or debugging; every region
// processed once; records samtools and picard accept, with their tags; and
// the assembled haplotypes carrying the truth somatic events.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/OncoTestUtil.h"

using namespace oncotest;
using testutil::DriverRun;
using testutil::TempDir;

namespace {

DriverRun runIn(const std::string& dir, const std::string& env, const std::string& driverArgs,
                const std::string& stageArgs) {
    return runDriverWith(env, driverArgs + " " + kTNh2Pair + kTNh2Stage + " " + stageArgs, dir);
}

// The region lines of debug bit 0, sorted.
std::vector<std::string> regionLines(const std::string& err) {
    std::vector<std::string> out;
    for (const std::string& l : testutil::lines(err))
        if (l.find("\tsize=") != std::string::npos) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

}  // namespace

// One reference run at 4 threads with debug bit 0, then the others against
// it: the records (samtools view) are the same bytes and every region line
// comes once.
TEST(TNhaplotyper2HapBamTest, SameRecordsAcrossSeamsThreadsAndChunks) {
    TempDir dir;
    const DriverRun ref = runIn(dir.path, "dbgloc='*#1'", "-t 4", "--bam_output ref.bam ref.vcf.gz");
    ASSERT_EQ(ref.status, 0) << tail(ref.err);
    const std::vector<std::string> regions = regionLines(ref.err);
    ASSERT_GT(regions.size(), 100u);
    EXPECT_EQ(std::set<std::string>(regions.begin(), regions.end()).size(), regions.size()) << "a region came twice";
    const std::string records = testutil::peer("samtools view " + dir / "ref.bam");
    ASSERT_GT(records.size(), 100000u);
    struct Run {
        const char* driver;
        const char* stage;
        const char* env;
    };
    const Run runs[] = {
        {"-t 1", "", "dbgloc='*#1'"},
        {"-t 2", "", "dbgloc='*#1'"},
        {"-t 8", "", "dbgloc='*#1'"},
        {"-t 4 --traverse_param 10000/1000", "", "dbgloc='*#1'"},
        {"-t 4 --traverse_param 100000/1000", "", "dbgloc='*#1'"},
        {"-t 4 --traverse_param 1000000/1000", "", "dbgloc='*#1'"},
        {"-t 8", "--phmm_chunk_size 0", "dbgloc='*#1'"},
        {"-t 8", "--phmm_chunk_size 50", "dbgloc='*#1'"},
        {"-t 4", "", ""},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(std::string(r.driver) + " " + r.stage + " " + r.env);
        const DriverRun x = runIn(dir.path, r.env, r.driver, std::string(r.stage) + " --bam_output x.bam x.vcf.gz");
        ASSERT_EQ(x.status, 0) << tail(x.err);
        EXPECT_TRUE(testutil::peer("samtools view " + dir / "x.bam") == records);
        if (*r.env) EXPECT_EQ(regionLines(x.err), regions);
    }
}

// The records themselves: samtools reads and indexes the file, picard finds
// only the mate and first-of-pair faults that HAPLOTYPE records and reads
// without their mate in the region trip by design; the program record, the
// HAPLOTYPE records and the realigned reads' tags and CIGARs.
TEST(TNhaplotyper2HapBamTest, RecordsAndTags) {
    TempDir dir;
    const DriverRun r = runIn(dir.path, "", "-t 4", "--bam_output hap.bam out.vcf.gz");
    ASSERT_EQ(r.status, 0) << tail(r.err);
    const std::string bam = dir / "hap.bam";
    int st = 0;
    testutil::run("samtools quickcheck " + bam, &st);
    EXPECT_EQ(st, 0);
    testutil::run("samtools index -o " + dir / "again.bai " + bam, &st);
    EXPECT_EQ(st, 0);
    const std::string header = testutil::peer("samtools view -H " + bam);
    EXPECT_NE(header.find("@PG\tID:quandrel-TNhaplotyper2"), std::string::npos) << header;

    const std::set<std::string> byDesign{
        "ERROR:INVALID_FLAG_FIRST_OF_PAIR",    // HAPLOTYPE: flag 64 alone
        "ERROR:INVALID_MATE_REF_INDEX",        // HAPLOTYPE
        "ERROR:INVALID_UNPAIRED_MATE_REFERENCE",  // HAPLOTYPE
        "ERROR:MATE_NOT_FOUND",                // reads whose mate is in no region
        "ERROR:MATES_ARE_SAME_END",            // a read realigned in two regions
        "ERROR:MISMATCH_FLAG_MATE_NEG_STRAND", "ERROR:MISMATCH_MATE_ALIGNMENT_START",
        "ERROR:MISMATCH_MATE_CIGAR_STRING", "ERROR:MISMATCH_FLAG_MATE_UNMAPPED", "ERROR:MISMATCH_MATE_REF_INDEX",
        "WARNING:MISSING_TAG_NM", "WARNING:RECORD_MISSING_READ_GROUP",  // HAPLOTYPE has no read group
    };
    // picard exits non-zero when it lists any error, so its table is the check.
    const std::string report =
        testutil::run("PicardCommandLine ValidateSamFile I=" + bam + " MODE=SUMMARY MAX_OUTPUT=1000 2>/dev/null");
    ASSERT_NE(report.find("Error Type"), std::string::npos) << "picard did not run:\n" << report;
    bool inTable = false;
    for (const std::string& l : testutil::lines(report)) {
        if (l.rfind("Error Type", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable || l.empty()) continue;
        const std::string type = fields(l)[0];
        EXPECT_TRUE(byDesign.count(type)) << l;
    }

    size_t haplotypes = 0, reads = 0, realigned = 0;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view " + bam))) {
        const std::vector<std::string> f = fields(l);
        std::vector<std::string> zh, zr;
        for (size_t i = 11; i < f.size(); ++i) {
            if (f[i].rfind("ZH:Z:", 0) == 0) zh.push_back(f[i].substr(5));
            if (f[i].rfind("ZR:Z:", 0) == 0) zr.push_back(f[i].substr(5));
        }
        ASSERT_EQ(zh.size(), 1u) << l;
        if (f[0] == "HAPLOTYPE") {
            ++haplotypes;
            EXPECT_EQ(f[1], "64");
            EXPECT_EQ(f[4], "60");
            EXPECT_EQ(f[10], std::string(f[9].size(), 'I')) << "qualities 40";
            EXPECT_TRUE(std::regex_match(zh[0], std::regex("A\\d+_\\d+_H\\d+"))) << zh[0];
            EXPECT_TRUE(zr.empty());
            continue;
        }
        ++reads;
        ASSERT_EQ(zr.size(), 1u) << l;
        std::smatch g;
        ASSERT_TRUE(std::regex_match(zr[0], g, std::regex("(A\\d+_\\d+_H(-?\\d+))_R\\d+"))) << zr[0];
        EXPECT_EQ(g[1].str(), zh[0]);
        if (g[2].str() == "-1") continue;
        ++realigned;
        // The CIGAR spans the whole read: its bases plus the hard clips.
        long query = 0, hard = 0;
        static const std::regex op("(\\d+)([MIDNSHP=X])");
        for (std::sregex_iterator it(f[5].begin(), f[5].end(), op), e; it != e; ++it) {
            const long n = std::stol((*it)[1]);
            const char op = (*it)[2].str()[0];
            if (op == 'H') hard += n;
            if (op == 'M' || op == 'I' || op == 'S' || op == '=' || op == 'X') query += n;
        }
        EXPECT_EQ(query, long(f[9].size())) << l;
        if (!(std::stoi(f[1]) & 0x800)) EXPECT_EQ(query + hard, 150) << l;  // DS1's reads, none clipped
    }
    EXPECT_GT(haplotypes, 100u);
    EXPECT_GT(reads, 5000u);
    EXPECT_GT(realigned, reads / 2);
}

// The events the HAPLOTYPE records carry (left-aligned by bcftools norm)
// hold at least 90% of the truth somatic events of VAF 0.1 or more in
// confident.bed; the misses and the share at 0.05 are printed.
TEST(TNhaplotyper2HapBamTest, AssemblyRecall) {
    TempDir dir;
    const DriverRun r = runIn(dir.path, "", "-t 4", "--bam_output hap.bam out.vcf.gz");
    ASSERT_EQ(r.status, 0) << tail(r.err);
    testutil::peer("python3 " + scriptDir() + "/hap_bam_events.py " + dir / "hap.bam " + kRef + " " + dir / "ev.vcf",
                   true);
    std::set<std::string> found;
    for (const std::string& l : testutil::lines(testutil::peer(
             "bcftools norm -f " + kRef + " -m -any " + dir / "ev.vcf" +
             " 2>/dev/null | bcftools query -f '%CHROM %POS %REF %ALT\\n'")))
        found.insert(l);
    ASSERT_GT(found.size(), 50u);
    const std::string truth = testutil::peer("bcftools norm -f " + kRef + " -m -any -T " + kData +
                                             "/DS1/confident.bed " + kData +
                                             "/DS1/truth_somatic.vcf.gz 2>/dev/null | bcftools query -f "
                                             "'%CHROM %POS %REF %ALT\\t%VAF\\n'");
    std::map<double, std::pair<int, int>> byBand;  // VAF floor -> (found, all)
    for (const std::string& l : testutil::lines(truth)) {
        const std::vector<std::string> f = fields(l);
        const double vaf = std::stod(f[1]);
        const bool hit = found.count(f[0]) > 0;
        for (double band : {0.05, 0.1})
            if (vaf >= band - 1e-9) {
                byBand[band].second += 1;
                byBand[band].first += hit;
            }
        if (!hit) printf("miss %s VAF %s\n", f[0].c_str(), f[1].c_str());
    }
    for (const auto& b : byBand)
        printf("VAF >= %.2f: %d of %d (%.3f)\n", b.first, b.second.first, b.second.second,
               double(b.second.first) / b.second.second);
    ASSERT_GT(byBand[0.1].second, 40);
    EXPECT_GE(double(byBand[0.1].first), 0.9 * byBand[0.1].second);
}
