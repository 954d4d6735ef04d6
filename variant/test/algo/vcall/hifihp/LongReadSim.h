#ifndef TEST_ALGO_VCALL_HIFIHP_LONGREADSIM_H
#define TEST_ALGO_VCALL_HIFIHP_LONGREADSIM_H

// A seeded long-read simulator for the repeat model and repeat caller tests
// and benches: reads of a chosen length range and depth from haplotype
// sequences, on both strands, with repeat-length errors at rates the caller
// chooses per unit length and copy count and a few substitutions away from
// repeats.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace longreadsim {

struct Haplotype {
    std::string name;
    std::string bases;  // upper case; other letters are copied as they are
};

struct Options {
    uint64_t seed = 1;
    double depth = 15;  // of each haplotype: two haplotypes at 15 make 30x
    int minLength = 10000, maxLength = 20000;
    int minQual = 20, maxQual = 40;    // per base, drawn uniformly
    double substitutionRate = 0.0005;  // per base outside repeats
    // Repeats that get length errors: units of 1 to maxUnit bases repeated
    // minCount times or more (shorter units first, as the model scans).
    int maxUnit = 2, minCount = 4;
    // Probability that a read shows count + delta units at a repeat of the
    // given unit length and copy count, for delta in -2..-1 and 1..2; the rest
    // of the mass shows the true count.
    std::function<double(int unitLen, int count, int delta)> repeatRate;
};

struct Stats {
    int64_t reads = 0, bases = 0;
    int64_t repeatsSeen = 0, lengthErrors = 0, substitutions = 0;
};

// Writes FASTQ records named "<haplotype>_<n>"; reads shorter than
// minLength come only from haplotypes shorter than it.
Stats simulate(const std::vector<Haplotype>& haplotypes, const Options& options, std::ostream& fastq);

// FASTA records of a file (plain text), upper-cased.
std::vector<Haplotype> readFasta(const std::string& path);

}  // namespace longreadsim

#endif
