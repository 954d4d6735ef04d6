#ifndef READDATA_GVCFWRITER_H
#define READDATA_GVCFWRITER_H

#include <string>

#include "readdata/GQBlock.h"
#include "readdata/VCFWriter.h"

// The VCF writer that joins gVCF reference blocks across shard seams. Each
// shard hands over its first and last block unwritten; the writer keeps the
// last block of everything merged so far pending and decides at every seam
// whether it and the next block become one record. A shard whose first
// records already lie under the pending block is reconciled with it. In a
// part of a sharded run (noOptimize) the open blocks at the edges go out as
// "#FGQB" lines that merging the parts reads back. Without blocks it is a
// plain VCFWriter.
class GVCFWriter : public VCFWriter {
public:
    struct Result : VCFWriter::Result {
        GQBlock first;  // the shard's first block, not in the temporary file
        GQBlock last;   // the block still open at the shard's end
    };

    GVCFWriter(const char* label, const GenomeIndex::Param& param);

    void merge(VCFWriter::Result* result, IOHandle* tmp) override;
    VCFWriter* clone() override;
    // Appends one part of a sharded run, joining its edge blocks.
    void merge(const char* path) override;
    using VCFWriter::merge;

    // Fills a block from a written reference-block record; start and end are
    // set by the caller.
    static void parseGQBlock(GQBlock& block, const char* format, const char* sample);
    // The seam between an earlier block b1 and a later b2: afterwards b1 holds
    // what must be written now (maybe empty), b2 the block that goes on.
    static void mergeGQBlock(GQBlock& b1, GQBlock& b2);
    // Writes a block and empties it: mode 0 a record, 1 an FGQB line, -1 an
    // FGQB line that opens the current contig.
    void flushBlock(GQBlock& block, int mode);

    GQBlock pending;
    bool atContigStart = false;

private:
    void flushBlock(GQBlock& block, int mode, const std::string& contig);
    // Drops the shard's leading records that the pending block covers; k and
    // o are the count dropped and the offset after the last of them.
    void reconcile(IOHandle* tmp, GenomeIndex::ContigIndex* tci, GQBlock& first, int& k, int64_t& o);

    char* line_ = nullptr;
    size_t cap_ = 0;

public:
    ~GVCFWriter() override;
};

#endif
