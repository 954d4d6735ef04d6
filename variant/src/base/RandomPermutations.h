#ifndef BASE_RANDOMPERMUTATIONS_H
#define BASE_RANDOMPERMUTATIONS_H

#include <cstdint>
#include <random>

// The fixed permutation rows with which the UMI branch-tree error model picks
// at most 8 members of a large family: the same members in every run,
// whatever the thread scheduling.

// Row n-1 holds the first min(n, 8) entries of a seeded shuffle of 0..n-1
// (n = 2..256); row 0 and the entries past min(n, 8) are 0. Constant data,
// made at build time by init_random_permutations.
extern const int32_t (&random_permutations)[256][8];

// Fills a table as above: for every n a fresh MT19937 seeded with 41777
// shuffles 0..n-1 (shuffle_pairwise).
void init_random_permutations(int32_t (*table)[8]);

// A uniform integer of [a, b] from one generator by downscaling: with
// r = b - a + 1 and s = 4294967295 / r, draw until x < r * s, return a + x / s.
uint32_t uniform_draw(std::mt19937& gen, uint32_t a, uint32_t b);

// Fisher-Yates walk that takes two positions per draw: for an even n first
// swap p[1] with p[U(0, 1)] and start at 2, else start at 1; then draw
// x = U(0, (i + 1)(i + 2) - 1) and swap p[i] with p[x / (i + 2)], p[i + 1]
// with p[x % (i + 2)]; i += 2. Needs (n + 1)(n + 2) to fit 32 bits.
void shuffle_pairwise(std::mt19937& gen, int32_t* p, int n);

#endif
