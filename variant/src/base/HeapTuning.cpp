#include "base/HeapTuning.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __GLIBC__
#include <malloc.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace heap_tuning {
extern char programEnd __asm__("end");  // the linker's; the program break starts past it
}
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapTuningSanitized = true;
#else
constexpr bool kHeapTuningSanitized = false;
#endif

std::atomic<bool> gHeapTunedForThreads{false};

// A thread heap of the C library lies in a reservation of this size aligned
// to it (twice the largest mmap threshold on 64-bit).
constexpr uintptr_t kThreadHeapSpan = uintptr_t(64) << 20;
// Bytes from a heap's start to its arena's state (the header and its padding).
constexpr uintptr_t kHeaderRoom = 128;

}  // namespace

void tuneHeapForThreads() {
#ifdef __GLIBC__
    const char* tunables = getenv("GLIBC_TUNABLES");
    if (tunables && strstr(tunables, "glibc.malloc.")) return;
    // Setting any of these turns off the library's own rising mmap threshold;
    // 32 MiB is where that threshold would stop rising.
    const bool mmapThreshold = !getenv("MALLOC_MMAP_THRESHOLD_");
    if (mmapThreshold) mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // Each growth of a heap takes this much more (one mprotect instead of one
    // per few pages); pages of the pad never touched never become resident.
    // A thread heap is then writable over its whole span at once.
    const bool topPad = !getenv("MALLOC_TOP_PAD_");
    if (topPad) mallopt(M_TOP_PAD, 64 << 20);
    gHeapTunedForThreads.store(mmapThreshold && topPad && !kHeapTuningSanitized, std::memory_order_release);
#endif
}

bool adviseHugePagesForThreadHeap(const void* block) {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
    if (!block || !gHeapTunedForThreads.load(std::memory_order_acquire)) return false;
    const uintptr_t at = (uintptr_t)block;
    const uintptr_t base = at & ~(kThreadHeapSpan - 1);
    // The main heap, up to the program break, never gets the advice.
    if (at >= (uintptr_t)&heap_tuning::programEnd && at < (uintptr_t)sbrk(0)) return false;
    // A thread heap opens with its header: its arena (just behind the
    // header in the arena's first heap, else in that first heap) and the
    // heap before it, then the bytes in use and the bytes writable. Read
    // through the kernel: base may lie in no mapping, or an unreadable one.
    struct {
        uintptr_t arena, prev, size, writable;
    } h;
    struct iovec local = {&h, sizeof(h)}, remote = {(void*)base, sizeof(h)};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != (ssize_t)sizeof(h)) return false;
    const uintptr_t spanMask = kThreadHeapSpan - 1;
    const bool firstHeap = h.prev == 0 && h.arena > base && h.arena - base <= kHeaderRoom;
    const bool laterHeap = h.prev != 0 && (h.prev & spanMask) == 0 && (h.arena & spanMask) <= kHeaderRoom;
    const bool ownHeap = (firstHeap || laterHeap) && h.size <= h.writable && h.writable <= kThreadHeapSpan &&
                         at < base + h.size;
    return ownHeap && madvise((void*)base, kThreadHeapSpan, MADV_HUGEPAGE) == 0;
#else
    (void)block;
    return false;
#endif
}
