#ifndef ALGO_ASSEMBLER_SCAFFOLDGRAPH_H
#define ALGO_ASSEMBLER_SCAFFOLDGRAPH_H

// Scaffolds: the allele each read shows at every multi-allelic position,
// counted per distinct scaffold, then coloured greedily into haplotype
// candidates.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/assembler/LocusFeatures.h"
#include "algo/assembler/SoftClipExtension.h"

// One allele index per multi-allelic position, -1 where none is chosen.
typedef std::vector<int> FeatureSetScaffold;

// At the first difference a < b when b's entry is -1 or both are set and
// a's is smaller: -1 sorts after every allele.
struct ScaffoldLess {
    bool operator()(const FeatureSetScaffold& a, const FeatureSetScaffold& b) const;
};
typedef std::map<FeatureSetScaffold, int, ScaffoldLess> ScaffoldMap;

struct ScaffoldGraph_Vertex {
    struct {
        FeatureSetScaffold scaffold;
    } vertexInfo;
    int support = 0;
    // First set index and one past the last.
    int first = 0;
    int end = 0;
};

struct ScaffoldWithScore {
    FeatureSetScaffold scaffold;
    double score = 0;
};

// Counts the scaffold of every read over [start, end) into out and drops
// those seen in fewer than minScaffoldSupport reads. Clips follow the
// acceptance rules of collectLocusFeatures; consecutive clips of one read
// make one scaffold.
void buildScaffolds(Locus start, Locus end, const std::vector<ReadClip>& clips, int minBaseQual,
                    const std::vector<LocusFeatureSet>& multi, const std::vector<LocusSoftClipInfo>& infos,
                    ScaffoldMap& out, int minScaffoldSupport, bool extendSoftclip, int minClipLength,
                    int minMapQual);

// Sets the entry of position to the index of allele when multi has both;
// hint is the multi index to search from and only moves forward.
void setScaffoldFeature(const std::vector<LocusFeatureSet>& multi, FeatureSetScaffold& scaffold, Locus position,
                        const std::string& allele, int& hint);
void resetScaffold(const std::vector<LocusFeatureSet>& multi, FeatureSetScaffold& scaffold);
// "i:pos_allele+" per set entry, "-" for the empty allele.
std::string scaffoldToString(const FeatureSetScaffold& scaffold, const std::vector<LocusFeatureSet>& multi);

// The map's entries in map order.
std::vector<ScaffoldGraph_Vertex> scaffoldVertices(const ScaffoldMap& scaffolds);

// Greedy colouring: each vertex joins the best-scoring colour it does not
// contradict or starts one; colours come out by descending score, at most
// maxColors of them (unsigned: negative keeps all).
void colorScaffolds(const std::vector<LocusFeatureSet>& multi, const std::vector<ScaffoldGraph_Vertex>& vertices,
                    int maxColors, std::vector<ScaffoldWithScore>& colours);

// "Features covered by color:" and per multi-allelic position the support
// of the vertices that a colour accepts, per allele.
void printColorCoverage(FILE* out, const char* contig, const std::vector<LocusFeatureSet>& multi,
                        const std::vector<ScaffoldGraph_Vertex>& vertices,
                        const std::vector<ScaffoldWithScore>& colours);

// Fills every open entry of the colours with its position's default allele:
// the highest index from 1 with positive support, else 0.
void applyDefaultAlleles(const std::vector<LocusFeatureSet>& multi, std::vector<ScaffoldWithScore>& colours);

#endif
