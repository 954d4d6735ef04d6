#ifndef ALGO_ALGOREADCACHE_H
#define ALGO_ALGOREADCACHE_H

#include <list>
#include <string>
#include <tuple>
#include <vector>

#include "readdata/Contig.h"

class Read;
class ReadFilter;
struct AlgoContext;

// Read filters of one stage on top of the driver's. The stage keeps one
// cache with its filters; each engine works on a clone that takes reads from
// the worker's ReadCache and filters every read once, remembering the outcome
// for as long as the read can be fetched again.
class AlgoReadCache {
public:
    AlgoReadCache(const std::string& owner, AlgoContext& context, int excludeFlags);
    ~AlgoReadCache();
    AlgoReadCache(const AlgoReadCache&) = delete;
    AlgoReadCache& operator=(const AlgoReadCache&) = delete;

    // The stage's own cache only. Creates filter name (qualified as
    // "owner:name" for its messages), initialises it and keeps it; false
    // after "Unknown ReadFilter %s\n" or when the filter refuses.
    bool add(const char* name, const char* params);
    // The stage's own cache only: a clone for an engine (caller owns it).
    AlgoReadCache* clone(const AlgoContext& context) const;

    // Clones only. Appends the filtered reads that overlap [begin, end) and
    // carry none of excludeFlags; returns the list's size (or what the read
    // cache answered when nothing was fetched).
    int fetch(Locus begin, Locus end, std::list<Read*>& reads);
    // Clones only. Forgets the outcomes of reads that end at or before locus.
    void advance(Locus locus);

    size_t outcomeCount() const { return outcomes.size(); }

    // Outcome key: start, end, address.
    typedef std::tuple<Locus, Locus, const Read*> Key;

    const std::string* owner;
    const AlgoContext* context;
    int excludeFlags;
    bool isClone;
    std::vector<ReadFilter*> filters;
    struct Outcome {
        Key key;
        Read* read;  // the read itself, an owned copy, or null
    };
    // By key. Reads come by position, so a new one mostly goes at the end;
    // the vector's room is kept, so a warm walk allocates none.
    std::vector<Outcome> outcomes;
    // List nodes of dropped reads, handed back to the read cache.
    std::list<Read*> droppedNodes;
    // The read cache's generation at the last fetch: once the cache was
    // emptied its reads may be reused for other records, so remembered
    // outcomes must not outlive that.
    uint64_t generation = 0;

private:
    void forgetAll();
};

#endif
