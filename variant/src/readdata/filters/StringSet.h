#ifndef READDATA_STRINGSET_H
#define READDATA_STRINGSET_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>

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

// An in-memory set. Names are copied into 1 MiB blocks instead of one
// allocation each, and their nodes keep the hash.
class StringHashSet : public StringSetBase {
public:
    StringHashSet();
    ~StringHashSet() override;
    StringHashSet(const StringHashSet&) = delete;
    StringHashSet& operator=(const StringHashSet&) = delete;

    bool contains(const char* name) const override;
    size_t size() const override { return names_.size(); }
    bool add(const char* name) override;

    static const int kBlockSize = 1 << 20;

private:
    struct Hash {
        size_t operator()(const char* s) const { return (size_t)stringHash(s); }
    };
    struct Equal {
        bool operator()(const char* a, const char* b) const;
    };
    // Hash is not noexcept, so the nodes cache their hash values.
    std::unordered_set<const char*, Hash, Equal> names_;
    std::deque<char*> blocks_;
    char* block_ = nullptr;
    int blockUsed_ = 0;
};

#endif
