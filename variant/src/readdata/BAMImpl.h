#ifndef READDATA_BAMIMPL_H
#define READDATA_BAMIMPL_H

#include <cstddef>
#include <cstdint>

#include "readdata/BAMHandle.h"

class BGZFHandle;

// A BAM file: BGZF-compressed header and records. Nothing is opened before
// open(). A stream handle given to the constructor is owned by this handle
// once opened.
class BAMImpl : public BAMHandle {
public:
    explicit BAMImpl(const char* path);
    BAMImpl(IOHandle* io, const char* path);
    ~BAMImpl() override;

    // "r", or "w" with an optional level digit(s). Throws RuntimeError
    // "Failed to open %s: %s\n" when the file cannot be opened.
    int open(const char* mode) override;
    int close() override;
    // A reader on the same file at its first record, sharing this handle's
    // header, index and counters (this handle must outlive it).
    BAMHandle* clone() override;
    int setBlockCallback(thread_coop* pool, IOHandle::BlockCallback cb, void* data,
                         IOHandle::MemoryCallback mem) override;
    void readAhead(thread_coop* pool, int depth) override;
    int readHeader() override;
    int writeHeader() override;
    int rereadHeader() override;
    int seekNoCoor() override;
    int bam_read1(bam1_t*& b) override;
    int passRecords(FetchState& state, uint64_t below) override;
    uint64_t hintFile() override;
    void keepSeam(bool on) override;
    int write(const bam1_t* b) override;
    int64_t tell() override;
    int seek(int64_t voffset) override;
    int flush() override;
    void setHeader(bam_header_t* header) override;
    int eofMarkerSize() const override { return 28; }
    const char* indexSuffix() const override { return ".bai"; }
    bool isBAM() const override { return true; }
    // Appends an encoded record: `len` bytes from the reference index on,
    // without the leading block size.
    virtual int writeRecord(const uint8_t* data, uint32_t len);
    // The 36 bytes that precede a record's data in the file (its size, the
    // core fields and the bin); null, or why the record cannot be written.
    static const char* encodeCore(const bam1_t* b, uint8_t* out);

    // Ends the current BGZF block first when `size` more bytes would not fit
    // in it. Throws RuntimeError "Failed to write to %s: %s\n" on failure.
    int reserveBlock(size_t size);
    // Virtual offset of the first record (after readHeader or writeHeader).
    int64_t firstRecordOffset() const { return firstRecord_; }
    // Puts the reader at the first record. The block there is read when
    // records are, not now: most readers seek by the index first.
    void rewindToFirstRecord() { atFirstPending_ = true; }
    IOHandle* stream();

private:
    bool readExact(void* buf, size_t n, size_t& got);
    int failRead(const char* why);
    int failWrite();
    void dropOwnedHeader();

    BGZFHandle* bgzf_;
    bool writing_;
    bool ownHeader_;
    int64_t firstRecord_;
    bool skipPlaced_;  // reading towards the unplaced records from an inexact offset
    bool atEnd_;       // seekNoCoor found no unplaced records
    bool atFirstPending_ = false;  // at the first record, its block not sought yet

    // Seeks to the first record if that is still pending.
    int settle() { return atFirstPending_ ? seek(firstRecord_) : 0; }
};

#endif
