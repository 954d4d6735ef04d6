#ifndef READDATA_VCFWRITER_H
#define READDATA_VCFWRITER_H

#include <array>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "readdata/GenomeIndex.h"

class IOHandle;
class VCFHeader;
class thread_coop;

// One VCF output (a file, or standard output for "-") and the index built
// while it is written. Records are written directly, contig by contig, or
// arrive as shard temporary files written by clones and appended in shard
// order, or as finished indexed VCF files appended whole. Appending copies
// bytes in bulk (whole compressed blocks) and carries the index entries over
// by offset translation; records are never parsed again.
//
// close() ends the output and saves the index; the destructor only releases
// what is still held (after a failure), without saving an index.
class VCFWriter {
public:
    // Per-shard state that a clone hands to its stage; owns `ci`.
    struct Result {
        virtual ~Result();
        GenomeIndex::ContigIndex* ci = nullptr;
    };

    // Index entries waiting for the final file offsets of their records: with
    // asynchronous compression a record's block address is known only once
    // the block has been compressed and written.
    class AsyncIndexCache {
    public:
        struct Entry {
            uint32_t start;
            uint32_t end;
            int64_t marker;
        };
        AsyncIndexCache(IOHandle*& output, GenomeIndex::ContigIndex*& current)
            : output_(output), current_(current) {}

        void enable(thread_coop* pool);
        // Right after the record's text was written.
        void add(uint32_t start, uint32_t end);
        // Completes every queued entry (waits for pending blocks).
        void flush();
        bool async() const { return async_; }
        size_t pending() const { return q_.size(); }
        // Back to synchronous entries (a new output is opened).
        void reset() { async_ = false; pool_ = nullptr; q_.clear(); }

    private:
        static void onBlock(void* data, uint64_t a, uint64_t b);
        IOHandle*& output_;
        GenomeIndex::ContigIndex*& current_;
        std::deque<Entry> q_;
        thread_coop* pool_ = nullptr;
        bool async_ = false;
    };

    // Scope of one record written directly: its text goes through printf,
    // its index entry is made when the guard goes out of scope.
    class RecordGuard {
    public:
        RecordGuard(VCFWriter* w, uint32_t start, uint32_t end) : w_(w), start_(start), end_(end) {}
        ~RecordGuard();
        RecordGuard(const RecordGuard&) = delete;
        RecordGuard& operator=(const RecordGuard&) = delete;
        ssize_t printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    private:
        VCFWriter* w_;
        uint32_t start_, end_;
    };

    VCFWriter(const char* label, const GenomeIndex::Param& param);
    VCFWriter(const VCFWriter&) = delete;
    VCFWriter& operator=(const VCFWriter&) = delete;

    // Byte copy of tci's range of tmp to the output; its index entries join
    // the current contig index.
    virtual void copy(IOHandle* tmp, GenomeIndex::ContigIndex* tci);
    // Appends a shard; a null result (or one without ci) finishes the current
    // contig only.
    virtual void merge(Result* result, IOHandle* tmp);
    virtual ~VCFWriter();
    // A writer of the same family for one worker thread; it shares this
    // writer's index for making contig indexes, which travel in its results.
    virtual VCFWriter* clone();
    virtual void open(const char* path);
    virtual void close();
    virtual void beginContig(const char* contig);
    virtual void endContig(Result* result);
    // Appends a finished indexed VCF file (header compared with the first one).
    virtual void merge(const char* path);
    virtual void writeHeader(VCFHeader* header);
    virtual void setThreadCoop(thread_coop* pool);

    // Appends one shard's temporary file; the caller removes the file. A
    // null or empty path is a shard that made no file, so holds no record.
    void mergeTempFile(Result* result, const char* path);

    // The output position (0 before anything was written).
    int64_t position();
    // Throws the write failure when the output is in error.
    void checkOutput();

    std::string label;
    std::string path;
    IOHandle* output = nullptr;
    IOHandle* opener = nullptr;
    GenomeIndex* index = nullptr;
    GenomeIndex::ContigIndex* current = nullptr;
    GenomeIndex::Param param;
    AsyncIndexCache cache;
    std::vector<std::array<unsigned char, 16>> headerDigests;
    bool isClone = false;

    // The current contig is over: registered when it holds records (or the
    // output is a part of a sharded run), dropped otherwise.
    void finishContig();
    // Starts the current contig index at the output position.
    void startContig(const char* name);
    // Reads the header of a file to append: written to the output when it is
    // the first thing written, digested without command lines and compared
    // with the first appended file. Stops before the first line that does
    // not start with '#' (or, with fgqbEnds, at a "#FGQB\t" line); returns
    // that position.
    int64_t appendHeader(IOHandle* in, const char* file, bool writeLines, bool fgqbEnds);

protected:
    [[noreturn]] void throwWriteError();
};

#endif
