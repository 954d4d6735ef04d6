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
    int shift_ = 64;
    std::deque<char*> blocks_;
    char* block_ = nullptr;
    int blockUsed_ = 0;
};

#endif
