#ifndef READDATA_BAMWRITER_H
#define READDATA_BAMWRITER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/ReadWriter.h"

class BAMHandle;
class BamIndex;
class BamIndexHelper;
class IOHandle;

// One record as the .bai builder needs it.
struct BamIndexRecord {
    int32_t tid;
    int32_t beg;     // 0-based start
    int32_t end;     // exclusive
    int32_t flag;
    int64_t offset;  // virtual offset of the record's first byte
};

// A part's index data: records not yet given to a builder, and the part
// builder holding the rest (offsets relative to the start of the part). A
// part that never outgrew one block has no file: its uncompressed records
// are in `held` and its index records' offsets are positions in `held`.
class BamIndexData : public WriterDataImpl {
public:
    BamIndexData() : builder(nullptr), inMemory(false) {}
    ~BamIndexData() override;
    BamIndexData(const BamIndexData&) = delete;
    BamIndexData& operator=(const BamIndexData&) = delete;
    int64_t heldBytes() const override { return (int64_t)held.size(); }

    std::vector<BamIndexRecord> records;
    BamIndexHelper* builder;
    bool inMemory;
    std::string held;
};

// Adds a part's index data to a builder with offsets + shift. Null data: nothing.
void mergeIndexData(BamIndexHelper* builder, BamIndexData* data, uint64_t shift);

// Opens a BAM for writing ("-" = standard output, or over io when given).
// With writeHeader (and a header) the header is written; with writeIndex as
// well, a fresh index for indexPath and a builder bound to it are returned.
void bam_open_for_write(const std::string& path, bam_header_t* header, int writeHeader, int level,
                        BAMHandle*& handle, const std::string& indexPath, BamIndex*& index,
                        BamIndexHelper*& builder, int writeIndex, IOHandle* io = nullptr);

// The BAM writer. While it writes it queues each record's position and
// offset for the index; with a pool, offsets are provisional (block serial
// based) until the stream layer reports where each block landed.
class BamWriter : public ReadWriter {
public:
    BamWriter(const std::string& path, const std::map<std::string, std::string>& options);
    ~BamWriter() override;

    void open(const char* path, bam_header_t* header, int writeHeader, int writeIndex) override;
    // Holds the part in memory, uncompressed, until it outgrows one block:
    // small shards then cost no file and no compressed block of their own.
    void openPart(bam_header_t* header, const std::function<std::string()>& makePath) override;
    int doneBam() override;
    int write(bam1_t* b) override;
    void setThreads(thread_coop* pool) override;

    // The index file of the current whole file.
    const std::string& indexPath() const { return indexPath_; }

    enum { INDEX_BATCH = 1024 };

private:
    void reset(const char* path, bam_header_t* header, int writeHeader, int writeIndex);
    // A record held in memory: 1; 0 when the part moved to its file first
    // (the record is then the caller's to write); -1 on failure.
    int hold(bam1_t* b);
    int spill();
    int doneHeld();
    void addIndexRecord(int32_t tid, int32_t beg, int32_t end, int32_t flag);
    void flushIndexRecords(int64_t endOffset);
    void translateAsyncRecords(uint64_t provisionalEnd, uint64_t realEnd);
    static void onBlockWritten(void* data, uint64_t uoffset, uint64_t coffset);
    static int64_t asyncPoolMem(void* data, int64_t query);

    BAMHandle* handle_;
    bam_header_t* header_;
    BamIndex* index_;
    BamIndexHelper* fileBuilder_;
    BamIndexData recordData_;
    thread_coop* pool_;
    std::vector<BamIndexRecord> asyncBIData_;
    size_t asyncHead_;  // first record of asyncBIData_ still provisional
    std::string indexPath_;
    // Part held in memory: its bytes, the maker of its file, the pool asked
    // for before there was a file.
    bool inMemory_;
    std::string held_;
    std::function<std::string()> makePart_;
    thread_coop* heldPool_;
};

#endif
