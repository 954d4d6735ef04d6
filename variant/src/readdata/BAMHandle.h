#ifndef READDATA_BAMHANDLE_H
#define READDATA_BAMHANDLE_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/IOHandle.h"
#include "readdata/bam1.h"

class BamIndexBase;
class RuntimeError;
// (begin, end) virtual offsets; the same type as in BamIndex.h.
typedef std::pair<uint64_t, uint64_t> VOffsetRange;
class FAHandle;
class thread_coop;

// A read file (BAM or CRAM) opened for reading records by region or for
// writing them. Records use the classic bam1_t layout.
class BAMHandle {
public:
    // Counters of one handle; a clone adds into its parent's.
    struct Stats {
        int64_t fetches = 0;
        int64_t seeks = 0;
        int64_t blockChanges = 0;
        int64_t records = 0;
    };

    // The region iterator of a handle. After fetch(), next() hands out the
    // records of the region one by one.
    class FetchState {
    public:
        explicit FetchState(BAMHandle* handle);
        virtual ~FetchState();
        // Positions on the records overlapping [begin, end) of reference tid
        // (0-based, end exclusive); tid < 0: the records without coordinates.
        // A region that starts where the previous one ended, on the same
        // reference, reads on and yields only records not handed out yet.
        virtual void fetch(int tid, uint32_t begin, uint32_t end);
        virtual void seek(uint64_t voffset);
        // The next record of the region, or null at its end. The record is
        // reused by the following call. Throws RuntimeError on a read error.
        bam1_t* next();
        // For the region fetch() just set: the caller also drops records
        // that start before minPos, and, when dropBy is given, those whose
        // reference end (at least one base past their start) is at or
        // before it, so the reader may pass over them unbuilt.
        void dropAlso(int64_t minPos, int64_t dropBy) {
            dropBefore = minPos;
            dropEndingBy = dropBy;
        }
        // True when another reader of the file has shown that the records
        // reaching b on contig t lie past the block this one reads, so a
        // fetch from b seeks ahead rather than reading through.
        bool hintedPast(int t, uint32_t b);

        BAMHandle* handle;
        bam1_t* current;   // buffer handed out by next()
        bam1_t* last;      // read ahead past the region, returned first by a continuing fetch
        bool hasLast;
        int tid;
        uint32_t begin, end;
        size_t chunk;
        std::vector<VOffsetRange> chunks;
        bool active;       // a region is set and not exhausted
        bool started;      // fetch() was called at least once
        bool readOn;       // no chunk limits: read until past the region
        bool canContinue;  // the next adjacent region may read on
        bool atChunksEnd = false;  // the region ended with its last chunk, not at a record past it
        // A continuing region sought ahead: an adjacent region after it that
        // cannot read on still yields only records not handed out yet.
        bool soughtOnward = false;
        int64_t skipBefore = -1;  // records starting before it were handed out
        bool afterSeek;    // nothing read since the last seek
        uint64_t seekedTo = 0;
        int64_t dropBefore = -1;
        int64_t dropEndingBy = INT64_MIN;
        // A region read whole from the index: its first overlapping record's
        // offset becomes a hint for the file's other readers.
        // So does its last one, for what lies past the ends of those before.
        bool hinting = false;
        bool noteFirst = false;
        uint64_t hintFile = 0;
        uint64_t currentAt = 0;  // where `current` was read, while hinting
        int64_t seenEnd = 0;     // the farthest end of the region's records so far
        uint64_t lastAt = 0;
        int64_t lastFrom = -1;
        bool seam = false;  // after the seek, before a record at or past begin + seamReach
        // How far past a sought region's begin the reader of the region
        // before reads on at its end: the blocks up to there are seam blocks.
        uint32_t seamReach = 0;

    protected:
        bool readOne(bam1_t*& b);
        void continueByIndex();
        // Hands the region's last hint to the file's other readers.
        void endRegion();
        // The error for an index offset where the file holds no record of the
        // region's contig.
        RuntimeError indexMismatchAt(uint64_t voffset, const char* what) const;
    };

