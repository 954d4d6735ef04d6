#ifndef ALGO_REALIGN_REALIGNMATEFIXER_H
#define ALGO_REALIGN_REALIGNMATEFIXER_H

// Buffers the reads a Realigner engine passes on, in output order, makes the
// mate fields of pairs agree with any realignment and writes each read of
// the shard once it can no longer change. Reads of the widened margins are
// fixed for context but left to the neighbouring shard.

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "readdata/Contig.h"

struct AlgoContext;
class ReadWriter;
struct bam1_t;

// Exclusive end of a record from its CIGAR (position + 1 without one).
int32_t bam1_end(const bam1_t* b);
// Signed distance between the 5' ends of two mapped records on one contig
// (+1 / -1 so that it is never 0), 0 otherwise.
int32_t bam1_insert_size(const bam1_t* a, const bam1_t* b);
// Replaces MC by MC:Z:text (only removes it for an empty text).
void bam1_set_mc(bam1_t* b, const std::string& text);
// Replaces MQ by MQ:C:value (only removes it with removeOnly).
void bam1_set_mq(bam1_t* b, int value, bool removeOnly);

class RealignMateFixer {
public:
    enum { kModified = 1, kOwned = 2, kInBuffer = 4, kWritten = 8 };
    enum { kMateUnmapped = 1, kMateChanged = 2 };

    struct Item {
        // Copies position, mate position, insert size and bin from the record.
        Item(bam1_t* record, bool modified, bool owned) { set(record, modified, owned); }
        ~Item();
        void set(bam1_t* record, bool modified, bool owned);
        // Frees an owned record.
        void clear();
        Item(const Item&) = delete;
        Item& operator=(const Item&) = delete;

        // A is this item (the one waiting for its mate), B the new one.
        void fixMates(Item& other);
        bool modified() const { return flags & kModified; }
        bool owned() const { return flags & kOwned; }
        // Gives the item its own copy of its record.
        void ownRecord();

        bam1_t* record;
        int32_t pos;
        int32_t mpos;
        int32_t isize;
        uint16_t bin;
        uint8_t mateMapq = 0;
        uint8_t mateFlags = 0;
        std::string mateCigar;
        uint8_t flags = 0;
    };

    // Output order: contig (unsigned), position, strand, name, flag, MAPQ,
    // mate contig, mate position, insert size, bin, then the CIGAR, bases
    // and qualities block (shorter first).
    struct ItemLess {
        bool operator()(const Item* a, const Item* b) const;
    };

    RealignMateFixer(const AlgoContext* context, ReadWriter* writer, int32_t maxInsertSize, int32_t maxPosMove,
                     int32_t maxBuffered);
    virtual ~RealignMateFixer();
    RealignMateFixer(const RealignMateFixer&) = delete;
    RealignMateFixer& operator=(const RealignMateFixer&) = delete;

    // Frees everything held; writes from now on only the reads placed in
    // the context's current shard.
    void reset(Locus start);
    // A new item for a record (from a free list: no allocation per read
    // once warm); the fixer owns it from addRead on.
    Item* makeItem(bam1_t* record, bool modified, bool owned);
    // Takes ownership of the item.
    void addRead(Item* item, bool canFlush);
    void writeOut(Item* item);
    void flushAtShardEnd();
    void purgeUnmodified();

    void setLog(FILE* log) { log_ = log; }
    Locus lastMateFixLoc() const { return lastMateFixLoc_; }
    int32_t fullFlushPos() const { return fullFlushPos_; }
    size_t buffered() const { return buffer_.size(); }
    size_t waitingForMates() const { return forMateMatching_.size(); }
    int32_t maxInsertSize() const { return maxInsertSize_; }

private:
    typedef std::unordered_map<std::string_view, Item*> MateMap;
    void logItem(const char* what, const Item* item);
    void erase(MateMap::iterator it, const char* tag);
    void takeOut(Item* item);
    void emitReady(int32_t newest);
    void own(Item* item);
    void release(Item* item);
    std::string_view nameOf(const Item* item) const;

    const AlgoContext* context_;
    ReadWriter* writer_;
    int32_t maxInsertSize_;
    int32_t maxPosMove_;
    int32_t maxBuffered_;
    int32_t fullFlushPos_ = -1;
    Locus lastMateFixLoc_ = 0;
    Locus writeStart_ = 0, writeEnd_ = 0;
    int32_t adds_ = 0;
    FILE* log_ = nullptr;
    std::multiset<Item*, ItemLess> buffer_;
    MateMap forMateMatching_;
    std::set<Item*> written_;
    std::string line_;
    std::vector<Item*> free_;
    bam1_t* scratch_ = nullptr;
};

#endif
