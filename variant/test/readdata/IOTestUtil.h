/*
 * Shared helpers for the handle tests: running shell commands, and making repeatable test data,
 * since each generator is seeded with a fixed number by default.
 */
#ifndef TEST_READDATA_IOTESTUTIL_H
#define TEST_READDATA_IOTESTUTIL_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "TestUtil.h"

using testutil::TempDir;
using testutil::readFile;
using testutil::writeFile;

// Returns the raw status of std::system, so only a comparison with 0 is meaningful to callers.
inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Text lines of varying length: compressible but not trivially so.
inline std::string make_lines(size_t bytes, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(bytes + 200);
    static const char acgt[] = "ACGT";
    size_t line = 0;
    while (s.size() < bytes) {
        s += "chr1\t" + std::to_string(++line) + "\t";
        int n = 20 + rng() % 120;
        for (int i = 0; i < n; ++i) s += acgt[rng() % 4];
        s += '\n';
    }
    // Cuts to the exact size, so the last line may lack its newline.
    s.resize(bytes);
    return s;
}

inline std::string make_random(size_t bytes, unsigned seed = 2) {
    std::mt19937 rng(seed);
    std::string s(bytes, 0);
    for (auto& c : s) c = (char)(rng() & 0xff);
    return s;
}

#endif
