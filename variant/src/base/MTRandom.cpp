#include "base/MTRandom.h"

MTRandom segmentation_random(25);
std::vector<int> segmentation_boundaries;
std::vector<double> exponential_variate_table;

MTRandom::MTRandom(int s) : seed(s) { fill(); }

void MTRandom::reseed(int s) {
    if (s != -1) seed = s;
    fill();
}

void MTRandom::fill() {
    uint32_t x = (uint32_t)seed;
    // The first 51 steps only stir the seed.
    for (int i = 0; i < 51; ++i) x = 69069u * x + 1u;
    for (int i = 0; i < 624; ++i) {
        x = 69069u * x + 1u;
        mt[i] = x;
    }
    mti = 624;
}

void MTRandom::regenerate() {
    int kk = 0;
    uint32_t y;
    for (; kk < 624 - 397; ++kk) {
        y = (mt[kk] & 0x80000000u) | (mt[kk + 1] & 0x7fffffffu);
        mt[kk] = mt[kk + 397] ^ (y >> 1) ^ mag01[y & 1];
    }
    for (; kk < 623; ++kk) {
        y = (mt[kk] & 0x80000000u) | (mt[kk + 1] & 0x7fffffffu);
        mt[kk] = mt[kk - 227] ^ (y >> 1) ^ mag01[y & 1];
    }
    y = (mt[623] & 0x80000000u) | (mt[0] & 0x7fffffffu);
    mt[623] = mt[396] ^ (y >> 1) ^ mag01[y & 1];
    mti = 0;
}
