// Runs of the driver with the name, flow-quality, gene and phasing read
// filters in front of the ReadWriter stage, checked with samtools, picard
// and LMDB's own tools.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

const std::string kD1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";
const std::string kRef = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
const std::string kDriver = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";

using testutil::TempDir;
using testutil::peer;
using testutil::readFile;
using testutil::run;

int driver(const std::string& args, const std::string& dir) {
    int st = 0;
    run("cd '" + dir + "' && '" + kDriver + "' " + args + " >driver.out 2>driver.err", &st);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string records(const std::string& bam, const std::string& extra = "") {
    return peer("samtools view " + extra + " '" + bam + "'", true);
}

bool exists(const std::string& path) { return run("test -e '" + path + "' && echo y") == "y\n"; }

// Every third distinct read name of D1, as a text list and as an LMDB set
// built by mdb_load.
void nameLists(const TempDir& tmp) {
    peer("samtools view '" + kD1 + "' | cut -f1 | sort -u | awk 'NR % 3 == 1' > '" + tmp.file("names.txt") + "'", true);
    peer("awk '{ print; print \"\" }' '" + tmp.file("names.txt") + "' | mdb_load -n -T '" + tmp.file("names.db") + "'",
         true);
}

} // namespace

TEST(ReadFilterRun, ReadNamesLikeSamtools) {
    TempDir tmp;
    nameLists(tmp);
    const std::string want = records(kD1, "-N '" + tmp.file("names.txt") + "'");
    const std::string all = records(kD1);
    ASSERT_GT(want.size(), 1000u);
    // samtools' counts over the input, the same for every run below.
    const std::string listed = records(kD1, "-c -N '" + tmp.file("names.txt") + "'");
    const std::string total = records(kD1, "-c");
    std::string first;
    for (int t : {1, 2, 8}) {
        SCOPED_TRACE("-t " + std::to_string(t));
        const std::string base = "-t " + std::to_string(t) + " -r " + kRef + " -i " + kD1 + " --read_filter ";
        ASSERT_EQ(driver(base + "ReadNameFilter,read_name_file=names.txt --algo ReadWriter inc.bam", tmp.path), 0)
            << readFile(tmp.file("driver.err"));
        const std::string got = records(tmp.file("inc.bam"));
        EXPECT_TRUE(got == want) << "inclusion differs from samtools view -N";
        if (t == 1) first = got;
        else EXPECT_EQ(got, first);

        ASSERT_EQ(driver(base + "ReadNameFilter,exclude=true,read_name_file=names.db --algo ReadWriter exc.bam", tmp.path), 0)
            << readFile(tmp.file("driver.err"));
        EXPECT_EQ(std::stol(records(tmp.file("exc.bam"), "-c")) + std::stol(listed), std::stol(total));
        EXPECT_EQ(records(tmp.file("exc.bam"), "-c -N '" + tmp.file("names.txt") + "'"), "0\n");

        ASSERT_EQ(driver(base + "ReadNameFilter,exclude=true,mark_dup=1,read_name_file=names.db --algo ReadWriter dup.bam",
                         tmp.path), 0)
            << readFile(tmp.file("driver.err"));
        EXPECT_EQ(records(tmp.file("dup.bam"), "-c -f 0x400"), listed);
        EXPECT_EQ(records(tmp.file("dup.bam"), "-c -f 0x400 -N '" + tmp.file("names.txt") + "'"), listed);
        EXPECT_EQ(records(tmp.file("dup.bam"), "-c"), total);
    }
}

