#ifndef ALGO_ASSEMBLER_LOCUSFEATURES_H
#define ALGO_ASSEMBLER_LOCUSFEATURES_H

// The alleles the reads of a window show at each reference position (one
// base; the empty text for a deleted position; inserted bases followed by
// the base of the position after them), and the high-quality soft-clipped
// read ends next to each position.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "readdata/Contig.h"
#include "readdata/ReadClip.h"

class Read;

struct LocusFeature {
    std::string bases;
    int support = 0;
};

struct LocusFeatureSet {
    Locus locus = 0;
    char refBase = 0;
    // One per addFeature call.
    int count = 0;
    // In the order the alleles were first added.
    std::vector<LocusFeature> features;
    std::map<std::string, int> featureIndex;

    void addFeature(const std::string& bases, int n);
};

// Soft-clip keys: longer first, equal lengths in byte order.
struct SoftClipKeyLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    }
};
typedef std::map<std::string, std::vector<const Read*>, SoftClipKeyLess> SoftClipMap;

struct LocusSoftClip {
    // Leading clips that end next to the position, stored reversed (reading
    // outward from the aligned part).
    SoftClipMap leading;
    // Trailing clips that begin at the position, reading forward.
    SoftClipMap trailing;
};

// Fills features (and, with extendSoftclip, softClips) with one entry per
// position of [start, end); ref holds that window's bases.
void collectLocusFeatures(Locus start, Locus end, const std::vector<ReadClip>& clips, const uint8_t* ref,
                          std::vector<LocusFeatureSet>& features, std::vector<LocusSoftClip>& softClips,
                          int minBaseQual, bool extendSoftclip, int minClipLength, int minMapQual);

// Keeps the well-supported alleles: positions with two or more go to multi,
// those with one that is not the reference base to single, both in
// position order. The kept sets count one per kept allele.
void filterLocusFeatures(const std::vector<LocusFeatureSet>& features, std::vector<LocusFeatureSet>& multi,
                         std::vector<LocusFeatureSet>& single, const FeatureGraphAssembler::Param& param);

// Whether the feature walks use a clip: long enough, mapped well enough, no
// bad mate, overlapping [start, end).
bool acceptFeatureClip(const ReadClip& clip, Locus start, Locus end, int minClipLength, int minMapQual);

// A clip's base qualities by read offset, capped in the mate overlap when
// the clip is linked to a mate; the buffer is reused across clips.
class ClipQualities {
public:
    void load(const ReadClip& clip);
    uint8_t operator[](int offset) const { return capped_ ? buf_[(size_t)(offset - base_)] : raw_[offset]; }

private:
    std::vector<uint8_t> buf_;
    const uint8_t* raw_ = nullptr;
    int base_ = 0;
    bool capped_ = false;
};

// True when every CIGAR operation before the 1-based index cidx is a hard
// clip: a soft clip there precedes the aligned part.
bool isLeadingClip(const Read& read, int cidx);

// Writes "Features at contig:pos(ref,count) allele(support) ..." and a
// newline; the empty allele prints as "-". With counts, those replace the
// supports.
void printLocusFeatureSet(FILE* out, const char* head, const char* contig, const LocusFeatureSet& set,
                          const std::vector<int>* counts = nullptr);

#endif
