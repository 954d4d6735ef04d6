#ifndef ALGO_ASSEMBLER_KMERFACTORY_H
#define ALGO_ASSEMBLER_KMERFACTORY_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A k-mer of an assembly: k bases that live elsewhere (in a read sequence
// list's storage or in a string the factory owns) and their hash.
struct KMer {
    int64_t len;
    const char* bases;
    int64_t hash;
};
static_assert(sizeof(KMer) == 24, "k-mer records are packed 256 to a block");

// h = h * 33 + b over the bases taken as signed chars, modulo 2^64.
inline int64_t kmerHash(const char* bases, int k)
{
    uint64_t h = 0;
    for (int i = 0; i < k; ++i) h = h * 33 + (uint64_t)(int64_t)(signed char)bases[i];
    return (int64_t)h;
}

// 33^(k-1) modulo 2^64, the weight of the base that leaves a rolled hash.
inline uint64_t kmerHashPower(int k)
{
    uint64_t p = 1;
    for (int i = 1; i < k; ++i) p *= 33;
    return p;
}

// The next k-mer's hash from the previous one's.
inline int64_t kmerHashRoll(int64_t h, uint64_t power, char out, char in)
{
    return (int64_t)(((uint64_t)h - (uint64_t)(int64_t)(signed char)out * power) * 33 +
                     (uint64_t)(int64_t)(signed char)in);
}

// The k-mer store of one assembly attempt: interns k-mers once, numbers them
// densely, and remembers for each id the ids seen after it per next-base code
// (the successor table), so threading moves between known k-mers without
// hashing. Records are allocated 256 to a block and never move.
class KMerFactory {
public:
    static constexpr int kBlockRecords = 256;
    static constexpr size_t kBlockBytes = kBlockRecords * sizeof(KMer);

    struct Entry {
        const KMer* kmer;
        int32_t successors[6];
    };

    KMerFactory();
    ~KMerFactory();
    KMerFactory(const KMerFactory&) = delete;
    KMerFactory& operator=(const KMerFactory&) = delete;

    // The id of the k-mer at bases (equal hash, then equal pointer or equal
    // bytes) and whether it was new; a new k-mer's record points at bases.
    std::pair<int32_t, bool> intern(const char* bases, int k, int64_t hash);

    int64_t size() const { return count_; }
    const Entry& entry(int64_t id) const { return table_[id]; }
    Entry& entry(int64_t id) { return table_[id]; }
    const KMer* kmer(int64_t id) const { return table_[id].kmer; }
    // Strings that back k-mers made after threading; they live as long as
    // the factory.
    std::vector<std::unique_ptr<std::string>>& ownedSequences() { return owned_; }
    // Storage blocks allocated so far.
    size_t blockCount() const { return blocks_.size(); }
    // Releases the storage blocks; the k-mers they held are gone.
    void freeBlocks();

private:
    struct Slot {
        const KMer* kmer;
        int32_t id;
    };
    void newBlock();
    void grow();
    static size_t bucketOf(int64_t hash, size_t mask)
    {
        return (size_t)(((uint64_t)hash * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }

    std::vector<KMer*> blocks_;
    int64_t fill_ = 0;
    KMer* block_ = nullptr;
    // Open addressing, linear probing, at most half full.
    std::vector<Slot> set_;
    size_t used_ = 0;
    std::vector<Entry> table_;
    int64_t count_ = 0;
    std::vector<std::unique_ptr<std::string>> owned_;
};

#endif