TEST(ReadFilterRun, BadSettingsLeaveNoOutput) {
    TempDir tmp;
    testutil::writeFile(tmp.file("bad.gtf"), "chr20_10M\tsrc\tgene\t1\t100\t.\t+\tgene_id \"A\";\n");
    struct Case { std::string filter; const char* message; };
    const Case cases[] = {
        {"ReadNameFilter,read_name_file=missing.txt", "Failed to open file missing.txt, No such file or directory"},
        {"ReadNameFilter,read_name_file=missing.db", "mdb failed"},
        {"AssignGeneReadTransform,gtf=bad.gtf", "Unknown line in bad.gtf"},
        {"AssignGeneReadTransform,type=exon", "requires gtf"},
        {"UltimaReadFilter,flat_ins_qual=300", "out of range [0, 255]"},
        {"PhasedReadFilter,phase_select=1", "missing option phased_vcf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(driver("-r " + kRef + " -i " + kD1 + " --read_filter " + c.filter + " --algo ReadWriter o.bam", tmp.path), 1);
        const std::string err = readFile(tmp.file("driver.err"));
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(exists(tmp.file("o.bam")));
    }
}

TEST(ReadFilterRun, PhasingWithoutPhaseSetsTagsNothing) {
    TempDir tmp;
    const std::string vcf = tmp.file("p.vcf");
    testutil::writeFile(vcf, "##fileformat=VCFv4.2\n##contig=<ID=chr20_10M,length=3000000>\n"
                             "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n"
                             "chr20_10M\t1500100\t.\tA\tG\t50\tPASS\t.\tGT\t0|1\n");
    peer("bgzip -f '" + vcf + "' && tabix -p vcf '" + vcf + ".gz'", true);
    // a record without PS belongs to no phase set: every read stays as it is
    EXPECT_EQ(driver("-r " + kRef + " -i " + kD1 + " --read_filter PhasedReadFilter,phased_vcf=p.vcf.gz --algo ReadWriter o.bam",
                     tmp.path), 0);
    EXPECT_EQ(peer("samtools view -c -d PS " + tmp.file("o.bam")), "0\n");
    ASSERT_EQ(driver("-r " + kRef + " -i " + kD1 + " --algo ReadWriter plain.bam", tmp.path), 0);
    EXPECT_EQ(peer("samtools view " + tmp.file("o.bam") + " | md5sum"), peer("samtools view " + tmp.file("plain.bam") + " | md5sum"));
}

TEST(ReadFilterRun, FlowQualitiesValidateAndRestore) {
    TempDir tmp;
    // Reads with tp and t0, and reads without them.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr20_10M\tLN:3000000\n"
                      "@RG\tID:g\tSM:s\tPL:ILLUMINA\n";
    const char* seqs[] = {"AAAACCGTTTGA", "ACGTACGTACGT", "GGGGGGGGTTTT"};
    for (int i = 0; i < 30; ++i) {
        const std::string seq = seqs[i % 3];
        std::string qual, t0, tp = "tp:B:c";
        for (size_t k = 0; k < seq.size(); ++k) {
            qual += (char)(33 + 20 + (i + k) % 20);
            t0 += (char)(33 + 10 + (i * 3 + k) % 25);
            tp += "," + std::to_string((int)((i + k) % 3) - 1);
        }
        sam += "r" + std::to_string(i) + "\t0\tchr20_10M\t" + std::to_string(1000 + i * 10) + "\t60\t12M\t*\t0\t0\t" + seq +
               "\t" + qual + "\tRG:Z:g" + (i % 5 == 4 ? std::string() : "\t" + tp + "\tt0:Z:" + t0) + "\n";
    }
    testutil::writeFile(tmp.file("in.sam"), sam);
    peer("samtools view -b -o '" + tmp.file("in.bam") + "' '" + tmp.file("in.sam") + "' && samtools index '" +
         tmp.file("in.bam") + "'", true);
    std::string first;
    for (int t : {1, 2, 8}) {
        ASSERT_EQ(driver("-t " + std::to_string(t) + " -i in.bam --read_filter UltimaReadFilter,keep_oq=true --algo ReadWriter q.bam",
                         tmp.path), 0)
            << readFile(tmp.file("driver.err"));
        if (t == 1) first = records(tmp.file("q.bam"));
        else EXPECT_EQ(records(tmp.file("q.bam")), first) << "-t " << t;
    }
    const std::string out = records(tmp.file("q.bam"));
    const std::vector<std::string> in = testutil::lines(records(tmp.file("in.bam")));
    const std::vector<std::string> lines = testutil::lines(out);
    ASSERT_EQ(lines.size(), in.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i % 5 == 4) {
            EXPECT_EQ(lines[i], in[i]) << "a read without tp changed";
            continue;
        }
        // OQ holds the input qualities; BI and BD are present.
        const std::string inQual = in[i].substr(0, in[i].find("\tRG")).substr(in[i].rfind('\t', in[i].find("\tRG") - 1) + 1);
        EXPECT_NE(lines[i].find("\tOQ:Z:" + inQual), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find("\tBI:Z:"), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find("\tBD:Z:"), std::string::npos) << lines[i];
    }
    int st = 0;
    std::string v = run("PicardCommandLine ValidateSamFile -I '" + tmp.file("q.bam") + "' -MODE SUMMARY -IGNORE_WARNINGS true 2>&1", &st);
    EXPECT_EQ(st, 0) << v;

    // use_oq puts the input back exactly.
    ASSERT_EQ(driver("-i q.bam --read_filter UltimaReadFilter,use_oq=true --algo ReadWriter back.bam", tmp.path), 0)
        << readFile(tmp.file("driver.err"));
    EXPECT_EQ(records(tmp.file("back.bam")), records(tmp.file("in.bam")));
}

TEST(ReadFilterRun, GenesOnEveryMappedRead) {
    TempDir tmp;
    std::string gtf;
    for (int i = 0; i < 200; ++i) {
        const long s = 1500000 + i * 1000;
        gtf += "chr20_10M\tsrc\tgene\t" + std::to_string(s + 1) + "\t" + std::to_string(s + 700) +
               "\t.\t+\t.\tgene_id \"ID" + std::to_string(i) + "\"; gene_name \"N" + std::to_string(i) + "\";\n";
    }
    testutil::writeFile(tmp.file("genes.gtf"), gtf);
    std::string first;
    for (int t : {1, 2, 8}) {
        ASSERT_EQ(driver("-t " + std::to_string(t) + " -r " + kRef + " -i " + kD1 +
                         " --read_filter AssignGeneReadTransform,gtf=genes.gtf,split_on_N=1 --algo ReadWriter g.bam", tmp.path), 0)
            << readFile(tmp.file("driver.err"));
        if (t == 1) first = records(tmp.file("g.bam"));
        else EXPECT_TRUE(records(tmp.file("g.bam")) == first) << "-t " << t;
    }
    EXPECT_EQ(records(tmp.file("g.bam"), "-c -F 0x4 -e 'exists([GN])'"), records(kD1, "-c -F 0x4"));
    EXPECT_EQ(records(tmp.file("g.bam"), "-c -f 0x4 -e 'exists([GN])'"), "0\n");
    EXPECT_NE(records(tmp.file("g.bam"), "-c -e '[GN]==\"N10\"'"), "0\n");
    EXPECT_NE(records(tmp.file("g.bam"), "-c -e '[GN]==\"ecoli_MG1655_2000000_2001000\"'"), "0\n");
}
