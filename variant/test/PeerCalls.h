#ifndef TEST_PEERCALLS_H
#define TEST_PEERCALLS_H

// The peer callers' calls on the shared samples, made once per build tree
// for every suite that scores or reads them: a suite's own fixture copies
// the VCF it needs.

#include <string>

#include "TestUtil.h"

namespace peercalls {

// bcftools mpileup -a AD,DP | call -mv over `bams` (full paths, space
// separated) on the shared reference: the bgzipped, indexed VCF.
inline std::string bcftools(const std::string& name, const std::string& bams, std::string* error) {
    const std::string dir = testutil::peerCache("peer-calls-bcftools-" + name, [&bams](const std::string& d) {
        int st = 0;
        const std::string out = testutil::run("set -o pipefail; cd " + testutil::shellQuote(d) + " && bcftools mpileup -f " +
                                                  std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz -a AD,DP " + bams +
                                                  " 2>/dev/null | bcftools call -mv -Oz -o calls.vcf.gz 2>&1 && tabix "
                                                  "-p vcf calls.vcf.gz 2>&1",
                                              &st);
        return st == 0 ? std::string() : "bcftools failed: " + out;
    }, error);
    return dir + "/calls.vcf.gz";
}

inline std::string bcftoolsD1(std::string* error) {
    return bcftools("d1", std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam", error);
}

// DS1's normal and tumour called together.
inline std::string bcftoolsDS1(std::string* error) {
    const std::string ds1 = std::string(QUANDREL_SHARED_DATA) + "/DS1/";
    return bcftools("ds1", ds1 + "normal.bam " + ds1 + "tumor.bam", error);
}

// freebayes with its defaults on D1: the bgzipped, indexed VCF.
inline std::string freebayesD1(std::string* error) {
    const std::string dir = testutil::peerCache("peer-calls-freebayes-d1", [](const std::string& d) {
        int st = 0;
        const std::string data = QUANDREL_SHARED_DATA;
        const std::string out = testutil::run(
            "set -o pipefail; cd " + testutil::shellQuote(d) + " && bgzip -dc " + data +
                "/ref/ref.fa.gz > ref.fa && samtools faidx ref.fa && freebayes -f ref.fa " + data +
                "/D1/D1.bam | bgzip > calls.vcf.gz && tabix -p vcf calls.vcf.gz && rm ref.fa ref.fa.fai 2>&1",
            &st);
        return st == 0 ? std::string() : "freebayes failed: " + out;
    }, error);
    return dir + "/calls.vcf.gz";
}

}  // namespace peercalls

#endif
