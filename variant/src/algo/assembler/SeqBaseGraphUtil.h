#ifndef ALGO_ASSEMBLER_SEQBASEGRAPHUTIL_H
#define ALGO_ASSEMBLER_SEQBASEGRAPHUTIL_H

#include <string>

#include "algo/assembler/SeqBaseGraph.h"

namespace GRAPH {

// Whole-graph cleanup against the reference path, for both graph kinds.
template <class V, class E>
class SeqBaseGraphUtil {
public:
    typedef typename SeqBaseGraph<V, E>::Vertex Vertex;

    // Keeps only the vertices on some path from the reference source to the
    // reference sink. Both must exist (an internal error otherwise).
    static void removePathsNotConnectedToRef(SeqBaseGraph<V, E>& graph);

    // The text along the reference path: the source's sequence, then each
    // next vertex's along its first reference out-edge, up to the sink or
    // the first vertex without one. A cycle of reference edges ends the
    // walk after as many steps as the graph has vertices.
    static std::string referencePathText(const SeqBaseGraph<V, E>& graph);

    // True when the reference path spells exactly the haplotype's bases
    // (same length: a longer path is a mismatch). The graph must have a
    // reference source and sink (an internal error otherwise); pathText,
    // when given, receives the path's text.
    static bool referencePathMatches(const SeqBaseGraph<V, E>& graph, const char* bases, size_t length,
                                     std::string* pathText = nullptr);
};

}  // namespace GRAPH

#endif
