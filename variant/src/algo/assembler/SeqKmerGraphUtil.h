#ifndef ALGO_ASSEMBLER_SEQKMERGRAPHUTIL_H
#define ALGO_ASSEMBLER_SEQKMERGRAPHUTIL_H

#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/SeqBaseGraph.h"

class KMerFactory;

namespace GRAPH {

// Reconnects dangling branches of a threaded k-mer graph to its reference
// path when the branch's bases align cleanly against the nearby reference.
class SeqKmerGraphDanglingChainMerger {
public:
    typedef SeqKmerGraph::Vertex Vertex;
    typedef SeqKmerGraph::Edge Edge;

    struct DanglingChainMergeHelper {
        std::vector<Vertex> danglingPath;
        std::vector<Vertex> referencePath;
        std::string danglingPathString;
        std::string referencePathString;
        Cigar cigar;
    };

    // 0 or less: mergeDanglingHead allows one mismatch per k bases.
    int32_t maxMismatchesInDanglingHead;
    KMerFactory& factory;
    SeqKmerGraph& graph;

    SeqKmerGraphDanglingChainMerger(int maxMismatchesInDanglingHead, KMerFactory& factory, SeqKmerGraph& graph)
        : maxMismatchesInDanglingHead(maxMismatchesInDanglingHead), factory(factory), graph(graph)
    {
    }

    void recoverDanglingTails(int pruneFactor, int minDanglingBranchLength);
    // 1 when an edge was added.
    int recoverDanglingTail(Vertex vertex, int pruneFactor, int minDanglingBranchLength);
    void recoverDanglingHeads(int pruneFactor, int minDanglingBranchLength);
    int mergeDanglingTail(DanglingChainMergeHelper record);
    int mergeDanglingHead(DanglingChainMergeHelper& record);

    bool generateCigarAgainstDownwardsReferencePath(Vertex v, int pruneFactor, int minDanglingBranchLength,
                                                    DanglingChainMergeHelper& out);
    bool generateCigarAgainstUpwardsReferencePath(Vertex v, int pruneFactor, int minDanglingBranchLength,
                                                  DanglingChainMergeHelper& out);
    bool extendDanglingPathAgainstReference(DanglingChainMergeHelper& record, int n);

private:
    void align(DanglingChainMergeHelper& h);
    std::string basesForPath(const std::vector<Vertex>& path, bool expandSource) const;
};

// The digamma function for x > 0.
double digamma(double x);
// Support score of a branch seen b times against a other observations at
// per-observation error rate x: (log10 score, natural-log beta term).
std::pair<double, double> chainLog10Score(int a, int b, double x);
// The part of that score that does not depend on x, for callers that score
// the same counts at several rates; the score from it is the same number.
struct ChainScoreTerms {
    int b = 0;
    double g0 = 0, lnBeta = 0;
};
ChainScoreTerms chainScoreTerms(int a, int b);
double chainLog10Score(const ChainScoreTerms& terms, double x);
// The rate's own part, for scoring many counts at one rate.
struct ChainScoreRate {
    double x, logOdds;
    explicit ChainScoreRate(double x);
};
double chainLog10Score(const ChainScoreTerms& terms, const ChainScoreRate& rate);

}  // namespace GRAPH

#endif
