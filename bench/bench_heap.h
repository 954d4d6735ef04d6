#ifndef BENCH_BENCH_HEAP_H
#define BENCH_BENCH_HEAP_H

// What the C++ benches count and summarise: operator-new calls, live and peak
// heap bytes (every new and delete of the program goes through here: include
// this header in one translation unit per bench), and per-region times.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

namespace benchheap {
inline std::atomic<long> gAllocs{0};
inline std::atomic<long> gLive{0};
inline std::atomic<long> gPeak{0};

inline void* counted(size_t n)
{
    size_t* p = static_cast<size_t*>(malloc(n + 16));
    if (!p) throw std::bad_alloc();
    *p = n;
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    const long live = gLive.fetch_add((long)n, std::memory_order_relaxed) + (long)n;
    long peak = gPeak.load(std::memory_order_relaxed);
    while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {}
    return reinterpret_cast<char*>(p) + 16;
}

inline void release(void* q)
{
    if (!q) return;
    size_t* p = reinterpret_cast<size_t*>(static_cast<char*>(q) - 16);
    gLive.fetch_sub((long)*p, std::memory_order_relaxed);
    free(p);
}

using Clock = std::chrono::steady_clock;
inline double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Values of one figure over the regions: quantiles and total.
struct Stats {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    double at(double q)
    {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, (size_t)(q * (double)(v.size() - 1) + 0.5))];
    }
    double total() const
    {
        double s = 0;
        for (double x : v) s += x;
        return s;
    }
};
}  // namespace benchheap

// A bench that times threads against each other compiles a second binary
// with BENCH_HEAP_NO_HOOKS: the counting allocator alone halves the speed-up
// of eight allocating threads.
#ifndef BENCH_HEAP_NO_HOOKS
void* operator new(size_t n) { return benchheap::counted(n); }
void* operator new[](size_t n) { return benchheap::counted(n); }
void operator delete(void* p) noexcept { benchheap::release(p); }
void operator delete[](void* p) noexcept { benchheap::release(p); }
void operator delete(void* p, size_t) noexcept { benchheap::release(p); }
void operator delete[](void* p, size_t) noexcept { benchheap::release(p); }
#endif

#endif
