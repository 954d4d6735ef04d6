// --algo TNcnv on DS1 end to end: the tumour's tangent-normalised table and
// segments from a CNV run against the test panel, then the het files against
// bcftools mpileup's allele depths and scipy's binomial test, D1's truth het
// SNPs (DS1's germline) recalled, the same bytes at any thread count and step
// size, and the tumour file read back without reads.
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CnvPanelData.h"
#include "TestUtil.h"
#include "algo/cnv/HetSite.h"

namespace {

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kRef = " -r " + kData + "/ref/ref.fa.gz";
const std::string kScript = std::string(QUANDREL_TEST_DATA) + "/../algo/cnv/het_sites_reference.py";
const char* const kResults[] = {".seg", ".af.param", ".cr.param"};

// The result files of run `name` equal those of run "out".
void expectSameResults(const std::string& dir, const std::string& name, const std::string& what) {
    for (const char* suffix : kResults)
        EXPECT_EQ(testutil::readFile(dir + "/out" + suffix), testutil::readFile(dir + "/" + name + suffix))
            << what << " " << suffix;
}

// Named 2 kb targets tiling both regions where DS1 has reads.
std::string denseTargets() {
    std::string bed;
    for (int s = 1500000; s < 1700000; s += 2000)
        bed += "chr20_10M\t" + std::to_string(s) + "\t" + std::to_string(s + 2000) + "\tr" + std::to_string(s) + "\n";
    for (int s = 2000000; s < 2200000; s += 2000)
        bed += "ecoli_MG1655\t" + std::to_string(s) + "\t" + std::to_string(s + 2000) + "\te" + std::to_string(s) + "\n";
    return bed;
}

// bcftools' allele depths and samtools' pileup of both samples over the
// targets, with the stage's read and base filters (the two pileups side by
// side); D1's truth genotypes.
std::string peerCounts() {
    return cnvtest::scriptCache("tncnv-ds1-peer-v1", [](const std::string& d) {
            testutil::writeFile(d + "/t.bed", denseTargets());
            const std::string bams = " " + kData + "/DS1/tumor.bam " + kData + "/DS1/normal.bam";
            const std::string filters =
                " -f " + kData + "/ref/ref.fa.gz -B -A -x -q30 -Q20 -d 100000 --ff UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY";
            const std::string cmd =
                "set -e -o pipefail; cd " + d + "\nbcftools mpileup" + filters + " -a AD -T t.bed" + bams +
                " | bcftools query -i 'INFO/INDEL=0' -f '%CHROM\\t%POS\\t%REF\\t%ALT[\\t%SAMPLE=%AD]\\n' > peer.tsv &\n"
                "bcftools=$!\nsamtools mpileup" + filters + " -l t.bed" + bams + " > st.pileup\n"
                "bcftools query -i 'TYPE=\"snp\"' -f '%CHROM\\t%POS\\t[%GT]\\n' " + kData + "/D1/truth.vcf.gz > truth.tsv\n"
                "wait $bcftools\n";
            return cmd;
        });
}

int numberAfter(const std::string& text, const std::string& lead) {
    const size_t at = text.find(lead);
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + lead.size());
}

}  // namespace

