#ifndef TEST_ALGO_CNV_CNVPANELDATA_H
#define TEST_ALGO_CNV_CNVPANELDATA_H

// The test panel's inputs, shared by the copy-number suites.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "TestUtil.h"

namespace cnvtest {

// Twelve normals n01..n12 (each a different 70 % subsample of D1), a normal
// without reads, and ~400 200-base targets one per kb where D1 has reads.
inline std::string normals() {
    std::string error;
    const std::string dir = testutil::peerCache(
        "cnv-pon-normals-v1",
        [](const std::string& d) {
            std::string cmd = "set -e; cd " + d + "\n";
            for (int i = 1; i <= 12; ++i) {
                char n[8];
                snprintf(n, sizeof n, "n%02d", i);
                cmd += "samtools view -u -s " + std::to_string(100 + i) + ".7 " + std::string(QUANDREL_SHARED_DATA) +
                       "/D1/D1.bam | samtools addreplacerg -r 'ID:" + n + "' -r 'SM:" + n + "' -O BAM -o " + n +
                       ".bam - && samtools index " + n + ".bam\n";
            }
            cmd += "samtools view -H " + std::string(QUANDREL_SHARED_DATA) +
                   "/D1/D1.bam | samtools addreplacerg -r 'ID:e' -r 'SM:empty' -O BAM -o empty.bam - "
                   "&& samtools index empty.bam\n";
            cmd +=
                "for i in $(seq 0 299); do printf 'chr20_10M\\t%d\\t%d\\tc%d\\n' $((1500000 + i * 1000)) $((1500200 + "
                "i * 1000)) $i; done > t.bed\n"
                "for i in $(seq 0 99); do printf 'ecoli_MG1655\\t%d\\t%d\\te%d\\n' $((2000000 + i * 1000)) $((2000200 "
                "+ i * 1000)) $i; done >> t.bed\n";
            int st = 0;
            std::string out = testutil::run(cmd + " 2>&1", &st);
            return st == 0 ? std::string() : out;
        },
        &error);
    EXPECT_EQ("", error);
    return dir;
}

// The twelve normals as driver inputs.
inline std::string normalBams(const std::string& dir) {
    std::string out;
    for (int i = 1; i <= 12; ++i) {
        char n[8];
        snprintf(n, sizeof n, "n%02d", i);
        out += " -i " + dir + "/" + n + ".bam";
    }
    return out;
}

}  // namespace cnvtest

#endif
