#ifndef READDATA_CRAMINDEXHELPER_H
#define READDATA_CRAMINDEXHELPER_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "readdata/CramIndex.h"

class BamIndex;
class BamIndexHelper;
class IOHandle;

// Writes the .crai and/or the .bai of a CRAM file from its slice entries,
// given in file order. The .bai offsets are CRAM virtual offsets.
class CramIndexHelper {
public:
    // Outputs by CRAM_INDEX_OUTPUT_FORMAT (BOTH, CRAI, BAI, NONE; default
    // BOTH), unless indexName is given: a name ending in .bai or .crai is the
    // only output, an empty name means none. Throws on a bad choice or when
    // the .crai cannot be created.
    CramIndexHelper(const std::string& cramPath, int nRef, const char* indexName);
    ~CramIndexHelper();
    // The index files the constructor would write (empty: none); throws as
    // the constructor does for a bad choice.
    static void choosePaths(const std::string& cramPath, const char* indexName, std::string& crai,
                            std::string& bai);

    void add(const CramIndexEntry& e);
    void flush();
    // Writes what is queued, closes the .crai and saves the .bai.
    void finish();
    void merge_one();
    void merge();

    const std::string& craiPath() const { return craiPath_; }
    const std::string& baiPath() const { return baiPath_; }

private:
    void dropBai();

    std::string cramPath_, craiPath_, baiPath_;
    int nRef_;
    IOHandle* crai_ = nullptr;
    BamIndex* bai_ = nullptr;
    BamIndexHelper* builder_ = nullptr;
    std::deque<CramIndexEntry> queue_;
    int64_t prevContainer_ = -1;
    int32_t prevSlice_ = -1;
    int32_t ordinal_ = 0;
    uint64_t lastVoffset_ = 0;
    bool finished_ = false;
};

#endif
