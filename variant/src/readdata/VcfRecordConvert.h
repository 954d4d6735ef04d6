#ifndef READDATA_VCFRECORDCONVERT_H
#define READDATA_VCFRECORDCONVERT_H

#include "readdata/VCFCache.h"

class VCFHeader;
class VariantContext;

// Clears `work`, fills it from a cached raw record (CHROM, POS/END, ID, REF,
// ALT with symbolic alleles encoded, QUAL, FILTER split at ';', INFO and the
// per-sample FORMAT values, samples named by the header) and points `out` at
// it. False, with `out` null, when the record is malformed.
bool vcfRecordToVariantContext(const VariantContext*& out, const VCFCache::Event& event, const VCFHeader& header,
                               VariantContext* work);

#endif
