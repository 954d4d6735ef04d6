#ifndef TEST_ALGO_CNV_TNCNVFIXTURE_H
#define TEST_ALGO_CNV_TNCNVFIXTURE_H

// A small tumour-normal run for --algo TNcnv: a 3,000-base reference c1,
// three named targets, the tumour's tangent-normalised table and segment file
// over them, and a BAM of hand-placed reads (normal N, tumour T, a third
// sample O and reads without group), each site checking one counting rule.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "readdata/BamTestUtil.h"

namespace tncnvtest {

// One group of equal reads of 21 bases centred on pos (0-based), the
// reference's bases except `base` at pos.
struct Reads {
    int pos;
    const char* rg;  // "" for none
    char base;
    int count;
    int mapq = 60;
    int qual = 30;    // of the centre base
    int flag = 0;     // 1: pairs of fully overlapping mates (count pairs)
};

inline std::string reference() {
    std::string ref(3000, 'A');
    uint32_t x = 12345;
    for (char& c : ref) {
        x = x * 1103515245u + 12345u;
        c = "ACGT"[(x >> 16) & 3];
    }
    for (int p : {100, 150, 200, 250, 300, 350, 400, 1050, 1100, 1199, 1700, 2550, 2600, 2850}) ref[p] = 'A';
    ref[1500] = 'R';
    ref[1600] = 'N';
    return ref;
}

// Expected in the files (1-based positions): normal sites with the default
// options, then what each option adds.
inline const std::vector<Reads>& readGroups() {
    static const std::vector<Reads> groups = {
        {100, "gn", 'A', 20}, {100, "gn", 'N', 3},                       // one base and N: never het
        {150, "gn", 'A', 10}, {150, "gn", 'C', 10}, {150, "gt", 'A', 15}, // p > 1; tumour one allele
        {200, "gn", 'A', 20}, {200, "gn", 'C', 2},                       // p well below 0.05
        {250, "gn", 'A', 7}, {250, "gn", 'C', 7}, {250, "gn", 'N', 1},    // depth 15 with the N
        {250, "gt", 'C', 14}, {250, "gt", 'N', 1},
        {300, "gn", 'A', 7}, {300, "gn", 'C', 7},                        // depth 14
        {350, "gn", 'A', 8}, {350, "gn", 'C', 8}, {350, "gn", 'R', 3}, {350, "gn", '=', 2},  // IUPAC bases are N
        {350, "gt", 'A', 8}, {350, "gt", 'C', 6},                        // tumour depth 14
        {400, "gn", 'A', 15}, {400, "gn", 'C', 10, 29},                  // mapping quality 29
        {1050, "gn", 'A', 15}, {1050, "gn", 'C', 10, 60, 19},            // base quality 19
        {1100, "gn", 'A', 10}, {1100, "gn", 'C', 10}, {1100, "go", 'G', 20}, {1100, "", 'T', 20},
        {1100, "gt", 'A', 10}, {1100, "gt", 'C', 10},
        {1199, "gn", 'A', 10}, {1199, "gn", 'G', 10},                    // the reads cross a step edge
        {1500, "gn", 'A', 8}, {1500, "gn", 'C', 8}, {1500, "gn", 'N', 2}, // reference R: ref is the N count
        {1600, "gn", 'A', 8}, {1600, "gn", 'C', 8}, {1600, "gn", 'N', 20}, // reference N, more N than bases
        {1700, "gn", 'A', 5, 60, 30, 1}, {1700, "gn", 'C', 10},           // overlapping mates count twice
        {2550, "gn", 'A', 12}, {2550, "gn", 'T', 10},                    // last target, two steps
        {2600, "gn", 'A', 10}, {2600, "gn", 'C', 10, 60, 30, 1024},      // duplicates
        {2850, "gn", 'A', 10}, {2850, "gn", 'T', 10},
    };
    return groups;
}

inline std::string sam() {
    const std::string ref = reference();
    std::string out = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n@RG\tID:gn\tSM:N\n@RG\tID:gt\tSM:T\n"
                      "@RG\tID:go\tSM:O\n";
    int serial = 0;
    for (const Reads& g : readGroups()) {
        std::string seq = ref.substr(g.pos - 10, 21);
        seq[10] = g.base;
        std::string qual(21, 'I');
        qual[10] = (char)(33 + g.qual);
        const std::string rg = *g.rg ? std::string("\tRG:Z:") + g.rg : "";
        const std::string at = std::to_string(g.pos - 9);
        for (int i = 0; i < g.count; ++i) {
            const std::string name = "r" + std::to_string(++serial);
            const std::string body = "\tc1\t" + at + "\t" + std::to_string(g.mapq) + "\t21M\t";
            if (g.flag == 1) {
                out += name + "\t99" + body + "=\t" + at + "\t21\t" + seq + "\t" + qual + rg + "\n";
                out += name + "\t147" + body + "=\t" + at + "\t-21\t" + seq + "\t" + qual + rg + "\n";
            } else {
                out += name + "\t" + std::to_string(g.flag) + body + "*\t0\t0\t" + seq + "\t" + qual + rg + "\n";
            }
        }
    }
    return out;
}

// Writes ref.fa, t.bed, tn.tsv, t.seg and in.bam into dir.
inline void writeInputs(const std::string& dir) {
    const std::string ref = reference();
    std::string fa = ">c1\n";
    for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
    testutil::writeFile(dir + "/ref.fa", fa);
    testutil::peer("samtools faidx " + dir + "/ref.fa", true);
    testutil::writeFile(dir + "/t.bed", "c1\t50\t450\ttA\nc1\t1000\t1800\ttB\nc1\t2500\t2900\ttC\n");
    testutil::writeFile(dir + "/tn.tsv", "contig\tstart\tstop\tname\tT\nc1\t51\t450\ttA\t0.1\nc1\t1001\t1800\ttB\t0.2\n"
                                         "c1\t2501\t2900\ttC\t-0.1\n");
    testutil::writeFile(dir + "/t.seg", "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                                        "T\tc1\t51\t2900\t3\t1.0\t0\n");
    ASSERT_TRUE(bamtest::samToBam(sam(), dir + "/in.bam"));
}

// The usual command line up to the stage's options.
inline std::string run(const std::string& driverArgs) {
    return "-r ref.fa" + driverArgs + " --algo TNcnv --tumor_sample T --normal_sample N --tan_normal tn.tsv --cnv t.seg";
}

}  // namespace tncnvtest

#endif
