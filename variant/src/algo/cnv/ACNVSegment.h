#ifndef ALGO_CNV_ACNVSEGMENT_H
#define ALGO_CNV_ACNVSEGMENT_H

#include <cstdint>
#include <string>

namespace cnv {

class Segment;
class Segments;

// A joint segment of the tumour: a genomic interval [start, end) of one
// contig with the copy-ratio targets and the heterozygous sites it covers,
// as index ranges into the two segment lists (neither owned; both must
// outlive the record). A range without members is [-1, -1).
struct ACNVSegment {
    ACNVSegment() = default;
    // Either segment may be null. A target is covered when it overlaps
    // [start, end); a site when its position lies in [start, end).
    ACNVSegment(const std::string& contig, uint32_t start, uint32_t end, const Segment* copyRatioSegment,
                const Segment* snpSegment);

    // The union of two neighbours of one contig, left first; throws
    // RuntimeError for records of two contigs.
    static ACNVSegment merge(const ACNVSegment& left, const ACNVSegment& right);

    // Start and end from the covered targets (clipped to the record) widened
    // to the covered sites; length is left as it was.
    void refreshBounds();

    std::string contig;
    uint32_t start = 0;
    uint32_t end = 0;
    int length = 0;
    const Segments* targetList = nullptr;
    const Segments* snpList = nullptr;
    int numTargets = 0;
    int numSnps = 0;
    int targetBegin = -1;
    int targetEnd = -1;
    int snpBegin = -1;
    int snpEnd = -1;
};

}  // namespace cnv

#endif
