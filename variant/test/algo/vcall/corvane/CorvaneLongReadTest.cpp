// --algo Corvane on simulated long reads (10-20 kb at 2 x 12x over 60 kb of
// D1's E. coli region with planted heterozygous SNPs), aligned by minimap2:
// the gVCF reads back with bcftools, tiles the contig, is the same at one
// and several threads and shard sizes, and calls the planted sites as
// heterozygous SNPs among reference blocks of high confidence.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vcall/hifihp/LongReadSim.h"

namespace {

const std::string kLongReadData = QUANDREL_SHARED_DATA;

class CorvaneLongReads : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testutil::TempDir("corvlong");
        const std::string d = testutil::shellQuote(dir_->path) + "/";
        testutil::peer("samtools faidx " + kLongReadData +
                       "/ref/ref.fa.gz ecoli_MG1655:2100001-2160000 | sed '1s/.*/>lr1/' > " + d +
                       "lr.fa && samtools faidx " + d + "lr.fa && echo ok");
        std::vector<longreadsim::Haplotype> haps = longreadsim::readFasta(dir_->path + "/lr.fa");
        ASSERT_EQ(haps.size(), 1u);
        haps.push_back(haps[0]);
        haps[0].name = "h0";
        haps[1].name = "h1";
        for (long p = 20000; p <= 40000; p += 2500) {
            char& c = haps[1].bases[size_t(p)];
            c = c == 'A' ? 'G' : 'A';
            planted().push_back(p + 1);
        }
        longreadsim::Options o;
        o.seed = 63;
        o.depth = 12;
        {
            std::ofstream fq(dir_->path + "/lr.fq");
            longreadsim::simulate(haps, o, fq);
        }
        testutil::peer("set -o pipefail; minimap2 -ax map-hifi -t 4 -R '@RG\\tID:lr\\tSM:LR' " + d + "lr.fa " + d +
                       "lr.fq 2> " + d + "mm.log | samtools sort -o " + d + "lr.bam - && samtools index " + d +
                       "lr.bam && echo ok");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::vector<long>& planted() {
        static std::vector<long> p;
        return p;
    }
    static std::string call(const std::string& name, const std::string& driverArgs) {
        const testutil::DriverRun r = testutil::runDriver(
            driverArgs + " -r lr.fa -i lr.bam --algo Corvane --emit_mode gvcf " + name, dir_->path);
        EXPECT_EQ(r.status, 0) << r.err;
        return dir_->path + "/" + name;
    }
    static inline testutil::TempDir* dir_ = nullptr;
};

TEST_F(CorvaneLongReads, ReferenceBlocksOverTheContig) {
    const std::string out = call("lr1.g.vcf.gz", "-t 1");
    int st = 0;
    const std::string err = testutil::run(
        "bcftools norm -c e -f " + dir_->path + "/lr.fa " + out + " -Ou -o /dev/null 2>&1", &st);
    EXPECT_EQ(st, 0) << err;
    // Blocks and sites follow each other from the first base to the last.
    long next = 1;
    std::map<long, long> gqAt;           // record start -> GQ
    std::map<long, std::string> called;  // SNP position -> GT
    for (const std::string& l :
         testutil::lines(testutil::peer("bcftools query -f '%POS\\t%END\\t[%GQ]\\t%ALT\\t[%GT]\\n' " + out))) {
        std::istringstream f(l);
        long p, e, g;
        std::string alt, gt;
        ASSERT_TRUE(bool(f >> p >> e >> g >> alt >> gt)) << l;
        EXPECT_EQ(p, next) << l;
        next = e + 1;
        gqAt[p] = g;
        if (alt != "<NON_REF>") called[p] = gt;
    }
    EXPECT_EQ(next, 60001);
    auto gq = [&](long pos) {
        auto it = gqAt.upper_bound(pos);
        --it;
        return it->second;
    };
    int het = 0;
    for (long p : planted()) het += called.count(p) && called[p] == "0/1";
    EXPECT_GE(het, int(planted().size()) - 1);
    EXPECT_LE(called.size(), planted().size() + 1);
    EXPECT_GE(gq(10000), 40);
    EXPECT_GE(gq(50000), 40);
}

TEST_F(CorvaneLongReads, SameRecordsOverThreadsAndShards) {
    const std::string want = testutil::peer("bcftools view -H " + call("lr_t1.g.vcf.gz", "-t 1"));
    for (const char* args : {"-t 4", "-t 8 --traverse_param 5000/500", "-t 8 --traverse_param 20000/1000"})
        EXPECT_TRUE(testutil::peer("bcftools view -H " + call("lr_tn.g.vcf.gz", args)) == want) << args;
}

}  // namespace
