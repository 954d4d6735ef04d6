#ifndef ALGO_ASSEMBLER_SOFTCLIPEXTENSION_H
#define ALGO_ASSEMBLER_SOFTCLIPEXTENSION_H

// Soft-clipped read ends aligned to the reference next to where they leave
// the alignment: equal and nested clips of a position form one group, whose
// alignment yields alleles with the group's read count as support.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/LocusFeatures.h"

class Read;

struct SoftClipExtension {
    // As keyed in LocusSoftClip: a leading clip reversed, a trailing one forward.
    std::string sequence;
    // Ascending by address, for binary search; a read may repeat.
    std::vector<const Read*> reads;
    // (position, allele) in position order.
    std::vector<std::pair<int, std::string>> generated;

    bool hasRead(const Read* r) const;
};

struct LocusSoftClipInfo {
    std::vector<SoftClipExtension> leading;
    std::vector<SoftClipExtension> trailing;
};

// Groups, aligns and extends the clips that collectLocusFeatures recorded
// over [start, end), adding their alleles to features; infos gets one entry
// per position. A group aligns with a score of at least thresh per clip base
// or adds nothing; so does a leading group at the window's first position,
// which has no reference on its left.
void handleSoftClips(Locus start, Locus end, const uint8_t* ref, const std::vector<LocusSoftClip>& softClips,
                     std::vector<LocusFeatureSet>& features, std::vector<LocusSoftClipInfo>& infos, int thresh);

// "leading softclip at contig:pos seq generates pos:allele ..." lines of the
// position's groups (leading ones only when withLeading).
void printSoftClipInfo(FILE* out, const char* contig, Locus pos, const LocusSoftClipInfo& info, bool withLeading);

#endif
