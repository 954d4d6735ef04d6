#ifndef ALGO_ONCO_SOMATICANNOTATIONCONTEXT_H
#define ALGO_ONCO_SOMATICANNOTATIONCONTEXT_H

// What TNhaplotyper2's annotators see of a site beyond the common context:
// the samples and, per read, the allele it was assigned to and where the
// site falls in it. The vectors belong to the engine and live for the
// annotators' calls only.

#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "readdata/ReadClip.h"

class SomaticAnnotationContext : public AnnotationContext {
public:
    int normalSample = -1;  // read-group sample indexes
    int tumorSample = -1;
    const std::vector<int>* readAllele = nullptr;       // per read: 0 REF, k ALT k, -1 unassigned
    const std::vector<int>* alleleReadCount = nullptr;  // per allele
    // Per read: the site's offset in the read, negated inside a deletion of
    // the read; kNoOffset when the read has no aligned part there.
    const std::vector<int>* readSiteOffset = nullptr;
    enum { kNoOffset = -9999 };
    // Per read: its output sample (index into samples), -1 when not written;
    // when null the annotators look it up themselves.
    const std::vector<int>* readSample = nullptr;
};

// Whether a site's context brings reads with their likelihood rows; the
// stage's annotators write nothing for one that does not.
inline bool carriesReads(const AnnotationContext& c) {
    return c.clips && !c.clips->empty() && c.readLikelihoods && c.alts;
}

#endif
