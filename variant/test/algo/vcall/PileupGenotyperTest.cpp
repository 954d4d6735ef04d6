// End-to-end runs of the variant caller base through the hidden pileup
// genotyper (driver_vcall) on the shared data, checked with bgzip, tabix,
// bcftools and vcfcompare.py.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace pileupgenotypertest {

namespace {

using testutil::peer;
using testutil::run;
using testutil::shellQuote;

const std::string kDriver = std::string(QUANDREL_BUILD_DIR) + "/variant/test/driver_vcall";
const std::string kData = QUANDREL_SHARED_DATA;
const std::string kRef = kData + "/ref/ref.fa.gz";
const std::string kD1 = kData + "/D1/D1.bam";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// The records and header of a VCF without the command-line header lines.
std::string body(const std::string& path) {
    std::string out;
    for (const std::string& l : lines(peer("bgzip -dc " + shellQuote(path))))
        if (l.compare(0, 22, "##QuandrelCommandLine.") != 0) out += l + "\n";
    return out;
}

class PileupGenotyper : public testing::Test {
protected:
    static testutil::TempDir* dir;
    static std::string bed;

    static void SetUpTestSuite() {
        dir = new testutil::TempDir("pileup");
        // The two regions D1 has reads in, with a margin without reads.
        bed = dir->file("regions.bed");
        testutil::writeFile(bed, "chr20_10M\t1450000\t1750000\necoli_MG1655\t1950000\t2250000\n");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // Runs the driver; the exit status and standard error come back.
    static int call(const std::string& driverArgs, const std::string& stageArgs, std::string* err = nullptr) {
        std::string errFile = dir->file("stderr.txt");
        int st = 0;
        run(kDriver + " " + driverArgs + " --algo _pileup " + stageArgs + " 2>" + shellQuote(errFile), &st);
        if (err) *err = testutil::readFile(errFile);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    static std::string d1(const std::string& name, const std::string& stageArgs, const std::string& driverArgs = "-t 4") {
        std::string out = dir->file(name);
        std::string err;
        int rc = call(driverArgs + " --interval " + bed + " -r " + kRef + " -i " + kD1, stageArgs + " " + out, &err);
        EXPECT_EQ(rc, 0) << err;
        return out;
    }
};

testutil::TempDir* PileupGenotyper::dir = nullptr;
std::string PileupGenotyper::bed;

TEST_F(PileupGenotyper, D1VcfIsValidAndRecallsTheSnps) {
    std::string vcf = d1("d1.vcf.gz", "-d " + kData + "/D1/known_sites.vcf.gz");
    peer("bgzip -t " + vcf + " && echo ok");
    EXPECT_EQ(peer("tabix -l " + vcf), "chr20_10M\necoli_MG1655\n");
    std::string records = peer("bcftools view -H " + vcf);
    EXPECT_EQ(lines(records).size(), lines(peer("tabix " + vcf + " chr20_10M ecoli_MG1655")).size());
    EXPECT_GT(lines(records).size(), 350u);
    std::string cmp = peer("python3 " + kData + "/vcfcompare.py --truth " + kData + "/D1/truth.vcf.gz --query " + vcf +
                           " --ref " + kRef + " --bed " + kData + "/D1/confident.bed");
    double recall = -1, precision = -1;
    for (const std::string& l : lines(cmp)) {
        std::istringstream f(l);
        std::string name, type;
        int truth, tp, fp, fn;
        if (f >> name >> type >> truth >> tp >> fp >> fn >> precision >> recall && type == "SNP") break;
        recall = -1;
    }
    EXPECT_GE(recall, 0.98) << cmp;
    EXPECT_GE(precision, 0.95) << cmp;

    // Known sites: a record gets the ID of the known record with its POS,
    // REF and ALT, and the DB flag; other records keep ".".
    std::map<std::string, std::string> known;
    for (const std::string& l : lines(peer("bcftools query -f '%CHROM:%POS:%REF:%ALT\\t%ID\\n' " + kData +
                                           "/D1/known_sites.vcf.gz")))
        known[l.substr(0, l.find('\t'))] = l.substr(l.find('\t') + 1);
    int withId = 0;
    for (const std::string& l : lines(peer("bcftools query -f '%CHROM:%POS:%REF:%ALT\\t%ID\\t%INFO/DB\\n' " + vcf))) {
        std::vector<std::string> f;
        std::istringstream in(l);
        std::string x;
        while (std::getline(in, x, '\t')) f.push_back(x);
        ASSERT_EQ(f.size(), 3u) << l;
        auto it = known.find(f[0]);
        if (it != known.end()) {
            EXPECT_EQ(f[1], it->second) << l;
            EXPECT_EQ(f[2], "1") << l;
            ++withId;
        } else {
            EXPECT_EQ(f[1], ".") << l;
        }
    }
    EXPECT_GT(withId, 200);
}

TEST_F(PileupGenotyper, D1GvcfCoversEveryPositionOnce) {
    std::string g = d1("d1.g.vcf.gz", "--emit_mode gvcf");
    std::string vcf = d1("d1v.vcf.gz", "");
    // Every position of the traversed intervals in exactly one record.
    std::map<std::string, std::pair<long, long>> regions = {{"chr20_10M", {1450001, 1750000}},
                                                            {"ecoli_MG1655", {1950001, 2250000}}};
    std::map<std::string, long> next;
    int blocks = 0;
    for (const std::string& l : lines(peer("bcftools query -f '%CHROM\\t%POS\\t%END\\t%ALT\\t[%GQ\\t%DP\\t%MIN_DP]\\n' " + g))) {
        std::istringstream f(l);
        std::string chrom, alt, gq, dp, minDp;
        long pos, end;
        std::string endText;
        f >> chrom >> pos >> endText >> alt >> gq >> dp >> minDp;
        end = endText == "." ? pos : std::stol(endText);
        if (!next.count(chrom)) next[chrom] = regions.at(chrom).first;
        ASSERT_EQ(pos, next[chrom]) << l;
        next[chrom] = end + 1;
        if (alt == "<NON_REF>") {
            ++blocks;
            EXPECT_LE(std::stol(minDp), std::stol(dp)) << l;
            EXPECT_LE(std::stol(gq), 99) << l;
        }
    }
    for (const auto& r : regions) EXPECT_EQ(next[r.first], r.second.second + 1) << r.first;
    EXPECT_GT(blocks, 1000);
    int bandLines = 0;
    for (const std::string& l : lines(peer("bcftools view -h " + g))) bandLines += l.compare(0, 11, "##GVCFBlock") == 0;
    EXPECT_EQ(bandLines, 65);
    // The variant sites of the gVCF are those of the VCF (genotypes may
    // differ where <NON_REF> takes a share of the reads).
    std::string sites;
    for (const std::string& l : lines(peer("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT{0}\\n' " + g)))
        if (l.find("<NON_REF>") == std::string::npos) sites += l + "\n";
    EXPECT_TRUE(sites == peer("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n' " + vcf));
    std::string converted = peer("bcftools convert --gvcf2vcf -f " + kRef + " " + g + " | bcftools view -H | wc -l");
    EXPECT_EQ(std::stol(converted), 600000L);
}

// The default annotations of D1's calls against the peers: AN, AC and AF as
// bcftools +fill-tags recomputes them from our GT; DP, MQ and MQ0 at a table
// of sites as an independent count over samtools view of the covering reads
// (reads of pairs shorter than the read cut where the adaptor starts).
TEST_F(PileupGenotyper, D1AnnotationsAgainstPeers) {
    std::string vcf = d1("ann.vcf.gz", "--min_map_qual 0");
    auto split = [](const std::string& l) {
        std::vector<std::string> f;
        std::istringstream in(l);
        for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
        return f;
    };
    auto g3 = [](const std::string& v) {
        char b[32];
        snprintf(b, sizeof b, "%.3g", std::stod(v));
        return std::string(b);
    };
    std::vector<std::string> ours = lines(peer("bcftools query -f '%CHROM:%POS\\t%AN\\t%AC\\t%AF\\n' " + vcf));
    std::vector<std::string> theirs = lines(peer("bcftools annotate -x INFO/AN,INFO/AC,INFO/AF " + vcf +
                                                 " | bcftools +fill-tags - -- -t AN,AC,AF | bcftools query -f "
                                                 "'%CHROM:%POS\\t%AN\\t%AC\\t%AF\\n'"));
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_GT(ours.size(), 300u);
    for (size_t i = 0; i < ours.size(); ++i) {
        std::vector<std::string> a = split(ours[i]), b = split(theirs[i]);
        ASSERT_EQ(a.size(), 4u) << ours[i];
        ASSERT_EQ(b.size(), 4u) << theirs[i];
        EXPECT_EQ(a[0] + " " + a[1] + " " + a[2], b[0] + " " + b[1] + " " + b[2]);
        EXPECT_EQ(a[3], g3(b[3])) << ours[i];
    }

    // Every 20th site, and the sites with MAPQ-zero reads.
    std::vector<std::string> sites;
    std::vector<std::string> all = lines(peer("bcftools query -f '%CHROM\\t%POS\\t%DP\\t%MQ\\t%MQ0\\n' " + vcf));
    for (size_t i = 0; i < all.size(); ++i)
        if (i % 20 == 0 || split(all[i])[4] != "0") sites.push_back(all[i]);
    ASSERT_GT(sites.size(), 15u);
    int withZero = 0;
    for (const std::string& site : sites) {
        std::vector<std::string> f = split(site);
        const long pos = std::stol(f[1]);
        long dp = 0, zero = 0;
        double sumsq = 0;
        for (const std::string& rec :
             lines(peer("samtools view -F 0xF04 " + kD1 + " " + f[0] + ":" + f[1] + "-" + f[1], true))) {
            std::vector<std::string> c = split(rec);
            const int flag = std::stoi(c[1]);
            const long start = std::stol(c[3]), mpos = std::stol(c[7]), tlen = std::stol(c[8]);
            const int mapq = std::stoi(c[4]);
            if (mapq == 255) continue;  // the stage leaves them out
            long reflen = 0, n = 0;
            for (char ch : c[5]) {
                if (isdigit((unsigned char)ch)) {
                    n = n * 10 + (ch - '0');
                    continue;
                }
                if (strchr("MDN=X", ch)) reflen += n;
                n = 0;
            }
            long beg = start, end = start + reflen;  // 1-based, end exclusive
            const bool shortPair = tlen != 0 && tlen <= 100 && (flag & 1) && !(flag & 0xC) &&
                                   ((flag & 0x10) != 0) != ((flag & 0x20) != 0);
            if (shortPair) {
                if (flag & 0x10) {
                    if (end > mpos) beg = std::max(beg, mpos);
                } else if (start <= mpos + tlen) {
                    end = std::min(end, start + std::labs(tlen));
                }
            }
            if (pos < beg || pos >= end) continue;
            ++dp;
            zero += mapq == 0;
            sumsq += double(mapq) * mapq;
        }
        char mq[32];
        snprintf(mq, sizeof mq, "%.2f", dp ? std::sqrt(sumsq / double(dp)) : 0.0);
        EXPECT_EQ(f[2], std::to_string(dp)) << site;
        EXPECT_NEAR(std::stod(f[3]), std::stod(mq), 0.006) << site;
        EXPECT_EQ(f[4], std::to_string(zero)) << site;
        withZero += zero > 0;
    }
    EXPECT_GT(withZero, 0);
}

// FS from scored clips against scipy's two-sided Fisher test on the site's
// strand table (SAC: REF and ALT reads by strand; tables of up to 400 reads).
TEST_F(PileupGenotyper, D1StrandBiasAgainstScipy) {
    std::string vcf = d1("fs.vcf.gz", "--input_form clips --annotation SAC");
    std::vector<std::string> rows = lines(peer("bcftools query -f '%FS\\t[%SAC]\\n' " + vcf));
    ASSERT_GT(rows.size(), 300u);
    std::string script = "import sys, scipy.stats as s\nfor l in sys.stdin:\n    f, t = l.split()\n"
                         "    a = [int(x) for x in t.split(',')]\n"
                         "    p = s.fisher_exact([[a[0], a[1]], [a[2], a[3]]])[1]\n"
                         "    print(f, max(0.0, -10 * __import__('math').log10(min(1.0, p))))\n";
    std::string in, py = dir->file("fs.py"), tables = dir->file("fs.txt");
    int used = 0;
    for (const std::string& r : rows) {
        std::istringstream f(r);
        std::string fs, sac;
        f >> fs >> sac;
        int a[4], n = 0;
        if (sscanf(sac.c_str(), "%d,%d,%d,%d", &a[0], &a[1], &a[2], &a[3]) != 4) continue;
        for (int v : a) n += v;
        if (n <= 2 || n > 400) continue;  // smaller tables do not enter FS
        in += fs + " " + sac + "\n";
        ++used;
    }
    ASSERT_GT(used, 300);
    testutil::writeFile(py, script);
    testutil::writeFile(tables, in);
    int checked = 0;
    for (const std::string& l : lines(peer("/usr/bin/python3 " + py + " < " + tables))) {
        std::istringstream f(l);
        double ours, theirs;
        ASSERT_TRUE(f >> ours >> theirs) << l;
        EXPECT_NEAR(ours, theirs, 0.0015) << l;
        ++checked;
    }
    EXPECT_EQ(checked, used);
}

// The annotations of every input form, allele-specific keys included, are
// the same on 1 and 8 threads.
TEST_F(PileupGenotyper, AnnotationsDeterministicAcrossThreads) {
    const std::string keys =
        " --annotation AS_MQ,AS_QD,AS_FS,AS_SOR,AS_BaseQRankSum,AS_MQRankSum,AS_ReadPosRankSum,"
        "AS_InbreedingCoeff,SAC,MBQ,MFRL,MMQ,MPOS,NBQ,ReadPosEndDist,GC,UDP,Entropy";
    for (const char* form : {"clips", "both"})
        for (const char* mode : {"variant", "gvcf"}) {
            std::string a = std::string("--input_form ") + form + " --emit_mode " + mode + keys;
            std::string one = body(d1("f1.vcf.gz", a, "-t 1"));
            ASSERT_NE(one.find("MQRankSum"), std::string::npos);
            EXPECT_EQ(body(d1("f8.vcf.gz", a, "-t 8")), one) << form << " " << mode;
            std::string out = dir->file("f8.vcf.gz");
            EXPECT_EQ(run("bcftools view " + out + " 2>&1 >/dev/null"), "") << form << " " << mode;
        }
}

// Byte-identical outputs, command lines aside, however the run is cut.
TEST_F(PileupGenotyper, DeterministicAcrossThreadsStepsAndShards) {
    for (const char* mode : {"variant", "gvcf"}) {
        std::string m = std::string("--emit_mode ") + mode;
        std::string ref = body(d1(std::string("t1.") + mode + ".vcf.gz", m, "-t 1"));
        ASSERT_FALSE(ref.empty());
        for (const char* t : {"-t 2", "-t 8"})
            EXPECT_EQ(body(d1(std::string("t.") + mode + ".vcf.gz", m, t)), ref) << mode << " " << t;
        for (const char* tp : {"1000000/1000", "10000/1000", "2000/1000"})
            EXPECT_EQ(body(d1(std::string("tp.") + mode + ".vcf.gz", m, std::string("-t 4 --traverse_param ") + tp)), ref)
                << mode << " " << tp;
        std::vector<std::string> parts;
        const char* shards[] = {"chr20_10M:1450001-1750000", "ecoli_MG1655:1950001-2100000",
                                "ecoli_MG1655:2100001-2250000"};
        for (int i = 0; i < 3; ++i)
            parts.push_back(d1("part" + std::to_string(i) + "." + mode + ".vcf.gz", m,
                               std::string("-t 4 --shard ") + shards[i]));
        std::string merged = dir->file(std::string("merged.") + mode + ".vcf.gz");
        std::string err;
        ASSERT_EQ(call("-t 2", m + " --merge " + merged + " " + parts[0] + " " + parts[1] + " " + parts[2], &err), 0)
            << err;
        EXPECT_EQ(body(merged), ref) << mode;
        peer("tabix -l " + merged);
    }
}

// The annotation timer's call count is the number of sites annotated, however
// many threads and shards add to it.
TEST_F(PileupGenotyper, AnnotateStatCountsEverySite) {
    std::string small = dir->file("small.bed");
    testutil::writeFile(small, "chr20_10M\t1500000\t1512000\necoli_MG1655\t2000000\t2009000\n");
    for (const char* t : {"-t 1", "-t 3 --traverse_param 2000/1000"}) {
        std::string out = dir->file("stat.vcf.gz"), err;
        ASSERT_EQ(call(std::string(t) + " --interval " + small + " -r " + kRef + " -i " + kD1,
                       "--emit_mode all " + out, &err),
                  0)
            << err;
        size_t records = 0;
        for (const std::string& l : lines(peer("bgzip -dc " + out)))
            if (!l.empty() && l[0] != '#') ++records;
        ASSERT_GT(records, 20000u);
        size_t at = err.find("\nannotate: ");
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_EQ(strtoull(err.c_str() + at + 11, nullptr, 10), records) << t;
    }
}

TEST_F(PileupGenotyper, SplitBySampleGroups) {
    std::string groups = dir->file("groups.txt");
    testutil::writeFile(groups, "# normal and tumour apart\ng1\tDS1_NORMAL\ng2\n\tDS1_TUMOR\n");
    std::string in = "--interval " + bed + " -r " + kRef + " -i " + kData + "/DS1/normal.bam -i " + kData +
                     "/DS1/tumor.bam";
    std::string split = dir->file("ds1.vcf.gz"), whole = dir->file("ds1u.vcf.gz"), err;
    ASSERT_EQ(call("-t 4 " + in, "--split_by_sample " + groups + " " + split, &err), 0) << err;
    ASSERT_EQ(call("-t 4 " + in, whole, &err), 0) << err;
    std::string g1 = dir->file("ds1.g1.vcf.gz"), g2 = dir->file("ds1.g2.vcf.gz");
    // The main file is sites only, numbered by RECID, with the unsplit sites.
    EXPECT_EQ(peer("bcftools query -l " + split, true), "");
    std::vector<std::string> mainRecs = lines(peer("bcftools query -f '%RECID\\t%CHROM\\t%POS\\t%REF\\t%ALT\\t%QUAL\\n' " + split));
    std::vector<std::string> wholeRecs = lines(peer("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t%QUAL\\n' " + whole));
    ASSERT_EQ(mainRecs.size(), wholeRecs.size());
    ASSERT_GT(mainRecs.size(), 300u);
    for (size_t i = 0; i < mainRecs.size(); ++i) EXPECT_EQ(mainRecs[i], std::to_string(i) + "\t" + wholeRecs[i]);
    // Group genotype columns equal bcftools view -s of the unsplit output, record by RECID.
    struct G {
        std::string file, sample;
    } gs[] = {{g1, "DS1_NORMAL"}, {g2, "DS1_TUMOR"}};
    for (const G& g : gs) {
        EXPECT_EQ(peer("bcftools query -l " + g.file), g.sample + "\n");
        peer("tabix -l " + g.file);
        std::string fmt = "'%POS\\t[%GT:%AD:%DP:%GQ:%PL]\\n'";
        std::vector<std::string> got = lines(peer("bcftools query -f '%RECID\\t%POS\\t[%GT:%AD:%DP:%GQ:%PL]\\n' " + g.file));
        std::vector<std::string> want =
            lines(peer("bcftools view -s " + g.sample + " " + whole + " | bcftools query -f " + fmt));
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i) + "\t" + want[i]) << g.sample;
    }
    // A configuration that leaves a sample out fails before anything is written.
    testutil::writeFile(groups, "g1\tDS1_NORMAL\n");
    std::string bad = dir->file("bad.vcf.gz");
    EXPECT_NE(call("-t 2 " + in, "--split_by_sample " + groups + " " + bad, &err), 0) << err;
    EXPECT_NE(err.find("_pileup: sample name 'DS1_TUMOR' not in any split group"), std::string::npos) << err;
    EXPECT_NE(err.find("_pileup: split group configuration error"), std::string::npos) << err;
    testutil::writeFile(groups, "\tDS1_NORMAL\n");
    EXPECT_NE(call("-t 2 " + in, "--split_by_sample " + groups + " " + bad, &err), 0);
    EXPECT_NE(err.find("_pileup: Missing split group name at line 1 in file " + groups), std::string::npos) << err;
}

TEST_F(PileupGenotyper, BadInputs) {
    std::string err;
    // gvcf mode with two samples.
    std::string two = "--interval " + bed + " -r " + kRef + " -i " + kData + "/DS1/normal.bam -i " + kData +
                      "/DS1/tumor.bam";
    EXPECT_NE(call("-t 2 " + two, "--emit_mode gvcf " + dir->file("two.g.vcf.gz"), &err), 0);
    EXPECT_NE(err.find("_pileup: Only a single sample is allowed in GVCF emit mode"), std::string::npos) << err;
    // A dbSNP file whose contigs differ from the reference, named.
    std::string dbsnp = dir->file("other_contigs.vcf.gz");
    run("printf '##fileformat=VCFv4.2\\n##contig=<ID=chr20_10M,length=999>\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n"
        "chr20_10M\\t5\\trs1\\tA\\tC\\t.\\t.\\t.\\n' | bgzip > " + dbsnp + " && tabix -p vcf " + dbsnp);
    EXPECT_NE(call("-t 2 --interval " + bed + " -r " + kRef + " -i " + kD1,
                   "-d " + dbsnp + " " + dir->file("db.vcf.gz"), &err), 0);
    EXPECT_NE(err.find("_pileup: contigs in vcf " + dbsnp + " are not compatible with the reference"), std::string::npos)
        << err;
    // Bad bands and an unknown annotation.
    EXPECT_NE(call("-t 1 -r " + kRef + " -i " + kD1, "--gq_bands 1-60,50-99 " + dir->file("b.vcf.gz"), &err), 0);
    EXPECT_NE(err.find("invalid GQ bands 1-60,50-99"), std::string::npos) << err;
    EXPECT_NE(call("-t 1 -r " + kRef + " -i " + kD1, "--annotation DP,!FOO,BAR " + dir->file("a.vcf.gz"), &err), 0);
    EXPECT_NE(err.find("_pileup: unknown annotation FOO\n_pileup: unknown annotation BAR\n"), std::string::npos) << err;
}

// Temporary files on a full small file system: the run fails with the
// temp-file message and leaves no index that claims a complete output.
TEST_F(PileupGenotyper, TempWriteFailure) {
    std::string mnt = dir->file("small");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=128k"), 0) << "mounting a small tmpfs: " << strerror(errno);
    std::string out = dir->file("full.g.vcf.gz"), err;
    int rc = call("-t 2 --temp_dir " + mnt + " -r " + kRef + " -i " + kD1, "--emit_mode all " + out, &err);
    umount2(mnt.c_str(), MNT_DETACH);
    EXPECT_NE(rc, 0);
    EXPECT_NE(err.find("_pileup: failed to write to temp file"), std::string::npos) << err;
    EXPECT_NE(access((out + ".tbi").c_str(), F_OK), 0);
}

}  // namespace

