#ifndef ALGO_ASSEMBLER_MULTIKMERASSEMBLER_H
#define ALGO_ASSEMBLER_MULTIKMERASSEMBLER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/assembler/AssembleResult.h"
#include "algo/assembler/HaplotypeInfo.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/ReadSequenceList.h"

class AssemblyResultSet;
class Haplotype;
class KMerFactory;
struct ReadClip;

namespace GRAPH {
class SeqKmerGraph;
class ReadSequenceKmerGraphBuilder;
}  // namespace GRAPH

// One attempt of the multi-k-mer assembly: FAILED or VARIATION_FOUND, the
// final path graph and the isolated k-mers set aside on the way (both null
// when the first k-mer graph was rejected), and the first graph's path count.
struct KmerPathAssemblyResult {
    AssemblyResult::AssemblyStatus status = AssemblyResult::FAILED;
    std::unique_ptr<GRAPH::KmerPathGraph> graph;
    std::unique_ptr<std::vector<HaplotypeInfo>> extra;
    int32_t initHapCnt = 0;
};

// The assembler that starts a region at a small k and raises k one step at a
// time over a k-mer path graph. Its starting k and prune factor come from an
// allele-loss model: the chance that an allele at fraction af among dp reads
// is lost because too few reads carry an error-free k-mer of it.
class MultiKmerAssembler : public AssemblerBase {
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
    ~MultiKmerAssembler() override = default;

    // Paths of a final graph above this count are not enumerated: the
    // region keeps only its reference.
    static constexpr uint64_t kMaxCandidatePaths = 1000000;

    // Adds ref, then the accepted candidates; retries a failed low-depth
    // attempt with a tenfold missing rate while the initial-path limit holds.
    void runLocalAssembly(GRAPH::ReadSequenceList* list, const Haplotype& ref, AssemblyResultSet& result) override;

    // One attempt; retry >= 1 fails it when the first path graph has more
    // paths than that (-1: no such limit).
    std::unique_ptr<KmerPathAssemblyResult> assembleKmerPathGraph(const GRAPH::ReadSequenceList& list,
                                                                  const Haplotype& ref, int retry);

    // The pruned k-mer graph as a path graph: branching and terminal k-mers
    // become vertices, unbranched runs edges, with the builder's read
    // occurrences of each vertex k-mer.
    static void convertKmerGraphToKmerPathGraph(KMerFactory& factory, GRAPH::SeqKmerGraph& kmerGraph,
                                                GRAPH::KmerPathGraph& pathGraph,
                                                GRAPH::ReadSequenceKmerGraphBuilder& builder);

    // Candidates of a VARIATION_FOUND attempt, selected by read evidence down
    // to maxHapCnt and aligned to ref into result.
    void findHaplotype(KmerPathAssemblyResult& r, const Haplotype& ref, AssemblyResultSet& result,
                       const GRAPH::ReadSequenceList& list);

    // The smallest k at which raising k can still change the graph's shape.
    int topChange(const GRAPH::KmerPathGraph& graph) const;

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
    // The k loop of one attempt over the first path graph.
    void raiseKmerSizes(std::unique_ptr<GRAPH::KmerPathGraph>& cur, std::unique_ptr<GRAPH::KmerPathGraph>& spare,
                        const Haplotype& ref, KmerPathAssemblyResult& r);

    // Step 4 of read mode: k + 5 while the allele stays safe at count pf.
    void raiseKmerSize(int dp, int readLen, int kLimit, int& kmerSize, int pf,
                       const GRAPH::ReadSequenceList& list) const;
};

#endif
