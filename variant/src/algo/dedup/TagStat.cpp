/*
 * Copies strings into large chunks and counts them by content in a hash table whose keys can point
 * into those chunks. A chunk never moves or grows, so a key stays valid until its chunk is freed,
 * and merging two tables passes on pointers and chunks without copying text.
 */
#include "algo/dedup/TagStat.h"

#include <string>

SmallStringStore::~SmallStringStore() {
    for (char* c : chunks_) delete[] c;
}

const char* SmallStringStore::store(const char* text, int32_t n) {
    if (n > chunkSize_) {
        // Kept apart so the current chunk goes on filling.
        char* own = new char[n];
        memcpy(own, text, n);
        chunks_.push_back(own);
        return own;
    }
    // A tail too short for the text stays unused, since a string must lie in one chunk.
    if (!current_ || chunkSize_ - used_ < n) {
        current_ = new char[chunkSize_];
        chunks_.push_back(current_);
        write_ = current_;
        used_ = 0;
    }
    char* out = write_;
    memcpy(out, text, n);
    write_ += n;
    used_ += n;
    return out;
}

void SmallStringStore::clear() {
    for (char* c : chunks_) delete[] c;
    chunks_.clear();
    current_ = write_ = nullptr;
    used_ = 0;
}

void SmallStringStore::moveChunksTo(SmallStringStore& other) {
    for (char* c : chunks_) other.chunks_.push_back(c);
    chunks_.clear();
    current_ = write_ = nullptr;
    used_ = 0;
}

void TagStat::count(const char* text, int32_t n) {
    // The lookup needs a terminated copy; barcodes fit the stack buffer.
    char small[64];
    std::string big;
    char* key = small;
    // 63 bytes and the zero still fit small; 64 go to big.
    if (n >= (int32_t)sizeof small) {
        big.resize(n);
        key = &big[0];
    }
    memcpy(key, text, n);
    key[n] = 0;
    auto it = table_.find(key);
    if (it != table_.end()) {
        ++it->second;
        return;
    }
    // Only a new text reaches the arena, so repeats cost no memory.
    table_.emplace(store(key, n + 1), 1);
}

void TagStat::add(const char* text, int64_t n) {
    auto it = table_.find(text);
    if (it != table_.end())
        it->second += n;
    else
        table_.emplace(text, n);
}

int64_t TagStat::get(const char* text) const {
    auto it = table_.find(text);
    return it == table_.end() ? 0 : it->second;
}

// New entries keep pointers into other's chunks, so those chunks must change owner as well.
void TagStat::mergeFrom(TagStat& other) {
    for (const auto& kv : other.table_) add(kv.first, kv.second);
    other.moveChunksTo(*this);
    other.table_.clear();
}
