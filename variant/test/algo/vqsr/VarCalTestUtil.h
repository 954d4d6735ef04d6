#ifndef TEST_ALGO_VQSR_VARCALTESTUTIL_H
#define TEST_ALGO_VQSR_VARCALTESTUTIL_H

// The D1 call sets that the recalibration tests train and apply on.

#include <string>

#include "TestUtil.h"

namespace varcaltest {

inline const std::string& sharedData() {
    static const std::string d = QUANDREL_SHARED_DATA;
    return d;
}

// ref.fa, fb.vcf.gz (freebayes) and bc.vcf.gz (bcftools) over D1, indexed,
// made once per build tree.
inline const std::string& d1CallSets() {
    static const std::string dir = [] {
        const std::string data = sharedData(), d1 = data + "/D1";
        std::string error;
        std::string d = testutil::peerCache(
            "varcal-d1-v1",
            [&](const std::string& tmp) -> std::string {
                const std::string cmd =
                    "set -e -o pipefail; cd " + tmp + "; bgzip -dc " + data +
                    "/ref/ref.fa.gz > ref.fa; samtools faidx ref.fa; freebayes -f ref.fa " + d1 +
                    "/D1.bam | bgzip > fb.vcf.gz; tabix -p vcf fb.vcf.gz; bcftools mpileup -f ref.fa -a AD,DP " +
                    d1 + "/D1.bam 2>/dev/null | bcftools call -mv -Oz -o bc.vcf.gz; tabix -p vcf bc.vcf.gz";
                int st = 0;
                testutil::run(cmd, &st);
                return st == 0 ? "" : "the call sets could not be made: " + cmd;
            },
            &error);
        if (!error.empty()) ADD_FAILURE() << error;
        return d;
    }();
    return dir;
}

}  // namespace varcaltest

#endif
