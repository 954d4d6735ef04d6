/*
 * Builds the data set inside a cached directory and returns its path. Heterozygous SNVs are
 * planted in one of two copies of the reference stretch and recorded in a truth VCF; external
 * tools then simulate reads from both copies and align them to the unchanged stretch. The build
 * step reports success as an empty string and failure as a message.
 */
#ifndef TEST_ALGO_PHASER_PHASERSIMULATION_H
#define TEST_ALGO_PHASER_PHASERSIMULATION_H

// The simulated phasing data set: two haplotypes of a 200 kb stretch of the
// reference with a het SNV every 40-100 bases, 2x150 pairs simulated from
// each (the haplotype in the read name), aligned with bwa mem.

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "TestUtil.h"

namespace phasertest {

// The simulated data set, made once per build tree: seg.fa (the stretch),
// truth.vcf.gz (PS 1) and s.bam.
inline std::string simulatedSet() {
    std::string error;
    const std::string dir = testutil::peerCache(
        "phased-sim-200k-v2",
        [](const std::string& d) -> std::string {
            int st = 0;
            // The region is one-based and inclusive, so it holds 200000 bases. Header and newlines
            // are removed to let string indexes serve as positions; the length check below catches
            // a failed or partial extraction.
            const std::string seq = testutil::peer("samtools faidx " + std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz chr20_10M:1000001-1200000 | grep -v '>' | tr -d '\\n'");
            if (seq.size() != 200000) return "reference stretch of " + std::to_string(seq.size()) + " bases";
            // The fixed seed gives the same variants on each build. Taking remainders of the raw
            // generator output keeps this true across standard libraries, whose distribution
            // classes may differ.
            std::mt19937 rng(95);
            std::string hap[2] = {seq, seq};
            std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=seg,length=200000>\n"
                              "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                              "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set\">\n"
                              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsim\n";
            for (size_t p = 500 + rng() % 60; p + 500 < seq.size(); p += 40 + rng() % 61) {
                const char ref = seq[p];
                // Lower-case bases and N are passed over, so the gap between two variants can
                // exceed one step.
                if (ref != 'A' && ref != 'C' && ref != 'G' && ref != 'T') continue;
                char alt;
                do alt = "ACGT"[rng() % 4];
                while (alt == ref);
                // With h 0 the first copy gets the alternate and the genotype is 1|0; with h 1 it
                // is the second copy and 0|1.
                const int h = int(rng() & 1);
                hap[h][p] = alt;
                vcf += "seg\t" + std::to_string(p + 1) + "\t.\t" + ref + "\t" + alt + "\t50\tPASS\t.\tGT:PS\t" +
                       (h ? "0|1" : "1|0") + ":1\n";
            }
            auto fasta = [](const std::string& name, const std::string& s) {
                std::string t = ">" + name + "\n";
                for (size_t i = 0; i < s.size(); i += 60) t += s.substr(i, 60) + "\n";
                return t;
            };
            testutil::writeFile(d + "/seg.fa", fasta("seg", seq));
            testutil::writeFile(d + "/hap1.fa", fasta("hap1", hap[0]));
            testutil::writeFile(d + "/hap2.fa", fasta("hap2", hap[1]));
            testutil::writeFile(d + "/truth.vcf", vcf);
            // The reads of both haplotypes are concatenated in the same order for r1 and r2,
            // because bwa mem pairs them by their place in the files. Each haplotype has its own
            // seed, 91 or 92, and 15-fold coverage, about 30-fold together.
            testutil::run("cd " + d + " && bgzip -f truth.vcf && tabix -p vcf truth.vcf.gz && samtools faidx seg.fa && "
                          "bwa index seg.fa 2>/dev/null && "
                          "for h in 1 2; do art_illumina -ss HS25 -i hap$h.fa -p -l 150 -f 15 -m 400 -s 40 -rs $((90 + h)) "
                          "-na -o h${h}_ > /dev/null || exit 1; done && "
                          "cat h1_1.fq h2_1.fq > r1.fq && cat h1_2.fq h2_2.fq > r2.fq && "
                          "bwa mem -t 4 -R '@RG\\tID:sim\\tSM:sim\\tPL:ILLUMINA' seg.fa r1.fq r2.fq 2>/dev/null | "
                          "samtools sort -o s.bam - && samtools index s.bam && rm -f h*_?.fq r?.fq",
                          &st);
            return st == 0 ? "" : "simulation failed";
        },
        &error);
    // EXPECT is used because ASSERT cannot return from a function with a value; the path is
    // returned even after a failure.
    EXPECT_EQ(error, "") << dir;
    return dir;
}

}  // namespace phasertest

#endif
