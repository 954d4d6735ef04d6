#ifndef READDATA_CRAMCODEC_H
#define READDATA_CRAMCODEC_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/CramFraming.h"

class IOHandle;
class CramRefShare;

// The one place that talks to the CRAM decoder (htslib, public interface
// only). Records come out slice by slice: the slice being read is kept whole,
// so a seek back to its start costs no I/O. Positions are CRAM virtual
// offsets: container offset << 16 | slice index in the container.
// A codec belongs to one thread; clones read the same file on other threads.
class CramCodec {
public:
    // Error bits, first match wins in errorText().
    enum {
        ERR_LIB = 1, ERR_HEADER = 2, ERR_IO = 4, ERR_USAGE = 8, ERR_MEMORY = 16, ERR_REFERENCE = 32,
        ERR_OTHER = 64
    };

    // A decoded record, valid until the next call that reads or seeks.
    struct Record {
        int32_t tid, pos;
        uint16_t bin;
        uint8_t mapq;
        uint16_t flag;
        uint32_t nCigar;
        int32_t lSeq, mtid, mpos, isize;
        const uint8_t* name;  // with its NUL
        int lName;
        const uint8_t* rest;  // CIGAR, packed bases, qualities, aux
        int lRest;
    };

    struct Stats {
        int64_t containers = 0, slices = 0, rewound = 0, records = 0, skipped = 0, dropped = 0;
    };

    // True when the file starts with a CRAM file definition.
    static bool detect(const char* path);
    // Opens a local or "mmap://" path and reads its header; null with errno
    // set (0 for a damaged file) and `why` filled on failure.
    static CramCodec* open(const char* path, std::string& why);
    ~CramCodec();

    // A reader of the same file sharing the reference, options and the
    // counters (added to this codec's at close; close the clone first).
    CramCodec* clone();

    // The FASTA the decoder reads bases from. 0, or -1 when it cannot be used.
    int setReference(const char* fastaPath);
    // decode_md, ignore_md5, ignore_crc32, verbose; -1 for another name.
    int setOption(const std::string& name, int value);

    const std::string& headerText() const { return headerText_; }
    int nRef() const { return (int)refNames_.size(); }
    const std::string& refName(int i) const { return refNames_[(size_t)i]; }
    int64_t refLength(int i) const { return refLengths_[(size_t)i]; }
    int majorVersion() const { return major_; }
    int minorVersion() const { return minor_; }

    // Reading: records of an earlier reference or ending before begin are
    // passed over; a record of a later reference (or without one) ends the
    // data without being consumed. tid < 0: no range.
    void setRange(int tid, int64_t begin, int64_t end);
    // 1 with a record, 0 at the end of the data, -1 on error.
    int read(Record& r);
    int64_t tell() const;
    // 0, or -1 on error. A seek to the slice being read rewinds it.
    int seek(uint64_t voffset);
    // The same by container offset and slice; flags bit 0: slice is a byte
    // offset in the container's data (one of its landmarks), not an index.
    int seekToSlice(int64_t containerOffset, int slice, int flags);
    // Reads on to the first record without a reference; 0 (also at the end of
    // the data) or -1.
    int skipToUnplaced();

    int errorBits() const { return err_; }
    std::string errorText() const;
    const Stats& stats() const { return stats_; }
    const std::string& path() const { return path_; }

private:
    CramCodec();
    bool openReader(int64_t containerOffset);
    void closeReader();
    bool loadContainer(int64_t offset);
    bool loadSlice(int sliceIndex);
    // One record from the decoder into a record of ours; keeps the reader's
    // slice and record position.
    bool decodeNext(void* into);
    bool skipRecords(int count);
    // Decodes the current slice's records up to index i.
    bool decodeUpTo(size_t i);
    // Next container with records at or after offset; false at the end.
    // Makes the next record available (next_ < count_): 1, 0 at the end, -1.
    int ensureRecord();
    int fail(int bits, int savedErrno = 0);
    void fillRecord(Record& r, size_t i) const;

    std::string path_;      // as given, for messages
    std::string openPath_;  // what the decoder opens
    int major_ = 0, minor_ = 0;
    int64_t firstContainer_ = 0;
    int64_t fileSize_ = -1;
    std::string headerText_;
    std::vector<std::string> refNames_;
    std::vector<int64_t> refLengths_;

    void* root_ = nullptr;     // holds the header and the reference tables
    void* rootHeader_ = nullptr;
    CramCodec* parent_ = nullptr;
    void* reader_ = nullptr;   // decoder positioned at (readerContainer_, readerSlice_)
    int64_t readerContainer_ = -1;
    int readerSlice_ = 0;
    int readerRec_ = 0;        // records of readerSlice_ already decoded
    IOHandle* framingIo_ = nullptr;

