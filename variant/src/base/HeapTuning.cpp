#include "base/HeapTuning.h"

#include <cstdlib>
#include <cstring>

#ifdef __GLIBC__
#include <malloc.h>
#endif

void tuneHeapForThreads() {
#ifdef __GLIBC__
    const char* tunables = getenv("GLIBC_TUNABLES");
    if (tunables && strstr(tunables, "glibc.malloc.")) return;
    // Setting any of these turns off the library's own rising mmap threshold;
    // 32 MiB is where that threshold would stop rising.
    if (!getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // Each growth of a heap takes this much more (one mprotect instead of one
    // per few pages); pages of the pad never touched never become resident.
    if (!getenv("MALLOC_TOP_PAD_")) mallopt(M_TOP_PAD, 64 << 20);
#endif
}
