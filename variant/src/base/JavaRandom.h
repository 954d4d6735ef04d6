#ifndef BASE_JAVARANDOM_H
#define BASE_JAVARANDOM_H

#include <cstdint>

namespace JavaUtil {

// The 48-bit linear congruential generator whose stream equals
// java.util.Random's for the same seed, so that a run with a fixed seed
// repeats exactly and can be checked against the JDK. Not thread-safe: each
// parallel chunk uses a generator of its own.
class Random {
public:
    explicit Random(int64_t s);

    // Starts the sequence of seed s again, as a new generator would.
    void setSeed(int64_t s);
    int32_t next(int bits);
    // Uniform in [0, bound); a negative bound throws InvalidArgument.
    int32_t nextInt(int32_t bound);
    double nextDouble();
    bool nextBoolean();
    int64_t nextLong();
    // Polar method; the second deviate of a pair is cached for the next call.
    double nextGaussian();

    int64_t state() const { return seed; }
    // Continues from a state of the same sequence reached by stepping it
    // elsewhere (a sampler that skips rejected draws in bulk).
    void setState(int64_t s) { seed = s & ((int64_t(1) << 48) - 1); }

private:
    int64_t seed;
    bool haveNextNextGaussian = false;
    double nextNextGaussian = 0;
};

}  // namespace JavaUtil

#endif