    CramFraming::Container cont_;
    bool contValid_ = false;
    int slice_ = -1;           // slice held in records_
    std::vector<void*> records_;
    void* scratch_ = nullptr;
    size_t count_ = 0, next_ = 0, decoded_ = 0;
    bool atEnd_ = false;

    int rangeTid_ = -2;
    int64_t rangeBegin_ = 0, rangeEnd_ = 0;

    int decodeMd_ = 1, ignoreMd5_ = 0, ignoreCrc32_ = 0, verbose_ = 0;
    bool haveReference_ = false;
    std::string fasta_;

    int err_ = 0;
    int errno_ = 0;
    Stats stats_;
};


// Settings of CRAM encoding (the cram_write_options that reach the encoder).
struct CramEncodeSettings {
    int major = 3, minor = 0;
    int readsPerSlice = 10000;
    int slicesPerContainer = 1;
    int embedRef = 0, noRef = 0, multiRef = 0;
    int useBzip2 = 0, useLzma = 0;
    int useRans = -1;  // -1: when the version is 3.0 or later
    int level = -1;    // -1: the encoder's default
};

// Encodes records into CRAM containers with the public writer, each batch as
// a small file of its own (in memory), so that batches can be encoded on any
// thread in any order and give the same bytes. The caller lifts the data
// containers out of the result and frames them itself.
class CramEncoder {
public:
    // headerText: @SQ lines as in the output (M5 need not be present).
    // fasta may be null (no_ref). Null with `why` on failure.
    static CramEncoder* create(const std::string& headerText, const char* fasta, const CramEncodeSettings& s,
                               std::string& why);
    ~CramEncoder();
    CramEncoder(const CramEncoder&) = delete;
    CramEncoder& operator=(const CramEncoder&) = delete;

    // Encodes the records (name with its NUL, rest = CIGAR, bases, qualities,
    // aux) and appends the bytes of the data containers (those after the
    // header container, the end-of-file container left out). Safe to call
    // from several threads at once. 0, or -1 with `why`.
    int encode(const CramCodec::Record* recs, size_t n, std::vector<uint8_t>& out, std::string& why) const;
    const CramEncodeSettings& settings() const { return settings_; }

    // Keeps the contigs that encoders of this header (its @SQ names and
    // lengths) and reference load until the handle is dropped, so that the
    // streams of later parts find them loaded.
    static std::shared_ptr<void> keepReferences(const std::string& headerText, const char* fasta);

    // A long-lived writer: records go in batch after batch and containers
    // come out as the writer closes them, so the block compression it learns
    // on the first containers holds for the later ones. The first two
    // containers of a stream hold learningRecords() records each when that is
    // not 0: the writer tries every block method on them, and a tenth of the
    // records costs a tenth of the trials (a part of a file is a stream of its
    // own, so it learns afresh). One thread at a time.
    class Stream {
    public:
        ~Stream();
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        // 0, or -1 with `why`.
        int put(const CramCodec::Record* recs, size_t n, std::string& why);
        int put(const CramCodec::Record& r, std::string& why);
        // Appends the data containers written so far; with finish, the writer
        // closes its open container and the stream ends. 0, or -1 with `why`.
        int take(std::vector<uint8_t>& out, bool finish, std::string& why);

    private:
        friend class CramEncoder;
        Stream() {}
        void* fp_ = nullptr;
        void* hf_ = nullptr;
        void* header_ = nullptr;
        void* rec_ = nullptr;
        int readFd_ = -1;
        int64_t readAt_ = 0;
        bool headerSeen_ = false;
        int major_ = 3;
        std::shared_ptr<CramRefShare> share_;
        void* table_ = nullptr;  // the reference table borrowed from share_
        int lastTid_ = -1;
        int64_t count_ = 0;       // records put
        int learn_ = 0;           // records of each short container
        int basesPerSlice_ = 0;   // the writer's own limit, put back after a cut
    };
    // tid: the contig of the first records (a hint). Null with `why` on failure.
    Stream* openStream(int tid, std::string& why) const;
    // Records in each of the two short containers a stream starts with; 0
    // when its containers are all alike (few records per slice, several
    // slices or several contigs per container).
    int learningRecords() const;

private:
    friend class CramRefShare;
    CramEncoder() {}
    // withReference: the handle loads contigs through a table of its own.
    void* open(int& readFd, std::string& why, void** hfile = nullptr, bool withReference = true) const;

    std::string headerText_;
    CramEncodeSettings settings_;
    void* root_ = nullptr;  // checks the reference once, at creation
    int rootFd_ = -1;
    bool haveReference_ = false;
    std::string fasta_;
    std::shared_ptr<CramRefShare> share_;
};

#endif
