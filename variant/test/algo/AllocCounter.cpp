// The one replacement of the global allocator in algo_tests (see AllocCounter.h).
#include "AllocCounter.h"

#ifdef QUANDREL_COUNTS_ALLOCATIONS
#include <atomic>
#include <cstdlib>
#include <new>

static std::atomic<long> gAllocations{0};

long testutil::allocationCount() {
    return gAllocations.load();
}

static void* countedAlloc(size_t n) {
    // Relaxed order is enough, as the counter guards no other memory.
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure, so an empty request asks for one
    // byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
// Every delete form uses free because all memory from the operators above comes from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif
