#ifndef TEST_ALGO_VQSR_VARCALTESTUTIL_H
#define TEST_ALGO_VQSR_VARCALTESTUTIL_H

// The D1 call sets that the recalibration tests train and apply on.

#include <string>

#include "PeerCalls.h"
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
                // The call sets of the callers' suites, indexes after their files.
                std::string error;
                const std::string fb = peercalls::freebayesD1(&error);
                if (!error.empty()) return error;
                const std::string bc = peercalls::bcftoolsD1(&error);
                if (!error.empty()) return error;
                const std::string cmd = "set -e -o pipefail; cd " + tmp + "; bgzip -dc " + data +
                                        "/ref/ref.fa.gz > ref.fa; samtools faidx ref.fa; cp " + fb + " fb.vcf.gz; cp " +
                                        fb + ".tbi fb.vcf.gz.tbi; cp " + bc + " bc.vcf.gz; cp " + bc + ".tbi bc.vcf.gz.tbi";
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
