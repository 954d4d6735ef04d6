#ifndef BASE_PAGEALLOCATOR_H
#define BASE_PAGEALLOCATOR_H

#include <cstddef>
#include <new>

#include <sys/mman.h>

// Allocator for large buffers made on one thread and freed on another: blocks
// of 1 MiB or more come straight from the system and go back at once, where a
// worker thread's malloc arena would keep them resident after the free.
template <class T>
struct PageAllocator {
    using value_type = T;
    static constexpr size_t kPageBytes = size_t(1) << 20;  // smaller blocks from malloc
    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n * sizeof(T) < kPageBytes) return static_cast<T*>(::operator new(n * sizeof(T)));
        void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) < kPageBytes)
            ::operator delete(p);
        else
            munmap(p, n * sizeof(T));
    }
    template <class U>
    bool operator==(const PageAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const PageAllocator<U>&) const { return false; }
};

#endif
