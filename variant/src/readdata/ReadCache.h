#ifndef READDATA_READCACHE_H
#define READDATA_READCACHE_H

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "readdata/Contig.h"
#include "readdata/bam1.h"

class BAMHandle;
class BAMRead;
class FAHandle;
class Read;
class ReadFileHeader;
class ReadFilter;
class RawReadFilter;
class ReadGroupModifier;
class thread_coop;
struct ReadGroup;

// The window of reads of one contig over all inputs, merged by position.
// load() moves and extends the window, fetch() hands out the cached reads of
// a range; the reads stay owned by the cache until the window passes them.
// Reads without coordinates are served in batches by loadNoCoor().
// Reads the window passes go to a free list and are refilled with later
// records, so a walk allocates no read per record once warm; a Read* handed
// out is valid only until the window moves past it.
class ReadCache {
public:
    // Builds the merged header (applying the modifiers, without requiring
    // read groups) and one fetch state per input. The inputs stay owned by
    // the caller; the modifiers are copied.
    ReadCache(std::vector<BAMHandle*>& inputs, std::vector<ReadGroupModifier*>& modifiers);
    virtual ~ReadCache();
    ReadCache(const ReadCache&) = delete;
    ReadCache& operator=(const ReadCache&) = delete;

    // A per-worker copy sharing the merged header, with its own handles and
    // positions; read filters are cloned with the reference, raw filters with
    // null.
    virtual ReadCache* clone(FAHandle* reference);

    // Selects a contig of the merged header, clearing the cache when it
    // changes; null for a name the header does not hold.
    const Contig* setContig(const char* name);
    // Moves the window start to begin (dropping everything when begin moves
    // back) and reads on from the inputs until the window covers end.
    void load(Locus begin, Locus end);
    // For the next load (a stretch's first): how far past its start the
    // worker on the stretch before reads on, taking those blocks from here.
    void setSeamReach(Locus reach) { seamReach_ = reach; }
    // Replaces the content with the next batch of at most max reads without
    // coordinates; the number in the batch, 0 when none is left.
    int loadNoCoor(int max);
    // Appends, in position order, the cached reads overlapping [begin, end)
    // (a read covering no reference counts one base) whose extended flag word
    // has none of the excluded bits; frees reads that end at or before the
    // window start. Returns the number appended.
    int fetch(Locus begin, Locus end, uint32_t excludeFlags, std::list<Read*>& out);
    // Every cached read avoiding the mask (the current unplaced batch).
    int fetchAll(uint32_t excludeFlags, std::list<Read*>& out);
    // Empties a list that fetch() or fetchAll() filled, keeping its nodes
    // for the next calls: a caller that hands its list back here instead of
    // clearing it appends without allocating once warm.
    void giveBack(std::list<Read*>& reads) { spareNodes_.splice(spareNodes_.end(), reads); }
    // Deletes the current read filters and takes the given ones, emptying
    // the vector.
    void setReadFilters(std::vector<ReadFilter*>& filters);
    // ReadFilter::finish on each filter, in order, once the clones are gone.
    void finishFilters();
    // Whether any read filter or raw filter sees the records read.
    bool hasFilters() const { return !filters_.empty() || !rawFilters_.empty(); }
    // Appends a raw filter, owned by the cache from then on.
    void addRawFilter(RawReadFilter* filter);
    // The inputs' blocks are inflated ahead on idle threads of pool.
    void readAhead(thread_coop* pool, int depth);
    // Sum of the read counts the inputs' indexes record (0 for CRAM).
    int64_t countNoCoorReads();

    ReadFileHeader* getHeader() const { return header_.get(); }
    size_t size() const { return reads_.size() - head_; }
    Locus windowStart() const { return windowStart_; }
    Locus windowEnd() const { return cachedEnd_; }

    // The start-up settings MIN_FILL_SIZE and MIN_SKIP_DIST, for this cache.
    void setFill(int minFillSize, int minSkipDist) {
        minFill_ = minFillSize;
        minSkip_ = minSkipDist;
    }

    // Reads taken in so far (after the read filters).
    int64_t readsTaken;
    // Reads the cache has built so far, and those on its free list; a warm
    // walk builds no more.
    int64_t readsBuilt() const { return built_; }
    // Counts the times the cache was emptied (contig change, backward move,
    // unplaced batch): reads seen before may since have been reused.
    uint64_t generation() const { return generation_; }
    size_t freeReads() const { return pool_.size(); }
    // Bytes of the blocks that hold the cache's own reads (their record
    // buffers aside).
    size_t blockBytes() const;

private:
    ReadCache(const ReadCache& parent, FAHandle* reference);
    void clear();
    void release(Locus start);
    struct Slot;
    void recycle(const Slot& s);
    void drop(std::vector<Slot>& reads);
    void mergeRuns();
    void append(std::list<Read*>& out, Read* r);
    // Reads [from, to) into the cache, keeping reads that start at or after
    // minPos; with no read filter, a record ending at or before dropBy (the
    // new window start) is passed over unbuilt.
    void fill(Locus from, Locus to, Locus minPos, Locus dropBy = 0);
    // The loading pipeline for one record; false when it was dropped.
    bool take(bam1_t* record, int input);

    struct Source;  // an input handle and its fetch state
    // The cache's own reads, built in blocks that are freed whole once every
    // read in them is gone.
    class Slabs;
    // With own, the record is the reader's and its buffer is taken over.
    BAMRead* build(bam1_t* record, bool own, const ReadGroup* group, int extra);
    void destroy(BAMRead* r);

    std::shared_ptr<ReadFileHeader> header_;
    std::vector<std::unique_ptr<Source>> sources_;
    std::vector<ReadFilter*> filters_;
    std::vector<RawReadFilter*> rawFilters_;

    // A cached read; pooled ones are the cache's own BAMReads, the others
    // copies made by filters.
    struct Slot {
        Read* read;
        bool pooled;
    };
    // In position order from head_ on; the dead prefix is dropped when it
    // outgrows the live part, so the vector keeps its memory.
    std::vector<Slot> reads_;
    size_t head_;
    std::vector<Slot> batch_, merged_;
    // Reads that a transform moved to or past the end of the last fill (a
    // primer clipped off their start): they join the next fill in order.
    std::vector<Slot> ahead_;
    std::vector<size_t> runs_;
    std::unique_ptr<Slabs> slabs_;
    std::vector<BAMRead*> pool_;  // free reads, reused last in first out
    std::list<Read*> spareNodes_;  // list nodes handed back by callers
    const ReadGroup* lastGroup_ = nullptr;
    int64_t built_;
    uint64_t generation_ = 0;
    Locus maxSpan_;            // longest reference span among cached reads
    int tid_;
    Contig contig_;
    Locus windowStart_, cachedEnd_, releasedTo_;
    bool fresh_;
    bool taken_ = false;  // reads appended since the last release
    bool noCoor_;
    size_t noCoorInput_;
    int minFill_, minSkip_;
    Locus seamReach_ = 0;
};

#endif