TEST(TNcnvPeer, DS1AgainstBcftoolsAndTruth) {
    testutil::TempDir dir;
    const std::string normals = cnvtest::normals();
    // The peer's counts are made beside our panel and calling run.
    std::future<std::string> peerDir = std::async(std::launch::async, peerCounts);
    testutil::DriverRun r = testutil::runDriver(kRef + " -t 4" + cnvtest::normalBams(normals) + " --algo CNV --target " +
                                                    normals + "/t.bed --create_pon pon.h5",
                                                dir.path);
    ASSERT_EQ(0, r.status) << r.err;
    r = testutil::runDriver(kRef + " -t 4 -i " + kData + "/DS1/tumor.bam --algo CNV --pon pon.h5 t.seg", dir.path);
    ASSERT_EQ(0, r.status) << r.err;
    const std::string peer = peerDir.get();
    const std::string tn = kRef + " -i " + kData + "/DS1/tumor.bam -i " + kData + "/DS1/normal.bam --interval " + peer +
                           "/t.bed";
    const std::string stage = " --algo TNcnv --tumor_sample DS1_TUMOR --normal_sample DS1_NORMAL --tan_normal "
                              "t.seg.tn.tsv --cnv t.seg ";
    r = testutil::runDriver(" -t 8" + tn + stage + "out", dir.path);
    ASSERT_EQ(0, r.status) << r.err;
    const std::string seg = testutil::readFile(dir.path + "/out.seg");
    EXPECT_GT(testutil::lines(seg).size(), 1u) << seg;

    int st = -1;
    const std::string ref = testutil::run("/usr/bin/python3 " + kScript + " " + peer + "/peer.tsv " + peer +
                                              "/st.pileup " + dir.path + "/want_normal.het " + dir.path +
                                              "/want_tumor.het 0.05 15 " + peer + "/truth.tsv " + dir.path +
                                              "/out_normal.het 2>&1",
                                          &st);
    ASSERT_EQ(0, st) << ref;
    printf("%s", ref.c_str());
    const std::string normal = testutil::readFile(dir.path + "/out_normal.het");
    const std::string tumor = testutil::readFile(dir.path + "/out_tumor.het");
    EXPECT_EQ(testutil::readFile(dir.path + "/want_normal.het"), normal);
    EXPECT_EQ(testutil::readFile(dir.path + "/want_tumor.het"), tumor);
    EXPECT_GT(numberAfter(ref, "expected: "), 150) << ref;
    const int deep = numberAfter(ref, "truth: ");
    const int reported = numberAfter(ref, "het sites at depth, ");
    ASSERT_GT(deep, 150) << ref;
    EXPECT_GE(reported * 10, deep * 9) << ref;
    EXPECT_EQ(0, numberAfter(ref, "reported, ")) << ref;  // hom-alt sites

    // The reader gives the written lists back.
    const std::vector<cnv::HetSite> back = cnv::readHetSites((dir.path + "/out_normal.het").c_str());
    ASSERT_EQ(testutil::lines(normal).size() - 1, back.size());
    std::string again = "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n";
    for (const cnv::HetSite& s : back)
        again += s.contig + "\t" + std::to_string(s.pos + 1) + "\t" + std::to_string(s.refCount) + "\t" +
                 std::to_string(s.altCount) + "\n";
    EXPECT_EQ(normal, again);

    for (const char* opts : {" -t 1", " -t 2", " -t 8 --traverse_param 10000/1000", " -t 3 --traverse_param 1000000/1000"}) {
        r = testutil::runDriver(opts + tn + stage + "again", dir.path);
        EXPECT_EQ(0, r.status) << r.err;
        expectSameResults(dir.path, "again", opts);
        EXPECT_EQ(normal, testutil::readFile(dir.path + "/again_normal.het")) << opts;
        EXPECT_EQ(tumor, testutil::readFile(dir.path + "/again_tumor.het")) << opts;
    }

    // Two whole-region targets over the same bases: each spans many steps
    // and shards, and the files are the same.
    testutil::writeFile(dir.path + "/whole.bed",
                        "chr20_10M\t1500000\t1700000\tA\necoli_MG1655\t2000000\t2200000\tB\n");
    r = testutil::runDriver(kRef + " -t 8 --traverse_param 50000/1000 -i " + kData + "/DS1/tumor.bam -i " + kData +
                                "/DS1/normal.bam --interval whole.bed" + stage + "whole",
                            dir.path);
    EXPECT_EQ(0, r.status) << r.err;
    expectSameResults(dir.path, "whole", "whole-region targets");
    EXPECT_EQ(normal, testutil::readFile(dir.path + "/whole_normal.het"));
    EXPECT_EQ(tumor, testutil::readFile(dir.path + "/whole_tumor.het"));

    // Without reads: the tumour's sites from the file, no het files written,
    // the same results.
    r = testutil::runDriver(kRef + " --interval " + peer + "/t.bed" + stage + "--debug 1 --tumor_het out_tumor.het nr",
                            dir.path);
    EXPECT_EQ(0, r.status) << r.err;
    expectSameResults(dir.path, "nr", "--tumor_het");
    EXPECT_EQ((int)testutil::lines(tumor).size(), numberAfter(r.err, "Tumor het sites: ")) << r.err;
    EXPECT_FALSE(testutil::exists(dir.path + "/nr_tumor.het"));
}
