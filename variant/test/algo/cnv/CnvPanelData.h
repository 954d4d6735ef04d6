#ifndef TEST_ALGO_CNV_CNVPANELDATA_H
#define TEST_ALGO_CNV_CNVPANELDATA_H

// The test panel's inputs, shared by the copy-number suites.
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "TestUtil.h"

namespace cnvtest {

// A directory made once per build tree by a shell script (given the
// directory), like peerCache; the script's output is the failure text. A
// failing command anywhere in a pipeline fails the script: a cache made from
// a missing input would otherwise be kept as done, and fail every later run.
inline std::string scriptCache(const std::string& key, const std::function<std::string(const std::string&)>& script) {
    std::string error;
    const std::string dir = testutil::peerCache(
        key,
        [&](const std::string& d) {
            int st = 0;
            std::string out = testutil::run("set -o pipefail\n" + script(d) + " 2>&1", &st);
            return st == 0 ? std::string() : out;
        },
        &error);
    EXPECT_EQ("", error);
    return dir;
}

// Twelve normals n01..n12 (each a different 70 % subsample of D1), a normal
// without reads, and ~400 200-base targets one per kb where D1 has reads.
inline std::string normals() {
    return scriptCache("cnv-pon-normals-v1", [](const std::string& d) {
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
            return cmd;
        });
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

// The simulated tumour-normal set (make_allelic_pair.sh): twelve normals
// n01..n12, a matched normal and a tumour with planted one-copy, three-copy
// and copy-neutral LOH stretches, its targets t.bed and regions.bed.
inline std::string allelicPair() {
    return scriptCache("tncnv-allelic-pair-v1", [](const std::string& d) {
        std::string error;
        const std::string index = testutil::sharedRefBwaIndex(&error);
        if (!error.empty()) return "printf '%s\\n' " + testutil::shellQuote(error) + "; false";
        return "bash " + std::string(QUANDREL_TEST_DATA) + "/../algo/cnv/make_allelic_pair.sh " + d + " " +
               std::string(QUANDREL_SHARED_DATA) + " " + testutil::shellQuote(index);
    });
}

// cnvkit on that set: the tumour's segments and calls against the twelve
// normals (amplicon mode, haar; out/tumor.call.cns) and their clonal call
// with the pair's SNV allele fractions (clonal.cns). The pileup runs beside
// the batch, which takes two samples at a time.
inline std::string allelicCnvkit(const std::string& pair) {
    return scriptCache("tncnv-allelic-cnvkit-v1", [&](const std::string& d) {
            std::string normals;
            for (int i = 1; i <= 12; ++i) {
                char n[16];
                snprintf(n, sizeof n, "/n%02d.bam", i);
                normals += " " + pair + n;
            }
            const std::string cmd =
                "set -e -o pipefail; cd " + d +
                "\nCNVKIT=$(command -v cnvkit.py || echo /usr/lib/debian-med/bin/cnvkit.py)\n"
                "bcftools mpileup -a AD -f " + pair + "/ref.fa " + pair + "/tumor.bam " + pair +
                "/normal.bam | bcftools call -mv -o calls.vcf &\npileup=$!\n"
                "OMP_NUM_THREADS=1 \"$CNVKIT\" batch -p 2 " + pair + "/tumor.bam --normal" + normals + " --targets " +
                pair + "/t.bed --fasta " + pair + "/ref.fa -m amplicon --segment-method haar -d out\n"
                "wait $pileup\n"
                "\"$CNVKIT\" call -m clonal --purity 1 -v calls.vcf -i tumor -n normal out/tumor.cns -o clonal.cns\n";
            return cmd;
        });
}

}  // namespace cnvtest

#endif
