#ifndef ALGO_DEDUP_PARALLELSORT_H
#define ALGO_DEDUP_PARALLELSORT_H

// Sorting of large key arrays on the task pool: chunks sort as pool tasks,
// then the merge is cut into value ranges that merge as pool tasks too. Same
// order as std::sort (not stable).

#include <algorithm>
#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <cstdint>
#include <exception>
#include <future>
#include <iterator>
#include <utility>
#include <vector>

#include "base/thread_coop.h"

namespace parallel_sort {

// Raw storage for the merge output, on huge pages where the system offers
// them. First touches of a fresh buffer of hundreds of megabytes cost more
// than a serial merge, so each merge task touches only its own slice.
//
// Buffers of the many small sorts (a cluster's keys) are kept, one per
// thread, up to kKeptBytes: a fresh one per sort costs its allocation and
// the faults of its first touch again every time.
class MergeBuffer {
public:
    static constexpr size_t kKeptBytes = (size_t)64 << 20;

    MergeBuffer(size_t bytes, bool keep = false) : keep_(keep) {
        const size_t huge = (size_t)2 << 20;
        bytes_ = (bytes + huge - 1) / huge * huge;
        Kept& k = kept();
        if (keep_ && k.mem && k.bytes >= bytes_) {
            // Taken: a sort run meanwhile on this thread allocates its own.
            mem_ = k.mem;
            bytes_ = k.bytes;
            k.mem = nullptr;
            k.bytes = 0;
            return;
        }
        mem_ = std::aligned_alloc(huge, bytes_);
        if (!mem_) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        madvise(mem_, bytes_, MADV_HUGEPAGE);
#endif
    }
    ~MergeBuffer() {
        Kept& k = kept();
        if (keep_ && bytes_ <= kKeptBytes && bytes_ > k.bytes) {
            std::free(k.mem);
            k.mem = mem_;
            k.bytes = bytes_;
            return;
        }
        std::free(mem_);
    }
    MergeBuffer(const MergeBuffer&) = delete;
    MergeBuffer& operator=(const MergeBuffer&) = delete;
    void* data() const { return mem_; }
    size_t size() const { return bytes_; }

private:
    struct Kept {
        void* mem = nullptr;
        size_t bytes = 0;
        ~Kept() { std::free(mem); }
    };
    static Kept& kept() {
        static thread_local Kept k;
        return k;
    }
    void* mem_ = nullptr;
    size_t bytes_ = 0;
    bool keep_ = false;
};

// Sanitizer builds set a small chunk: the same pooled sorts and merges over
// inputs their instrumented tests can afford.
#ifdef QUANDREL_SORT_CHUNK
constexpr int64_t kChunk = QUANDREL_SORT_CHUNK;
#else
constexpr int64_t kChunk = 500000;
#endif
constexpr int64_t kThreshold = kChunk;
// The least records of a merge part (65536 at the default chunk).
constexpr int64_t kMergePart = kChunk * 65536 / 500000;
// The least chunk of the sorts of one cluster's keys or items (UMI grouping).
constexpr int64_t kSmallChunk = 8192;

// The chunk sizes of a sort of n records; empty when it runs serially. With
// minChunk set, chunks of at least that many records, one per thread (for
// sorts of a few ten thousand records that still dominate a serial step).
inline std::vector<int64_t> chunkSizes(const thread_coop* pool, int64_t n, int64_t minChunk = 0) {
    std::vector<int64_t> sizes;
    int64_t chunk = kChunk;
    if (minChunk > 0) {
        if (!pool || n < 2 * minChunk) return sizes;
        const int64_t workers = pool->threadCount() + 1;
        chunk = std::max(minChunk, (n + workers - 1) / workers);
    } else if (!pool || n < kThreshold) {
        return sizes;
    }
    for (int64_t b = 0; b < n; b += chunk) sizes.push_back(std::min(chunk, n - b));
    return sizes;
}

} // namespace parallel_sort

namespace parallel_sort {

// Waits for every future, lending the thread to the pool meanwhile, then
// rethrows the first failure in the order of the list.
inline void waitAll(thread_coop* pool, std::vector<std::future<void>>& futures) {
    for (auto& f : futures) {
        thread_coop::runQueued(pool);
        f.wait();
    }
    for (auto& f : futures) f.get();
}

// Heap merge of sorted runs [first, second) into raw storage at out. On a throw the
// records built so far are destroyed.
template <class It, class T, class Cmp>
void mergeRuns(std::vector<std::pair<It, It>>& runs, T* out, Cmp& cmp) {
    auto later = [&cmp](const std::pair<It, It>& x, const std::pair<It, It>& y) { return cmp(*y.first, *x.first); };
    size_t k = 0;
    for (size_t i = 0; i < runs.size(); ++i)
        if (runs[i].first != runs[i].second) runs[k++] = runs[i];
    runs.resize(k);
    T* put = out;
    try {
        // Min-heap on each run's first record. The top run gives its first
        // record and sinks to its place again: one sift per record.
        std::make_heap(runs.begin(), runs.end(), later);
        while (k) {
            auto& top = runs[0];
            new (put++) T(std::move(*top.first));
            if (++top.first == top.second) {
                if (--k == 0) break;
                runs[0] = runs[k];
            }
            size_t i = 0;
            for (;;) {
                size_t c = 2 * i + 1;
                if (c >= k) break;
                // The child with the smaller first record moves up.
                if (c + 1 < k && later(runs[c], runs[c + 1])) ++c;
                if (!later(runs[i], runs[c])) break;
                std::swap(runs[i], runs[c]);
                i = c;
            }
        }
    } catch (...) {
        for (T* p = out; p != put; ++p) p->~T();
        throw;
    }
}

} // namespace parallel_sort

