#ifndef ALGO_VCALL_GVCFTYPERHEADER_H
#define ALGO_VCALL_GVCFTYPERHEADER_H

// The input side of the joint genotyper's header merge: opening and checking
// a range of input gVCFs and merging them into one header. The stage runs
// one range per pool thread and then joins the ranges in input order
// (GVCFtyper::mergeVCFHeaders).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/Contig.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"

// What a range of inputs adds up to: the merged header and the ploidy of
// each of its sample columns.
struct GVCFInputRange {
    size_t first = 0, last = 0;  // inputs [first, last)
    VCFHeader header;
    std::vector<int32_t> ploidies;
};

// Opens inputs [range.first, range.last) of paths, checks each against the
// reference contigs and the gVCF form, merges it into range.header and
// writes its slots of caches, sampleIndex and modelFlags. Throws
// InvalidArgument (or the VCFCache errors) at the first bad input.
void openGVCFInputs(const std::vector<std::string>& paths, GVCFInputRange& range,
                    std::vector<std::unique_ptr<VCFCache>>& caches, std::vector<std::vector<int32_t>>& sampleIndex,
                    std::vector<uint8_t>& modelFlags, const std::vector<Contig>& contigs,
                    const std::map<std::string, int>& contigIndex);

// Sets the ploidy of each sample column of the first record from its GT
// (columns[k] is where sample k lands in ploidies; negative: nowhere).
void firstRecordPloidies(const VCFCache::Event& first, const std::vector<int32_t>& columns,
                         std::vector<int32_t>& ploidies);

// Removes the plain GVCFBlock lines ("GVCFBlock...=...", every line of the
// same key) and the ALT NON_REF, FILTER LowQual and INFO END items.
void dropGVCFHeaderLines(VCFHeader& header);

#endif
