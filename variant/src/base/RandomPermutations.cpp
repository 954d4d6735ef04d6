/*
 * Draws bounded integers from a Mersenne Twister and uses them to shuffle short index rows. The
 * table generator runs the same code to produce the constant array that normal builds include.
 */
#include "base/RandomPermutations.h"

#include <algorithm>
#include <utility>

#ifndef QUANDREL_TABLE_GEN
namespace {
// g_permutations, written at build time by math_tables_gen with
// init_random_permutations: no process pays for 255 seeded shuffles.
#include "RandomPermutations.inc"
}  // namespace

const int32_t (&random_permutations)[256][8] = g_permutations;
#endif

uint32_t uniform_draw(std::mt19937& gen, uint32_t a, uint32_t b) {
    const uint64_t range = (uint64_t)b - a + 1;
    if (range > 0xffffffffULL) return (uint32_t)gen();  // the whole word: no scaling
    const uint64_t scale = 4294967295ULL / range;
    // For a range of 6, scale is 715827882 and limit 4294967292, so the top four words are redrawn
    // and each result has equally many words.
    const uint64_t limit = range * scale;
    uint64_t x;
    do {
        x = gen();
    } while (x >= limit);
    return a + (uint32_t)(x / scale);
}

void shuffle_pairwise(std::mt19937& gen, int32_t* p, int n) {
    if (n < 2) return;
    int i = 1;
    // An even n leaves an odd number of positions after the first, so one is handled alone before
    // the pairs.
    if (n % 2 == 0) {
        std::swap(p[1], p[uniform_draw(gen, 0, 1)]);
        i = 2;
    }
    for (; i < n; i += 2) {
        const uint32_t span = (uint32_t)i + 2;
        const uint32_t x = uniform_draw(gen, 0, ((uint32_t)i + 1) * span - 1);
        // At i = 1, x lies in 0..5: x / 3 picks from 0..1 and x % 3 from 0..2.
        std::swap(p[i], p[x / span]);
        std::swap(p[i + 1], p[x % span]);
    }
}

void init_random_permutations(int32_t (*table)[8]) {
    int32_t p[256];
    for (int row = 0; row < 256; ++row) std::fill(table[row], table[row] + 8, 0);
    for (int n = 2; n <= 256; ++n) {
        for (int i = 0; i < n; ++i) p[i] = i;
        std::mt19937 gen(41777);
        shuffle_pairwise(gen, p, n);
        std::copy(p, p + std::min(n, 8), table[n - 1]);
    }
}
