#ifndef READDATA_STRINGSET_H
#define READDATA_STRINGSET_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// A set of read names. Filled on one thread while set up, then shared:
// contains() may run on many threads at once.
class StringSetBase {
public:
    virtual ~StringSetBase() {}
    virtual bool contains(const char* name) const = 0;
    virtual size_t size() const = 0;
    // Inserts a name; adding a name already present changes nothing.
    virtual bool add(const char* name) = 0;
    // Adds every name of a text list (one per line, '#' lines skipped,
    // surrounding blanks trimmed). False, errno set, when the file cannot be
    // opened; throws RuntimeError naming the file when reading it fails.
    virtual bool load(const char* path);
};

// h = h * 131 + byte over the name's bytes, in wrapping 64-bit arithmetic.
uint64_t stringHash(const char* name);
// The same over len bytes, for a caller that knows the length.
uint64_t stringHash(const char* name, size_t len);

// The answers of a thread's recent lookups in any set: a read's mate and
// its duplicates come soon after it, and a hit spares a search of the whole
// set (for a large one, a miss of the caches). Direct-mapped by a hash of
// the name; names too long are not kept. A set is known by an id of its own
// and a generation, changed whenever its contents change.
struct RecentNames {
    struct Entry {
        uint64_t set = 0;  // 0 for an empty entry
        uint64_t gen = 0;
        uint64_t hash = 0;
        uint8_t len = 0;
        bool found = false;
        char name[46];
    };
    static const size_t kEntries = 1024;
    // A new set id, never 0, never given before.
    static uint64_t newSet();
    // This thread's entry for name (null when it is too long to keep), and
    // in hit whether the entry holds the answer for set at gen.
    static Entry* slot(uint64_t set, uint64_t gen, const char* name, size_t len, uint64_t& hash, bool& hit);
    static void keep(Entry* e, uint64_t set, uint64_t gen, uint64_t hash, const char* name, size_t len, bool found);
};

// An in-memory set. Names are copied into 1 MiB blocks instead of one
// allocation each; an open-addressing table (linear probing, at most half
// full) keeps each name's hash beside it, so a lookup compares strings only
// on a full hash match.
class StringHashSet : public StringSetBase {
public:
    StringHashSet();
    ~StringHashSet() override;
    StringHashSet(const StringHashSet&) = delete;
    StringHashSet& operator=(const StringHashSet&) = delete;

    bool contains(const char* name) const override;
    size_t size() const override { return count_; }
    bool add(const char* name) override;

    static const int kBlockSize = 1 << 20;

private:
    struct Slot {
        const char* name = nullptr;
        uint64_t hash = 0;
    };
    // The slot holding name, or the empty slot where it would go.
    size_t find(const char* name, uint64_t hash) const;
    void grow();

    std::vector<Slot> slots_;
    size_t count_ = 0;
    uint64_t id_ = RecentNames::newSet();
    uint64_t gen_ = 0;  // names added so far: answers remembered before an add go stale
    int shift_ = 64;
    std::deque<char*> blocks_;
    char* block_ = nullptr;
    int blockUsed_ = 0;
};

#endif
