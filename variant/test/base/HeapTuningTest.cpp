#include "base/HeapTuning.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace HeapTuningTestFile {

// The VmFlags line of the mapping that holds p, from /proc/self/smaps.
std::string vmFlagsOf(const void* p) {
    FILE* f = fopen("/proc/self/smaps", "re");
    if (!f) return "";
    const uintptr_t at = (uintptr_t)p;
    bool inside = false;
    std::string flags;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        uintptr_t start = 0, end = 0;
        if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " ", &start, &end) == 2 && strchr(line, '-') < strchr(line, ' ')) {
            inside = start <= at && at < end;
            continue;
        }
        if (inside && strncmp(line, "VmFlags:", 8) == 0) {
            flags = line;
            break;
        }
    }
    fclose(f);
    return flags;
}

bool hugePageAdvised(const std::string& flags) { return flags.find(" hg") != std::string::npos; }

// Only a worker thread's own heap gets the advice; the main heap, a stack
// and no block at all are left alone.
TEST(HeapTuningTest, HugePagesForThreadHeapsOnly) {
    tuneHeapForThreads();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool expectAdvice = false;
#else
    const char* tunables = getenv("GLIBC_TUNABLES");
    const bool expectAdvice = !(tunables && strstr(tunables, "glibc.malloc.")) && !getenv("MALLOC_TOP_PAD_") &&
                              !getenv("MALLOC_MMAP_THRESHOLD_");
#endif
    void* mainBlock = malloc(64);
    int onStack = 0;
    EXPECT_FALSE(adviseHugePagesForThreadHeap(mainBlock));
    EXPECT_FALSE(hugePageAdvised(vmFlagsOf(mainBlock)));
    EXPECT_FALSE(adviseHugePagesForThreadHeap(&onStack));
    EXPECT_FALSE(adviseHugePagesForThreadHeap(nullptr));
    free(mainBlock);

    bool advised = false;
    std::string flags, flagsOfLaterBlock;
    std::thread worker([&] {
        void* p = calloc(1, 64);
        advised = adviseHugePagesForThreadHeap(p);
        flags = vmFlagsOf(p);
        // A block of a megabyte, later, from the same heap.
        void* q = malloc(1 << 20);
        flagsOfLaterBlock = vmFlagsOf(q);
        free(q);
        free(p);
    });
    worker.join();
    EXPECT_EQ(advised, expectAdvice);
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(hugePageAdvised(flags), expectAdvice) << flags;
    EXPECT_EQ(hugePageAdvised(flagsOfLaterBlock), expectAdvice) << flagsOfLaterBlock;
}

}  // namespace HeapTuningTestFile
