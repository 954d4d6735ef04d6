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
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // Kept free at the top of a heap before memory goes back to the system.
    mallopt(M_TOP_PAD, 16 << 20);
#endif
}
