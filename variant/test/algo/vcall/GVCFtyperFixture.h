#ifndef TEST_ALGO_VCALL_GVCFTYPERFIXTURE_H
#define TEST_ALGO_VCALL_GVCFTYPERFIXTURE_H

// Inputs of the joint genotyper's tests: small hand-written gVCFs on the
// shared reference's contigs (bgzip and tabix), and gVCFs of our Haplotyper
// on the shared samples.

#include <string>
#include <vector>

#include "TestUtil.h"

namespace gvcffix {

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kRef = kData + "/ref/ref.fa.gz";

struct GVCFFile {
    std::vector<std::string> samples = {"S1"};
    std::vector<std::string> records;  // data lines without their line end
    std::string extraHeader;           // whole "##..." lines with line ends
    bool gvcf = true;                  // NON_REF, END and a GVCFBlock line
    long chr20Length = 3000000;
};

// One reference block per record position and sample ("0/0"), unless the
// file brings its own records.
inline std::string gvcfText(const GVCFFile& s) {
    std::string t = "##fileformat=VCFv4.2\n";
    if (s.gvcf)
        t += "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">\n"
             "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
             "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n"
             "##GVCFBlock20-99=minGQ=20(inclusive),maxGQ=99(exclusive)\n";
    t += "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
         "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
         "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Normalized, Phred-scaled likelihoods for genotypes\">\n"
         "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Combined depth across samples\">\n";
    t += "##contig=<ID=chr20_10M,length=" + std::to_string(s.chr20Length) + ">\n";
    t += "##contig=<ID=chr20_34M,length=3000000>\n##contig=<ID=ecoli_MG1655,length=4639675>\n";
    t += s.extraHeader;
    t += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (const std::string& n : s.samples) t += "\t" + n;
    t += "\n";
    for (const std::string& r : s.records) t += r + "\n";
    if (s.records.empty()) {
        t += "chr20_10M\t1001\t.\tA\t<NON_REF>\t.\t.\tEND=1100\tGT:PL";
        for (size_t i = 0; i < s.samples.size(); ++i) t += "\t0/0:0,60,900";
        t += "\n";
    }
    return t;
}

// Writes path (a .g.vcf.gz) with its tabix index; the path.
inline std::string writeGVCF(const std::string& path, const GVCFFile& s) {
    testutil::writeFile(path + ".txt", gvcfText(s));
    testutil::peer("bgzip -c " + testutil::shellQuote(path + ".txt") + " > " + testutil::shellQuote(path) +
                       " && tabix -f -p vcf " + testutil::shellQuote(path) + " && echo ok",
                   false);
    return path;
}

// A copy of a bgzipped gVCF whose samples are renamed, with its index.
inline std::string renamedCopy(const std::string& from, const std::string& to, const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& n : names) list += n + "\n";
    testutil::writeFile(to + ".names", list);
    testutil::peer("bcftools reheader -s " + testutil::shellQuote(to + ".names") + " -o " + testutil::shellQuote(to) +
                   " " + testutil::shellQuote(from) + " && tabix -f -p vcf " + testutil::shellQuote(to) + " && echo ok");
    return to;
}

// The header and records of a bgzipped VCF without the command-line lines.
inline std::string body(const std::string& path) {
    std::string out;
    for (const std::string& l : testutil::lines(testutil::peer("bgzip -dc " + testutil::shellQuote(path))))
        if (l.compare(0, 22, "##QuandrelCommandLine.") != 0) out += l + "\n";
    return out;
}

}  // namespace gvcffix

#endif
