#ifndef ALGO_DEDUP_TAGSTAT_H
#define ALGO_DEDUP_TAGSTAT_H

// Compact tables of many short strings: an arena that never frees strings one
// by one, a string-count table over it (cell barcodes), and a non-owning set
// of C strings (duplicate read names of one window).

#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

struct CStrHash {
    size_t operator()(const char* s) const {
        uint64_t h = 0;
        for (const unsigned char* p = (const unsigned char*)s; *p; ++p) h = h * 131 + *p;
        return (size_t)h;
    }
};

struct CStrEqual {
    bool operator()(const char* a, const char* b) const { return strcmp(a, b) == 0; }
};

class SmallStringStore {
public:
    static constexpr int32_t kChunkSize = 1048576;

    SmallStringStore() = default;
    explicit SmallStringStore(int32_t chunkSize) : chunkSize_(chunkSize) {}
    SmallStringStore(const SmallStringStore&) = delete;
    SmallStringStore& operator=(const SmallStringStore&) = delete;
    virtual ~SmallStringStore();

    // Copies n bytes (the terminating zero included) and returns the copy. A
    // text longer than a chunk gets a chunk of its own.
    const char* store(const char* text, int32_t n);
    // Hands every chunk to other, which then owns the strings; this store is
    // left empty.
    void moveChunksTo(SmallStringStore& other);
    size_t chunkCount() const { return chunks_.size(); }
    // Frees every chunk; earlier copies become invalid.
    void clear();

private:
    std::deque<char*> chunks_;
    char* current_ = nullptr;
    char* write_ = nullptr;
    int32_t used_ = 0;
    int32_t chunkSize_ = kChunkSize;
};

class TagStat : public SmallStringStore {
public:
    typedef std::unordered_map<const char*, int64_t, CStrHash, CStrEqual> Table;

    TagStat() : table_(1) {}
    ~TagStat() override {}

    // Adds 1, storing a copy of the first n bytes of text (plus a zero) when new.
    void count(const char* text, int32_t n);
    void count(const char* text) { count(text, (int32_t)strlen(text)); }
    // Adds n under text; a new entry keeps the given pointer.
    void add(const char* text, int64_t n);
    // The count of text, 0 when absent.
    int64_t get(const char* text) const;
    // Adds every entry of other and takes over its chunks, leaving it empty.
    void mergeFrom(TagStat& other);

    const Table& entries() const { return table_; }
    size_t size() const { return table_.size(); }

private:
    Table table_;
};

class CStrHashSet {
public:
    typedef std::unordered_set<const char*, CStrHash, CStrEqual> Set;
    CStrHashSet() : set_(1) {}
    std::pair<Set::iterator, bool> insert(const char* s) { return set_.insert(s); }
    bool contains(const char* s) const { return set_.count(s) != 0; }
    size_t size() const { return set_.size(); }
    void clear() { set_.clear(); }
    const Set& set() const { return set_; }

private:
    Set set_;
};

#endif
