#ifndef BASE_MTRANDOM_H
#define BASE_MTRANDOM_H

#include <algorithm>
#include <cstdint>
#include <vector>

// The Mersenne-twister generator (MT19937) of the copy-number segmentation's
// permutation tests. Its state is seeded through a linear congruential
// scramble rather than the usual MT seeding, so its stream is its own.
class MTRandom {
public:
    explicit MTRandom(int seed);
    virtual ~MTRandom() {}

    // -1 keeps the seed last given; the generator then continues as a new
    // one built with that seed.
    void reseed(int seed);
    // The next uniform variate, in (0, 1). Inline: the permutation tests
    // draw one per swap.
    double nextDouble() {
        const double x = nextWord() * 2.3283064365386963e-10;
        if (x <= 0) return 1.1641532185403984e-10;
        if (x >= 1) return 0.9999999998835847;
        return x;
    }
    // The next draw as the 32-bit word nextDouble scales by 2^-32.
    uint32_t nextWord() {
        if (mti == 624) regenerate();
        return tempered[mti++];
    }
    // (int)(k * nextDouble()) for 0 < k < 2^21, in integers: the product
    // of k and a 32-bit word scaled by 2^-32 is exact in a double, so its
    // whole part is the top half of the 64-bit product (a zero word, which
    // nextDouble lifts to 2^-33, gives 0 either way).
    int nextIndex(int k) {
        if (k >= (1 << 21)) return (int)(k * nextDouble());
        return (int)(((uint64_t)(uint32_t)k * nextWord()) >> 32);
    }

    // Draws left before the state is next regenerated.
    int drawsLeftInState() const { return 624 - mti; }
    // Takes back the last k draws, all made since the last regeneration
    // (k <= 624 - drawsLeftInState()): they are drawn again next.
    void unread(int k) { mti -= k; }

    // Moves on k draws, as k calls of nextWord would.
    void discard(int k);
    // shuffle(a, n) and then shuffle(b, n), with the swaps of the two
    // interleaved: each is a chain of dependent loads and stores, and two
    // run side by side. words: room for 2n draws, used when they do not lie
    // in the current state.
    void shuffleTwo(double* a, double* b, int n, uint32_t* words);

    // out[t] = nextIndex(n - t) for t = 0 .. n - 1, in that order: the index
    // draws of a whole Fisher-Yates shuffle of n values, taken apart from
    // the swaps so that those run without the generator in their loop.
    void drawShuffleIndexes(int n, int* out);
    // The Fisher-Yates shuffle of w[0..n-1] by those draws, swap by swap:
    // for i from n - 1 down to 0, w[i] and w[nextIndex(i + 1)] exchanged.
    void shuffle(double* w, int n) {
        partialShuffle(w, n, n, [](int, double) {});
    }
    // Its first m swaps (i from n - 1 down to n - m), each followed by
    // step(n - 1 - i, the value now at i).
    template <class Step>
    void partialShuffle(double* w, int n, int m, Step&& step) {
        int t = 0;
        for (; t < m && n - t >= (1 << 21); ++t) {
            const int i = n - 1 - t, j = nextIndex(n - t);
            const double v = w[j];
            w[j] = w[i];
            w[i] = v;
            step(t, v);
        }
        while (t < m) {
            if (mti == 624) regenerate();
            const int count = std::min(624 - mti, m - t);
            const uint32_t* words = tempered + mti;
            const uint32_t k0 = (uint32_t)(n - t);
            double* top = w + (n - 1 - t);
            for (int u = 0; u < count; ++u) {
                // j == i swaps a value with itself: no branch needed.
                const int j = (int)(((uint64_t)(k0 - (uint32_t)u) * words[u]) >> 32);
                const double v = w[j];
                w[j] = top[-u];
                top[-u] = v;
                step(t + u, v);
            }
            mti += count;
            t += count;
        }
    }

private:
    void fill();
    void regenerate();

    uint32_t mt[624];
    // The words of the current state after tempering, made with it in one
    // vectorised pass.
    uint32_t tempered[624];
    int mti = 624;  // 624: regenerate the state before the next draw
    int seed;
};

// Process-wide state of the copy-number sampling, built before main and
// used by one thread at a time (the segmenting stages' close steps).
// The generator of the permutation tests, seeded with 25.
extern MTRandom segmentation_random;
// The stopping boundaries of those tests; empty until first built.
extern std::vector<int> segmentation_boundaries;
// The table of the sampler's exponential random variate; empty until first
// used.
extern std::vector<double> exponential_variate_table;

#endif