// minChunk: see chunkSizes.
template <class It, class Cmp>
void parallelSort(thread_coop* pool, It first, It last, Cmp cmp, int64_t minChunk = 0) {
    typedef typename std::iterator_traits<It>::value_type T;
    typedef std::pair<It, It> Range;
    int64_t n = (int64_t)std::distance(first, last);
    std::vector<int64_t> sizes = parallel_sort::chunkSizes(pool, n, minChunk);
    if (sizes.empty()) {
        std::sort(first, last, cmp);
        return;
    }
    std::vector<Range> runs;
    std::vector<std::future<void>> futures;
    runs.reserve(sizes.size());
    It b = first;
    for (int64_t s : sizes) {
        It e = b;
        std::advance(e, s);
        runs.push_back({b, e});
        futures.push_back(thread_coop::submit(pool, [b, e, cmp]() { std::sort(b, e, cmp); }));
        b = e;
    }
    parallel_sort::waitAll(pool, futures);  // the first failed chunk in range order throws
    futures.clear();

    // Cut the merge into parts that are merged independently: sample every
    // run evenly, take evenly spaced samples as splitters, and cut each run at
    // the lower bound of each splitter. The splitters ascend, so the cuts do
    // too and every record falls in exactly one part; records equal to a
    // splitter all go to the part that starts there.
    const int workers = pool->threadCount() + 1;
    int64_t parts = std::min<int64_t>(4 * workers, std::max<int64_t>(1, n / (minChunk > 0 ? minChunk : parallel_sort::kMergePart)));
    const int64_t perRun = 4 * parts;
    std::vector<It> samples;
    samples.reserve(runs.size() * (size_t)perRun);
    for (const Range& r : runs) {
        int64_t len = std::distance(r.first, r.second);
        for (int64_t i = 1; i <= perRun; ++i) samples.push_back(std::next(r.first, i * len / (perRun + 1)));
    }
    std::sort(samples.begin(), samples.end(), [&cmp](const It& x, const It& y) { return cmp(*x, *y); });
    // cuts[p * k + r]: where part p begins in run r.
    const size_t k = runs.size();
    std::vector<It> cuts((size_t)(parts + 1) * k);
    std::vector<int64_t> offsets((size_t)parts + 1, 0);
    for (size_t r = 0; r < k; ++r) {
        cuts[r] = runs[r].first;
        cuts[(size_t)parts * k + r] = runs[r].second;
    }
    for (int64_t p = 1; p < parts; ++p) {
        const T& splitter = *samples[(size_t)(p * (int64_t)samples.size() / parts)];
        for (size_t r = 0; r < k; ++r) {
            It lo = cuts[(size_t)(p - 1) * k + r];
            cuts[(size_t)p * k + r] = std::lower_bound(lo, runs[r].second, splitter, cmp);
        }
    }
    for (int64_t p = 0; p < parts; ++p) {
        int64_t len = 0;
        for (size_t r = 0; r < k; ++r)
            len += std::distance(cuts[(size_t)p * k + r], cuts[(size_t)(p + 1) * k + r]);
        offsets[(size_t)p + 1] = offsets[(size_t)p] + len;
    }

    // Each part merges into its own slice of the buffer, so first touches of
    // the fresh pages spread over the pool too.
    parallel_sort::MergeBuffer buffer(sizeof(T) * (size_t)n, minChunk > 0);
    T* out = static_cast<T*>(buffer.data());
    std::vector<char> merged((size_t)parts, 0);
    for (int64_t p = 0; p < parts; ++p) {
        std::vector<Range> part(k);
        for (size_t r = 0; r < k; ++r) part[r] = {cuts[(size_t)p * k + r], cuts[(size_t)(p + 1) * k + r]};
        T* to = out + offsets[(size_t)p];
        char* done = &merged[(size_t)p];
        futures.push_back(thread_coop::submit(pool, [part, to, done, cmp]() mutable {
            parallel_sort::mergeRuns(part, to, cmp);
            *done = 1;
        }));
    }
    auto destroy = [&](int64_t p) {
        for (T* q = out + offsets[(size_t)p]; q != out + offsets[(size_t)p + 1]; ++q) q->~T();
    };
    try {
        parallel_sort::waitAll(pool, futures);
    } catch (...) {
        // Every part has ended; a failed one destroyed its own records.
        for (int64_t p = 0; p < parts; ++p)
            if (merged[(size_t)p]) destroy(p);
        throw;
    }
    futures.clear();
    for (int64_t p = 0; p < parts; ++p) {
        futures.push_back(thread_coop::submit(pool, [&, p]() {
            It dst = std::next(first, offsets[(size_t)p]);
            for (T* q = out + offsets[(size_t)p]; q != out + offsets[(size_t)p + 1]; ++q, ++dst) {
                *dst = std::move(*q);
                q->~T();
            }
        }));
    }
    parallel_sort::waitAll(pool, futures);
}

#endif
