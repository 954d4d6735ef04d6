#ifndef ALGO_ASSEMBLER_READNAMETABLE_H
#define ALGO_ASSEMBLER_READNAMETABLE_H

#include <cstdint>
#include <cstring>
#include <unordered_map>

// h = h * 131 + byte over a NUL-terminated read name, modulo 2^64.
struct ReadNameHash {
    size_t operator()(const char* name) const
    {
        uint64_t h = 0;
        for (const unsigned char* c = (const unsigned char*)name; *c; ++c) h = h * 131 + *c;
        return (size_t)h;
    }
};

struct ReadNameEqual {
    bool operator()(const char* a, const char* b) const { return strcmp(a, b) == 0; }
};

// Read name -> read index; the names are not copied and must outlive it.
using ReadNameTable = std::unordered_map<const char*, int32_t, ReadNameHash, ReadNameEqual>;

#endif
