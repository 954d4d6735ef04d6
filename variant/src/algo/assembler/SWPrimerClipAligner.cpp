/*
 * Fits the Smith-Waterman aligner to the interface of the primer trimmer and registers a read
 * transform whose trimmer uses it. The registered transform hands one shared aligner to its
 * trimmer on construction, and each align call returns an offset and a view of a per-thread cigar.
 */
#include "algo/assembler/SWPrimerClipAligner.h"

#include <memory>
#include <string>

#include "algo/assembler/SmithWaterman.h"
#include "readdata/filters/ReadFilterRegistry.h"

namespace {

// Built on first use and then shared by all calls.
const SMITHWATERMAN::Parameters& primerScoring() {
    static const SMITHWATERMAN::Parameters params(1, -4, -6, -1);
    return params;
}

// Shared by every trimmer: it keeps no state of its own.
std::shared_ptr<const TrimPrimer::ClipAligner> sharedAligner() {
    static const std::shared_ptr<const TrimPrimer::ClipAligner> aligner = std::make_shared<SWPrimerClipAligner>();
    return aligner;
}

class SWTrimPrimerReadTransform : public TrimPrimerReadTransform {
public:
    explicit SWTrimPrimerReadTransform(const std::string& name) : TrimPrimerReadTransform(name) {
        trimmer().setAligner(sharedAligner());
    }
};

// Displaces the read-data layer's registration whichever unit registers first.
TemplateReadFilterBuilder<SWTrimPrimerReadTransform> swTrimPrimerBuilder("TrimPrimerReadTransform",
                                                                         READ_FILTER_INTERNAL, true);

} // namespace

void SWPrimerClipAligner::prepare() const { SMITHWATERMAN::SWEngine::checkSettings(); }

void SWPrimerClipAligner::align(const char* clip, int clipLen, const char* primer, int primerLen,
                                Result& result) const {
    // Reused per thread, so a warm thread aligns without allocating.
    thread_local Cigar cigar;
    cigar.clear();
    SMITHWATERMAN::SWPairwiseAlignmentResult sw(&cigar);
    // The clip takes the reference role and the primer the alternate one, so offset and
    // referenceLength count clip bases.
    SMITHWATERMAN::SWPairwiseAlignment(SMITHWATERMAN::OVERHANG_CLIP)
        .align(sw, clip, clipLen, primer, primerLen, primerScoring());
    result.offset = sw.offset;
    result.referenceLength = cigar.getReferenceLength();
    // This points into the thread's own cigar, so it must be read before the same thread calls
    // align again.
    result.cigar = cigar.data();
    result.ncigar = (int)cigar.size();
}
