#ifndef READDATA_CRAMINDEX_H
#define READDATA_CRAMINDEX_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/BamIndex.h"

// One line of a .crai: a slice, or one reference's run of records in a slice
// holding several.
struct CramIndexEntry {
    int32_t refId;
    int32_t start;       // 0-based
    int32_t span;
    int64_t containerOffset;
    int32_t sliceOffset;  // landmark in the container data
    int32_t sliceSize;
    int32_t ordinal;      // slice index in its container (loaded entries only)
};

// The index of a CRAM input: its .crai, or a .bai over CRAM virtual offsets
// (container offset << 16 | slice index).
class CramIndex : public BamIndexBase {
public:
    // Finds and loads the index of a CRAM file; throws InvalidArgument when
    // there is none or it cannot be loaded.
    explicit CramIndex(const std::string& cramPath);
    ~CramIndex() override;

    void done() override;
    int query(int tid, uint32_t begin, uint32_t end, std::vector<VOffsetRange>& chunks) override;

    // Reads a .crai (gzip-compressed text). False with `why` set when it
    // cannot be read or names a reference id below -1; lines that do not
    // hold six numbers are ignored.
    static bool loadCrai(const std::string& craiPath, std::vector<CramIndexEntry>& entries, std::string& why);

    bool isCrai() const { return !bai_; }
    const std::vector<CramIndexEntry>& entries() const { return entries_; }

private:
    void indexEntries();
    void baiChunks(int tid, uint32_t begin, uint32_t end, std::vector<VOffsetRange>& chunks) const;

    std::vector<CramIndexEntry> entries_;
    // Per reference id + 1: positions in entries_, sorted by start.
    std::vector<std::vector<uint32_t>> byRef_;
    std::unique_ptr<BamIndex> bai_;
};

#endif
