#include "readdata/filters/StringSet.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/IOHandle.h"

ERROR_FORMATS("Failed to read %s: %s\n");

uint64_t stringHash(const char* name) { return stringHash(name, strlen(name)); }

uint64_t stringHash(const char* name, size_t len) {
    // Eight bytes a step: h * 131^8 plus each byte times its own power, so
    // the multiplications do not wait for one another as in the byte loop.
    const uint64_t p1 = 131, p2 = p1 * p1, p3 = p2 * p1, p4 = p2 * p2, p5 = p4 * p1, p6 = p4 * p2, p7 = p4 * p3,
                   p8 = p4 * p4;
    const unsigned char* p = (const unsigned char*)name;
    const unsigned char* end = p + len;
    uint64_t h = 0;
    for (; end - p >= 8; p += 8)
        h = h * p8 + (p[0] * p7 + p[1] * p6) + (p[2] * p5 + p[3] * p4) + (p[4] * p3 + p[5] * p2) + (p[6] * p1 + p[7]);
    for (; p < end; ++p) h = h * 131 + *p;
    return h;
}

bool StringSetBase::load(const char* path) {
    std::unique_ptr<IOHandle> h(IOHandle::open(path, "r"));
    if (!h) return false;
    // A line longer than the buffer arrives in pieces, each taken as a name.
    const int kMax = 65535;
    std::vector<char> buf(kMax + 1);
    int n;
    while ((n = h->read_until(buf.data(), kMax, '\n')) > 0) {
        char* s = buf.data();
        if (s[0] == '#') continue;
        s[n] = 0;
        while (*s && isspace((unsigned char)*s)) ++s;
        char* e = buf.data() + n;
        while (e > s && isspace((unsigned char)e[-1])) *--e = 0;
        add(s);
    }
    // A read error must not pass for the end of the list.
    if (n < 0 || h->error()) {
        std::string why = h->error() ? h->strerror() : ::strerror(EIO);
        h->close();
        throw RuntimeError(format_error("Failed to read %s: %s\n", path, why.c_str()));
    }
    h->close();
    return true;
}

namespace {
// Eight bytes at a time, the last word overlapping the one before. Any
// spread will do, as an entry is compared in full.
inline uint64_t recentHash(const char* s, size_t n) {
    const uint64_t k = 0x9E3779B97F4A7C15ULL;
    uint64_t h = n, w = 0;
    if (n < 8) {
        memcpy(&w, s, n);
        h = (h ^ w) * k;
    } else {
        for (size_t i = 0; i + 8 < n; i += 8) {
            memcpy(&w, s + i, 8);
            h = (h ^ w) * k;
        }
        memcpy(&w, s + n - 8, 8);
        h = (h ^ w) * k;
    }
    return h ^ (h >> 32);
}

RecentNames::Entry* threadRecentNames() {
    thread_local std::unique_ptr<RecentNames::Entry[]> memo(new RecentNames::Entry[RecentNames::kEntries]);
    return memo.get();
}
} // namespace

uint64_t RecentNames::newSet() {
    static std::atomic<uint64_t> sets{0};
    return ++sets;
}

RecentNames::Entry* RecentNames::slot(uint64_t set, uint64_t gen, const char* name, size_t len, uint64_t& hash,
                                      bool& hit) {
    hit = false;
    if (len >= sizeof(Entry::name)) return nullptr;
    hash = recentHash(name, len);
    Entry* e = &threadRecentNames()[(hash ^ (hash >> 29)) % kEntries];
    hit = e->set == set && e->gen == gen && e->hash == hash && e->len == len && !memcmp(e->name, name, len);
    return e;
}

void RecentNames::keep(Entry* e, uint64_t set, uint64_t gen, uint64_t hash, const char* name, size_t len,
                       bool found) {
    e->set = set;
    e->gen = gen;
    e->hash = hash;
    e->len = (uint8_t)len;
    e->found = found;
    memcpy(e->name, name, len);
}

StringHashSet::StringHashSet() : slots_(16) { shift_ = 64 - 4; }

StringHashSet::~StringHashSet() {
    for (char* b : blocks_) free(b);
}

size_t StringHashSet::find(const char* name, uint64_t hash) const {
    // The list hash mixes its last bytes into the low bits only: the slot
    // comes from the top bits of a multiplied copy.
    const size_t mask = slots_.size() - 1;
    for (size_t i = size_t((hash * 0x9E3779B97F4A7C15ULL) >> shift_);; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (!s.name || (s.hash == hash && strcmp(s.name, name) == 0)) return i;
    }
}

void StringHashSet::grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    for (const Slot& s : old)
        if (s.name) slots_[find(s.name, s.hash)] = s;
}

bool StringHashSet::contains(const char* name) const {
    if (!name) name = "";
    const size_t len = strlen(name);
    uint64_t h = 0;
    bool hit;
    RecentNames::Entry* e = RecentNames::slot(id_, gen_, name, len, h, hit);
    if (hit) return e->found;
    const bool found = slots_[find(name, stringHash(name, len))].name != nullptr;
    if (e) RecentNames::keep(e, id_, gen_, h, name, len, found);
    return found;
}

bool StringHashSet::add(const char* name) {
    if (!name) name = "";
    const size_t len = strlen(name);
    const uint64_t hash = stringHash(name, len);
    size_t at = find(name, hash);
    if (slots_[at].name) return true;
    size_t need = len + 1;
    char* dst;
    if (need > (size_t)kBlockSize) {
        // A name longer than a block gets a block of its own; the current
        // block stays open for the names that follow.
        dst = (char*)malloc(need);
        if (!dst) throw std::bad_alloc();
        blocks_.push_back(dst);
    } else {
        if (!block_ || (size_t)blockUsed_ + need > (size_t)kBlockSize) {
            block_ = (char*)malloc(kBlockSize);
            if (!block_) throw std::bad_alloc();
            blocks_.push_back(block_);
            blockUsed_ = 0;
        }
        dst = block_ + blockUsed_;
        blockUsed_ += (int)need;
    }
    memcpy(dst, name, need);
    if (2 * (count_ + 1) > slots_.size()) {
        grow();
        at = find(name, hash);
    }
    slots_[at].name = dst;
    slots_[at].hash = hash;
    ++count_;
    ++gen_;
    return true;
}
