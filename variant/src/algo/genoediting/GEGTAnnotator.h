#ifndef ALGO_GENOEDITING_GEGTANNOTATOR_H
#define ALGO_GENOEDITING_GEGTANNOTATOR_H

// The FORMAT fields GT, AD, DP and ReadHash of the gene-edit records, from
// the reads that support each allele, and the read-name hash that
// identifies a read (both mates alike) in ReadHash and in the metrics.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"

class Read;

// The 30 bits of h = h * 131 + byte over the name that the hash text shows.
uint32_t readNameHashValue(const char* name);
// Five characters of the Base64 alphabet, least significant six bits first.
void readNameHashText(uint32_t value, char out[5]);
std::string readNameHash(const char* name);

// What a gene-edit record hands its annotator besides the site: the reads
// around the piece and which alleles each supports.
class GEAnnotationContext : public AnnotationContext {
public:
    const std::vector<Read*>* reads = nullptr;
    // reads->size() rows of 1 + alts->size() cells (REF, then each ALT);
    // a cell above 0 means the read supports that ALT.
    const double* support = nullptr;
};

class GEGTAnnotator : public Annotator {
public:
    void annotate(VariantContext& vc, const AnnotationContext& ctx) const override;
    void addHeaderLines(VCFHeader& header) override;
};

#endif
