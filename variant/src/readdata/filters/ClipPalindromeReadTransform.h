#ifndef READDATA_CLIPPALINDROMEREADTRANSFORM_H
#define READDATA_CLIPPALINDROMEREADTRANSFORM_H

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/Contig.h"
#include "readdata/ReadFilter.h"

class BAMRead;

// Hard-clips the clipped 5' end of a proper-pair read when, reverse
// complemented, it reads the reference at the other end of the fragment.
class ClipPalindromeReadTransform : public ReadFilter {
public:
    explicit ClipPalindromeReadTransform(const std::string& name) : ReadFilter(name) {}
    ~ClipPalindromeReadTransform() override;
    Read* filter(Read* read) override;
    bool parse(const char* settings) override;
    bool init(const ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
    ReadTransform* clone(FAHandle* reference) const override;
    static void printHelp(const char* name);

    double minMatchFraction = 0.9;
    int32_t minPalindromeSize = 5;

private:
    // Reference bases of [start, end) on contig, null when out of the contig.
    const char* referenceBases(const char* contig, int64_t start, int64_t end);

    FAHandle* reference_ = nullptr;
    // The last fetched window.
    const char* winContig_ = nullptr;
    uint32_t winContigLen_ = 0;
    uint32_t winStart_ = 0, winEnd_ = 0;
    std::vector<char> winBases_;
    std::vector<uint32_t> cigar_;
    bam1_t* scratch_ = nullptr;
};

// A new read from read without head leading and tail trailing bases (and as
// many BI/BD characters), with the given CIGAR and everything else unchanged;
// it keeps the read group and gets the old read's spare room. scratch is a
// reusable record (allocated on first use).
Read* buildClippedRead(const Read* read, bam1_t*& scratch, const uint32_t* cigar, int ncigar,
                       int head, int tail);

#endif
