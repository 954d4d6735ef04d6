#ifndef ALGO_ASSEMBLER_FEATUREGRAPHASSEMBLER_H
#define ALGO_ASSEMBLER_FEATUREGRAPHASSEMBLER_H

#include <cstdint>
#include <vector>

#include "readdata/Interval.h"
#include "readdata/ReadClip.h"

class AssemblyResultSet;
class Haplotype;

// Outcome counters of FeatureGraphAssembler::testRegion, one record each for
// regions, bases and observations.
struct FeatureGraphTestCounts {
    uint64_t tested = 0;
    uint64_t withoutMultiAllelic = 0;
    uint64_t tooManyAlleles = 0;
    uint64_t conflicting = 0;
    uint64_t passed = 0;
};

// Candidate haplotypes of one active region without a k-mer graph: the
// alleles the reads show per reference position, linked into scaffolds by
// the reads that show them together, grouped into colours, one haplotype per
// colour. Built on the caller's stack for one call; several objects may run
// at once on different threads.
class FeatureGraphAssembler {
public:
    // Embedded in each calling stage's settings; the fg_ fields carry the
    // names of the options that set them.
    struct Param {
        int32_t minClipLength = 10;
        int32_t minMapQual = 20;
        int32_t fg_min_base_qual = 15;
        int32_t fg_min_depth = 0;
        int32_t fg_min_indel_support = 2;
        double fg_min_indel_ratio = 0.01;
        int32_t fg_min_snp_support = 2;
        double fg_min_snp_ratio = 0.01;
        int32_t fg_min_scaffold_support = 0;
        // Unsigned compare: negative keeps every colour, 0 none.
        int32_t fg_max_haplotype = 128;
        bool realignHaplotype = true;
        bool fg_extend_softclip = false;
        int32_t fg_extend_softclip_thresh = -10;
    };

    // The value 4 of debugFlags writes the diagnostic dump to standard error;
    // any non-zero value writes the colour coverage table.
    FeatureGraphAssembler(const Param& param, int debugFlags) : param(&param), debugFlags(debugFlags) {}
    virtual ~FeatureGraphAssembler() {}

    // Adds ref and the region's haplotypes to result (reference first, then
    // by score, length and bases); what result held before stays. ref's
    // bases are the window [ref.loc.start, ref.loc.stop); clips in the
    // caller's order.
    void assemble(const Haplotype& ref, const std::vector<ReadClip>& clips, AssemblyResultSet& result);

    // Diagnostic check of a clean region: at most two alleles per
    // multi-allelic position and no pair of scaffolds that agrees at one
    // position and disagrees at another. Failing windows go to failed.
    void testRegion(const Haplotype& ref, const std::vector<ReadClip>& clips, FeatureGraphTestCounts& regions,
                    FeatureGraphTestCounts& bases, FeatureGraphTestCounts& observations,
                    std::vector<Interval>& failed);

    // The order of the haplotypes handed to the result: reference first,
    // then higher score (equal in the first six decimals ties), shorter,
    // bases in byte order.
    static bool haplotypeBefore(const Haplotype* a, const Haplotype* b);

    const Param* param;
    int debugFlags;
};

#endif
