#ifndef QUANDREL_TEST_ALGO_ONCO_ONCOTESTUTIL_H
#define QUANDREL_TEST_ALGO_ONCO_ONCOTESTUTIL_H

// What the tumour/normal tests share: DS1's paths, splitting of table lines,
// the peer caller's DS1 calls and the contamination mixtures built once per
// build tree by peer tools.

#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace oncotest {

inline const std::string kData = QUANDREL_SHARED_DATA;
inline const std::string kRef = kData + "/ref/ref.fa.gz";
inline const std::string kTumor = kData + "/DS1/tumor.bam";
inline const std::string kNormal = kData + "/DS1/normal.bam";
inline const std::string kDbsnp = kData + "/D1/known_sites.vcf.gz";

// TNhaplotyper2 on DS1: the inputs and the stage segment.
inline const std::string kTNh2Pair = "-r " + kRef + " -i " + kTumor + " -i " + kNormal;
inline const std::string kTNh2Stage = " --algo TNhaplotyper2 --tumor_sample DS1_TUMOR --normal_sample DS1_NORMAL";

// The driver in dir with env before it: exit status and standard error.
inline testutil::DriverRun runDriverWith(const std::string& env, const std::string& args, const std::string& dir) {
    int st = 0;
    testutil::run("cd " + dir + " && " + env + " " + std::string(QUANDREL_BUILD_DIR) + "/variant/driver " + args +
                      " > /dev/null 2> stderr.txt",
                  &st);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, testutil::readFile(dir + "/stderr.txt")};
}

// The fields of one line, the last one included even when empty.
inline std::vector<std::string> fields(const std::string& line, char sep = '\t') {
    std::vector<std::string> f;
    size_t from = 0;
    for (size_t at; (at = line.find(sep, from)) != std::string::npos; from = at + 1) f.push_back(line.substr(from, at - from));
    f.push_back(line.substr(from));
    return f;
}

// Lines of a table file split at tabs.
inline std::vector<std::vector<std::string>> rows(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    for (const std::string& l : testutil::lines(text)) {
        std::vector<std::string> f;
        std::istringstream in(l);
        std::string x;
        while (std::getline(in, x, '\t')) f.push_back(x);
        out.push_back(f);
    }
    return out;
}

// This folder in the checkout, which holds the shared data as ../shared/data.
inline std::string scriptDir() {
    const std::string data = QUANDREL_SHARED_DATA, tail = "/../shared/data";
    const std::string root = data.size() > tail.size() && data.compare(data.size() - tail.size(), tail.size(), tail) == 0
                                 ? data.substr(0, data.size() - tail.size())
                                 : ".";
    return root + "/variant/test/algo/onco";
}

// DS1's tumour mixed with reads of a second person
// (make_contamination_mixtures.sh): their folder; *error says why they
// could not be made.
inline std::string contaminationMixtures(std::string* error) {
    return testutil::peerCache(
        "contamination_mixtures_v1",
        [](const std::string& dir) {
            std::string error;
            const std::string index = testutil::sharedRefBwaIndex(&error);
            if (!error.empty()) return error;
            int st = 0;
            const std::string out = testutil::run(scriptDir() + "/make_contamination_mixtures.sh " +
                                                      testutil::shellQuote(dir) + " " + QUANDREL_SHARED_DATA + " " +
                                                      testutil::shellQuote(index) + " 2>&1",
                                                  &st);
            return st == 0 ? std::string() : "mixture fixture failed (art_illumina, bwa, samtools, bcftools): " + out;
        },
        error);
}

// The peer caller's filtered somatic calls on DS1 (fb.vcf.gz), made once per
// build tree for every suite that scores beside it; *error says why not.
inline std::string ds1Freebayes(std::string* error) {
    return testutil::peerCache(
        "ds1-freebayes-somatic",
        [](const std::string& d) {
            int st = 0;
            const std::string out = testutil::run(
                "(cd " + d + " && zcat " + kRef + " > ref.fa && samtools faidx ref.fa && freebayes -f ref.fa "
                "--pooled-discrete --pooled-continuous --genotype-qualities --report-genotype-likelihood-max "
                "--allele-balance-priors-off -F 0.03 -C 2 -t " + kData + "/DS1/confident.bed " + kTumor + " " + kNormal +
                    " | bcftools norm -f ref.fa -m -any | bcftools view -i "
                    "'FORMAT/AO[0:0]<=1 && FORMAT/DP[0]>=8 && FORMAT/AO[1:0]>=6' -Oz -o fb.vcf.gz && rm ref.fa*) 2>&1",
                &st);
            return st == 0 ? std::string() : "freebayes run failed: " + out;
        },
        error);
}

}  // namespace oncotest

#endif
