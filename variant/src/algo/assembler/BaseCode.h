#ifndef ALGO_ASSEMBLER_BASECODE_H
#define ALGO_ASSEMBLER_BASECODE_H

#include <array>
#include <cstdint>

// Base letters the assembly code writes and reads.
namespace BaseLetter {
constexpr char A = 'A', C = 'C', G = 'G', T = 'T', N = 'N', D = 'D';
// The filler base of padded read clips and haplotypes.
constexpr char Z = 'Z';
}

namespace detail {
constexpr std::array<int32_t, 256> makeBaseCodeTable()
{
    std::array<int32_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = 4;
    t['A'] = t['a'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    t['Z'] = t['z'] = 5;
    return t;
}
}

// A/a 0, C/c 1, G/g 2, T/t 3, Z/z 5, any other byte 4; built at compile
// time, so it is ready before any static initialiser runs.
inline constexpr std::array<int32_t, 256> baseCodeTable = detail::makeBaseCodeTable();

inline bool isRegularBase(uint8_t b) { return baseCodeTable[b] <= 3; }

#endif
