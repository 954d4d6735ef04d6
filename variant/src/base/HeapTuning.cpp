#include "base/HeapTuning.h"

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __GLIBC__
#include <malloc.h>
#include <sys/mman.h>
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
    // Only when the private anonymous mapping holding the block also holds
    // the aligned start of its span: a heap of its own, not the main heap
    // at the program break.
    FILE* maps = fopen("/proc/self/maps", "re");
    if (!maps) return false;
    bool ownHeap = false;
    char line[512];
    while (fgets(line, sizeof(line), maps)) {
        uintptr_t start = 0, end = 0;
        char perms[8] = {0};
        unsigned long long offset = 0, inode = 0;
        unsigned devMajor = 0, devMinor = 0;
        if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %llx %x:%x %llu", &start, &end, perms, &offset, &devMajor,
                   &devMinor, &inode) != 7)
            continue;
        if (at < start || at >= end) continue;
        ownHeap = start <= base && inode == 0 && strcmp(perms, "rw-p") == 0 && !strchr(line, '[');
        break;
    }
    fclose(maps);
    return ownHeap && madvise((void*)base, kThreadHeapSpan, MADV_HUGEPAGE) == 0;
#else
    (void)block;
    return false;
#endif
}
