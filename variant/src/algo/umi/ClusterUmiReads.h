#ifndef ALGO_UMI_CLUSTERUMIREADS_H
#define ALGO_UMI_CLUSTERUMIREADS_H

// Splitting a batch of reads (one UMI family of a tag-sorted input) into
// duplicate clusters without the duplicate-marking core: by 5' coordinates
// within a tolerance (optionally also by base edit distance), or by Hamming
// distance of equal-length reads. Strategies hold only a pointer to their
// options and may be shared by threads.

#include <cstdint>
#include <utility>
#include <vector>

#include "algo/dedup/DedupImpl.h"

class BAMRead;
class Read;
class ReadFileHeader;
struct UMIParam;

class ClusterUmiReads {
public:
    explicit ClusterUmiReads(const UMIParam* param) : param_(param) {}
    virtual ~ClusterUmiReads() = default;
    // Clears both outputs, then fills them; reads may be reordered. The
    // header is not read (may be null).
    virtual void cluster(const ReadFileHeader* header, std::vector<BAMRead*>& reads, PairedReadClusterArray& paired,
                         SingleReadClusterArray& single) const = 0;

protected:
    const UMIParam* param_;
};

// Pairs (and single reads) whose unclipped 5' coordinates lie within
// coord_cmp_tol of their predecessor in coordinate order, with equal
// contigs, strands, mapped bits and (duplex) order byte, and, when
// edit_dist_tol >= 0, bases within that edit distance. Each cluster's name
// is the CRC key of its first record; forward-reverse pairs on one contig
// widen the pair cluster's span (unless the rev_1640 switch is set).
class ClusterUmiReadsByCoord : public ClusterUmiReads {
public:
    using ClusterUmiReads::ClusterUmiReads;
    void cluster(const ReadFileHeader* header, std::vector<BAMRead*>& reads, PairedReadClusterArray& paired,
                 SingleReadClusterArray& single) const override;
};

// Reads bucketed by length; within a bucket, reads (pairs: both mates)
// within max_hamming_dist (pairs: twice that, summed) are linked and each
// connected set is one cluster; an unlinked read is a cluster of its own.
class ClusterUmiReadsSimple : public ClusterUmiReads {
public:
    using ClusterUmiReads::ClusterUmiReads;
    void cluster(const ReadFileHeader* header, std::vector<BAMRead*>& reads, PairedReadClusterArray& paired,
                 SingleReadClusterArray& single) const override;
};

// The CRC keys: 8 lower-case hex digits, least significant nibble first, of
// zlib crc32 over 4 zero bytes, the low 32 bits of both coordinates
// (little-endian), the strand bits and the order byte (pairs), or over 4
// zero bytes, the coordinate, the reverse bit and a zero byte (singles).
std::string pair_cluster_key(int64_t coord1, int64_t coord2, uint8_t strands, uint8_t order);
std::string single_cluster_key(uint32_t coord, uint8_t reverse);

// Edit distance with 64-bit cells; transpose 1 also counts a swap of two
// neighbours as one edit.
int64_t levenshtein_distance(const char* a, const char* b, uint64_t la, uint64_t lb, int transpose);
// (positions i < n with a[i] != b[i], n); n <= 0 gives (0, n).
std::pair<int32_t, int32_t> hamming_count(const char* a, const char* b, int32_t n);
int64_t read_edit_distance(const Read& a, const Read& b);
// Edit distance of s1 and s2; positions: the positions of s1 matched on the
// best common-subsequence path (most matches, then the largest quality sum
// when both quality arrays are given), ascending.
int64_t edit_distance_alignment(const char* s1, const char* s2, const uint8_t* q1, const uint8_t* q2, uint64_t len1,
                                uint64_t len2, std::vector<int32_t>& positions);

#endif
