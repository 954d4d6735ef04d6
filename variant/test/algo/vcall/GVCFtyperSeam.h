#ifndef TEST_ALGO_VCALL_GVCFTYPERSEAM_H
#define TEST_ALGO_VCALL_GVCFTYPERSEAM_H

// Two hand-written gVCFs around a shard seam, shared by the tests of the
// joint genotyper's shard and streaming paths.

#include <gtest/gtest.h>

#include <string>

#include "GVCFtyperFixture.h"
#include "TestUtil.h"
#include "readdata/FAHandle.h"

namespace gvcfseam {

using gvcffix::kRef;

inline const char* const kContig = "chr20_10M";

// Reference bases at 1-based position pos.
inline std::string bases(Locus pos, int n) {
    static FAHandle* ref = new FAHandle(kRef.c_str());
    std::string s(size_t(n), 'N');
    EXPECT_EQ(ref->fetch(kContig, pos - 1, pos - 1 + Locus(n), &s[0]), n);
    return s;
}

inline const std::string kFormatLines =
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype Quality\">\n"
    "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum DP observed within the GVCF block\">\n";

// A base other than the reference's at pos.
inline std::string otherBase(Locus pos) { return bases(pos, 1) == "A" ? "C" : "A"; }

inline std::string block(Locus from, Locus to, const std::string& pl = "0,60,900", const char* gt = "0/0") {
    return std::string(kContig) + "\t" + std::to_string(from) + "\t.\t" + bases(from, 1) + "\t<NON_REF>\t.\t.\tEND=" +
           std::to_string(to) + "\tGT:DP:GQ:MIN_DP:PL\t" + gt + ":20:60:20:" + pl;
}

// A variant record: alts without <NON_REF>, which is added.
inline std::string variant(Locus pos, const std::string& ref, const std::string& alts, const std::string& info,
                    const std::string& format, const std::string& sample) {
    return std::string(kContig) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alts + ",<NON_REF>\t50\t.\t" +
           info + "\t" + format + "\t" + sample;
}

// Two inputs around the seam at 1,000,000 (0-based) of 1000-base shards:
//  A: a called 6-base deletion at 999,998 that crosses the seam; an uncalled
//     deletion at 1,004,998; a called SNP without any depth at 1,006,000; a
//     block whose <NON_REF> is called at 1,009,000.
//  B: "*" inside both deletions, a SNP after the seam; uninformative blocks
//     at 1,008,000-1,008,009 (A too); no record at 1,006,000.
struct SeamFixture {
    std::string a, b;
    explicit SeamFixture(const testutil::TempDir& dir) {
        const std::string del = bases(999998, 6), del2 = bases(1004998, 4);
        const char* strong = "GT:AD:DP:GQ:PL";
        gvcffix::GVCFFile fa;
        fa.samples = {"A"};
        fa.extraHeader = kFormatLines;
        fa.records = {
            block(990001, 999997),
            variant(999998, del, del.substr(0, 1), "DP=20", strong, "1/1:0,20,0:20:60:900,60,0,900,60,900"),
            block(1000004, 1004997),
            variant(1004998, del2, del2.substr(0, 1), "DP=20", strong, "0/1:10,10,0:20:3:3,0,3,30,30,60"),
            block(1005002, 1005999),
            variant(1006000, bases(1006000, 1), otherBase(1006000), ".", "GT:PL", "1/1:900,60,0,900,60,900"),
            block(1006001, 1007999),
            block(1008000, 1008009, "0,0,0"),
            block(1008010, 1008999),
            block(1009000, 1009000, "900,0,900", "0/1"),
            block(1009001, 1010000),
        };
        gvcffix::GVCFFile fb;
        fb.samples = {"B"};
        fb.extraHeader = kFormatLines;
        const char* het = "0/1:10,10,0:20:99:400,0,400,430,430,860";
        // A SNP on one haplotype, the deletion on the other.
        const char* snpDel = "1/2:0,10,10,0:20:99:600,300,400,300,0,400,900,900,900,900";
        fb.records = {
            block(990001, 1000001),
            variant(1000002, bases(1000002, 1), otherBase(1000002) + ",*", "DP=20", strong, snpDel),
            block(1000003, 1000049),
            variant(1000050, bases(1000050, 1), otherBase(1000050), "DP=20", strong, het),
            block(1000051, 1004999),
            variant(1005000, bases(1005000, 1), otherBase(1005000) + ",*", "DP=20", strong, snpDel),
            block(1005001, 1005999),
            block(1006001, 1007999),
            block(1008000, 1008009, "0,0,0"),
            block(1008010, 1010000),
        };
        a = gvcffix::writeGVCF(dir.file("a.g.vcf.gz"), fa);
        b = gvcffix::writeGVCF(dir.file("b.g.vcf.gz"), fb);
    }
};

// A suite sharing one seam fixture in its own temporary folder (Tag::name).
template <class Tag>
class SeamSuite : public testing::Test {
protected:
    static testutil::TempDir* dir;
    static SeamFixture* fixture;
    static void SetUpTestSuite() {
        dir = new testutil::TempDir(Tag::name);
        fixture = new SeamFixture(*dir);
    }
    static void TearDownTestSuite() {
        delete fixture;
        delete dir;
        fixture = nullptr;
        dir = nullptr;
    }
};
template <class Tag>
testutil::TempDir* SeamSuite<Tag>::dir = nullptr;
template <class Tag>
SeamFixture* SeamSuite<Tag>::fixture = nullptr;

}  // namespace gvcfseam

#endif
