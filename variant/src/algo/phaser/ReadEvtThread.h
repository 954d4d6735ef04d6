#ifndef ALGO_PHASER_READEVTTHREAD_H
#define ALGO_PHASER_READEVTTHREAD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/VCFCache.h"

class Read;

namespace PHASER {

// Symbol of a base letter: A 0, C 1, G 2, T 3, the bytes 0-3 give 4, every
// other byte (N, lower case) 0. kSymbolLetters turns a symbol back.
// Both tables are filled at start-up and only read afterwards.
extern uint8_t baseSymbol[256];
extern const char kSymbolLetters[5];
// 10^(min(q, 40)/10) for a base quality q below 255, 0 for 255: the inverse
// error probability, capped at quality 40.
extern double qualWeight[256];
// Trace level of the phasing code (0 = quiet), set once from the dbgloc
// environment variable before any engine runs.
extern int debugLevel;

// The debug level a dbgloc value gives: 1, or the number after the first
// '#' (0 when that is no number).
int debugLevelFromText(const char* text);

// A single-base site as the phaser sees it.
struct SNPEvent {
    std::string chr;
    uint32_t pos = 0;
    char ref = 'N';
    // 1 found in the reads, 2 an input record (3 both); region phasing adds
    // its own bits
    uint8_t flags = 0;
    std::vector<char> alts;

    // From an input record; false unless REF is one base and every ALT
    // allele is one base (ALT "." gives no alternate).
    bool setFromVcfEvt(const VCFCache::Event* record);
    // The allele a (base, quality) pair stands for: -1 below quality 10 or
    // for a base of no allele, 0 the reference, k the k-th alternate.
    int getAllele(const std::pair<uint8_t, uint8_t>& basequal) const;
    // The letter of allele a (0 the reference, k the k-th alternate); 0 for
    // an allele the event does not have.
    char alleleBase(int a) const {
        return a == 0 ? ref : (a > 0 && size_t(a) <= alts.size() ? alts[size_t(a) - 1] : '\0');
    }
    // The two alleles of the event from the base weights (per haplotype, by
    // base symbol) and total weights of its phased reads: the heaviest base
    // of each haplotype, a haplotype without a known one taking the other's.
    // Returns 8 when either haplotype's other bases weigh more than a tenth
    // of it, plus 16 when either heaviest base weighs less than a fifth of
    // the two together.
    uint8_t callFromEvidence(const double (&baseWt)[2][5], const double (&totWt)[2], int& a0, int& a1) const;
};

// One read's bases and qualities at a sorted list of event positions.
struct ReadEvtThread {
    const Read* read = nullptr;
    const char* name = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
    int32_t len = 0;
    size_t iEvt_s = 0;  // covered event indexes [iEvt_s, iEvt_e)
    size_t iEvt_e = 0;
    std::vector<std::pair<uint8_t, uint8_t>> basequals;
};

// The thread of a read over ascending event positions. Positions in a gap
// of the alignment, a trailing deletion included, get ('N', 10).
void getReadEvtThread(const Read* read, const std::vector<unsigned int>& totLocus, ReadEvtThread& readthread);

}  // namespace PHASER

// The GT value of the record's first sample ("" without a GT key).
std::string getGtStrFromVcfEvt(const VCFCache::Event* record);

// The alleles of a GT text split at '/' and '|'; false when a piece is not
// a whole number (a missing allele "." included).
bool parseGtAlleles(const std::string& gt, std::vector<int>& alleles);

// Heterozygous with at most two alternates: exactly two numeric alleles
// that differ, phased or not.
bool isHetGtFromVcfEvt(const PHASER::SNPEvent& event, const VCFCache::Event* record);

#endif
