// --algo Genotyper on the shared D1 data: accuracy against bcftools and
// freebayes, the record set of emit mode all, stability over threads and
// shard sizes, the merge of partial outputs, and refused inputs.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CallerD1.h"
#include "TestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace genotyperd1test {

namespace {

using testutil::peer;
using testutil::run;
using d1scoring::score;
using d1scoring::Score;

using d1scoring::kBed;
using d1scoring::kD1;
using d1scoring::kRef;


// Fixture whose tests run the real driver on the D1 reads and then look at the files it leaves. A
// test either makes its own output with callD1 or reads the shared call from both(), which serves
// as the subject of the accuracy test and as the expected result of the thread, shard and merge
// tests. A change in that shared call therefore shows up in several tests at once.
class GenotyperD1 : public d1scoring::DriverSuite<GenotyperD1> {
public:
    static constexpr const char* kDirName = "gtd1";

protected:
    // Driver options go before the stage name and stage options after it, with the output path
    // last. A failed run is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value, so the path comes back even when the driver failed.
    static std::string callD1(const std::string& name, const std::string& stageArgs, const std::string& driverArgs) {
        const std::string out = dir->file(name);
        std::string err;
        EXPECT_EQ(driver(driverArgs + " -r " + kRef + " -i " + kD1 + " --algo Genotyper " + stageArgs + " " + out, &err),
                  0)
            << err;
        return out;
    }
    // SNPs and indels at 4 threads, made once for every test process.
    static const std::string& both() {
        static const std::string path = cachedCall("Genotyper", "both.vcf.gz", "--var_type both", "-t 4");
        return path;
    }
};

TEST_F(GenotyperD1, AccuracyAgainstBcftoolsAndFreebayes) {
    std::string error;
    const std::string peers = d1scoring::peers(&error);
    ASSERT_EQ(error, "");
    const Score ours = score(both(), "Genotyper");
    const Score bcf = score(peers + "/bcftools.vcf.gz", "bcftools");
    const Score fb = score(peers + "/freebayes.vcf", "freebayes");
    printf("%s%s%s%s", d1scoring::tableHeader(), ours.table.c_str(),
           bcf.table.c_str(), fb.table.c_str());
    // Without these guards a peer scored at zero would make the relative floors below meaningless:
    // a best of 0 asks only for -0.002.
    ASSERT_GT(bcf.snp.f1, 0);
    ASSERT_GT(fb.indel.f1, 0);
    const double bestSnp = std::max(bcf.snp.f1, fb.snp.f1), bestIndel = std::max(bcf.indel.f1, fb.indel.f1);
    // Floors reached today; the peers stay slightly ahead on D1 (one low
    // quality SNP call bcftools does not make, one long insertion that only
    // four reads show in full).
    EXPECT_GE(ours.snp.f1, 0.997);
    EXPECT_GE(ours.indel.f1, 0.967);
    // The relative floors bind only when a peer is very good: above 0.999 for SNPs or 0.969 for
    // indels they ask for more than the fixed floors do.
    EXPECT_GE(ours.snp.f1, bestSnp - 0.002);
    EXPECT_GE(ours.indel.f1, bestIndel - 0.002);
}

TEST_F(GenotyperD1, EmitAllWritesEveryBaseOfTheIntervals) {
    const std::string out = callD1("all.vcf.gz", "--emit_mode all", "-t 4 --interval " + kBed);
    // A, C, G and T positions of the BED, counted from the reference.
    size_t want = 0;
    for (const std::string& l : testutil::lines(testutil::readFile(kBed))) {
        std::istringstream f(l);
        std::string c;
        long b, e;
        // Lines that do not start with a name and two numbers are skipped.
        if (!(f >> c >> b >> e)) continue;
        // BED intervals are 0-based and half-open, samtools regions 1-based and inclusive, so only
        // the start moves: 0 to 3 becomes 1-3.
        const std::string seq = peer("samtools faidx " + kRef + " " + c + ":" + std::to_string(b + 1) + "-" +
                                     std::to_string(e) + " | grep -v '>'");
        // Each comparison adds 0 or 1. Line breaks, N and lower-case letters add nothing.
        for (char x : seq) want += x == 'A' || x == 'C' || x == 'G' || x == 'T';
    }
    std::set<std::string> seen;
    size_t records = 0, noData = 0, dup = 0;
    for (const std::string& l : testutil::lines(peer("bcftools query -f '%CHROM:%POS\\t%QUAL\\t%ALT\\n' " + out))) {
        ++records;
        const std::string key = l.substr(0, l.find('\t'));
        // insert reports false for a position already seen. The record count alone could not tell
        // a repeated position from a complete set, as one repeat would hide one gap.
        dup += !seen.insert(key).second;
        // Only QUAL has a tab on both sides, so this matches a missing quality and not a missing
        // ALT. Such a record must also name no alternate allele.
        if (l.find("\t.\t") != std::string::npos) {
            ++noData;
            EXPECT_EQ(l.substr(l.rfind('\t') + 1), ".") << l;
        }
    }
    EXPECT_EQ(records, want);
    EXPECT_EQ(dup, 0u);
    EXPECT_GT(noData, 0u);  // coverage dips to nothing in places
}

TEST_F(GenotyperD1, ValidAndTheSameOverThreadsAndShards) {
    const std::string ref = d1scoring::vcfBody(both());
    peer("bcftools view -H " + both() + " | head -1");
    const std::string norm = dir->file("norm.vcf");
    int st = 0;
    // With -c e bcftools stops with an error when a REF allele differs from the reference, so exit
    // status 0 vouches for every REF.
    const std::string normErr = run("bcftools norm -c e -f " + kRef + " " + both() + " -o " + norm + " 2>&1", &st);
    EXPECT_EQ(st, 0) << normErr;
    const struct {
        const char* name;
        std::string args;
    } runs[] = {
        {"t1", "-t 1"}, {"t2", "-t 2"}, {"t8", "-t 8"},
        {"shards10k", "-t 4 --traverse_param 10000/1000"}, {"shards1m", "-t 4 --traverse_param 1000000/1000"},
    };
    for (const auto& r : runs) {
        const std::string out = callD1(std::string(r.name) + ".vcf.gz", "--var_type both", r.args);
        // Comparing inside EXPECT_TRUE keeps two whole VCF bodies out of the failure message.
        EXPECT_TRUE(d1scoring::vcfBody(out) == ref) << r.name;
    }
}

TEST_F(GenotyperD1, MergeJoinsPartialOutputs) {
    const std::string a = dir->file("chr20.bed"), b = dir->file("ecoli.bed");
    testutil::writeFile(a, "chr20_10M\t0\t3000000\n");
    testutil::writeFile(b, "ecoli_MG1655\t0\t4639675\n");
    const std::string pa = callD1("part_a.vcf.gz", "--var_type both", "-t 4 --interval " + a);
    const std::string pb = callD1("part_b.vcf.gz", "--var_type both", "-t 4 --interval " + b);
    const std::string merged = dir->file("merged.vcf.gz");
    std::string err;
    // The first path after --merge is the output, the rest are the parts. No reference or reads
    // are passed, because merge mode refuses them.
    ASSERT_EQ(driver("--algo Genotyper --merge " + merged + " " + pa + " " + pb, &err), 0) << err;
    EXPECT_TRUE(d1scoring::vcfBody(merged) == d1scoring::vcfBody(both()));
    peer("tabix -l " + merged);
}

TEST_F(GenotyperD1, RefusedInputsLeaveNoOutput) {
    // A BAM cut short, with the index of the whole file.
    const std::string cut = dir->file("cut.bam");
    // The copied index keeps the file from being refused for lack of one, so the error has to come
    // from the missing data.
    run("head -c 3000000 " + kD1 + " > " + cut + " && cp " + kD1 + ".bai " + cut + ".bai");
    const std::string given = dir->file("other.vcf.gz");
    // The declared length of 999 contradicts the reference, where this contig is far longer.
    run("printf '##fileformat=VCFv4.2\\n##contig=<ID=chr20_10M,length=999>\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\t"
        "FILTER\\tINFO\\nchr20_10M\\t5\\t.\\tA\\tC\\t.\\t.\\t.\\n' | bgzip > " + given + " && tabix -p vcf " + given);
    // All cases share this path, so a file left behind by one also fails the checks of those after
    // it.
    const std::string out = dir->file("refused.vcf.gz");
    const struct {
        const char* name;
        std::string args;
        std::string message;
    } cases[] = {
        {"missing reference", "-r " + dir->file("none.fa") + " -i " + kD1 + " --algo Genotyper " + out, "none.fa"},
        {"missing reads", "-r " + kRef + " -i " + dir->file("none.bam") + " --algo Genotyper " + out, "none.bam"},
        {"no reads given", "-r " + kRef + " --algo Genotyper " + out, "Genotyper: Missing bam input"},
        {"given contigs", "-r " + kRef + " -i " + kD1 + " --algo Genotyper --given " + given + " " + out,
         "Genotyper: contigs in vcf " + given + " are not compatible with the reference"},
        {"cut BAM", "-t 2 -r " + kRef + " -i " + cut + " --algo Genotyper " + out, "cut.bam"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_NE(driver(c.args, &err), 0) << c.name;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        EXPECT_FALSE(testutil::exists(out + ".tbi")) << c.name;
        EXPECT_FALSE(testutil::exists(out)) << c.name;
    }
}

}  // namespace

}  // namespace genotyperd1test
