// The indel-informativeness test for bench/indel_informative.sh: 150-base
// reads with ~1% mismatches against their reference, one run over the
// whole read and runs of 20-100 bases at random offsets, as the reference
// confidence makes them. Lines "what ours_s peer_s ratio" (ours: the vector
// engine, peer: the scalar one; ratio below 1 is faster), then '#' lines
// with calls per second, allocations in steady state and whether the
// results agreed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/IndelInformative.h"

// Checks that the scalar and vector engines give the same counts on a fixed random set of reads,
// then times both on that set through one shared output vector. The replaced global operator new
// counts allocations in this plain long, so the program has to stay single-threaded. Each timed
// span follows an untimed pass, which leaves only steady-state work in the figures. The ratio goes
// to stdout and the details to stderr; the exit status reports a disagreement.
static long gAllocs = 0;
void* operator new(size_t n) {
    ++gAllocs;
    // malloc(0) may return null, which would look like a failure, so an empty request asks for one
    // byte.
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Run {
    int s, n;
};

}  // namespace

int main() {
    const int kReads = 2000, kLen = 150, kPasses = 40;
    std::mt19937 rng(5);
    std::vector<std::string> reads, refs;
    std::vector<std::vector<uint8_t>> quals;
    std::vector<std::vector<Run>> runs;
    for (int i = 0; i < kReads; ++i) {
        std::string ref;
        // The reference runs 40 bases past the read, so even the read's last positions have
        // reference after them.
        for (int k = 0; k < kLen + 40; ++k) ref += "ACGT"[rng() % 4];
        std::string read = ref.substr(0, kLen);
        std::vector<uint8_t> q(kLen);
        for (int k = 0; k < kLen; ++k) {
            q[size_t(k)] = uint8_t(2 + rng() % 39);
            // The redraw can pick the base already there, one time in four, so about 0.75% of the
            // bases really differ.
            if (rng() % 100 == 0) read[size_t(k)] = "ACGT"[rng() % 4];
        }
        std::vector<Run> r = {{0, kLen}};
        for (int j = 0; j < 3; ++j) {
            // n lies in 20 to 100, and s is drawn from what is left: for n = 100 it is 0 to 49, so
            // a run stays inside the read.
            const int n = 20 + int(rng() % 81), s = int(rng() % (kLen - n));
            r.push_back({s, n});
        }
        reads.push_back(read);
        refs.push_back(ref);
        quals.push_back(q);
        runs.push_back(r);
    }
    std::vector<int32_t> out;
    out.reserve(2 * kLen);
    long sink = 0, calls = 0;
    auto pass = [&](bool vector) {
        for (int i = 0; i < kReads; ++i)
            for (const Run& r : runs[size_t(i)]) {
                const char* rd = reads[size_t(i)].data() + r.s;
                const uint8_t* q = quals[size_t(i)].data() + r.s;
                const char* rf = refs[size_t(i)].data() + r.s;
                // Lengths reach to the end of the read and reference, not of the run: s = 30 gives
                // 120 and 160 whatever r.n is.
                const int rl = kLen - r.s, fl = kLen + 40 - r.s;
                if (vector) {
                    if (!countIndelInformativeAVX2(rd, q, rl, rf, fl, 10, r.n, out)) {
                        fprintf(stderr, "# the processor lacks AVX2: no vector engine to time\n");
                        exit(1);
                    }
                } else {
                    countIndelInformativeScalar(rd, q, rl, rf, fl, 10, r.n, out);
                }
                sink += out[0];
                ++calls;
            }
    };
    // Same results first.
    std::vector<int32_t> a, b;
    bool same = true;
    for (int i = 0; i < kReads; ++i)
        for (const Run& r : runs[size_t(i)]) {
            const int rl = kLen - r.s, fl = kLen + 40 - r.s;
            countIndelInformativeScalar(reads[size_t(i)].data() + r.s, quals[size_t(i)].data() + r.s, rl,
                                        refs[size_t(i)].data() + r.s, fl, 10, r.n, a);
            countIndelInformativeAVX2(reads[size_t(i)].data() + r.s, quals[size_t(i)].data() + r.s, rl,
                                      refs[size_t(i)].data() + r.s, fl, 10, r.n, b);
            for (int k = 0; k < r.n; ++k) same = same && a[size_t(k)] == b[size_t(k)];
        }
    double best[2] = {1e9, 1e9};
    long allocs[2] = {0, 0};
    for (int round = 0; round < 3; ++round)
        for (int v = 0; v < 2; ++v) {
            // Lets out reach its final size and fills the caches. The counter is cleared
            // afterwards, so calls ends as the 2,000 x 4 x 40 = 320,000 calls of one timed span.
            pass(v);  // warm
            calls = 0;
            const long before = gAllocs;
            const double t0 = now();
            for (int p = 0; p < kPasses; ++p) pass(v);
            const double t = now() - t0;
            // Overwritten every round, so the last round's count is reported, while best keeps the
            // fastest round.
            allocs[v] = gAllocs - before;
            if (t < best[v]) best[v] = t;
        }
    printf("indel_informative_vector_vs_scalar %.4f %.4f %.3f\n", best[1], best[0], best[1] / best[0]);
    // Flushed first so that the ratio line comes before the stderr details when both streams go to
    // one place.
    fflush(stdout);
    fprintf(stderr, "# %.2fx faster; %.2f M calls/s vector, %.2f M calls/s scalar; allocations in steady state %ld/%ld; results %s\n",
            best[0] / best[1], calls / best[1] / 1e6, calls / best[0] / 1e6, allocs[1], allocs[0],
            same ? "equal" : "DIFFER");
    return same && sink != 42 ? 0 : 1;
}
