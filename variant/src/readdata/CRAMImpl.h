#ifndef READDATA_CRAMIMPL_H
#define READDATA_CRAMIMPL_H

#include <map>
#include <string>

#include "readdata/BAMHandle.h"

class CramCodec;
class CramRef;

// A CRAM input read like a BAM file: bam1_t records, a bam_header_t header,
// region fetches through its .crai or .bai, and CRAM virtual offsets
// (container offset << 16 | slice index) where BAM has BGZF offsets.
class CRAMImpl : public BAMHandle {
public:
    explicit CRAMImpl(const char* path);
    CRAMImpl(IOHandle* io, const char* path);
    ~CRAMImpl() override;

    // Region iterator: the codec is told the region, so records before it
    // are passed over and a record of a later contig ends it.
    class FetchState : public BAMHandle::FetchState {
    public:
        explicit FetchState(CRAMImpl* h) : BAMHandle::FetchState(h) {}
        void fetch(int tid, uint32_t begin, uint32_t end) override;
        // Seeks even when already there: that restarts the slice.
        void seek(uint64_t voffset) override;
    };

    // "r" only (CRAM output is not part of this build). Throws RuntimeError.
    int open(const char* mode) override;
    int close() override;
    // Throws RuntimeError when the reference lacks a contig of the header or
    // gives it another length.
    void setReference(FAHandle* ref) override;
    // Read keys: verbose, decode_md, ignore_md5, ignore_crc32 (bam_compression
    // and async_pool_mem are accepted and ignored). Throws InvalidArgument.
    bool setOptions(const std::map<std::string, std::string>& options) override;
    BAMHandle* clone() override;
    BAMHandle::FetchState* newFetchState() override { return new FetchState(this); }
    int readHeader() override;
    int writeHeader() override;
    int rereadHeader() override;
    int seekNoCoor() override;
    int bam_read1(bam1_t*& b) override;
    int write(const bam1_t* b) override;
    int64_t tell() override;
    int seek(int64_t voffset) override;
    int flush() override;
    void setHeader(bam_header_t* header) override;
    int eofMarkerSize() const override { return 38; }
    const char* indexSuffix() const override { return ".crai"; }
    int64_t noCoorCount() const override { return 0; }
    bool isBAM() const override { return false; }

    CramCodec* codec() { return codec_; }
    // The reference cache entry of the handle's FASTA (shared by all CRAM
    // handles over it).
    CramRef* refHandle() const { return refHandle_; }

    // The keys of --cram_read_options / cram_write_options, on stderr.
    static void printOptionHelp(bool write);

private:
    void failRead();
    void freeOwnedHeader();

    CramCodec* codec_;
    CramRef* refHandle_ = nullptr;
    bool clone_;
    bool ownHeader_;
    bool atEnd_;  // seekNoCoor found no unplaced records
};

#endif
