#ifndef ALGO_REALIGN_REALIGNCONSENSUS_H
#define ALGO_REALIGN_REALIGNCONSENSUS_H

// Alternative consensuses of a Realigner target (the reference window with
// one indel, from a known site or from a read) and the scores that compare
// reads with them: sums of the qualities of mismatching bases.

#include <cstdint>
#include <string>
#include <vector>

class Read;
class thread_coop;

namespace realign {

class AlignedRead;

struct Consensus {
    int32_t positionOnReference = 0;  // window offset where the CIGAR starts
    int32_t mismatchSum = 0;
    std::vector<uint32_t> cigar;      // exactly one I or D element
    std::string str;                  // the whole window with the indel
    std::vector<uint8_t> codes;       // str as base codes, for scoring

    void setStr(std::string s);
};

// Mismatch quality sum of the read's aligned part placed at read position +
// shift on cons, ignoring its CIGAR; N on either side costs nothing; every
// base past the consensus end costs 99. Once above limit the sum may stop
// early (it then only exceeds limit).
int32_t mismatchQualSumAt(const Read& read, const std::string& cons, int leftMostIndex, int clipStart, int clipEnd,
                          int shift, int32_t limit);
// The same on pre-coded bases (no allocation).
int32_t mismatchQualSumAt(const AlignedRead& read, const Consensus& cons, int leftMostIndex, int shift,
                          int32_t limit);
// Along the read's own CIGAR: every differing aligned base, N included.
int32_t alignedMismatchQualSum(const Read& read, const std::string& window, int leftMostIndex);
// The best placement of the read on cons: the read's own place unless another
// is strictly better (the leftmost of equals), stopping at the first score 0.
void findBestOffset(const Consensus& cons, int leftMostIndex, const AlignedRead& read, int& shift, int& score);

// The window with REF (r bases at p) replaced by alt. Throws RuntimeError for
// equal lengths (no indel).
void createConsensus(const std::string& window, int leftMostIndex, int p, int r, const std::string& alt,
                     Consensus& out);
// The window with the read's one indel; false when the read's alignment
// leaves the window, holds no or several indels, or inserts non-ACGT bases.
bool createConsensusFromRead(const std::string& window, int leftMostIndex, const AlignedRead& read, Consensus& out);
// Moves a CIGAR's single indel as far left as the bases allow, not past the
// start of the aligned element before it; adjacent M elements merge.
void leftAlignIndel(const std::vector<uint32_t>& cigar, const char* ref, int refLen, const char* seq, int refIndex,
                    int readIndex, std::vector<uint32_t>& out);

// The consensus with the smallest mismatch sum over the reads (the earlier of
// equals), with the reads that prefer it and their positions on it; null
// without consensuses. Sets every consensus's mismatchSum as far as scored.
Consensus* findBestCon(const std::string& window, int leftMostIndex, const std::vector<AlignedRead*>& reads,
                       std::vector<Consensus>& cons, std::vector<int32_t>& readIdx, std::vector<int32_t>& positions);
// The same in pool tasks of at most chunkSize comparisons (read ranges of one
// consensus, at least four per thread); the same result, ties included.
Consensus* findBestConCoop(thread_coop* pool, const std::string& window, int leftMostIndex,
                           const std::vector<AlignedRead*>& reads, std::vector<Consensus>& cons,
                           std::vector<int32_t>& readIdx, std::vector<int32_t>& positions, int chunkSize);

// "Consensus(pos:str:cigar:sum)" (debug).
std::string consensusText(const Consensus& c);

} // namespace realign

#endif