    BAMHandle(const char* path, const char* format);
    BAMHandle(IOHandle* io, const char* path, const char* format);
    virtual ~BAMHandle();

    virtual int open(const char* mode) = 0;
    virtual int close() = 0;
    virtual void setReference(FAHandle* ref) { reference_ = ref; }
    virtual bool setOptions(const std::map<std::string, std::string>& options) { return true; }
    virtual BAMHandle* clone() = 0;
    virtual int error() const { return err_; }
    virtual const char* errorText() const { return errText_.c_str(); }
    virtual int setBlockCallback(thread_coop* pool, IOHandle::BlockCallback cb, void* data,
                                 IOHandle::MemoryCallback mem) { return 0; }
    virtual FetchState* newFetchState() { return new FetchState(this); }
    // Reading: idle threads of pool inflate up to depth batches of blocks
    // ahead of the reader (see BGZFHandle::set_prefetch); nothing for inputs
    // without such blocks.
    virtual void readAhead(thread_coop* pool, int depth) {}
    virtual int readHeader() = 0;
    virtual int writeHeader() = 0;
    // Reads past the file's header again, keeping the current header.
    virtual int rereadHeader() = 0;
    // Positions the handle on the first record without coordinates.
    virtual int seekNoCoor() = 0;
    // Reads the next record (allocating it when null): > 0 with a record,
    // 0 at the end, < 0 on error (error() / errorText() tell why).
    virtual int bam_read1(bam1_t*& b) = 0;
    // Passes over the next records that the fetch in `state` would drop
    // (placed on an earlier contig, or on its contig ending at or before its
    // begin or starting before its dropBefore or ending by its
    // dropEndingBy) and that start before the virtual offset `below`,
    // without building them; stops at any record it cannot vouch for, which
    // bam_read1 then reads. Returns how many it passed.
    virtual int passRecords(FetchState& state, uint64_t below) { return 0; }
    // The identity under which readers of this file share seek hints; 0 for
    // none.
    virtual uint64_t hintFile() { return 0; }
    // Between a seek to a region and its first record: what is read now
    // the reader of the region before reads too.
    virtual void keepSeam(bool on) {}
    virtual int write(const bam1_t* b) = 0;
    virtual int64_t tell() = 0;
    virtual int seek(int64_t voffset) = 0;
    virtual int flush() = 0;
    // The handle owns the index from then on.
    virtual void setIndex(BamIndexBase* index);
    // The header written by writeHeader(); not owned. Null detaches it.
    virtual void setHeader(bam_header_t* header) { header_ = header; }
    virtual int eofMarkerSize() const = 0;
    virtual const char* indexSuffix() const = 0;
    // Records the index knows of (placed, unplaced, without coordinates).
    virtual int64_t noCoorCount() const;
    virtual bool isBAM() const = 0;

    // Opens a read file for reading: CRAM by its magic, otherwise BAM. With
    // withIndex the index is loaded too. Throws on failure.
    static BAMHandle* create(const char* path, FAHandle* reference, int withIndex);
    static BAMHandle* create(IOHandle* io, const char* path, const char* format, FAHandle* reference,
                             int withIndex);
    // Drops what is cached for a reference handle before it is deleted.
    static void releaseReference(FAHandle* reference);

    const std::string& path() const { return path_; }
    const std::string& format() const { return format_; }
    bam_header_t* header() const { return header_; }
    BamIndexBase* index() const { return index_; }
    FAHandle* reference() const { return reference_; }
    Stats& stats() { return stats_; }

protected:
    void setError(int code, const char* text);
    // Shares another handle's index and counters without owning them.
    void shareFrom(BAMHandle* parent);

    std::string path_;
    std::string format_;
    bam_header_t* header_;
    BamIndexBase* index_;
    bool ownIndex_;
    FAHandle* reference_;
    IOHandle* io_;
    int err_;
    std::string errText_;
    Stats stats_;
    Stats* statsOut_;
};

#endif
