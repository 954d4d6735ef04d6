#ifndef ALGO_ANNOTATOR_ANNOTATIONREADS_H
#define ALGO_ANNOTATOR_ANNOTATIONREADS_H

// The read terms that the read-based annotations share: kept alleles, the
// sample of a read, the usable span of a read, the read offset at a site and
// the allele a clip supports by its likelihood row.

#include <cmath>
#include <cstdint>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "readdata/Contig.h"

class Read;
struct ReadClip;

namespace annot {

// Allele indexes of the REF (0) and of every ALT that was not dropped.
void keptAlleles(const AnnotationContext& c, std::vector<int>& kept);
inline int alleleCount(const AnnotationContext& c) { return 1 + (c.alts ? int(c.alts->size()) : 0); }
inline bool isKept(const AnnotationContext& c, int allele) {
    return allele == 0 || (c.alts && allele <= int(c.alts->size()) && (*c.alts)[allele - 1].length != 0);
}

// Output sample of a read, -1 when it is not written.
int outputSample(const AnnotationContext& c, const Read* r);

// The likelihood row of clip i (1 + number of ALTs values).
inline const double* likelihoodRow(const AnnotationContext& c, size_t i) {
    return c.readLikelihoods ? c.readLikelihoods + i * size_t(alleleCount(c)) : nullptr;
}
// A NaN whose sign bit is set / clear: the two kinds of unscored rows.
inline bool negativeNaN(double v) { return std::isnan(v) && std::signbit(v); }
inline bool positiveNaN(double v) { return std::isnan(v) && !std::signbit(v); }

// The allele a row supports: best minus second best above 0.2 and the best
// allele kept; -1 otherwise. overKept leaves dropped ALTs out of the ranking.
int supportedAllele(const AnnotationContext& c, const double* row, bool overKept);

// The read's aligned span narrowed by clipToAdaptor.
void usableSpan(const Read& r, Locus& beg, Locus& end);

// Read offset of the aligned (M, =, X) base at `site` within [wb, we); -1
// when the site falls outside, in a deletion, a skip or a clip.
int alignedOffset(const Read& r, Locus site, Locus wb, Locus we);

// Median as the callers' FORMAT metrics define it: the middle value, or the
// two middle values averaged with a half going up. 0 for an empty list.
// Reorders the list. A list whose values span little, or of more than 1000
// values in [0, 500000), goes through a histogram; any other is partly
// sorted around its middle.
int medianOf(std::vector<int>& values);

}  // namespace annot

#endif