// The haplotype BAM of fixed regions spaced wider than a read and cut by
// shard borders: one sorted, indexed file whose records do not depend on the
// thread count or the shard length, each region written once.
TEST_F(PileupGenotyper, D1HaplotypeBamThroughShardFiles) {
    std::string regions = dir->file("hap.bed"), bedText;
    for (int k = 0; k < 100; ++k) {
        const int s = 1450000 + k * 2950 + (k % 7) * 13, e = 1950000 + k * 2950;
        bedText += "chr20_10M\t" + std::to_string(s) + "\t" + std::to_string(s + 400) + "\n";
        bedText += "ecoli_MG1655\t" + std::to_string(e) + "\t" + std::to_string(e + 400) + "\n";
    }
    testutil::writeFile(regions, bedText);
    struct Run {
        const char* name;
        const char* driverArgs;
    } runs[] = {{"h1", "-t 1 --traverse_param 10000/1000"},
                {"h2", "-t 2 --traverse_param 10000/1000"},
                {"h8", "-t 8 --traverse_param 10000/1000"},
                {"g8", "-t 8 --traverse_param 2000/1000"}};
    std::string first;
    for (const Run& r : runs) {
        const std::string bam = dir->file(std::string(r.name) + ".bam");
        d1(std::string(r.name) + ".vcf.gz", "--bam_output " + bam + " --hap_regions " + regions, r.driverArgs);
        EXPECT_EQ(peer("samtools quickcheck -v " + bam + " && echo ok"), "ok\n");
        const std::string records = peer("samtools view " + bam);
        if (first.empty())
            first = records;
        else
            EXPECT_TRUE(records == first) << r.name << " differs from h1";
    }
    const std::string bam = dir->file("h1.bam");
    // Coordinate order as samtools sorts.
    run("samtools sort -o " + dir->file("sorted.bam") + " " + bam);
    EXPECT_EQ(peer("samtools view " + bam + " | cut -f3,4"), peer("samtools view " + dir->file("sorted.bam") + " | cut -f3,4"));
    // Our index answers as samtools' index of a copy.
    run("cp " + bam + " " + dir->file("copy.bam") + " && samtools index " + dir->file("copy.bam"));
    for (const char* r : {"chr20_10M", "chr20_10M:1500000-1520000", "chr20_10M:1509000-1511000", "ecoli_MG1655",
                          "ecoli_MG1655:2000000-2100000", "chr20_34M"})
        EXPECT_EQ(peer("samtools view -c -X " + bam + " " + bam + ".bai " + r),
                  peer("samtools view -c -X " + dir->file("copy.bam") + " " + dir->file("copy.bam") + ".bai " + r))
            << r;
    // One haplotype record per region with reads, every read record once.
    const std::string haps = peer("samtools view " + bam + " | awk '$1==\"HAPLOTYPE\"' | grep -o 'ZH:Z:[^\\t]*' | sort");
    const std::vector<std::string> hapTags = lines(haps);
    EXPECT_EQ(std::set<std::string>(hapTags.begin(), hapTags.end()).size(), hapTags.size());
    EXPECT_GT(hapTags.size(), 100u);
    EXPECT_EQ(peer("samtools view " + bam + " | grep -o 'ZR:Z:[^\\t]*' | sort | uniq -d | wc -l"), "0\n");
    // The haplotype records: flag 64, MAPQ 60, qualities 40, insert size 0, only ZH.
    EXPECT_EQ(peer("samtools view " + bam + " | awk '$1==\"HAPLOTYPE\" && ($2!=64 || $5!=60 || $9!=0 || NF!=12 || "
                   "$11 !~ /^I+$/)' | wc -l"),
              "0\n");
    // Valid apart from the mate checks that haplotype records (flag 64 without
    // a mate) and reads cut without their mates cannot pass.
    EXPECT_NE(peer("PicardCommandLine ValidateSamFile -I " + bam +
                   " -MODE SUMMARY -IGNORE INVALID_FLAG_FIRST_OF_PAIR -IGNORE INVALID_MATE_REF_INDEX"
                   " -IGNORE INVALID_UNPAIRED_MATE_REFERENCE -IGNORE MATE_NOT_FOUND"
                   " -IGNORE MISMATCH_MATE_ALIGNMENT_START -IGNORE MISSING_TAG_NM"
                   " -IGNORE RECORD_MISSING_READ_GROUP 2>/dev/null")
                  .find("No errors found"),
              std::string::npos);
    // An output that cannot be written fails the run and leaves no index.
    std::string err;
    EXPECT_NE(call("-t 2 --interval " + bed + " -r " + kRef + " -i " + kD1,
                   "--bam_output " + dir->file("no/such/dir/h.bam") + " --hap_regions " + regions + " " +
                       dir->file("bad.vcf.gz"),
                   &err),
              0);
    EXPECT_FALSE(testutil::exists(dir->file("no/such/dir/h.bam.bai")));
}

// Selecting PGT and PID declares them and writes no values (the assembly
// callers' phaser writes those); the VCF stays readable by bcftools.
TEST_F(PileupGenotyper, D1PhasingKeysAddOnlyHeaderLines) {
    const std::string vcf = d1("phase.vcf.gz", "--annotation PGT,PID");
    const std::string head = peer("bcftools view -h " + vcf);
    EXPECT_NE(head.find("##FORMAT=<ID=PGT,Number=1,Type=String,"), std::string::npos);
    EXPECT_NE(head.find("##FORMAT=<ID=PID,Number=1,Type=String,"), std::string::npos);
    EXPECT_EQ(head.find("##FORMAT=<ID=PS,"), std::string::npos);
    EXPECT_EQ(peer("bcftools view -H " + vcf + " | wc -l"), peer("bcftools view -H " + d1("plain.vcf.gz", "") + " | wc -l"));
    EXPECT_EQ(peer("bcftools query -f '[%PGT %PID]\\n' " + vcf + " | sort -u"), ". .\n");
}

}  // namespace pileupgenotypertest
