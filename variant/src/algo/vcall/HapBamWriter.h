#ifndef ALGO_VCALL_HAPBAMWRITER_H
#define ALGO_VCALL_HAPBAMWRITER_H

// The haplotype BAM of the assembly callers: a writer that sorts what the
// callers add per active region into coordinate order. The stage owns the
// final writer; every engine owns a copy writing one file per shard, and the
// stage appends those in shard order, dropping a region that two
// neighbouring shards both produced.
//
// Every record added carries a "ZH" tag beginning "A<region start>_<region
// end>"; merge relies on it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam1.h"

class Haplotype;
class ReadFileHeader;
class ReadHeaderBuilder;
class ReadWriter;
class thread_coop;
struct Interval;
struct ReadClip;

class HapBamWriter {
public:
    // The caller adds its program record to the builder first.
    HapBamWriter(const ReadFileHeader& input, ReadHeaderBuilder& builder,
                 const std::map<std::string, std::string>& options);
    // An engine's copy: shares the header, buffers and writes on its own.
    HapBamWriter(const HapBamWriter& other);
    HapBamWriter& operator=(const HapBamWriter&) = delete;
    virtual ~HapBamWriter();

    // The final output (header and .bai) or, for a copy, a shard file
    // (header, no index).
    void open(const char* path);
    // Takes ownership of a heap-allocated record.
    void add(bam1_t* record);
    // Writes the buffered records whose position is below pos.
    void flush(int pos);
    void close();
    // Before open: the compression level of the file (0 stores the blocks
    // as they are, for shard files that merge reads back at once).
    void setCompression(int level);
    // Compresses the open file's blocks on the pool's threads.
    void setThreads(thread_coop* pool);
    // Appends the shard file at path (see the .cpp), then deletes it.
    // Records at or past limit may wait for the next shard.
    void merge(const char* path, int limit);

    // The records of one region, tagged "A<start>_<end>": every haplotype as
    // a HAPLOTYPE read (template: the first clip's read) with ZH "..._H<j>",
    // then every clip's read with ZH "..._H<h>" and ZR "..._H<h>_R<k>", as
    // realigned[k] holds it or, when realigned[k].read is still clips[k].read,
    // cut to its clip (haplotype -1); its mapping quality from row k of the
    // clips x haplotypes likelihood matrix. Nothing without clips.
    void addRegion(const Interval& region, const std::vector<const Haplotype*>& haplotypes,
                   const std::vector<ReadClip>& clips, const std::vector<ReadClip>& realigned, const double* matrix,
                   bool edgeInsertionsToSoftClips);

    size_t buffered() const { return records_.size(); }
    bam_header_t* header() const { return header_; }

    // True when a comes after b in output order.
    static bool after(const bam1_t* a, const bam1_t* b);

private:
    void writeOne(bam1_t* b);
    void pop();

    std::vector<bam1_t*> records_;  // heap, first record in output order on top
    bam_header_t* header_;
    std::map<std::string, std::string> options_;
    ReadWriter* writer_;
    bool shardCopy_;
    int32_t curTid_;
    int32_t heldMaxPos_;
    int32_t lastRegionEnd_;
};

#endif
