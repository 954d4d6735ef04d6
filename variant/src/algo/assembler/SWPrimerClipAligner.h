#ifndef ALGO_ASSEMBLER_SWPRIMERCLIPALIGNER_H
#define ALGO_ASSEMBLER_SWPRIMERCLIPALIGNER_H

#include "readdata/filters/TrimPrimer.h"

// The primer trimmer's soft-clip aligner on the calling thread's
// Smith-Waterman engine: overhang strategy 0 and the primer scoring (match 1,
// mismatch -4, gap open -6, gap extend -1). Linking it registers a
// "TrimPrimerReadTransform" that uses it, in place of the aligner-less one of
// the read-data layer.
class SWPrimerClipAligner : public TrimPrimer::ClipAligner {
public:
    void prepare() const override;
    void align(const char* clip, int clipLen, const char* primer, int primerLen, Result& result) const override;
};

#endif
