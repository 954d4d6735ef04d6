#ifndef READDATA_GENOMEINDEX_H
#define READDATA_GENOMEINDEX_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "readdata/Contig.h"

class BlockMap;
class IOHandle;

// The index of a position-sorted text file (VCF): per contig, the file ranges
// that may hold the records overlapping a genomic range. Two families: the
// ".idx" index of plain files (LinearIndex) and the tabix/CSI index of BGZF
// files (Tabix). Offsets are handle positions: virtual offsets for BGZF files,
// byte positions otherwise.
class GenomeIndex {
public:
    struct Param {
        std::string format;     // format name of the indexed text ("vcf")
        uint8_t noOptimize = 0; // no bin widening / merging of small bins
        uint8_t coarse = 0;     // wider bins: new linear contig indexes; lazy tabix contigs
        uint8_t lazyLoad = 0;   // tabix: contigs loaded while in use
    };

    // (begin, end) offsets of the data file.
    typedef std::pair<off_t, off_t> Chunk;

    class ContigIndex {
    public:
        explicit ContigIndex(const char* name)
            : name(name ? name : ""), startOffset(0), endOffset(0), pos(0), count(0) {}
        virtual ~ContigIndex() {}

        // Appends the chunks that may hold records overlapping [start, end);
        // true when there are any.
        virtual bool query(uint32_t start, uint32_t end, std::vector<Chunk>& chunks) const = 0;
        virtual void setStart(off_t offset) { startOffset = endOffset = offset; }
        // After the contig's last record.
        virtual void done() {}
        // The record [start, end) was written; the output now stands at offset.
        virtual void add(uint32_t start, uint32_t end, off_t offset) = 0;
        // The records of other (same kind, another file) were copied to the end
        // of this output; map tells where they landed (empty: a byte copy).
        virtual void add(const ContigIndex& other, const BlockMap& map) = 0;
        // The first count records were removed; the data now begins at offset.
        virtual void skip(int count, off_t offset) = 0;

        std::string name;
        off_t startOffset;
        off_t endOffset;
        uint32_t pos;    // start of the last record added
        uint32_t count;  // records

    protected:
        // Where an offset of other lands in this output.
        off_t translate(const ContigIndex& other, const BlockMap& map, off_t x) const;
    };

    explicit GenomeIndex(const Param& param);
    virtual ~GenomeIndex();
    GenomeIndex(const GenomeIndex&) = delete;
    GenomeIndex& operator=(const GenomeIndex&) = delete;

    virtual GenomeIndex* clone() const = 0;
    virtual ContigIndex* newContigIndex(const char* name) = 0;
    // Reads the index belonging to the data file; prints why on failure.
    virtual bool load(const char* path) = 0;
    // Writes the index next to the data file; prints why on failure.
    virtual bool save(const char* path) = 0;
    virtual ContigIndex* getContigIndex(const char* name);
    virtual void releaseContigIndex(ContigIndex* ci);
    virtual const std::vector<Contig>& contigs() const { return contigs_; }
    virtual void setContigs(const std::vector<Contig>& contigs);

    // Registers a finished contig index and takes ownership. A contig that
    // already has one throws RuntimeError (ci is deleted all the same).
    void addContigIndex(ContigIndex* ci);
    uint32_t total() const { return total_; }
    const Param& param() const { return param_; }
    // Kind of the index file that load() read or save() writes: ".idx",
    // ".tbi" or ".csi".
    virtual const char* extension() const = 0;

    // For reading: an existing index file decides the family (".idx" first),
    // else the name (".gz": tabix). Never null. A local index file is found
    // by opening it, and load() reads it from that handle; `data`, when
    // given, is the open local data file, whose stat then answers the next
    // load()'s age check (it must stay open until load() returns).
    static GenomeIndex* create(const char* path, const Param& param, IOHandle* data = nullptr);
    // For a new output: the name alone decides, and stale index files of the
    // path are removed so that readers cannot pick them up.
    static GenomeIndex* createForOutput(const char* path, const Param& param);
    // Deletes path + ".idx", ".tbi" and ".csi" where they exist.
    static void removeIndexFiles(const char* path);
    // Sorts and joins chunks that overlap or touch (at shift 16: that meet in
    // one BGZF block); drops empty ones.
    static void mergeChunks(std::vector<Chunk>& chunks, unsigned shift);

protected:
    // Contig list names point at the map keys, so they live with the index.
    void pointNamesAtKeys();
    // The index file create() opened when its path is ipath, else null.
    std::unique_ptr<IOHandle> takeFound(const std::string& ipath);
    // Size and mtime (seconds) of the data file, -1 where unknown: from the
    // handle create() was given, else by path. The handle is used once.
    void dataFileStat(const char* path, int64_t& size, int64_t& mtime);

    Param param_;
    std::vector<Contig> contigs_;
    std::map<std::string, ContigIndex*> map_;
    uint32_t total_;

private:
    std::unique_ptr<IOHandle> found_;
    std::string foundPath_;
    IOHandle* data_ = nullptr;
};

#endif
