#ifndef READDATA_READNAMESLOTS_H
#define READDATA_READNAMESLOTS_H

#include <cstdint>
#include <cstring>
#include <vector>

// Read name -> value for the pairing passes that run once per step or per
// locus. Open addressing with a generation stamp per slot: reset() is O(1)
// and keeps the slots, so a table reused from call to call allocates only
// when it has to grow. Names are not copied and must outlive their entries.
template <typename V>
class ReadNameSlots {
public:
    // Empties the table and makes room for up to n insertions before the next
    // reset (erased entries still count).
    void reset(size_t n) {
        size_t want = 16;
        while (want < 2 * n) want *= 2;
        if (want > slots_.size()) {
            slots_.assign(want, Slot());
            stamp_ = 0;
        }
        mask_ = slots_.size() - 1;
        if (++stamp_ == 0) {  // wrapped: old stamps could read as current
            for (Slot& s : slots_) s.stamp = 0;
            stamp_ = 1;
        }
    }

    // The slot of name's entry, or of a new one holding value (then inserted
    // is true).
    size_t insert(const char* name, const V& value, bool& inserted) { return insert(name, hash(name), value, inserted); }
    // The same with the name's hash from the caller (any hash, the same one
    // for every entry of the table): a pass that has hashed the names
    // already spares a second read of each.
    size_t insert(const char* name, uint64_t h, const V& value, bool& inserted) {
        Slot* tomb = nullptr;
        for (size_t i = (size_t)h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.stamp != stamp_) {
                const size_t k = tomb ? size_t(tomb - slots_.data()) : i;
                Slot& t = slots_[k];
                t.stamp = stamp_;
                t.erased = false;
                t.hash = h;
                t.name = name;
                t.value = value;
                inserted = true;
                return k;
            }
            if (s.erased) {
                if (!tomb) tomb = &s;
            } else if (s.hash == h && strcmp(s.name, name) == 0) {
                inserted = false;
                return i;
            }
        }
    }

    V& value(size_t slot) { return slots_[slot].value; }
    void erase(size_t slot) { slots_[slot].erased = true; }

private:
    static uint64_t hash(const char* name) {
        uint64_t h = 0;
        for (const unsigned char* c = (const unsigned char*)name; *c; ++c) h = h * 131 + *c;
        return h ^ (h >> 29);
    }
    struct Slot {
        uint32_t stamp = 0;
        bool erased = false;
        uint64_t hash = 0;
        const char* name = nullptr;
        V value{};
    };
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    uint32_t stamp_ = 0;
};

#endif
