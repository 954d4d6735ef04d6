#ifndef ALGO_DEDUP_MATEINFOBYVCF_H
#define ALGO_DEDUP_MATEINFOBYVCF_H

// What the first duplicate-marking pass recorded about far mates: the
// score-info records of one region, looked up by the asking read's own
// position, name and pair end.

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/VCFCache.h"

class Read;
class thread_coop;

struct MateInfo {
    int32_t pos5 = 0;
    int32_t score = 0;
    int32_t flag = 0;
    int32_t serial = 0;
    int32_t mateEnd = 0;           // 0 after loading; the caller may fill it in
    std::vector<uint32_t> cigar;   // BAM encoding; an unknown operation is 0xffffffff
};

class MateInfoBase {
public:
    virtual ~MateInfoBase() {}
    // The record of the read's mate, or null; valid until the next load.
    virtual MateInfo* lookup(const Read* read) = 0;
};

// Names of one load, copied into 1 MiB blocks.
struct ScoreInfoNameBlocks {
    static constexpr size_t kBlock = 1 << 20;
    std::deque<std::unique_ptr<char[]>> blocks;
    size_t used = kBlock;  // of the last block
    const char* copy(const char* s, size_t len);
};

// The output of parsing one chunk of records.
struct ScoreInfoTaskData {
    struct Entry {
        uint32_t pos;
        int32_t key;
        const char* name;
        MateInfo info;
    };
    std::deque<Entry> entries;
    ScoreInfoNameBlocks names;
    bool error = false;
    // Where the first bad record of the chunk is.
    std::string errorAt;
};

// Parses events [first, last); stops at the first malformed record.
void parseScoreInfoEvents(ScoreInfoTaskData& data, const std::vector<const VCFCache::Event*>& events, size_t first,
                          size_t last);

// The key word of a record or an asking read: the name hash shifted left by
// one, or-ed with the given pair-end bit.
int32_t scoreInfoKey(const char* name, int endBit);

class MateInfoByVcf : public MateInfoBase {
public:
    static constexpr size_t kChunk = 20000;

    // Replaces the map with the records of events (file order). Throws
    // RuntimeError when a record is malformed.
    void load(const std::vector<const VCFCache::Event*>& events, thread_coop* pool);
    MateInfo* lookup(const Read* read) override;

    size_t size() const { return map_.size(); }
    // Chunks of the last load.
    size_t chunks() const { return chunks_; }

private:
    struct Key {
        uint32_t pos;
        int32_t key;
        const char* name;
        bool operator<(const Key& o) const {
            if (pos != o.pos) return pos < o.pos;
            if (key != o.key) return key < o.key;
            return strcmp(name, o.name) < 0;
        }
    };
    std::map<Key, MateInfo> map_;
    std::deque<std::unique_ptr<char[]>> names_;
    size_t chunks_ = 0;
};

#endif
