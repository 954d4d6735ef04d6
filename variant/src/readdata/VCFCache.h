#ifndef READDATA_VCFCACHE_H
#define READDATA_VCFCACHE_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/Contig.h"
#include "readdata/GenomeIndex.h"

class FAHandle;
class IOHandle;
class VCFHeader;

// Reads an indexed VCF (bgzip with ".tbi"/".csi", or plain with ".idx") by
// range. Callers move forward through a contig with advance() and take the
// records overlapping a range with fetch(); records stay at their address
// while they are cached.
class VCFCache {
public:
    // One tokenised data line. The tabs from CHROM to FORMAT are replaced by
    // NUL; the sample columns stay one tab-joined text. A column spans
    // [offset, next offset - 1); a missing column points at the empty text at
    // the line end.
    struct Event {
        char* line = nullptr;  // CHROM
        int32_t pos = 0;       // 0-based
        int32_t end = 0;       // exclusive: INFO END when present, else POS + REF length
        int32_t oid = 0, oref = 0, oalt = 0, oqual = 0, ofilter = 0, oinfo = 0, oformat = 0;
        int32_t osample = 0;     // first sample
        int32_t osampleEnd = 0;  // just past the first sample's tab or NUL
        int32_t ncols = 0;       // columns after POS
        off_t offset = -1;       // where the line starts in the file

        // Copies and tokenises one line (a trailing newline is dropped).
        // Negative for a malformed line.
        int parse(const char* text, size_t len);

        const char* chrom() const { return line; }
        const char* id() const { return line + oid; }
        const char* ref() const { return line + oref; }
        int refLength() const { return oalt - oref - 1; }
        const char* alt() const { return line + oalt; }
        const char* qual() const { return line + oqual; }
        const char* filter() const { return line + ofilter; }
        const char* info() const { return line + oinfo; }
        const char* format() const { return line + oformat; }
        // All sample columns, tab-joined.
        const char* samples() const { return line + osample; }
        // The line's length as parsed (without its line feed).
        size_t length() const { return len_; }

        // Asks the processor for the line buffer ahead of a parse.
        void prefetchText() const {
            const char* b = slice_.p ? slice_.p : buf_.data();
            __builtin_prefetch(b, 1);
            __builtin_prefetch(b + 64, 1);
        }
        // Lines that fit (with their padding) are parsed into this storage
        // of the owner's instead of a buffer of the record's own.
        void useSlice(char* p, size_t cap) {
            slice_.p = p;
            slice_.cap = cap;
        }

    private:
        // Only grows: zeroed padding past the line lets vector scans read
        // whole blocks.
        std::vector<char> buf_;
        size_t len_ = 0;
        // A copy parses into a buffer of its own, never into the slice.
        struct Slice {
            char* p = nullptr;
            size_t cap = 0;
            Slice() = default;
            Slice(const Slice&) {}
            Slice& operator=(const Slice&) { return *this; }
        } slice_;
    };

    static const int MAX_LINE = 1 << 28;

    VCFCache(const char* path, const GenomeIndex::Param& param);
    // A clone for one worker: shares the index, reads through its own handle
    // and adds its counters to the parent's when destroyed.
    VCFCache(const VCFCache& other);
    ~VCFCache();
    VCFCache& operator=(const VCFCache&) = delete;

    // Switches to a contig (null releases it), dropping the cached records
    // when it changes.
    void setContig(const char* contig);
    // Drops the contig as setContig(nullptr) does and frees the storage of
    // every record, cached or kept for reuse. Called on the thread that read
    // the records, it frees them into that thread's heap.
    void release();
    // Makes the cache hold every record of the contig overlapping [start, end).
    // A start that moves back starts over.
    void advance(Locus start, Locus end);
    // Appends, in file order, the cached records with POS < end and END > start.
    void fetch(Locus start, Locus end, std::vector<const Event*>& out) const;

    // Reads the header from the start of the file; the position is kept.
    void readHeader(VCFHeader& header);
    // The header, then the first data record (null when there is none); the
    // position is kept. The record lives until the next call.
    const Event* peekFirstRecord(VCFHeader& header, std::vector<char>& buffer);
    // The index's contigs, lengths taken from the header's contig lines.
    std::vector<Contig> contigs();
    // Whether the header's contigs fit the reference (see checkHeaderContigs).
    bool checkContigs(const std::vector<Contig>& contigs, const std::map<std::string, int>& index,
                      bool strict);

    const std::string& path() const { return path_; }
    GenomeIndex* index() const { return index_; }
    uint64_t recordsRead() const { return recordsRead_; }
    uint64_t seeks() const { return seeks_; }
    // Records that advance() reads through rather than seek past (positions).
    static int32_t minSkip();

private:
    Event* newEvent();
    void recycle(Event* ev);
    void clearCache();
    void seekTo(off_t offset);
    // Reads on from the current position until the first record at or past
    // end, caching those that reach past start.
    void readOn(Locus start, Locus end);
    [[noreturn]] void corrupted(off_t lineOffset);

    std::string path_;
    IOHandle* fp_;
    GenomeIndex* index_;
    VCFCache* parent_;
    std::string contig_;
    GenomeIndex::ContigIndex* ci_;

    // file order; a vector keeps its capacity, so a warm cache reads on
    // without allocating (a deque takes a new block every 64 records)
    std::vector<Event*> cache_;
    // Each cached record's [pos, end), in cache order: the scans of advance
    // and fetch stay in one array instead of visiting every record.
    struct Span {
        int32_t pos, end;
    };
    std::vector<Span> spans_;
    // Records are made in blocks of growing size, each record with a slice
    // of text next to it: a warm cache reads on without allocating, and
    // most lines need no buffer of their own.
    struct Slot;
    std::vector<std::unique_ptr<Slot[]>> pool_;
    size_t poolSize_ = 0;
    std::vector<Event*> free_;
    std::unique_ptr<Event> peek_;

    bool positioned_;  // next_ is the offset of the next unread line
    bool eof_;         // the contig's records are all read
    off_t next_;
    int64_t filled_;   // records overlapping [lastStart_, filled_) are cached
    Locus lastStart_;
    char* line_;
    size_t cap_;
    std::vector<GenomeIndex::Chunk> chunks_;

    std::atomic<uint64_t> recordsRead_;
    std::atomic<uint64_t> seeks_;
};

// Compares a header's contig lines with the reference: a contig of another
// length fails; a contig missing from the reference fails only when strict;
// no common contig gives a warning. Prints the contig that differs.
bool checkHeaderContigs(VCFCache& cache, const VCFHeader& header, const std::vector<Contig>& contigs,
                        const std::map<std::string, int>& index, bool strict);
// True without a reference; otherwise opens the file and checks its contigs.
bool checkVcfFileContigs(const FAHandle* reference, const char* path, bool strict);

// A cursor over the INFO entries (sample -1) or over one sample's FORMAT
// keys paired with its values. index is -1 past the last entry.
class VcfFieldIterator {
public:
    VcfFieldIterator(const VCFCache::Event& event, int sample);
    bool next();

    int index;
    const char* key;
    int keyLength;
    const char* value;  // empty for a flag or a missing value
    int valueLength;

private:
    void load();
    const char* keys_;     // next key
    const char* keysEnd_;
    const char* values_;   // next value (samples), null when exhausted
    const char* valuesEnd_;
    char keySep_;
};

#endif
