/*
 * Interns k-mers: a hash set finds a known k-mer, and a new one gets a record in a malloc'd block,
 * the next dense id and a table entry. Set, table and count_ must advance together, since the id
 * in a slot is the entry's position in the table. Records point at the caller's bases, which must
 * outlive them.
 */
#include "algo/assembler/KMerFactory.h"

#include <cstdlib>
#include <cstring>
#include <new>

KMerFactory::KMerFactory()
{
    newBlock();
    // Room for 1024 k-mers before the set first grows.
    set_.assign(2048, Slot{nullptr, -1});
    table_.reserve(1024);
}

KMerFactory::~KMerFactory()
{
    freeBlocks();
    owned_.clear();
    set_.clear();
    table_.clear();
}

void KMerFactory::freeBlocks()
{
    for (KMer* b : blocks_) free(b);
    blocks_.clear();
    block_ = nullptr;
    // A fill at the limit makes the next intern allocate a block first.
    fill_ = kBlockRecords;
}

void KMerFactory::newBlock()
{
    KMer* b = static_cast<KMer*>(malloc(kBlockBytes));
    if (!b) throw std::bad_alloc();
    blocks_.push_back(b);
    block_ = b;
    fill_ = 0;
}

void KMerFactory::grow()
{
    std::vector<Slot> old(set_.size() * 2, Slot{nullptr, -1});
    old.swap(set_);
    const size_t mask = set_.size() - 1;
    for (const Slot& s : old) {
        if (!s.kmer) continue;
        size_t b = bucketOf(s.kmer->hash, mask);
        while (set_[b].kmer) b = (b + 1) & mask;
        set_[b] = s;
    }
}

std::pair<int32_t, bool> KMerFactory::intern(const char* bases, int k, int64_t hash)
{
    const size_t mask = set_.size() - 1;
    size_t b = bucketOf(hash, mask);
    for (;;) {
        const Slot& s = set_[b];
        if (!s.kmer) break;
        if (s.kmer->hash == hash && (s.kmer->bases == bases || strncmp(s.kmer->bases, bases, (size_t)k) == 0))
            return {s.id, false};
        b = (b + 1) & mask;
    }
    if (fill_ == kBlockRecords) newBlock();
    KMer* rec = block_ + fill_++;
    rec->len = k;
    rec->bases = bases;
    rec->hash = hash;
    const int32_t id = (int32_t)count_++;
    set_[b] = Slot{rec, id};
    Entry e;
    e.kmer = rec;
    for (int32_t& x : e.successors) x = -1;
    table_.push_back(e);
    // Growing here keeps empty slots in the set, which end the probe above; from 2048 slots the
    // 1025th k-mer triggers the first growth.
    if (++used_ * 2 > set_.size()) grow();
    return {id, true};
}
