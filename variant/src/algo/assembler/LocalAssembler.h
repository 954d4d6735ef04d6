#ifndef ALGO_ASSEMBLER_LOCALASSEMBLER_H
#define ALGO_ASSEMBLER_LOCALASSEMBLER_H

#include <cstdint>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/GenomeLoc.h"
#include "algo/assembler/HaplotypeInfo.h"
#include "algo/assembler/ReadSequenceList.h"
#include "base/Logger.h"
#include "readdata/ReadClip.h"

class AssemblyResultSet;
class Haplotype;

// Loggers of the read-threading and the feature-graph assemblers.
extern const Logger hcAssemblerLogger;
extern const Logger featureGraphAssemblerLogger;

// Common part of the local assemblers: one object per active region, built
// and configured by the caller on its own thread, run once, then deleted.
class AssemblerBase {
public:
    // One row of evaluateHaps, best haplotype first.
    struct HapCoverInfo {
        int32_t hapIndex;
        int32_t o_cover;     // counts of all read sequences the haplotype contains
        int32_t o_distinct;  // of those contained in no other haplotype
        int32_t p_distinct;  // the same among haplotypes left when it was removed
        int32_t p_cover;     // running sum of p_distinct down to this row
    };

    bool debugGraphs = false;
    int debugFlags = 0;
    int minBaseQuality = 0;
    int pruneFactor = 2;
    int maxPruneFactor = 15;
    int anchorLength = 0;
    // Anchored sequences of the current list; sized once before writing so
    // the list's records can point into it.
    std::vector<char> sequenceBuffer;

    AssemblerBase() = default;
    AssemblerBase(const AssemblerBase&) = delete;
    AssemblerBase& operator=(const AssemblerBase&) = delete;
    virtual ~AssemblerBase() = default;

    virtual void runLocalAssembly(GRAPH::ReadSequenceList* list, const Haplotype& ref, AssemblyResultSet& result) = 0;

    // A new list (owned by the caller) of the reference, the given haplotypes
    // and the usable segments of the clips. The clips' reads, the haplotypes
    // and this object must outlive it; one list per object at a time.
    GRAPH::ReadSequenceList* getReadSequenceList(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                 const std::vector<const Haplotype*>& given, FILE* debug,
                                                 int minLength);

    // Greedy ranking of haplotypes (NUL-terminated bases) by the read
    // sequences of list they contain exactly.
    void evaluateHaps(const GRAPH::ReadSequenceList& list, const std::vector<const char*>& haps,
                      std::vector<HapCoverInfo>& out);

    // Strips leading and trailing 'Z' anchor runs, flagging the window ends.
    void handleAnchor(const Haplotype& ref, std::vector<HaplotypeInfo>& paths) const;

    // The k-mer hashes of every read sequence's head and tail soft clip,
    // each extended by k aligned bases.
    static void collectSoftClipKmerHashes(const GRAPH::ReadSequenceList& list, int k, std::set<unsigned long>& out,
                                          int debugFlags);

    // Turns paths into haplotypes with CIGARs against ref, added to result.
    // Dangling paths are placed by local alignment, completed with reference
    // bases and aligned with the anchored ones in one batch; bases of dropped
    // paths are emptied.
    static void computeCigar(const GRAPH::ReadSequenceList& list, std::vector<HaplotypeInfo>& paths,
                             AssemblyResultSet& result, const Haplotype& ref, int kmerSize, bool realignInnerClips,
                             int endKmerLimit, int minSupport, int debugFlags);

    // A clip of a dangling path's placement becomes M when at least half of
    // its bases equal the reference bases it would cover.
    static void recoverDanglingClips(const char* path, int pathLen, const char* ref, int refLen, Cigar& cigar,
                                     int& offset, bool trace);

    // The same one path at a time: each round adds the best-scoring path,
    // aligned to the newest haplotype, which becomes the next round's
    // target. result must hold only the reference.
    static void computeCigarIterative(std::vector<HaplotypeInfo>& paths, AssemblyResultSet& result,
                                      const Haplotype& ref, int debugFlags);

    // Re-expresses every region of differences of h against ref minimally:
    // equal bases become M, a leading or trailing difference a soft clip
    // (moving h's start); rewrites h's CIGAR, start and stop.
    static void normalizeHapCigar(const Haplotype& ref, Haplotype& h);

    static void getKmerHashs(const char* seq, int len, int k, std::set<unsigned long>& out);

    // Appends n of op, adding to the last operation when its code is op.
    static void appendCigarOp(Cigar& cigar, int n, int op)
    {
        if (!cigar.empty() && (int)cigarCode(cigar.back()) == op)
            cigar.back() += (uint32_t)n << 4;
        else
            cigar.push_back((uint32_t)n << 4 | (uint32_t)op);
    }

    // Depth-capped selection: keep[i] tells whether reads[i] is kept.
    static void downSample2(const std::vector<ReadClip>& reads, std::vector<bool>& keep, const GenomeLoc& region,
                            int targetDepth, bool keepMates);
    // The same, appending the kept clips to out in input order.
    static void downSample(const std::vector<ReadClip>& reads, std::vector<ReadClip>& out, const GenomeLoc& region,
                           int targetDepth, bool keepMates);
    // Keeps about 1/factor of the reads, balanced over their start positions;
    // *medianCoverage (over window) is written only when reads are dropped.
    static void downSampleByStart(const std::vector<ReadClip>& reads, std::vector<ReadClip>& out,
                                  const GenomeLoc& region, int factor, int* medianCoverage,
                                  std::pair<int, int> window, bool keepMates);
};

#endif
