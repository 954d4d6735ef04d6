#ifndef ALGO_ASSEMBLER_MULTIKMERASSEMBLER_H
#define ALGO_ASSEMBLER_MULTIKMERASSEMBLER_H

#include <cstdint>
#include <vector>

#include "algo/assembler/ReadSequenceList.h"

class AssemblyResultSet;
class Haplotype;
struct ReadClip;

// The assembler that starts a region at a small k and raises k one step at a
// time over a k-mer path graph. Its starting k and prune factor come from an
// allele-loss model: the chance that an allele at fraction af among dp reads
// is lost because too few reads carry an error-free k-mer of it.
class MultiKmerAssembler {
public:
    // The model's parameters: estimated once per run, copied into every
    // region's assembler.
    struct PruneParam {
        double af = 0.2;
        double missingRate = 1e-9;
        double log10MissingRate = -9.0;
        // Normal quantile whose upper tail is below missingRate.
        double zScore = 3.0;
        double baseErrorRate = 0.001;
        double log10BaseErrorRate = -3.0;
        // Depth from which the prune factor's worth of supporting reads is
        // expected with probability above 1 - missingRate.
        int32_t minDepth = 200;
        // Set by estimate; 0 until then.
        int32_t avgBQ = 0;
        bool local_prune = false;
        double localPruneZ = 2.0;

        // Fills param for the smallest k-mer size and prune factor of a run.
        // Throws InvalidArgument for values the model has no answer for: a
        // k-mer size not below readLength, or a missing rate that is not a
        // number above 1.1e-16 (near the double resolution of 1); its
        // searches would never end.
        static void estimate(int kmerSize, int pruneFactor, PruneParam& param, int avgBQ, double af,
                             double missingRate, double readLength);
    };

    // Settings this assembler shares with the read-threading assembler.
    bool debugGraphs = false;
    int debugFlags = 0;
    int pruneFactor = 2;
    // Cap of the estimated prune factor.
    int maxPruneFactor = 15;
    int anchorLength = 0;

    int32_t minKmerSize = 10;
    int32_t longIndelTolerance = 100;
    int32_t maxHapCnt = 16;
    int32_t maxNonPathVertexNum = 500;
    int32_t dp = 10;
    PruneParam pruneParam;
    bool realignInnerClips = false;
    int32_t endKmerLimit = 0;
    bool coalignHap = true;
    // <= 0 depth mode, > 0 read mode, 2 read mode without the read-length factor.
    int32_t estimateMode = 0;
    int32_t maxInitHapCnt = -1;
    int32_t maxKmerSize = 0;

    MultiKmerAssembler() = default;
    MultiKmerAssembler(const MultiKmerAssembler&) = delete;
    MultiKmerAssembler& operator=(const MultiKmerAssembler&) = delete;
    virtual ~MultiKmerAssembler() = default;

    void setPruneParam(const PruneParam& param, int regionDepth, int maxInitHapCount)
    {
        pruneParam = param;
        dp = regionDepth;
        maxInitHapCnt = maxInitHapCount;
    }

    // log10 of the chance that fewer than count reads of depth dp carry an
    // error-free k-mer of the allele; 0 when count exceeds the usable depth.
    double log10MissProb(int dp, int readLen, int count, int k, const GRAPH::ReadSequenceList& list) const;

    // Depth mode: raises minKmerSize in steps of 5 while the allele stays
    // safe, then raises (never lowers) pruneFactor up to maxPruneFactor.
    void estimateByDepth(int avgReadLen);

    // Read mode: lowers (never raises) pf to what the usable reads support,
    // then raises (never lowers) k in steps of 5 up to kLimit.
    void estimateByReads(int dp, int avgReadLen, int kLimit, int& kmerSize, int& pf,
                         const GRAPH::ReadSequenceList& list) const;

    // The thresholds of read mode for depths firstDp..lastDp, on standard error.
    void printPruneTable(int firstDp, int lastDp, int startK, int lengthBound, int maxPf) const;

    // Disabled: always throws InvalidArgument and touches nothing.
    virtual bool runLocalAssemblyByTrace(const std::vector<ReadClip>& clips, const GRAPH::ReadSequenceList& list,
                                         const Haplotype& ref, AssemblyResultSet& result);

private:
    // Step 4 of read mode: k + 5 while the allele stays safe at count pf.
    void raiseKmerSize(int dp, int readLen, int kLimit, int& kmerSize, int pf,
                       const GRAPH::ReadSequenceList& list) const;
};

#endif
