#ifndef ALGO_ASSEMBLER_HCLOCALASSEMBLER_H
#define ALGO_ASSEMBLER_HCLOCALASSEMBLER_H

#include <map>
#include <memory>
#include <vector>

#include "algo/assembler/AssembleResult.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/SeqBaseGraph.h"

// The read-threading assembler: threads the region's read sequences into a
// k-mer graph per k-mer size, rejects cyclic or repetitive graphs, prunes,
// repairs dangling branches, turns the graph into a simplified sequence
// graph and adds its best reference-spanning paths to the result set.
class HCLocalAssembler : public AssemblerBase {
public:
    int maxPathsPerGraph = 128;
    bool recoverDanglingBranches = true;
    int minDanglingBranchLength = 4;
    const std::vector<int>* kmerSizes = nullptr;
    bool keepKmerSizes = false;
    int pruningSampleCount = 1;
    bool removeUnconnectedPaths = true;
    bool returnRawSequenceGraph = false;
    bool allowNonUniqueRefKmers = false;
    bool pruneBeforeCycleCheck = false;
    IdFactory kmerGraphIds;
    IdFactory sequenceGraphIds;
    bool adaptivePruning = false;
    double adaptiveErrorRate = 0.001;
    double adaptiveLogOdds = 1.0;
    double adaptiveSeedLogOdds = 4.0;
    int adaptiveLimit = 100;

    ~HCLocalAssembler() override = default;

    // result receives the reference first, then every accepted haplotype.
    void runLocalAssembly(GRAPH::ReadSequenceList* list, const Haplotype& ref, AssemblyResultSet& result) override;

    void findBestPaths(std::vector<GRAPH::SeqStringGraph*>& graphs, const Haplotype& ref, AssemblyResultSet& result,
                       const std::map<GRAPH::SeqStringGraph*, AssemblyResult*>* unused = nullptr);

private:
    std::vector<std::unique_ptr<AssemblyResult>> assembleKmerSizes(const GRAPH::ReadSequenceList& list,
                                                                   const Haplotype& ref);
    std::unique_ptr<AssemblyResult> assembleWithKmerSize(const GRAPH::ReadSequenceList& list, const Haplotype& ref,
                                                         int k, bool allowLowComplexity, bool allowNonUniqueRef,
                                                         bool pruneFirst);
    AssemblyResult::AssemblyStatus cleanSequenceGraph(GRAPH::SeqStringGraph& graph);
};

#endif
